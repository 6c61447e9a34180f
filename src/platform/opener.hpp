#pragma once
// Showing folders and addresses in the user's file manager or browser.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quen::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Shows a folder in the file manager. Throws OpenError when no opener can be started.
  virtual void openFolder(const std::filesystem::path& folder) = 0;
  // Opens an address (for example an https page). Throws OpenError when no opener can be started.
  virtual void openAddress(std::string_view address) = 0;
};

// Starts xdg-open with the target as its single argument (no shell), without waiting for it.
class XdgOpener final : public Opener {
 public:
  void openFolder(const std::filesystem::path& folder) override;
  void openAddress(std::string_view address) override;
};

// Records what was opened.
class FakeOpener final : public Opener {
 public:
  void openFolder(const std::filesystem::path& folder) override;
  void openAddress(std::string_view address) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

std::shared_ptr<Opener> makeSystemOpener();

// Starts a program with an argument vector (argv[0] is looked up in PATH) and does not wait for it;
// the child is reaped in the background. Throws OpenError when it cannot be started.
void spawnDetached(const std::vector<std::string>& argv);

}  // namespace quen::platform

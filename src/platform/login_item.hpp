#pragma once
// The app's own login item: whether the app opens when the user logs in.
#include <filesystem>
#include <memory>
#include <string>

namespace quen::platform {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the app is currently set to open at login.
  virtual bool isEnabled() const = 0;
  // Set the app to open at login. Throws LoginItemError with a readable description on failure.
  virtual void registerItem() = 0;
  // Stop the app opening at login (no error when it was not set). Throws LoginItemError on failure.
  virtual void unregisterItem() = 0;
};

// An XDG autostart entry, normally $XDG_CONFIG_HOME/autostart/pomsy-ferrow.desktop.
// Enabled: the file exists and does not say Hidden=true. Registering writes the file (atomically)
// with Exec set to the program; unregistering removes it.
class AutostartLoginItem final : public LoginItem {
 public:
  // program: the executable to start at login; empty means the running app's program (the
  // pomsy-ferrow of /proc/self/exe, see programs.hpp).
  explicit AutostartLoginItem(std::filesystem::path file = defaultFile(), std::filesystem::path program = {});

  static std::filesystem::path defaultFile();

  bool isEnabled() const override;
  void registerItem() override;
  void unregisterItem() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path program_;
};

// A login item in memory. refuse makes register/unregister throw; pendingApproval makes a
// registration succeed but leave the item disabled.
class FakeLoginItem final : public LoginItem {
 public:
  bool enabled = false;
  bool refuse = false;
  bool pendingApproval = false;
  bool isEnabled() const override { return enabled; }
  void registerItem() override;
  void unregisterItem() override;
};

std::shared_ptr<LoginItem> makeSystemLoginItem();

}  // namespace quen::platform

#pragma once
// Helpers of the storage tests: a temporary folder, small files, and tmpfs mounts (root only).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "support/temp_folder.hpp"

namespace quen::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
using TempDir = TempFolder;

// A tmpfs mounted on a folder for the life of the object (needs root). `ok()` is false with a
// reason when mounting is not possible here; tests then skip.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& at, std::string_view options, bool readOnly = false);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string reason_;
};

// A drive of `megabytes` MiB made with `mkfs` (a command, as "mkfs.xfs -q") on an image file in
// `work` and mounted through a loop device at `work`/drive for the life of the object (needs
// root, a loop device and the mkfs command). `ok()` is false with a reason otherwise.
class LoopDrive {
 public:
  LoopDrive(const fs::path& work, const std::string& mkfs, int megabytes);
  ~LoopDrive();
  LoopDrive(const LoopDrive&) = delete;
  LoopDrive& operator=(const LoopDrive&) = delete;
  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const fs::path& path() const { return point_; }

 private:
  fs::path image_, point_;
  bool mounted_ = false;
  std::string reason_;
};

// Names created in or moved into a folder (inotify), in order, from construction on.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // Every name seen so far.
  const std::vector<std::string>& names();

 private:
  int fd_ = -1;
  std::vector<std::string> names_;
};

void writeText(const fs::path& file, std::string_view text);
std::string readText(const fs::path& file);
std::string sha256Text(std::string_view text);
// Every file under `folder` (hidden ones included) whose name marks it temporary:
// ".quen-part", "index.json.part", "write-check-", "incoming-".
std::vector<std::string> leftovers(const fs::path& folder);
// Runs a shell command quietly; true when it exited with 0.
bool run(const std::string& command);

}  // namespace quen::test

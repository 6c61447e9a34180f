#pragma once
// Putting a new version in place of the app without ever leaving its path empty.
//
// An attempt works in a hidden folder beside the app, ".pomsy-update-<id>", on the same file
// system. The new bundle is unpacked there; once proven, the app's folder and the new bundle
// trade places in one step (renameat2 with RENAME_EXCHANGE), so at every instant the app's path
// holds one whole bundle, the old or the new. Undoing is the same step again. The old bundle then
// sits in the work folder and goes with it.
//
// The attempt holds a lock on its work folder (an flock on work/.lock) from its creation until
// the work folder is gone; every start of the app removes the work folders that no process holds,
// whatever an interrupted attempt left there (a half download, an unpacked bundle, the old
// bundle after a swap whose last step did not run).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/install.hpp"

namespace quen::update {

// The name of every attempt's work folder begins with this.
inline constexpr std::string_view workPrefix = ".pomsy-update-";

// The folders of an attempt, beside the app at `app`.
struct WorkFolder {
  std::filesystem::path path;                  // app's folder / (workPrefix + id)
  std::filesystem::path unpacked() const { return path / "unpacked"; }
  std::filesystem::path plan() const { return path / "swap.json"; }
  std::filesystem::path lock() const { return path / ".lock"; }
};

// The hold on a work folder: an exclusive flock on its .lock file, released when the last process
// that shares it ends (a process that is handed the descriptor shares it).
class WorkHold {
 public:
  // Creates the work folder (0700) and takes its lock. Throws std::system_error.
  static WorkHold create(const WorkFolder& work);
  // Takes over a descriptor of the lock handed to this process. Owns it from now on.
  static WorkHold adopt(int fd) { return WorkHold(fd); }
  WorkHold(WorkHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WorkHold& operator=(WorkHold&& other) noexcept;
  ~WorkHold();
  int fd() const { return fd_; }

 private:
  explicit WorkHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes the work folders beside the app at `app` that no attempt holds, and returns them.
std::vector<std::filesystem::path> removeLeftovers(const std::filesystem::path& app);

// Whether this user can replace the whole bundle at `app`: the folder holding it is writable, and
// every folder inside it is writable and searchable (so nothing in it is stuck), no entry is
// immutable or append-only. The first problem's path, none when there is none.
std::optional<std::filesystem::path> whatCantBeReplaced(const std::filesystem::path& app);

// Trades the two folders' places in one step. Both must be on one file system. Throws
// std::system_error (for example EXDEV, or EINVAL where the file system can't do it).
void exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs the program of the bundle at `bundle` with --version, at most `limit` long, and returns
// the first line it printed when it ended with status 0; none otherwise.
std::optional<std::string> programVersion(const std::filesystem::path& bundle, std::chrono::seconds limit);

// What the app's own program needs to finish a swap after the old version has quit
// (work/swap.json, written by the old version).
struct SwapPlan {
  std::filesystem::path app;        // the bundle's path
  std::filesystem::path newBundle;  // the proven new bundle, inside the work folder
  std::string version;              // the new version
  std::string previousVersion;      // the running one
  pid_t waitFor = 0;                // the old version's process
  LaunchMode launch;                // how the old version was started; the new one starts the same way
};
void writePlan(const WorkFolder& work, const SwapPlan& plan);
// Throws std::runtime_error when the plan is missing or broken.
SwapPlan readPlan(const WorkFolder& work);

// Starts the app's own program (the one this process belongs to, before anything is swapped) as
// `pomsy-ferrow --finish-update <work folder> <3 or ->`, in a session of its own, with the hold on
// the work folder as descriptor 4 and the report descriptor, when there is one, as 3; standard
// output and error are this process's, so the swap and the new version write where the app wrote.
// Under the user's systemd manager it runs in a scope of its own (systemd-run --scope), so the
// end of the app's unit does not end it. Throws std::system_error when it can't be started.
void startSwapProgram(const WorkFolder& work, int holdFd, int reportFd, const LaunchMode& launch);

// Test fault points: when the environment variable POMSY_TEST_SWAP_FAULT names `step`, the process
// kills itself (SIGKILL) there, as a crash or a power cut at that moment would end it.
void faultPoint(std::string_view step);

}  // namespace quen::update

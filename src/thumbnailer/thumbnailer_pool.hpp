#pragma once
// The app's side of the thumbnail helpers: a few `pomsy-ferrow-thumbnailer` processes kept alive
// and reused, each handed one opened file at a time. A helper that crashes, hangs past the time
// limit (it is then killed) or answers nonsense costs that one thumbnail: it is replaced by a new
// one for the next request. Idle helpers are ended after a while.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/bytes.hpp"
#include "thumbnailer/protocol.hpp"

namespace quen::thumbnailer {

inline constexpr std::string_view helperProgramName = "pomsy-ferrow-thumbnailer";

// Where the helper of this process is: beside its program (the build tree, or libexec/ for the
// window program), then in ../libexec/ (the installed app and the bundle). Never looked up in PATH.
std::optional<std::filesystem::path> findHelperProgram();
// The helper that sharedPool() starts from then on, in place of the one found beside the program
// (the tests, whose programs live elsewhere in the build tree).
void useHelperProgram(std::filesystem::path program);

struct PoolOptions {
  std::filesystem::path program;
  // Helpers kept for the next requests once they are done.
  std::size_t keepIdle = 4;
  // How long one thumbnail may take before its helper is killed.
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  // A helper is replaced after this many requests (its CPU-time limit counts over its whole life).
  std::size_t requestsPerHelper = 64;
  // An idle helper is ended after this long.
  std::chrono::milliseconds idleTime = std::chrono::seconds(30);
};

class ThumbnailerPool {
 public:
  explicit ThumbnailerPool(PoolOptions options);
  ~ThumbnailerPool();
  ThumbnailerPool(const ThumbnailerPool&) = delete;
  ThumbnailerPool& operator=(const ThumbnailerPool&) = delete;

  // The JPEG thumbnail of the opened file `fd` (only the descriptor is handed over), or none.
  std::optional<Bytes> thumbnail(int fd, MediaKind kind, int maxPixels);
  std::optional<Bytes> thumbnail(int fd, MediaKind kind, int maxPixels, std::chrono::milliseconds limit);

  // The helpers working on a request now, and those waiting for one (for tests and benchmarks).
  std::vector<pid_t> busyHelpers() const;
  std::vector<pid_t> idleHelpers() const;

  class Helper;

 private:
  std::unique_ptr<Helper> take();
  void giveBack(std::unique_ptr<Helper> helper);
  void endIdle(std::stop_token stop);

  PoolOptions options_;
  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<Helper>> idle_;
  std::vector<pid_t> busy_;
  std::jthread idleEnder_;
};

// The pool of the process, started on first use with the program findHelperProgram gives (or the one
// useHelperProgram named). None when there is no helper program: then there are no thumbnails.
ThumbnailerPool* sharedPool();

}  // namespace quen::thumbnailer

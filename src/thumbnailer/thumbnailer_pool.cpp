#include "thumbnailer/thumbnailer_pool.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/child_start.hpp"

#if defined(__SANITIZE_THREAD__)
#define POMSY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define POMSY_THREAD_SANITIZER 1
#endif
#endif

namespace quen::thumbnailer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex programLock;
std::optional<fs::path> programOverride;

bool isProgram(const fs::path& candidate) {
  std::error_code error;
  return fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
}

// Reads exactly `size` bytes by `deadline`; false on the end, an error or the deadline.
bool receiveAll(int socket, void* into, std::size_t size, Clock::time_point deadline) {
  auto* bytes = static_cast<std::uint8_t*>(into);
  while (size > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;  // the deadline is checked above
    const ssize_t n = ::recv(socket, bytes, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<fs::path> findHelperProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const fs::path folder = self.parent_path();
  for (const auto& candidate : {folder / helperProgramName, folder.parent_path() / "libexec" / helperProgramName})
    if (isProgram(candidate)) return candidate;
  return std::nullopt;
}

void useHelperProgram(fs::path program) {
  std::lock_guard hold(programLock);
  programOverride = std::move(program);
}

// One running helper and the app's end of its socket pair.
class ThumbnailerPool::Helper {
 public:
  static std::unique_ptr<Helper> start(const fs::path& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    int theirs = ends[1];
    if (theirs == helperSocketFd) {
      // dup2 onto the same number would leave it close-on-exec.
      theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
      ::close(ends[1]);
      if (theirs < 0) {
        ::close(ends[0]);
        return nullptr;
      }
    }
    // Nothing of the app's but the socket: the standard streams go nowhere (nothing the helper
    // writes reaches a terminal or the journal), signals start as default and unblocked.
    platform::ChildStart child;
    child.discard(1).discard(2).pass(theirs, helperSocketFd).defaultAllSignals();
    // An empty environment: nothing of the app's reaches the helper. Under ThreadSanitizer (a
    // build for the tests only) the helper keeps quiet: what it would report are the races
    // between the decoding libraries and their own worker threads, which the tests' suppressions
    // cover in the test processes and which would slow a helper down to a stop.
#ifdef POMSY_THREAD_SANITIZER
    const std::vector<std::string> environment = {"TSAN_OPTIONS=report_bugs=0"};
#else
    const std::vector<std::string> environment;
#endif
    auto started = child.start({program.string(), "--serve"}, false, environment);
    const pid_t pid = started.pid;
    ::close(theirs);
    if (!started) {
      ::close(ends[0]);
      return nullptr;
    }
    return std::unique_ptr<Helper>(new Helper(pid, ends[0]));
  }

  ~Helper() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(socket_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  std::size_t requests() const { return requests_; }
  Clock::time_point idleSince() const { return idleSince_; }
  void markIdle() { idleSince_ = Clock::now(); }

  // Whether the helper still waits quietly for a request (it has not ended or said anything).
  bool waiting() const {
    pollfd wait{socket_, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 0;
  }

  bool send(int fd, const Request& request) {
    ++requests_;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{const_cast<Request*>(&request), sizeof request};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do n = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof request);
  }

  // The answer by `deadline`: the JPEG bytes (made), none (the helper could not make one), or no
  // answer at all (false: the helper is broken, hung or gone).
  bool receive(Clock::time_point deadline, std::optional<Bytes>& jpeg) {
    Reply reply;
    if (!receiveAll(socket_, &reply, sizeof reply, deadline) || reply.magic != protocolMagic) return false;
    if (reply.status == ReplyStatus::none && reply.length == 0) {
      jpeg.reset();
      return true;
    }
    if (reply.status != ReplyStatus::made || reply.length == 0 || reply.length > maxReplyBytes) return false;
    Bytes data(reply.length);
    if (!receiveAll(socket_, data.data(), data.size(), deadline)) return false;
    jpeg = std::move(data);
    return true;
  }

 private:
  Helper(pid_t pid, int socket) : pid_(pid), socket_(socket) {}

  pid_t pid_;
  int socket_;
  std::size_t requests_ = 0;
  Clock::time_point idleSince_ = Clock::now();
};

ThumbnailerPool::ThumbnailerPool(PoolOptions options)
    : options_(std::move(options)), idleEnder_([this](std::stop_token stop) { endIdle(stop); }) {}

ThumbnailerPool::~ThumbnailerPool() {
  idleEnder_.request_stop();
  if (idleEnder_.joinable()) idleEnder_.join();
}

std::unique_ptr<ThumbnailerPool::Helper> ThumbnailerPool::take() {
  for (;;) {
    std::unique_ptr<Helper> helper;
    {
      std::lock_guard hold(lock_);
      if (idle_.empty()) break;
      helper = std::move(idle_.back());
      idle_.pop_back();
    }
    if (helper->waiting()) return helper;
    // Ended or talking out of turn while idle: replaced.
  }
  return Helper::start(options_.program);
}

void ThumbnailerPool::giveBack(std::unique_ptr<Helper> helper) {
  if (helper->requests() >= options_.requestsPerHelper) return;  // ended here
  helper->markIdle();
  std::lock_guard hold(lock_);
  if (idle_.size() >= options_.keepIdle) return;
  idle_.push_back(std::move(helper));
  changed_.notify_all();
}

std::optional<Bytes> ThumbnailerPool::thumbnail(int fd, MediaKind kind, int maxPixels) {
  return thumbnail(fd, kind, maxPixels, options_.limit);
}

std::optional<Bytes> ThumbnailerPool::thumbnail(int fd, MediaKind kind, int maxPixels, std::chrono::milliseconds limit) {
  if (fd < 0 || maxPixels < 1 || limit.count() <= 0) return std::nullopt;
  Request request;
  request.kind = kind;
  request.maxPixels = maxPixels;
  // The helper gives up a little before the app would kill it, so that it stays usable.
  request.limitMilliseconds = static_cast<std::uint32_t>(std::min<long long>(limit.count() * 9 / 10, UINT32_MAX));

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Helper> helper = take();
    if (!helper) return std::nullopt;
    const bool fresh = helper->requests() == 0;
    if (!helper->send(fd, request)) {
      // A helper that ended while idle is replaced once; the file was never looked at.
      if (fresh) return std::nullopt;
      continue;
    }
    const pid_t pid = helper->pid();
    {
      std::lock_guard hold(lock_);
      busy_.push_back(pid);
    }
    std::optional<Bytes> jpeg;
    const bool answered = helper->receive(Clock::now() + limit, jpeg);
    {
      std::lock_guard hold(lock_);
      busy_.erase(std::remove(busy_.begin(), busy_.end(), pid), busy_.end());
    }
    if (!answered) return std::nullopt;  // the helper is killed as it goes
    giveBack(std::move(helper));
    return jpeg;
  }
  return std::nullopt;
}

std::vector<pid_t> ThumbnailerPool::busyHelpers() const {
  std::lock_guard hold(lock_);
  return busy_;
}

std::vector<pid_t> ThumbnailerPool::idleHelpers() const {
  std::lock_guard hold(lock_);
  std::vector<pid_t> pids;
  for (const auto& helper : idle_) pids.push_back(helper->pid());
  return pids;
}

void ThumbnailerPool::endIdle(std::stop_token stop) {
  // Its own name: started from whichever thread asked for the first thumbnail, it would carry
  // that thread's name (a receiver's) for as long as the app runs.
  ::pthread_setname_np(::pthread_self(), "thumb-idle");
  std::unique_lock hold(lock_);
  while (!stop.stop_requested()) {
    changed_.wait_for(hold, stop, options_.idleTime / 2, [] { return false; });
    std::vector<std::unique_ptr<Helper>> ended;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince() >= options_.idleTime) {
        ended.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    hold.unlock();
    ended.clear();
    hold.lock();
  }
  idle_.clear();
}

ThumbnailerPool* sharedPool() {
  static ThumbnailerPool* pool = [] () -> ThumbnailerPool* {
    std::optional<fs::path> program;
    {
      std::lock_guard hold(programLock);
      program = programOverride;
    }
    if (!program) program = findHelperProgram();
    if (!program) return nullptr;
    PoolOptions options;
    options.program = *program;
    // Never destroyed: helpers end with the app (their socket closes, and they are told to die
    // with it), while a thumbnail may still be on its way at exit.
    return new ThumbnailerPool(std::move(options));
  }();
  return pool;
}

}  // namespace quen::thumbnailer

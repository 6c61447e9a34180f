/*
 * Lets one process per pair of config and data folders own a lock and a socket, and carries later
 * starts' requests to it. claim takes the lock, records the process id and binds the socket; serve
 * then starts a thread that collects request lines and posts them to the main loop. Each answer
 * goes back through an InstanceReply, which owns its connection. handOver is the later start's end
 * of the same conversation: it connects, sends one line and prints answers until the status comes.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/paths.hpp"

namespace quen {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest request line the running app reads.
constexpr std::size_t requestLimit = 256;
// How long the later start waits for each answer line.
constexpr double answerWait = 60;
// An update's answer lines can be far apart (a slow download reports only whole percents).
constexpr double updateAnswerWait = 3600;
// The app that holds the lock may still be binding its socket.
constexpr auto connectWait = 3s;

// Reads the id that claim wrote, such as "1234" and a line feed. An empty, partly numeric or
// non-positive content gives none, so the caller can try again.
std::optional<pid_t> readPid(const std::filesystem::path& lockFile) {
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // hanging on a named pipe.
  int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char data[32];
  auto n = ::read(fd, data, sizeof data);
  ::close(fd);
  std::string text(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  pid_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool fromThisUser(int fd) {
  auto user = platform::peerUser(fd);
  // A peer whose user cannot be determined counts as a stranger.
  return user && *user == ::geteuid();
}

}  // namespace

// ---- the reply

InstanceReply::~InstanceReply() { finish(1); }

// The mutex shared with finish and handOff keeps the descriptor from being closed in the middle of
// a write. Lines after either of them are dropped silently.
void InstanceReply::line(std::string_view text) {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) return;
  std::string oneLine(text);
  // printableText would drop a line feed and join the words around it; as a space, "a" and "b" on
  // two lines arrive as "a b".
  for (char& c : oneLine)
    if (c == '\n') c = ' ';
  (void)platform::writeAll(fd_, "> " + printableText(oneLine) + "\n");
}

// Only the first call counts. The destructor calls this with 1, so a request dropped without an
// answer still ends the later start with a failure.
void InstanceReply::finish(int exitStatus) {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) return;
  (void)platform::writeAll(fd_, "= " + std::to_string(exitStatus) + "\n");
  ::close(fd_);
  fd_ = -1;
}

// Gives the caller its own descriptor, which it must close, or -1 when the reply has ended. The
// copy keeps the connection open, and a later finish here sends no status.
int InstanceReply::handOff() {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) return -1;
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  ::close(fd_);
  fd_ = -1;
  return copy;
}

bool InstanceReply::finished() const {
  std::lock_guard guard(mutex_);
  return fd_ < 0;
}

// ---- the running app

std::filesystem::path SingleInstance::defaultFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::filesystem::path folder(runtime);
    // A shared folder would let another account take the lock and the socket first.
    if (folder.is_absolute() && platform::isPrivateFolder(folder)) return folder;
  }
  return platform::configDirectory() / platform::appFolderName;
}

std::string SingleInstance::folderKey(const std::filesystem::path& configFolder,
                                      const std::filesystem::path& dataFolder) {
  // FNV-1a, 64 bits: the same key in every build of the app.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
  };
  // The same folder written with or without a final "/" (or with "." or "..") is one folder.
  auto plain = [](const std::filesystem::path& folder) {
    auto text = folder.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  // The zero byte marks where the first path ends. Without it, "/a" with "/b/c" and "/a/b" with
  // "/c" would both hash "/a/b/c".
  mix(plain(configFolder));
  mix(std::string_view("\0", 1));
  mix(plain(dataFolder));
  // Sixteen hex digits and the closing zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::filesystem::path SingleInstance::socketFile() {
  // Has to give the same path that claim binds, so both use the same folder and key.
  return defaultFolder() /
         ("pomsy-ferrow-" + folderKey(platform::configDirectory(), platform::dataDirectory()) + ".sock");
}

std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Running> SingleInstance::claim() {
  return claim(defaultFolder(), folderKey(platform::configDirectory(), platform::dataDirectory()));
}

std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Running> SingleInstance::claim(
    const std::filesystem::path& folder, const std::string& key) {
  platform::makePrivateFolder(folder);
  auto lockFile = folder / ("pomsy-ferrow-" + key + ".lock");
  auto socketFile = folder / ("pomsy-ferrow-" + key + ".sock");
  auto lock = platform::FileLock::tryLock(lockFile);
  if (!lock) {
    Running running{0, socketFile};
    // The holder writes its id right after locking; give it a moment.
    for (int i = 0; i < 20 && !running.pid; ++i) {
      if (auto pid = readPid(lockFile)) running.pid = *pid;
      else std::this_thread::sleep_for(50ms);
    }
    return running;
  }
  // Written only with the lock held, otherwise a later start would overwrite the id of the running
  // app.
  lock->write(std::to_string(::getpid()) + "\n");
  std::unique_ptr<platform::LocalListener> listener;
  try {
    listener = std::make_unique<platform::LocalListener>(socketFile);
  } catch (const std::exception&) {
    // Held but unreachable: later starts say that the app runs.
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(*lock), std::move(listener)));
}

SingleInstance::SingleInstance(platform::FileLock lock, std::unique_ptr<platform::LocalListener> listener)
    : lock_(std::move(lock)), listener_(std::move(listener)) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    // The byte makes poll return in acceptLoop, which then closes its waiting clients and ends.
    // The pipe is closed only after the join, while no thread polls it any more.
    char wake = 1;
    (void)::write(wake_[1], &wake, 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void SingleInstance::serve(std::shared_ptr<MainLoop> loop, InstanceRequestHandler handler, RequestLimits limits) {
  if (!listener_ || thread_.joinable()) return;
  // These members are set before the thread starts, since it reads them without a lock.
  loop_ = std::move(loop);
  handler_ = std::move(handler);
  limits_ = limits;
  // With a limit of 0, acceptLoop would try to drop the oldest client from an empty queue.
  limits_.clients = std::max<std::size_t>(limits_.clients, 1);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { acceptLoop(); });
}

namespace {

// A later start whose request line has not come yet.
struct Waiting {
  int fd;
  // Set once on arrival; bytes that trickle in do not extend it.
  Clock::time_point deadline;
  std::string buffer;
};

}  // namespace

// Owns every connection in `waiting` until drop closes it or takeRequest takes it over.
void SingleInstance::acceptLoop() {
  std::deque<Waiting> waiting;  // oldest first
  auto drop = [&](std::size_t i) {
    ::close(waiting[i].fd);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
  };
  auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits_.requestWait));
  for (;;) {
    // Slot 0 is the listener, slot 1 the wake pipe, and the clients follow from slot 2 in queue
    // order.
    std::vector<pollfd> fds{{listener_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int timeout = -1;
    auto now = Clock::now();
    for (const auto& client : waiting) {
      fds.push_back({client.fd, POLLIN, 0});
      // Rounded up, because 0.4 ms cut to 0 would make poll spin until the deadline. The clamp
      // below matters as well: poll takes a negative timeout as no limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
      left = std::max<decltype(left)>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;

    // Requests that came, in the order their starts came; then those whose time is up.
    std::size_t polled = waiting.size();
    now = Clock::now();
    // `f` steps through the poll slots, `i` through the shrinking queue. With clients A, B and C
    // in slots 2 to 4, serving A leaves `i` at 0, where B now stands, while `f` moves on to 3, B's
    // slot.
    for (std::size_t i = 0, f = 2; i < waiting.size() && f < 2 + polled; ++f) {
      auto& client = waiting[i];
      bool ended = false;
      if (fds[f].revents) {
        // A line of 256 bytes and its line feed fit in one read.
        char chunk[requestLimit + 1];
        auto n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) client.buffer.append(chunk, static_cast<std::size_t>(n));
        else ended = n == 0 || (errno != EINTR && errno != EAGAIN);
      }
      // Tested before the end and the deadline, so a complete line still counts when it arrives
      // late. Anything after the line feed is discarded.
      if (auto newline = client.buffer.find('\n'); newline != std::string::npos) {
        // Copied out first, since the erase invalidates `client`.
        int fd = client.fd;
        std::string line = client.buffer.substr(0, newline);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        takeRequest(fd, line);
      } else if (ended || client.buffer.size() > requestLimit || now >= client.deadline) {
        drop(i);
      } else {
        ++i;
      }
    }

    if (fds[0].revents) {
      // New clients join after the pass above because they have no poll slot yet.
      for (int fd; (fd = listener_->accept()) >= 0;) {
        // Only this user's own processes may ask.
        if (!fromThisUser(fd)) {
          ::close(fd);
          continue;
        }
        // The oldest makes room, so silent connections cannot shut out new starts: with a limit of
        // 2 and A and B waiting, C's arrival closes A.
        if (waiting.size() >= limits_.clients) drop(0);
        waiting.push_back({fd, Clock::now() + wait, {}});
      }
    }
  }
  while (!waiting.empty()) drop(0);
}

void SingleInstance::takeRequest(int fd, std::string_view line) {
  auto request = parseRequestLine(line);
  // Created before the check, so a refused line is answered with status 1 as the reply goes.
  auto reply = std::make_shared<InstanceReply>(fd);  // closes the connection when done
  if (!request) return;
  // The handler is copied into the task, which therefore does not need this object when it runs.
  loop_->post([handler = handler_, request = *request, reply] {
    if (handler) handler(request, reply);
  });
}

// ---- the later start

std::optional<int> handOver(const SingleInstance::Running& running, InstanceRequest request, std::ostream& out) {
  int fd = -1;
  // Tries at least once, then every 100 ms until connectWait has passed.
  for (auto deadline = std::chrono::steady_clock::now() + connectWait; fd < 0;) {
    fd = platform::connectLocal(running.socket);
    if (fd >= 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  if (fd < 0) return std::nullopt;
  std::optional<int> status;
  // Whatever listens there must be this user's app: another account's answer is not shown.
  if (fromThisUser(fd) && platform::writeAll(fd, requestLine(request) + "\n")) {
    double wait = request == InstanceRequest::update ? updateAnswerWait : answerWait;
    std::string buffer;
    // `buffer` carries bytes read past one line into the next call. If the lines stop before a
    // status, the result stays empty and the hand-over counts as failed, even when texts were
    // already printed.
    while (auto line = platform::readLine(fd, buffer, wait)) {
      auto answer = parseAnswerLine(*line);
      if (!answer) continue;
      if (auto* text = std::get_if<AnswerText>(&*answer)) {
        out << text->text << '\n';
        out.flush();
      } else {
        status = std::get<AnswerEnd>(*answer).status;
        break;
      }
    }
  }
  ::close(fd);
  return status;
}

}  // namespace quen

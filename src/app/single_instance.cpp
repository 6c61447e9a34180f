#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/paths.hpp"

namespace quen {

namespace {

using namespace std::chrono_literals;

// The first words of every request; a later version of the app that changes the exchange changes it.
constexpr std::string_view requestPrefix = "pomsy-ferrow/1 ";
// How long the running app waits for a request line, and the later start for each answer line.
constexpr double requestWait = 5;
constexpr double answerWait = 60;
// An update's answer lines can be far apart (a slow download reports only whole percents).
constexpr double updateAnswerWait = 3600;
// The app that holds the lock may still be binding its socket.
constexpr auto connectWait = 3s;

std::optional<pid_t> readPid(const std::filesystem::path& lockFile) {
  std::ifstream in(lockFile);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  pid_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string_view requestName(InstanceRequest request) {
  switch (request) {
    case InstanceRequest::reopen:
      return "reopen";
    case InstanceRequest::pair:
      return "pair";
    case InstanceRequest::update:
      return "update";
    case InstanceRequest::version:
      return "version";
  }
  return "reopen";
}

std::optional<InstanceRequest> requestNamed(std::string_view name) {
  for (auto request : {InstanceRequest::reopen, InstanceRequest::pair, InstanceRequest::update, InstanceRequest::version})
    if (requestName(request) == name) return request;
  return std::nullopt;
}

// ---- the reply

InstanceReply::~InstanceReply() { finish(1); }

void InstanceReply::line(std::string_view text) {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) return;
  std::string framed = "> ";
  for (char c : text) framed += c == '\n' ? ' ' : c;
  framed += '\n';
  (void)platform::writeAll(fd_, framed);
}

void InstanceReply::finish(int exitStatus) {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) return;
  (void)platform::writeAll(fd_, "= " + std::to_string(exitStatus) + "\n");
  ::close(fd_);
  fd_ = -1;
}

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
    std::error_code error;
    if (folder.is_absolute() && std::filesystem::is_directory(folder, error)) return folder;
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
  mix(plain(configFolder));
  mix(std::string_view("\0", 1));
  mix(plain(dataFolder));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::filesystem::path SingleInstance::socketFile() {
  return defaultFolder() /
         ("pomsy-ferrow-" + folderKey(platform::configDirectory(), platform::dataDirectory()) + ".sock");
}

std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Running> SingleInstance::claim() {
  return claim(defaultFolder(), folderKey(platform::configDirectory(), platform::dataDirectory()));
}

std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Running> SingleInstance::claim(
    const std::filesystem::path& folder, const std::string& key) {
  std::error_code ignored;
  if (!std::filesystem::is_directory(folder, ignored)) {
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
  }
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
    char wake = 1;
    (void)::write(wake_[1], &wake, 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void SingleInstance::serve(std::shared_ptr<MainLoop> loop, InstanceRequestHandler handler) {
  if (!listener_ || thread_.joinable()) return;
  loop_ = std::move(loop);
  handler_ = std::move(handler);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { acceptLoop(); });
}

void SingleInstance::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = listener_->accept();
    if (fd >= 0) takeRequest(fd);
  }
}

void SingleInstance::takeRequest(int fd) {
  // Only this user's own processes may ask (the folder is private too).
  auto user = platform::peerUser(fd);
  std::string buffer;
  auto line = user && *user == ::getuid() ? platform::readLine(fd, buffer, requestWait, 256) : std::nullopt;
  std::optional<InstanceRequest> request;
  if (line && line->starts_with(requestPrefix)) request = requestNamed(line->substr(requestPrefix.size()));
  auto reply = std::make_shared<InstanceReply>(fd);  // closes the connection when done
  if (!request) return;
  loop_->post([handler = handler_, request = *request, reply] {
    if (handler) handler(request, reply);
  });
}

// ---- the later start

std::optional<int> handOver(const SingleInstance::Running& running, InstanceRequest request, std::ostream& out) {
  int fd = -1;
  for (auto deadline = std::chrono::steady_clock::now() + connectWait; fd < 0;) {
    fd = platform::connectLocal(running.socket);
    if (fd >= 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  if (fd < 0) return std::nullopt;
  std::optional<int> status;
  if (platform::writeAll(fd, std::string(requestPrefix) + std::string(requestName(request)) + "\n")) {
    double wait = request == InstanceRequest::update ? updateAnswerWait : answerWait;
    std::string buffer;
    while (auto line = platform::readLine(fd, buffer, wait)) {
      if (line->starts_with("> ")) {
        out << line->substr(2) << '\n';
        out.flush();
      } else if (line->starts_with("= ")) {
        int value = 1;
        auto text = line->substr(2);
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        status = error == std::errc() && end == text.data() + text.size() ? value : 1;
        break;
      }
    }
  }
  ::close(fd);
  return status;
}

}  // namespace quen

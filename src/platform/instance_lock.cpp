/*
 * Provides what a single running copy per user needs: a private folder, a lock on a file, and a
 * local socket that carries lines of text. The lock must be held before a LocalListener is made,
 * because the listener deletes whatever file is at its path before it binds. Setting up the
 * folder, lock or listener reports trouble by throwing PlatformError, while connecting, reading
 * and sending report it through their return values.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/platform_error.hpp"

namespace quen::platform {

namespace {

std::string errorText(int error) { return std::generic_category().message(error); }

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  // On Linux sun_path has 108 bytes, so the longest path that fits has 107: the copy below also
  // takes the terminating null.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

// The mask 077 covers all group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
// fails.
bool isPrivateFolder(const std::filesystem::path& folder) {
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & 077) == 0;
}

void makePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  // An error here is dropped because the mkdir below then fails too and reports the reason.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  // EEXIST is no failure yet; the checks below decide whether what is there can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw PlatformError("can't make " + folder.string() + ": " + errorText(errno));
  // Owner, mode and the change of mode all go through this one descriptor, so they concern the
  // same folder even if the path is renamed meanwhile. O_DIRECTORY makes the open fail on anything
  // but a folder.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PlatformError("can't open " + folder.string() + ": " + errorText(errno));
  struct stat status {};
  // Problems are noted rather than thrown at once, so that the descriptor is closed first. Excess
  // access is no problem if it can be removed: 0755 & 07700 leaves 0700.
  std::string problem;
  if (::fstat(fd, &status) != 0) problem = errorText(errno);
  else if (status.st_uid != ::geteuid()) problem = "it belongs to another user";
  else if ((status.st_mode & 077) != 0 && ::fchmod(fd, status.st_mode & 07700) != 0) problem = errorText(errno);
  ::close(fd);
  if (!problem.empty()) throw PlatformError("can't use " + folder.string() + ": " + problem);
}

std::optional<FileLock> FileLock::tryLock(const std::filesystem::path& file) {
  // Without O_NONBLOCK a FIFO put in the file's place would hold the open.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) throw PlatformError("can't open " + file.string() + ": " + errorText(errno));
  struct stat status {};
  // Checks the opened descriptor, not the path, so the answer is about the very file that gets
  // locked. A FIFO that opened without waiting is turned away here.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    ::close(fd);
    throw PlatformError("can't use " + file.string() + ": it is no file of this user");
  }
  // A flock lock belongs to the open file, not the process, so a second tryLock in the same
  // process also finds it taken.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // close may change errno, so the value is saved before it.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw PlatformError("can't lock " + file.string() + ": " + errorText(error));
  }
  return FileLock(fd);
}

// The source is left with -1 so that its destructor doesn't close the descriptor and drop the
// lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is let go before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets go of the lock
}

// Failures are silent and can leave the file empty or partly written; a moved-from lock does
// nothing.
void FileLock::write(std::string_view content) {
  if (fd_ < 0) return;
  if (::ftruncate(fd_, 0) != 0) return;
  std::size_t done = 0;
  while (done < content.size()) {
    // The explicit offset makes each call to write start at the beginning, whatever the
    // descriptor's own position.
    auto n = ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

LocalListener::LocalListener(std::filesystem::path path) : path_(std::move(path)) {
  auto address = socketAddress(path_);
  if (!address) throw PlatformError("the socket path is too long: " + path_.string());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw PlatformError("can't make a socket: " + errorText(errno));
  // Only the lock's holder gets here, so a socket file at the path is a leftover.
  ::unlink(path_.c_str());
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd_, 16) != 0) {
    // The destructor doesn't run for an object whose constructor throws, so the descriptor is
    // closed here, after errno is saved.
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw PlatformError("can't listen on " + path_.string() + ": " + errorText(error));
  }
}

// The path is removed by name, so the lock must outlive this object; otherwise this could delete
// the socket file of the next holder.
LocalListener::~LocalListener() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

// The listening socket is non-blocking, so this returns at once; that flag isn't passed on to the
// accepted descriptor.
int LocalListener::accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

int connectLocal(const std::filesystem::path& path) {
  auto address = socketAddress(path);
  if (!address) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel records these credentials when the connection is made; they don't come from anything
// the peer sends.
std::optional<uid_t> peerUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

std::optional<std::string> readLine(int fd, std::string& buffer, double seconds, std::size_t limit) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole line, so a peer sending a byte at a time can't extend the wait.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    // The buffer is searched before the socket is read. If "a\nb\n" arrives at once, this call
    // returns "a" and the next returns "b" without waiting, provided the caller passes the same
    // buffer.
    if (auto newline = buffer.find('\n'); newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    if (buffer.size() > limit) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // This also keeps a negative time from poll, which would take it as waiting without end.
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the other end has finished; an incomplete last line stays in the buffer and isn't
    // returned.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error result; without it SIGPIPE would by
    // default end the process.
    auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Only a full non-blocking socket gets here. The five seconds apply to each wait, not to the
    // whole text.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quen::platform

#pragma once
// The two operating-system pieces that keep one app per user: an exclusive file lock (flock, let go
// by the kernel when the holder ends, also after a crash) and a local stream socket (AF_UNIX) that
// only the same user may talk to.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quen::platform {

// Whether `folder` is a folder of this process's user that no one else may enter (mode 0700 or
// stricter): what the user's run-time folder must be before the app puts its lock there.
bool isPrivateFolder(const std::filesystem::path& folder);

// Makes `folder` (and missing parents) when missing, the folder itself with mode 0700, and takes
// away the group's and others' access when it has any. Throws PlatformError when it cannot be made
// or belongs to another user.
void makePrivateFolder(const std::filesystem::path& folder);

// An exclusive lock on a file, held until the object is destroyed or the process ends.
class FileLock {
 public:
  // Opens (creating it, mode 0600, when missing) and locks the file without waiting. None when
  // another process holds it. An existing file is opened without being changed. Throws
  // PlatformError when the file cannot be opened at all, or when it is no plain file of this
  // process's user (a link, or a file another account put there).
  static std::optional<FileLock> tryLock(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the file's content (the holder writes its process id there for the next start).
  void write(std::string_view content);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A listening local socket bound to a path; a leftover socket file at that path (from a holder
// that ended without cleaning up) is replaced. The path is removed again when the object goes.
class LocalListener {
 public:
  // Throws PlatformError when the socket cannot be made or bound (a path longer than the socket
  // address allows included).
  explicit LocalListener(std::filesystem::path path);
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  int fd() const { return fd_; }
  // Takes one waiting connection; -1 when none is waiting. The caller owns the descriptor, which
  // blocks on reads and writes.
  int accept();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Connects to a local socket; -1 when nobody listens there. The caller owns the descriptor.
int connectLocal(const std::filesystem::path& path);

// The user id of the process at the other end of a connected local socket; none when unknown.
std::optional<uid_t> peerUser(int fd);

// Waits up to `seconds` for one line (without its line feed) on a socket; none on time-out, end of
// input or a line longer than `limit`. Bytes after the line feed are left in `buffer`.
std::optional<std::string> readLine(int fd, std::string& buffer, double seconds, std::size_t limit = 65536);

// Writes all of text to a socket; false when the other end is gone.
bool writeAll(int fd, std::string_view text);

}  // namespace quen::platform

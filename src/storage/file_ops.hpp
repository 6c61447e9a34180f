#pragma once
// Small POSIX file helpers of the storage library (not part of its public interface).
// Errors are thrown as std::filesystem::filesystem_error carrying the errno, so that
// BackupWriter::failureFor can tell a full disk from other failures.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "link/bytes.hpp"

namespace quen::storage {

namespace fs = std::filesystem;

// An open file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting a failure of close().
  void close(const fs::path& path);

 private:
  int fd_ = -1;
};

[[noreturn]] void throwErrno(std::string_view what, const fs::path& path, int error);
[[noreturn]] void throwErrno(std::string_view what, const fs::path& path, const fs::path& other, int error);

Fd openFile(const fs::path& path, int flags, mode_t mode = 0666);
void writeAll(int fd, ByteView data, const fs::path& path);
void fsyncFd(int fd, const fs::path& path);
// Opens a directory and fsyncs it, so that entries created or renamed in it are on disk.
void syncDirectory(const fs::path& dir);

// lstat / stat that report failure as false.
bool lstatPath(const fs::path& path, struct stat& st) noexcept;
bool statPath(const fs::path& path, struct stat& st) noexcept;
bool existsNoFollow(const fs::path& path) noexcept;
// Seconds since 1970 of a stat's modification time, with its nanoseconds.
double modifiedSeconds(const struct stat& st) noexcept;

// Creates `dir` and any missing parents; fsyncs the parent of each folder it created.
void createDirectories(const fs::path& dir);

// Copies `source` to a new file `target` (which must not exist) and fsyncs the copy.
void copyToNewFile(const fs::path& source, const fs::path& target);

// Renames without ever replacing an existing target (EEXIST instead).
void renameNoReplace(const fs::path& from, const fs::path& to);
// Renames, replacing the target atomically.
void renameReplace(const fs::path& from, const fs::path& to);

// Removes a file, ignoring every error.
void removeQuietly(const fs::path& path) noexcept;

// Reads a whole file; throws on failure.
Bytes readWholeFile(const fs::path& path);

// A new random UUID in its standard upper-case text form (8-4-4-4-12).
std::string newUuid();

// Walks `folder` recursively without following symbolic links, skipping names that begin with
// ".". For every regular file calls visit(path, relative path joined by "/", stat). Folders that
// cannot be opened and entries whose attributes cannot be read are skipped.
void walkFiles(const fs::path& folder,
               const std::function<void(const fs::path& path, const std::string& relative, const struct stat& st)>& visit);

// SHA-256 of everything readable from an open file, 64 lowercase hex digits, read in 1 MiB pieces.
// Read errors are thrown with `path`.
std::string sha256OfFd(int fd, const fs::path& path);

// Lowercase hex of bytes.
std::string hex(ByteView bytes);

}  // namespace quen::storage

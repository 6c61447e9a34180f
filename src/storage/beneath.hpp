#pragma once
// Opening files below a folder without ever following a symbolic link.
//
// Everything below the backup folder belongs to this system: a link planted there (pointing at
// /etc, at the user's home, at another device folder) must never make a phone's request read or
// write outside the device folder. So every path a phone names, and every folder the desktop
// creates below the backup folder, is resolved one piece at a time from an open folder, with no
// link followed and no piece allowed to climb out. The kernel does this in one call (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where that call is missing, each piece is opened with
// O_NOFOLLOW from the one before.
//
// Errors are thrown as std::filesystem::filesystem_error carrying the errno: ELOOP for a link,
// EXDEV for a piece that would leave the folder, ENOENT, ENOTDIR and the rest as the system gives
// them.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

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

// Opens `relative` ("a/b/c": no empty, "." or ".." piece, not absolute) below the open folder
// `dir`, following no symbolic link in any piece, the last one included. `flags` as for open(2);
// O_CLOEXEC is added. Uses openat2 when the kernel has it, else openBeneathByPieces.
Fd openBeneath(int dir, std::string_view relative, int flags, mode_t mode = 0);

// The same, one piece at a time with openat(O_NOFOLLOW): the fallback for kernels without openat2.
Fd openBeneathByPieces(int dir, std::string_view relative, int flags, mode_t mode = 0);

// Creates the folders of `relative` below `dir` as far as they are missing (never through a link)
// and returns the innermost one, open. Each folder created is made durable in its parent, with
// mode 0700.
Fd makeFoldersBeneath(int dir, std::string_view relative);

// Opens a folder by its full path, following links on the way (the user's own folders).
Fd openFolder(const fs::path& path);

// Stat of `name` in the open folder `dir`, without following a link. False when it does not
// exist (ENOENT); any other failure (a name too long, no permission, an I/O error) is thrown.
bool statAt(int dir, std::string_view name, struct stat& st);

}  // namespace quen::storage

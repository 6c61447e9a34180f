#include "storage/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace quen::storage {

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view path, int error) {
  throw fs::filesystem_error(std::string(what), fs::path(std::string(path)),
                             std::error_code(error, std::generic_category()));
}

// The pieces of a relative path; EXDEV for one that is absolute or has an empty, "." or ".."
// piece (it could leave the folder or name the folder itself), EINVAL for a NUL.
std::vector<std::string> piecesOf(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) fail("open", "", EINVAL);
  std::vector<std::string> pieces;
  std::string_view rest = relative;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") fail("open", relative, EXDEV);
    pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return pieces;
}

int openAt(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 1: openat2 works, 0: the kernel lacks it, -1: not tried yet.
std::atomic<int> kernelResolves{-1};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::close(const fs::path& path) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    throw fs::filesystem_error("close", path, std::error_code(errno, std::generic_category()));
}

Fd openBeneathByPieces(int dir, std::string_view relative, int flags, mode_t mode) {
  const auto pieces = piecesOf(relative);
  Fd held;
  int at = dir;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    int next = openAt(at, pieces[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0) {
      int error = errno;
      // A link where a folder should be reads as ENOTDIR here; tell it as the kernel's way does.
      struct stat st;
      if (error == ENOTDIR && ::fstatat(at, pieces[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        error = ELOOP;
      fail("open", relative, error);
    }
    held = Fd(next);
    at = next;
  }
  int fd = openAt(at, pieces.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) fail("open", relative, errno);
  return Fd(fd);
}

Fd openBeneath(int dir, std::string_view relative, int flags, mode_t mode) {
  if (kernelResolves.load(std::memory_order_relaxed) != 0) {
    (void)piecesOf(relative);  // the same rules on both ways
    const std::string path(relative);
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced with the walk; the kernel asks for another try.
    for (int attempt = 0; attempt < 16; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        kernelResolves.store(1, std::memory_order_relaxed);
        return Fd(static_cast<int>(fd));
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) fail("open", relative, errno);
      kernelResolves.store(0, std::memory_order_relaxed);
      break;
    }
    if (kernelResolves.load(std::memory_order_relaxed) != 0) fail("open", relative, EAGAIN);
  }
  return openBeneathByPieces(dir, relative, flags, mode);
}

Fd makeFoldersBeneath(int dir, std::string_view relative) {
  const auto pieces = piecesOf(relative);
  Fd held;
  int at = dir;
  for (const auto& piece : pieces) {
    // A folder that is there (nearly always) is just opened: trying to make it first would take
    // the lock of the folder above it for every file, which writers placing files beside each
    // other would wait for.
    int next = openAt(at, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    bool created = false;
    if (next < 0) {
      if (errno != ENOENT) fail("create folder", relative, errno);
      // Photos are private: a folder the desktop makes below the backup folder (the device root,
      // a device folder, ".quen", a dated folder) is the user's alone.
      created = ::mkdirat(at, piece.c_str(), 0700) == 0;
      if (!created && errno != EEXIST) fail("create folder", relative, errno);
      next = openAt(at, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
      if (next < 0) fail("create folder", relative, errno);
    }
    // The new folder's name must survive a crash, or a file placed in it could vanish with it.
    if (created && ::fsync(at) != 0 && errno != EINVAL && errno != ENOTSUP) {
      int error = errno;
      ::close(next);
      fail("fsync", relative, error);
    }
    held = Fd(next);
    at = next;
  }
  return held;
}

Fd openFolder(const fs::path& path) {
  int fd = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
  return Fd(fd);
}

bool statAt(int dir, std::string_view name, struct stat& st) {
  const std::string text(name);
  if (text.find('\0') != std::string::npos) fail("stat", "", EINVAL);
  if (::fstatat(dir, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  fail("stat", name, errno);
}

}  // namespace quen::storage

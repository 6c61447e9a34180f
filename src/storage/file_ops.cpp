/*
 * Low-level file work for the backup folder: opening, writing, flushing, dating, copying, hashing
 * and walking files through descriptors. Failed opens, reads, writes and flushes become
 * filesystem_error with the errno, while helpers marked noexcept and the folder walk pass over
 * what fails. openDeviceFolder is the way into a device folder, and walkFiles starts there too; it
 * shares one process-wide, mutex-guarded record of the file system each backup folder was last
 * reached on. The reading functions work from a descriptor's current offset, so a caller that has
 * just written through it must rewind first.
 */
#include "storage/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "storage/backup_writer.hpp"

namespace quen::storage {

namespace {

constexpr std::size_t kPiece = 1 << 20;  // files are read in 1 MiB pieces

std::error_code errnoCode(int error) { return {error, std::generic_category()}; }

// A file system that has no flush for this kind of file (EINVAL, ENOTSUP) has nothing to make
// durable; a read-only one (EROFS: a drive the kernel turned read-only after errors) has lost what
// was not written yet, which is an error like any other.
bool ignorableSyncError(int error) { return error == EINVAL || error == ENOTSUP; }

}  // namespace

void throwErrno(std::string_view what, const fs::path& path, int error) {
  throw fs::filesystem_error(std::string(what), path, errnoCode(error));
}

void throwErrno(std::string_view what, const fs::path& path, const fs::path& other, int error) {
  throw fs::filesystem_error(std::string(what), path, other, errnoCode(error));
}

Fd openFile(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno("open", path, errno);
  return Fd(fd);
}

// write() may take fewer bytes than asked, so the loop goes on from what is done: 100 bytes of
// which 60 were taken leave 40 from offset 60. Empty data makes no call.
void writeAll(int fd, ByteView data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

void fsyncFd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0 && !ignorableSyncError(errno)) throwErrno("fsync", path, errno);
}

// No date, a non-finite one or one beyond 9.0e15 leaves the file's time alone, which also keeps
// the cast to time_t in range. Floor keeps the nanoseconds non-negative before 1970: -1.25 becomes
// -2 s and 750,000,000 ns. A failing futimens is ignored.
void setModified(int fd, std::optional<double> date) noexcept {
  if (!date || !std::isfinite(*date) || std::fabs(*date) > 9.0e15) return;
  double seconds = std::floor(*date);
  long nanos = std::lround((*date - seconds) * 1e9);
  // Rounding can reach a full second, which futimens refuses: a fraction of 0.9999999999 rounds to
  // 1,000,000,000 ns and is carried into the seconds.
  if (nanos >= 1'000'000'000L) {
    seconds += 1;
    nanos -= 1'000'000'000L;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the modification time is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = nanos;
  ::futimens(fd, times);
}

bool lstatPath(const fs::path& path, struct stat& st) noexcept { return ::lstat(path.c_str(), &st) == 0; }

// A double holds present-day seconds only to about a quarter of a microsecond, so times read this
// way should not be compared for exact nanoseconds.
double modifiedSeconds(const struct stat& st) noexcept {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

namespace {

// The file system each backup folder was on when its device folders were last reached, by path.
struct SeenOn {
  std::mutex lock;
  std::map<std::string, dev_t> devices;
};
SeenOn& seenOn() {
  static SeenOn seen;
  return seen;
}

}  // namespace

// The backup folder is taken as two levels above the device folder: "/media/d/Pomsy/Phone" splits
// into "/media/d" and "Pomsy/Phone". The path must therefore not end in a slash. Links are
// followed up to the backup folder, but not below it.
Fd openDeviceFolder(const fs::path& deviceFolder, bool create) {
  const fs::path device = deviceFolder.lexically_normal();
  const fs::path backupFolder = device.parent_path().parent_path();
  const std::string below = device.lexically_relative(backupFolder).generic_string();
  Fd root = openFolder(backupFolder);
  struct stat here;
  if (::fstat(root.get(), &here) != 0) throwErrno("stat", backupFolder, errno);
  const std::string key = backupFolder.string();
  if (create) {
    const std::string deviceRoot = below.substr(0, below.find('/'));
    struct stat st, parent;
    // Tells an unmounted drive from a new backup folder before anything is created. If the device
    // root is missing, the backup folder shares its parent's file system (so nothing is mounted
    // there), and it was earlier seen on another one, the drive has gone. ENODEV then stops the
    // folders from being made on the disk underneath.
    if (::fstatat(root.get(), deviceRoot.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
        ::fstatat(root.get(), "..", &parent, 0) == 0 && parent.st_dev == here.st_dev) {
      std::lock_guard hold(seenOn().lock);
      auto seen = seenOn().devices.find(key);
      if (seen != seenOn().devices.end() && seen->second != here.st_dev) throwErrno("open", device, ENODEV);
    }
  }
  Fd fd = create ? makeFoldersBeneath(root.get(), below) : openBeneath(root.get(), below, O_RDONLY | O_DIRECTORY);
  {
    // Recorded only after the open succeeded, so a failed attempt does not overwrite what the
    // check above compares with.
    std::lock_guard hold(seenOn().lock);
    seenOn().devices[key] = here.st_dev;
  }
  return fd;
}

void copyData(int in, int out, const fs::path& source, const fs::path& target) {
  bool plain = false;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    if (!plain) {
      // Null offsets make the kernel advance both descriptors' own positions, so the read/write
      // fallback resumes exactly where this stopped, even midway.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kPiece, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between these two files, so plain reads and
      // writes take over for the rest. Others, such as a full disk, are thrown.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
        throwErrno("copy", source, target, errno);
      plain = true;
      buffer.resize(kPiece);
    }
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", source, errno);
    }
    if (n == 0) break;
    writeAll(out, ByteView(buffer.data(), static_cast<std::size_t>(n)), target);
  }
}

void removeQuietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

Bytes readWholeFile(const fs::path& path) {
  Fd fd = openFile(path, O_RDONLY);
  return readAll(fd.get(), path);
}

Bytes readAll(int fd, const fs::path& path) {
  Bytes data;
  struct stat st;
  // The size only saves reallocations; the loop reads to the end, so a file that grows or reports
  // no size is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", path, errno);
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

std::string newUuid() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
}

std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

namespace {

using Visit = std::function<void(const std::string&, const std::string&, const struct stat&)>;

// Takes ownership of dirFd. Both strings are shared by the whole recursion and are back at their
// entry length when a level returns normally. A folder that cannot be opened is skipped silently.
void walkLevel(int dirFd, std::string& path, std::string& relative, const Visit& visit) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  // closedir also closes dirFd, even when visit throws.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;  // hidden, and "." / ".."
    items.push_back({e->d_name, e->d_type});
  }
  // Byte order of the names makes the walk repeatable, whatever order the file system lists them
  // in.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  const std::size_t pathLength = path.size();
  const std::size_t relativeLength = relative.size();
  for (const auto& item : items) {
    unsigned char type = item.type;
    struct stat st;
    bool haveStat = false;
    // Some file systems give no type, and a regular file needs its stat for visit anyway. Links
    // and special files match neither branch below and are passed over; a file that has vanished
    // since the listing is skipped.
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(::dirfd(dir), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    path += '/';
    path += item.name;
    if (!relative.empty()) relative += '/';
    relative += item.name;
    if (type == DT_REG && haveStat) {
      visit(path, relative, st);
    } else if (type == DT_DIR) {
      // O_NOFOLLOW refuses a folder swapped for a link after it was listed.
      int child = ::openat(::dirfd(dir), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walkLevel(child, path, relative, visit);
    }
    path.resize(pathLength);
    relative.resize(relativeLength);
  }
}

}  // namespace

void walkFiles(const fs::path& folder, const Visit& visit) {
  int fd;
  try {
    // release() hands the descriptor to walkLevel, which closes it. A device folder that cannot be
    // opened counts as empty, whereas exceptions from visit reach the caller.
    fd = openDeviceFolder(folder, false).release();
  } catch (const std::exception&) {
    return;
  }
  std::string path = folder.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string relative;
  walkLevel(fd, path, relative, visit);
}

}  // namespace quen::storage

namespace quen {

std::string sha256OfFile(const std::filesystem::path& file) {
  using namespace storage;
  Fd fd = openFile(file, O_RDONLY);
  return sha256OfFd(fd.get(), file);
}

std::string storage::sha256OfFd(int fd, const std::filesystem::path& file) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  // A small file (most photos of a library kept as small ones, every thumbnail-sized file) is read
  // into the stack; a larger one in 1 MiB pieces, so that hashing many files costs no large
  // allocation each.
  constexpr std::size_t smallPiece = 64 * 1024;
  std::uint8_t small[smallPiece];
  std::unique_ptr<std::uint8_t[]> large;
  std::uint8_t* buffer = small;
  std::size_t piece = smallPiece;
  struct stat st;
  // The size only chooses the buffer: 65,535 bytes use the stack, 65,536 the large one. Reading
  // goes on to the end either way, so a wrong size cannot change the hash.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= static_cast<off_t>(smallPiece)) {
    large.reset(new std::uint8_t[kPiece]);
    buffer = large.get();
    piece = kPiece;
  }
  for (;;) {
    ssize_t n = ::read(fd, buffer, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", file, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
  }
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex(ByteView(digest, length));
}

}  // namespace quen

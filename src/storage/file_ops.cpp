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
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "storage/backup_writer.hpp"

namespace quen::storage {

namespace {

constexpr std::size_t kPiece = 1 << 20;  // files are read in 1 MiB pieces

std::error_code errnoCode(int error) { return {error, std::generic_category()}; }

bool ignorableSyncError(int error) { return error == EINVAL || error == EROFS || error == ENOTSUP; }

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
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throwErrno("close", path, errno);
}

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

void syncDirectory(const fs::path& dir) {
  Fd fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  fsyncFd(fd.get(), dir);
}

bool lstatPath(const fs::path& path, struct stat& st) noexcept { return ::lstat(path.c_str(), &st) == 0; }
bool statPath(const fs::path& path, struct stat& st) noexcept { return ::stat(path.c_str(), &st) == 0; }

bool existsNoFollow(const fs::path& path) noexcept {
  struct stat st;
  return lstatPath(path, st) || errno != ENOENT;
}

double modifiedSeconds(const struct stat& st) noexcept {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void createDirectories(const fs::path& dir) {
  // Find the missing folders, nearest to the root first.
  std::vector<fs::path> missing;
  fs::path at = dir.lexically_normal();
  if (!at.empty() && !at.has_filename()) at = at.parent_path();  // trailing separator
  struct stat st;
  while (!at.empty() && !statPath(at, st)) {
    if (errno != ENOENT) throwErrno("stat", at, errno);
    missing.push_back(at);
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  if (missing.empty()) {
    if (!S_ISDIR(st.st_mode)) throwErrno("create folder", dir, ENOTDIR);
    return;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      int error = errno;
      // Another writer may have created it meanwhile.
      if (error == EEXIST && statPath(*it, st) && S_ISDIR(st.st_mode)) continue;
      throwErrno("create folder", *it, error);
    }
    syncDirectory(it->has_parent_path() ? it->parent_path() : fs::path("."));
  }
}

void copyToNewFile(const fs::path& source, const fs::path& target) {
  Fd in = openFile(source, O_RDONLY);
  Fd out = openFile(target, O_WRONLY | O_CREAT | O_EXCL, 0644);
  bool plain = false;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    if (!plain) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kPiece, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
        throwErrno("copy", source, target, errno);
      plain = true;
      buffer.resize(kPiece);
    }
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", source, errno);
    }
    if (n == 0) break;
    writeAll(out.get(), ByteView(buffer.data(), static_cast<std::size_t>(n)), target);
  }
  fsyncFd(out.get(), target);
  out.close(target);
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) throwErrno("rename", from, to, error);
  // The file system cannot rename without replacing: a hard link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return;
  }
  error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) throwErrno("rename", from, to, error);
  // Neither is available (some network and FAT-like file systems): check, then rename.
  if (existsNoFollow(to)) throwErrno("rename", from, to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) throwErrno("rename", from, to, errno);
}

void renameReplace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwErrno("rename", from, to, errno);
}

void removeQuietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

Bytes readWholeFile(const fs::path& path) {
  Fd fd = openFile(path, O_RDONLY);
  Bytes data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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

using Visit = std::function<void(const fs::path&, const std::string&, const struct stat&)>;

void walkLevel(int dirFd, std::string& path, std::string& relative, const Visit& visit) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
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
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  const std::size_t pathLength = path.size();
  const std::size_t relativeLength = relative.size();
  for (const auto& item : items) {
    unsigned char type = item.type;
    struct stat st;
    bool haveStat = false;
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
      visit(fs::path(path), relative, st);
    } else if (type == DT_DIR) {
      int child = ::openat(::dirfd(dir), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walkLevel(child, path, relative, visit);
    }
    path.resize(pathLength);
    relative.resize(relativeLength);
  }
}

}  // namespace

void walkFiles(const fs::path& folder, const Visit& visit) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string path = folder.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string relative;
  walkLevel(fd, path, relative, visit);
}

std::string sha256OfFd(int fd, const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kPiece]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex(ByteView(digest, length));
}

}  // namespace quen::storage

namespace quen {

std::string sha256OfFile(const std::filesystem::path& file) {
  using namespace storage;
  Fd fd = openFile(file, O_RDONLY);
  return sha256OfFd(fd.get(), file);
}

}  // namespace quen

#include "storage/file_appender.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "storage/file_ops.hpp"

namespace quen::storage {
namespace {

// File systems of local disks whose direct writes are sound and quick. Not network or FUSE file
// systems, where a direct write is a round trip to the server each; not tmpfs, where the page
// cache is the file.
bool writesDirectWell(int fd) {
  struct statfs about {};
  if (::fstatfs(fd, &about) != 0) return false;
  switch (static_cast<unsigned long>(about.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default:
      return false;
  }
}

struct DirectAlignment {
  std::size_t memory = 0;  // of the bytes' address
  std::size_t offset = 0;  // of the file offset and the length
};

bool powerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// What the kernel says direct writes to this file must be aligned to (statx with STATX_DIOALIGN,
// Linux 6.1 and later; nothing from older kernels or file systems that don't tell). The record as
// the kernel lays it out: the C library of Debian 12 does not name its alignment fields.
std::optional<DirectAlignment> directAlignment(int fd) {
  struct KernelStatx {
    std::uint32_t mask, blockSize;
    std::uint64_t attributes;
    std::uint32_t links, uid, gid;
    std::uint16_t mode, spare0;
    std::uint64_t inode, size, blocks, attributesMask;
    std::uint8_t times[4 * 16];
    std::uint32_t rdevMajor, rdevMinor, devMajor, devMinor;
    std::uint64_t mountId;
    std::uint32_t dioMemoryAlign, dioOffsetAlign;
    std::uint64_t spare3[12];
  };
  static_assert(sizeof(KernelStatx) == 256);
  constexpr unsigned wantDirectAlignment = 0x2000;  // STATX_DIOALIGN
  KernelStatx st{};
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, wantDirectAlignment, &st) != 0) return std::nullopt;
  if ((st.mask & wantDirectAlignment) == 0) return std::nullopt;
  DirectAlignment alignment{st.dioMemoryAlign, st.dioOffsetAlign};
  if (!powerOfTwo(alignment.memory) || !powerOfTwo(alignment.offset)) return std::nullopt;  // 0: no direct I/O
  return alignment;
}

std::uint8_t* newBlock(std::size_t size) {
  return static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{FileAppender::pageSize}));
}

}  // namespace

void FileAppender::PagesRelease::operator()(std::uint8_t* block) const noexcept {
  ::operator delete(block, std::align_val_t{pageSize});
}

FileAppender::FileAppender(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  if (!writesDirectWell(fd_)) return;
  const auto alignment = directAlignment(fd_);
  // Blocks of whole pages at least: the page cache holds the file's last block (and any block
  // that could not go direct) in whole pages, which direct writes then never overlap.
  if (!alignment || alignment->memory > pageSize || alignment->offset > 1024 * 1024) return;
  // A second opening of the same file (not of its name: nothing is looked up in the folder).
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int direct;
  do {
    direct = ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  } while (direct < 0 && errno == EINTR);
  if (direct < 0) return;
  block_ = std::max(alignment->offset, pageSize);
  memAlign_ = alignment->memory;
  gather_.reset(newBlock(block_));
  directFd_ = direct;
}

FileAppender::~FileAppender() { stopDirect(); }

void FileAppender::append(ByteView bytes) {
  while (!bytes.empty()) {
    if (directFd_ < 0) {
      writeCached(bytes.data(), bytes.size(), size_);
      size_ += static_cast<std::int64_t>(bytes.size());
      return;
    }
    // The file so far ends `gathered_` bytes into a block.
    if (gathered_ > 0 || bytes.size() < block_) {
      const std::size_t take = std::min(block_ - gathered_, bytes.size());
      std::memcpy(gather_.get() + gathered_, bytes.data(), take);
      gathered_ += take;
      size_ += static_cast<std::int64_t>(take);
      bytes = bytes.subspan(take);
      if (gathered_ == block_) {
        writeDirect(gather_.get(), block_, size_ - static_cast<std::int64_t>(block_));
        gathered_ = 0;
      }
      continue;
    }
    // At the start of a block: the whole blocks from here, where they lie.
    const std::size_t whole = bytes.size() / block_ * block_;
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % memAlign_ == 0)
      writeDirect(bytes.data(), whole, size_);
    else
      writeCached(bytes.data(), whole, size_);
    size_ += static_cast<std::int64_t>(whole);
    bytes = bytes.subspan(whole);
  }
}

void FileAppender::finish() {
  if (gathered_ > 0) {
    writeCached(gather_.get(), gathered_, size_ - static_cast<std::int64_t>(gathered_));
    gathered_ = 0;
  }
  stopDirect();
}

void FileAppender::writeDirect(const std::uint8_t* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(directFd_, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        // The disk or its driver wants something else of direct writes after all.
        stopDirect();
        writeCached(data, size, offset);
        return;
      }
      throwErrno("write", path_, errno);
    }
    if (n == 0) throwErrno("write", path_, EIO);
    const auto done = static_cast<std::size_t>(n);
    data += done;
    size -= done;
    offset += n;
    if (size > 0 && done % block_ != 0) {  // a short write off a block's end: the rest can't go direct
      stopDirect();
      writeCached(data, size, offset);
      return;
    }
  }
}

void FileAppender::writeCached(const std::uint8_t* data, std::size_t size, std::int64_t offset) {
  const std::size_t all = size;
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", path_, errno);
    }
    if (n == 0) throwErrno("write", path_, EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  cached_ += static_cast<std::int64_t>(all);
}

void FileAppender::stopDirect() noexcept {
  if (directFd_ >= 0) ::close(std::exchange(directFd_, -1));
}

}  // namespace quen::storage

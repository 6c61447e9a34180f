#include "storage/file_appender.hpp"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Direct writes of one file on their way at most.
constexpr unsigned mostOnTheirWay = 32;

// The kernel's queues for asynchronous writes, one per file being written, kept for the next
// file when one is done: making one is quick, but ending one waits tens of milliseconds for the
// kernel. So there are never more than files were written at once.
class Rings {
 public:
  aio_context_t take() {
    {
      std::lock_guard hold(lock_);
      if (!idle_.empty()) {
        aio_context_t ring = idle_.back();
        idle_.pop_back();
        return ring;
      }
    }
    aio_context_t ring = 0;
    if (::syscall(SYS_io_setup, mostOnTheirWay, &ring) != 0) return 0;
    return ring;
  }
  // `ring` has nothing on its way.
  void give(aio_context_t ring) {
    std::lock_guard hold(lock_);
    idle_.push_back(ring);
  }

 private:
  std::mutex lock_;
  std::vector<aio_context_t> idle_;
};

Rings& rings() {
  static auto* all = new Rings;  // never ended: the process's end takes the queues with it
  return *all;
}

}  // namespace

struct FileAppender::Write {
  iocb control{};
  Block own;  // the gathered block it writes, when it writes one
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t offset = 0;
};

namespace {

// Page-aligned blocks of one page for gathering, kept for the next file: aligned blocks made and
// freed for every file leave the heap in pieces that it cannot give back to the system.
class SpareBlocks {
 public:
  std::uint8_t* take(std::size_t size) {
    if (size == FileAppender::pageSize) {
      std::lock_guard hold(lock_);
      if (!idle_.empty()) {
        std::uint8_t* block = idle_.back();
        idle_.pop_back();
        return block;
      }
    }
    return static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{FileAppender::pageSize}));
  }
  void give(std::uint8_t* block, std::size_t size) noexcept {
    if (size == FileAppender::pageSize) {
      std::lock_guard hold(lock_);
      if (idle_.size() < idleMost) {
        idle_.push_back(block);
        return;
      }
    }
    ::operator delete(block, std::align_val_t{FileAppender::pageSize});
  }

 private:
  static constexpr std::size_t idleMost = 64;
  std::mutex lock_;
  std::vector<std::uint8_t*> idle_;
};

SpareBlocks& spareBlocks() {
  static auto* blocks = new SpareBlocks;  // never ended: blocks may be given back while the process ends
  return *blocks;
}

}  // namespace

void FileAppender::BlockRelease::operator()(std::uint8_t* block) const noexcept { spareBlocks().give(block, size); }

FileAppender::Block FileAppender::newBlock() const { return Block(spareBlocks().take(block_), BlockRelease{block_}); }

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
  directFd_ = direct;
  // Without a queue (the system's limit reached, a filter that refuses the calls), each direct
  // write is waited for.
  ring_ = rings().take();
}

FileAppender::~FileAppender() {
  settleQuietly();
  if (ring_ != 0) rings().give(ring_);
  stopDirect();
}

void FileAppender::reserve(std::int64_t size) {
  if (size <= 0) return;
  const int mode = direct() ? 0 : FALLOC_FL_KEEP_SIZE;
  int result;
  do {
    result = ::fallocate(fd_, mode, 0, size);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == ENOSPC || errno == EDQUOT) throwErrno("fallocate", path_, errno);
    return;  // a file system that cannot reserve room: the writes will tell
  }
  if (mode == 0) reserved_ = size;
}

void FileAppender::append(ByteView bytes) {
  while (!bytes.empty()) {
    if (!direct()) {
      writeCached(bytes.data(), bytes.size(), size_);
      size_ += static_cast<std::int64_t>(bytes.size());
      return;
    }
    // The file so far ends `gathered_` bytes into a block.
    if (gathered_ > 0 || bytes.size() < block_) {
      if (!gather_) gather_ = newBlock();
      const std::size_t take = std::min(block_ - gathered_, bytes.size());
      std::memcpy(gather_.get() + gathered_, bytes.data(), take);
      gathered_ += take;
      size_ += static_cast<std::int64_t>(take);
      bytes = bytes.subspan(take);
      if (gathered_ == block_) {
        // The full block goes with its write; the next one is gathered in another.
        Block full = std::exchange(gather_, Block{});
        const std::uint8_t* data = full.get();
        gathered_ = 0;
        writeDirect(data, block_, size_ - static_cast<std::int64_t>(block_), std::move(full));
      }
      continue;
    }
    // At the start of a block: the whole blocks from here, where they lie.
    const std::size_t whole = bytes.size() / block_ * block_;
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % memAlign_ == 0)
      writeDirect(bytes.data(), whole, size_, nullptr);
    else
      writeCached(bytes.data(), whole, size_);
    size_ += static_cast<std::int64_t>(whole);
    bytes = bytes.subspan(whole);
  }
}

void FileAppender::settle() {
  settleQuietly();
  if (refused_) stopDirect();
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

bool FileAppender::doneWriting() {
  if (onTheirWay_.empty()) return true;
  io_event events[mostOnTheirWay];
  timespec now{0, 0};
  long n;
  do {
    n = ::syscall(SYS_io_getevents, ring_, 0L, static_cast<long>(mostOnTheirWay), events, &now);
  } while (n < 0 && errno == EINTR);
  if (n > 0) takeIn(events, n);
  return onTheirWay_.empty();
}

void FileAppender::finish() {
  settle();
  if (gathered_ > 0) {
    writeCached(gather_.get(), gathered_, size_ - static_cast<std::int64_t>(gathered_));
    gathered_ = 0;
  }
  if (reserved_ >= 0 && reserved_ != size_) {
    int result;
    do {
      result = ::ftruncate(fd_, size_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throwErrno("truncate", path_, errno);
  }
  reserved_ = -1;
  stopDirect();
}

void FileAppender::writeDirect(const std::uint8_t* data, std::size_t size, std::int64_t offset, Block own) {
  if (ring_ == 0) {
    writeDirectNow(data, size, offset);
    return;
  }
  if (onTheirWay_.size() >= mostOnTheirWay) reap(1);
  auto write = std::make_unique<Write>();
  write->own = std::move(own);
  write->data = data;
  write->size = size;
  write->offset = offset;
  iocb& control = write->control;
  control.aio_data = reinterpret_cast<std::uintptr_t>(write.get());
  control.aio_lio_opcode = IOCB_CMD_PWRITE;
  control.aio_fildes = static_cast<std::uint32_t>(directFd_);
  control.aio_buf = reinterpret_cast<std::uintptr_t>(data);
  control.aio_nbytes = size;
  control.aio_offset = offset;
  iocb* list[1] = {&control};
  for (;;) {
    const long taken = ::syscall(SYS_io_submit, ring_, 1, list);
    if (taken == 1) break;
    if (taken < 0 && errno == EINTR) continue;
    if (taken < 0 && errno == EAGAIN && !onTheirWay_.empty()) {
      reap(1);
      continue;
    }
    writeDirectNow(data, size, offset);  // not taken to be written later: written now
    return;
  }
  onTheirWay_.push_back(std::move(write));
}

void FileAppender::writeDirectNow(const std::uint8_t* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(directFd_, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        // The disk or its driver wants something else of direct writes after all.
        refused_ = true;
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
      refused_ = true;
      writeCached(data, size, offset);
      return;
    }
  }
}

void FileAppender::reap(std::size_t least) {
  io_event events[mostOnTheirWay];
  while (least > 0 && !onTheirWay_.empty()) {
    const long n = ::syscall(SYS_io_getevents, ring_, static_cast<long>(std::min<std::size_t>(least, mostOnTheirWay)),
                             static_cast<long>(mostOnTheirWay), events, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The queue itself failed: ending it waits for what is on its way, which stays unchecked.
      const int error = errno;
      ::syscall(SYS_io_destroy, ring_);
      ring_ = 0;
      onTheirWay_.clear();
      if (!failed_)
        failed_ = std::make_exception_ptr(
            std::filesystem::filesystem_error("write", path_, std::error_code(error, std::generic_category())));
      return;
    }
    takeIn(events, n);
    least -= std::min(least, static_cast<std::size_t>(n));
  }
}

void FileAppender::takeIn(const io_event* events, long n) {
  for (long i = 0; i < n; ++i) {
    auto* write = reinterpret_cast<Write*>(static_cast<std::uintptr_t>(events[i].data));
    const long long result = events[i].res;
    try {
      if (result >= 0 && static_cast<std::size_t>(result) < write->size) {  // short: the rest now
        const auto done = static_cast<std::size_t>(result);
        writeDirectNow(write->data + done, write->size - done, write->offset + result);
      } else if (result == -EINVAL || result == -EOPNOTSUPP) {
        // The disk or its driver wants something else of direct writes after all.
        refused_ = true;
        writeCached(write->data, write->size, write->offset);
      } else if (result < 0) {
        throwErrno("write", path_, static_cast<int>(-result));
      }
    } catch (...) {
      if (!failed_) failed_ = std::current_exception();
    }
    for (auto it = onTheirWay_.begin(); it != onTheirWay_.end(); ++it) {
      if (it->get() == write) {
        onTheirWay_.erase(it);
        break;
      }
    }
  }
}

void FileAppender::settleQuietly() noexcept {
  while (!onTheirWay_.empty()) reap(onTheirWay_.size());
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

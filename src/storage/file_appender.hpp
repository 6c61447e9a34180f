#pragma once
// FileAppender: writes a new file from front to back, past the page cache where the disk's file
// system does that well.
//
// A backup writes gigabytes that nobody reads back soon. Written through the page cache, every
// byte is copied into the cache, written back from there later, and pushes out of the cache what
// the user's own programs had in it. So on the file system of a local disk (ext4, xfs, btrfs,
// f2fs) that tells how direct I/O must be aligned, every whole block of the file goes from the
// caller's memory straight to the disk instead (O_DIRECT, through a second opening of the file).
// Bytes that lie in memory as they will lie in the file, page for page (LinkBuffer's placing
// constructor), go without a copy; the bytes of a block that two appends share are gathered in a
// block of memory first, at most one block per append. The file's last, partial block is written
// through the page cache by finish(). Whatever cannot go straight to the disk (another file system,
// bytes laid out otherwise in memory, a disk that turns a direct write down) goes through the page
// cache, block by block, to the same file.
//
// Direct writes are handed to the kernel without waiting for them where it takes them so (Linux's
// asynchronous I/O): the caller goes on (hashing what it appended, say) while the disk writes,
// and several writes of one file can be on their way at once. So the memory given to append()
// must stay as it is until settle() (or finish()) has returned. Into a file of the size reserved
// for it (reserve()), such writes are overwrites, which the file systems let run side by side.
//
// Making the file durable is the caller's: an fsync of the descriptor given covers what both
// openings wrote (direct writes are on the disk once settled, short of its own cache and the
// file's size and extents, which the fsync writes and flushes).
//
// Errors are thrown as std::filesystem::filesystem_error carrying the errno (ENOSPC, EIO, …), by
// the call that meets them: append() for writes it made itself, settle() or finish() for writes
// that were on their way. Not thread-safe: one thread at a time uses an appender.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>

#include "link/bytes.hpp"

struct io_event;  // <linux/aio_abi.h>

namespace quen::storage {

class FileAppender {
 public:
  // Bytes meant for the file at offset `o` go to the disk without a copy when they sit in memory
  // at an address with the same remainder as `o` modulo this.
  static constexpr std::size_t pageSize = 4096;

  // `fd`: a new, empty file open for writing, which the caller keeps open (and flushes and closes)
  // while the appender lives and after; `path` names it in errors. Looks at its file system once.
  FileAppender(int fd, std::filesystem::path path);
  // Waits for writes still on their way (their errors are dropped).
  ~FileAppender();
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;

  // Reserves room on the disk for a file of `size` bytes, where the file system can: a full disk
  // shows at once (ENOSPC, EDQUOT; other failures leave it to the writes). When writing past the
  // cache, the file is that long from now on, until finish() cuts it to what was appended.
  // Before the first append.
  void reserve(std::int64_t size);

  // Appends `bytes` after what was appended so far; their memory must stay as it is until
  // settle() or finish() has returned. After an exception the file's content is unknown (what
  // was written stays written); append no more.
  void append(ByteView bytes);
  // Waits until no write is on its way any more: the memory of every append may be reused then.
  void settle();
  // Takes in the writes that are done, without waiting: whether none is on its way any more
  // (settle() then returns at once, with the error of a write that failed).
  bool doneWriting();
  // Writes what is held back (the file's last, partial block), settles, and gives the file the
  // length of what was appended. Once, after the last append.
  void finish();

  // Bytes appended so far (held back ones included).
  std::int64_t size() const noexcept { return size_; }
  // How many of them were written through the page cache so far (the held back ones are, by
  // finish()).
  std::int64_t cachedBytes() const noexcept { return cached_; }
  // Whether whole blocks go straight to the disk (until a direct write is turned down).
  bool direct() const noexcept { return directFd_ >= 0 && !refused_; }
  // Whether those writes are on their way while append() returns (settle() waits for them).
  bool writesBehind() const noexcept { return direct() && ring_ != 0; }

 private:
  struct BlockRelease {
    BlockRelease() noexcept : size(0) {}
    explicit BlockRelease(std::size_t bytes) noexcept : size(bytes) {}
    void operator()(std::uint8_t* block) const noexcept;
    std::size_t size;
  };
  using Block = std::unique_ptr<std::uint8_t[], BlockRelease>;
  struct Write;

  void writeDirect(const std::uint8_t* data, std::size_t size, std::int64_t offset, Block own);
  void writeDirectNow(const std::uint8_t* data, std::size_t size, std::int64_t offset);
  void writeCached(const std::uint8_t* data, std::size_t size, std::int64_t offset);
  // Takes finished writes in, waiting for at least `least` of them.
  void reap(std::size_t least);
  void takeIn(const io_event* events, long n);
  void settleQuietly() noexcept;
  // After a direct write the disk turned down: everything from now on goes through the cache.
  void stopDirect() noexcept;
  Block newBlock() const;

  int fd_;
  std::filesystem::path path_;
  int directFd_ = -1;
  std::size_t block_ = 0;     // direct writes start and end on multiples of this
  std::size_t memAlign_ = 0;  // and read from memory at multiples of this
  Block gather_;              // one block, when needed: the bytes of the block being filled
  std::size_t gathered_ = 0;  // bytes in gather_ (the end of the file: size_ - gathered_ starts a block)
  std::int64_t size_ = 0;
  std::int64_t cached_ = 0;
  std::int64_t reserved_ = -1;  // the length reserve() gave the file, when it did
  unsigned long ring_ = 0;      // the kernel's queue of asynchronous writes (0: none)
  std::deque<std::unique_ptr<Write>> onTheirWay_;
  bool refused_ = false;          // a direct write on its way was turned down
  std::exception_ptr failed_;     // the first error of a write on its way
};

}  // namespace quen::storage

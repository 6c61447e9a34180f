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
// Making the file durable is the caller's: an fsync of the descriptor given covers what both
// openings wrote (direct writes are on the disk when they return, short of its own cache and the
// file's size and extents, which the fsync writes and flushes).
//
// Errors are thrown as std::filesystem::filesystem_error carrying the errno (ENOSPC, EIO, …).
// Not thread-safe: one thread at a time appends.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "link/bytes.hpp"

namespace quen::storage {

class FileAppender {
 public:
  // Bytes meant for the file at offset `o` go to the disk without a copy when they sit in memory
  // at an address with the same remainder as `o` modulo this.
  static constexpr std::size_t pageSize = 4096;

  // `fd`: a new, empty file open for writing, which the caller keeps open (and flushes and closes)
  // while the appender lives and after; `path` names it in errors. Looks at its file system once.
  FileAppender(int fd, std::filesystem::path path);
  ~FileAppender();
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;

  // Appends `bytes` after what was appended so far. After an exception the file's content is
  // unknown (what was written stays written); append no more.
  void append(ByteView bytes);
  // Writes what is held back (the file's last, partial block). Once, after the last append.
  void finish();

  // Bytes appended so far (held back ones included).
  std::int64_t size() const noexcept { return size_; }
  // How many of them were written through the page cache so far (the held back ones are, by
  // finish()).
  std::int64_t cachedBytes() const noexcept { return cached_; }
  // Whether whole blocks go straight to the disk (until a direct write is turned down).
  bool direct() const noexcept { return directFd_ >= 0; }

 private:
  void writeDirect(const std::uint8_t* data, std::size_t size, std::int64_t offset);
  void writeCached(const std::uint8_t* data, std::size_t size, std::int64_t offset);
  // After a direct write the disk turned down: everything from now on goes through the cache.
  void stopDirect() noexcept;

  struct PagesRelease {
    void operator()(std::uint8_t* block) const noexcept;
  };

  int fd_;
  std::filesystem::path path_;
  int directFd_ = -1;
  std::size_t block_ = 0;     // direct writes start and end on multiples of this
  std::size_t memAlign_ = 0;  // and read from memory at multiples of this
  std::unique_ptr<std::uint8_t[], PagesRelease> gather_;  // one block: the bytes of the block being filled
  std::size_t gathered_ = 0;  // bytes in gather_ (the end of the file: size_ - gathered_ starts a block)
  std::int64_t size_ = 0;
  std::int64_t cached_ = 0;
};

}  // namespace quen::storage

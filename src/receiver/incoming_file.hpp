#pragma once
// The temporary file of one offer (`.quen/incoming-<UUID>` in the device folder) and the writer
// that fills it.
//
// The conversation hands each received chunk over as it arrives and goes on reading the next one;
// the chunks wait in a short queue and are written and hashed on the file-work pool, one batch
// after the other, by whichever pool thread drains the queue. So the data is hashed from memory
// as it is written (never read back), the file costs a thread hand-off per batch rather than two
// per chunk, and hashing overlaps with the network. On a local disk's file system the chunks go
// straight to the disk from their buffers (storage::FileAppender; the conversation reads them
// laid out for that), past the page cache, and the writes are handed to the kernel without
// waiting: the thread hashes a batch while the disk writes it, and the chunks wait in the file
// until they are written. A slow phone's chunk (see slowBelow) that finds nothing else being done
// for the file is written and hashed by the conversation's own thread as it arrives. Where each
// write is waited for, a batch of several chunks is written by one pool thread while another
// hashes it, and a lone chunk by one thread. What goes through the page cache (the last partial
// block, or all of it on other file systems) is flushed to the disk every few MiB on another
// thread while the file grows, so that the final flush has little left to wait for.
//
// The conversation waits only when more than `queueLimit` bytes are queued (a phone cannot make
// the desktop hold more than that per file, besides the frame being read), and once at the end,
// in finish(), for the data to be on disk and the fingerprint known.
//
// The file is removed when the handle goes out of scope, unless it was moved away by placing it
// first; a batch still being written then finishes into the unlinked file.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "link/secure_link.hpp"
#include "storage/backup_writer.hpp"

namespace quen {

// A write to the temporary file failed because the disk is full.
struct DiskFull {};

class IncomingFile {
 public:
  // Bytes that may wait in the queue before the conversation waits for the writer.
  static constexpr std::size_t queueLimit = 2u * 1024 * 1024;
  // Chunks that come slower than this many bytes a second (a phone on Wi-Fi) are written and
  // hashed by the conversation's own thread when nothing else is being done for the file: the
  // hashing takes a small share of the thread's wait for each chunk, and saves a hand-over to the
  // file-work pool and its wake-up. Faster phones keep the connection's thread for the network.
  static constexpr double slowBelow = 256.0 * 1024 * 1024;
  // Whenever this much more has been written through the page cache, what is written is flushed
  // to the disk (on another thread, while the file goes on arriving): the final flush then waits
  // for little more than this.
  static constexpr std::int64_t flushStep = 2 * 1024 * 1024;

  // What was written: the SHA-256 of the bytes (64 lowercase hex digits) and their count.
  struct Written {
    std::string sha256;
    std::int64_t bytes = 0;
  };

  // `pool` runs the file work. Creates nothing yet.
  IncomingFile(std::filesystem::path path, asio::any_io_executor pool);
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  const std::filesystem::path& path() const noexcept;

  // Starts creating the empty file in the writer's device folder (beneath it, no link followed)
  // on the file-work pool and returns at once, so that the file is made while the conversation
  // answers the phone and reads the first chunks; created() waits for it. Chunks appended
  // meanwhile wait in the queue (within its limit) and are written once the file is open; when it
  // cannot be made, append() and finish() throw why. The file is opened for writing, and `size`
  // bytes of disk are reserved for it where the file system can, so that a full disk shows at once
  // (the writes themselves are checked only a chunk or two later). `modified`: the modification
  // time the finished file gets (the phone's date for it). Called once, before anything else.
  void startCreating(BackupWriter writer, std::int64_t size, std::optional<BackupDate> modified = std::nullopt);

  // Waits until the file is created and open. Throws DiskFull or
  // std::filesystem::filesystem_error.
  asio::awaitable<void> created();

  // Queues a chunk for writing. Waits only while the queue is over its limit. Throws the writer's
  // failure (DiskFull, std::filesystem::filesystem_error) once it is known; later chunks are then
  // dropped.
  asio::awaitable<void> append(SecureLink::Chunk chunk);

  // After every queued chunk: dates the file, flushes data and date to the disk through the
  // descriptor that wrote them (one flush: placing the file later renames it and syncs only its
  // folder), closes the file and gives the fingerprint of what was written. Throws the writer's
  // failure.
  //
  // `then`, when given, runs on the pool thread that completed the file, right after it (only
  // when it was completed), before the conversation is woken: the placing of the file goes on
  // there without another hand-over between threads. It must not throw; the conversation waits
  // meanwhile, so it may use what the conversation holds.
  asio::awaitable<Written> finish(std::function<void(const Written&)> then = {});

  // Removes the file now (it may have been moved away already); failures are ignored.
  void remove() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quen

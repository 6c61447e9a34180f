#pragma once
// LinkConnection: one TCP connection as a carrier of discrete frames.
//
// Frame format (both directions): payload length N as an unsigned 32-bit big-endian number,
// then N payload bytes; frames follow each other back to back. A frame of length 0 is valid.
//
// What the connection offers: write one frame (`send`), read one frame no larger than a
// caller-chosen limit (`receiveFrame`), read exactly n bytes (`exactly`), and a time limit per
// operation: each operation must end within the `timeout` current when it started; when it does
// not, the connection is cancelled and the pending operation fails with LinkError::closed.
// Reads share one timer per connection that is set again only when it goes off (a read that
// starts while it is set for an earlier time leaves it alone; when it goes off it looks at the
// deadline of the read then running), so a stream of frames costs no timer per frame.
//
// Threads: the socket is driven on a strand of its own, so any thread or coroutine may send
// or cancel. Sends are written in the order in which they were queued (`send` or `enqueue`),
// one complete frame at a time, so frames never interleave on the wire. At most one reader may
// use receiveFrame/exactly at a time. Reads never ask the socket for more than the bytes still
// missing from the current frame: nothing is read ahead or buffered between frames.
//
// Closing: there is no close operation. cancel() (from any thread) aborts the connection;
// every pending and later operation then fails with LinkError::closed. A connection is never
// reopened.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "link/bytes.hpp"
#include "link/frame_budget.hpp"

namespace quen {

namespace detail {
// Frees a LinkBuffer's memory, or gives it back to the pool of chunk-sized buffers.
struct LinkBufferRelease {
  bool pooled = false;
  std::uint16_t offset = 0;  // the memory starts this many bytes before the data
  void operator()(std::uint8_t* data) const noexcept;
};
}  // namespace detail

// A byte buffer of fixed size that is not zero-filled when made: frame buffers are written
// over at once (by the socket or the cipher), so clearing a megabyte first would be wasted.
// Buffers the size of a file-chunk frame are recycled through a small process-wide pool: a
// steady stream of 1 MiB chunks then costs no allocation at all, and the memory allocator does
// not hand pages back to the system and fault them in again for every chunk.
class LinkBuffer {
 public:
  // Sizes above `pooledMin` up to `pooledCapacity` share one recycled buffer size.
  static constexpr std::size_t pooledCapacity = 1024 * 1024 + 4096;
  static constexpr std::size_t pooledMin = 512 * 1024;
  // Idle buffers kept for reuse, at most.
  static constexpr std::size_t pooledIdleMax = 8;
  // The unit of memory the placing constructor lays bytes out in.
  static constexpr std::size_t pageSize = 4096;

  LinkBuffer() = default;
  explicit LinkBuffer(std::size_t size);
  // A buffer whose byte at index `pageStart` (at most pageSize) begins a page of memory: its
  // address is a multiple of pageSize. So bytes meant for a file can lie in memory as they will
  // lie in the file, page for page, and go from here to a disk without a copy (direct I/O).
  LinkBuffer(std::size_t size, std::size_t pageStart);
  static LinkBuffer copyOf(ByteView bytes);

  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  Bytes toBytes() const { return Bytes(span().begin(), span().end()); }
  // Forgets the bytes past `size` (the memory stays allocated). Never grows.
  void truncate(std::size_t size) { size_ = std::min(size, size_); }
  // The room this buffer takes in a frame budget, given back with the buffer.
  void keep(FrameBudget::Reservation room) { room_ = std::move(room); }

 private:
  using Release = detail::LinkBufferRelease;
  // Declared first: the room is given back after the memory was freed.
  FrameBudget::Reservation room_;
  std::unique_ptr<std::uint8_t[], Release> data_;
  std::size_t size_ = 0;
};

// An outgoing frame in one buffer: four bytes reserved at the front for the length prefix,
// then the payload. Filling the payload in place (sealing a file chunk where it lies) means
// the frame is handed to the socket without another copy.
class LinkFrame {
 public:
  static constexpr std::size_t headerSize = 4;

  LinkFrame() : LinkFrame(0) {}
  // A frame with room for a payload of `payloadSize` bytes (not cleared: fill all of it).
  explicit LinkFrame(std::size_t payloadSize) : buffer_(headerSize + payloadSize) {}
  // A frame holding a copy of `payload`.
  static LinkFrame copyOf(ByteView payload);

  std::span<std::uint8_t> payload() { return buffer_.span().subspan(headerSize); }
  std::span<const std::uint8_t> payload() const { return buffer_.span().subspan(headerSize); }
  std::size_t payloadSize() const { return buffer_.size() - headerSize; }
  // Makes the payload shorter (never longer).
  void truncatePayload(std::size_t size) { buffer_.truncate(headerSize + size); }

  // Writes the length prefix and returns the whole frame (prefix and payload).
  // The payload must be shorter than 2^32 bytes (std::length_error otherwise).
  ByteView wireBytes();

 private:
  LinkBuffer buffer_;
};

class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
 public:
  // Read limits used by the link: the first handshake frame, and every frame after it.
  static constexpr std::size_t greetingLimit = 128;
  static constexpr std::size_t frameLimit = 64u * 1024 * 1024;

  // Wraps an accepted (or connected) socket and turns Nagle's algorithm off on it. `timeout` is
  // the time limit of each operation, in seconds. Does not read or write anything.
  static std::shared_ptr<LinkConnection> create(asio::ip::tcp::socket socket, double timeout);

  // Opens a connection to `endpoint` (the phone side). Fails with LinkError::closed when the
  // connection cannot be made, LinkError::timedOut when it takes longer than `timeout`.
  static asio::awaitable<std::shared_ptr<LinkConnection>> connect(asio::ip::tcp::endpoint endpoint,
                                                                   double timeout);

  LinkConnection(const LinkConnection&) = delete;
  LinkConnection& operator=(const LinkConnection&) = delete;
  ~LinkConnection();

  // Time limit of each single operation in seconds; read when an operation starts, so a new
  // value applies to operations started afterwards. The owner may change it at any time.
  std::atomic<double> timeout;

  // Writes one frame. The frame is queued (and its watchdog armed) when send() is called, so
  // the payload need not outlive the call; the returned awaitable waits for the write. Fails
  // with LinkError::closed when the write fails, the connection was cancelled, or the watchdog
  // fired. Completes after the bytes were handed to the transport.
  asio::awaitable<void> send(ByteView payload);
  asio::awaitable<void> send(LinkFrame frame);

  // Two-step form of send: enqueue() takes the frame's place in the write queue at once (and
  // arms its watchdog); completion() waits for that frame's write. Lets a caller order frames
  // under its own lock without holding the lock across the wait. Every enqueued frame should be
  // awaited with completion() (an unawaited one is still written, its outcome is dropped).
  class PendingSend;
  std::shared_ptr<PendingSend> enqueue(LinkFrame frame);
  static asio::awaitable<void> completion(std::shared_ptr<PendingSend> pending);

  // Reads one frame of at most `limit` payload bytes (a frame of exactly `limit` is accepted).
  // LinkError::protocolError("frame too big") when the header announces more (the payload is
  // not read, the stream is out of step); LinkError::closed when the connection ends, fails or
  // is cancelled before the frame is complete. One deadline covers header and payload.
  asio::awaitable<Bytes> receiveFrame(std::size_t limit);
  // The same, with the payload in a LinkBuffer (no clearing of large buffers; the secure link
  // opens chunks in it where they lie). With `pageStart`, the payload's byte at that index begins
  // a page of memory (see LinkBuffer).
  asio::awaitable<LinkBuffer> receiveFrameBuffer(std::size_t limit, std::optional<std::size_t> pageStart = {});

  // Reads exactly n bytes (n < 1: empty, without touching the socket), under its own deadline.
  // LinkError::closed when the connection ends first.
  asio::awaitable<Bytes> exactly(std::int64_t n);

  // Counts the memory of large incoming frames in `budget` (see FrameBudget): a frame body larger
  // than its free size waits for room before it is allocated, and keeps the room while its buffer
  // (from receiveFrameBuffer) lives. Set before the first read; by default nothing is counted.
  // The wait for room counts against the read's time limit.
  void useBudget(std::shared_ptr<FrameBudget> budget) { budget_ = std::move(budget); }

  // Spreads what this side sends evenly at no more than `bytesPerSecond` (the kernel paces the
  // socket's packets, as a radio link would deliver them). For a phone playing one on Wi-Fi.
  void limitSendRate(double bytesPerSecond);

  // Bytes of the peer heard so far: read, or waiting in the socket to be read. Safe from any
  // thread; only an estimate once the connection was cancelled.
  std::uint64_t bytesHeard() const noexcept;

  // Aborts the connection. Safe from any thread, any number of times.
  void cancel();
  bool isCancelled() const noexcept { return cancelled_.load(); }

  // "address:port" of the peer, for logs ("unknown" when the socket had none).
  const std::string& remoteAddress() const noexcept { return remote_; }
  asio::ip::tcp::endpoint remoteEndpoint() const noexcept { return remoteEndpoint_; }

  using Strand = asio::strand<asio::any_io_executor>;
  const Strand& strand() const noexcept { return strand_; }

 private:
  LinkConnection(asio::ip::tcp::socket socket, double timeout);

  class Watchdog;
  std::shared_ptr<Watchdog> arm();
  // The deadline of reads, on the strand: startRead() gives the read starting now its deadline
  // (and sets the timer when it would go off too late), endRead() says no read runs any more.
  void startRead();
  void endRead() { readDeadline_ = noDeadline; }
  // A read's deadline for as long as it lives (made and dropped on the strand, around one read).
  class ReadDeadline {
   public:
    explicit ReadDeadline(LinkConnection& connection) : connection_(connection) { connection_.startRead(); }
    ~ReadDeadline() { connection_.endRead(); }
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

   private:
    LinkConnection& connection_;
  };
  void setReadTimer(std::chrono::steady_clock::time_point at);
  void readTimerWentOff(std::uint64_t setting);
  // Reads one frame on the strand, under the read deadline.
  template <class Buffer>
  asio::awaitable<Buffer> timedReadOnStrand(std::size_t limit, std::optional<std::size_t> pageStart);
  template <class Buffer>
  asio::awaitable<Buffer> readFrameOnStrand(std::size_t limit, std::optional<std::size_t> pageStart);
  template <class Buffer>
  asio::awaitable<Buffer> receive(std::size_t limit, std::optional<std::size_t> pageStart = {});
  asio::awaitable<void> readExactlyOnStrand(std::span<std::uint8_t> into);
  // On the strand, before waiting for `missing` more bytes: when the socket should wake the reader.
  void wakeWhenWaiting(std::size_t missing);
  // Waits for room for a frame body of `size` bytes in the budget.
  asio::awaitable<FrameBudget::Reservation> roomFor(std::size_t size);
  void startWriting();
  void writeNext();

  Strand strand_;
  asio::ip::tcp::socket socket_;  // touched only on strand_
  std::atomic<bool> cancelled_{false};
  std::string remote_;
  asio::ip::tcp::endpoint remoteEndpoint_;
  int fd_ = -1;  // the socket's descriptor, for bytesHeard()
  std::atomic<std::uint64_t> bytesRead_{0};
  int wakeAt_ = 1;  // the socket's receive low-water mark (touched only on strand_)
  int receiveBuffer_ = 0;  // the socket's receive buffer as last asked (touched only on strand_)
  // Bytes read since the reader last let other connections on its thread have a turn (strand_).
  static constexpr std::size_t readTurn = 1024 * 1024;
  std::size_t readSinceTurn_ = 0;

  // ---- the read deadline, touched only on strand_ ----
  static constexpr std::chrono::steady_clock::time_point noDeadline = std::chrono::steady_clock::time_point::max();
  asio::steady_timer readTimer_;
  std::chrono::steady_clock::time_point readDeadline_ = noDeadline;  // of the read running now
  std::chrono::steady_clock::time_point readTimerAt_ = noDeadline;   // when the timer goes off (max: not set)
  std::uint64_t readTimerSetting_ = 0;  // counts settings: an earlier setting's wait ends silently

  std::shared_ptr<FrameBudget> budget_;
  std::mutex roomLock_;  // guards waitingForRoom_
  std::shared_ptr<FrameBudget::Request> waitingForRoom_;  // withdrawn by cancel()

  std::mutex queueLock_;  // guards queue_ and writing_
  std::deque<std::shared_ptr<PendingSend>> queue_;
  bool writing_ = false;
};

}  // namespace quen

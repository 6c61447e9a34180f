#include "link/connection.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "link/link_error.hpp"
#include "link/waiter.hpp"

namespace quen {
namespace {

// A time limit in seconds as a timer duration: not a number or not positive fires at once;
// very large values are capped (about 30 years).
std::chrono::steady_clock::duration limitDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  constexpr double cap = 1e9;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, cap)));
}

std::string describe(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace

// ---- frames --------------------------------------------------------------------------------

namespace {

// Idle chunk-sized buffers, shared by all connections: a page longer than the largest buffer they
// serve, so that any byte of a buffer can be made to start a page of memory. (Plain heap blocks,
// placed by hand: the allocator's own aligned blocks leave gaps around each that it cannot use
// for the next one, and a busy receiver held twice the memory with them.)
class BufferPool {
 public:
  static constexpr std::size_t blockSize = LinkBuffer::pooledCapacity + LinkBuffer::pageSize;

  std::uint8_t* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::uint8_t* block = idle_.back();
        idle_.pop_back();
        return block;
      }
    }
    return new std::uint8_t[blockSize];
  }
  void give(std::uint8_t* block) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < LinkBuffer::pooledIdleMax) {
        idle_.push_back(block);
        return;
      }
    }
    delete[] block;
  }
  ~BufferPool() {
    for (auto* block : idle_) delete[] block;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t*> idle_ = [] {
    std::vector<std::uint8_t*> v;
    v.reserve(LinkBuffer::pooledIdleMax);
    return v;
  }();
};

BufferPool& bufferPool() {
  static BufferPool pool;
  return pool;
}

// How far into `memory` the data starts for its byte `pageStart` to begin a page.
std::uint16_t placing(const std::uint8_t* memory, std::size_t pageStart) {
  constexpr std::size_t page = LinkBuffer::pageSize;
  const auto address = reinterpret_cast<std::uintptr_t>(memory) + pageStart;
  return static_cast<std::uint16_t>((page - address % page) % page);
}

}  // namespace

LinkBuffer::LinkBuffer(std::size_t size) : size_(size) {
  if (size > pooledMin && size <= pooledCapacity) {
    data_ = std::unique_ptr<std::uint8_t[], Release>(bufferPool().take(), Release{true, 0});
  } else if (size > 0) {
    data_ = std::unique_ptr<std::uint8_t[], Release>(new std::uint8_t[size], Release{false, 0});
  }
}

LinkBuffer::LinkBuffer(std::size_t size, std::size_t pageStart) : size_(size) {
  if (pageStart > pageSize) throw std::invalid_argument("a page starts within the first page of a buffer");
  if (size == 0) return;
  const bool pooled = size > pooledMin && size <= pooledCapacity;
  if (!pooled && size > std::numeric_limits<std::size_t>::max() - pageSize) throw std::bad_alloc();
  std::uint8_t* memory = pooled ? bufferPool().take() : new std::uint8_t[size + pageSize];
  const std::uint16_t offset = placing(memory, pageStart);
  data_ = std::unique_ptr<std::uint8_t[], Release>(memory + offset, Release{pooled, offset});
}

void detail::LinkBufferRelease::operator()(std::uint8_t* data) const noexcept {
  if (pooled)
    bufferPool().give(data - offset);
  else
    delete[] (data - offset);
}

LinkBuffer LinkBuffer::copyOf(ByteView bytes) {
  LinkBuffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

LinkFrame LinkFrame::copyOf(ByteView payload) {
  LinkFrame frame(payload.size());
  if (!payload.empty()) std::memcpy(frame.payload().data(), payload.data(), payload.size());
  return frame;
}

ByteView LinkFrame::wireBytes() {
  std::size_t n = payloadSize();
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("frame payload does not fit its length prefix");
  std::uint8_t* header = buffer_.data();
  header[0] = static_cast<std::uint8_t>(n >> 24);
  header[1] = static_cast<std::uint8_t>(n >> 16);
  header[2] = static_cast<std::uint8_t>(n >> 8);
  header[3] = static_cast<std::uint8_t>(n);
  return buffer_.span();
}

// ---- watchdog ------------------------------------------------------------------------------

// Armed on construction with the connection's current time limit (an infinite limit arms
// nothing); when it fires it cancels the connection. Destroying it disarms it.
class LinkConnection::Watchdog {
 public:
  explicit Watchdog(LinkConnection& connection) : timer_(connection.strand_) {
    double seconds = connection.timeout.load();
    if (std::isinf(seconds) && seconds > 0) return;  // no limit
    timer_.expires_after(limitDuration(seconds));
    timer_.async_wait([weak = connection.weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto connection = weak.lock()) connection->cancel();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

std::shared_ptr<LinkConnection::Watchdog> LinkConnection::arm() { return std::make_shared<Watchdog>(*this); }

// ---- the read deadline ---------------------------------------------------------------------
// A timer per frame would cost a timer system call and a cancelled wait for every frame. Instead
// one timer stays set: a read whose deadline is at or after the timer's time leaves it alone, and
// when it goes off it cancels the connection if the read running then is past its deadline, or
// is set again for that read's deadline. So a read is cut off exactly at its own deadline, and a
// steady stream of frames sets the timer about once per time limit.

void LinkConnection::startRead() {
  const double seconds = timeout.load();
  if (std::isinf(seconds) && seconds > 0) {  // no limit
    readDeadline_ = noDeadline;
    return;
  }
  readDeadline_ = std::chrono::steady_clock::now() + limitDuration(seconds);
  if (readDeadline_ < readTimerAt_) setReadTimer(readDeadline_);
}

void LinkConnection::setReadTimer(std::chrono::steady_clock::time_point at) {
  if (cancelled_.load()) return;  // the read fails anyway; a timer would only keep the loop busy
  readTimerAt_ = at;
  const std::uint64_t setting = ++readTimerSetting_;
  readTimer_.expires_at(at);  // an earlier wait ends with operation_aborted, or silently below
  readTimer_.async_wait([weak = weak_from_this(), setting](std::error_code ec) {
    if (ec) return;
    if (auto connection = weak.lock()) connection->readTimerWentOff(setting);
  });
}

void LinkConnection::readTimerWentOff(std::uint64_t setting) {
  if (setting != readTimerSetting_) return;  // set again meanwhile: that wait is the one that counts
  readTimerAt_ = noDeadline;
  if (readDeadline_ == noDeadline) return;  // no read runs: the next one sets the timer
  if (std::chrono::steady_clock::now() >= readDeadline_) {
    cancel();
    return;
  }
  setReadTimer(readDeadline_);
}

// ---- pending sends -------------------------------------------------------------------------

class LinkConnection::PendingSend {
 public:
  explicit PendingSend(LinkFrame f) : frame(std::move(f)), wire(frame->wireBytes()) {}

  // Records the outcome and resumes the waiter, if one is waiting.
  void complete(bool succeeded) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      ok_ = succeeded;
      waiter = std::move(waiter_);
    }
    watchdog.reset();
    frame.reset();  // the buffer is not needed any more
    if (waiter) waiter->resume();
  }

  template <class Handler>
  void wait(Handler handler, asio::any_io_executor fallback) {
    auto waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler), std::move(fallback));
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        waiter_ = std::move(waiter);
        return;
      }
    }
    waiter->resume();
  }

  bool succeeded() {
    std::lock_guard lock(mutex_);
    return done_ && ok_;
  }

  std::optional<LinkFrame> frame;
  ByteView wire;  // the frame's bytes on the wire
  std::shared_ptr<Watchdog> watchdog;

 private:
  std::mutex mutex_;
  bool done_ = false;
  bool ok_ = false;
  std::unique_ptr<Waiter> waiter_;
};

// ---- connection ----------------------------------------------------------------------------

LinkConnection::LinkConnection(asio::ip::tcp::socket socket, double limit)
    : timeout(limit),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      readTimer_(strand_) {
  std::error_code ec;
  // Frames go out at once: with Nagle's algorithm a second small frame (a receipt after an
  // "accept") waits for the peer's delayed acknowledgement, about 40 ms.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  remoteEndpoint_ = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : describe(remoteEndpoint_);
  fd_ = socket_.is_open() ? socket_.native_handle() : -1;
  socket_.non_blocking(true, ec);  // reads take what is there and wait asynchronously for more
}

LinkConnection::~LinkConnection() = default;

std::shared_ptr<LinkConnection> LinkConnection::create(asio::ip::tcp::socket socket, double timeout) {
  return std::shared_ptr<LinkConnection>(new LinkConnection(std::move(socket), timeout));
}

asio::awaitable<std::shared_ptr<LinkConnection>> LinkConnection::connect(asio::ip::tcp::endpoint endpoint,
                                                                         double timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // Socket and timer live on one strand so the loser of the race is cancelled safely.
  auto attempt = [](asio::ip::tcp::endpoint to, double seconds,
                    asio::any_io_executor ex) -> asio::awaitable<std::shared_ptr<LinkConnection>> {
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(limitDuration(seconds));
    std::error_code connectError, timerError;
    auto winner = co_await (socket.async_connect(to, asio::redirect_error(asio::use_awaitable, connectError)) ||
                            timer.async_wait(asio::redirect_error(asio::use_awaitable, timerError)));
    if (winner.index() == 1) throw LinkError::timedOut();
    if (connectError) throw LinkError::closed();
    co_return create(std::move(socket), seconds);
  };
  co_return co_await asio::co_spawn(strand, attempt(endpoint, timeout, strand), asio::use_awaitable);
}

std::uint64_t LinkConnection::bytesHeard() const noexcept {
  // What waits in the socket first, then what was read: bytes read in between count twice rather
  // than not at all.
  int waiting = 0;
  if (fd_ < 0 || cancelled_.load() || ::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
  return bytesRead_.load() + static_cast<std::uint64_t>(waiting);
}

void LinkConnection::limitSendRate(double bytesPerSecond) {
  // The socket option takes 32 bits of bytes per second on every kernel: up to about 4 GB/s.
  constexpr double most = std::numeric_limits<std::uint32_t>::max() - 1.0;
  auto rate = static_cast<std::uint32_t>(std::clamp(bytesPerSecond, 1.0, most));
  asio::dispatch(strand_, [self = shared_from_this(), rate] {
    if (self->socket_.is_open())
      ::setsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
  });
}

void LinkConnection::cancel() {
  if (cancelled_.exchange(true)) return;
  std::shared_ptr<FrameBudget::Request> request;
  {
    std::lock_guard lock(roomLock_);
    request = std::move(waitingForRoom_);
  }
  if (request) budget_->withdraw(request);  // the reader waiting for room fails as closed
  asio::dispatch(strand_, [self = shared_from_this()] {
    std::error_code ec;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
    self->readTimer_.cancel();
    self->readTimerAt_ = noDeadline;
  });
}

// -- writing

std::shared_ptr<LinkConnection::PendingSend> LinkConnection::enqueue(LinkFrame frame) {
  auto pending = std::make_shared<PendingSend>(std::move(frame));
  if (cancelled_.load()) {
    pending->complete(false);
    return pending;
  }
  pending->watchdog = arm();
  bool start = false;
  {
    std::lock_guard lock(queueLock_);
    queue_.push_back(pending);
    start = !writing_;
    writing_ = true;
  }
  if (start) asio::post(strand_, [self = shared_from_this()] { self->writeNext(); });
  return pending;
}

// What async_write may hand the socket in one call: all that is left of the frame. (By default it
// hands over at most 64 KiB per call, sixteen send calls and waits for a 1 MiB chunk.)
static std::size_t wholeRemainder(const std::error_code& error, std::size_t) {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

// On the strand: writes the queue's frames one after the other, each as one write.
void LinkConnection::writeNext() {
  std::shared_ptr<PendingSend> pending;
  for (;;) {
    {
      std::lock_guard lock(queueLock_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      pending = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!cancelled_.load()) break;
    pending->complete(false);
  }
  asio::async_write(socket_, asio::buffer(pending->wire.data(), pending->wire.size()), wholeRemainder,
                    asio::bind_executor(strand_, [self = shared_from_this(), pending](std::error_code ec, std::size_t) {
                      pending->complete(!ec);
                      self->writeNext();
                    }));
}

asio::awaitable<void> LinkConnection::completion(std::shared_ptr<PendingSend> pending) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) { pending->wait(std::move(handler), executor); }, asio::use_awaitable);
  if (!pending->succeeded()) throw LinkError::closed();
}

// Not coroutines: the frame is queued at the call, only the wait is deferred.
asio::awaitable<void> LinkConnection::send(LinkFrame frame) { return completion(enqueue(std::move(frame))); }

asio::awaitable<void> LinkConnection::send(ByteView payload) { return completion(enqueue(LinkFrame::copyOf(payload))); }

// -- reading

// A phone on Wi-Fi delivers a chunk in dozens of small pieces; waking up (and handing over) for
// each costs more than the bytes themselves. So the socket is told to report itself readable only
// once the rest of the piece being read is there (or the peer closed, or the window is about to
// close: the kernel wakes the reader then anyway). Never more than half the receive buffer the
// kernel has tuned for the connection so far: a larger mark would make it grow the buffer and
// clamp the peer's window to the mark.
void LinkConnection::wakeWhenWaiting(std::size_t missing) {
  const int fd = socket_.native_handle();
  // The kernel only grows the buffer while the connection lives (nothing here sets its size), so
  // it is asked again only when the last answer would hold the mark down.
  if (missing > 1 && missing > static_cast<std::size_t>(receiveBuffer_ / 2)) {
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length) != 0) buffer = 0;
    receiveBuffer_ = buffer;
  }
  const std::size_t most = std::max(receiveBuffer_, 2) / 2;
  int bytes = static_cast<int>(std::clamp<std::size_t>(missing, 1, std::min(most, LinkBuffer::pooledCapacity)));
  if (bytes == wakeAt_) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) wakeAt_ = bytes;
}

asio::awaitable<void> LinkConnection::readExactlyOnStrand(std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    // Other connections served on this thread get their turn, however fast this peer sends: after
    // every `readTurn` bytes read without waiting (across frames: a reader that never has to wait
    // for the socket would otherwise never let go), and whenever it waits for the socket. A turn
    // costs the thread a look at all its sockets, so not one per piece the kernel hands over.
    if (readSinceTurn_ >= readTurn) {
      readSinceTurn_ = 0;
      co_await asio::post(strand_, asio::use_awaitable);
    }
    // Bytes are taken from the socket here and counted at once, so bytesHeard() always finds them
    // either waiting in the socket or counted; only the wait for them is asynchronous.
    // Never more than the bytes still missing: nothing of the next frame is taken.
    std::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(into.data() + have, into.size() - have), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      wakeWhenWaiting(into.size() - have);
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw LinkError::closed();  // cancelled
      readSinceTurn_ = 0;
      continue;
    }
    if (n == 0) throw LinkError::closed();
    bytesRead_.fetch_add(n);
    have += n;
    readSinceTurn_ += n;
  }
}

asio::awaitable<FrameBudget::Reservation> LinkConnection::roomFor(std::size_t size) {
  auto request = budget_->request(size);
  {
    std::lock_guard lock(roomLock_);
    waitingForRoom_ = request;
  }
  // However the wait ends (granted, cancelled, the coroutine destroyed), the request goes: room
  // granted and not taken is given back.
  struct Leave {
    LinkConnection& connection;
    const std::shared_ptr<FrameBudget::Request>& request;
    ~Leave() {
      {
        std::lock_guard lock(connection.roomLock_);
        if (connection.waitingForRoom_ == request) connection.waitingForRoom_.reset();
      }
      connection.budget_->withdraw(request);
    }
  } leave{*this, request};
  if (cancelled_.load()) throw LinkError::closed();  // cancel() may have come before the request
  co_return co_await FrameBudget::granted(request);
}

template <class Buffer>
asio::awaitable<Buffer> LinkConnection::readFrameOnStrand(std::size_t limit, std::optional<std::size_t> pageStart) {
  if (cancelled_.load()) throw LinkError::closed();
  std::uint8_t header[4];
  co_await readExactlyOnStrand(header);
  std::uint32_t n = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                    (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
  if (n > limit) throw LinkError::protocolError("frame too big");
  FrameBudget::Reservation room;
  if (budget_ && n > budget_->freeSize()) room = co_await roomFor(n);
  Buffer payload = [&] {
    if constexpr (std::is_same_v<Buffer, LinkBuffer>) {
      LinkBuffer buffer = pageStart ? LinkBuffer(n, *pageStart) : LinkBuffer(n);
      buffer.keep(std::move(room));
      return buffer;
    } else {
      return Buffer(n);
    }
  }();
  co_await readExactlyOnStrand(std::span<std::uint8_t>(payload.data(), n));
  co_return payload;
}

template <class Buffer>
asio::awaitable<Buffer> LinkConnection::timedReadOnStrand(std::size_t limit, std::optional<std::size_t> pageStart) {
  ReadDeadline deadline(*this);
  co_return co_await readFrameOnStrand<Buffer>(limit, pageStart);
}

template <class Buffer>
asio::awaitable<Buffer> LinkConnection::receive(std::size_t limit, std::optional<std::size_t> pageStart) {
  auto self = shared_from_this();
  if (cancelled_.load()) throw LinkError::closed();
  // A reader already running on the connection's strand (the desktop's conversation) reads in
  // place; any other hands the read over to the strand and is resumed when it is done.
  if (co_await asio::this_coro::executor == asio::any_io_executor(strand_))
    co_return co_await timedReadOnStrand<Buffer>(limit, pageStart);
  co_return co_await asio::co_spawn(strand_, timedReadOnStrand<Buffer>(limit, pageStart), asio::use_awaitable);
}

asio::awaitable<Bytes> LinkConnection::receiveFrame(std::size_t limit) { return receive<Bytes>(limit); }

asio::awaitable<LinkBuffer> LinkConnection::receiveFrameBuffer(std::size_t limit, std::optional<std::size_t> pageStart) {
  return receive<LinkBuffer>(limit, pageStart);
}

asio::awaitable<Bytes> LinkConnection::exactly(std::int64_t n) {
  if (n < 1) co_return Bytes{};
  auto self = shared_from_this();
  if (cancelled_.load()) throw LinkError::closed();
  Bytes bytes(static_cast<std::size_t>(n));
  co_await asio::co_spawn(
      strand_,
      [](std::shared_ptr<LinkConnection> connection, std::span<std::uint8_t> into) -> asio::awaitable<void> {
        ReadDeadline deadline(*connection);
        if (connection->cancelled_.load()) throw LinkError::closed();
        co_await connection->readExactlyOnStrand(into);
      }(self, bytes),
      asio::use_awaitable);
  co_return bytes;
}

}  // namespace quen

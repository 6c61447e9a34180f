#include "receiver/link_receiver.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <latch>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "link/link_error.hpp"
#include "platform/background_priority.hpp"
#include "receiver/receiver_core.hpp"
#include "texts.hpp"

namespace quen {

using asio::ip::tcp;

namespace {

constexpr int keepAliveIdleSeconds = 15;

// Errors of accept() that concern one incoming connection, not the listener: the next accept
// may well succeed.
bool isTransientAcceptError(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
    case EINTR:
    case EPERM:  // a firewall refused the connection
      return true;
    default:
      return false;
  }
}

void setKeepAlive(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = keepAliveIdleSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

// A listening socket on `port` (0: the system chooses): IPv6 accepting IPv4 too, or IPv4 only
// where IPv6 is not available. Local address reuse and keep-alive are on.
std::shared_ptr<tcp::acceptor> makeAcceptor(asio::io_context& io, std::uint16_t port) {
  std::error_code lastError = std::make_error_code(std::errc::address_family_not_supported);
  for (bool v6 : {true, false}) {
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    std::error_code ec;
    const tcp protocol = v6 ? tcp::v6() : tcp::v4();
    acceptor->open(protocol, ec);
    if (!ec && v6) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      setKeepAlive(acceptor->native_handle());
      acceptor->bind(tcp::endpoint(protocol, port), ec);
    }
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    lastError = ec;
    std::error_code ignored;
    acceptor->close(ignored);
  }
  throw std::system_error(lastError, "listen");
}

std::uint16_t portOf(const tcp::acceptor& acceptor) {
  std::error_code ec;
  auto endpoint = acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

constexpr std::size_t thumbnailThreads = 2;

// Names the calling thread (as `top -H` and /proc show it) and moves it to background priority
// when asked to.
void prepareThread(const char* name, bool background) {
  ::pthread_setname_np(::pthread_self(), name);
  if (background) (void)platform::enterBackgroundPriority();
}

// Runs `setUp` once on each of the `count` threads of `pool`; returns when every one has run it.
// Each run waits until all have started, so no thread can take two of them.
void onEachThread(asio::thread_pool& pool, std::size_t count, const std::function<void()>& setUp) {
  auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    asio::post(pool, [started, setUp] {
      setUp();
      started->arrive_and_wait();
    });
  started->wait();
}

}  // namespace

// ---- construction and teardown ------------------------------------------------------------

int LinkReceiver::threadsForCores() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2u, 16u));
}

LinkReceiver::Impl::Impl(LinkIdentity me_, std::string homeName_, std::string homeId_,
                         std::function<std::filesystem::path()> folder_,
                         std::function<std::vector<LinkPairedPhone>()> phones_,
                         std::shared_ptr<platform::DnsSd> dnsSd_, Options options_)
    : me(std::move(me_)),
      homeName(std::move(homeName_)),
      homeId(std::move(homeId_)),
      folder(std::move(folder_)),
      phones(std::move(phones_)),
      dnsSd(std::move(dnsSd_)),
      options(std::move(options_)),
      io(std::make_unique<asio::io_context>()),
      work(asio::make_work_guard(*io)),
      blockingPool(std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, options.blockingThreads)))),
      thumbnailPool(std::make_unique<asio::thread_pool>(thumbnailThreads)),
      listenerStrand(asio::make_strand(io->get_executor())),
      connections(static_cast<std::size_t>(maxConnections), static_cast<std::size_t>(maxSilentPerAddress),
                  static_cast<std::size_t>(std::max(1, options.threads))),
      frameBudget(FrameBudget::create(options.frameBudgetBytes, LinkBuffer::pooledCapacity)) {
  const int count = std::max(1, options.threads);
  for (int i = 0; i < count; ++i) {
    lanes.push_back(std::make_unique<asio::io_context>(1));
    laneWork.push_back(asio::make_work_guard(*lanes.back()));
    // Each lane's socket machinery is made now, while descriptors can be had: otherwise the first
    // connection accepted onto a lane makes it, and when the process is out of descriptors then,
    // starting that accept fails where nothing can catch it (the process would end).
    tcp::socket unopened(*lanes.back());
  }
  // Every thread is named and at its priority before the receiver is handed out.
  const bool background = options.backgroundPriority;
  auto prepared = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(1 + lanes.size()));
  auto loop = [background, prepared](asio::io_context* context, const char* name) {
    return [background, prepared, context, name] {
      prepareThread(name, background);
      prepared->count_down();
      context->run();
    };
  };
  threads.emplace_back(loop(io.get(), "rx-listen"));
  for (auto& lane : lanes) threads.emplace_back(loop(lane.get(), "rx-lane"));
  for (auto& t : threads) threadIds.push_back(t.get_id());
  prepared->wait();
  onEachThread(*blockingPool, static_cast<std::size_t>(std::max(1, options.blockingThreads)),
               [background] { prepareThread("rx-files", background); });
  onEachThread(*thumbnailPool, thumbnailThreads, [background] { prepareThread("rx-thumbs", background); });
}

LinkReceiver::Impl::~Impl() { shutdown(); }

bool LinkReceiver::Impl::onOwnThread() const {
  auto self = std::this_thread::get_id();
  return std::find(threadIds.begin(), threadIds.end(), self) != threadIds.end();
}

void LinkReceiver::Impl::shutdown() {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<platform::Advertisement> ad;
  std::vector<std::shared_ptr<LinkConnection>> open;
  bool first = false;
  {
    std::lock_guard guard(lock);
    if (joined) return;
    first = !stopping;
    if (first) {
      stopping = true;
      acceptor = listener;
      ad = std::move(advertisement);
    }
  }
  if (first) {
    open = connections.all();
    active.clear();
  }
  silent = true;
  ad.reset();
  if (acceptor) {
    asio::post(*listenerStrand, [acceptor] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& connection : open) connection->cancel();
  open.clear();
  if (onOwnThread()) return;  // joined later, from another thread

  // Give the conversations a moment to end by themselves (removing their temporary files).
  connections.waitUntilIdle(std::chrono::seconds(2));
  {
    std::lock_guard guard(lock);
    joined = true;
  }
  work.reset();
  laneWork.clear();
  io->stop();
  for (auto& lane : lanes) lane->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  blockingPool->stop();
  blockingPool->join();
  blockingPool.reset();
  thumbnailPool->stop();
  thumbnailPool->join();
  thumbnailPool.reset();
  {
    std::lock_guard guard(lock);
    listener.reset();
  }
  acceptor.reset();
  listenerStrand.reset();
  // Destroying the contexts destroys the coroutines still waiting in them, and with them their
  // sockets and temporary files. The listener's loop goes first: what waits there (an accept,
  // the farewell to a removed phone) holds sockets of the lanes.
  io.reset();
  lanes.clear();
}

std::shared_ptr<LinkReceiver> LinkReceiver::create(LinkIdentity me, std::string homeName,
                                                   std::function<std::filesystem::path()> folder,
                                                   std::function<std::vector<LinkPairedPhone>()> phones,
                                                   std::shared_ptr<platform::DnsSd> dnsSd, Options options) {
  return std::shared_ptr<LinkReceiver>(new LinkReceiver(std::move(me), std::move(homeName), std::move(folder),
                                                        std::move(phones), std::move(dnsSd), std::move(options)));
}

std::shared_ptr<LinkReceiver> LinkReceiver::create(LinkIdentity me, std::string homeName,
                                                   std::function<std::filesystem::path()> folder,
                                                   std::function<std::vector<LinkPairedPhone>()> phones,
                                                   std::shared_ptr<platform::DnsSd> dnsSd) {
  return create(std::move(me), std::move(homeName), std::move(folder), std::move(phones), std::move(dnsSd), Options{});
}

LinkReceiver::LinkReceiver(LinkIdentity me, std::string homeName, std::function<std::filesystem::path()> folder,
                           std::function<std::vector<LinkPairedPhone>()> phones,
                           std::shared_ptr<platform::DnsSd> dnsSd, Options options)
    : homeId_(me.id()) {
  if (!dnsSd) dnsSd = platform::makeNullDnsSd();
  impl_ = std::make_unique<Impl>(std::move(me), std::move(homeName), homeId_, std::move(folder), std::move(phones),
                                 std::move(dnsSd), std::move(options));
}

LinkReceiver::~LinkReceiver() {
  if (!impl_) return;
  if (impl_->onOwnThread()) {
    // Released from inside one of its own callbacks: finish on another thread, which can join
    // this one.
    impl_->shutdown();
    std::thread([impl = std::move(impl_)]() mutable { impl.reset(); }).detach();
    return;
  }
  impl_.reset();
}

void LinkReceiver::shutdown() {
  if (impl_) impl_->shutdown();
}

// ---- time and reporting -------------------------------------------------------------------

double LinkReceiver::Impl::now() const {
  if (options.clock) return options.clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void LinkReceiver::Impl::emit(Event event) {
  if (silent) return;
  if (onEvent) onEvent(event);
}

void LinkReceiver::Impl::reportPaired(const LinkPairedPhone& phone) {
  if (silent) return;
  if (onPaired) onPaired(phone);
  emit(Paired{phone});
}

void LinkReceiver::Impl::reportUnpaired(const LinkPairedPhone& phone) {
  if (silent) return;
  if (onUnpaired) onUnpaired(phone);
  emit(Unpaired{phone});
}

void LinkReceiver::Impl::reportFileReceived(const std::string& phoneId) {
  if (silent) return;
  if (onFileReceived) onFileReceived(phoneId);
}

void LinkReceiver::Impl::reportEnd(const std::string& name, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LinkError& e) {
    if (e.kind() == LinkError::Kind::closed) {
      emit(Disconnected{name});
      return;
    }
  } catch (...) {
  }
  emit(Problem{name + ": " + describeError(failure)});
}

// ---- pairing window -----------------------------------------------------------------------

bool LinkReceiver::Impl::isTrusted(ByteView key) {
  for (const auto& phone : phones())
    if (std::equal(phone.key.begin(), phone.key.end(), key.begin(), key.end())) return true;
  return pairing.isOpen(now());
}

LinkPairingCode LinkReceiver::beginPairing(std::vector<std::string> addresses) {
  Bytes secret = randomBytes(pairingSecretSize);
  impl_->pairing.open(secret, impl_->now() + pairingWindowSeconds);
  LinkPairingCode code;
  code.v = 1;
  code.id = homeId_;
  code.name = impl_->homeName;
  code.key = impl_->me.agreementPublic();
  code.sk = impl_->me.signingPublic();
  code.s = std::move(secret);
  code.a = std::move(addresses);
  return code;
}

void LinkReceiver::endPairing() { impl_->pairing.close(); }

// ---- listening ----------------------------------------------------------------------------

void LinkReceiver::start(std::optional<std::uint16_t> port) {
  impl_->onPaired = onPaired;
  impl_->onUnpaired = onUnpaired;
  impl_->onFileReceived = onFileReceived;
  impl_->onEvent = onEvent;
  impl_->version = version;
  impl_->laptop = laptop;
  impl_->startListening(port);
}

void LinkReceiver::Impl::startListening(std::optional<std::uint16_t> port) {
  {
    std::lock_guard guard(lock);
    if (stopping) throw std::logic_error("the receiver has been shut down");
  }
  std::shared_ptr<tcp::acceptor> acceptor;
  if (port) {
    try {
      acceptor = makeAcceptor(*io, *port);
    } catch (const std::system_error&) {
      // The preferred port is taken: the system chooses one below.
    }
  }
  if (!acceptor) acceptor = makeAcceptor(*io, 0);  // throws when no listener can be made at all

  std::shared_ptr<tcp::acceptor> previous;
  {
    std::lock_guard guard(lock);
    if (stopping) return;
    previous = std::exchange(listener, acceptor);
    listenerPort = portOf(*acceptor);
  }
  if (previous) {
    asio::post(*listenerStrand, [previous] {
      std::error_code ignored;
      previous->close(ignored);
    });
  }
  advertise(portOf(*acceptor));
  asio::co_spawn(*listenerStrand, acceptLoop(acceptor, port.has_value()), asio::detached);
}

void LinkReceiver::Impl::advertise(std::uint16_t port) {
  platform::TxtRecord txt{{"id", homeId}, {"v", "1"}};
  auto ad = dnsSd->advertise(homeName, serviceType, port, std::move(txt));
  {
    std::lock_guard guard(lock);
    if (!stopping) std::swap(advertisement, ad);
  }
  // `ad` now holds the previous advertisement (or the new one when stopping): withdrawn here,
  // outside the lock.
}

asio::awaitable<void> LinkReceiver::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, bool portRequested) {
  emit(Listening{portOf(*acceptor)});
  bool failing = false;
  for (;;) {
    std::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(quietestLane().get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      failing = false;
      admit(std::move(socket));
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    {
      std::lock_guard guard(lock);
      if (stopping || listener != acceptor) co_return;
    }
    if (isTransientAcceptError(ec)) continue;
    if (ec == asio::error::address_in_use && portRequested) {
      std::error_code ignored;
      acceptor->close(ignored);
      try {
        startListening(std::nullopt);
      } catch (const std::exception& e) {
        emit(Problem{std::string(texts::stoppedListening) + describeError(e)});
      }
      co_return;
    }
    // The listener itself failed (out of descriptors, out of memory...). Report it once and keep
    // the listener: it accepts again as soon as the cause goes away.
    if (!failing) emit(Problem{std::string(texts::stoppedListening) + ec.message()});
    failing = true;
    asio::steady_timer pause(*listenerStrand, std::chrono::milliseconds(250));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::optional<std::uint16_t> LinkReceiver::port() const {
  std::lock_guard guard(impl_->lock);
  return impl_->listenerPort;
}

std::size_t LinkReceiver::Impl::laneOf(tcp::socket& socket) const {
  asio::execution_context* context = &asio::query(socket.get_executor(), asio::execution::context);
  for (std::size_t i = 0; i < lanes.size(); ++i)
    if (context == static_cast<asio::execution_context*>(lanes[i].get())) return i;
  return 0;
}

void LinkReceiver::Impl::admit(tcp::socket socket) {
  const std::size_t lane = laneOf(socket);
  setKeepAlive(socket.native_handle());
  auto wire = LinkConnection::create(std::move(socket), options.handshakeTimeout);
  wire->useBudget(frameBudget);
  {
    std::lock_guard guard(lock);
    if (stopping) {
      wire->cancel();
      return;
    }
  }
  auto admission = connections.admit(wire, lane);
  if (!admission.admitted) {
    wire->cancel();
    return;
  }
  auto& displaced = admission.displaced;
  if (displaced) displaced->cancel();  // its handshake fails as closed
  // The conversation runs on the connection's own strand, so reading a frame resumes it in place
  // instead of handing over between two strands for every frame.
  auto strand = wire->strand();
  asio::co_spawn(strand, serve(std::move(wire)), asio::detached);
}

asio::awaitable<void> LinkReceiver::Impl::serve(std::shared_ptr<LinkConnection> wire) {
  // Leaves the count of open connections however this ends (also when the receiver shuts down
  // and the coroutine is destroyed unfinished).
  struct Admitted {
    Impl& rx;
    const LinkConnection* key;
    ~Admitted() { rx.connections.finished(*key); }
  } admitted{*this, wire.get()};
  {
    std::lock_guard guard(lock);
    if (stopping) wire->cancel();
  }

  std::shared_ptr<SecureLink> link;
  std::exception_ptr failure;
  try {
    link = co_await SecureLink::accept(wire, me, [this, &greetedWire = *wire](ByteView key) {
      bool trusted = isTrusted(key);
      if (trusted) connections.greeted(greetedWire);
      return trusted;
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    wire->cancel();
    if (!connections.wasDisplaced(*wire)) reportEnd(std::string(texts::unknownPhone), failure);
    co_return;
  }
  try {
    co_await converse(*this, std::move(link));
  } catch (...) {
    // converse reports its own end; a failing callback must not take the thread down.
    wire->cancel();
  }
}

// ---- live links ---------------------------------------------------------------------------

void LinkReceiver::trackLink(const std::string& phoneId, const std::shared_ptr<SecureLink>& link, bool add) {
  impl_->trackLink(phoneId, link, add);
}

void LinkReceiver::Impl::trackLink(const std::string& phoneId, const std::shared_ptr<SecureLink>& link, bool add) {
  if (add)
    active.add(phoneId, link);
  else
    active.remove(phoneId, link);
}

void LinkReceiver::disconnect(const std::string& phoneId) { impl_->disconnect(phoneId); }

void LinkReceiver::Impl::disconnect(const std::string& phoneId) {
  for (auto& link : active.take(phoneId)) {
    asio::co_spawn(
        io->get_executor(),
        [link]() -> asio::awaitable<void> {
          LinkMessage refusal = LinkMessage::of("error");
          refusal.reason = "unpaired";
          try {
            co_await link->send(refusal);
          } catch (...) {
          }
          link->wire()->cancel();
        },
        asio::detached);
  }
}

}  // namespace quen

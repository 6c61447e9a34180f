/*
 * Drives the receiver under test and its simulated phones inside one process. A phone's call
 * becomes a coroutine on the phones' own io_context thread, and the test thread blocks on its
 * result until a limit passes. What the receiver does comes back through callbacks, which fill the
 * phone list and call lists under phonesMutex_ and the event log under its own mutex. Phones can
 * connect only after startReceiver has filled port_. The raw sockets stay outside all this and use
 * blocking system calls on the test's threads.
 */
#include "receiver_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <asio/ip/address.hpp>

#include "link/connection.hpp"
#include "link/pairing.hpp"
#include "platform/dns_sd.hpp"

namespace quen::test {

// ---- files ----------------------------------------------------------------------------------

void writeFile(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open leaves the stream in a failed state, so this one check covers opening as well as
  // writing.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened gives an empty string, just as an empty file does. Reading to the
// end rather than by size also makes this work for /proc entries.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sha256Of(std::string_view text) { return sha256Hex(asBytes(text)); }

// Size and digest come from the same bytes, so the offer agrees with its data until a test changes
// a field.
LinkMessage offerFor(std::string fileName, std::string_view data) {
  LinkMessage offer = LinkMessage::of("offer");
  offer.fileName = std::move(fileName);
  offer.size = static_cast<std::int64_t>(data.size());
  offer.sha256 = sha256Of(data);
  return offer;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return found;
  // The error_code forms keep a folder that changes during the scan from throwing; on an error the
  // scan stops and returns what it has so far.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only the name is tested, so a directory with such a name is listed too.
    if (name.starts_with("incoming-") || name.ends_with(".quen-part") || name.starts_with("write-check-") ||
        name == "index.json.part")
      found.push_back(it->path().string());
  }
  return found;
}

// Fills the text from a 32-bit xorshift generator, so the same seed always gives the same bytes
// and a shorter text is the start of a longer one. The bytes take any value, zero included.
std::string content(std::size_t size, int seed) {
  std::string text(size, '\0');
  // A xorshift state of zero would stay zero, hence the nonzero constant. Seed 0 starts at
  // 2463534242 and seed 1 at 2463542161; the unsigned sum wraps for large seeds.
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
  for (auto& c : text) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xff);
  }
  return text;
}

// ---- phones ---------------------------------------------------------------------------------

PhoneRuntime::PhoneRuntime() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}

// Stopping makes run() return even while coroutines are still suspended. The join must come before
// the members go, because the thread uses io and destroying a joinable std::thread ends the
// process.
PhoneRuntime::~PhoneRuntime() {
  work_.reset();
  io.stop();
  thread_.join();
}

// The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
// frame. If run() gives up at its limit, the closure is destroyed while the coroutine may still be
// suspended, and captures would then dangle.
void TestPhone::send(const LinkMessage& message) {
  runtime_.run([](std::shared_ptr<SecureLink> link, LinkMessage m) -> asio::awaitable<bool> {
    co_await link->send(m);
    co_return true;
  }(link_, message));
}

// The bytes are copied into the coroutine's frame, which keeps the view given to the link valid
// even after the caller's buffer is gone.
void TestPhone::sendChunk(std::string_view bytes) {
  runtime_.run([](std::shared_ptr<SecureLink> link, Bytes b) -> asio::awaitable<bool> {
    co_await link->sendChunk(ByteView(b));
    co_return true;
  }(link_, toBytes(bytes)));
}

// A timeout throws but does not cancel the coroutine, which goes on waiting and may take the next
// frame. Don't count on a later receive from the same phone after one.
SecureLink::Incoming TestPhone::receive(std::chrono::milliseconds limit) {
  return runtime_.run([](std::shared_ptr<SecureLink> link) -> asio::awaitable<SecureLink::Incoming> {
    co_return co_await link->receive();
  }(link_), limit);
}

LinkMessage TestPhone::receiveMessage(std::chrono::milliseconds limit) {
  auto incoming = receive(limit);
  if (auto* m = std::get_if<LinkMessage>(&incoming)) return std::move(*m);
  throw std::runtime_error("a chunk arrived where a message was expected");
}

// Lets a test compare a refusal like any other reply, by type "error" and its reason. Other link
// failures and timeouts still leave as exceptions.
LinkMessage TestPhone::answer(std::chrono::milliseconds limit) {
  try {
    return receiveMessage(limit);
  } catch (const LinkError& e) {
    if (e.kind() != LinkError::Kind::refused) throw;
    LinkMessage m = LinkMessage::of("error");
    m.reason = e.reason();
    return m;
  }
}

LinkError TestPhone::receiveFailure(std::chrono::milliseconds limit) {
  try {
    auto incoming = receive(limit);
    if (auto* m = std::get_if<LinkMessage>(&incoming)) ADD_FAILURE() << "unexpected message " << m->type;
    else ADD_FAILURE() << "unexpected chunk";
  } catch (const LinkError& e) {
    return e;
  }
  // Reached only after ADD_FAILURE, which records the failure without leaving the function, so
  // some value must still be returned.
  return LinkError::protocolError("something arrived");
}

void TestPhone::close() { link_->wire()->cancel(); }

RawSocket::RawSocket(std::uint16_t port) : RawSocket(port, "127.0.0.1") {}

RawSocket::RawSocket(std::uint16_t port, const std::string& from) {
  // A colon occurs only in IPv6 text, and the source's family also decides the destination: ::1 or
  // 127.0.0.1.
  const bool v6 = from.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  bool bound = false;
  if (v6) {
    // Any address of a network routed to this host, configured or not.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    bound = ::inet_pton(AF_INET6, from.c_str(), &source.sin6_addr) == 1 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  } else {
    // The source port stays 0, so the system picks a free one and many sockets can share one
    // source address.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    bound = ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) == 1 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  }
  if (!bound) {
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here.
    close();
    throw std::runtime_error("cannot connect from " + from);
  }
  int connected = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (connected != 0) {
    close();
    throw std::runtime_error("connect failed");
  }
}

RawSocket::~RawSocket() { close(); }

// Can be called repeatedly. Resetting fd_ keeps the destructor from closing a descriptor number
// that the process has since reused.
void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawSocket::write(std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. A short count is treated as a failure too.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send failed");
}

std::string RawSocket::read(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The limit covers the whole read, so each round waits only for what is left of it. A negative
    // timeout would make poll wait forever, which is why it is ruled out first.
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("nothing to read in time");
    char buffer[256];
    // Never takes more than was asked for, so later bytes stay in the socket: for n = 300 the
    // rounds ask for at most 256 and then, if those all came, 44.
    ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) throw std::runtime_error("closed");
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Bytes that arrive meanwhile are read and dropped, since the end of the stream shows only after
// them.
bool RawSocket::closedWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds toward zero, so with a limit of 0 ms a few elapsed microseconds still count
    // as 0 and one immediate poll takes place.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;  // end of stream or reset
  }
}

// ---- events ---------------------------------------------------------------------------------

void EventLog::add(LinkReceiver::Event event) {
  {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  cv_.notify_all();
}

// Returns a copy, so callers can walk the events while the receiver adds more.
std::vector<LinkReceiver::Event> EventLog::all() const {
  std::lock_guard guard(mutex_);
  return events_;
}

std::string describe(const LinkReceiver::Event& event) {
  // std::visit needs an overload for every alternative, so a new event type must be given its text
  // here.
  struct Visitor {
    std::string operator()(const LinkReceiver::Listening& e) { return "listening(" + std::to_string(e.port) + ")"; }
    std::string operator()(const LinkReceiver::Paired& e) { return "paired(" + e.phone.name + ")"; }
    std::string operator()(const LinkReceiver::Connected& e) { return "connected(" + e.name + ")"; }
    std::string operator()(const LinkReceiver::Received& e) { return "received(" + e.name + ", " + e.file + ")"; }
    std::string operator()(const LinkReceiver::Disconnected& e) { return "disconnected(" + e.name + ")"; }
    std::string operator()(const LinkReceiver::Unpaired& e) { return "unpaired(" + e.phone.name + ")"; }
    std::string operator()(const LinkReceiver::Info& e) { return "info(" + e.phoneId + ")"; }
    std::string operator()(const LinkReceiver::Receiving& e) {
      return "receiving(" + e.phoneId + ", " + std::to_string(e.bytes) + ")";
    }
    std::string operator()(const LinkReceiver::Problem& e) { return "problem(" + e.text + ")"; }
    std::string operator()(const LinkReceiver::FolderRefused& e) {
      return "folderRefused(" + e.folder + ", " + std::to_string(static_cast<int>(e.trouble)) + ")";
    }
  };
  return std::visit(Visitor{}, event);
}

// ---- fixture --------------------------------------------------------------------------------

LinkReceiver::Options ReceiverTest::defaultOptions() {
  LinkReceiver::Options options;
  options.threads = 3;
  options.blockingThreads = 2;
  // fetch_add returns the value before the step: with a step of 2 the first readings are
  // 1700000000 and 1700000002. With the initial step of 0 the clock stands still.
  options.clock = [this] { return clockNow_.fetch_add(clockStep_.load()); };
  options.handshakeTimeout = 3.0;
  options.conversationTimeout = 5.0;
  return options;
}

void ReceiverTest::SetUp() {
  backupFolder_ = temp_.path() / "Backups";
  fs::create_directories(backupFolder_);
  // The folder is set before the receiver starts, because the receiver asks for it through a
  // callback.
  setFolder(backupFolder_);
  startReceiver(defaultOptions());
}

void ReceiverTest::startReceiver(LinkReceiver::Options options, std::function<void(LinkReceiver&)> configure) {
  // A restart ends the previous receiver first. The event log, phone list and call lists carry
  // over, so tests that restart must count from what was there before.
  if (receiver_) receiver_->shutdown();
  receiver_ = LinkReceiver::create(
      home_, "Test Desktop", [this] { return currentFolder(); }, [this] { return phones(); },
      platform::makeNullDnsSd(), std::move(options));
  // The home model's handling of pairings: add or replace the record; unpairing removes it.
  receiver_->onPaired = [this](const LinkPairedPhone& phone) {
    // The mutex is not recursive: code in these callbacks must not call phones() or
    // currentFolder(), which lock it too.
    std::lock_guard guard(phonesMutex_);
    pairedCalls_.push_back(phone);
    // Erasing first keeps one record per id when a phone pairs again; the new record goes to the
    // end. pairedCalls_ keeps the repeats.
    std::erase_if(phones_, [&](const LinkPairedPhone& p) { return p.id == phone.id; });
    phones_.push_back(phone);
  };
  receiver_->onUnpaired = [this](const LinkPairedPhone& phone) {
    std::lock_guard guard(phonesMutex_);
    unpairedCalls_.push_back(phone);
    std::erase_if(phones_, [&](const LinkPairedPhone& p) { return p.id == phone.id; });
  };
  receiver_->onFileReceived = [this](const std::string& id) {
    std::lock_guard guard(phonesMutex_);
    fileReceivedCalls_.push_back(id);
  };
  receiver_->onEvent = [this](const LinkReceiver::Event& event) { events_.add(event); };
  // Runs after the default callbacks are installed, so a test can replace them, and before start()
  // so that nothing is missed.
  if (configure) configure(*receiver_);
  receiver_->start(0);
  port_ = receiver_->port().value_or(0);
  ASSERT_NE(port_, 0);
  auto port = port_;
  // Matched by port because the log may still hold the Listening event of an earlier receiver.
  ASSERT_TRUE(events_.waitFor<LinkReceiver::Listening>([port](const auto& e) { return e.port == port; }));
}

void ReceiverTest::TearDown() {
  // The callbacks and the clock use members that are destroyed before receiver_, so the receiver
  // must be shut down while the fixture is whole.
  if (receiver_) receiver_->shutdown();
  if (HasFailure()) {
    for (const auto& event : events_.all()) std::cout << "  event: " << describe(event) << "\n";
  }
}

// Each call makes new keys, so two phones of the same name are still different phones. The
// receiver asks for the list through phones(), so this also works after it has started.
PhoneKeys ReceiverTest::knownPhone(const std::string& name, double pairedAt, std::int64_t files) {
  PhoneKeys keys;
  LinkPairedPhone record;
  record.id = keys.id();
  record.name = name;
  record.key = keys.identity.agreementPublic();
  record.signingKey = keys.identity.signingPublic();
  record.pairedAt = pairedAt;
  record.lastSeen = pairedAt + 10;
  record.files = files;
  std::lock_guard guard(phonesMutex_);
  phones_.push_back(record);
  return keys;
}

std::vector<LinkPairedPhone> ReceiverTest::phones() const {
  std::lock_guard guard(phonesMutex_);
  return phones_;
}

std::unique_ptr<TestPhone> ReceiverTest::connect(const PhoneKeys& keys) {
  auto link = runtime_.run(
      [](std::uint16_t port, LinkIdentity identity, Bytes homeKey) -> asio::awaitable<std::shared_ptr<SecureLink>> {
        auto wire = co_await LinkConnection::connect({asio::ip::make_address("127.0.0.1"), port}, 5.0);
        co_return co_await SecureLink::connect(wire, identity, homeKey);
      }(port_, keys.identity, home_.agreementPublic()));
  // The phone keeps a reference to runtime_ and must not outlive the fixture.
  return std::make_unique<TestPhone>(runtime_, std::move(link));
}

LinkMessage ReceiverTest::helloOf(const PhoneKeys& keys, std::optional<std::string> name,
                                  std::optional<Bytes> pairingSecret) {
  LinkMessage hello = LinkMessage::of("hello");
  hello.name = std::move(name);
  hello.key = keys.identity.signingPublic();
  // The proof ties the pairing secret to the agreement key, while the hello itself carries the
  // signing key. Without a secret no proof is set.
  if (pairingSecret) hello.proof = pairingProof(*pairingSecret, keys.identity.agreementPublic());
  return hello;
}

std::unique_ptr<TestPhone> ReceiverTest::welcomed(const PhoneKeys& keys, const std::string& name) {
  auto phone = connect(keys);
  auto reply = phone->ask(helloOf(keys, name));
  // A refusal is recorded but the phone is still returned, so the test goes on; a failed handshake
  // throws from connect() instead.
  EXPECT_EQ(reply.type, "welcome");
  return phone;
}

std::vector<std::string> ReceiverTest::problems() const {
  std::vector<std::string> out;
  for (const auto& event : events_.all())
    if (auto* p = std::get_if<LinkReceiver::Problem>(&event)) out.push_back(p->text);
  return out;
}

// Searches the log from its start each time, so an earlier ending of the same name is returned at
// once. No ending within three seconds gives nullopt, distinct from the empty string.
std::optional<std::string> ReceiverTest::waitForEnd(const std::string& name) {
  std::optional<std::string> result;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& event : events_.all()) {
      if (auto* d = std::get_if<LinkReceiver::Disconnected>(&event); d && d->name == name) return std::string();
      if (auto* p = std::get_if<LinkReceiver::Problem>(&event); p && p->text.starts_with(name + ": ")) return p->text;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

}  // namespace quen::test

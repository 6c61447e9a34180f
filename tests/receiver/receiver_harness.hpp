#pragma once
// End-to-end harness of the receiver tests: a real LinkReceiver listening on 127.0.0.1 on a port
// the system chooses, a backup folder in a temporary folder, a paired-phone list kept the way the
// home model keeps it, a clock the test moves, a log of every event, and test phones that talk
// to the receiver over real TCP through SecureLink.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <asio/ip/address.hpp>

#include "link/connection.hpp"
#include "link/crypto.hpp"
#include "link/link_error.hpp"
#include "link/message.hpp"
#include "link/secure_link.hpp"
#include "receiver/link_receiver.hpp"
#include "support/temp_folder.hpp"

namespace quen::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- small file helpers ---------------------------------------------------------------------

using TempDir = TempFolder;

void writeFile(const fs::path& file, std::string_view content);
std::string readFile(const fs::path& file);
std::string sha256Of(std::string_view content);
// An offer of `data` as `fileName`, with its size and fingerprint.
LinkMessage offerFor(std::string fileName, std::string_view data);
// Files under `folder` (hidden ones included) whose names mark them temporary: "incoming-",
// ".quen-part", "write-check-", "index.json.part".
std::vector<std::string> leftovers(const fs::path& folder);
// Text of `size` bytes that differs for each seed.
std::string content(std::size_t size, int seed = 0);

// ---- the phones' side -----------------------------------------------------------------------

// One thread running the phones' coroutines; each call waits for its coroutine with a deadline.
class PhoneRuntime {
 public:
  PhoneRuntime();
  ~PhoneRuntime();

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 3s) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("the phone got no answer in time");
    return future.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A phone with an open secure link to the receiver.
class TestPhone {
 public:
  TestPhone(PhoneRuntime& runtime, std::shared_ptr<SecureLink> link) : runtime_(runtime), link_(std::move(link)) {}

  void send(const LinkMessage& message);
  void sendChunk(std::string_view bytes);
  SecureLink::Incoming receive(std::chrono::milliseconds limit = 3s);
  // The next frame, which must be a message.
  LinkMessage receiveMessage(std::chrono::milliseconds limit = 3s);
  // The failure of the next receive (fails the test when something arrives instead).
  LinkError receiveFailure(std::chrono::milliseconds limit = 3s);
  // The next message, where an "error" message (which the link turns into a refusal) is
  // given back as that message.
  LinkMessage answer(std::chrono::milliseconds limit = 3s);
  // Sends and waits for the answer.
  LinkMessage ask(const LinkMessage& message) {
    send(message);
    return answer();
  }
  void close();
  const std::shared_ptr<SecureLink>& link() const { return link_; }

 private:
  PhoneRuntime& runtime_;
  std::shared_ptr<SecureLink> link_;
};

// The key material a phone keeps: its static X25519 key (its id) and its signing key.
struct PhoneKeys {
  LinkIdentity identity = LinkIdentity::generate();
  std::string id() const { return identity.id(); }
};

// A TCP socket without any framing, for the handshake's failure cases and the connection limit.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port);
  // From another loopback address (127.0.0.2 and so on), as if from another computer. An IPv6
  // source (any address of a network routed to this host) connects to ::1.
  RawSocket(std::uint16_t port, const std::string& from);
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket(const RawSocket&) = delete;
  void write(std::string_view bytes);
  // Exactly n bytes; throws when the connection ends first or they do not come within `limit`.
  std::string read(std::size_t n, std::chrono::milliseconds limit);
  // True when the other side closed the connection within `limit`.
  bool closedWithin(std::chrono::milliseconds limit);
  void close();

 private:
  int fd_ = -1;
};

// ---- events ---------------------------------------------------------------------------------

class EventLog {
 public:
  void add(LinkReceiver::Event event);
  std::vector<LinkReceiver::Event> all() const;
  // Waits for the first event of type E (after `skip` of them) that satisfies `match`.
  template <class E>
  std::optional<E> waitFor(std::function<bool(const E&)> match = nullptr, std::chrono::milliseconds limit = 3s) {
    std::unique_lock guard(mutex_);
    std::optional<E> found;
    cv_.wait_for(guard, limit, [&] {
      for (const auto& event : events_) {
        if (auto* e = std::get_if<E>(&event); e && (!match || match(*e))) {
          found = *e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits for the event at position `index` (the first one after `index` earlier events).
  std::optional<LinkReceiver::Event> waitForAt(std::size_t index, std::chrono::milliseconds limit = 2s) {
    std::unique_lock guard(mutex_);
    if (!cv_.wait_for(guard, limit, [&] { return events_.size() > index; })) return std::nullopt;
    return events_[index];
  }
  template <class E>
  std::vector<E> ofType() const {
    std::lock_guard guard(mutex_);
    std::vector<E> out;
    for (const auto& event : events_)
      if (auto* e = std::get_if<E>(&event)) out.push_back(*e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LinkReceiver::Event> events_;
};

// Printable form of an event for failure messages.
std::string describe(const LinkReceiver::Event& event);

// ---- the fixture ----------------------------------------------------------------------------

class ReceiverTest : public ::testing::Test {
 protected:
  static constexpr double startTime = 1'700'000'000.0;

  void SetUp() override;
  void TearDown() override;

  // Creates and starts the receiver (SetUp does this with the defaults below).
  // `configure` runs before start() (version, laptop).
  void startReceiver(LinkReceiver::Options options, std::function<void(LinkReceiver&)> configure = nullptr);
  LinkReceiver::Options defaultOptions();

  // A phone the home model already knows (as if it had paired earlier).
  PhoneKeys knownPhone(const std::string& name, double pairedAt = startTime - 1000, std::int64_t files = 3);
  std::vector<LinkPairedPhone> phones() const;

  // Opens a link (the handshake only); throws the handshake's failure.
  std::unique_ptr<TestPhone> connect(const PhoneKeys& keys);
  LinkMessage helloOf(const PhoneKeys& keys, std::optional<std::string> name,
                      std::optional<Bytes> pairingSecret = std::nullopt);
  // Handshake and hello of a known phone; expects the welcome.
  std::unique_ptr<TestPhone> welcomed(const PhoneKeys& keys, const std::string& name);

  fs::path folder() const { return backupFolder_; }
  // What the receiver's folder reader returns from now on.
  void setFolder(fs::path folder) {
    std::lock_guard guard(phonesMutex_);
    currentFolder_ = std::move(folder);
  }
  fs::path currentFolder() const {
    std::lock_guard guard(phonesMutex_);
    return currentFolder_;
  }
  fs::path deviceFolder(const std::string& name) const { return backupFolder_ / "Pomsy" / name; }

  // The problem events seen so far, as texts.
  std::vector<std::string> problems() const;
  // Waits for the end of a conversation of `name`: its disconnected event or a problem
  // beginning with "<name>: ". Returns the problem text, or "" for disconnected.
  std::optional<std::string> waitForEnd(const std::string& name);

  TempDir temp_;
  fs::path backupFolder_;
  PhoneRuntime runtime_;
  EventLog events_;
  LinkIdentity home_ = LinkIdentity::generate();
  std::shared_ptr<LinkReceiver> receiver_;
  std::uint16_t port_ = 0;

  // The clock the receiver reads: `clockNow_`, advanced by `clockStep_` at every reading.
  std::atomic<double> clockNow_{startTime};
  std::atomic<double> clockStep_{0};

  mutable std::mutex phonesMutex_;
  std::vector<LinkPairedPhone> phones_;
  std::vector<LinkPairedPhone> pairedCalls_;
  std::vector<LinkPairedPhone> unpairedCalls_;
  std::vector<std::string> fileReceivedCalls_;
  fs::path currentFolder_;  // guarded by phonesMutex_
};

// A receiver with one known phone that has already been welcomed.
class WelcomedPhoneTest : public ReceiverTest {
 protected:
  void SetUp() override {
    ReceiverTest::SetUp();
    keys_ = knownPhone(name_);
    phone_ = welcomed(keys_, name_);
    device_ = deviceFolder(name_);
  }

  const std::string name_ = "Ana's iPhone";
  PhoneKeys keys_;
  std::unique_ptr<TestPhone> phone_;
  fs::path device_;
};

}  // namespace quen::test

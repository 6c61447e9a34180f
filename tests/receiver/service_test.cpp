// The service around the conversations: the paired-phone record, the listener and its port,
// the limit on open connections, removing a phone on the desktop, the DNS-SD advertisement.
#include "receiver_harness.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <asio/ip/tcp.hpp>

#include "platform/background_priority.hpp"
#include "platform/dns_sd.hpp"
#include "receiver/admissions.hpp"

namespace quen::test {
namespace {

using Receiver = LinkReceiver;

// ---- the paired-phone record ----------------------------------------------------------------

LinkPairedPhone samplePhone() {
  LinkPairedPhone phone;
  phone.id = "0123456789abcdef";
  phone.name = "Ana's iPhone";
  phone.key = Bytes(32, 0x11);
  phone.signingKey = Bytes(32, 0x22);
  phone.pairedAt = 1700000000.5;
  phone.files = 42;
  return phone;
}

TEST(PairedPhoneRecord, EncodesInFieldOrderLeavingOutAbsentOptionals) {
  LinkPairedPhone bare = samplePhone();
  const std::string key = base64Encode(bare.key), signingKey = base64Encode(bare.signingKey);
  EXPECT_EQ(std::string(asText(json::encode(bare))),
            R"({"id":"0123456789abcdef","name":"Ana's iPhone","key":")" + key + R"(","signingKey":")" + signingKey +
                R"(","pairedAt":1700000000.5,"files":42})");

  LinkPairedPhone full = bare;
  full.lastSeen = 1700000100.25;
  full.info = LinkPhoneInfo{};
  full.info->system = "iOS 17";
  EXPECT_EQ(std::string(asText(json::encode(full))),
            R"({"id":"0123456789abcdef","name":"Ana's iPhone","key":")" + key + R"(","signingKey":")" + signingKey +
                R"(","pairedAt":1700000000.5,"lastSeen":1700000100.25,"files":42,"info":{"system":"iOS 17"}})");

  for (const auto& phone : {bare, full}) EXPECT_EQ(json::decode<LinkPairedPhone>(json::encode(phone)), phone);
}

TEST(PairedPhoneRecord, DecodingNeedsEveryRequiredKeyWithItsType) {
  Json good = JsonCodec<LinkPairedPhone>::write(samplePhone());
  good["unknown"] = "ignored";
  good["lastSeen"] = nullptr;
  EXPECT_EQ(JsonCodec<LinkPairedPhone>::read(good), samplePhone());

  for (const char* key : {"id", "name", "key", "signingKey", "pairedAt", "files"}) {
    SCOPED_TRACE(key);
    Json missing = good;
    missing.erase(key);
    EXPECT_THROW(JsonCodec<LinkPairedPhone>::read(missing), JsonDecodeError);
    Json mistyped = good;
    mistyped[key] = Json::array();
    EXPECT_THROW(JsonCodec<LinkPairedPhone>::read(mistyped), JsonDecodeError);
  }
  Json badKey = good;
  badKey["key"] = "not base64!";
  EXPECT_THROW(JsonCodec<LinkPairedPhone>::read(badKey), JsonDecodeError);
}

// ---- listening ------------------------------------------------------------------------------

class ServiceTest : public ReceiverTest {};

// The priorities of this process's threads that the receiver named ("rx-listen", "rx-lane",
// "rx-files", "rx-thumbs"), by name.
std::vector<std::pair<std::string, platform::ThreadPriority>> receiverThreads() {
  std::vector<std::pair<std::string, platform::ThreadPriority>> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = readFile(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.starts_with("rx-")) continue;
    if (auto priority = platform::threadPriority(static_cast<pid_t>(std::stoi(task.path().filename().string()))))
      found.emplace_back(name, *priority);
  }
  return found;
}

TEST_F(ServiceTest, EveryThreadRunsAtBackgroundPriorityUnlessTurnedOff) {
  const auto own = platform::threadPriority(platform::currentThreadId());
  ASSERT_TRUE(own);
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "background priority" : "turned off");
    auto options = defaultOptions();
    options.backgroundPriority = background;
    const auto expectedThreads = static_cast<std::size_t>(1 + options.threads + options.blockingThreads + 2);
    startReceiver(options);
    // A phone is served either way.
    auto keys = knownPhone("Pia");
    auto phone = welcomed(keys, "Pia");
    phone->close();

    auto threads = receiverThreads();
    EXPECT_EQ(threads.size(), expectedThreads);
    for (const auto& [name, priority] : threads) {
      SCOPED_TRACE(name);
      if (background) {
        EXPECT_EQ(priority.nice, std::max(own->nice, platform::backgroundNice));
        EXPECT_EQ(priority.ioClass, platform::IoClass::bestEffort);
        EXPECT_EQ(priority.ioLevel, platform::backgroundIoLevel);
      } else {
        EXPECT_EQ(priority.nice, own->nice);
        EXPECT_EQ(priority.ioClass, own->ioClass);
        EXPECT_EQ(priority.ioLevel, own->ioLevel);
      }
    }
  }
  // The thread that made the receivers keeps its own.
  EXPECT_EQ(platform::threadPriority(platform::currentThreadId())->nice, own->nice);
}

TEST_F(ServiceTest, TakenPortFallsBackToOneTheSystemChooses) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  holder.open(asio::ip::tcp::v4());
  holder.bind({asio::ip::address_v4::any(), 0});
  holder.listen();
  const std::uint16_t taken = holder.local_endpoint().port();

  auto receiver = LinkReceiver::create(LinkIdentity::generate(), "Second Desktop", [this] { return folder(); },
                                       [] { return std::vector<LinkPairedPhone>{}; }, platform::makeNullDnsSd(),
                                       defaultOptions());
  EventLog events;
  receiver->onEvent = [&events](const LinkReceiver::Event& e) { events.add(e); };
  receiver->start(taken);
  auto port = receiver->port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, taken);
  EXPECT_NE(*port, 0);
  auto listening = events.waitFor<Receiver::Listening>();
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->port, *port);
  // It really listens there.
  RawSocket socket(*port);
  receiver->shutdown();
}

TEST_F(ServiceTest, ListensOnTheRequestedPortWhenFree) {
  std::uint16_t free = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::tcp::v4(), 0});
    free = probe.local_endpoint().port();
  }
  auto receiver = LinkReceiver::create(LinkIdentity::generate(), "Desktop", [this] { return folder(); },
                                       [] { return std::vector<LinkPairedPhone>{}; }, nullptr, defaultOptions());
  receiver->start(free);
  EXPECT_EQ(receiver->port(), free);
  receiver->shutdown();
}

TEST_F(ServiceTest, ShutdownClosesEveryConnectionAndStopsListening) {
  auto keys = knownPhone("Phone");
  auto phone = welcomed(keys, "Phone");
  RawSocket pending(port_);
  receiver_->shutdown();
  EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
  EXPECT_TRUE(pending.closedWithin(1s));
  EXPECT_THROW(RawSocket late(port_), std::runtime_error);
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the listing's own descriptor
}

TEST_F(ServiceTest, ListenerThatRunsOutOfDescriptorsReportsItOnceAndRecovers) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{original};

  struct Case {
    const char* what;
    int free;  // descriptors left when a phone connects; its own side takes what it needs first
    std::size_t problems;
  };
  const Case cases[] = {
      {"none left for the accepted connection: the listener reports it once", 1, 1},
      // Accepted onto a lane no connection used yet; the next accept then waits on another such
      // lane with no descriptor left (it once ended the process there).
      {"the accepted connection takes the last one", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startReceiver(defaultOptions());
    const std::size_t problemsBefore = problems().size();

    // A phone welcomed before descriptors run out keeps its link through it.
    auto keys = knownPhone("Phone");
    auto first = welcomed(keys, "Phone");
    // A file backed up: the device folder checked and cleaned up, and the link idle.
    const std::string photo = std::string("a small photo, new in this round: ") + c.what;
    ASSERT_EQ(first->ask(offerFor("IMG_0001.JPG", photo)).type, "accept");
    first->sendChunk(photo);
    ASSERT_EQ(first->answer().type, "receipt");

    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_GE(fillers.size(), static_cast<std::size_t>(c.free));
    for (int k = 0; k < c.free; ++k) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    std::vector<RawSocket> sockets;
    sockets.emplace_back(port_);
    if (c.problems) {
      auto problem = events_.waitFor<Receiver::Problem>();
      ASSERT_TRUE(problem);
      EXPECT_TRUE(problem->text.starts_with("Pomsy Ferrow stopped listening: ")) << problem->text;
    } else {
      std::this_thread::sleep_for(300ms);  // accepted, and the next accept started meanwhile
    }
    for (int fd : fillers) ::close(fd);

    ::setrlimit(RLIMIT_NOFILE, &original);
    sockets.clear();
    // The listener was kept: it accepts again once descriptors are free.
    std::unique_ptr<TestPhone> phone;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!phone && std::chrono::steady_clock::now() < deadline) {
      try {
        phone = welcomed(keys, "Phone");
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(phone);
    EXPECT_EQ(problems().size() - problemsBefore, c.problems);
    auto answer = first->ask(LinkMessage::of("check"));
    EXPECT_EQ(answer.type, "checked") << answer.reason.value_or("");
  }
}

// ---- phones in parallel ---------------------------------------------------------------------

TEST_F(ServiceTest, SlowFolderWorkOfOnePhoneDoesNotHoldUpAnother) {
  // One thread serves every connection; file work runs beside it.
  auto options = defaultOptions();
  options.threads = 1;
  startReceiver(options);
  auto slowKeys = knownPhone("Slow");
  auto quickKeys = knownPhone("Quick");
  auto slow = welcomed(slowKeys, "Slow");
  auto quick = welcomed(quickKeys, "Quick");

  // A huge sparse file keeps the slow phone's "verify" hashing until the test cuts it short.
  // (A named pipe no longer stalls anything: only regular files are read.)
  const fs::path big = deviceFolder("Slow") / "Unknown date" / "big.mov";
  const std::int64_t bigSize = std::int64_t{256} << 30;
  fs::create_directories(big.parent_path());
  std::ofstream(big).close();
  fs::resize_file(big, static_cast<std::uintmax_t>(bigSize));
  // Whether this process (the receiver runs in it) has the file open.
  auto hashing = [&big] {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      if (fs::read_symlink(fd.path(), ignored) == big) return true;
    }
    return false;
  };
  LinkMessage verify = LinkMessage::of("verify");
  verify.files = std::vector<LinkFileRef>{{"Unknown date/big.mov", bigSize, std::string(64, '0')}};
  slow->send(verify);

  // Once the hashing has the file open, the other phone asks.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!hashing() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hashing()) << "the slow phone's verify never opened the file";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(quick->ask(LinkMessage::of("check")).type, "checked");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(hashing()) << "the slow work ended before the quick answer came: nothing shown";

  // Cut the file short: the hashing reaches its end at once.
  fs::resize_file(big, 0);
  auto reply = slow->answer(10s);
  EXPECT_EQ(reply.type, "verified");
  EXPECT_EQ(reply.results, std::vector<std::string>{"damaged"});
}

// ---- admissions -----------------------------------------------------------------------------

TEST(AddressGroup, IPv4CountsAloneIPv6ByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (auto c : {Case{"192.168.1.20", "192.168.1.21", false}, Case{"::ffff:192.168.1.20", "192.168.1.20", true},
                 Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff:1:2:3", true}, Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false},
                 Case{"fe80::1%1", "fe80::2%1", true}, Case{"fe80::1%1", "fe80::1%2", false}}) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(addressGroup(asio::ip::make_address(c.a)) == addressGroup(asio::ip::make_address(c.b)), c.same);
  }
}

// Silent connections give way first, the group's own at its cap, the busiest group's at the
// capacity; greeted ones (also one whose greeting waits unread) only when no silent one is left;
// welcomed ones never.
TEST(Admissions, AGreetedConnectionGivesWayOnlyAfterEverySilentOne) {
  Admissions admissions(3, 2);
  auto admit = [&](const std::string& group, Admissions::GreetingArrived arrived = nullptr) {
    return admissions.admit(group, arrived);
  };
  const auto greeted = *admit("a").admitted;
  admissions.greeted(greeted);
  const auto waiting = *admit("a").admitted;  // its greeting arrives but is not read yet
  const auto silent = *admit("a").admitted;
  auto arrived = [&](Admissions::Id id) { return id == waiting; };
  // The group's cap of silent ones: its oldest truly silent one goes.
  auto decision = admit("a", arrived);
  EXPECT_EQ(decision.displaced, silent);
  const auto newest = *decision.admitted;
  EXPECT_EQ(admissions.silent("a"), 1u);
  // At the capacity, from another group: the only silent one goes, however young.
  decision = admit("b", arrived);
  EXPECT_EQ(decision.displaced, newest);
  const auto other = *decision.admitted;
  admissions.greeted(other);
  // No silent one left: the oldest greeted one of the group with the most greeted ones.
  decision = admit("c", arrived);
  EXPECT_EQ(decision.displaced, greeted);
  const auto third = *decision.admitted;
  for (auto id : {waiting, other, third}) admissions.welcomed(id);
  EXPECT_FALSE(admit("d").admitted);  // every place holds a welcomed phone
  admissions.finished(third);
  decision = admit("d");
  EXPECT_TRUE(decision.admitted);
  EXPECT_FALSE(decision.displaced);
  EXPECT_EQ(admissions.open(), 3u);
}

// ---- the connection limit -----------------------------------------------------------------

TEST_F(ServiceTest, FortyWelcomedPhonesAtMostAndTheNextIsClosedAtOnce) {
  auto keys = knownPhone("Phone");
  std::vector<std::unique_ptr<TestPhone>> open;
  for (int i = 0; i < 40; ++i) open.push_back(welcomed(keys, "Phone"));
  RawSocket extra(port_);
  EXPECT_TRUE(extra.closedWithin(1s));
  // The forty welcomed ones keep their places.
  EXPECT_EQ(open.front()->ask(LinkMessage::of("check")).type, "checked");
  EXPECT_EQ(open.back()->ask(LinkMessage::of("check")).type, "checked");
  // Nothing is reported for the refused one.
  EXPECT_TRUE(events_.ofType<Receiver::Disconnected>().empty());
  EXPECT_TRUE(problems().empty());

  // When one conversation ends, a new connection is admitted again: a phone gets through.
  open.front()->send(LinkMessage::of("bye"));
  ASSERT_TRUE(events_.waitFor<Receiver::Disconnected>());
  std::unique_ptr<TestPhone> phone;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!phone && std::chrono::steady_clock::now() < deadline) {
    // The count drops just after the end is reported.
    try {
      phone = welcomed(keys, "Phone");
    } catch (const LinkError&) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->ask(LinkMessage::of("check")).type, "checked");
}

// Connections that have not said hello give way to new ones: the oldest of the newcomer's own
// address when that address holds eight already, else, at forty, the oldest of the address that
// holds the most.
TEST_F(ServiceTest, ConnectionsWithoutHelloGiveWayToNewOnes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> earlier;  // addresses in the order they connect
    std::string newcomer;
    std::size_t displaced;  // position among the earlier connections
  };
  auto many = [](int first, int count) {
    std::vector<std::pair<std::string, int>> addresses;
    for (int i = first; i < first + count; ++i) addresses.emplace_back("127.0.0." + std::to_string(i), 1);
    return addresses;
  };
  auto andThen = [](std::vector<std::pair<std::string, int>> a, std::pair<std::string, int> b) {
    a.push_back(std::move(b));
    return a;
  };
  const std::vector<Case> cases = {
      {"a ninth from one address", {{"127.0.0.2", 8}}, "127.0.0.2", 0},
      {"a ninth from one address, among others", {{"127.0.0.3", 1}, {"127.0.0.2", 8}}, "127.0.0.2", 1},
      {"forty from five addresses", {{"127.0.0.2", 8}, {"127.0.0.3", 8}, {"127.0.0.4", 8}, {"127.0.0.5", 8}, {"127.0.0.6", 8}},
       "127.0.0.7", 0},
      {"the busiest address gives way", andThen(many(10, 32), {"127.0.0.2", 8}), "127.0.0.99", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startReceiver(defaultOptions());  // the last case's receiver is gone, with its reports
    const auto endsBefore = events_.ofType<Receiver::Disconnected>().size();
    const auto problemsBefore = problems().size();
    std::vector<RawSocket> earlier;
    for (const auto& [address, count] : c.earlier)
      for (int i = 0; i < count; ++i) earlier.emplace_back(port_, address);
    RawSocket newcomer(port_, c.newcomer);
    ASSERT_LT(c.displaced, earlier.size());
    EXPECT_TRUE(earlier[c.displaced].closedWithin(1s));
    EXPECT_FALSE(newcomer.closedWithin(50ms));
    for (std::size_t i = 0; i < earlier.size(); ++i)
      if (i != c.displaced) {
        EXPECT_FALSE(earlier[i].closedWithin(0ms)) << "connection " << i;
      }
    // A displaced connection ends without a word, as one refused at the limit.
    EXPECT_EQ(events_.ofType<Receiver::Disconnected>().size(), endsBefore);
    EXPECT_EQ(problems().size(), problemsBefore);
  }
}

// Strangers keep every place busy with connections that never say hello, reopening each one as
// soon as it is dropped, from six addresses; a paired phone connects again and again meanwhile.
TEST_F(ServiceTest, PairedPhoneGetsThroughAFloodOfConnectionsThatNeverSayHello) {
  constexpr int addresses = 6;
  constexpr int socketsPerAddress = 10;
  constexpr int floodLimit = 50000;  // connections in all
  const auto floodEnd = std::chrono::steady_clock::now() + 20s;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> flood;
  for (int a = 0; a < addresses; ++a) {
    for (int k = 0; k < socketsPerAddress; ++k) {
      flood.emplace_back([&, from = "127.0.0." + std::to_string(2 + a)] {
        while (!stop && opened < floodLimit && std::chrono::steady_clock::now() < floodEnd) {
          try {
            RawSocket socket(port_, from);
            ++opened;
            socket.closedWithin(300ms);
          } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(1ms);
          }
        }
      });
    }
  }
  struct Stop {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Stop() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } stopFlood{stop, flood};
  // Every place is taken before the phone tries.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (opened < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(opened, 200);

  auto keys = knownPhone("Phone");
  int through = 0;
  constexpr int tries = 10;
  for (int i = 0; i < tries; ++i) {
    try {
      auto phone = welcomed(keys, "Phone");
      if (phone->ask(LinkMessage::of("check")).type == "checked") ++through;
      phone->send(LinkMessage::of("bye"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "try " << i << ": " << e.what();
    }
  }
  EXPECT_EQ(through, tries);
  EXPECT_GT(opened, 200);
}

// ---- floods from one host -------------------------------------------------------------------

// Strangers that keep sockets open without a word, from the given source addresses in turn, each
// socket re-opened as soon as the receiver drops it (or after 300 ms), until destroyed.
// `enterThread` runs first on each of the flood's threads.
class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, std::vector<std::string> from, int sockets,
              std::function<void()> enterThread = nullptr) {
    for (int k = 0; k < sockets; ++k) {
      threads_.emplace_back([this, port, from, k, sockets, enterThread] {
        if (enterThread) enterThread();
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (std::size_t n = static_cast<std::size_t>(k); !stop_ && std::chrono::steady_clock::now() < end;
             n += static_cast<std::size_t>(sockets)) {
          try {
            RawSocket socket(port, from[n % from.size()]);
            ++opened_;
            socket.closedWithin(300ms);
          } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(1ms);
          }
        }
      });
    }
  }
  ~SilentFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Waits until the flood has opened `count` sockets: by then it holds every place it can take.
  bool opened(int count) const {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (opened_ < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return opened_ >= count;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::thread> threads_;
};

class FloodTest : public ServiceTest {
 protected:
  // How many of `tries` of a paired phone got welcomed and answered, each try connecting up to
  // `attempts` times (as a phone does when its connection drops); how many got through at their
  // first attempt goes to `firstAttempts`.
  int phoneGetsThrough(int tries, int attempts = 1, int* firstAttempts = nullptr) {
    auto keys = knownPhone("Phone");
    int through = 0;
    for (int i = 0; i < tries; ++i) {
      for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
          auto phone = welcomed(keys, "Phone");
          if (phone->ask(LinkMessage::of("check")).type != "checked") continue;
          phone->send(LinkMessage::of("bye"));
          ++through;
          if (attempt == 0 && firstAttempts) ++*firstAttempts;
          break;
        } catch (const std::exception& e) {
          if (attempt + 1 == attempts) ADD_FAILURE() << "try " << i << ": " << e.what();
        }
      }
    }
    return through;
  }
};

// The phone's own address (the same host, or a NAT address the phone shares) keeps forty silent
// sockets open: once the phone's greeting has arrived, its connection never gives way to them.
// (A connection is silent until then: under a flood that re-opens sockets faster than the
// phone's greeting arrives, an attempt may still be displaced, and the phone connects again.)
TEST_F(FloodTest, PairedPhoneGetsThroughAFloodFromItsOwnAddress) {
  SilentFlood flood(port_, {"127.0.0.1"}, 40);
  ASSERT_TRUE(flood.opened(200));
  int firstAttempts = 0;
  EXPECT_EQ(phoneGetsThrough(10, 3, &firstAttempts), 10);
  std::cout << "  [ figure ] the phone got through at the first attempt " << firstAttempts << " times of 10\n";
}

// A network namespace of the test's own in which the whole of fd00:64::/64 is local, as a host
// may use any address of its /64. Threads enter it one by one.
class OwnNetwork {
 public:
  static constexpr const char* prefix = "fd00:64::";

  OwnNetwork() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      const std::string setup = std::string("ip link set lo up && ip -6 route add local ") + prefix +
                                "/64 dev lo >/dev/null 2>&1";
      if (std::system(setup.c_str()) != 0) return;
      own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
  }
  ~OwnNetwork() {
    if (own_ >= 0) ::close(own_);
    if (home_ >= 0) ::close(home_);
  }
  bool ready() const { return own_ >= 0 && home_ >= 0; }
  void enter() const { ::setns(own_, CLONE_NEWNET); }
  void leave() const { ::setns(home_, CLONE_NEWNET); }

 private:
  int home_ = -1;
  int own_ = -1;
};

// 120 addresses of one /64 keep every place they can take busy; they count as the one host they
// are: a silent connection of another host keeps its place, and the phone gets through.
TEST_F(FloodTest, AFloodFromOneIpv6NetworkCountsAsOneHost) {
  OwnNetwork network;
  if (!network.ready()) GTEST_SKIP() << "needs a network namespace of its own (root, iproute2)";
  // The receiver (its listener), the phones and the flood all live in that namespace.
  network.enter();
  auto onPhoneThread = [&](bool enter) {
    runtime_.run([](const OwnNetwork& n, bool e) -> asio::awaitable<bool> {
      e ? n.enter() : n.leave();
      co_return true;
    }(network, enter));
  };
  onPhoneThread(true);
  struct Leave {
    std::function<void()> back;
    ~Leave() { back(); }
  } leave{[&] {
    receiver_->shutdown();
    onPhoneThread(false);
    network.leave();
  }};
  auto options = defaultOptions();
  options.handshakeTimeout = 30.0;  // the other host's silent connection stays for the whole test
  startReceiver(options);

  RawSocket otherHost(port_, "127.0.0.2");
  std::vector<std::string> addresses;
  for (int i = 1; i <= 120; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%x", OwnNetwork::prefix, i);
    addresses.emplace_back(text);
  }
  SilentFlood flood(port_, addresses, 40, [&] { network.enter(); });
  ASSERT_TRUE(flood.opened(200));
  EXPECT_EQ(phoneGetsThrough(10), 10);
  EXPECT_FALSE(otherHost.closedWithin(0ms));
}

// ---- memory of large frames -----------------------------------------------------------------

std::int64_t statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// Forty paired connections each send one frame of the largest size at once. Their bodies wait for
// room in turn, so the process's peak memory stays far below forty such frames (2.5 GiB).
TEST_F(FloodTest, FortyLargestFramesAtOnceStayWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are not the receiver's";
#endif
  constexpr std::int64_t boundMiB = 512;
  constexpr int connections = 40;
  constexpr std::size_t frameSize = LinkReceiver::maxFrameBytes;
  auto options = defaultOptions();
  options.handshakeTimeout = 120.0;  // every frame is read, however long it waits for room
  startReceiver(options);
  auto keys = knownPhone("Phone");
  std::string greeting(SecureLink::greetingMagic);
  for (const Bytes& key : {keys.identity.agreementPublic(), X25519PrivateKey::generate().publicKey()})
    greeting.append(key.begin(), key.end());
  auto header = [](std::size_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  };
  // The peak from here on.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t beforeKiB = statusKiB("VmRSS");

  std::atomic<int> answered{0}, dropped{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&, from = "127.0.0." + std::to_string(2 + i)] {
      try {
        RawSocket socket(port_, from);  // forty phones
        socket.write(header(greeting.size()) + greeting);
        socket.read(4 + 32, 60s);  // the answer: the handshake is done
        ++answered;
        // One sealed frame of the largest size (not a valid one: it is read whole before it is
        // opened), written from a small buffer.
        socket.write(header(frameSize));
        const std::string piece(1024 * 1024, 'x');
        for (std::size_t sent = 0; sent < frameSize; sent += piece.size()) socket.write(piece);
        if (socket.closedWithin(120s)) ++dropped;
      } catch (const std::runtime_error&) {
        ++dropped;  // closed while still writing: read up to where it failed
      }
    });
  }
  for (auto& t : senders) t.join();
  const std::int64_t peakKiB = statusKiB("VmHWM");
  std::cout << "  [ figure ] " << connections << " frames of 64 MiB: peak RSS " << peakKiB / 1024 << " MiB (from "
            << beforeKiB / 1024 << " MiB)\n";
  EXPECT_EQ(answered, connections);
  EXPECT_EQ(dropped, connections);  // every frame was read and refused
  EXPECT_LT(peakKiB, boundMiB * 1024);
}

// ---- removal on the desktop ---------------------------------------------------------------

TEST_F(ServiceTest, DisconnectTellsEveryLiveLinkOfThePhone) {
  auto keys = knownPhone("Twice");
  auto other = knownPhone("Other");
  auto first = welcomed(keys, "Twice");
  auto second = welcomed(keys, "Twice");
  auto bystander = welcomed(other, "Other");
  // A request answered means the link is registered.
  for (auto* phone : {first.get(), second.get(), bystander.get()})
    EXPECT_EQ(phone->ask(LinkMessage::of("check")).type, "checked");

  receiver_->disconnect(keys.id());
  for (auto* phone : {first.get(), second.get()}) {
    auto refusal = phone->receiveFailure();
    EXPECT_EQ(refusal, LinkError::refused("unpaired"));
    EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
  }
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (events_.ofType<Receiver::Disconnected>().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(events_.ofType<Receiver::Disconnected>(),
            (std::vector<Receiver::Disconnected>{{"Twice"}, {"Twice"}}));
  EXPECT_TRUE(problems().empty());

  // The other phone goes on; a second removal of the same phone, or of one without links,
  // does nothing.
  receiver_->disconnect(keys.id());
  receiver_->disconnect("ffffffffffffffff");
  EXPECT_EQ(bystander->ask(LinkMessage::of("check")).type, "checked");
}

// ---- the DNS-SD advertisement ---------------------------------------------------------------

// Runs a command and returns its standard output, or none when it cannot run or fails.
std::optional<std::string> capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST_F(ServiceTest, AdvertisesItselfByDnsSd) {
  if (!capture("timeout 5 avahi-browse -pt _quenhome._tcp 2>/dev/null"))
    GTEST_SKIP() << "the Avahi daemon is not reachable (scripts/run-tests starts one as root)";

  // (avahi-browse escapes spaces in its parsable output, so the name has none.)
  const std::string name = "Receiver-Test-" + std::to_string(::getpid());
  auto identity = LinkIdentity::generate();
  auto receiver = LinkReceiver::create(identity, name, [this] { return folder(); },
                                       [] { return std::vector<LinkPairedPhone>{}; }, platform::makeAvahiDnsSd(),
                                       defaultOptions());
  receiver->start(0);
  const std::string port = std::to_string(*receiver->port());

  // Resolved lines: =;interface;protocol;name;type;domain;host;address;port;"txt" "txt"
  std::optional<std::string> line;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!line && std::chrono::steady_clock::now() < deadline) {
    auto out = capture("timeout 2 avahi-browse -rpt _quenhome._tcp 2>/dev/null; true").value_or("");
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("=;") && l.find(";" + name + ";") != std::string::npos) line = l;
    }
    if (!line) std::this_thread::sleep_for(50ms);
  }
  receiver->shutdown();
  ASSERT_TRUE(line) << "the service did not show up";
  EXPECT_NE(line->find(";_quenhome._tcp;"), std::string::npos) << *line;
  EXPECT_NE(line->find(";" + port + ";"), std::string::npos) << *line;
  EXPECT_NE(line->find("\"id=" + identity.id() + "\""), std::string::npos) << *line;
  EXPECT_NE(line->find("\"v=1\""), std::string::npos) << *line;
}

}  // namespace
}  // namespace quen::test

// The service around the conversations: the paired-phone record, the listener and its port,
// the limit on open connections, removing a phone on the desktop, the DNS-SD advertisement.
#include "receiver_harness.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <asio/ip/tcp.hpp>

#include "platform/dns_sd.hpp"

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

  // A phone welcomed before descriptors run out keeps its link through it.
  auto keys = knownPhone("Phone");
  auto first = welcomed(keys, "Phone");
  ASSERT_EQ(first->ask(LinkMessage::of("check")).type, "checked");  // its folder checked, the link idle

  // Every descriptor taken but one, which a connecting phone's socket takes: its accept finds none.
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  std::vector<RawSocket> sockets;
  sockets.emplace_back(port_);
  auto problem = events_.waitFor<Receiver::Problem>();
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->text.starts_with("Pomsy Ferrow stopped listening: ")) << problem->text;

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
  EXPECT_EQ(problems().size(), 1u);
  auto answer = first->ask(LinkMessage::of("check"));
  EXPECT_EQ(answer.type, "checked") << answer.reason.value_or("");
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

/*
 * Drives VisibilityCheck through a scripted DNS-SD service and a hand-turned main loop, then
 * against a running Avahi daemon. In the scripted tests the check's browse leaves its callbacks
 * with the fake, the test fires them, and a result arrives once the loop is run or advanced. The
 * order in a test therefore matters: start, report, then turn the loop. The Avahi tests keep the
 * manual loop but take their services from the daemon, and skip when it can't be reached.
 */
#include "net/visibility_check.hpp"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <random>

#include "platform/manual_main_loop.hpp"

namespace quen {
namespace {

using Result = VisibilityCheck::Result;
using platform::FoundService;

// A DNS-SD service the test drives: it reports what the test says to the latest browse.
class FakeDnsSd final : public platform::DnsSd {
 public:
  // Shared by the fake's list and the browse handed to the check, so a test can still read stopped
  // and fire the callbacks after the check has let its browse go.
  struct Browsing {
    std::string type;
    std::function<void(const FoundService&)> onFound;
    std::function<void(const std::string&)> onUnreachable;
    bool stopped = false;
  };
  class FakeBrowse final : public platform::Browse {
   public:
    explicit FakeBrowse(std::shared_ptr<Browsing> b) : browsing(std::move(b)) {}
    // Dropping the browse is what stops it, so the flag is set here.
    ~FakeBrowse() override { browsing->stopped = true; }
    std::shared_ptr<Browsing> browsing;
  };

  std::unique_ptr<platform::Advertisement> advertise(std::string, std::string, std::uint16_t,
                                                     platform::TxtRecord) override {
    return nullptr;
  }
  std::unique_ptr<platform::Browse> browse(std::string type, std::function<void(const FoundService&)> onFound,
                                           std::function<void(const std::string&)> onUnreachable) override {
    // Appended, not replaced: index 0 stays the first browse when a newer check starts another.
    browses.push_back(std::make_shared<Browsing>(Browsing{std::move(type), std::move(onFound), std::move(onUnreachable)}));
    return std::make_unique<FakeBrowse>(browses.back());
  }

  // Calls onFound directly, even on a stopped browse, which is how tests send late reports.
  // SIZE_MAX picks the latest browse, so one must have been started; another index goes through
  // at(), which throws when out of range.
  void find(platform::TxtRecord txt, std::size_t which = SIZE_MAX) {
    auto& b = which == SIZE_MAX ? browses.back() : browses.at(which);
    b->onFound({"Desk", "_quenhome._tcp", std::move(txt)});
  }
  void unreachable() { browses.back()->onUnreachable("the Avahi service can't be reached"); }

  std::vector<std::shared_ptr<Browsing>> browses;
};

// The letters matter: the idInOtherLetterCase record differs from this in case alone.
constexpr const char* ourId = "0123456789abcdef";

class VisibilityFixture : public ::testing::Test {
 protected:
  // loop and dnsSd must stay declared above check, whose initializer reads them.
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::shared_ptr<FakeDnsSd> dnsSd = std::make_shared<FakeDnsSd>();
  VisibilityCheck check{dnsSd, loop};
  std::vector<Result> results;

  void start(double timeout = 15) {
    // Results are collected rather than overwritten, so a repeated or stale one shows up as an
    // extra element.
    check.check(ourId, timeout, [this](Result r) { results.push_back(r); });
  }
};

TEST_F(VisibilityFixture, OurOwnServiceIsVisibleOnceAndTheBrowseStops) {
  start();
  ASSERT_EQ(dnsSd->browses.size(), 1u);
  EXPECT_EQ(dnsSd->browses[0]->type, "_quenhome._tcp");
  dnsSd->find({{"v", "1"}, {"id", ourId}});
  EXPECT_TRUE(results.empty());  // delivered on the main loop, not inside the browse callback
  loop->runPending();
  EXPECT_EQ(results, std::vector<Result>{Result::visible});
  EXPECT_TRUE(dnsSd->browses[0]->stopped);
  // Late reports on the stopped browse, then 20 s on the clock, past the 15 s limit: neither may
  // add a second result.
  dnsSd->find({{"id", ourId}});
  dnsSd->unreachable();
  loop->advance(20);
  EXPECT_EQ(results, std::vector<Result>{Result::visible});
}

struct TxtCase {
  const char* name;
  platform::TxtRecord txt;
  bool ours;
};
// Short test names in listings.
void PrintTo(const TxtCase& c, std::ostream* out) { *out << c.name; }

class VisibilityTxt : public VisibilityFixture, public ::testing::WithParamInterface<TxtCase> {};

TEST_P(VisibilityTxt, RecognisesOurIdOnly) {
  start();
  dnsSd->find(GetParam().txt);
  // Advancing to the limit serves both kinds of case: a match is delivered as visible, and without
  // one the time runs out as notSeen.
  loop->advance(15);
  EXPECT_EQ(results, std::vector<Result>{GetParam().ours ? Result::visible : Result::notSeen});
}

// Keys match in either letter case, values exactly, and the first id decides: {"id", "other"}
// followed by our id gives notSeen.
INSTANTIATE_TEST_SUITE_P(
    Records, VisibilityTxt,
    ::testing::Values(TxtCase{"ours", {{"id", ourId}, {"v", "1"}}, true},
                      TxtCase{"keyInCapitals", {{"ID", ourId}}, true},
                      TxtCase{"anotherDesktop", {{"id", "fedcba9876543210"}, {"v", "1"}}, false},
                      TxtCase{"idInOtherLetterCase", {{"id", "0123456789ABCDEF"}}, false},
                      TxtCase{"noId", {{"v", "1"}}, false},
                      TxtCase{"emptyRecord", {}, false},
                      TxtCase{"firstIdCounts", {{"id", "other"}, {"id", ourId}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VisibilityFixture, NothingSeenBeforeTheLimitIsNotSeen) {
  start(15);
  // Stops 0.1 s short of the limit; the next step brings the total to 15, where the answer is due.
  loop->advance(14.9);
  EXPECT_TRUE(results.empty());
  loop->advance(0.1);
  EXPECT_EQ(results, std::vector<Result>{Result::notSeen});
  EXPECT_TRUE(dnsSd->browses[0]->stopped);
}

TEST_F(VisibilityFixture, AnUnreachableAvahiServiceIsBlockedAtOnce) {
  start();
  dnsSd->unreachable();
  // Runs pending work without moving the clock, so blocked can't be a result of the time limit.
  loop->runPending();
  EXPECT_EQ(results, std::vector<Result>{Result::blocked});
  loop->advance(15);
  dnsSd->find({{"id", ourId}});
  loop->runPending();
  EXPECT_EQ(results, std::vector<Result>{Result::blocked});
}

TEST_F(VisibilityFixture, ANewerCheckSilencesTheOneItReplaces) {
  start(15);
  loop->advance(5);
  // Started at 5 s, this check has its limit at 20 s and the replaced one at 15 s. The clock ends
  // at 35 s, past both.
  check.check(ourId, 15, [this](Result r) { results.push_back(r); });
  EXPECT_TRUE(dnsSd->browses[0]->stopped);
  dnsSd->find({{"id", ourId}});  // the newer browse sees us
  loop->advance(30);             // the first check's limit passes: no stale notSeen
  EXPECT_EQ(results, std::vector<Result>{Result::visible});
}

TEST_F(VisibilityFixture, ACheckAfterAResultWorksAgain) {
  start();
  dnsSd->unreachable();
  loop->runPending();
  // The same checker is used again, and the next find goes to the new browse because that is now
  // the latest.
  start();
  dnsSd->find({{"id", ourId}});
  loop->runPending();
  // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(results, (std::vector<Result>{Result::blocked, Result::visible}));
}

TEST(VisibilityCheckLifetime, NoResultAfterTheCheckerIsGone) {
  auto loop = std::make_shared<ManualMainLoop>();
  auto dnsSd = std::make_shared<FakeDnsSd>();
  bool called = false;
  {
    VisibilityCheck check(dnsSd, loop);
    check.check(ourId, 1, [&](Result) { called = true; });
    // The match is reported but the loop is not run before the checker is destroyed. Advancing 5 s
    // afterwards gives both a queued result and the 1 s limit their chance to call back.
    dnsSd->find({{"id", ourId}});
  }
  loop->advance(5);
  EXPECT_FALSE(called);
  EXPECT_FALSE(VisibilityCheck::settingsURL());
}

// ---- with the real Avahi daemon (started by the test services on loopback)

bool avahiReachable() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
  // Without the no-fail flag, avahi_client_new returns null at once when there is no daemon, so
  // the poll need not be run.
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                         [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
  bool ok = client != nullptr;
  // The client is registered with the poll, so it is freed first.
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return ok;
}

std::string randomId() {
  std::random_device random;
  char id[17];
  // Two 32-bit numbers, zero-padded to 8 digits each, plus the closing NUL fill the 17 bytes: 0x1a
  // and 0xff give 0000001a000000ff.
  std::snprintf(id, sizeof id, "%08x%08x", random(), random());
  return id;
}

class VisibilityWithAvahi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running.
    if (!avahiReachable()) GTEST_SKIP() << "no Avahi daemon is reachable";
  }
  std::shared_ptr<platform::DnsSd> dnsSd = platform::makeAvahiDnsSd();
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::optional<Result> result;

  std::unique_ptr<platform::Advertisement> advertise(const std::string& id) {
    // The id is in the name as well as the record, so separate runs don't compete for one service
    // name.
    return dnsSd->advertise("Pomsy visibility test " + id, std::string(VisibilityCheck::serviceType), 52790,
                            {{"id", id}, {"v", "1"}});
  }
};

TEST_F(VisibilityWithAvahi, OurAdvertisementIsVisible) {
  auto id = randomId();
  auto advert = advertise(id);
  VisibilityCheck check(dnsSd, loop);
  check.check(id, 15, [this](Result r) { result = r; });
  // Up to 50 waits of 0.1 s, about 5 s, because the daemon answers in real time.
  for (int i = 0; i < 50 && !result; ++i) loop->waitAndRunPending(0.1);
  EXPECT_EQ(result, Result::visible);
}

TEST_F(VisibilityWithAvahi, AnotherDesktopOnlyIsNotSeen) {
  auto other = randomId();
  auto advert = advertise(other);
  // Make sure the other desktop's service can be seen, so the check really had it in front of it.
  std::atomic<bool> seenOther{false};
  // This callback runs on another thread while the test thread sleeps below, hence the atomic
  // flag.
  auto probe = dnsSd->browse(
      std::string(VisibilityCheck::serviceType),
      [&](const FoundService& s) {
        for (const auto& [k, v] : s.txt)
          if (k == "id" && v == other) seenOther = true;
      },
      [](const std::string&) {});
  VisibilityCheck check(dnsSd, loop);
  check.check(randomId(), 15, [this](Result r) { result = r; });
  for (int i = 0; i < 250 && !seenOther; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Without this, notSeen could merely mean that no service had arrived yet.
  ASSERT_TRUE(seenOther);
  loop->waitAndRunPending(0.2);  // room for a wrong early answer
  EXPECT_FALSE(result);
  loop->advance(15);
  EXPECT_EQ(result, Result::notSeen);
}

}  // namespace
}  // namespace quen

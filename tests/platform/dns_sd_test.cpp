/*
 * Tests advertising and browsing through Avahi, both with a daemon and without, and the null
 * service that does nothing. Browse reports land in a Seen, where the test thread waits for them
 * under a mutex. One test starts and stops a private daemon to follow a publication across
 * restarts; the others use whatever daemon the machine has and skip when its state doesn't suit
 * them.
 */
#include "platform/dns_sd.hpp"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "support/private_avahi.hpp"

namespace quen::platform {
namespace {

// Whether an Avahi daemon answers right now (a client that does not wait for it).
bool avahiReachable() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
  // With no flags the call fails at once if the daemon is absent; the no-fail flag would give a
  // waiting client instead.
  AvahiClient* client =
      avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), [](AvahiClient*, AvahiClientState, void*) {},
                       nullptr, &error);
  bool ok = client != nullptr;
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return ok;
}

std::string uniqueSuffix() {
  std::random_device random;
  return std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
}

// Collects what a browse reports.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FoundService> found;
  std::vector<std::string> unreachable;

  // The callbacks hold this, so a Seen must outlive its browse. The tests declare it first, which
  // destroys it last.
  std::unique_ptr<Browse> start(DnsSd& dnsSd, const std::string& type) {
    return dnsSd.browse(
        type,
        [this](const FoundService& s) {
          std::lock_guard lock(mutex);
          found.push_back(s);
          changed.notify_all();
        },
        [this](const std::string& why) {
          std::lock_guard lock(mutex);
          unreachable.push_back(why);
          changed.notify_all();
        });
  }
  template <class Predicate>
  bool waitFor(Predicate done, double seconds = 5) {
    // The predicate runs with the mutex held and must not lock it again. It is checked before the
    // first wait, so reports that have already come count; false means the time ran out.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(*this); });
  }
};

TEST(AvahiDnsSd, BrowseFindsOurAdvertisementWithItsTxtRecord) {
  if (!avahiReachable()) GTEST_SKIP() << "no Avahi daemon is reachable";
  auto dnsSd = makeAvahiDnsSd();
  // A type of its own keeps other services out of the results. The remainder keeps it within the
  // 15 characters DNS-SD allows: process 123456 gives _pomsyt3456._tcp.
  auto type = "_pomsyt" + std::to_string(::getpid() % 10000) + "._tcp";
  auto name = "Pomsy test " + uniqueSuffix();
  // The flag entry checks that a key with an empty value survives the round trip.
  TxtRecord txt{{"id", "0123456789abcdef"}, {"v", "1"}, {"flag", ""}};
  auto advert = dnsSd->advertise(name, type, 52799, txt);
  // A second advertisement under the same name is renamed rather than lost.
  auto twin = dnsSd->advertise(name, type, 52798, {{"id", "twin"}});
  Seen seen;
  auto browse = seen.start(*dnsSd, type);
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.found.size() >= 2; })) << "our services were not found";
  // The browse is still running, so the lists are read under the lock. Being declared last, the
  // lock is released before the browse is destroyed.
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.unreachable.empty());
  bool sawOriginal = false, sawTwin = false;
  for (const auto& s : seen.found) {
    EXPECT_EQ(s.type, type);
    if (s.name == name) {
      sawOriginal = true;
      EXPECT_EQ(s.txt, txt);
    } else if (s.name.rfind(name, 0) == 0) {
      // The exact name was ruled out above, so a name that merely begins with it is the renamed
      // twin.
      sawTwin = true;
      EXPECT_EQ(s.txt, (TxtRecord{{"id", "twin"}}));
    }
  }
  EXPECT_TRUE(sawOriginal);
  EXPECT_TRUE(sawTwin);
}

TEST(AvahiDnsSd, WithoutTheDaemonAdvertisingWaitsAndBrowsingReportsUnreachable) {
  if (avahiReachable()) GTEST_SKIP() << "an Avahi daemon is running";
  auto dnsSd = makeAvahiDnsSd();
  auto advert = dnsSd->advertise("Pomsy test", "_quenhome._tcp", 52700, {{"id", "x"}});
  Seen seen;
  auto browse = seen.start(*dnsSd, "_quenhome._tcp");
  // One second is enough only if the failure is reported promptly rather than after a long wait.
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return !s.unreachable.empty(); }, 1.0));
  EXPECT_TRUE(seen.found.empty());
  EXPECT_EQ(seen.unreachable.size(), 1u);
}

// The Avahi daemon stops while we publish, and starts again: the watch is told both, and the
// advertisement is published again without anyone asking.
TEST(AvahiDnsSd, TellsWhenTheDaemonGoesAndComesBackAndPublishesAgain) {
  test::PrivateAvahi avahi;
  if (!avahi.available()) GTEST_SKIP() << avahi.whyNot();
  auto dnsSd = makeAvahiDnsSd();
  std::mutex mutex;
  std::condition_variable changed;
  int gone = 0, back = 0;
  // Makes a callback that counts in the caller's own variable, not in a copy. The counters are
  // declared before the watch, so they outlive it.
  auto count = [&](int& which) {
    return [&] {
      std::lock_guard lock(mutex);
      ++which;
      changed.notify_all();
    };
  };
  auto watch = dnsSd->watchAvailability(count(back), count(gone));
  int gone0 = 0, back0 = 0;  // counted from when our advertisement was first seen
  // Takes totals since the baseline and needs both to match exactly. With gone0 0 and back0 1,
  // waitCounts(2, 1) waits for gone 2 and back 2.
  auto waitCounts = [&](int g, int b) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return gone == gone0 + g && back == back0 + b; });
  };
  auto type = "_pomsyw" + std::to_string(::getpid() % 10000) + "._tcp";
  auto advert = dnsSd->advertise("Pomsy watch", type, 52797, {{"id", "feedface00000000"}});
  // Each call browses afresh into a new Seen, so a service found before a restart can't pass for
  // one published after it.
  auto foundOurs = [&] {
    Seen seen;
    auto browse = seen.start(*dnsSd, type);
    return seen.waitFor([](Seen& s) { return !s.found.empty(); }, 10);
  };
  ASSERT_TRUE(foundOurs());
  {
    // The reports made while starting up are taken as the baseline, so the test needn't assume how
    // many there were.
    std::lock_guard lock(mutex);
    gone0 = gone;
    back0 = back;
  }

  avahi.stop();
  ASSERT_TRUE(waitCounts(1, 0)) << "gone " << gone << ", back " << back;
  Seen meanwhile;  // a browse while it is away is told so
  auto browse = meanwhile.start(*dnsSd, type);
  EXPECT_TRUE(meanwhile.waitFor([](Seen& s) { return !s.unreachable.empty(); }));
  browse.reset();

  ASSERT_TRUE(avahi.start()) << avahi.log();
  ASSERT_TRUE(waitCounts(1, 1)) << "gone " << gone << ", back " << back;
  EXPECT_TRUE(foundOurs()) << "not published again";

  // Twice, to be sure the client does not give up after one return.
  avahi.stop();
  // The counts run on from the first round: a second loss, still one return.
  ASSERT_TRUE(waitCounts(2, 1));
  ASSERT_TRUE(avahi.start());
  ASSERT_TRUE(waitCounts(2, 2));
  EXPECT_TRUE(foundOurs());
}

TEST(NullDnsSd, DoesNothing) {
  auto dnsSd = makeNullDnsSd();
  auto advert = dnsSd->advertise("x", "_quenhome._tcp", 1, {});
  auto browse = dnsSd->browse("_quenhome._tcp", [](const FoundService&) { FAIL(); }, [](const std::string&) { FAIL(); });
  // The handles are real objects although they do nothing, so a caller can hold them as usual.
  EXPECT_NE(advert, nullptr);
  EXPECT_NE(browse, nullptr);
}

}  // namespace
}  // namespace quen::platform

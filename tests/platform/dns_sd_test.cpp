#include "platform/dns_sd.hpp"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

namespace quen::platform {
namespace {

// Whether an Avahi daemon answers right now (a client that does not wait for it).
bool avahiReachable() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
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
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(*this); });
  }
};

TEST(AvahiDnsSd, BrowseFindsOurAdvertisementWithItsTxtRecord) {
  if (!avahiReachable()) GTEST_SKIP() << "no Avahi daemon is reachable";
  auto dnsSd = makeAvahiDnsSd();
  auto type = "_pomsyt" + std::to_string(::getpid() % 10000) + "._tcp";
  auto name = "Pomsy test " + uniqueSuffix();
  TxtRecord txt{{"id", "0123456789abcdef"}, {"v", "1"}, {"flag", ""}};
  auto advert = dnsSd->advertise(name, type, 52799, txt);
  // A second advertisement under the same name is renamed rather than lost.
  auto twin = dnsSd->advertise(name, type, 52798, {{"id", "twin"}});
  Seen seen;
  auto browse = seen.start(*dnsSd, type);
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.found.size() >= 2; })) << "our services were not found";
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.unreachable.empty());
  bool sawOriginal = false, sawTwin = false;
  for (const auto& s : seen.found) {
    EXPECT_EQ(s.type, type);
    if (s.name == name) {
      sawOriginal = true;
      EXPECT_EQ(s.txt, txt);
    } else if (s.name.rfind(name, 0) == 0) {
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
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return !s.unreachable.empty(); }, 1.0));
  EXPECT_TRUE(seen.found.empty());
  EXPECT_EQ(seen.unreachable.size(), 1u);
}

TEST(NullDnsSd, DoesNothing) {
  auto dnsSd = makeNullDnsSd();
  auto advert = dnsSd->advertise("x", "_quenhome._tcp", 1, {});
  auto browse = dnsSd->browse("_quenhome._tcp", [](const FoundService&) { FAIL(); }, [](const std::string&) { FAIL(); });
  EXPECT_NE(advert, nullptr);
  EXPECT_NE(browse, nullptr);
}

}  // namespace
}  // namespace quen::platform

// DNS-SD through the Avahi daemon. One threaded poll serves an instance; every Avahi object is
// touched only with the poll's lock held (on the poll's own thread the lock is already held).
// The client is made with AVAHI_CLIENT_NO_FAIL, so without the daemon it waits for it; when the
// daemon goes away the client is made anew and everything is published and browsed again.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "platform/dns_sd.hpp"

namespace quen::platform {

namespace {

constexpr unsigned reconnectDelayMs = 5000;   // retry when D-Bus itself cannot be reached
// Bounds the loop in publish() when one name after another is already taken on this computer.
constexpr int maxLocalRenames = 50;

struct Core;

// Owned by its AvahiAdvertisement, while Core::adverts and Avahi's group callback hold its bare
// address. It must therefore stay in place until withdraw() has removed both.
struct AdvertState {
  Core* core = nullptr;
  std::string name;  // the name in use (after collisions)
  std::string type;
  std::uint16_t port = 0;
  TxtRecord txt;
  AvahiEntryGroup* group = nullptr;
};

// Shared between the AvahiBrowse handle and Core::browses. Avahi's callbacks get the bare address,
// and those that call user code take a shared pointer first, because that code may destroy the
// handle.
struct BrowseState : std::enable_shared_from_this<BrowseState> {
  Core* core = nullptr;
  std::string type;
  std::function<void(const FoundService&)> onFound;
  std::function<void(const std::string&)> onUnreachable;
  AvahiServiceBrowser* browser = nullptr;
  // Resolvers still waiting for an answer. onResolve takes out each one it frees, so stopBrowse()
  // frees just the rest.
  std::set<AvahiServiceResolver*> resolvers;
  AvahiTimeout* pendingReport = nullptr;
  bool cancelled = false;
  bool reportedUnreachable = false;
};

std::string daemonUnreachableText(int error) {
  std::string why = "the Avahi service can't be reached";
  if (error != AVAHI_OK) why += std::string(" (") + avahi_strerror(error) + ")";
  return why;
}

struct WatchState {
  std::function<void()> onBack;
  std::function<void()> onGone;
};

// Holds the Avahi client and the lists of what must be restored whenever the daemon returns. State
// changes arrive in onClient, which publishes, browses and tells the watches. The poll's lock
// guards every field that changes after construction except pollThread.
struct Core : std::enable_shared_from_this<Core> {
  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiClient* client = nullptr;
  AvahiClientState state = AVAHI_CLIENT_CONNECTING;
  AvahiTimeout* reconnect = nullptr;
  int lastError = AVAHI_OK;
  std::vector<AdvertState*> adverts;
  std::vector<std::shared_ptr<BrowseState>> browses;
  std::vector<std::shared_ptr<WatchState>> watches;
  // The service was seen unreachable (connecting, failed) since it last ran: its return is news.
  bool wasUnreachable = false;
  // Atomic because PollLock reads it before it holds the lock. Until notePollThread has run it is
  // the default id, which equals no running thread's, so callers take the lock as usual.
  std::atomic<std::thread::id> pollThread{};

  bool onPollThread() const { return pollThread.load() == std::this_thread::get_id(); }
  // Publishing needs a running server; browsing only a reachable one.
  bool running() const { return client && state == AVAHI_CLIENT_S_RUNNING; }
  bool reachable() const {
    return client && (state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
                      state == AVAHI_CLIENT_S_COLLISION);
  }

  Core() {
    poll = avahi_threaded_poll_new();
    if (!poll) return;
    api = avahi_threaded_poll_get(poll);
    // The first thing the poll's thread does is note who it is.
    timeval now{};
    api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &Core::notePollThread, this);
    // No lock is needed before the poll's thread starts. No shared_ptr owns the Core yet either,
    // so callbacks made during this call use weak_from_this().lock(), which yields null where
    // shared_from_this() would throw.
    connect();
    avahi_threaded_poll_start(poll);
  }

  ~Core() {
    if (!poll) return;
    if (onPollThread()) {
      // Cannot join our own thread: let it end and leave its memory (only when the last user
      // drops the instance from inside one of its own callbacks).
      avahi_threaded_poll_quit(poll);
      return;
    }
    // Waits for the poll's thread to end, so the caller must not hold the lock. The timer and the
    // client are registered with the poll and have to go before it.
    avahi_threaded_poll_stop(poll);
    if (reconnect) api->timeout_free(reconnect);
    if (client) avahi_client_free(client);
    avahi_threaded_poll_free(poll);
  }

  static void notePollThread(AvahiTimeout* t, void* user) {
    auto* core = static_cast<Core*>(user);
    core->pollThread = std::this_thread::get_id();
    core->api->timeout_free(t);
  }

  // ---- the client

  void connect() {
    int error = AVAHI_OK;
    state = AVAHI_CLIENT_CONNECTING;
    AvahiClient* made = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &Core::onClient, this, &error);
    if (made) {
      client = made;
      return;
    }
    // Without D-Bus not even waiting is possible: try again a little later. (A callback made
    // during the failed attempt may have noted the client that was then thrown away.)
    client = nullptr;
    lastError = error;
    state = AVAHI_CLIENT_FAILURE;
    // No onGone is sent from here: during construction nobody watches yet, and on a later attempt
    // the failure that led to the reconnect has already been reported.
    wasUnreachable = true;
    scheduleReconnect(reconnectDelayMs);
  }

  void scheduleReconnect(unsigned delayMs) {
    timeval when{};
    avahi_elapse_time(&when, delayMs, 0);
    // One timer serves all retries; a further request moves its deadline instead of adding a
    // second.
    if (reconnect) api->timeout_update(reconnect, &when);
    else reconnect = api->timeout_new(api, &when, &Core::onReconnect, this);
  }

  static void onReconnect(AvahiTimeout*, void* user) {
    auto* core = static_cast<Core*>(user);
    // connect() can run user callbacks that drop the last handle. This reference keeps the Core
    // alive until it returns.
    auto keep = core->shared_from_this();
    core->api->timeout_free(core->reconnect);
    core->reconnect = nullptr;
    // onClient only schedules this step, so the failed client is freed outside its own callback.
    // By then the group, browser and resolver pointers into it have been cleared.
    if (core->client) {
      avahi_client_free(core->client);  // also frees its groups, browsers and resolvers
      core->client = nullptr;
    }
    core->connect();
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* user) {
    auto* core = static_cast<Core*>(user);
    if (!core->client) core->client = c;  // called from inside avahi_client_new
    core->state = state;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING: {
        for (auto* advert : std::vector(core->adverts)) core->publish(*advert);
        // Browsers started while the daemon was still registering carry on, as startBrowser()
        // leaves an existing one alone.
        for (auto& browse : std::vector(core->browses)) core->startBrowser(*browse);
        // Clearing the flag while reading it gives one onBack per return. If the service was never
        // seen unreachable, the first run is no news.
        if (std::exchange(core->wasUnreachable, false)) {
          auto keep = core->weak_from_this().lock();
          // Walks a copy because a callback may add or drop watches. The copy also keeps a
          // function alive while it destroys its own watch.
          for (auto& watch : std::vector(core->watches))
            if (watch->onBack) watch->onBack();
        }
        break;
      }
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon renames its host or starts over: withdraw, publish again once it runs.
        for (auto* advert : core->adverts)
          if (advert->group) avahi_entry_group_reset(advert->group);
        for (auto& browse : std::vector(core->browses)) core->startBrowser(*browse);
        break;
      case AVAHI_CLIENT_CONNECTING: {
        // The daemon left (or has not come yet): the client waits for it and publishes again.
        bool news = !std::exchange(core->wasUnreachable, true);
        core->reportUnreachableToAll(AVAHI_OK);
        if (news) core->reportGone();
        break;
      }
      case AVAHI_CLIENT_FAILURE: {
        // The old flag tells whether this is news: a failure after a connecting state, or after
        // another failure, finds it true and sends no second onGone.
        bool news = !std::exchange(core->wasUnreachable, true);
        int error = avahi_client_errno(c);
        core->lastError = error;
        // Everything the client owned goes with it.
        for (auto* advert : core->adverts) advert->group = nullptr;
        for (auto& browse : core->browses) {
          // With null pointers, stopBrowse() frees nothing twice and startBrowser() makes a fresh
          // browser on the next client.
          browse->browser = nullptr;
          browse->resolvers.clear();
        }
        // After a disconnect a new client is made at once, since it can wait for the daemon by
        // itself. Other errors wait 5000 ms so that a lasting one does not cause a tight loop.
        core->scheduleReconnect(error == AVAHI_ERR_DISCONNECTED ? 0 : reconnectDelayMs);
        core->reportUnreachableToAll(error);
        if (news) core->reportGone();
        break;
      }
    }
  }

  void reportGone() {
    auto keep = weak_from_this().lock();
    for (auto& watch : std::vector(watches))
      if (watch->onGone) watch->onGone();
  }

  // ---- publishing

  void publish(AdvertState& advert) {
    // Nothing is lost by returning here: the advert is in adverts, and onClient publishes it once
    // the server runs.
    if (!running()) return;
    if (!advert.group) {
      advert.group = avahi_entry_group_new(client, &Core::onGroup, &advert);
      if (!advert.group) return;
    }
    // Publishing can happen again for the same group, after a rename or a restart; old entries
    // must go first or the service would be added twice.
    if (!avahi_entry_group_is_empty(advert.group)) avahi_entry_group_reset(advert.group);
    AvahiStringList* txt = nullptr;
    // Each call puts its pair at the front of the list, hence the backward walk: for a, b it adds
    // b, then a before it, giving a, b.
    for (auto it = advert.txt.rbegin(); it != advert.txt.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    for (int attempt = 0; attempt < maxLocalRenames; ++attempt) {
      int result = avahi_entry_group_add_service_strlst(advert.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AvahiPublishFlags(0), advert.name.c_str(),
                                                        advert.type.c_str(), nullptr, nullptr, advert.port, txt);
      // This result means the name is already in use on this computer. A clash with another
      // computer shows up only later, in onGroup.
      if (result == AVAHI_ERR_COLLISION) {
        rename(advert);
        continue;
      }
      if (result == AVAHI_OK) avahi_entry_group_commit(advert.group);
      break;
    }
    avahi_string_list_free(txt);
  }

  static void rename(AdvertState& advert) {
    char* next = avahi_alternative_service_name(advert.name.c_str());
    if (next) {
      // The new name is kept in the advert, so publishing after a reconnect starts from it rather
      // than from the name first asked for.
      advert.name = next;
      avahi_free(next);
    }
  }

  static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user) {
    auto* advert = static_cast<AdvertState*>(user);
    // Avahi can report a state from inside avahi_entry_group_new, before publish() has stored the
    // pointer; such a call is ignored.
    if (advert->group != group) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another computer uses the name: take the next one ("Name #2") and publish again.
      rename(*advert);
      avahi_entry_group_reset(group);
      advert->core->publish(*advert);
    }
  }

  // Needs the poll's lock. Once the group is freed and the address is out of adverts, the owner
  // may delete the state.
  void withdraw(AdvertState& advert) {
    if (advert.group) avahi_entry_group_free(advert.group);
    advert.group = nullptr;
    adverts.erase(std::remove(adverts.begin(), adverts.end(), &advert), adverts.end());
  }

  // ---- browsing

  void startBrowser(BrowseState& browse) {
    // Makes the call repeatable: onClient runs it for every browse on each usable state, and only
    // those without a browser get one.
    if (!reachable() || browse.browser || browse.cancelled) return;
    browse.browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browse.type.c_str(),
                                               nullptr, AvahiLookupFlags(0), &Core::onBrowse, &browse);
  }

  static void onBrowse(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user) {
    auto* browse = static_cast<BrowseState*>(user);
    if (browse->cancelled || browse->browser != b || event != AVAHI_BROWSER_NEW) return;
    // Other events (removals, failures) change nothing: whoever browses decides on its own deadline.
    auto* resolver = avahi_service_resolver_new(browse->core->client, interface, protocol, name, type, domain,
                                                AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Core::onResolve, browse);
    // A service seen on several interfaces or protocols gets a resolver for each, so onFound can
    // run more than once for the same name.
    if (resolver) browse->resolvers.insert(resolver);
  }

  static void onResolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                        const char* name, const char* type, const char*, const char*, const AvahiAddress*,
                        uint16_t, AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
    auto* browse = static_cast<BrowseState*>(user);
    FoundService found;
    bool ok = event == AVAHI_RESOLVER_FOUND;
    if (ok) {
      found.name = name ? name : "";
      found.type = type ? type : "";
      for (auto* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) != 0) continue;
        // An entry without "=" has no value and is stored with an empty one, just like "key=".
        found.txt.emplace_back(key ? key : "", value ? value : "");
        avahi_free(key);
        avahi_free(value);
      }
      // The record's order as published.
      std::reverse(found.txt.begin(), found.txt.end());
    }
    // Comes before onFound, because a callback that destroys the browse makes stopBrowse() free
    // everything left in the set, and r would be freed twice. The strings were copied into found
    // above, as they may go with the resolver.
    browse->resolvers.erase(r);
    avahi_service_resolver_free(r);
    if (!ok || browse->cancelled) return;
    auto keep = browse->shared_from_this();
    auto keepCore = browse->core->shared_from_this();
    if (browse->onFound) browse->onFound(found);
  }

  void reportUnreachableToAll(int error) {
    if (browses.empty()) return;
    auto keep = weak_from_this().lock();
    for (auto& browse : std::vector(browses)) reportUnreachable(*browse, error);
  }

  static void reportUnreachable(BrowseState& browse, int error) {
    if (browse.cancelled || browse.reportedUnreachable) return;
    // Set before the call and not cleared afterwards, so a browse reports at most once even if the
    // daemon comes and goes.
    browse.reportedUnreachable = true;
    auto keep = browse.shared_from_this();
    if (browse.onUnreachable) browse.onUnreachable(daemonUnreachableText(error));
  }

  static void onPendingReport(AvahiTimeout* t, void* user) {
    auto* browse = static_cast<BrowseState*>(user);
    auto* core = browse->core;
    core->api->timeout_free(t);
    browse->pendingReport = nullptr;
    // The daemon may have appeared since browse() set this timer. onClient has then started the
    // browser and there is nothing to report.
    if (!core->reachable()) reportUnreachable(*browse, core->lastError);
  }

  void stopBrowse(BrowseState& browse) {
    // Marks the state for loops that still hold it in a copied list: startBrowser() and
    // reportUnreachable() then skip it.
    browse.cancelled = true;
    if (browse.pendingReport) api->timeout_free(browse.pendingReport);
    browse.pendingReport = nullptr;
    for (auto* r : browse.resolvers) avahi_service_resolver_free(r);
    browse.resolvers.clear();
    if (browse.browser) avahi_service_browser_free(browse.browser);
    browse.browser = nullptr;
    // Drops the Core's reference only; the calling handle still holds its own, so browse stays
    // valid to the end.
    browses.erase(std::remove_if(browses.begin(), browses.end(), [&](const auto& b) { return b.get() == &browse; }),
                  browses.end());
  }
};

// Holds the poll's lock, unless this is the poll's own thread (which holds it already).
class PollLock {
 public:
  // The poll's lock must not be taken on its own thread, which already has it while callbacks run.
  // The decision is stored so that the destructor undoes just what was done here.
  explicit PollLock(Core& core) : core_(core), locked_(core.poll && !core.onPollThread()) {
    if (locked_) avahi_threaded_poll_lock(core_.poll);
  }
  ~PollLock() {
    if (locked_) avahi_threaded_poll_unlock(core_.poll);
  }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  Core& core_;
  bool locked_;
};

class AvahiAdvertisement final : public Advertisement {
 public:
  AvahiAdvertisement(std::shared_ptr<Core> core, std::unique_ptr<AdvertState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~AvahiAdvertisement() override {
    // The guard ends with this body, before core_ is released. If that was the last reference,
    // ~Core can join the poll's thread without this thread holding the lock.
    PollLock lock(*core_);
    core_->withdraw(*state_);
  }

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<AdvertState> state_;
};

class AvahiBrowse final : public Browse {
 public:
  AvahiBrowse(std::shared_ptr<Core> core, std::shared_ptr<BrowseState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~AvahiBrowse() override {
    // From another thread, taking the lock waits until the callback the poll is running has
    // returned.
    PollLock lock(*core_);
    core_->stopBrowse(*state_);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<BrowseState> state_;
};

class AvahiWatch final : public AvailabilityWatch {
 public:
  AvahiWatch(std::shared_ptr<Core> core, std::shared_ptr<WatchState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~AvahiWatch() override {
    // Without a poll, watchAvailability() never added the state to the list.
    if (!core_->poll) return;
    PollLock lock(*core_);
    std::erase(core_->watches, state_);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<WatchState> state_;
};

class AvahiDnsSd final : public DnsSd {
 public:
  std::unique_ptr<AvailabilityWatch> watchAvailability(std::function<void()> onBack,
                                                       std::function<void()> onGone) override {
    auto state = std::make_shared<WatchState>();
    state->onBack = std::move(onBack);
    state->onGone = std::move(onGone);
    if (core_->poll) {
      PollLock lock(*core_);
      core_->watches.push_back(state);
    }
    return std::make_unique<AvahiWatch>(core_, std::move(state));
  }

  AvahiDnsSd() : core_(std::make_shared<Core>()) {}

  std::unique_ptr<Advertisement> advertise(std::string name, std::string type, std::uint16_t port,
                                           TxtRecord txt) override {
    auto state = std::make_unique<AdvertState>();
    state->core = core_.get();
    state->name = std::move(name);
    state->type = std::move(type);
    state->port = port;
    state->txt = std::move(txt);
    if (core_->poll) {
      PollLock lock(*core_);
      // Moving the unique_ptr into the handle below leaves the state at the same address, so the
      // pointer stored here remains good.
      core_->adverts.push_back(state.get());
      core_->publish(*state);
    }
    return std::make_unique<AvahiAdvertisement>(core_, std::move(state));
  }

  std::unique_ptr<Browse> browse(std::string type, std::function<void(const FoundService&)> onFound,
                                 std::function<void(const std::string& why)> onUnreachable) override {
    auto state = std::make_shared<BrowseState>();
    state->core = core_.get();
    state->type = std::move(type);
    state->onFound = std::move(onFound);
    state->onUnreachable = std::move(onUnreachable);
    if (!core_->poll) {
      // No poll at all: nothing can be reached, and there is no thread to report from.
      std::thread([report = state->onUnreachable] {
        if (report) report(daemonUnreachableText(AVAHI_OK));
      }).detach();
      return std::make_unique<AvahiBrowse>(core_, state);
    }
    // Held until the handle has been built, so the poll's thread cannot run a callback for this
    // browse before then.
    PollLock lock(*core_);
    core_->browses.push_back(state);
    if (core_->reachable()) {
      core_->startBrowser(*state);
    } else {
      // Report from the poll's thread, never from inside the caller.
      timeval now{};
      // Kept in the state so that stopBrowse() can cancel the timer, whose callback would
      // otherwise use a freed state.
      state->pendingReport =
          core_->api->timeout_new(core_->api, avahi_elapse_time(&now, 0, 0), &Core::onPendingReport, state.get());
    }
    return std::make_unique<AvahiBrowse>(core_, state);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<DnsSd> makeAvahiDnsSd() { return std::make_shared<AvahiDnsSd>(); }

}  // namespace quen::platform

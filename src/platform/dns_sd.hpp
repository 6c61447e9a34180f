#pragma once
// DNS-SD advertising and browsing, behind a small interface so the core can be tested with fakes.
// The real implementation talks to the Avahi daemon; without the daemon it waits for it to appear.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quen::platform {

using TxtRecord = std::vector<std::pair<std::string, std::string>>;

// An advertisement stays published while this object lives; destroying it withdraws it.
class Advertisement {
 public:
  virtual ~Advertisement() = default;
};

struct FoundService {
  std::string name;
  std::string type;
  TxtRecord txt;
};

// A running browse; destroying it stops the browse and no callback runs afterwards.
class Browse {
 public:
  virtual ~Browse() = default;
};

// While this object lives, its owner is told when the mDNS service goes and when it comes (back);
// see DnsSd::watchAvailability.
class AvailabilityWatch {
 public:
  virtual ~AvailabilityWatch() = default;
};

class DnsSd {
 public:
  virtual ~DnsSd() = default;

  // Calls onGone, on a thread of the implementation, each time the mDNS service stops being
  // reachable after it was (the Avahi daemon stopped, or is restarting), and onBack each time it
  // becomes reachable after it was not (the daemon started after this process, or came back; what
  // was published is then published again). Either may be empty. Destroying the returned object
  // stops the calls. The default never calls (nothing to watch).
  virtual std::unique_ptr<AvailabilityWatch> watchAvailability(std::function<void()> onBack,
                                                               std::function<void()> onGone) {
    (void)onBack;
    (void)onGone;
    return std::make_unique<AvailabilityWatch>();
  }

  // Publishes the service now, or as soon as the mDNS service becomes reachable.
  // Never blocks and never throws for a missing daemon.
  virtual std::unique_ptr<Advertisement> advertise(std::string name, std::string type, std::uint16_t port,
                                                   TxtRecord txt) = 0;

  // Browses for services of a type. onFound runs for every resolved service (with its TXT record);
  // onUnreachable runs once if the mDNS service cannot be reached. Callbacks run on a thread of the
  // implementation, never under a lock of the caller.
  virtual std::unique_ptr<Browse> browse(std::string type, std::function<void(const FoundService&)> onFound,
                                         std::function<void(const std::string& why)> onUnreachable) = 0;
};

// The Avahi client. One instance may serve the whole process.
std::shared_ptr<DnsSd> makeAvahiDnsSd();

// Does nothing: for tests and for callers that must not touch the network.
std::shared_ptr<DnsSd> makeNullDnsSd();

}  // namespace quen::platform

#pragma once
// System activities that keep the computer awake. While an Activity object lives, the computer does
// not fall asleep when idle; destroying it ends the activity.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quen::platform {

enum class ActivityKind {
  idleSleepDisabled,  // only idle system sleep is prevented (the stay-awake switch)
  userInitiated,      // work the user asked for; also prevents idle system sleep (receiving)
};

// The token of a running activity. Ends the activity when destroyed.
class Activity {
 public:
  virtual ~Activity() = default;
  // Whether the system actually granted the activity (false when no sleep inhibitor is available).
  virtual bool held() const = 0;
};

class Activities {
 public:
  virtual ~Activities() = default;
  // Begins an activity. Never fails: when the system offers no way to stay awake the token holds
  // nothing (held() is false) and nothing is reported.
  virtual std::unique_ptr<Activity> begin(ActivityKind kind, std::string_view reason) = 0;
};

// systemd-logind's Inhibit on the system bus: what "sleep:idle", who "Pomsy Ferrow", mode "block".
// The lock is the file descriptor logind hands back; closing it ends the activity. Without a system
// bus or logind the call fails at once and the token holds nothing.
class LogindActivities final : public Activities {
 public:
  std::unique_ptr<Activity> begin(ActivityKind kind, std::string_view reason) override;
};

// Records what the code under test begins and ends.
class FakeActivities final : public Activities {
 public:
  struct Event {
    bool begin;  // true: begun, false: ended
    ActivityKind kind;
    std::string reason;
    bool operator==(const Event&) const = default;
  };
  std::unique_ptr<Activity> begin(ActivityKind kind, std::string_view reason) override;

  // While false, begin() hands out tokens that hold nothing (as without logind) and records
  // nothing but the attempt.
  void setGranting(bool granting);
  int refused() const;

  std::vector<Event> events() const;
  // Activities begun and not yet ended.
  int running() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Event> events;
    int running = 0;
    bool granting = true;
    int refused = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

std::shared_ptr<Activities> makeSystemActivities();

}  // namespace quen::platform

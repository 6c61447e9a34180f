/*
 * Turns a request to stay awake into an object whose lifetime is the request. The logind side
 * makes one D-Bus call, keeps a descriptor from the reply and closes it on destruction. The fake
 * side records begin and end events in a state that the factory and its tokens share under one
 * mutex. A refused or failed request still yields a token, one whose held() is false.
 */
#include "platform/activity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/sd_bus.hpp"
#include "texts.hpp"

namespace quen::platform {

namespace {

class InhibitorLock final : public Activity {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() override {
    if (fd_ >= 0) ::close(fd_);
  }
  InhibitorLock(const InhibitorLock&) = delete;
  InhibitorLock& operator=(const InhibitorLock&) = delete;
  bool held() const override { return fd_ >= 0; }

 private:
  int fd_;
};

// Asks logind for an idle-sleep inhibitor; -1 when there is none to be had.
int inhibit(std::string_view reason) {
  // The bus connection lives only as long as this call. The inhibitor hangs on the descriptor
  // logind returns, not on the connection.
  auto system = bus::openSystem();
  if (!system) return -1;
  bus::MessagePtr call;
  {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(system.get(), &m, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit") < 0)
      return -1;
    call.reset(m);
  }
  std::string who(texts::appName);
  // A string_view need not end in a NUL byte, which the "s" arguments below require.
  std::string why(reason);
  if (sd_bus_message_append(call.get(), "ssss", "sleep:idle", who.c_str(), why.c_str(), "block") < 0) return -1;
  bus::Error error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(system.get(), call.get(), bus::callTimeoutUsec, &error.value, &reply) < 0) return -1;
  // Owning the reply before reading it frees it on each return below, and keeps its descriptor
  // open until the copy is made.
  bus::MessagePtr replyOwner(reply);
  int fd = -1;
  if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) return -1;
  // The descriptor belongs to the message: keep our own copy.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

std::unique_ptr<Activity> LogindActivities::begin(ActivityKind, std::string_view reason) {
  // Both kinds keep the computer from sleeping when idle; logind has no separate user-initiated mode.
  return std::make_unique<InhibitorLock>(inhibit(reason));
}

// ---- fake

namespace {

class FakeActivity final : public Activity {
 public:
  FakeActivity(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
  ~FakeActivity() override { onEnd_(); }
  bool held() const override { return true; }

 private:
  std::function<void()> onEnd_;
};

}  // namespace

namespace {
class NothingHeld final : public Activity {
 public:
  bool held() const override { return false; }
};
}  // namespace

void FakeActivities::setGranting(bool granting) {
  std::lock_guard lock(shared_->mutex);
  shared_->granting = granting;
}

int FakeActivities::refused() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->refused;
}

std::unique_ptr<Activity> FakeActivities::begin(ActivityKind kind, std::string_view reason) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->granting) {
      // A refused attempt gets a token without an end callback, so running is lowered only for
      // activities that raised it.
      ++shared_->refused;
      return std::make_unique<NothingHeld>();
    }
    shared_->events.push_back({true, kind, std::string(reason)});
    ++shared_->running;
  }
  // The callback holds the shared state rather than this, so a token may end after its
  // FakeActivities is gone. It takes the mutex itself when the token is destroyed.
  return std::make_unique<FakeActivity>([shared = shared_, kind, reason = std::string(reason)] {
    std::lock_guard lock(shared->mutex);
    shared->events.push_back({false, kind, reason});
    --shared->running;
  });
}

std::vector<FakeActivities::Event> FakeActivities::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

int FakeActivities::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

std::shared_ptr<Activities> makeSystemActivities() { return std::make_shared<LogindActivities>(); }

}  // namespace quen::platform

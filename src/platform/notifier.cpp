/*
 * Sends each desktop notification as a one-way D-Bus call, and also provides a mutex-guarded
 * recorder with the same interface.
 */
#include "platform/notifier.hpp"

#include <string>

#include "platform/sd_bus.hpp"
#include "texts.hpp"

namespace quen::platform {

void DbusNotifier::notify(std::string_view title, std::string_view body) {
  auto session = bus::openSession();
  if (!session) return;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(session.get(), &m, "org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     "Notify") < 0)
    return;
  bus::MessagePtr call(m);
  // D-Bus strings must be null-terminated, which a string_view does not promise, hence the copies.
  // In the append call, the two zeros after the body are the element counts of the empty actions
  // and hints, and -1 leaves the expiry to the server.
  std::string app(texts::appName), summary(title), text(body);
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
  if (sd_bus_message_append(call.get(), "susssasa{sv}i", app.c_str(), 0u, "", summary.c_str(), text.c_str(), 0, 0,
                            -1) < 0)
    return;
  // Nobody waits for the answer: the notification is sent and the connection flushed and closed.
  sd_bus_message_set_expect_reply(call.get(), 0);
  // The result is ignored, so a failed send stays silent.
  sd_bus_send(session.get(), call.get(), nullptr);
}

void FakeNotifier::requestPermission() {
  std::lock_guard lock(mutex_);
  ++permissionRequests_;
}

void FakeNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  posted_.emplace_back(std::string(title), std::string(body));
}

// Returns a copy made under the lock, so a caller can walk it while other threads post.
std::vector<std::pair<std::string, std::string>> FakeNotifier::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

int FakeNotifier::permissionRequests() const {
  std::lock_guard lock(mutex_);
  return permissionRequests_;
}

std::shared_ptr<Notifier> makeSystemNotifier() { return std::make_shared<DbusNotifier>(); }

}  // namespace quen::platform

#pragma once
// User notifications.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quen::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks for permission to post notifications; the answer is not reported.
  virtual void requestPermission() = 0;
  // Posts a notification now. Never fails visibly: without a notification service nothing is shown.
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// org.freedesktop.Notifications on the session bus. Sends without waiting for the answer; without
// a session bus nothing happens.
class DbusNotifier final : public Notifier {
 public:
  void requestPermission() override {}
  void notify(std::string_view title, std::string_view body) override;
};

// Records what was posted.
class FakeNotifier final : public Notifier {
 public:
  void requestPermission() override;
  void notify(std::string_view title, std::string_view body) override;

  std::vector<std::pair<std::string, std::string>> posted() const;
  int permissionRequests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> posted_;
  int permissionRequests_ = 0;
};

std::shared_ptr<Notifier> makeSystemNotifier();

}  // namespace quen::platform

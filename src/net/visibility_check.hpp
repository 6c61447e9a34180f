#pragma once
// Finds out whether phones on this network can see this computer: browses for our own service type
// and looks for our own advertisement, recognised by the id in its TXT record.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dns_sd.hpp"
#include "platform/main_loop.hpp"

namespace quen {

class VisibilityCheck {
 public:
  enum class Result {
    visible,  // our own advertisement was seen
    blocked,  // the mDNS service (the Avahi service) cannot be reached: no phone can find us
    notSeen,  // nothing conclusive before the time limit
  };

  inline static constexpr std::string_view serviceType = "_quenhome._tcp";

  VisibilityCheck(std::shared_ptr<platform::DnsSd> dnsSd, std::shared_ptr<MainLoop> mainLoop);
  ~VisibilityCheck();
  VisibilityCheck(const VisibilityCheck&) = delete;
  VisibilityCheck& operator=(const VisibilityCheck&) = delete;

  // Starts a check and returns at once (call it on the main loop). The completion runs on the main
  // loop at most once: exactly once unless a newer check or the end of this object comes first.
  // A newer check replaces an earlier one that has not reported yet; the earlier one then stays
  // silent, so a stale notSeen can never overwrite a newer answer.
  void check(std::string id, double timeoutSeconds, std::function<void(Result)> completion);

  // Where the user changes whether this app may use the local network. This system has no such
  // per-app setting, so there is none (the banner offers no settings button).
  static std::optional<std::string> settingsURL();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::string_view toString(VisibilityCheck::Result result);

}  // namespace quen

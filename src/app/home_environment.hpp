#pragma once
// Everything the home model takes from the system, in one record, so that tests can hand it fakes
// and their own folders, clock and port.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/activity.hpp"
#include "platform/dns_sd.hpp"
#include "platform/http_client.hpp"
#include "platform/login_item.hpp"
#include "platform/main_loop.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/power.hpp"
#include "platform/settings.hpp"
#include "receiver/link_receiver.hpp"
#include "update/install.hpp"

namespace quen {

struct HomeEnvironment {
  // The main loop: the model's thread, its timers and every hand-over from other threads.
  std::shared_ptr<MainLoop> mainLoop;

  std::shared_ptr<platform::SettingsStore> settings;
  std::shared_ptr<platform::PowerSource> power;
  std::shared_ptr<platform::Activities> activities;
  std::shared_ptr<platform::LoginItem> loginItem;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::DnsSd> dnsSd;
  // The update check's HTTP client; none: the updater's own default.
  std::shared_ptr<platform::HttpClient> http;

  // The user's home directory (the default backup folder lies in it).
  std::filesystem::path homeDirectory;
  // The user's configuration folder (where user-dirs.dirs names the Pictures folder).
  std::filesystem::path configDirectory;
  // The application-support directory: "QUEN Home" (phones.json) and the identity live below it.
  std::filesystem::path dataDirectory;

  // The computer's user-visible name; none when the system gives none.
  std::function<std::optional<std::string>()> computerName;
  // The computer's usable IPv4 addresses, in the system's order.
  std::function<std::vector<std::string>()> localAddresses;
  // The current time in seconds since 1970.
  std::function<double()> now;
  // The local short time of day of a moment (seconds since 1970), as shown before activity lines.
  std::function<std::string(double)> timeOfDay;
  // The app's version text ("" when unknown).
  std::string version;
  // How the app was started, so that an update starts the new version the same way.
  update::LaunchMode launch;
  // Where the app's program is installed: a self-updating app (a folder with bundle.json) installs
  // its own updates; any other (the package manager's, under /usr) only says how to get them.
  update::RunningInstall install;
  // The app's program file; when a package upgrade replaces it under the running app, the model
  // says that a restart finishes the update. Empty: not watched.
  std::filesystem::path program;

  // Where the receiver listens first (none: a port the system chooses), and its options.
  std::optional<std::uint16_t> port = LinkReceiver::defaultPort;
  LinkReceiver::Options receiverOptions;
};

// The real system: the user's settings file, /sys power supplies, logind, the autostart entry,
// desktop notifications, xdg-open, Avahi, the XDG folders, the system clock and local time.
HomeEnvironment systemEnvironment(std::shared_ptr<MainLoop> mainLoop);

// The moment's time of day in the local time zone, in the short form of the locale the
// environment names for times (LC_ALL, LC_TIME, LANG): "9:41 PM" under en_US; "%H:%M" under C.
std::string localTimeOfDay(double secondsSince1970);

}  // namespace quen

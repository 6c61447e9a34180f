#include "app/home_environment.hpp"

#include <chrono>
#include <ctime>

#include "platform/app_info.hpp"
#include "platform/host_name.hpp"
#include "platform/network_addresses.hpp"
#include "platform/paths.hpp"

namespace quen {

std::string localTimeOfDay(double secondsSince1970) {
  auto seconds = static_cast<std::time_t>(secondsSince1970);
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return "--:--";
  char text[16];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

HomeEnvironment systemEnvironment(std::shared_ptr<MainLoop> mainLoop) {
  HomeEnvironment env;
  env.mainLoop = std::move(mainLoop);
  env.settings = platform::userSettings();
  env.power = platform::makeSystemPowerSource();
  env.activities = platform::makeSystemActivities();
  env.loginItem = platform::makeSystemLoginItem();
  env.notifier = platform::makeSystemNotifier();
  env.opener = platform::makeSystemOpener();
  env.dnsSd = platform::makeAvahiDnsSd();
  env.homeDirectory = platform::homeDirectory();
  env.configDirectory = platform::configDirectory();
  env.dataDirectory = platform::dataDirectory();
  env.computerName = [] { return platform::computerName(); };
  env.localAddresses = [] { return platform::localAddresses(); };
  env.now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  env.timeOfDay = localTimeOfDay;
  env.version = platform::version();
  env.install = update::runningInstall();
  {
    std::error_code error;
    env.program = std::filesystem::read_symlink("/proc/self/exe", error);
  }
  env.http = platform::makeCurlHttpClient({.allowLoopbackHttp = platform::allowsLoopbackHttp()});
  return env;
}

}  // namespace quen

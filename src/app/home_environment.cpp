#include "app/home_environment.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/app_info.hpp"
#include "platform/host_name.hpp"
#include "platform/network_addresses.hpp"
#include "platform/paths.hpp"

namespace quen {

namespace {

// The locale that formats times: LC_ALL, else LC_TIME, else LANG, without its encoding ("en_US"
// of "en_US.UTF-8"); "" for none or the C locale.
std::string timeLocale() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string locale = value;
    locale = locale.substr(0, locale.find_first_of(".@"));
    return locale == "C" || locale == "POSIX" ? "" : locale;
  }
  return "";
}

}  // namespace

std::string localTimeOfDay(double secondsSince1970) {
  auto seconds = static_cast<std::time_t>(secondsSince1970);
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return "--:--";
  auto locale = timeLocale();
  if (!locale.empty()) {
    // The locale's short time (9:41 PM in English, 21:41 in German). ICU formats the local wall
    // clock as if it were UTC, so the time zone is the C library's, as it is for "%H:%M".
    thread_local std::string formatLocale;
    thread_local std::unique_ptr<icu::DateFormat> format;
    if (!format || formatLocale != locale) {
      format.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale(locale.c_str())));
      if (format) format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
      formatLocale = locale;
    }
    if (format) {
      std::tm wall = local;
      auto asUtc = static_cast<double>(::timegm(&wall)) * 1000.0;
      icu::UnicodeString text;
      format->format(asUtc, text);
      std::string out;
      text.toUTF8String(out);
      if (!out.empty()) return out;
    }
  }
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

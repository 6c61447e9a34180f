#pragma once
// Keeps the app current: reads the update feed, decides whether the announced version is newer than
// the running one, and reports the outcome as one State value.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/main_loop.hpp"
#include "platform/settings.hpp"
#include "update/install.hpp"
#include "update/swap.hpp"

namespace quen {

class Updater {
 public:
  // What a check hands to the installer.
  struct Update {
    std::string version;
    std::int64_t build = 0;
    std::string notes;
    std::string url;
    std::string sha256;  // lower case
    std::int64_t size = 0;
    std::string signature;  // Base64 of the release key's signature of the archive ("" when the feed has none)
    bool operator==(const Update&) const = default;
  };

  struct State {
    enum class Kind { idle, checking, upToDate, available, downloading, installing, failed };
    Kind kind = Kind::idle;
    double date = 0;               // upToDate: when the answer came (seconds since 1970)
    std::optional<Update> update;  // available, downloading, installing; failed while installing
    double fraction = 0;           // downloading: 0.0 to 1.0
    std::string text;              // failed: the message shown to the user

    static State idle() { return State(); }
    static State checking() { return make(Kind::checking); }
    static State upToDate(double date) {
      State s = make(Kind::upToDate);
      s.date = date;
      return s;
    }
    static State available(Update u) { return make(Kind::available, std::move(u)); }
    static State downloading(Update u, double fraction) {
      State s = make(Kind::downloading, std::move(u));
      s.fraction = fraction;
      return s;
    }
    static State installing(Update u) { return make(Kind::installing, std::move(u)); }
    static State failed(std::string text, std::optional<Update> u = std::nullopt) {
      State s = make(Kind::failed, std::move(u));
      s.text = std::move(text);
      return s;
    }
    // Same case and equal payloads of that case.
    bool operator==(const State& other) const;

   private:
    static State make(Kind kind, std::optional<Update> u = std::nullopt) {
      State s;
      s.kind = kind;
      s.update = std::move(u);
      return s;
    }
  };

  // What the updater needs from the app. Missing pieces get the system's defaults (user settings,
  // libcurl, the system clock, the machine name uname reports); the main loop is required.
  struct Environment {
    std::shared_ptr<MainLoop> mainLoop;
    std::shared_ptr<platform::SettingsStore> settings;
    std::shared_ptr<platform::HttpClient> http;
    std::function<double()> now;  // seconds since 1970
    std::string machine;          // "x86_64", "aarch64", ...: picks the feed's archive
    // How the app was started: the swap starts the new version the same way.
    update::LaunchMode launch;
  };

  // feed: the feed's address; none means the "updateFeed" setting, else the built-in address.
  Updater(std::string currentVersion, std::optional<std::string> feed, Environment environment);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Called with every new state, on the main loop, in the order of the changes. Set before start().
  void setOnChange(std::function<void(const State&)> onChange);
  // Called on the main loop when the app must quit so that a new version can be swapped in.
  void setOnQuit(std::function<void()> onQuit);
  // What starts the swap once the old version has quit (work/swap.json holds the plan): handed the
  // descriptor of the attempt's hold, which it keeps until it is done, and the one its outcome is
  // told to (an instance reply; -1 for none). Unset: the app's own program is started for it
  // (update::startSwapProgram). Set before install().
  using StartSwap = std::function<void(const update::WorkFolder& work, int holdFd, int reportFd)>;
  void setStartSwap(StartSwap startSwap);

  // First automatic check after `delay` seconds ("updateCheckDelay" overrides it), then one every
  // `every` seconds. A second start() replaces the repeating timer.
  void start(double delay, double every);
  // Asks the feed. Manual checks show checking and report failures; automatic ones only report news.
  // Does nothing while a download or install runs. Returns at once.
  void check(bool manual);

  // Downloads (no more than the announced size), proves and unpacks `update` into a work folder
  // beside `replacing` (the folder of the running app, see update::runningInstall). Only a
  // self-updating app (a folder with bundle.json) that this user can replace as a whole is
  // replaced; anything else fails at once, before any download, with a message naming the folder.
  //   relaunch: the swap is handed to the app's own program (startSwap), which waits for process
  //     `waitingFor` to end, puts the new version in place, starts it and waits for it to answer;
  //     if it doesn't, it puts the old one back and starts that. onQuit follows. `reportTo`, when
  //     set, is asked then for a descriptor (an instance reply) that the swap tells its outcome to.
  //   otherwise: the new version is put in place now, and kept only when its program starts and
  //     tells its version; else the old one is put back and the attempt fails.
  // A failed attempt removes its work folder. completion: none on success, else the failure's
  // description; called once, on an HTTP client thread, when the download has ended.
  void install(Update update, std::filesystem::path replacing, pid_t waitingFor, bool relaunch,
               std::function<void(std::optional<std::string> error)> completion,
               std::function<int()> reportTo = {});

  State state() const;
  const std::string& feed() const;
  const std::string& currentVersion() const;
  // The feed's key of this machine's archive, "linux-" + the machine name.
  const std::string& assetKey() const;

  // The built-in feed address: https://<update host>/download/latest.json.
  static std::string defaultFeed();

 private:
  friend struct UpdaterTestPeer;
  // Stores a new state and reports it (the install steps move through downloading and installing).
  void change(State next);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Feed reading and the version rule, public so they can be checked directly.
namespace update {

struct FeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The feed's key of the archive for a machine ("x86_64" gives "linux-x86_64").
std::string assetKey(std::string_view machine);
// The machine name uname reports for this computer ("x86_64", "aarch64").
std::string thisMachine();

// Decodes and validates a feed document, taking the archive under `assetKey`; throws FeedError
// when it is rejected (a feed without that archive is rejected too).
Updater::Update readFeed(std::string_view body, std::string_view assetKey);

// The numeric components of a version ("2.0.1+7" gives 2, 0, 1; a piece that is not a number is 0).
std::vector<std::int64_t> versionComponents(std::string_view version);
// Whether `candidate` is a newer version than `current`.
bool isNewer(std::string_view candidate, std::string_view current);

}  // namespace update
}  // namespace quen

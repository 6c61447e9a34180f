#pragma once
// What the home model tests share: a temporary folder, fake DNS-SD and HTTP, and a fixture that
// builds a model on a manual main loop with fake platform pieces, its own folders and a
// system-chosen port.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/home_environment.hpp"
#include "app/home_model.hpp"
#include "platform/manual_main_loop.hpp"
#include "support/temp_folder.hpp"

namespace quen::testing {

namespace fs = std::filesystem;

using TempFolder = test::TempFolder;

inline void writeFile(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// DNS-SD that publishes nothing and lets the test answer browses.
class FakeDnsSd final : public platform::DnsSd {
 public:
  struct Browser {
    std::function<void(const platform::FoundService&)> onFound;
    std::function<void(const std::string&)> onUnreachable;
  };

  std::unique_ptr<platform::Advertisement> advertise(std::string, std::string, std::uint16_t,
                                                     platform::TxtRecord) override {
    return std::make_unique<platform::Advertisement>();
  }
  std::unique_ptr<platform::Browse> browse(std::string, std::function<void(const platform::FoundService&)> onFound,
                                           std::function<void(const std::string&)> onUnreachable) override {
    std::lock_guard lock(mutex_);
    browsers_.push_back({std::move(onFound), std::move(onUnreachable)});
    return std::make_unique<platform::Browse>();
  }
  int browses() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(browsers_.size());
  }
  std::unique_ptr<platform::AvailabilityWatch> watchAvailability(std::function<void()> onBack,
                                                               std::function<void()> onGone) override {
    std::lock_guard lock(mutex_);
    watchers_.push_back({std::move(onBack), std::move(onGone)});
    return std::make_unique<platform::AvailabilityWatch>();
  }
  // The mDNS service comes (back) or goes: every watcher is told, as the real one tells from its
  // thread.
  void comeBack() { tell(&Watcher::onBack); }
  void goAway() { tell(&Watcher::onGone); }
  Browser last() const {
    std::lock_guard lock(mutex_);
    return browsers_.back();
  }

 private:
  struct Watcher {
    std::function<void()> onBack;
    std::function<void()> onGone;
  };
  void tell(std::function<void()> Watcher::*which) {
    std::vector<Watcher> watchers;
    {
      std::lock_guard lock(mutex_);
      watchers = watchers_;
    }
    for (auto& watcher : watchers)
      if (watcher.*which) (watcher.*which)();
  }

  mutable std::mutex mutex_;
  std::vector<Browser> browsers_;
  std::vector<Watcher> watchers_;
};

// An HTTP client that never answers (the update check must not leave the machine).
class SilentHttp final : public platform::HttpClient {
 public:
  void get(std::string, std::function<void(platform::HttpResponse)>) override {}
  void download(std::string, std::filesystem::path, std::function<void(double)>,
                std::function<void(platform::HttpResponse)>) override {}
};

// A paired phone record with made-up keys.
inline LinkPairedPhone makePhone(std::string id, std::string name) {
  LinkPairedPhone phone;
  phone.id = std::move(id);
  phone.name = std::move(name);
  phone.key = Bytes(32, 7);
  phone.signingKey = Bytes(32, 9);
  phone.pairedAt = 1'600'000'000;
  return phone;
}

// A home model with fakes. The wall clock is `clockBase` plus the manual loop's time.
struct HomeFixture {
  static constexpr double clockBase = 1'700'000'000;

  TempFolder temp;
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::shared_ptr<platform::MemorySettingsStore> settings = std::make_shared<platform::MemorySettingsStore>();
  std::shared_ptr<platform::FakePowerSource> power = std::make_shared<platform::FakePowerSource>();
  std::shared_ptr<platform::FakeActivities> activities = std::make_shared<platform::FakeActivities>();
  std::shared_ptr<platform::FakeLoginItem> loginItem = std::make_shared<platform::FakeLoginItem>();
  std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<FakeDnsSd> dnsSd = std::make_shared<FakeDnsSd>();
  std::optional<std::string> computerName = "Study";
  std::vector<std::string> addresses = {"192.168.1.20"};
  std::unique_ptr<HomeModel> model;

  fs::path home() const { return temp / "home"; }
  fs::path config() const { return temp / "config"; }
  fs::path data() const { return temp / "data"; }
  fs::path phonesFile() const { return data() / "QUEN Home" / "phones.json"; }
  double now() const { return clockBase + loop->now(); }

  HomeEnvironment environment() {
    HomeEnvironment env;
    env.mainLoop = loop;
    env.settings = settings;
    env.power = power;
    env.activities = activities;
    env.loginItem = loginItem;
    env.notifier = notifier;
    env.opener = opener;
    env.dnsSd = dnsSd;
    env.http = std::make_shared<SilentHttp>();
    env.homeDirectory = home();
    env.configDirectory = config();
    env.dataDirectory = data();
    env.computerName = [name = computerName] { return name; };
    env.localAddresses = [addresses = addresses] { return addresses; };
    env.now = [loop = loop] { return clockBase + loop->now(); };
    env.timeOfDay = [](double) { return std::string("09:41"); };
    env.version = "1.2.3";
    env.port = std::nullopt;  // a port the system chooses
    env.receiverOptions.threads = 2;
    env.receiverOptions.blockingThreads = 2;
    return env;
  }

  ~HomeFixture() {
    stop();
    loop->runPending();  // work still queued may hold the loop itself
  }

  HomeModel& start() {
    model = std::make_unique<HomeModel>(environment());
    return *model;
  }
  // Stops the model (the receiver's threads are joined) so a new one can start on the same folders.
  void stop() { model.reset(); }

  // Runs the main loop's work until `done` holds or about `seconds` of real time have passed.
  bool runUntil(const std::function<bool()>& done, double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    loop->runPending();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop->waitAndRunPending(0.02);
    }
    return true;
  }

  // The receiver's first report (listening) has been handled.
  void waitUntilListening() {
    runUntil([&] { return model->status() != "Starting\u2026"; });
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(*model->receiver()->port()); }
};

}  // namespace quen::testing

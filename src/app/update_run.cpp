/*
 * Turns the updater's states into lines of text and one exit status. start() begins a manual check
 * or joins an install already under way; from then on stateChanged() drives the run, so the owner
 * has to pass it the updater's changes. A newer version found there leads straight to install(),
 * whose completion comes back through the loop, and finish() closes the run. updateAlone() wires
 * the same parts around an updater of its own and runs the loop until the status is known.
 */
#include "app/update_run.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>

#include "platform/app_info.hpp"

#include "texts.hpp"

namespace quen {

using Kind = Updater::State::Kind;

UpdateRun::UpdateRun(Updater& updater, std::shared_ptr<MainLoop> loop, Target target,
                     std::function<void(std::string)> say, std::function<void(int)> done)
    : updater_(updater), loop_(std::move(loop)), target_(std::move(target)), say_(std::move(say)), done_(std::move(done)) {}

void UpdateRun::start() {
  auto now = updater_.state();
  if (now.kind == Kind::downloading || now.kind == Kind::installing) {
    // An install is already running (the window's "Update"): tell how it goes.
    installing_ = true;
    // The current state is told at once, without waiting for the next change.
    stateChanged(now);
    return;
  }
  say_(std::string(texts::updateChecking));
  updater_.check(true);
}

void UpdateRun::stateChanged(const Updater::State& state) {
  if (finished_) return;
  switch (state.kind) {
    case Kind::idle:
    case Kind::checking:
      break;
    case Kind::upToDate:
      // While an install runs, the result of a check is not the outcome of this run.
      if (installing_) break;
      say_(std::string(texts::updateProduct) + updater_.currentVersion() + std::string(texts::updateIsLatest));
      finish(0);
      break;
    case Kind::available: {
      if (installing_) break;
      // Set before install(), so the downloading and installing states that follow are told and a
      // repeated available state starts no second install.
      installing_ = true;
      const auto& update = *state.update;
      if (!target_.installable) {
        // The package manager's app: how to get it, and not installed (exit status 1).
        say_(std::string(texts::updateProduct) + update.version + std::string(texts::updateIsAvailablePackaged));
        finish(1);
        break;
      }
      say_(std::string(texts::updateProduct) + update.version + std::string(texts::updateIsAvailable));
      // The completion may come after this run is gone, so it holds the run weakly and keeps its
      // own copies of the loop and version.
      std::weak_ptr<UpdateRun> weak = weak_from_this();
      auto loop = loop_;
      auto version = update.version;
      bool relaunch = target_.relaunch;
      // Shared by the two callbacks: set once a valid descriptor went out, read when choosing the
      // closing line.
      auto handedOff = std::make_shared<std::atomic<bool>>(false);
      std::function<int()> reportTo;
      if (relaunch && this->reportTo)
        reportTo = [handedOff, hand = this->reportTo] {
          int fd = hand();
          if (fd >= 0) *handedOff = true;
          return fd;
        };
      updater_.install(
          update, target_.replacing, target_.waitingFor, relaunch,
          [weak, loop, version, relaunch, handedOff](std::optional<std::string> error) {
            // Posted because say_ and done_ are to be called on the main loop.
            loop->post([weak, error, version, relaunch, handedOff] {
              auto self = weak.lock();
              if (!self || self->finished_) return;
              if (error) return;  // the failed state carries the text
              // Relaunching: the swap says whether the new version came up, to the requester it
              // was handed; without one, only that the app quits for it.
              if (!relaunch)
                self->say_(std::string(texts::updateProduct) + version + std::string(texts::updateInstalled));
              else if (!*handedOff)
                self->say_(std::string(texts::updateQuitting) + version + ".");
              self->finish(0);
            });
          },
          reportTo);
      break;
    }
    case Kind::downloading: {
      if (!installing_) break;
      // Rounded down to tens: 0.37 gives 30, and 0.39 gives 30 again and is skipped. toldPercent_
      // starts at -1, so 0% is told too.
      int percent = static_cast<int>(std::floor(state.fraction * 10)) * 10;
      if (percent <= toldPercent_) break;
      toldPercent_ = percent;
      say_(std::string(texts::updateDownloading) + state.update->version + "\u2026 " + std::to_string(percent) + "%");
      break;
    }
    case Kind::installing:
      if (!installing_ || toldInstalling_) break;
      toldInstalling_ = true;
      say_(std::string(texts::updateInstalling) + state.update->version + "\u2026");
      break;
    case Kind::failed:
      say_(state.text);
      finish(1);
      break;
  }
}

void UpdateRun::finish(int status) {
  if (finished_) return;
  // Set before done_ runs, so a call back into this run from there can't report a second status.
  finished_ = true;
  if (done_) done_(status);
}

int updateAlone(std::shared_ptr<MainLoop> loop, std::function<void()> runLoop, std::function<void()> stopLoop,
                update::LaunchMode launch, std::ostream& out) {
  Updater updater(platform::version(), std::nullopt,
                  Updater::Environment{loop, platform::userSettings(),
                                       platform::makeCurlHttpClient({.allowLoopbackHttp = platform::allowsLoopbackHttp()}),
                                       nullptr, {}, std::move(launch)});
  // Stays 1 when the loop ends before the run has finished.
  int status = 1;
  auto install = update::runningInstall();
  // Waits for this very process and doesn't relaunch, so success is told as installed, not as
  // quitting.
  auto run = std::make_shared<UpdateRun>(
      updater, loop, UpdateRun::Target{install.folder, ::getpid(), false, install.bundle},
      [&out](std::string line) {
        out << line << '\n';
        out.flush();
      },
      [&status, stopLoop](int result) {
        status = result;
        stopLoop();
      });
  // Connected before start() is posted, so the check's first states aren't missed.
  updater.setOnChange([weak = std::weak_ptr<UpdateRun>(run)](const Updater::State& state) {
    if (auto r = weak.lock()) r->stateChanged(state);
  });
  loop->post([run] { run->start(); });
  runLoop();
  return status;
}

}  // namespace quen

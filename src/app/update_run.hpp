#pragma once
// "Check now and install" as `pomsy-ferrow --update` asks for it: a manual check and, when it finds
// a newer version, that version's install, each step told as one line of text, ending with an exit
// status (0 when updated or already current, 1 with the failure's text otherwise).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "update/updater.hpp"

namespace quen {

class UpdateRun : public std::enable_shared_from_this<UpdateRun> {
 public:
  struct Target {
    std::filesystem::path replacing;  // the folder of the running app (see update::runningInstall)
    pid_t waitingFor = 0;             // the process the swap waits for
    bool relaunch = true;             // start the new version once the swap is done
    bool installable = true;          // a self-updating app; else (the package manager's) only told
  };

  // say: one line for the user; done: the exit status, once. Both are called on the main loop.
  // loop: where the install's completion is handed back to.
  UpdateRun(Updater& updater, std::shared_ptr<MainLoop> loop, Target target, std::function<void(std::string)> say,
            std::function<void(int)> done);

  // Starts the check (or follows an install that is already under way). On the main loop.
  void start();
  // Every new state of the updater, on the main loop.
  void stateChanged(const Updater::State& state);
  bool finished() const { return finished_; }

  // Set when the swap of a relaunching install can tell the outcome itself (see Updater::install):
  // a descriptor of the requester's reply. Then a successful install says nothing more here.
  std::function<int()> reportTo;

 private:
  void finish(int status);

  Updater& updater_;
  std::shared_ptr<MainLoop> loop_;
  Target target_;
  std::function<void(std::string)> say_;
  std::function<void(int)> done_;
  bool installing_ = false;  // install() was called (or one was already under way)
  bool toldInstalling_ = false;
  int toldPercent_ = -1;
  bool finished_ = false;
};

// `pomsy-ferrow --update` while no app runs: the check and install without the rest of the app (no
// receiver, no phones), on `loop` until done; the new version is put in place (and kept only when
// its program starts) but not left running. The exit status.
int updateAlone(std::shared_ptr<MainLoop> loop, std::function<void()> runLoop, std::function<void()> stopLoop,
                update::LaunchMode launch, std::ostream& out);

}  // namespace quen

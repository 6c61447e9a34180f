#pragma once
// How the running app answers later starts of itself (single_instance.hpp), in both modes:
//   reopen  the window app shows its window (onRequest); without a window a line says so.
//   pair    the model shows a new pairing code; the later start prints it as text and a QR code,
//           and the window app shows its pairing view (onRequest).
//   update  a check now and, when a newer version is announced, its install; each step is a line
//           of the later start's output (UpdateRun), and the app quits for the swap when it worked;
//           the swap tells the later start whether the new version came up.
//   version the version of this app (asked by the swap of an update).
// Also what a later start does with its wish (startLater).
#include <list>
#include <memory>
#include <ostream>

#include "app/headless.hpp"
#include "app/home_model.hpp"
#include "app/single_instance.hpp"
#include "app/update_run.hpp"

namespace quen {

class InstanceRequests {
 public:
  // log: where the app without a window writes its lines (the same stream as HeadlessReport).
  InstanceRequests(HomeModel& model, std::shared_ptr<MainLoop> loop, UpdateRun::Target updateTarget, std::ostream& log);
  ~InstanceRequests();
  InstanceRequests(const InstanceRequests&) = delete;
  InstanceRequests& operator=(const InstanceRequests&) = delete;

  // The window app's hook, called on the main loop after the model has done its part: reopen
  // (bring the window to the front; also when it was closed) and pair (show the window with the
  // pairing view; the new code is already in the model). Unset: the app runs without a window.
  std::function<void(InstanceRequest)> onRequest;

  // Answers one request; on the main loop (the handler given to SingleInstance::serve()).
  void handle(InstanceRequest request, std::shared_ptr<InstanceReply> reply);

 private:
  void say(const std::string& text);

  HomeModel& model_;
  std::shared_ptr<MainLoop> loop_;
  UpdateRun::Target updateTarget_;
  std::ostream& log_;
  int observer_;
  std::list<std::shared_ptr<UpdateRun>> updates_;
};

// Answers later starts from now on, on `loop`, while the returned object lives: the running app's
// folder is what an update replaces, and this process is what the swap waits for. `log` as above.
std::shared_ptr<InstanceRequests> serveLaterStarts(SingleInstance& instance, HomeModel& model,
                                                   std::shared_ptr<MainLoop> loop, std::ostream& log);

// A later start: hands its wish to the running app (reopen with a display, pair with --pair,
// update with --update) and returns the exit status. A start without a display and with neither
// wish, and any start whose hand-over fails, prints "Pomsy Ferrow is already running (process N)."
// on `err` and returns 1; it has touched none of the app's files.
int startLater(const SingleInstance::Running& running, const AppOptions& options, bool display, std::ostream& out,
               std::ostream& err);

}  // namespace quen

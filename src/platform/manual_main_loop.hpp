#pragma once
// A main loop for tests: nothing runs until the test says so, and time only moves when the test
// advances it. post() may be called from any thread (for example a worker's completion); the test
// thread runs the work with runPending() or waitAndRunPending().
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/main_loop.hpp"

namespace quen {

class ManualMainLoop final : public MainLoop {
 public:
  ManualMainLoop();
  ~ManualMainLoop() override;

  void post(std::function<void()> fn) override;
  TimerHandle runAfter(double seconds, std::function<void()> fn) override;
  TimerHandle runEvery(double seconds, std::function<void()> fn) override;

  // Runs posted work (including work posted while running) until none is left; returns how many ran.
  int runPending();
  // Waits up to `timeoutSeconds` of real time for posted work, then runs it. Returns how many ran.
  int waitAndRunPending(double timeoutSeconds);
  // Moves the clock forward, firing due timers in time order (and running posted work between them).
  void advance(double seconds);
  // The loop's own clock: seconds advanced since construction.
  double now() const;
  // Number of timers still scheduled.
  std::size_t pendingTimers() const;

 private:
  struct TimerState;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quen

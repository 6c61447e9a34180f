#pragma once
// The app's main loop: the one thread on which the home model, its timers and the updater's timers
// run. Work handed over with post() runs later, in the order it was handed over, on the loop's thread.
#include <functional>
#include <memory>

namespace quen {

// A scheduled timer. Copies refer to the same timer. cancel() may be called from any thread; once it
// returns, the timer's function does not start again (a call already running on the loop finishes).
// Dropping every handle does NOT cancel the timer.
class TimerHandle {
 public:
  struct Control {
    virtual ~Control() = default;
    virtual void cancel() = 0;
    virtual bool active() const = 0;
  };
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  void cancel() const {
    if (control_) control_->cancel();
  }
  // False once cancelled, and for a one-shot timer once it has fired.
  bool active() const { return control_ && control_->active(); }
  explicit operator bool() const { return control_ != nullptr; }

 private:
  std::shared_ptr<Control> control_;
};

class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Runs fn later on the loop's thread. Callable from any thread; the order of calls is kept.
  virtual void post(std::function<void()> fn) = 0;

  // Runs fn once on the loop's thread after the given number of seconds (negative counts as 0).
  virtual TimerHandle runAfter(double seconds, std::function<void()> fn) = 0;

  // Runs fn on the loop's thread every `seconds` seconds; the first run is one full interval from
  // now. Intervals below one millisecond are raised to one millisecond.
  virtual TimerHandle runEvery(double seconds, std::function<void()> fn) = 0;
};

// A main loop on an Asio io_context. run() serves the loop on the calling thread until stop().
class AsioMainLoop final : public MainLoop {
 public:
  AsioMainLoop();
  ~AsioMainLoop() override;
  AsioMainLoop(const AsioMainLoop&) = delete;
  AsioMainLoop& operator=(const AsioMainLoop&) = delete;

  void post(std::function<void()> fn) override;
  TimerHandle runAfter(double seconds, std::function<void()> fn) override;
  TimerHandle runEvery(double seconds, std::function<void()> fn) override;

  // Serves the loop on the calling thread until stop() is called (from any thread).
  void run();
  void stop();

  struct Impl;  // implementation detail

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quen

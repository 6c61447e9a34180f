#pragma once
// The app's main loop on Qt's event loop, for the window app: the home model's work, its timers and
// every hand-over from other threads run on the thread that owns the QApplication.
#include <memory>

#include "platform/main_loop.hpp"

class QObject;

namespace quen::ui {

class QtMainLoop final : public MainLoop {
 public:
  // Create on the Qt application's thread, after the application object.
  QtMainLoop();
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  void post(std::function<void()> fn) override;
  TimerHandle runAfter(double seconds, std::function<void()> fn) override;
  TimerHandle runEvery(double seconds, std::function<void()> fn) override;

  // Ends the Qt event loop (QCoreApplication::exit(0)); callable from any thread.
  void stop();

 private:
  TimerHandle schedule(double seconds, bool repeating, std::function<void()> fn);
  std::shared_ptr<QObject> context_;
};

}  // namespace quen::ui

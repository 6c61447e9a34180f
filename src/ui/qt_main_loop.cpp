#include "ui/qt_main_loop.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>

namespace quen::ui {

namespace {

int toMilliseconds(double seconds, int minimum) {
  if (!(seconds > 0)) return minimum;
  // QTimer takes an int: about 24 days at most, which no timer of the app needs to exceed.
  return std::max(minimum, static_cast<int>(std::min(std::ceil(seconds * 1000), 2.0e9)));
}

// A timer's state as its handles see it. The QTimer itself lives on the loop's thread only.
struct TimerState {
  std::atomic<bool> cancelled = false;
  std::atomic<bool> finished = false;
  QPointer<QTimer> timer;  // set and read on the loop's thread
};

class QtTimerControl final : public TimerHandle::Control {
 public:
  QtTimerControl(std::shared_ptr<TimerState> state, std::weak_ptr<QObject> context)
      : state_(std::move(state)), context_(std::move(context)) {}
  void cancel() override {
    state_->cancelled = true;
    auto context = context_.lock();
    if (!context) return;
    QMetaObject::invokeMethod(context.get(), [state = state_] {
      if (state->timer) state->timer->deleteLater();
    }, Qt::QueuedConnection);
  }
  bool active() const override { return !state_->cancelled && !state_->finished; }

 private:
  std::shared_ptr<TimerState> state_;
  std::weak_ptr<QObject> context_;
};

}  // namespace

QtMainLoop::QtMainLoop() : context_(std::make_shared<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(std::function<void()> fn) {
  // Queued calls to one object on one thread are delivered in the order they were made.
  QMetaObject::invokeMethod(context_.get(), [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

TimerHandle QtMainLoop::runAfter(double seconds, std::function<void()> fn) { return schedule(seconds, false, std::move(fn)); }

TimerHandle QtMainLoop::runEvery(double seconds, std::function<void()> fn) { return schedule(seconds, true, std::move(fn)); }

TimerHandle QtMainLoop::schedule(double seconds, bool repeating, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  int ms = toMilliseconds(seconds, repeating ? 1 : 0);
  auto start = [context = context_.get(), state, ms, repeating, fn = std::move(fn)]() mutable {
    if (state->cancelled) return;
    auto* timer = new QTimer(context);
    timer->setSingleShot(!repeating);
    timer->setTimerType(ms < 2000 ? Qt::PreciseTimer : Qt::CoarseTimer);
    state->timer = timer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, repeating, fn = std::move(fn)] {
      if (state->cancelled) return;
      if (!repeating) {
        state->finished = true;
        timer->deleteLater();
      }
      fn();
    });
    timer->start(ms);
  };
  if (QThread::currentThread() == context_->thread()) start();
  else QMetaObject::invokeMethod(context_.get(), std::move(start), Qt::QueuedConnection);
  return TimerHandle(std::make_shared<QtTimerControl>(state, context_));
}

void QtMainLoop::stop() {
  // exit() from another thread is safe; queued so that work posted before stop() still runs.
  QMetaObject::invokeMethod(context_.get(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace quen::ui

/*
 * Runs callbacks by hand against a simulated clock. Posted work waits in a queue and timers in a
 * list, both inside one mutex-guarded block that each timer points back to weakly. Scheduling and
 * posting only store functions; runPending() and advance() take them out under the lock and call
 * them after releasing it, so a callback can post, schedule or cancel without deadlock. advance()
 * drains the queue before the first timer and again after each one that fires.
 */
#include "platform/manual_main_loop.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quen {

struct ManualMainLoop::TimerState final : TimerHandle::Control {
  std::weak_ptr<Shared> shared;
  double due = 0;
  double interval = 0;
  bool repeating = false;
  // Breaks ties between equal due times: the lower number fires first.
  std::uint64_t order = 0;
  std::function<void()> fn;
  bool cancelled = false;
  bool finished = false;

  void cancel() override;
  bool active() const override;
};

struct ManualMainLoop::Shared {
  mutable std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> queue;
  std::vector<std::shared_ptr<TimerState>> timers;
  double now = 0;
  std::uint64_t nextOrder = 0;
};

void ManualMainLoop::TimerState::cancel() {
  std::function<void()> dropped;  // released outside the lock (it may own anything)
  if (auto s = shared.lock()) {
    std::lock_guard lock(s->mutex);
    cancelled = true;
    dropped = std::move(fn);
  } else {
    cancelled = true;
    dropped = std::move(fn);
  }
}

bool ManualMainLoop::TimerState::active() const {
  if (auto s = shared.lock()) {
    std::lock_guard lock(s->mutex);
    return !cancelled && !finished;
  }
  // With the loop gone nothing can fire the timer, so it is inactive whatever its flags say.
  return false;
}

ManualMainLoop::ManualMainLoop() : shared_(std::make_shared<Shared>()) {}
ManualMainLoop::~ManualMainLoop() = default;

void ManualMainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(fn));
  }
  shared_->posted.notify_all();
}

TimerHandle ManualMainLoop::runAfter(double seconds, std::function<void()> fn) {
  auto timer = std::make_shared<TimerState>();
  timer->shared = shared_;
  timer->fn = std::move(fn);
  std::lock_guard lock(shared_->mutex);
  timer->due = shared_->now + std::max(0.0, seconds);
  timer->order = shared_->nextOrder++;
  shared_->timers.push_back(timer);
  return TimerHandle(timer);
}

TimerHandle ManualMainLoop::runEvery(double seconds, std::function<void()> fn) {
  auto timer = std::make_shared<TimerState>();
  timer->shared = shared_;
  timer->fn = std::move(fn);
  timer->repeating = true;
  // The floor also keeps advance() finite: with an interval of 0 the timer would stay due at the
  // same moment forever.
  timer->interval = std::max(0.001, seconds);
  std::lock_guard lock(shared_->mutex);
  timer->due = shared_->now + timer->interval;
  timer->order = shared_->nextOrder++;
  shared_->timers.push_back(timer);
  return TimerHandle(timer);
}

int ManualMainLoop::runPending() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->queue.empty()) return ran;
      fn = std::move(shared_->queue.front());
      shared_->queue.pop_front();
    }
    // An empty function is skipped but still counted.
    if (fn) fn();
    ++ran;
  }
}

int ManualMainLoop::waitAndRunPending(double timeoutSeconds) {
  {
    std::unique_lock lock(shared_->mutex);
    // The predicate returns at once for work posted before the wait and ignores spurious wake-ups.
    shared_->posted.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return !shared_->queue.empty(); });
  }
  return runPending();
}

void ManualMainLoop::advance(double seconds) {
  double until;
  {
    std::lock_guard lock(shared_->mutex);
    until = shared_->now + std::max(0.0, seconds);
  }
  // Earlier posted work runs at the old time, so timers it schedules can still fire within this
  // advance.
  runPending();
  for (;;) {
    std::shared_ptr<TimerState> next;
    std::function<void()> fn;
    {
      std::lock_guard lock(shared_->mutex);
      auto& timers = shared_->timers;
      timers.erase(std::remove_if(timers.begin(), timers.end(),
                                  [](const auto& t) { return t->cancelled || t->finished; }),
                   timers.end());
      for (auto& t : timers) {
        if (t->due > until) continue;
        if (!next || t->due < next->due || (t->due == next->due && t->order < next->order)) next = t;
      }
      if (!next) {
        shared_->now = until;
        return;
      }
      shared_->now = std::max(shared_->now, next->due);
      if (next->repeating) {
        // Stepping from the due time makes every beat fire: a 2 s timer set at 0 fires at 2 and 4
        // during advance(5), leaving due at 6 and the clock at 5.
        next->due += next->interval;
        // A fresh number puts it behind timers already waiting for the same moment.
        next->order = shared_->nextOrder++;
        // Copied because the next beat needs it; the copy also survives a callback that cancels
        // its own timer.
        fn = next->fn;
      } else {
        next->finished = true;
        fn = std::move(next->fn);  // a fired one-shot timer keeps nothing alive
      }
    }
    if (fn) fn();
    // Destroys the captures before posted work runs, with no lock held.
    fn = nullptr;
    runPending();
  }
}

double ManualMainLoop::now() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->now;
}

std::size_t ManualMainLoop::pendingTimers() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(std::count_if(shared_->timers.begin(), shared_->timers.end(),
                                                [](const auto& t) { return !t->cancelled && !t->finished; }));
}

}  // namespace quen

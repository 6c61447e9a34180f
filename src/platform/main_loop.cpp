#include "platform/main_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace quen {

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
  seconds = std::max(0.0, seconds);
  // Beyond about 290 years the duration would overflow; nobody waits that long.
  seconds = std::min(seconds, 1e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

namespace {

// A running timer lives in the loop's handlers only (so it goes away with the loop); handles see it
// through a small control block. The asio timer is only touched on the loop's thread.
struct Running : std::enable_shared_from_this<Running> {
  Running(asio::io_context& context, std::chrono::steady_clock::duration interval, bool repeating,
          std::function<void()> fn)
      : timer(context), interval(interval), repeating(repeating), fn(std::move(fn)) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point next;
  std::chrono::steady_clock::duration interval;
  bool repeating;
  std::function<void()> fn;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<std::atomic<bool>> finished;

  void arm() {
    timer.expires_at(next);
    timer.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error || *self->cancelled) return;
      if (!self->repeating) *self->finished = true;
      self->fn();
      if (!self->repeating || *self->cancelled) return;
      self->next += self->interval;
      // After a long stall (the computer slept), fire once and continue from now.
      auto now = std::chrono::steady_clock::now();
      if (self->next < now) self->next = now + self->interval;
      self->arm();
    });
  }
};

class AsioTimerControl final : public TimerHandle::Control {
 public:
  AsioTimerControl(std::weak_ptr<AsioMainLoop::Impl> loop, std::weak_ptr<Running> running,
                   std::shared_ptr<std::atomic<bool>> cancelled, std::shared_ptr<std::atomic<bool>> finished)
      : loop_(std::move(loop)), running_(std::move(running)), cancelled_(std::move(cancelled)),
        finished_(std::move(finished)) {}

  void cancel() override;
  bool active() const override { return !*cancelled_ && !*finished_; }

 private:
  std::weak_ptr<AsioMainLoop::Impl> loop_;
  std::weak_ptr<Running> running_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace

struct AsioMainLoop::Impl : std::enable_shared_from_this<AsioMainLoop::Impl> {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::atomic<bool> stopAsked{false};

  TimerHandle schedule(std::chrono::steady_clock::duration interval, bool repeating, std::function<void()> fn) {
    auto running = std::make_shared<Running>(context, interval, repeating, std::move(fn));
    running->cancelled = std::make_shared<std::atomic<bool>>(false);
    running->finished = std::make_shared<std::atomic<bool>>(false);
    auto control = std::make_shared<AsioTimerControl>(weak_from_this(), running, running->cancelled, running->finished);
    asio::post(context, [running] {
      if (*running->cancelled) return;
      running->next = std::chrono::steady_clock::now() + running->interval;
      running->arm();
    });
    return TimerHandle(control);
  }
};

void AsioTimerControl::cancel() {
  if (cancelled_->exchange(true)) return;
  if (auto loop = loop_.lock()) {
    asio::post(loop->context, [running = running_] {
      if (auto r = running.lock()) r->timer.cancel();
    });
  }
}

AsioMainLoop::AsioMainLoop() : impl_(std::make_shared<Impl>()) {}

AsioMainLoop::~AsioMainLoop() {
  impl_->work.reset();
  impl_->context.stop();
}

void AsioMainLoop::post(std::function<void()> fn) { asio::post(impl_->context, std::move(fn)); }

TimerHandle AsioMainLoop::runAfter(double seconds, std::function<void()> fn) {
  return impl_->schedule(toDuration(seconds), false, std::move(fn));
}

TimerHandle AsioMainLoop::runEvery(double seconds, std::function<void()> fn) {
  auto interval = std::max(toDuration(seconds), std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
  return impl_->schedule(interval, true, std::move(fn));
}

void AsioMainLoop::run() {
  impl_->context.restart();
  // A stop asked for before the loop ran (SIGTERM while the app starts) is not undone by the
  // restart: the loop then ends at once.
  if (impl_->stopAsked.exchange(false)) return;
  impl_->context.run();
  impl_->stopAsked = false;
}

void AsioMainLoop::stop() {
  impl_->stopAsked = true;
  impl_->context.stop();
}

}  // namespace quen

/*
 * Each request moves through states under the budget's mutex: waiting, granted, then taken, or
 * withdrawn from either of the first two. held_ rises at the grant, in request() or grantLocked(),
 * so granted() merely turns room already counted into a Reservation, whose destructor returns it.
 * Withdrawing and releasing both offer the freed room to the head of the queue, and the waiters
 * collected there are resumed after the mutex is unlocked.
 */
#include "link/frame_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "link/link_error.hpp"

namespace quen {

// Guarded by the budget's mutex.
class FrameBudget::Request {
 public:
  enum class State { waiting, granted, taken, withdrawn };
  Request(std::shared_ptr<FrameBudget> b, std::size_t n) : budget(std::move(b)), bytes(n) {}
  const std::shared_ptr<FrameBudget> budget;
  const std::size_t bytes;  // at most the capacity
  State state = State::waiting;
  // Null until granted() finds the request still waiting, so a request can be granted or withdrawn
  // with nobody to resume.
  std::unique_ptr<Waiter> waiter;
};

namespace {
void resumeAll(std::vector<std::unique_ptr<Waiter>>& waiters) {
  for (auto& waiter : waiters) waiter->resume();
}
}  // namespace

// ---- reservations --------------------------------------------------------------------------

FrameBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

FrameBudget::Reservation& FrameBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The room held so far must go back before the fields are overwritten, or it would stay
    // counted in held_.
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

FrameBudget::Reservation::~Reservation() { release(); }

void FrameBudget::Reservation::release() noexcept {
  // A moved-from or default reservation has no budget and zero bytes, so destroying it gives
  // nothing back twice.
  if (budget_ && bytes_ > 0) budget_->release(bytes_);
  budget_.reset();
  bytes_ = 0;
}

// ---- the budget ----------------------------------------------------------------------------

FrameBudget::FrameBudget(std::size_t capacity, std::size_t freeSize)
    : capacity_(std::max<std::size_t>(capacity, 1)), freeSize_(freeSize) {}

std::shared_ptr<FrameBudget> FrameBudget::create(std::size_t capacity, std::size_t freeSize) {
  return std::shared_ptr<FrameBudget>(new FrameBudget(capacity, freeSize));
}

std::size_t FrameBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::shared_ptr<FrameBudget::Request> FrameBudget::request(std::size_t bytes) {
  auto request = std::make_shared<Request>(shared_from_this(), std::min(bytes, capacity_));
  std::lock_guard lock(mutex_);
  // The empty-queue test keeps the order: with capacity 100, 60 held and a request for 50 queued,
  // a new one for 10 would fit but queues too.
  if (queue_.empty() && held_ + request->bytes <= capacity_) {
    held_ += request->bytes;
    request->state = Request::State::granted;
  } else {
    queue_.push_back(request);
  }
  return request;
}

asio::awaitable<FrameBudget::Reservation> FrameBudget::granted(std::shared_ptr<Request> request) {
  auto executor = co_await asio::this_coro::executor;
  FrameBudget& budget = *request->budget;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler), executor);
        {
          std::lock_guard lock(budget.mutex_);
          // The state is checked and the waiter stored under one lock, so a grant cannot slip in
          // between and leave the coroutine suspended.
          if (request->state == Request::State::waiting) {
            request->waiter = std::move(waiter);
            return;
          }
        }
        waiter->resume();
      },
      asio::use_awaitable);
  {
    std::lock_guard lock(budget.mutex_);
    // Being resumed only means the wait is over; the state tells a grant from a withdrawal.
    // Marking it taken makes a later withdraw() leave the room to the reservation.
    if (request->state == Request::State::granted) {
      request->state = Request::State::taken;
      co_return Reservation(request->budget, request->bytes);
    }
  }
  throw LinkError::closed();
}

void FrameBudget::withdraw(const std::shared_ptr<Request>& request) {
  std::unique_ptr<Waiter> failed;
  std::vector<std::unique_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    switch (request->state) {
      case Request::State::waiting:
        std::erase(queue_, request);
        failed = std::move(request->waiter);
        break;
      case Request::State::granted:
        held_ -= request->bytes;
        break;
      case Request::State::taken:
      case Request::State::withdrawn:
        return;
    }
    request->state = Request::State::withdrawn;
    granted = grantLocked();  // the head may have left, or room come back
  }
  if (failed) failed->resume();
  resumeAll(granted);
}

void FrameBudget::release(std::size_t bytes) {
  std::vector<std::unique_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    // Clamped so that the unsigned count cannot wrap below zero.
    held_ -= std::min(bytes, held_);
    granted = grantLocked();
  }
  resumeAll(granted);
}

std::vector<std::unique_ptr<Waiter>> FrameBudget::grantLocked() {
  std::vector<std::unique_ptr<Waiter>> waiters;
  // Stops at the first request that does not fit. With capacity 100, 30 held and 50, 40, 10
  // queued, the 50 is granted (80 held), the 40 would make 120, and the 10 stays behind it.
  while (!queue_.empty() && held_ + queue_.front()->bytes <= capacity_) {
    auto request = std::move(queue_.front());
    queue_.pop_front();
    held_ += request->bytes;
    request->state = Request::State::granted;
    if (request->waiter) waiters.push_back(std::move(request->waiter));
  }
  return waiters;
}

}  // namespace quen

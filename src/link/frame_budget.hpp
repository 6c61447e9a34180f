#pragma once
// FrameBudget: a bound on the memory that large incoming frames hold, shared by all the
// connections of a receiver.
//
// A frame may announce up to 64 MiB; forty connections doing so at once would make the desktop
// hold gigabytes. So a connection that has read the header of a frame larger than `freeSize`
// asks the budget for room for its body before it allocates it, and the room stays taken while
// the frame's buffer lives (a chunk on its way to the disk, a message being decoded). Frames of
// `freeSize` or less (a file chunk, a message) are read at once and are not counted: each
// connection holds only a few of them.
//
// Room is granted in order of asking: a request that does not fit waits, and so do the ones behind
// it, so a large frame is never passed over by smaller ones for ever. A request larger than the
// capacity is counted as the whole capacity, so a frame up to the largest one always gets through
// once the frames before it are gone. Room is given back by whoever holds a frame's buffer, and
// never needs more room to do so (a chunk waiting for the disk is written without any), so readers
// waiting for room cannot wait on each other in a circle.
//
// Thread-safe.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "link/waiter.hpp"

namespace quen {

class FrameBudget : public std::enable_shared_from_this<FrameBudget> {
 public:
  static std::shared_ptr<FrameBudget> create(std::size_t capacity, std::size_t freeSize);

  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Room taken in the budget; given back when destroyed. Move-only.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();
    std::size_t size() const noexcept { return bytes_; }

   private:
    friend class FrameBudget;
    Reservation(std::shared_ptr<FrameBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    void release() noexcept;
    std::shared_ptr<FrameBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // One reader's request for room.
  class Request;

  // Frames of this size or less need no room.
  std::size_t freeSize() const noexcept { return freeSize_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Room taken now (granted requests and live reservations).
  std::size_t held() const;

  // Asks for room for `bytes`: granted at once when it fits and nobody waits ahead, queued
  // otherwise.
  std::shared_ptr<Request> request(std::size_t bytes);
  // Waits until the request is granted; its room then belongs to the reservation returned.
  // Throws LinkError::closed when the request was withdrawn first.
  static asio::awaitable<Reservation> granted(std::shared_ptr<Request> request);
  // Gives a request up (its connection was closed): one still waiting leaves the queue and its
  // waiter fails with LinkError::closed; room granted but not yet taken is given back. Nothing
  // happens once the room was taken.
  void withdraw(const std::shared_ptr<Request>& request);

 private:
  FrameBudget(std::size_t capacity, std::size_t freeSize);
  void release(std::size_t bytes);
  // Grants the queued requests that fit now, in order; returns their waiters, to be resumed
  // outside the lock.
  std::vector<std::unique_ptr<Waiter>> grantLocked();

  const std::size_t capacity_;
  const std::size_t freeSize_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<Request>> queue_;
};

}  // namespace quen

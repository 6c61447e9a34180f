#pragma once
// The connections the receiver serves: which ones the admissions keep (see Admissions), the lane
// that serves each, and how many serving coroutines still run (displaced ones included, until
// they end). Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "link/connection.hpp"
#include "receiver/admissions.hpp"

namespace quen {

class AdmittedConnections {
 public:
  AdmittedConnections(std::size_t capacity, std::size_t perGroupSilent, std::size_t lanes);

  struct Admission {
    bool admitted = false;
    std::shared_ptr<LinkConnection> displaced;  // to be closed: its end is not reported
  };
  // A new connection served on `lane`: admitted or refused, possibly in place of another.
  Admission admit(const std::shared_ptr<LinkConnection>& wire, std::size_t lane);
  // Its greeting was read (and its key trusted): it gives way only after every silent one.
  void greeted(const LinkConnection& wire);
  // Its phone was welcomed: it keeps its place from now on.
  void welcomed(const LinkConnection& wire);
  // Whether it was closed to make room for a newer connection.
  bool wasDisplaced(const LinkConnection& wire) const;
  // Its serving coroutine has ended.
  void finished(const LinkConnection& wire);

  // The lane that serves the fewest connections now.
  std::size_t quietestLane() const;
  // Every connection still served.
  std::vector<std::shared_ptr<LinkConnection>> all() const;
  // Waits until no serving coroutine runs any more, at most `limit`.
  void waitUntilIdle(std::chrono::milliseconds limit);

 private:
  struct Admitted {
    std::weak_ptr<LinkConnection> wire;
    Admissions::Id id = 0;
    bool displaced = false;
    std::size_t lane = 0;
  };

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  Admissions admissions_;
  std::map<const LinkConnection*, Admitted> connections_;
  std::int64_t serving_ = 0;
  std::vector<std::int64_t> laneLoad_;
};

}  // namespace quen

/*
 * Keeps one table entry for each connection being served and, under a single mutex, the counts
 * that go with it. admit() asks the admissions for a decision, then records the connection and
 * adds it to its lane's load; greeted() and welcomed() pass later progress on to the admissions.
 * finished() undoes the counting and wakes waitUntilIdle(). A displaced connection stays in the
 * table until finished() is called for it, so it still counts as load.
 */
#include "receiver/admitted_connections.hpp"

#include <algorithm>

#include "link/secure_link.hpp"

namespace quen {

// At least one lane is kept even for zero, so quietestLane() has an element to find.
AdmittedConnections::AdmittedConnections(std::size_t capacity, std::size_t perGroupSilent, std::size_t lanes)
    : admissions_(capacity, perGroupSilent), laneLoad_(std::max<std::size_t>(lanes, 1), 0) {}

// The lane must be a valid index into laneLoad_, such as one from quietestLane(); it is not
// checked here.
AdmittedConnections::Admission AdmittedConnections::admit(const std::shared_ptr<LinkConnection>& wire,
                                                          std::size_t lane) {
  Admission admission;
  std::lock_guard guard(mutex_);
  // A phone writes its greeting as soon as it is connected: a connection whose greeting waits
  // unread is not silent.
  auto greetingArrived = [this](Admissions::Id id) {
    for (const auto& [key, admitted] : connections_)
      if (admitted.id == id) {
        auto connection = admitted.wire.lock();
        // A connection that is already gone counts as silent.
        return connection && connection->bytesHeard() >= LinkFrame::headerSize + SecureLink::greetingSize;
      }
    return false;
  };
  // The predicate reads connections_ without locking, because mutex_ is already held here and is
  // not recursive.
  auto decision = admissions_.admit(addressGroup(wire->remoteEndpoint().address()), greetingArrived);
  // A refused connection gets no entry, so a later finished() for it changes nothing.
  if (!decision.admitted) return admission;
  if (decision.displaced) {
    for (auto& [key, admitted] : connections_) {
      if (admitted.id == *decision.displaced) {
        admitted.displaced = true;
        admission.displaced = admitted.wire.lock();
        break;
      }
    }
  }
  ++serving_;
  ++laneLoad_[lane];
  // The key is the bare address and the entry holds a weak pointer, so the table keeps no
  // connection alive. An entry must be erased before its address is used again, since emplace
  // leaves an existing one as it is.
  connections_.emplace(wire.get(), Admitted{wire, *decision.admitted, false, lane});
  admission.admitted = true;
  return admission;
}

void AdmittedConnections::greeted(const LinkConnection& wire) {
  std::lock_guard guard(mutex_);
  auto it = connections_.find(&wire);
  if (it != connections_.end()) admissions_.greeted(it->second.id);
}

void AdmittedConnections::welcomed(const LinkConnection& wire) {
  std::lock_guard guard(mutex_);
  auto it = connections_.find(&wire);
  if (it != connections_.end()) admissions_.welcomed(it->second.id);
}

bool AdmittedConnections::wasDisplaced(const LinkConnection& wire) const {
  std::lock_guard guard(mutex_);
  auto it = connections_.find(&wire);
  return it != connections_.end() && it->second.displaced;
}

void AdmittedConnections::finished(const LinkConnection& wire) {
  {
    std::lock_guard guard(mutex_);
    auto it = connections_.find(&wire);
    // A repeated call stops here, so the counts drop once per connection.
    if (it == connections_.end()) return;
    admissions_.finished(it->second.id);
    --laneLoad_[it->second.lane];
    --serving_;
    connections_.erase(it);
  }
  idle_.notify_all();
}

std::size_t AdmittedConnections::quietestLane() const {
  std::lock_guard guard(mutex_);
  // The first minimum wins: loads 2, 1, 1 give lane 1. Nothing is reserved; the load rises in
  // admit().
  return static_cast<std::size_t>(std::min_element(laneLoad_.begin(), laneLoad_.end()) - laneLoad_.begin());
}

std::vector<std::shared_ptr<LinkConnection>> AdmittedConnections::all() const {
  std::vector<std::shared_ptr<LinkConnection>> open;
  std::lock_guard guard(mutex_);
  for (const auto& [key, admitted] : connections_)
    if (auto connection = admitted.wire.lock()) open.push_back(std::move(connection));
  return open;
}

void AdmittedConnections::waitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock guard(mutex_);
  // Returns at once when nothing is served, and silently when the limit passes first.
  idle_.wait_for(guard, limit, [this] { return serving_ == 0; });
}

}  // namespace quen

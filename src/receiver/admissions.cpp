#include "receiver/admissions.hpp"

namespace quen {

Admissions::Decision Admissions::admit(const std::string& address) {
  Decision decision;
  if (pending(address) >= perAddressPending_) {
    decision.displaced = oldestPendingOf(address);
  } else if (entries_.size() >= capacity_) {
    decision.displaced = oldestPendingOfBusiestAddress();
    if (!decision.displaced) return decision;  // every place holds a welcomed phone
  }
  if (decision.displaced) remove(entries_.find(*decision.displaced));
  Id id = next_++;
  entries_.emplace(id, Entry{address, false});
  ++pendingByAddress_[address];
  decision.admitted = id;
  return decision;
}

void Admissions::welcomed(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.welcomed) return;
  auto count = pendingByAddress_.find(it->second.address);
  if (count != pendingByAddress_.end() && --count->second == 0) pendingByAddress_.erase(count);
  it->second.welcomed = true;
}

void Admissions::finished(Id id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) remove(it);
}

std::size_t Admissions::pending(const std::string& address) const {
  auto it = pendingByAddress_.find(address);
  return it == pendingByAddress_.end() ? 0 : it->second;
}

void Admissions::remove(std::map<Id, Entry>::iterator it) {
  welcomed(it->first);  // leaves the pending count
  entries_.erase(it);
}

std::optional<Admissions::Id> Admissions::oldestPendingOf(const std::string& address) const {
  for (const auto& [id, entry] : entries_)
    if (!entry.welcomed && entry.address == address) return id;
  return std::nullopt;
}

std::optional<Admissions::Id> Admissions::oldestPendingOfBusiestAddress() const {
  std::optional<Id> chosen;
  std::size_t most = 0;
  for (const auto& [id, entry] : entries_) {  // oldest first: ties go to the oldest
    if (entry.welcomed) continue;
    std::size_t count = pending(entry.address);
    if (count > most) {
      most = count;
      chosen = id;
    }
  }
  return chosen;
}

}  // namespace quen

/*
 * Decides which connections hold a place, in a map ordered by id, so walking it goes from oldest
 * to youngest. admit() chooses a connection to displace when a limit is reached, removes it from
 * the books and then adds the newcomer; closing the displaced one is left to the caller. The
 * per-group counts mirror the stages of the entries, so a stage change or a removal has to go
 * through setStage() to keep them in step.
 */
#include "receiver/admissions.hpp"

#include <algorithm>

namespace quen {

std::string addressGroup(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // The network's /64 prefix (a link-local one keeps its interface: two links are two groups).
  auto bytes = v6.to_bytes();
  // Bytes 8 to 15 are the host half; clearing them gives all addresses of one /64 the same text.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes, v6.scope_id()).to_string() + "/64";
}

Admissions::Decision Admissions::admit(const std::string& group, const GreetingArrived& arrived) {
  Decision decision;
  // With a cap of 4 and four silent entries, a fifth displaces the oldest. If all four greetings
  // turn out to have arrived, nobody is displaced here and the capacity check below still applies.
  if (silent(group) >= perGroupSilent_) decision.displaced = oldestSilentOf(group, arrived);
  // A displacement for the group cap already frees a place, so a second one isn't needed.
  if (!decision.displaced && entries_.size() >= capacity_) {
    decision.displaced = oldestSilentOfBusiestGroup(arrived);
    if (!decision.displaced) decision.displaced = oldestGreetedOfBusiestGroup();
    if (!decision.displaced) return decision;  // every place holds a welcomed phone
  }
  if (decision.displaced) finished(*decision.displaced);
  Id id = next_++;
  // Starts as welcomed, a stage without a count, so that setStage() sees a change and counts the
  // entry; starting as silent would make it return early.
  auto& entry = entries_.emplace(id, Entry{group, Stage::welcomed}).first->second;
  setStage(entry, Stage::silent);
  decision.admitted = id;
  return decision;
}

void Admissions::greeted(Id id) {
  auto it = entries_.find(id);
  // Only a silent entry moves up: a late call must not turn a welcomed one back into one that can
  // be displaced.
  if (it != entries_.end() && it->second.stage == Stage::silent) setStage(it->second, Stage::greeted);
}

void Admissions::welcomed(Id id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) setStage(it->second, Stage::welcomed);
}

void Admissions::finished(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  setStage(it->second, Stage::welcomed);  // leaves the counts
  entries_.erase(it);
}

void Admissions::setStage(Entry& entry, Stage stage) {
  auto leave = [&](Counts& counts) {
    auto count = counts.find(entry.group);
    // A group is dropped at zero, so an empty map means that no connection is in that stage.
    if (count != counts.end() && --count->second == 0) counts.erase(count);
  };
  if (entry.stage == stage) return;
  if (entry.stage == Stage::silent) leave(silentByGroup_);
  if (entry.stage == Stage::greeted) leave(greetedByGroup_);
  entry.stage = stage;
  if (stage == Stage::silent) ++silentByGroup_[entry.group];
  if (stage == Stage::greeted) ++greetedByGroup_[entry.group];
}

std::size_t Admissions::countOf(const Counts& counts, const std::string& group) {
  auto it = counts.find(group);
  return it == counts.end() ? 0 : it->second;
}

std::optional<Admissions::Id> Admissions::oldestSilentOf(const std::string& group, const GreetingArrived& arrived) {
  for (auto& [id, entry] : entries_) {  // oldest first
    if (entry.stage != Stage::silent || entry.group != group) continue;
    if (arrived && arrived(id)) {
      // This alters the counts but not the keys of entries_, so the loop can go on.
      setStage(entry, Stage::greeted);
      continue;
    }
    return id;
  }
  return std::nullopt;
}

std::optional<Admissions::Id> Admissions::oldestSilentOfBusiestGroup(const GreetingArrived& arrived) {
  // A round that finds nobody has turned at least one silent entry into a greeted one, so the loop
  // ends.
  while (!silentByGroup_.empty()) {
    const std::string* busiest = nullptr;
    std::size_t most = 0;
    for (const auto& [id, entry] : entries_) {  // oldest first: ties go to the group seen first
      if (entry.stage != Stage::silent) continue;
      std::size_t count = countOf(silentByGroup_, entry.group);
      if (count > most) {
        most = count;
        busiest = &entry.group;
      }
    }
    if (!busiest) break;
    const std::string group = *busiest;
    if (auto id = oldestSilentOf(group, arrived)) return id;
    // Every silent connection of that group had been greeted meanwhile: look again.
  }
  return std::nullopt;
}

std::optional<Admissions::Id> Admissions::oldestGreetedOfBusiestGroup() const {
  std::optional<Id> chosen;
  std::size_t most = 0;
  for (const auto& [id, entry] : entries_) {
    if (entry.stage != Stage::greeted) continue;
    std::size_t count = countOf(greetedByGroup_, entry.group);
    // The strict comparison keeps the oldest entry of the winning group: with ids 3 in one group
    // and 5 and 7 in another, 5 replaces 3 and 7 doesn't replace 5.
    if (count > most) {
      most = count;
      chosen = id;
    }
  }
  return chosen;
}

}  // namespace quen

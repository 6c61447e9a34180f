#pragma once
// Admissions: which connections the receiver keeps open, at most `capacity` at a time.
//
// A connection goes through three stages: silent (admitted, its greeting not yet heard), greeted
// (its greeting arrived; the handshake and the hello are under way) and welcomed (its phone was
// welcomed). Strangers need no key to open connections and never finish them, so connections
// that are not welcomed must not be able to lock paired phones out:
//  - an address group (see addressGroup) keeps at most `perGroupSilent` silent connections: a new
//    one from a group at that cap takes the place of that group's oldest silent connection;
//  - at the capacity, a new connection takes the place of the oldest silent connection of the
//    group that holds the most silent ones (a flood from a few groups gives way first, a phone's
//    single attempt last);
//  - a greeted connection is displaced only when no silent one is left anywhere (then the oldest
//    greeted one of the group that holds the most greeted ones), so a flood of silent sockets from
//    the phone's own address (the same host, a shared NAT address) never takes its place;
//  - welcomed connections are never displaced: with every place taken by welcomed phones a new
//    connection is refused.
// A phone writes its greeting the moment it has connected, but the receiver reads it a little
// later. So before a silent connection is displaced, the caller is asked whether its greeting has
// arrived meanwhile; one whose greeting has arrived counts as greeted from then on.
//
// Plain bookkeeping, not thread-safe: the receiver keeps it under its lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

namespace quen {

// The group an address counts in: an IPv4 address on its own (also when it arrives IPv4-mapped on
// the dual-stack listener), an IPv6 address by its /64 network, since one host may use every
// address of its /64.
std::string addressGroup(const asio::ip::address& address);

class Admissions {
 public:
  // Connections in order of admission (a larger id is younger).
  using Id = std::uint64_t;
  // Whether the greeting of a connection the receiver has not read yet has arrived.
  using GreetingArrived = std::function<bool(Id)>;

  struct Decision {
    std::optional<Id> admitted;   // none: refused
    std::optional<Id> displaced;  // a connection to close, which no longer counts
  };

  Admissions(std::size_t capacity, std::size_t perGroupSilent) : capacity_(capacity), perGroupSilent_(perGroupSilent) {}

  // A new connection from `group` (addressGroup of its address). `arrived` (optional) is asked
  // about silent connections before one of them is displaced.
  Decision admit(const std::string& group, const GreetingArrived& arrived = nullptr);
  // Its greeting was read: displaced only after every silent connection.
  void greeted(Id id);
  // Its phone was welcomed: the connection can no longer be displaced.
  void welcomed(Id id);
  // The connection ended; nothing happens for one that was displaced or is unknown.
  void finished(Id id);

  std::size_t open() const { return entries_.size(); }
  std::size_t silent(const std::string& group) const { return countOf(silentByGroup_, group); }

 private:
  enum class Stage { silent, greeted, welcomed };
  struct Entry {
    std::string group;
    Stage stage = Stage::silent;
  };
  using Counts = std::map<std::string, std::size_t>;

  void setStage(Entry& entry, Stage stage);
  static std::size_t countOf(const Counts& counts, const std::string& group);
  // The oldest silent connection of `group` whose greeting has not arrived (those whose greeting
  // has arrived become greeted on the way).
  std::optional<Id> oldestSilentOf(const std::string& group, const GreetingArrived& arrived);
  // The same for the group with the most silent connections (the oldest such group on a tie).
  std::optional<Id> oldestSilentOfBusiestGroup(const GreetingArrived& arrived);
  std::optional<Id> oldestGreetedOfBusiestGroup() const;

  std::size_t capacity_;
  std::size_t perGroupSilent_;
  Id next_ = 1;
  std::map<Id, Entry> entries_;
  Counts silentByGroup_;
  Counts greetedByGroup_;
};

}  // namespace quen

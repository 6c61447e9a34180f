#pragma once
// Admissions: which connections the receiver keeps open, at most `capacity` at a time.
//
// A connection is pending from its admission until its phone has been welcomed (handshake and
// hello done). Strangers need no key to open connections and never finish them, so pending
// connections must not be able to lock paired phones out:
//  - an address keeps at most `perAddressPending` pending connections: a new one from an
//    address at that cap takes the place of that address's oldest pending connection;
//  - at the capacity, a new connection takes the place of the oldest pending connection of the
//    address that holds the most pending ones (a flood from a few addresses gives way first, a
//    phone's single attempt last);
//  - welcomed connections are never displaced: with every place taken by welcomed phones a new
//    connection is refused.
//
// Plain bookkeeping, not thread-safe: the receiver keeps it under its lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quen {

class Admissions {
 public:
  // Connections in order of admission (a larger id is younger).
  using Id = std::uint64_t;

  struct Decision {
    std::optional<Id> admitted;  // none: refused
    std::optional<Id> displaced;  // a pending connection to close, which no longer counts
  };

  Admissions(std::size_t capacity, std::size_t perAddressPending)
      : capacity_(capacity), perAddressPending_(perAddressPending) {}

  // A new connection from `address` (the remote IP address as text).
  Decision admit(const std::string& address);
  // Its phone was welcomed: the connection can no longer be displaced.
  void welcomed(Id id);
  // The connection ended; nothing happens for one that was displaced or is unknown.
  void finished(Id id);

  std::size_t open() const { return entries_.size(); }
  std::size_t pending(const std::string& address) const;

 private:
  struct Entry {
    std::string address;
    bool welcomed = false;
  };
  void remove(std::map<Id, Entry>::iterator it);
  // The oldest pending connection of `address`, or of the address with the most pending ones.
  std::optional<Id> oldestPendingOf(const std::string& address) const;
  std::optional<Id> oldestPendingOfBusiestAddress() const;

  std::size_t capacity_;
  std::size_t perAddressPending_;
  Id next_ = 1;
  std::map<Id, Entry> entries_;
  std::map<std::string, std::size_t> pendingByAddress_;
};

}  // namespace quen

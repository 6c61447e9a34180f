#pragma once
// The pairing window: a single-use random secret that a new phone must prove in its hello, accepted
// until a deadline. Opening it again replaces the secret; the first successful proof withdraws it,
// so each secret pairs at most one phone. After the deadline the secret is still stored but no
// longer accepted. Thread-safe.
#include <limits>
#include <mutex>
#include <optional>

#include "link/bytes.hpp"

namespace quen {

class PairingWindow {
 public:
  // A fresh secret, replacing any earlier one, accepted until `until` (seconds since 1970).
  void open(Bytes secret, double until);
  // Withdraws the secret; the deadline does not change.
  void close();
  // Whether a secret is accepted at `now`.
  bool isOpen(double now) const;
  // The secret while the window is open at `now`.
  std::optional<Bytes> secret(double now) const;
  // Withdraws `secret` if it is still the current one; false when another use took it first.
  bool withdraw(const Bytes& secret);

 private:
  mutable std::mutex mutex_;
  std::optional<Bytes> secret_;
  double until_ = -std::numeric_limits<double>::infinity();  // starts closed
};

}  // namespace quen

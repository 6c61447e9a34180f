/*
 * Holds one secret and its deadline under a mutex; expiry is judged from the time each caller
 * passes in.
 */
#include "receiver/pairing_window.hpp"

namespace quen {

void PairingWindow::open(Bytes secret, double until) {
  std::lock_guard guard(mutex_);
  secret_ = std::move(secret);
  until_ = until;
}

void PairingWindow::close() {
  std::lock_guard guard(mutex_);
  secret_.reset();
}

bool PairingWindow::isOpen(double now) const {
  std::lock_guard guard(mutex_);
  return now < until_ && secret_.has_value();
}

std::optional<Bytes> PairingWindow::secret(double now) const {
  std::lock_guard guard(mutex_);
  if (now < until_) return secret_;
  return std::nullopt;
}

bool PairingWindow::withdraw(const Bytes& secret) {
  std::lock_guard guard(mutex_);
  // Comparing and resetting under one lock lets a single caller win, and leaves a newer secret
  // untouched.
  if (!secret_ || *secret_ != secret) return false;
  secret_.reset();
  return true;
}

}  // namespace quen

/*
 * Keeps each phone's links in a map under one mutex, and hands removed links out so they can be
 * used without the lock.
 */
#include "receiver/live_links.hpp"

#include <algorithm>

namespace quen {

void LiveLinks::add(const std::string& phoneId, std::shared_ptr<SecureLink> link) {
  std::lock_guard guard(mutex_);
  links_[phoneId].push_back(std::move(link));
}

void LiveLinks::remove(const std::string& phoneId, const std::shared_ptr<SecureLink>& link) {
  std::lock_guard guard(mutex_);
  auto it = links_.find(phoneId);
  if (it == links_.end()) return;
  std::erase(it->second, link);
}

std::vector<std::shared_ptr<SecureLink>> LiveLinks::take(const std::string& phoneId) {
  std::lock_guard guard(mutex_);
  auto it = links_.find(phoneId);
  if (it == links_.end()) return {};
  auto links = std::move(it->second);
  links_.erase(it);
  return links;
}

void LiveLinks::clear() {
  // Locals are destroyed in reverse order, so `gone`, declared before the guard, drops its links
  // after the mutex is unlocked.
  decltype(links_) gone;  // released outside the lock
  std::lock_guard guard(mutex_);
  gone.swap(links_);
}

}  // namespace quen

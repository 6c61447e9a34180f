#pragma once
// The live links of paired phones that completed the welcome, by phone id, so that a phone removed
// on the desktop can be told at once. Thread-safe.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quen {

class SecureLink;

class LiveLinks {
 public:
  void add(const std::string& phoneId, std::shared_ptr<SecureLink> link);
  // Takes that very link (the same object) out of the phone's list; the entry stays, possibly
  // empty.
  void remove(const std::string& phoneId, const std::shared_ptr<SecureLink>& link);
  // Removes the phone's entry and gives its links (none when it had no entry).
  std::vector<std::shared_ptr<SecureLink>> take(const std::string& phoneId);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<SecureLink>>> links_;
};

}  // namespace quen

#include "storage/placement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/step_times.hpp"
#include "storage/beneath.hpp"
#include "storage/file_ops.hpp"

namespace quen::storage {

namespace {

constexpr std::string_view keyName = "claim-key";
constexpr std::size_t keyBytes = 32;
constexpr std::string_view markerHeading = "quen-claim ";
// "quen-claim " + process token (36) + " " + id (36) + " " + seal (64) + "\n"
constexpr std::size_t markerBytes = markerHeading.size() + 36 + 1 + 36 + 1 + 64 + 1;

// What one file system refused, learnt from the first file placed on it.
struct Refusals {
  std::atomic<bool> renameNoReplace{false};
  std::atomic<bool> link{false};
};

Refusals& refusalsOf(dev_t device) {
  static std::mutex lock;
  static std::map<dev_t, std::unique_ptr<Refusals>> known;
  std::lock_guard hold(lock);
  auto& refusals = known[device];
  if (!refusals) refusals = std::make_unique<Refusals>();
  return *refusals;
}

std::atomic<int> forcedWay{-1};

quen::Bytes randomKey() {
  quen::Bytes key(keyBytes);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("no random bytes");
  return key;
}

int firstWay() { return std::max(forcedWay.load(std::memory_order_relaxed), 0); }

// The file system cannot rename without replacing (the flag is unknown to it).
bool renameRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
// The file system has no hard links.
bool linkRefused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK || error == EINVAL;
}

// This process's mark in its claims: a claim it made is never taken for a crash's.
const std::string& processToken() {
  static const std::string token = newUuid();
  return token;
}

// The key that seals this desktop's claims in a device folder (.quen/claim-key, made on first
// need): phones never learn it, so no file of theirs can pass for a claim.
std::string claimKey(int quenFolder, bool create) {
  static std::mutex lock;
  static std::map<std::pair<dev_t, ino_t>, std::string> known;
  struct stat st;
  if (::fstat(quenFolder, &st) != 0) throwErrno("stat", ".quen", errno);
  std::lock_guard hold(lock);
  if (auto it = known.find({st.st_dev, st.st_ino}); it != known.end()) return it->second;
  std::string key;
  int raw = ::openat(quenFolder, keyName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw >= 0) {
    Fd fd(raw);
    Bytes bytes = readAll(fd.get(), std::string(keyName));
    key.assign(bytes.begin(), bytes.end());
  } else if (errno == ENOENT && create) {
    Bytes bytes = randomKey();
    raw = ::openat(quenFolder, keyName.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) throwErrno("create", std::string(keyName), errno);
    Fd fd(raw);
    try {
      writeAll(fd.get(), bytes, std::string(keyName));
      fsyncFd(fd.get(), std::string(keyName));
      fd.close(std::string(keyName));
      fsyncFd(quenFolder, ".quen");
    } catch (...) {
      ::unlinkat(quenFolder, keyName.data(), 0);
      throw;
    }
    key.assign(bytes.begin(), bytes.end());
  } else if (errno == ENOENT) {
    return {};
  } else {
    throwErrno("open", std::string(keyName), errno);
  }
  if (key.size() != keyBytes) throwErrno("read", std::string(keyName), EINVAL);
  known[{st.st_dev, st.st_ino}] = key;
  return key;
}

// The seal of a claim: SHA-256 of the key, the process token, the id and the claimed path.
std::string sealOf(const std::string& key, std::string_view token, std::string_view id, std::string_view path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  const std::string text = key + "\n" + std::string(token) + "\n" + std::string(id) + "\n" + std::string(path);
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex(ByteView(digest, length));
}

std::string markerOf(const std::string& key, const std::string& id, const std::string& path) {
  return std::string(markerHeading) + processToken() + " " + id + " " + sealOf(key, processToken(), id, path) + "\n";
}

// A claim: the final name created exclusively with a sealed marker, then the file renamed over it.
bool claimAndRename(int fromDir, const std::string& from, int toDir, const std::string& to,
                    const ClaimRecordPlace& place) {
  const std::string key = claimKey(place.quenFolder, true);
  const std::string id = newUuid();
  int raw;
  do {
    raw = ::openat(toDir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == EEXIST) return false;
    throwErrno("create", to, errno);
  }
  Fd claim(raw);
  try {
    writeAll(claim.get(), asBytes(markerOf(key, id, place.relativePath)), to);
    claim.close(to);
  } catch (...) {
    ::unlinkat(toDir, to.c_str(), 0);
    throw;
  }
  // The claim is this desktop's own: replacing it replaces nothing of anyone else's.
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) {
    int error = errno;
    ::unlinkat(toDir, to.c_str(), 0);
    throwErrno("rename", from, to, error);
  }
  fsyncFd(toDir, to);
  return true;
}

}  // namespace

bool placeWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to, std::int64_t size,
                           const ClaimRecordPlace& record) {
  struct stat st;
  if (::fstat(toDir, &st) != 0) throwErrno("stat", to, errno);
  Refusals& refusals = refusalsOf(st.st_dev);
  const int first = firstWay();
  // Refusals are remembered once a later way worked for the same name: a name that the file
  // system does not take at all says nothing about its ways.
  bool renameWasRefused = false;
  bool linkWasRefused = false;
  auto learn = [&] {
    if (renameWasRefused) refusals.renameNoReplace.store(true, std::memory_order_relaxed);
    if (linkWasRefused) refusals.link.store(true, std::memory_order_relaxed);
  };

  if (first <= 0 && !refusals.renameNoReplace.load(std::memory_order_relaxed)) {
    platform::StepClock clock("storage: renaming without replacing");
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) {
      clock.step("renameat2");
      fsyncFd(toDir, to);
      clock.step("folder fsync");
      return true;
    }
    int error = errno;
    if (error == EEXIST) return false;
    if (!renameRefused(error)) throwErrno("rename", from, to, error);
    renameWasRefused = true;
  }
  if (first <= 1 && !refusals.link.load(std::memory_order_relaxed)) {
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
      learn();
      fsyncFd(toDir, to);
      // A second name left by a crash here is a temporary name the clean-up removes.
      ::unlinkat(fromDir, from.c_str(), 0);
      return true;
    }
    int error = errno;
    if (error == EEXIST) {
      learn();
      return false;
    }
    if (!linkRefused(error)) throwErrno("link", from, to, error);
    linkWasRefused = true;
  }
  (void)size;
  bool placed = claimAndRename(fromDir, from, toDir, to, record);
  learn();
  return placed;
}

PlacementWay placementWayFor(int dir) {
  struct stat st;
  const int first = firstWay();
  if (::fstat(dir, &st) != 0) return static_cast<PlacementWay>(first);
  Refusals& refusals = refusalsOf(st.st_dev);
  if (first <= 0 && !refusals.renameNoReplace.load(std::memory_order_relaxed)) return PlacementWay::renameNoReplace;
  if (first <= 1 && !refusals.link.load(std::memory_order_relaxed)) return PlacementWay::linkAndUnlink;
  return PlacementWay::claim;
}

void forcePlacementWay(std::optional<PlacementWay> way) {
  forcedWay.store(way ? static_cast<int>(*way) : -1, std::memory_order_relaxed);
}

namespace {

using Bytes = quen::Bytes;

// Removes, below the open folder `dir` (path `relative` from the device folder), every claim
// sealed with `key` by another process for the very name it has.
void removeClaimsBelow(int dir, const std::string& relative, const std::string& key, int depth) {
  if (depth > 64) return;
  int listingFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return;
  DIR* listing = ::fdopendir(listingFd);
  if (!listing) {
    ::close(listingFd);
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || (depth == 0 && name == ".quen")) continue;
    entries.emplace_back(name, e->d_type);
  }
  ::closedir(listing);
  for (auto& [name, type] : entries) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      Fd hold(child);
      removeClaimsBelow(child, path, key, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(markerBytes)) continue;
    int raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) continue;
    Fd file(raw);
    std::string content(markerBytes, '\0');
    if (::read(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) continue;
    if (!content.starts_with(markerHeading) || content.back() != '\n') continue;
    const std::string_view body(content.data() + markerHeading.size(), content.size() - markerHeading.size() - 1);
    const std::string_view token = body.substr(0, 36), id = body.substr(37, 36), seal = body.substr(74);
    if (body[36] != ' ' || body[73] != ' ' || token == processToken()) continue;  // a claim being made now
    if (seal == sealOf(key, token, id, path)) ::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

std::string claimContentFor(int quenFolder, std::string_view token, std::string_view id, std::string_view path) {
  const std::string key = claimKey(quenFolder, true);
  return std::string(markerHeading) + std::string(token) + " " + std::string(id) + " " + sealOf(key, token, id, path) +
         "\n";
}

void removeLeftClaims(int deviceFolder, int quenFolder) {
  std::string key;
  try {
    key = claimKey(quenFolder, false);
  } catch (...) {
    return;
  }
  if (key.empty()) return;  // no claim was ever made here
  removeClaimsBelow(deviceFolder, "", key, 0);
}

}  // namespace quen::storage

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

#include "storage/beneath.hpp"
#include "storage/file_ops.hpp"

namespace quen::storage {

namespace {

constexpr std::string_view recordPrefix = "claim-";
constexpr std::string_view recordHeading = "quen-claim-record";
constexpr std::size_t maxRecordBytes = 8192;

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

int firstWay() { return std::max(forcedWay.load(std::memory_order_relaxed), 0); }

// The file system cannot rename without replacing (the flag is unknown to it).
bool renameRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
// The file system has no hard links.
bool linkRefused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK || error == EINVAL;
}

// This process's mark in its claim records: records it made are never taken for a crash's.
const std::string& processToken() {
  static const std::string token = newUuid();
  return token;
}

std::string markerOf(const std::string& id) { return "quen-claim " + id + "\n"; }

// A claim: the record first (durable), then the name, then the rename over it.
bool claimAndRename(int fromDir, const std::string& from, int toDir, const std::string& to, std::int64_t size,
                    const ClaimRecordPlace& place) {
  const std::string id = newUuid();
  const std::string recordName = std::string(recordPrefix) + id;
  const std::string text = std::string(recordHeading) + "\n" + processToken() + "\n" + id + "\n" +
                           std::to_string(size) + "\n" + place.relativePath + "\n";
  {
    int raw;
    do {
      raw = ::openat(place.quenFolder, recordName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) throwErrno("create", recordName, errno);
    Fd record(raw);
    try {
      writeAll(record.get(), asBytes(text), recordName);
      fsyncFd(record.get(), recordName);
      record.close(recordName);
      fsyncFd(place.quenFolder, recordName);
    } catch (...) {
      ::unlinkat(place.quenFolder, recordName.c_str(), 0);
      throw;
    }
  }
  struct DropRecord {
    int folder;
    const std::string& name;
    ~DropRecord() { ::unlinkat(folder, name.c_str(), 0); }
  } dropRecord{place.quenFolder, recordName};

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
    writeAll(claim.get(), asBytes(markerOf(id)), to);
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
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) {
      fsyncFd(toDir, to);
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
  bool placed = claimAndRename(fromDir, from, toDir, to, size, record);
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

bool isClaimRecordName(std::string_view name) { return name.starts_with(recordPrefix); }

namespace {

// A record's lines: heading, process token, id, size, relative path.
struct Record {
  std::string token;
  std::string id;
  std::int64_t size = 0;
  std::string path;
};

std::optional<Record> readRecord(int quenFolder, const std::string& name) {
  int raw = ::openat(quenFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maxRecordBytes))
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (lines.size() != 5 || lines[0] != recordHeading) return std::nullopt;
  Record record{lines[1], lines[2], 0, lines[4]};
  try {
    record.size = std::stoll(lines[3]);
  } catch (...) {
    return std::nullopt;
  }
  return record;
}

// Removes the claimed name when it still holds the claim: the marker, or nothing when the file
// to be placed was not empty (the marker may not have reached the disk before a crash).
void removeClaim(int deviceFolder, const Record& record) {
  const auto slash = record.path.rfind('/');
  const std::string leaf = slash == std::string::npos ? record.path : record.path.substr(slash + 1);
  Fd parent;
  try {
    if (slash == std::string::npos) {
      parent = Fd(::openat(deviceFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      parent = openBeneath(deviceFolder, record.path.substr(0, slash), O_RDONLY | O_DIRECTORY);
    }
  } catch (...) {
    return;
  }
  if (!parent || leaf.empty() || leaf == "." || leaf == "..") return;
  int raw = ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return;
  Fd file(raw);
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string marker = markerOf(record.id);
  bool claim = false;
  if (st.st_size == 0) {
    claim = record.size > 0;
  } else if (st.st_size == static_cast<off_t>(marker.size())) {
    std::string content(marker.size(), '\0');
    claim = ::read(file.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            content == marker;
  }
  if (claim) ::unlinkat(parent.get(), leaf.c_str(), 0);
}

}  // namespace

void removeLeftClaims(int deviceFolder, int quenFolder) {
  int listingFd = ::openat(quenFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return;
  DIR* listing = ::fdopendir(listingFd);
  if (!listing) {
    ::close(listingFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing))
    if (isClaimRecordName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(listing);
  for (const auto& name : names) {
    auto record = readRecord(quenFolder, name);
    if (record && record->token == processToken()) continue;  // a claim being made now
    if (record) removeClaim(deviceFolder, *record);
    ::unlinkat(quenFolder, name.c_str(), 0);
  }
}

}  // namespace quen::storage

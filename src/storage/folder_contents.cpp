#include "storage/folder_contents.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "link/crypto.hpp"
#include "storage/backup_writer.hpp"
#include "storage/file_ops.hpp"

namespace quen {

namespace fs = std::filesystem;

namespace {

// Version 1 carried an unkeyed checksum; it is not read any more (its files are hashed again).
constexpr std::string_view fileMagic = "pomsy-fingerprints 2 ";
constexpr std::string_view keyLabel = "pomsy-ferrow fingerprint file key v1";
// A file whose change time is this close to the start of its hashing may still be changing.
constexpr std::int64_t settleNs = 1'000'000'000;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::int64_t nowNs() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Takes the text up to the next space from `line`; false when there is none.
bool nextField(std::string_view& line, std::string_view& field) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  field = line.substr(0, space);
  line.remove_prefix(space + 1);
  return true;
}

template <class Int>
bool parseNumber(std::string_view text, Int& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

FingerprintKey::~FingerprintKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

FingerprintKey FingerprintKey::forIdentity(const LinkIdentity& identity) {
  Bytes secret = identity.storedForm();
  Bytes derived = hkdfSha256(secret, {}, asBytes(keyLabel), size);
  OPENSSL_cleanse(secret.data(), secret.size());
  FingerprintKey key = fromBytes(derived);
  OPENSSL_cleanse(derived.data(), derived.size());
  return key;
}

FingerprintKey FingerprintKey::fromBytes(ByteView bytes) {
  if (bytes.size() != size) throw std::invalid_argument("a fingerprint key has 32 bytes");
  FingerprintKey key;
  std::copy(bytes.begin(), bytes.end(), key.key_.begin());
  return key;
}

FolderContents::FolderContents(fs::path deviceFolder, const FingerprintKey& key)
    : deviceFolder_(std::move(deviceFolder)), key_(key) {
  prefix_ = deviceFolder_.string();
  while (prefix_.size() > 1 && prefix_.back() == '/') prefix_.pop_back();
  prefix_ += '/';
}

FolderContents::~FolderContents() {
  try {
    save();
  } catch (...) {
  }
}

std::uint64_t FolderContents::fingerprintKey(std::string_view sha256) {
  std::uint64_t key = 0;
  std::from_chars(sha256.data(), sha256.data() + std::min<std::size_t>(sha256.size(), 16), key, 16);
  return key;
}

std::vector<fs::path> FolderContents::candidatesFor(std::string_view sha256, std::int64_t size, const fs::path& folder) {
  std::lock_guard hold(lock_);
  // The first lookup walks the whole folder with the lock held, so that a copy of the writer on
  // another thread waits for the finished index instead of walking again.
  if (!walked_) {
    loadLocked();
    walkLocked(folder);
  }
  std::vector<fs::path> candidates;
  std::vector<const Entry*> listed;
  auto [from, to] = walked_->byFingerprint.equal_range(fingerprintKey(sha256));
  for (auto it = from; it != to; ++it) {
    const Entry* entry = it->second;
    if (entry->second.sha256 != sha256 || std::find(listed.begin(), listed.end(), entry) != listed.end()) continue;
    listed.push_back(entry);
    candidates.emplace_back(entry->first);
  }
  auto unhashed = walked_->unhashedBySize.find(size);
  if (unhashed != walked_->unhashedBySize.end()) {
    // Those hashed since (by an earlier lookup) are listed by their fingerprint now.
    std::erase_if(unhashed->second, [](const Entry* entry) { return !entry->second.sha256.empty(); });
    for (const Entry* entry : unhashed->second) candidates.emplace_back(entry->first);
    if (unhashed->second.empty()) walked_->unhashedBySize.erase(unhashed);
  }
  return candidates;
}

bool FolderContents::surelyHoldsNone(std::string_view sha256, std::int64_t size) {
  std::unique_lock hold(lock_, std::try_to_lock);
  if (!hold.owns_lock() || !walked_) return false;
  auto [from, to] = walked_->byFingerprint.equal_range(fingerprintKey(sha256));
  for (auto it = from; it != to; ++it)
    if (it->second->second.sha256 == sha256) return false;
  auto unhashed = walked_->unhashedBySize.find(size);
  if (unhashed == walked_->unhashedBySize.end()) return true;
  return std::all_of(unhashed->second.begin(), unhashed->second.end(),
                     [](const Entry* entry) { return !entry->second.sha256.empty(); });
}

void FolderContents::walkLocked(const fs::path& folder) {
  walked_.emplace();
  storage::walkFiles(folder, [&](const std::string& path, const std::string&, const struct stat& st) {
    if (st.st_size <= 0) return;
    Entry& entry = *hashes_.try_emplace(path).first;
    Known& known = entry.second;
    known.seen = true;
    if (!known.sha256.empty() && known.identity == identityOf(st)) {
      indexLocked(entry);
      return;
    }
    // Not hashed yet, or changed since: read when its size is asked for.
    known.identity = identityOf(st);
    known.sha256.clear();
    walked_->unhashedBySize[static_cast<std::int64_t>(st.st_size)].push_back(&entry);
  });
}

void FolderContents::indexLocked(Entry& entry) {
  if (walked_ && !entry.second.sha256.empty())
    walked_->byFingerprint.emplace(fingerprintKey(entry.second.sha256), &entry);
}

FolderContents::Identity FolderContents::identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

void FolderContents::add(const fs::path& file, std::int64_t size, std::string sha256) {
  struct stat st;
  const bool present = storage::lstatPath(file, st) && S_ISREG(st.st_mode);
  (void)size;
  if (!present) return;
  std::lock_guard hold(lock_);
  loadLocked();
  remember(file, identityOf(st), std::move(sha256), true);
  if (walked_) hashes_[file.string()].seen = true;
  saveIfDueLocked();
}

std::optional<std::string> FolderContents::cachedHash(const fs::path& file) {
  struct stat st;
  if (!storage::lstatPath(file, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  std::lock_guard hold(lock_);
  loadLocked();
  auto it = hashes_.find(file.string());
  if (it == hashes_.end() || it->second.sha256.empty() || it->second.identity != identityOf(st)) return std::nullopt;
  return it->second.sha256;
}

std::optional<std::string> FolderContents::rememberedFingerprint(const fs::path& file, const struct stat& st) {
  std::lock_guard hold(lock_);
  if (!loaded_ && !deviceFolder_.empty()) return std::nullopt;  // reading them is for fingerprintOf
  auto it = hashes_.find(file.string());
  if (it == hashes_.end() || it->second.sha256.empty() || it->second.identity != identityOf(st)) return std::nullopt;
  return it->second.sha256;
}

std::optional<std::string> FolderContents::fingerprintOf(const fs::path& file, int fd, const struct stat& st) {
  const Identity identity = identityOf(st);
  {
    std::lock_guard hold(lock_);
    loadLocked();
    auto it = hashes_.find(file.string());
    if (it != hashes_.end() && !it->second.sha256.empty() && it->second.identity == identity) return it->second.sha256;
  }
  const std::int64_t startedNs = nowNs();
  std::string sha256;
  try {
    sha256 = storage::sha256OfFd(fd, file);
  } catch (...) {
    return std::nullopt;
  }
  // Changed while it was read: the bytes hashed may be a mix of two versions.
  struct stat after;
  if (::fstat(fd, &after) != 0 || identityOf(after) != identity) return std::nullopt;
  const bool settled = startedNs - nanoseconds(st.st_ctim) >= settleNs;
  std::lock_guard hold(lock_);
  loadLocked();
  remember(file, identity, sha256, settled);
  saveIfDueLocked();
  return sha256;
}

void FolderContents::remember(const fs::path& file, Identity identity, std::string sha256, bool settled) {
  Entry& entry = *hashes_.try_emplace(file.string()).first;
  Known& known = entry.second;
  if (known.identity == identity && known.sha256 == sha256 && known.settled == settled) return;
  const bool newFingerprint = known.sha256 != sha256;
  known.identity = identity;
  known.sha256 = std::move(sha256);
  known.settled = settled;
  if (newFingerprint) indexLocked(entry);
  if (settled) unsaved_ = true;
}

// ---- on disk -------------------------------------------------------------------------------
//
// One header line: the magic text and the HMAC-SHA256 (key: FingerprintKey), in hex, of the magic
// text and everything after the header line. Then one line per file: sha256, inode, size,
// modification and change time in nanoseconds, relative path (the rest of the line), separated by
// single spaces. Paths with a line break are not kept.

namespace {

std::string signatureOf(std::string_view body, const FingerprintKey& key) {
  const std::string signed_ = std::string(fileMagic) + std::string(body);
  return storage::hex(hmacSha256(key.bytes(), asBytes(signed_)));
}

// Compares two texts in time independent of where they differ.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

namespace {

// One line of the fingerprint file.
void appendLine(std::string& text, std::string_view sha256, std::uint64_t inode, std::int64_t size,
                std::int64_t modifiedNs, std::int64_t changedNs, std::string_view path) {
  text += sha256;
  text += ' ';
  text += std::to_string(inode);
  for (std::int64_t n : {size, modifiedNs, changedNs}) {
    text += ' ';
    text += std::to_string(n);
  }
  text += ' ';
  text += path;
  text += '\n';
}

bool keepablePath(std::string_view path) {
  return !path.empty() && path.front() != '/' && path.find('\n') == std::string_view::npos;
}

// The file's text from the magic text followed by the lines: the signature (of exactly that) is
// put in after the magic text, in place, so that the lines are never copied whole.
std::string signedText(std::string magicAndLines, const FingerprintKey& key) {
  const std::string signature = storage::hex(hmacSha256(key.bytes(), asBytes(magicAndLines))) + "\n";
  magicAndLines.insert(fileMagic.size(), signature);
  return magicAndLines;
}

}  // namespace

std::string FolderContents::fingerprintFileText(const std::vector<KeptEntry>& entries, const FingerprintKey& key) {
  std::string text(fileMagic);
  text.reserve(entries.size() * 160 + 80);
  for (const auto& entry : entries) {
    if (!keepablePath(entry.relativePath)) continue;
    appendLine(text, entry.sha256, entry.inode, entry.size, entry.modifiedNs, entry.changedNs, entry.relativePath);
  }
  return signedText(std::move(text), key);
}

std::optional<std::vector<FolderContents::KeptEntry>> FolderContents::readFingerprintFile(ByteView data,
                                                                                           const FingerprintKey& key) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto headerEnd = text.find('\n');
  if (headerEnd == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, headerEnd), body = text.substr(headerEnd + 1);
  if (!header.starts_with(fileMagic) || !sameText(header.substr(fileMagic.size()), signatureOf(body, key)))
    return std::nullopt;
  return parseFingerprintLines(body);
}

std::optional<std::vector<FolderContents::KeptEntry>> FolderContents::parseFingerprintLines(std::string_view body) {
  std::vector<KeptEntry> entries;
  while (!body.empty()) {
    auto end = body.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 1);
    std::string_view sha, inode, size, modified, changed;
    KeptEntry entry;
    if (!nextField(line, sha) || !nextField(line, inode) || !nextField(line, size) || !nextField(line, modified) ||
        !nextField(line, changed) || !isHexDigest(sha) || !parseNumber(inode, entry.inode) ||
        !parseNumber(size, entry.size) || !parseNumber(modified, entry.modifiedNs) ||
        !parseNumber(changed, entry.changedNs) || line.empty() || line.front() == '/')
      return std::nullopt;  // damaged: none of it is used
    entry.sha256 = std::string(sha);
    entry.relativePath = std::string(line);
    entries.push_back(std::move(entry));
  }
  return entries;
}

void FolderContents::loadLocked() {
  if (loaded_ || deviceFolder_.empty() || !key_) return;
  loaded_ = true;
  Bytes data;
  try {
    const fs::path file = deviceFolder_ / ".quen" / std::string(fingerprintFile);
    storage::Fd fd = storage::openFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxFileBytes) return;
    data = storage::readAll(fd.get(), file);
    fileStamp_ = identityOf(st);
  } catch (...) {
    return;
  }
  if (data.size() > static_cast<std::size_t>(maxFileBytes)) return;
  auto entries = readFingerprintFile(data, *key_);
  if (!entries) return;
  // Fingerprints found in this life stay in front of older ones.
  for (auto& kept : *entries) {
    const Identity identity{kept.inode, kept.size, kept.modifiedNs, kept.changedNs};
    auto [it, added] = hashes_.try_emplace(prefix_ + kept.relativePath);
    Known& known = it->second;
    // A file the walk found unhashed may have been hashed by another conversation since.
    if (!added && !(known.sha256.empty() && known.identity == identity)) continue;
    known.identity = identity;
    known.sha256 = std::move(kept.sha256);
    known.settled = true;
    indexLocked(*it);
  }
}

void FolderContents::save() {
  std::lock_guard hold(lock_);
  saveLocked();
}

void FolderContents::saveIfDueLocked() {
  if (unsaved_ && std::chrono::steady_clock::now() - lastSave_ >= std::chrono::duration<double>(saveInterval))
    saveLocked();
}

void FolderContents::saveLocked() {
  if (!unsaved_ || deviceFolder_.empty() || !key_) return;
  unsaved_ = false;
  lastSave_ = std::chrono::steady_clock::now();
  const fs::path folder = deviceFolder_ / ".quen";
  // Other conversations of this device folder save their own fingerprints into the same file:
  // reading what is there, merging and renaming the new file over it is one step for all of them
  // (the folder itself is the lock), or one of them would drop what another saved meanwhile.
  int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);  // no link followed
  if (held < 0) return;
  storage::Fd folderLock(held);
  while (::flock(folderLock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }

  // What another conversation of this folder saved meanwhile is kept too (read again only when
  // the file is not the one this conversation last read or wrote).
  struct stat now;
  const std::string name(fingerprintFile);
  const bool same = ::fstatat(folderLock.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && fileStamp_ &&
                    *fileStamp_ == identityOf(now);
  if (!same) {
    loaded_ = false;
    loadLocked();
  }
  // Files that are gone are dropped. Once this folder has been walked, a file the walk found (or
  // placed since) is taken as present; any other (one placed by another conversation since) is
  // looked at.
  auto present = [&](const std::string& path, const Known& known) {
    if (!walked_ || known.seen) return true;
    struct stat st;
    return storage::lstatPath(path, st) && S_ISREG(st.st_mode);
  };

  std::string text(fileMagic);
  text.reserve(hashes_.size() * 160 + 80);
  for (const auto& [path, known] : hashes_) {
    if (known.sha256.empty() || !known.settled || !path.starts_with(prefix_)) continue;
    const std::string_view relative = std::string_view(path).substr(prefix_.size());
    if (!keepablePath(relative) || !present(path, known)) continue;
    const Identity& id = known.identity;
    appendLine(text, known.sha256, id.inode, id.size, id.modifiedNs, id.changedNs, relative);
  }
  text = signedText(std::move(text), *key_);

  const fs::path part = folder / (std::string(fingerprintFile) + "-" + storage::newUuid() + ".part");
  try {
    storage::Fd fd = storage::openFile(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    storage::writeAll(fd.get(), asBytes(text), part);
    fd.close(part);
    const fs::path final = folder / std::string(fingerprintFile);
    if (::rename(part.c_str(), final.c_str()) != 0) storage::throwErrno("rename", part, final, errno);
    struct stat written;
    if (::fstatat(folderLock.get(), name.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0) fileStamp_ = identityOf(written);
  } catch (...) {
    storage::removeQuietly(part);
  }
}

FolderContents::SizeIndex FolderContents::scanBySize(const fs::path& folder) {
  SizeIndex index;
  storage::walkFiles(folder, [&](const std::string& path, const std::string&, const struct stat& st) {
    if (st.st_size > 0) index[static_cast<std::int64_t>(st.st_size)].emplace_back(path);
  });
  return index;
}

}  // namespace quen

#pragma once
// What a device folder already holds, for the duplicate check before a phone sends a file:
// the folder's regular, non-hidden files indexed by size (built on first use by one walk) and the
// SHA-256 fingerprints computed or recorded so far. One instance per BackupWriter, shared by the
// writer's copies; the lock guards both maps.
//
// A fingerprint is remembered together with the file's identity when it was hashed: inode, size,
// modification time and change time. It counts only while a fresh lstat still shows that
// identity, so any change to the file (new content, a rename onto it, a touched time) means it is
// hashed again.
//
// Made for a device folder, the fingerprints are also kept on disk in the folder's hidden
// `.quen/fingerprints`, keyed by path relative to the device folder: loaded on first use, and
// written back (whole, under a temporary name and then renamed over the old file) at most every
// `saveInterval` seconds while new fingerprints come in, and by save(). So a library offered
// again by a new conversation costs a stat per file, not a hash.
//
// Whoever can write the backup folder (a shared or network folder) can write that file too, and
// a remembered fingerprint is enough to tell a phone "already there". So the file is signed with
// a key only this desktop holds (HMAC-SHA256 under a key derived from its identity, see
// FingerprintKey): a file whose signature does not verify, that was written by an older version
// without one, or that does not read back exactly, is ignored as a whole, and its files are read
// again when they are asked about. Without a key the fingerprints are kept in memory only.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "link/bytes.hpp"

namespace quen {

struct LinkIdentity;

// The key that signs the fingerprints a desktop keeps on disk: HKDF-SHA256 of the desktop's
// identity (its stored form) with a label of its own, 32 bytes, wiped when the last copy goes.
class FingerprintKey {
 public:
  static constexpr std::size_t size = 32;
  static FingerprintKey forIdentity(const LinkIdentity& identity);
  // A key of exactly these bytes (tests, fuzzing); throws std::invalid_argument for another length.
  static FingerprintKey fromBytes(ByteView bytes);

  FingerprintKey(const FingerprintKey&) = default;
  FingerprintKey& operator=(const FingerprintKey&) = default;
  ~FingerprintKey();

  ByteView bytes() const { return {key_.data(), key_.size()}; }

 private:
  FingerprintKey() = default;
  std::array<std::uint8_t, size> key_{};
};

class FolderContents {
 public:
  using SizeIndex = std::map<std::int64_t, std::vector<std::filesystem::path>>;

  // The on-disk fingerprint file, in the device folder's ".quen".
  static constexpr std::string_view fingerprintFile = "fingerprints";
  // Least time between two writes of it while fingerprints come in, in seconds.
  static constexpr double saveInterval = 5;

  // Largest fingerprint file read (about 800,000 files); a larger one is ignored.
  static constexpr std::int64_t maxFileBytes = 128 << 20;

  // One fingerprint as the file keeps it: the file's path relative to the device folder, its
  // fingerprint and its identity when it was hashed.
  struct KeptEntry {
    std::string relativePath;
    std::string sha256;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const KeptEntry&) const = default;
  };
  // The text of a fingerprint file holding `entries`, signed with `key`. Entries whose path is
  // empty, absolute or holds a line break are left out.
  static std::string fingerprintFileText(const std::vector<KeptEntry>& entries, const FingerprintKey& key);
  // The entries of a fingerprint file's bytes; none unless they are exactly such a file, signed
  // with `key`.
  static std::optional<std::vector<KeptEntry>> readFingerprintFile(ByteView data, const FingerprintKey& key);
  // The entries of the lines after a fingerprint file's header; none unless each line, ended by a
  // line break, is one entry.
  static std::optional<std::vector<KeptEntry>> parseFingerprintLines(std::string_view lines);

  // Fingerprints kept in memory only.
  FolderContents() = default;
  // Fingerprints also kept on disk for `deviceFolder`, signed with `key`.
  FolderContents(std::filesystem::path deviceFolder, const FingerprintKey& key);
  // Writes unsaved fingerprints (failures ignored).
  ~FolderContents();
  FolderContents(const FolderContents&) = delete;
  FolderContents& operator=(const FolderContents&) = delete;

  // The files that may hold this content: those whose remembered fingerprint is `sha256`, then
  // those of this size not hashed yet. The first call walks `folder` (with the lock held for the
  // whole walk) and sorts its files by what is remembered of them; later calls use the index built
  // then, kept current through add() and every fingerprint computed since. So a lookup costs the
  // files that may match, not every file of the same size (a camera's photos often share one).
  std::vector<std::filesystem::path> candidatesFor(std::string_view sha256, std::int64_t size,
                                                   const std::filesystem::path& folder);

  // True when the walk's index is built and lists no file that may hold this content (none
  // remembered with this fingerprint, none of this size not hashed yet), so that candidatesFor
  // would give nothing. False when it lists one, and whenever that cannot be told at once: before
  // the first walk, or while another thread holds the lock (it may be walking). Never waits.
  bool surelyHoldsNone(std::string_view sha256, std::int64_t size);

  // Records a file placed by this writer: its fingerprint with the file's identity as it is now
  // (and in the walk's index when there is one).
  void add(const std::filesystem::path& file, std::int64_t size, std::string sha256);

  // The remembered fingerprint of a file, when the file (a regular file, not followed through a
  // symbolic link) still has the identity it had when it was hashed.
  std::optional<std::string> cachedHash(const std::filesystem::path& file);

  // The remembered fingerprint of `file` when `st` (its attributes now) shows the identity it had
  // when it was hashed. Nothing is read: none too while the fingerprints kept on disk have not
  // been loaded yet (the first fingerprintOf or cachedHash loads them).
  std::optional<std::string> rememberedFingerprint(const std::filesystem::path& file, const struct stat& st);

  // The fingerprint of `file`, open as `fd` (at its start) with the attributes `st` (fstat of
  // `fd`): remembered for that identity, or computed now (without the lock) and remembered. None
  // when it cannot be read, or when it changed while it was read.
  std::optional<std::string> fingerprintOf(const std::filesystem::path& file, int fd, const struct stat& st);

  // Writes the fingerprints to disk now when any are unsaved. Failures are ignored: it is only a
  // cache.
  void save();

  // Walks a device folder (<backup folder>/<device root>/<device name>) recursively: regular
  // files of size > 0, hidden files and folders (names starting with ".") skipped, symbolic links
  // not followed (the device root and device folder included), walk errors ignored. Lists keep
  // walk order. Takes no lock.
  static SizeIndex scanBySize(const std::filesystem::path& folder);

 private:
  // What identifies one version of a file.
  struct Identity {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Known {
    Identity identity;
    std::string sha256;
    // Worth keeping on disk: the file had not changed for a while when it was hashed (or it was
    // placed here by this writer). A file hashed within a timestamp tick of its last change
    // could change again without a new change time; such a fingerprint serves this writer only.
    bool settled = true;
    // Seen by the walk (or placed since): taken as present when the fingerprints are saved.
    bool seen = false;
  };
  using Entry = std::unordered_map<std::string, Known>::value_type;
  // The walk's index. Entries of hashes_ never go away, so pointers to them stay valid. A file
  // found by the walk without a fingerprint for its identity has an entry with an empty sha256.
  struct Walked {
    // By the first 8 bytes of the fingerprint; an entry whose fingerprint changed since stays
    // listed under the old one too (it is checked before it is used).
    std::unordered_multimap<std::uint64_t, Entry*> byFingerprint;
    std::unordered_map<std::int64_t, std::vector<Entry*>> unhashedBySize;
  };
  static std::uint64_t fingerprintKey(std::string_view sha256);
  static Identity identityOf(const struct stat& st);

  // Under the lock.
  void loadLocked();
  void walkLocked(const std::filesystem::path& folder);
  // Lists a fingerprinted entry in the walk's index.
  void indexLocked(Entry& entry);
  void remember(const std::filesystem::path& file, Identity identity, std::string sha256, bool settled);
  void saveLocked();
  void saveIfDueLocked();

  std::mutex lock_;
  std::filesystem::path deviceFolder_;  // empty: memory only
  std::optional<FingerprintKey> key_;
  std::string prefix_;                  // the device folder's path and "/"
  bool loaded_ = false;
  bool unsaved_ = false;
  std::chrono::steady_clock::time_point lastSave_ = std::chrono::steady_clock::now();
  std::unordered_map<std::string, Known> hashes_;  // by the file's path
  std::optional<Walked> walked_;
  // The fingerprint file as this conversation last read or wrote it.
  std::optional<Identity> fileStamp_;
};

}  // namespace quen

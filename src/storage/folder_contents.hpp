#pragma once
// What a device folder already holds, for the duplicate check before a phone sends a file:
// the folder's regular, non-hidden files indexed by size (built on first use by one walk) and the
// SHA-256 fingerprints computed or recorded so far. One instance per BackupWriter, shared by the
// writer's copies; the lock guards both maps.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quen {

class FolderContents {
 public:
  using SizeIndex = std::map<std::int64_t, std::vector<std::filesystem::path>>;

  FolderContents() = default;
  FolderContents(const FolderContents&) = delete;
  FolderContents& operator=(const FolderContents&) = delete;

  // The indexed files of this size. The first call walks `folder` (with the lock held for the
  // whole walk); later calls use the index built then, kept current only through add().
  std::vector<std::filesystem::path> filesOfSize(std::int64_t size, const std::filesystem::path& folder);

  // Records a file placed by this writer: under its size when the size index exists, and its
  // fingerprint under its path.
  void add(const std::filesystem::path& file, std::int64_t size, std::string sha256);

  // The cached fingerprint of a file, and storing one (each a single step under the lock).
  std::optional<std::string> cachedHash(const std::filesystem::path& file);
  void storeHash(const std::filesystem::path& file, std::string sha256);

  // Walks a device folder (<backup folder>/<device root>/<device name>) recursively: regular
  // files of size > 0, hidden files and folders (names starting with ".") skipped, symbolic links
  // not followed (the device root and device folder included), walk errors ignored. Lists keep
  // walk order. Takes no lock.
  static SizeIndex scanBySize(const std::filesystem::path& folder);

 private:
  std::mutex lock_;
  std::optional<SizeIndex> bySize_;
  std::unordered_map<std::string, std::string> hashes_;
};

}  // namespace quen

#pragma once
// Small JPEG thumbnails of stored photos and videos, for the phone's browser of its backups.
// They are decoded by the sandboxed thumbnail helper (thumbnailer/), never in the app: the app opens
// the stored file and hands the helper only that descriptor. BackupWriter::thumbnail caches the
// results in .quen/thumbs.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/bytes.hpp"

namespace quen {

// True for the extensions treated as video: mov, mp4, m4v, avi, 3gp, mkv (in any case).
bool isVideoFile(const std::filesystem::path& file);

// The cache-name key of a thumbnail and its file name (first 24 hex digits of its SHA-256 + ".jpg").
// The modification time is written as the shortest decimal that reads back to the same double,
// with ".0" for whole seconds.
std::string thumbnailKey(std::string_view relativePath, std::int64_t size, double modified, int maxPixels);
std::string thumbnailCacheName(std::string_view key);

// Stops the thumbnail cache from growing past 20,000 files in a thumbs folder. The count is taken
// on the 1st, 501st, 1001st ... call (whichever folder that call concerns) and holds until the next.
class ThumbnailCacheGuard {
 public:
  bool mayCache(const std::filesystem::path& thumbsFolder);

 private:
  std::mutex lock_;
  std::uint64_t counter_ = 0;
  bool full_ = false;
};

// The one guard of the process.
bool mayCacheThumbnail(const std::filesystem::path& thumbsFolder);

}  // namespace quen

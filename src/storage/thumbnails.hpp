#pragma once
// Small JPEG thumbnails of stored photos and videos, for the phone's browser of its backups.
// Images are decoded with libvips (shrink-on-load, orientation applied, first image only, never
// from a preview embedded in the file); videos with FFmpeg (the frame at 0.5 s, turned upright by
// the stream's display matrix). BackupWriter::thumbnail caches the results in .quen/thumbs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/bytes.hpp"

namespace quen {

// A decoded picture: 8-bit samples, `bands` per pixel (1 grey or 3 RGB), rows top to bottom.
struct ThumbnailImage {
  int width = 0;
  int height = 0;
  int bands = 3;
  Bytes pixels;  // width * height * bands bytes
};

// A thumbnail of the first image in the file, upright, its longer side at most maxPixels (never
// enlarged). None when the file cannot be decoded.
std::optional<ThumbnailImage> imageThumbnail(const std::filesystem::path& file, int maxPixels);

// The frame at 0.5 s of a video (or the last frame of a shorter one), upright, scaled to fit in
// maxPixels x maxPixels (never enlarged). Waits at most `limit` for it; a frame that arrives later
// is dropped. None when nothing arrived in time or the video cannot be decoded.
std::optional<ThumbnailImage> videoFrame(const std::filesystem::path& file, int maxPixels,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// JPEG encoding at quality 70 (of 100). None on failure.
std::optional<Bytes> jpegData(const ThumbnailImage& image);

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

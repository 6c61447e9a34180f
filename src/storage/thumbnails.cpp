/*
 * Returns a stored file's thumbnail from the cache, or has the helper pool make one and then tries
 * to cache it. The cache name is a hash over path, size, modification time and pixel limit, so a
 * changed file misses its old entry without any explicit invalidation. Trouble with the cache
 * never fails a request; only an unusable source file, a missing pool or a failed decode gives no
 * result.
 */
#include "storage/thumbnails.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

#include "storage/backup_writer.hpp"
#include "storage/file_ops.hpp"
#include "thumbnailer/thumbnailer_pool.hpp"

namespace quen {

namespace fs = std::filesystem;

namespace {

std::string sha256Hex(std::string_view text) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return storage::hex(ByteView(digest, length));
}

}  // namespace

bool isVideoFile(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of UTF-8 names can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 6> videos = {"mov", "mp4", "m4v", "avi", "3gp", "mkv"};
  return std::find(videos.begin(), videos.end(), ext) != videos.end();
}

// For example "a/b.jpg", 1024, 1700000000.0 and 256 give "a/b.jpg|1024|1700000000.0|256". Any
// change to this format makes the existing cache entries unreachable.
std::string thumbnailKey(std::string_view relativePath, std::int64_t size, double modified, int maxPixels) {
  // The shortest plain decimal that reads back to the same double; whole seconds get ".0".
  char time[400];
  auto [end, error] = std::to_chars(time, time + sizeof time, modified, std::chars_format::fixed);
  std::string when = error == std::errc() ? std::string(time, end) : std::string("0");
  // "inf" and "nan" both contain an "n" and so get no ".0".
  if (when.find_first_of(".en") == std::string::npos) when += ".0";
  std::string key;
  key.reserve(relativePath.size() + 64);
  key.append(relativePath);
  key += '|';
  key += std::to_string(size);
  key += '|';
  key += when;
  key += '|';
  key += std::to_string(maxPixels);
  return key;
}

std::string thumbnailCacheName(std::string_view key) { return sha256Hex(key).substr(0, 24) + ".jpg"; }

// Walks the folder only on every 500th call and answers from `full_` in between. The lock is held
// during the walk, so other callers wait for it. A folder that can't be opened counts as empty,
// which lets the first thumbnail through before the folder exists.
bool ThumbnailCacheGuard::mayCache(const fs::path& thumbsFolder) {
  std::lock_guard hold(lock_);
  ++counter_;
  if (counter_ % 500 == 1) {
    std::size_t entries = 0;
    if (DIR* dir = ::opendir(thumbsFolder.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Stops at the 20,000th entry, as the exact number beyond that changes nothing.
        if (++entries > 19'999) break;
      }
      ::closedir(dir);
    }
    full_ = entries > 19'999;
  }
  return !full_;
}

bool mayCacheThumbnail(const fs::path& thumbsFolder) {
  static ThumbnailCacheGuard guard;
  return guard.mayCache(thumbsFolder);
}

std::optional<Bytes> BackupWriter::thumbnail(std::string_view relativePath, int maxPixels) const {
  // The file is opened once, beneath the device folder with no link followed, and only that
  // descriptor is handed to the thumbnail helper, so nothing outside the device folder is ever read.
  auto file = openStored(relativePath);
  if (!file) return std::nullopt;
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return std::nullopt;
  const std::string key =
      thumbnailKey(relativePath, static_cast<std::int64_t>(st.st_size), storage::modifiedSeconds(st), maxPixels);
  const std::string name = thumbnailCacheName(key);
  storage::Fd device;
  // A missing entry is the usual way into the catch. `device` stays open if only the cached file
  // failed to open, and is reused for storing; if the device folder itself failed, it stays empty
  // and caching is skipped below.
  try {
    device = storage::openDeviceFolder(deviceFolder, false);
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the S_ISREG check then turns
    // it down. The fstat overwrites `st`, so the key has to be built before this.
    storage::Fd cached = storage::openBeneath(device.get(), ".quen/thumbs/" + name, O_RDONLY | O_NONBLOCK);
    if (::fstat(cached.get(), &st) == 0 && S_ISREG(st.st_mode)) return storage::readAll(cached.get(), name);
  } catch (...) {
  }

  // Decoded by a sandboxed helper, which gets only this descriptor.
  thumbnailer::ThumbnailerPool* helpers = thumbnailer::sharedPool();
  // Checked after the cache, so cached thumbnails are still served without helpers.
  if (!helpers) return std::nullopt;
  const bool video = isVideoFile(fs::path(std::string(relativePath)));
  auto data = helpers->thumbnail(file->get(), video ? thumbnailer::MediaKind::video : thumbnailer::MediaKind::image,
                                 maxPixels);
  if (!data) return std::nullopt;

  const fs::path thumbs = deviceFolder / ".quen" / "thumbs";
  if (device && mayCacheThumbnail(thumbs)) {
    try {
      storage::Fd folder = storage::makeFoldersBeneath(device.get(), ".quen/thumbs");
      int raw = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (raw >= 0) {
        storage::Fd fd(raw);
        try {
          storage::writeAll(fd.get(), *data, name);
          // Inside the inner try so that an error thrown on closing removes the file as well.
          fd.close(name);
        } catch (...) {
          // A cut-off cache file would be handed out as it is from then on: leave none behind.
          ::unlinkat(folder.get(), name.c_str(), 0);
        }
      }
    } catch (...) {
      // No cache: the thumbnail is still returned.
    }
  }
  return data;
}

}  // namespace quen

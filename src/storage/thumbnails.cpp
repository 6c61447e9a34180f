#include "storage/thumbnails.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

#include "storage/backup_writer.hpp"
#include "storage/file_ops.hpp"

namespace quen {

namespace fs = std::filesystem;

namespace {

// libvips is started once per process, by whichever thread needs it first.
bool vipsReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = VIPS_INIT("pomsy-ferrow") == 0;
    if (ready) {
      // Every thumbnail is made once and then cached on disk; libvips' own operation cache would
      // only hold memory (and could hand back a result for a file that changed under the same name).
      vips_cache_set_max(0);
    } else {
      vips_error_clear();
    }
  });
  return ready;
}

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsRef = std::unique_ptr<VipsImage, VipsUnref>;

// Runs one libvips operation that makes a new image from `in`; on failure clears the error buffer.
template <class Op>
bool step(VipsRef& image, Op op) {
  VipsImage* out = nullptr;
  if (op(image.get(), &out) != 0) {
    vips_error_clear();
    return false;
  }
  image.reset(out);
  return true;
}

std::optional<ThumbnailImage> toPixels(VipsRef image) {
  const VipsInterpretation kind = vips_image_guess_interpretation(image.get());
  const bool grey = kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_GREY16;
  const VipsInterpretation target = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_image_get_interpretation(image.get()) != target &&
      !step(image, [&](VipsImage* in, VipsImage** out) { return vips_colourspace(in, out, target, nullptr); }))
    return std::nullopt;
  if (vips_image_hasalpha(image.get()) &&
      !step(image, [](VipsImage* in, VipsImage** out) { return vips_flatten(in, out, nullptr); }))
    return std::nullopt;
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR &&
      !step(image, [](VipsImage* in, VipsImage** out) { return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr); }))
    return std::nullopt;
  const int bands = vips_image_get_bands(image.get());
  if (bands != 1 && bands != 3) {
    // Whatever is left over (for example extra channels): keep the first three.
    const int keep = bands >= 3 ? 3 : 1;
    if (!step(image, [&](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", keep, nullptr); }))
      return std::nullopt;
  }
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image.get(), &size);
  if (!memory) {
    vips_error_clear();
    return std::nullopt;
  }
  ThumbnailImage result;
  result.width = vips_image_get_width(image.get());
  result.height = vips_image_get_height(image.get());
  result.bands = vips_image_get_bands(image.get());
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  result.pixels.assign(bytes, bytes + size);
  g_free(memory);
  return result;
}

std::string sha256Hex(std::string_view text) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return storage::hex(ByteView(digest, length));
}

}  // namespace

std::optional<ThumbnailImage> imageThumbnail(const fs::path& file, int maxPixels) {
  if (maxPixels < 1 || !vipsReady()) return std::nullopt;
  const char* loader = vips_foreign_find_load(file.c_str());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage* out = nullptr;
  int status;
  if (std::string_view(loader).starts_with("VipsForeignLoadHeif")) {
    // vips_thumbnail would use the small preview stored in a HEIF file when it is big enough;
    // decode the primary image itself instead (HEIF has no shrink-on-load to lose).
    VipsImage* primary = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "page", 0,
                                                  "thumbnail", FALSE, nullptr);
    if (!primary) {
      vips_error_clear();
      return std::nullopt;
    }
    VipsRef hold(primary);
    status = vips_thumbnail_image(primary, &out, maxPixels, "size", VIPS_SIZE_DOWN, nullptr);
  } else {
    // Shrink-on-load from the full image, EXIF orientation applied, first page only.
    status = vips_thumbnail(file.c_str(), &out, maxPixels, "size", VIPS_SIZE_DOWN, nullptr);
  }
  if (status != 0 || !out) {
    vips_error_clear();
    return std::nullopt;
  }
  return toPixels(VipsRef(out));
}

std::optional<Bytes> jpegData(const ThumbnailImage& image) {
  if (!vipsReady() || image.width < 1 || image.height < 1 || (image.bands != 1 && image.bands != 3)) return std::nullopt;
  const auto expected = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                        static_cast<std::size_t>(image.bands);
  if (image.pixels.size() != expected) return std::nullopt;
  VipsImage* wrapped = vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width, image.height,
                                                  image.bands, VIPS_FORMAT_UCHAR);
  if (!wrapped) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsRef hold(wrapped);
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(wrapped, &buffer, &length, "Q", 70, nullptr) != 0 || !buffer) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  Bytes data(bytes, bytes + length);
  g_free(buffer);
  return data;
}

bool isVideoFile(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 6> videos = {"mov", "mp4", "m4v", "avi", "3gp", "mkv"};
  return std::find(videos.begin(), videos.end(), ext) != videos.end();
}

std::string thumbnailKey(std::string_view relativePath, std::int64_t size, double modified, int maxPixels) {
  // The shortest plain decimal that reads back to the same double; whole seconds get ".0".
  char time[400];
  auto [end, error] = std::to_chars(time, time + sizeof time, modified, std::chars_format::fixed);
  std::string when = error == std::errc() ? std::string(time, end) : std::string("0");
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

bool ThumbnailCacheGuard::mayCache(const fs::path& thumbsFolder) {
  std::lock_guard hold(lock_);
  ++counter_;
  if (counter_ % 500 == 1) {
    std::size_t entries = 0;
    if (DIR* dir = ::opendir(thumbsFolder.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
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
  // The file is opened once, beneath the device folder with no link followed, and decoded through
  // that very descriptor (its /proc name), so nothing outside the device folder is ever read.
  auto file = openStored(relativePath);
  if (!file) return std::nullopt;
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return std::nullopt;
  const std::string key =
      thumbnailKey(relativePath, static_cast<std::int64_t>(st.st_size), storage::modifiedSeconds(st), maxPixels);
  const std::string name = thumbnailCacheName(key);
  storage::Fd device;
  try {
    device = storage::openDeviceFolder(deviceFolder, false);
    storage::Fd cached = storage::openBeneath(device.get(), ".quen/thumbs/" + name, O_RDONLY | O_NONBLOCK);
    if (::fstat(cached.get(), &st) == 0 && S_ISREG(st.st_mode)) return storage::readAll(cached.get(), name);
  } catch (...) {
  }

  const fs::path opened = "/proc/self/fd/" + std::to_string(file->get());
  const bool video = isVideoFile(fs::path(std::string(relativePath)));
  auto image = video ? videoFrame(opened, maxPixels) : imageThumbnail(opened, maxPixels);
  if (!image) return std::nullopt;
  auto data = jpegData(*image);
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

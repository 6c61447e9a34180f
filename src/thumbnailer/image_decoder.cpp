// Image thumbnails and JPEG encoding through libvips, from a descriptor.
#include <unistd.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "thumbnailer/decoder.hpp"

namespace quen::thumbnailer {

namespace {

struct VipsUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using VipsRef = std::unique_ptr<VipsImage, VipsUnref>;
using SourceRef = std::unique_ptr<VipsSource, VipsUnref>;

// The loaders a thumbnail may use; every other loader (PDF, SVG, FITS, ImageMagick, OpenSlide, ...)
// is blocked for the whole process.
constexpr std::array<const char*, 6> allowedLoaders = {"VipsForeignLoadJpeg", "VipsForeignLoadHeif",
                                                       "VipsForeignLoadPng",  "VipsForeignLoadWebp",
                                                       "VipsForeignLoadNsgif", "VipsForeignLoadTiff"};

// In the bundle, libvips' modules (HEIF) sit in the bundle's own lib/ folder, beside this
// program's libexec/: libvips looks there when VIPSHOME names it. A system install keeps libvips'
// own default.
void useBundledVipsModules() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  const auto lib = program.parent_path().parent_path() / "lib";
  const auto modules = lib / POMSY_LIBRARY_ARCHITECTURE /
                       ("vips-modules-" + std::to_string(VIPS_MAJOR_VERSION) + "." + std::to_string(VIPS_MINOR_VERSION));
  if (std::filesystem::is_directory(modules, error)) ::setenv("VIPSHOME", lib.c_str(), 1);
}

bool startVips() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    useBundledVipsModules();
    ready = VIPS_INIT("pomsy-ferrow-thumbnailer") == 0;
    if (!ready) {
      vips_error_clear();
      return;
    }
    // Every thumbnail is made once and then cached on disk by the app: libvips' operation cache
    // would only hold memory.
    vips_cache_set_max(0);
    // One request at a time: a single worker keeps memory (and the address-space limit) small.
    vips_concurrency_set(1);
    // No run-time code generation (liborc writes its code to a file in the home folder, which the
    // sandbox would refuse later on).
    vips_vector_set_enabled(FALSE);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : allowedLoaders) vips_operation_block_set(loader, FALSE);
  });
  return ready;
}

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

// The lazily loaded picture of a source through the loader of its format: only its header is read.
VipsImage* loadHeader(VipsSource* source, ImageFormat format) {
  VipsImage* image = nullptr;
  int status = -1;
  switch (format) {
    case ImageFormat::jpeg: status = vips_jpegload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::png: status = vips_pngload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::webp: status = vips_webpload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::gif: status = vips_gifload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::tiff: status = vips_tiffload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
    case ImageFormat::heif:
      // The primary image itself, never the small preview a HEIF file may carry.
      status = vips_heifload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, "thumbnail", FALSE, nullptr);
      break;
    case ImageFormat::unknown: break;
  }
  if (status != 0) {
    vips_error_clear();
    if (image) g_object_unref(image);
    return nullptr;
  }
  return image;
}

SourceRef sourceOf(int fd) {
  // The source reads a duplicate of the descriptor, from the start of the file.
  VipsSource* source = vips_source_new_from_descriptor(fd);
  if (!source) vips_error_clear();
  return SourceRef(source);
}

}  // namespace

ImageFormat sniffImage(ByteView head) {
  auto startsWith = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  if (startsWith("\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (startsWith("\x89PNG\r\n\x1A\n")) return ImageFormat::png;
  if (startsWith("GIF87a") || startsWith("GIF89a")) return ImageFormat::gif;
  if (startsWith("RIFF") && startsWith("WEBP", 8)) return ImageFormat::webp;
  if (startsWith(std::string_view("II*\0", 4)) || startsWith(std::string_view("MM\0*", 4)) ||
      startsWith(std::string_view("II+\0", 4)) || startsWith(std::string_view("MM\0+", 4)))
    return ImageFormat::tiff;
  if (startsWith("ftyp", 4)) {
    for (std::string_view brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
      if (startsWith(brand, 8)) return ImageFormat::heif;
  }
  return ImageFormat::unknown;
}

std::optional<ThumbnailImage> imageThumbnail(int fd, int maxPixels) {
  if (maxPixels < 1 || !startVips()) return std::nullopt;
  std::array<std::uint8_t, 16> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got <= 0) return std::nullopt;
  const ImageFormat format = sniffImage(ByteView(head.data(), static_cast<std::size_t>(got)));
  if (format == ImageFormat::unknown) return std::nullopt;

  SourceRef source = sourceOf(fd);
  if (!source) return std::nullopt;
  VipsRef full(loadHeader(source.get(), format));
  if (!full) return std::nullopt;
  const auto pixels = static_cast<std::uint64_t>(vips_image_get_width(full.get())) *
                      static_cast<std::uint64_t>(vips_image_get_height(full.get()));
  if (pixels == 0 || pixels > maxSourcePixels) return std::nullopt;

  VipsImage* out = nullptr;
  int status;
  if (format == ImageFormat::heif) {
    // HEIF has no shrink-on-load to lose: thumbnail the primary image loaded above.
    status = vips_thumbnail_image(full.get(), &out, maxPixels, "size", VIPS_SIZE_DOWN, nullptr);
  } else {
    // Shrink-on-load from the full image, EXIF orientation applied, first page only. A fresh source,
    // so the two never share the descriptor's position.
    full.reset();
    source = sourceOf(fd);
    if (!source) return std::nullopt;
    status = vips_thumbnail_source(source.get(), &out, maxPixels, "size", VIPS_SIZE_DOWN, nullptr);
  }
  if (status != 0 || !out) {
    vips_error_clear();
    if (out) g_object_unref(out);
    return std::nullopt;
  }
  return toPixels(VipsRef(out));
}

std::optional<Bytes> jpegData(const ThumbnailImage& image) {
  if (!startVips() || image.width < 1 || image.height < 1 || (image.bands != 1 && image.bands != 3)) return std::nullopt;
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

namespace {

// Encodes a tiny picture in `suffix`'s format and decodes it back through the allowed loader: loads
// whatever libvips and the codec libraries load on first use.
void warmUp(VipsImage* picture, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(picture, suffix, &buffer, &length, nullptr) == 0 && buffer) {
    if (VipsImage* back = vips_image_new_from_buffer(buffer, length, "", nullptr)) {
      VipsImage* small = nullptr;
      if (vips_thumbnail_image(back, &small, 4, nullptr) == 0) {
        if (auto pixels = toPixels(VipsRef(small))) (void)jpegData(*pixels);
      }
      g_object_unref(back);
    }
    g_free(buffer);
  }
  vips_error_clear();
}

}  // namespace

bool prepareImageDecoders() {
  if (!startVips()) return false;
  VipsImage* black = nullptr;
  if (vips_black(&black, 16, 16, "bands", 3, nullptr) != 0) {
    vips_error_clear();
    return true;
  }
  VipsRef picture(black);
  if (VipsImage* upright = nullptr; vips_cast(picture.get(), &upright, VIPS_FORMAT_UCHAR, nullptr) == 0)
    picture.reset(upright);
  // (HEIF decoding needs nothing beyond the libraries the module loaded: encoding one here would
  // start an HEVC encoder and its threads for nothing.)
  for (const char* suffix : {".jpg", ".png", ".webp", ".gif", ".tif"}) warmUp(picture.get(), suffix);
  vips_error_clear();
  return true;
}

}  // namespace quen::thumbnailer

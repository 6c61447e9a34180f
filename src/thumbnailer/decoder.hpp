#pragma once
// The decoding that runs inside the thumbnail helper (never in the app): a thumbnail of an opened
// file, read only through its descriptor.
//
// Images: libvips with its untrusted loaders blocked and only the JPEG, HEIF/HEIC, PNG, WebP, GIF
// and TIFF loaders allowed, chosen by the file's own first bytes (never by its name); shrink-on-load,
// orientation applied, first image only, never from a preview embedded in the file; pictures of more
// than `maxSourcePixels` get no thumbnail. Videos: FFmpeg's QuickTime/MP4 demuxer only, reading
// through the descriptor (no protocol, no other file), the frame at 0.5 s turned upright by the
// stream's display matrix.
#include <chrono>
#include <cstdint>
#include <optional>

#include "link/bytes.hpp"
#include "thumbnailer/protocol.hpp"

namespace quen::thumbnailer {

// Larger pictures get no thumbnail (the largest a phone makes, a 48-megapixel photo or a panorama,
// stays well below).
inline constexpr std::uint64_t maxSourcePixels = 100'000'000;

// A decoded picture: 8-bit samples, `bands` per pixel (1 grey or 3 RGB), rows top to bottom.
struct ThumbnailImage {
  int width = 0;
  int height = 0;
  int bands = 3;
  Bytes pixels;  // width * height * bands bytes
};

// Starts libvips and FFmpeg, restricts them as above and loads every part they load lazily (libvips'
// modules, the codecs' libraries) by decoding a few tiny pictures, so that nothing needs opening
// once the helper is sandboxed. False when libvips cannot start.
bool prepareDecoders();

// The formats told apart by a file's first bytes.
enum class ImageFormat { unknown, jpeg, png, heif, webp, gif, tiff };
ImageFormat sniffImage(ByteView head);

// A thumbnail of the first image in the file, upright, its longer side at most maxPixels (never
// enlarged). None when the file is no allowed format, is too large or cannot be decoded.
std::optional<ThumbnailImage> imageThumbnail(int fd, int maxPixels);

// The frame at 0.5 s of a QuickTime/MP4 video (or the last frame of a shorter one), upright, scaled
// to fit in maxPixels x maxPixels (never enlarged). Gives up at `deadline`.
std::optional<ThumbnailImage> videoFrame(int fd, int maxPixels, std::chrono::steady_clock::time_point deadline);

// JPEG encoding at quality 70 (of 100). None on failure.
std::optional<Bytes> jpegData(const ThumbnailImage& image);

// The JPEG thumbnail of a file: what the helper answers a request with.
std::optional<Bytes> thumbnailJpeg(int fd, MediaKind kind, int maxPixels,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace quen::thumbnailer

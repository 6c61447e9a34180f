// The helper's answer to one request: decode, then encode as JPEG.
#include "thumbnailer/decoder.hpp"

namespace quen::thumbnailer {

bool prepareImageDecoders();
bool prepareVideoDecoders();

bool prepareDecoders() { return prepareVideoDecoders() && prepareImageDecoders(); }

std::optional<Bytes> thumbnailJpeg(int fd, MediaKind kind, int maxPixels, std::chrono::steady_clock::time_point deadline) {
  auto image = kind == MediaKind::video ? videoFrame(fd, maxPixels, deadline) : imageThumbnail(fd, maxPixels);
  if (!image) return std::nullopt;
  return jpegData(*image);
}

}  // namespace quen::thumbnailer

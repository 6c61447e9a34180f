// The thumbnail helper's decoding: arbitrary bytes as a stored file, through the image path and the
// video path exactly as the helper runs them on a phone's file (a descriptor, a 320-pixel box).
// Neither may crash, hang past its limit or answer anything but a JPEG or nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "thumbnailer/decoder.hpp"

namespace {

void check(const std::optional<quen::Bytes>& jpeg) {
  if (jpeg && (jpeg->size() < 2 || (*jpeg)[0] != 0xFF || (*jpeg)[1] != 0xD8)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quen::thumbnailer;
  static const bool ready = prepareDecoders();
  if (!ready) std::abort();
  const int fd = ::memfd_create("thumbnail-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  check(thumbnailJpeg(fd, MediaKind::image, 320, deadline));
  check(thumbnailJpeg(fd, MediaKind::video, 320, deadline));
  ::close(fd);
  return 0;
}

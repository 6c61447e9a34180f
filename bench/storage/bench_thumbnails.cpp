// Thumbnails: a 12-megapixel JPEG to 320 pixels through the sandboxed helpers, timed against the
// `vipsthumbnail` command in the same run (target: at most 1.3 times its time) and against the
// decoding in the app's own process that the helpers replaced (target: at least 0.8 times its
// speed), and a cached request against an uncached one (target: at least 20 times faster). Also a
// 60-file "thumbs" request with no helper running yet and with helpers waiting, and the cost of
// one video frame.
#include <vips/vips.h>

#include <cstdio>

#include "bench_common.hpp"
#include "storage/backup_writer.hpp"
#include "thumbnailer/thumbnailer_pool.hpp"

namespace {

// A 4000 x 3000 photo-like JPEG: smooth gradients with grain, so that it compresses like a photo.
bool makePhoto(const std::filesystem::path& file) {
  VipsImage *noise = nullptr, *waves = nullptr, *wavesByte = nullptr, *mixed = nullptr, *joined = nullptr,
            *photo = nullptr;
  bool ok = vips_gaussnoise(&noise, 4000, 3000, "mean", 128.0, "sigma", 12.0, nullptr) == 0 &&
            vips_sines(&waves, 4000, 3000, "hfreq", 3.0, "vfreq", 2.0, nullptr) == 0 &&
            vips_linear1(waves, &wavesByte, 90.0, 128.0, nullptr) == 0 &&
            vips_add(noise, wavesByte, &mixed, nullptr) == 0;
  if (ok) {
    VipsImage* bands[3] = {mixed, wavesByte, noise};
    ok = vips_bandjoin(bands, &joined, 3, nullptr) == 0 &&
         vips_cast(joined, &photo, VIPS_FORMAT_UCHAR, nullptr) == 0 &&
         vips_jpegsave(photo, file.c_str(), "Q", 90, nullptr) == 0;
  }
  for (VipsImage* image : {noise, waves, wavesByte, mixed, joined, photo})
    if (image) g_object_unref(image);
  return ok;
}

// The decoding the app did in its own process before the helpers: libvips' thumbnail of the file
// by name, converted to 8-bit sRGB and saved as a JPEG at quality 70.
bool inProcessThumbnail(const std::filesystem::path& file) {
  VipsImage* thumb = nullptr;
  if (vips_thumbnail(file.c_str(), &thumb, 320, "size", VIPS_SIZE_DOWN, nullptr) != 0) return false;
  VipsImage* srgb = nullptr;
  bool ok = vips_colourspace(thumb, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) == 0;
  void* pixels = nullptr;
  std::size_t size = 0;
  if (ok) pixels = vips_image_write_to_memory(srgb, &size);
  void* jpeg = nullptr;
  std::size_t length = 0;
  if (pixels) {
    VipsImage* wrapped = vips_image_new_from_memory(pixels, size, vips_image_get_width(srgb),
                                                    vips_image_get_height(srgb), 3, VIPS_FORMAT_UCHAR);
    ok = wrapped && vips_jpegsave_buffer(wrapped, &jpeg, &length, "Q", 70, nullptr) == 0;
    if (wrapped) g_object_unref(wrapped);
  }
  g_free(jpeg);
  g_free(pixels);
  if (srgb) g_object_unref(srgb);
  g_object_unref(thumb);
  return ok && length > 0;
}

}  // namespace

int main() {
  using namespace quen;
  if (VIPS_INIT("bench_thumbnails") != 0) return 1;
  vips_cache_set_max(0);
  thumbnailer::useHelperProgram(POMSY_THUMBNAILER_PROGRAM);
  bench::TempDir root;
  BackupWriter writer(root.path(), "Bench Phone");
  const auto photo = writer.deviceFolder / "2024/05-May/IMG_0001.JPG";
  std::filesystem::create_directories(photo.parent_path());
  if (!makePhoto(photo)) {
    std::printf("error: could not make the test photo\n");
    return 1;
  }
  std::printf("12-megapixel JPEG: %.1f MB\n", static_cast<double>(std::filesystem::file_size(photo)) / 1e6);
  const auto thumbs = writer.deviceFolder / ".quen" / "thumbs";
  const std::string relative = "2024/05-May/IMG_0001.JPG";

  if (!writer.thumbnail(relative, 320)) {
    std::printf("error: no thumbnail\n");
    return 1;
  }
  const double uncached = bench::median(9, [&] {
    std::filesystem::remove_all(thumbs);
    (void)writer.thumbnail(relative, 320);
  });
  const std::string command = "vipsthumbnail '" + photo.string() + "' -s 320 -o '" +
                              (root.path() / "command.jpg").string() + "[Q=70]'";
  if (!bench::run(command)) {
    std::printf("error: vipsthumbnail failed\n");
    return 1;
  }
  const double reference = bench::median(9, [&] { bench::run(command); });
  // The command's own start-up, measured on a tiny picture, for a fairer reading of the figures.
  const auto tiny = root.path() / "tiny.jpg";
  VipsImage* black = nullptr;
  if (vips_black(&black, 8, 8, nullptr) == 0) {
    vips_jpegsave(black, tiny.c_str(), nullptr);
    g_object_unref(black);
  }
  const std::string tinyCommand =
      "vipsthumbnail '" + tiny.string() + "' -s 320 -o '" + (root.path() / "tiny-out.jpg").string() + "'";
  const double startup = bench::median(9, [&] { bench::run(tinyCommand); });
  (void)writer.thumbnail(relative, 320);  // cached from here on
  const double cached = bench::median(201, [&] { (void)writer.thumbnail(relative, 320); });

  if (!inProcessThumbnail(photo)) {
    std::printf("error: no thumbnail in process\n");
    return 1;
  }
  const double inProcess = bench::median(9, [&] { (void)inProcessThumbnail(photo); });
  // The same work through a waiting helper: the opened file handed over, the JPEG bytes back.
  thumbnailer::ThumbnailerPool helpers({.program = POMSY_THUMBNAILER_PROGRAM});
  storage::Fd opened = std::move(*writer.openStored(relative));
  (void)helpers.thumbnail(opened.get(), thumbnailer::MediaKind::image, 320);
  const double throughHelper =
      bench::median(9, [&] { (void)helpers.thumbnail(opened.get(), thumbnailer::MediaKind::image, 320); });

  // One "thumbs" request of 60 photos (60 names of the same file, none cached): with no helper
  // running yet (each ends after 30 s idle), and again with the helpers waiting.
  const auto batchFolder = writer.deviceFolder / "batch";
  std::filesystem::create_directories(batchFolder);
  for (int i = 0; i < 60; ++i) std::filesystem::create_hard_link(photo, batchFolder / ("IMG_" + std::to_string(i) + ".JPG"));
  auto batch = [&] {
    std::filesystem::remove_all(thumbs);
    for (int i = 0; i < 60; ++i) (void)writer.thumbnail("batch/IMG_" + std::to_string(i) + ".JPG", 320);
  };
  bench::TempDir other;
  BackupWriter fresh(other.path(), "Other Phone");
  std::filesystem::create_directories(fresh.deviceFolder);
  std::filesystem::create_hard_link(photo, fresh.deviceFolder / "IMG.JPG");
  thumbnailer::ThumbnailerPool coldPool({.program = POMSY_THUMBNAILER_PROGRAM});
  const double coldFirst = bench::seconds([&] {
    storage::Fd file = std::move(*fresh.openStored("IMG.JPG"));
    (void)coldPool.thumbnail(file.get(), thumbnailer::MediaKind::image, 320);
  });
  const double warmBatch = bench::median(3, batch);
  const double inProcessBatch = bench::median(3, [&] {
    for (int i = 0; i < 60; ++i) (void)inProcessThumbnail(batchFolder / ("IMG_" + std::to_string(i) + ".JPG"));
  });

  const double ratio = uncached / reference;
  const double speedup = uncached / cached;
  const double againstInProcess = inProcess / throughHelper;
  std::printf("vipsthumbnail command:        %8.1f ms (of which %.1f ms process start-up)\n", reference * 1e3,
              startup * 1e3);
  std::printf("thumbnail, uncached:          %8.1f ms = %.2f x the command (target <= 1.3: %s)\n", uncached * 1e3, ratio,
              ratio <= 1.3 ? "met" : "MISSED");
  std::printf("decoded in the app's process (before): %.1f ms; through a helper: %.1f ms = %.2f x its speed "
              "(target >= 0.8: %s)\n",
              inProcess * 1e3, throughHelper * 1e3, againstInProcess, againstInProcess >= 0.8 ? "met" : "MISSED");
  std::printf("60 photos, helpers waiting:   %8.1f ms (in the app's process before: %.1f ms)\n", warmBatch * 1e3,
              inProcessBatch * 1e3);
  std::printf("first thumbnail, no helper running yet: %.1f ms (the helper's start included)\n", coldFirst * 1e3);
  std::printf("thumbnail, cached:            %8.3f ms = %.0f x faster than uncached (target >= 20: %s)\n", cached * 1e3,
              speedup, speedup >= 20 ? "met" : "MISSED");

  // One frame of a 1080p video, for information.
  const auto video = writer.deviceFolder / "2024/05-May/IMG_0002.MOV";
  if (bench::run("ffmpeg -v error -y -nostdin -f lavfi -i testsrc2=s=1920x1080:r=30:d=2 -c:v libx264 -pix_fmt yuv420p '" +
                 video.string() + "'")) {
    const double frame = bench::median(5, [&] {
      std::filesystem::remove_all(thumbs);
      (void)writer.thumbnail("2024/05-May/IMG_0002.MOV", 320);
    });
    std::printf("video frame (1080p H.264):    %8.1f ms\n", frame * 1e3);
  }
  return 0;
}

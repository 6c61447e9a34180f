// Thumbnails: a 12-megapixel JPEG to 320 pixels, timed against the `vipsthumbnail` command in the
// same run (target: at most 1.3 times its time), and a cached request against an uncached one
// (target: at least 20 times faster). Also shows the cost of one video frame.
#include <vips/vips.h>

#include <cstdio>

#include "bench_common.hpp"
#include "storage/backup_writer.hpp"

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

}  // namespace

int main() {
  using namespace quen;
  if (VIPS_INIT("bench_thumbnails") != 0) return 1;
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

  const double ratio = uncached / reference;
  const double speedup = uncached / cached;
  std::printf("vipsthumbnail command:        %8.1f ms (of which %.1f ms process start-up)\n", reference * 1e3,
              startup * 1e3);
  std::printf("thumbnail, uncached:          %8.1f ms = %.2f x the command (target <= 1.3: %s)\n", uncached * 1e3, ratio,
              ratio <= 1.3 ? "met" : "MISSED");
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

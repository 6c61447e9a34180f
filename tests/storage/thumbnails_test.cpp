// Thumbnails of stored photos and videos: upright, small, cached by a key that follows the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include "storage/backup_writer.hpp"
#include "storage/file_ops.hpp"
#include "storage/thumbnails.hpp"
#include "storage_support.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A picture as stored: blue, with a red block in its top-left quarter.
Bytes markedPixels(int width, int height) {
  // Three bytes a pixel, row after row with no padding. The cast comes first so that the product
  // is computed as size_t, not int.
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      // In a 400 x 200 picture the block covers x 0 to 99 and y 0 to 49. Being in one corner only,
      // it shows how a picture was turned.
      const bool red = x < width / 4 && y < height / 4;
      // 230 and 20 lie far from the limits of 150 and 100 in redAt and blueAt, so the small colour
      // shifts of lossy formats do not change the answer.
      p[0] = red ? 230 : 20;
      p[1] = 20;
      p[2] = red ? 20 : 230;
    }
  return pixels;
}

// Saves a marked picture through libvips ("orientation" 0 for none); the saver picks the format
// from the file name. False when this libvips cannot write that format.
bool saveMarked(const fs::path& file, int width, int height, int orientation = 0) {
  static const bool started = VIPS_INIT("test_storage") == 0;
  if (!started) return false;
  Bytes pixels = markedPixels(width, height);
  // The copying variant, so the image does not depend on pixels staying alive.
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  if (!image) return false;
  if (orientation) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  const bool ok = vips_image_write_to_file(image, file.c_str(), nullptr) == 0;
  g_object_unref(image);
  vips_error_clear();
  return ok;
}

// A decoded picture as tightly packed three-byte pixels. redAt and blueAt do not check their
// coordinates, so callers must stay within width and height. A mid green such as 0, 128, 0 is
// neither.
struct Decoded {
  int width = 0;
  int height = 0;
  Bytes pixels;
  bool redAt(int x, int y) const {
    const auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
    return p[0] > 150 && p[1] < 100 && p[2] < 100;
  }
  bool blueAt(int x, int y) const {
    const auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
    return p[2] > 150 && p[0] < 100 && p[1] < 100;
  }
};

std::optional<Decoded> decodeJpeg(const Bytes& jpeg) {
  static const bool started = VIPS_INIT("test_storage") == 0;
  if (!started) return std::nullopt;
  // libvips reads from the caller's buffer without copying it, so jpeg must outlive image; that
  // holds here because image is released before the return.
  VipsImage* image = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  Decoded out;
  out.width = vips_image_get_width(image);
  out.height = vips_image_get_height(image);
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image, &size);
  // Pixels are kept only for three bands, the layout redAt and blueAt index. Otherwise the vector
  // stays empty and the result below is nullopt.
  if (memory && vips_image_get_bands(image) == 3) {
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    out.pixels.assign(bytes, bytes + size);
  }
  g_free(memory);
  g_object_unref(image);
  if (out.pixels.empty()) return std::nullopt;
  return out;
}

std::size_t fileCount(const fs::path& folder) {
  std::error_code ec;
  // A cache folder that was not made yet counts as empty; the iterator would throw.
  if (!fs::exists(folder, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class Thumbnails : public ::testing::Test {
 protected:
  fs::path stored(const std::string& relative) {
    auto file = writer.deviceFolder / relative;
    fs::create_directories(file.parent_path());
    return file;
  }
  fs::path thumbs() const { return writer.deviceFolder / ".quen" / "thumbs"; }

  TempDir root;
  BackupWriter writer{root.path(), "Work iPhone"};
};

TEST_F(Thumbnails, PhotoWithExifOrientationComesOutUpright) {
  // Stored 400 x 200 with orientation 6: shown turned clockwise, 200 x 400.
  ASSERT_TRUE(saveMarked(stored("2024/05-May/IMG_0001.JPG"), 400, 200, 6));
  auto jpeg = writer.thumbnail("2024/05-May/IMG_0001.JPG", 100);
  ASSERT_TRUE(jpeg);
  auto image = decodeJpeg(*jpeg);
  ASSERT_TRUE(image);
  // The upright picture is 200 x 400; fitted into a box of 100, its longer side sets the scale,
  // 100 / 400, giving 50 x 100.
  EXPECT_EQ(image->width, 50);
  EXPECT_EQ(image->height, 100);
  // The stored top-left corner is shown top-right.
  EXPECT_TRUE(image->redAt(image->width - 4, 4));
  // Had the orientation been ignored, the red block would be here.
  EXPECT_TRUE(image->blueAt(3, 3));
}

TEST_F(Thumbnails, SmallPicturesAreNotEnlarged) {
  ASSERT_TRUE(saveMarked(stored("small.png"), 40, 20));
  auto jpeg = writer.thumbnail("small.png", 320);
  ASSERT_TRUE(jpeg);
  auto image = decodeJpeg(*jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 40);
  EXPECT_EQ(image->height, 20);
  EXPECT_TRUE(image->redAt(2, 2));
  EXPECT_TRUE(image->blueAt(36, 16));
}

TEST_F(Thumbnails, HeicPhoto) {
  const auto file = stored("IMG_0002.HEIC");
  bool made = saveMarked(file, 640, 480);
  if (!made && saveMarked(root.path() / "source.png", 640, 480))
    made = test::run("heif-enc -q 80 -o '" + file.string() + "' '" + (root.path() / "source.png").string() + "'");
  if (!made) GTEST_SKIP() << "no HEIC encoder here (neither libvips heifsave nor heif-enc worked)";
  auto jpeg = writer.thumbnail("IMG_0002.HEIC", 160);
  ASSERT_TRUE(jpeg);
  auto image = decodeJpeg(*jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 160);
  EXPECT_EQ(image->height, 120);
  EXPECT_TRUE(image->redAt(4, 4));
}

TEST_F(Thumbnails, SecondRequestComesFromTheCacheAndAChangedFileGetsANewEntry) {
  const auto file = stored("IMG.jpg");
  ASSERT_TRUE(saveMarked(file, 300, 200));
  auto first = writer.thumbnail("IMG.jpg", 64);
  ASSERT_TRUE(first);
  ASSERT_EQ(fileCount(thumbs()), 1u);
  const fs::path cached = fs::directory_iterator(thumbs())->path();
  EXPECT_EQ(cached.filename().string().size(), 24u + 4u);
  EXPECT_EQ(storage::readWholeFile(cached), *first);
  EXPECT_EQ(writer.thumbnail("IMG.jpg", 64), first);

  // What the cache holds is returned as it is.
  test::writeText(cached, "cached bytes");
  // The planted text comes back, which shows that a repeated request reads the cache file and does
  // not decode the photo again.
  EXPECT_EQ(writer.thumbnail("IMG.jpg", 64), toBytes("cached bytes"));

  // Another modification time (or size, or box) is another key.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The new key misses the planted text, and the unchanged picture gives the same bytes again.
  EXPECT_EQ(writer.thumbnail("IMG.jpg", 64), first);
  EXPECT_EQ(fileCount(thumbs()), 2u);
  EXPECT_TRUE(writer.thumbnail("IMG.jpg", 32));
  EXPECT_EQ(fileCount(thumbs()), 3u);
}

TEST_F(Thumbnails, NothingForMissingUnsafeOrUndecodableFiles) {
  test::writeText(stored("broken.jpg"), "not an image");
  test::writeText(stored("broken.mov"), "not a video");
  test::writeText(root.path() / "outside.jpg", "x");
  for (const char* path : {"missing.jpg", "broken.jpg", "broken.mov", "../outside.jpg", "a//b.jpg"})
    EXPECT_FALSE(writer.thumbnail(path, 320)) << path;
  EXPECT_EQ(fileCount(thumbs()), 0u);
}

TEST(ThumbnailKey, TimeIsTheShortestDecimalWithAFraction) {
  // The time is written with the fewest digits that read back as the same double, and a whole
  // number still gets .0.
  EXPECT_EQ(thumbnailKey("2024/05-May/a.jpg", 12, 1700000000.0, 320), "2024/05-May/a.jpg|12|1700000000.0|320");
  EXPECT_EQ(thumbnailKey("a", 0, 1700000000.25, 320), "a|0|1700000000.25|320");
  EXPECT_EQ(thumbnailKey("a", 1, 0.0, 64), "a|1|0.0|64");
  EXPECT_EQ(thumbnailKey("a", 1, 1715774400.123456, 64), "a|1|1715774400.123456|64");
  const std::string name = thumbnailCacheName("a|1|0.0|64");
  // The name is the first 24 hex digits of the key's SHA-256, so slashes in a path never reach the
  // file name.
  EXPECT_EQ(name, test::sha256Text("a|1|0.0|64").substr(0, 24) + ".jpg");
}

TEST(VideoFiles, KnownExtensionsInAnyCase) {
  for (const char* name : {"a.mov", "a.MOV", "a.Mp4", "a.m4v", "a.AVI", "a.3gp", "a.mkv"}) EXPECT_TRUE(isVideoFile(name)) << name;
  // Only the last extension counts, so a.mov.jpg is no video, and mov without a dot has no
  // extension at all.
  for (const char* name : {"a.jpg", "a.heic", "mov", "a.mov.jpg", "a.webm"}) EXPECT_FALSE(isVideoFile(name)) << name;
}

// Short clips made with the ffmpeg command: green until 0.4 s, then blue, with a red block in the
// top-left corner. A copy carries a display rotation; the ffmpeg command's own upright rendering of
// it is the reference for where that corner must end up.
class VideoThumbnails : public Thumbnails {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir();
    const auto at = [](const char* name) { return "'" + (clips_->path() / name).string() + "'"; };
    // At 25 frames a second this is 10 green frames and then 15 blue ones, so the frame at 0.5 s
    // is blue while the first is green.
    const std::string graph =
        "color=c=green:s=160x120:r=25:d=0.4[a];color=c=blue:s=160x120:r=25:d=0.6[b];[a][b]concat=n=2:v=1:a=0,"
        "drawbox=x=0:y=0:w=40:h=30:color=red:t=fill[v]";
    // Each command reads what the one before made, and && stops at the first failure. A key frame
    // distance of 100 exceeds the clip's 25 frames, so the frame at 0.5 s need not be a key frame.
    made_ = test::run("ffmpeg -y -nostdin -filter_complex '" + graph + "' -map '[v]' -c:v mpeg4 -q:v 2 -g 100 " +
                      at("clip.MOV")) &&
            test::run("ffmpeg -y -nostdin -i " + at("clip.MOV") + " -c copy -metadata:s:v:0 rotate=90 " +
                      at("turned.mp4")) &&
            test::run("ffmpeg -y -nostdin -ss 0.5 -i " + at("turned.mp4") + " -frames:v 1 " + at("upright.png"));
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "the ffmpeg command could not make the test clips";
  }
  fs::path storedClip(const char* name) {
    auto file = stored(name);
    fs::copy_file(clips_->path() / name, file);
    return file;
  }

  static inline TempDir* clips_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(VideoThumbnails, FrameAtHalfASecond) {
  storedClip("clip.MOV");
  auto jpeg = writer.thumbnail("clip.MOV", 80);
  ASSERT_TRUE(jpeg);
  auto image = decodeJpeg(*jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 80);
  EXPECT_EQ(image->height, 60);
  EXPECT_TRUE(image->redAt(4, 4));
  EXPECT_TRUE(image->blueAt(image->width - 4, image->height - 4));  // not the green opening
  EXPECT_EQ(writer.thumbnail("clip.MOV", 80), jpeg);
}

TEST_F(VideoThumbnails, RotatedVideoIsTurnedUpright) {
  storedClip("turned.mp4");
  auto jpeg = writer.thumbnail("turned.mp4", 80);
  ASSERT_TRUE(jpeg);
  auto image = decodeJpeg(*jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 60);
  EXPECT_EQ(image->height, 80);

  VipsImage* upright = nullptr;
  // Given only a width, vips_thumbnail fits the picture into a square of that size: 120 x 160
  // becomes 60 x 80, the size of the thumbnail under test.
  ASSERT_EQ(vips_thumbnail((clips_->path() / "upright.png").c_str(), &upright, 80, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(vips_jpegsave_buffer(upright, &buffer, &length, nullptr), 0);
  g_object_unref(upright);
  // Bytes copies the buffer, which can therefore be freed on the next line.
  auto reference = decodeJpeg(Bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length));
  g_free(buffer);
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->width, 60);
  const Decoded& mine = *image;
  const Decoded& theirs = *reference;
  int redCorners = 0;
  // With y below, these are the points 3 pixels in from each corner of 60 x 80.
  for (int x : {3, 56})
    for (int y : {3, 76}) {
      EXPECT_EQ(mine.redAt(x, y), theirs.redAt(x, y)) << x << "," << y;
      redCorners += theirs.redAt(x, y) ? 1 : 0;
    }
  // Exactly one red corner is needed, as two pictures without any red would also agree at all four
  // points.
  EXPECT_EQ(redCorners, 1);
  EXPECT_FALSE(theirs.redAt(3, 3));  // the picture was indeed turned
}

TEST_F(Thumbnails, CacheStopsGrowingAtTwentyThousandFiles) {
  fs::create_directories(thumbs());
  // Makes the files numbered from up to, but not including, to; O_EXCL makes a name that exists
  // fail.
  auto addFiles = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      int fd = ::open((thumbs() / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  addFiles(0, 19'999);

  // The count is taken on the 1st, 501st, ... call and holds in between.
  ThumbnailCacheGuard guard;
  EXPECT_TRUE(guard.mayCache(thumbs()));
  addFiles(19'999, 20'000);
  // Calls 2 to 500 repeat the answer of call 1, although the folder now holds 20,000 files.
  for (int call = 2; call <= 500; ++call) ASSERT_TRUE(guard.mayCache(thumbs())) << call;
  // Call 501 counts again and finds the limit reached.
  EXPECT_FALSE(guard.mayCache(thumbs()));
  fs::remove(thumbs() / "f0");
  // The refusal holds in the same way: f0 is gone, but the folder is not counted again before call
  // 1001.
  for (int call = 502; call <= 1000; ++call) ASSERT_FALSE(guard.mayCache(thumbs())) << call;
  EXPECT_TRUE(guard.mayCache(thumbs()));
  addFiles(0, 1);

  // The process-wide guard, as the writer uses it: a full folder still gets its thumbnails.
  for (int call = 0; call < 500; ++call) mayCacheThumbnail(thumbs());  // takes a count on the way
  ASSERT_TRUE(saveMarked(stored("new.png"), 64, 48));
  EXPECT_TRUE(writer.thumbnail("new.png", 32));
  // Still 20,000: the thumbnail was returned but not stored.
  EXPECT_EQ(fileCount(thumbs()), 20'000u);

  // Below the limit again, from the next count on.
  fs::remove(thumbs() / "f0");
  // Any 500 calls in a row include one that counts, wherever the process-wide guard stands after
  // earlier calls.
  for (int call = 0; call < 500; ++call) mayCacheThumbnail(thumbs());
  EXPECT_TRUE(writer.thumbnail("new.png", 32));
  EXPECT_EQ(fileCount(thumbs()), 20'000u);
}

}  // namespace
}  // namespace quen

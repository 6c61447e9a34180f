// The thumbnail helper against hostile files, and the app's pool of helpers when one hangs or
// dies: always the real helper program of this build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "storage/backup_writer.hpp"
#include "storage_support.hpp"
#include "thumbnailer/thumbnailer_pool.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using thumbnailer::MediaKind;
using thumbnailer::ThumbnailerPool;

// The path is fixed when the tests are built. The sandbox test runs this program through the shell
// and HelperPool hands it to its own pool, while the tests that go through BackupWriter do not
// pass it.
const fs::path helperProgram = POMSY_THUMBNAILER_PROGRAM;

// Runs a command; its exit status and what it printed.
std::pair<int, std::string> capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, out};
  std::array<char, 512> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // Comes after the output has been read to its end: pclose waits for the command, and a command
  // still writing when the read end closes would be ended by SIGPIPE instead of exiting normally.
  const int status = ::pclose(pipe);
  // The wait status has to be unpacked first. A command ended by a signal has no exit status and
  // gives -1, outside the range of 0 to 255.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool saveJpeg(const fs::path& file, int width, int height) {
  static const bool started = VIPS_INIT("test_storage") == 0;
  VipsImage* image = nullptr;
  if (!started || vips_black(&image, width, height, "bands", 3, nullptr) != 0) return false;
  const bool ok = vips_image_write_to_file(image, file.c_str(), nullptr) == 0;
  g_object_unref(image);
  vips_error_clear();
  return ok;
}

// The sandbox itself: once the helper has loaded its decoders it can open no path, make no socket,
// run no program and change no file it holds.
TEST(ThumbnailHelper, SandboxRefusesOpeningSocketsAndPrograms) {
  TempDir dir;
  test::writeText(dir.path() / "private.txt", "private");
  auto [status, out] = capture("'" + helperProgram.string() + "' --check-sandbox '" +
                               (dir.path() / "private.txt").string() + "'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("open: Permission denied"), std::string::npos) << out;
  EXPECT_NE(out.find("socket: Operation not permitted"), std::string::npos) << out;
  EXPECT_NE(out.find("exec: Operation not permitted"), std::string::npos) << out;
  EXPECT_NE(out.find("fchmod: Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(test::readText(dir.path() / "private.txt"), "private");
  // Together with the content check, this looks at the file from outside the helper, so the result
  // does not rest on the helper's own report alone.
  EXPECT_EQ(fs::status(dir.path() / "private.txt").permissions() & fs::perms::owner_read, fs::perms::owner_read);
  // Started by hand it does nothing.
  EXPECT_NE(capture("'" + helperProgram.string() + "' 2>/dev/null").first, 0);
}

// Watches one file for being opened or read (inotify), from construction on.
class OpenWatch {
 public:
  // Non-blocking, so that reading an empty queue fails at once and touched() can answer false
  // instead of waiting for an event.
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() { ::close(fd_); }
  // Reading takes the events off the queue, so a second call tells only of what happened since the
  // first.
  bool touched() const {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

// A private video outside the backup folder, and files in the device folder that name it.
class HostileVideos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    outside_ = new TempDir();
    made_ = test::run("ffmpeg -y -nostdin -f lavfi -i color=c=red:s=160x120:r=25:d=1 -c:v mpeg4 '" +
                      (outside_->path() / "private.mp4").string() + "'");
  }
  static void TearDownTestSuite() {
    delete outside_;
    outside_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "the ffmpeg command could not make the test clip";
  }
  fs::path privateVideo() const { return outside_->path() / "private.mp4"; }

  static inline TempDir* outside_ = nullptr;
  static inline bool made_ = false;
  TempDir root;
  // Declared after root because its initializer reads root.path(), and members are initialized in
  // order of declaration.
  BackupWriter writer{root.path(), "Work iPhone"};
};

TEST_F(HostileVideos, ManifestsAndPlaylistsNamedMovGetNoFrameAndOpenNothingOutside) {
  const std::string url = "file://" + privateVideo().string();
  // Each text points at the private video in its own format's way: a BaseURL in a DASH manifest, a
  // segment in an HLS playlist, file lines in ffconcat lists. All of them carry a video's file
  // ending.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"dash.mov",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">"
       "<Period><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"100000\" width=\"160\" "
       "height=\"120\" codecs=\"mp4v.20.9\"><BaseURL>" +
           url + "</BaseURL><SegmentBase/></Representation></AdaptationSet></Period></MPD>\n"},
      {"hls.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + url + "\n#EXT-X-ENDLIST\n"},
      {"concat.mov", "ffconcat version 1.0\nfile '" + privateVideo().string() + "'\n"},
      {"concat-fd.mov", "ffconcat version 1.0\nfile '/proc/self/fd/3'\nfile '" + url + "'\n"},
  };
  // The video itself, stored, does make a frame: what follows is refused, not undecodable.
  fs::create_directories(writer.deviceFolder);
  fs::copy_file(privateVideo(), writer.deviceFolder / "copy.mov");
  EXPECT_TRUE(writer.thumbnail("copy.mov", 64));

  // Starts only after the copy above, which itself opens the private video and would count as a
  // touch.
  OpenWatch watch(privateVideo());
  for (const auto& c : cases) {
    test::writeText(writer.deviceFolder / c.name, c.text);
    EXPECT_FALSE(writer.thumbnail(c.name, 64)) << c.name;
  }
  // Events stay queued until they are read, so one check at the end covers all the cases.
  EXPECT_FALSE(watch.touched());
}

// A minimal one-page PDF.
std::string pdfFile() {
  std::vector<std::string> objects = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                                      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 64 48]>>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the cross-reference table lists where each
    // object starts. The header line is 9 bytes, so object 1 is at 9; it takes 8 + 29 + 8 bytes,
    // so object 2 is at 54.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Four entries, numbered from 0: entry 0 is the fixed head of the free list, and the three
  // objects follow.
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, which is why a space stands before the line feed: 10
    // digits, space, 5 digits, space, n, space, line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// An 8 x 8 FITS image: 80-character header cards in a 2880-byte block, then the data block.
std::string fitsFile() {
  std::string header;
  for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                           "NAXIS   =                    2", "NAXIS1  =                    8",
                           "NAXIS2  =                    8", "END"}) {
    std::string line = card;
    // FITS has no line breaks: a reader finds the cards by their fixed width, so each is padded
    // with spaces. Six cards make 480 bytes, and the rest of the block is filled with spaces too.
    line.resize(80, ' ');
    header += line;
  }
  header.resize(2880, ' ');
  // 8 x 8 pixels of one byte each make 64 bytes; zeros fill the block, giving a file of 5,760
  // bytes.
  std::string data(64, '\x80');
  data.resize(2880, '\0');
  return header + data;
}

TEST(DisguisedImages, FormatsOtherThanPhotosNamedJpgGetNoThumbnail) {
  TempDir root;
  BackupWriter writer{root.path(), "Work iPhone"};
  std::string ppm = "P6\n4 4\n255\n" + std::string(48, '\x40');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"scan.jpg", pdfFile()},
      {"astro.jpg", fitsFile()},
      {"drawing.jpg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\"><rect width=\"64\" height=\"48\" "
       "fill=\"red\"/></svg>"},
      {"portable.jpg", ppm},  // libvips' own PPM loader, or ImageMagick's
      {"magick.jpg", "id=ImageMagick\ncolumns=4 rows=4\n\f\n:\x1a" + std::string(48, '\x40')},  // MIFF
  };
  fs::create_directories(writer.deviceFolder);
  for (const auto& c : cases) {
    test::writeText(writer.deviceFolder / c.name, c.bytes);
    EXPECT_FALSE(writer.thumbnail(c.name, 64)) << c.name;
  }
  // A real JPEG beside them still gets one.
  ASSERT_TRUE(saveJpeg(writer.deviceFolder / "real.jpg", 64, 48));
  EXPECT_TRUE(writer.thumbnail("real.jpg", 64));
}

// A 30,000 x 30,000 one-bit PNG: about 110 KB on disk, 900 megapixels decoded.
void writeHugePng(const fs::path& file) {
  constexpr std::uint32_t side = 30'000;
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    const std::uint32_t length = static_cast<std::uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(length >> shift));
    // The CRC covers type and data but not the length, so the start is noted after the length has
    // been written.
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(::crc32(0, png.data() + start, static_cast<uInt>(png.size() - start)));
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(crc >> shift));
  };
  Bytes header;
  for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<std::uint8_t>(side >> shift));
  for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<std::uint8_t>(side >> shift));
  header.insert(header.end(), {1, 0, 0, 0, 0});  // 1-bit grey
  chunk("IHDR", header);

  z_stream z{};
  ASSERT_EQ(::deflateInit(&z, 9), Z_OK);
  // One filter byte, then 30,000 / 8 = 3,750 bytes of pixels. All zero means no filter and black,
  // so every row is the same and compresses very well.
  Bytes row(1 + side / 8, 0);
  Bytes compressed;
  std::array<std::uint8_t, 65536> out;
  for (std::uint32_t y = 0; y < side; ++y) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that deflate has more to give, so it is called again until it
    // leaves room. On the last row this also drains what Z_FINISH still holds.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      ::deflate(&z, flush);
      compressed.insert(compressed.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  ::deflateEnd(&z);
  chunk("IDAT", compressed);
  chunk("IEND", {});
  test::writeText(file, asText(png));
}

TEST(DisguisedImages, HugePictureIsRefused) {
  TempDir root;
  BackupWriter writer{root.path(), "Work iPhone"};
  fs::create_directories(writer.deviceFolder);
  writeHugePng(writer.deviceFolder / "huge.png");
  ASSERT_LT(fs::file_size(writer.deviceFolder / "huge.png"), 1'000'000u);
  EXPECT_FALSE(writer.thumbnail("huge.png", 320));
  // The helper that refused it goes on serving.
  ASSERT_TRUE(saveJpeg(writer.deviceFolder / "next.jpg", 64, 48));
  EXPECT_TRUE(writer.thumbnail("next.jpg", 64));
}

// The pool: a helper that hangs or dies costs the thumbnail it was making, and only that one.
class HelperPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(saveJpeg(dir.path() / "photo.jpg", 200, 100));
    photo = ::open((dir.path() / "photo.jpg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(photo, 0);
    ASSERT_TRUE(pool.thumbnail(photo, MediaKind::image, 64));  // one helper started, now idle
    ASSERT_EQ(pool.idleHelpers().size(), 1u);
  }
  void TearDown() override { ::close(photo); }
  // Signal 0 is not delivered but tests whether the process exists. An ended child still counts as
  // existing until it is reaped, so true means both ended and reaped.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Waits until the killed helper has ended, leaving it for the pool to reap (the helpers are
  // children of this test process).
  static void waitUntilEnded(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT reports the end without reaping the child; a call broken off by a signal is
    // repeated.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }

  TempDir dir;
  int photo = -1;
  ThumbnailerPool pool{{.program = helperProgram}};
};

TEST_F(HelperPool, HungHelperIsKilledAtTheLimit) {
  const pid_t helper = pool.idleHelpers().front();
  // A stopped process is alive but cannot answer, so the time limit has to end the request.
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  EXPECT_FALSE(pool.thumbnail(photo, MediaKind::image, 64, std::chrono::milliseconds(300)));
  EXPECT_TRUE(gone(helper));  // killed and reaped
  EXPECT_TRUE(pool.thumbnail(photo, MediaKind::image, 64));
}

TEST_F(HelperPool, HelperKilledDuringARequestCostsThatThumbnail) {
  const pid_t helper = pool.idleHelpers().front();
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);  // holds the request until it is killed
  // Runs on a thread of its own, because the call blocks while the helper is stopped.
  auto pending = std::async(std::launch::async, [&] { return pool.thumbnail(photo, MediaKind::image, 64); });
  // Polls for at most 1,000 x 10 ms = 10 s, so a request that does not start fails the next
  // assertion instead of being polled for without end.
  for (int i = 0; i < 1000 && pool.busyHelpers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pool.busyHelpers(), std::vector<pid_t>{helper});
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(pool.busyHelpers().empty());
  EXPECT_TRUE(pool.thumbnail(photo, MediaKind::image, 64));
}

TEST_F(HelperPool, HelperThatEndedWhileIdleIsReplaced) {
  const pid_t helper = pool.idleHelpers().front();
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  // Without this wait the request could come while the helper is still ending, and the test would
  // no longer be about a helper that ended while idle.
  waitUntilEnded(helper);
  // No thumbnail is lost here, unlike above, since no request was under way when the helper ended.
  EXPECT_TRUE(pool.thumbnail(photo, MediaKind::image, 64));
  EXPECT_NE(pool.idleHelpers(), std::vector<pid_t>{helper});
  EXPECT_TRUE(gone(helper));
}

TEST_F(HelperPool, ReusesItsHelpers) {
  const auto before = pool.idleHelpers();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.thumbnail(photo, MediaKind::image, 64));
  EXPECT_EQ(pool.idleHelpers(), before);
}

}  // namespace
}  // namespace quen

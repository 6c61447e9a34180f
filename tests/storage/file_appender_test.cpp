#include "storage/file_appender.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "storage/beneath.hpp"
#include "storage_support.hpp"

namespace quen::storage {
namespace {

constexpr std::size_t page = FileAppender::pageSize;
constexpr std::size_t MiB = 1024 * 1024;

// Memory for bytes meant for the file at `offset`, laid out as they will lie in the file (page for
// page) or `skew` bytes off that, as a phone's chunk arrives in a buffer.
class Chunk {
 public:
  Chunk(const std::string& bytes, std::uint64_t offset, std::size_t skew)
      : memory_(static_cast<std::uint8_t*>(::operator new(bytes.size() + 2 * page, std::align_val_t{page}))),
        data_(memory_ + (offset + skew) % page) {
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~Chunk() { ::operator delete(memory_, std::align_val_t{page}); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ByteView bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* memory_;
  std::uint8_t* data_;
  std::size_t size_ = 0;
};

std::string randomText(std::size_t size, std::mt19937& random) {
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

// Pages of the file that the page cache holds now.
std::size_t cachedPages(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<std::size_t>(fs::file_size(file));
  if (size == 0) return 0;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return 0;
  std::vector<unsigned char> resident((size + page - 1) / page);
  ::mincore(map, size, resident.data());
  ::munmap(map, size);
  std::size_t count = 0;
  for (unsigned char r : resident) count += r & 1;
  return count;
}

bool onExt4(const fs::path& folder) {
  struct statfs about {};
  return ::statfs(folder.c_str(), &about) == 0 && static_cast<unsigned long>(about.f_type) == 0xEF53UL;
}

// The pieces one file arrives in.
struct Pieces {
  const char* name;
  std::vector<std::size_t> sizes;
};

const Pieces piecesCases[] = {
    {"nothing", {}},
    {"one byte", {1}},
    {"whole pages", {page, 2 * page, MiB}},
    {"empty pieces between", {0, page, 0, 5, 0}},
    {"blocks filled from both sides", {page - 1, 1, page + 1, page - 1, 3 * page + 7}},
    // As quen-phone sends a 3.3 MB photo: doubling from 64 KiB, then halving what is left.
    {"a photo", {64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024, MiB, 712'586, 356'293, 178'146, 89'073, 65'536, 23'537}},
    {"many small pieces", std::vector<std::size_t>(300, 1000)},
    {"one large piece", {3 * MiB + 123}},
};

struct Drive {
  const char* name;
  const char* mkfs;  // nullptr: the system's temporary folder; "tmpfs": a tmpfs
};

class FileAppenderOn : public ::testing::TestWithParam<Drive> {
 protected:
  void SetUp() override {
    const Drive& drive = GetParam();
    if (drive.mkfs == nullptr) {
      folder_ = work_.path();
      return;
    }
    if (std::string(drive.mkfs) == "tmpfs") {
      tmpfs_.emplace(work_ / "tmpfs", "size=64m");
      if (!tmpfs_->ok()) GTEST_SKIP() << tmpfs_->reason();
      folder_ = work_ / "tmpfs";
      return;
    }
    loop_.emplace(work_.path(), drive.mkfs, 320);
    if (!loop_->ok()) GTEST_SKIP() << loop_->reason();
    folder_ = loop_->path();
  }

  test::TempDir work_;
  std::optional<test::TmpfsMount> tmpfs_;
  std::optional<test::LoopDrive> loop_;
  fs::path folder_;
};

// Whatever pieces a file arrives in and however they lie in memory, the file holds exactly what
// was appended. Laid out as in the file, every whole block goes past the page cache on a local
// disk's file system (only the last, partial block is cached, and the cache holds no more of the
// file than that afterwards); elsewhere everything goes through the cache.
TEST_P(FileAppenderOn, TheFileHoldsExactlyWhatWasAppended) {
  std::mt19937 random(7);
  for (const auto& pieces : piecesCases) {
    for (std::size_t skew : {std::size_t(0), std::size_t(1)}) {
      SCOPED_TRACE(testing::Message() << pieces.name << (skew ? ", laid out a byte off" : ", laid out as in the file"));
      const fs::path file = folder_ / "incoming";
      fs::remove(file);
      Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd) << std::strerror(errno);
      FileAppender appender(fd.get(), file);
      const bool direct = appender.direct();
      std::string expected;
      std::vector<std::unique_ptr<Chunk>> chunks;  // kept as they are until the appender settled
      for (std::size_t size : pieces.sizes) {
        const std::string bytes = randomText(size, random);
        chunks.push_back(std::make_unique<Chunk>(bytes, expected.size(), skew));
        appender.append(chunks.back()->bytes());
        expected += bytes;
        EXPECT_EQ(appender.size(), static_cast<std::int64_t>(expected.size()));
      }
      appender.finish();
      chunks.clear();
      ASSERT_EQ(::fsync(fd.get()), 0);
      const auto size = static_cast<std::int64_t>(expected.size());
      if (!direct) {
        EXPECT_EQ(appender.cachedBytes(), size);
      } else if (skew == 0) {
        EXPECT_EQ(appender.cachedBytes(), size % static_cast<std::int64_t>(page));
        EXPECT_LE(cachedPages(file), 1u);  // before it is read back below
      }
      const std::string content = test::readText(file);
      EXPECT_EQ(content.size(), expected.size());
      EXPECT_TRUE(content == expected) << "the file's bytes differ from what was appended";
      if (GetParam().mkfs == nullptr && onExt4(folder_)) {
        EXPECT_TRUE(direct) << "ext4 writes direct";
      }
      if (GetParam().mkfs != nullptr && std::string(GetParam().mkfs) == "tmpfs") {
        EXPECT_FALSE(direct);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, FileAppenderOn,
                         ::testing::Values(Drive{"TemporaryFolder", nullptr}, Drive{"Tmpfs", "tmpfs"},
                                           Drive{"Xfs", "mkfs.xfs -q"}, Drive{"Btrfs", "mkfs.btrfs -q"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full disk under direct writes is reported as such, not taken for written.
TEST(FileAppender, AFullDiskIsReportedFromADirectWrite) {
  test::TempDir work;
  test::LoopDrive drive(work.path(), "mkfs.ext4 -q -F", 16);
  if (!drive.ok()) GTEST_SKIP() << drive.reason();
  const fs::path file = drive.path() / "incoming";
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  FileAppender appender(fd.get(), file);
  ASSERT_TRUE(appender.direct());
  EXPECT_TRUE(appender.writesBehind()) << "the failure should come back from a write on its way";
  std::mt19937 random(3);
  const std::string bytes = randomText(MiB, random);
  Chunk chunk(bytes, 0, 0);  // one MiB, written again and again
  try {
    for (int i = 0; i < 32; ++i) {
      appender.append(chunk.bytes());
      appender.settle();
    }
    ADD_FAILURE() << "32 MiB fitted on a 16 MiB drive";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
  }
}

}  // namespace
}  // namespace quen::storage

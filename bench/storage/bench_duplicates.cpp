// The duplicate check at scale: a device folder of 100,000 small files, then 1,000 offers of files
// it already holds. The first offer walks the folder; it is timed against `find` listing the same
// sizes in the same run (target: at most twice as long). Later offers use the size index.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "bench_common.hpp"
#include "storage/backup_writer.hpp"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kOffers = 1000;

struct Offer {
  std::string path;
  std::int64_t size;
  std::string sha256;
};

}  // namespace

int main() {
  using namespace quen;
  bench::TempDir root;
  BackupWriter writer(root.path(), "Bench Phone");
  const auto device = writer.deviceFolder;

  // Small files of 100 to 4,195 bytes (about 24 of each size), each with its own content.
  std::mt19937_64 random(42);
  std::vector<unsigned char> buffer(4200);
  std::vector<std::string> paths;
  paths.reserve(kFolders * kFilesPerFolder);
  const double made = bench::seconds([&] {
    for (int f = 0; f < kFolders; ++f) {
      char folder[64];
      std::snprintf(folder, sizeof folder, "%04d/%02d-Month", 2000 + f / 12, f % 12 + 1);
      std::filesystem::create_directories(device / folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::size_t size = 100 + random() % 4096;
        for (std::size_t k = 0; k < size; k += 8) {
          std::uint64_t word = random();
          std::memcpy(&buffer[k], &word, std::min<std::size_t>(8, size - k));
        }
        std::string relative = std::string(folder) + "/IMG_" + std::to_string(i) + ".HEIC";
        int fd = ::open((device / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) {
          std::perror("write");
          return 1;
        }
        ::close(fd);
        paths.push_back(std::move(relative));
      }
    }
    return 0;
  });
  std::printf("made %zu files in %.1f s\n", paths.size(), made);

  std::vector<Offer> offers;
  for (int i = 0; i < kOffers; ++i) {
    const auto& relative = paths[random() % paths.size()];
    auto size = static_cast<std::int64_t>(std::filesystem::file_size(device / relative));
    offers.push_back({relative, size, sha256OfFile(device / relative)});
  }

  const std::string find = "find '" + device.string() + "' -type f -printf '%s\\n' >/dev/null";
  bench::run(find);  // both sides then read a warm cache
  const double findTime = bench::median(5, [&] { bench::run(find); });
  const double walkTime = bench::median(5, [&] { (void)FolderContents::scanBySize(device); });

  int found = 0;
  const double firstOffer = bench::seconds([&] {
    auto placed = writer.findExisting(offers[0].sha256, offers[0].size);
    found += placed && placed->path == offers[0].path;
  });
  const double laterOffers = bench::seconds([&] {
    for (int i = 1; i < kOffers; ++i) {
      auto placed = writer.findExisting(offers[i].sha256, offers[i].size);
      found += placed.has_value();
    }
  });
  if (found != kOffers) {
    std::printf("error: only %d of %d offers were found\n", found, kOffers);
    return 1;
  }

  const double ratio = firstOffer / findTime;
  std::printf("find -printf %%s (walk of %d files):  %8.1f ms\n", kFolders * kFilesPerFolder, findTime * 1e3);
  std::printf("size index walk alone:                %8.1f ms\n", walkTime * 1e3);
  std::printf("first offer (walk + hashing):         %8.1f ms  = %.2f x find (target <= 2.0: %s)\n", firstOffer * 1e3,
              ratio, ratio <= 2.0 ? "met" : "MISSED");
  std::printf("later offers:                         %8.1f us per offer (%d offers)\n",
              laterOffers / (kOffers - 1) * 1e6, kOffers - 1);
  return 0;
}

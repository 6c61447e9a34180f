// Placing received files on a file system that can rename without replacing, and through the
// fallbacks used where a file system cannot (a hard link, or a claim of the final name renamed
// over): the same backup of 64 files of 16 MiB, each way, side by side on the same folder.
// Each file is received as the receiver does it (written in 1 MiB pieces, hashed as written,
// dated and flushed), then placed. Target: the fallbacks cost at most 10 % of the backup.
// The folder: $POMSY_BENCH_FOLDER, else a temporary folder (its file system is printed).
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "storage/backup_writer.hpp"
#include "storage/placement.hpp"

namespace {

constexpr int kFiles = 64;
constexpr std::size_t kFileBytes = 16u << 20;
constexpr std::size_t kPiece = 1u << 20;
constexpr int kRounds = 3;

std::string hexOf(const unsigned char* digest, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Receives one file as the receiver does; its fingerprint.
std::string receive(const std::filesystem::path& path, const std::vector<unsigned char>& data, unsigned salt) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("create");
    std::exit(1);
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> piece(kPiece);
  for (std::size_t done = 0; done < kFileBytes; done += kPiece) {
    std::memcpy(piece.data(), data.data() + done, kPiece);
    std::memcpy(piece.data(), &salt, sizeof salt);  // every file its own content
    EVP_DigestUpdate(ctx.get(), piece.data(), kPiece);
    if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece)) {
      std::perror("write");
      std::exit(1);
    }
  }
  ::fsync(fd);
  ::close(fd);
  unsigned char digest[32];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hexOf(digest, length);
}

struct Timing {
  double total = 0;
  double placing = 0;
};

Timing backup(const std::filesystem::path& root, std::optional<quen::storage::PlacementWay> way,
              const std::vector<unsigned char>& data, unsigned& salt) {
  quen::BackupWriter writer(root, "Bench Phone");
  writer.checkWritable();
  quen::storage::forcePlacementWay(way);
  Timing t;
  t.total = bench::seconds([&] {
    for (int i = 0; i < kFiles; ++i) {
      auto incoming = writer.deviceFolder / ".quen" / ("incoming-" + std::to_string(i));
      const std::string sha = receive(incoming, data, ++salt);
      t.placing += bench::seconds([&] {
        writer.place(incoming, "IMG_" + std::to_string(i) + ".MOV", 1715774400.0, std::nullopt, sha, true, true);
      });
    }
  });
  quen::storage::forcePlacementWay(std::nullopt);
  std::filesystem::remove_all(writer.deviceFolder);
  return t;
}

}  // namespace

int main() {
  using Way = quen::storage::PlacementWay;
  std::unique_ptr<bench::TempDir> temp;
  std::filesystem::path root;
  if (const char* given = std::getenv("POMSY_BENCH_FOLDER")) {
    root = given;
  } else {
    temp = std::make_unique<bench::TempDir>();
    root = temp->path();
  }
  struct statfs info {};
  ::statfs(root.c_str(), &info);
  std::printf("placing %d x %zu MiB in %s (file system type 0x%lx), %d rounds, ways interleaved\n", kFiles,
              kFileBytes >> 20, root.c_str(), static_cast<unsigned long>(info.f_type), kRounds);

  std::vector<unsigned char> data(kFileBytes);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    auto word = random();
    std::memcpy(&data[i], &word, 8);
  }
  const std::vector<std::pair<const char*, std::optional<Way>>> ways = {
      {"rename without replacing", Way::renameNoReplace},
      {"hard link, then unlink", Way::linkAndUnlink},
      {"claim, then rename over it", Way::claim},
  };
  unsigned salt = 0;
  backup(root, std::nullopt, data, salt);  // warm-up: folders, page cache
  std::map<std::string, std::vector<Timing>> times;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& [name, way] : ways) times[name].push_back(backup(root, way, data, salt));

  auto medianOf = [](std::vector<Timing> v, double Timing::*field) {
    std::sort(v.begin(), v.end(), [&](const Timing& a, const Timing& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  // The receiving part of each backup is the same whatever the way; on a shared machine its
  // flushes vary by more than the placing costs. So the cost of a way is the placing time it adds
  // to the rename's, as a share of the backup with the rename (both totals are shown beside it).
  const double base = medianOf(times[ways[0].first], &Timing::total);
  const double basePlacing = medianOf(times[ways[0].first], &Timing::placing);
  std::printf("%-28s %12s %14s %16s\n", "way", "backup (s)", "placing (ms)", "added to backup");
  bool met = true;
  for (const auto& [name, way] : ways) {
    const double total = medianOf(times[name], &Timing::total);
    const double placing = medianOf(times[name], &Timing::placing);
    const double cost = (placing - basePlacing) / base * 100;
    std::printf("%-28s %12.2f %14.1f %+15.1f%%\n", name, total, placing * 1000, cost);
    if (cost > 10) met = false;
  }
  std::printf("target (fallbacks cost <= 10 %% of the backup): %s\n", met ? "met" : "NOT met");
  return 0;
}

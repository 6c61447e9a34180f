// A photo library offered again by a new conversation. A library of photo-sized files is backed up
// once by the phone library (its first backup, timed); then a new conversation offers every file
// again with its fingerprint, as a phone that remembers its fingerprints does, and the desktop
// answers "have" with a receipt for each. That second pass is timed in files per second and
// compared with `find` + `sha256sum` over the stored files, which is what hashing the library from
// scratch costs (the median of three runs). Aims: 1,000 files/s or more, and at least 10 times
// faster than find + sha256sum.
//
//   bench_reoffer [FILES]      (default 1,500 files of 256 KiB to 1.75 MiB)
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench_desktop.hpp"
#include "bench_support.hpp"
#include "link/connection.hpp"
#include "link/crypto.hpp"
#include "link/secure_link.hpp"
#include "phone/phone_client.hpp"
#include "storage/backup_writer.hpp"

using namespace quen;
namespace fs = std::filesystem;

namespace {

constexpr double aimFilesPerSecond = 1000;
constexpr double aimRatio = 10;

struct LibraryFile {
  fs::path path;
  std::int64_t size = 0;
  double modified = 0;
  std::string sha256;
};

std::vector<LibraryFile> makeLibrary(const fs::path& folder, int count) {
  std::mt19937_64 random(7);
  std::vector<LibraryFile> files;
  Bytes piece(256 * 1024);
  for (int i = 0; i < count; ++i) {
    fs::path file = folder / ("IMG_" + std::to_string(10000 + i) + ".HEIC");
    // 256 KiB to 1.75 MiB, sizes as varied as photos' (few files share a size).
    std::size_t left = piece.size() + random() % (6 * piece.size());
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + file.string());
    while (left > 0) {
      const std::size_t n = std::min(left, piece.size());
      secureRandom(piece);
      if (std::fwrite(piece.data(), 1, n, out) != n) throw std::runtime_error("short write");
      left -= n;
    }
    if (std::fclose(out) != 0) throw std::runtime_error("cannot close " + file.string());
    struct stat st;
    ::stat(file.c_str(), &st);
    files.push_back({file, static_cast<std::int64_t>(st.st_size),
                     static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                     sha256OfFile(file)});
  }
  return files;
}

// A phone that already knows its fingerprints: one conversation offering every file with it.
// Returns how many files the desktop already had.
std::size_t offerAgain(const phone::PhoneState& state, std::uint16_t port, const std::vector<LibraryFile>& files) {
  asio::io_context io;
  auto conversation = [&]() -> asio::awaitable<std::size_t> {
    auto wire = co_await LinkConnection::connect({asio::ip::make_address("127.0.0.1"), port}, 10);
    auto link = co_await SecureLink::connect(wire, state.identity, state.home->key);
    LinkMessage hello = LinkMessage::of("hello");
    hello.name = state.name;
    hello.key = state.identity.signingPublic();
    co_await link->send(hello);
    co_await link->receive(std::string("welcome"));
    std::size_t had = 0;
    for (const auto& f : files) {
      LinkMessage offer = LinkMessage::of("offer");
      offer.fileName = f.path.filename().string();
      offer.size = f.size;
      offer.date = f.modified;
      offer.sha256 = f.sha256;
      co_await link->send(offer);
      LinkMessage accept = co_await link->receive(std::string("accept"));
      if (!accept.have.value_or(false)) throw std::runtime_error("a stored file was not found again");
      co_await link->receive(std::string("receipt"));
      ++had;
    }
    co_await link->send(LinkMessage::of("bye"));
    co_return had;
  };
  auto result = asio::co_spawn(io, conversation(), asio::use_future);
  io.run();
  return result.get();
}

int run(int count) {
  bench::WorkFolder work("reoffer");
  fs::path source = work.path() / "phone", backup = work.path() / "backup";
  fs::create_directories(source);
  fs::create_directories(backup);
  std::vector<LibraryFile> files = makeLibrary(source, count);
  std::uint64_t total = 0;
  for (const auto& f : files) total += static_cast<std::uint64_t>(f.size);

  bench::BenchDesktop desktop(backup);
  auto& receiver = desktop.receiver;
  receiver->start(std::nullopt);
  const std::uint16_t port = receiver->port().value_or(0);
  phone::PhoneState state = phone::PhoneState::create("Bench phone");
  {
    auto pairing = phone::PhoneClient::pair(state, receiver->beginPairing({"127.0.0.1:" + std::to_string(port)}));
    state.home = pairing->home();
  }

  // The first backup, by the phone library (it hashes each next file while the current one is sent).
  auto start = std::chrono::steady_clock::now();
  {
    auto client = phone::PhoneClient::connect(state);
    std::vector<phone::OfferItem> items;
    for (const auto& f : files) items.push_back({f.path, {}});
    std::exception_ptr failure;
    client->offerAll(items, [&](std::size_t, const phone::OfferResult* r, std::exception_ptr e) {
      if (!failure && !r) failure = e;
    });
    if (failure) std::rethrow_exception(failure);
    client->bye();
  }
  double firstSeconds = bench::secondsSince(start);

  start = std::chrono::steady_clock::now();
  std::size_t had = offerAgain(state, port, files);
  double againSeconds = bench::secondsSince(start);
  receiver->shutdown();

  fs::path device = backup / "Pomsy" / "Bench phone";
  std::string hashAll = "find '" + device.string() + "' -type f -not -path '*/.quen/*' -print0 | xargs -0 sha256sum";
  std::vector<double> shaRuns;
  for (int i = 0; i < 3; ++i) {
    start = std::chrono::steady_clock::now();
    if (bench::runQuietly({"sh", "-c", hashAll}) != 0) throw std::runtime_error("find + sha256sum failed");
    shaRuns.push_back(bench::secondsSince(start));
  }
  std::sort(shaRuns.begin(), shaRuns.end());
  double shaSeconds = shaRuns[1];

  const double n = static_cast<double>(files.size());
  const double againRate = n / againSeconds;
  std::printf("library               %zu files, %.0f MB (256 KiB to 1.75 MiB each), over loopback\n", files.size(),
              static_cast<double>(total) / 1e6);
  std::printf("first backup          %8.2f s  %8.1f MB/s  %8.1f files/s\n", firstSeconds,
              bench::mbPerSecond(total, firstSeconds), n / firstSeconds);
  std::printf("offered again         %8.2f s  %8.1f files/s  %6.2f ms per file (aim %.0f files/s: %s)\n",
              againSeconds, againRate, againSeconds / n * 1e3, aimFilesPerSecond,
              againRate >= aimFilesPerSecond ? "met" : "MISSED");
  std::printf("find + sha256sum      %8.2f s  %8.1f files/s\n", shaSeconds, n / shaSeconds);
  std::printf("again vs sha256sum    %8.1f x faster (aim %.0f x: %s)\n", shaSeconds / againSeconds, aimRatio,
              shaSeconds / againSeconds >= aimRatio ? "met" : "MISSED");
  std::fflush(stdout);
  return had == files.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 1500);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_reoffer: %s\n", describeError(e).c_str());
    return 1;
  }
}

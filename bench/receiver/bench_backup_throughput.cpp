// Backup throughput over loopback: 64 files of 16 MiB of random data, offered with their
// fingerprints by the phone library to a receiver in this process, which stores them in a
// backup folder on disk. Compared with `openssl dgst -sha256` and sha256sum over the same files
// (the page cache holds them in all cases; the medians of three runs): one SHA-256 pass per byte
// is the bound of the receive path. Then four phones back up at once, each the same 64 files into
// its own device folder, and their combined speed is compared with the one phone's. Also shown:
// the time from creating the receiver to its listening. Aims: one phone at 0.6 of openssl's speed
// or better; four phones at 3 times one phone or better.
//
// On a virtual machine whose memory the host backs only when a page is first used, writing
// into pages the guest has never touched costs several times more than writing into pages it
// has used before, which would charge the receiver's file writes with a cost of the machine's
// start-up. The benchmark therefore touches (and frees) a few GiB of memory first; run it with
// the argument --cold to skip that.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <thread>

#include "bench_support.hpp"
#include "link/crypto.hpp"
#include "phone/phone_client.hpp"
#include "platform/dns_sd.hpp"
#include "bench_desktop.hpp"
#include "receiver/link_receiver.hpp"

using namespace quen;
namespace fs = std::filesystem;

namespace {

constexpr int fileCount = 64;
constexpr std::size_t fileSize = 16u * 1024 * 1024;
constexpr double aimOpenssl = 0.6;
constexpr double aimFour = 3.0;
constexpr int phoneCount = 4;

void writeRandomFile(const fs::path& file, std::size_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + file.string());
  Bytes piece(1024 * 1024);
  for (std::size_t done = 0; done < size; done += piece.size()) {
    secureRandom(piece);
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) throw std::runtime_error("short write");
  }
  if (std::fclose(out) != 0) throw std::runtime_error("cannot close " + file.string());
}

// Uses `bytes` of fresh memory once, so that later page-cache pages are ones the host backs.
void warmMemory(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  std::memset(p, 1, bytes);
  ::munmap(p, bytes);
}

// A new phone paired with the receiver.
phone::PhoneState pairedPhone(LinkReceiver& receiver, const std::string& name) {
  std::string address = "127.0.0.1:" + std::to_string(receiver.port().value_or(0));
  phone::PhoneState state = phone::PhoneState::create(name);
  auto pairing = phone::PhoneClient::pair(state, receiver.beginPairing({address}));
  state.home = pairing->home();
  return state;
}

// One conversation offering every file; throws the first failure, or when a file's "have" answer
// is not the expected one.
void backUp(phone::PhoneClient& client, const std::vector<phone::OfferItem>& items, bool expectHave) {
  std::exception_ptr failure;
  client.offerAll(items, [&](std::size_t, const phone::OfferResult* r, std::exception_ptr e) {
    if (!failure && !r) failure = e;
    if (!failure && r->had != expectHave)
      failure = std::make_exception_ptr(std::runtime_error(expectHave ? "a stored file was not found again"
                                                                      : "a new file was already there"));
  });
  if (failure) std::rethrow_exception(failure);
}

// The median of three timed runs of a command over the files.
double medianSeconds(std::vector<std::string> args, const std::vector<fs::path>& files) {
  for (const auto& f : files) args.push_back(f.string());
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (bench::runQuietly(args) != 0) throw std::runtime_error(args[0] + " failed");
    runs.push_back(bench::secondsSince(start));
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

int run(bool cold) {
  if (!cold) warmMemory(3ull << 30);
  bench::WorkFolder work("throughput");
  fs::path source = work.path() / "phone", backup = work.path() / "backup";
  fs::create_directories(source);
  fs::create_directories(backup);
  std::vector<fs::path> files;
  for (int i = 0; i < fileCount; ++i) {
    files.push_back(source / ("IMG_" + std::to_string(1000 + i) + ".MOV"));
    writeRandomFile(files.back(), fileSize);
  }
  const std::uint64_t total = static_cast<std::uint64_t>(fileCount) * fileSize;

  auto start = std::chrono::steady_clock::now();
  bench::BenchDesktop desktop(backup);
  auto& receiver = desktop.receiver;
  receiver->start(std::nullopt);
  double listeningSeconds = bench::secondsSince(start);

  std::vector<phone::OfferItem> items;
  for (const auto& f : files) items.push_back({f, {}});

  auto client = phone::PhoneClient::connect(pairedPhone(*receiver, "Bench phone"));
  start = std::chrono::steady_clock::now();
  backUp(*client, items, false);
  double backupSeconds = bench::secondsSince(start);

  start = std::chrono::steady_clock::now();
  backUp(*client, items, true);
  double againSeconds = bench::secondsSince(start);
  client->bye();
  client.reset();

  // Four phones at once, each into its own device folder.
  std::vector<std::unique_ptr<phone::PhoneClient>> clients;
  for (int p = 0; p < phoneCount; ++p)
    clients.push_back(phone::PhoneClient::connect(pairedPhone(*receiver, "Bench phone " + std::to_string(p + 1))));
  std::vector<std::exception_ptr> failures(phoneCount);
  start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> phones;
    for (int p = 0; p < phoneCount; ++p) {
      phones.emplace_back([&, p] {
        try {
          backUp(*clients[p], items, false);
          clients[p]->bye();
        } catch (...) {
          failures[p] = std::current_exception();
        }
      });
    }
    for (auto& t : phones) t.join();
  }
  double fourSeconds = bench::secondsSince(start);
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  clients.clear();
  receiver->shutdown();

  double opensslSeconds = medianSeconds({"openssl", "dgst", "-sha256"}, files);
  double shaSeconds = medianSeconds({"sha256sum"}, files);

  double backupRate = bench::mbPerSecond(total, backupSeconds);
  double fourRate = bench::mbPerSecond(total * phoneCount, fourSeconds);
  double opensslRate = bench::mbPerSecond(total, opensslSeconds);
  double shaRate = bench::mbPerSecond(total, shaSeconds);
  std::printf("files                 %d x %zu MiB (%.0f MB), fingerprints in the offers, over loopback%s\n",
              fileCount, fileSize >> 20, static_cast<double>(total) / 1e6, cold ? ", memory not warmed" : "");
  std::printf("receiver listening    %8.1f ms after creation\n", listeningSeconds * 1e3);
  std::printf("one phone             %8.2f s  %8.1f MB/s\n", backupSeconds, backupRate);
  std::printf("again (have)          %8.2f s  %8.1f MB/s\n", againSeconds, bench::mbPerSecond(total, againSeconds));
  std::printf("%d phones at once      %8.2f s  %8.1f MB/s together\n", phoneCount, fourSeconds, fourRate);
  std::printf("openssl dgst -sha256  %8.2f s  %8.1f MB/s\n", opensslSeconds, opensslRate);
  std::printf("sha256sum             %8.2f s  %8.1f MB/s\n", shaSeconds, shaRate);
  std::printf("one phone / openssl   %8.2f      (aim %.1f or more: %s)\n", backupRate / opensslRate, aimOpenssl,
              backupRate / opensslRate >= aimOpenssl ? "met" : "MISSED");
  std::printf("one phone / sha256sum %8.2f\n", backupRate / shaRate);
  std::printf("%d phones / one phone  %8.2f      (aim %.1f or more: %s)\n", phoneCount, fourRate / backupRate, aimFour,
              fourRate / backupRate >= aimFour ? "met" : "MISSED");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc > 1 && std::strcmp(argv[1], "--cold") == 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backup_throughput: %s\n", describeError(e).c_str());
    return 1;
  }
}

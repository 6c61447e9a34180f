// What one photo costs: a photo library backed up by the phone library to a receiver in this
// process, beside the disk's own bound for a receiver that keeps the receipt's promise, measured
// on the same files, the same disk and in the same run.
//
// The bound ("durable copy"): each file copied the way a receipt promises it: written under a
// temporary name, flushed (fsync), renamed to its final name and its folder flushed, one file
// after the other (one writer), and by four writers at once. The backup: the same files offered
// over one connection, and over four connections of one phone, the way `quen-phone backup`
// offers them (fingerprints in the offers, read ahead while earlier files are sent).
//
// Before each timed run the written data is flushed and the page cache dropped (as root), so
// every run reads its files from the disk; the runs take turns, and the medians of --runs are
// shown, with the time per file, files per second and the ratio to the bound.
//
//   bench_per_file [--data DIR] [--written DIR] [--files N] [--runs N] [--steps] [--warm]
//
// --data: where the library is made and kept for the next run (default: a folder under $TMPDIR
// or /var/tmp, removed at the end); put it on the disk to measure, not on a memory file system.
// The copies and backups are written beside it, or into --written (a folder on another disk, or
// on a memory file system to see what is not the disk's). --files: photos of 1-6 MiB (default 600).
// --steps: also the receiver's and the phone's time per step of one file (POMSY_STEP_TIMES), for
// the one-connection runs. --warm: the library is read into the page cache before each run instead
// (with --written on a memory file system: what each file costs besides the disk).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_desktop.hpp"
#include "bench_support.hpp"
#include "link/crypto.hpp"
#include "phone/phone_client.hpp"
#include "platform/step_times.hpp"

using namespace quen;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t mib = 1024 * 1024;

struct Options {
  std::optional<fs::path> data;
  std::optional<fs::path> written;
  int files = 600;
  int runs = 3;
  bool steps = false;
  bool warm = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_per_file [--data DIR] [--written DIR] [--files N] [--runs N] [--steps] [--warm]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--data") o.data = value();
    else if (a == "--written") o.written = value();
    else if (a == "--files") o.files = std::stoi(value());
    else if (a == "--runs") o.runs = std::stoi(value());
    else if (a == "--steps") o.steps = true;
    else if (a == "--warm") o.warm = true;
    else usage();
  }
  if (o.files < 1 || o.runs < 1) usage();
  return o;
}

// Photos of 1-6 MiB in DCIM/1xxAPPLE folders, dated over six years (so the desktop files them in
// some seventy month folders, as it would a phone's library). Kept with a note of how they were
// made and reused when the note fits.
std::vector<fs::path> makeLibrary(const fs::path& folder, int count) {
  const fs::path note = folder / "made.txt";
  const std::string want = "per-file library v1, " + std::to_string(count) + " files\n";
  std::vector<fs::path> files;
  {
    std::ifstream in(note);
    std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (have != want) {
      std::fprintf(stderr, "making %d files in %s ...\n", count, folder.c_str());
      fs::remove_all(folder / "DCIM");
    }
    std::mt19937_64 random(20261218);
    const double start = 1546344000;  // 2019-01-01
    const double span = 6 * 365 * 86400.0;
    Bytes piece(static_cast<std::size_t>(mib));
    for (int i = 0; i < count; ++i) {
      const std::int64_t size = mib + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(5 * mib));
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.%s", i + 1, i % 3 ? "HEIC" : "JPG");
      fs::path file = folder / "DCIM" / (std::to_string(100 + i / 1000) + "APPLE") / name;
      files.push_back(file);
      if (have == want) continue;
      fs::create_directories(file.parent_path());
      std::FILE* out = std::fopen(file.c_str(), "wb");
      if (!out) throw std::runtime_error("cannot write " + file.string());
      for (std::int64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, mib));
        secureRandom(std::span<std::uint8_t>(piece).first(n));
        if (std::fwrite(piece.data(), 1, n, out) != n) throw std::runtime_error("short write");
        left -= static_cast<std::int64_t>(n);
      }
      if (std::fclose(out) != 0) throw std::runtime_error("cannot close " + file.string());
      const double when = start + span * i / (count + 1);
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
      times[0].tv_nsec = times[1].tv_nsec = 0;
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    if (have != want) std::ofstream(note) << want;
  }
  return files;
}

// Earlier writes flushed, then the page cache dropped, so the next run reads from the disk; or,
// with `warm`, the files read into it.
bool settle(bool warm = false, const std::vector<fs::path>& files = {}) {
  ::sync();
  if (warm) {
    std::vector<char> buffer(1 << 20);
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    }
    return true;
  }
  std::ofstream drop("/proc/sys/vm/drop_caches");
  if (!drop) return false;
  drop << "3\n";
  drop.flush();
  return static_cast<bool>(drop);
}

[[noreturn]] void failErrno(const std::string& what, const fs::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// The disk's bound: every file copied under a temporary name, flushed, renamed into place and
// its folder flushed before the next, by `writers` copiers at once, all into one folder.
double durableCopy(const std::vector<fs::path>& files, const fs::path& target, int writers) {
  fs::create_directories(target);
  const int folder = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) failErrno("open", target);
  std::atomic<std::size_t> next{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  auto copier = [&] {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(8 * mib));
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        platform::StepClock clock(writers == 1 ? "disk bound, one writer: one file" : "disk bound, four writers: one file");
        const std::string temporary = ".copy-" + std::to_string(i), final = std::to_string(i);
        const int in = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) failErrno("open", files[i]);
        const int out = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0) failErrno("create", target / temporary);
        for (;;) {
          ssize_t n = ::read(in, buffer.data(), buffer.size());
          if (n < 0) failErrno("read", files[i]);
          if (n == 0) break;
          for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) failErrno("write", target / temporary);
            done += w;
          }
        }
        ::close(in);
        clock.step("read and written");
        if (::fsync(out) != 0) failErrno("fsync", target / temporary);
        clock.step("fsync");
        if (::close(out) != 0) failErrno("close", target / temporary);
        if (::renameat(folder, temporary.c_str(), folder, final.c_str()) != 0) failErrno("rename", target / final);
        clock.step("renamed");
        if (::fsync(folder) != 0) failErrno("fsync", target);
        clock.step("folder fsync");
      }
    } catch (...) {
      std::lock_guard hold(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 1; w < writers; ++w) threads.emplace_back(copier);
  copier();
  for (auto& t : threads) t.join();
  double seconds = bench::secondsSince(start);
  ::close(folder);
  if (failure) std::rethrow_exception(failure);
  return seconds;
}

// One backup of every file into an empty backup folder over `connections` connections.
double backUp(const phone::PhoneState& state, const std::vector<phone::OfferItem>& items,
              unsigned connections, std::uint16_t port) {
  phone::ConnectOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  std::size_t stored = 0;
  std::exception_ptr failure;
  auto start = std::chrono::steady_clock::now();
  auto run = phone::offerOverConnections(state, items, connections, options,
                                         [&](std::size_t, const phone::OfferResult* r, std::exception_ptr e) {
                                           if (r && !r->had) ++stored;
                                           if (!r && !failure) failure = e;
                                         });
  double seconds = bench::secondsSince(start);
  if (failure) std::rethrow_exception(failure);
  if (run.lost) std::rethrow_exception(run.lost);
  if (stored != items.size()) throw std::runtime_error("not every file was stored as new");
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadNow() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int run(const Options& o) {
  if (o.steps) ::setenv("POMSY_STEP_TIMES", "1", 1);
  std::optional<bench::WorkFolder> scratch;
  fs::path data;
  if (o.data) {
    data = *o.data;
    fs::create_directories(data);
  } else {
    scratch.emplace("per-file");
    data = scratch->path();
  }
  const fs::path library = data / "library";
  const std::vector<fs::path> files = makeLibrary(library, o.files);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  const fs::path out = o.written ? *o.written / "per-file-written" : data / "written";
  fs::remove_all(out);
  fs::create_directories(out);

  // The backup folder, emptied between runs.
  bench::BenchDesktop desktop(out / "backup");
  desktop.receiver->start(std::nullopt);
  const std::uint16_t port = desktop.receiver->port().value_or(0);
  phone::PhoneState state = phone::PhoneState::create("Bench phone");
  {
    auto pairing = phone::PhoneClient::pair(state, desktop.receiver->beginPairing({"127.0.0.1:" + std::to_string(port)}));
    state.home = pairing->home();
    pairing->bye();
  }
  std::vector<phone::OfferItem> items;
  for (const auto& f : files) items.push_back({f, {}});

  const bool cold = settle();
  std::printf("library       %d files, %.1f MB (1-6 MiB each), in %s%s\n", o.files, static_cast<double>(bytes) / 1e6,
              data.c_str(), cold ? "" : " (page cache NOT dropped: not root)");
  std::fflush(stdout);

  std::map<std::string, std::vector<double>> seconds;
  std::string steps;
  for (int r = 0; r < o.runs; ++r) {
    auto clean = [&] {
      fs::remove_all(out / "backup");
      fs::remove_all(out / "copy");
      fs::create_directories(out / "backup");
    };
    clean();
    settle(o.warm, files);
    platform::resetStepTimes();
    seconds["disk, one writer"].push_back(durableCopy(files, out / "copy", 1));
    clean();
    settle(o.warm, files);
    seconds["backup, one connection"].push_back(backUp(state, items, 1, port));
    if (r == 0) steps = platform::stepTimesSummary();
    clean();
    settle(o.warm, files);
    seconds["disk, four writers"].push_back(durableCopy(files, out / "copy", 4));
    clean();
    settle(o.warm, files);
    seconds["backup, four connections"].push_back(backUp(state, items, 4, port));
    clean();
    std::fprintf(stderr, "run %d of %d done (load %s)\n", r + 1, o.runs, loadNow().c_str());
  }
  desktop.receiver->shutdown();
  fs::remove_all(out);
  platform::resetStepTimes();  // shown above

  auto line = [&](const std::string& what, const std::string& bound) {
    const double s = median(seconds[what]);
    std::printf("%-26s %7.2f s  %7.2f ms per file  %6.1f files/s  %7.1f MB/s", what.c_str(), s, s * 1e3 / o.files,
                o.files / s, static_cast<double>(bytes) / 1e6 / s);
    if (!bound.empty()) std::printf("  %.2f x %s", median(seconds[bound]) / s, bound.c_str());
    std::printf("\n");
  };
  std::printf("medians of %d runs, load %s\n", o.runs, loadNow().c_str());
  line("disk, one writer", "");
  line("backup, one connection", "disk, one writer");
  line("disk, four writers", "");
  line("backup, four connections", "disk, four writers");
  if (!steps.empty()) std::printf("\none connection, first run:\n%s", steps.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_per_file: %s\n", describeError(e).c_str());
    return 1;
  }
}

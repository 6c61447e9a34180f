// The disk's own bound for a receiver that keeps the promise of a receipt: each file copied into a
// temporary name, the file flushed (fsync), renamed to its final name and its folder flushed,
// before the copier takes the next file. `--writers N` copiers run at once, each into a folder of
// its own (as phones have device folders of their own) and each taking the next file of the list
// when it is done with one; with `--one-folder` all of them write into one folder (as the
// connections of one phone write into its device folder).
//
//   durable_copy --target DIR [--writers N] [--one-folder] < list   (file names, one a line)
//
// Prints one JSON object: {"seconds": wall time, "files": n, "bytes": b, "ms": [per-file times]}.
// Every file's time runs from opening the source to the end of its folder's flush. With
// POMSY_STEP_TIMES=1 the time per step of one file goes to standard error at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/step_times.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t blockBytes = 4 * 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void close(const std::string& what) {
    if (::close(std::exchange(fd_, -1)) != 0) fail("close " + what);
  }

 private:
  int fd_;
};

// Copies one file durably; returns its size.
std::int64_t copyFile(const std::string& source, const fs::path& folder, int folderFd, std::size_t index,
                      std::vector<char>& buffer) {
  quen::platform::StepClock clock("durable copy: one file");
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("open " + source);
  const auto name = std::to_string(index) + "-" + fs::path(source).filename().string();
  const auto part = folder / ("." + name + ".part");
  Descriptor out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) fail("create " + part.string());
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read " + source);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("write " + part.string());
      }
      done += w;
    }
    total += n;
  }
  clock.step("read and written");
  if (::fsync(out.get()) != 0) fail("fsync " + part.string());
  out.close(part.string());
  clock.step("fsync");
  if (::rename(part.c_str(), (folder / name).c_str()) != 0) fail("rename " + part.string());
  clock.step("renamed");
  if (::fsync(folderFd) != 0) fail("fsync " + folder.string());
  clock.step("folder fsync");
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path target;
  int writers = 1;
  bool oneFolder = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--target" && i + 1 < argc) {
      target = argv[++i];
    } else if (arg == "--writers" && i + 1 < argc) {
      writers = std::stoi(argv[++i]);
    } else if (arg == "--one-folder") {
      oneFolder = true;
    } else {
      std::cerr << "usage: durable_copy --target DIR [--writers N] [--one-folder] < list of files\n";
      return 2;
    }
  }
  if (target.empty() || writers < 1) {
    std::cerr << "usage: durable_copy --target DIR [--writers N] [--one-folder] < list of files\n";
    return 2;
  }
  std::vector<std::string> files;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) files.push_back(line);

  std::vector<double> ms(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> bytes{0};
  std::mutex errorLock;
  std::string error;
  std::vector<fs::path> folders;
  for (int w = 0; w < writers; ++w) {
    folders.push_back(target / (oneFolder ? std::string("writers") : "writer" + std::to_string(w)));
    fs::create_directories(folders.back());
  }

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      try {
        std::vector<char> buffer(blockBytes);
        Descriptor folderFd(::open(folders[w].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFd.get() < 0) fail("open " + folders[w].string());
        for (std::size_t i; (i = next++) < files.size();) {
          const auto began = Clock::now();
          bytes += copyFile(files[i], folders[w], folderFd.get(), i, buffer);
          ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        }
      } catch (const std::exception& e) {
        std::lock_guard guard(errorLock);
        if (error.empty()) error = e.what();
        next = files.size();
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!error.empty()) {
    std::cerr << "durable_copy: " << error << "\n";
    return 1;
  }
  std::printf("{\"seconds\": %.6f, \"files\": %zu, \"bytes\": %lld, \"ms\": [", seconds, files.size(),
              static_cast<long long>(bytes.load()));
  for (std::size_t i = 0; i < ms.size(); ++i) std::printf("%s%.3f", i ? ", " : "", ms[i]);
  std::printf("]}\n");
  return 0;
}

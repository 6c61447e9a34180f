// The receiver's memory while it takes in one 4 GiB file: the receiver runs in a process of its
// own (receiver_host); the phone library backs up a sparse 4 GiB file to it over loopback, with
// the fingerprint in the offer; then the receiver's peak resident memory (VmHWM) is read, and the
// processor time the receiver spent on the file (user and system, per GB: a measure of its own
// cost that other load on the machine does not change much). Aim: under 200 MiB.
// RECEIVER_HOST=path runs another build of the receiver host (to compare two versions).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "phone/phone_client.hpp"

using namespace quen;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t fileSize = 4LL * 1024 * 1024 * 1024;
constexpr long aimKiB = 200 * 1024;

// User and system processor time of a process so far, in seconds; -1 when it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) system = std::stod(field);
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int run() {
  bench::WorkFolder work("memory");
  fs::path file = work.path() / "big.mov", backup = work.path() / "backup";
  fs::create_directories(backup);
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, fileSize) != 0) throw std::runtime_error("cannot make the sparse file");
    ::close(fd);
  }

  bench::ReceiverHost host(RECEIVER_HOST_PATH, backup);
  auto code = phone::parsePairingText(host.readLine());
  long startKiB = bench::procStatusKiB(host.pid(), "VmHWM");
  double startCpu = cpuSeconds(host.pid());

  phone::PhoneState state = phone::PhoneState::create("Bench phone");
  auto client = phone::PhoneClient::pair(state, code);
  auto start = std::chrono::steady_clock::now();
  phone::OfferResult result = client->offer(file);
  double seconds = bench::secondsSince(start);
  client->bye();
  long peakKiB = bench::procStatusKiB(host.pid(), "VmHWM");
  double cpu = cpuSeconds(host.pid()) - startCpu;
  bool ended = host.stop();

  std::printf("file                  4 GiB (sparse), fingerprint in the offer, over loopback\n");
  std::printf("stored as             %s (%lld bytes)\n", result.receipt.path.c_str(),
              static_cast<long long>(result.receipt.size));
  std::printf("time                  %8.2f s  %8.1f MB/s (hashing on the phone included)\n", seconds,
              bench::mbPerSecond(static_cast<std::uint64_t>(fileSize), seconds));
  std::printf("receiver VmHWM        %8.1f MiB at start, %8.1f MiB peak (aim under %ld MiB: %s)\n",
              static_cast<double>(startKiB) / 1024, static_cast<double>(peakKiB) / 1024, aimKiB / 1024,
              peakKiB >= 0 && peakKiB < aimKiB ? "met" : "MISSED");
  std::printf("receiver processor    %8.2f s  %8.2f s per GB\n", cpu, cpu / (static_cast<double>(fileSize) / 1e9));
  if (!ended) std::printf("the receiver host did not end cleanly\n");
  return ended && !result.had ? 0 : 1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backup_memory: %s\n", describeError(e).c_str());
    return 1;
  }
}

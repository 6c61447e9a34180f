// The receiver's memory while forty connections each send one frame of the largest size (64 MiB)
// at once: the receiver runs in a process of its own (receiver_host, with a pairing window open,
// so any key passes the handshake); forty connections from 127.0.0.2 to 127.0.0.41 greet it and
// then each write a 64 MiB frame (not a valid sealed one: the receiver reads it whole before it
// tries to open it). When every connection has been dropped, the receiver's peak resident
// memory (VmHWM) is read. Aim: under 512 MiB.
// RECEIVER_HOST=path runs another build of the receiver host (to compare two versions).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "link/crypto.hpp"
#include "link/link_error.hpp"
#include "phone/phone_client.hpp"

using namespace quen;

namespace {

constexpr int connections = 40;
constexpr std::size_t frameSize = 64u * 1024 * 1024;
constexpr long aimKiB = 512 * 1024;

std::string header(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

class Socket {
 public:
  Socket(const std::string& from, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
      throw std::runtime_error("cannot connect from " + from);
  }
  ~Socket() { ::close(fd_); }
  void write(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("closed");
  }
  void read(std::size_t n) {
    char buffer[64];
    for (std::size_t have = 0; have < n;) {
      ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - have), 0);
      if (got <= 0) throw std::runtime_error("closed");
      have += static_cast<std::size_t>(got);
    }
  }
  // Until the receiver drops the connection.
  void waitForEnd() {
    char buffer[256];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  int fd_;
};

int run() {
  bench::WorkFolder work("flood");
  bench::ReceiverHost host(RECEIVER_HOST_PATH, work.path());
  auto code = phone::parsePairingText(host.readLine());
  const std::string& address = code.a.at(0);
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const long startKiB = bench::procStatusKiB(host.pid(), "VmHWM");

  std::atomic<int> greeted{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&, from = "127.0.0." + std::to_string(2 + i)] {
      try {
        Socket socket(from, port);
        std::string greeting = "QUEN1";
        for (int k = 0; k < 2; ++k) {
          const auto pair = X25519PrivateKey::generate();
          const Bytes key = pair.publicKey();
          greeting.append(key.begin(), key.end());
        }
        socket.write(header(greeting.size()) + greeting);
        socket.read(4 + 32);
        ++greeted;
        socket.write(header(frameSize));
        const std::string piece(1024 * 1024, 'x');
        for (std::size_t sent = 0; sent < frameSize; sent += piece.size()) socket.write(piece);
        socket.waitForEnd();
      } catch (const std::exception&) {
        // Dropped while writing: the receiver read up to there.
      }
    });
  }
  for (auto& t : senders) t.join();
  const double seconds = bench::secondsSince(start);
  const long peakKiB = bench::procStatusKiB(host.pid(), "VmHWM");
  const bool ended = host.stop();

  std::printf("flood                 %d connections, one %zu MiB frame each, over loopback\n", connections,
              frameSize >> 20);
  std::printf("handshakes done       %d of %d\n", greeted.load(), connections);
  std::printf("time                  %8.2f s\n", seconds);
  std::printf("receiver VmHWM        %8.1f MiB at start, %8.1f MiB peak (aim under %ld MiB: %s)\n",
              static_cast<double>(startKiB) / 1024, static_cast<double>(peakKiB) / 1024, aimKiB / 1024,
              peakKiB >= 0 && peakKiB < aimKiB ? "met" : "MISSED");
  if (!ended) std::printf("the receiver host did not end cleanly\n");
  return ended && peakKiB >= 0 && peakKiB < aimKiB ? 0 : 1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_frame_flood: %s\n", describeError(e).c_str());
    return 1;
  }
}

// A receiver in a process of its own, for benchmarks that measure its memory.
//
//   receiver_host BACKUP_FOLDER
//
// Listens on 127.0.0.1 (a port the system chooses), opens a pairing window and prints the
// pairing payload as one line. Keeps the paired phones in memory. Runs until its standard
// input closes.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "link/link_error.hpp"
#include "link/pairing.hpp"
#include "platform/dns_sd.hpp"
#include "bench_desktop.hpp"
#include "receiver/link_receiver.hpp"

using namespace quen;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: receiver_host BACKUP_FOLDER\n");
    return 2;
  }
  try {
    std::filesystem::path folder = argv[1];
    bench::BenchDesktop desktop(folder);
    auto& receiver = desktop.receiver;
    receiver->onEvent = [](const LinkReceiver::Event& e) {
      if (auto* p = std::get_if<LinkReceiver::Problem>(&e)) std::fprintf(stderr, "receiver_host: %s\n", p->text.c_str());
    };
    receiver->start(std::nullopt);
    std::string address = "127.0.0.1:" + std::to_string(receiver->port().value_or(0));
    std::printf("%s\n", pairingPayload(receiver->beginPairing({address})).c_str());
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    receiver->shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "receiver_host: %s\n", describeError(e).c_str());
    return 1;
  }
}

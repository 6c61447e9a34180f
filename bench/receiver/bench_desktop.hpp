#pragma once
// A receiver for the backup benchmarks that keeps the phones pairing with it in memory.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "link/crypto.hpp"
#include "platform/dns_sd.hpp"
#include "receiver/link_receiver.hpp"

namespace quen::bench {

class BenchDesktop {
 public:
  // Created, not started: set further callbacks, then start().
  explicit BenchDesktop(std::filesystem::path folder)
      : receiver(LinkReceiver::create(
            LinkIdentity::generate(), "Bench desk", [folder] { return folder; },
            [this] {
              std::lock_guard guard(lock_);
              return phones_;
            },
            platform::makeNullDnsSd())) {
    receiver->onPaired = [this](const LinkPairedPhone& phone) {
      std::lock_guard guard(lock_);
      phones_.push_back(phone);
    };
  }
  BenchDesktop(const BenchDesktop&) = delete;
  BenchDesktop& operator=(const BenchDesktop&) = delete;

 private:
  std::mutex lock_;
  std::vector<LinkPairedPhone> phones_;

 public:
  std::shared_ptr<LinkReceiver> receiver;
};

}  // namespace quen::bench

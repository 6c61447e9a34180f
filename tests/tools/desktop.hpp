#pragma once
// A desktop for the phone's tests: a real LinkReceiver on 127.0.0.1 with a system-chosen port,
// a temporary backup folder, and a paired-phone list kept the way the app keeps it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/bytes.hpp"
#include "link/crypto.hpp"
#include "link/pairing.hpp"
#include "receiver/link_receiver.hpp"
#include "support/temp_folder.hpp"

namespace quen::test {


class TestDesktop {
 public:
  static constexpr const char* name = "Test desk";

  TestDesktop();
  // A desktop whose backup folder is `root` (instead of a temporary folder of its own), with
  // these receiver options.
  TestDesktop(std::filesystem::path root, LinkReceiver::Options options);
  ~TestDesktop();

  // Opens a pairing window; the code names 127.0.0.1 and the listening port.
  LinkPairingCode beginPairing();
  std::string address() const;
  std::uint16_t port() const { return port_; }
  const LinkIdentity& identity() const { return identity_; }
  LinkReceiver& receiver() { return *receiver_; }

  const std::filesystem::path& folder() const { return root_; }
  // The device folder of a phone with a plain name.
  std::filesystem::path deviceFolder(const std::string& phoneName) const;

  std::vector<LinkPairedPhone> phones() const;
  std::vector<LinkReceiver::Event> events() const;
  // Waits until an event satisfies `test` (true) or `limit` passes (false).
  bool waitFor(const std::function<bool(const LinkReceiver::Event&)>& test,
               std::chrono::milliseconds limit = std::chrono::seconds(2)) const;
  // Waits until `count` events satisfy `test`.
  bool waitForCount(const std::function<bool(const LinkReceiver::Event&)>& test, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(2)) const;

 private:
  TempFolder folder_;
  std::filesystem::path root_;
  LinkIdentity identity_;
  std::shared_ptr<LinkReceiver> receiver_;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<LinkPairedPhone> phones_;
  std::vector<LinkReceiver::Event> events_;
};

// Writes bytes to a file (creating its folders).
void writeFile(const std::filesystem::path& file, ByteView bytes);
Bytes readFile(const std::filesystem::path& file);

// A small valid JPEG picture (24 x 16 pixels).
ByteView tinyJpeg();

}  // namespace quen::test

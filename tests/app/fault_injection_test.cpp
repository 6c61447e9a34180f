// The desktop killed with SIGKILL at random points of a running backup, twenty times, restarted each
// time while the phone (the quen-phone command) resumes. Afterwards every receipt the phone holds
// names a stored file with the receipted size and content, every file under a final name in the
// device folder is one of the phone's files, and no temporary file outlives a start.
//
// The run is seeded: the seed is printed, and POMSY_FAULT_SEED=<seed> replays the same files and
// the same choice of kill points (the exact moment still depends on the machine's timing).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "link/crypto.hpp"
#include "phone/phone_client.hpp"
#include "storage/backup_writer.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
using test::Process;
using test::TempFolder;

constexpr int killRounds = 20;
constexpr auto phoneName = "Test phone";

// What the phone holds: a file and its fingerprint.
struct PhoneFile {
  std::int64_t size = 0;
  std::string sha256;
};

std::uint64_t chosenSeed() {
  if (const char* given = std::getenv("POMSY_FAULT_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

bool isTemporary(const fs::path& file) {
  auto name = file.filename().string();
  return name.ends_with(".quen-part") ||
         (name.starts_with("incoming-") && file.parent_path().filename() == ".quen");
}

// Every temporary file of an offer or an install anywhere in the folder, hidden ones included.
std::vector<fs::path> temporaryFiles(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (isTemporary(it->path())) found.push_back(it->path());
  return found;
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  TempFolder temp;
  std::mt19937_64 random;
  std::map<fs::path, PhoneFile> roll;  // the phone's files by local path
  int made = 0;

  fs::path rollFolder() const { return temp / "roll"; }
  fs::path deviceFolder() const { return temp / "backups" / "Pomsy" / phoneName; }
  std::string statePath() const { return (temp / "phone" / "state.json").string(); }

  void SetUp() override {
    // The backup folder (a chosen one must exist), and no update check during the test.
    fs::create_directories(temp / "backups");
    temp.write("config/QUEN Home/settings.json",
               R"({"folder":")" + (temp / "backups").string() + R"(","updateCheckDelay":3600})");
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"XDG_CONFIG_HOME", (temp / "config").string()},
            {"XDG_DATA_HOME", (temp / "data").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  std::int64_t between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  }

  // A new file of random content on the phone.
  void makeFile(std::int64_t size) {
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < content.size(); i += 8) {
      auto word = random();
      std::memcpy(content.data() + i, &word, std::min<std::size_t>(8, content.size() - i));
    }
    static const char* const extensions[] = {".JPG", ".HEIC", ".MOV", ".PNG"};
    // Newer pictures sort first, so the phone offers them before the ones the desktop has.
    auto name = "IMG_" + std::to_string(9000 - made++) + extensions[between(0, 3)];
    auto file = temp.write(fs::path("roll") / name, content);
    roll[file] = {size, sha256Hex(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))};
  }

  // Starts the desktop; its address once it listens.
  std::unique_ptr<Process> startDesktop(std::string& address, bool pair = false) {
    std::vector<std::string> argv{POMSY_FERROW_PATH, "--headless", "--port", "0"};
    if (pair) argv.push_back("--pair");
    auto app = std::make_unique<Process>(argv, environment());
    auto listening = app->waitForLine(
        [](const std::string& line) { return line.starts_with("Listening for iPhones on port "); }, 20);
    std::smatch match;
    if (!listening || !std::regex_search(*listening, match, std::regex("port ([0-9]+)\\.$"))) {
      ADD_FAILURE() << "the desktop did not start:\n" << app->output();
      return nullptr;
    }
    address = "127.0.0.1:" + match[1].str();
    return app;
  }

  std::unique_ptr<Process> phone(std::vector<std::string> arguments, const std::string& address) {
    std::vector<std::string> argv{QUEN_PHONE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"--address", address, "--state", statePath(), "--timeout", "20"});
    return std::make_unique<Process>(argv, std::map<std::string, std::optional<std::string>>{});
  }
};

TEST_F(FaultInjectionTest, DesktopKilledDuringBackupsLosesNothingAndLeavesNothingUnverified) {
  const auto seed = chosenSeed();
  random.seed(seed);
  std::cout << "fault injection seed " << seed << " (replay: POMSY_FAULT_SEED=" << seed << ")" << std::endl;
  SCOPED_TRACE("POMSY_FAULT_SEED=" + std::to_string(seed));

  // A camera roll: many small photos, some larger ones and a few videos of several MiB.
  for (int i = 0; i < 8; ++i) makeFile(between(0, 96 << 10));
  for (int i = 0; i < 3; ++i) makeFile(between(200 << 10, 1 << 20));
  for (int i = 0; i < 2; ++i) makeFile(between(3 << 20, 5 << 20));

  std::string address;
  auto app = startDesktop(address, true);
  ASSERT_TRUE(app);
  auto payload = app->waitForLine([](const std::string& line) { return line.starts_with("quen://pair?d="); }, 10);
  ASSERT_TRUE(payload) << app->output();
  auto pairing = phone({"pair", *payload, "--name", phoneName}, address);
  ASSERT_EQ(pairing->wait(30), 0) << pairing->output() << app->output();

  for (int round = 0; round <= killRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto roundStart = std::chrono::steady_clock::now();
    auto took = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - roundStart)
          .count();
    };
    if (round > 0) {
      app = startDesktop(address);
      ASSERT_TRUE(app);
    }
    // The phone took a new picture since the last backup, so that every round has work to cut short.
    makeFile(between(1 << 20, 4 << 20));

    auto backup = phone({"backup", rollFolder().string()}, address);
    if (round == killRounds) {
      // The last round runs to the end.
      ASSERT_EQ(backup->wait(120), 0) << backup->output() << app->output();
      std::cout << "last round: backup complete, " << took() << " ms" << std::endl;
      break;
    }

    // A kill point: most often a little after a file began to arrive (while it is received or
    // placed), otherwise at any moment from the phone's start (connecting, offers of stored files).
    const bool afterFileBegan = between(0, 2) > 0;
    const auto delay = std::chrono::microseconds(afterFileBegan ? between(0, 60'000) : between(0, 800'000));
    auto receiving = [](const std::string& line) { return line.starts_with("Receiving from "); };
    if (afterFileBegan)
      while (!backup->exited() && !app->waitForLine(receiving, 0.02)) {
      }
    std::this_thread::sleep_for(delay);
    const auto killedAt = took();
    EXPECT_EQ(app->stop(SIGKILL, 10), -1) << app->output();
    app.reset();

    // Done before the kill (0), or cut off (3: the link failed). Anything else is a fault.
    int status = backup->wait(60);
    std::cout << "round " << round << ": killed " << delay.count() << " us after "
              << (afterFileBegan ? "a file began" : "the phone started") << " (" << killedAt
              << " ms into the round), phone exit " << status << ", " << took() << " ms" << std::endl;
    EXPECT_TRUE(status == 0 || status == 3) << "exit status " << status << "\n" << backup->output();
    if (::testing::Test::HasFailure()) return;
  }

  // Everything is stored now; the desktop says so for every receipt.
  auto verify = phone({"verify"}, address);
  EXPECT_EQ(verify->wait(60), 0) << verify->output();
  EXPECT_EQ(app->stop(SIGTERM, 20), 0) << app->output();

  // Every receipt names a stored file with the phone's size and content.
  auto state = phone::loadState(statePath());
  std::set<std::pair<std::int64_t, std::string>> contents;
  for (const auto& [file, held] : roll) {
    contents.insert({held.size, held.sha256});
    auto receipt = state.receipts.find(fs::absolute(file).lexically_normal().string());
    if (receipt == state.receipts.end()) {
      ADD_FAILURE() << "no receipt for " << file;
      continue;
    }
    const auto& r = receipt->second;
    EXPECT_EQ(r.size, held.size) << file;
    EXPECT_EQ(r.sha256, held.sha256) << file;
    auto stored = deviceFolder() / r.path;
    std::error_code ec;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(stored, ec))) << stored;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(stored)), held.size) << stored;
    EXPECT_EQ(sha256OfFile(stored), held.sha256) << stored;
  }

  // Nothing under a final name is anything but one of the phone's files.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(deviceFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    auto size = static_cast<std::int64_t>(it->file_size());
    EXPECT_TRUE(contents.count({size, sha256OfFile(it->path())}))
        << it->path() << " (" << size << " bytes) is none of the phone's files";
  }
  ASSERT_FALSE(ec) << ec.message();

  // The last start cleaned what the kills left behind, and the last backup left nothing.
  for (const auto& left : temporaryFiles(deviceFolder())) ADD_FAILURE() << "left behind: " << left;
}

}  // namespace
}  // namespace quen

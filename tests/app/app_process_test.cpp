// The pomsy-ferrow program as a service runs it: started with its own folders, paired and backed up
// to by the quen-phone command, then stopped by a signal.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>

#include "app_support.hpp"
#include "link/pairing.hpp"
#include "support/child_process.hpp"

namespace quen {
namespace {

using testing::TempFolder;
using testing::writeFile;
using test::Process;
namespace fs = std::filesystem;

class AppProcessTest : public ::testing::Test {
 protected:
  TempFolder temp;

  void SetUp() override {
    // The backup folder (a chosen one must exist), and no update check during the test.
    fs::create_directories(temp / "backups");
    writeFile(temp / "config" / "QUEN Home" / "settings.json",
              R"({"folder":")" + (temp / "backups").string() + R"(","updateCheckDelay":3600})");
  }

  std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> display) const {
    return {{"XDG_CONFIG_HOME", (temp / "config").string()},
            {"XDG_DATA_HOME", (temp / "data").string()},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt}};
  }
};

// Whether the process has any of Qt's libraries loaded.
bool loadsQt(pid_t pid) {
  return testing::readFile("/proc/" + std::to_string(pid) + "/maps").find("libQt6") != std::string::npos;
}

TEST_F(AppProcessTest, PairedAndBackedUpToByTheCommandLinePhoneThenStoppedByTerm) {
  Process app({POMSY_FERROW_PATH, "--pair", "--port", "0"}, environment(":99"));
  // The display named does not answer: the app runs without its window.
  ASSERT_TRUE(app.waitForLine("The display can't be reached; Pomsy Ferrow runs without its window.", 5))
      << app.output();
  ASSERT_TRUE(app.waitForLine("Starting\u2026", 5)) << app.output();
  auto listening = app.waitForLine(
      [](const std::string& line) { return line.starts_with("Listening for iPhones on port "); }, 5);
  ASSERT_TRUE(listening) << app.output();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*listening, match, std::regex("port ([0-9]+)\\.$")));
  auto address = "127.0.0.1:" + match[1].str();
  auto payload = app.waitForLine([](const std::string& line) { return line.starts_with("quen://pair?d="); }, 5);
  ASSERT_TRUE(payload) << app.output();
  auto code = parsePairingPayload(*payload);
  ASSERT_TRUE(code);
  // The QR code came right before it.
  auto& lines = app.lines();
  ASSERT_GE(lines.size(), 3u);
  const auto& drawn = lines[lines.size() - 2];
  EXPECT_TRUE(drawn.find("\u2580") != std::string::npos || drawn.find("\u2588") != std::string::npos) << drawn;
  ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 5)) << app.output();

  auto state = (temp / "phone" / "state.json").string();
  Process pair({QUEN_PHONE_PATH, "pair", *payload, "--address", address, "--state", state, "--name", "Test phone"}, {});
  EXPECT_EQ(pair.wait(10), 0) << pair.output();
  ASSERT_TRUE(app.waitForLine([](const std::string& l) { return l.ends_with("  Paired with Test phone"); }, 5))
      << app.output();

  writeFile(temp / "roll" / "IMG_0001.JPG", "picture bytes");
  writeFile(temp / "roll" / "clip.mov", "video bytes");
  Process backup({QUEN_PHONE_PATH, "backup", (temp / "roll").string(), "--address", address, "--state", state}, {});
  EXPECT_EQ(backup.wait(10), 0) << backup.output();
  ASSERT_TRUE(app.waitForLine([](const std::string& l) { return l.ends_with("  Test phone connected"); }, 5))
      << app.output();
  ASSERT_TRUE(app.waitForLine(
      [](const std::string& l) { return l.starts_with("Receiving from Test phone: "); }, 5))
      << app.output();
  ASSERT_TRUE(app.waitForLine("Ready. Waiting for your iPhone on this network.", 5)) << app.output();

  int stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(temp / "backups" / "Pomsy" / "Test phone")) {
    auto name = entry.path().filename().string();
    if (entry.is_regular_file() && (name == "IMG_0001.JPG" || name == "clip.mov")) ++stored;
  }
  EXPECT_EQ(stored, 2);
  EXPECT_NE(testing::readFile(temp / "data" / "QUEN Home" / "phones.json").find("\"name\":\"Test phone\""),
            std::string::npos);

  EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
}

// A phone may wish for names the desktop keeps for itself (its hidden folder in the device folder,
// its part files). Earlier, such files were stored, confirmed, and then deleted by the clean-up at
// the next start. They are stored under names of their own, the receipts say where, and they are
// there after every restart.
TEST_F(AppProcessTest, PhoneFilesNamedLikeTheDesktopsOwnAreConfirmedWhereTheyAreAndSurviveRestarts) {
  auto start = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{POMSY_FERROW_PATH, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto app = std::make_unique<Process>(args, environment(":99"));
    auto listening = app->waitForLine(
        [](const std::string& line) { return line.starts_with("Listening for iPhones on port "); }, 5);
    std::smatch match;
    EXPECT_TRUE(listening && std::regex_search(*listening, match, std::regex("port ([0-9]+)\\.$"))) << app->output();
    return std::make_pair(std::move(app), "127.0.0.1:" + (listening ? match[1].str() : std::string("0")));
  };
  auto [app, address] = start({"--pair"});
  auto payload = app->waitForLine([](const std::string& line) { return line.starts_with("quen://pair?d="); }, 5);
  ASSERT_TRUE(payload) << app->output();
  const auto state = (temp / "phone" / "state.json").string();
  Process pair({QUEN_PHONE_PATH, "pair", *payload, "--address", address, "--state", state, "--name", "Test phone"}, {});
  ASSERT_EQ(pair.wait(10), 0) << pair.output();

  const std::map<std::string, std::string> stored = {
      {".quen/incoming-0000", "-quen/incoming-0000"},
      {".quen/incoming-0C3B2E1A-0000-4000-8000-000000000001", "-quen/incoming-0C3B2E1A-0000-4000-8000-000000000001"},
      {".quen/index.json", "-quen/index.json"},
      {"sub/.IMG_0001.JPG.quen-part", "sub/-IMG_0001.JPG.quen-part"},
  };
  for (const auto& [wish, path] : stored) writeFile(temp / "roll" / wish, "phone file " + wish);
  Process backup({QUEN_PHONE_PATH, "backup", (temp / "roll").string(), "--keep-folders", "--address", address,
                  "--state", state},
                 {});
  ASSERT_EQ(backup.wait(10), 0) << backup.output();
  for (const auto& [wish, path] : stored)
    EXPECT_NE(backup.output().find("stored  " + wish + " -> " + path + "\n"), std::string::npos) << backup.output();
  EXPECT_EQ(app->stop(SIGTERM, 10), 0) << app->output();

  const fs::path device = temp / "backups" / "Pomsy" / "Test phone";
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    auto [again, at] = start({"--headless"});
    Process check({QUEN_PHONE_PATH, "check", "--address", at, "--state", state}, {});
    EXPECT_EQ(check.wait(10), 0) << check.output();
    EXPECT_EQ(check.output().find("absent"), std::string::npos) << check.output();
    for (const auto& [wish, path] : stored) {
      EXPECT_NE(check.output().find(" -> " + path + "\n"), std::string::npos) << check.output();
      EXPECT_EQ(testing::readFile(device / path), "phone file " + wish) << path;
    }
    EXPECT_EQ(again->stop(SIGTERM, 10), 0) << again->output();
  }
}

TEST_F(AppProcessTest, HeadlessOnRequestAndStoppedByInterrupt) {
  Process app({POMSY_FERROW_PATH, "--headless", "--port", "0"}, environment(":99"));
  ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 5)) << app.output();
  // The window's libraries are in the window program only.
  EXPECT_FALSE(loadsQt(app.pid()));
  EXPECT_EQ(app.stop(SIGINT, 10), 0) << app.output();
  EXPECT_EQ(app.output().find("window"), std::string::npos) << app.output();
}

// Every file below a folder with its content and modification time.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    auto time = entry.last_write_time().time_since_epoch().count();
    files[entry.path().string()] =
        std::to_string(time) + ":" + (entry.is_regular_file() ? testing::readFile(entry.path()) : std::string());
  }
  return files;
}

TEST_F(AppProcessTest, ALaterStartHandsItsWishToTheRunningOneOrSaysThatOneRuns) {
  Process app({POMSY_FERROW_PATH, "--headless", "--port", "0"}, environment(std::nullopt));
  ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 5)) << app.output();
  auto running = "Pomsy Ferrow is already running (process " + std::to_string(app.pid()) + ").";

  // Without a display and without a wish: nothing to hand over, and no file is touched.
  auto before = snapshot(temp.path());
  Process second({POMSY_FERROW_PATH, "--headless", "--port", "0"}, environment(std::nullopt));
  EXPECT_EQ(second.wait(10), 1);
  EXPECT_EQ(second.output(), running + "\n");
  EXPECT_EQ(snapshot(temp.path()), before);

  // With a display: the running app has no window to show and says so.
  Process reopen({POMSY_FERROW_PATH}, environment(":99"));
  EXPECT_EQ(reopen.wait(10), 0);
  EXPECT_EQ(reopen.output(), "Pomsy Ferrow is already running without a window.\n");
  EXPECT_TRUE(app.waitForLine("Pomsy Ferrow is already running without a window.", 5)) << app.output();

  // --pair: the running app shows a new code, and the later start prints the same one.
  Process pair({POMSY_FERROW_PATH, "--pair"}, environment(std::nullopt));
  EXPECT_EQ(pair.wait(10), 0);
  auto& lines = pair.lines();
  ASSERT_FALSE(lines.empty()) << pair.output();
  EXPECT_EQ(lines.front(), "Scan this code with Pomsy on your iPhone:");
  ASSERT_TRUE(lines.back().starts_with("quen://pair?d=")) << pair.output();
  EXPECT_TRUE(app.waitForLine(lines.back(), 5)) << app.output();
  EXPECT_EQ(snapshot(temp.path()), before);

  EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
}

TEST_F(AppProcessTest, WhatACrashLeavesBehindDoesNotBlockTheNextStart) {
  Process crashed({POMSY_FERROW_PATH, "--headless", "--port", "0"}, environment(std::nullopt));
  ASSERT_TRUE(crashed.waitForLine("Ready. Pair your iPhone to start.", 5)) << crashed.output();
  crashed.stop(SIGKILL, 5);

  Process app({POMSY_FERROW_PATH, "--headless", "--port", "0"}, environment(std::nullopt));
  ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 5)) << app.output();
  Process pair({POMSY_FERROW_PATH, "--pair"}, environment(std::nullopt));
  EXPECT_EQ(pair.wait(10), 0) << pair.output();
  EXPECT_TRUE(app.waitForLine([](const std::string& l) { return l.starts_with("quen://pair?d="); }, 5)) << app.output();
  EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
}

// A display that answers: a Unix socket that listens, named by its full path as WAYLAND_DISPLAY.
class AnsweringDisplay {
 public:
  explicit AnsweringDisplay(const fs::path& socket) : path_(socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + socket.string());
  }
  ~AnsweringDisplay() { ::close(fd_); }
  AnsweringDisplay(const AnsweringDisplay&) = delete;
  AnsweringDisplay& operator=(const AnsweringDisplay&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The program installed as in the bundle and under /usr (bin/pomsy-ferrow; the window program, when
// the test puts one there, in libexec/), with a display that answers.
class AppWithDisplayTest : public AppProcessTest {
 protected:
  fs::path program = temp / "app" / "bin" / "pomsy-ferrow";
  fs::path windowProgram = temp / "app" / "libexec" / "pomsy-ferrow-window";
  AnsweringDisplay display{temp / "wayland-test"};

  void SetUp() override {
    AppProcessTest::SetUp();
    fs::create_directories(program.parent_path());
    fs::copy_file(POMSY_FERROW_PATH, program);
  }
  std::map<std::string, std::optional<std::string>> environment() const {
    auto env = AppProcessTest::environment(std::nullopt);
    env["WAYLAND_DISPLAY"] = display.path().string();
    return env;
  }
};

TEST_F(AppWithDisplayTest, TheWindowProgramTakesOverTheProcessWithTheSameArguments) {
  writeFile(windowProgram, "#!/bin/sh\necho \"window $$ $0 $*\"\n");
  fs::permissions(windowProgram, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  Process app({program.string(), "--pair", "--port", "0"}, environment());
  auto pid = app.pid();
  EXPECT_EQ(app.wait(10), 0);
  // The same process (the app's single instance and an update's swap wait for that one), and the
  // arguments the user gave.
  EXPECT_EQ(app.output(), "window " + std::to_string(pid) + " " + windowProgram.string() + " --pair --port 0\n");
}

TEST_F(AppWithDisplayTest, WithoutAWindowProgramThatStartsTheAppRunsWithoutItsWindowAndSaysWhy) {
  struct Case {
    const char* what;
    bool present;  // a file without execute permission when present
    const char* reason;
  };
  const Case cases[] = {
      {"missing", false, "No such file or directory"},
      {"not executable", true, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.present) writeFile(windowProgram, "#!/bin/sh\necho window\n");
    Process app({program.string(), "--port", "0"}, environment());
    EXPECT_TRUE(app.waitForLine("Pomsy Ferrow's window couldn't be started (" + windowProgram.string() + ": " +
                                    c.reason + "); Pomsy Ferrow runs without its window.",
                                5))
        << app.output();
    ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 5)) << app.output();
    EXPECT_FALSE(loadsQt(app.pid()));
    EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
  }
}

}  // namespace
}  // namespace quen

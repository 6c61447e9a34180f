// The pomsy-ferrow program as a service runs it: started with its own folders, paired and backed up
// to by the quen-phone command, then stopped by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "app_support.hpp"
#include "link/pairing.hpp"

extern char** environ;

namespace quen {
namespace {

using testing::TempFolder;
using testing::writeFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process with its standard output (and error) in a pipe.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& environment) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto equals = entry.find('=');
      if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
      if (value) env[name] = *value;
      else env.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until a line matches, or the time runs out; returns the line.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& wanted, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (auto newline = pending_.find('\n'); newline != std::string::npos; newline = pending_.find('\n')) {
        auto line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        lines_.push_back(line);
        if (wanted(line)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !readSome(static_cast<int>(left))) return std::nullopt;
    }
  }
  std::optional<std::string> waitForLine(const std::string& exact, double seconds) {
    return waitForLine([&](const std::string& line) { return line == exact; }, seconds);
  }

  // Sends a signal and waits for the exit; the exit status, or -1 when it was killed or hung.
  int stop(int signal, double seconds) {
    ::kill(pid_, signal);
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (readSome(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      readSome(20);
    }
    return -1;
  }

  // Waits for the exit of a short command; its exit status.
  int wait(double seconds) {
    waitForLine([](const std::string&) { return false; }, seconds);  // reads until the pipe closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all + pending_;
  }

 private:
  // False once the pipe is closed or nothing came in time.
  bool readSome(int milliseconds) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    auto n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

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
            {"WAYLAND_DISPLAY", std::nullopt}};
  }
};

TEST_F(AppProcessTest, PairedAndBackedUpToByTheCommandLinePhoneThenStoppedByTerm) {
  Process app({POMSY_FERROW_PATH, "--pair", "--port", "0"}, environment(":99"));
  ASSERT_TRUE(app.waitForLine("The Pomsy Ferrow window isn't available in this build yet; running without it.", 5))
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

TEST_F(AppProcessTest, HeadlessOnRequestAndStoppedByInterrupt) {
  Process app({POMSY_FERROW_PATH, "--headless", "--port", "0"}, environment(":99"));
  ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 5)) << app.output();
  EXPECT_EQ(app.stop(SIGINT, 10), 0) << app.output();
  EXPECT_EQ(app.output().find("window"), std::string::npos) << app.output();
}

}  // namespace
}  // namespace quen

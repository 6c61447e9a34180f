// The pomsy-ferrow program as a service runs it: started with its own folders, paired and backed up
// to by the quen-phone command, then stopped by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "app/single_instance.hpp"
#include "app_support.hpp"
#include "link/pairing.hpp"
#include "platform/background_priority.hpp"
#include "platform/instance_lock.hpp"
#include "support/another_user.hpp"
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

// The priorities of a process's receiver threads (the ones it names "rx-...").
std::vector<platform::ThreadPriority> receiverThreadsOf(pid_t pid) {
  std::vector<platform::ThreadPriority> found;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (!testing::readFile(task.path() / "comm").starts_with("rx-")) continue;
    if (auto priority = platform::threadPriority(static_cast<pid_t>(std::stoi(task.path().filename().string()))))
      found.push_back(*priority);
  }
  return found;
}

TEST_F(AppProcessTest, BackupsRunAtBackgroundPriorityUnlessTheSettingTurnsItOff) {
  const auto own = platform::threadPriority(platform::currentThreadId());
  ASSERT_TRUE(own);
  struct Case {
    const char* setting;  // the value of "backgroundPriority" in settings.json; none: not there
    bool background;
  };
  for (const auto& c : {Case{nullptr, true}, Case{"true", true}, Case{"false", false}, Case{"\"no\"", true}}) {
    SCOPED_TRACE(c.setting ? c.setting : "no setting");
    writeFile(temp / "config" / "QUEN Home" / "settings.json",
              R"({"folder":")" + (temp / "backups").string() + R"(","updateCheckDelay":3600)" +
                  (c.setting ? std::string(R"(,"backgroundPriority":)") + c.setting : std::string()) + "}");
    Process app({POMSY_FERROW_PATH, "--headless", "--port", "0"}, environment(std::nullopt));
    ASSERT_TRUE(app.waitForLine(
        [](const std::string& line) { return line.starts_with("Listening for iPhones on port "); }, 10))
        << app.output();
    auto threads = receiverThreadsOf(app.pid());
    EXPECT_GE(threads.size(), 4u);
    for (const auto& priority : threads) {
      EXPECT_EQ(priority.nice, c.background ? std::max(own->nice, platform::backgroundNice) : own->nice);
      EXPECT_EQ(priority.ioClass, c.background ? platform::IoClass::bestEffort : own->ioClass);
    }
    EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
  }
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

  // --pair: the running app shows a new code, and the later start prints the same one, also while
  // other starts connected and said nothing.
  auto socket = temp / "config" / "QUEN Home" /
                ("pomsy-ferrow-" + SingleInstance::folderKey(temp / "config", temp / "data") + ".sock");
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(platform::connectLocal(socket));
  for (int fd : silent) ASSERT_GE(fd, 0);
  Process pair({POMSY_FERROW_PATH, "--pair"}, environment(std::nullopt));
  EXPECT_EQ(pair.wait(10), 0);
  auto& lines = pair.lines();
  ASSERT_FALSE(lines.empty()) << pair.output();
  EXPECT_EQ(lines.front(), "Scan this code with Pomsy on your iPhone:");
  ASSERT_TRUE(lines.back().starts_with("quen://pair?d=")) << pair.output();
  EXPECT_TRUE(app.waitForLine(lines.back(), 5)) << app.output();
  EXPECT_EQ(snapshot(temp.path()), before);
  for (int fd : silent) ::close(fd);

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

// Another account got to a shared run-time folder first (XDG_RUNTIME_DIR pointing at a mode-1777
// folder) and holds a lock and a socket under the names this user's app would use there, answering
// every later start with its own pairing payload and terminal escapes.
TEST_F(AppProcessTest, AnotherAccountsLockAndSocketInASharedRunTimeFolderAreNotUsed) {
  if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to start another user's process";
  fs::permissions(temp.path(), fs::perms::others_exec, fs::perm_options::add);
  auto shared = temp / "run";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  auto name = shared / ("pomsy-ferrow-" + SingleInstance::folderKey(temp / "config", temp / "data"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  test::AnotherUsersProcess squatter([&] {
    ::close(ready[0]);
    auto lock = platform::FileLock::tryLock(name.string() + ".lock");
    if (!lock) return;
    lock->write("4242\n");
    platform::LocalListener listener(name.string() + ".sock");
    (void)::write(ready[1], "r", 1);
    for (;;) {
      int fd = listener.accept();
      if (fd < 0) {
        pollfd p{listener.fd(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      (void)platform::writeAll(fd, "> \x1b[2J\x1b[31mquen://pair?d=theirs\n= 0\n");
      ::close(fd);
    }
  });
  ASSERT_GT(squatter.pid(), 0);
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto env = environment(std::nullopt);
  env["XDG_RUNTIME_DIR"] = shared.string();

  Process app({POMSY_FERROW_PATH, "--headless", "--port", "0"}, env);
  ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 5)) << app.output();
  Process pair({POMSY_FERROW_PATH, "--pair"}, env);
  EXPECT_EQ(pair.wait(10), 0);
  EXPECT_EQ(pair.output().find("theirs"), std::string::npos) << pair.output();
  ASSERT_FALSE(pair.lines().empty()) << pair.output();
  EXPECT_TRUE(app.waitForLine(pair.lines().back(), 5)) << app.output();
  EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
}

// An X display that takes connections but is no X server: it says nothing, or answers the
// connection setup with bytes that are no answer. Listens at /tmp/.X11-unix/X<n> for a free n,
// which it claims as X servers do (/tmp/.X<n>-lock with its process id), so that an X server
// another test starts meanwhile takes another number.
class BrokenX11Display {
 public:
  enum class Answer { nothing, garbage };

  explicit BrokenX11Display(Answer answer) : answer_(answer) {
    fs::create_directories("/tmp/.X11-unix");
    for (int n = 300 + ::getpid() % 500; n < 2000 && fd_ < 0; ++n) {
      auto lock = "/tmp/.X" + std::to_string(n) + "-lock";
      int lockFd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (lockFd < 0) continue;
      char pid[12];
      std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
      (void)::write(lockFd, pid, 11);
      ::close(lockFd);
      auto path = "/tmp/.X11-unix/X" + std::to_string(n);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (!fs::exists(fs::symlink_status(path)) &&
          ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
        path_ = path;
        lock_ = lock;
        name_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
        ::unlink(lock.c_str());
      }
    }
    if (fd_ < 0) throw std::runtime_error("no free X display number");
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~BrokenX11Display() {
    (void)::write(stop_[1], "s", 1);
    thread_.join();
    for (int fd : connections_) ::close(fd);
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
    ::unlink(lock_.c_str());
  }
  BrokenX11Display(const BrokenX11Display&) = delete;
  BrokenX11Display& operator=(const BrokenX11Display&) = delete;
  const std::string& name() const { return name_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (answer_ == Answer::garbage) {
        std::string garbage(64, '\xff');
        (void)::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        ::close(fd);
      } else {
        connections_.push_back(fd);  // held open, silent
      }
    }
  }

  Answer answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_, lock_, name_;
  std::vector<int> connections_;
  std::thread thread_;
};

// The window program (beside the program in the build tree) started on a display that is no X
// server ends while Qt opens it; the app runs without its window in the same process and says why.
TEST_F(AppProcessTest, AWindowProgramThatCannotOpenTheDisplayLeavesTheAppRunningWithoutItsWindow) {
  struct Case {
    BrokenX11Display::Answer answer;
    const char* reason;
  };
  const Case cases[] = {
      {BrokenX11Display::Answer::garbage, "it couldn't open the display"},
      {BrokenX11Display::Answer::nothing, "the display didn't answer in time"},
  };
  auto windowProgram = fs::path(POMSY_FERROW_PATH).parent_path() / "pomsy-ferrow-window";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BrokenX11Display display(c.answer);
    Process app({POMSY_FERROW_PATH, "--port", "0"}, environment(display.name()));
    // Beyond the window program's own time limit for opening its display.
    EXPECT_TRUE(app.waitForLine("Pomsy Ferrow's window couldn't be started (" + windowProgram.string() + ": " +
                                    c.reason + "); Pomsy Ferrow runs without its window.",
                                60))
        << app.output();
    ASSERT_TRUE(app.waitForLine("Ready. Pair your iPhone to start.", 10)) << app.output();
    // The app's program again, in the process that was started.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), fs::canonical(POMSY_FERROW_PATH));
    EXPECT_FALSE(loadsQt(app.pid()));
    // The app claimed anew and answers later starts.
    Process pair({POMSY_FERROW_PATH, "--pair"}, environment(std::nullopt));
    EXPECT_EQ(pair.wait(10), 0) << pair.output();
    EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
  }
}

#ifdef RUN_CONFINED_PATH
// The service as its user unit confines it (system-call filter, address families, no_new_privs,
// umask; see run_confined.cpp): paired, backed up to, asked for thumbnails and by a later start.
TEST_F(AppProcessTest, TheServiceWorksUnderItsUnitsConfinement) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs systemd-analyze";
  if (::geteuid() == 0) {
    // The filter is in force: a call of a denied group fails.
    Process chroot({RUN_CONFINED_PATH, POMSY_UNIT_PATH, "/usr/sbin/chroot", "/", "/bin/true"}, {});
    EXPECT_EQ(chroot.wait(30), 125) << chroot.output();
    EXPECT_NE(chroot.output().find("Operation not permitted"), std::string::npos) << chroot.output();
  }
  auto env = environment(std::nullopt);
  // LeakSanitizer (make sanitize) stops the threads with ptrace, which the unit's filter refuses.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
  Process app({RUN_CONFINED_PATH, POMSY_UNIT_PATH, POMSY_FERROW_PATH, "--headless", "--pair", "--port", "0"}, env);
  auto listening = app.waitForLine(
      [](const std::string& line) { return line.starts_with("Listening for iPhones on port "); }, 30);
  ASSERT_TRUE(listening) << app.output();
  auto address = "127.0.0.1:" + listening->substr(listening->rfind(' ') + 1, std::string::npos);
  address.pop_back();  // the full stop
  auto payload = app.waitForLine([](const std::string& line) { return line.starts_with("quen://pair?d="); }, 10);
  ASSERT_TRUE(payload) << app.output();
  auto state = (temp / "phone" / "state.json").string();
  Process pair({QUEN_PHONE_PATH, "pair", *payload, "--address", address, "--state", state, "--name", "P"}, {});
  EXPECT_EQ(pair.wait(10), 0) << pair.output();
  writeFile(temp / "roll" / "IMG_0001.JPG", "picture bytes");
  Process backup({QUEN_PHONE_PATH, "backup", (temp / "roll").string(), "--address", address, "--state", state}, {});
  EXPECT_EQ(backup.wait(10), 0) << backup.output();
  Process thumbs({QUEN_PHONE_PATH, "thumbs", "-o", (temp / "thumbs").string(), "--address", address, "--state", state},
                 {});
  EXPECT_LE(thumbs.wait(30), 1) << thumbs.output();  // no preview of these bytes, but an answer
  // The unit's filter lets the receiver's threads move to background priority.
  auto threads = receiverThreadsOf(app.pid());
  EXPECT_GE(threads.size(), 4u);
  for (const auto& priority : threads) {
    EXPECT_GE(priority.nice, platform::backgroundNice);
    EXPECT_EQ(priority.ioClass, platform::IoClass::bestEffort);
  }
  Process later({POMSY_FERROW_PATH, "--pair"}, environment(std::nullopt));
  EXPECT_EQ(later.wait(10), 0) << later.output();
  EXPECT_EQ(app.stop(SIGTERM, 10), 0) << app.output();
  EXPECT_EQ(app.output().find("Operation not permitted"), std::string::npos) << app.output();
}
#endif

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

// The whole update as people get it: a self-updating Pomsy Ferrow of one version unpacked into a
// folder and started, a signed feed announcing the next version, `pomsy-ferrow --update`, and the
// new version in place and running after the swap.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_support.hpp"
#include "support/child_process.hpp"
#include "link/crypto.hpp"
#include "local_http_server.hpp"
#include "support/archive_maker.hpp"
#include "update/install.hpp"
#include "update/release_signature.hpp"
#include "update/updater.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using testing::readFile;
using testing::writeFile;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The process id the running app wrote beside its lock, 0 when there is none.
pid_t lockHolder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".lock") return static_cast<pid_t>(std::atoi(readFile(entry.path()).c_str()));
  return 0;
}

fs::path programOf(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

// Ends the app the swap started (not a child of this test) when the test ends.
struct StopRelaunched {
  pid_t pid = 0;
  ~StopRelaunched() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    eventually([&] { return programOf(pid).empty(); }, 10s);
  }
};

class UpdateProcess : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  testing::LocalHttpServer server;
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  fs::path app = temp / "opt" / "pomsy-ferrow";
  std::string program = (app / "bin" / "pomsy-ferrow").string();
  std::map<std::string, std::optional<std::string>> environment = {
      {"XDG_CONFIG_HOME", (temp / "config").string()}, {"XDG_DATA_HOME", (temp / "data").string()},
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}};

  // Version 7.0.1 unpacked as a self-updating app; the feed announces 7.0.2, signed with `signer`.
  void SetUp() override {
    fs::create_directories(app / "bin");
    fs::copy_file(POMSY_FERROW_OLD_PATH, app / "bin" / "pomsy-ferrow");
    writeFile(app / "bundle.json", R"({"version":"7.0.1"})");
    fs::create_directories(temp / "backups");
    writeFile(temp / "config" / "QUEN Home" / "settings.json",
              R"({"folder":")" + (temp / "backups").string() + R"(","updateCheckDelay":3600,"updateFeed":")" +
                  server.url("/download/latest.json") + R"(","updateKey":")" + base64Encode(key.publicKey()) + R"("})");
  }

  // `program`: the new version's program (the real 7.0.2 when none).
  void announceNewVersion(const Ed25519PrivateKey& signer, std::optional<std::string> program = std::nullopt) {
    auto archive = temp / "made" / "pomsy-ferrow-7.0.2.tar.gz";
    fs::create_directories(archive.parent_path());
    test::writeArchive(archive,
                       {test::ArchiveEntry::folder("pomsy-ferrow/"), test::ArchiveEntry::folder("pomsy-ferrow/bin/"),
                        test::ArchiveEntry::file("pomsy-ferrow/bin/pomsy-ferrow",
                                                 program.value_or(readFile(POMSY_FERROW_NEW_PATH)), 0755),
                        test::ArchiveEntry::file("pomsy-ferrow/bundle.json", R"({"version":"7.0.2"})")},
                       false, true);
    auto bytes = readFile(archive);
    auto sha = sha256Hex(asBytes(bytes));
    auto size = static_cast<std::int64_t>(bytes.size());
    auto signature = base64Encode(signer.sign(releaseSignedMessage("7.0.2", update::assetKey(update::thisMachine()), sha, size)));
    server.set("/download/pomsy-ferrow-7.0.2.tar.gz", {200, bytes});
    server.set("/download/latest.json",
               {200, R"({"version":"7.0.2","notes":"Newer.",")" + update::assetKey(update::thisMachine()) +
                         R"(":{"url":")" + server.url("/download/pomsy-ferrow-7.0.2.tar.gz") + R"(","sha256":")" + sha +
                         R"(","size":)" + std::to_string(size) + R"(,"signature":")" + signature + R"("}})"});
  }

  bool onlyTheAppIsLeft() const {
    for (const auto& entry : fs::directory_iterator(temp / "opt"))
      if (entry.path().filename() != "pomsy-ferrow") return false;  // no old app, no work folder
    return true;
  }
};

TEST_F(UpdateProcess, UpdateThroughTheRunningAppSwapsInTheNewVersionAndStartsIt) {
  announceNewVersion(key);
  Process running({program, "--headless", "--port", "0"}, environment);
  ASSERT_TRUE(running.waitForLine("Ready. Pair your iPhone to start.", 10)) << running.output();
  auto oldPid = running.pid();

  StopRelaunched relaunched;
  Process update({program, "--update"}, environment);
  EXPECT_EQ(update.wait(60), 0) << update.output();
  EXPECT_EQ(update.lines().front(), "Checking for updates\u2026") << update.output();
  EXPECT_EQ(update.lines().back(), "Pomsy Ferrow 7.0.2 is installed. Pomsy Ferrow restarts with it now.")
      << update.output();
  EXPECT_NE(update.output().find("Installing Pomsy Ferrow 7.0.2\u2026\n"), std::string::npos) << update.output();

  // The running app quits for the swap, saying so; 7.0.2 is put in place, started as 7.0.1 was and
  // answers before the update says it is installed. It writes where 7.0.1 wrote.
  EXPECT_EQ(running.stop(0, 20), 0) << running.output();
  EXPECT_NE(running.output().find("Pomsy Ferrow 7.0.2 is available. Install it with: pomsy-ferrow --update\n"),
            std::string::npos)
      << running.output();
  EXPECT_NE(running.output().find("Pomsy Ferrow quits to install 7.0.2.\n"), std::string::npos) << running.output();
  EXPECT_TRUE(running.waitForLine("Pomsy Ferrow 7.0.2 is installed. Pomsy Ferrow restarts with it now.", 10))
      << running.output();
  auto lockFolder = temp / "config" / "QUEN Home";
  EXPECT_TRUE(eventually([&] {
    relaunched.pid = lockHolder(lockFolder);
    return relaunched.pid != oldPid && relaunched.pid > 0 && programOf(relaunched.pid) == program;
  })) << "the new version did not start";
  EXPECT_EQ(update::bundleVersion(app), "7.0.2");
  EXPECT_EQ(readFile(app / "bin" / "pomsy-ferrow"), readFile(POMSY_FERROW_NEW_PATH));
  EXPECT_TRUE(eventually([&] { return onlyTheAppIsLeft(); }));

  Process version({program, "--version"}, environment);
  EXPECT_EQ(version.wait(10), 0);
  EXPECT_EQ(version.output(), "7.0.2\n");
  Process later({program, "--headless"}, environment);
  EXPECT_EQ(later.wait(10), 1);
  EXPECT_EQ(later.output(), "Pomsy Ferrow is already running (process " + std::to_string(relaunched.pid) + ").\n");
}

TEST_F(UpdateProcess, UpdateWithoutARunningAppSwapsAndStartsNothing) {
  announceNewVersion(key);
  Process update({program, "--update"}, environment);
  EXPECT_EQ(update.wait(60), 0) << update.output();
  EXPECT_EQ(update.lines().back(), "Pomsy Ferrow 7.0.2 is installed.") << update.output();
  EXPECT_TRUE(eventually([&] { return update::bundleVersion(app) == "7.0.2" && onlyTheAppIsLeft(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(programOf(lockHolder(temp / "config" / "QUEN Home")).empty());  // the update held it, and ended
}

TEST_F(UpdateProcess, UpdateSaysWhenNothingIsNewerOrTheArchiveIsRefused) {
  server.set("/download/latest.json", {404, ""});
  Process current({program, "--update"}, environment);
  EXPECT_EQ(current.wait(30), 0) << current.output();
  EXPECT_EQ(current.lines().back(), "Pomsy Ferrow 7.0.1 is the latest version.") << current.output();

  announceNewVersion(Ed25519PrivateKey::generate());  // not the release key
  Process refused({program, "--update"}, environment);
  EXPECT_EQ(refused.wait(30), 1) << refused.output();
  EXPECT_EQ(refused.lines().back(),
            "The download didn't check out (signature doesn't match). Nothing was changed; try again later.")
      << refused.output();
  EXPECT_EQ(update::bundleVersion(app), "7.0.1");
  EXPECT_TRUE(onlyTheAppIsLeft());
}

TEST_F(UpdateProcess, AnAppOfThePackageManagerOnlySaysHowToGetTheNewVersion) {
  announceNewVersion(key);
  fs::remove(app / "bundle.json");  // as under /usr: not a self-updating app
  Process update({program, "--update"}, environment);
  EXPECT_EQ(update.wait(30), 1) << update.output();
  EXPECT_EQ(update.lines().back(),
            "Pomsy Ferrow 7.0.2 is available. Install it with your package manager: sudo apt update && sudo apt upgrade")
      << update.output();
  EXPECT_EQ(server.requests(), 1);  // the feed, no download
}

TEST_F(UpdateProcess, ANewVersionThatExitsAtStartIsRolledBackAndTheUserTold) {
  // Tells its version, as the install checks, but ends at once when started as the app.
  announceNewVersion(key, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 7.0.2; exit 0; fi\nexit 1\n");
  Process running({program, "--headless", "--port", "0"}, environment);
  ASSERT_TRUE(running.waitForLine("Ready. Pair your iPhone to start.", 10)) << running.output();
  auto oldPid = running.pid();

  StopRelaunched relaunched;
  Process update({program, "--update"}, environment);
  EXPECT_EQ(update.wait(90), 1) << update.output();
  EXPECT_EQ(update.lines().back(), "Pomsy Ferrow 7.0.2 didn't start; the previous version is back.") << update.output();
  EXPECT_EQ(running.stop(0, 20), 0) << running.output();
  EXPECT_TRUE(eventually([&] {
    relaunched.pid = lockHolder(temp / "config" / "QUEN Home");
    return relaunched.pid != oldPid && relaunched.pid > 0 && programOf(relaunched.pid) == program;
  })) << "the previous version was not started again";
  EXPECT_EQ(update::bundleVersion(app), "7.0.1");
  EXPECT_EQ(readFile(app / "bin" / "pomsy-ferrow"), readFile(POMSY_FERROW_OLD_PATH));
  EXPECT_TRUE(eventually([&] { return onlyTheAppIsLeft(); }));
}

// A crash (SIGKILL) at each step of an update, from the unpacked download to the clean-up after
// the new version answered: the app's path always holds a whole app that runs, and the next start
// removes what the update left.
struct CrashCase {
  const char* step;
  const char* versionAfter;
};
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.step; }

class UpdateCrash : public UpdateProcess, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(UpdateCrash, LeavesARunnableAppAndTheNextStartCleansUp) {
  const auto& c = GetParam();
  announceNewVersion(key);
  auto faulty = environment;
  faulty["POMSY_TEST_SWAP_FAULT"] = c.step;
  auto lockFolder = temp / "config" / "QUEN Home";
  {
    Process running({program, "--headless", "--port", "0"}, faulty);
    ASSERT_TRUE(running.waitForLine("Ready. Pair your iPhone to start.", 10)) << running.output();
    auto oldPid = running.pid();
    Process update({program, "--update"}, environment);
    update.wait(90);
    // The old version is gone (killed, or quit for the swap).
    EXPECT_NE(running.stop(0, 30), -2) << running.output();
    // A new version the swap started before it was killed is stopped here, as a user might.
    std::this_thread::sleep_for(500ms);
    if (auto pid = lockHolder(lockFolder); pid > 0 && pid != oldPid && !programOf(pid).empty()) {
      StopRelaunched stop{pid};
    }
  }
  Process version({program, "--version"}, environment);
  EXPECT_EQ(version.wait(10), 0) << version.output();
  EXPECT_EQ(version.output(), std::string(c.versionAfter) + "\n");
  EXPECT_EQ(update::bundleVersion(app), c.versionAfter);

  Process next({program, "--headless", "--port", "0"}, environment);
  ASSERT_TRUE(next.waitForLine("Ready. Pair your iPhone to start.", 10)) << next.output();
  EXPECT_TRUE(eventually([&] { return onlyTheAppIsLeft(); })) << "the update's leftovers are still there";
  EXPECT_EQ(next.stop(SIGTERM, 20), 0) << next.output();
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateCrash,
                         ::testing::Values(CrashCase{"unpacked", "7.0.1"}, CrashCase{"waited", "7.0.1"},
                                           CrashCase{"exchanged", "7.0.2"}, CrashCase{"started", "7.0.2"},
                                           CrashCase{"answered", "7.0.2"}),
                         [](const auto& info) { return std::string(info.param.step); });

}  // namespace
}  // namespace quen

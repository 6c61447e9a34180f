// Installing an update: the archive from a local HTTP server, proven, unpacked and swapped in by
// the real script (which then runs), and the ways it is refused.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <ostream>
#include <set>
#include <thread>

#include "link/crypto.hpp"
#include "local_http_server.hpp"
#include "platform/manual_main_loop.hpp"
#include "support/archive_maker.hpp"
#include "support/temp_folder.hpp"
#include "texts.hpp"
#include "update/install.hpp"
#include "update/release_signature.hpp"
#include "update/updater.hpp"

extern char** environ;

namespace quen {

void PrintTo(const Updater::State& state, std::ostream* out) {
  *out << "state " << static_cast<int>(state.kind);
  if (state.update) *out << " of " << state.update->version;
  if (state.kind == Updater::State::Kind::downloading) *out << " at " << state.fraction;
  if (!state.text.empty()) *out << ": " << state.text;
}

namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using State = Updater::State;
using namespace std::chrono_literals;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A process id that no process has any more (a finished child's).
pid_t goneProcess() {
  pid_t pid = 0;
  char* args[] = {const_cast<char*>("/bin/true"), nullptr};
  posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Every path below a folder.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    paths.insert(it->path().lexically_relative(folder).string());
  return paths;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::vector<ArchiveEntry> bundle(const std::string& version, std::string top = "pomsy-ferrow") {
  return {ArchiveEntry::folder(top + "/"), ArchiveEntry::file(top + "/bundle.json", R"({"version":")" + version + R"("})"),
          ArchiveEntry::file(top + "/bin/pomsy-ferrow", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../started\"\n", 0755)};
}

class Install : public ::testing::Test {
 protected:
  test::TempFolder temp;
  testing::LocalHttpServer server;
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::shared_ptr<platform::MemorySettingsStore> settings = std::make_shared<platform::MemorySettingsStore>();
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  fs::path apps = temp / "apps";
  fs::path app = apps / "pomsy-ferrow";
  std::string machine = update::assetKey(update::thisMachine());
  int quits = 0;

  void SetUp() override {
    settings->setString(platform::settingKeys::updateKey, base64Encode(key.publicKey()));
    temp.write("apps/pomsy-ferrow/bundle.json", R"({"version":"1.2"})");
    temp.write("apps/pomsy-ferrow/bin/pomsy-ferrow", "old");
  }

  std::unique_ptr<Updater> make(update::LaunchMode launch = {}) {
    auto updater = std::make_unique<Updater>(
        "1.2", server.url("/latest.json"),
        Updater::Environment{loop, settings, platform::makeCurlHttpClient({.allowLoopbackHttp = true}), nullptr, {},
                             std::move(launch)});
    updater->setOnQuit([this] { ++quits; });
    return updater;
  }

  // Serves an archive of the entries at `path` and returns the update that announces it.
  Updater::Update publish(const std::string& path, const std::vector<ArchiveEntry>& entries, bool zip,
                          const std::string& version = "1.3") {
    auto file = temp / "made" / "archive";
    fs::create_directories(file.parent_path());
    test::writeArchive(file, entries, zip);
    auto bytes = readFile(file);
    server.set(path, {200, bytes});
    Updater::Update u{version, 0, "", server.url(path), sha256Hex(asBytes(bytes)),
                      static_cast<std::int64_t>(bytes.size()), ""};
    u.signature = base64Encode(key.sign(releaseSignedMessage(u.version, machine, u.sha256, u.size)));
    return u;
  }

  // Runs an install to its end; the final state (the completion's outcome in `error`).
  State install(Updater& updater, const Updater::Update& u, bool relaunch, std::optional<std::string>* error = nullptr,
                pid_t waitingFor = 0) {
    std::promise<std::optional<std::string>> done;
    updater.install(u, app, waitingFor ? waitingFor : goneProcess(), relaunch,
                    [&done](std::optional<std::string> e) { done.set_value(e); });
    auto future = done.get_future();
    if (future.wait_for(10s) == std::future_status::ready) {
      if (error) *error = future.get();
    }
    loop->runPending();
    return updater.state();
  }

  bool workFolderLeft() const {
    for (const auto& entry : fs::directory_iterator(apps))
      if (entry.path().filename().string().starts_with(".pomsy-update-")) return true;
    return false;
  }
};

std::string checkFailure(std::string_view description) {
  return std::string(texts::updateDidntCheckOut) + std::string(description) + std::string(texts::updateDidntCheckOutEnd);
}

TEST_F(Install, UpperCaseZipIsUnpackedAsZipAndSwappedIn) {
  auto updater = make();
  auto entries = bundle("1.3");
  entries.push_back(ArchiveEntry::file("pomsy-ferrow/bin/helper", "x", 04755));
  entries.push_back(ArchiveEntry::symlink("pomsy-ferrow/lib/libx.so", "../bin/helper"));
  auto u = publish("/Pomsy-Ferrow-1.3.ZIP", entries, true);
  std::optional<std::string> error = "not called";
  EXPECT_EQ(install(*updater, u, false, &error), State::installing(u));
  EXPECT_EQ(error, std::nullopt);
  ASSERT_TRUE(eventually([&] { return update::bundleVersion(app) == "1.3" && !workFolderLeft(); }));
  EXPECT_FALSE(fs::exists(apps / "pomsy-ferrow.old"));
  EXPECT_EQ(fs::status(app / "bin/helper").permissions() & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none);
  EXPECT_TRUE(fs::is_symlink(app / "lib/libx.so"));
  EXPECT_EQ(quits, 0);  // relaunch false: the app is not asked to quit, and nothing is started
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(app / "started"));
}

TEST_F(Install, APathWithASingleQuoteIsSwappedAndTheAppStartedAsItWas) {
  apps = temp / "O'Neil apps";
  app = apps / "pomsy-ferrow";
  fs::create_directories(apps);
  fs::rename(temp / "apps" / "pomsy-ferrow", app);
  auto updater = make({{"--headless", "--port", "it's 0"}, std::nullopt, false});
  auto u = publish("/pomsy-ferrow-1.3-linux.tar.xz", bundle("1.3"), false);
  EXPECT_EQ(install(*updater, u, true), State::installing(u));
  // The quit is queued after the completion, from the download's thread.
  EXPECT_TRUE(eventually([&] {
    loop->runPending();
    return quits == 1;
  })) << "the app was not asked to quit";
  ASSERT_TRUE(eventually([&] { return fs::exists(app / "started"); })) << "the new version was not started";
  EXPECT_EQ(readFile(app / "started"), "--headless --port it's 0\n");
  EXPECT_EQ(update::bundleVersion(app), "1.3");
  EXPECT_TRUE(eventually([&] { return !workFolderLeft(); }));
}

TEST_F(Install, TheSwapWaitsForTheAppToEnd) {
  pid_t app_process = 0;
  char* args[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&app_process, "/bin/sleep", nullptr, nullptr, args, environ), 0);
  auto updater = make();
  auto u = publish("/u.tar.xz", bundle("1.3"), false);
  EXPECT_EQ(install(*updater, u, false, nullptr, app_process), State::installing(u));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(update::bundleVersion(app), "1.2");
  kill(app_process, SIGKILL);
  waitpid(app_process, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return update::bundleVersion(app) == "1.3"; }));
}

struct RefusedCase {
  const char* name;
  std::vector<ArchiveEntry> entries;
  std::string_view description;
  int extraBytes = 0;          // served beyond the announced size
  bool otherKey = false;       // signed by a key the app does not hold
  bool otherMachine = false;   // signed as the archive of another machine
  std::string announced = "1.3";
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class Refused : public Install, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, FailsWithItsDescriptionChangesNothingAndLeavesNoWorkFolder) {
  const auto& c = GetParam();
  auto updater = make();
  auto u = publish("/u.tar.xz", c.entries, false, c.announced);
  if (c.extraBytes) server.set("/u.tar.xz", {200, readFile(temp / "made" / "archive") + std::string(c.extraBytes, 'x')});
  if (c.otherKey) {
    auto other = Ed25519PrivateKey::generate();
    u.signature = base64Encode(other.sign(releaseSignedMessage(u.version, machine, u.sha256, u.size)));
  }
  if (c.otherMachine) {
    auto swapped = machine == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
    u.signature = base64Encode(key.sign(releaseSignedMessage(u.version, swapped, u.sha256, u.size)));
  }
  auto before = tree(temp.path());
  std::optional<std::string> error;
  EXPECT_EQ(install(*updater, u, true, &error), State::failed(checkFailure(c.description), u));
  EXPECT_EQ(error, std::string(c.description));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(tree(temp.path()), before);  // nothing written anywhere, the work folder gone
  EXPECT_EQ(update::bundleVersion(app), "1.2");
}

std::vector<ArchiveEntry> with(std::vector<ArchiveEntry> entries, std::vector<ArchiveEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Refused,
    ::testing::Values(
        RefusedCase{"oneByteTooMany", bundle("1.3"), "wrong size", 1},
        RefusedCase{"signedByAnotherKey", bundle("1.3"), "signature doesn't match", 0, true},
        RefusedCase{"anotherMachinesArchive", bundle("1.3"), "signature doesn't match", 0, false, true},
        RefusedCase{"anotherVersionInside", bundle("1.4"), "it isn't the version announced"},
        RefusedCase{"noBundleInside", {ArchiveEntry::file("pomsy-ferrow/bin/pomsy-ferrow", "x", 0755)}, "no app inside"},
        RefusedCase{"dotDotEntry", with(bundle("1.3"), {ArchiveEntry::file("pomsy-ferrow/../../../escaped", "x")}),
                    "no app inside"},
        RefusedCase{"absoluteEntry", with(bundle("1.3"), {ArchiveEntry::file("/tmp/pomsy-ferrow-escaped", "x")}),
                    "no app inside"},
        RefusedCase{"symlinkOutOfTheTree",
                    with(bundle("1.3"), {ArchiveEntry::symlink("pomsy-ferrow/out", "../../.."),
                                         ArchiveEntry::file("pomsy-ferrow/out/escaped", "x")}),
                    "no app inside"},
        RefusedCase{"symlinkThroughALink",
                    with(bundle("1.3"), {ArchiveEntry::symlink("pomsy-ferrow/here", "."),
                                         ArchiveEntry::symlink("pomsy-ferrow/up", "here/../..")}),
                    "no app inside"},
        RefusedCase{"hardlinkOutOfTheTree", with(bundle("1.3"), {ArchiveEntry::hardlink("pomsy-ferrow/h", "../../x")}),
                    "no app inside"},
        RefusedCase{"fifo", with(bundle("1.3"), {ArchiveEntry::fifo("pomsy-ferrow/pipe")}), "no app inside"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Install, ABodyThatIsNotTheArchiveFailsAsUnfinishedDownload) {
  auto updater = make();
  auto u = publish("/u.tar.xz", bundle("1.3"), false);
  server.set("/u.tar.xz", {404, "not here"});
  EXPECT_EQ(install(*updater, u, true), State::failed(std::string(texts::updateDownloadDidntFinish), u));
  EXPECT_FALSE(workFolderLeft());
}

TEST_F(Install, AnAppThatIsNotABundleIsNotReplaced) {
  fs::remove(app / "bundle.json");
  auto updater = make();
  auto u = publish("/u.tar.xz", bundle("1.3"), false);
  updater->install(u, app, goneProcess(), true, nullptr);
  loop->runPending();
  EXPECT_EQ(updater->state(),
            State::failed("Pomsy Ferrow can't replace itself in " + app.string() +
                              ". Download Pomsy Ferrow 1.3 from the website and install it in place of this one.",
                          u));
  EXPECT_EQ(server.requests(), 0);
}

// ---- the download's progress

class ScriptedDownload final : public platform::HttpClient {
 public:
  void get(std::string, std::function<void(platform::HttpResponse)>) override {}
  void download(std::string, std::filesystem::path, std::function<void(double)> p,
                std::function<void(platform::HttpResponse)> c) override {
    progress = std::move(p);
    completion = std::move(c);
  }
  std::function<void(double)> progress;
  std::function<void(platform::HttpResponse)> completion;
};

TEST_F(Install, ProgressMovesOnlyADownloadingState) {
  auto http = std::make_shared<ScriptedDownload>();
  Updater updater("1.2", "https://f.example/latest.json", Updater::Environment{loop, settings, http, nullptr, {}, {}});
  auto u = publish("/u.tar.xz", bundle("1.3"), false);
  updater.install(u, app, goneProcess(), false, nullptr);
  EXPECT_EQ(updater.state(), State::downloading(u, 0.0));
  http->progress(0.5);
  EXPECT_EQ(updater.state(), State::downloading(u, 0.5));
  http->completion({500, std::nullopt});
  auto failed = State::failed(std::string(texts::updateDownloadDidntFinish), u);
  EXPECT_EQ(updater.state(), failed);
  http->progress(0.9);  // late
  EXPECT_EQ(updater.state(), failed);
}

// ---- the pieces

TEST(InstallPieces, ZipIsTheUrlPathEndingInZipInAnyCase) {
  EXPECT_TRUE(update::isZipUrl("https://h/a/Pomsy.ZIP"));
  EXPECT_TRUE(update::isZipUrl("https://h/a.zip?x=1.tar"));
  EXPECT_FALSE(update::isZipUrl("https://h/a.tar.xz"));
  EXPECT_FALSE(update::isZipUrl("https://h/zip"));
  EXPECT_FALSE(update::isZipUrl("https://h/a?name=b.zip"));
}

TEST(InstallPieces, TheSwapScriptQuotesEveryPath) {
  auto script = update::swapScript(4242, "/Apps/O'Neil/pomsy-ferrow", "/Apps/.w/unpacked/pomsy-ferrow", "true");
  EXPECT_EQ(script,
            "while kill -0 4242 2>/dev/null; do sleep 0.2; done\n"
            "rm -rf '/Apps/O'\\''Neil/pomsy-ferrow.old'\n"
            "if mv '/Apps/O'\\''Neil/pomsy-ferrow' '/Apps/O'\\''Neil/pomsy-ferrow.old' 2>/dev/null || "
            "[ ! -e '/Apps/O'\\''Neil/pomsy-ferrow' ]; then\n"
            "  if [ '/Apps/O'\\''Neil/pomsy-ferrow' = '/Apps/O'\\''Neil/pomsy-ferrow' ] || "
            "[ ! -e '/Apps/O'\\''Neil/pomsy-ferrow' ]; then moved=1; else moved=0; fi\n"
            "  if [ $moved = 1 ] && mv '/Apps/.w/unpacked/pomsy-ferrow' '/Apps/O'\\''Neil/pomsy-ferrow'; then\n"
            "    rm -rf '/Apps/O'\\''Neil/pomsy-ferrow.old'\n"
            "  else\n"
            "    mv '/Apps/O'\\''Neil/pomsy-ferrow.old' '/Apps/O'\\''Neil/pomsy-ferrow'\n"
            "  fi\n"
            "fi\n"
            "if [ -e '/Apps/O'\\''Neil/pomsy-ferrow' ]; then app='/Apps/O'\\''Neil/pomsy-ferrow'; "
            "else app='/Apps/O'\\''Neil/pomsy-ferrow'; fi\n"
            "true\n"
            "rm -rf '/Apps/.w'");
}

TEST(InstallPieces, TheNewVersionStartsTheWayTheAppWasStarted) {
  EXPECT_EQ(update::relaunchLine({{"--headless"}, std::nullopt, false}, false), "true");
  EXPECT_EQ(update::relaunchLine({{"--headless"}, std::nullopt, false}, true),
            "setsid \"$app\"/bin/pomsy-ferrow '--headless' </dev/null >/dev/null 2>&1 &");
  EXPECT_EQ(update::relaunchLine({{}, "pomsy-ferrow.service", true}, true),
            "systemctl --user start 'pomsy-ferrow.service'");
  // Run by a user unit, the script becomes a unit of its own so that the app's stop does not end it.
  EXPECT_NE(update::startCommand("x", {{}, "pomsy-ferrow.service", true}).find("systemd-run --user"), std::string::npos);
  EXPECT_EQ(update::startCommand("x", {}).rfind("setsid nohup /bin/sh -c 'x'", 0), 0u);
}

TEST(InstallPieces, TheUnitComesFromTheUserManagersPartOfTheCgroup) {
  struct Case {
    std::string cgroup;
    std::optional<std::string> unit;
    bool service;
  };
  for (const auto& c : std::vector<Case>{
           {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/pomsy-ferrow.service\n", "pomsy-ferrow.service",
            true},
           {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.pomsy@12.service\n",
            "app-org.kde.pomsy@12.service", false},
           {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-pomsy-99.scope\n", std::nullopt, false},
           {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt, false},
           {"0::/system.slice/pomsy.service\n", std::nullopt, false},
           {"", std::nullopt, false}}) {
    auto mode = update::launchModeFromCgroup(c.cgroup, {});
    EXPECT_EQ(mode.unit, c.unit) << c.cgroup;
    EXPECT_EQ(mode.service, c.service) << c.cgroup;
  }
}

TEST(InstallPieces, OnlyAFolderWithBundleJsonIsABundle) {
  test::TempFolder temp;
  temp.write("b/bin/pomsy-ferrow", "");
  EXPECT_FALSE(update::installOf(temp / "b/bin/pomsy-ferrow").bundle);
  EXPECT_EQ(update::installOf(temp / "b/bin/pomsy-ferrow").folder, temp / "b");
  temp.write("b/bundle.json", R"({"version":"1"})");
  EXPECT_TRUE(update::installOf(temp / "b/bin/pomsy-ferrow").bundle);
  EXPECT_EQ(update::installOf("/home/u/src/build/src/app/pomsy-ferrow").folder, "/home/u/src/build/src/app");
  EXPECT_FALSE(update::installOf("/usr/bin/pomsy-ferrow").bundle);
}

}  // namespace
}  // namespace quen

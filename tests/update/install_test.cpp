// Installing an update: the archive from a local HTTP server, proven, unpacked and swapped in by
// the real script (which then runs), and the ways it is refused.
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
#include "update/swap.hpp"
#include "update/updater.hpp"

// posix_spawn takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace quen {

// Lets a failed comparison of states print readable text; it must be in the namespace of Updater
// for GoogleTest to find it. Of the update just the version is printed, so two states that differ
// in, say, the signature look alike in the message though they are unequal.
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

// Binary mode keeps an archive's bytes as they are. A file that can't be opened reads as an empty
// string, with no error.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A process id that no process has any more (a finished child's).
pid_t goneProcess() {
  pid_t pid = 0;
  char* args[] = {const_cast<char*>("/bin/true"), nullptr};
  posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ);
  // Until it is waited for, a finished child stays as a zombie and its id still exists. After this
  // call the id belongs to no process.
  waitpid(pid, nullptr, 0);
  return pid;
}

// Every path below a folder.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> paths;
  // Links to folders are listed but not entered, so a link pointing upwards can't make this run in
  // circles. Names are collected, not contents.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    paths.insert(it->path().lexically_relative(folder).string());
  return paths;
}

// Polls every 20 ms and checks once more after the deadline, so a condition that became true
// during the last sleep still counts. The condition may do work of its own, such as running the
// loop.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A bundle whose program tells its version (--version) and otherwise writes its arguments to
// "started" beside bin/; `program` replaces that program.
std::vector<ArchiveEntry> bundle(const std::string& version, std::string top = "pomsy-ferrow",
                                 std::optional<std::string> program = std::nullopt) {
  // The version stands in two places, bundle.json and the program's answer to --version. Passing
  // `program` replaces the second alone, which gives a bundle that looks right but doesn't start.
  return {ArchiveEntry::folder(top + "/"), ArchiveEntry::file(top + "/bundle.json", R"({"version":")" + version + R"("})"),
          ArchiveEntry::file(top + "/bin/pomsy-ferrow",
                             program.value_or("#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
                                              "; exit 0; fi\necho \"$@\" > \"$(dirname \"$0\")/../started\"\n"),
                             0755)};
}

// An installed app at 1.2, a local server and the updater's surroundings, fresh for each test.
// Work posted to the loop waits until a test calls runPending. The members are built in order:
// `apps` needs `temp`, and `app` needs `apps`.
class Install : public ::testing::Test {
 protected:
  test::TempFolder temp;
  testing::LocalHttpServer server;
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::shared_ptr<platform::MemorySettingsStore> settings = std::make_shared<platform::MemorySettingsStore>();
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  fs::path apps = temp / "apps";
  fs::path app = apps / "pomsy-ferrow";
  // The signature covers this key as well, so archives made here are signed for the machine the
  // test runs on.
  std::string machine = update::assetKey(update::thisMachine());
  int quits = 0;

  void SetUp() override {
    // The updater gets the public half of the key through the settings, while publish signs with
    // the private half. Without this line the signatures made here would have no matching key in
    // the settings.
    settings->setString(platform::settingKeys::updateKey, base64Encode(key.publicKey()));
    temp.write("apps/pomsy-ferrow/bundle.json", R"({"version":"1.2"})");
    temp.write("apps/pomsy-ferrow/bin/pomsy-ferrow", "old");
  }

  // The server speaks plain HTTP on this machine, so the client has to be told to allow that.
  // Asking to quit is merely counted, as a real quit would end the test run. The callback holds
  // `this`, so the updater must not outlive the fixture.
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
    // The file has no ending: `zip` decides the format written, and `path` is what the updater
    // sees of it. A test must choose the two to agree. The file stays there, and the Refused tests
    // read it again.
    auto file = temp / "made" / "archive";
    fs::create_directories(file.parent_path());
    test::writeArchive(file, entries, zip);
    auto bytes = readFile(file);
    server.set(path, {200, bytes});
    // The fingerprint and size are measured from the very bytes served. The signature below covers
    // version, machine, fingerprint and size, so a test that alters one of them afterwards also
    // breaks the signature.
    Updater::Update u{version, 0, "", server.url(path), sha256Hex(asBytes(bytes)),
                      static_cast<std::int64_t>(bytes.size()), ""};
    u.signature = base64Encode(key.sign(releaseSignedMessage(u.version, machine, u.sha256, u.size)));
    return u;
  }

  // Runs an install to its end; the final state (the completion's outcome in `error`).
  State install(Updater& updater, const Updater::Update& u, bool relaunch, std::optional<std::string>* error = nullptr,
                pid_t waitingFor = 0) {
    std::promise<std::optional<std::string>> done;
    // With no process given, the install waits for one that has already ended, so the swap needn't
    // wait.
    updater.install(u, app, waitingFor ? waitingFor : goneProcess(), relaunch,
                    [&done](std::optional<std::string> e) { done.set_value(e); });
    auto future = done.get_future();
    // The completion is awaited before the loop runs, so it must not depend on the loop. If it
    // doesn't come in time, `error` keeps what the caller put there.
    if (future.wait_for(10s) == std::future_status::ready) {
      if (error) *error = future.get();
    }
    // State changes posted from the download's thread take effect here; without this the returned
    // state could be an older one.
    loop->runPending();
    return updater.state();
  }

  bool workFolderLeft() const {
    // Looks at the direct children of `apps`, because work folders are made beside the app. A test
    // that moves the app must therefore change `apps` as well.
    for (const auto& entry : fs::directory_iterator(apps))
      if (entry.path().filename().string().starts_with(".pomsy-update-")) return true;
    return false;
  }
};

// The sentence the user sees, with the description in the middle. The completion gets the bare
// description, so the tests compare the two separately.
std::string checkFailure(std::string_view description) {
  return std::string(texts::updateDidntCheckOut) + std::string(description) + std::string(texts::updateDidntCheckOutEnd);
}

TEST_F(Install, UpperCaseZipIsUnpackedAsZipAndSwappedIn) {
  auto updater = make();
  auto entries = bundle("1.3");
  // Mode 04755 carries the set-user-id bit, which unpacking must drop; the permission check below
  // looks for it.
  entries.push_back(ArchiveEntry::file("pomsy-ferrow/bin/helper", "x", 04755));
  // Read from lib/, the target leads to bin/helper inside the same bundle, so this link is allowed
  // and must stay a link.
  entries.push_back(ArchiveEntry::symlink("pomsy-ferrow/lib/libx.so", "../bin/helper"));
  auto u = publish("/Pomsy-Ferrow-1.3.ZIP", entries, true);
  // Success is an empty optional, so starting from some text tells a completion that reported
  // success from one that was not called.
  std::optional<std::string> error = "not called";
  EXPECT_EQ(install(*updater, u, false, &error), State::installing(u));
  EXPECT_EQ(error, std::nullopt);
  // The script may still be tidying up when the completion comes, so both the new version and the
  // vanished work folder are waited for.
  ASSERT_TRUE(eventually([&] { return update::bundleVersion(app) == "1.3" && !workFolderLeft(); }));
  EXPECT_FALSE(fs::exists(apps / "pomsy-ferrow.old"));
  EXPECT_EQ(fs::status(app / "bin/helper").permissions() & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none);
  EXPECT_TRUE(fs::is_symlink(app / "lib/libx.so"));
  EXPECT_EQ(quits, 0);  // relaunch false: the app is not asked to quit, and nothing is started
  // There is no event to wait for when nothing should happen, so a wrongly started program gets
  // 200 ms to write its file.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(app / "started"));
}

TEST_F(Install, ARelaunchingInstallHandsItsPlanAndItsHoldToTheSwapThenQuits) {
  // A quote and a space in the path would break a script or plan that quotes carelessly. Both
  // members are changed because install and workFolderLeft use them, and the old bundle is moved
  // along.
  apps = temp / "O'Neil apps";
  app = apps / "pomsy-ferrow";
  fs::create_directories(apps);
  fs::rename(temp / "apps" / "pomsy-ferrow", app);
  auto updater = make({{"--headless", "--port", "it's 0"}, std::nullopt, false});
  std::optional<update::WorkFolder> handed;
  bool heldWhileHanded = false;
  int reported = -1;
  // Takes the place of starting the real swap, so the test can look at the moment of handing over.
  // It runs before the quit, and the app folder stays at 1.2 because nothing here swaps it.
  updater->setStartSwap([&](const update::WorkFolder& work, int holdFd, int reportFd) {
    handed = work;
    reported = reportFd;
    // Cleaning up while the hold is open must remove nothing. If the hold had been let go before
    // the handover, this call would delete the work folder the swap is about to use.
    heldWhileHanded = holdFd >= 0 && update::removeLeftovers(app).empty();  // a held attempt stays
  });
  auto u = publish("/pomsy-ferrow-1.3-linux.tar.xz", bundle("1.3"), false);
  EXPECT_EQ(install(*updater, u, true), State::installing(u));
  // The quit is queued after the completion, from the download's thread.
  EXPECT_TRUE(eventually([&] {
    // The quit may be queued after install has run the loop, so the loop is run again on each try.
    loop->runPending();
    return quits == 1;
  })) << "the app was not asked to quit";
  ASSERT_TRUE(handed);
  EXPECT_TRUE(heldWhileHanded);
  // A relaunching install quits and doesn't wait for the outcome, so there is no descriptor to
  // report to.
  EXPECT_EQ(reported, -1);
  auto plan = update::readPlan(*handed);
  EXPECT_EQ(plan.app, app);
  EXPECT_EQ(plan.newBundle, handed->unpacked() / "pomsy-ferrow");
  EXPECT_EQ(plan.version, "1.3");
  EXPECT_EQ(plan.previousVersion, "1.2");
  EXPECT_EQ(plan.launch.arguments, (std::vector<std::string>{"--headless", "--port", "it's 0"}));
  EXPECT_EQ(update::bundleVersion(app), "1.2");  // nothing is swapped before the app has quit
  EXPECT_EQ(update::bundleVersion(plan.newBundle), "1.3");
}

// The program exits with 3 even for --version, so the new bundle fails its trial after passing the
// archive's checks. The completion carries that outcome, so the old files are looked at without
// waiting.
TEST_F(Install, ANewVersionWhoseProgramDoesntStartIsPutBack) {
  auto updater = make();
  auto u = publish("/u.tar.xz", bundle("1.3", "pomsy-ferrow", "#!/bin/sh\nexit 3\n"), false);
  std::optional<std::string> error;
  std::string text = "Pomsy Ferrow 1.3 didn't start; the previous version is back.";
  EXPECT_EQ(install(*updater, u, false, &error), State::failed(text, u));
  EXPECT_EQ(error, text);
  EXPECT_EQ(update::bundleVersion(app), "1.2");
  EXPECT_EQ(readFile(app / "bin/pomsy-ferrow"), "old");
  EXPECT_FALSE(workFolderLeft());
}

TEST_F(Install, AReadOnlyBundleIsRefusedBeforeAnyDownload) {
  // Root may write anything but a read-only mount; others are stopped by the modes.
  temp.write("apps/pomsy-ferrow/lib/libx.so", "x");
  // The app folder and its parent stay writable and just this inner folder is closed, so the
  // refusal shows that the check looks inside the bundle.
  auto lib = app / "lib";
  bool mounted = false;
  if (::geteuid() == 0) {
    // Binding the folder onto itself makes it a mount of its own, so the next call can make it
    // read-only without touching the rest. It takes two calls because Linux ignores the read-only
    // flag when a bind mount is first made.
    ASSERT_EQ(::mount(lib.c_str(), lib.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted = ::mount(nullptr, lib.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!mounted) ::umount2(lib.c_str(), MNT_DETACH);
    ASSERT_TRUE(mounted) << std::strerror(errno);
  } else {
    fs::permissions(lib, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  auto updater = make();
  auto u = publish("/u.tar.xz", bundle("1.3"), false);
  // No completion is given and no download is awaited: the refusal comes at once, and running the
  // loop is enough to see it.
  updater->install(u, app, goneProcess(), true, nullptr);
  loop->runPending();
  // Writing is allowed again before the expectations, so that the temporary folder can be removed
  // however they turn out.
  if (mounted) ::umount2(lib.c_str(), MNT_DETACH);
  else fs::permissions(lib, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(updater->state(),
            State::failed("Pomsy Ferrow can't replace itself in " + app.string() +
                              ". Download Pomsy Ferrow 1.3 from the website and install it in place of this one.",
                          u));
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(workFolderLeft());
}

TEST_F(Install, AHostSendingMoreThanAnnouncedIsStoppedAtTheAnnouncedSize) {
  auto updater = make();
  auto u = publish("/u.tar.xz", bundle("1.3"), false);
  // The signature was made for the real size and no longer fits, yet the expected answer is "wrong
  // size": the size is judged before the signature.
  u.size = 1000;
  // 300 << 20 is 314,572,800 bytes, far more than the 1000 announced, so a client that read to the
  // end would show clearly in the bytes sent.
  server.setEndless("/u.tar.xz", std::int64_t(300) << 20);
  std::optional<std::string> error;
  EXPECT_EQ(install(*updater, u, true, &error), State::failed(checkFailure("wrong size"), u));
  EXPECT_FALSE(workFolderLeft());
  // The server got as far as the connection's buffers let it, nowhere near 300 MB.
  EXPECT_LT(server.sent(), std::int64_t(16) << 20);
}

// Tests the client by itself, without an updater: the limit must hold during the transfer as well
// as at the end, so the file is measured at each progress call.
TEST_F(Install, ADownloadNeverWritesMoreThanItsLimit) {
  server.setEndless("/big", std::int64_t(300) << 20);
  auto http = platform::makeCurlHttpClient({.allowLoopbackHttp = true});
  std::promise<platform::HttpResponse> done;
  std::int64_t largest = 0;
  auto file = temp / "download";
  http->download(
      server.url("/big"), file, 1000,
      [&](double) {
        // Progress may be reported before the file exists; the error code turns that into a
        // skipped measurement, not an exception.
        std::error_code ignored;
        auto size = fs::file_size(file, ignored);
        if (!ignored) largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(size));
      },
      [&](platform::HttpResponse r) { done.set_value(r); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto response = future.get();
  // The server did answer, but a download cut off at its limit reports status 0 and gives the
  // reason in `failure`. What was written stays on disk, within the 1000 bytes.
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.failure, platform::HttpResponse::Failure::tooLarge);
  EXPECT_LE(fs::file_size(file), 1000u);
  EXPECT_LE(largest, 1000);
}

// One way for an archive to be refused. The cases fill the members by position, so a flag needs
// those before it written out: 0, false, true sets `otherMachine` alone.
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

// Install is a plain fixture without a parameter, so the parameter comes in through the second
// base class.
class Refused : public Install, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, FailsWithItsDescriptionChangesNothingAndLeavesNoWorkFolder) {
  const auto& c = GetParam();
  auto updater = make();
  auto u = publish("/u.tar.xz", c.entries, false, c.announced);
  // Done after publishing, so the update still announces the original size and fingerprint while
  // the server sends more.
  if (c.extraBytes) server.set("/u.tar.xz", {200, readFile(temp / "made" / "archive") + std::string(c.extraBytes, 'x')});
  if (c.otherKey) {
    auto other = Ed25519PrivateKey::generate();
    // Signs the very same message, so the key is the one thing wrong.
    u.signature = base64Encode(other.sign(releaseSignedMessage(u.version, machine, u.sha256, u.size)));
  }
  if (c.otherMachine) {
    // Picks a key that differs from this machine's on either kind of machine; signing for the same
    // one would give a valid signature.
    auto swapped = machine == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
    u.signature = base64Encode(key.sign(releaseSignedMessage(u.version, swapped, u.sha256, u.size)));
  }
  // Taken after publishing, so the archive made for the test is in both lists and doesn't count as
  // a change.
  auto before = tree(temp.path());
  std::optional<std::string> error;
  EXPECT_EQ(install(*updater, u, true, &error), State::failed(checkFailure(c.description), u));
  EXPECT_EQ(error, std::string(c.description));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(tree(temp.path()), before);  // nothing written anywhere, the work folder gone
  EXPECT_EQ(update::bundleVersion(app), "1.2");
}

// The extra entries go last and keep their order, so a whole good bundle comes first and a link
// stands before the entry that goes through it.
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

TEST_F(Install, ABodyThatIsNotTheArchiveFailsAsUnfinishedDownloadWithoutProgress) {
  auto updater = make();
  std::vector<State> seen;
  updater->setOnChange([&](const State& state) { seen.push_back(state); });
  auto u = publish("/u.tar.xz", bundle("1.3"), false);
  // Replaces the archive just published at that path with an error page. The status decides before
  // the size and fingerprint, so the failure is an unfinished download and not a failed check.
  server.set("/u.tar.xz", {404, std::string(5000, 'x')});
  EXPECT_EQ(install(*updater, u, true), State::failed(std::string(texts::updateDownloadDidntFinish), u));
  EXPECT_FALSE(workFolderLeft());
  // The error page is no part of the archive: no progress was made, so none is shown.
  EXPECT_FALSE(seen.empty());
  for (const auto& state : seen) {
    if (state.kind == State::Kind::downloading) {
      EXPECT_EQ(state.fraction, 0.0);
    }
  }
}

TEST_F(Install, AnAppThatIsNotABundleIsNotReplaced) {
  // bundle.json is what marks a folder as a bundle. Without it the program is still there, but the
  // updater must leave the folder alone and not contact the server.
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
    // Keeps both callbacks for the test to call when it likes, which makes a late progress report
    // possible; a real transfer gives no such control over the order.
    progress = std::move(p);
    completion = std::move(c);
  }
  std::function<void(double)> progress;
  std::function<void(platform::HttpResponse)> completion;
};

// Publishing here just makes a well-formed update; the scripted client fetches nothing. The
// callbacks are called on the test's own thread, and each state is checked without running the
// loop.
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
  // The query is not part of the path: this address ends in .tar but names a .zip, while the last
  // one is the other way round. A path of "zip" without a dot doesn't count either.
  EXPECT_TRUE(update::isZipUrl("https://h/a.zip?x=1.tar"));
  EXPECT_FALSE(update::isZipUrl("https://h/a.tar.xz"));
  EXPECT_FALSE(update::isZipUrl("https://h/zip"));
  EXPECT_FALSE(update::isZipUrl("https://h/a?name=b.zip"));
}

// After an exchange each path holds what the other held, so the same call again restores the
// start. If one folder is missing it throws and the existing one stays as it was, so there is no
// half-done state.
TEST(InstallPieces, TheExchangeTradesTwoWholeFoldersAndTradesThemBack) {
  test::TempFolder temp;
  temp.write("app/bundle.json", "old");
  temp.write(".w/unpacked/app/bundle.json", "new");
  update::exchangeFolders(temp / "app", temp / ".w/unpacked/app");
  EXPECT_EQ(readFile(temp / "app/bundle.json"), "new");
  EXPECT_EQ(readFile(temp / ".w/unpacked/app/bundle.json"), "old");
  update::exchangeFolders(temp / "app", temp / ".w/unpacked/app");
  EXPECT_EQ(readFile(temp / "app/bundle.json"), "old");
  EXPECT_THROW(update::exchangeFolders(temp / "app", temp / "missing"), std::system_error);
  EXPECT_EQ(readFile(temp / "app/bundle.json"), "old");
}

// The name alone doesn't make a leftover: it must be a folder, beside the app, that no attempt
// holds. A folder that never had a hold counts as well.
TEST(InstallPieces, OnlyWorkFoldersNoAttemptHoldsAreLeftovers) {
  test::TempFolder temp;
  temp.write("app/bundle.json", "{}");
  update::WorkFolder held{temp / ".pomsy-update-held"};
  // `hold` has to live until after the cleanup; letting it go earlier would make this folder a
  // leftover too. Creating it also makes the folder.
  auto hold = update::WorkHold::create(held);
  update::WorkFolder ended{temp / ".pomsy-update-ended"};
  { auto gone = update::WorkHold::create(ended); }
  temp.write(".pomsy-update-unlocked/update.tar", "half a download");
  temp.write(".pomsy-update-file", "not a folder");
  temp.write("other/x", "");
  auto removed = update::removeLeftovers(temp / "app");
  // Folders are listed in no fixed order, so the result is sorted before it is compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{ended.path, temp / ".pomsy-update-unlocked"}));
  EXPECT_TRUE(fs::exists(held.path));
  EXPECT_TRUE(fs::exists(temp / ".pomsy-update-file"));
  EXPECT_TRUE(fs::exists(temp / "other/x"));
}

TEST(InstallPieces, ThePlanReadsBackAndNamesOnlyItsOwnFolder) {
  test::TempFolder temp;
  update::WorkFolder work{temp / ".pomsy-update-x"};
  auto hold = update::WorkHold::create(work);
  // The quote in an argument and the optional unit are the parts most easily lost in writing, so
  // each field is compared after reading back.
  update::SwapPlan plan{temp / "app", work.unpacked() / "app", "1.3", "1.2", 4242,
                        {{"--headless", "it's"}, "pomsy-ferrow.service", true}};
  update::writePlan(work, plan);
  auto read = update::readPlan(work);
  EXPECT_EQ(read.app, plan.app);
  EXPECT_EQ(read.newBundle, plan.newBundle);
  EXPECT_EQ(read.version, "1.3");
  EXPECT_EQ(read.previousVersion, "1.2");
  EXPECT_EQ(read.waitFor, 4242);
  EXPECT_EQ(read.launch.arguments, plan.launch.arguments);
  EXPECT_EQ(read.launch.unit, plan.launch.unit);
  EXPECT_TRUE(read.launch.service);
  // Writing accepts a new bundle outside the work folder, but reading refuses it. The check sits
  // on the reading side, where a plan is about to be acted on.
  plan.newBundle = temp / "elsewhere";
  update::writePlan(work, plan);
  EXPECT_THROW(update::readPlan(work), std::runtime_error);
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

// For a program in bin/ the install's folder is the one above, so b/bin/pomsy-ferrow belongs to b.
// Elsewhere it is the program's own folder, as in a build tree. The folder is worked out from the
// path, so the program needn't exist.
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

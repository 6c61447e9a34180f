// The quen-phone command, run as a process against a real receiver on 127.0.0.1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "phone/phone_client.hpp"

// Drives the command from outside and checks it from both ends. phone() spawns one process per
// call and hands back its exit status and captured output, so a test's steps share nothing but the
// state file on disk and what the desktop holds. The fixture gives each test its own desktop,
// three files to back up and scratch folders. Tests pair first, because the later commands read
// the pairing from the state file, then compare the printed text with loadState(), the desktop's
// folders and its recorded events.
extern char** environ;

namespace quen::phone {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::TempFolder;
using test::TestDesktop;

struct Outcome {
  // Stays -1 when the process could not be started or did not exit normally, which no expected
  // exit status in these tests equals.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs quen-phone with the arguments; `env` entries ("NAME=value") are added to the
// environment. Standard input is empty.
Outcome phone(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // Output goes to files rather than pipes, so a command that prints a lot cannot stall on a full
  // pipe while the parent is still waiting for it to end.
  TempFolder io;
  auto outFile = io / "out", errFile = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // By convention argv[0] is the program's own path, so the caller's arguments start at argv[1].
  std::vector<std::string> argStrings = {QUEN_PHONE_PATH};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argStrings, so that vector must be complete before this loop and
  // stay untouched until the spawn. envp depends on envStrings in the same way.
  for (auto& a : argStrings) argv.push_back(a.data());
  // Both arrays must end in a null pointer, since posix_spawn is given no length.
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  // The whole inherited environment is copied because posix_spawn gives the child exactly the list
  // it is passed, not additions to the parent's.
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome run;
  // posix_spawn returns an error number instead of setting errno, and zero means the child was
  // created. Only then is there a pid to wait for.
  if (posix_spawn(&pid, QUEN_PHONE_PATH, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS is meaningful only after a normal exit. A child killed by a signal is reported
    // as -1, so a crash cannot pass for one of the command's own exit codes.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto text = [](const fs::path& f) {
    Bytes b = test::readFile(f);
    return std::string(b.begin(), b.end());
  };
  run.out = text(outFile);
  run.err = text(errFile);
  return run;
}

// Failure text for the assertions: the exit status on its own line, then standard output followed
// by standard error.
std::string describe(const Outcome& r) { return "exit " + std::to_string(r.status) + "\n" + r.out + r.err; }

class QuenPhoneCommand : public ::testing::Test {
 protected:
  // Three files at three depths, which is where the counts of 3 in the tests come from. Members
  // are initialised before this body runs, so big is already filled although it is declared last.
  QuenPhoneCommand() {
    test::writeFile(photos / "a.jpg", test::tinyJpeg());
    test::writeFile(photos / "sub" / "b.bin", big);
    test::writeFile(photos / "sub" / "deeper" / "c.txt", asBytes("cee"));
  }
  // Where the command puts its state when XDG_DATA_HOME is home and no --state is given.
  std::string state() const { return (home / "quen-phone" / "state.json").string(); }

  TestDesktop desktop;
  TempFolder home;    // XDG_DATA_HOME
  TempFolder photos;  // what the phone backs up
  TempFolder out;
  // 1.5 MiB of random bytes, kept so that tests can compare what was stored or fetched with what
  // was sent.
  Bytes big = randomBytes(1536 * 1024);
};

TEST_F(QuenPhoneCommand, PairsBacksUpAsksFetchesReportsAndUnpairs) {
  const std::string device = "CLI phone";
  // The one call that relies on the default state location. Later calls do not get XDG_DATA_HOME,
  // so they must name the same file with --state.
  Outcome r = phone({"pair", pairingPayload(desktop.beginPairing()), "--name", device}, {"XDG_DATA_HOME=" + home.path().string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("Paired with Test desk"));
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0) << "the default state file";
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = phone({"backup", photos.path().string(), "--state", state()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("stored  sub/b.bin -> "));
  EXPECT_THAT(r.out, HasSubstr("3 stored, 0 already there, 0 failed"));
  PhoneState saved = loadState(state());
  ASSERT_EQ(saved.receipts.size(), 3u);
  // Receipts are keyed by the full local path, while the path inside each one is relative to the
  // device's folder on the desktop. The later fetch and thumbs calls use that second path.
  const BackedUpFile b = saved.receipts.at((photos / "sub" / "b.bin").string());
  const BackedUpFile a = saved.receipts.at((photos / "a.jpg").string());
  // Filed by date, not by the local sub-folder.
  EXPECT_EQ(b.path.find("sub/"), std::string::npos) << b.path;
  EXPECT_EQ(test::readFile(desktop.deviceFolder(device) / b.path), big);

  r = phone({"backup", photos.path().string(), "--state", state(), "--address", desktop.address()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("0 stored, 3 already there, 0 failed"));

  r = phone({"check", "--state", state()});
  EXPECT_EQ(r.status, 0) << describe(r);
  // One line per backed-up file, so three newlines.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("present  " + (photos / "a.jpg").string()));

  r = phone({"catalog", "--state", state()});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("device: " + device + " (3 files)"));
  EXPECT_THAT(r.out, HasSubstr(b.path));

  auto fetched = out / "b.bin";
  r = phone({"fetch", b.path, "-o", fetched.string(), "--state", state()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(test::readFile(fetched), big);

  r = phone({"thumbs", a.path, "-o", (out / "thumbs").string(), "--state", state()});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Thumbnails land in one flat folder: slashes in the desktop path become underscores and .jpg is
  // appended, so x/y.jpg would give x_y.jpg.jpg.
  std::string flat = a.path;
  std::replace(flat.begin(), flat.end(), '/', '_');
  Bytes preview = test::readFile(out / "thumbs" / (flat + ".jpg"));
  ASSERT_GE(preview.size(), 2u);
  // FF D8 is the marker that starts every JPEG stream.
  EXPECT_EQ(preview[0], 0xff);
  EXPECT_EQ(preview[1], 0xd8);

  r = phone({"info", "--photos", "5", "--run", "1/2", "--run-bytes", "10/20", "--state", state()});
  ASSERT_EQ(r.status, 0) << describe(r);
  // The receiver runs apart from the command, so its event is waited for rather than expected to
  // be there once the process ends. The arguments 1/2 and 10/20 must arrive as the run's first
  // four values.
  EXPECT_TRUE(desktop.waitFor([](const LinkReceiver::Event& e) {
    auto* i = std::get_if<LinkReceiver::Info>(&e);
    return i && i->info.photos == 5 && i->info.run == LinkBackupRun{1, 2, 10, 20, std::nullopt};
  }));

  // A stored file damaged on the desktop: verify says so and fails.
  test::writeFile(desktop.deviceFolder(device) / b.path, randomBytes(big.size()));
  // The replacement has the same length as the original, so the size alone cannot reveal the
  // damage. One bad file makes the exit status 1, yet the intact one is still reported as ok.
  r = phone({"verify", "--state", state()});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("damaged  " + (photos / "sub" / "b.bin").string()));
  EXPECT_THAT(r.out, HasSubstr("ok  " + (photos / "a.jpg").string()));

  r = phone({"unpair", "--state", state()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(desktop.phones().empty());
  PhoneState after = loadState(state());
  EXPECT_FALSE(after.home.has_value());
  // Unpairing forgets the desktop but keeps the phone's own identity, which must equal the one
  // saved before.
  EXPECT_EQ(after.identity.storedForm(), saved.identity.storedForm());
}

TEST_F(QuenPhoneCommand, BackingUpAgainReadsOnlyChangedFilesAndSeveralConnectionsSendEachFileOnce) {
  auto file = (home / "state.json").string();
  Outcome r = phone({"pair", pairingPayload(desktop.beginPairing()), "--state", file, "--name", "Multi"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Nine files of 5000 to 5008 bytes, which with the fixture's three make the 12 expected below.
  for (int i = 0; i < 9; ++i) test::writeFile(photos / "many" / ("m" + std::to_string(i) + ".bin"), randomBytes(5000 + i));

  r = phone({"backup", photos.path().string(), "--state", file, "--connections", "3"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("12 stored, 0 already there, 0 failed (12 read to take their fingerprint)"));
  PhoneState saved = loadState(file);
  EXPECT_EQ(saved.receipts.size(), 12u);
  ASSERT_EQ(saved.fingerprints.size(), 12u);
  const auto& known = saved.fingerprints.at((photos / "sub" / "b.bin").string());
  EXPECT_EQ(known.sha256, sha256Hex(big));
  EXPECT_EQ(known.stamp, fileStamp(photos / "sub" / "b.bin"));
  // Each file arrived once, over three conversations.
  std::size_t storedFiles = 0;
  // Paths containing /.quen are left out, so that only the backed-up files are counted.
  for (const auto& entry : fs::recursive_directory_iterator(desktop.deviceFolder("Multi")))
    if (entry.is_regular_file() && entry.path().string().find("/.quen") == std::string::npos) ++storedFiles;
  EXPECT_EQ(storedFiles, 12u);
  // One conversation for pairing plus three for the backup. Waiting for all four to end first
  // means the copy of the events taken next already holds every connection to be counted.
  EXPECT_TRUE(desktop.waitForCount([](const LinkReceiver::Event& e) { return std::holds_alternative<LinkReceiver::Disconnected>(e); }, 1 + 3));
  auto events = desktop.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return std::holds_alternative<LinkReceiver::Connected>(e); }),
            1 + 3);

  // Again: nothing is read, and the state file, which would not change, is not written again.
  // Then one file grows and another vanishes: only the grown one is read, and the vanished one's
  // fingerprint is forgotten.
  const FileStamp stateBefore = fileStamp(file);
  r = phone({"backup", photos.path().string(), "--state", file});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("0 stored, 12 already there, 0 failed (0 read to take their fingerprint)"));
  EXPECT_EQ(fileStamp(file), stateBefore);
  test::writeFile(photos / "sub" / "deeper" / "c.txt", asBytes("cee, longer"));
  fs::remove(photos / "many" / "m0.bin");
  r = phone({"backup", photos.path().string(), "--state", file, "--connections", "2"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Of the 12 files one was removed, leaving 11: the grown c.txt is read and stored, and the other
  // 10 are recognised without being read.
  EXPECT_THAT(r.out, HasSubstr("1 stored, 10 already there, 0 failed (1 read to take their fingerprint)"));
  saved = loadState(file);
  EXPECT_EQ(saved.fingerprints.size(), 11u);
  EXPECT_EQ(saved.fingerprints.count((photos / "many" / "m0.bin").string()), 0u);
}

// A paced phone sends no faster than its rate (loosely: only a lower bound on the time, which a
// busy machine can only make longer).
TEST_F(QuenPhoneCommand, APacedBackupTakesAtLeastItsSizeOverItsRate) {
  auto file = (home / "state.json").string();
  Outcome r = phone({"pair", pairingPayload(desktop.beginPairing()), "--state", file, "--name", "Paced"});
  ASSERT_EQ(r.status, 0) << describe(r);
  TempFolder slow;
  const Bytes data = randomBytes(3 * 1024 * 1024);
  test::writeFile(slow / "video.mov", data);
  // A steady clock, so that an adjustment of the system time cannot distort the measured span. The
  // span also includes starting the process, which can only lengthen it.
  auto started = std::chrono::steady_clock::now();
  r = phone({"backup", slow.path().string(), "--state", file, "--rate", "1.5MiB"});
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("1 stored, 0 already there, 0 failed"));
  // 3 MiB / 1.5 MiB/s = 2 s, and the bound sits half a second lower to leave room for how the
  // pacing starts and ends.
  EXPECT_GE(seconds, 1.5) << "3 MiB at 1.5 MiB/s take about 2 s";
}

TEST_F(QuenPhoneCommand, ForeignReceiptSignaturesFailTheBackup) {
  LinkPairingCode code = desktop.beginPairing();
  // Swaps the signing key in the code for that of an unrelated identity. Pairing still succeeds,
  // so the mismatch shows only when the desktop's receipts are checked: each of the three files
  // then fails and no receipt is saved.
  code.sk = LinkIdentity::generate().signingPublic();
  auto file = (home / "state.json").string();
  Outcome r = phone({"pair", pairingPayload(code), "--state", file});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = phone({"backup", photos.path().string(), "--state", file, "--sent-after"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("failed  a.jpg: The desktop's receipt doesn't check"));
  EXPECT_THAT(r.out, HasSubstr("0 stored, 0 already there, 3 failed"));
  EXPECT_TRUE(loadState(file).receipts.empty());
}

TEST_F(QuenPhoneCommand, BadInputAndFailuresExitNonZeroAndLoseNothing) {
  auto file = home / "state.json";
  // Kept because the pairing below uses it up, and the "used code" case needs a code in that
  // condition.
  const std::string usedCode = pairingPayload(desktop.beginPairing());
  Outcome r = phone({"pair", usedCode, "--state", file.string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = phone({"hello", "--state", file.string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_THAT(r.out, HasSubstr("welcome name=Test desk id=" + desktop.identity().id() + " version=9.8.7 laptop=false"));
  // Taken after the successful pair and hello, so any later difference must come from one of the
  // failing commands.
  Bytes before = test::readFile(file);
  test::writeFile(out / "exists", asBytes("keep me"));
  // Names a file that is never created. The cases using it run as a phone without a pairing, and
  // the last check makes sure they leave no state file behind.
  auto unpaired = (home / "none.json").string();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // In these cases 2 goes with input or local conditions the command refuses, 3 with a desktop
  // that cannot be reached, hangs up or lacks the file, and 4 with a state file that cannot be
  // used. The last case passes the plain text file as state, and its message need only contain
  // that file's name.
  const std::vector<Case> cases = {
      {"no command", {"--state", file.string()}, 2, "no command given"},
      {"unknown option", {"check", "--bogus", "--state", file.string()}, 2, "unknown option --bogus"},
      {"option of another command", {"check", "--sent-after", "--state", file.string()}, 2, "check does not take"},
      {"no connections", {"backup", photos.path().string(), "--connections", "0", "--state", file.string()}, 2,
       "--connections needs a number from 1 to 64"},
      {"no rate", {"backup", photos.path().string(), "--rate", "0", "--state", file.string()}, 2,
       "--rate needs a positive number of bytes per second"},
      {"rate in an unknown unit", {"backup", photos.path().string(), "--rate", "40MiBs", "--state", file.string()}, 2,
       "--rate needs a positive number of bytes per second"},
      {"rate without a number", {"backup", photos.path().string(), "--rate", "MiB", "--state", file.string()}, 2,
       "--rate needs a positive number of bytes per second"},
      {"bad payload", {"pair", "quen://pair?d=nonsense", "--state", file.string()}, 2, "isn't a pairing code"},
      {"bad address", {"check", "--address", "nowhere", "--state", file.string()}, 2, "isn't an address"},
      {"not paired", {"catalog", "--state", unpaired}, 2, "isn't paired"},
      {"unrecorded path", {"verify", "no/such.jpg", "--state", file.string()}, 2, "No backed-up file is recorded as"},
      {"fetch over a file", {"fetch", "x.jpg", "-o", (out / "exists").string(), "--state", file.string()}, 2,
       "exists already"},
      {"nobody listening", {"catalog", "--address", "127.0.0.1:1", "--state", file.string()}, 3,
       "Couldn't reach the desktop"},
      // A new phone with a code that was used: the desktop drops it during the handshake.
      {"used code", {"hello", "--proof-from", usedCode, "--state", unpaired}, 3, "closed the connection"},
      {"missing on the desktop", {"fetch", "none.jpg", "-o", (out / "new").string(), "--state", file.string()}, 3,
       "The desktop has no such file."},
      {"broken state", {"catalog", "--state", (out / "exists").string()}, 4, "exists"},
  };
  for (const auto& c : cases) {
    Outcome run = phone(c.args);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, with c.what telling
    // which one it was.
    EXPECT_EQ(run.status, c.status) << c.what << ": " << describe(run);
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.what;
  }
  // Checked once after all the cases: the pairing state is unchanged byte for byte, the existing
  // target was not overwritten, and the failed fetch left no file.
  EXPECT_EQ(test::readFile(file), before);
  EXPECT_EQ(test::readFile(out / "exists"), toBytes("keep me"));
  EXPECT_FALSE(fs::exists(out / "new"));
  EXPECT_FALSE(fs::exists(unpaired));
}

}  // namespace
}  // namespace quen::phone

// Placing, finding, verifying and listing files in a device folder; the index file; failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "storage/backup_writer.hpp"
#include "storage/file_ops.hpp"
#include "storage/leftovers.hpp"
#include "storage/placement.hpp"
#include "storage_support.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
using test::leftovers;
using test::readText;
using test::sha256Text;
using test::TempDir;
using test::writeText;
using Failure = BackupWriter::Failure;
using Placed = BackupWriter::Placed;

constexpr double kMay2024 = 1715774400.0;  // 15 May 2024, 12:00 UTC: May in every time zone

class Writer : public ::testing::Test {
 protected:
  // A received file, where the receiver keeps them: .quen/incoming-N in the device folder.
  fs::path incoming(std::string_view content) {
    auto file = writer.deviceFolder / ".quen" / ("incoming-" + std::to_string(++counter_));
    writeText(file, content);
    return file;
  }
  Placed placeText(std::string_view content, std::string_view name = "IMG.jpg",
                   std::optional<std::string_view> folder = std::nullopt) {
    std::string sha = sha256Text(content);
    return writer.place(incoming(content), name, kMay2024, folder, sha, true);
  }
  std::string may() const { return datedFolder(kMay2024); }

  TempDir root;
  BackupWriter writer{root.path(), "Work iPhone"};

 private:
  int counter_ = 0;
};

TEST_F(Writer, CheckWritableCreatesTheHiddenFolderAndLeavesNoCheckFile) {
  writer.checkWritable();
  EXPECT_TRUE(fs::is_directory(writer.deviceFolder / ".quen"));
  // Only the clean-up's list of what it must keep (empty in a new folder).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(writer.deviceFolder / ".quen")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kept-names"});
  EXPECT_EQ(readText(writer.deviceFolder / ".quen/kept-names"), "pomsy-kept-names 1\n");
}

// Photos are private: every folder the writer makes is the user's alone; the backup folder the
// user chose keeps its own mode.
TEST_F(Writer, FoldersItMakesAreForTheUserAloneAndTheChosenFolderKeepsItsMode) {
  ::umask(022);
  fs::permissions(root.path(), fs::perms(0755));
  writer.checkWritable();
  const Placed placed = placeText("photo", "IMG.jpg", "Trips/Day 1");
  auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); };
  EXPECT_EQ(mode(root.path()), 0755);
  for (const fs::path& made : {root.path() / "Pomsy", writer.deviceFolder, writer.deviceFolder / ".quen",
                               writer.deviceFolder / "Trips", writer.deviceFolder / "Trips/Day 1"})
    EXPECT_EQ(mode(made), 0700) << made;
  placeText("dated photo");
  EXPECT_EQ(mode(writer.deviceFolder / "2024"), 0700);
  EXPECT_EQ(mode(writer.deviceFolder / may()), 0700);
  // Folders that are there already keep their mode.
  fs::permissions(writer.deviceFolder / "Trips", fs::perms(0750));
  placeText("another", "IMG.jpg", "Trips/Day 2");
  EXPECT_EQ(mode(writer.deviceFolder / "Trips"), 0750);
  EXPECT_EQ(mode(writer.deviceFolder / "Trips/Day 2"), 0700);
  EXPECT_EQ(readText(writer.deviceFolder / placed.path), "photo");
}

TEST_F(Writer, CheckWritableFailsWhenTheFolderCannotBeCreated) {
  writeText(root.path() / "Pomsy", "a file where the device root should be");
  try {
    writer.checkWritable();
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::notReachable());
  }
}

TEST_F(Writer, CheckWritableOnAReadOnlyVolumeIsNotReachable) {
  // Root ignores permission bits, so a read-only mount stands for a read-only volume.
  test::TmpfsMount readOnly(root.path() / "ro", "size=64k", true);
  if (!readOnly.ok()) GTEST_SKIP() << readOnly.reason();
  BackupWriter onReadOnly(root.path() / "ro", "Work iPhone");
  EXPECT_THROW(onReadOnly.checkWritable(), Failure);
  try {
    onReadOnly.checkWritable();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), Failure::Kind::notReachable);
  }
}

TEST_F(Writer, SameNameDifferentContentGetsANumberAndTheSameFileAgainIsFound) {
  const Placed first = placeText("first photo");
  EXPECT_EQ(first, (Placed{may() + "/IMG.jpg", 11, sha256Text("first photo")}));
  const Placed second = placeText("other photo");
  EXPECT_EQ(second.path, may() + "/IMG (2).jpg");

  // The first file again: found where it is, nothing copied, the received file left to the caller.
  auto again = incoming("first photo");
  const Placed repeat = writer.place(again, "IMG.jpg", kMay2024, std::nullopt, sha256Text("first photo"), true);
  EXPECT_EQ(repeat, first);
  EXPECT_TRUE(fs::exists(again));
  EXPECT_FALSE(fs::exists(writer.deviceFolder / may() / "IMG (3).jpg"));
  EXPECT_EQ(readText(writer.deviceFolder / may() / "IMG.jpg"), "first photo");
  EXPECT_EQ(readText(writer.deviceFolder / may() / "IMG (2).jpg"), "other photo");
}

TEST_F(Writer, NamesWithoutExtensionGetTheNumberAtTheEnd) {
  placeText("a", "notes");
  EXPECT_EQ(placeText("b", "notes").path, may() + "/notes (2)");
  placeText("a", ".profile");
  EXPECT_EQ(placeText("b", ".profile").path, may() + "/.profile (2)");
}

TEST_F(Writer, FolderIsCleanedAndStaysInsideTheDeviceFolder) {
  EXPECT_EQ(placeText("x", "a.jpg", "../../etc").path, "etc/a.jpg");
  EXPECT_TRUE(fs::exists(writer.deviceFolder / "etc" / "a.jpg"));
  EXPECT_EQ(placeText("y", "b.jpg", "./../.").path, may() + "/b.jpg");
  const std::string sha = sha256Text("z");
  EXPECT_EQ(writer.place(incoming("z"), "c.jpg", std::nullopt, std::nullopt, sha, true).path, "Unknown date/c.jpg");
}

TEST_F(Writer, MoveConsumesTheFileCopyKeepsIt) {
  auto moved = incoming("moved");
  writer.place(moved, "m.jpg", kMay2024, std::nullopt, sha256Text("moved"), true);
  EXPECT_FALSE(fs::exists(moved));

  auto copied = incoming("copied");
  writer.place(copied, "c.jpg", kMay2024, std::nullopt, sha256Text("copied"), false);
  EXPECT_EQ(readText(copied), "copied");
  EXPECT_EQ(readText(writer.deviceFolder / may() / "c.jpg"), "copied");
  EXPECT_TRUE(leftovers(writer.deviceFolder).size() == 1);  // only the caller's own incoming file
}

TEST_F(Writer, ComputesTheFingerprintWhenNoneIsGivenAndDatesTheFile) {
  const double date = kMay2024 + 0.5;
  const Placed placed = writer.place(incoming("data"), "d.jpg", date, std::nullopt, std::nullopt, true);
  EXPECT_EQ(placed.sha256, sha256Text("data"));
  struct stat st;
  ASSERT_EQ(::stat((writer.deviceFolder / placed.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(kMay2024));
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000L);
}

TEST_F(Writer, HashingErrorOfTheSourceIsThrownUnchanged) {
  EXPECT_THROW(writer.place(root.path() / "missing", "x.jpg", kMay2024, std::nullopt, std::nullopt, true),
               fs::filesystem_error);
}

TEST_F(Writer, EmptyFilesArePlaced) {
  const Placed placed = placeText("", "empty.txt");
  EXPECT_EQ(placed.bytes, 0);
  EXPECT_EQ(fs::file_size(writer.deviceFolder / placed.path), 0u);
}

TEST_F(Writer, WrongFingerprintIsDamagedAndLeavesNothingBehind) {
  for (bool move : {true, false}) {
    auto source = incoming("content");
    try {
      writer.place(source, "IMG.jpg", kMay2024, std::nullopt, sha256Text("other"), move);
      FAIL() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f, Failure::damaged("IMG.jpg"));
      EXPECT_STREQ(f.what(), "damaged(\"IMG.jpg\")");
    }
    EXPECT_FALSE(fs::exists(writer.deviceFolder / may() / "IMG.jpg"));
    // Checked before anything was moved: the received file stays for its caller to remove.
    EXPECT_TRUE(fs::exists(source)) << "move " << move;
    fs::remove(source);
    EXPECT_TRUE(leftovers(writer.deviceFolder).empty());
  }
}

TEST_F(Writer, FileHashedByTheCallerIsStillCheckedWhenItIsCopied) {
  // Moved by a rename, the caller's file is the placed file: its fingerprint is taken as given.
  const Placed placed = writer.place(incoming("hashed"), "h.jpg", kMay2024, std::nullopt, sha256Text("hashed"), true, true);
  EXPECT_EQ(readText(writer.deviceFolder / placed.path), "hashed");
  // From another file system it is a copy, which is checked like any other.
  test::TmpfsMount other(root.path() / "other", "size=256k");
  if (!other.ok()) GTEST_SKIP() << other.reason();
  writeText(root.path() / "other" / "received", "content");
  EXPECT_THROW(writer.place(root.path() / "other" / "received", "c.jpg", kMay2024, std::nullopt, sha256Text("else"),
                            true, true),
               Failure);
  EXPECT_FALSE(fs::exists(writer.deviceFolder / may() / "c.jpg"));
}

TEST_F(Writer, UnwritableFolderIsNotReachable) {
  fs::create_directories(writer.deviceFolder);
  writeText(writer.deviceFolder / "2024", "a file where the year folder should be");
  try {
    placeText("x");
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::notReachable());
  }
}

TEST_F(Writer, DiskFullWhilePlacingIsDiskFullAndLeavesNothingBehind) {
  test::TmpfsMount small(root.path() / "small", "size=256k");
  if (!small.ok()) GTEST_SKIP() << small.reason();
  BackupWriter full(root.path() / "small", "Work iPhone");
  // The received file lives on another volume, so placing it copies it.
  TempDir elsewhere;
  const std::string content(1 << 20, 'x');
  writeText(elsewhere.path() / "big", content);
  try {
    full.place(elsewhere.path() / "big", "big.mov", kMay2024, std::nullopt, sha256Text(content), true);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::diskFull());
  }
  EXPECT_TRUE(fs::exists(elsewhere.path() / "big"));
  EXPECT_FALSE(fs::exists(full.deviceFolder / may() / "big.mov"));
  EXPECT_TRUE(leftovers(full.deviceFolder).empty());
}

TEST_F(Writer, HostileNamesAreStoredNeverRefused) {
  const std::string cjk = "\u5199";
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* what;
    std::string name;  // as the phone offers it
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"100 CJK characters", repeat(cjk, 100) + ".JPG", std::nullopt},
      {"10,000 characters", repeat("a", 10'000) + ".mov", std::nullopt},
      {"245 bytes", repeat("p", 241) + ".jpg", std::nullopt},
      {"255 bytes", repeat("q", 251) + ".jpg", std::nullopt},
      {"a folder wish holding NUL", "nul.jpg", std::string("Trip\0s", 6)},
      {"a 10,000-character folder wish", "deep.jpg", repeat("f", 10'000)},
      {"a folder wish of 2,000 pieces", "many.jpg", repeat("ab/", 2000)},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = sanitizedName(c.name, "file");  // what the receiver passes
    const std::optional<std::string> folder = cleanFolder(c.folder);
    std::optional<std::string_view> wish;
    if (folder) wish = *folder;
    // Two different files under the same name: both are stored, the second with a number.
    for (int copy = 1; copy <= 2; ++copy) {
      const std::string content = "content " + std::to_string(++seed);
      const Placed placed = writer.place(incoming(content), name, kMay2024, wish, sha256Text(content), true);
      EXPECT_EQ(readText(writer.deviceFolder / placed.path), content);
      const std::string stored = fs::path(placed.path).filename().string();
      EXPECT_LE(stored.size(), maxCandidateBytes);
      EXPECT_EQ(stored, candidateName(name, copy));
      EXPECT_EQ(fs::path(c.name).extension(), fs::path(stored).extension());
    }
  }
  EXPECT_EQ(leftovers(writer.deviceFolder).size(), 0u);
}

TEST_F(Writer, CandidateNamesAreBoundedAndRunningOutIsATypedFailure) {
  const auto dir = writer.deviceFolder / "full";
  for (int i = 1; i <= maxCandidates; ++i) writeText(dir / candidateName("n.jpg", i), "other " + std::to_string(i));
  auto source = incoming("new");
  try {
    writer.place(source, "n.jpg", std::nullopt, "full", sha256Text("new"), true);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::noFreeName("n.jpg"));
    EXPECT_STREQ(f.what(), "noFreeName(\"n.jpg\")");
  }
  EXPECT_EQ(readText(source), "new");  // untouched: nothing was installed
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(Writer, ContentIsCheckedBeforeTheFinalName) {
  // Watch the dated folder: a file that does not match its fingerprint must never appear under
  // a final name, not even for a moment.
  fs::create_directories(writer.deviceFolder / may());
  test::FolderWatch watch(writer.deviceFolder / may());
  for (bool move : {true, false}) {
    auto source = incoming("content");
    EXPECT_THROW(writer.place(source, "IMG.jpg", kMay2024, std::nullopt, sha256Text("other"), move), Failure);
    fs::remove(source);
  }
  const auto seen = watch.names();
  EXPECT_FALSE(seen.empty()) << "the watch saw nothing at all";
  for (const auto& name : seen) EXPECT_EQ(name, ".IMG.jpg.quen-part");
  EXPECT_TRUE(leftovers(writer.deviceFolder).empty());

  // A good file takes its final name in one rename, from its part file.
  placeText("good");
  EXPECT_EQ(watch.names().back(), "IMG.jpg");
}

// The receiver opens a file's folder ahead, while the file is still being flushed. The file goes
// where place() would put it; a folder removed in between stores nothing and the file stays.
TEST_F(Writer, AFolderOpenedAheadTakesTheFileOrStoresNothingWhenItIsGone) {
  auto ahead = writer.openDestination(kMay2024, std::nullopt);
  EXPECT_TRUE(fs::is_directory(writer.deviceFolder / may()));  // made when missing
  auto source = incoming("ahead");
  Placed placed = writer.placeInto(std::move(ahead), source, "IMG.jpg", kMay2024, sha256Text("ahead"), true);
  EXPECT_EQ(placed, (Placed{may() + "/IMG.jpg", 5, sha256Text("ahead")}));
  EXPECT_EQ(readText(writer.deviceFolder / placed.path), "ahead");
  EXPECT_FALSE(fs::exists(source));

  auto wished = writer.openDestination(kMay2024, "Trips/Summer");
  EXPECT_TRUE(fs::is_directory(writer.deviceFolder / "Trips/Summer"));
  auto gone = incoming("gone");
  fs::remove_all(writer.deviceFolder / "Trips");
  EXPECT_THROW(writer.placeInto(std::move(wished), gone, "IMG.jpg", kMay2024, sha256Text("gone"), true), Failure);
  EXPECT_EQ(readText(gone), "gone");
  EXPECT_FALSE(fs::exists(writer.deviceFolder / "Trips"));
}

TEST_F(Writer, TwoWritersRacingForOneNameBothSucceed) {
  // Writers of two conversations place different files under the same name at the same moment,
  // on a file system that renames without replacing and on ones that only link or only create.
  for (auto way : {storage::PlacementWay::renameNoReplace, storage::PlacementWay::linkAndUnlink,
                   storage::PlacementWay::claim}) {
    SCOPED_TRACE(static_cast<int>(way));
    storage::forcePlacementWay(way);
    const std::string phone = "Phone " + std::to_string(static_cast<int>(way));
    constexpr int threads = 8, rounds = 25;
    std::vector<std::thread> workers;
    std::vector<std::vector<std::pair<std::string, Placed>>> placed(threads);  // content, placement
    std::vector<std::string> failures;
    std::mutex lock;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        BackupWriter own(root.path(), phone);
        for (int r = 0; r < rounds; ++r) {
          const std::string content = "photo " + std::to_string(t) + "/" + std::to_string(r);
          auto file = own.deviceFolder / ".quen" / ("incoming-" + std::to_string(t) + "-" + std::to_string(r));
          writeText(file, content);
          try {
            placed[t].emplace_back(content, own.place(file, "IMG.jpg", kMay2024, std::nullopt, sha256Text(content), true));
          } catch (const std::exception& e) {
            std::lock_guard hold(lock);
            failures.push_back(e.what());
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    storage::forcePlacementWay(std::nullopt);
    EXPECT_TRUE(failures.empty()) << failures.front();
    const auto device = BackupWriter(root.path(), phone).deviceFolder;
    std::set<std::string> paths;
    for (const auto& own : placed) {
      for (const auto& [content, where] : own) {
        paths.insert(where.path);
        EXPECT_EQ(readText(device / where.path), content);
      }
    }
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(threads * rounds));
    EXPECT_TRUE(leftovers(device).empty());
  }
}

TEST_F(Writer, TheSameFileRacedInByManyWritersIsSafeForEach) {
  constexpr int threads = 8;
  std::vector<std::thread> workers;
  std::vector<Placed> placed(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      BackupWriter own(root.path(), "Work iPhone");
      auto file = own.deviceFolder / ".quen" / ("incoming-" + std::to_string(t));
      writeText(file, "the one photo");
      placed[t] = own.place(file, "IMG.jpg", kMay2024, std::nullopt, sha256Text("the one photo"), true);
    });
  }
  for (auto& w : workers) w.join();
  // Each receipt names a file with that content (a writer that found the name being installed by
  // another one moves on rather than wait, so the photo may be stored more than once).
  for (const auto& p : placed) EXPECT_EQ(readText(writer.deviceFolder / p.path), "the one photo") << p.path;
  // A writer that found the photo already stored left its received file to its caller.
  for (int t = 0; t < threads; ++t) fs::remove(writer.deviceFolder / ".quen" / ("incoming-" + std::to_string(t)));
  EXPECT_TRUE(leftovers(writer.deviceFolder).empty());
}

// A phone's wish for a name the desktop keeps for itself: the file is stored under a name of its
// own ("-" for the leading "."), the result names it, and the same file offered again is found
// there.
TEST_F(Writer, NamesTheDesktopKeepsForItselfAreNeverGivenToAPhonesFile) {
  writer.checkWritable();
  struct Case {
    std::string_view name;
    std::optional<std::string_view> folder;
    std::string path;
  };
  const Case cases[] = {
      {"incoming-0000", ".quen", "-quen/incoming-0000"},
      {"index.json", ".quen", "-quen/index.json"},
      {"fingerprints", ".QUEN.", "-QUEN./fingerprints"},  // one folder on FAT, exFAT or NTFS
      {"a.jpg", ".quen/thumbs", "-quen/thumbs/a.jpg"},
      {".IMG_0001.JPG.quen-part", "sub", "sub/-IMG_0001.JPG.quen-part"},
      {".IMG.JPG.QUEN-PART", "sub", "sub/-IMG.JPG.QUEN-PART"},
      {".x.quen-part", std::nullopt, may() + "/-x.quen-part"},
      {".quen", "sub/.quen", "sub/.quen/.quen"},  // only the device folder's own is kept apart
      {"..quen-part", "sub", "sub/..quen-part"},  // the part file of no name
  };
  for (const auto& c : cases) {
    const std::string content = "phone file " + std::string(c.name) + std::string(c.folder.value_or(""));
    const Placed placed = placeText(content, c.name, c.folder);
    EXPECT_EQ(placed.path, c.path) << c.name;
    EXPECT_EQ(readText(writer.deviceFolder / c.path), content) << c.path;
    EXPECT_EQ(writer.findPlaced(c.name, kMay2024, c.folder, sha256Text(content), static_cast<std::int64_t>(content.size())),
              placed)
        << c.name;
  }
  // The desktop's own files in .quen are as they were.
  EXPECT_FALSE(fs::exists(writer.deviceFolder / ".quen/index.json"));
  EXPECT_FALSE(fs::exists(writer.deviceFolder / ".quen/fingerprints"));
}

// What a crash left is removed when a device folder is first checked; nothing else ever is.
class Leftovers : public Writer {
 protected:
  void clean() {
    storage::Fd device = storage::openDeviceFolder(writer.deviceFolder, false);
    storage::removeLeftovers(device.get());
  }
  void writeAll(const std::vector<fs::path>& files) {
    for (const auto& f : files) writeText(f, "content");
  }
  static std::string uuidName(int n) { return "incoming-0C3B2E1A-0000-4000-8000-00000000000" + std::to_string(n); }
};

TEST_F(Leftovers, FilesOfTheDesktopsFormsFromBeforeAreKeptForGoodAndLaterOnesRemoved) {
  const auto dev = writer.deviceFolder;
  writer.checkWritable();
  fs::remove(dev / ".quen/kept-names");  // a device folder as an earlier version left it
  // An earlier version stored and receipted these phone files (or crashed leaving them).
  const std::vector<fs::path> before = {
      dev / ".quen" / uuidName(1),
      dev / may() / ".IMG.jpg.quen-part",
      dev / "sub/.IMG_0001.JPG.quen-part",
  };
  writeAll(before);
  clean();
  for (const auto& f : before) EXPECT_TRUE(fs::exists(f)) << f;

  // From now on: what has the desktop's exact forms is its own leftover, unless listed.
  TempDir outside;
  const std::vector<fs::path> leftover = {
      dev / ".quen" / uuidName(2),
      dev / may() / ".b.jpg.quen-part",
      dev / "Trips/Day 1/.a b.HEIC.quen-part",
      dev / ".hidden folder/.x.quen-part",
  };
  const std::vector<fs::path> kept = {
      dev / ".quen/incoming-0000",            // not a file the desktop names
      dev / ".quen/incoming-0c3b2e1a-0000-4000-8000-000000000001",  // lower case: not its form
      dev / ".quen/incoming-",
      dev / may() / "IMG.jpg.quen-part",      // not hidden: a user's file
      dev / may() / ".IMG.jpg.quen-partial",  // another name
      dev / may() / ".x.QUEN-PART",           // another case
      dev / ".quen/index.json",
      dev / ".quen/index.json.part",
      dev / ".quen/thumbs/.x.quen-part",      // the hidden folder is not walked
      dev / ".quen/thumbs" / uuidName(3),
      outside.path() / ".planted.quen-part",  // reached only through a link
      outside.path() / uuidName(4),
  };
  writeAll(leftover);
  writeAll(kept);
  fs::create_directory_symlink(outside.path(), dev / "Linked");
  fs::create_directory(dev / ".quen" / uuidName(5));  // only files are removed
  for (int restart = 0; restart < 2; ++restart) {
    clean();
    for (const auto& f : leftover) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
    for (const auto& f : before) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::is_directory(dev / ".quen" / uuidName(5)));
  }
}

// A conversation does not wait for the first clean-up of a process: its check leaves it for
// later, and the first file received into the folder comes after it, so no file of this process is
// ever taken for a leftover.
TEST_F(Leftovers, ACleanUpLeftForLaterStillComesBeforeTheFirstReceivedFile) {
  const auto dev = writer.deviceFolder;
  fs::create_directories(dev / ".quen");
  clean();  // an earlier run's list: from now on, what has the desktop's forms is a leftover
  const std::vector<fs::path> leftover = {dev / ".quen" / uuidName(1), dev / may() / ".b.jpg.quen-part"};
  struct Case {
    const char* what;
    bool removeFirst;  // removeLeftovers() is asked for before the file is made
  };
  for (const Case& c : {Case{"made first", false}, Case{"removal asked for first", true}}) {
    SCOPED_TRACE(c.what);
    // Another name for the same folder: this process has not cleaned it up under that one yet.
    const fs::path alias = root.path() / (c.removeFirst ? "alias 2" : "alias 1");
    fs::create_directory_symlink(root.path(), alias);
    writeAll(leftover);
    const BackupWriter checked =
        BackupWriter::writableFor(alias, "Work iPhone", std::nullopt, BackupWriter::Leftovers::removeBeforeFirstFile);
    for (const auto& f : leftover) EXPECT_TRUE(fs::exists(f)) << "removed by the check: " << f;
    if (c.removeFirst) checked.removeLeftovers();
    const std::string name = uuidName(c.removeFirst ? 3 : 2);
    storage::Fd received = checked.createIncoming(name);
    for (const auto& f : leftover) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(dev / ".quen" / name));
    checked.removeLeftovers();  // done for this process: the file being received stays
    EXPECT_TRUE(fs::exists(dev / ".quen" / name));
  }
}

TEST_F(Leftovers, AListThatCannotBeReadMeansNothingIsRemoved) {
  const auto dev = writer.deviceFolder;
  writer.checkWritable();
  const fs::path left = dev / may() / ".IMG.jpg.quen-part";
  for (std::string_view damaged : {"", "pomsy-kept-names 2\n", "pomsy-kept-names 1\ncut short", "pomsy-kept-names 1\n/abs\n"}) {
    writeText(dev / ".quen/kept-names", damaged);
    writeText(left, "content");
    clean();
    EXPECT_TRUE(fs::exists(left)) << damaged;
    // Listed now, so kept from here on.
    EXPECT_EQ(readText(dev / ".quen/kept-names"), "pomsy-kept-names 1\n" + may() + "/.IMG.jpg.quen-part\n");
    clean();
    EXPECT_TRUE(fs::exists(left)) << damaged;
  }
}

TEST_F(Leftovers, OnlyTheFirstCheckOfAFolderInAProcessCleans) {
  const auto dev = writer.deviceFolder;
  writer.checkWritable();
  // A later check (another conversation) leaves a file being received alone.
  writeText(dev / ".quen" / uuidName(1), "receiving");
  BackupWriter(root.path(), "Work iPhone").checkWritable();
  writer.checkWritable();
  EXPECT_TRUE(fs::exists(dev / ".quen" / uuidName(1)));
}

TEST(MissingBackupFolder, IsNeverCreatedAndWritingFailsAsNotReachable) {
  TempDir temp;
  const fs::path drive = temp.path() / "USB";  // not mounted: the folder is not there
  BackupWriter writer(drive / "Photos", "Work iPhone");
  TempDir elsewhere;
  writeText(elsewhere.path() / "received", "data");
  EXPECT_THROW(writer.checkWritable(), Failure);
  try {
    writer.place(elsewhere.path() / "received", "a.jpg", kMay2024, std::nullopt, sha256Text("data"), true);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f, Failure::notReachable());
  }
  EXPECT_THROW(writer.createIncoming("incoming-1"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(drive));
  EXPECT_EQ(readText(elsewhere.path() / "received"), "data");

  // The drive is back: the same writer works, and creates only what lies below the folder.
  fs::create_directories(drive / "Photos");
  writer.checkWritable();
  EXPECT_EQ(writer.place(elsewhere.path() / "received", "a.jpg", kMay2024, std::nullopt, sha256Text("data"), true).path,
            datedFolder(kMay2024) + "/a.jpg");
}

TEST(FinalName, NeverReplacesAnExistingFileWhicheverWayItIsGiven) {
  for (auto way : {storage::PlacementWay::renameNoReplace, storage::PlacementWay::linkAndUnlink,
                   storage::PlacementWay::claim}) {
    SCOPED_TRACE(static_cast<int>(way));
    storage::forcePlacementWay(way);
    TempDir dir;
    fs::create_directories(dir.path() / ".quen");
    writeText(dir.path() / "part", "new");
    writeText(dir.path() / "target", "placed earlier");
    storage::Fd folder = storage::openFolder(dir.path());
    storage::Fd quen = storage::openFolder(dir.path() / ".quen");
    const storage::ClaimRecordPlace record{quen.get(), "target"};
    EXPECT_FALSE(storage::placeWithoutReplacing(folder.get(), "part", folder.get(), "target", 3, record));
    EXPECT_EQ(readText(dir.path() / "target"), "placed earlier");
    EXPECT_TRUE(storage::placeWithoutReplacing(folder.get(), "part", folder.get(), "free", 3, {quen.get(), "free"}));
    EXPECT_EQ(readText(dir.path() / "free"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "part"));
    for (const auto& entry : fs::directory_iterator(dir.path() / ".quen"))  // only the claims' key
      EXPECT_EQ(entry.path().filename(), "claim-key");
  }
  storage::forcePlacementWay(std::nullopt);
}

TEST_F(Writer, AClaimLeftByACrashIsRemovedAtTheNextStartAndNothingElse) {
  // A file system without RENAME_NOREPLACE and hard links: placements claim their final names.
  storage::forcePlacementWay(storage::PlacementWay::claim);
  const Placed placed = placeText("placed through a claim", "kept.jpg");
  storage::forcePlacementWay(std::nullopt);
  EXPECT_EQ(readText(writer.deviceFolder / placed.path), "placed through a claim");
  EXPECT_TRUE(leftovers(writer.deviceFolder).empty());

  // What crashes of earlier runs left between a claim and the rename over it, and files that only
  // look like claims.
  const auto dev = writer.deviceFolder;
  storage::Fd quen = storage::openFolder(dev / ".quen");
  const std::string earlier = "0C3B2E1A-0000-4000-8000-0000000000EA";
  auto claim = [&](std::string_view token, std::string_view sealedFor) {
    return storage::claimContentFor(quen.get(), token, "0C3B2E1A-0000-4000-8000-000000000001", sealedFor);
  };
  const std::string in = may() + "/";
  writeText(dev / may() / "claimed.jpg", claim(earlier, in + "claimed.jpg"));
  writeText(dev / "Trips/deep/claimed.jpg", claim(earlier, "Trips/deep/claimed.jpg"));
  writeText(dev / may() / "moved.jpg", claim(earlier, in + "claimed.jpg"));  // sealed for another name
  std::string tampered = claim(earlier, in + "tampered.jpg");
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == '0' ? '1' : '0';
  writeText(dev / may() / "tampered.jpg", tampered);
  writeText(dev / may() / "photo.jpg", std::string(claim(earlier, in + "x").size(), 'p'));  // a claim's size only

  BackupWriter(root.path(), "Work iPhone").checkWritable();  // the next start's first check
  EXPECT_FALSE(fs::exists(dev / may() / "claimed.jpg"));
  EXPECT_FALSE(fs::exists(dev / "Trips/deep/claimed.jpg"));
  for (auto kept : {"moved.jpg", "tampered.jpg", "photo.jpg", "kept.jpg"})
    EXPECT_TRUE(fs::exists(dev / may() / kept)) << kept;
}

TEST(PulledDrive, TheMountPointUnderneathIsNeverWrittenAndTheDriveIsUsedAgainOnceBack) {
  TempDir temp;
  const fs::path drive = temp.path() / "drive";
  fs::create_directories(drive);
  BackupWriter writer(drive, "Work iPhone");
  {
    test::TmpfsMount mounted(drive, "size=1m");
    if (!mounted.ok()) GTEST_SKIP() << mounted.reason();
    writer.checkWritable();
    writeText(writer.deviceFolder / ".quen/incoming-1", "data");
    writer.place(writer.deviceFolder / ".quen/incoming-1", "a.jpg", kMay2024, std::nullopt, sha256Text("data"), true);
  }
  // The drive is gone; its mount point is a plain, empty folder of the disk underneath.
  TempDir elsewhere;
  writeText(elsewhere.path() / "received", "data 2");
  try {
    writer.checkWritable();
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.trouble(), Failure::Trouble::gone);
  }
  try {
    writer.place(elsewhere.path() / "received", "b.jpg", kMay2024, std::nullopt, sha256Text("data 2"), true);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.trouble(), Failure::Trouble::gone);
  }
  EXPECT_THROW(writer.createIncoming("incoming-2"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(drive));
  // Another drive (or the same one) mounted there is used again.
  test::TmpfsMount back(drive, "size=1m");
  ASSERT_TRUE(back.ok()) << back.reason();
  writer.checkWritable();
  EXPECT_EQ(writer.place(elsewhere.path() / "received", "b.jpg", kMay2024, std::nullopt, sha256Text("data 2"), true).path,
            datedFolder(kMay2024) + "/b.jpg");
}

TEST_F(Writer, FindPlacedLooksAtTheCandidateNamesOnly) {
  placeText("one");
  placeText("two");
  EXPECT_EQ(writer.findPlaced("IMG.jpg", kMay2024, std::nullopt, sha256Text("two"), 3),
            (Placed{may() + "/IMG (2).jpg", 3, sha256Text("two")}));
  EXPECT_FALSE(writer.findPlaced("IMG.jpg", kMay2024, std::nullopt, sha256Text("two"), 4));  // size differs
  EXPECT_FALSE(writer.findPlaced("IMG.jpg", kMay2024, std::nullopt, sha256Text("new"), 3));
  EXPECT_FALSE(writer.findPlaced("IMG.jpg", std::nullopt, std::nullopt, sha256Text("one"), 3));  // other folder

  // A gap in the numbering ends the search.
  fs::remove(writer.deviceFolder / may() / "IMG.jpg");
  EXPECT_FALSE(writer.findPlaced("IMG.jpg", kMay2024, std::nullopt, sha256Text("two"), 3));
}

TEST_F(Writer, FindPlacedStopsAfterFiftyNames) {
  const auto dir = writer.deviceFolder / "f";
  for (int i = 1; i <= 50; ++i) writeText(dir / candidateName("n.jpg", i), "filler " + std::to_string(i));
  writeText(dir / "n (51).jpg", "wanted");
  EXPECT_FALSE(writer.findPlaced("n.jpg", std::nullopt, "f", sha256Text("wanted"), 6));
  const std::string fiftieth = "filler 50";
  EXPECT_EQ(writer.findPlaced("n.jpg", std::nullopt, "f", sha256Text(fiftieth), 9)->path, "f/n (50).jpg");
}

TEST_F(Writer, ResolveKeepsPathsInsideTheDeviceFolder) {
  for (const char* bad : {"a//b", "/a", "a/", "..", ".", "", "a/../b", "../Other/x", "a/./b", "a\\b", "..\\x"})
    EXPECT_FALSE(writer.resolve(bad)) << bad;
  EXPECT_FALSE(writer.resolve(std::string_view("a\0b", 3)));
  EXPECT_EQ(writer.resolve("2024/05-May/IMG.jpg"), writer.deviceFolder / "2024/05-May/IMG.jpg");
  EXPECT_EQ(writer.resolve("..."), writer.deviceFolder / "...");
}

TEST_F(Writer, VerifyTellsOkDamagedAndMissing) {
  const Placed placed = placeText("stored");
  EXPECT_EQ(writer.verify(placed), "ok");
  EXPECT_EQ(writer.verify({placed.path, placed.bytes + 1, placed.sha256}), "damaged");
  EXPECT_EQ(writer.verify({"../" + placed.path, placed.bytes, placed.sha256}), "missing");
  EXPECT_EQ(writer.verify({placed.path, placed.bytes, ""}), "damaged");

  writeText(writer.deviceFolder / placed.path, "STORED");  // same size, other content
  EXPECT_EQ(writer.verify(placed), "damaged");
  fs::remove(writer.deviceFolder / placed.path);
  EXPECT_EQ(writer.verify(placed), "missing");
}

// "check" and "verify" of a whole library: the answers for many files at once are those of the
// single-file questions, in order, whichever of the threads read a file.
TEST_F(Writer, ManyFilesAtOnceAnswerAsOneAtATime) {
  std::vector<LinkFileRef> refs;
  for (int i = 0; i < 300; ++i) {
    const Placed placed = placeText("photo " + std::to_string(i), "IMG_" + std::to_string(i) + ".jpg");
    refs.push_back({placed.path, placed.bytes, placed.sha256});
  }
  const std::string sha = refs[0].sha256.value();
  writeText(writer.deviceFolder / refs[7].path, "PHOTO 7");  // same size, other content
  fs::remove(writer.deviceFolder / refs[8].path);
  writeText(root.path() / "outside.jpg", "photo 0");
  fs::create_symlink(root.path() / "outside.jpg", writer.deviceFolder / "link.jpg");
  fs::create_directories(writer.deviceFolder / "folder.jpg");
  const std::vector<LinkFileRef> odd{
      {refs[0].path, refs[0].size + 1, sha},  // wrong size
      {refs[0].path, refs[0].size, std::nullopt},  // no fingerprint
      {"../" + refs[0].path, refs[0].size, sha},
      {"link.jpg", 7, sha},
      {"folder.jpg", 0, sha},
      {"", 0, sha},
  };
  refs.insert(refs.begin() + 100, odd.begin(), odd.end());

  const auto present = writer.present(refs);
  const auto results = writer.verifyAll(refs);
  ASSERT_EQ(present.size(), refs.size());
  ASSERT_EQ(results.size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(refs[i].path);
    EXPECT_EQ(present[i], writer.storedSize(refs[i].path) == refs[i].size);
    EXPECT_EQ(results[i], writer.verify({refs[i].path, refs[i].size, refs[i].sha256.value_or("")}));
  }
  EXPECT_EQ(results[0], "ok");
  EXPECT_EQ(results[7], "damaged");
  EXPECT_EQ(results[8], "missing");
  EXPECT_TRUE(present[7]);
  EXPECT_FALSE(present[8]);
  EXPECT_EQ((std::vector<std::string>(results.begin() + 100, results.begin() + 106)),
            (std::vector<std::string>{"damaged", "damaged", "missing", "missing", "missing", "missing"}));
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 298);

  // No device folder: nothing is stored.
  BackupWriter other(root.path(), "Other iPhone");
  EXPECT_EQ(other.present(refs), std::vector<bool>(refs.size(), false));
  EXPECT_EQ(other.verifyAll(refs), std::vector<std::string>(refs.size(), "missing"));
  EXPECT_TRUE(writer.verifyAll({}).empty());
}

TEST_F(Writer, IndexIsStoredAsSentAndReplacedWholly) {
  writer.checkWritable();
  const BackupWriter::Index first = {{"A1", {1.5, {{"2024/05-May/a.jpg", 3, sha256Text("abc")}}}}};
  const BackupWriter::Index second = {{"B2", {1700000000, {}}}, {"A1", {2, {{"x", 0, "e3"}, {"y", 7, "f"}}}}};
  writer.saveIndex(first);
  EXPECT_EQ(readText(writer.deviceFolder / ".quen/index.json"),
            R"({"A1":{"modified":1.5,"files":[{"path":"2024/05-May/a.jpg","bytes":3,"sha256":")" +
                sha256Text("abc") + R"("}]}})");
  writer.saveIndex(second);
  EXPECT_EQ(writer.readIndex(), second);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(writer.deviceFolder / ".quen")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"index.json", "kept-names"}));
}

TEST_F(Writer, IndexThatCannotBeReadIsEmpty) {
  EXPECT_TRUE(writer.readIndex().empty());  // missing
  const char* broken[] = {"{not json", "[]", R"({"A":{"modified":1}})", R"({"A":{"modified":"x","files":[]}})",
                          R"({"A":{"modified":1,"files":[{"path":"p","bytes":1.5,"sha256":"s"}]}})"};
  for (const char* text : broken) {
    writeText(writer.deviceFolder / ".quen/index.json", text);
    EXPECT_TRUE(writer.readIndex().empty()) << text;
  }
  // Unknown keys are ignored.
  writeText(writer.deviceFolder / ".quen/index.json", R"({"A":{"modified":1,"files":[],"extra":true}})");
  EXPECT_EQ(writer.readIndex().at("A"), (BackupWriter::Entry{1, {}}));
}

// A phone's index has an entry per photo: it is read without looking each name up among the
// others, with the same result as the record's own decoding.
TEST(DecodeIndex, ReadsWhatTheRecordsDecodingReads) {
  const std::string texts[] = {
      R"({})",
      R"({"B":{"modified":2,"files":[]},"A":{"modified":1.5,"files":[{"path":"p","bytes":3,"sha256":"s"}],"x":1}})",
      R"({"caf\u00e9 \"1\"":{"modified":1,"files":[]},"\ud83d\ude00":{"modified":2,"files":[]}})",
      R"({"A":{"modified":1,"files":[]},"A":{"modified":2,"files":[]}})",  // the last of a repeated name
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BackupWriter::decodeIndex(asBytes(text)), json::decode<BackupWriter::Index>(asBytes(text)));
  }
  for (const char* broken : {"", "{not json", "[]", R"({"A":{"modified":1}})", R"({"A":[]})", "{\"A\":1} x"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(BackupWriter::decodeIndex(asBytes(broken)), JsonDecodeError);
  }
  EXPECT_THROW(BackupWriter::decodeIndex(asBytes(std::string(100, '[') + std::string(100, ']'))), JsonDecodeError);

  BackupWriter::Index large;
  for (int i = 0; i < 20000; ++i)
    large["asset-" + std::to_string(i)] = {static_cast<double>(i), {{"2024/05-May/IMG_" + std::to_string(i), i, "s"}}};
  const Bytes text = json::encode(large);
  EXPECT_EQ(BackupWriter::decodeIndex(text), large);
  EXPECT_EQ(json::decode<BackupWriter::Index>(text), large);
}

TEST_F(Writer, FailedIndexWriteKeepsTheOldIndex) {
  writer.checkWritable();
  const BackupWriter::Index old = {{"A", {1, {}}}};
  writer.saveIndex(old);
  fs::create_directory(writer.deviceFolder / ".quen/index.json.part");  // the new index cannot be written
  EXPECT_THROW(writer.saveIndex({{"B", {2, {}}}}), fs::filesystem_error);
  EXPECT_EQ(writer.readIndex(), old);
  // Without the folder: an index that cannot be encoded fails before anything is touched.
  fs::remove(writer.deviceFolder / ".quen/index.json.part");
  EXPECT_THROW(writer.saveIndex({{"C", {std::nan(""), {}}}}), JsonEncodeError);
  EXPECT_EQ(writer.readIndex(), old);
  EXPECT_TRUE(leftovers(writer.deviceFolder).empty());
}

TEST_F(Writer, CatalogListsStoredFilesOnly) {
  writer.checkWritable();
  placeText("photo", "IMG.jpg");
  writeText(writer.deviceFolder / "Trips/empty.txt", "");
  writeText(writer.deviceFolder / "Trips/.hidden.jpg", "h");
  writeText(writer.deviceFolder / "Trips/.IMG.jpg.quen-part", "p");
  writeText(writer.deviceFolder / ".quen/thumbs/abc.jpg", "t");
  writeText(writer.deviceFolder / ".quen/incoming-1", "i");
  fs::create_symlink(root.path(), writer.deviceFolder / "link");

  auto files = writer.catalog();
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.p < b.p; });
  EXPECT_EQ(files[0].p, may() + "/IMG.jpg");
  EXPECT_EQ(files[0].s, 5);
  EXPECT_EQ(files[0].m, kMay2024);
  EXPECT_EQ(files[1].p, "Trips/empty.txt");
  EXPECT_EQ(files[1].s, 0);
}

// The "catalog" reply is encoded as the folder is walked: the same text as the whole record
// encoded at once.
TEST_F(Writer, CatalogTextIsTheWholeRecordEncoded) {
  for (int i = 0; i < 70; ++i) placeText("photo " + std::to_string(i), "IMG_" + std::to_string(i) + ".jpg");
  placeText("quoted", "say \"cheese\" \\ \u00e9t\u00e9 \U0001F600.jpg", "Trips/Caf\u00e9");
  writeText(writer.deviceFolder / "Trips/empty.txt", "");
  const std::vector<std::string> names{"Other \"phone\"", "Work iPhone"};
  LinkCatalog whole{names, "Work iPhone", writer.catalog()};
  ASSERT_EQ(whole.files.size(), 72u);
  EXPECT_EQ(catalogText(names, "Work iPhone", &writer), json::encode(whole));
  EXPECT_EQ(json::decode<LinkCatalog>(catalogText(names, "Work iPhone", &writer)), whole);
  // No such device: the devices and the name asked about, no files.
  EXPECT_EQ(catalogText(names, "Gone", nullptr), json::encode(LinkCatalog{names, "Gone", {}}));
  BackupWriter empty(root.path(), "Empty iPhone");
  EXPECT_EQ(catalogText({}, "Empty iPhone", &empty), json::encode(LinkCatalog{{}, "Empty iPhone", {}}));
  // A stored name that is not UTF-8 cannot be sent, as before.
  writeText(writer.deviceFolder / "Trips/bad\xff.jpg", "x");
  EXPECT_THROW(catalogText(names, "Work iPhone", &writer), JsonEncodeError);
}

TEST(FailureFor, MapsFileSystemErrors) {
  using std::errc;
  auto fsError = [](int e) { return fs::filesystem_error("op", std::error_code(e, std::generic_category())); };
  struct Case {
    std::exception_ptr error;
    Failure expected;
  };
  auto nested = [](std::exception_ptr cause) {
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      try {
        std::throw_with_nested(std::runtime_error("could not write"));
      } catch (...) {
        return std::current_exception();
      }
    }
  };
  const Case cases[] = {
      {std::make_exception_ptr(Failure::damaged("a.jpg")), Failure::damaged("a.jpg")},
      {std::make_exception_ptr(fsError(ENOSPC)), Failure::diskFull()},
      {std::make_exception_ptr(std::system_error(ENOSPC, std::system_category())), Failure::diskFull()},
      {nested(std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category()))), Failure::diskFull()},
      {nested(std::make_exception_ptr(fsError(EACCES))), Failure::notReachable()},
      {std::make_exception_ptr(fsError(EACCES)), Failure::notReachable()},
      {std::make_exception_ptr(fsError(EROFS)), Failure::notReachable()},
      {std::make_exception_ptr(std::runtime_error("other")), Failure::notReachable()},
      {std::make_exception_ptr(42), Failure::notReachable()},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupWriter::failureFor(c.error), c.expected) << c.expected.what();
  EXPECT_EQ(BackupWriter::failureFor(std::make_error_code(errc::no_space_on_device)), Failure::diskFull());
  EXPECT_EQ(BackupWriter::failureFor(std::make_error_code(errc::io_error)), Failure::notReachable());
  EXPECT_STREQ(Failure::notReachable().what(), "notReachable");
  EXPECT_STREQ(Failure::diskFull().what(), "diskFull");

  // Why the folder cannot be written, as the user is told it.
  using T = Failure::Trouble;
  const std::pair<int, T> troubles[] = {{EROFS, T::readOnly},       {EACCES, T::noPermission},
                                        {EPERM, T::noPermission},   {ENOENT, T::gone},
                                        {ENODEV, T::gone},          {ENOTCONN, T::gone},
                                        {EIO, T::diskError},        {EINVAL, T::refusedOperation},
                                        {EOPNOTSUPP, T::refusedOperation}, {ELOOP, T::unknown}};
  for (auto [error, trouble] : troubles) {
    EXPECT_EQ(BackupWriter::failureFor(fsError(error)).trouble(), trouble) << error;
    EXPECT_EQ(BackupWriter::failureFor(nested(std::make_exception_ptr(fsError(error)))).trouble(), trouble) << error;
  }
}

TEST(Sha256OfFile, HashesInPiecesAndThrowsOpenErrors) {
  TempDir dir;
  writeText(dir.path() / "abc", "abc");
  EXPECT_EQ(sha256OfFile(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(5 * (1 << 19) + 7, '\0');  // 2.5 MiB and a bit: several pieces
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  writeText(dir.path() / "big", big);
  EXPECT_EQ(sha256OfFile(dir.path() / "big"), sha256Text(big));
  try {
    sha256OfFile(dir.path() / "missing");
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace quen

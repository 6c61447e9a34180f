// The duplicate check: a file with the offered size and fingerprint anywhere in the device folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "storage/backup_writer.hpp"
#include "storage_support.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
using test::sha256Text;
using test::TempDir;
using test::writeText;
using Placed = BackupWriter::Placed;

class FindExisting : public ::testing::Test {
 protected:
  void store(const std::string& relative, std::string_view content) { writeText(writer.deviceFolder / relative, content); }
  std::optional<Placed> find(std::string_view content) {
    return writer.findExisting(sha256Text(content), static_cast<std::int64_t>(content.size()));
  }

  TempDir root;
  BackupWriter writer{root.path(), "Work iPhone"};
};

TEST_F(FindExisting, FindsAFileAnywhereUnderAnotherName) {
  store("2023/11-November/IMG_4410.MOV", "video data");
  EXPECT_EQ(find("video data"), (Placed{"2023/11-November/IMG_4410.MOV", 10, sha256Text("video data")}));
  EXPECT_FALSE(find("other data"));
}

TEST_F(FindExisting, EmptyFilesAreNeverMatched) {
  store("empty.txt", "");
  EXPECT_FALSE(find(""));
}

TEST_F(FindExisting, HiddenFilesAndTheHiddenFolderAreIgnored) {
  store(".quen/incoming-1", "same bytes");
  store(".quen/thumbs/x.jpg", "same bytes");
  store("2024/.hidden", "same bytes");
  store(".Trash/a.jpg", "same bytes");
  store("2024/.a.jpg.quen-part", "same bytes");
  fs::create_directories(writer.deviceFolder / "links");
  writeText(root.path() / "outside.jpg", "same bytes");
  fs::create_symlink(root.path() / "outside.jpg", writer.deviceFolder / "links/a.jpg");
  fs::create_directory_symlink(root.path(), writer.deviceFolder / "links/dir");
  EXPECT_FALSE(find("same bytes"));
}

TEST_F(FindExisting, OnlyTheMatchingFileOfTheSameSizeAndBothFingerprintsAreKept) {
  store("a.bin", "content A");  // walked first
  store("b.bin", "content B");
  EXPECT_EQ(find("content B")->path, "b.bin");
  EXPECT_EQ(writer.contents->cachedHash(writer.deviceFolder / "a.bin"), sha256Text("content A"));
  EXPECT_EQ(writer.contents->cachedHash(writer.deviceFolder / "b.bin"), sha256Text("content B"));
  EXPECT_EQ(find("content A")->path, "a.bin");
}

TEST_F(FindExisting, FileRemovedAfterTheWalkIsSkipped) {
  store("a.bin", "gone soon");
  store("b.bin", "gone soon");
  EXPECT_FALSE(find("other size"));  // builds the index, hashes nothing
  fs::remove(writer.deviceFolder / "a.bin");
  EXPECT_EQ(find("gone soon")->path, "b.bin");
}

TEST_F(FindExisting, FileRemovedAfterItsFingerprintWasCachedIsNotReported) {
  store("a.bin", "precious");
  ASSERT_EQ(find("precious")->path, "a.bin");  // fingerprint now cached
  fs::remove(writer.deviceFolder / "a.bin");
  EXPECT_FALSE(find("precious"));
  store("a.bin", "precious!");  // same name, other size
  EXPECT_FALSE(find("precious"));
}

TEST_F(FindExisting, FilePlacedByTheSameWriterIsFoundWithoutANewWalk) {
  store("old.jpg", "old");
  EXPECT_FALSE(find("new photo"));  // the first lookup walks the folder

  const std::string sha = sha256Text("new photo");
  writeText(writer.deviceFolder / ".quen/incoming-1", "new photo");
  const Placed placed = writer.place(writer.deviceFolder / ".quen/incoming-1", "IMG.jpg", std::nullopt, std::nullopt, sha, true);
  EXPECT_EQ(find("new photo"), placed);

  // A file that appears on disk by other means is not seen: the index is not walked again.
  store("later.jpg", "later file");
  EXPECT_FALSE(find("later file"));
  // A new writer walks again.
  BackupWriter next(root.path(), "Work iPhone");
  EXPECT_EQ(next.findExisting(sha256Text("later file"), 10)->path, "later.jpg");
}

TEST_F(FindExisting, CopiesOfTheWriterShareOneIndexAcrossThreads) {
  for (int i = 0; i < 200; ++i) store("f/" + std::to_string(i) + ".bin", "file number " + std::to_string(1000 + i));
  std::vector<std::optional<Placed>> found(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t, copy = writer] {
      found[t] = copy.findExisting(sha256Text("file number " + std::to_string(1000 + 50 * t)), 16);
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(found[t]->path, "f/" + std::to_string(50 * t) + ".bin");
}

// An offer is answered on the connection's own thread when the remembered fingerprints and the
// folder's index settle it; "surely new" must never be said of content a file may hold.
TEST_F(FindExisting, LookUpWithoutReadingIsSureOfANewFileOnlyWhenNoFileCanHoldIt) {
  auto lookUp = [&](std::string_view name, std::string_view content) {
    return writer.lookUpRemembered(name, std::nullopt, std::nullopt, sha256Text(content),
                                   static_cast<std::int64_t>(content.size()));
  };
  store("old/a.jpg", "walked, never hashed");
  EXPECT_FALSE(lookUp("new.jpg", "a brand new photo").surelyNew);  // the folder was never walked
  EXPECT_FALSE(find("a brand new photo"));                        // now it is

  writeText(writer.deviceFolder / ".quen/incoming-1", "placed photo");
  const Placed placed =
      writer.place(writer.deviceFolder / ".quen/incoming-1", "IMG.jpg", std::nullopt, std::nullopt, sha256Text("placed photo"), true);
  const std::string sub = fs::path(placed.path).parent_path().string();
  store(sub + "/copied.jpg", "copied in by hand");  // after the walk: neither indexed nor remembered

  struct Case {
    const char* name;
    const char* content;
    bool placed;
    bool surelyNew;
  };
  const std::vector<Case> cases{
      {"new.jpg", "a brand new photo", false, true},
      {"IMG.jpg", "placed photo", true, false},
      {"other.jpg", "placed photo", false, false},         // stored under another name
      {"IMG.jpg", "other content", false, true},           // the name is taken by other content
      {"new.jpg", "walked, never hashed", false, false},    // the same bytes, not hashed yet
      {"new.jpg", "WALKED, NEVER HASHED", false, false},    // the same size, not hashed yet
      {"copied.jpg", "copied in by hand", false, false},    // only reading it would tell
      {"copied.jpg", "COPIED IN BY HAND", false, false},  // the same size
      {"copied.jpg", "copied in by hand, longer", false, true},  // another size: it cannot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.content);
    const auto answer = lookUp(c.name, c.content);
    EXPECT_EQ(answer.placed.has_value(), c.placed);
    if (c.placed) {
      EXPECT_EQ(*answer.placed, placed);
    }
    EXPECT_EQ(answer.surelyNew, c.surelyNew);
    // Sure or not, the look-ups that read files agree.
    if (c.surelyNew) {
      EXPECT_FALSE(writer.findPlaced(c.name, std::nullopt, std::nullopt, sha256Text(c.content),
                                     static_cast<std::int64_t>(std::string_view(c.content).size())));
      EXPECT_FALSE(find(c.content));
    }
  }
}

// ---- fingerprints kept on disk for the next conversation --------------------------------------

class KeptFingerprints : public ::testing::Test {
 protected:
  // A file placed by a writer of an earlier conversation, whose fingerprints were then saved.
  Placed placeEarlier(std::string_view content) {
    BackupWriter earlier(root.path(), phone, key);
    earlier.checkWritable();
    writeText(earlier.deviceFolder / ".quen/incoming-1", content);
    Placed placed = earlier.place(earlier.deviceFolder / ".quen/incoming-1", "IMG.jpg", std::nullopt, std::nullopt,
                                  sha256Text(content), true);
    earlier.contents->save();
    return placed;
  }
  fs::path file(const Placed& placed) const { return device() / placed.path; }
  fs::path device() const { return BackupWriter(root.path(), phone).deviceFolder; }
  fs::path cacheFile() const { return device() / ".quen" / std::string(FolderContents::fingerprintFile); }

  TempDir root;
  std::string phone = "Work iPhone";  // a device folder of its own for each case of a table
  FingerprintKey key = FingerprintKey::fromBytes(Bytes(32, 7));
};

TEST_F(KeptFingerprints, ANewConversationKnowsTheFingerprintsWithoutReadingTheFiles) {
  const Placed placed = placeEarlier("kept photo");
  ASSERT_TRUE(fs::exists(cacheFile()));
  BackupWriter next(root.path(), "Work iPhone", key);
  EXPECT_EQ(next.contents->cachedHash(file(placed)), sha256Text("kept photo"));
  EXPECT_EQ(next.findPlaced("IMG.jpg", std::nullopt, std::nullopt, sha256Text("kept photo"), 10), placed);
  EXPECT_EQ(next.findExisting(sha256Text("kept photo"), 10), placed);
  // Saving leaves no temporary file behind.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(device() / ".quen")) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{std::string(FolderContents::fingerprintFile), "kept-names"}));
}

TEST_F(KeptFingerprints, AnyChangeToTheFileMeansANewHash) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string content;  // after the change
  };
  const std::vector<Case> cases{
      {"same size, other content", [](const fs::path& f) { writeText(f, "KEPT PHOTO"); }, "KEPT PHOTO"},
      {"another file renamed onto it",
       [](const fs::path& f) {
         writeText(f.parent_path() / "other", "other data");
         fs::rename(f.parent_path() / "other", f);
       },
       "other data"},
      {"modification time set back",
       [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1)); }, "kept photo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phone = c.what;
    const Placed placed = placeEarlier("kept photo");
    c.change(file(placed));
    BackupWriter next(root.path(), phone, key);
    EXPECT_EQ(next.contents->cachedHash(file(placed)), std::nullopt);  // the stale entry is ignored
    const bool same = c.content == "kept photo";
    EXPECT_EQ(next.findExisting(sha256Text("kept photo"), 10).has_value(), same);
    EXPECT_EQ(next.findExisting(sha256Text(c.content), 10)->path, placed.path);
  }
}

TEST_F(KeptFingerprints, ADamagedFingerprintFileIsIgnoredAsAWhole) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases{
      {"a digit of a fingerprint changed",
       [](std::string text) {
         auto at = text.find('\n') + 1;  // first digit of the first entry
         text[at] = text[at] == 'a' ? 'b' : 'a';
         return text;
       }},
      {"cut short", [](std::string text) { return text.substr(0, text.size() - 5); }},
      {"empty", [](std::string) { return std::string(); }},
      {"not a fingerprint file", [](std::string) { return std::string("{\"IMG.jpg\": \"abc\"}\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phone = c.what;
    const Placed placed = placeEarlier("kept photo");
    writeText(cacheFile(), c.damage(test::readText(cacheFile())));
    BackupWriter next(root.path(), phone, key);
    EXPECT_EQ(next.contents->cachedHash(file(placed)), std::nullopt);
    // The duplicate check still answers rightly, by hashing.
    EXPECT_EQ(next.findExisting(sha256Text("kept photo"), 10), placed);
    EXPECT_FALSE(next.findExisting(sha256Text("KEPT PHOTO"), 10));
  }
}

// Whoever can write the backup folder can rewrite the fingerprint file: an entry that claims other
// content for a file must never make the desktop answer "already there" for that content.
TEST_F(KeptFingerprints, AForgedFingerprintFileNeverMakesAFileAlreadyThere) {
  const std::string forged = sha256Text("FORGED 123");  // the same size as "kept photo"
  // The file as this desktop wrote it, with the placed file's entry claiming the forged content.
  auto forgedBody = [&](const std::string& text) {
    std::string body = text.substr(text.find('\n') + 1);
    EXPECT_EQ(body.substr(0, 64), sha256Text("kept photo"));
    return forged + body.substr(64);
  };
  auto signedWith = [&](const FingerprintKey& other) {
    return [&, other](const std::string& text) {
      const std::string body = forgedBody(text);
      auto entries = FolderContents::readFingerprintFile(asBytes(text), key);
      EXPECT_TRUE(entries);
      entries->front().sha256 = forged;
      return FolderContents::fingerprintFileText(*entries, other);
    };
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> forge;
  };
  const std::vector<Case> cases{
      {"an unkeyed checksum, as earlier versions wrote",
       [&](const std::string& text) {
         const std::string body = forgedBody(text);
         return "pomsy-fingerprints 1 " + sha256Text(body) + "\n" + body;
       }},
      {"the signature kept, the entry changed",
       [&](const std::string& text) { return text.substr(0, text.find('\n') + 1) + forgedBody(text); }},
      {"signed with another key", signedWith(FingerprintKey::fromBytes(Bytes(32, 8)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phone = c.what;
    const Placed placed = placeEarlier("kept photo");
    writeText(cacheFile(), c.forge(test::readText(cacheFile())));
    BackupWriter next(root.path(), phone, key);
    EXPECT_FALSE(next.lookUpRemembered("IMG.jpg", std::nullopt, std::nullopt, forged, 10).placed);
    EXPECT_FALSE(next.findPlaced("IMG.jpg", std::nullopt, std::nullopt, forged, 10));
    EXPECT_FALSE(next.findExisting(forged, 10));
    EXPECT_EQ(next.findExisting(sha256Text("kept photo"), 10), placed);  // read again
    // The next fingerprint saved writes the file anew, signed; the forged entry is gone.
    writeText(device() / ".quen/incoming-2", "new photo");
    next.place(device() / ".quen/incoming-2", "new.jpg", std::nullopt, std::nullopt, sha256Text("new photo"), true);
    next.contents->save();
    auto rebuilt = FolderContents::readFingerprintFile(asBytes(test::readText(cacheFile())), key);
    ASSERT_TRUE(rebuilt);
    for (const auto& entry : *rebuilt) EXPECT_NE(entry.sha256, forged);
    BackupWriter later(root.path(), phone, key);
    EXPECT_FALSE(later.findExisting(forged, 10));
  }
  // The same file under the right key is trusted (the cases above fail for the forgery alone).
  phone = "control";
  const Placed placed = placeEarlier("kept photo");
  BackupWriter next(root.path(), phone, key);
  EXPECT_EQ(next.contents->cachedHash(file(placed)), sha256Text("kept photo"));
  EXPECT_EQ(next.lookUpRemembered("IMG.jpg", std::nullopt, std::nullopt, sha256Text("kept photo"), 10).placed, placed);
}

TEST(FingerprintFile, ReadsBackWhatItWroteUnderTheSameKeyOnly) {
  const auto key = FingerprintKey::fromBytes(Bytes(32, 1));
  const std::vector<FolderContents::KeptEntry> entries = {
      {"2024/05-May/IMG 1.jpg", std::string(64, 'a'), 12, 10, 1'700'000'000'123'456'789, 1'700'000'001'000'000'000},
      {"b", std::string(64, '0'), 0, 0, -5, 0},
  };
  const std::string text = FolderContents::fingerprintFileText(entries, key);
  EXPECT_EQ(FolderContents::readFingerprintFile(asBytes(text), key), entries);
  EXPECT_FALSE(FolderContents::readFingerprintFile(asBytes(text), FingerprintKey::fromBytes(Bytes(32, 2))));
  // Paths that could not be read back are left out.
  auto withOdd = entries;
  withOdd.push_back({"line\nbreak", std::string(64, 'b'), 1, 1, 1, 1});
  withOdd.push_back({"/absolute", std::string(64, 'b'), 1, 1, 1, 1});
  withOdd.push_back({"", std::string(64, 'b'), 1, 1, 1, 1});
  EXPECT_EQ(FolderContents::fingerprintFileText(withOdd, key), text);
  EXPECT_THROW(FingerprintKey::fromBytes(Bytes(31, 1)), std::invalid_argument);
}

TEST_F(KeptFingerprints, TheLookupFromRememberedFingerprintsNeverReadsAFile) {
  const Placed placed = placeEarlier("kept photo");
  BackupWriter next(root.path(), phone, key);
  auto remembered = [&](std::string_view content) {
    return next.lookUpRemembered("IMG.jpg", std::nullopt, std::nullopt, sha256Text(content), 10).placed;
  };
  EXPECT_FALSE(remembered("kept photo"));  // the fingerprints kept on disk are not read by it
  EXPECT_EQ(next.findPlaced("IMG.jpg", std::nullopt, std::nullopt, sha256Text("kept photo"), 10), placed);
  EXPECT_EQ(remembered("kept photo"), placed);
  // Rewritten in place: this version's fingerprint is not known until the full lookup hashes it.
  writeText(file(placed), "KEPT PHOTO");
  EXPECT_FALSE(remembered("kept photo"));
  EXPECT_FALSE(remembered("KEPT PHOTO"));
  EXPECT_EQ(next.findPlaced("IMG.jpg", std::nullopt, std::nullopt, sha256Text("KEPT PHOTO"), 10)->path, placed.path);
  EXPECT_EQ(remembered("KEPT PHOTO")->path, placed.path);
}

TEST_F(KeptFingerprints, ConversationsOfOneFolderSavingInTurnKeepEachOthersFingerprints) {
  // Two conversations of the same phone at once: each walked the folder before the other placed
  // its file, so neither index knows the other's file.
  BackupWriter first(root.path(), phone, key), second(root.path(), phone, key);
  first.checkWritable();
  EXPECT_FALSE(first.findExisting(sha256Text("from the first"), 14));
  EXPECT_FALSE(second.findExisting(sha256Text("from the second"), 15));
  auto place = [](BackupWriter& writer, std::string_view content, const char* name) {
    writeText(writer.deviceFolder / ".quen" / (std::string("incoming-") + name), content);
    return writer.place(writer.deviceFolder / ".quen" / (std::string("incoming-") + name), name, std::nullopt,
                        std::nullopt, sha256Text(content), true);
  };
  const Placed a = place(first, "from the first", "A.jpg");
  const Placed b = place(second, "from the second", "B.jpg");
  // A file that was known once and is gone now is not kept.
  const Placed gone = place(first, "deleted later", "C.jpg");
  first.contents->save();
  fs::remove(file(gone));
  second.contents->save();
  first.contents->save();  // nothing new: the file stays as the second left it

  BackupWriter next(root.path(), phone, key);
  EXPECT_EQ(next.contents->cachedHash(file(a)), sha256Text("from the first"));
  EXPECT_EQ(next.contents->cachedHash(file(b)), sha256Text("from the second"));
  EXPECT_EQ(test::readText(cacheFile()).find("C.jpg"), std::string::npos);
}

// Photos of one camera often share a size: a lookup lists the files remembered with the offered
// fingerprint and those not hashed yet, never every file of that size.
TEST_F(KeptFingerprints, ALookupListsOnlyTheFilesThatMayMatch) {
  {
    BackupWriter earlier(root.path(), phone, key);
    earlier.checkWritable();
    for (int i = 0; i < 50; ++i) {
      const std::string content = "photo " + std::to_string(100 + i);
      writeText(earlier.deviceFolder / ".quen/incoming-1", content);
      earlier.place(earlier.deviceFolder / ".quen/incoming-1", "IMG_" + std::to_string(100 + i) + ".jpg",
                    std::nullopt, "f", sha256Text(content), true);
    }
    earlier.contents->save();
  }
  writeText(device() / "f/IMG_120.jpg", "PHOTO 120");  // changed since: hashed again when asked
  BackupWriter next(root.path(), phone, key);
  EXPECT_EQ(next.contents->candidatesFor(sha256Text("photo 110"), 9, device()),
            (std::vector<fs::path>{device() / "f/IMG_110.jpg", device() / "f/IMG_120.jpg"}));
  EXPECT_EQ(next.findExisting(sha256Text("photo 110"), 9)->path, "f/IMG_110.jpg");
  EXPECT_FALSE(next.findExisting(sha256Text("photo 120"), 9));
  EXPECT_EQ(next.findExisting(sha256Text("PHOTO 120"), 9)->path, "f/IMG_120.jpg");
  // Once hashed, the changed file is listed under its new fingerprint only.
  EXPECT_EQ(next.contents->candidatesFor(sha256Text("photo 110"), 9, device()),
            (std::vector<fs::path>{device() / "f/IMG_110.jpg"}));
  EXPECT_TRUE(next.contents->candidatesFor(sha256Text("photo 999"), 9, device()).empty());
}

TEST(ScanBySize, IndexesRegularVisibleFilesBySize) {
  TempDir dir;
  writeText(dir.path() / "a", "12");
  writeText(dir.path() / "sub/b", "34");
  writeText(dir.path() / "sub/c", "567");
  writeText(dir.path() / "sub/.d", "89");
  writeText(dir.path() / "e", "");
  auto index = FolderContents::scanBySize(dir.path());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index[2], (std::vector<fs::path>{dir.path() / "a", dir.path() / "sub/b"}));
  EXPECT_EQ(index[3], (std::vector<fs::path>{dir.path() / "sub/c"}));
  EXPECT_TRUE(FolderContents::scanBySize(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace quen

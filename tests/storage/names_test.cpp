// Names the phone sends, made safe for the disk; dated folders; candidate names; device folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "storage/backup_writer.hpp"
#include "storage_support.hpp"

namespace quen {
namespace {

using test::TempDir;

// The fields are plain C strings, so an embedded NUL would end the name early. Names with a NUL
// are tested through std::string with an explicit length, as in the folder table further down.
struct NameCase {
  const char* name;
  const char* expected;
};

TEST(SanitizedName, MakesOneSafePathComponent) {
  // The fallback "file" appears only when trimming leaves nothing, as with "..." or an empty name.
  // Replaced characters count as content, so a name made of forbidden ones stays a run of dashes.
  // "  IMG:01.jpg." loses its outer spaces and its last dot, and the colon becomes a dash.
  const NameCase cases[] = {
      {"  IMG:01.jpg.", "IMG-01.jpg"},
      {"...", "file"},
      {". . .", "file"},
      {"a/b", "a-b"},
      {"<>:\"/\\|?*", "---------"},  // forbidden characters only: a run of "-", not the fallback
      {"a\tb\nc\x7f", "a-b-c-"},     // control characters
      {"a\u200Bb\u202Eevil\uFEFF", "a-b-evil-"},  // format characters (zero-width space, bidi override, BOM)
      {"\u00A0\u3000name\u2003", "name"},         // Unicode space separators are trimmed
      {"\u00A0.\u00A0", "file"},
      {"name. . ", "name"},
      {".profile", ".profile"},  // leading dots stay
      {"", "file"},
      {"caf\u00E9 \u65E5\u672C.jpg", "caf\u00E9 \u65E5\u672C.jpg"},
      {" a b ", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizedName(c.name, "file"), c.expected) << "name: " << c.name;
}

TEST(SanitizedName, KeepsAnIllFormedByteAsReplacementCharacter) {
  // The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD, which takes three bytes, so a
  // repaired name can be longer than its input.
  EXPECT_EQ(sanitizedName("a\xff.jpg", "file"), "a\uFFFD.jpg");
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Uses sanitizedName as its own checker: a character cut in half would come back as U+FFFD and
// differ from the input. It therefore holds only for text that is already trimmed, free of
// replaced characters and short enough.
bool wellFormedUtf8(const std::string& text) { return sanitizedName(text, "x") == text || text.empty(); }

TEST(SanitizedName, LongNamesAreShortenedOnCharacterBoundariesKeepingTheExtension) {
  const std::string cjk = "\u5199";  // three bytes in UTF-8
  struct Case {
    const char* what;
    std::string name;
    std::string expected;
  };
  // The expected lengths follow from a limit of 237 bytes. With ".JPG" taking 4, 233 are left,
  // which hold 77 three-byte characters (231) but not 78 (234). In the row with the trailing dot
  // and space, the long extension is not kept, so the cut at 237 leaves 236 letters and a space,
  // and that space is trimmed as well.
  const Case cases[] = {
      {"100 CJK characters (300 bytes)", repeat(cjk, 100) + ".JPG", repeat(cjk, 77) + ".JPG"},
      {"10,000 characters", repeat("a", 10'000) + ".mov", repeat("a", 233) + ".mov"},
      {"250 bytes", repeat("n", 246) + ".jpg", repeat("n", 233) + ".jpg"},
      {"237 bytes: fits as it is", repeat("n", 233) + ".jpg", repeat("n", 233) + ".jpg"},
      {"no extension", repeat(cjk, 100), repeat(cjk, 79)},
      {"an extension too long to keep", "a." + repeat("e", 300), "a." + repeat("e", 235)},
      {"cut before a trailing dot and space", repeat("d", 236) + " .x" + repeat("y", 40), repeat("d", 236)},
      {"four-byte characters", repeat("\U0001F600", 70) + ".png", repeat("\U0001F600", 58) + ".png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string safe = sanitizedName(c.name, "file");
    EXPECT_EQ(safe, c.expected);
    // Ties the literal lengths in the table to the constant, so lowering the constant alone makes
    // this test fail.
    EXPECT_LE(safe.size(), maxFileNameBytes);
    EXPECT_TRUE(wellFormedUtf8(safe));
  }
}

TEST(CleanFolder, ControlCharactersAndLongPiecesAreMadeSafe) {
  struct Case {
    const char* what;
    std::string folder;
    std::optional<std::string> expected;
  };
  // The NUL rows pass a length because the constructor from a C string would stop at the NUL. A
  // piece may fill 255 bytes, which is 85 characters of three bytes. In the deep row 341 pieces of
  // "ab" with their slashes make 1022 bytes, and one more would make 1025.
  const Case cases[] = {
      {"NUL", std::string("Trip\0s", 6), "Trip-s"},
      {"only NUL", std::string("\0", 1), "-"},
      {"control and format characters", "a\nb\x7f/c\u202Ed", "a-b-/c-d"},
      {"a 10,000-byte piece", repeat("x", 10'000), repeat("x", 255)},
      {"a long piece of CJK characters", repeat("\u5199", 100), repeat("\u5199", 85)},
      {"too deep: the innermost pieces go", repeat("ab/", 2000), repeat("ab/", 340) + "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cleanFolder(c.folder), c.expected);
  }
}

TEST(CleanFolder, GivesASafeRelativeFolderOrNone) {
  struct Case {
    std::optional<std::string_view> folder;
    std::optional<std::string> expected;
  };
  // Each piece is trimmed first and then dropped if it is empty, "." or "..", so " .." cannot
  // climb to a parent. The result is nullopt, not an empty string, when no piece is left. Unlike
  // in a file name, "..." is kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" Trips / ../2024:Summer/ .", "Trips/2024-Summer"},
      {"../../etc", "etc"},
      {"./.././", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"a//b/", "a/b"},
      {"\tDocs\u3000/x", "Docs/x"},
      {"a:b:c", "a-b-c"},
      {"a\\b*", "a\\b*"},  // no other character is changed
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFolder(c.folder), c.expected) << "folder: " << c.folder.value_or("(none)");
}

// Dates are filed by the computer's local time zone.
class DatedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may no longer be valid once a test calls
    // setenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // The zone is state of the whole process, so it is put back for the tests that run afterwards. A
  // variable that was not set is removed again, since an empty TZ does not mean the same as a
  // missing one.
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(DatedFolder, UsesLocalYearAndMonth) {
  struct Case {
    const char* zone;
    std::optional<double> date;
    const char* expected;
  };
  // The zones are POSIX rule strings, which need no time zone database. Their sign counts hours
  // west of UTC, so "JST-9" is nine hours ahead. The row with 1717214399.9 fails if the fraction
  // is rounded up, as that would move the date into June, and -1.0 checks that times before 1970
  // fall back into December 1969.
  const Case cases[] = {
      {"UTC0", 1709467200.0, "2024/03-March"},
      // 31 May 23:30 in New York is already 1 June in UTC.
      {"EST5EDT,M3.2.0,M11.1.0", 1717212600.0, "2024/05-May"},
      {"EST5EDT,M3.2.0,M11.1.0", 1717214399.9, "2024/05-May"},  // 23:59:59.9
      {"EST5EDT,M3.2.0,M11.1.0", 1717214400.0, "2024/06-June"},
      // 1 June 00:30 in Tokyo is still 31 May in UTC.
      {"JST-9", 1717169400.0, "2024/06-June"},
      {"UTC0", 0.0, "1970/01-January"},
      {"UTC0", -1.0, "1969/12-December"},
      {"UTC0", -30610224000.0, "1000/01-January"},
      {"UTC0", std::nullopt, "Unknown date"},
  };
  for (const auto& c : cases) {
    zone(c.zone);
    EXPECT_EQ(datedFolder(c.date), c.expected) << c.zone << " " << c.date.value_or(-0.0);
  }
}

TEST(CandidateName, NumbersBeforeTheExtension) {
  struct Case {
    const char* name;
    int i;
    const char* expected;
  };
  // Only the part after the last dot counts as the extension, and a dot at the start begins none,
  // so ".profile" gets its number at the end. Number 1 stands for the plain name; the suffixes
  // start at (2).
  const Case cases[] = {
      {"IMG_0001.HEIC", 1, "IMG_0001.HEIC"},   {"IMG_0001.HEIC", 2, "IMG_0001 (2).HEIC"},
      {"IMG_0001.HEIC", 3, "IMG_0001 (3).HEIC"}, {"notes", 2, "notes (2)"},
      {".profile", 2, ".profile (2)"},         {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"a.", 12, "a (12)."},
  };
  for (const auto& c : cases) EXPECT_EQ(candidateName(c.name, c.i), c.expected);
}

TEST(CandidateName, NeverLongerThanAPartFileAllows) {
  // Room is kept for "." + name + ".quen-part" within one 255-byte component.
  const std::string longest(maxFileNameBytes - 4, 'n');
  // The suffix " (9999)" adds 7 bytes to a name that already has the full maxFileNameBytes, and
  // the result must be exactly maxCandidateBytes long, with no letter cut.
  EXPECT_EQ(candidateName(longest + ".jpg", maxCandidates), longest + " (9999).jpg");
  EXPECT_EQ(candidateName(longest + ".jpg", maxCandidates).size(), maxCandidateBytes);
  // A name that did not go through sanitizedName is shortened here, on a character boundary.
  const std::string cjk = "\u5199";
  std::string huge;
  for (int i = 0; i < 200; ++i) huge += cjk;
  for (int i : {1, 2, 9999}) {
    auto candidate = candidateName(huge + ".HEIC", i);
    EXPECT_LE(candidate.size(), maxCandidateBytes) << i;
    EXPECT_TRUE(candidate.ends_with(i == 1 ? ".HEIC" : " (" + std::to_string(i) + ").HEIC")) << candidate;
    // The subtraction reduces to the position where the suffix begins. Everything before it is
    // three-byte characters, so a remainder would mean that one of them was cut.
    EXPECT_EQ((candidate.size() - (candidate.size() - candidate.rfind(i == 1 ? "." : " ("))) % 3, 0u);
  }
}

TEST(Devices, NoDeviceRootGivesNothing) {
  TempDir root;
  EXPECT_EQ(deviceRoot(root.path()), root.path() / "Pomsy");
  EXPECT_TRUE(devices(root.path()).empty());
  EXPECT_FALSE(BackupWriter::existingDevice(root.path(), "iPhone"));
  // Looking up devices must not create the root as a side effect.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "Pomsy"));
}

TEST(Devices, OlderRootIsUsedOnlyWhenTheCurrentOneIsMissing) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "QUEN" / "Old Phone");
  EXPECT_EQ(deviceRoot(root.path()), root.path() / "QUEN");
  EXPECT_EQ(devices(root.path()), std::vector<std::string>{"Old Phone"});
  EXPECT_EQ(BackupWriter(root.path(), "Old Phone").deviceFolder, root.path() / "QUEN" / "Old Phone");

  // An empty current root is enough to hide the older one; the two lists are never merged.
  std::filesystem::create_directories(root.path() / "Pomsy");
  EXPECT_EQ(deviceRoot(root.path()), root.path() / "Pomsy");
  EXPECT_TRUE(devices(root.path()).empty());
}

TEST(Devices, ListsVisibleFoldersInComposedCodePointOrder) {
  TempDir root;
  const auto base = root.path() / "Pomsy";
  const std::string decomposedE = "e\u0301";  // sorts before "f" byte-wise, after it once composed (U+00E9)
  // The c_str() call gives all the elements one type, which the braced list needs for its type to
  // be deduced.
  for (const std::string name : {"f", "Work iPhone", ".hidden", decomposedE.c_str(), "B"})
    std::filesystem::create_directories(base / name);
  test::writeText(base / "notes.txt", "not a folder");
  std::filesystem::create_directory_symlink(root.path(), base / "Linked");  // a link is no device folder

  // Composition affects only the order: the last name comes back in the decomposed form it has on
  // disk. Capitals come first because code points are compared without regard to case.
  EXPECT_EQ(devices(root.path()), (std::vector<std::string>{"B", "Work iPhone", "f", decomposedE}));

  auto writer = BackupWriter::existingDevice(root.path(), decomposedE);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->deviceFolder, base / decomposedE);
  EXPECT_TRUE(writer->contents);
  // A name has to match a listed folder exactly. "../Pomsy/f" would lead to a real folder and is
  // still refused, and the composed U+00E9 does not find the decomposed folder.
  for (const char* name : {"F", ".hidden", "notes.txt", "../Pomsy/f", "\u00E9", "Linked"})
    EXPECT_FALSE(BackupWriter::existingDevice(root.path(), name)) << name;
}

TEST(BackupWriterConstruction, DeviceFolderFromTheSafeNameAndNothingOnDisk) {
  TempDir root;
  EXPECT_EQ(BackupWriter(root.path(), "Work iPhone").deviceFolder, root.path() / "Pomsy" / "Work iPhone");
  // The slashes become dashes before the path is joined, so the ".." stays inside one component
  // and cannot leave the device root.
  EXPECT_EQ(BackupWriter(root.path(), "a/../b").deviceFolder, root.path() / "Pomsy" / "a-..-b");
  EXPECT_EQ(BackupWriter(root.path(), ". .").deviceFolder, root.path() / "Pomsy" / "iPhone");
  EXPECT_EQ(BackupWriter(root.path(), "::").deviceFolder, root.path() / "Pomsy" / "--");
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));

  // Copies share the folder contents; each new writer gets its own.
  BackupWriter writer(root.path(), "x");
  BackupWriter copy = writer;
  EXPECT_EQ(copy.contents, writer.contents);
  EXPECT_NE(BackupWriter(root.path(), "x").contents, writer.contents);
}

}  // namespace
}  // namespace quen

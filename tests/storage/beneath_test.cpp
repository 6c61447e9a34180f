// Resolving paths below a folder without following links, with the kernel's openat2 and with the
// piece-by-piece fallback; and every writer operation with links planted in its device folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "storage/backup_writer.hpp"
#include "storage/beneath.hpp"
#include "storage/file_ops.hpp"
#include "storage_support.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
using storage::Fd;
using test::readText;
using test::sha256Text;
using test::TempDir;
using test::writeText;

// The error a call throws (0 when it does not).
int errorOf(const std::function<void()>& call) {
  // Only filesystem_error is turned into a number. Any other exception passes through and fails
  // the test, so a 0 from here means the call finished.
  try {
    call();
  } catch (const fs::filesystem_error& e) {
    return e.code().value();
  }
  return 0;
}

// Each TEST_P here runs twice over the same tree, once per resolver, so both must give the same
// result and, where a number is listed, the same errno for a path.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  // The resolver under test: the kernel's, or the piece-by-piece fallback.
  Fd open(std::string_view relative, int flags, mode_t mode = 0) {
    return GetParam() ? storage::openBeneath(top.get(), relative, flags, mode)
                      : storage::openBeneathByPieces(top.get(), relative, flags, mode);
  }

  void SetUp() override {
    writeText(dir.path() / "top/a/file", "inside");
    writeText(dir.path() / "outside", "outside");
    // This target lies outside top, while relative-link below names a file in its own folder. The
    // table expects ELOOP for both, so where a link leads makes no difference.
    fs::create_symlink(dir.path() / "outside", dir.path() / "top/a/link");
    fs::create_symlink("file", dir.path() / "top/a/relative-link");
    // Followed, this link would lead to the folder that holds top, so "up/outside" would reach the
    // outside file and "up/created" would create a file next to it.
    fs::create_directory_symlink(dir.path(), dir.path() / "top/up");
    fs::create_directory_symlink("a", dir.path() / "top/same");  // a link that stays inside still counts
    top = storage::openFolder(dir.path() / "top");
  }

  // Declared before top, so the descriptor is destroyed before the folder object it was opened
  // under.
  TempDir dir;
  Fd top;
};

TEST_P(Beneath, OpensOnlyWhatLiesBelowWithoutALink) {
  EXPECT_EQ(asText(storage::readAll(open("a/file", O_RDONLY).get(), "a/file")), "inside");
  EXPECT_TRUE(open("a", O_RDONLY | O_DIRECTORY));

  struct Case {
    const char* relative;
    int error;
  };
  // EXDEV goes by the form of the path, not by where it ends: "a/../a/file", "a//file" and
  // "a/./file" all name the existing file inside top, yet are refused. An empty path and an
  // absolute one fall under the same rule. ENOENT and ENOTDIR remain the ordinary errors for
  // well-formed paths.
  const Case cases[] = {
      {"a/link", ELOOP},          {"a/relative-link", ELOOP}, {"up/outside", ELOOP},
      {"same/file", ELOOP},       {"../outside", EXDEV},      {"a/../a/file", EXDEV},
      {"a//file", EXDEV},         {"/etc/passwd", EXDEV},     {"a/./file", EXDEV},
      {"", EXDEV},                {"a/missing", ENOENT},      {"a/file/x", ENOTDIR},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { open(c.relative, O_RDONLY); }), c.error) << c.relative;
  // The explicit length 8 keeps the NUL and the x after it. Built from the plain literal, the view
  // would end at the NUL and become "a/file", which opens.
  EXPECT_EQ(errorOf([&] { open(std::string_view("a/file\0x", 8), O_RDONLY); }), EINVAL);

  // Creating through a link fails too, and nothing appears outside.
  EXPECT_NE(errorOf([&] { open("up/created", O_WRONLY | O_CREAT | O_EXCL, 0644); }), 0);
  // Had the link been followed, O_TRUNC would have emptied the outside file, which the last check
  // would notice.
  EXPECT_NE(errorOf([&] { open("a/link", O_WRONLY | O_CREAT | O_TRUNC, 0644); }), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "created"));
  EXPECT_EQ(readText(dir.path() / "outside"), "outside");
}

// The second argument names the two runs, so a failure shows which resolver broke.
INSTANTIATE_TEST_SUITE_P(Resolver, Beneath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "ByPieces"; });

TEST(MakeFoldersBeneath, CreatesWhatIsMissingAndNeverPassesALink) {
  TempDir dir;
  fs::create_directories(dir.path() / "top/have");
  fs::create_directory_symlink(dir.path(), dir.path() / "top/up");
  Fd top = storage::openFolder(dir.path() / "top");
  // "have" already exists and the two levels below it do not, so one call covers both entering a
  // folder and creating one.
  Fd made = storage::makeFoldersBeneath(top.get(), "have/new/deeper");
  EXPECT_TRUE(fs::is_directory(dir.path() / "top/have/new/deeper"));
  struct stat st;
  ASSERT_EQ(::fstat(made.get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // If the link were passed, the new folder would appear as "escaped" beside top.
  EXPECT_NE(errorOf([&] { storage::makeFoldersBeneath(top.get(), "up/escaped"); }), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
  EXPECT_EQ(errorOf([&] { storage::makeFoldersBeneath(top.get(), "have/../x"); }), EXDEV);
}

TEST(StatAt, OnlyAMissingNameCountsAsFree) {
  TempDir dir;
  writeText(dir.path() / "file", "x");
  fs::create_symlink("nowhere", dir.path() / "dangling");
  Fd top = storage::openFolder(dir.path());
  struct stat st;
  EXPECT_TRUE(storage::statAt(top.get(), "file", st));
  // A stat that followed the link would report ENOENT here, and the taken name would look free.
  EXPECT_TRUE(storage::statAt(top.get(), "dangling", st));  // the link itself is there
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(storage::statAt(top.get(), "missing", st));
  // Any other failure is thrown, never taken for "exists".
  EXPECT_EQ(errorOf([&] { storage::statAt(top.get(), std::string(300, 'n'), st); }), ENAMETOOLONG);
  // "file" is a regular file, so looking below it gives ENOTDIR. That must not be folded into the
  // "missing" answer, which belongs to ENOENT alone.
  EXPECT_EQ(errorOf([&] { storage::statAt(top.get(), "file/x", st); }), ENOTDIR);
}

// Every writer operation with a link planted where a folder or file of the device folder goes:
// nothing outside is read or written.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    writeText(outside.path() / "secret.jpg", "secret");
    writeText(outside.path() / "index.json", R"({"A":{"modified":1,"files":[]}})");
    fs::create_directories(writer.deviceFolder);
  }
  // A link in the device folder to the outside folder.
  void plant(const std::string& name) { fs::create_directory_symlink(outside.path(), writer.deviceFolder / name); }
  // The outside folder holds exactly what it held at the start.
  void expectOutsideUntouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside.path())) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"index.json", "secret.jpg"}));
    EXPECT_EQ(readText(outside.path() / "secret.jpg"), "secret");
  }

  TempDir root;
  TempDir outside;
  // Built from root's path, so root has to be declared before it.
  BackupWriter writer{root.path(), "Work iPhone"};
};

TEST_F(PlantedLinks, HiddenFolderThatIsALink) {
  plant(".quen");
  EXPECT_THROW(writer.checkWritable(), BackupWriter::Failure);
  EXPECT_THROW(writer.createIncoming("incoming-1"), fs::filesystem_error);
  // The outside folder holds an index.json with an entry "A", so an empty result shows that it was
  // not taken for the index. Reading gives an empty index, while saving throws.
  EXPECT_TRUE(writer.readIndex().empty());
  EXPECT_THROW(writer.saveIndex({{"B", {2, {}}}}), fs::filesystem_error);
  writeText(writer.deviceFolder / "Unknown date/a.jpg", "a");
  EXPECT_TRUE(writer.thumbnail("Unknown date/a.jpg", 64) == std::nullopt);  // not an image; nothing cached outside
  expectOutsideUntouched();
}

TEST_F(PlantedLinks, FoldersAndFilesThatAreLinks) {
  plant("Unknown date");
  fs::create_directories(writer.deviceFolder / "real");
  fs::create_symlink(outside.path() / "secret.jpg", writer.deviceFolder / "real/secret.jpg");
  // Size 6 and this fingerprint match the outside file exactly. A lookup that followed either link
  // would therefore report a match, and each empty or "missing" answer below shows that the link
  // was refused.
  const std::string sha = sha256Text("secret");

  EXPECT_FALSE(writer.openStored("Unknown date/secret.jpg"));
  EXPECT_FALSE(writer.openStored("real/secret.jpg"));
  EXPECT_FALSE(writer.storedSize("real/secret.jpg"));
  EXPECT_EQ(writer.verify({"Unknown date/secret.jpg", 6, sha}), "missing");
  EXPECT_EQ(writer.verify({"real/secret.jpg", 6, sha}), "missing");
  EXPECT_FALSE(writer.thumbnail("real/secret.jpg", 64));
  EXPECT_TRUE(writer.catalog().empty());
  EXPECT_FALSE(writer.findExisting(sha, 6));
  EXPECT_FALSE(writer.findPlaced("secret.jpg", std::nullopt, std::nullopt, sha, 6));
  EXPECT_FALSE(writer.findPlaced("secret.jpg", std::nullopt, "real", sha, 6));

  // Placing into the linked folder fails; placing beside a linked name takes the next name.
  writeText(root.path() / "received", "secret");
  EXPECT_THROW(writer.place(root.path() / "received", "new.jpg", std::nullopt, std::nullopt, sha, false),
               BackupWriter::Failure);
  // The link occupies the name "secret.jpg" although it leads to the same content, so the file
  // becomes "secret (2).jpg". The failed call above must have left "received" in place, because
  // this call places it again.
  EXPECT_EQ(writer.place(root.path() / "received", "secret.jpg", std::nullopt, "real", sha, false).path,
            "real/secret (2).jpg");
  expectOutsideUntouched();
}

TEST_F(PlantedLinks, DeviceFolderOrDeviceRootThatIsALink) {
  // fs::remove deletes a folder only when it is empty, which the device folder still is at this
  // point.
  fs::remove(writer.deviceFolder);
  fs::create_directory_symlink(outside.path(), writer.deviceFolder);
  EXPECT_THROW(writer.checkWritable(), BackupWriter::Failure);
  EXPECT_TRUE(writer.catalog().empty());
  // The name, size and fingerprint are right for the outside file, so only refusing the linked
  // device folder gives "missing".
  EXPECT_EQ(writer.verify({"secret.jpg", 6, sha256Text("secret")}), "missing");
  writeText(root.path() / "received", "x");
  EXPECT_THROW(writer.place(root.path() / "received", "x.jpg", std::nullopt, "in", std::nullopt, false),
               BackupWriter::Failure);

  // This removes the link itself, not the outside folder. It has to come first, because "Pomsy"
  // can be removed only once nothing is left in it.
  fs::remove(writer.deviceFolder);
  fs::remove(root.path() / "Pomsy");
  fs::create_directory_symlink(outside.path(), root.path() / "Pomsy");
  // Through the linked "Pomsy" this would look like another device's folder, so the empty device
  // list and the failed lookup below are not just the result of an empty target.
  fs::create_directories(outside.path() / "Someone Else");
  EXPECT_THROW(writer.checkWritable(), BackupWriter::Failure);
  EXPECT_TRUE(devices(root.path()).empty());
  EXPECT_FALSE(BackupWriter::existingDevice(root.path(), "Someone Else"));
  // Taken away again because the final check accepts only the two files planted by SetUp.
  fs::remove(outside.path() / "Someone Else");
  expectOutsideUntouched();
}

}  // namespace
}  // namespace quen

// The release tool (tools/release/quen-release, openssl underneath) against the app's own feed
// reading and signature check: what the tool writes is what the app accepts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_folder.hpp"
#include "update/release_signature.hpp"
#include "update/updater.hpp"

namespace quen {
namespace {

// `status` is the tool's exit code, or -1 when it couldn't be started or didn't exit normally.
struct Run {
  int status;
  std::string output;
};

// The command goes through the shell with `arguments` pasted in as they are, so callers quote
// paths themselves. Standard error joins the output, which lets tests look for error messages in
// it.
Run releaseTool(const std::string& arguments) {
  std::string command = std::string("'") + QUEN_RELEASE_PATH + "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe is read to its end before this wait; a tool with much to print could otherwise block
  // on a full pipe while we wait for it.
  int status = ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReleaseTool : public ::testing::Test {
 protected:
  test::TempFolder folder;
  std::string key = (folder / "keys" / "release.pem").string();
  // Keeps spaces in a path together for the shell; the path itself must not hold a single quote.
  std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
};

TEST_F(ReleaseTool, SignsAFeedTheAppAccepts) {
  auto made = releaseTool("keygen " + quoted(key));
  ASSERT_EQ(made.status, 0) << made.output;
  auto publicKey = decodeReleaseKey(made.output);
  ASSERT_TRUE(publicKey) << made.output;
  // The public key read back from the stored file must be the very text keygen printed.
  EXPECT_EQ(releaseTool("public-key " + quoted(key)).output, made.output);
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The mask drops the file type and leaves the permissions: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto x86 = folder.write("pomsy-ferrow-2.1.0-linux-x86_64.tar.xz", std::string(5000, 'x'));
  auto arm = folder.write("pomsy-ferrow-2.1.0-linux-aarch64.tar.xz", "arm archive");
  auto feed = folder / "latest.json";
  // Both runs write to the same feed file with the same version, so the second must add its
  // machine beside the first one's entry. The checks below read both entries from that one file.
  for (const auto& [archive, url] : {std::pair{x86, "https://dl.example.net/x.tar.xz"},
                                     std::pair{arm, "https://dl.example.net/a.tar.xz"}}) {
    auto wrote = releaseTool("feed --version 2.1.0 --notes 'Faster backups.' --url " + std::string(url) +
                             " --key " + quoted(key) + " --feed " + quoted(feed) + " " + quoted(archive));
    ASSERT_EQ(wrote.status, 0) << wrote.output;
  }
  auto body = readAll(feed);
  for (const char* machine : {"x86_64", "aarch64"}) {
    auto update = update::readFeed(body, update::assetKey(machine));
    EXPECT_EQ(update.version, "2.1.0");
    EXPECT_EQ(update.notes, "Faster backups.");
    auto signature = base64Decode(update.signature);
    ASSERT_TRUE(signature) << machine;
    // From here to the end of the loop `key` is the machine's name in the feed and hides the
    // fixture's path of the private key.
    auto key = update::assetKey(machine);
    EXPECT_TRUE(releaseSignatureValid(*publicKey, update.version, key, update.sha256, update.size, *signature)) << machine;
    EXPECT_FALSE(releaseSignatureValid(*publicKey, "2.1.1", key, update.sha256, update.size, *signature)) << machine;
    // Signed for its own machine only: the other machine's key does not check.
    auto other = update::assetKey(std::string_view(machine) == "x86_64" ? "aarch64" : "x86_64");
    EXPECT_FALSE(releaseSignatureValid(*publicKey, update.version, other, update.sha256, update.size, *signature))
        << machine;
  }
  EXPECT_EQ(update::readFeed(body, "linux-x86_64").size, 5000);

  // A new version starts a new feed: the other machine's entry of the old one is gone.
  ASSERT_EQ(releaseTool("feed --version 2.2.0 --url https://dl.example.net/y --feed " + quoted(feed) + " " + quoted(x86)).status, 0);
  // `body` still holds the old feed, so the file has to be read again.
  body = readAll(feed);
  EXPECT_EQ(update::readFeed(body, "linux-x86_64").signature, "");  // no key given: unsigned
  EXPECT_THROW(update::readFeed(body, "linux-aarch64"), update::FeedError);
}

TEST_F(ReleaseTool, NeverOverwritesAKeyNorWritesOneIntoAWorkTree) {
  ASSERT_EQ(releaseTool("keygen " + quoted(key)).status, 0);
  auto before = readAll(key);
  auto again = releaseTool("keygen " + quoted(key));
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("already exists"), std::string::npos) << again.output;
  // The exit code alone wouldn't show that the first key survived, so the contents are compared
  // too.
  EXPECT_EQ(readAll(key), before);

  // The source folder serves as the work tree here. The file check catches a tool that complains
  // but writes anyway.
  auto inTree = releaseTool("keygen '" + std::string(POMSY_SOURCE_DIR) + "/release-key-test.pem'");
  EXPECT_NE(inTree.status, 0);
  EXPECT_FALSE(std::filesystem::exists(std::string(POMSY_SOURCE_DIR) + "/release-key-test.pem"));
}

}  // namespace
}  // namespace quen

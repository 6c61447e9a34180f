/*
 * Checks the login entry as a file on disk: a test hands AutostartLoginItem a path inside its own
 * temporary folder, registers, and compares the text that was written. Reading goes the other way,
 * with isEnabled judged against the file's presence and its Hidden key. Failures have to arrive as
 * LoginItemError, whether the folder cannot be made or the program path cannot be written down.
 * The fake's two switches are checked against the same calls.
 */
#include "platform/login_item.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/platform_error.hpp"
#include "temp_folder.hpp"

namespace quen::platform {
namespace {

using testing::readFile;
using testing::TempFolder;

TEST(LoginItem, RegisterWritesTheEntryAndUnregisterRemovesIt) {
  TempFolder dir;
  // The autostart folder does not exist yet, so registerItem has to make it before it can write
  // the entry.
  auto file = dir / "autostart" / "pomsy-ferrow.desktop";
  AutostartLoginItem item(file, "/opt/Pomsy Ferrow/bin/pomsy-ferrow");
  EXPECT_FALSE(item.isEnabled());
  item.registerItem();
  EXPECT_TRUE(item.isEnabled());
  auto entry = readFile(file);
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/Pomsy Ferrow/bin/pomsy-ferrow\"\n"), std::string::npos);
  item.unregisterItem();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(item.isEnabled());
  item.unregisterItem();  // not registered: no error
}

TEST(LoginItem, ProgramPathsAreQuotedForTheExecKey) {
  TempFolder dir;
  // Two layers of escaping meet here. Quoting puts one backslash before a quote, a dollar or a
  // backslash, and the string layer of the file doubles each backslash, so the quote becomes \\"
  // and the single backslash before bin becomes four. The percent sign is doubled because a single
  // one starts a field code in Exec.
  AutostartLoginItem item(dir / "a.desktop", "/home/ann/100% \"odd\" $dir\\bin");
  item.registerItem();
  EXPECT_NE(readFile(dir / "a.desktop").find(R"(Exec="/home/ann/100%% \\"odd\\" \\$dir\\\\bin")"), std::string::npos);
}

TEST(LoginItem, RegisteringWithoutAProgramUsesTheRunningOne) {
  TempFolder dir;
  AutostartLoginItem item(dir / "a.desktop");
  item.registerItem();
  // The link resolves to this test binary, which is the running program here.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(readFile(dir / "a.desktop").find("Exec=\"" + self + "\""), std::string::npos);
}

struct StatusCase {
  const char* name;
  const char* content;
  bool enabled;
};
// Short test names in listings.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class LoginItemStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(LoginItemStatus, FollowsHidden) {
  TempFolder dir;
  AutostartLoginItem item(dir.write("a.desktop", GetParam().content));
  EXPECT_EQ(item.isEnabled(), GetParam().enabled);
}

// Hidden counts only inside the [Desktop Entry] group, so the last case stays enabled although
// Hidden=true follows further down.
INSTANTIATE_TEST_SUITE_P(
    Entries, LoginItemStatus,
    ::testing::Values(StatusCase{"plain", "[Desktop Entry]\nExec=x\n", true},
                      StatusCase{"hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
                      StatusCase{"hiddenWithSpaces", "[Desktop Entry]\nHidden = true\n", false},
                      StatusCase{"hiddenFalse", "[Desktop Entry]\nHidden=false\n", true},
                      StatusCase{"hiddenInAnotherGroup", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n",
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginItem, FailuresAreTypedAndReadable) {
  TempFolder dir;
  // A plain file occupying the folder's name makes the write fail even for a user who may write
  // anywhere.
  dir.write("autostart", "a file where the folder should be");
  AutostartLoginItem item(dir / "autostart" / "pomsy-ferrow.desktop", "/usr/bin/pomsy-ferrow");
  try {
    item.registerItem();
    FAIL() << "registering should fail";
  } catch (const LoginItemError& e) {
    EXPECT_NE(std::string(e.what()).find("autostart"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(item.isEnabled());
  // A line break would end the Exec line early, so such a path is refused instead of written.
  AutostartLoginItem multiLine(dir / "b.desktop", "/usr/bin/pomsy\nferrow");
  EXPECT_THROW(multiLine.registerItem(), LoginItemError);
}

TEST(LoginItem, FakeCanRefuseOrAwaitApproval) {
  FakeLoginItem item;
  item.pendingApproval = true;
  item.registerItem();
  EXPECT_FALSE(item.isEnabled());
  item.refuse = true;
  EXPECT_THROW(item.registerItem(), LoginItemError);
}

}  // namespace
}  // namespace quen::platform

/*
 * Tests how a folder address is turned into a local path, then the whole question to a desktop
 * portal, played by a separate process on a private session bus. startPortal launches that process
 * in a chosen mode, the question goes out over the bus, and the answer comes back while the test
 * turns the loop. The process writes the calls it receives to a file that calls() reads. It must
 * be ready before a question is asked, except where its absence is the point.
 */
#include "platform/folder_portal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/manual_main_loop.hpp"
#include "support/child_process.hpp"
#include "support/private_session_bus.hpp"
#include "texts.hpp"

namespace quen::platform {
namespace {

namespace t = texts::ui;
using Kind = PortalFolderAnswer::Kind;

TEST(PortalFolderUri, OnlyALocalAbsoluteFolderIsTaken) {
  struct Case {
    std::string uri;
    std::string folder;  // empty: refused
    // The expected reason is the text from the app's own table; it stays empty when the folder is
    // taken.
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {"file:///home/ada/Pictures/Pomsy%20Backup", "/home/ada/Pictures/Pomsy Backup", ""},
      {"file:///home/ada/", "/home/ada", ""},
      {"FILE://localhost/srv/b%C3%BCcher", "/srv/b\xC3\xBC" "cher", ""},
      {"file:///a/./b/../c", "/a/c", ""},
      {"file:///", "/", ""},
      {"/home/ada/Pictures", "", t::chooserBadAddress},      // a bare path
      {"Pictures/Backup", "", t::chooserBadAddress},         // a relative path
      {"file:Pictures", "", t::chooserBadAddress},
      {"file://", "", t::chooserBadAddress},
      {"https://example.com/x", "", t::chooserNotLocal},
      {"smb://nas/share", "", t::chooserNotLocal},
      {"file://nas/share", "", t::chooserNotLocal},
      {"file://localhost.evil/x", "", t::chooserNotLocal},
      {"file:///a%00b", "", t::chooserBadAddress},           // a NUL byte
      {"file:///a%2", "", t::chooserBadAddress},              // a broken escape
      {"file:///a%zz", "", t::chooserBadAddress},
      {"file:///a?b", "", t::chooserBadAddress},
      {"file:///a#b", "", t::chooserBadAddress},
      {"file:///" + std::string(5000, 'a'), "", t::chooserTooLong},
      {"file:///" + std::string(20000, 'a'), "", t::chooserTooLong},
      {"", "", t::chooserBadAddress},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the 20000-character case doesn't flood a failure message.
    SCOPED_TRACE(c.uri.substr(0, 60));
    std::string why;
    auto folder = localFolderOfUri(c.uri, why);
    EXPECT_EQ(folder.string(), c.folder);
    EXPECT_EQ(why, c.why);
  }
}

// ---- against a stand-in portal on a session bus of the test's own

class PortalTest : public ::testing::Test {
 protected:
  // Declared before portal, so the bus is destroyed after the process that is connected to it.
  test::PrivateSessionBus bus;
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::unique_ptr<test::Process> portal;

  void SetUp() override {
    if (!bus.available()) GTEST_SKIP() << bus.whyNot();
  }
  std::filesystem::path record() const { return bus.folder() / "calls.jsonl"; }

  // Waits for the ready line because a question asked too early could find nobody on the bus and
  // come back as noPortal.
  void startPortal(const std::string& mode, std::vector<std::string> uris = {}) {
    std::vector<std::string> argv{FAKE_PORTAL_PATH, mode, record().string()};
    argv.insert(argv.end(), uris.begin(), uris.end());
    portal = std::make_unique<test::Process>(argv, std::map<std::string, std::optional<std::string>>{});
    ASSERT_TRUE(portal->waitForLine("ready", 10)) << portal->output();
  }

  PortalFolderQuestion question() const {
    return {"Choose the backup folder", "Use this folder", "/home/ada/Pictures", "x11:3a00007"};
  }

  // Turns the loop until the answer comes or 20 s pass; an empty result means none came, so
  // callers assert on it first. The chooser is held in a variable throughout, since dropping it
  // would close the request.
  std::optional<PortalFolderAnswer> ask(std::unique_ptr<PortalFolderChooser>* keep = nullptr) {
    std::optional<PortalFolderAnswer> got;
    auto chooser = choosePortalFolder(question(), loop, [&](PortalFolderAnswer a) { got = std::move(a); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < deadline) loop->waitAndRunPending(0.05);
    if (keep) *keep = std::move(chooser);
    return got;
  }

  // Reads the file from the start each time, one JSON object per line. Before the first call is
  // recorded the list is empty, which the waiting loops below rely on.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
};

TEST_F(PortalTest, AsksForOneFolderAndTakesTheChosenOne) {
  // The escaped space and the closing slash are both there to be tidied: the folder must come out
  // as /srv/photos/Pomsy Backup.
  startPortal("answer", {"file:///srv/photos/Pomsy%20Backup/"});
  auto got = ask();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::chosen);
  EXPECT_EQ(got->folder, "/srv/photos/Pomsy Backup");
  auto asked = calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["parent"], "x11:3a00007");
  EXPECT_EQ(asked[0]["title"], "Choose the backup folder");
  auto options = asked[0]["options"];
  EXPECT_EQ(options["directory"], true);
  EXPECT_EQ(options["modal"], true);
  EXPECT_EQ(options["multiple"], false);
  EXPECT_EQ(options["accept_label"], "Use this folder");
  EXPECT_TRUE(options["handle_token"].is_string());
  std::string folder = "/home/ada/Pictures";
  std::vector<int> bytes(folder.begin(), folder.end());
  // The folder travels as a byte array with a closing NUL, not as a string: 18 characters make 19
  // numbers.
  bytes.push_back(0);
  EXPECT_EQ(options["current_folder"].get<std::vector<int>>(), bytes);
}

TEST_F(PortalTest, EveryOtherAnswerLeavesNoFolder) {
  struct Case {
    std::string mode;
    std::vector<std::string> uris;
    Kind kind;
    std::string_view why;
  };
  // Three outcomes are told apart: a cancel carries no reason, a bad answer fails with one, and a
  // portal that can't offer the chooser counts as noPortal.
  const std::vector<Case> cases = {
      {"cancel", {}, Kind::cancelled, ""},
      {"other", {}, Kind::failed, t::chooserEnded},
      {"missing", {}, Kind::failed, t::chooserNoFolder},
      {"wrongtype", {}, Kind::failed, t::chooserNoFolder},
      {"answer", {}, Kind::failed, t::chooserNoFolder},  // an empty list
      {"huge", {}, Kind::failed, t::chooserTooMany},
      {"answer", {"relative/folder"}, Kind::failed, t::chooserBadAddress},
      {"answer", {"sftp://nas/photos"}, Kind::failed, t::chooserNotLocal},
      {"answer", {"file:///a%00/etc"}, Kind::failed, t::chooserBadAddress},
      {"refuse", {}, Kind::noPortal, ""},
      {"nochooser", {}, Kind::noPortal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.uris.empty() ? "" : " " + c.uris[0]));
    startPortal(c.mode, c.uris);
    auto got = ask();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->why, c.why);
    EXPECT_TRUE(got->folder.empty());
    // startPortal builds the new process before its assignment drops the old one, so without this
    // two would exist at once.
    portal.reset();
  }
}

TEST_F(PortalTest, WithoutAPortalTheAnswerIsNoPortal) {
  auto got = ask();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::noPortal);
}

// Someone else on the bus answers on our request's path first: only the portal's answer counts.
TEST_F(PortalTest, AnAnswerFromAnotherConnectionIsIgnored) {
  // The chosen folder must be the one given here, even though another answer comes first.
  startPortal("impostor", {"file:///srv/photos"});
  auto got = ask();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::chosen);
  EXPECT_EQ(got->folder, "/srv/photos");
}

// The chooser is dropped while the portal's window is open (the app quits): the request is closed
// and no answer comes.
TEST_F(PortalTest, DroppingTheChooserClosesTheRequest) {
  startPortal("silent");
  bool answered = false;
  // The callback writes to answered, which is declared first and so outlives the chooser.
  auto chooser = choosePortalFolder(question(), loop, [&](PortalFolderAnswer) { answered = true; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls().empty() && std::chrono::steady_clock::now() < deadline) loop->waitAndRunPending(0.05);
  // The portal must have received the request before the chooser is dropped, or there would be
  // nothing open to close.
  ASSERT_EQ(calls().size(), 1u);
  chooser.reset();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls().size() < 2 && std::chrono::steady_clock::now() < deadline) loop->waitAndRunPending(0.05);
  // The second record is the close; the first was the question itself.
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1]["closed"], true);
  // Gives an answer already queued on the loop its chance to arrive before the check that none
  // did.
  loop->runPending();
  EXPECT_FALSE(answered);
}

// The portal ends while its window is open: a clear failure, not a wait for ever.
TEST_F(PortalTest, APortalThatEndsWhileOpenFails) {
  startPortal("silent");
  std::optional<PortalFolderAnswer> got;
  auto chooser = choosePortalFolder(question(), loop, [&](PortalFolderAnswer a) { got = std::move(a); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls().empty() && std::chrono::steady_clock::now() < deadline) loop->waitAndRunPending(0.05);
  ASSERT_EQ(calls().size(), 1u);
  // Stopped only after the call is recorded: with no portal there from the start, the answer would
  // be noPortal instead of failed.
  portal->stop(SIGTERM, 5);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!got && std::chrono::steady_clock::now() < deadline) loop->waitAndRunPending(0.05);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::failed);
  EXPECT_EQ(got->why, t::chooserGone);
}

}  // namespace
}  // namespace quen::platform

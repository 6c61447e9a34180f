// The claim on being the one running app, and the exchange with a later start, in one process.
#include "app/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/instance_lock.hpp"
#include "platform/manual_main_loop.hpp"
#include "platform/platform_error.hpp"
#include "support/another_user.hpp"
#include "support/temp_folder.hpp"

namespace quen {
namespace {

// Both claims are made in this one process, which is why the holder's pid found by the second one
// equals getpid(). handOver waits for its answer, so it runs on a second thread while this thread
// drives the loop that runs the handler.
TEST(SingleInstance, ASecondClaimFindsTheHolderAndHandsOverItsWish) {
  test::TempFolder temp;
  auto first = SingleInstance::claim(temp.path(), "k");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(first));
  auto& instance = *std::get<std::unique_ptr<SingleInstance>>(first);
  auto second = SingleInstance::claim(temp.path(), "k");
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Running>(second));
  const auto& running = std::get<SingleInstance::Running>(second);
  EXPECT_EQ(running.pid, ::getpid());
  // The key separates claims within one folder: "other" is still free while "k" is held.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(SingleInstance::claim(temp.path(), "other")));

  auto loop = std::make_shared<ManualMainLoop>();
  std::vector<InstanceRequest> seen;
  // `seen` is a plain vector that `ask` also reads, with no lock, so the handler has to run on the
  // thread that drives the loop.
  instance.serve(loop, [&](InstanceRequest request, std::shared_ptr<InstanceReply> reply) {
    seen.push_back(request);
    if (request == InstanceRequest::update) return;  // dropped unfinished: the later start fails
    // One call to line() gives one printed line: the line feed inside the text comes out as a
    // space, "first line".
    reply->line("first\nline");
    reply->line("second");
    reply->finish(3);
    // Must leave no trace in the output expected below, as finish() has already ended the answer.
    reply->line("after the end");
  });
  auto ask = [&](InstanceRequest request, std::ostream& out) {
    std::optional<int> status;
    std::thread later([&] { status = handOver(running, request, out); });
    // Waits for one entry in `seen` for pair and two for update, so the pair call has to come
    // first. It also stops when the loop had nothing to run, which leaves a lost request to the
    // checks.
    while (seen.size() < 1 + (request == InstanceRequest::update ? 1u : 0u) && loop->waitAndRunPending(5) > 0) {
    }
    // The thread writes `status` and `out` by reference; neither may be read before the join.
    later.join();
    return status;
  };
  std::ostringstream out;
  EXPECT_EQ(ask(InstanceRequest::pair, out), 3);
  EXPECT_EQ(out.str(), "first line\nsecond\n");
  std::ostringstream none;
  EXPECT_EQ(ask(InstanceRequest::update, none), 1);
  EXPECT_EQ(seen, (std::vector<InstanceRequest>{InstanceRequest::pair, InstanceRequest::update}));
}

TEST(SingleInstance, TheKeyDependsOnTheUsersFoldersOnly) {
  // A trailing slash doesn't change the key, so two spellings of one folder give the same one.
  EXPECT_EQ(SingleInstance::folderKey("/home/a/.config", "/home/a/.local/share"),
            SingleInstance::folderKey("/home/a/.config/", "/home/a/.local/share"));
  EXPECT_NE(SingleInstance::folderKey("/home/a/.config", "/home/a/.local/share"),
            SingleInstance::folderKey("/home/b/.config", "/home/b/.local/share"));
  EXPECT_EQ(SingleInstance::folderKey("/c", "/d").size(), 16u);
}

// Requests are read side by side: later starts that say nothing hold up neither a real request nor
// each other, and when every place is taken the one that waited longest goes.
TEST(SingleInstance, LaterStartsThatSayNothingDelayNoRealRequest) {
  test::TempFolder temp;
  auto claimed = SingleInstance::claim(temp.path(), "k");
  auto& instance = *std::get<std::unique_ptr<SingleInstance>>(claimed);
  // std::get throws if this claim unexpectedly succeeds, which fails the test before `running` is
  // used.
  auto running = std::get<SingleInstance::Running>(SingleInstance::claim(temp.path(), "k"));
  auto loop = std::make_shared<ManualMainLoop>();
  std::atomic<int> seen = 0;
  // A wait far longer than the test: a request that had to queue behind a silent one would hang.
  instance.serve(
      loop,
      [&](InstanceRequest, std::shared_ptr<InstanceReply> reply) {
        ++seen;
        reply->finish(0);
      },
      {.requestWait = 600, .clients = 4});
  auto ask = [&] {
    std::optional<int> status;
    // The count from before this request is kept, so that requests answered earlier don't end the
    // wait below.
    int before = seen;
    std::ostringstream out;
    std::thread later([&] { status = handOver(running, InstanceRequest::pair, out); });
    while (seen == before && loop->waitAndRunPending(5) > 0) {
    }
    later.join();
    return status;
  };
  auto silent = [&] {
    int fd = platform::connectLocal(running.socket);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
    // one.
    EXPECT_GE(fd, 0);
    return fd;
  };
  // Whether the running app has closed a connection (its end of input came).
  auto closedByApp = [](int fd, int milliseconds) {
    // Nothing to read within the time means still open. A recv of 0 is the end of the stream; data
    // or an error doesn't count as closed.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  };

  // Three silent connections and the real request make four, exactly the number of places, so none
  // has to go. The check with a wait of 0 looks at the state right after the answer.
  std::vector<int> first{silent(), silent(), silent()};
  EXPECT_EQ(ask(), 0);
  for (int fd : first) EXPECT_FALSE(closedByApp(fd, 0));

  // Four more silent ones (one of them half a request) than there are places.
  std::vector<int> more{silent(), silent(), silent(), silent()};
  // The start of "pomsy-ferrow/1 pair" without its line feed: bytes that don't complete a request
  // must not hold up the next one either.
  ASSERT_TRUE(platform::writeAll(more[0], "pomsy-ferrow/1 pa"));
  EXPECT_EQ(ask(), 0);
  // Three old and four new connections want four places, so the three oldest have to go, and the
  // real request needs one more. The closing may lag behind the answer, hence the long limit; poll
  // returns as soon as it happens.
  for (int fd : first) EXPECT_TRUE(closedByApp(fd, 10000));
  for (int fd : first) ::close(fd);
  for (int fd : more) ::close(fd);
}

TEST(SingleInstance, ALaterStartThatSaysNothingIsLetGoAfterItsTime) {
  test::TempFolder temp;
  auto claimed = SingleInstance::claim(temp.path(), "k");
  auto& instance = *std::get<std::unique_ptr<SingleInstance>>(claimed);
  auto running = std::get<SingleInstance::Running>(SingleInstance::claim(temp.path(), "k"));
  // No case below amounts to a request, so there is no handler to call. Nothing drives this loop
  // either: the closing has to come about without it.
  instance.serve(std::make_shared<ManualMainLoop>(), nullptr, {.requestWait = 0.1, .clients = 4});
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {{"nothing", ""}, {"no line feed", "pomsy-ferrow/1 pair"}, {"too long", std::string(300, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = platform::connectLocal(running.socket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::writeAll(fd, c.sent));
    std::string buffer;
    // Closed without an answer.
    EXPECT_FALSE(platform::readLine(fd, buffer, 30));
    EXPECT_EQ(buffer, "");
    ::close(fd);
  }
}

// Control characters are dropped, except that a tab becomes a space; what followed an escape stays
// as plain text. This covers C1 controls encoded as UTF-8 (c2 9b) too. Malformed UTF-8 gives one
// U+FFFD per byte: the two bytes of an overlong form give two, the three of a surrogate three.
TEST(SingleInstance, WhatALaterStartPrintsIsPrintableText) {
  struct Case {
    std::string told, printed;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x9b31m"
  // would be read as one number. The nul is added as a std::string because a plain literal would
  // end there.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b]0;owned\x07\x1b[2Jinstalled", "]0;owned[2Jinstalled"},
      {"bell\x07 nul" + std::string(1, '\0') + " del\x7f", "bell nul del"},
      {"tab\there\r", "tab here"},
      {"C1 \xc2\x9b" "31m CSI", "C1 31m CSI"},
      {"raw \x9b byte", "raw \xef\xbf\xbd byte"},
      {"overlong \xc0\xaf and surrogate \xed\xa0\x80", "overlong \xef\xbf\xbd\xef\xbf\xbd and surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"QR \u2580\u2588\u2584 \u00e9\U0001F4F7", "QR \u2580\u2588\u2584 \u00e9\U0001F4F7"},
      {"cut \xe2\x96", "cut \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableText(c.told), c.printed) << c.told;
}

// An answer over a raw socket, as something else listening there would give it.
class RawAnswer {
 public:
  // The listener exists before the thread starts, so a client can connect as soon as the
  // constructor returns.
  RawAnswer(const std::filesystem::path& socket, std::string answer) : listener_(socket) {
    thread_ = std::thread([this, answer] {
      pollfd p{listener_.fd(), POLLIN, 0};
      // The limit lets the thread end, and with it the join in the destructor, when nobody
      // connects.
      if (::poll(&p, 1, 10000) <= 0) return;
      int fd = listener_.accept();
      std::string buffer;
      (void)platform::readLine(fd, buffer, 10);
      (void)platform::writeAll(fd, answer);
      ::close(fd);
    });
  }
  // Joins before the members go, since the thread uses listener_.
  ~RawAnswer() { thread_.join(); }

 private:
  platform::LocalListener listener_;
  std::thread thread_;
};

TEST(SingleInstance, ALaterStartPrintsTheAnswerWithoutTerminalEscapes) {
  test::TempFolder temp;
  SingleInstance::Running running{0, temp / "s.sock"};
  // Text after "> " is printed, "= 7" ends the answer with its status, and the "?" line is
  // skipped. The escape bytes go but "[1;32m" stays.
  RawAnswer answer(running.socket, "> \x1b[1;32minstalled\x1b[0m\n? noise\n> \xc2\x9b" "2J ok\n= 7\n");
  std::ostringstream out;
  EXPECT_EQ(handOver(running, InstanceRequest::update, out), 7);
  EXPECT_EQ(out.str(), "[1;32minstalled[0m\n2J ok\n");
}

// ---- another account on the same computer (as root, files and processes of user 65534 stand in)

using test::AnotherUsersProcess;
using test::canActAsAnotherUser;
using test::otherUser;

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied, because setenv may invalidate what getenv returned. A variable that was unset leaves
    // old_ empty, and the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name has to outlive this object; a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SingleInstance, TheRunTimeFolderIsUsedOnlyWhenItIsPrivateToTheUser) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root to make another user's folder";
  test::TempFolder temp;
  // Keeps the fallback folder inside the temporary one, away from the real configuration.
  ScopedEnvironment config("XDG_CONFIG_HOME", (temp / "config").string());
  auto fallback = temp / "config" / "QUEN Home";
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    std::filesystem::perms mode;
    uid_t owner;
    bool used;
  };
  using P = std::filesystem::perms;
  const auto ours = ::geteuid();
  const Case cases[] = {
      {"private", "run", P::owner_all, ours, true},
      {"shared with the sticky bit", "run", P::all | P::sticky_bit, ours, false},
      {"readable by others", "run", P::owner_all | P::others_read | P::others_exec, ours, false},
      {"another user's", "run", P::owner_all, otherUser, false},
      {"missing", "missing", P::none, ours, false},
      {"relative", "run-relative", P::owner_all, ours, false},
      {"unset", std::nullopt, P::none, ours, false},
  };
  // The cases share one folder, so each pass sets its mode and owner afresh. In the last three
  // cases the variable doesn't point to it by an absolute path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto folder = temp / "run";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, c.mode);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    std::optional<std::string> value;
    // "run-relative" is a marker for the bare value "run"; other names become absolute paths under
    // temp, and no value unsets the variable.
    if (c.runtime) value = *c.runtime == "run-relative" ? "run" : (temp / *c.runtime).string();
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(SingleInstance::defaultFolder(), c.used ? folder : fallback);
  }
}

TEST(SingleInstance, ALockOrFolderOfAnotherUserIsRefused) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root to make another user's files";
  test::TempFolder temp;
  auto folder = temp / "app";
  std::filesystem::create_directories(folder);
  auto lock = temp.write("app/pomsy-ferrow-k.lock", "4242\n");
  ASSERT_EQ(::chown(lock.c_str(), otherUser, otherUser), 0);
  // Root could open this file whatever its mode, so the refusal has to come from its owner.
  EXPECT_THROW(SingleInstance::claim(folder, "k"), platform::PlatformError);
  std::filesystem::remove(lock);
  // The link points to nothing: following it while creating the lock would make "elsewhere", which
  // the check after the claim rules out.
  std::filesystem::create_symlink(temp / "elsewhere", lock);
  EXPECT_THROW(SingleInstance::claim(folder, "k"), platform::PlatformError);
  EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere"));

  auto theirs = temp / "theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), otherUser, otherUser), 0);
  EXPECT_THROW(SingleInstance::claim(theirs, "k"), platform::PlatformError);

  // The app's own folder, made open by an older version or a loose umask, is made private.
  auto open = temp / "open";
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(SingleInstance::claim(open, "k")));
  EXPECT_EQ(std::filesystem::status(open).permissions(), std::filesystem::perms::owner_all);
}

TEST(SingleInstance, ALaterStartShowsNothingOfAnotherUsersProcess) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root to start another user's process";
  test::TempFolder temp;
  // The other user needs to pass through the temporary folder to reach the shared one, where the
  // open mode lets it create its socket.
  std::filesystem::permissions(temp.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  auto shared = temp / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  SingleInstance::Running running{4242, shared / "s.sock"};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Listens where the app would, and answers with a pairing payload of its own.
  AnotherUsersProcess squatter([&] {
    ::close(ready[0]);
    platform::LocalListener listener(running.socket);
    (void)::write(ready[1], "r", 1);
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = listener.accept();
    (void)platform::writeAll(fd, "> quen://pair?d=theirs\n= 0\n");
    ::poll(&p, 0, 1000);
  });
  ASSERT_GT(squatter.pid(), 0);
  ::close(ready[1]);
  char c;
  // The byte is written once the listener exists, so handOver can't run too early. With the
  // parent's write end closed, a child that dies first gives 0 here instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::ostringstream out;
  // No status at all, rather than the 0 the other process offers: its answer must be neither
  // printed nor taken as a result.
  EXPECT_EQ(handOver(running, InstanceRequest::pair, out), std::nullopt);
  EXPECT_EQ(out.str(), "");
  ::close(ready[0]);
}

}  // namespace
}  // namespace quen

/*
 * Drives the updater through its states, first with a fake HTTP client, a hand-driven main loop,
 * settings in memory and a fixed clock, then with the curl client against a server on this
 * machine. A check sends a request, its answer moves the state, and the change callback waits on
 * the main loop. So the tests check, answer, run the loop and only then compare `changes`; without
 * running the loop that list would still be empty. The fake parts let a test decide when an answer
 * arrives and how much time passes.
 */
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <deque>

#include "local_http_server.hpp"
#include "support/temp_folder.hpp"
#include "platform/manual_main_loop.hpp"
#include "texts.hpp"

namespace quen {

// Puts the updater into the states the install steps use.
struct UpdaterTestPeer {
  // Takes the updater's own path for changes, so a notification may be queued too. Tests run the
  // loop and clear `changes` before they start counting.
  static void change(Updater& updater, Updater::State state) { updater.change(std::move(state)); }
};

namespace {

using State = Updater::State;

// An HTTP client whose answers the test gives, one request at a time.
class FakeHttp final : public platform::HttpClient {
 public:
  // Only stores the completion; the request stays open until the test calls answer().
  void get(std::string url, std::function<void(platform::HttpResponse)> completion) override {
    urls.push_back(std::move(url));
    pending.push_back(std::move(completion));
  }
  // Drops both callbacks, so a download started with this client reports neither progress nor an
  // end.
  void download(std::string url, std::filesystem::path, std::function<void(double)>,
                std::function<void(platform::HttpResponse)>) override {
    urls.push_back(std::move(url));
  }
  // Answers the oldest open request. With none waiting, the assertion records a failure and leaves
  // this function only; the test itself goes on.
  void answer(int status, std::optional<std::string> body) {
    ASSERT_FALSE(pending.empty()) << "no request is waiting";
    auto completion = std::move(pending.front());
    // Taken off the queue before it is called, so a completion that sends a new request finds a
    // queue without the old one.
    pending.pop_front();
    completion({status, std::move(body)});
  }
  // Keeps every address asked for, answered or not, which is why the schedule tests can count
  // requests without answering them.
  std::vector<std::string> urls;
  std::deque<std::function<void(platform::HttpResponse)>> pending;
};

// The half second makes a time cut to whole seconds fail the upToDate comparisons.
constexpr double fixedNow = 1'750'000'000.5;

// The tests' updaters run on an "x86_64" machine; the feeds also hold the archive of another machine.
constexpr const char* machine = "x86_64";

// Holds neither notes nor a signature, so the feed reader has to accept a feed without them. The
// two machines differ in address, fingerprint and size, which shows when the wrong entry is
// picked.
std::string feed(const std::string& version) {
  return R"({"version":")" + version +
         R"(","linux-x86_64":{"url":"https://x.org/a.zip","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","size":10},)"
         R"("linux-aarch64":{"url":"https://x.org/b.zip","sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","size":20}})";
}
// Builds expected updates with the real feed reader, so they hold just what the updater would read
// from the same text.
Updater::Update update(const std::string& version) { return update::readFeed(feed(version), update::assetKey(machine)); }

// Updaters made in one test share the loop, settings, client and `changes`. A setting stored
// before make() is therefore seen by the new updater, and requests of an older one still alive
// land in the same list.
class UpdaterFixture : public ::testing::Test {
 protected:
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::shared_ptr<platform::MemorySettingsStore> settings = std::make_shared<platform::MemorySettingsStore>();
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::vector<State> changes;

  // Without a feed address the updater takes the one from the settings or its default; an empty
  // machine name stands for the machine the test runs on.
  std::unique_ptr<Updater> make(std::string current = "1.2", std::optional<std::string> feedUrl = "https://f.example/latest.json",
                                std::string onMachine = machine) {
    auto updater = std::make_unique<Updater>(current, feedUrl,
                                             Updater::Environment{loop, settings, http, [] { return fixedNow; }, onMachine, {}});
    updater->setOnChange([this](const State& s) { changes.push_back(s); });
    return updater;
  }
};

TEST_F(UpdaterFixture, FeedAddressComesFromTheArgumentTheSettingOrTheDefault) {
  EXPECT_EQ(make("1", "http://127.0.0.1:1/f")->feed(), "http://127.0.0.1:1/f");
  EXPECT_EQ(make("1", std::nullopt)->feed(), Updater::defaultFeed());
  // rfind with position 0 can only match at the start, so this asks whether the address begins
  // with https.
  EXPECT_EQ(Updater::defaultFeed().rfind("https://", 0), 0u);
  EXPECT_NE(Updater::defaultFeed().find("/download/latest.json"), std::string::npos);
  settings->setString(platform::settingKeys::updateFeed, "http://feeds.example.net/test.json");
  EXPECT_EQ(make("1", std::nullopt)->feed(), "http://feeds.example.net/test.json");
  // Text that isn't an address, and below a number in its place, count as no setting.
  settings->setString(platform::settingKeys::updateFeed, "not a url");
  EXPECT_EQ(make("1", std::nullopt)->feed(), Updater::defaultFeed());
  settings->setNumber(platform::settingKeys::updateFeed, 7);
  EXPECT_EQ(make("1", std::nullopt)->feed(), Updater::defaultFeed());
}

TEST_F(UpdaterFixture, ScheduleFirstChecksAfterTheDelayThenEveryInterval) {
  auto updater = make();
  updater->start(20, 21600);
  loop->advance(19.9);
  EXPECT_TRUE(http->urls.empty());
  loop->advance(0.1);
  EXPECT_EQ(http->urls.size(), 1u);
  // The interval runs from start(), not from the first check: 20 + (21600 - 20) = 21600 brings the
  // second request, and 43200 the third. None was answered, so an open request doesn't hold back
  // the next scheduled one.
  loop->advance(21600 - 20);
  EXPECT_EQ(http->urls.size(), 2u);
  loop->advance(21600);
  EXPECT_EQ(http->urls.size(), 3u);
  EXPECT_TRUE(changes.empty());  // automatic checks never show "checking"
}

TEST_F(UpdaterFixture, CheckDelaySettingReplacesTheFirstDelayOnlyWhenNumeric) {
  settings->setNumber(platform::settingKeys::updateCheckDelay, 5);
  auto updater = make();
  updater->start(20, 21600);
  loop->advance(5);
  EXPECT_EQ(http->urls.size(), 1u);

  // The same value as text isn't numeric, so the 20 seconds given to start() count again.
  settings->setString(platform::settingKeys::updateCheckDelay, "5");
  // The first updater still lives on this loop, but its interval only ends at 21600, far beyond
  // the 25 seconds reached here. Clearing the list removes its one early request.
  auto other = make();
  http->urls.clear();
  other->start(20, 21600);
  loop->advance(19);
  EXPECT_TRUE(http->urls.empty());
  loop->advance(1);
  EXPECT_EQ(http->urls.size(), 1u);
}

TEST_F(UpdaterFixture, ASecondStartReplacesTheRepeatingTimer) {
  auto updater = make();
  updater->start(100, 10);
  updater->start(100, 50);
  // Had the 10-second timer survived the second start, there would be four requests by now, at 10,
  // 20, 30 and 40.
  loop->advance(49);
  EXPECT_TRUE(http->urls.empty());
  loop->advance(1);
  EXPECT_EQ(http->urls.size(), 1u);
  loop->advance(50);  // both delayed first calls still run at 100, plus the timer
  EXPECT_EQ(http->urls.size(), 4u);
}

TEST_F(UpdaterFixture, TimersDoNothingOnceTheUpdaterIsGone) {
  auto updater = make();
  updater->start(1, 2);
  loop->runPending();
  // The timers are still registered in the loop at this point; advancing past the delay of 1 and
  // several intervals of 2 must neither reach the destroyed updater nor send a request.
  updater.reset();
  loop->advance(10);
  EXPECT_TRUE(http->urls.empty());
}

// One answer and its effect: the updater is put into `before`, checks by hand or automatically,
// gets `status` and `body`, and must end in `after`.
struct AnswerCase {
  const char* name;
  bool manual;
  State before;
  int status;
  std::optional<std::string> body;
  State after;
};
// Short test names in listings.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class UpdaterAnswers : public UpdaterFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UpdaterAnswers, MoveTheStateAsTheRulesSay) {
  const auto& c = GetParam();
  auto updater = make("1.2");
  UpdaterTestPeer::change(*updater, c.before);
  // Delivers what the setup itself queued, so that the clear below leaves only the changes made by
  // the check.
  loop->runPending();
  changes.clear();
  updater->check(c.manual);
  http->answer(c.status, c.body);
  loop->runPending();
  EXPECT_EQ(updater->state(), c.after);
  // A manual check reports checking first, then the result. An automatic one reports only a result
  // that differs from the state before: auto404KeepsAvailable expects an empty list,
  // autoNewerReplacesFailed one entry, manualEqual two.
  std::vector<State> expected;
  if (c.manual) expected.push_back(State::checking());
  if (!(c.after == (c.manual ? State::checking() : c.before))) expected.push_back(c.after);
  EXPECT_EQ(changes, expected);
}

const State unreachable = State::failed(std::string(texts::updateSiteUnreachable));
const State notUnderstood = State::failed(std::string(texts::updateAnswerNotUnderstood));
// Read from the feed while the program starts, before any test runs; an exception from the feed
// reader here would end the whole program instead of failing one test.
const State available13 = State::available(update("1.3"));

// A 404 means there is nothing newer, so a manual check ends up to date, while other failures show
// as unreachable. Automatic checks never show a failure: a 404, a 500 or an older version only
// turns checking into idle, and a feed that can't be read leaves even checking as it is. Only a
// newer version replaces another state. "1.2.0" equals "1.2", and an automatic check that finds an
// equal version keeps the old time, 1, rather than setting the clock's.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdaterAnswers,
    ::testing::Values(
        AnswerCase{"manual404", true, State::idle(), 404, std::nullopt, State::upToDate(fixedNow)},
        AnswerCase{"manual404WithBody", true, State::idle(), 404, "<html/>", State::upToDate(fixedNow)},
        AnswerCase{"auto404KeepsAvailable", false, available13, 404, "", available13},
        AnswerCase{"auto404KeepsFailed", false, unreachable, 404, "", unreachable},
        AnswerCase{"auto404EndsChecking", false, State::checking(), 404, "", State::idle()},
        AnswerCase{"manual500", true, State::idle(), 500, "oops", unreachable},
        AnswerCase{"manualNoAnswer", true, State::upToDate(1), 0, std::nullopt, unreachable},
        AnswerCase{"manual200WithoutBody", true, State::idle(), 200, std::nullopt, unreachable},
        AnswerCase{"auto500EndsChecking", false, State::checking(), 500, "", State::idle()},
        AnswerCase{"auto500KeepsUpToDate", false, State::upToDate(1), 500, "", State::upToDate(1)},
        AnswerCase{"manualBadFeed", true, State::idle(), 200, "{}", notUnderstood},
        AnswerCase{"autoBadFeedChangesNothing", false, State::checking(), 200, "{}", State::checking()},
        AnswerCase{"manualNewer", true, State::idle(), 200, feed("1.3"), available13},
        AnswerCase{"autoNewerReplacesFailed", false, unreachable, 200, feed("1.3"), available13},
        AnswerCase{"autoNewerReplacesUpToDate", false, State::upToDate(1), 200, feed("1.3"), available13},
        AnswerCase{"manualEqual", true, available13, 200, feed("1.2.0"), State::upToDate(fixedNow)},
        AnswerCase{"autoEqualKeepsUpToDateTime", false, State::upToDate(1), 200, feed("1.2"), State::upToDate(1)},
        AnswerCase{"autoOlderEndsChecking", false, State::checking(), 200, feed("1.1"), State::idle()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterFixture, TheSameNewerVersionTwiceIsReportedOnce) {
  auto updater = make("1.2");
  updater->check(false);
  http->answer(200, feed("1.3"));
  // The second answer leads to a state equal to the current one, so no change is reported; 1.4
  // further down differs in its payload and is.
  updater->check(false);
  http->answer(200, feed("1.3"));
  loop->runPending();
  EXPECT_EQ(changes, (std::vector<State>{available13}));
  updater->check(false);
  http->answer(200, feed("1.4"));
  loop->runPending();
  EXPECT_EQ(changes.size(), 2u);
}

TEST_F(UpdaterFixture, EachMachineIsOfferedItsOwnArchive) {
  struct Case {
    const char* machine;
    State after;
  };
  // Starts from the x86_64 entry and replaces the three fields that differ, so the comparison
  // fails if even one came from the wrong archive.
  auto arm = update("1.3");
  arm.url = "https://x.org/b.zip";
  arm.sha256 = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  arm.size = 20;
  // The feed has no riscv64 entry; for that machine it counts as a feed that isn't understood, not
  // as up to date.
  for (const auto& c : {Case{"x86_64", available13}, Case{"aarch64", State::available(arm)},
                        Case{"riscv64", notUnderstood}}) {
    auto updater = make("1.2", "https://f.example/latest.json", c.machine);
    EXPECT_EQ(updater->assetKey(), std::string("linux-") + c.machine);
    updater->check(true);
    http->answer(200, feed("1.3"));
    loop->runPending();
    EXPECT_EQ(updater->state(), c.after) << c.machine;
  }
  EXPECT_EQ(make("1.2", std::nullopt, "")->assetKey(), update::assetKey(update::thisMachine()));
}

TEST_F(UpdaterFixture, NoRequestWhileDownloadingOrInstalling) {
  auto updater = make("1.2");
  for (auto state : {State::downloading(update("1.3"), 0.4), State::installing(update("1.3"))}) {
    UpdaterTestPeer::change(*updater, state);
    // The states are set in turn on one updater, so each one's own notification has to be out of
    // the way before counting.
    loop->runPending();
    changes.clear();
    updater->check(true);
    updater->check(false);
    loop->runPending();
    EXPECT_TRUE(http->urls.empty());
    // Not even checking may appear, since it would replace the running download and its progress
    // of 0.4.
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(updater->state(), state);
  }
}

TEST_F(UpdaterFixture, ChangesReachTheOwnerInOrderOnTheMainLoop) {
  auto updater = make("1.2");
  updater->check(true);
  EXPECT_TRUE(changes.empty());  // nothing is called on the caller's stack
  // The answer comes from another thread, as it may with a real client. After the join it has
  // fully arrived, so one run of the loop must deliver both changes in order.
  std::thread worker([&] { http->answer(404, std::nullopt); });
  worker.join();
  loop->runPending();
  EXPECT_EQ(changes, (std::vector<State>{State::checking(), State::upToDate(fixedNow)}));
}

// The other tests compare whole states; if equality skipped a payload, they would accept a wrong
// time, version or message.
TEST(UpdaterState, EqualityLooksAtTheCaseAndItsPayload) {
  EXPECT_EQ(State::idle(), State::idle());
  EXPECT_NE(State::idle(), State::checking());
  EXPECT_NE(State::upToDate(1), State::upToDate(2));
  EXPECT_NE(State::downloading(update("1.3"), 0.1), State::downloading(update("1.3"), 0.2));
  EXPECT_NE(State::failed("x"), State::failed("x", update("1.3")));
  auto withNotes = update("1.3");
  withNotes.notes = "n";
  EXPECT_NE(State::available(update("1.3")), State::available(withNotes));
}

// ---- against a real HTTP server on this machine

class UpdaterOverHttp : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the loop. It listens on a port of its own for each
  // test, so addresses have to come from url().
  testing::LocalHttpServer server;
  std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
  std::vector<State> changes;

  // The server speaks plain http, which the client takes only with this option; passing false
  // tests the refusal.
  std::unique_ptr<Updater> make(const std::string& path, bool allowLoopbackHttp = true) {
    platform::HttpOptions options;
    options.allowLoopbackHttp = allowLoopbackHttp;
    options.requestTimeout = 5;
    auto updater = std::make_unique<Updater>(
        "1.2", server.url(path),
        Updater::Environment{loop, std::make_shared<platform::MemorySettingsStore>(),
                             platform::makeCurlHttpClient(options), [] { return fixedNow; }, machine, {}});
    updater->setOnChange([this](const State& s) { changes.push_back(s); });
    return updater;
  }
  // A manual check, waiting (at most two seconds) for its answer.
  State manualCheck(Updater& updater) {
    changes.clear();
    updater.check(true);
    // Two changes are due, checking and the result, and 20 rounds of 0.1 seconds give the two
    // seconds. If only the first arrives, checking is returned and the caller's comparison fails.
    for (int i = 0; i < 20 && changes.size() < 2; ++i) loop->waitAndRunPending(0.1);
    return changes.empty() ? State::idle() : changes.back();
  }
};

TEST_F(UpdaterOverHttp, AnswersOfTheSite) {
  server.set("/newer.json", {200, feed("1.3")});
  server.set("/equal.json", {200, feed("1.2")});
  server.set("/broken.json", {500, "down"});
  server.set("/garbage.json", {200, "garbage"});
  EXPECT_EQ(manualCheck(*make("/newer.json")), available13);
  EXPECT_EQ(manualCheck(*make("/equal.json")), State::upToDate(fixedNow));
  // No answer was set for this path, so the server gives its 404.
  EXPECT_EQ(manualCheck(*make("/missing.json")), State::upToDate(fixedNow));
  EXPECT_EQ(manualCheck(*make("/broken.json")), unreachable);
  EXPECT_EQ(manualCheck(*make("/garbage.json")), notUnderstood);
  // One request for each of the five checks, the missing path included: neither a failure nor a
  // bad feed leads to a second try.
  EXPECT_EQ(server.requests(), 5);
}

TEST_F(UpdaterOverHttp, PlainHttpIsRefusedUnlessAllowedForTestsAndSaidSo) {
  server.set("/newer.json", {200, feed("1.3")});
  EXPECT_EQ(manualCheck(*make("/newer.json", false)), State::failed(std::string(texts::updateFeedNotHttps)));
  // The refusal comes before anything is sent; the server would have had a valid, newer feed to
  // give.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdaterOverHttp, AFeedBeyondItsCapIsNotTakenIn) {
  std::string padded = feed("1.3");
  // Inserted before the last closing brace, so the feed stays valid JSON with a newer version and
  // only its size, just over 100 KiB, can be why it is turned down.
  padded.insert(padded.size() - 1, R"(,"pad":")" + std::string(100 * 1024, 'x') + R"(")");
  server.set("/padded.json", {200, padded});
  EXPECT_EQ(manualCheck(*make("/padded.json")), notUnderstood);
  server.setEndless("/endless.json", std::int64_t(300) << 20);
  EXPECT_EQ(manualCheck(*make("/endless.json")), notUnderstood);
  // Of the 300 MiB on offer less than 16 may have left the server, which shows that the transfer
  // is broken off and not read to its end first. The limit is generous because the server also
  // counts bytes that only reached the socket buffers.
  EXPECT_LT(server.sent(), std::int64_t(16) << 20);
}

// A site whose certificate this computer doesn't trust (made for the test, signed by nobody).
TEST(UpdaterOverHttps, AnUntrustedCertificateIsSaidSo) {
  test::TempFolder folder;
  auto certificate = (folder / "site.pem").string();
  auto key = (folder / "site.key").string();
  // The certificate names the address used below, so a mismatch can't be the reason for the
  // failure and only the missing trust remains. The key has no passphrase, since the server is
  // given none.
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
                        certificate + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  testing::LocalHttpServer server(certificate, key);
  server.set("/latest.json", {200, feed("1.3")});
  auto loop = std::make_shared<ManualMainLoop>();
  Updater updater("1.2", server.url("/latest.json"),
                  Updater::Environment{loop, std::make_shared<platform::MemorySettingsStore>(),
                                       platform::makeCurlHttpClient({.requestTimeout = 5}), [] { return fixedNow; },
                                       machine, {}});
  std::vector<State> changes;
  updater.setOnChange([&](const State& s) { changes.push_back(s); });
  updater.check(true);
  // Waits up to 5 seconds, as long as the request's own timeout.
  for (int i = 0; i < 50 && changes.size() < 2; ++i) loop->waitAndRunPending(0.1);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), State::failed(std::string(texts::updateSiteNotTrusted)));
  EXPECT_EQ(server.requests(), 0);  // the connection ended in the handshake
}

TEST_F(UpdaterOverHttp, ASiteThatIsNotThereIsUnreachable) {
  // Nothing is expected to listen on port 1. Plain http is allowed here so that the failed
  // connection, not the https rule, decides the result.
  auto updater = std::make_unique<Updater>(
      "1.2", "http://127.0.0.1:1/latest.json",
      Updater::Environment{loop, std::make_shared<platform::MemorySettingsStore>(),
                           platform::makeCurlHttpClient({.allowLoopbackHttp = true}), [] { return fixedNow; }, machine, {}});
  // manualCheck() reads the fixture's list, so an updater built without make() has to report there
  // as well.
  updater->setOnChange([this](const State& s) { changes.push_back(s); });
  EXPECT_EQ(manualCheck(*updater), unreachable);
}

}  // namespace
}  // namespace quen

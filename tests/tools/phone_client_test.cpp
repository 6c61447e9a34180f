// The phone library against a real receiver on 127.0.0.1.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "phone/phone_client.hpp"

namespace quen::phone {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::TestDesktop;

// The desktop keeps this phone's files in a device folder found by this name, and the full-disk
// test expects the name at the start of the problem text.
constexpr const char* phoneName = "Test phone";

// Low limits, so that a test whose desktop does not answer fails soon instead of hanging.
ConnectOptions quick() {
  ConnectOptions o;
  o.connectTimeout = 2;
  o.timeout = 10;
  return o;
}

// An event is a variant, and this tells whether it holds an E. As a plain function it can be
// handed to waitFor, waitForCount and std::count_if alike.
template <class E>
bool isEvent(const LinkReceiver::Event& e) {
  return std::holds_alternative<E>(e);
}

// A desktop and a phone paired with it, and a folder of local files to back up.
class PhoneClientTest : public ::testing::Test {
 protected:
  // The home that pairing returns is kept in the state, because connect() has nothing but the
  // state to go by. The pairing client is dropped at the end of the constructor, yet its
  // conversation stays in the desktop's events: tests that count connections add one for it.
  PhoneClientTest() : state(PhoneState::create(phoneName)) {
    auto client = PhoneClient::pair(state, desktop.beginPairing(), quick());
    state.home = client->home();
  }

  std::unique_ptr<PhoneClient> connect() { return PhoneClient::connect(state, quick()); }

  // Local files of different shapes: empty, small, several chunks with a short last one.
  // A `tag` makes the picture's content differ from other rounds (bytes after its end).
  std::map<std::string, Bytes> makeFiles(std::string_view tag = {}) {
    // The two calls must view the same bytes, or the begin and end would not form a range.
    Bytes picture(test::tinyJpeg().begin(), test::tinyJpeg().end());
    picture.insert(picture.end(), tag.begin(), tag.end());
    std::map<std::string, Bytes> files = {
        {"empty.txt", {}},
        {"IMG_0001.JPG", picture},
        {"videos/clip.mov", randomBytes(2 * 1024 * 1024 + 12345)},
    };
    // The map's keys are paths relative to the local folder, so a test can use a key again to
    // offer the file. The clip is 2,097,152 + 12,345 = 2,109,497 bytes of new random data on each
    // call.
    for (const auto& [name, bytes] : files) test::writeFile(local / name, bytes);
    return files;
  }

  // Receipt paths are relative to the phone's device folder, not to the desktop's backup folder.
  fs::path stored(const Receipt& r) const { return desktop.deviceFolder(phoneName) / r.path; }

  // Declared before the state, so the desktop is already listening when the constructor's body
  // pairs.
  TestDesktop desktop;
  PhoneState state;
  TempFolder local;
};

// Looks at the pairing from both ends: the desktop's list must hold the phone's id, name and
// signing key, and the phone's home the desktop's. The new conversation then shows that the saved
// state is enough to be welcomed without a code.
TEST_F(PhoneClientTest, PairingRecordsThePhoneAndItsKeys) {
  auto phones = desktop.phones();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].id, state.identity.id());
  EXPECT_EQ(phones[0].name, phoneName);
  EXPECT_EQ(phones[0].signingKey, state.identity.signingPublic());
  EXPECT_EQ(state.home->id, desktop.identity().id());
  EXPECT_EQ(state.home->signingKey, desktop.identity().signingPublic());

  auto client = connect();
  EXPECT_EQ(client->welcome().name, TestDesktop::name);
  EXPECT_EQ(client->welcome().id, desktop.identity().id());
  EXPECT_EQ(client->welcome().version, "9.8.7");
  EXPECT_FALSE(client->welcome().laptop);
  EXPECT_EQ(client->reachedAt(), desktop.address());
}

// Both rounds use one desktop, so the second needs content the first has not stored. The tag
// changes the picture and the clip is random anyway, which is why had must be false for each first
// offer.
TEST_F(PhoneClientTest, BacksUpInBothFingerprintModesAndFindsFilesAgain) {
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "fingerprint after the data" : "fingerprint in the offer");
    auto files = makeFiles(after ? "after" : "");
    auto client = connect();
    OfferOptions options;
    options.fingerprintAfter = after;
    // The folder wish is set in the second round only, so the two rounds also cover both ways of
    // choosing a path.
    options.folder = after ? std::optional<std::string>("after") : std::nullopt;
    std::map<std::string, Receipt> receipts;
    for (const auto& [name, bytes] : files) {
      OfferResult r = client->offer(local / name, options);
      EXPECT_FALSE(r.had) << name;
      EXPECT_EQ(r.receipt.size, static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(r.receipt.sha256, sha256Hex(bytes));
      EXPECT_TRUE(receiptSignatureValid(*state.home, r.receipt));
      EXPECT_EQ(test::readFile(stored(r.receipt)), bytes) << r.receipt.path;
      receipts[name] = r.receipt;
    }
    // Without a folder wish the file lands in the dated folder of its modification time, under
    // its own name (not the local sub-folder).
    if (after) {
      EXPECT_EQ(receipts["IMG_0001.JPG"].path, "after/IMG_0001.JPG");
    } else {
      EXPECT_EQ(fs::path(receipts["videos/clip.mov"].path).filename(), "clip.mov");
      EXPECT_EQ(receipts["videos/clip.mov"].path.find("videos/"), std::string::npos);
    }

    // Again: in the offer mode nothing is sent; either way the receipts name the same files.
    for (const auto& [name, bytes] : files) {
      OfferResult again = client->offer(local / name, options);
      if (!bytes.empty()) {
        // With the fingerprint in the offer the desktop can say it has the file before any data
        // goes out. With the fingerprint after the data, the bytes have already been sent when the
        // desktop can recognise them, so had is false though the file is known.
        EXPECT_EQ(again.had, !after) << name;
      }
      // An equal path shows that the second offer did not store a copy under another name.
      EXPECT_EQ(again.receipt.path, receipts[name].path) << name;
      EXPECT_TRUE(receiptSignatureValid(*state.home, again.receipt));
    }
  }
}

// The phone sends a file in pieces that grow at its start and shrink towards its end: every size
// around the pieces' bounds arrives whole, in both fingerprint modes.
TEST_F(PhoneClientTest, FilesOfEverySizeAroundThePieceBoundsArriveWhole) {
  constexpr std::size_t kib = 1024, mib = 1024 * kib;
  // Around 64 KiB and 1 MiB the sizes go one byte below, exactly on and one byte above (65,535,
  // 65,536 and 65,537, for instance), where a wrong last piece would lose or repeat bytes. The
  // larger ones end in a short remainder, such as 3 MiB + 7.
  const std::size_t sizes[] = {1, 64 * kib - 1, 64 * kib, 64 * kib + 1, 128 * kib + 1, 192 * kib,
                               mib - 1, mib, mib + 1, 2 * mib + 64 * kib + 3, 3 * mib + 7};
  auto client = connect();
  for (bool after : {false, true}) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (after ? " bytes, fingerprint after the data" : " bytes"));
      const Bytes bytes = randomBytes(size);
      // The mode is part of the name, so the second round does not overwrite the files of the
      // first. The content is random in both, so no offer finds its file already stored.
      const fs::path file = local / ("piece-" + std::to_string(size) + (after ? "-after.bin" : ".bin"));
      test::writeFile(file, bytes);
      OfferOptions options;
      options.fingerprintAfter = after;
      std::vector<std::int64_t> progress;
      // Keeps the bytes sent at each report; the second argument is not needed here.
      options.progress = [&](std::int64_t sent, std::int64_t) { progress.push_back(sent); };
      OfferResult r = client->offer(file, options);
      EXPECT_FALSE(r.had);
      EXPECT_EQ(r.receipt.size, static_cast<std::int64_t>(size));
      EXPECT_EQ(r.receipt.sha256, sha256Hex(bytes));
      EXPECT_EQ(test::readFile(stored(r.receipt)), bytes);
      // An assertion that ends the test, because back() on an empty vector is undefined.
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), static_cast<std::int64_t>(size));
      // Reports may repeat a value but must not go back, and the last one equals the file's size.
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
  }
}

// While one file is being sent, offerAll may already hash the next. This test changes the next
// file in that time and expects the receipt to carry the fingerprint of the new content, not the
// one worked out early.
TEST_F(PhoneClientTest, OfferAllHashesAheadButNeverSendsAStaleFingerprint) {
  std::vector<OfferItem> items;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    test::writeFile(local / name, randomBytes(300000));
    items.push_back({local / name, {}});
  }
  // A file that cannot be read must be reported in its turn and must not end the run.
  items.push_back({local / "missing.bin", {}});
  // b.bin changes (size and content) while a.bin is being sent, after its hash was started.
  Bytes changed = randomBytes(300001);
  // Runs at each progress report of a.bin. Later calls write the same bytes again, so the expected
  // fingerprint of b.bin stays the same while its times keep changing.
  items[0].options.progress = [&](std::int64_t, std::int64_t) { test::writeFile(local / "b.bin", changed); };
  std::vector<std::string> outcomes;
  auto client = connect();
  std::size_t attempted = client->offerAll(items, [&](std::size_t i, const OfferResult* r, std::exception_ptr e) {
    EXPECT_EQ(i, outcomes.size());  // in order
    // A result pointer means success; when it is null, the exception pointer says what went wrong.
    outcomes.push_back(r ? r->receipt.sha256 : describeError(e));
  });
  // The missing file counts as attempted too: three stored and one failed make four.
  EXPECT_EQ(attempted, 4u);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[1], sha256Hex(changed));
  EXPECT_EQ(outcomes[2], sha256Hex(test::readFile(local / "c.bin")));
  EXPECT_THAT(outcomes[3], ::testing::StartsWith("localFile"));
  EXPECT_TRUE(client->isOpen());
}

// A fingerprint is remembered together with the file's stamp, and an offer may reuse it only while
// the file still has that stamp. The hashed flag of the second offer shows whether the file was
// hashed anew or the remembered value was used.
TEST_F(PhoneClientTest, AKnownFingerprintIsUsedOnlyForTheVersionItWasTakenOf) {
  // Each case takes a file's fingerprint, changes the file as given, and offers it again with
  // the fingerprint remembered from the first offer.
  auto setModified = [](const fs::path& file, std::int64_t ns) {
    // UTIME_OMIT leaves the access time alone. The modification time is split into whole seconds
    // and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const FileStamp&)> change;
    // Whether the second offer has to hash the file again.
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&, const FileStamp&) {}, false},
      {"longer", [](const fs::path& f, const FileStamp&) { test::writeFile(f, randomBytes(70001)); }, true},
      {"touched",
       [&](const fs::path& f, const FileStamp& before) { setModified(f, before.modifiedNs + 1'000'000'000); }, true},
      // Same size, new content, the old modification time put back: only the change time tells.
      {"rewritten in place, modification time restored",
       [&](const fs::path& f, const FileStamp& before) {
         // The order matters: writing sets a new modification time, so the old one can be put back
         // only afterwards.
         test::writeFile(f, randomBytes(70000));
         setModified(f, before.modifiedNs);
       },
       true},
  };
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = local / (std::string(c.what) + ".bin");
    test::writeFile(file, randomBytes(70000));
    OfferResult first = client->offer(file);
    // No fingerprint was given with this offer, so the file had to be hashed.
    EXPECT_TRUE(first.hashed);
    EXPECT_EQ(first.stamp, fileStamp(file));
    c.change(file, first.stamp);

    OfferOptions options;
    // The stamp and fingerprint both come from the first offer, as a phone would have saved them,
    // whatever has happened to the file since.
    options.known = KnownFingerprint{first.stamp, first.receipt.sha256};
    OfferResult again = client->offer(file, options);
    EXPECT_EQ(again.hashed, c.hashed);
    // Compared with the file as it is now, so a remembered fingerprint used for changed content
    // would fail here.
    EXPECT_EQ(again.receipt.sha256, sha256Hex(test::readFile(file)));
    EXPECT_EQ(test::readFile(stored(again.receipt)), test::readFile(file));
  }
}

// Four conversations take files from one list. The counters catch a file reported twice or not at
// all, and the desktop's events and folder show the same from the other side.
TEST_F(PhoneClientTest, SeveralConnectionsShareTheFilesAndSendEachOnce) {
  std::vector<OfferItem> items;
  std::map<std::string, Bytes> contents;
  for (int i = 0; i < 24; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    // Every third file has 600,000 bytes, which makes 8 of the 24 large; the others have little
    // more than 1,000. The conversations therefore finish their files at different times and do
    // not simply take turns.
    contents[name] = randomBytes(static_cast<std::size_t>(i % 3 == 0 ? 600000 : 1000 + i));
    test::writeFile(local / name, contents[name]);
    items.push_back({local / name, {}});
  }
  // One counter per file: conversations that report different files write to different elements.
  std::vector<int> doneCount(items.size(), 0);
  OfferRun run = offerOverConnections(state, items, 4, quick(), [&](std::size_t i, const OfferResult* r, std::exception_ptr e) {
    ++doneCount[i];
    // Inside a lambda this ends the callback only, not the test; it keeps a null result from being
    // read below.
    ASSERT_TRUE(r) << describeError(e);
    EXPECT_FALSE(r->had);
    EXPECT_EQ(test::readFile(stored(r->receipt)), contents[items[i].file.filename().string()]);
  });
  EXPECT_EQ(run.attempted, items.size());
  EXPECT_FALSE(run.lost);
  EXPECT_EQ(doneCount, std::vector<int>(items.size(), 1));
  // Four conversations besides the pairing one, every file received once, nothing else in the
  // device folder.
  EXPECT_TRUE(desktop.waitForCount(isEvent<LinkReceiver::Disconnected>, 1 + 4));
  // Copied only after all five disconnections have arrived, so that no event of a running
  // conversation is missed.
  auto events = desktop.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), isEvent<LinkReceiver::Connected>), 1 + 4);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), isEvent<LinkReceiver::Received>), 24);
  // Counts what is on disk as well as the events; paths with a part starting with .quen are left
  // out, so only backed-up files are compared.
  std::size_t storedFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(desktop.deviceFolder(phoneName)))
    if (entry.is_regular_file() && entry.path().string().find("/.quen") == std::string::npos) ++storedFiles;
  EXPECT_EQ(storedFiles, items.size());
}

// A file of at least bigFileBytes should be followed by small files that add up to (connections -
// 1) times its size, enough work for the other connections while one sends it. If too little
// follows, it moves forward until enough does or no small file is left before it. The small files
// keep their order among themselves.
TEST(HandOutOrder, NoVideoIsLeftForLastWhenSeveralConnectionsShareTheFiles) {
  // Two halves add up to exactly one big file, which puts several cases right on the bound for two
  // connections.
  constexpr std::int64_t photo = 3 << 20, big = bigFileBytes, half = bigFileBytes / 2;
  struct Case {
    const char* what;
    std::vector<std::int64_t> sizes;
    unsigned connections;
    // Indexes into sizes, in the order in which the files are to be handed out.
    std::vector<std::size_t> order;
  };
  // In the case of a video near the end, file 4 needs one big file's worth of small files after
  // it. The photo at 5 is too little, and so are 3 and 5 together; with 1 and 2 also behind it the
  // two halves reach the bound, so it goes right after file 0. In the second case three photos
  // cannot make up 3 times the video's size, so the video goes first.
  const std::vector<Case> cases = {
      {"one connection keeps the order, a video last included", {photo, photo, big * 3}, 1, {0, 1, 2}},
      {"a video last with too little before it goes first", {photo, photo + 1, photo, big * 3}, 4, {3, 0, 1, 2}},
      {"a video with enough after it keeps its turn", {photo, big, half, half}, 2, {0, 1, 2, 3}},
      {"a video near the end moves forward just far enough", {half, half, half, photo, big, photo}, 2,
       {0, 4, 1, 2, 3, 5}},
      {"two videos at the end: each gets enough small files after it", {half, half, half, half, big, big}, 2,
       {0, 1, 5, 4, 2, 3}},
      {"just under the bound counts as small", {photo, photo, big - 1}, 4, {0, 1, 2}},
      {"no files", {}, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handOutOrder(c.sizes, c.connections), c.order);
  }

  // Libraries with videos anywhere: every file once, the small ones in their own order, and each
  // video with enough small files after it, or none before it.
  std::mt19937 random(18);
  // The generator's fixed seed gives the same libraries on each run, so a failing turn can be
  // found again.
  for (unsigned connections : {2u, 4u, 8u}) {
    std::vector<std::int64_t> sizes(300);
    // About one file in 25 is a video, from big up to just under 5 times big; the others have from
    // 1 byte to 6 MiB.
    for (auto& size : sizes) size = random() % 25 == 0 ? big + random() % (4 * big) : 1 + random() % (6 << 20);
    const auto order = handOutOrder(sizes, connections);
    ASSERT_EQ(order.size(), sizes.size());
    std::vector<std::size_t> smallOnes, sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, the order must read 0, 1, 2 and so on, which proves that no file is missing or
    // handed out twice.
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    for (std::size_t turn = 0; turn < order.size(); ++turn) {
      const std::int64_t size = sizes[order[turn]];
      if (size < big) {
        smallOnes.push_back(order[turn]);
        continue;
      }
      // Adds up the small files after this turn. Videos that follow do not count, since they need
      // small files behind them as well.
      std::int64_t after = 0;
      for (std::size_t k = turn + 1; k < order.size(); ++k)
        if (sizes[order[k]] < big) after += sizes[order[k]];
      // With no small file before it, the video cannot usefully move further forward, so too
      // little after it is then accepted.
      EXPECT_TRUE(after >= static_cast<std::int64_t>(connections - 1) * size || smallOnes.empty()) << "turn " << turn;
    }
    // Rising indexes mean the small files kept the order they came in.
    EXPECT_TRUE(std::is_sorted(smallOnes.begin(), smallOnes.end()));
  }
}

TEST_F(PhoneClientTest, AFeedHandsOutItsFilesInTheOrderItIsGiven) {
  std::vector<OfferItem> items;
  for (int i = 0; i < 6; ++i) {
    auto file = local / ("o" + std::to_string(i) + ".bin");
    test::writeFile(file, randomBytes(3000 + static_cast<std::size_t>(i)));
    items.push_back({file, {}});
  }
  const std::vector<std::size_t> order = {4, 0, 5, 2, 1, 3};
  // The feed is set up for two connections but a single client draws from it, so the results
  // arrive in exactly the order in which files were handed out.
  OfferFeed feed(items, 2, order);
  std::vector<std::size_t> offered;
  auto client = connect();
  client->offerFrom(feed, [&](std::size_t i, const OfferResult* r, std::exception_ptr e) {
    ASSERT_TRUE(r) << describeError(e);
    offered.push_back(i);
    EXPECT_EQ(test::readFile(stored(r->receipt)), test::readFile(items[i].file));
  });
  EXPECT_EQ(offered, order);
  // An order must name each of the six files once. These are too short, name 4 twice and leave out
  // 5, and name a file 6 that does not exist.
  for (const std::vector<std::size_t>& wrong : {std::vector<std::size_t>{0, 1}, {0, 1, 2, 3, 4, 4}, {0, 1, 2, 3, 4, 6}})
    EXPECT_THROW(OfferFeed(items, 2, wrong), std::invalid_argument);
}

TEST_F(PhoneClientTest, AFailureOfTheCallerStopsEveryConnectionAndIsThrownOnceAllHaveEnded) {
  // The caller records each result (quen-phone saves its state file); when that fails on one
  // conversation's thread, the run must end and say so, not end the process.
  std::vector<OfferItem> items;
  for (int i = 0; i < 40; ++i) {
    auto file = local / ("g" + std::to_string(i) + ".bin");
    test::writeFile(file, randomBytes(20000 + static_cast<std::size_t>(i)));
    items.push_back({file, {}});
  }
  std::atomic<int> calls{0};
  auto done = [&](std::size_t, const OfferResult*, std::exception_ptr) {
    // The callback runs on several conversations' threads, hence the atomic counter. Just one call
    // sees the value 3, so there is a single failure to throw.
    if (++calls == 3) throw PhoneError(PhoneError::Kind::localFile, "state file: No space left on device");
  };
  try {
    offerOverConnections(state, items, 4, quick(), done);
    // Reached only when the run returns normally, which would mean the failure was swallowed.
    ADD_FAILURE() << "the caller's failure was not thrown";
  } catch (const PhoneError& e) {
    EXPECT_EQ(e.kind(), PhoneError::Kind::localFile);
  }
  // No file is handed out after the failure: each other conversation still reports the file whose
  // receipt it holds and the one on its way, then ends. Far from all 40 were offered.
  EXPECT_LE(calls.load(), 3 + 2 * 3);
}

TEST_F(PhoneClientTest, OfferUsesModificationTimeNameAndFolderWish) {
  auto file = local / "x.bin";
  test::writeFile(file, asBytes("dated"));
  // 2021-06-15 12:00 UTC: the middle of a month in every time zone.
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1623758400))));
  EXPECT_DOUBLE_EQ(modificationTime(file), 1623758400.0);
  auto client = connect();
  EXPECT_EQ(client->offer(file).receipt.path, "2021/06-June/x.bin");
  OfferOptions renamed;
  renamed.fileName = "renamed.bin";
  // 200 days after 15 June 2021, 12:00 UTC, is 1 January 2022, 12:00 UTC, which is January in
  // every time zone.
  renamed.date = 1623758400.0 + 86400.0 * 200;  // January 2022
  // New content, so the desktop cannot answer with the copy stored under 2021. Writing also sets
  // the modification time to now, so the 2022 folder can only come from the date in the options.
  test::writeFile(file, asBytes("other"));
  EXPECT_EQ(client->offer(file, renamed).receipt.path, "2022/01-January/renamed.bin");
}

TEST_F(PhoneClientTest, AsksAboutStoredFilesAndFetchesThemBack) {
  auto files = makeFiles();
  auto client = connect();
  std::vector<LinkFileRef> refs;
  std::map<std::string, std::string> pathOf;
  // The map yields its keys in byte order, capitals first, so refs holds the picture at 0, the
  // empty file at 1 and the clip at 2. The checks at the end of the test depend on these
  // positions.
  for (const auto& [name, bytes] : files) {
    Receipt r = client->offer(local / name).receipt;
    refs.push_back({r.path, r.size, r.sha256});
    pathOf[name] = r.path;
  }
  // The path exists but the size is one too large, so check must compare more than the name.
  LinkFileRef wrongSize = refs[1];
  wrongSize.size += 1;
  LinkFileRef nowhere{"2001/01-January/none.jpg", 3, std::string(64, '0')};

  std::vector<LinkFileRef> asked = refs;
  asked.push_back(wrongSize);
  asked.push_back(nowhere);
  EXPECT_EQ(client->check(asked), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(client->verify(refs), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_TRUE(client->check({}).empty());

  LinkCatalog catalog = client->catalog();
  EXPECT_EQ(catalog.device, phoneName);
  EXPECT_EQ(catalog.devices, std::vector<std::string>{phoneName});
  std::vector<std::string> listed;
  for (const auto& f : catalog.files) listed.push_back(f.p);
  // Both lists are sorted because the test expects no particular order from the catalog.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const auto& r : refs) expected.push_back(r.path);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // An unknown device gives an empty list, not an error.
  EXPECT_TRUE(client->catalog("No such device").files.empty());

  // A preview for the picture, none for the rest; positions match the request.
  auto previews = client->thumbs(std::vector<LinkFileRef>{{pathOf["IMG_0001.JPG"], 0, {}}, {pathOf["empty.txt"], 0, {}}});
  ASSERT_EQ(previews.size(), 2u);
  ASSERT_TRUE(previews[0].has_value());
  EXPECT_GE(previews[0]->size(), 3u);
  // A JPEG starts with the bytes ff d8, so the preview is a picture and not just some data.
  EXPECT_EQ((*previews[0])[0], 0xff);
  EXPECT_EQ((*previews[0])[1], 0xd8);
  EXPECT_FALSE(previews[1].has_value());
  // More than one request's worth comes back complete and in order.
  std::vector<LinkFileRef> many(75, LinkFileRef{"none.jpg", 0, {}});
  // One picture far into the list, with its neighbour checked too: answers joined with a shift of
  // one would put the preview at 69 or 71.
  many[70] = {pathOf["IMG_0001.JPG"], 0, {}};
  auto manyPreviews = client->thumbs(many);
  ASSERT_EQ(manyPreviews.size(), 75u);
  EXPECT_TRUE(manyPreviews[70].has_value());
  EXPECT_FALSE(manyPreviews[69].has_value());

  for (const auto& [name, bytes] : files) {
    auto target = local / "back" / (fs::path(name).filename().string() + ".back");
    // The target's folder is made here, before the fetch is asked to write into it.
    fs::create_directories(target.parent_path());
    FetchResult f = client->fetch(pathOf[name], target);
    EXPECT_EQ(f.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(f.sha256, sha256Hex(bytes));
    EXPECT_EQ(test::readFile(target), bytes) << name;
  }
  // The desktop has no such file: refused, nothing written, and the conversation goes on.
  auto target = local / "missing.back";
  try {
    // A path that leads out of the device folder is answered like one that names no file.
    client->fetch("../../etc/passwd", target);
    ADD_FAILURE() << "fetched";
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::refused("missing"));
  }
  EXPECT_FALSE(fs::exists(target));
  // Looks through the whole local folder, so a partial file left by one of the earlier, successful
  // fetches would be found as well.
  for (const auto& entry : fs::recursive_directory_iterator(local.path()))
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  EXPECT_TRUE(client->isOpen());

  // A stored file changed or removed on the desktop is reported.
  test::writeFile(desktop.deviceFolder(phoneName) / refs[2].path, randomBytes(static_cast<std::size_t>(refs[2].size)));
  // The clip was just overwritten with other bytes of the same size, so only its content shows the
  // damage; the file removed here is the empty one.
  fs::remove(desktop.deviceFolder(phoneName) / refs[1].path);
  EXPECT_EQ(client->verify(refs), (std::vector<std::string>{"ok", "missing", "damaged"}));
}

TEST_F(PhoneClientTest, KeepsTheIndexAndReportsStatus) {
  auto client = connect();
  // A phone that has saved nothing yet gets an empty object and needs no special case.
  EXPECT_EQ(json::parse(client->loadIndex()), Json::object());
  const std::string index = R"({"asset-1":{"modified":12.5,"files":[{"path":"a/b.jpg","bytes":3,"sha256":"abc"}]}})";
  client->saveIndex(asBytes(index));
  // Compared as parsed JSON, so spacing and the order of keys do not matter.
  EXPECT_EQ(json::parse(client->loadIndex()), json::parse(asBytes(index)));

  LinkPhoneInfo info;
  info.system = "iOS 17.5";
  info.photos = 10;
  info.run = LinkBackupRun{1, 2, 3, 4, true};
  client->info(info);
  client->bye();
  // The desktop handles the report on its own threads, so the test waits for the event instead of
  // reading the list at once. The whole info is compared, including the figures of the backup run.
  EXPECT_TRUE(desktop.waitFor([&](const LinkReceiver::Event& e) {
    auto* i = std::get_if<LinkReceiver::Info>(&e);
    return i && i->phoneId == state.identity.id() && i->info == info;
  }));
  EXPECT_FALSE(client->isOpen());
  // A client that has said goodbye does not reconnect by itself; a further request throws.
  EXPECT_THROW(client->catalog(), LinkError);
}

// A missing file and a folder are both reported as localFile, before the conversation is harmed.
// The last offer goes over the same client to show that it still works.
TEST_F(PhoneClientTest, LocalProblemsLoseNothingAndKeepTheConversation) {
  auto client = connect();
  try {
    client->offer(local / "nope.jpg");
    ADD_FAILURE() << "offered a missing file";
  } catch (const PhoneError& e) {
    EXPECT_EQ(e.kind(), PhoneError::Kind::localFile);
  }
  try {
    client->offer(local.path());
    ADD_FAILURE() << "offered a folder";
  } catch (const PhoneError& e) {
    EXPECT_EQ(e.kind(), PhoneError::Kind::localFile);
  }
  auto file = local / "ok.txt";
  test::writeFile(file, asBytes("fine"));
  EXPECT_FALSE(client->offer(file).had);
}

TEST_F(PhoneClientTest, ReceiptsThatDoNotCheckAreErrors) {
  // The same desktop, but the phone holds another signing key for it.
  PhoneState fooled = PhoneState::create("Fooled phone");
  LinkPairingCode code = desktop.beginPairing();
  // Only the signing key is replaced. The key used for the connection stays right, so the phone is
  // welcomed and the fault first shows in the receipts.
  code.sk = LinkIdentity::generate().signingPublic();
  // The code goes through its text form and back, as it would when a phone reads it from a screen.
  auto client = PhoneClient::pair(fooled, parsePairingText(pairingPayload(code)), quick());
  auto file = local / "a.txt";
  test::writeFile(file, asBytes("receipted"));
  for (bool after : {false, true}) {
    OfferOptions options;
    options.fingerprintAfter = after;
    try {
      client->offer(file, options);
      ADD_FAILURE() << "a receipt with a foreign signature was accepted";
    } catch (const PhoneError& e) {
      EXPECT_EQ(e.kind(), PhoneError::Kind::badReceipt);
    }
    // A receipt that fails its check is an error of that one file; the next round uses the same
    // conversation.
    EXPECT_TRUE(client->isOpen());
  }
  // In a run of offers each file's receipt is checked too (while the next offer is on its way),
  // and the run goes on.
  test::writeFile(local / "b.txt", asBytes("also receipted"));
  std::vector<OfferItem> items{{file, {}}, {local / "b.txt", {}}};
  std::vector<std::string> outcomes;
  // Both files count as attempted although neither receipt was accepted.
  EXPECT_EQ(client->offerAll(items, [&](std::size_t, const OfferResult* r, std::exception_ptr e) {
    outcomes.push_back(r ? "accepted" : describeError(e));
  }), 2u);
  EXPECT_THAT(outcomes, ::testing::Each(::testing::StartsWith("badReceipt")));
  EXPECT_TRUE(client->isOpen());
  // The real key checks the same receipt.
  Receipt r{"x", 1, "y", desktop.identity().sign(receiptText("y", 1, "x"))};
  EXPECT_TRUE(receiptSignatureValid(*state.home, r));
  // The signature covers the size: it was made for 1, so the same receipt with 2 no longer fits.
  r.size = 2;
  EXPECT_FALSE(receiptSignatureValid(*state.home, r));
}

TEST_F(PhoneClientTest, HelloAnswers) {
  // Known phone without a proof while a window is open: welcomed, the secret stays for others.
  LinkPairingCode code = desktop.beginPairing();
  // This phone is known and needs no code, so the window must still accept the code from the phone
  // that pairs next.
  EXPECT_NO_THROW(connect());
  PhoneState other = PhoneState::create("Other");
  EXPECT_NO_THROW(PhoneClient::pair(other, code, quick()));

  // Each attempt has to throw, and expected decides from the exception whether it failed for the
  // right reason.
  struct Case {
    const char* what;
    std::function<void()> attempt;
    std::function<bool(std::exception_ptr)> expected;
  };
  // Makes a check for one LinkError. The stored exception is thrown again because its type can
  // only be told by catching it; any other type counts as wrong. The wanted value is captured by
  // copy, since the returned check outlives the call.
  auto link = [](LinkError want) {
    return [want](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const LinkError& got) {
        return got == want;
      } catch (...) {
        return false;
      }
    };
  };
  // The same for a PhoneError, of which only the kind is compared.
  auto phone = [](PhoneError::Kind want) {
    return [want](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const PhoneError& got) {
        return got.kind() == want;
      } catch (...) {
        return false;
      }
    };
  };
  PhoneState stranger = PhoneState::create("Stranger");
  LinkPairedHome wrongId = *state.home;
  // The keys stay right, so the desktop does welcome the phone; the mismatch is found only when
  // the id in the welcome is compared.
  wrongId.id = "0000000000000000";
  LinkPairedHome nowhere = *state.home;
  // Nothing is expected to listen on port 1, so the connection fails before any exchange.
  nowhere.addresses = {"127.0.0.1:1"};
  LinkPairedHome none = *state.home;
  none.addresses.clear();
  LinkPairedHome wrongKey = *state.home;
  // The phone is paired, but it expects a desktop with another agreement key, so the handshake
  // itself fails.
  wrongKey.key = LinkIdentity::generate().agreementPublic();

  // The cases run in this order on one desktop and share its pairing window: the first needs the
  // window whose code was used above, the next two open a new one, and the fourth closes it. A new
  // case must set the window as it needs it.
  std::vector<Case> cases = {
      // The secret was used by `other`: the window no longer lets unknown keys through.
      {"used code", [&] { PhoneClient::pair(stranger, code, quick()); }, link(LinkError::closed())},
      {"window open, no proof",
       [&] {
         // With a window open, an unknown phone gets far enough to be told notPaired; with none
         // open it just sees the connection closed.
         desktop.beginPairing();
         PhoneClient::open(stranger.identity, "S", *state.home, std::nullopt, quick());
       },
       link(LinkError::refused("notPaired"))},
      {"wrong proof",
       [&] {
         LinkPairingCode c = desktop.beginPairing();
         // The proof is made from a secret that is not the one in the code, and is refused in the
         // same way as no proof at all.
         PhoneClient::open(stranger.identity, "S", homeFromCode(c), pairingProof(Bytes(32, 9), stranger.identity.agreementPublic()), quick());
       },
       link(LinkError::refused("notPaired"))},
      {"unknown key, window closed",
       [&] {
         desktop.receiver().endPairing();
         PhoneClient::open(stranger.identity, "S", *state.home, std::nullopt, quick());
       },
       link(LinkError::closed())},
      {"another desktop's key", [&] { PhoneClient::open(state.identity, phoneName, wrongKey, std::nullopt, quick()); },
       link(LinkError::closed())},
      {"welcome with another id", [&] { PhoneClient::open(state.identity, phoneName, wrongId, std::nullopt, quick()); },
       phone(PhoneError::Kind::wrongHome)},
      {"nobody listening", [&] { PhoneClient::open(state.identity, phoneName, nowhere, std::nullopt, quick()); },
       phone(PhoneError::Kind::unreachable)},
      {"no address", [&] { PhoneClient::open(state.identity, phoneName, none, std::nullopt, quick()); },
       phone(PhoneError::Kind::unreachable)},
      {"not paired", [&] { PhoneClient::connect(PhoneState::create("x"), quick()); }, phone(PhoneError::Kind::notPaired)},
  };
  for (const auto& c : cases) {
    try {
      c.attempt();
      ADD_FAILURE() << c.what << ": welcomed";
    } catch (...) {
      EXPECT_TRUE(c.expected(std::current_exception())) << c.what << ": " << describeError(std::current_exception());
    }
  }
  // The address override wins over the home's addresses.
  ConnectOptions overridden = quick();
  // The home lists only an address that does not answer, so being welcomed shows that the override
  // was used.
  overridden.address = desktop.address();
  EXPECT_EQ(PhoneClient::open(state.identity, phoneName, nowhere, std::nullopt, overridden)->reachedAt(),
            desktop.address());
}

TEST_F(PhoneClientTest, RemovalOnTheDesktopArrivesWithTheNextAnswer) {
  // Once the desktop answers, the conversation counts among the phone's live links.
  auto client = connect();
  client->check({});
  desktop.receiver().disconnect(state.identity.id());
  // Two disconnections: the one of the pairing in the fixture and this one. Waiting for both makes
  // sure the desktop has finished with the phone before it asks again.
  ASSERT_TRUE(desktop.waitForCount(isEvent<LinkReceiver::Disconnected>, 2));
  try {
    client->catalog();
    ADD_FAILURE() << "answered after the removal";
  } catch (const LinkError& e) {
    // The phone asks on a conversation that is already over and still has to find the reason the
    // desktop left, not just a closed connection.
    EXPECT_EQ(e, LinkError::refused("unpaired"));
  }
  EXPECT_FALSE(client->isOpen());
}

TEST_F(PhoneClientTest, UnpairEndsThePairing) {
  auto client = connect();
  client->unpair();
  EXPECT_FALSE(client->isOpen());
  // Read without waiting, so unpair must not return before the desktop has dropped the phone. The
  // event may come later and is waited for.
  EXPECT_TRUE(desktop.phones().empty());
  EXPECT_TRUE(desktop.waitFor(isEvent<LinkReceiver::Unpaired>));
  // The desktop drops the forgotten phone during the handshake (no pairing window open).
  try {
    connect();
    ADD_FAILURE() << "welcomed after unpairing";
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::closed());
  }
}

// ---- a full disk ----------------------------------------------------------------------------

struct FullDiskCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool fingerprintAfter;
  // What the desktop reads and drops of an offer it refused; 0: it closes at once, and the
  // phone's writes fail with the refusal unread.
  std::int64_t drainBytes;
};

// Does not build on PhoneClientTest, whose desktop has a folder of its own: here the desktop needs
// the small disk as its root and its own options.
class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {};

// The phone writes the whole file before it reads an answer; the desktop's disk fills up after
// the first megabyte. Whatever the desktop does with the rest, the phone learns why.
TEST_P(FullDiskTest, PhoneSendingAtFullSpeedReadsDiskFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempFolder temp;
  const fs::path small = temp / "small";
  fs::create_directories(small);
  // The whole file system holds 1 MiB while the movie has 32, so the disk is full long before the
  // phone has sent everything.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Declared after temp and before the desktop, so on every way out the desktop ends first, then
  // the disk is unmounted, and last the temporary folder is removed. MNT_DETACH lets the unmount
  // succeed even if something there is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  LinkReceiver::Options options;
  options.threads = 2;
  options.blockingThreads = 2;
  options.refusalDrainBytes = GetParam().drainBytes;
  // Held by pointer so that the test can end the desktop early and look at the folder it leaves
  // behind.
  auto desktop = std::make_unique<TestDesktop>(small, options);
  PhoneState state = PhoneState::create(phoneName);
  state.home = PhoneClient::pair(state, desktop->beginPairing(), quick())->home();
  // Outside the small disk, so the movie does not take up the room the desktop writes to.
  const fs::path movie = temp / "roll" / "big.mov";
  test::writeFile(movie, randomBytes(32 * 1024 * 1024));

  auto client = PhoneClient::connect(state, quick());
  OfferOptions offer;
  offer.fingerprintAfter = GetParam().fingerprintAfter;
  try {
    client->offer(movie, offer);
    ADD_FAILURE() << "stored on a full disk";
  } catch (const LinkError& e) {
    // The same reason is expected in all the cases, also where the desktop closes at once and the
    // phone's own writes fail first.
    EXPECT_EQ(e, LinkError::refused("diskFull")) << e.text();
  }
  // Unlike a local problem, this ends the conversation: the rest of the file was never taken as
  // data.
  EXPECT_FALSE(client->isOpen());
  EXPECT_TRUE(desktop->waitFor([](const LinkReceiver::Event& e) {
    auto* problem = std::get_if<LinkReceiver::Problem>(&e);
    return problem && problem->text == std::string(phoneName) + ": refused(\"diskFull\")";
  }));
  desktop.reset();  // every conversation over
  // Nothing partly received may stay behind, as it would go on filling the disk.
  for (const auto& entry : fs::recursive_directory_iterator(small))
    EXPECT_EQ(entry.path().filename().string().find("incoming-"), std::string::npos) << entry.path();
}

// The drain limit of 256 MiB is well above the movie's 32 MiB, so in the first two cases the
// desktop can read all that the phone still sends; with 0 it reads none of it.
INSTANTIATE_TEST_SUITE_P(PhoneClient, FullDiskTest,
                         ::testing::Values(FullDiskCase{"FingerprintInTheOffer", false, 256 * 1024 * 1024},
                                           FullDiskCase{"FingerprintAfterTheData", true, 256 * 1024 * 1024},
                                           FullDiskCase{"DesktopClosesWithoutDraining", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quen::phone

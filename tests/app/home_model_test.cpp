// The home model with fake platform pieces: start-up, the folder and phones file, events and the
// activity list, live progress, visibility, power and login, and the user's actions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include "app/home_model.hpp"
#include "app_support.hpp"
#include "support/private_avahi.hpp"
#include "link/json_rules.hpp"

namespace quen {
namespace {

using testing::HomeFixture;
using testing::makePhone;
using testing::readFile;
using testing::writeFile;
using Field = HomeModel::Field;
namespace fs = std::filesystem;

// The two idle status lines. Which one shows depends on whether the phone list is empty, and the
// tests below compare them letter for letter, so a change of wording in the model has to be made
// here too.
constexpr std::string_view readyToPair = "Ready. Pair your iPhone to start.";
constexpr std::string_view waiting = "Ready. Waiting for your iPhone on this network.";

// Encodes a list with the link's own encoder, so that tests can write a phones file the model
// accepts and compare a saved one byte for byte.
std::string phonesJson(const std::vector<LinkPairedPhone>& phones) { return std::string(asText(json::encode(phones))); }

// Tests set the fixture's fakes and files first, then call start(), because the model reads them
// as it starts. A test that starts twice calls stop() in between and copies out what it still
// needs, since the reference from start() belongs to the model that stop() ends.
class HomeModelTest : public ::testing::Test, protected HomeFixture {};

// ---- start-up --------------------------------------------------------------------------------

TEST_F(HomeModelTest, StartsWithStartingStatusAndDefaults) {
  loginItem->enabled = true;
  auto& home = start();
  EXPECT_EQ(home.status(), "Starting\u2026");
  EXPECT_TRUE(home.activity().empty());
  EXPECT_FALSE(home.pairingCode());
  EXPECT_FALSE(home.receiving());
  EXPECT_TRUE(home.live().empty());
  EXPECT_TRUE(home.launchAtLogin());
  EXPECT_TRUE(home.stayAwake());
  EXPECT_EQ(home.update(), Updater::State::idle());
  EXPECT_FALSE(home.hidden());
  EXPECT_EQ(home.homeName(), "Study");
  EXPECT_EQ(home.homeId().size(), 16u);
  EXPECT_EQ(notifier->permissionRequests(), 1);
  EXPECT_EQ(home.updater().currentVersion(), "1.2.3");
  // The port is already known while the status still says "Starting…". The pairing code test
  // relies on this: it reads the port straight after start().
  ASSERT_TRUE(home.receiver()->port());
}

TEST_F(HomeModelTest, NameFallsBackWhenTheSystemGivesNone) {
  // A missing name and an empty one must both give "Linux"; treating just the missing one as
  // absent would leave the computer with a blank name.
  for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    computerName = name;
    EXPECT_EQ(start().homeName(), "Linux");
    stop();
  }
}

TEST_F(HomeModelTest, IdentityIsKeptAcrossStarts) {
  auto first = start().homeId();
  stop();
  // stop() leaves the data folder in place, so the second start reads the identity the first one
  // wrote. If it made a new one instead, the id would differ.
  EXPECT_EQ(start().homeId(), first);
  EXPECT_TRUE(fs::exists(data() / "com.zandrel.quenhome.link" / "identity"));
}

TEST_F(HomeModelTest, BackupFolderComesFromTheSettingOrThePicturesFolder) {
  // A setting that is missing, of the wrong type or empty counts as no choice at all, and the
  // folder is then built under the user's Pictures folder, whose place user-dirs.dirs can change.
  struct Case {
    const char* what;
    std::optional<platform::SettingValue> setting;
    std::optional<std::string> userDirs;  // content of user-dirs.dirs
    fs::path expected;                    // relative to the temporary folder
  };
  const std::vector<Case> cases = {
      {"no setting", std::nullopt, std::nullopt, "home/Pictures/Pomsy Backup"},
      {"setting of another type", platform::SettingValue(3.0), std::nullopt, "home/Pictures/Pomsy Backup"},
      {"empty setting", platform::SettingValue(std::string()), std::nullopt, "home/Pictures/Pomsy Backup"},
      {"renamed Pictures folder", std::nullopt, "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "home/Bilder/Pomsy Backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an empty store, and the config folder is removed below, so that neither a
    // setting nor a user-dirs.dirs from one case decides the folder of the next.
    settings = std::make_shared<platform::MemorySettingsStore>();
    if (c.setting) settings->set("folder", *c.setting);
    fs::remove_all(config());
    if (c.userDirs) writeFile(config() / "user-dirs.dirs", *c.userDirs);
    auto& home = start();
    EXPECT_EQ(home.folder(), temp.path() / c.expected);
    EXPECT_EQ(home.folderForReceiver(), temp.path() / c.expected);
    // The default folder is created at the start. A folder the user chose is not, as the next test
    // shows.
    EXPECT_TRUE(fs::is_directory(temp.path() / c.expected));
    stop();
  }
}

TEST_F(HomeModelTest, ChosenFolderThatIsNotThereIsNeverCreatedAndTheStatusSaysSo) {
  // The chosen folder lives on a drive that is not mounted.
  const fs::path drive = temp / "media" / "USB";
  // Creating this path while the drive is away would put the photos on the disk that holds the
  // empty mount point, so neither the start nor a connecting phone may make any part of it.
  const fs::path chosen = drive / "Photos";
  settings->set("folder", platform::SettingValue(chosen.string()));
  writeFile(phonesFile(), phonesJson({makePhone("00000000000000aa", "Ann's iPhone")}));
  auto& home = start();
  waitUntilListening();
  // Once the receiver listens, the status would normally become the waiting text, as a phone is
  // paired. The missing folder takes precedence over it.
  const std::string missing = "The backup folder " + chosen.string() + " isn't there. Is its drive connected?";
  EXPECT_EQ(home.status(), missing);
  EXPECT_TRUE(home.folderMissing());
  EXPECT_EQ(home.folderForReceiver(), chosen);
  EXPECT_FALSE(fs::exists(drive));

  // A phone that connects is refused by its write check; the reason stays on the status line.
  home.handleEvent(LinkReceiver::Connected{"Ann's iPhone"});
  // A disconnection usually puts the waiting text back; while the folder is missing it must leave
  // the warning standing.
  home.handleEvent(LinkReceiver::Disconnected{"Ann's iPhone"});
  EXPECT_EQ(home.status(), missing);
  EXPECT_FALSE(fs::exists(drive));

  // The drive is back: within a minute the status is ready again, with no restart.
  fs::create_directories(chosen);
  // The folder is looked at on the power tick, so one powerInterval is enough for the model to
  // notice that it is back.
  loop->advance(HomeModel::powerInterval);
  loop->runPending();
  EXPECT_EQ(home.status(), waiting);
  EXPECT_FALSE(home.folderMissing());

  // And gone again, noticed when a phone connects.
  fs::remove(chosen);
  // The clock is not advanced here, so it is the Connected event itself that looks at the folder,
  // without waiting for the next tick.
  home.handleEvent(LinkReceiver::Connected{"Ann's iPhone"});
  EXPECT_EQ(home.status(), missing);
}

// With a umask of 022 a directory made the plain way gets 0777 less 022, which is 0755. Finding
// 0700 therefore shows that the model narrows the mode itself and doesn't depend on the umask it
// runs under.
TEST_F(HomeModelTest, DefaultFolderIsMadeAgainWhenItWasRemoved) {
  ::umask(022);
  auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); };
  auto& home = start();
  waitUntilListening();
  // The photos are the user's alone, and so is what the app keeps of its phones.
  EXPECT_EQ(mode(home.folder()), 0700);
  EXPECT_EQ(mode(data() / "QUEN Home"), 0700);
  fs::remove_all(home.folder());
  // The same tick that merely looks for a chosen folder makes the default one again, with the same
  // narrow mode as the first time, so no missing-folder warning appears.
  loop->advance(HomeModel::powerInterval);
  EXPECT_TRUE(fs::is_directory(home.folder()));
  EXPECT_EQ(mode(home.folder()), 0700);
  EXPECT_FALSE(home.folderMissing());
  EXPECT_EQ(home.status(), readyToPair);
}

TEST_F(HomeModelTest, StayAwakeSettingOfAnotherTypeCountsAsMissing) {
  struct Case {
    std::optional<platform::SettingValue> stored;
    bool expected;
  };
  // Values of another type are not converted: the text "false" and the number 0.0 both leave the
  // default, which is on. Just a stored boolean false turns it off.
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {platform::SettingValue(false), false},
                                         {platform::SettingValue(true), true},
                                         {platform::SettingValue(std::string("false")), true},
                                         {platform::SettingValue(0.0), true}}) {
    settings = std::make_shared<platform::MemorySettingsStore>();
    if (c.stored) settings->set("stayAwake", *c.stored);
    EXPECT_EQ(start().stayAwake(), c.expected);
    stop();
  }
}

TEST_F(HomeModelTest, ListeningShowsReadyTextByWhetherAPhoneIsPaired) {
  start();
  waitUntilListening();
  EXPECT_EQ(model->status(), readyToPair);
  stop();

  // The file is written between stop() and start() because the list is read when the model starts.
  writeFile(phonesFile(), phonesJson({makePhone("00000000000000aa", "Ann's iPhone")}));
  start();
  waitUntilListening();
  EXPECT_EQ(model->status(), waiting);
}

// ---- phones.json -----------------------------------------------------------------------------

TEST_F(HomeModelTest, PhonesAreWrittenCompactAndReadBack) {
  auto& home = start();
  auto phone = makePhone("00000000000000aa", "Ann's iPhone");
  // Sets the optional fields on one phone and leaves them off the other, so that the round trip
  // covers both forms of a record.
  phone.lastSeen = 1'700'000'100;
  phone.info = LinkPhoneInfo{};
  phone.info->photos = 12;
  home.phoneDidPair(phone);
  home.phoneDidPair(makePhone("00000000000000bb", "Ben's iPhone"));

  auto written = readFile(phonesFile());
  EXPECT_EQ(written, phonesJson(home.phones()));
  // The comparison above uses the same encoder on both sides and would not notice a change of
  // format. These two lines pin it: no line breaks, and id, name and key in that order at the
  // front. rfind with position 0 is a test for a prefix.
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.rfind("[{\"id\":\"00000000000000aa\",\"name\":\"Ann's iPhone\",\"key\":", 0), 0u);
  // The receiver reads its own view of the list, which has to match the model's after each change;
  // otherwise a phone just paired could be unknown when it connects.
  EXPECT_EQ(home.phonesForReceiver(), home.phones());
  auto before = home.phones();
  stop();

  auto& again = start();
  EXPECT_EQ(again.phones(), before);
  EXPECT_EQ(again.phonesForReceiver(), before);
}

// A damaged phones file is kept beside its place, the list starts empty and the user is told;
// the next save writes a new file and leaves the kept one alone.
TEST_F(HomeModelTest, DamagedPhonesFileIsKeptAndAFreshListStarted) {
  auto good = phonesJson({makePhone("00000000000000aa", "Ann's iPhone")});
  // Five kinds of damage: a good list whose closing bracket is cut off to append a record without
  // "files", a key that is not base64, an object where a list belongs, text that is not JSON, and
  // an empty file. An empty file counts as damaged, while an absent one does not.
  const std::vector<std::string> contents = {
      // One record without "files" among good ones: all or nothing.
      "[" + good.substr(1, good.size() - 2) + R"(,{"id":"00000000000000bb","name":"B","key":"AAAA","signingKey":"AAAA","pairedAt":1})" + "]",
      R"([{"id":"00000000000000bb","name":"B","key":"not base64!","signingKey":"AAAA","pairedAt":1,"files":0}])",
      R"({"id":"00000000000000bb"})",
      "not json",
      "",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    // Removes the file kept in the previous case as well; otherwise the count of kept files below
    // would be two in the second case.
    fs::remove_all(phonesFile().parent_path());
    writeFile(phonesFile(), content);
    auto& home = start();
    EXPECT_TRUE(home.phones().empty());
    EXPECT_TRUE(home.phonesForReceiver().empty());
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(phonesFile().parent_path()))
      if (entry.path().filename().string().starts_with("phones.json.damaged-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), content);
    // The damaged file is moved and not copied: its old name stays free until the next save, and
    // that save cannot overwrite the kept content.
    EXPECT_FALSE(fs::exists(phonesFile()));
    ASSERT_FALSE(home.activity().empty());
    EXPECT_EQ(home.activity().back(),
              "09:41  The list of paired iPhones couldn't be read, so Pomsy Ferrow started a new one: pair your "
              "iPhones again. The old list was kept as " + kept[0].string() + ".");
    // The fresh list is usable at once: pairing saves it under the normal name, and the kept file
    // still has its damaged content afterwards.
    home.phoneDidPair(makePhone("00000000000000cc", "Cat's iPhone"));
    EXPECT_EQ(readFile(phonesFile()), phonesJson(home.phones()));
    EXPECT_EQ(readFile(kept[0]), content);
    stop();
  }
}

TEST_F(HomeModelTest, DamagedIdentityIsKeptAndTheUserTold) {
  // The identity lies in a folder of its own, apart from phones.json, so each of the two files can
  // be damaged and replaced without touching the other.
  const fs::path identity = data() / std::string(HomeModel::identityService) / "identity";
  writeFile(identity, "too short");
  auto& home = start();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(identity.parent_path()))
    if (entry.path().filename().string().starts_with("identity.damaged-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(kept[0]), "too short");
  // Exactly one line: there is no phones file here, and an absent one is no damage to report.
  ASSERT_EQ(home.activity().size(), 1u);
  EXPECT_EQ(home.activity().front(),
            "09:41  This computer's pairing key couldn't be read, so Pomsy Ferrow made a new one: pair your iPhones "
            "again. The old key was kept as " + kept[0].string() + ".");
  auto id = home.homeId();
  stop();
  // The new identity stays; nothing is damaged any more.
  EXPECT_EQ(start().homeId(), id);
  EXPECT_TRUE(model->activity().empty());
}

// This is the state of a first start. Taking absent files for damaged ones would tell a new user
// to pair their iPhones again.
TEST_F(HomeModelTest, MissingStateFilesAreNotDamaged) {
  auto& home = start();
  EXPECT_TRUE(home.activity().empty());
  EXPECT_TRUE(home.phones().empty());
}

// lastSeen and info may be absent, an unknown key such as "extra" is ignored, and pairedAt may
// have a fraction. "files" is required: the damaged-file test above has a record rejected for
// lacking it.
TEST_F(HomeModelTest, RecordsWithoutOptionalFieldsDecode) {
  writeFile(phonesFile(),
            R"([{"id":"00000000000000aa","name":"A","key":"AAAA","signingKey":"AAAA","pairedAt":1.5,"files":3,"extra":true}])");
  auto& home = start();
  ASSERT_EQ(home.phones().size(), 1u);
  EXPECT_EQ(home.phones()[0].files, 3);
  EXPECT_FALSE(home.phones()[0].lastSeen);
  EXPECT_FALSE(home.phones()[0].info);
}

TEST_F(HomeModelTest, SetFolderIsSeenAtOnceByTheReaderAndStored) {
  auto& home = start();
  std::vector<Field> told;
  home.onChange([&](Field f) { told.push_back(f); });
  auto chosen = temp / "chosen";
  home.setFolder(chosen);
  EXPECT_EQ(home.folder(), chosen);
  // Read back without running the loop: the receiver's view has to change inside setFolder(), or a
  // file arriving just afterwards would still go to the old folder.
  EXPECT_EQ(home.folderForReceiver(), chosen);
  EXPECT_EQ(settings->string("folder"), chosen.string());
  EXPECT_FALSE(fs::exists(chosen));  // a chosen folder is never created by the desktop
  EXPECT_EQ(told, std::vector<Field>{Field::folder});
}

TEST_F(HomeModelTest, SetFolderStillTakesEffectWhenTheSettingCannotBeStored) {
  // With failing writes the choice cannot be stored, yet the running model must use it all the
  // same, for the receiver too.
  settings->setFailWrites(true);
  auto& home = start();
  home.setFolder(temp / "chosen");
  EXPECT_EQ(home.folderForReceiver(), temp / "chosen");
}

// ---- events and activity ---------------------------------------------------------------------

TEST_F(HomeModelTest, ActivityKeepsThirtyLinesNewestFirst) {
  auto& home = start();
  for (int i = 1; i <= 31; ++i) home.logActivity("line " + std::to_string(i));
  ASSERT_EQ(home.activity().size(), 30u);
  EXPECT_EQ(home.activity().front(), "09:41  line 31");
  EXPECT_EQ(home.activity().back(), "09:41  line 2");
}

TEST_F(HomeModelTest, EventsGiveTheirStatusAndActivityLines) {
  struct Case {
    LinkReceiver::Event event;
    std::optional<std::string> status;    // none: unchanged
    std::optional<std::string> activity;  // none: no line
  };
  auto phone = makePhone("00000000000000aa", "Ann's iPhone");
  const std::vector<Case> cases = {
      {LinkReceiver::Paired{phone}, std::nullopt, "09:41  Paired with Ann's iPhone"},
      {LinkReceiver::Received{"Ann's iPhone", "IMG_0001.HEIC"}, "Receiving from Ann's iPhone: IMG_0001.HEIC", std::nullopt},
      {LinkReceiver::Problem{"iPhone: protocolError(\"bad offer\")"}, std::nullopt,
       "09:41  iPhone: protocolError(\"bad offer\")"},
      {LinkReceiver::Unpaired{phone}, std::nullopt, std::nullopt},
      {LinkReceiver::Receiving{"00000000000000aa", 10}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new model for each event, so that a status or activity line from one case cannot satisfy
    // or spoil the next. The status is noted first because an empty expectation means it has to
    // stay as it was.
    auto& home = start();
    auto status = home.status();
    home.handleEvent(c.event);
    EXPECT_EQ(home.status(), c.status.value_or(status));
    if (c.activity) EXPECT_EQ(home.activity(), std::vector<std::string>{*c.activity});
    else EXPECT_TRUE(home.activity().empty());
    EXPECT_TRUE(home.phones().empty());  // the callbacks, not the events, change the list
    stop();
  }
}

TEST_F(HomeModelTest, PairedEventTakesTheCodeOffTheScreen) {
  auto& home = start();
  home.showPairing();
  ASSERT_TRUE(home.pairingCode());
  // The clock stands still here, so the code goes because of the event and not because its time
  // ran out.
  home.handleEvent(LinkReceiver::Paired{makePhone("00000000000000aa", "Ann's iPhone")});
  EXPECT_FALSE(home.pairingCode());
}

TEST_F(HomeModelTest, TwoConversationsUnderOneName) {
  // On mains power the stay-awake activity would run as well, and the counts of running activities
  // below would be one higher.
  power->onAC = false;  // only the receiving activity runs
  auto& home = start();
  home.phoneDidPair(makePhone("00000000000000aa", "iPhone"));
  home.phoneDidPair(makePhone("00000000000000bb", "iPhone"));
  LinkPhoneInfo info;
  info.run = LinkBackupRun{1, 10, 100, 1000, std::nullopt};

  // Conversations are counted by the phone's name, and both phones are called "iPhone", so the
  // count for that name goes to two. What belongs to the name may be cleared just when the count
  // is back at zero.
  home.handleEvent(LinkReceiver::Connected{"iPhone"});
  home.handleEvent(LinkReceiver::Connected{"iPhone"});
  home.handleEvent(LinkReceiver::Info{"00000000000000aa", info});
  home.handleEvent(LinkReceiver::Info{"00000000000000bb", info});
  home.handleEvent(LinkReceiver::Received{"iPhone", "a.jpg"});
  EXPECT_TRUE(home.receiving());
  EXPECT_EQ(activities->running(), 1);
  // These two lines come from the two Connected events. phoneDidPair(), Info and Received add
  // none.
  EXPECT_EQ(home.activity().size(), 2u);

  // The event carries just a name, so the model cannot tell which of the two phones left. With one
  // conversation still open it keeps both progress entries, the status and the activity.
  home.handleEvent(LinkReceiver::Disconnected{"iPhone"});
  EXPECT_TRUE(home.receiving());
  EXPECT_EQ(home.live().size(), 2u);
  EXPECT_EQ(home.status(), "Receiving from iPhone: a.jpg");
  EXPECT_EQ(activities->running(), 1);

  home.handleEvent(LinkReceiver::Disconnected{"iPhone"});
  EXPECT_FALSE(home.receiving());
  EXPECT_TRUE(home.live().empty());
  EXPECT_EQ(home.status(), waiting);
  EXPECT_EQ(home.activity().size(), 2u);  // no line for a disconnection
  EXPECT_EQ(activities->running(), 0);
  // Two conversations share one activity: it begins with the first and ends with the last, so the
  // list holds one begin and one end.
  EXPECT_EQ(activities->events(),
            (std::vector<platform::FakeActivities::Event>{
                {true, platform::ActivityKind::userInitiated, "Receiving a Pomsy backup"},
                {false, platform::ActivityKind::userInitiated, "Receiving a Pomsy backup"}}));
}

TEST_F(HomeModelTest, DisconnectWithoutACountStillClearsAndShowsWaiting) {
  auto& home = start();
  home.phoneDidPair(makePhone("00000000000000aa", "iPhone"));
  LinkPhoneInfo info;
  info.run = LinkBackupRun{1, 10, 100, 1000, std::nullopt};
  home.handleEvent(LinkReceiver::Info{"00000000000000aa", info});
  home.handleEvent(LinkReceiver::Connected{"Ben's iPhone"});

  // No Connected event was counted for this name. The progress of the phone with that name is
  // cleared all the same, and the count must not go below zero or touch Ben's entry. The status
  // stays because Ben is still connected.
  home.handleEvent(LinkReceiver::Disconnected{"iPhone"});  // closed before the phone was known
  EXPECT_TRUE(home.live().empty());
  EXPECT_TRUE(home.receiving());
  EXPECT_EQ(home.connected(), (std::map<std::string, int>{{"Ben's iPhone", 1}}));
  EXPECT_EQ(home.status(), "Starting\u2026");

  home.handleEvent(LinkReceiver::Disconnected{"Ben's iPhone"});
  EXPECT_EQ(home.status(), waiting);
}

TEST_F(HomeModelTest, LiveProgressIsCreatedKeptAndCleared) {
  auto& home = start();
  const std::string id = "00000000000000aa";
  LinkPhoneInfo info;

  // Bytes alone create no entry: without a reported run there is nothing to measure them against.
  home.handleEvent(LinkReceiver::Receiving{id, 500});  // before any info: nothing
  EXPECT_TRUE(home.live().empty());

  info.run = LinkBackupRun{1, 10, 100, 1000, std::nullopt};
  home.handleEvent(LinkReceiver::Info{id, info});  // a phone that is not paired still gets progress
  ASSERT_TRUE(home.live().contains(id));
  // A new entry holds the run, no bytes in the current file, the time of this first report and the
  // run's byte figure at that time, 100.
  EXPECT_EQ(home.live().at(id), (LiveBackup{*info.run, 0, now(), 100}));

  loop->advance(5);
  home.handleEvent(LinkReceiver::Receiving{id, 700});
  EXPECT_EQ(home.live().at(id).inFile, 700);
  info.run = LinkBackupRun{2, 10, 300, 1000, true};
  home.handleEvent(LinkReceiver::Info{id, info});
  // The second report replaces the run and sets the bytes in the current file from 700 back to 0.
  // The starting time and the starting figure stay those of the first report: 100, although the
  // run now says 300 and five seconds have passed.
  EXPECT_EQ(home.live().at(id), (LiveBackup{*info.run, 0, HomeFixture::clockBase, 100}));

  info.run.reset();
  // A report without a run ends the progress, with no disconnection needed. None of these reports
  // puts the unknown phone in the list.
  home.handleEvent(LinkReceiver::Info{id, info});
  EXPECT_TRUE(home.live().empty());
  EXPECT_TRUE(home.phones().empty());
}

TEST_F(HomeModelTest, InfoRewritesThePhonesFileOnlyWhenTheReportChanged) {
  auto& home = start();
  const std::string id = "00000000000000aa";
  home.phoneDidPair(makePhone(id, "Ann's iPhone"));
  LinkPhoneInfo info;
  info.photos = 10;
  info.run = LinkBackupRun{1, 10, 100, 1000, std::nullopt};

  // The first report differs from the stored one, which was empty, so it is saved. The run is
  // taken out first; left in, it would make nearly every report during a backup look changed and
  // rewrite the file.
  home.handleEvent(LinkReceiver::Info{id, info});
  auto saved = readFile(phonesFile());
  ASSERT_TRUE(home.phones()[0].info);
  EXPECT_FALSE(home.phones()[0].info->run);  // a run is never stored
  EXPECT_EQ(home.phones()[0].lastSeen, now());
  EXPECT_EQ(saved, phonesJson(home.phones()));

  loop->advance(10);
  info.run = LinkBackupRun{5, 10, 500, 1000, std::nullopt};
  home.handleEvent(LinkReceiver::Info{id, info});  // only the run and the time changed
  // lastSeen moves on in memory but is no reason to save, so the time in the file can lag behind
  // until something else is written.
  EXPECT_EQ(home.phones()[0].lastSeen, now());
  EXPECT_EQ(readFile(phonesFile()), saved);

  info.photos = 11;
  // The photo count going from 10 to 11 is a real change. This save also carries the later
  // lastSeen into the file.
  home.handleEvent(LinkReceiver::Info{id, info});
  EXPECT_EQ(readFile(phonesFile()), phonesJson(home.phones()));
  EXPECT_EQ(home.phones()[0].info->photos, 11);
}

TEST_F(HomeModelTest, PairingAgainReplacesTheEntryAndMovesItToTheEnd) {
  auto& home = start();
  home.phoneDidPair(makePhone("00000000000000aa", "Ann's iPhone"));
  home.phoneDidPair(makePhone("00000000000000bb", "Ben's iPhone"));
  // The entry is found by id, not by name: the old aa is removed and the new one added at the end,
  // so the order aa, bb becomes bb, aa.
  home.phoneDidPair(makePhone("00000000000000aa", "Ann's new iPhone"));
  ASSERT_EQ(home.phones().size(), 2u);
  EXPECT_EQ(home.phones()[0].id, "00000000000000bb");
  EXPECT_EQ(home.phones()[1].name, "Ann's new iPhone");
  EXPECT_EQ(home.phonesForReceiver(), home.phones());
}

TEST_F(HomeModelTest, PhoneThatUnpairsItselfIsForgottenAndTheUserTold) {
  auto& home = start();
  auto phone = makePhone("00000000000000aa", "Ann's iPhone");
  home.phoneDidPair(phone);
  home.phoneDidUnpair(phone);
  EXPECT_TRUE(home.phones().empty());
  // When the last phone goes, the file is kept with an empty list in it, which the next start
  // reads as no phones and not as damage.
  EXPECT_EQ(readFile(phonesFile()), "[]");
  // The line and the notification come from the phoneDidUnpair() callback. The Unpaired event
  // writes nothing, as the events test shows, so the user is told once.
  EXPECT_EQ(home.activity(),
            std::vector<std::string>{"09:41  Ann's iPhone unpaired itself. Its backups stay in the folder."});
  EXPECT_EQ(notifier->posted(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Unpaired", "Ann's iPhone unpaired itself from Pomsy Ferrow. Its backups stay in the folder."}}));
}

// When a run ends (a report without a run, or the phone's last conversation closes) one line says
// what it stored; a run that stored nothing (all already there) and a phone not in the list say
// nothing.
TEST_F(HomeModelTest, FinishedRunWritesWhatItBackedUp) {
  auto& home = start();
  const std::string ada = "00000000000000aa";
  home.phoneDidPair(makePhone(ada, "Ada's iPhone"));
  LinkPhoneInfo running;
  running.run = LinkBackupRun{0, 45, 0, 1000, std::nullopt};
  LinkPhoneInfo finished;
  auto lines = [&] { return home.activity().size(); };
  // Drops the time in front of the newest line by cutting after the first two spaces: "09:41
  // Ada's" becomes "Ada's".
  auto last = [&] { return home.activity().front().substr(home.activity().front().find("  ") + 2); };

  home.handleEvent(LinkReceiver::Info{ada, running});
  for (int i = 0; i < 45; ++i) home.fileDidArrive(ada);
  // Counted after the files arrived, so that the difference of one belongs to the closing report
  // alone.
  auto before = lines();
  home.handleEvent(LinkReceiver::Info{ada, finished});
  ASSERT_EQ(lines(), before + 1);
  EXPECT_EQ(last(), "Ada's iPhone: 45 photos and videos backed up");

  // One file, then the conversation closes mid-run.
  home.handleEvent(LinkReceiver::Connected{"Ada's iPhone"});
  home.handleEvent(LinkReceiver::Info{ada, running});
  // The line counts the files that arrived during this run: one here, although the run announces
  // 45 and the run before it stored 45. The count therefore starts again with each run.
  home.fileDidArrive(ada);
  home.handleEvent(LinkReceiver::Disconnected{"Ada's iPhone"});
  EXPECT_EQ(last(), "Ada's iPhone: 1 photo or video backed up");

  // Nothing stored: no line. A phone that is not paired: no line.
  before = lines();
  // An empty run by a paired phone, then a run with one file by an unknown id. Neither may write a
  // line, so the count at the end is unchanged.
  home.handleEvent(LinkReceiver::Info{ada, running});
  home.handleEvent(LinkReceiver::Info{ada, finished});
  home.handleEvent(LinkReceiver::Info{"00000000000000ff", running});
  home.fileDidArrive("00000000000000ff");
  home.handleEvent(LinkReceiver::Info{"00000000000000ff", finished});
  EXPECT_EQ(lines(), before);
}

TEST_F(HomeModelTest, ReceivedFilesAreCountedForKnownPhonesOnly) {
  auto& home = start();
  home.phoneDidPair(makePhone("00000000000000aa", "Ann's iPhone"));
  // Moves the clock past the moment of pairing, so that lastSeen can equal now() just if the
  // arriving files updated it.
  loop->advance(3);
  home.fileDidArrive("00000000000000aa");
  home.fileDidArrive("00000000000000aa");
  // A file for an id that is not in the list must neither add an entry nor raise another phone's
  // count.
  home.fileDidArrive("00000000000000ff");
  ASSERT_EQ(home.phones().size(), 1u);
  EXPECT_EQ(home.phones()[0].files, 2);
  EXPECT_EQ(home.phones()[0].lastSeen, now());
  EXPECT_EQ(home.phonesForReceiver(), home.phones());
  loop->advance(HomeModel::phonesSaveDelay);
  EXPECT_EQ(readFile(phonesFile()), phonesJson(home.phones()));
}

TEST_F(HomeModelTest, FileCountsAreSavedAFewSecondsLaterOrWhenTheConversationEnds) {
  struct Case {
    const char* what;
    std::function<void(HomeModel&)> end;
  };
  const std::vector<Case> cases{
      {"bye", [](HomeModel& h) { h.handleEvent(LinkReceiver::Disconnected{"Ann's iPhone"}); }},
      {"a failure", [](HomeModel& h) { h.handleEvent(LinkReceiver::Problem{"Ann's iPhone: closed"}); }},
  };
  auto& home = start();
  home.phoneDidPair(makePhone("00000000000000aa", "Ann's iPhone"));
  // Both cases run on one model. In the second, the advance passes the time at which the first
  // case's delayed save was due, so ending a conversation must also drop the save that was
  // waiting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = readFile(phonesFile());
    home.handleEvent(LinkReceiver::Connected{"Ann's iPhone"});
    home.fileDidArrive("00000000000000aa");
    home.fileDidArrive("00000000000000aa");
    // One second short of the delay, so the timer has not fired yet and the save seen below can
    // come just from the event that ends the conversation.
    loop->advance(HomeModel::phonesSaveDelay - 1);
    EXPECT_EQ(readFile(phonesFile()), before);  // not rewritten for every file
    c.end(home);
    EXPECT_EQ(readFile(phonesFile()), phonesJson(home.phones()));
  }
}

TEST_F(HomeModelTest, ObserversAreToldWhichFieldChanged) {
  auto& home = start();
  std::vector<Field> told;
  int id = home.onChange([&](Field f) { told.push_back(f); });
  home.phoneDidPair(makePhone("00000000000000aa", "Ann's iPhone"));
  home.handleEvent(LinkReceiver::Connected{"Ann's iPhone"});
  home.handleEvent(LinkReceiver::Received{"Ann's iPhone", "a.jpg"});
  home.handleEvent(LinkReceiver::Received{"Ann's iPhone", "a.jpg"});  // a new line, even if the same
  // In order: phones from the pairing, receiving and activity from Connected, and one status for
  // each Received. The model does not skip a status equal to the old one.
  EXPECT_EQ(told, (std::vector<Field>{Field::phones, Field::receiving, Field::activity, Field::status, Field::status}));
  home.removeObserver(id);
  home.logActivity("x");
  EXPECT_EQ(told.size(), 5u);
}

// ---- visibility ------------------------------------------------------------------------------

TEST_F(HomeModelTest, NotSeenIsCheckedOnceMoreAfterThirtySeconds) {
  auto& home = start();
  waitUntilListening();
  // Listening starts the first check by itself. A check gives up after 15 seconds and the retry
  // waits 30 more, so the second browse starts at 45 seconds and ends at 60. There is no third.
  ASSERT_EQ(dnsSd->browses(), 1);
  loop->advance(15);
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::notSeen);
  loop->advance(29);
  EXPECT_EQ(dnsSd->browses(), 1);
  loop->advance(1);
  EXPECT_EQ(dnsSd->browses(), 2);
  loop->advance(15);
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::notSeen);  // the second one stays shown
  loop->advance(120);
  EXPECT_EQ(dnsSd->browses(), 2);
}

TEST_F(HomeModelTest, VisibilityResultsSetAndClearTheWarning) {
  auto& home = start();
  waitUntilListening();
  // The test plays the mDNS service by calling the callbacks of the latest browse. The result
  // reaches the model when the loop runs, hence runPending() before each look at it.
  dnsSd->last().onUnreachable("no daemon");
  loop->runPending();
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::blocked);
  loop->advance(120);
  EXPECT_EQ(dnsSd->browses(), 1);  // blocked is not checked again by itself

  home.checkVisibilityAgain();
  // The old warning goes as soon as the new check starts, before there is any result.
  EXPECT_FALSE(home.hidden());
  ASSERT_EQ(dnsSd->browses(), 2);
  // The first answer has our name but another id and must not count; two computers can share a
  // name. The match is made on the id in the text record.
  dnsSd->last().onFound({"Study", "_quenhome._tcp", {{"id", "0000000000000000"}}});  // someone else
  dnsSd->last().onFound({"Study", "_quenhome._tcp", {{"id", home.homeId()}, {"v", "1"}}});
  loop->runPending();
  EXPECT_FALSE(home.hidden());
  loop->advance(60);
  EXPECT_FALSE(home.hidden());
  EXPECT_EQ(dnsSd->browses(), 2);
}

TEST_F(HomeModelTest, BlockedIsCheckedAgainWhenTheMdnsServiceComesBack) {
  auto& home = start();
  waitUntilListening();
  dnsSd->last().onUnreachable("no daemon");
  loop->runPending();
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::blocked);

  dnsSd->comeBack();  // the Avahi daemon started
  loop->runPending();
  ASSERT_EQ(dnsSd->browses(), 2);
  dnsSd->last().onFound({"Study", "_quenhome._tcp", {{"id", home.homeId()}, {"v", "1"}}});
  loop->runPending();
  EXPECT_FALSE(home.hidden());
}

// "Check again" that finds phones still can't see us says when it checked and what it found; a
// check of the model's own (the retry) takes that answer away again.
TEST_F(HomeModelTest, CheckAgainAnswersWhatItFound) {
  auto& home = start();
  waitUntilListening();
  dnsSd->last().onUnreachable("no daemon");
  loop->runPending();
  // This result came from the model's own check, and nobody asked for an answer, so the warning
  // stands without one.
  EXPECT_EQ(home.recheckAnswer(), "");

  home.checkVisibilityAgain();
  dnsSd->last().onUnreachable("no daemon");
  loop->runPending();
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::blocked);
  EXPECT_EQ(home.recheckAnswer(), "Checked again at 09:41: the Avahi service still isn't running.");

  std::vector<HomeModel::Field> told;
  home.onChange([&](HomeModel::Field f) { told.push_back(f); });
  home.checkVisibilityAgain();
  EXPECT_EQ(home.recheckAnswer(), "");
  loop->advance(15);  // nothing seen in time
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::notSeen);
  EXPECT_EQ(home.recheckAnswer(), "Checked again at 09:41: still not showing up on your home network.");
  // One change when the check starts, which takes away the old warning and answer, and one for its
  // result. The answer has no field of its own: observers reread it on Field::hidden.
  EXPECT_EQ(told, (std::vector<HomeModel::Field>{HomeModel::Field::hidden, HomeModel::Field::hidden}));
  // 45 seconds are the 30 before the retry and the 15 the retry itself waits.
  loop->advance(45);  // the model's own retry
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::notSeen);
  EXPECT_EQ(home.recheckAnswer(), "");

  home.checkVisibilityAgain();
  dnsSd->last().onFound({"Study", "_quenhome._tcp", {{"id", home.homeId()}, {"v", "1"}}});
  loop->runPending();
  EXPECT_FALSE(home.hidden());
  EXPECT_EQ(home.recheckAnswer(), "");
}

TEST_F(HomeModelTest, TheWarningShowsAsSoonAsTheMdnsServiceGoes) {
  auto& home = start();
  waitUntilListening();
  dnsSd->last().onFound({"Study", "_quenhome._tcp", {{"id", home.homeId()}, {"v", "1"}}});
  loop->runPending();
  EXPECT_FALSE(home.hidden());

  dnsSd->goAway();  // the Avahi daemon stopped: checked again at once, not at some later check
  loop->runPending();
  // The service going away just starts a new check. The warning comes from that browse failing, as
  // with any other check.
  ASSERT_EQ(dnsSd->browses(), 2);
  dnsSd->last().onUnreachable("no daemon");
  loop->runPending();
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::blocked);
}

// With a real Avahi daemon that is stopped and started while the model runs: the warning comes
// as soon as it stops, "Check again" while it is down answers, and once it runs again our
// advertisement is published again and found, and the warning goes.
TEST_F(HomeModelTest, TheWarningFollowsTheAvahiDaemon) {
  test::PrivateAvahi avahi;
  if (!avahi.available()) GTEST_SKIP() << avahi.whyNot();
  auto env = environment();
  // Replaces the fake dnsSd with the real Avahi one. The model is built by hand in the fixture's
  // own member, so that stop() at the end still ends it.
  env.dnsSd = platform::makeAvahiDnsSd();
  model = std::make_unique<HomeModel>(env);
  auto& home = *model;
  int hiddenChanges = 0;
  home.onChange([&](HomeModel::Field f) { hiddenChanges += f == HomeModel::Field::hidden; });
  waitUntilListening();
  // Our advertisement is published and found (by a browse of our own; the model's first check
  // sees the same and leaves no warning).
  auto published = [&] {
    // The callback shares ownership of the flag, so a late call still finds it after the wait has
    // returned. It is atomic in case the call comes from another thread.
    auto found = std::make_shared<std::atomic<bool>>(false);
    auto browse = env.dnsSd->browse(
        "_quenhome._tcp",
        [found, id = home.homeId()](const platform::FoundService& s) {
          for (const auto& [key, value] : s.txt)
            if (key == "id" && value == id) *found = true;
        },
        [](const std::string&) {});
    return runUntil([&] { return found->load(); }, 10);
  };
  ASSERT_TRUE(published());
  EXPECT_FALSE(runUntil([&] { return hiddenChanges > 0; }, 1)) << toString(home.hidden().value_or(VisibilityCheck::Result::visible));

  avahi.stop();
  ASSERT_TRUE(runUntil([&] { return home.hidden().has_value(); }, 10)) << "no warning after the daemon stopped";
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::blocked);

  home.checkVisibilityAgain();
  // The warning is gone right after the call, so the wait below sees the new check's result and
  // not the one from before.
  EXPECT_FALSE(home.hidden());
  ASSERT_TRUE(runUntil([&] { return home.hidden().has_value(); }, 10));
  EXPECT_EQ(home.hidden(), VisibilityCheck::Result::blocked);
  EXPECT_EQ(home.recheckAnswer(), "Checked again at 09:41: the Avahi service still isn't running.");

  ASSERT_TRUE(avahi.start()) << avahi.log();
  EXPECT_TRUE(runUntil([&] { return !home.hidden().has_value(); }, 14)) << "the warning stayed";
  EXPECT_EQ(home.recheckAnswer(), "");
  EXPECT_TRUE(published());
  stop();
}

// ---- power, stay-awake and login ------------------------------------------------------------

// Without logind the system grants no sleep inhibitor; it is asked for again at every power check
// until one is granted, for the stay-awake switch and while receiving.
TEST_F(HomeModelTest, InhibitorThatWasNotGrantedIsAskedForAgain) {
  // Set before start(), because the model asks for its stay-awake inhibitor while starting.
  activities->setGranting(false);
  auto& home = start();
  home.handleEvent(LinkReceiver::Connected{"Ann's iPhone"});
  EXPECT_FALSE(home.holdingStayAwake());
  EXPECT_FALSE(home.holdingReceiving());
  // One refusal for stay-awake at the start and one for receiving at the Connected event. The
  // power tick 60 seconds later asks for both again, which makes four.
  EXPECT_EQ(activities->refused(), 2);
  loop->advance(60);
  EXPECT_EQ(activities->refused(), 4);

  activities->setGranting(true);  // logind appeared
  loop->advance(60);
  EXPECT_TRUE(home.holdingStayAwake());
  EXPECT_TRUE(home.holdingReceiving());
  EXPECT_EQ(activities->running(), 2);
  loop->advance(600);
  EXPECT_EQ(activities->running(), 2);
  EXPECT_EQ(activities->events().size(), 2u);  // never asked again once held
}

TEST_F(HomeModelTest, StayAwakeFollowsPowerAndTheSwitch) {
  using platform::ActivityKind;
  const platform::FakeActivities::Event begun{true, ActivityKind::idleSleepDisabled,
                                             "Ready for Pomsy backups from the iPhone"};
  const platform::FakeActivities::Event ended{false, ActivityKind::idleSleepDisabled,
                                             "Ready for Pomsy backups from the iPhone"};
  power->onAC = false;
  auto& home = start();
  EXPECT_FALSE(home.onPower());
  EXPECT_EQ(activities->running(), 0);

  power->onAC = true;  // plugged in: taken up at the next tick
  // Being plugged in is noticed by looking at each tick and not by a signal: nothing happens up to
  // 59 seconds, and the activity begins at 60.
  loop->advance(59);
  EXPECT_EQ(activities->running(), 0);
  loop->advance(1);
  EXPECT_TRUE(home.onPower());
  EXPECT_EQ(activities->events(), std::vector{begun});

  // A direct update and ten more ticks find the activity already held. Beginning another would
  // leave one running after the switch is turned off.
  home.updatePower();
  loop->advance(600);
  EXPECT_EQ(activities->events(), std::vector{begun});  // never a second one

  // The switch acts inside the call, without waiting for a tick, and is stored as a boolean so
  // that the next start reads it back.
  home.setStayAwake(false);  // at once
  EXPECT_EQ(activities->events(), (std::vector{begun, ended}));
  EXPECT_EQ(settings->boolean("stayAwake"), false);
  home.setStayAwake(true);
  EXPECT_EQ(activities->events(), (std::vector{begun, ended, begun}));

  power->onAC = false;
  loop->advance(60);
  EXPECT_EQ(activities->running(), 0);
  EXPECT_FALSE(home.onPower());
}

TEST_F(HomeModelTest, StayAwakeSwitchIsReadBackAfterARestart) {
  start().setStayAwake(false);
  stop();
  EXPECT_FALSE(start().stayAwake());
  // A stored "off" has to hold from the first power check on; the start may not take the inhibitor
  // and drop it afterwards.
  EXPECT_EQ(activities->running(), 0);
}

TEST_F(HomeModelTest, LaptopFactIsAskedOnce) {
  power->laptop = true;
  auto& home = start();
  EXPECT_TRUE(home.hasInternalBattery());
  // The answer is taken once and kept, so a later change in the fake has no effect and the query
  // count stays at one.
  power->laptop = false;
  EXPECT_TRUE(home.hasInternalBattery());
  EXPECT_EQ(power->laptopQueries, 1);
}

TEST_F(HomeModelTest, OpenAtLoginShowsTheRealState) {
  struct Case {
    const char* what;
    bool refuse, pending, startEnabled, turnOn;
    bool expected;
    bool line;
  };
  // The flags are, in order: refuse, pending, enabled at the start, the wish, the state shown
  // afterwards, and whether a line is logged. A refusal leaves the old state showing, on or off,
  // and logs a line. Waiting for approval shows as off without a line, as nothing failed.
  for (const auto& c : std::vector<Case>{{"registered", false, false, false, true, true, false},
                                         {"unregistered", false, false, true, false, false, false},
                                         {"refused", true, false, false, true, false, true},
                                         {"refused to turn off", true, false, true, false, true, true},
                                         {"awaiting approval", false, true, false, true, false, false}}) {
    SCOPED_TRACE(c.what);
    loginItem = std::make_shared<platform::FakeLoginItem>();
    loginItem->refuse = c.refuse;
    loginItem->pendingApproval = c.pending;
    loginItem->enabled = c.startEnabled;
    auto& home = start();
    home.setLaunchAtLogin(c.turnOn);
    EXPECT_EQ(home.launchAtLogin(), c.expected);
    if (c.line) {
      ASSERT_EQ(home.activity().size(), 1u);
      // Just the beginning is compared, because the reason after the colon comes from the login
      // item.
      EXPECT_EQ(home.activity()[0].rfind("09:41  Couldn't change Open at Login: ", 0), 0u) << home.activity()[0];
    } else {
      EXPECT_TRUE(home.activity().empty());
    }
    stop();
  }
}

// ---- actions ---------------------------------------------------------------------------------

TEST_F(HomeModelTest, OpenFolderShowsTheDeviceRootOnceItExists) {
  auto& home = start();
  home.openFolder();
  fs::create_directories(home.folder() / "Pomsy");
  home.openFolder();
  // While there is no "Pomsy" folder inside the backup folder, the backup folder itself is opened;
  // the first call must not create it.
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{home.folder().string(), (home.folder() / "Pomsy").string()}));
}

TEST_F(HomeModelTest, PairingCodeCarriesTheListeningPortAndGoesAfterItsOwnTenMinutes) {
  addresses = {"192.168.1.20", "10.0.0.5"};
  auto& home = start();
  auto port = std::to_string(*home.receiver()->port());
  home.showPairing();
  ASSERT_TRUE(home.pairingCode());
  auto first = *home.pairingCode();
  // Each address gets the listening port and the order is kept, so the phone can dial what the
  // code holds as it stands.
  EXPECT_EQ(first.a, (std::vector<std::string>{"192.168.1.20:" + port, "10.0.0.5:" + port}));
  EXPECT_EQ(first.id, home.homeId());
  EXPECT_EQ(first.name, "Study");

  loop->advance(100);
  home.showPairing();  // replaces the first
  auto second = *home.pairingCode();
  EXPECT_NE(second.s, first.s);
  // The first code was shown at 0 and its wait ends at 600 seconds; the second was shown at 100
  // and lasts until 700. At 600 the first wait must see that another code is showing and leave it.
  // The steps of 99 and 1 then find the second one's end.
  loop->advance(500);  // the first code's wait ends and finds another code
  EXPECT_EQ(home.pairingCode(), second);
  loop->advance(99);
  EXPECT_EQ(home.pairingCode(), second);
  loop->advance(1);
  EXPECT_FALSE(home.pairingCode());
}

TEST_F(HomeModelTest, CancelledPairingCodeIsHidden) {
  auto& home = start();
  home.showPairing();
  home.cancelPairing();
  EXPECT_FALSE(home.pairingCode());
  // Goes past the ten minutes of the cancelled code: its wait may still end, but it has nothing
  // left to hide and must not bring anything back.
  loop->advance(700);
  EXPECT_FALSE(home.pairingCode());
}

TEST_F(HomeModelTest, TheModelGoneLeavesItsTimersHarmless) {
  auto& home = start();
  waitUntilListening();
  home.showPairing();
  stop();
  // An hour covers the 60-second ticks, the 15-second check and the ten-minute wait. The loop
  // outlives the model, so whatever is still queued must notice that the model is gone; the test
  // passes by not crashing.
  loop->advance(3600);  // power ticks, the visibility deadline and the pairing wait find nothing
  SUCCEED();
}

}  // namespace
}  // namespace quen

// The panel's texts without a window: times, counts, sizes, the countdown, the stay-awake detail,
// the folder, the update pill and banner, a running backup and the phone card's lines.
#include <gtest/gtest.h>

#include <limits>

#include "app/display_texts.hpp"

namespace quen::display {
namespace {

// Every test measures from this fixed instant and passes it in, so no result depends on the real
// clock. Offsets such as 0.9 or 599.5 seconds survive being added to a number this large, because
// a double still resolves well under a microsecond here.
constexpr double now = 1'700'000'000;

// A locale with English grouping, and one with German-style separators, whatever the machine has.
struct Grouping : std::numpunct<char> {
  // These characters are all the two locales below differ in; the grouping by threes is the same
  // for both.
  char sep, point;
  Grouping(char s, char p) : sep(s), point(p) {}
  char do_thousands_sep() const override { return sep; }
  char do_decimal_point() const override { return point; }
  // The string holds group sizes as character values, so this is a byte of value 3, not the digit
  // '3'. The last size repeats, which gives 1,234,567 rather than 1234,567.
  std::string do_grouping() const override { return "\3"; }
};
// The locale takes ownership of the facet: its reference count starts at zero, so the last locale
// using it deletes it. That is why the bare new has no matching delete. Everything but the number
// punctuation comes from the classic locale.
const std::locale english(std::locale::classic(), new Grouping(',', '.'));
const std::locale german(std::locale::classic(), new Grouping('.', ','));

TEST(DisplayTexts, RelativeTime) {
  struct Case {
    double ago;
    const char* text;
  };
  // Each unit is tested just below and exactly at its limit, and parts of a unit are dropped, not
  // rounded: 119 seconds is still 1 minute and 172799 is still 1 day. The negative case is a time
  // an hour in the future, as after a clock change, and must not give a negative age.
  for (auto c : {Case{0, "just now"}, Case{59, "just now"}, Case{59.9, "just now"}, Case{60, "1 min ago"},
                 Case{119, "1 min ago"}, Case{3599, "59 min ago"}, Case{3600, "1 h ago"}, Case{86399, "23 h ago"},
                 Case{86400, "1 day ago"}, Case{172799, "1 day ago"}, Case{172800, "2 days ago"},
                 Case{-3600, "just now"}}) {
    EXPECT_EQ(relativeTime(now - c.ago, now), c.text) << c.ago;
  }
}

TEST(DisplayTexts, TimeLeft) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Seconds are cut off (59.6 gives 59), but from one minute on the time is rounded to whole
  // minutes: 89.9 s gives 1 and 90 s gives 2. Rounding comes before the split into hours, so 3570
  // s, or 59.5 min, becomes 1 h and not 60 min, and 5430 s, or 90.5 min, becomes 1 h 31 min. Zero
  // minutes are left out, and hours do not turn into days.
  for (auto c : {Case{0, "~0s left"}, Case{59.6, "~59s left"}, Case{60, "~1 min left"}, Case{89.9, "~1 min left"},
                 Case{90, "~2 min left"}, Case{3539, "~59 min left"}, Case{3540, "~59 min left"},
                 Case{3570, "~1 h left"}, Case{3600, "~1 h left"}, Case{5430, "~1 h 31 min left"},
                 Case{7200, "~2 h left"}, Case{90000, "~25 h left"}}) {
    EXPECT_EQ(timeLeft(c.seconds), c.text) << c.seconds;
  }
}

// Builds a running backup. `startBytes` is what was already done at `startedAt`, so only bytes
// beyond it count towards the speed; `inFile` is the part of the current file not yet in
// `bytesDone`. With the defaults, the run begins at `now` from zero.
LiveBackup live(std::int64_t done, std::int64_t total, std::int64_t bytesDone, std::int64_t bytesTotal,
                std::int64_t inFile = 0, double startedAt = now, std::int64_t startBytes = 0) {
  LiveBackup l;
  l.run = {done, total, bytesDone, bytesTotal, std::nullopt};
  l.inFile = inFile;
  l.startedAt = startedAt;
  l.startBytes = startBytes;
  return l;
}

TEST(DisplayTexts, RemainingSecondsNeedsFiveSecondsAndNewBytes) {
  auto run = live(1, 10, 500, 1000, 0, now, 0);
  // The five-second limit is inclusive: 4.9 seconds gives no estimate, 5 seconds does.
  EXPECT_FALSE(remainingSeconds(run, now + 4.9));
  ASSERT_TRUE(remainingSeconds(run, now + 5));
  EXPECT_DOUBLE_EQ(*remainingSeconds(run, now + 5), 5);  // 500 bytes in 5 s, 500 to go
  // Nothing new since the box appeared: no estimate, however long it has been.
  EXPECT_FALSE(remainingSeconds(live(1, 10, 500, 1000, 0, now, 500), now + 60));
  // Bytes of the file in transfer count, but never beyond the total.
  EXPECT_DOUBLE_EQ(*remainingSeconds(live(1, 10, 500, 1000, 250, now, 0), now + 10), 250 / 75.0);
  // 900 + 5000 bytes is capped at the total of 1000, so nothing is left to go and the estimate is
  // 0 rather than negative.
  EXPECT_DOUBLE_EQ(*remainingSeconds(live(1, 10, 900, 1000, 5000, now, 0), now + 10), 0);
}

TEST(DisplayTexts, ProgressFractionByBytesOrItems) {
  EXPECT_DOUBLE_EQ(progressFraction({1, 4, 250, 1000, {}}, 0), 0.25);
  // The bytes in transfer are added to the finished ones: (250 + 250) / 1000.
  EXPECT_DOUBLE_EQ(progressFraction({1, 4, 250, 1000, {}}, 250), 0.5);
  EXPECT_DOUBLE_EQ(progressFraction({1, 4, 900, 1000, {}}, 500), 1.0);  // never beyond the total
  // With no byte total there is nothing to divide by, so the fraction falls back to items: 3 of 4.
  EXPECT_DOUBLE_EQ(progressFraction({3, 4, 0, 0, {}}, 0), 0.75);
  EXPECT_DOUBLE_EQ(progressFraction({3, 0, 0, 0, {}}, 0), 3.0);  // done / max(total, 1), as reported
}

// `progressFraction` can return more than 1, as the 3.0 above shows, so the bar needs its own
// limit. NaN needs separate care, because comparisons with it are false and a plain clamp would
// let it through.
TEST(DisplayTexts, BarFillIsClamped) {
  EXPECT_EQ(barFill(-0.5), 0);
  EXPECT_EQ(barFill(1.7), 1);
  EXPECT_EQ(barFill(0.25), 0.25);
  EXPECT_EQ(barFill(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(DisplayTexts, CountsUseTheLocaleGrouping) {
  EXPECT_EQ(count(0, english), "0");
  EXPECT_EQ(count(999, english), "999");
  EXPECT_EQ(count(1234, english), "1,234");
  EXPECT_EQ(count(1234567, english), "1,234,567");
  EXPECT_EQ(count(-1234, english), "-1,234");
  // The smallest 64-bit value has no positive counterpart, so formatting by negating first would
  // overflow.
  EXPECT_EQ(count(std::numeric_limits<std::int64_t>::min(), english), "-9,223,372,036,854,775,808");
  EXPECT_EQ(count(1234567, german), "1.234.567");
  // The classic locale defines no grouping, so the digits come out unbroken.
  EXPECT_EQ(count(1234567, std::locale::classic()), "1234567");
}

TEST(DisplayTexts, ByteSizesAreDecimalWithThreeDigits) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Units step by 1000 and the value is rounded to three significant digits, with trailing zeros
  // dropped: 12345 gives 12.3 KB, 1500 gives 1.5 KB. Rounding can carry into the next unit: 999499
  // stays 999 KB, but 999500 would be 1000 KB and so reads 1 MB.
  for (auto c : {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{999, "999 bytes"}, Case{1000, "1 KB"},
                 Case{1500, "1.5 KB"}, Case{12345, "12.3 KB"}, Case{999499, "999 KB"}, Case{999500, "1 MB"},
                 Case{999999, "1 MB"}, Case{1234567, "1.23 MB"}, Case{128'000'000'000, "128 GB"},
                 Case{2'000'000'000, "2 GB"}, Case{1'999'999'999, "2 GB"}, Case{3'456'789'012'345, "3.46 TB"}}) {
    EXPECT_EQ(byteSize(c.bytes, english), c.text) << c.bytes;
  }
  EXPECT_EQ(byteSize(1234567, german), "1,23 MB");
}

TEST(DisplayTexts, PairingCountdown) {
  // The first argument is when the code was made, the second the current time. Ten minutes run
  // from the first, and a second is taken off only once it has fully passed: after 0.9 s it still
  // reads 10:00, after 599.5 s it reads 00:01.
  EXPECT_EQ(countdownLine(now, now), "Single-use code · expires in 10:00");
  EXPECT_EQ(countdown(now, now + 0.9), "10:00");
  EXPECT_EQ(countdown(now, now + 1), "09:59");
  EXPECT_EQ(countdown(now, now + 61), "08:59");
  EXPECT_EQ(countdown(now, now + 599.5), "00:01");
  EXPECT_EQ(countdown(now, now + 600), "00:00");
  EXPECT_EQ(countdown(now, now + 100000), "00:00");
  // The clock went back: more than ten minutes, never negative.
  EXPECT_EQ(countdown(now, now - 5), "10:05");
}

TEST(DisplayTexts, StayAwakeDetailTable) {
  struct Case {
    bool on, power, laptop;
    const char* start;
  };
  // With the switch off, the text starts the same whatever the power source or kind of computer.
  // Only with it on do the other two flags choose among four texts.
  for (auto c : {Case{false, true, true, "This computer may sleep, and then"},
                 Case{false, false, false, "This computer may sleep, and then"},
                 Case{true, true, true, "This computer stays awake so your iPhone can back up at night, as long as"},
                 Case{true, true, false, "This computer stays awake so your iPhone can back up at night. The screen"},
                 Case{true, false, true, "On battery now: this computer may sleep. For night-time backups, keep"},
                 Case{true, false, false, "On battery now: this computer may sleep. Plug it in"}}) {
    // Only the beginning is compared, just enough to tell the texts apart, so later wording can
    // change without breaking the table. On failure the three flags print as digits, such as 101.
    EXPECT_TRUE(stayAwakeDetail(c.on, c.power, c.laptop).starts_with(c.start)) << c.on << c.power << c.laptop;
  }
  EXPECT_NE(stayAwakeDetail(true, true, true).find("a laptop sleeps"), std::string::npos);
}

// The home folder counts only as a whole leading part of the path: "/home/al" must not match
// "/home/alice", nor a path that merely contains it. A trailing slash on the home folder makes no
// difference. A home of "/" is not shortened, or every absolute path would gain a tilde.
TEST(DisplayTexts, FolderShowsTheHomeFolderAsTilde) {
  EXPECT_EQ(folderText("/home/al", "/home/al"), "~");
  EXPECT_EQ(folderText("/home/al/Pictures/Pomsy Backup", "/home/al"), "~/Pictures/Pomsy Backup");
  EXPECT_EQ(folderText("/home/al/Pictures", "/home/al/"), "~/Pictures");
  EXPECT_EQ(folderText("/home/alice/Pictures", "/home/al"), "/home/alice/Pictures");
  EXPECT_EQ(folderText("/mnt/home/al/x", "/home/al"), "/mnt/home/al/x");
  EXPECT_EQ(folderText("/srv/backups", "/home/al"), "/srv/backups");
  EXPECT_EQ(folderText("/srv/backups", "/"), "/srv/backups");
}

// The expected texts draw only on the version and the notes; the other fields just fill the
// record.
Updater::Update offer(std::string notes = "") { return {"2.0", 20, std::move(notes), "https://x/y.zip", "ab", 10, ""}; }

TEST(DisplayTexts, UpdatePillByState) {
  using Look = UpdatePill::Look;
  using S = Updater::State;
  struct Case {
    S state;
    Look look;
    const char* text;
  };
  // Downloading and installing keep the pill of an available update, since the banner shows the
  // progress. A failure that carries an update shows no pill, as the banner reports it; a failure
  // without one brings the check button back.
  for (const auto& c : {Case{S::idle(), Look::checkButton, "Check for updates"},
                        Case{S::checking(), Look::checking, "Checking…"},
                        Case{S::upToDate(now), Look::upToDate, "Up to date"},
                        Case{S::available(offer()), Look::available, "2.0 available"},
                        Case{S::downloading(offer(), 0.5), Look::available, "2.0 available"},
                        Case{S::installing(offer()), Look::available, "2.0 available"},
                        Case{S::failed("no", offer()), Look::none, ""},
                        Case{S::failed("no"), Look::checkButton, "Check for updates"}}) {
    auto pill = updatePill(c.state);
    EXPECT_EQ(pill.look, c.look) << c.text;
    EXPECT_EQ(pill.text, c.text);
  }
}

TEST(DisplayTexts, UpdateBannerByState) {
  using Look = UpdateBanner::Look;
  using S = Updater::State;
  EXPECT_EQ(updateBanner(S::idle()).look, Look::none);
  EXPECT_EQ(updateBanner(S::checking()).look, Look::none);
  EXPECT_EQ(updateBanner(S::upToDate(now)).look, Look::none);
  // The whole banner is compared, so a stray note or fraction left in a state that should have
  // none also fails the test.
  EXPECT_EQ(updateBanner(S::available(offer("Faster."))), (UpdateBanner{Look::offer, "Pomsy Ferrow 2.0 is ready", "Faster.", 0}));
  EXPECT_EQ(updateBanner(S::downloading(offer(), 0.4)), (UpdateBanner{Look::downloading, "Downloading Pomsy Ferrow 2.0…", "", 0.4}));
  // A reported fraction beyond 1 is limited before it reaches the banner.
  EXPECT_EQ(updateBanner(S::downloading(offer(), 3)).fraction, 1);
  EXPECT_EQ(updateBanner(S::installing(offer())).title, "Installing Pomsy Ferrow 2.0…");
  // The failure message becomes the title. Whether the state carries an update decides between a
  // failed install and a failed check.
  EXPECT_EQ(updateBanner(S::failed("Disk full.", offer())), (UpdateBanner{Look::failedInstall, "Disk full.", "", 0}));
  EXPECT_EQ(updateBanner(S::failed("Offline.")), (UpdateBanner{Look::failedCheck, "Offline.", "", 0}));
}

TEST(DisplayTexts, LiveBackupBox) {
  auto bytes = liveTexts(live(4, 120, 420'000'000, 1'000'000'000, 0, now - 10, 20'000'000), now, english);
  EXPECT_EQ(bytes.title, "Backing up · 42%");
  // The item shown is the one being worked on, so four finished items read as item 5.
  EXPECT_EQ(bytes.counts, "420 MB of 1 GB · item 5 of 120");
  EXPECT_EQ(bytes.timeLeft, "~14s left");  // 400 MB in 10 s, 580 MB to go: 14.5 s

  // Without byte totals the percentage comes from the items, 3 of 4. No time is shown, since the
  // run starts at `now` and no new bytes have arrived.
  auto items = liveTexts(live(3, 4, 0, 0), now, english);
  EXPECT_EQ(items.title, "Backing up · 75%");
  EXPECT_EQ(items.counts, "0 bytes of 0 bytes · item 4 of 4");
  EXPECT_FALSE(items.timeLeft);

  // Once all items are done, the number stops at the total instead of reading item 5 of 4.
  EXPECT_EQ(liveTexts(live(4, 4, 0, 0), now, english).counts, "0 bytes of 0 bytes · item 4 of 4");
  // In doubles 0.29 * 100 comes out just below 29, so simply cutting off the fraction would show
  // 28%.
  EXPECT_EQ(liveTexts(live(29, 100, 0, 0), now, english).title, "Backing up · 29%");
  EXPECT_EQ(liveTexts(live(1200, 3400, 0, 0), now, english).counts, "0 bytes of 0 bytes · item 1,201 of 3,400");

  auto verifying = live(7, 20, 0, 0);
  // While checking, the line counts files already checked, so 7 stays 7 and is not raised by one
  // as for the item in progress.
  verifying.run.verifying = true;
  auto checked = liveTexts(verifying, now, english);
  EXPECT_EQ(checked.title, "Checking backup · 35%");
  EXPECT_EQ(checked.counts, "0 bytes of 0 bytes · file 7 of 20 checked");
}

// Leaves out the last-seen time, the file count and the phone's own info, so each test adds just
// what it examines.
LinkPairedPhone phone() {
  LinkPairedPhone p;
  p.id = "0123456789abcdef";
  p.name = "Ada's iPhone";
  return p;
}

TEST(DisplayTexts, PhoneWithoutInfo) {
  auto p = phone();
  auto never = phoneTexts(p, now, english);
  EXPECT_EQ(never.subtitle, "");
  EXPECT_EQ(never.plainLine, "Paired. Details appear when the iPhone connects.");
  // Once the phone has been seen, its age fills the subtitle and the plain line changes from the
  // pairing hint to the file count.
  p.lastSeen = now - 300;
  p.files = 1;
  auto seen = phoneTexts(p, now, english);
  EXPECT_EQ(seen.subtitle, "seen 5 min ago");
  EXPECT_EQ(seen.plainLine, "1 files received");
  p.files = 12345;
  EXPECT_EQ(phoneTexts(p, now, english).plainLine, "12,345 files received");
}

TEST(DisplayTexts, PhoneWithInfo) {
  auto p = phone();
  p.lastSeen = now - 7200;
  LinkPhoneInfo info;
  info.system = "iOS 17.5";
  info.app = "2.1";
  info.photos = 12000;
  info.videos = 340;
  info.backedUp = 11000;
  info.total = 12340;
  info.lastBackup = now - 90000;
  info.storageTotal = 128'000'000'000;
  info.storageFree = 28'000'000'000;
  p.info = info;
  auto texts = phoneTexts(p, now, english);
  EXPECT_EQ(texts.subtitle, "iOS 17.5 · Pomsy 2.1 · seen 2 h ago");
  // The plain line stands in for missing info only; with info present, the detail lines replace
  // it.
  EXPECT_FALSE(texts.plainLine);
  EXPECT_EQ(texts.libraryLine, "Library: 12,000 photos · 340 videos");
  EXPECT_EQ(texts.backedUpLine, "Backed up here: 11,000 of 12,340");
  // The text brings its own leading separator, so it can follow the backed-up line directly. 90000
  // seconds is 25 hours, hence 1 day.
  EXPECT_EQ(texts.lastBackup, " · last backup 1 day ago");
  // Stops the test here if the block is missing, since the lines below dereference it.
  ASSERT_TRUE(texts.storage);
  EXPECT_EQ(texts.storage->used, "Storage: 100 GB of 128 GB used");
  EXPECT_EQ(texts.storage->free, " · 28 GB free");
  EXPECT_FALSE(texts.storage->nearlyFull);
  // Used space is total minus free, 128 - 28 = 100 GB, and the bar shows its share of the total.
  EXPECT_DOUBLE_EQ(texts.storage->fraction, 100.0 / 128);

  // Missing halves leave their lines out.
  p.info->videos.reset();
  p.info->total.reset();
  p.info->app.reset();
  auto partial = phoneTexts(p, now, english);
  EXPECT_EQ(partial.subtitle, "iOS 17.5 · seen 2 h ago");
  // The photo count is still set, but the library line needs both counts.
  EXPECT_FALSE(partial.libraryLine);
  EXPECT_FALSE(partial.backedUpLine);
  // The time of the last backup is still set, yet its text goes when the backed-up line does.
  EXPECT_FALSE(partial.lastBackup);
}

TEST(DisplayTexts, StorageNearlyFullAtLessThanTwoGigabytes) {
  auto p = phone();
  p.info = LinkPhoneInfo{};
  p.info->storageTotal = 64'000'000'000;
  p.info->storageFree = 2'000'000'000;
  auto edge = phoneTexts(p, now, english).storage;
  ASSERT_TRUE(edge);
  // The limit is strict: exactly 2,000,000,000 free bytes is not yet nearly full.
  EXPECT_FALSE(edge->nearlyFull);
  EXPECT_EQ(edge->free, " · 2 GB free");
  p.info->storageFree = 1'999'999'999;
  auto full = phoneTexts(p, now, english).storage;
  EXPECT_TRUE(full->nearlyFull);
  // One byte less sets the warning although the rounded size still reads 2 GB, so the decision
  // rests on the bytes and not on the text.
  EXPECT_EQ(full->free, " · 2 GB free (nearly full)");
  // More free than total: nothing used, an empty bar.
  p.info->storageFree = 70'000'000'000;
  auto odd = phoneTexts(p, now, english).storage;
  // 64 - 70 GB would be negative, so used space is held at zero, and the bar with it.
  EXPECT_EQ(odd->used, "Storage: 0 bytes of 64 GB used");
  EXPECT_EQ(odd->fraction, 0);
  // A total below one byte shows no storage block.
  p.info->storageTotal = 0;
  EXPECT_FALSE(phoneTexts(p, now, english).storage);
}

}  // namespace
}  // namespace quen::display

#pragma once
// The texts the home panel shows, made from the model's values without a window: elapsed and
// remaining times, counts and byte sizes, the pairing countdown, the phone card's lines, a running
// backup's progress, the header's update pill, the update banner and the stay-awake detail. The
// views only lay these out.
#include <cstdint>
#include <filesystem>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "app/home_model.hpp"

namespace quen::display {

// "just now", "5 min ago", "3 h ago", "1 day ago", "4 days ago": the time since t (seconds since
// 1970). A time in the future is "just now".
std::string relativeTime(double t, double now);
// "~45s left", "~2 min left", "~1 h left", "~1 h 31 min left".
std::string timeLeft(double seconds);
// Seconds until the run ends at the rate seen since the desktop first saw it; none during its first
// 5 seconds and while nothing has arrived since.
std::optional<double> remainingSeconds(const LiveBackup& live, double now);
// How far a run is, 0 to 1: by bytes when the run knows its size, otherwise by items.
double progressFraction(const LinkBackupRun& run, std::int64_t inFile);
// A value clamped to 0 ... 1 (not-a-number gives 0): how much of a bar is filled.
double barFill(double value);

// The user's locale (from the environment), the classic one when the environment names none usable.
const std::locale& userLocale();
// A count with the locale's digit grouping: 1,234 in English.
std::string count(std::int64_t n, const std::locale& locale = userLocale());
// A byte size in decimal units with about three significant digits: "512 bytes", "1.5 KB",
// "12.3 MB", "128 GB".
std::string byteSize(std::int64_t bytes, const std::locale& locale = userLocale());

// The pairing code's remaining life as "mm:ss", counted from when the code was first shown: "10:00"
// at once, "00:00" from 600 s on, more than ten minutes when the clock went back.
std::string countdown(double shownAt, double now);
// The whole countdown line: "Single-use code · expires in 09:59".
std::string countdownLine(double shownAt, double now);

// The stay-awake row's detail text.
std::string stayAwakeDetail(bool stayAwake, bool onPower, bool laptop);
// The backup folder as shown: the home folder at its start written as "~".
std::string folderText(const std::filesystem::path& folder, const std::filesystem::path& home);

// The header's update pill.
struct UpdatePill {
  enum class Look { none, upToDate, available, checking, checkButton };
  Look look = Look::none;
  std::string text;
  bool operator==(const UpdatePill&) const = default;
};
UpdatePill updatePill(const Updater::State& state);

// What the update banner shows.
struct UpdateBanner {
  enum class Look { none, offer, downloading, installing, failedInstall, failedCheck };
  Look look = Look::none;
  std::string title;   // offer, downloading, installing; the failure's text for the failed looks
  std::string notes;   // offer: the release notes ("" when there are none)
  double fraction = 0; // downloading
  bool operator==(const UpdateBanner&) const = default;
};
UpdateBanner updateBanner(const Updater::State& state);

// A running backup's box.
struct LiveTexts {
  std::string title;                    // "Backing up · 42%"
  double fraction = 0;                  // the bar
  std::string counts;                   // "1.2 GB of 3.4 GB · item 5 of 120"
  std::optional<std::string> timeLeft;  // when there is an estimate
};
LiveTexts liveTexts(const LiveBackup& live, double now, const std::locale& locale = userLocale());

// The lines of a phone card below its header.
struct PhoneTexts {
  std::string subtitle;                 // "iOS 17.5 · Pomsy 2.1 · seen 5 min ago", or ""
  std::optional<std::string> plainLine; // without info: never seen, or the files received
  std::optional<std::string> libraryLine;
  std::optional<std::string> backedUpLine;
  std::optional<std::string> lastBackup;  // " · last backup …", after backedUpLine
  struct Storage {
    std::string used;  // "Storage: 100 GB of 128 GB used"
    std::string free;  // " · 28 GB free", with " (nearly full)" when nearly full
    bool nearlyFull = false;
    double fraction = 0;
  };
  std::optional<Storage> storage;
};
PhoneTexts phoneTexts(const LinkPairedPhone& phone, double now, const std::locale& locale = userLocale());

// Less free space than this on the phone is shown as nearly full.
inline constexpr std::int64_t nearlyFullBytes = 2'000'000'000;

}  // namespace quen::display

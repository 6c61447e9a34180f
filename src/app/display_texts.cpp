/*
 * Turns the model's values and a passed-in `now` into finished strings, looks and bar fractions;
 * the one state kept is the locale that userLocale() caches. Small formatters for times, counts
 * and sizes feed the composers liveTexts and phoneTexts, which join the results with fixed pieces
 * from texts::ui. For a running backup, the estimate, the byte-based bar and the counts line cap
 * the received bytes at the run's total in the same way, so they agree with each other. The update
 * pill and the update banner are two views of one Updater::State.
 */
#include "app/display_texts.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "texts.hpp"

namespace quen::display {

namespace t = texts::ui;

namespace {

std::string str(std::string_view s) { return std::string(s); }
std::string num(std::int64_t n) { return std::to_string(n); }

// Seconds, used for the shown countdown alone; the model ends the code itself by
// LinkReceiver::pairingWindowSeconds.
constexpr double pairingLife = 600;

}  // namespace

std::string relativeTime(double time, double now) {
  double d = now - time;
  // Written as a negation so that not-a-number also ends here; it would fail every comparison
  // below and reach an integer cast that is undefined for it.
  if (!(d >= 60)) return str(t::justNow);  // also a time in the future
  // The casts cut off the fraction: 119 s is 1 min, 7199 s is 1 h, and 172799 s is still one day.
  if (d < 3600) return num(static_cast<std::int64_t>(d / 60)) + str(t::minAgo);
  if (d < 86400) return num(static_cast<std::int64_t>(d / 3600)) + str(t::hAgo);
  auto days = static_cast<std::int64_t>(d / 86400);
  if (days == 1) return str(t::oneDayAgo);
  return num(days) + str(t::daysAgo);
}

std::string timeLeft(double seconds) {
  if (seconds < 60) return "~" + num(static_cast<std::int64_t>(seconds)) + str(t::secondsLeft);
  auto minutes = std::llround(seconds / 60);  // halves away from zero
  // The split into hours comes after the rounding, so 3599 s is 60 minutes and reads "~1 h left",
  // never "~60 min left". 5430 s is 90.5 minutes, rounded to 91, and reads "~1 h 31 min left".
  if (minutes > 59) {
    if (minutes % 60 != 0) return "~" + num(minutes / 60) + str(t::hours) + num(minutes % 60) + str(t::minLeft);
    return "~" + num(minutes / 60) + str(t::hoursLeft);
  }
  return "~" + num(minutes) + str(t::minLeft);
}

// Uses the average rate since startedAt, leaving out the bytes that were already there then. With
// 100 bytes at the start and 300 of 1000 done after 10 s, the rate is 200 / 10 = 20 bytes a
// second, and the 700 left take 35 s.
std::optional<double> remainingSeconds(const LiveBackup& live, double now) {
  double elapsed = now - live.startedAt;
  // Without the cap, a sum above bytesTotal would give a negative remaining time.
  auto done = std::min(live.run.bytesDone + live.inFile, live.run.bytesTotal);
  auto sent = done - live.startBytes;
  // The test on `sent` also keeps the rate below from being zero or negative.
  if (elapsed < 5 || sent < 1) return std::nullopt;
  return static_cast<double>(live.run.bytesTotal - done) / (static_cast<double>(sent) / elapsed);
}

double progressFraction(const LinkBackupRun& run, std::int64_t inFile) {
  // Without a byte total the items decide and inFile plays no part: 3 of 12 items is 0.25. The
  // divisor is at least 1, so a run with neither bytes nor items gives 0 instead of dividing by
  // zero.
  if (run.bytesTotal >= 1)
    return static_cast<double>(std::min(run.bytesDone + inFile, run.bytesTotal)) / static_cast<double>(run.bytesTotal);
  return static_cast<double>(run.done) / static_cast<double>(std::max<std::int64_t>(run.total, 1));
}

double barFill(double value) {
  // std::clamp would hand not-a-number back unchanged, as all its comparisons with it are false.
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

const std::locale& userLocale() {
  // Made once, at the first call; later changes to the environment have no effect. std::locale("")
  // throws when the environment names a locale the system does not have.
  static const std::locale locale = [] {
    try {
      return std::locale("");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return locale;
}

// Writes the digits from the last to the first, with separators between full groups, and turns the
// text round at the end: 1234567 in groups of three becomes "765,432,1", then "1,234,567".
std::string count(std::int64_t n, const std::locale& locale) {
  const auto& punct = std::use_facet<std::numpunct<char>>(locale);
  std::string grouping = punct.grouping();
  char separator = punct.thousands_sep();
  bool negative = n < 0;
  // The magnitude as digits (INT64_MIN has no positive counterpart, so go through unsigned).
  auto magnitude = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out;
  std::size_t group = 0;
  std::size_t inGroup = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    // Each char of the grouping is a group size as a number, counted from the right, and the last
    // one repeats: sizes 3 and 2 give 12,34,567. An empty grouping gives 0, which means no
    // separators.
    int size = group < grouping.size() ? grouping[group] : (grouping.empty() ? 0 : grouping.back());
    // Tested before a digit is added, so a separator appears only when another digit follows: 123
    // gets none. CHAR_MAX or a size of zero or less ends the grouping.
    if (size > 0 && size != CHAR_MAX && inGroup == static_cast<std::size_t>(size)) {
      out.push_back(separator);
      inGroup = 0;
      if (group + 1 < grouping.size()) ++group;
    }
    out.push_back(digits[i]);
    ++inGroup;
  }
  // Added last because the text is still backwards.
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string byteSize(std::int64_t bytes, const std::locale& locale) {
  if (bytes > -1000 && bytes < 1000) return num(bytes) + str(bytes == 1 || bytes == -1 ? t::byte : t::bytes);
  static constexpr const char* units[] = {" KB", " MB", " GB", " TB", " PB", " EB"};
  // Converted to double before the sign is dropped, as the smallest int64 has no positive
  // counterpart.
  double value = std::fabs(static_cast<double>(bytes)) / 1000;
  std::size_t unit = 0;
  int decimals = 0;
  for (;;) {
    // Chosen from the unrounded value: 1.5 gets two decimals, 12.34 one and 128.4 none. 9.996
    // rounds to 10.00 and is trimmed to "10" below.
    decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
    double scale = std::pow(10.0, decimals);
    double rounded = std::round(value * scale) / scale;
    // 999.7 KB rounds to 1000 KB: that is 1 MB.
    if (rounded >= 1000 && unit + 1 < std::size(units)) {
      // Divides the unrounded value, then picks the decimals afresh: 999700 bytes is 999.7, rounds
      // to 1000, becomes 0.9997 and ends as "1 MB". Larger sizes climb through the units by the
      // same step.
      value /= 1000;
      ++unit;
      continue;
    }
    value = rounded;
    break;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string text = buffer;
  // Without decimals the zeros belong to the number: "100" must not become "1".
  if (decimals > 0) {
    // "1.50" reads "1.5", "2.00" reads "2".
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // The locale's decimal sign goes in last, since the trimming above looks for '.'.
  auto point = text.find('.');
  if (point != std::string::npos) text[point] = std::use_facet<std::numpunct<char>>(locale).decimal_point();
  return (bytes < 0 ? "-" : "") + text + units[unit];
}

std::string countdown(double shownAt, double now) {
  // Cut toward zero, so the first full second still reads "10:00". After 61 s 539 remain, "08:59";
  // a clock 5 s behind shownAt gives -5 and so "10:05".
  auto elapsed = static_cast<std::int64_t>(std::trunc(now - shownAt));
  std::int64_t remaining = elapsed <= static_cast<std::int64_t>(pairingLife) ? static_cast<std::int64_t>(pairingLife) - elapsed : 0;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(remaining / 60),
                static_cast<long long>(remaining % 60));
  return buffer;
}

std::string countdownLine(double shownAt, double now) { return str(t::expiresIn) + countdown(shownAt, now); }

std::string stayAwakeDetail(bool stayAwake, bool onPower, bool laptop) {
  if (!stayAwake) return str(t::stayAwakeOff);
  if (onPower) return str(laptop ? t::stayAwakeLaptop : t::stayAwakeDesktop);
  return str(laptop ? t::onBatteryLaptop : t::onBatteryDesktop);
}

std::string folderText(const std::filesystem::path& folder, const std::filesystem::path& home) {
  std::string path = folder.string();
  std::string homeText = home.lexically_normal().string();
  while (homeText.size() > 1 && homeText.back() == '/') homeText.pop_back();
  // With such a home, every absolute path would match and be shown with "~".
  if (homeText.empty() || homeText == "/") return path;
  // Only the home folder itself at the start: "/home/al" must not shorten "/home/alice".
  if (path.compare(0, homeText.size(), homeText) != 0) return path;
  // The match must end at a folder boundary: "/home/al" itself becomes "~" and "/home/al/Backups"
  // becomes "~/Backups".
  if (path.size() == homeText.size() || path[homeText.size()] == '/') return "~" + path.substr(homeText.size());
  return path;
}

UpdatePill updatePill(const Updater::State& state) {
  using Kind = Updater::State::Kind;
  switch (state.kind) {
    case Kind::upToDate:
      return {UpdatePill::Look::upToDate, str(t::upToDate)};
    case Kind::available:
    case Kind::downloading:
    case Kind::installing:
      return {UpdatePill::Look::available, (state.update ? state.update->version : std::string()) + str(t::available)};
    case Kind::checking:
      return {UpdatePill::Look::checking, str(t::checking)};
    case Kind::failed:
      // A failed install shows no pill, as the banner tells of it; a failed check, which has no
      // update, falls through to the button that checks again.
      if (state.update) return {};
      [[fallthrough]];
    case Kind::idle:
      return {UpdatePill::Look::checkButton, str(t::checkForUpdates)};
  }
  return {};
}

UpdateBanner updateBanner(const Updater::State& state) {
  using Kind = Updater::State::Kind;
  std::string version = state.update ? state.update->version : std::string();
  switch (state.kind) {
    case Kind::available:
      return {UpdateBanner::Look::offer, str(t::updateReadyStart) + version + str(t::updateReadyEnd),
              state.update ? state.update->notes : std::string(), 0};
    case Kind::downloading:
      return {UpdateBanner::Look::downloading, str(t::downloading) + version + "…", "", barFill(state.fraction)};
    case Kind::installing:
      return {UpdateBanner::Look::installing, str(t::installing) + version + "…", "", 0};
    case Kind::failed:
      // Whether an update is known tells a failed install from a failed check, the same test as in
      // updatePill.
      return {state.update ? UpdateBanner::Look::failedInstall : UpdateBanner::Look::failedCheck, state.text, "", 0};
    case Kind::idle:
    case Kind::checking:
    case Kind::upToDate:
      break;
  }
  return {};
}

LiveTexts liveTexts(const LiveBackup& live, double now, const std::locale& locale) {
  const auto& run = live.run;
  LiveTexts out;
  out.fraction = progressFraction(run, live.inFile);
  bool verifying = run.verifying.value_or(false);
  // A small allowance so that 29 of 100 reads 29 %, not 28 % (0.29 × 100 is 28.999… in binary).
  auto percent = static_cast<std::int64_t>(std::floor(out.fraction * 100 + 1e-9));
  out.title = str(verifying ? t::checkingBackup : t::backingUp) + str(t::separator) + num(percent) + "%";
  out.counts = byteSize(std::min(run.bytesDone + live.inFile, run.bytesTotal), locale) + str(t::of) +
               byteSize(run.bytesTotal, locale) + str(t::separator);
  // Checking shows the files done so far, while backing up names the item under way, hence done +
  // 1: with 4 of 120 done it reads item 5. The cap keeps a finished run at 120 of 120.
  if (verifying)
    out.counts += str(t::file) + count(run.done, locale) + str(t::of) + count(run.total, locale) + str(t::fileChecked);
  else
    out.counts += str(t::item) + count(std::min(run.done + 1, run.total), locale) + str(t::of) + count(run.total, locale);
  if (auto seconds = remainingSeconds(live, now)) out.timeLeft = timeLeft(*seconds);
  return out;
}

PhoneTexts phoneTexts(const LinkPairedPhone& phone, double now, const std::locale& locale) {
  PhoneTexts out;
  std::vector<std::string> parts;
  if (phone.info && phone.info->system) parts.push_back(*phone.info->system);
  if (phone.info && phone.info->app) parts.push_back(str(t::pomsyApp) + *phone.info->app);
  if (phone.lastSeen) parts.push_back(str(t::seen) + relativeTime(*phone.lastSeen, now));
  for (std::size_t i = 0; i < parts.size(); ++i) out.subtitle += (i ? str(t::separator) : std::string()) + parts[i];

  // Without info the card has just this one line, and lastSeen tells a phone that was never seen
  // from one that sent files.
  if (!phone.info) {
    out.plainLine = phone.lastSeen ? count(phone.files, locale) + str(t::filesReceived) : str(t::pairedNoDetails);
    return out;
  }
  const auto& info = *phone.info;
  if (info.photos && info.videos)
    out.libraryLine = str(t::library) + count(*info.photos, locale) + str(t::photos) + count(*info.videos, locale) + str(t::videos);
  if (info.backedUp && info.total) {
    out.backedUpLine = str(t::backedUpHere) + count(*info.backedUp, locale) + str(t::of) + count(*info.total, locale);
    // Set only together with backedUpLine, because it continues that line.
    if (info.lastBackup) out.lastBackup = str(t::lastBackup) + relativeTime(*info.lastBackup, now);
  }
  // A total of at least 1 also guards the division for the bar below.
  if (info.storageTotal && info.storageFree && *info.storageTotal >= 1) {
    PhoneTexts::Storage storage;
    // A phone that reports more free space than its total counts as 0 used.
    auto used = std::max<std::int64_t>(*info.storageTotal - *info.storageFree, 0);
    storage.nearlyFull = *info.storageFree < nearlyFullBytes;
    storage.used = str(t::storage) + byteSize(used, locale) + str(t::of) + byteSize(*info.storageTotal, locale) + str(t::used);
    storage.free = str(t::separator) + byteSize(*info.storageFree, locale) + str(t::free) +
                   (storage.nearlyFull ? str(t::nearlyFull) : std::string());
    storage.fraction = barFill(static_cast<double>(used) / static_cast<double>(*info.storageTotal));
    out.storage = storage;
  }
  return out;
}

}  // namespace quen::display

// The small pieces of the app: the Pictures folder, the command line, the terminal QR code, the
// time of day and the headless report.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "app/headless.hpp"
#include "app/home_environment.hpp"
#include "app/terminal_qr.hpp"
#include "app/user_dirs.hpp"
#include "app_support.hpp"
#include "texts.hpp"

namespace quen {

// Puts the updater into a state, as a check would.
struct UpdaterTestPeer {
  // Hands a state straight to the updater, so a test can announce a new version without running a
  // check.
  static void change(Updater& updater, Updater::State state) { updater.change(std::move(state)); }
};

namespace {

using testing::TempFolder;
using testing::writeFile;
namespace fs = std::filesystem;

// Each case names the file's text and the folder that must come out. fs::path compares element by
// element, so a trailing slash left in the result would fail the case that has one in its value.
TEST(UserDirs, PicturesFolderFromUserDirsFile) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    fs::path expected;                // "~" stands for the home folder
  };
  // A missing file, the bare home folder, a longer variable name, a relative path and a value
  // without quotes must each fall back to ~/Pictures. The third case joins a comment line, another
  // key, blanks around the key and the equals sign, escaped quotes and a trailing slash. In the
  // last case the later assignment wins.
  const std::vector<Case> cases = {
      {std::nullopt, "~/Pictures"},
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "~/Bilder"},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n  XDG_PICTURES_DIR = \"$HOME/My \\\"Photos\\\"/\"\n", "~/My \"Photos\""},
      {"XDG_PICTURES_DIR=\"/srv/photos\"\n", "/srv/photos"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\n", "~/Pictures"},          // turned off: the home folder itself
      {"XDG_PICTURES_DIR=\"$HOMEWORK/x\"\n", "~/Pictures"},     // another variable
      {"XDG_PICTURES_DIR=\"relative/x\"\n", "~/Pictures"},
      {"XDG_PICTURES_DIR=$HOME/unquoted\n", "~/Pictures"},
      {"XDG_PICTURES_DIR=\"$HOME/a\"\nXDG_PICTURES_DIR=\"$HOME/b\"\n", "~/b"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so a user-dirs.dirs written by the case before can't answer
    // for one that has no file.
    TempFolder temp;
    SCOPED_TRACE(c.file.value_or("(no file)"));
    if (c.file) writeFile(temp / "config" / "user-dirs.dirs", *c.file);
    auto home = temp / "home";
    // Drops both characters of "~/". With the slash left in, the right side would be an absolute
    // path, and joining it would throw the home folder away instead of extending it.
    auto expected = c.expected.string().starts_with("~/") ? home / c.expected.string().substr(2) : c.expected;
    EXPECT_EQ(picturesFolder(temp / "config", home), expected);
  }
}

TEST(Arguments, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool headless, pair;
    // Optional, because port 0 is a value of its own: "--port 0" must give 0, while no --port must
    // give nothing.
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> good = {
      {{}, false, false, std::nullopt},
      {{"--headless", "--pair"}, true, true, std::nullopt},
      {{"--port", "0"}, false, false, 0},
      {{"--port=52701", "--headless"}, true, false, 52701},
  };
  for (const auto& c : good) {
    auto options = parseArguments(c.args);
    EXPECT_EQ(options.headless, c.headless);
    EXPECT_EQ(options.pair, c.pair);
    EXPECT_EQ(options.port, c.port);
  }
  // The port has to be there, be a whole number with nothing after it, and fit in 16 bits: 65535
  // is the largest, so 65536 is refused. The last two cases are an unknown option and a word that
  // is not an option.
  const std::vector<std::vector<const char*>> bad = {
      {"--port"}, {"--port", "65536"}, {"--port", "12x"}, {"--port="}, {"--port", "-1"}, {"--window"}, {"pair"}};
  for (const auto& args : bad) EXPECT_THROW(parseArguments(args), UsageError);
}

// Reads a drawing back into light modules (true = light), two rows per line.
std::vector<std::vector<bool>> readDrawing(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(drawing);
  for (std::string line; std::getline(in, line);) {
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      // A blank is one byte and stands for two dark modules, one above the other.
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      // The three block glyphs take three bytes each in UTF-8, so the index moves by three here
      // and by one for a blank. A line of blank, full, upper half and lower half block gives dark,
      // light, light, dark on top and dark, light, dark, light below.
      auto glyph = line.substr(i, 3);
      top.push_back(glyph == "\u2588" || glyph == "\u2580");
      bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
      // An unexpected glyph is reported here but doesn't stop the reading; it counts as dark in
      // both rows.
      EXPECT_TRUE(glyph == "\u2588" || glyph == "\u2580" || glyph == "\u2584") << glyph;
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(TerminalQr, DrawingHoldsEveryModuleInsideALightQuietZone) {
  auto modules = encodeQr("quen://pair?d=" + std::string(300, 'A'));
  ASSERT_TRUE(modules);
  for (int quiet : {0, 1, 2, 4}) {
    auto rows = readDrawing(drawQr(*modules, quiet));
    int full = modules->size + 2 * quiet;
    // At least, not exactly: a QR code has an odd number of modules per side, and two equal
    // margins keep it odd, while the drawing reads back as an even number of rows. With 21 modules
    // and a quiet zone of 2, 25 rows are needed and 13 lines give 26.
    ASSERT_GE(static_cast<int>(rows.size()), full);
    for (int y = 0; y < full; ++y) {
      ASSERT_EQ(static_cast<int>(rows[static_cast<std::size_t>(y)].size()), full);
      for (int x = 0; x < full; ++x) {
        int sx = x - quiet, sy = y - quiet;
        bool inside = sx >= 0 && sy >= 0 && sx < modules->size && sy < modules->size;
        // The code's modules are true where dark and the drawing's where light, hence the
        // negation. Everything in the quiet zone must be light.
        bool light = inside ? !modules->at(sx, sy) : true;
        ASSERT_EQ(rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], light) << x << "," << y;
      }
    }
  }
}

// The drawing as a terminal shows it (drawn glyph halves light, blanks dark) scans back to the text.
TEST(TerminalQr, DrawingScansBackToTheText) {
  // The scan needs an outside program, so a machine without it skips the test instead of failing
  // it.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  const std::string text = "quen://pair?d=" + std::string(280, 'Q');
  auto modules = encodeQr(text);
  ASSERT_TRUE(modules);
  auto rows = readDrawing(drawQr(*modules));
  constexpr int scale = 4, border = 4;  // the terminal's dark background around it is not needed
  int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
  int width = (w + 2 * border) * scale, height = (h + 2 * border) * scale;
  // A binary PGM image: a short text header with width, height and the largest grey value, then
  // one byte per pixel, row by row.
  std::string image = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Divides before taking off the border. Pixels 0 to 15 give -4 to -1 and pixel 16 gives
      // module 0. Taking off 16 first would round pixels 13 to 15 toward zero and draw them as
      // part of module 0.
      int mx = x / scale - border, my = y / scale - border;
      bool inside = mx >= 0 && my >= 0 && mx < w && my < h;
      // The test for being outside comes first, so rows is never read with a negative or too large
      // index.
      bool light = !inside || rows[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)];
      image += static_cast<char>(light ? 255 : 0);
    }
  }
  TempFolder temp;
  writeFile(temp / "code.pgm", image);
  auto command = "zbarimg -q --raw '" + (temp / "code.pgm").string() + "' > '" + (temp / "decoded").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // With --raw the scanner prints the text without the kind of code in front, and ends it with a
  // newline.
  EXPECT_EQ(testing::readFile(temp / "decoded"), text + "\n");
}

TEST(TerminalQr, PairingTextEndsWithThePayloadOnItsOwnLine) {
  LinkPairingCode code;
  code.id = "0123456789abcdef";
  code.name = "Study";
  // Each of the three byte fields gets its own fill value, so two of them swapped on the way
  // through the payload would show in the comparison below.
  code.key = Bytes(32, 1);
  code.sk = Bytes(32, 2);
  code.s = Bytes(32, 3);
  code.a = {"192.168.1.20:52700"};
  auto text = pairingText(code);
  auto payload = pairingPayload(code);
  // Keeps the start position below from wrapping round when the text is too short. The 2 is for
  // the newlines before and after the payload.
  ASSERT_GT(text.size(), payload.size() + 2);
  EXPECT_EQ(text.substr(text.size() - payload.size() - 2), "\n" + payload + "\n");
  EXPECT_EQ(parsePairingPayload(payload), code);
  // The drawing fits an 80-column terminal.
  EXPECT_LE(text.find('\n') / 3, 80u);
}

TEST(TimeOfDay, HoursAndMinutesInTheLocalZoneAndTheLocalesShortForm) {
  // The value is copied because the setenv calls below may invalidate the pointer. Whether it was
  // set is kept apart, since an empty variable and a missing one are restored differently.
  std::string saved = getenv("TZ") ? getenv("TZ") : "";
  bool had = getenv("TZ") != nullptr;
  std::string savedLocale = getenv("LC_ALL") ? getenv("LC_ALL") : "";
  bool hadLocale = getenv("LC_ALL") != nullptr;
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(localTimeOfDay(0), "00:00");
  // 1,700,000,000 seconds is a number of whole days plus 80,000 seconds, which is 22 hours, 13
  // minutes and 20 seconds.
  EXPECT_EQ(localTimeOfDay(1'700'000'000), "22:13");
  // The locale's own short time: 12-hour with AM/PM in American English, 24-hour in German.
  setenv("LC_ALL", "en_US.UTF-8", 1);
  // The character before PM is a narrow no-break space, not a plain one.
  EXPECT_EQ(localTimeOfDay(1'700'000'000), "10:13\u202fPM");
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(localTimeOfDay(1'700'000'000), "22:13");
  // POSIX zones count westward, so -5:30 lies east of UTC: 22:13 becomes 03:43 on the next day.
  setenv("TZ", "IST-5:30", 1);  // a POSIX zone: no time zone files needed
  tzset();
  EXPECT_EQ(localTimeOfDay(1'700'000'000), "03:43");
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(localTimeOfDay(1'700'000'000), "3:43\u202fAM");
  // The environment belongs to the whole process, so later tests would see these values. The
  // checks above are EXPECTs, which go on after a failure, so this part is still reached.
  if (had) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  if (hadLocale) setenv("LC_ALL", savedLocale.c_str(), 1);
  else unsetenv("LC_ALL");
}

TEST(HeadlessReport, StartsWithWhatTheModelSaidWhileStarting) {
  testing::HomeFixture fixture;
  // The damaged list has to be in place before the start, which is when the model reads it.
  testing::writeFile(fixture.phonesFile(), "not json");
  auto& home = fixture.start();
  std::ostringstream out;
  // The report is made after the model has started, so what was said before must come from what
  // the model kept.
  HeadlessReport report(home, out);
  report.printStart();
  auto text = out.str();
  // Searching backwards from position 0 can only match at the very start, so this checks how the
  // text begins.
  EXPECT_EQ(text.rfind("09:41  The list of paired iPhones couldn't be read", 0), 0u) << text;
  EXPECT_NE(text.find("phones.json.damaged-"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nStarting\u2026\n")) << text;
}

TEST(HeadlessReport, PrintsNewStatusActivityWarningAndCodeLines) {
  testing::HomeFixture fixture;
  auto& home = fixture.start();
  fixture.waitUntilListening();
  std::ostringstream out;
  HeadlessReport report(home, out);
  report.printStatus();
  home.handleEvent(LinkReceiver::Listening{1});
  // The loop's clock is moved by hand, so the warning about not being visible comes without real
  // waiting.
  fixture.loop->advance(15);  // the visibility check finds nothing
  home.handleEvent(LinkReceiver::Problem{"iPhone: notTrusted"});
  home.handleEvent(LinkReceiver::Info{"00000000000000aa", LinkPhoneInfo{}});  // nothing to print
  // The whole output is compared, so a line too many fails as well. The first pair of lines comes
  // from printStatus and the second from the Listening event, which prints the same text again.
  EXPECT_EQ(out.str(),
            "Ready. Pair your iPhone to start.\n"
            "To pair an iPhone, run: pomsy-ferrow --pair (it shows a pairing code, also while Pomsy Ferrow is "
            "already running).\n"
            "Ready. Pair your iPhone to start.\n"
            "To pair an iPhone, run: pomsy-ferrow --pair (it shows a pairing code, also while Pomsy Ferrow is "
            "already running).\n"
            "iPhones can't find this computer: Pomsy Ferrow isn't showing up on your home network yet. Check that "
            "the Avahi service is running and that the firewall lets mDNS (UDP port 5353) and Pomsy Ferrow's "
            "connections through, then check again.\n"
            "09:41  iPhone: notTrusted\n");

  // Empties the stream, so the checks below see just what showing the code prints.
  out.str("");
  home.showPairing();
  auto text = out.str();
  EXPECT_EQ(text.rfind("Scan this code with Pomsy on your iPhone:\n", 0), 0u);
  EXPECT_NE(text.find("\u2588"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - pairingPayload(*home.pairingCode()).size() - 1),
            pairingPayload(*home.pairingCode()) + "\n");
}

TEST(HeadlessReport, SaysWhenTheChosenFolderIsNotThereAndWhenItIsBack) {
  testing::HomeFixture fixture;
  // The path is not created yet, so the model starts with a chosen folder that is missing.
  const auto chosen = fixture.temp / "USB drive" / "Photos";
  fixture.settings->set("folder", platform::SettingValue(chosen.string()));
  auto& home = fixture.start();
  std::ostringstream out;
  HeadlessReport report(home, out);
  fixture.waitUntilListening();
  std::filesystem::create_directories(chosen);
  // Moves the clock by one interval, after which the model has noticed that the folder is back.
  fixture.loop->advance(HomeModel::powerInterval);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("The backup folder " + chosen.string() + " isn't there. Is its drive connected?\n", 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with("\nReady. Pair your iPhone to start.\n" + std::string(texts::headlessHowToPair) + "\n"))
      << text;
}

// The hint follows the ready line only while nobody is paired.
TEST(HeadlessReport, SaysHowToPairOnlyWhileNoPhoneIsPaired) {
  testing::HomeFixture fixture;
  auto& home = fixture.start();
  fixture.waitUntilListening();
  std::ostringstream out;
  HeadlessReport report(home, out);
  report.printStatus();
  EXPECT_NE(out.str().find("pomsy-ferrow --pair"), std::string::npos) << out.str();
  home.phoneDidPair(testing::makePhone("00000000000000aa", "Ada's iPhone"));
  out.str("");
  // Repeats the event that, with nobody paired, prints the ready line and the hint.
  home.handleEvent(LinkReceiver::Listening{1});
  EXPECT_EQ(out.str().find("--pair"), std::string::npos) << out.str();
}

TEST(HeadlessReport, APackagedAppSaysHowToGetANewVersionAndThatARestartFinishesAnUpgrade) {
  testing::HomeFixture fixture;
  auto program = fixture.temp / "usr" / "bin" / "pomsy-ferrow";
  testing::writeFile(program, "1.2.3");
  auto environment = fixture.environment();
  environment.program = program;  // not in a bundle: the package manager's
  // Replaces the fixture's model with one built on the changed environment; the program's path has
  // to be set before this.
  fixture.model = std::make_unique<HomeModel>(environment);
  auto& home = *fixture.model;
  std::ostringstream out;
  HeadlessReport report(home, out);
  EXPECT_FALSE(home.updateInstallable());
  UpdaterTestPeer::change(home.updater(), Updater::State::available({"2.0", 0, "", "https://x.org/a.tar.xz",
                                                                     std::string(64, 'a'), 10, ""}));
  fixture.loop->runPending();
  EXPECT_NE(out.str().find("Pomsy Ferrow 2.0 is available. Install it with your package manager: sudo apt update && "
                           "sudo apt upgrade\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("pomsy-ferrow --update"), std::string::npos) << out.str();

  fixture.loop->advance(HomeModel::powerInterval);
  // An interval with the program file untouched must not ask for a restart. This also gives the
  // check after the rename something to differ from.
  EXPECT_FALSE(home.restartToFinishUpdate());
  // The upgrade puts a new file in the program's place.
  testing::writeFile(fixture.temp / "new-program", "2.0");
  // Renaming puts a different file under the same path in one step, rather than writing into the
  // old one.
  std::filesystem::rename(fixture.temp / "new-program", program);
  fixture.loop->advance(HomeModel::powerInterval);
  EXPECT_TRUE(home.restartToFinishUpdate());
  EXPECT_NE(out.str().find("Pomsy Ferrow was updated on this computer. Restart Pomsy Ferrow to finish the update.\n"),
            std::string::npos)
      << out.str();
}

TEST(HeadlessReport, SaysOnceWhyTheFolderRefusesFilesUntilOneIsStoredAgain) {
  testing::HomeFixture fixture;
  auto& home = fixture.start();
  fixture.waitUntilListening();
  std::ostringstream out;
  HeadlessReport report(home, out);
  using T = BackupWriter::Failure::Trouble;
  const std::string line = "Backups can't be stored in /media/usb: the drive is read-only.";
  // Every file and every conversation refused for the same reason: one line.
  for (int i = 0; i < 3; ++i) {
    home.handleEvent(LinkReceiver::Connected{"Ann's iPhone"});
    home.handleEvent(LinkReceiver::FolderRefused{"/media/usb", T::readOnly});
    home.handleEvent(LinkReceiver::Disconnected{"Ann's iPhone"});
  }
  EXPECT_EQ(home.status(), line);
  EXPECT_EQ(std::count(home.activity().begin(), home.activity().end(), "09:41  " + line), 1);
  std::string text = out.str();
  std::size_t said = 0;
  // Starts each search one past the last hit, so every occurrence is counted and the loop ends
  // when none is left.
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << text;

  // Another reason is said; once files are stored again, the same reason is said anew.
  home.handleEvent(LinkReceiver::FolderRefused{"/media/usb", T::gone});
  EXPECT_EQ(home.status(), "Backups can't be stored in /media/usb: the folder is gone. Is its drive connected?");
  // A stored file ends the silence about the last reason. That is why the same refusal right after
  // it is said again, and the count below is 2: once before this event and once after.
  home.handleEvent(LinkReceiver::Received{"Ann's iPhone", "IMG.jpg"});
  home.handleEvent(LinkReceiver::FolderRefused{"/media/usb", T::gone});
  EXPECT_EQ(std::count_if(home.activity().begin(), home.activity().end(),
                          [](const std::string& l) { return l.ends_with("the folder is gone. Is its drive connected?"); }),
            2);
}

}  // namespace
}  // namespace quen

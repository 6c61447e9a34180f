/*
 * Reads the command line into AppOptions and writes the model's changes as flushed text to a
 * stream. HeadlessReport subscribes to the model when it is made; each change brings only a field
 * name to print(), which then reads the current value from the model. What happened before that is
 * printed by printStart(), so it belongs right after construction. The model must outlive the
 * report, whose destructor still calls it.
 */
#include "app/headless.hpp"

#include <charconv>
#include <string_view>

#include "app/terminal_qr.hpp"
#include "texts.hpp"

namespace quen {

// Options may come in any order and repeat; the last --port wins. The first bad argument throws,
// so no partly filled options get out.
AppOptions parseArguments(std::span<const char* const> arguments) {
  AppOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // A null entry is read as "", which no option matches, so it ends as an unknown option.
    std::string_view arg = arguments[i] ? arguments[i] : "";
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--pair") {
      options.pair = true;
    } else if (arg == "--update") {
      options.update = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      std::string_view value;
      if (arg == "--port") {
        if (i + 1 >= arguments.size() || !arguments[i + 1]) throw UsageError("--port needs a port number");
        // Takes the next argument whatever it looks like: "--port --pair" fails as a bad number
        // and does not turn pairing on.
        value = arguments[++i];
      } else {
        // 7 is the length of "--port="; nothing after it leaves an empty value, refused below.
        value = arg.substr(7);
      }
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars stops at the first char that is not a digit, so the end is compared too: "80x"
      // is refused. It takes no sign or leading space for an unsigned number. 70000 parses but is
      // above the port range; 0 passes.
      if (value.empty() || error != std::errc() || end != value.data() + value.size() || port > 65535)
        throw UsageError("not a port number: " + std::string(value));
      options.port = static_cast<std::uint16_t>(port);
    } else {
      throw UsageError("unknown option: " + std::string(arg));
    }
  }
  return options;
}

std::string usage() {
  return "Usage: pomsy-ferrow [--headless] [--pair] [--port N] | --update | --version\n"
         "  --headless  run without the window (also the case without a display)\n"
         "  --pair      show a pairing code for a new iPhone at start (in the running app, if one runs)\n"
         "  --port N    listen on port N instead of 52700 (0: any free port)\n"
         "  --update    check for updates now and install a newer version (through the running app,\n"
         "              if one runs); exit status 0 when updated or already current\n"
         "  --version   print the version\n";
}

std::vector<std::string> relaunchArguments(std::span<const char* const> arguments) {
  std::vector<std::string> kept;
  for (const char* argument : arguments) {
    std::string_view arg = argument ? argument : "";
    // Only whole arguments are dropped, so "--port" and the number after it both stay, in order. A
    // port value cannot be one of these words once parseArguments has accepted the line.
    if (arg == "--pair" || arg == "--update" || arg == "--version" || arg == "--help" || arg == "-h") continue;
    kept.emplace_back(arg);
  }
  return kept;
}

std::string pairingText(const LinkPairingCode& code) {
  auto payload = pairingPayload(code);
  std::string text;
  // When no QR code can be made, the payload alone is still enough to pair.
  if (auto modules = encodeQr(payload)) text += drawQr(*modules);
  text += payload;
  text += '\n';
  return text;
}

HeadlessReport::HeadlessReport(HomeModel& model, std::ostream& out)
    : model_(model), out_(out), observer_(model.onChange([this](HomeModel::Field field) { print(field); })) {}

// The callback holds `this`, so it must be gone before the object is.
HeadlessReport::~HeadlessReport() { model_.removeObserver(observer_); }

void HeadlessReport::printStatus() {
  line(model_.status());
  // Without a window nothing else says how a first phone gets its code.
  if (model_.status() == texts::statusReadyToPair && model_.phones().empty() && !model_.pairingCode())
    line(std::string(texts::headlessHowToPair));
}

void HeadlessReport::printStart() {
  const auto& activity = model_.activity();
  // The newest activity line is at the front, so walking backwards prints the oldest first.
  for (auto it = activity.rbegin(); it != activity.rend(); ++it) line(*it);
  printStatus();
}

void HeadlessReport::line(const std::string& text) {
  out_ << text << '\n';
  out_.flush();
}

void HeadlessReport::print(HomeModel::Field field) {
  switch (field) {
    case HomeModel::Field::status:
      // A status that repeats the activity line just printed is not printed twice.
      if (const auto& activity = model_.activity();
          activity.empty() || !activity.front().ends_with("  " + model_.status()))
        printStatus();
      break;
    case HomeModel::Field::activity:
      // Prints just the newest line, so the model has to report each added line by its own change.
      if (!model_.activity().empty()) line(model_.activity().front());
      break;
    case HomeModel::Field::hidden:
      // Prints nothing when the warning is withdrawn. A result other than blocked reads as not
      // seen.
      if (auto hidden = model_.hidden()) {
        auto body = *hidden == VisibilityCheck::Result::blocked ? texts::hiddenBlocked : texts::hiddenNotSeen;
        line(std::string(texts::hiddenTitle) + ": " + std::string(body));
      }
      break;
    case HomeModel::Field::pairingCode:
      // The field also changes when a code is used up or cancelled; then there is nothing to
      // print.
      if (auto code = model_.pairingCode()) {
        line(std::string(texts::headlessScanCode));
        // Goes straight to the stream, as the text already ends with a newline and line() would
        // add another.
        out_ << pairingText(*code);
        out_.flush();
      }
      break;
    case HomeModel::Field::update:
      // A check found a new version (said once per version; the window shows a banner instead).
      if (const auto& state = model_.update(); state.kind == Updater::State::Kind::available &&
                                               state.update->version != announced_) {
        // Remembered so that later checks that find the same version stay quiet; a different
        // version is told again.
        announced_ = state.update->version;
        // An app of the package manager's never offers to install itself.
        line(std::string(texts::updateProduct) + announced_ +
             std::string(model_.updateInstallable() ? texts::updateIsAvailableHeadless : texts::updateIsAvailablePackaged));
      }
      // Tested apart from the version above, on every update change, and told once in this
      // object's life.
      if (model_.restartToFinishUpdate() && !toldRestart_) {
        toldRestart_ = true;
        line(std::string(texts::updateRestartToFinish));
      }
      break;
    default:
      break;
  }
}

}  // namespace quen

#pragma once
// The app without a window: what it prints, line by line, for a terminal or a service's journal.
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/home_model.hpp"

namespace quen {

struct AppOptions {
  bool headless = false;               // --headless: never open the window
  bool pair = false;                   // --pair: show a pairing code at start
  std::optional<std::uint16_t> port;   // --port N: listen there first (0: a port the system chooses)
  bool update = false;                 // --update: check for updates now and install a newer version
  bool version = false;                // --version: print the version and end
  bool help = false;                   // --help
};

struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Reads the command line (without the program name). Throws UsageError.
AppOptions parseArguments(std::span<const char* const> arguments);
std::string usage();
// The arguments a new version is started with after an update: these, without the one-off wishes
// (--pair, --update, --version, --help).
std::vector<std::string> relaunchArguments(std::span<const char* const> arguments);

// The pairing code as the terminal shows it: a QR code of the payload, then the payload itself on
// its own line (for a phone that cannot scan, or a test phone).
std::string pairingText(const LinkPairingCode& code);

// Prints every new status line, activity line, visibility warning and pairing code of the model
// as it happens, one line each, flushed. Stops printing when destroyed.
class HeadlessReport {
 public:
  HeadlessReport(HomeModel& model, std::ostream& out);
  ~HeadlessReport();
  HeadlessReport(const HeadlessReport&) = delete;
  HeadlessReport& operator=(const HeadlessReport&) = delete;

  // Prints the current status line (the model's changes before this object existed are not seen).
  void printStatus();
  // Prints what the model said while it started (its activity lines, oldest first, for example a
  // damaged file it set aside), then the current status line.
  void printStart();

 private:
  void print(HomeModel::Field field);
  void line(const std::string& text);

  HomeModel& model_;
  std::ostream& out_;
  int observer_;
  std::string announced_;  // the last new version told
  bool toldRestart_ = false;  // that a restart finishes a package upgrade
};

}  // namespace quen

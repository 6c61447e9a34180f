/*
 * Switches opening at login on and off through a desktop entry file, whose presence means on
 * unless it says it is hidden. Registering writes the whole file anew, so a Hidden=true or any
 * other edit in it is lost and the item is on again. The state is read from the file on each query
 * rather than remembered, so outside changes are noticed. The in-memory variant keeps only flags
 * and touches no file.
 */
#include "platform/login_item.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/platform_error.hpp"
#include "platform/programs.hpp"
#include "texts.hpp"

namespace quen::platform {

namespace {

std::filesystem::path runningProgram() {
  // The window program is started through the app's program, never directly.
  std::error_code error;
  auto program = runningAppProgram(error);
  if (error)
    throw LoginItemError("The location of Pomsy Ferrow's program couldn't be found (" + error.message() + ").");
  return program;
}

// Exec= value: the program as one quoted argument (desktop entry quoting, then string escapes).
std::string execValue(const std::string& program) {
  // The order of the two passes matters, as the second must also double the backslashes added by
  // the first. The path /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; a single backslash in
  // the path ends up as four.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // A percent sign starts a field code in Exec, so a literal one is doubled: 50% becomes 50%%.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string trim(std::string s) {
  auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(std::filesystem::path file, std::filesystem::path program)
    : file_(std::move(file)), program_(std::move(program)) {}

std::filesystem::path AutostartLoginItem::defaultFile() { return configDirectory() / "autostart" / "pomsy-ferrow.desktop"; }

bool AutostartLoginItem::isEnabled() const {
  std::ifstream in(file_);
  // A file that can't be opened counts the same as a missing one.
  if (!in) return false;
  std::string line;
  bool mainGroup = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Keys count only inside this group, so a Hidden=true under another heading has no effect.
      mainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!mainGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) == "Hidden" && trim(line.substr(eq + 1)) == "true") return false;
  }
  return true;
}

void AutostartLoginItem::registerItem() {
  // With no program given, the path is looked up at each registration, so it fits the program
  // running then.
  std::string program = (program_.empty() ? runningProgram() : program_).string();
  // A line break would end the Exec line early and turn the rest of the path into a line of its
  // own.
  if (program.find_first_of("\n\r") != std::string::npos || program.empty())
    throw LoginItemError("Pomsy Ferrow's program path can't be used in an autostart entry.");
  std::string entry = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=" + std::string(texts::appName) + "\n"
                      "Exec=" + execValue(program) + "\n"
                      "Terminal=false\n"
                      "X-GNOME-Autostart-enabled=true\n";
  if (auto error = writeFileAtomically(file_, entry, 0644))
    throw LoginItemError("The autostart entry " + file_.string() + " couldn't be written: " + error.message() + ".");
}

void AutostartLoginItem::unregisterItem() {
  std::error_code error;
  // Removing a missing file sets no error, so unregistering twice succeeds.
  std::filesystem::remove(file_, error);
  if (error)
    throw LoginItemError("The autostart entry " + file_.string() + " couldn't be removed: " + error.message() + ".");
}

void FakeLoginItem::registerItem() {
  if (refuse) throw LoginItemError("The login item was refused (test).");
  // With pendingApproval set, this also turns off an item that was enabled before.
  enabled = !pendingApproval;
}

void FakeLoginItem::unregisterItem() {
  if (refuse) throw LoginItemError("The login item was refused (test).");
  enabled = false;
}

std::shared_ptr<LoginItem> makeSystemLoginItem() { return std::make_shared<AutostartLoginItem>(); }

}  // namespace quen::platform

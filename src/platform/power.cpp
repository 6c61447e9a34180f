/*
 * Answers from the kernel's supply files whether there is an internal battery and whether external
 * power is in use. Each question reads the folder again into plain records, which two small
 * predicates then classify. If the folder cannot be read, the answers are no battery and AC power.
 */
#include "platform/power.hpp"

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace quen::platform {

namespace {

struct Supply {
  std::string type;
  std::string scope;
  std::string status;
  // Unset when the file cannot be read, which isOnACPower() keeps apart from a supply reporting
  // itself off line.
  std::optional<bool> online;
};

std::optional<std::string> readAttribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The supplies found, or none when the folder cannot be read at all.
std::optional<std::vector<Supply>> readSupplies(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  if (error) return std::nullopt;
  std::vector<Supply> supplies;
  // The error-code form keeps a failed step from throwing; supplies gathered so far are still
  // returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    auto folder = it->path();
    auto type = readAttribute(folder / "type");
    if (!type) continue;  // not a supply we can describe
    Supply supply;
    supply.type = *type;
    supply.scope = readAttribute(folder / "scope").value_or("");
    supply.status = readAttribute(folder / "status").value_or("");
    // Any value but "0" counts as on line, so "2" does too.
    if (auto online = readAttribute(folder / "online")) supply.online = *online != "0";
    supplies.push_back(std::move(supply));
  }
  return supplies;
}

// A battery without a scope file has an empty scope here and counts as internal.
bool isInternalBattery(const Supply& s) { return s.type == "Battery" && s.scope != "Device"; }

bool isExternalSupply(const Supply& s) {
  return s.type == "Mains" || s.type.rfind("USB", 0) == 0 || s.type == "BrickID" || s.type == "Wireless";
}

}  // namespace

SysfsPowerSource::SysfsPowerSource(std::filesystem::path root) : root_(std::move(root)) {}

bool SysfsPowerSource::hasInternalBattery() {
  auto supplies = readSupplies(root_);
  if (!supplies) return false;
  for (const auto& s : *supplies)
    if (isInternalBattery(s)) return true;
  return false;
}

bool SysfsPowerSource::isOnACPower() {
  auto supplies = readSupplies(root_);
  if (!supplies) return true;
  bool internalBattery = false;
  bool externalKnown = false;
  for (const auto& s : *supplies) {
    if (isExternalSupply(s) && s.online) {
      if (*s.online) return true;  // an adapter provides power
      // Without this report a battery proves nothing: one that is "Full" gives false beside an
      // off-line adapter, but true when no adapter is listed.
      externalKnown = true;
    }
    if (isInternalBattery(s)) internalBattery = true;
  }
  // This needs its own pass because directory order is unspecified: a discharging battery listed
  // before an on-line adapter must not decide the answer.
  for (const auto& s : *supplies) {
    if (isInternalBattery(s) && s.status == "Discharging") return false;
    if (s.type == "UPS" && ((s.online && !*s.online) || s.status == "Discharging")) return false;
  }
  // A battery and adapters that are all off line: the battery provides the power.
  if (internalBattery && externalKnown) return false;
  return true;  // nothing tells otherwise (desktops)
}

std::shared_ptr<PowerSource> makeSystemPowerSource() { return std::make_shared<SysfsPowerSource>(); }

}  // namespace quen::platform

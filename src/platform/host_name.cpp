/*
 * Finds a name to show for this computer by trying three sources in turn: the host name service on
 * the system bus, the machine-info file, then gethostname. A source that fails or yields an empty
 * string returns no value, which passes the turn to the next one. Nothing is kept between calls,
 * so each call asks again and can wait on the bus.
 */
#include "platform/host_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/sd_bus.hpp"

namespace quen::platform {

namespace {

std::optional<std::string> prettyHostNameFromHostnamed() {
  auto system = bus::openSystem();
  if (!system) return std::nullopt;
  sd_bus_set_method_call_timeout(system.get(), bus::callTimeoutUsec);
  bus::Error error;
  char* value = nullptr;
  if (sd_bus_get_property_string(system.get(), "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                 "org.freedesktop.hostname1", "PrettyHostname", &error.value, &value) < 0)
    return std::nullopt;
  // The string handed back by sd-bus belongs to the caller, so it is copied first and then
  // released with free.
  std::string name(value ? value : "");
  std::free(value);
  if (name.empty()) return std::nullopt;
  return name;
}

// The value of a shell-style assignment: unquoted, 'single quoted' or "double quoted" with
// backslash escapes.
std::string unquote(std::string_view raw) {
  // quote holds the quote character now open, or 0 outside quotes. The input "My \"PC\"" gives My
  // "PC", while 'a\b' keeps its backslash because single quotes take everything literally.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < raw.size()) {
      // A backslash that ends the text has nothing to escape and is kept as it is.
      out += raw[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> prettyHostNameFromFile(const std::filesystem::path& machineInfo) {
  std::ifstream in(machineInfo);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(start);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    // substr stops at the end of the text, so a line shorter than the key just fails to match.
    if (rest.substr(0, key.size()) != key) continue;
    rest.remove_prefix(key.size());
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
    found = unquote(rest);  // a later line wins, as in the shell
  }
  // An empty value on the last matching line also cancels a name found on an earlier one.
  if (!found || found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> computerName() {
  if (auto pretty = prettyHostNameFromHostnamed()) return pretty;
  if (auto pretty = prettyHostNameFromFile("/etc/machine-info")) return pretty;
  // The call is never offered the last byte, which starts as zero, so the text is terminated
  // whatever the call writes.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) return std::string(host);
  return std::nullopt;
}

}  // namespace quen::platform

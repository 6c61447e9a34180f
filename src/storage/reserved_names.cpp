/*
 * Tells the desktop's own file names from a phone's and renames a phone's that clash. The checks
 * for the desktop's own files compare the exact bytes, while the reserved checks fold the name
 * first, so ".a.QUEN-PART." is reserved without counting as a part file. The renaming functions
 * return the original spelling, not the folded one.
 */
#include "storage/reserved_names.hpp"

namespace quen {

namespace {

// The name as a case-insensitive file system may store it: trailing dots and spaces dropped,
// ASCII letters in lower case.
std::string folded(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isPartForm(std::string_view name) {
  // The extra 1 is the leading dot; the strict ">" demands at least one character between it and
  // the suffix.
  return name.size() > partFileSuffix.size() + 1 && name.front() == '.' && name.ends_with(partFileSuffix);
}

// Drops the first character unchecked, so call it only for a name known to start with ".".
std::string withDash(std::string_view name) { return "-" + std::string(name.substr(1)); }

}  // namespace

std::string partFileName(std::string_view name) { return "." + std::string(name) + std::string(partFileSuffix); }

bool isPartFileName(std::string_view name) { return isPartForm(name); }

bool isIncomingFileName(std::string_view name) {
  constexpr std::string_view prefix = "incoming-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view uuid = name.substr(prefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isReservedFileName(std::string_view name) { return isPartForm(folded(name)); }

bool isReservedFolderName(std::string_view piece) { return folded(piece) == scratchFolderName; }

std::string unreservedFileName(std::string_view name) {
  return isReservedFileName(name) ? withDash(name) : std::string(name);
}

// Only the first piece matters: ".Quen/a" becomes "-Quen/a", while "a/.quen" stays.
std::string unreservedFolder(std::string_view folder) {
  const auto slash = folder.find('/');
  const std::string_view first = folder.substr(0, slash);
  if (!isReservedFolderName(first)) return std::string(folder);
  return withDash(first) + (slash == std::string_view::npos ? "" : std::string(folder.substr(slash)));
}

}  // namespace quen

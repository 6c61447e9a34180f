/*
 * Finds the user's pictures folder from a file of shell-style assignments, with "Pictures" in the
 * home folder as the fallback. userDirFromFile() picks the key's last assignment, has quoted()
 * unwrap it and resolves it to an absolute path; whatever it can't use becomes none, which leads
 * picturesFolder() to the fallback.
 */
#include "app/user_dirs.hpp"

#include <fstream>
#include <string>

namespace quen {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text between double quotes, with backslash escapes undone; none without both quotes.
std::optional<std::string> quoted(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash at the very end has nothing to escape and is kept as text, but the closing quote
    // is then missing, so the result is none.
    if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else if (c == '"') {
      // Only blanks may follow the closing quote; even a trailing comment makes the value none.
      if (!trim(raw.substr(i + 1)).empty()) return std::nullopt;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> userDirFromFile(const std::filesystem::path& userDirsFile,
                                                     std::string_view key, const std::filesystem::path& home) {
  std::ifstream in(userDirsFile);
  if (!in) return std::nullopt;
  std::optional<std::string> value;
  for (std::string line; std::getline(in, line);) {
    auto text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    auto equals = text.find('=');
    if (equals == std::string_view::npos || trim(text.substr(0, equals)) != key) continue;
    // A malformed last assignment also clears a good earlier one.
    value = quoted(trim(text.substr(equals + 1)));  // the last assignment wins, as in the shell
  }
  if (!value) return std::nullopt;

  std::filesystem::path folder;
  constexpr std::string_view homeVariable = "$HOME";
  // "$HOMEdir/x" is not a match: the name must end there or be followed by a slash.
  if (value->starts_with(homeVariable) && (value->size() == homeVariable.size() || (*value)[homeVariable.size()] == '/')) {
    // Leading slashes go, because joining home with "/x" would give "/x" and lose home.
    auto rest = std::string_view(*value).substr(homeVariable.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    folder = rest.empty() ? home : home / rest;
  } else if (!value->empty() && value->front() == '/') {
    folder = *value;
  } else {
    return std::nullopt;
  }
  folder = folder.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // drop a trailing "/"
  auto normalHome = home.lexically_normal();
  if (!normalHome.has_filename()) normalHome = normalHome.parent_path();
  // "$HOME/" ends up equal to home and counts as no folder set.
  if (folder == normalHome) return std::nullopt;
  return folder;
}

std::filesystem::path picturesFolder(const std::filesystem::path& configDirectory, const std::filesystem::path& home) {
  if (auto folder = userDirFromFile(configDirectory / "user-dirs.dirs", "XDG_PICTURES_DIR", home)) return *folder;
  return home / "Pictures";
}

}  // namespace quen

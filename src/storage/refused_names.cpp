/*
 * Maps a name in one pass over its code points: refused characters become "_", trailing dots and
 * spaces go, an empty rest becomes "_", a device name gets its prefix, and only then is the length
 * cut. Folder paths are split at "/" and each piece takes the same route. The functions share no
 * state, and different names can end up equal ("a:b" and "a?b" both give "a_b"); nothing here
 * keeps them apart.
 */
#include "storage/refused_names.hpp"

#include "storage/code_points.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace quen::storage {

namespace {

// A mapped name keeps room for the largest " (n)" and a part file's "." and ".quen-part".
constexpr std::size_t maxUnits = 255 - 7 - 11;
// Counts the dot too, so at most 31 units may follow it; a longer ending is cut like the rest of
// the name.
constexpr std::size_t maxKeptExtensionUnits = 32;

std::size_t unitsOf(UChar32 c) { return c > 0xFFFF ? 2 : 1; }

std::size_t unitsOf(const std::vector<UChar32>& points, std::size_t begin, std::size_t end) {
  std::size_t units = 0;
  for (std::size_t i = begin; i < end; ++i) units += unitsOf(points[i]);
  return units;
}

// "/" is refused because the input is a single component. "é" (0xE9) passes at level 1 and becomes
// "_" at level 2.
bool refusedCharacter(UChar32 c, int level) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': case '/':
      return true;
    default:
      return level >= 2 && c > 0x7E;
  }
}

// Meant for ASCII only: the cast would cut off larger code points, so isDeviceName stops before
// passing one.
char upper(UChar32 c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c); }

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with superscript digits), CONIN$, CONOUT$: the part
// before the first dot, without trailing spaces, in any case.
bool isDeviceName(const std::vector<UChar32>& points) {
  // Without a dot, find returns the end and the whole name is looked at; "nul .tar.gz" is reduced
  // to "nul".
  std::size_t end = std::find(points.begin(), points.end(), UChar32('.')) - points.begin();
  while (end > 0 && points[end - 1] == ' ') --end;
  std::string base;
  UChar32 last = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (points[i] > 0x7E) {
      // A character beyond ASCII can only belong to a device name as its last one, the superscript
      // digit.
      if (i + 1 != end) return false;
      last = points[i];
      break;
    }
    base += upper(points[i]);
  }
  if (last != 0) {
    // COM¹, LPT², ...: superscript one, two, three.
    return (base == "COM" || base == "LPT") && (last == 0xB9 || last == 0xB2 || last == 0xB3);
  }
  static const std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(plain.begin(), plain.end(), base) != plain.end()) return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9';
}

}  // namespace

std::string nameForRefusingFileSystem(std::string_view name, int level) {
  if (level <= 0) return std::string(name);
  auto points = decodeUtf8(name);
  for (auto& c : points)
    if (refusedCharacter(c, level)) c = '_';
  while (!points.empty() && (points.back() == '.' || points.back() == ' ')) points.pop_back();
  // Reached for an empty name and for "." or "..", so the result never points at a folder itself
  // or its parent.
  if (points.empty()) points.push_back('_');
  if (isDeviceName(points)) points.insert(points.begin(), '_');
  if (unitsOf(points, 0, points.size()) > maxUnits) {
    // Shortened, keeping a short extension.
    auto dot = std::find(points.rbegin(), points.rend(), UChar32('.'));
    std::size_t extensionStart = points.size();
    if (dot != points.rend()) {
      // Index of the last dot: in "abc.jpg" the reverse search stops 3 from the end, so 7 - 3 - 1
      // = 3.
      std::size_t at = static_cast<std::size_t>(points.rend() - dot) - 1;
      // A dot at index 0 starts a hidden name and is no extension.
      if (at > 0 && unitsOf(points, at, points.size()) <= maxKeptExtensionUnits) extensionStart = at;
    }
    std::vector<UChar32> extension(points.begin() + static_cast<std::ptrdiff_t>(extensionStart), points.end());
    std::size_t room = maxUnits - unitsOf(extension, 0, extension.size());
    std::vector<UChar32> base;
    std::size_t units = 0;
    // Takes whole code points, so a surrogate pair is never split; with ".jpg" kept, the base gets
    // 237 - 4 = 233 units.
    for (std::size_t i = 0; i < extensionStart && units + unitsOf(points[i]) <= room; ++i) {
      units += unitsOf(points[i]);
      base.push_back(points[i]);
    }
    while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.pop_back();
    if (base.empty()) base.push_back('_');
    base.insert(base.end(), extension.begin(), extension.end());
    points = std::move(base);
  }
  return encodeUtf8(points);
}

std::string folderForRefusingFileSystem(std::string_view folder, int level) {
  if (level <= 0) return std::string(folder);
  std::string out;
  std::string_view rest = folder;
  for (;;) {
    auto slash = rest.find('/');
    // A mapped piece has at least one character, so an empty `out` means the first piece. Empty
    // pieces become "_": "a//b" gives "a/_/b".
    if (!out.empty()) out += '/';
    out += nameForRefusingFileSystem(rest.substr(0, slash), level);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// A true result is only a hint: ENOENT, for one, also comes from a missing parent folder.
bool mayBeRefusedName(int error) {
  return error == EINVAL || error == EPERM || error == ENOENT || error == EILSEQ || error == ENAMETOOLONG;
}

}  // namespace quen::storage

// File, folder and device names: making a phone's names safe on disk, the dated folders, the
// candidate names of a placed file, and the device root with its device folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "storage/backup_writer.hpp"
#include "storage/code_points.hpp"
#include "storage/file_ops.hpp"

namespace quen {

std::vector<UChar32> decodeUtf8(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string encodeUtf8(const std::vector<UChar32>& points, std::size_t begin, std::size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (std::size_t k = begin; k < end; ++k) {
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), n, points[k]);  // valid scalars only
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

bool isSpaceSeparator(UChar32 c) { return u_charType(c) == U_SPACE_SEPARATOR; }
// Horizontal white space: the space separators and the tab.
bool isHorizontalSpace(UChar32 c) { return c == 0x09 || isSpaceSeparator(c); }

bool isForbidden(UChar32 c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default: {
      auto type = u_charType(c);
      return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    }
  }
}

std::string trimmed(std::string_view piece) {
  auto points = decodeUtf8(piece);
  std::size_t begin = 0, end = points.size();
  while (begin < end && isHorizontalSpace(points[begin])) ++begin;
  while (end > begin && isHorizontalSpace(points[end - 1])) --end;
  return encodeUtf8(points, begin, end);
}

// The canonically composed form of a name, for sorting; the name itself if ICU cannot do it.
std::string composed(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return name;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(name.size()));
  nfc->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink, nullptr, status);
  return U_SUCCESS(status) ? out : name;
}

// The longest start of `text` of at most `maxBytes` bytes that does not cut a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Where the extension of a name starts (its "."), or npos: after the last ".", unless that is the
// first character.
std::size_t extensionDot(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

// An extension longer than this is not worth keeping whole when a name must be shortened.
constexpr std::size_t maxKeptExtension = 32;

// `name` shortened to at most `maxBytes` bytes on a character boundary, keeping its extension.
std::string fitted(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  auto dot = extensionDot(name);
  if (dot != std::string_view::npos && name.size() - dot <= maxKeptExtension && maxBytes > 2 * maxKeptExtension) {
    std::string_view extension = name.substr(dot);
    return std::string(utf8Prefix(name.substr(0, dot), maxBytes - extension.size())) + std::string(extension);
  }
  return std::string(utf8Prefix(name, maxBytes));
}

}  // namespace

std::string sanitizedName(std::string_view name, std::string_view fallback) {
  auto points = decodeUtf8(name);
  for (auto& c : points)
    if (isForbidden(c)) c = '-';
  std::size_t begin = 0, end = points.size();
  while (begin < end && isHorizontalSpace(points[begin])) ++begin;
  while (end > begin && isHorizontalSpace(points[end - 1])) --end;
  while (end > begin && (points[end - 1] == '.' || points[end - 1] == ' ')) --end;
  if (begin == end) return std::string(fallback);
  std::string out = encodeUtf8(points, begin, end);
  if (out.size() <= maxFileNameBytes) return out;
  // Too long for one path component with room for " (n)" and the part file's affixes.
  out = fitted(out, maxFileNameBytes);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out.empty() ? std::string(fallback) : out;
}

std::optional<std::string> cleanFolder(std::optional<std::string_view> folder) {
  if (!folder) return std::nullopt;
  std::string out;
  std::string_view rest = *folder;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::string piece = trimmed(raw);
    if (piece.empty() || piece == "." || piece == "..") continue;
    // ":" and control and format characters (NUL among them) become "-", as in file names.
    auto points = decodeUtf8(piece);
    for (auto& c : points) {
      auto type = u_charType(c);
      if (c == ':' || type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) c = '-';
    }
    piece = std::string(utf8Prefix(encodeUtf8(points), maxComponentBytes));
    // A wish deeper than the file system's paths allow loses its innermost pieces.
    if (out.size() + 1 + piece.size() > maxFolderBytes) break;
    if (!out.empty()) out += '/';
    out += piece;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string datedFolder(std::optional<BackupDate> date) {
  static constexpr const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  static const std::string unknown = "Unknown date";
  if (!date || !std::isfinite(*date)) return unknown;
  double seconds = std::floor(*date);
  if (seconds < -9.0e15 || seconds > 9.0e15) return unknown;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return unknown;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d-%s", local.tm_year + 1900, local.tm_mon + 1, months[local.tm_mon]);
  return buffer;
}

std::string candidateName(std::string_view name, int i) {
  const std::string suffix = i <= 1 ? std::string() : " (" + std::to_string(i) + ")";
  const std::size_t room = maxCandidateBytes - suffix.size();
  if (name.size() + suffix.size() <= maxCandidateBytes) {
    if (i <= 1) return std::string(name);
    auto dot = extensionDot(name);
    if (dot == std::string_view::npos) return std::string(name) + suffix;
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
  }
  // A name that does not fit (one not made by sanitizedName) is shortened the same way.
  std::string base = fitted(name, room);
  auto dot = extensionDot(base);
  if (dot == std::string::npos || base.size() - dot > maxKeptExtension) return base + suffix;
  return base.substr(0, dot) + suffix + base.substr(dot);
}

std::filesystem::path deviceRoot(const std::filesystem::path& backupFolder) {
  auto current = backupFolder / "Pomsy";
  struct stat st;
  if (storage::lstatPath(current, st)) return current;
  auto older = backupFolder / "QUEN";
  if (storage::lstatPath(older, st)) return older;
  return current;
}

std::vector<std::string> devices(const std::filesystem::path& backupFolder) {
  // The device root itself is opened without following a link, like everything below the folder.
  int fd = -1;
  try {
    storage::Fd folder = storage::openFolder(backupFolder);
    fd = storage::openBeneath(folder.get(), deviceRoot(backupFolder).filename().string(), O_RDONLY | O_DIRECTORY)
             .release();
  } catch (const std::exception&) {
    return {};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> named;  // (composed form, name as stored)
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    // A link is no device folder, whatever it points at.
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string name = e->d_name;
    named.emplace_back(composed(name), std::move(name));
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(named.begin(), named.end());
  std::vector<std::string> out;
  out.reserve(named.size());
  for (auto& [key, name] : named) out.push_back(std::move(name));
  return out;
}

}  // namespace quen

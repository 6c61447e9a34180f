/*
 * Turns requests and answers into socket lines and back. The later start builds its line with
 * requestLine and the running app reads it with parseRequestLine; both rest on requestName, so the
 * two directions use the same words. Answer texts pass through printableText, which walks the
 * bytes with decodeOne. Nothing here keeps state between calls.
 */
#include "app/instance_exchange.hpp"

#include <charconv>
#include <cstdint>

namespace quen {

namespace {

// The first words of every request; a later version of the app that changes the exchange changes it.
constexpr std::string_view requestPrefix = "pomsy-ferrow/1 ";
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the
// bytes there are no valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeOne(std::string_view text, char32_t& point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The first byte is read without a length check, so `text` must not be empty.
  unsigned char first = byte(0);
  if (first < 0x80) {
    point = first;
    return 1;
  }
  std::size_t length;
  char32_t min;
  if ((first & 0xE0) == 0xC0) length = 2, min = 0x80, point = first & 0x1F;
  else if ((first & 0xF0) == 0xE0) length = 3, min = 0x800, point = first & 0x0F;
  else if ((first & 0xF8) == 0xF0) length = 4, min = 0x10000, point = first & 0x07;
  else return 0;
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must
  // reach, while E2 82 AC gives 0x20AC and passes.
  if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string_view requestName(InstanceRequest request) {
  switch (request) {
    case InstanceRequest::reopen:
      return "reopen";
    case InstanceRequest::pair:
      return "pair";
    case InstanceRequest::update:
      return "update";
    case InstanceRequest::version:
      return "version";
  }
  return "reopen";
}

std::optional<InstanceRequest> requestNamed(std::string_view name) {
  // A new request must be added to this list too, or its line is refused on arrival.
  for (auto request : {InstanceRequest::reopen, InstanceRequest::pair, InstanceRequest::update,
                       InstanceRequest::version})
    if (requestName(request) == name) return request;
  return std::nullopt;
}

std::string requestLine(InstanceRequest request) {
  return std::string(requestPrefix) + std::string(requestName(request));
}

std::optional<InstanceRequest> parseRequestLine(std::string_view line) {
  if (!line.starts_with(requestPrefix)) return std::nullopt;
  return requestNamed(line.substr(requestPrefix.size()));
}

std::optional<Answer> parseAnswerLine(std::string_view line) {
  if (line.starts_with("> ")) return AnswerText{printableText(line.substr(2))};
  if (line.starts_with("= ")) {
    auto text = line.substr(2);
    int value = 1;
    // The whole rest must be a number that fits an int: "= 0" gives 0, while "= 3x" and an empty
    // rest give 1.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return AnswerEnd{error == std::errc() && end == text.data() + text.size() ? value : 1};
  }
  return std::nullopt;
}

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t point = 0;
    auto length = decodeOne(text, point);
    if (length == 0) {
      out += replacement;
      // Skipping a single byte keeps the readable text after a broken sequence: E2 41 becomes
      // U+FFFD and then "A".
      text.remove_prefix(1);
      continue;
    }
    // Code points are tested, not bytes, because a C1 control takes two bytes in UTF-8: C2 9B is
    // 0x9B and is dropped.
    if (point == '\t') out += ' ';
    else if (point >= 0x20 && !(point >= 0x7F && point <= 0x9F)) out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace quen

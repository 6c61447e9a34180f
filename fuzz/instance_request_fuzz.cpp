// Reads arbitrary bytes as the lines of the instance socket, as both ends take them: each line as a
// later start's request (what parses is exactly the line a later start sends) and as the running
// app's answer (a text to print must be printable: valid UTF-8 without control characters, and
// made printable again it stays the same).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/instance_exchange.hpp"

namespace {

bool printable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    // A C1 control is U+0080..U+009F, written C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (byte < 0xC2 || byte > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

void checkLine(std::string_view line) {
  if (auto request = quen::parseRequestLine(line)) {
    if (quen::requestLine(*request) != line) std::abort();
  }
  if (auto answer = quen::parseAnswerLine(line)) {
    if (auto* text = std::get_if<quen::AnswerText>(&*answer)) {
      if (!printable(text->text) || quen::printableText(text->text) != text->text) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLine(input);  // a line that is never ended is still read once
  for (std::size_t start = 0; start <= input.size();) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    checkLine(input.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}

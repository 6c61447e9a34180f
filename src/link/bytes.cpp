/*
 * Turns byte strings into Base64, Base64url and lowercase hex, and reads the two Base64 forms
 * back. One encoder and one decoder serve both variants: the public functions pick the alphabet,
 * or the reverse table built from it at compile time, and settle the padding. Malformed text gives
 * nullopt, never a partial result.
 */
#include "link/bytes.hpp"

#include <array>

namespace quen {
namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded
  // output may use fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second ending in four zero bits: 0xFF gives indexes 63 and
  // 48, so "/w==" when padded.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table makeTable(const char* alphabet) {
  Table t{};
  // Zero is the valid index of "A", so characters outside the alphabet need a negative mark.
  for (auto& e : t) e = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr Table standardTable = makeTable(standardAlphabet);
constexpr Table urlTable = makeTable(urlAlphabet);

// Decodes unpadded text (length % 4 != 1); rejects characters outside the alphabet and
// non-zero bits left over in the last character, so every byte string has one text form.
std::optional<Bytes> decodeUnpadded(std::string_view text, const Table& table) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already output are not cleared; they shift out at the top, and at most the low 12 still
    // matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // "/x" gives 63 and 49: the byte 0xFF, then leftover bits 0001, so it is rejected, while "/w"
  // passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, standardAlphabet, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // After removing the padding the rest must be a complete unpadded form ("=" elsewhere is
  // outside the alphabet and fails below). Three "=" leave length % 4 == 1, also rejected.
  std::string_view body = text.substr(0, text.size() - padding);
  if (padding > 0 && body.size() % 4 != 4 - padding) return std::nullopt;
  return decodeUnpadded(body, standardTable);
}

std::string base64UrlEncode(ByteView bytes) { return encode(bytes, urlAlphabet, false); }

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeUnpadded(text, urlTable); }

std::string hexEncode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High half first: 0x2F becomes "2f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace quen

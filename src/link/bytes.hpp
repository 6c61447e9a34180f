#pragma once
// Byte strings and their text forms, shared by every part of the link.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quen {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) {
  auto view = asBytes(text);
  return {view.begin(), view.end()};
}

// Standard Base64 (RFC 4648 section 4, "+" and "/", padded with "=").
std::string base64Encode(ByteView bytes);
// Strict: rejects other alphabets, missing or extra padding, whitespace and stray bits.
std::optional<Bytes> base64Decode(std::string_view text);
// Base64url without padding (RFC 4648 section 5), as used by the pairing payload.
std::string base64UrlEncode(ByteView bytes);
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Lowercase hexadecimal, two digits a byte.
std::string hexEncode(ByteView bytes);

}  // namespace quen

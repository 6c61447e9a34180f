#pragma once
// Pairing: the single-use code the desktop shows as a QR code, the proof by which a phone shows
// that it scanned it, and the text of the receipts the desktop signs for stored files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/bytes.hpp"
#include "link/json_rules.hpp"

namespace quen {

// Everything a phone needs to find and authenticate the desktop, plus a fresh pairing secret.
// JSON keys: v, id, name, key, sk, s, a (all required).
struct LinkPairingCode {
  std::int64_t v = 1;                  // format version
  std::string id;                      // the desktop's id (fingerprint of `key`)
  std::string name;                    // the desktop's name as shown to users
  Bytes key;                           // the desktop's X25519 public key, 32 bytes
  Bytes sk;                            // the desktop's Ed25519 public key, 32 bytes
  Bytes s;                             // the pairing secret, 32 random bytes, new for every code
  std::vector<std::string> a;          // "IPv4:port" addresses of the desktop
  bool operator==(const LinkPairingCode&) const = default;
};

template <> struct JsonCodec<LinkPairingCode> {
  static LinkPairingCode read(const Json& v);
  static Json write(const LinkPairingCode& r);
};

inline constexpr std::string_view pairingPayloadPrefix = "quen://pair?d=";
inline constexpr std::size_t pairingSecretSize = 32;

// The QR payload: "quen://pair?d=" followed by the unpadded Base64url form of the code's JSON.
// The prefix alone when the code cannot be encoded.
std::string pairingPayload(const LinkPairingCode& code);

// The reverse (the phone side): nullopt unless `text` is the prefix followed by unpadded
// Base64url of a JSON pairing code.
std::optional<LinkPairingCode> parsePairingPayload(std::string_view text);

// HMAC-SHA256 with the pairing secret as key over the pairing label and the phone's static
// X25519 public key: 32 bytes.
Bytes pairingProof(ByteView secret, ByteView key);

// Constant-time comparison of a proof with the expected one. False when the lengths differ
// or either is empty.
bool proofMatches(ByteView expected, ByteView given);

// The bytes the desktop signs for a stored file:
// "QUEN-RECEIPT-v1|" + sha256 + "|" + size (decimal) + "|" + path. Fields are inserted unchanged.
Bytes receiptText(std::string_view sha256, std::int64_t size, std::string_view path);

}  // namespace quen

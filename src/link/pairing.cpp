/*
 * Converts a pairing code to the text shown as a QR code and back, and builds the byte strings
 * behind pairing proofs and receipts. The payload functions go through the JsonCodec here, then
 * Base64url, and report failure by their return value instead of a JSON exception. For a proof,
 * one side computes pairingProof and the other compares it with its own result in proofMatches.
 */
#include "link/pairing.hpp"

#include <openssl/crypto.h>

#include "link/crypto.hpp"

namespace quen {

using json::put;
using json::required;

LinkPairingCode JsonCodec<LinkPairingCode>::read(const Json& v) {
  json::expectObject(v);
  LinkPairingCode c;
  c.v = required<std::int64_t>(v, "v");
  c.id = required<std::string>(v, "id");
  c.name = required<std::string>(v, "name");
  c.key = required<Bytes>(v, "key");
  c.sk = required<Bytes>(v, "sk");
  c.s = required<Bytes>(v, "s");
  c.a = required<std::vector<std::string>>(v, "a");
  return c;
}

Json JsonCodec<LinkPairingCode>::write(const LinkPairingCode& c) {
  Json o = Json::object();
  put(o, "v", c.v);
  put(o, "id", c.id);
  put(o, "name", c.name);
  put(o, "key", c.key);
  put(o, "sk", c.sk);
  put(o, "s", c.s);
  put(o, "a", c.a);
  return o;
}

std::string pairingPayload(const LinkPairingCode& code) {
  std::string payload(pairingPayloadPrefix);
  try {
    payload += base64UrlEncode(json::encode(code));
  } catch (const JsonEncodeError&) {
    // The prefix alone: the code cannot be written (text that is not UTF-8).
  }
  return payload;
}

std::optional<LinkPairingCode> parsePairingPayload(std::string_view text) {
  if (!text.starts_with(pairingPayloadPrefix)) return std::nullopt;
  // The starts_with test above guarantees that this substr starts within the text.
  auto bytes = base64UrlDecode(text.substr(pairingPayloadPrefix.size()));
  if (!bytes) return std::nullopt;
  try {
    return json::decode<LinkPairingCode>(*bytes);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

Bytes pairingProof(ByteView secret, ByteView key) {
  // The label comes first, so the MAC covers label and key together; both sides must build exactly
  // these bytes.
  Bytes message = toBytes(labels::pairing);
  message.insert(message.end(), key.begin(), key.end());
  auto mac = hmacSha256(secret, message);
  return Bytes(mac.begin(), mac.end());
}

bool proofMatches(ByteView expected, ByteView given) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // Two empty proofs would compare equal over zero bytes, hence the separate refusal.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

Bytes receiptText(std::string_view sha256, std::int64_t size, std::string_view path) {
  std::string text(labels::receipt);
  text += '|';
  text += sha256;
  text += '|';
  text += std::to_string(size);
  text += '|';
  // The path goes last, so a '|' inside it cannot shift the hash or the size.
  text += path;
  return toBytes(text);
}

}  // namespace quen

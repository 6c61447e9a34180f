/*
 * Rebuilds the exact bytes a release signature covers, checks an Ed25519 signature over them, and
 * picks the public key for that check. A key from the settings and one from the build go through
 * the same decoder, so both obey one length rule.
 */
#include "update/release_signature.hpp"

#include "link/crypto.hpp"

#ifndef POMSY_RELEASE_KEY
#error "POMSY_RELEASE_KEY must be defined (empty for a build without a release key)"
#endif

namespace quen {

Bytes releaseSignedMessage(std::string_view version, std::string_view assetKey, std::string_view sha256Hex,
                           std::int64_t size) {
  // Signer and checker must agree on every byte: another field order, or a newline after the size,
  // makes existing signatures fail.
  std::string text(releaseSignatureLabel);
  text += '\n';
  text += version;
  text += '\n';
  text += assetKey;
  text += '\n';
  // Only A to Z change, so "AB12" and "ab12" give the same signed bytes.
  for (char c : sha256Hex) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  text += '\n';
  text += std::to_string(size);
  return toBytes(text);
}

bool releaseSignatureValid(const Bytes& publicKey32, std::string_view version, std::string_view assetKey,
                           std::string_view sha256Hex, std::int64_t size, const Bytes& signature64) {
  return verifyEd25519(publicKey32, releaseSignedMessage(version, assetKey, sha256Hex, size), signature64);
}

std::optional<Bytes> decodeReleaseKey(std::string_view base64) {
  auto key = base64Decode(base64);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::optional<Bytes> builtInReleaseKey() { return decodeReleaseKey(POMSY_RELEASE_KEY); }

std::optional<Bytes> releasePublicKey(const platform::SettingsStore& settings) {
  if (auto setting = settings.string(platform::settingKeys::updateKey))
    if (auto key = decodeReleaseKey(*setting)) return key;
  return builtInReleaseKey();
}

}  // namespace quen

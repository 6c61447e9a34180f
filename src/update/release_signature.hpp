#pragma once
// The release signature: every update archive the feed announces is signed with the release key,
// an Ed25519 key whose private half never leaves the release machine. The app installs an archive
// only when its signature checks against the release public key it holds.
//
// The signed message binds the version, the machine the archive is for (the feed's asset key, such
// as "linux-x86_64"), the archive's SHA-256 and its size, under a label of its own so that no other
// signature made with the key can pass for it, and an archive of one machine can't be served as
// another's:
//   "pomsy-ferrow-release-v2\n" version "\n" asset key "\n" sha256 (lowercase hex) "\n" size (decimal)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/bytes.hpp"
#include "platform/settings.hpp"

namespace quen {

inline constexpr std::string_view releaseSignatureLabel = "pomsy-ferrow-release-v2";

// The UTF-8 bytes the release key signs for one archive (the fingerprint is lower-cased).
Bytes releaseSignedMessage(std::string_view version, std::string_view assetKey, std::string_view sha256Hex,
                           std::int64_t size);

// Whether signature64 is the release key's Ed25519 signature of releaseSignedMessage(...).
// False for a key that is not 32 bytes or a signature that is not 64 bytes.
bool releaseSignatureValid(const Bytes& publicKey32, std::string_view version, std::string_view assetKey,
                           std::string_view sha256Hex, std::int64_t size, const Bytes& signature64);

// The release public key built into this copy of the app (the POMSY_RELEASE_KEY build setting,
// Base64 of 32 bytes); none when the build has no key.
std::optional<Bytes> builtInReleaseKey();

// The release public key to check archives with: the "updateKey" setting when it is Base64 of
// 32 bytes, else the built-in key. None when neither exists: then no archive checks.
std::optional<Bytes> releasePublicKey(const platform::SettingsStore& settings);

// A public key's stored form (Base64 of exactly 32 bytes), none for anything else.
std::optional<Bytes> decodeReleaseKey(std::string_view base64);

}  // namespace quen

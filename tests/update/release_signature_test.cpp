/*
 * Checks the release signature from both sides: the text that gets signed is pinned byte for byte,
 * a signature made by openssl is accepted and reproduced, and a change to one input makes the
 * check fail. The parameterized rejections all start from the one accepted combination of key,
 * version, machine, fingerprint, size and signature, so a failing row points to the input that is
 * no longer bound. The last test covers which public key is used, the one in the settings or the
 * built-in one.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "link/crypto.hpp"
#include "update/release_signature.hpp"

namespace quen {
namespace {

// The first Ed25519 key pair of RFC 8032 (section 7.1, test 1).
const Bytes releasePublic = *base64Decode("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
const Bytes releaseSeed = *base64Decode("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");

// Has the form of a SHA-256 in hex, 64 digits, but no archive is hashed here.
constexpr std::string_view sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

constexpr std::string_view machine = "linux-x86_64";

// Made by `openssl pkeyutl -sign -rawin` with the key above over
// "pomsy-ferrow-release-v2\n1.4.0\nlinux-x86_64\n" sha "\n123456": pins the message to what the
// release tool signs.
const Bytes opensslSignature = *base64Decode(
    "bLas1HaJs/1YOMdxXE+ajfGHh9hdpBsRZDnuaopJHQIghzImbSL2OkdWvJG0AiGvlaqc+Oep1DiRdiSkywjvAA==");

TEST(ReleaseSignature, MessageBindsVersionMachineFingerprintAndSize) {
  // The size is the last field and no newline follows it; one more byte in this text would make
  // existing signatures fail.
  EXPECT_EQ(asText(releaseSignedMessage("1.4.0", machine, sha, 123456)),
            std::string("pomsy-ferrow-release-v2\n1.4.0\nlinux-x86_64\n") + std::string(sha) + "\n123456");
  std::string upper(sha);
  // The cast comes first because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(releaseSignedMessage("1.4.0", machine, upper, 123456), releaseSignedMessage("1.4.0", machine, sha, 123456));
}

TEST(ReleaseSignature, AcceptsTheReleaseToolsSignature) {
  EXPECT_TRUE(releaseSignatureValid(releasePublic, "1.4.0", machine, sha, 123456, opensslSignature));
  auto key = Ed25519PrivateKey::fromRaw(releaseSeed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->publicKey(), releasePublic);
  // Ed25519 is deterministic: the same seed and message give the same 64 bytes, so signatures can
  // be compared for equality.
  EXPECT_EQ(key->sign(releaseSignedMessage("1.4.0", machine, sha, 123456)), opensslSignature);
}

struct BadCase {
  const char* name;
  Bytes key;
  std::string version;
  std::string assetKey;
  std::string sha256;
  std::int64_t size;
  Bytes signature;
};
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

// Works on its own copy, so the shared signature constant stays intact. `at` must lie inside the
// bytes.
Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

class ReleaseSignatureRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReleaseSignatureRejects, AnythingButTheSignedArchive) {
  const auto& c = GetParam();
  EXPECT_FALSE(releaseSignatureValid(c.key, c.version, c.assetKey, c.sha256, c.size, c.signature));
}

// The row names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Signatures, ReleaseSignatureRejects,
    ::testing::Values(
        BadCase{"otherVersion", releasePublic, "1.4.1", std::string(machine), std::string(sha), 123456, opensslSignature},
        BadCase{"otherMachine", releasePublic, "1.4.0", "linux-aarch64", std::string(sha), 123456, opensslSignature},
        BadCase{"otherFingerprint", releasePublic, "1.4.0", std::string(machine), "1" + std::string(sha.substr(1)), 123456, opensslSignature},
        BadCase{"oneByteMore", releasePublic, "1.4.0", std::string(machine), std::string(sha), 123457, opensslSignature},
        BadCase{"flippedSignatureBit", releasePublic, "1.4.0", std::string(machine), std::string(sha), 123456, flipped(opensslSignature, 10)},
        BadCase{"otherKey", Ed25519PrivateKey::generate().publicKey(), "1.4.0", std::string(machine), std::string(sha), 123456, opensslSignature},
        BadCase{"shortKey", Bytes(releasePublic.begin(), releasePublic.end() - 1), "1.4.0", std::string(machine), std::string(sha), 123456,
                opensslSignature},
        BadCase{"noKey", Bytes(), "1.4.0", std::string(machine), std::string(sha), 123456, opensslSignature},
        BadCase{"shortSignature", releasePublic, "1.4.0", std::string(machine), std::string(sha), 123456,
                Bytes(opensslSignature.begin(), opensslSignature.end() - 1)},
        BadCase{"noSignature", releasePublic, "1.4.0", std::string(machine), std::string(sha), 123456, Bytes()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseKey, TheSettingReplacesTheBuiltInKeyOnlyWhenItIsAKey) {
  platform::MemorySettingsStore settings;
  EXPECT_EQ(releasePublicKey(settings), builtInReleaseKey());

  settings.setString(platform::settingKeys::updateKey, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(releasePublicKey(settings), releasePublic);

  // Valid base64 isn't enough: the 40-character text decodes to 30 bytes and "AAAA" to 3, while a
  // key has 32.
  for (const char* notAKey : {"", "not base64", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcH", "AAAA"}) {
    settings.setString(platform::settingKeys::updateKey, notAKey);
    EXPECT_EQ(releasePublicKey(settings), builtInReleaseKey()) << notAKey;
  }
  settings.setNumber(platform::settingKeys::updateKey, 5);
  EXPECT_EQ(releasePublicKey(settings), builtInReleaseKey());
}

}  // namespace
}  // namespace quen

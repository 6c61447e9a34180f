#include <gtest/gtest.h>

#include "link/client.hpp"
#include "link/crypto.hpp"
#include "link/pairing.hpp"
#include "loopback.hpp"

namespace quen {
namespace {

// Each call makes new keys and new random bytes, so a test must keep the code it wants to compare
// with. The id and both keys come from the same identity.
LinkPairingCode sampleCode(std::string name = "Office computer") {
  auto identity = LinkIdentity::generate();
  return {1, identity.id(), std::move(name), identity.agreementPublic(), identity.signingPublic(),
          randomBytes(32), {"192.168.1.20:52700", "10.0.0.5:52700"}};
}

// Needs a payload at least as long as the prefix; substr throws for a shorter one.
std::string urlBody(const std::string& payload) { return payload.substr(pairingPayloadPrefix.size()); }

TEST(PairingPayload, IsThePrefixAndUnpaddedBase64UrlOfTheCodesJson) {
  auto code = sampleCode();
  auto payload = pairingPayload(code);
  ASSERT_TRUE(payload.starts_with("quen://pair?d="));
  auto body = urlBody(payload);
  EXPECT_EQ(body.find_first_of("+/="), std::string::npos);
  auto json = base64UrlDecode(body);
  ASSERT_TRUE(json);
  auto object = Json::parse(json->begin(), json->end());
  std::vector<std::string> keys;
  for (auto& [key, value] : object.items()) keys.push_back(key);
  // This order is not alphabetical, so the check depends on a Json type that keeps keys in the
  // order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "name", "key", "sk", "s", "a"}));
  EXPECT_EQ(object["key"], base64Encode(code.key));  // bytes inside the JSON stay standard Base64
  EXPECT_EQ(parsePairingPayload(payload), code);
}

TEST(PairingPayload, DropsOnlyThePaddingOfTheStandardForm) {
  // Names of three consecutive lengths give JSON of all three lengths modulo 3.
  for (std::string name : {"A", "AB", "ABC"}) {
    auto code = sampleCode(name);
    Bytes json = json::encode(code);
    std::string standard = base64Encode(json);
    std::string expected;
    for (char c : standard) {
      if (c == '=') continue;
      // The two alphabets differ in these two characters only; the rest is copied unchanged.
      expected += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    auto body = urlBody(pairingPayload(code));
    EXPECT_EQ(body, expected);
    // A JSON length of 3k+1 drops two padding signs, 3k+2 drops one. For 3k the inner term is 3,
    // and the outer modulo turns it into 0.
    EXPECT_EQ(standard.size() - body.size(), (3 - json.size() % 3) % 3) << json.size();
  }
}

TEST(PairingPayload, IsThePrefixAloneWhenTheCodeCannotBeEncoded) {
  // The byte 0xff cannot occur in UTF-8, so the JSON cannot be written. The caller gets the bare
  // prefix instead of an exception, and parsePairingPayload refuses that prefix.
  EXPECT_EQ(pairingPayload(sampleCode("bad \xff name")), "quen://pair?d=");
}

TEST(PairingPayload, ParsingRejectsAnythingElse) {
  auto good = pairingPayload(sampleCode());
  auto body = urlBody(good);
  // The prefix must match exactly, upper and lower case included, and the body runs to the end of
  // the text: a trailing "=" or "&v=1" spoils it and is not cut off.
  const std::string bad[] = {
      "",
      "quen://pair?d=",
      "quen://pair?x=" + body,
      "QUEN://pair?d=" + body,
      good + "=",
      good + "&v=1",
      "quen://pair?d=" + base64Encode(json::encode(sampleCode())),  // padded standard alphabet
      "quen://pair?d=" + base64UrlEncode(asBytes(R"({"v":1})")),       // keys missing
  };
  for (const auto& text : bad) EXPECT_FALSE(parsePairingPayload(text).has_value()) << text;
}

TEST(PairingProof, MatchesAValueComputedElsewhere) {
  // The secret is the bytes 0 to 31. Only a fixed result notices a change of the formula; the
  // tests below compare the function with itself.
  Bytes secret;
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<std::uint8_t>(i));
  auto phoneKey = test::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(pairingProof(secret, phoneKey)), "5f886168e660d1f5159d3f94164d1f4e5eb6165355235e61f5a8d2ecab81e7b7");
}

TEST(PairingProof, DependsOnEveryByteOfSecretAndKey) {
  Bytes secret = randomBytes(32);
  Bytes phoneKey = X25519PrivateKey::generate().publicKey();
  Bytes deskKey = X25519PrivateKey::generate().publicKey();
  Bytes proof = pairingProof(secret, phoneKey);
  EXPECT_EQ(proof.size(), 32u);
  EXPECT_TRUE(proofMatches(pairingProof(secret, phoneKey), proof));

  Bytes otherSecret = secret;
  // Flips one bit in the last byte of the secret and, below, one in the first byte of the key, so
  // input cut short at either of these ends would be noticed.
  otherSecret[31] ^= 1;
  Bytes otherKey = phoneKey;
  otherKey[0] ^= 0x80;
  for (const Bytes& other : {pairingProof(otherSecret, phoneKey), pairingProof(secret, otherKey), pairingProof(secret, deskKey)}) {
    EXPECT_FALSE(proofMatches(proof, other));
    int same = 0;
    for (std::size_t i = 0; i < proof.size(); ++i) same += proof[i] == other[i];
    // Two unrelated values agree in a given byte once in 256 times, so about 0.125 equal bytes are
    // expected among 32. Eight is far beyond chance.
    EXPECT_LT(same, 8);  // changed throughout, not in one place
  }
}

TEST(PairingProof, ComparisonNeedsEqualLengthsAndBytes) {
  Bytes proof = randomBytes(32);
  EXPECT_TRUE(proofMatches(proof, proof));
  EXPECT_FALSE(proofMatches(proof, ByteView(proof).first(31)));
  EXPECT_FALSE(proofMatches(ByteView(proof).first(31), proof));
  EXPECT_FALSE(proofMatches(proof, {}));
  // Equal but empty: two absent proofs must not count as a match.
  EXPECT_FALSE(proofMatches({}, {}));
  Bytes last = proof;
  last.back() ^= 1;
  EXPECT_FALSE(proofMatches(proof, last));
}

TEST(ReceiptText, JoinsTheFieldsUnchanged) {
  struct Case {
    std::string_view sha;
    std::int64_t size;
    std::string_view path;
    std::string_view text;
  };
  // Nothing is escaped or checked. An empty sha leaves two bars side by side, and a bar within the
  // path stays, which is readable because the path comes last. INT64_MIN has no positive
  // counterpart, so formatting it by negation would overflow.
  const Case cases[] = {
      {"abc", 0, "a/b.jpg", "QUEN-RECEIPT-v1|abc|0|a/b.jpg"},
      {"", 1234567, "x|y.mov", "QUEN-RECEIPT-v1||1234567|x|y.mov"},
      {"f", -5, "", "QUEN-RECEIPT-v1|f|-5|"},
      {"f", INT64_MIN, "\u00e9.heic", "QUEN-RECEIPT-v1|f|-9223372036854775808|\u00e9.heic"},
  };
  for (const auto& c : cases) EXPECT_EQ(asText(receiptText(c.sha, c.size, c.path)), c.text);
}

TEST(ReceiptText, SignedByTheIdentityChecksWithItsPublicKey) {
  auto identity = LinkIdentity::generate();
  auto text = receiptText(std::string(64, 'a'), 10, "2024/05/IMG_1.HEIC");
  auto signature = identity.sign(text);
  EXPECT_TRUE(verifyEd25519(identity.signingPublic(), text, signature));
  // Only the size differs, 11 instead of 10, and that alone must break the signature.
  EXPECT_FALSE(verifyEd25519(identity.signingPublic(), receiptText(std::string(64, 'a'), 11, "2024/05/IMG_1.HEIC"), signature));
}

TEST(PairedHomeJson, RoundTripsWithItsKeys) {
  auto code = sampleCode();
  // Five values of the code are carried over; v and s are not. In the record's JSON, sk appears as
  // signingKey and a as addresses.
  LinkPairedHome home{code.id, code.name, code.key, code.sk, code.a};
  auto bytes = json::encode(home);
  auto object = Json::parse(bytes.begin(), bytes.end());
  std::vector<std::string> keys;
  for (auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "key", "signingKey", "addresses"}));
  EXPECT_EQ(json::decode<LinkPairedHome>(bytes), home);
  // This text lacks addresses, which is required.
  EXPECT_THROW(json::decode<LinkPairedHome>(asBytes(R"({"id":"x","name":"y","key":"","signingKey":""})")), JsonDecodeError);
}

}  // namespace
}  // namespace quen

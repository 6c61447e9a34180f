/*
 * Checks the link's cryptographic primitives and its session layer, first against fixed published
 * or separately computed values, then by round trips between freshly generated keys. Private keys
 * feed a derivation that gives two matching sessions, one per side, and what one seals the other
 * opens. Each session counts the frames it has sealed and opened, and the count forms the nonce,
 * so frames must be opened in the order they were sealed. The fixed values catch an error both
 * sides share, which a round trip would miss.
 */
#include <gtest/gtest.h>

#include "link/crypto.hpp"
#include "loopback.hpp"

namespace quen {
namespace {

using test::fromHex;

Bytes hexBytes(std::string_view hex) { return fromHex(hex); }
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// ---- known answers: a wrong primitive cannot pass by symmetry ----

TEST(KnownAnswers, Sha256) {
  EXPECT_EQ(sha256Hex(asBytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(asBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same three bytes are fed in pieces, one of them empty, and must hash as "abc" does in one
  // call: piece boundaries leave no trace in the digest.
  Sha256 pieces;
  pieces.update(asBytes("a"));
  pieces.update(asBytes(""));
  pieces.update(asBytes("bc"));
  EXPECT_EQ(pieces.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // finish() starts over.
  EXPECT_EQ(pieces.finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The key goes first and the message second; swapping them would give a different code.
TEST(KnownAnswers, HmacSha256Rfc4231Case2) {
  EXPECT_EQ(hexEncode(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(KnownAnswers, HkdfRfc5869Case1) {
  // The arguments are input key, salt, info and output length. Asking for 42 bytes takes two
  // 32-byte SHA-256 blocks, the second cut to 10 bytes, so the chaining between blocks is covered
  // too.
  Bytes okm = hkdfSha256(Bytes(22, 0x0b), hexBytes("000102030405060708090a0b0c"), hexBytes("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hexEncode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(KnownAnswers, X25519Rfc7748Section6_1) {
  auto alice = X25519PrivateKey::fromRaw(hexBytes("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519PrivateKey::fromRaw(hexBytes("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  // fromRaw gives an empty result for a bad length, so the test must stop here before either key
  // is dereferenced.
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexEncode(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Agreement between the two sides is not enough: both results are held to the same published
  // secret.
  EXPECT_EQ(hexEncode(alice->sharedSecret(bob->publicKey())), shared);
  EXPECT_EQ(hexEncode(bob->sharedSecret(alice->publicKey())), shared);
}

// One signature test case, all fields in hex. The seed is the raw 32-byte private key, and the
// message may be empty.
struct Ed25519Vector {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

TEST(KnownAnswers, Ed25519Rfc8032Tests1And2) {
  const Ed25519Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    auto key = Ed25519PrivateKey::fromRaw(hexBytes(v.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(hexEncode(key->publicKey()), v.publicKey);
    Bytes message = hexBytes(v.message);
    // Ed25519 signing uses no randomness, so the signature can be compared byte for byte instead
    // of only being verified.
    EXPECT_EQ(hexEncode(key->sign(message)), v.signature);
    EXPECT_TRUE(verifyEd25519(key->publicKey(), message, hexBytes(v.signature)));
  }
}

// AES-256-GCM test cases 13 and 14 of McGrew and Viega's GCM paper (used by NIST): an all-zero
// key and the all-zero 96-bit IV, which is the nonce of counter 0.
TEST(KnownAnswers, AesGcmWithCounterZeroNonce) {
  Bytes zeroKey(32, 0);
  LinkSession empty(zeroKey, zeroKey);
  EXPECT_EQ(hexEncode(empty.seal({})), "530f8afbc74536b9a963b4f1c4cb738b");
  // A new session is needed for each case, because sealing moves the counter on: a second seal on
  // the previous session would use the nonce of counter 1.
  LinkSession block(zeroKey, zeroKey);
  EXPECT_EQ(hexEncode(block.seal(Bytes(16, 0))), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  LinkSession opener(zeroKey, zeroKey);
  EXPECT_EQ(opener.open(hexBytes("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")), Bytes(16, 0));
}

// The whole derivation (transcript order, role of each shared secret, which half of the HKDF
// output each side sends with) checked against values computed by a separate implementation.
TEST(KnownAnswers, SessionDerivationAndFirstFrames) {
  auto phoneStatic = *X25519PrivateKey::fromRaw(hexBytes("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto homeStatic = *X25519PrivateKey::fromRaw(hexBytes("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  // The ephemeral keys are fixed here, unlike in derivedPair, so that the sealed bytes can be
  // compared with constants.
  auto phoneEphemeral = *X25519PrivateKey::fromRaw(Bytes(32, 0xa0));
  auto homeEphemeral = *X25519PrivateKey::fromRaw(Bytes(32, 0xb1));

  // Each side passes its own static and ephemeral private keys, then the peer's public keys in the
  // same order. The last argument is true for the initiator and must differ between the two sides,
  // or their sending and receiving keys would not match up.
  auto phone = LinkSession::derive(phoneStatic, phoneEphemeral, homeStatic.publicKey(), homeEphemeral.publicKey(), true);
  auto home = LinkSession::derive(homeStatic, homeEphemeral, phoneStatic.publicKey(), phoneEphemeral.publicKey(), false);
  Bytes plain{0x01, 'a', 'b', 'c'};
  // Four plaintext bytes become 20: four of ciphertext and a 16-byte tag.
  EXPECT_EQ(hexEncode(phone.seal(plain)), "5edd0583c72217c47690271b9b2db018b4118697");
  // Same plaintext and same counter 0 as the phone's frame, yet different bytes, since each
  // direction has its own key.
  EXPECT_EQ(hexEncode(home.seal(plain)), "87c49e2303cc9f229152b152586b40903be30290");
  EXPECT_EQ(hexEncode(phone.seal({})), "0c7aedf6a2abfd000376be747575c73a");  // counter 1
}

// ---- sessions ----

struct SessionPair {
  LinkSession phone;
  LinkSession home;
};

// Builds both ends of a session from random keys, so tests using it can compare the two ends with
// each other but not with fixed bytes.
SessionPair derivedPair() {
  auto phoneStatic = X25519PrivateKey::generate(), phoneEphemeral = X25519PrivateKey::generate();
  auto homeStatic = X25519PrivateKey::generate(), homeEphemeral = X25519PrivateKey::generate();
  return {LinkSession::derive(phoneStatic, phoneEphemeral, homeStatic.publicKey(), homeEphemeral.publicKey(), true),
          LinkSession::derive(homeStatic, homeEphemeral, phoneStatic.publicKey(), phoneEphemeral.publicKey(), false)};
}

TEST(LinkSession, InitiatorAndResponderOpenEachOthersFrames) {
  auto [phone, home] = derivedPair();
  EXPECT_EQ(home.open(phone.seal(asBytes("hello"))), toBytes("hello"));
  EXPECT_EQ(phone.open(home.seal(asBytes("welcome"))), toBytes("welcome"));
  EXPECT_EQ(home.open(phone.seal(asBytes("second"))), toBytes("second"));
  // Sealing and opening are counted separately: the phone has sealed two frames and the home one,
  // whatever each has opened.
  EXPECT_EQ(phone.sent(), 2u);
  EXPECT_EQ(home.received(), 2u);
  EXPECT_EQ(home.sent(), 1u);
  // A side cannot open its own frames: the two directions use different keys.
  auto [a, b] = derivedPair();
  (void)b;
  // This is the first frame sealed and the first one opened, so both use counter 0 and the nonce
  // matches; only the key can make the open fail.
  auto own = a.seal(asBytes("x"));
  EXPECT_THROW(a.open(own), LinkSession::Error);
}

TEST(LinkSession, EmptyPlaintextSealsToTheTagAlone) {
  auto [phone, home] = derivedPair();
  auto sealed = phone.seal({});
  EXPECT_EQ(sealed.size(), 16u);
  EXPECT_EQ(home.open(sealed), Bytes{});
}

TEST(LinkSession, FailedOpensLeaveTheCounterAlone) {
  auto [phone, home] = derivedPair();
  auto first = phone.seal(asBytes("first"));
  // Both frames are sealed before any is opened, so this one carries counter 1 while the receiver
  // still expects counter 0.
  auto second = phone.seal(asBytes("second"));

  // Each bad input must be reported as tampered and leave the received count at 0, otherwise the
  // genuine first frame could no longer be opened afterwards.
  auto expectTampered = [&](ByteView sealed) {
    try {
      home.open(sealed);
      ADD_FAILURE() << "opened";
    } catch (const LinkSession::Error& e) {
      EXPECT_EQ(e.failure(), LinkSession::Failure::tampered);
    }
    EXPECT_EQ(home.received(), 0u);
  };
  expectTampered(ByteView(first).first(15));  // shorter than a tag
  expectTampered(second);                     // out of order
  Bytes altered = first;
  // The frame is five ciphertext bytes and 16 tag bytes, so index 2 lies in the ciphertext; the
  // next case changes the tag instead.
  altered[2] ^= 1;
  expectTampered(altered);
  Bytes alteredTag = first;
  alteredTag.back() ^= 0x80;
  expectTampered(alteredTag);

  EXPECT_EQ(home.open(first), toBytes("first"));
  // The receiver now expects counter 1, so the frame sealed under counter 0 fails. That failure
  // must not move the counter either, or the second frame below would be refused.
  EXPECT_THROW(home.open(first), LinkSession::Error);  // a replay
  EXPECT_EQ(home.open(second), toBytes("second"));
}

TEST(LinkSession, InPlaceFormsMatchTheCopyingForms) {
  auto [phone, home] = derivedPair();
  Bytes plain = randomBytes(1000);
  Bytes buffer = plain;
  // The in-place form needs room for the tag after the plaintext: 1000 bytes grow to 1016.
  buffer.resize(plain.size() + LinkSession::tagSize);
  phone.sealInPlace(buffer);
  auto opened = home.openInPlace(buffer);
  EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);
  // Uses the same two sessions again, which works only if the in-place calls left their counters
  // in step.
  EXPECT_EQ(home.open(phone.seal(plain)), plain);
}

TEST(LinkSession, NonceIsFourZeroBytesThenTheCounterBigEndian) {
  EXPECT_EQ(hexEncode(LinkSession::nonce(0)), "000000000000000000000000");
  // Eight different bytes make the order visible: a little-endian counter would end in 0201.
  EXPECT_EQ(hexEncode(LinkSession::nonce(0x0102030405060708ULL)), "000000000102030405060708");
  EXPECT_EQ(hexEncode(LinkSession::nonce(~0ULL)), "00000000ffffffffffffffff");
}

TEST(LinkSession, BadPeerKeysFailTheDerivation) {
  auto s = X25519PrivateKey::generate(), e = X25519PrivateKey::generate();
  Bytes good = X25519PrivateKey::generate().publicKey();
  try {
    // A peer key of 31 bytes is refused as a bad handshake, a different error from the one a
    // failed key agreement raises below.
    LinkSession::derive(s, e, Bytes(31, 9), good, false);
    ADD_FAILURE() << "derived";
  } catch (const LinkSession::Error& error) {
    EXPECT_EQ(error.failure(), LinkSession::Failure::badHandshake);
  }
  // A low-order point gives an all-zero secret: the key agreement itself fails.
  EXPECT_THROW(LinkSession::derive(s, e, good, Bytes(32, 0), false), CryptoError);
}

// ---- keys and ids ----

TEST(Fingerprint, IsTheFirstEightBytesOfSha256InLowercaseHex) {
  EXPECT_EQ(fingerprint({}), "e3b0c44298fc1c14");
  EXPECT_EQ(fingerprint(asBytes("abc")), "ba7816bf8f01cfea");
  // The key is random, so only the form can be checked: eight bytes give 16 lowercase hex digits.
  auto id = fingerprint(X25519PrivateKey::generate().publicKey());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Keys, RawFormsAreCheckedForLength) {
  EXPECT_FALSE(X25519PrivateKey::fromRaw(Bytes(31, 1)));
  EXPECT_FALSE(X25519PrivateKey::fromRaw(Bytes(33, 1)));
  EXPECT_FALSE(Ed25519PrivateKey::fromRaw(Bytes(31, 1)));
  auto key = X25519PrivateKey::generate();
  // A key rebuilt from its raw bytes must give the same public key, which shows that the raw form
  // holds the whole key.
  auto copy = X25519PrivateKey::fromRaw(key.raw());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->publicKey(), key.publicKey());
}

TEST(Keys, SignaturesVerifyOnlyForTheirMessageAndKey) {
  auto key = Ed25519PrivateKey::generate();
  auto signature = key.sign(asBytes("receipt"));
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(verifyEd25519(key.publicKey(), asBytes("receipt"), signature));
  EXPECT_FALSE(verifyEd25519(key.publicKey(), asBytes("receipt!"), signature));
  EXPECT_FALSE(verifyEd25519(Ed25519PrivateKey::generate().publicKey(), asBytes("receipt"), signature));
  // A signature or public key of the wrong length gives false, like a wrong signature, rather than
  // an exception.
  EXPECT_FALSE(verifyEd25519(key.publicKey(), asBytes("receipt"), ByteView(signature).first(63)));
  EXPECT_FALSE(verifyEd25519(Bytes(31, 0), asBytes("receipt"), signature));
}

}  // namespace
}  // namespace quen

#pragma once
// Cryptographic building blocks of the link: random bytes, hashes, key types, the desktop's
// long-term identity, the per-link session keys and the short ids of public keys.
//
// Everything here is built on OpenSSL 3 with the standard raw encodings: X25519 keys as
// 32 bytes (RFC 7748), Ed25519 private keys as 32-byte seeds and signatures as 64 bytes
// (RFC 8032), HKDF-SHA256 as in RFC 5869, AES-256-GCM with 12-byte nonces and 16-byte tags.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link/bytes.hpp"

// OpenSSL types, kept out of this header.
struct evp_pkey_st;
struct evp_cipher_ctx_st;

namespace quen {

// The fixed ASCII labels of link protocol version 1. They never change without a new
// protocol version: the desktop and every phone must use exactly these bytes.
namespace labels {
inline constexpr std::string_view link = "QUEN-LINK-v1";       // first bytes of the handshake transcript
inline constexpr std::string_view keys = "QUEN-LINK-KEYS";     // HKDF info of the link keys
inline constexpr std::string_view pairing = "QUEN-PAIR-v1";    // first bytes of the pairing proof's message
inline constexpr std::string_view receipt = "QUEN-RECEIPT-v1"; // first bytes of a receipt text
}  // namespace labels

// A failure inside the cryptographic library (an X25519 key agreement that yields no secret,
// an encryption the library refuses). Not expected in normal operation.
struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Digest = std::array<std::uint8_t, 32>;

// Fills the buffer from the system's secure random source. Aborts the process if the
// source fails: nothing can safely continue without it.
void secureRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

Digest sha256(ByteView data);
// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256Hex(ByteView data);

// Incremental SHA-256 for data that arrives in pieces (files hashed 1 MiB at a time).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  // The digest of everything given so far; the object starts over afterwards.
  Digest finish();
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest hmacSha256(ByteView key, ByteView message);
// HKDF-SHA256 (RFC 5869), extract and expand, `length` bytes (at most 8160).
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

// Ed25519 signature check (the phone side checks receipts with it).
bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature);

// The id of a public key: the first 8 bytes of its SHA-256 as 16 lowercase hexadecimal digits.
std::string fingerprint(ByteView data);

namespace detail {
struct PkeyFree {
  void operator()(evp_pkey_st* key) const noexcept;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;
}  // namespace detail

namespace detail {
// A private key's raw 32 bytes (wiped whenever a holder lets go of them), its 32-byte public
// half and the library's key object, which copies share.
class RawPrivateKey {
 public:
  static constexpr std::size_t size = 32;

  // nullopt when the bytes are not a private key of `type` (an EVP_PKEY_* id).
  static std::optional<RawPrivateKey> fromRaw(int type, ByteView raw);
  // A new key from the secure random source; `what` names the kind in a fatal error.
  static RawPrivateKey generate(int type, const char* what);

  RawPrivateKey(const RawPrivateKey& other);
  RawPrivateKey& operator=(const RawPrivateKey& other);
  RawPrivateKey(RawPrivateKey&& other) noexcept;
  RawPrivateKey& operator=(RawPrivateKey&& other) noexcept;
  ~RawPrivateKey();

  ByteView raw() const { return raw_; }
  const Bytes& publicKey() const { return public_; }
  evp_pkey_st* pkey() const { return key_.get(); }

 private:
  RawPrivateKey() = default;
  std::array<std::uint8_t, size> raw_{};
  Bytes public_;
  PkeyPtr key_;
};
}  // namespace detail

// An X25519 private key. Holds its raw 32 bytes (wiped on destruction) and the library's key.
// Immutable; copies share the library's key object; safe to use from several threads.
class X25519PrivateKey {
 public:
  static constexpr std::size_t size = detail::RawPrivateKey::size;

  static X25519PrivateKey generate();
  // nullopt when the bytes are not an X25519 private key (wrong length or rejected).
  static std::optional<X25519PrivateKey> fromRaw(ByteView raw);

  // The raw private key (secret: wipe copies with OPENSSL_cleanse).
  ByteView raw() const { return key_.raw(); }
  // The 32-byte public key.
  const Bytes& publicKey() const { return key_.publicKey(); }

  // The 32-byte X25519 shared secret with a peer's public key (RFC 7748 raw form).
  // Throws LinkSession::Error(badHandshake) when the peer key cannot be read as an X25519
  // public key, CryptoError when the agreement yields no secret (a low-order peer key).
  std::array<std::uint8_t, 32> sharedSecret(ByteView peerPublicKey) const;

 private:
  explicit X25519PrivateKey(detail::RawPrivateKey key) : key_(std::move(key)) {}
  detail::RawPrivateKey key_;
};

// An Ed25519 private key held as its 32-byte seed (wiped on destruction). Immutable; copies
// share the library's key object; safe to use from several threads.
class Ed25519PrivateKey {
 public:
  static constexpr std::size_t size = detail::RawPrivateKey::size;
  static constexpr std::size_t signatureSize = 64;

  static Ed25519PrivateKey generate();
  static std::optional<Ed25519PrivateKey> fromRaw(ByteView seed);

  ByteView raw() const { return key_.raw(); }
  const Bytes& publicKey() const { return key_.publicKey(); }
  // The 64-byte signature of the message.
  Bytes sign(ByteView message) const;

 private:
  explicit Ed25519PrivateKey(detail::RawPrivateKey key) : key_(std::move(key)) {}
  detail::RawPrivateKey key_;
};

struct LoadedIdentity;

// The long-term identity of one party: an X25519 key for the link handshake (its public half
// names the party, see fingerprint) and an Ed25519 key that signs receipts.
// Immutable after loading; may be read from any thread.
struct LinkIdentity {
  X25519PrivateKey agreement;
  Ed25519PrivateKey signing;

  // The file name of the stored identity inside <appSupportDir>/<service>/.
  static constexpr std::string_view storeFileName = "identity";
  static constexpr std::size_t storedSize = 64;

  Bytes agreementPublic() const { return agreement.publicKey(); }
  Bytes signingPublic() const { return signing.publicKey(); }
  // 64-byte Ed25519 signature with the signing key.
  Bytes sign(ByteView message) const { return signing.sign(message); }
  // fingerprint(agreementPublic()): the party's id.
  std::string id() const;

  static LinkIdentity generate();
  // The stored form: the X25519 private key's 32 bytes, then the Ed25519 seed's 32 bytes.
  // Secret: wipe the result with OPENSSL_cleanse when done.
  Bytes storedForm() const;
  // nullopt unless exactly 64 bytes whose two halves are accepted as keys.
  static std::optional<LinkIdentity> fromStoredForm(ByteView bytes);

  // Loads the identity kept in the file <appSupportDir>/<service>/identity (64 bytes, folder
  // mode 0700, file mode 0600). When the file is missing, unreadable, not 64 bytes long or
  // holds a key that is rejected, a new identity is made and stored in its place (written to a
  // temporary file, synced and renamed over the old one). A failure to store is ignored: the
  // new identity is used for this run and another one is made at the next start.
  // Never fails. `service` is one plain folder name (the home model passes
  // "com.zandrel.quenhome.link"); a name with "/" or one of "", ".", ".." is never stored.
  static LinkIdentity load(std::string_view service, const std::filesystem::path& appSupportDir);

  // load, telling whether the stored identity was damaged: a file that is there but unreadable,
  // not 64 bytes long or holding a rejected key is kept beside its place
  // ("identity.damaged-<time>", see platform::keepDamaged) before a new identity is stored;
  // `damagedCopy` names where it went (its old place when it could not be moved: it is then not
  // replaced, and the new identity serves this run only). A missing file is not damaged.
  static LoadedIdentity loadNoticingDamage(std::string_view service, const std::filesystem::path& appSupportDir);
};

struct LoadedIdentity {
  LinkIdentity identity;
  std::optional<std::filesystem::path> damagedCopy;
};

// The keys and counters of one secure link: one AES-256-GCM key per direction, and the
// number of frames sealed and opened so far, which are also the nonces of the next frames.
// Move-only; the keys are wiped when the session is dropped.
//
// Not thread-safe: the owner serialises seal (senders) and open (the one reader); a seal and
// an open may run at the same time because they touch separate state.
class LinkSession {
 public:
  enum class Failure { tampered, badHandshake };

  class Error : public std::exception {
   public:
    explicit Error(Failure failure) noexcept : failure_(failure) {}
    Failure failure() const noexcept { return failure_; }
    // "tampered" or "badHandshake".
    const char* what() const noexcept override;
    bool operator==(const Error& other) const noexcept { return failure_ == other.failure_; }

   private:
    Failure failure_;
  };

  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t nonceSize = 12;

  // Derives the two link keys from the four X25519 agreements of the handshake (own static and
  // ephemeral private keys, the peer's static and ephemeral public keys) and a transcript of
  // the four public keys. `initiator` is true on the side that opened the connection (the
  // phone), false on the side that accepted it (the desktop). Both sides end with the same two
  // keys, crosswise. Throws Error(badHandshake) when a peer key cannot be read as an X25519
  // public key, CryptoError when a key agreement fails.
  static LinkSession derive(const X25519PrivateKey& ownStatic, const X25519PrivateKey& ownEphemeral,
                            ByteView peerStatic, ByteView peerEphemeral, bool initiator);

  // A session from two known keys (tests and tools).
  LinkSession(ByteView sendKey, ByteView receiveKey);

  LinkSession(LinkSession&& other) noexcept;
  LinkSession& operator=(LinkSession&& other) noexcept;
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;
  ~LinkSession();

  // Seals with the nonce of `sent()`: ciphertext followed by the 16-byte tag. Advances sent()
  // only on success.
  Bytes seal(ByteView plaintext);
  // In place: `buffer` holds the plaintext in its first size()-16 bytes and has room for the
  // tag in its last 16; afterwards it holds ciphertext and tag. No allocation.
  void sealInPlace(std::span<std::uint8_t> buffer);

  // Opens with the nonce of `received()`. Throws Error(tampered) for input shorter than 16
  // bytes or failing authentication, leaving received() unchanged; advances it on success.
  Bytes open(ByteView sealed);
  // In place: decrypts the ciphertext in the first size()-16 bytes of `sealed` and returns
  // that part, now plaintext. On failure the buffer's content is unspecified.
  std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> sealed);

  // The 12-byte nonce of a counter: four zero bytes, then the counter big-endian.
  static std::array<std::uint8_t, nonceSize> nonce(std::uint64_t counter);

  std::uint64_t sent() const noexcept { return sent_; }
  std::uint64_t received() const noexcept { return received_; }

 private:
  struct CipherFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  using CipherPtr = std::unique_ptr<evp_cipher_ctx_st, CipherFree>;

  LinkSession() = default;
  void setKeys(ByteView sendKey, ByteView receiveKey);
  void wipe() noexcept;

  std::array<std::uint8_t, keySize> sendKey_{};
  std::array<std::uint8_t, keySize> receiveKey_{};
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  // One cipher context per direction, keyed once; each frame only sets its nonce.
  CipherPtr sealer_;
  CipherPtr opener_;
};

}  // namespace quen

/*
 * Wraps OpenSSL's EVP interface into hashes, key derivation, private keys, a stored long-term
 * identity and an encrypted link session. An identity is read from disk or made anew; its
 * agreement key and a second key pair then go into LinkSession::derive, which turns four key
 * agreements and a transcript hash into one AES-256-GCM key per direction. From there, sealing and
 * opening share nothing but the session object: each has its own key, cipher context and counter,
 * and the counter supplies the nonce. Frames therefore have to be opened in the order they were
 * sealed. Buffers holding secrets are wiped by hand at the points where they are given up.
 */
#include "link/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

namespace quen {
namespace {

// For failures after which no result can be trusted, such as a missing algorithm or a failed
// random source. Problems a peer or caller can cause are reported by exception, false or nullopt
// instead.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "pomsy: fatal cryptographic failure: %s\n", what);
  std::abort();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Fetched once, on first use, and kept for the life of the process, so hashing does not repeat the
// provider lookup. Initialisation of a function-local static is thread-safe, so concurrent first
// calls fetch a single object.
const EVP_MD* sha256Md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) fatal("SHA-256 is not available");
    return fetched;
  }();
  return md;
}

// Same scheme as sha256Md: one fetch, never freed, so the returned pointer stays valid for
// sessions of any lifetime.
const EVP_CIPHER* aesGcm() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!fetched) fatal("AES-256-GCM is not available");
    return fetched;
  }();
  return cipher;
}

// Gives an empty pointer when the library refuses the bytes; callers have to test it before use.
detail::PkeyPtr rawPublicKey(int type, ByteView bytes) {
  return detail::PkeyPtr(EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()));
}

// Fits only key types whose raw public key is 32 bytes, as X25519 and Ed25519 keys are; another
// length is fatal.
Bytes publicKeyOf(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != 32)
    fatal("cannot read a public key");
  return out;
}

// Takes one more reference and wraps the same pointer in a second owner, so each owner's free
// drops just its own reference. An empty input gives an empty result.
detail::PkeyPtr sharePkey(const detail::PkeyPtr& key) {
  if (key) EVP_PKEY_up_ref(key.get());
  return detail::PkeyPtr(key.get());
}

// Feeds data of any length to an update function that takes an int length.
template <class F>
bool inPieces(std::size_t size, F&& update) {
  // 2^30 fits in an int, so the cast below cannot overflow. With a size of 2.5 * 2^30, update gets
  // offsets 0, 2^30 and 2^31, the last with 2^29 bytes. With size 0 it is not called and the
  // result is true.
  constexpr std::size_t piece = std::size_t(1) << 30;
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(piece, size - done);
    if (!update(done, static_cast<int>(n))) return false;
    done += n;
  }
  return true;
}

}  // namespace

// ---- random, hashes, MAC, KDF ---------------------------------------------------------------

void secureRandom(std::span<std::uint8_t> out) {
  if (!inPieces(out.size(), [&](std::size_t at, int n) { return RAND_bytes(out.data() + at, n) == 1; }))
    fatal("the secure random source failed");
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  secureRandom(out);
  return out;
}

Digest sha256(ByteView data) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, sha256Md(), nullptr) != 1) fatal("SHA-256 failed");
  return out;
}

std::string sha256Hex(ByteView data) { return hexEncode(sha256(data)); }

// The context is allocated once and initialised again for each new message. A failed allocation
// surfaces in reset, which the constructor calls at once.
struct Sha256::State {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  void reset() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Md(), nullptr) != 1) fatal("SHA-256 failed");
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->reset(); }
// The destructor and moves are defined here because unique_ptr needs the complete State type to
// delete it. A moved-from object has no state: it may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) fatal("SHA-256 failed");
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length) != 1) fatal("SHA-256 failed");
  // A finalised context accepts no more data, so it is initialised again here to let the next
  // update start a new message.
  state_->reset();
  return out;
}

std::string Sha256::finishHex() { return hexEncode(finish()); }

Digest hmacSha256(ByteView key, ByteView message) {
  // An empty view may carry a null pointer, which the library can take as no key given. A real
  // address with length 0 makes it a key of zero length.
  static const std::uint8_t none = 0;
  Digest out{};
  std::size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &none : key.data(), key.size(),
                 message.data(), message.size(), out.data(), out.size(), &length) ||
      length != out.size())
    fatal("HMAC-SHA256 failed");
  return out;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  static EVP_KDF* kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!fetched) fatal("HKDF is not available");
    return fetched;
  }();
  // HKDF numbers its output blocks with one byte, so SHA-256 can yield at most 255 blocks of 32
  // bytes, 8160 in total.
  if (length == 0 || length > 255 * 32) throw std::invalid_argument("HKDF output length out of range");
  struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) fatal("HKDF failed");

  static const std::uint8_t none = 0;
  auto octets = [](const char* name, ByteView bytes) {
    // The parameter constructor takes a non-const pointer, but the derivation only reads these
    // bytes. The parameters point at the caller's data without copying it, so the views must live
    // until EVP_KDF_derive returns.
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.empty() ? &none : bytes.data()),
                                             bytes.size());
  };
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The last two data entries are optional,
  // so n tracks where the end marker goes.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial);
  // Leaving out an empty salt gives HKDF's default, a salt of 32 zero bytes; leaving out an empty
  // info is the same as passing an empty one.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fatal("HKDF failed");
  return out;
}

// Wrong lengths, an unreadable key and a library failure all give false, just like a bad
// signature, so the caller cannot tell them apart.
bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != Ed25519PrivateKey::signatureSize) return false;
  auto key = rawPublicKey(EVP_PKEY_ED25519, publicKey);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
  // one call, hence EVP_DigestVerify without update steps.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string fingerprint(ByteView data) {
  auto digest = sha256(data);
  return hexEncode(ByteView(digest).first(8));
}

void detail::PkeyFree::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// ---- private keys --------------------------------------------------------------------------

std::optional<detail::RawPrivateKey> detail::RawPrivateKey::fromRaw(int type, ByteView raw) {
  // The length is checked first because the memcpy below copies a fixed 32 bytes.
  if (raw.size() != size) return std::nullopt;
  RawPrivateKey key;
  key.key_.reset(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!key.key_) return std::nullopt;
  std::memcpy(key.raw_.data(), raw.data(), size);
  key.public_ = publicKeyOf(key.key_.get());
  return key;
}

// Draws 32 random bytes and passes them through fromRaw, so generated and loaded keys are built
// the same way. The local copy is wiped before the result is looked at.
detail::RawPrivateKey detail::RawPrivateKey::generate(int type, const char* what) {
  std::array<std::uint8_t, size> raw{};
  secureRandom(raw);
  auto key = fromRaw(type, raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!key) fatal(what);
  return std::move(*key);
}

// The raw bytes are duplicated, so each copy wipes its own; the library's key object is shared
// through its reference count.
detail::RawPrivateKey::RawPrivateKey(const RawPrivateKey& other)
    : raw_(other.raw_), public_(other.public_), key_(sharePkey(other.key_)) {}

detail::RawPrivateKey& detail::RawPrivateKey::operator=(const RawPrivateKey& other) {
  if (this != &other) {
    raw_ = other.raw_;
    public_ = other.public_;
    key_ = sharePkey(other.key_);
  }
  return *this;
}

detail::RawPrivateKey::RawPrivateKey(RawPrivateKey&& other) noexcept
    : raw_(other.raw_), public_(std::move(other.public_)), key_(std::move(other.key_)) {
  // Moving a std::array copies it, so the source still holds the secret until it is wiped here.
  OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
}

detail::RawPrivateKey& detail::RawPrivateKey::operator=(RawPrivateKey&& other) noexcept {
  // Without this test, a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    raw_ = other.raw_;
    OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
    public_ = std::move(other.public_);
    key_ = std::move(other.key_);
  }
  return *this;
}

detail::RawPrivateKey::~RawPrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

// ---- X25519 --------------------------------------------------------------------------------

X25519PrivateKey X25519PrivateKey::generate() {
  return X25519PrivateKey(detail::RawPrivateKey::generate(EVP_PKEY_X25519, "cannot make an X25519 key"));
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(ByteView raw) {
  auto key = detail::RawPrivateKey::fromRaw(EVP_PKEY_X25519, raw);
  if (!key) return std::nullopt;
  return X25519PrivateKey(std::move(*key));
}

// A key of the wrong length or one the library cannot read is reported as badHandshake; a failure
// of the agreement itself is a CryptoError. The returned secret is a plain array, so wiping it is
// up to the caller.
std::array<std::uint8_t, 32> X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const {
  if (peerPublicKey.size() != 32) throw LinkSession::Error(LinkSession::Failure::badHandshake);
  auto peer = rawPublicKey(EVP_PKEY_X25519, peerPublicKey);
  if (!peer) throw LinkSession::Error(LinkSession::Failure::badHandshake);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.pkey(), nullptr));
  std::array<std::uint8_t, 32> secret{};
  std::size_t length = secret.size();
  // OpenSSL refuses an X25519 result of all zeros, which a low-order peer key produces, so that
  // case ends in the throw below.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
    OPENSSL_cleanse(secret.data(), secret.size());
    throw CryptoError("key agreement failed");
  }
  return secret;
}

// ---- Ed25519 -------------------------------------------------------------------------------

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  return Ed25519PrivateKey(detail::RawPrivateKey::generate(EVP_PKEY_ED25519, "cannot make an Ed25519 key"));
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(ByteView seed) {
  auto key = detail::RawPrivateKey::fromRaw(EVP_PKEY_ED25519, seed);
  if (!key) return std::nullopt;
  return Ed25519PrivateKey(std::move(*key));
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes signature(signatureSize);
  std::size_t length = signature.size();
  // As in verifyEd25519, the digest stays null and the message is signed in one call. The
  // signature length must come back as exactly 64.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.pkey()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signatureSize)
    fatal("Ed25519 signing failed");
  return signature;
}

// ---- identity ------------------------------------------------------------------------------

namespace {

// A file descriptor closed when dropped.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The name becomes a single path component: a slash or a dot name could lead out of the parent
// folder, and a NUL would cut the path short in the C calls.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The stored bytes, if the file holds exactly `size` bytes.
std::optional<Bytes> readExactly(const std::filesystem::path& file, std::size_t size) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, which then gives
  // nullopt like a missing file.
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::nullopt;
  // The spare byte exposes files that are too long: for size 64, a file of 65 bytes or more fills
  // the buffer, and 65 is not 64.
  Bytes buffer(size + 1);
  std::size_t have = 0;
  while (have < buffer.size()) {
    ssize_t n = ::read(f.fd, buffer.data() + have, buffer.size() - have);
    // An interrupted read is retried; end of file or another error ends the loop and leaves the
    // decision to the length check.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have != size) {
    // A file of the wrong length may still hold key bytes, so what was read is wiped.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return std::nullopt;
  }
  buffer.resize(size);
  return buffer;
}

// Writes the bytes to <folder>/<name> through the platform's atomic write (temporary file,
// synced, renamed over the old file, folder synced). The folder is made 0700 and the file 0600.
// Returns false on any failure.
bool storeAtomically(const std::filesystem::path& folder, std::string_view name, ByteView bytes) {
  (void)platform::createPrivateFolders(folder.parent_path());
  // Failure to make the parent folders is ignored above because it shows up here, as a failed
  // mkdir. An existing entry passes for now and is examined next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused even if it
  // points to a directory.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Corrects an existing folder with another mode: 0755, for instance, becomes 0700. The mask
  // includes the set-id and sticky bits.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return !platform::writeFileAtomically(folder / name, asText(bytes), 0600);
}

}  // namespace

// Only the agreement key counts; the signing key does not affect the id.
std::string LinkIdentity::id() const { return fingerprint(agreement.publicKey()); }

LinkIdentity LinkIdentity::generate() { return {X25519PrivateKey::generate(), Ed25519PrivateKey::generate()}; }

Bytes LinkIdentity::storedForm() const {
  Bytes out;
  // Reserving the full size keeps the vector from reallocating, which would leave an unwiped copy
  // of the first key in freed memory.
  out.reserve(storedSize);
  out.insert(out.end(), agreement.raw().begin(), agreement.raw().end());
  out.insert(out.end(), signing.raw().begin(), signing.raw().end());
  return out;
}

std::optional<LinkIdentity> LinkIdentity::fromStoredForm(ByteView bytes) {
  // The exact length makes both 32-byte halves below valid to slice.
  if (bytes.size() != storedSize) return std::nullopt;
  auto agreement = X25519PrivateKey::fromRaw(bytes.first(32));
  auto signing = Ed25519PrivateKey::fromRaw(bytes.subspan(32));
  if (!agreement || !signing) return std::nullopt;
  return LinkIdentity{std::move(*agreement), std::move(*signing)};
}

LinkIdentity LinkIdentity::load(std::string_view service, const std::filesystem::path& appSupportDir) {
  return loadNoticingDamage(service, appSupportDir).identity;
}

// Tries the stored file first and returns on success. Otherwise it makes a new identity, moves
// aside whatever occupies the file's place and only then stores the new one.
LoadedIdentity LinkIdentity::loadNoticingDamage(std::string_view service,
                                                const std::filesystem::path& appSupportDir) {
  // Such a name never reaches the disk, so each call with it gives a different identity.
  if (!plainName(service)) return {generate(), std::nullopt};
  auto folder = appSupportDir / std::filesystem::path(std::string(service));
  const auto file = folder / storeFileName;
  if (auto stored = readExactly(file, storedSize)) {
    auto identity = fromStoredForm(*stored);
    // Wiped before the result is tested, so accepted and rejected bytes are both cleared.
    OPENSSL_cleanse(stored->data(), stored->size());
    if (identity) return {std::move(*identity), std::nullopt};
  }
  LoadedIdentity loaded{generate(), std::nullopt};
  struct stat st {};
  // Reading has failed by now, and this separates a missing file from a damaged one. lstat looks
  // at the entry itself, so even a dangling symbolic link counts as present.
  if (::lstat(file.c_str(), &st) == 0) {
    // There, but not an identity: kept, never overwritten.
    loaded.damagedCopy = platform::keepDamaged(file);
    // The old file could not be moved, so storing is skipped: the atomic write would rename the
    // new file over it.
    if (!loaded.damagedCopy) {
      loaded.damagedCopy = file;
      return loaded;
    }
  }
  auto bytes = loaded.identity.storedForm();
  storeAtomically(folder, storeFileName, bytes);  // a failure leaves this run's identity unstored
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return loaded;
}

// ---- session -------------------------------------------------------------------------------

const char* LinkSession::Error::what() const noexcept {
  return failure_ == Failure::tampered ? "tampered" : "badHandshake";
}

void LinkSession::CipherFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

LinkSession::LinkSession(ByteView sendKey, ByteView receiveKey) { setKeys(sendKey, receiveKey); }

// Leaves the counters alone, so it may only be used on a new session, where they are zero. Giving
// old keys to a session with reset counters would repeat nonces.
void LinkSession::setKeys(ByteView sendKey, ByteView receiveKey) {
  if (sendKey.size() != keySize || receiveKey.size() != keySize)
    throw std::invalid_argument("link keys are 32 bytes");
  std::memcpy(sendKey_.data(), sendKey.data(), keySize);
  std::memcpy(receiveKey_.data(), receiveKey.data(), keySize);
  sealer_.reset(EVP_CIPHER_CTX_new());
  opener_.reset(EVP_CIPHER_CTX_new());
  // The contexts get their keys here with no nonce; sealInPlace and openInPlace set just the nonce
  // for each frame, which saves redoing the key schedule.
  if (!sealer_ || !opener_ ||
      EVP_EncryptInit_ex2(sealer_.get(), aesGcm(), sendKey_.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(opener_.get(), aesGcm(), receiveKey_.data(), nullptr, nullptr) != 1)
    throw CryptoError("cannot set up AES-256-GCM");
}

LinkSession LinkSession::derive(const X25519PrivateKey& ownStatic, const X25519PrivateKey& ownEphemeral,
                                ByteView peerStatic, ByteView peerEphemeral, bool initiator) {
  if (peerStatic.size() != 32 || peerEphemeral.size() != 32) throw Error(Failure::badHandshake);
  // Both peer keys are tried before any agreement is computed, so an unreadable one is rejected
  // while no secret exists yet.
  if (!rawPublicKey(EVP_PKEY_X25519, peerStatic) || !rawPublicKey(EVP_PKEY_X25519, peerEphemeral))
    throw Error(Failure::badHandshake);

  // Input key material: ephemeral-ephemeral, initiator ephemeral with responder static,
  // initiator static with responder ephemeral, static-static.
  std::array<std::uint8_t, 128> ikm{};
  // Slots are 32 bytes wide: slot 2 covers bytes 64 to 95. Both sides must fill them in the same
  // order to get equal key material.
  auto put = [&](std::size_t slot, const std::array<std::uint8_t, 32>& secret) {
    std::memcpy(ikm.data() + slot * 32, secret.data(), 32);
  };
  try {
    std::array<std::uint8_t, 32> k{};
    k = ownEphemeral.sharedSecret(peerEphemeral);
    put(0, k);
    // Both branches give one value: the initiator combines its ephemeral private key with the
    // peer's static public key, the responder its static private key with the peer's ephemeral
    // public key. The next slot mirrors this.
    k = initiator ? ownEphemeral.sharedSecret(peerStatic) : ownStatic.sharedSecret(peerEphemeral);
    put(1, k);
    k = initiator ? ownStatic.sharedSecret(peerEphemeral) : ownEphemeral.sharedSecret(peerStatic);
    put(2, k);
    k = ownStatic.sharedSecret(peerStatic);
    put(3, k);
    OPENSSL_cleanse(k.data(), k.size());
  } catch (...) {
    OPENSSL_cleanse(ikm.data(), ikm.size());
    throw;
  }

  // Transcript: label, initiator static, responder static, initiator ephemeral, responder ephemeral.
  ByteView ownS = ownStatic.publicKey(), ownE = ownEphemeral.publicKey();
  Bytes transcript = toBytes(labels::link);
  transcript.reserve(labels::link.size() + 4 * 32);
  auto append = [&](ByteView key) { transcript.insert(transcript.end(), key.begin(), key.end()); };
  // Keys are placed by role and not by own or peer, so both sides hash identical bytes. As the
  // hash is the HKDF salt, a difference in any of the four public keys changes the link keys.
  append(initiator ? ownS : peerStatic);
  append(initiator ? peerStatic : ownS);
  append(initiator ? ownE : peerEphemeral);
  append(initiator ? peerEphemeral : ownE);
  auto salt = sha256(transcript);

  Bytes okm = hkdfSha256(ikm, salt, asBytes(labels::keys), 64);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  // The first half is the key for frames from the initiator, the second half for frames from the
  // responder.
  ByteView a = ByteView(okm).first(32), b = ByteView(okm).subspan(32);
  LinkSession session;
  try {
    // Swapped by role: the initiator sends with a and the responder receives with a, and the
    // reverse for b.
    session.setKeys(initiator ? a : b, initiator ? b : a);
  } catch (...) {
    OPENSSL_cleanse(okm.data(), okm.size());
    throw;
  }
  OPENSSL_cleanse(okm.data(), okm.size());
  return session;
}

// The counters move along with the keys, so the next frame continues the nonce sequence. The wiped
// source has no contexts left, and sealing or opening with it throws CryptoError.
LinkSession::LinkSession(LinkSession&& other) noexcept
    : sendKey_(other.sendKey_),
      receiveKey_(other.receiveKey_),
      sent_(other.sent_),
      received_(other.received_),
      sealer_(std::move(other.sealer_)),
      opener_(std::move(other.opener_)) {
  other.wipe();
}

LinkSession& LinkSession::operator=(LinkSession&& other) noexcept {
  if (this != &other) {
    // Clears this session's own keys and contexts before the new ones replace them.
    wipe();
    sendKey_ = other.sendKey_;
    receiveKey_ = other.receiveKey_;
    sent_ = other.sent_;
    received_ = other.received_;
    sealer_ = std::move(other.sealer_);
    opener_ = std::move(other.opener_);
    other.wipe();
  }
  return *this;
}

LinkSession::~LinkSession() { wipe(); }

void LinkSession::wipe() noexcept {
  OPENSSL_cleanse(sendKey_.data(), sendKey_.size());
  OPENSSL_cleanse(receiveKey_.data(), receiveKey_.size());
  sealer_.reset();  // EVP_CIPHER_CTX_free wipes the key schedule
  opener_.reset();
}

std::array<std::uint8_t, LinkSession::nonceSize> LinkSession::nonce(std::uint64_t counter) {
  std::array<std::uint8_t, nonceSize> n{};
  // The highest byte goes first: counter 258 (0x0102) leaves bytes 0 to 9 zero, sets byte 10 to 1
  // and byte 11 to 2.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

void LinkSession::sealInPlace(std::span<std::uint8_t> buffer) {
  if (buffer.size() < tagSize) throw std::invalid_argument("no room for the tag");
  if (!sealer_) throw CryptoError("session has no keys");
  // Stops before the counter can wrap to 0, since using a nonce twice under one key breaks
  // AES-GCM.
  if (sent_ == UINT64_MAX) fatal("send counter exhausted");
  auto iv = nonce(sent_);
  // A 116-byte buffer means 100 bytes of plaintext, with the tag written from offset 100.
  std::size_t length = buffer.size() - tagSize;
  EVP_CIPHER_CTX* ctx = sealer_.get();
  int out = 0;
  // Null cipher and key keep what setKeys installed. GCM output is as long as its input, so
  // encrypting over the same bytes is fine and the final call writes nothing. The tag exists only
  // after that call, so it is fetched last.
  bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) == 1 &&
            inPieces(length,
                     [&](std::size_t at, int n) {
                       return EVP_EncryptUpdate(ctx, buffer.data() + at, &out, buffer.data() + at, n) == 1;
                     }) &&
            EVP_EncryptFinal_ex(ctx, buffer.data() + length, &out) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(tagSize), buffer.data() + length) == 1;
  if (!ok) throw CryptoError("sealing failed");
  // Reached only on success, so the count matches the frames actually sealed.
  ++sent_;
}

Bytes LinkSession::seal(ByteView plaintext) {
  Bytes out(plaintext.size() + tagSize);
  // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold one.
  // An empty plaintext still yields a 16-byte frame, the tag alone.
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  sealInPlace(out);
  return out;
}

// The nonce comes from the local counter and is not sent with the frame, so a lost, repeated or
// reordered frame fails authentication.
std::span<std::uint8_t> LinkSession::openInPlace(std::span<std::uint8_t> sealed) {
  if (sealed.size() < tagSize) throw Error(Failure::tampered);
  if (!opener_) throw CryptoError("session has no keys");
  if (received_ == UINT64_MAX) fatal("receive counter exhausted");
  auto iv = nonce(received_);
  std::size_t length = sealed.size() - tagSize;
  EVP_CIPHER_CTX* ctx = opener_.get();
  int out = 0;
  // Updates write plaintext before the tag has been checked; EVP_DecryptFinal_ex makes that check
  // and needs the tag set beforehand. Until it succeeds the buffer must not be used, which is why
  // failure throws and returns no span.
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) == 1 &&
            inPieces(length,
                     [&](std::size_t at, int n) {
                       return EVP_DecryptUpdate(ctx, sealed.data() + at, &out, sealed.data() + at, n) == 1;
                     }) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(tagSize), sealed.data() + length) == 1 &&
            EVP_DecryptFinal_ex(ctx, sealed.data() + length, &out) == 1;
  if (!ok) throw Error(Failure::tampered);
  ++received_;
  // The span points into the caller's buffer and is valid only as long as that is.
  return sealed.first(length);
}

Bytes LinkSession::open(ByteView sealed) {
  // Repeats openInPlace's check so that short input is refused before it is copied.
  if (sealed.size() < tagSize) throw Error(Failure::tampered);
  Bytes buffer(sealed.begin(), sealed.end());
  auto plain = openInPlace(buffer);
  // Cuts off the 16 tag bytes; the plaintext already sits at the start of the buffer.
  buffer.resize(plain.size());
  return buffer;
}

}  // namespace quen

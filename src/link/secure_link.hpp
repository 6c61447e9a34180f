#pragma once
// SecureLink: the encrypted, authenticated channel between the desktop and one phone, made
// from a LinkConnection by a short handshake.
//
// Handshake (two unencrypted frames):
//   greeting, phone -> desktop, 69 bytes: "QUEN1", the phone's static X25519 public key (32),
//            the phone's ephemeral X25519 public key (32);
//   answer,   desktop -> phone, 32 bytes: the desktop's ephemeral X25519 public key.
// The phone knows the desktop's static key from the pairing code. Both then derive a
// LinkSession (the phone as initiator).
//
// Every later frame is sealed; its plaintext is a kind byte (0 = message, 1 = chunk) followed by
// the JSON of one LinkMessage or by raw file bytes.
//
// Threads: one task receives; any task may send. Sealing and queueing a frame on the
// connection happen as one step under `sendLock`, so frames reach the peer in counter order;
// the wait for the write happens outside the lock.
// There is no close operation: end a link by cancelling wire().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "link/bytes.hpp"
#include "link/connection.hpp"
#include "link/crypto.hpp"
#include "link/link_error.hpp"
#include "link/message.hpp"

namespace quen {

class SecureLink : public std::enable_shared_from_this<SecureLink> {
 public:
  static constexpr std::string_view greetingMagic = "QUEN1";
  static constexpr std::size_t greetingSize = 69;
  static constexpr std::size_t answerSize = 32;
  static constexpr std::uint8_t messageKind = 0;
  static constexpr std::uint8_t chunkKind = 1;
  // A sealed frame is this much longer than its body (kind byte and tag).
  static constexpr std::size_t sealedOverhead = 1 + LinkSession::tagSize;
  // The largest chunk the desktop sends.
  static constexpr std::size_t maxChunk = 1024 * 1024;

  // Raw file bytes received in one frame. Owns the frame's buffer; bytes() is the chunk
  // inside it, so a 1 MiB chunk is never copied after decryption.
  class Chunk {
   public:
    Chunk() = default;
    Chunk(LinkBuffer frame, std::size_t offset, std::size_t size)
        : frame_(std::move(frame)), offset_(offset), size_(size) {}
    std::span<const std::uint8_t> bytes() const { return {frame_.data() + offset_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Bytes toBytes() const { return {bytes().begin(), bytes().end()}; }

   private:
    LinkBuffer frame_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
  };

  // What one received frame yields: a message or a chunk.
  using Incoming = std::variant<LinkMessage, Chunk>;

  // An outgoing chunk filled in place: data() (zero-filled) is where the chunk bytes go, for
  // example a file read straight into it, then shrink() to what was filled;
  // sendChunk(ChunkBuffer) then seals and sends it without a copy.
  class ChunkBuffer {
   public:
    explicit ChunkBuffer(std::size_t size);
    std::span<std::uint8_t> data();
    std::size_t size() const { return size_; }
    // Makes the chunk shorter (a short last read); never longer than its size at creation.
    void shrink(std::size_t size);

   private:
    friend class SecureLink;
    LinkFrame frame_;
    std::size_t size_;
  };

  // Decides whether a phone's static X25519 public key (32 bytes) may proceed.
  using TrustTest = std::function<bool(ByteView peerStaticKey)>;

  // The desktop's side of the handshake over a fresh connection, under the connection's
  // current time limit. Errors (LinkError unless noted):
  //   greeting longer than 128 bytes            protocolError("frame too big")
  //   greeting not 69 bytes or not "QUEN1..."   protocolError("not Pomsy"), nothing sent
  //   key refused by isTrusted                  notTrusted, nothing sent
  //   connection closed, cancelled, timed out   closed
  //   a peer key that is no X25519 key          LinkSession::Error(badHandshake)
  //   a failed key agreement                    CryptoError
  static asio::awaitable<std::shared_ptr<SecureLink>> accept(std::shared_ptr<LinkConnection> wire,
                                                             LinkIdentity identity, TrustTest isTrusted);

  // The phone's side: sends the greeting with the phone's static key and a fresh ephemeral
  // key, reads the desktop's 32-byte answer (protocolError("not Pomsy") for any other size)
  // and derives the session as initiator. `homeAgreementPublicKey` is the desktop's static
  // X25519 public key from the pairing code. The desktop checks the keys only when the first
  // sealed frame arrives: a wrong key surfaces there, not here.
  static asio::awaitable<std::shared_ptr<SecureLink>> connect(std::shared_ptr<LinkConnection> wire,
                                                              LinkIdentity identity, Bytes homeAgreementPublicKey);

  // Reads and opens the next frame (limit 64 MiB). Errors (LinkError):
  //   frame does not open (wrong keys, altered, reordered, replayed)   notTrusted
  //   empty plaintext                                                   protocolError("empty frame")
  //   body not a valid LinkMessage                                      protocolError("bad message")
  //   an "error" message                                                refused(its reason, or "refused")
  //   frame too big / connection closed                                 as LinkConnection
  // A kind byte other than 1 is read as a message.
  asio::awaitable<Incoming> receive();

  // receive(), with a chunk's bytes laid out in memory as they will lie in a file that gets them
  // at `fileOffset`: the chunk's byte k sits at an address with the same remainder modulo
  // LinkBuffer::pageSize as fileOffset + k, so that the file's writer can hand them to the disk
  // without a copy (storage::FileAppender). Anything else arrives as from receive().
  asio::awaitable<Incoming> receiveForFile(std::uint64_t fileOffset);

  // receive(), insisting on a message of type `type`: a chunk fails with
  // protocolError("expected <type>"), another message with
  // protocolError("expected <type>, got <other>").
  asio::awaitable<LinkMessage> receive(std::string type);

  // Sending. The frame is encoded, sealed and queued on the connection when the function is
  // called (so the arguments need not outlive the call, and frames go out in call order); the
  // returned awaitable waits for the write and reports its outcome.
  //
  // Sends one message (kind 0). A message that cannot be encoded (a double that is not
  // finite) fails with JsonEncodeError and nothing is sent. Fails with LinkError::closed when
  // the write fails.
  asio::awaitable<void> send(const LinkMessage& message);
  // Sends raw file bytes (kind 1), at most maxChunk bytes by convention.
  asio::awaitable<void> sendChunk(ByteView bytes);
  asio::awaitable<void> sendChunk(ChunkBuffer chunk);

  const std::shared_ptr<LinkConnection>& wire() const noexcept { return wire_; }
  // The peer's static X25519 public key as received in (desktop) or known before (phone) the
  // handshake, 32 bytes.
  const Bytes& peerKey() const noexcept { return peerKey_; }

  // Counters of the session (frames sealed and opened so far).
  std::uint64_t sentCount() const;
  std::uint64_t receivedCount() const noexcept { return session_.received(); }

  SecureLink(std::shared_ptr<LinkConnection> wire, LinkSession session, Bytes peerKey);

 private:
  // Reads and opens the next frame into a buffer whose byte `pageStart` begins a page.
  asio::awaitable<Incoming> receiveInto(std::optional<std::size_t> pageStart);
  // Seals the frame's payload and queues it, as one step under sendLock_.
  asio::awaitable<void> sendSealed(LinkFrame frame);

  std::shared_ptr<LinkConnection> wire_;
  LinkSession session_;
  Bytes peerKey_;
  mutable std::mutex sendLock_;
};

// The JSON-encoded plaintext body of a message frame, and the reverse step of receive():
// opens nothing, only interprets an opened plaintext (kind byte and body). Exposed for tests
// and fuzzing; throws the same LinkErrors as receive().
SecureLink::Incoming interpretPlaintext(LinkBuffer frame, std::size_t offset, std::size_t size);

}  // namespace quen

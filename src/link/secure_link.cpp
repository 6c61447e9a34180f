/*
 * Carries out the handshake over a connection, then translates between plaintext messages or file
 * chunks and sealed frames. accept() and connect() exchange one greeting and one answer in the
 * clear and derive matching sessions from them. Incoming frames pass through receiveInto(), which
 * opens them in place and leaves interpretPlaintext() to sort messages from chunks. Outgoing ones
 * end in sendSealed(), where sealing and queueing share one lock.
 */
#include "link/secure_link.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <asio/use_awaitable.hpp>

namespace quen {
namespace {

// The co_return makes this a coroutine, so the exception is thrown when the result is awaited and
// not at the call. The plain functions below use it to report every failure through their
// awaitable.
asio::awaitable<void> failed(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return;
}

// A frame whose payload is the kind byte, `bodySize` body bytes and room for the tag.
LinkFrame sealedFrame(std::uint8_t kind, std::size_t bodySize) {
  LinkFrame frame(1 + bodySize + LinkSession::tagSize);
  frame.payload()[0] = kind;
  return frame;
}

}  // namespace

SecureLink::Incoming interpretPlaintext(LinkBuffer frame, std::size_t offset, std::size_t size) {
  // Compared by subtraction because offset + size could wrap around; the first test keeps the
  // subtraction from wrapping.
  if (offset > frame.size() || size > frame.size() - offset) throw std::out_of_range("plaintext outside its frame");
  // Must come before the kind byte is read, and keeps size - 1 below from wrapping.
  if (size == 0) throw LinkError::protocolError("empty frame");
  // With offset 0 and size 11 the chunk is the 10 bytes from offset 1; size 1 gives a valid empty
  // chunk. The buffer is moved in, so the bytes stay where they were opened.
  if (frame.data()[offset] == SecureLink::chunkKind) return SecureLink::Chunk(std::move(frame), offset + 1, size - 1);
  ByteView body = frame.span().subspan(offset + 1, size - 1);
  LinkMessage message;
  try {
    message = decodeMessage(body);
  } catch (const JsonDecodeError&) {
    throw LinkError::protocolError("bad message");
  } catch (const Json::exception&) {
    throw LinkError::protocolError("bad message");
  }
  // A peer's error message becomes an exception here, so callers of receive() never get one as a
  // value.
  if (message.type == "error") throw LinkError::refused(message.reason.value_or("refused"));
  return message;
}

// ---- chunk buffers -------------------------------------------------------------------------

SecureLink::ChunkBuffer::ChunkBuffer(std::size_t size) : frame_(sealedFrame(chunkKind, size)), size_(size) {
  // Cleared: frame memory is recycled, and a chunk filled only in part must not carry bytes of
  // an earlier frame (another phone's file) to this peer.
  std::memset(data().data(), 0, size);
}

// Skips the kind byte. Take the span again after shrink(): an older one still covers the former
// size and reaches into the tag's place.
std::span<std::uint8_t> SecureLink::ChunkBuffer::data() { return frame_.payload().subspan(1, size_); }

void SecureLink::ChunkBuffer::shrink(std::size_t size) {
  if (size > size_) throw std::length_error("a chunk buffer cannot grow");
  size_ = size;
  frame_.truncatePayload(1 + size + LinkSession::tagSize);  // the tag goes right after the data
}

// ---- handshake -----------------------------------------------------------------------------

SecureLink::SecureLink(std::shared_ptr<LinkConnection> wire, LinkSession session, Bytes peerKey)
    : wire_(std::move(wire)), session_(std::move(session)), peerKey_(std::move(peerKey)) {}

asio::awaitable<std::shared_ptr<SecureLink>> SecureLink::accept(std::shared_ptr<LinkConnection> wire,
                                                                LinkIdentity identity, TrustTest isTrusted) {
  Bytes greeting = co_await wire->receiveFrame(LinkConnection::greetingLimit);
  // The size is tested first so that the comparison cannot run past a short greeting.
  if (greeting.size() != greetingSize || !std::equal(greetingMagic.begin(), greetingMagic.end(), greeting.begin()))
    throw LinkError::protocolError("not Pomsy");
  // Magic 5 + static key 32 + ephemeral key 32 = 69 bytes. Both keys are views into `greeting`,
  // hence the copy of the static key for the link at the end.
  ByteView peerStatic = ByteView(greeting).subspan(5, 32);
  ByteView peerEphemeral = ByteView(greeting).subspan(37, 32);
  // An empty trust test refuses everybody.
  if (!isTrusted || !isTrusted(peerStatic)) throw LinkError::notTrusted();

  auto ephemeral = X25519PrivateKey::generate();
  co_await wire->send(ephemeral.publicKey());
  auto session = LinkSession::derive(identity.agreement, ephemeral, peerStatic, peerEphemeral, false);
  co_return std::make_shared<SecureLink>(std::move(wire), std::move(session),
                                         Bytes(peerStatic.begin(), peerStatic.end()));
}

asio::awaitable<std::shared_ptr<SecureLink>> SecureLink::connect(std::shared_ptr<LinkConnection> wire,
                                                                 LinkIdentity identity, Bytes homeAgreementPublicKey) {
  auto ephemeral = X25519PrivateKey::generate();
  Bytes greeting = toBytes(greetingMagic);
  greeting.reserve(greetingSize);
  const Bytes& ownStatic = identity.agreement.publicKey();
  greeting.insert(greeting.end(), ownStatic.begin(), ownStatic.end());
  greeting.insert(greeting.end(), ephemeral.publicKey().begin(), ephemeral.publicKey().end());
  co_await wire->send(greeting);

  Bytes answer = co_await wire->receiveFrame(LinkConnection::greetingLimit);
  if (answer.size() != answerSize) throw LinkError::protocolError("not Pomsy");
  auto session = LinkSession::derive(identity.agreement, ephemeral, homeAgreementPublicKey, answer, true);
  // The key may be moved away only now, after derive() has read it.
  co_return std::make_shared<SecureLink>(std::move(wire), std::move(session), std::move(homeAgreementPublicKey));
}

// ---- receiving -----------------------------------------------------------------------------

asio::awaitable<SecureLink::Incoming> SecureLink::receive() { return receiveInto({}); }

asio::awaitable<SecureLink::Incoming> SecureLink::receiveForFile(std::uint64_t fileOffset) {
  // A chunk's bytes follow the kind byte; the first of them meant for the start of a page of the
  // file begins a page of memory.
  constexpr std::size_t page = LinkBuffer::pageSize;
  // If a page were 4096 bytes, file offset 100 would give 1 + 3996 = 3997: chunk byte 3996 belongs
  // at file offset 4096. The outer modulo makes an offset already on a page boundary give 1, not a
  // whole page more.
  return receiveInto(1 + (page - fileOffset % page) % page);
}

asio::awaitable<SecureLink::Incoming> SecureLink::receiveInto(std::optional<std::size_t> pageStart) {
  LinkBuffer frame = co_await wire_->receiveFrameBuffer(LinkConnection::frameLimit, pageStart);
  std::size_t size = 0;
  try {
    size = session_.openInPlace(frame.span()).size();
  } catch (const LinkSession::Error&) {
    throw LinkError::notTrusted();
  }
  co_return interpretPlaintext(std::move(frame), 0, size);
}

// Takes `type` by value because the coroutine still needs it after suspending. A frame of the
// wrong kind or type is consumed all the same; the next call reads the one after it.
asio::awaitable<LinkMessage> SecureLink::receive(std::string type) {
  Incoming incoming = co_await receive();
  auto* message = std::get_if<LinkMessage>(&incoming);
  if (!message) throw LinkError::protocolError("expected " + type);
  if (message->type != type) throw LinkError::protocolError("expected " + type + ", got " + message->type);
  co_return std::move(*message);
}

// ---- sending -------------------------------------------------------------------------------
// Not coroutines: the frame is built, sealed and queued at the call; only the wait is deferred.

asio::awaitable<void> SecureLink::sendSealed(LinkFrame frame) {
  std::shared_ptr<LinkConnection::PendingSend> pending;
  try {
    std::lock_guard lock(sendLock_);
    session_.sealInPlace(frame.payload());
    pending = wire_->enqueue(std::move(frame));
  } catch (...) {
    return failed(std::current_exception());
  }
  // The lock is released by now, so a slow write does not hold up other senders.
  return LinkConnection::completion(std::move(pending));
}

asio::awaitable<void> SecureLink::send(const LinkMessage& message) {
  Bytes body;
  try {
    // Encoded before sealing, so a message that fails here never reaches the session or the
    // connection.
    body = encodeMessage(message);
  } catch (...) {
    return failed(std::current_exception());
  }
  LinkFrame frame = sealedFrame(messageKind, body.size());
  std::memcpy(frame.payload().data() + 1, body.data(), body.size());
  return sendSealed(std::move(frame));
}

asio::awaitable<void> SecureLink::sendChunk(ByteView bytes) {
  LinkFrame frame = sealedFrame(chunkKind, bytes.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(frame.payload().data() + 1, bytes.data(), bytes.size());
  return sendSealed(std::move(frame));
}

// The constructor already wrote the kind byte and shrink() keeps the payload's length in step, so
// the frame is ready to seal.
asio::awaitable<void> SecureLink::sendChunk(ChunkBuffer chunk) { return sendSealed(std::move(chunk.frame_)); }

std::uint64_t SecureLink::sentCount() const {
  // sendSealed() advances the session under this same lock, possibly on another thread.
  std::lock_guard lock(sendLock_);
  return session_.sent();
}

}  // namespace quen

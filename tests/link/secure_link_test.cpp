/*
 * Tests the encrypted link between a desktop and a phone over real loopback TCP, from the greeting
 * through sealed frames to the messages and chunks inside them. Most tests start from handshake(),
 * which gives a SecureLink at both ends, or from rawHandshake(), where the test holds the phone's
 * bare LinkSession and can seal arbitrary or damaged input. Coroutines advance only while the
 * io_context is driven, so a peer that has to answer is spawned before the test drives the other
 * side. A session ties each sealed frame to its place in the sequence, so frames must be opened in
 * the order they were sealed.
 */
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "link/secure_link.hpp"
#include "loopback.hpp"

namespace quen {
namespace {

using namespace std::chrono_literals;

// The views may point at temporaries such as Bytes{k}: these live until the end of the full
// expression that calls cat(), and by then the bytes have been copied into the result.
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T>
LinkError linkFailure(asio::io_context& io, asio::awaitable<T> task) {
  // Only LinkError is caught. The runtime_error that drive() throws at its deadline passes
  // through, so a hanging operation fails the test instead of being taken for a link failure.
  try {
    test::run(io, std::move(task));
  } catch (const LinkError& e) {
    return e;
  }
  ADD_FAILURE() << "the operation succeeded";
  // Reached only after the failure has been recorded; the value merely satisfies the return type.
  return LinkError::timedOut();
}

// A desktop and a phone on the two ends of a loopback connection.
class Link : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the sockets and connections below use this context and
  // have to be gone before it.
  asio::io_context io;
  test::SocketPair sockets = test::loopbackPair(io);
  // The 1 s limit is shorter than the 3 s that run() allows, so an operation left waiting for its
  // peer ends as closed() before the test's own deadline.
  std::shared_ptr<LinkConnection> deskWire = LinkConnection::create(std::move(sockets.accepted), 1.0);
  std::shared_ptr<LinkConnection> phoneWire = LinkConnection::create(std::move(sockets.connecting), 1.0);
  LinkIdentity home = LinkIdentity::generate();
  LinkIdentity phone = LinkIdentity::generate();

  static SecureLink::TrustTest trustAll() {
    return [](ByteView) { return true; };
  }

  // Both sides of the handshake at once.
  std::pair<std::shared_ptr<SecureLink>, std::shared_ptr<SecureLink>> handshake(Bytes homeKeyOnPhone = {}) {
    // Empty stands for the desktop's real key. Passing another key yields a phone that believes in
    // the wrong desktop.
    if (homeKeyOnPhone.empty()) homeKeyOnPhone = home.agreementPublic();
    // Both sides are spawned before either is driven, because each waits for a frame from the
    // other: accept() for the greeting, connect() for the answer. Running one to its end first
    // would only run into the time limit.
    auto desk = test::spawn(io, SecureLink::accept(deskWire, home, trustAll()));
    auto phoneSide = test::spawn(io, SecureLink::connect(phoneWire, phone, homeKeyOnPhone));
    test::drive(io, 3s, desk, phoneSide);
    return {desk.get(), phoneSide.get()};
  }

  // The phone side done by hand, so that a test can seal any plaintext it likes.
  struct RawPhone {
    std::shared_ptr<SecureLink> desk;
    LinkSession session;
  };
  // Plays connect() step by step: sends the magic and two 32-byte public keys (5 + 32 + 32 = 69
  // bytes), takes the desktop's 32-byte answer, and derives the session from it. The spawned
  // accept() makes its progress while the two run() calls drive the shared io. No SecureLink
  // exists on the phone's side afterwards, so the test itself must send and receive through
  // phoneWire.
  RawPhone rawHandshake() {
    auto desk = test::spawn(io, SecureLink::accept(deskWire, home, trustAll()));
    auto ephemeral = X25519PrivateKey::generate();
    test::run(io, phoneWire->send(cat({asBytes("QUEN1"), phone.agreementPublic(), ephemeral.publicKey()})));
    Bytes answer = test::run(io, phoneWire->receiveFrame(128));
    EXPECT_EQ(answer.size(), 32u);
    test::drive(io, 3s, desk);
    return {desk.get(), LinkSession::derive(phone.agreement, ephemeral, home.agreementPublic(), answer, true)};
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  template <class T>
  LinkError failure(asio::awaitable<T> task) {
    return linkFailure(io, std::move(task));
  }
  // After the desktop gave up: it sent nothing before closing.
  void expectNothingSentByTheDesk() {
    // Closing the desktop's end lets the phone's read finish without waiting for its time limit. A
    // frame sent earlier would be read here instead, and failure() would report that the operation
    // succeeded.
    deskWire->cancel();
    EXPECT_EQ(failure(phoneWire->receiveFrame(128)), LinkError::closed());
  }
};

// Checks both directions with both kinds of frame. LinkMessage is compared as a whole, so a field
// lost or changed on the way fails the test.
TEST_F(Link, PhoneAndDesktopTalkAfterTheHandshake) {
  auto [desk, phoneLink] = handshake();
  EXPECT_EQ(desk->peerKey(), phone.agreementPublic());
  EXPECT_EQ(phoneLink->peerKey(), home.agreementPublic());

  LinkMessage hello = LinkMessage::of("hello");
  hello.name = "Anna's iPhone";
  hello.key = phone.signingPublic();
  run(phoneLink->send(hello));
  EXPECT_EQ(run(desk->receive("hello")), hello);

  LinkMessage welcome = LinkMessage::of("welcome");
  welcome.id = home.id();
  run(desk->send(welcome));
  EXPECT_EQ(run(phoneLink->receive("welcome")), welcome);

  // A full-size chunk each way, one filled in place and shortened.
  Bytes data = randomBytes(SecureLink::maxChunk);
  run(phoneLink->sendChunk(data));
  auto in = run(desk->receive());
  ASSERT_TRUE(std::holds_alternative<SecureLink::Chunk>(in));
  EXPECT_TRUE(std::ranges::equal(std::get<SecureLink::Chunk>(in).bytes(), data));

  SecureLink::ChunkBuffer buffer(SecureLink::maxChunk);
  std::copy(data.begin(), data.end(), buffer.data().begin());
  // Cuts the full-size buffer down to its first 1000 bytes; the rest of the data copied in must
  // not reach the phone.
  buffer.shrink(1000);
  run(desk->sendChunk(std::move(buffer)));
  auto back = run(phoneLink->receive());
  ASSERT_TRUE(std::holds_alternative<SecureLink::Chunk>(back));
  EXPECT_EQ(std::get<SecureLink::Chunk>(back).toBytes(), Bytes(data.begin(), data.begin() + 1000));

  // Two each way: one message and one chunk. The greeting and the answer of the handshake are not
  // counted.
  EXPECT_EQ(desk->receivedCount(), 2u);
  EXPECT_EQ(desk->sentCount(), 2u);
}

// A chunk meant for a file lies in memory as it will lie in the file, page for page, whatever its
// size and offset (so that it can go to the disk without a copy); a message in between is read as
// any other.
TEST_F(Link, AChunkForAFileLiesInMemoryAsInTheFile) {
  auto [desk, phoneLink] = handshake();
  struct Case {
    std::uint64_t offset;
    std::size_t size;
  };
  // Mixes offset 0, offsets just below and at 4096, and offsets beyond 1 MiB with sizes from one
  // byte to a full chunk, so that both the start and the end of the data fall at varied places
  // within a page.
  const Case cases[] = {{0, SecureLink::maxChunk}, {0, 1}, {1, 4095}, {4095, 4097}, {4096, 64 * 1024},
                        {(1u << 20) + 3, 700 * 1024 + 5}, {12'345'678, SecureLink::maxChunk}, {7, 300 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", size " << c.size);
    Bytes data = randomBytes(c.size);
    run(phoneLink->sendChunk(data));
    auto in = run(desk->receiveForFile(c.offset));
    ASSERT_TRUE(std::holds_alternative<SecureLink::Chunk>(in));
    const auto bytes = std::get<SecureLink::Chunk>(in).bytes();
    EXPECT_TRUE(std::ranges::equal(bytes, data));
    const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Only the position within the page has to agree, not the address itself. With 4096-byte
    // pages, for example, offset (1 << 20) + 3 needs data that starts 3 bytes into a page.
    EXPECT_EQ(address % LinkBuffer::pageSize, c.offset % LinkBuffer::pageSize);
  }
  LinkMessage bye = LinkMessage::of("bye");
  run(phoneLink->send(bye));
  // The offset has no bearing on a message; the caller learns from the variant which of the two
  // arrived.
  auto message = run(desk->receiveForFile(5));
  ASSERT_TRUE(std::holds_alternative<LinkMessage>(message));
  EXPECT_EQ(std::get<LinkMessage>(message), bye);
}

// The 17 bytes are one kind byte in front of the body plus 16 that sealing adds: a 10-byte chunk
// becomes 11 bytes of plaintext and 27 on the wire. The opened plaintexts also pin the kind bytes,
// 1 for a chunk and 0 for a message.
TEST_F(Link, SealedFramesAreSeventeenBytesLongerThanTheirBody) {
  auto [desk, raw] = rawHandshake();
  run(desk->sendChunk(Bytes(10, 1)));
  run(desk->send(LinkMessage::of("bye")));
  Bytes chunkFrame = run(phoneWire->receiveFrame(LinkConnection::frameLimit));
  Bytes messageFrame = run(phoneWire->receiveFrame(LinkConnection::frameLimit));
  EXPECT_EQ(chunkFrame.size(), 10u + 17);
  EXPECT_EQ(raw.open(chunkFrame), cat({Bytes{1}, Bytes(10, 1)}));
  EXPECT_EQ(raw.open(messageFrame), cat({Bytes{0}, asBytes(R"({"type":"bye"})")}));
}

// ---- greetings ----

struct GreetingCase {
  // Becomes part of the test's name, so it must be unique within the suite and made of letters,
  // digits or underscores, as GoogleTest requires.
  const char* name;
  Bytes greeting;
  LinkError expected;
};

class Greeting : public Link, public ::testing::WithParamInterface<GreetingCase> {};

// The trust test given here would accept any key, so a refusal can only come from the check of the
// greeting itself. That asked stays false shows that the greeting is checked before anyone is
// asked about a key.
TEST_P(Greeting, IsRefusedWithoutAnAnswer) {
  bool asked = false;
  auto desk = test::spawn(io, SecureLink::accept(deskWire, home, [&](ByteView) { return asked = true; }));
  run(phoneWire->send(GetParam().greeting));
  test::drive(io, 3s, desk);
  try {
    desk.get();
    ADD_FAILURE() << "accepted";
  } catch (const LinkError& e) {
    EXPECT_EQ(e, GetParam().expected);
  }
  EXPECT_FALSE(asked);
  expectNothingSentByTheDesk();
}

// The key bytes are filler, since these cases turn on the magic and the total length. A
// well-formed greeting has 5 + 64 = 69 bytes.
Bytes greetingOf(std::string_view magic, std::size_t keyBytes) {
  return cat({asBytes(magic), Bytes(keyBytes, 9)});
}

// The lengths around 69 are 68 and 70. The last two cases sit at the handshake's frame limit: 5 +
// 123 = 128 bytes are still read and then refused as a greeting, while 5 + 124 = 129 are refused
// by the connection for their size, hence the different error.
INSTANTIATE_TEST_SUITE_P(
    Link, Greeting,
    ::testing::Values(GreetingCase{"short", greetingOf("QUEN1", 63), LinkError::protocolError("not Pomsy")},
                      GreetingCase{"long", greetingOf("QUEN1", 65), LinkError::protocolError("not Pomsy")},
                      GreetingCase{"wrongMagic", greetingOf("QUENX", 64), LinkError::protocolError("not Pomsy")},
                      GreetingCase{"lowercase", greetingOf("quen1", 64), LinkError::protocolError("not Pomsy")},
                      GreetingCase{"empty", Bytes{}, LinkError::protocolError("not Pomsy")},
                      GreetingCase{"atLimit", greetingOf("QUEN1", 123), LinkError::protocolError("not Pomsy")},
                      GreetingCase{"overLimit", greetingOf("QUEN1", 124), LinkError::protocolError("frame too big")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Link, AnUntrustedKeyIsRefusedWithoutAnAnswer) {
  Bytes seen;
  auto desk = test::spawn(io, SecureLink::accept(deskWire, home, [&](ByteView key) {
    // The key arrives as a view, so it is copied for the comparison after the handshake has ended.
    seen.assign(key.begin(), key.end());
    return false;
  }));
  auto ephemeral = X25519PrivateKey::generate();
  run(phoneWire->send(cat({asBytes("QUEN1"), phone.agreementPublic(), ephemeral.publicKey()})));
  test::drive(io, 3s, desk);
  try {
    desk.get();
    ADD_FAILURE() << "accepted";
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::notTrusted());
  }
  EXPECT_EQ(seen, phone.agreementPublic());
  expectNothingSentByTheDesk();
}

// Bytes 5 to 36 of the greeting are the phone's lasting key; the 32 after them belong to the
// ephemeral one. The answer sent back is one byte short, which must fail the handshake rather than
// yield a session.
TEST_F(Link, ThePhoneSendsA69ByteGreetingAndWantsA32ByteAnswer) {
  auto phoneSide = test::spawn(io, SecureLink::connect(phoneWire, phone, home.agreementPublic()));
  Bytes greeting = run(deskWire->receiveFrame(128));
  ASSERT_EQ(greeting.size(), 69u);
  EXPECT_EQ(asText(ByteView(greeting).first(5)), "QUEN1");
  EXPECT_EQ(Bytes(greeting.begin() + 5, greeting.begin() + 37), phone.agreementPublic());
  run(deskWire->send(Bytes(31, 1)));
  test::drive(io, 3s, phoneSide);
  try {
    phoneSide.get();
    ADD_FAILURE() << "connected";
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::protocolError("not Pomsy"));
  }
}

// Neither side notices the wrong key during the handshake, so handshake() still returns two links.
// The sessions derived from it differ, and that shows when the desktop tries to open the first
// frame.
TEST_F(Link, APhoneWithAWrongDesktopKeyFailsAtItsFirstSealedFrame) {
  auto [desk, phoneLink] = handshake(LinkIdentity::generate().agreementPublic());
  run(phoneLink->send(LinkMessage::of("hello")));
  EXPECT_EQ(failure(desk->receive()), LinkError::notTrusted());
}

TEST_F(Link, TheHandshakeIsBoundByTheConnectionsTimeLimit) {
  // Set before accept() starts, because an operation reads the limit when it begins. No greeting
  // is ever sent, so the wait for it runs out and the connection reports closed().
  deskWire->timeout = 0.1;
  EXPECT_EQ(failure(SecureLink::accept(deskWire, home, trustAll())), LinkError::closed());
}

// ---- received plaintexts ----

struct PlaintextCase {
  const char* name;
  Bytes plaintext;
  // Exactly one of the three expectations is set in each case. An empty Bytes is a set value and
  // expects an empty chunk, whereas {} expects no chunk at all.
  std::optional<Bytes> chunk;            // expected chunk
  std::optional<std::string> message;    // or expected message type
  std::optional<LinkError> error;        // or expected failure
};

class Plaintext : public Link, public ::testing::WithParamInterface<PlaintextCase> {};

TEST_P(Plaintext, IsReadAsTheLinkDefines) {
  auto [desk, raw] = rawHandshake();
  const auto& c = GetParam();
  // Sealed with the matching session, so the frame opens and the outcome depends on the plaintext
  // alone.
  run(phoneWire->send(raw.seal(c.plaintext)));
  try {
    auto in = run(desk->receive());
    if (c.chunk) {
      ASSERT_TRUE(std::holds_alternative<SecureLink::Chunk>(in));
      EXPECT_EQ(std::get<SecureLink::Chunk>(in).toBytes(), *c.chunk);
    } else if (c.message) {
      ASSERT_TRUE(std::holds_alternative<LinkMessage>(in));
      EXPECT_EQ(std::get<LinkMessage>(in).type, *c.message);
    } else {
      ADD_FAILURE() << "received";
    }
  } catch (const LinkError& e) {
    // A LinkError in a case that expects a chunk or message ends up here too; its text is printed
    // because there is no expected error to compare with.
    ASSERT_TRUE(c.error) << e.text();
    EXPECT_EQ(e, *c.error);
  }
}

Bytes kind(std::uint8_t k, std::string_view body = {}) { return cat({Bytes{k}, asBytes(body)}); }

// A message with an unknown key nested `depth` arrays deep (inside the outer object).
Bytes nested(int depth, bool inString = false) {
  // The outer object counts as a level: depth 63 makes 64 levels and is accepted, depth 64 makes
  // 65 and is refused.
  std::string inner = std::string(depth, '[') + std::string(depth, ']');
  // Puts the brackets in a JSON string, followed by an escaped quote and a brace. They must not
  // count as nesting, and the escaped quote must not be taken for the end of the string.
  if (inString) inner = "\"" + std::string(depth, '[') + "\\\"{\"";
  return kind(0, R"({"type":"later","extra":)" + inner + "}");
}

// Kind 1 is a chunk whatever its body looks like; other kinds, such as 7, are read as a message. A
// message of type "error" does not come out as a message but is thrown as refused(), with
// "refused" as the reason when none is given or it is null.
INSTANTIATE_TEST_SUITE_P(
    Link, Plaintext,
    ::testing::Values(
        PlaintextCase{"emptyChunk", kind(1), Bytes{}, {}, {}},
        PlaintextCase{"chunk", kind(1, "ab"), toBytes("ab"), {}, {}},
        PlaintextCase{"chunkThatLooksLikeJson", kind(1, R"({"type":"bye"})"), toBytes(R"({"type":"bye"})"), {}, {}},
        PlaintextCase{"emptyPlaintext", Bytes{}, {}, {}, LinkError::protocolError("empty frame")},
        PlaintextCase{"emptyMessageBody", kind(0), {}, {}, LinkError::protocolError("bad message")},
        PlaintextCase{"notJson", kind(0, "bye"), {}, {}, LinkError::protocolError("bad message")},
        PlaintextCase{"noType", kind(0, R"({"name":"x"})"), {}, {}, LinkError::protocolError("bad message")},
        PlaintextCase{"wrongFieldType", kind(0, R"({"type":"offer","size":"big"})"), {}, {},
                      LinkError::protocolError("bad message")},
        PlaintextCase{"array", kind(0, "[1]"), {}, {}, LinkError::protocolError("bad message")},
        PlaintextCase{"otherKindIsAMessage", kind(7, R"({"type":"bye"})"), {}, "bye", {}},
        PlaintextCase{"unknownKeys", kind(0, R"({"type":"hello","later":1})"), {}, "hello", {}},
        PlaintextCase{"errorWithReason", kind(0, R"({"type":"error","reason":"unpaired"})"), {}, {},
                      LinkError::refused("unpaired")},
        PlaintextCase{"errorWithoutReason", kind(0, R"({"type":"error"})"), {}, {}, LinkError::refused("refused")},
        PlaintextCase{"unknownKeyNestedDeep", nested(63), {}, "later", {}},
        PlaintextCase{"bracketsInsideAString", nested(5000, true), {}, "later", {}},
        PlaintextCase{"nestedTooDeep", nested(64), {}, {}, LinkError::protocolError("bad message")},
        PlaintextCase{"errorWithNullReason", kind(0, R"({"type":"error","reason":null})"), {}, {},
                      LinkError::refused("refused")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Link, FramesThatDoNotOpenAreNotTrusted) {
  struct Case {
    const char* name;
    // Takes the session by mutable reference because sealing advances it.
    std::function<Bytes(LinkSession&)> frame;
  };
  const Case cases[] = {
      {"short", [](LinkSession&) { return Bytes(15, 0); }},
      {"tagOnlyButWrong", [](LinkSession&) { return Bytes(16, 0); }},
      {"altered",
       [](LinkSession& s) {
         auto f = s.seal(kind(1, "data"));
         // Flips a single bit; the length stays right, so only the authentication of the frame can
         // catch it.
         f[1] ^= 4;
         return f;
       }},
      {"skipped",
       [](LinkSession& s) {
         // Uses up the first place in the sequence without sending anything. The next frame is
         // intact but sealed as the second, while the desktop still expects the first.
         s.seal(kind(1, "lost"));
         return s.seal(kind(1, "next"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own context, connection and handshake, so the state left by one failed
    // frame cannot decide the result of the next.
    asio::io_context localIo;
    auto pair = test::loopbackPair(localIo);
    auto desk = LinkConnection::create(std::move(pair.accepted), 1.0);
    auto phoneSide = LinkConnection::create(std::move(pair.connecting), 1.0);
    auto accepted = test::spawn(localIo, SecureLink::accept(desk, home, trustAll()));
    auto ephemeral = X25519PrivateKey::generate();
    test::run(localIo, phoneSide->send(cat({asBytes("QUEN1"), phone.agreementPublic(), ephemeral.publicKey()})));
    Bytes answer = test::run(localIo, phoneSide->receiveFrame(128));
    test::drive(localIo, 3s, accepted);
    auto link = accepted.get();
    auto session = LinkSession::derive(phone.agreement, ephemeral, home.agreementPublic(), answer, true);
    test::run(localIo, phoneSide->send(c.frame(session)));
    EXPECT_EQ(linkFailure(localIo, link->receive()), LinkError::notTrusted());
  }
}

// The first receive proves that the frame is valid. The same bytes then fail because the desktop's
// session has moved on to the next place in the sequence.
TEST_F(Link, AReplayedFrameIsNotTrusted) {
  auto [desk, raw] = rawHandshake();
  Bytes frame = raw.seal(kind(0, R"({"type":"bye"})"));
  run(phoneWire->send(frame));
  EXPECT_EQ(std::get<LinkMessage>(run(desk->receive())).type, "bye");
  run(phoneWire->send(frame));
  EXPECT_EQ(failure(desk->receive()), LinkError::notTrusted());
}

// ---- expected messages ----

TEST_F(Link, ReceivingAnExpectedTypeInsistsOnIt) {
  auto [desk, phoneLink] = handshake();
  LinkMessage offer = LinkMessage::of("offer");
  run(phoneLink->send(offer));
  EXPECT_EQ(failure(desk->receive("sent")), LinkError::protocolError("expected sent, got offer"));
  run(phoneLink->sendChunk(asBytes("data")));
  EXPECT_EQ(failure(desk->receive("sent")), LinkError::protocolError("expected sent"));
  LinkMessage error = LinkMessage::of("error");
  error.reason = "notPaired";
  run(phoneLink->send(error));
  EXPECT_EQ(failure(desk->receive("sent")), LinkError::refused("notPaired"));
  LinkMessage sent = LinkMessage::of("sent");
  sent.sha256 = std::string(64, '0');
  run(phoneLink->send(sent));
  EXPECT_EQ(run(desk->receive("sent")), sent);
  // Case matters.
  run(phoneLink->send(LinkMessage::of("Sent")));
  EXPECT_EQ(failure(desk->receive("sent")), LinkError::protocolError("expected sent, got Sent"));
}

// ---- sending ----

TEST_F(Link, AMessageThatCannotBeEncodedSendsNothing) {
  auto [desk, phoneLink] = handshake();
  LinkMessage bad = LinkMessage::of("offer");
  // JSON has no notation for NaN, so encoding fails.
  bad.date = std::nan("");
  EXPECT_THROW(run(desk->send(bad)), JsonEncodeError);
  EXPECT_EQ(desk->sentCount(), 0u);
  // Shows that the failed send used up no place in the sequence: otherwise the phone could not
  // open this frame, as with a skipped one.
  run(desk->send(LinkMessage::of("accept")));
  EXPECT_EQ(run(phoneLink->receive("accept")).type, "accept");
}

TEST_F(Link, ASendAfterTheConnectionWasCancelledFailsWithClosed) {
  auto [desk, phoneLink] = handshake();
  phoneWire->cancel();
  EXPECT_EQ(failure(desk->receive()), LinkError::closed());
  // A TCP write may still succeed shortly after the peer has closed, so the desktop's own end is
  // cancelled to make the failure of the sends certain.
  deskWire->cancel();
  EXPECT_EQ(failure(desk->send(LinkMessage::of("bye"))), LinkError::closed());
  EXPECT_EQ(failure(desk->sendChunk(Bytes(3, 0))), LinkError::closed());
}

// Two coroutines on four threads share one SecureLink. Sealing a frame and queueing it for writing
// must happen in the same order for both tasks; if a frame sealed later went out first, the phone
// could not open it.
TEST(LinkThreads, TwoTasksSendingAtOnceAreOpenedInOrder) {
  test::ThreadPool pool(4);
  auto sockets = test::loopbackPair(pool.io);
  auto deskWire = LinkConnection::create(std::move(sockets.accepted), 2.0);
  auto phoneWire = LinkConnection::create(std::move(sockets.connecting), 2.0);
  auto home = LinkIdentity::generate(), phone = LinkIdentity::generate();
  auto deskFuture = asio::co_spawn(pool.io, SecureLink::accept(deskWire, home, [](ByteView) { return true; }),
                                   asio::use_future);
  auto phoneFuture =
      asio::co_spawn(pool.io, SecureLink::connect(phoneWire, phone, home.agreementPublic()), asio::use_future);
  // The pool's threads run the coroutines, so this thread only waits. The bounded wait comes
  // before get(), which would block forever on a handshake that hangs.
  ASSERT_EQ(deskFuture.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(phoneFuture.wait_for(3s), std::future_status::ready);
  auto desk = deskFuture.get();
  auto phoneLink = phoneFuture.get();

  constexpr int perTask = 200;
  // The tag is taken by value so that it lives in the coroutine's frame; a reference to the
  // caller's temporary string would dangle once the coroutine runs. The lambda itself must outlive
  // its coroutines, since they reach the captured link through it.
  auto sender = [desk](std::string tag) -> asio::awaitable<void> {
    for (int i = 0; i < perTask; ++i) {
      // Of the 200 frames per task, 67 are chunks (i = 0, 3, ... 198) and 133 are messages that
      // carry i as their size.
      if (i % 3 == 0) {
        co_await desk->sendChunk(Bytes(5000, static_cast<std::uint8_t>(tag[0])));
      } else {
        LinkMessage m = LinkMessage::of(tag);
        m.size = i;
        co_await desk->send(m);
      }
    }
  };
  auto a = asio::co_spawn(pool.io, sender("a"), asio::use_future);
  auto b = asio::co_spawn(pool.io, sender("b"), asio::use_future);
  auto reader = [phoneLink]() -> asio::awaitable<int> {
    int count = 0;
    // The last size seen from each task. Sizes must rise within a task (1, 2, 4, 5, ...), while
    // the two tasks may mix freely; -1 lets any first message through.
    std::int64_t last[2] = {-1, -1};
    for (; count < 2 * perTask; ++count) {
      auto in = co_await phoneLink->receive();
      if (auto* m = std::get_if<LinkMessage>(&in)) {
        auto& previous = last[m->type == "a" ? 0 : 1];
        // Every message sent here has a size, so it can be read without a check. The exception
        // surfaces at read.get().
        if (*m->size <= previous) throw std::runtime_error("out of order");
        previous = *m->size;
      }
    }
    co_return count;
  };
  auto read = asio::co_spawn(pool.io, reader(), asio::use_future);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), 2 * perTask);
  // Waits for both senders to finish and rethrows what they failed with, before the count of 400
  // sent frames is compared.
  a.get();
  b.get();
  EXPECT_EQ(desk->sentCount(), 2u * perTask);
}

TEST(LinkChunkBuffer, NeverCarriesBytesOfAnEarlierFrame) {
  // Frame memory is recycled between chunks (and between connections).
  for (int i = 0; i < 3; ++i) {
    SecureLink::ChunkBuffer chunk(SecureLink::maxChunk);
    EXPECT_EQ(std::count(chunk.data().begin(), chunk.data().end(), 0), std::ptrdiff_t(SecureLink::maxChunk));
    // Leaves a mark in the memory before it is given back at the end of the round. If the next
    // round's buffer reused it without clearing, the count of zeros above would fall short.
    std::fill(chunk.data().begin(), chunk.data().end(), 0xaa);
  }
}

TEST(LinkPlaintext, InterpretingChecksTheFrameBounds) {
  // Offset 2 plus length 2 reaches past the 3 bytes, so this must throw rather than read beyond
  // the buffer.
  EXPECT_THROW(interpretPlaintext(LinkBuffer::copyOf(Bytes(3, 1)), 2, 2), std::out_of_range);
  // The plaintext is the range from offset 1 with length 2: kind 1 and the body "x". The 9s lie
  // outside it; taking in the first would change the kind, taking in the last would lengthen the
  // chunk.
  auto in = interpretPlaintext(LinkBuffer::copyOf(Bytes{9, 1, 'x', 9}), 1, 2);
  EXPECT_EQ(std::get<SecureLink::Chunk>(in).toBytes(), toBytes("x"));
}

}  // namespace
}  // namespace quen

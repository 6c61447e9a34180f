// Pairing and the handshake: the trust rule, the single-use pairing window, the hello and the
// welcome, and how refusals are reported.
#include "receiver_harness.hpp"

#include "link/pairing.hpp"

namespace quen::test {
namespace {

using Receiver = LinkReceiver;

// Gives these tests a suite name of their own; SetUp of ReceiverTest has a receiver listening
// before each body runs.
class PairingTest : public ReceiverTest {};

// ---- the hello of a phone during the pairing window ----------------------------------------

enum class Window { none, open, expired, cancelled, replaced };
// "valid" proves the newest secret, even when its window has expired or been cancelled.
// "oldSecret" makes sense only together with Window::replaced, where the first and the newest
// secret differ.
enum class Proof { none, valid, wrong, oldSecret };
// The two refusals happen at different stages: notTrusted ends the handshake, so no hello can be
// sent, while notPaired is the answer to a hello that came through an accepted handshake.
enum class Outcome { pairedAndWelcomed, welcomed, notPaired, notTrusted };

struct HelloCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* what;
  // A known phone has a record named "Old Name" before it connects, so a changed name in the
  // result can be told apart.
  bool known;
  Window window;
  Proof proof;
  // False removes the signing key from the hello and leaves its proof intact.
  bool withKey;
  std::optional<std::string> name;
  Outcome outcome;
};

class HelloTest : public PairingTest, public ::testing::WithParamInterface<HelloCase> {};

// Each case runs in three steps: set up the record and the window, connect and send a hello, then
// check the reply together with the events and the onPaired calls. The refused outcomes return
// early, since no welcome follows them.
TEST_P(HelloTest, AnswersAndReportsAsTheTrustRuleSays) {
  const HelloCase& c = GetParam();
  PhoneKeys keys;
  std::optional<LinkPairedPhone> stored;
  if (c.known) {
    // Replaces the fresh keys from above, which otherwise stay those of a stranger.
    keys = knownPhone("Old Name");
    // Copied now because a successful pairing replaces the record in phones_.
    stored = phones().front();
  }

  Bytes secret, firstSecret;
  if (c.window != Window::none) {
    auto code = receiver_->beginPairing({"127.0.0.1:" + std::to_string(port_)});
    // Both start equal; only a replaced window makes them differ, and then firstSecret keeps the
    // outdated one.
    secret = firstSecret = code.s;
    // The receiver reads its time from clockNow_, so moving it forward ends the window without any
    // real waiting.
    if (c.window == Window::expired) clockNow_ = clockNow_ + 600;
    if (c.window == Window::cancelled) receiver_->endPairing();
    if (c.window == Window::replaced) {
      auto newer = receiver_->beginPairing({});
      // Were the secrets equal, the old one would still be valid and the replaced cases would
      // prove nothing.
      ASSERT_NE(newer.s, code.s);
      secret = newer.s;
    }
  }
  // Stays empty for Proof::none and also for Proof::oldSecret, which is handled apart when the
  // hello is built.
  std::optional<Bytes> used;
  if (c.proof == Proof::valid) used = secret;
  // As long as a real secret, so the refusal is due to its value and not its length.
  if (c.proof == Proof::wrong) used = randomBytes(32);

  if (c.outcome == Outcome::notTrusted) {
    // connect() runs the whole handshake, so the refusal surfaces here as an exception.
    EXPECT_THROW(connect(keys), LinkError);
    auto problem = events_.waitFor<Receiver::Problem>();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->text, "iPhone: notTrusted");
    EXPECT_TRUE(pairedCalls_.empty());
    return;
  }

  auto phone = connect(keys);
  LinkMessage hello = helloOf(keys, c.name);
  if (c.proof == Proof::oldSecret) {
    // The proof of a secret that a newer window replaced.
    hello.proof = pairingProof(firstSecret, keys.identity.agreementPublic());
  } else if (used) {
    // The proof covers the phone's agreement key too, so it is tied to this phone and not just to
    // the secret.
    hello.proof = pairingProof(*used, keys.identity.agreementPublic());
  }
  // With the valid proof still in place, the missing key is the one reason left to refuse.
  if (!c.withKey) hello.key.reset();
  auto reply = phone->ask(hello);

  if (c.outcome == Outcome::notPaired) {
    EXPECT_EQ(reply.type, "error");
    EXPECT_EQ(reply.reason, "notPaired");
    EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
    EXPECT_TRUE(pairedCalls_.empty());
    // Nothing is reported for a refused hello.
    std::this_thread::sleep_for(50ms);
    // The one event allowed is the Listening that startReceiver waited for; the pause above gives
    // a late report time to show up.
    for (const auto& event : events_.all())
      EXPECT_TRUE(std::holds_alternative<Receiver::Listening>(event)) << describe(event);
    return;
  }

  ASSERT_EQ(reply.type, "welcome");
  // Pairing takes the name from the hello, or "iPhone" if it has none. A plain welcome keeps the
  // stored name: a known phone that says "New Name" is still reported as "Old Name".
  const std::string expectedName = c.outcome == Outcome::pairedAndWelcomed ? c.name.value_or("iPhone") : "Old Name";
  ASSERT_TRUE(events_.waitFor<Receiver::Connected>());
  EXPECT_EQ(events_.ofType<Receiver::Connected>().front().name, expectedName);

  // This includes a known phone with a wrong or expired proof: the proof does not pair it again,
  // but does not cost it the welcome either.
  if (c.outcome == Outcome::welcomed) {
    EXPECT_TRUE(pairedCalls_.empty());
    EXPECT_TRUE(events_.ofType<Receiver::Paired>().empty());
    return;
  }

  // Read without waiting, so Paired has to be logged before the Connected event that was awaited
  // above.
  auto paired = events_.ofType<Receiver::Paired>();
  ASSERT_EQ(paired.size(), 1u);
  ASSERT_EQ(pairedCalls_.size(), 1u);
  EXPECT_EQ(paired.front().phone, pairedCalls_.front());
  const LinkPairedPhone& record = paired.front().phone;
  EXPECT_EQ(record.id, keys.id());
  EXPECT_EQ(record.key, keys.identity.agreementPublic());
  // The signing key comes from the key field of the hello, the agreement key from the handshake
  // identity.
  EXPECT_EQ(record.signingKey, keys.identity.signingPublic());
  EXPECT_EQ(record.name, expectedName);
  if (stored) {
    // Re-pairing keeps what the desktop knew of the phone.
    EXPECT_EQ(record.pairedAt, stored->pairedAt);
    EXPECT_EQ(record.lastSeen, stored->lastSeen);
    EXPECT_EQ(record.files, stored->files);
  } else {
    EXPECT_GE(record.pairedAt, startTime);
    EXPECT_FALSE(record.lastSeen);
    EXPECT_EQ(record.files, 0);
    EXPECT_FALSE(record.info);
  }

  // The secret paired this phone and is gone: a stranger is not even let through the handshake.
  PhoneKeys stranger;
  EXPECT_THROW(connect(stranger), LinkError);
}

// The last argument names each test after its "what" text instead of a bare index, so a failure
// shows which rule broke.
INSTANTIATE_TEST_SUITE_P(
    Receiver, HelloTest,
    ::testing::Values(
        HelloCase{"NewPhoneWithValidProof", false, Window::open, Proof::valid, true, "Ana's iPhone", Outcome::pairedAndWelcomed},
        HelloCase{"NewPhoneWithoutName", false, Window::open, Proof::valid, true, std::nullopt, Outcome::pairedAndWelcomed},
        HelloCase{"NewPhoneWithWrongProof", false, Window::open, Proof::wrong, true, "X", Outcome::notPaired},
        HelloCase{"NewPhoneWithoutProof", false, Window::open, Proof::none, true, "X", Outcome::notPaired},
        HelloCase{"NewPhoneWithProofButNoKey", false, Window::open, Proof::valid, false, "X", Outcome::notPaired},
        HelloCase{"NewPhoneWithReplacedSecret", false, Window::replaced, Proof::oldSecret, true, "X", Outcome::notPaired},
        HelloCase{"NewPhoneWithNewestSecret", false, Window::replaced, Proof::valid, true, "X", Outcome::pairedAndWelcomed},
        HelloCase{"NewPhoneWithoutWindow", false, Window::none, Proof::none, true, "X", Outcome::notTrusted},
        HelloCase{"NewPhoneAfterWindowExpired", false, Window::expired, Proof::valid, true, "X", Outcome::notTrusted},
        HelloCase{"NewPhoneAfterWindowCancelled", false, Window::cancelled, Proof::valid, true, "X", Outcome::notTrusted},
        HelloCase{"KnownPhoneWithoutWindow", true, Window::none, Proof::none, true, "New Name", Outcome::welcomed},
        HelloCase{"KnownPhoneAfterWindowExpired", true, Window::expired, Proof::valid, true, "New Name", Outcome::welcomed},
        HelloCase{"KnownPhoneWithWrongProof", true, Window::open, Proof::wrong, true, "New Name", Outcome::welcomed},
        HelloCase{"KnownPhoneRepairing", true, Window::open, Proof::valid, true, "New Name", Outcome::pairedAndWelcomed}),
    [](const ::testing::TestParamInfo<HelloCase>& info) { return std::string(info.param.what); });

// A known phone that connects during an open window must not use up the secret, or the phone the
// code was meant for could no longer pair.
TEST_F(PairingTest, KnownPhoneWithoutProofLeavesTheSecretForAnotherPhone) {
  auto known = knownPhone("Known");
  auto code = receiver_->beginPairing({});
  auto first = welcomed(known, "Known");

  PhoneKeys newcomer;
  auto second = connect(newcomer);
  auto reply = second->ask(helloOf(newcomer, "Newcomer", code.s));
  EXPECT_EQ(reply.type, "welcome");
  // Exactly one call, with the newcomer's name, shows that the known phone's hello did not count
  // as a pairing.
  ASSERT_EQ(pairedCalls_.size(), 1u);
  EXPECT_EQ(pairedCalls_.front().name, "Newcomer");
}

TEST_F(PairingTest, TwoPhonesRacingForOneSecretPairOnlyOne) {
  auto code = receiver_->beginPairing({});
  PhoneKeys a, b;
  // Both pass the handshake while the window is open, then prove the same secret.
  auto phoneA = connect(a);
  auto phoneB = connect(b);
  // Both hellos go out before either reply is read, so the two proofs can overlap in the receiver.
  // Asking one after the other would test only a spent secret.
  phoneA->send(helloOf(a, "A", code.s));
  phoneB->send(helloOf(b, "B", code.s));
  auto replyA = phoneA->answer();
  auto replyB = phoneB->answer();

  std::vector<std::string> types{replyA.type, replyB.type};
  // Either phone may win, so the replies are sorted before comparing; "error" comes before
  // "welcome".
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"error", "welcome"}));
  auto& refused = replyA.type == "error" ? replyA : replyB;
  EXPECT_EQ(refused.reason, "notPaired");
  EXPECT_EQ(pairedCalls_.size(), 1u);
  EXPECT_EQ(events_.ofType<Receiver::Paired>().size(), 1u);
}

TEST_F(PairingTest, PairingCodeDescribesThisDesktop) {
  auto code = receiver_->beginPairing({"192.168.1.20:52700", "10.0.0.2:52700"});
  EXPECT_EQ(code.v, 1);
  EXPECT_EQ(code.id, home_.id());
  EXPECT_EQ(code.id, receiver_->homeId());
  EXPECT_EQ(code.name, "Test Desktop");
  EXPECT_EQ(code.key, home_.agreementPublic());
  EXPECT_EQ(code.sk, home_.signingPublic());
  EXPECT_EQ(code.s.size(), 32u);
  // The addresses come back as they were given and in the same order.
  EXPECT_EQ(code.a, (std::vector<std::string>{"192.168.1.20:52700", "10.0.0.2:52700"}));
  EXPECT_NE(receiver_->beginPairing({}).s, code.s);
}

TEST_F(PairingTest, RemovedPhoneMustPairAgain) {
  auto keys = knownPhone("Gone");
  {
    std::lock_guard guard(phonesMutex_);
    // The receiver asks for the list through a callback, so the removal counts for the next
    // connection without a restart. The lock is needed because receiver threads may read the list
    // meanwhile.
    phones_.clear();
  }
  // With no window open, a phone without a record fails in the handshake.
  EXPECT_THROW(connect(keys), LinkError);
  receiver_->beginPairing({});
  auto phone = connect(keys);
  // The open window now lets the phone through the handshake, but its hello carries no proof, so
  // the refusal comes as a reply.
  auto reply = phone->ask(helloOf(keys, "Gone"));
  EXPECT_EQ(reply.type, "error");
  EXPECT_EQ(reply.reason, "notPaired");
}

// ---- the welcome ------------------------------------------------------------------------

struct WelcomeCase {
  const char* what;
  // Empty means that the welcome must have no version field at all, not an empty one.
  std::string version;
  bool laptop;
};

class WelcomeTest : public PairingTest, public ::testing::WithParamInterface<WelcomeCase> {};

TEST_P(WelcomeTest, CarriesNameIdAndOnlyTheFieldsThatApply) {
  // Replaces the receiver that SetUp started, because these fields are set by the configure
  // callback, which runs before start().
  startReceiver(defaultOptions(), [](LinkReceiver& receiver) {
    receiver.version = GetParam().version;
    receiver.laptop = GetParam().laptop;
  });

  auto keys = knownPhone("Phone");
  auto phone = connect(keys);
  auto welcome = phone->ask(helloOf(keys, "Phone"));
  LinkMessage expected = LinkMessage::of("welcome");
  expected.name = "Test Desktop";
  expected.id = home_.id();
  if (!GetParam().version.empty()) expected.version = GetParam().version;
  if (GetParam().laptop) expected.laptop = true;
  // Comparing whole messages also catches a field that should have been left out.
  EXPECT_EQ(welcome, expected);
}

INSTANTIATE_TEST_SUITE_P(Receiver, WelcomeTest,
                         ::testing::Values(WelcomeCase{"Plain", "", false}, WelcomeCase{"VersionAndLaptop", "1.4.2", true}),
                         [](const ::testing::TestParamInfo<WelcomeCase>& info) { return std::string(info.param.what); });

// ---- handshake and first-message failures -------------------------------------------------

TEST_F(PairingTest, HandshakeFailuresAreReportedForAnUnknownPhone) {
  struct Case {
    const char* what;
    std::function<void(RawSocket&)> act;
    std::string expected;  // "" = disconnected("iPhone")
  };
  // A frame starts with its length in four bytes, high byte first: 0x45 is 69, the 5 letters plus
  // 64 filler bytes. The explicit 4 keeps the zero bytes, which would otherwise end the string.
  std::string wrongMagic = std::string("\0\0\0\x45", 4) + "HELLO" + std::string(64, 'k');
  std::string shortGreeting = std::string("\0\0\0\x05", 4) + "QUEN1";
  // The oversized case sends only a length of 0x1000, 4096 bytes, and no body: the refusal must
  // come from the announced size, without waiting for the rest.
  std::vector<Case> cases{
      {"wrong magic", [&](RawSocket& s) { s.write(wrongMagic); }, "iPhone: protocolError(\"not Pomsy\")"},
      {"short greeting", [&](RawSocket& s) { s.write(shortGreeting); }, "iPhone: protocolError(\"not Pomsy\")"},
      {"oversized greeting", [&](RawSocket& s) { s.write(std::string("\0\0\x10\0", 4)); },
       "iPhone: protocolError(\"frame too big\")"},
      {"closed at once", [&](RawSocket& s) { s.close(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log grows across the cases, so the count taken before connecting marks where this case's
    // own event will be.
    std::size_t before = events_.all().size();
    RawSocket socket(port_);
    c.act(socket);
    std::optional<LinkReceiver::Event> got = events_.waitForAt(before);
    ASSERT_TRUE(got);
    if (c.expected.empty()) {
      EXPECT_EQ(*got, LinkReceiver::Event(Receiver::Disconnected{"iPhone"})) << describe(*got);
    } else {
      EXPECT_EQ(*got, LinkReceiver::Event(Receiver::Problem{c.expected})) << describe(*got);
      EXPECT_TRUE(socket.closedWithin(1s));
    }
  }
}

TEST_F(PairingTest, SilentConnectionIsClosedAfterTheHandshakeTimeLimit) {
  auto options = defaultOptions();
  // Much shorter than the harness default of 3.0, which would outlast the 2 s allowed for the
  // close below.
  options.handshakeTimeout = 0.2;
  startReceiver(options);
  RawSocket socket(port_);
  EXPECT_TRUE(socket.closedWithin(2s));
  auto end = events_.waitFor<Receiver::Disconnected>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "iPhone");
  // Running out of time counts as a disconnect, not as a problem.
  EXPECT_TRUE(problems().empty());
}

TEST_F(PairingTest, FirstMessageMustBeHello) {
  struct Case {
    const char* what;
    std::function<void(TestPhone&)> act;
    std::string expected;
  };
  // An error message from the phone is not an unexpected message but a refusal, reported with the
  // phone's own reason.
  std::vector<Case> cases{
      {"another message", [](TestPhone& p) { p.send(LinkMessage::of("check")); },
       "iPhone: protocolError(\"expected hello, got check\")"},
      {"a chunk", [](TestPhone& p) { p.sendChunk("data"); }, "iPhone: protocolError(\"expected hello\")"},
      {"an error", [](TestPhone& p) {
         LinkMessage m = LinkMessage::of("error");
         m.reason = "busy";
         p.send(m);
       }, "iPhone: refused(\"busy\")"},
      {"nothing: the phone goes away", [](TestPhone& p) { p.close(); }, ""},
  };
  // A known phone passes the handshake without a window. The events still say "iPhone" and not the
  // stored "Phone", as the name is not used before a hello is accepted.
  auto keys = knownPhone("Phone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = events_.all().size();
    auto phone = connect(keys);
    c.act(*phone);
    std::optional<LinkReceiver::Event> got = events_.waitForAt(before);
    ASSERT_TRUE(got);
    if (c.expected.empty()) {
      EXPECT_EQ(*got, LinkReceiver::Event(Receiver::Disconnected{"iPhone"})) << describe(*got);
    } else {
      EXPECT_EQ(*got, LinkReceiver::Event(Receiver::Problem{c.expected})) << describe(*got);
      // Nothing is sent; the connection is closed.
      EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
    }
  }
}

TEST_F(PairingTest, WrongDesktopKeyIsNotTrusted) {
  // A phone that holds another desktop's key: the first sealed frame does not open.
  auto keys = knownPhone("Phone");
  auto link = runtime_.run(
      [](std::uint16_t port, LinkIdentity identity) -> asio::awaitable<std::shared_ptr<SecureLink>> {
        auto wire = co_await LinkConnection::connect({asio::ip::make_address("127.0.0.1"), port}, 5.0);
        // A key pair made on the spot stands in for the other desktop. The phone's side finishes
        // connecting regardless; the mismatch shows only when the receiver tries to open what it
        // sent.
        co_return co_await SecureLink::connect(wire, identity, LinkIdentity::generate().agreementPublic());
      }(port_, keys.identity));
  // Built by hand because connect() of the fixture uses the key of home_.
  TestPhone phone(runtime_, link);
  phone.send(helloOf(keys, "Phone"));
  auto problem = events_.waitFor<Receiver::Problem>();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->text, "iPhone: notTrusted");
}

}  // namespace
}  // namespace quen::test

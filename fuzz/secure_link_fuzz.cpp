// The desktop's receive path fed by a hostile phone. For each input a real handshake runs over a
// loopback connection (SecureLink::accept on the desktop side, a hand-made phone on the other),
// then the phone sends what the input describes and the desktop receives until the link fails.
//
// Input: first byte = mode.
//   mode bit 0 clear: the rest is a list of plaintexts, each a big-endian 16-bit length and that
//                     many bytes (a short tail counts as one last plaintext); each is sealed with
//                     the phone's session and sent as one frame. Reaches message decoding.
//   mode bit 0 set:   the rest goes onto the wire unchanged (frame headers, bodies that fail to
//                     open, frames too big).
//   mode bit 1:       the desktop receives with receive("offer") instead of receive().
// Any failure other than a LinkError is a bug and aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "link/secure_link.hpp"

namespace {

using namespace quen;

struct Fixture {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  LinkIdentity home = LinkIdentity::generate();
  LinkIdentity phone = LinkIdentity::generate();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Bytes framed(ByteView payload) {
  Bytes out(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// The phone: greeting, answer, then the input's frames, then it stops sending.
asio::awaitable<void> phoneSide(asio::ip::tcp::socket& socket, ByteView input) {
  Fixture& f = fixture();
  auto ephemeral = X25519PrivateKey::generate();
  Bytes greeting = toBytes("QUEN1");
  const Bytes& phoneKey = f.phone.agreement.publicKey();
  greeting.insert(greeting.end(), phoneKey.begin(), phoneKey.end());
  greeting.insert(greeting.end(), ephemeral.publicKey().begin(), ephemeral.publicKey().end());
  co_await asio::async_write(socket, asio::buffer(framed(greeting)), asio::use_awaitable);
  Bytes answer(4 + 32);
  co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
  auto session =
      LinkSession::derive(f.phone.agreement, ephemeral, f.home.agreementPublic(), ByteView(answer).subspan(4), true);

  std::uint8_t mode = input.empty() ? 0 : input[0];
  ByteView rest = input.empty() ? input : input.subspan(1);
  Bytes wire;
  if (mode & 1) {
    wire.assign(rest.begin(), rest.end());
  } else {
    while (!rest.empty()) {
      std::size_t n = rest.size() >= 2 ? (std::size_t(rest[0]) << 8 | rest[1]) : rest.size();
      ByteView body = rest.size() >= 2 ? rest.subspan(2) : rest;
      n = std::min(n, body.size());
      Bytes sealed = session.seal(body.first(n));
      Bytes frame = framed(sealed);
      wire.insert(wire.end(), frame.begin(), frame.end());
      rest = body.subspan(n);
    }
  }
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> deskSide(std::shared_ptr<LinkConnection> wire, bool expectOffer) {
  Fixture& f = fixture();
  try {
    auto link = co_await SecureLink::accept(wire, f.home, [](ByteView) { return true; });
    for (;;) {
      if (expectOffer) {
        co_await link->receive("offer");
      } else {
        co_await link->receive();
      }
    }
  } catch (const LinkError& e) {
    // every way a hostile peer can end the link
#ifdef POMSY_FUZZ_TRACE
    std::fprintf(stderr, "%s\n", e.what());
#endif
  }
  wire->cancel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  ByteView input(data, size);
  asio::ip::tcp::socket phone(f.io);
  phone.connect(f.acceptor.local_endpoint());
  auto wire = LinkConnection::create(f.acceptor.accept(), 5.0);

  bool expectOffer = size > 0 && (data[0] & 2);
  auto desk = asio::co_spawn(f.io, deskSide(wire, expectOffer), asio::use_future);
  auto sender = asio::co_spawn(f.io, phoneSide(phone, input), asio::use_future);
  f.io.restart();
  f.io.run();
  try {
    desk.get();
  } catch (...) {
    std::abort();  // the desktop failed with something other than a LinkError
  }
  try {
    sender.get();
  } catch (const std::system_error&) {
    // the phone's socket failed after the desktop dropped the link
  }
  return 0;
}

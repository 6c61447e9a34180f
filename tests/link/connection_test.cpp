#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "link/connection.hpp"
#include "link/frame_budget.hpp"
#include "link/link_error.hpp"
#include "loopback.hpp"

namespace quen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes framed(ByteView payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out(4 + payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One LinkConnection on the accepted end of a loopback connection; the test plays the peer
// on the other end with plain socket calls.
class Connection : public ::testing::Test {
 protected:
  asio::io_context io;
  test::SocketPair sockets = test::loopbackPair(io);
  asio::ip::tcp::socket& peer = sockets.connecting;
  std::shared_ptr<LinkConnection> link = LinkConnection::create(std::move(sockets.accepted), 1.0);

  void peerWrite(const Bytes& bytes) { asio::write(peer, asio::buffer(bytes)); }
  Bytes peerRead(std::size_t n) {
    Bytes out(n);
    asio::read(peer, asio::buffer(out));
    return out;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  // The LinkError the task fails with.
  template <class T>
  LinkError failure(asio::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const LinkError& e) {
      return e;
    }
    ADD_FAILURE() << "the operation succeeded";
    return LinkError::timedOut();
  }
};

TEST_F(Connection, AnEmptyFrameIsFourZeroBytesAndTheNextFrameFollowsAtOnce) {
  peerWrite(framed({}) + framed(asBytes("hi")));
  EXPECT_EQ(run(link->receiveFrame(128)), Bytes{});
  EXPECT_EQ(run(link->receiveFrame(128)), toBytes("hi"));
}

TEST_F(Connection, TwoFramesInOnePacketAreReadSeparately) {
  peerWrite(framed(asBytes("first")) + framed(asBytes("second")) + toBytes("tail"));
  EXPECT_EQ(run(link->receiveFrame(128)), toBytes("first"));
  EXPECT_EQ(run(link->receiveFrame(128)), toBytes("second"));
  // Nothing beyond the frames was consumed.
  EXPECT_EQ(run(link->exactly(4)), toBytes("tail"));
}

TEST_F(Connection, APayloadArrivingOneByteAtATimeIsAssembled) {
  Bytes wire = framed(asBytes("drip-fed payload"));
  auto writer = [&]() -> asio::awaitable<void> {
    for (auto b : wire) {
      co_await asio::async_write(peer, asio::buffer(&b, 1), asio::use_awaitable);
      co_await pause(1ms);
    }
  };
  auto written = test::spawn(io, writer());
  auto received = test::spawn(io, link->receiveFrame(128));
  test::drive(io, 3s, written, received);
  EXPECT_EQ(received.get(), toBytes("drip-fed payload"));
}

TEST(ConnectionLimit, AFrameOfTheLimitIsAcceptedOneByteMoreIsTooBig) {
  struct Case {
    std::size_t payload;
    std::size_t limit;
    bool accepted;
  };
  for (auto c : {Case{5, 5, true}, Case{6, 5, false}, Case{128, 128, true}, Case{129, 128, false}, Case{0, 0, true}}) {
    SCOPED_TRACE(c.payload);
    asio::io_context io;
    auto sockets = test::loopbackPair(io);
    auto link = LinkConnection::create(std::move(sockets.accepted), 1.0);
    asio::write(sockets.connecting, asio::buffer(framed(Bytes(c.payload, 7))));
    if (c.accepted) {
      EXPECT_EQ(test::run(io, link->receiveFrame(c.limit)), Bytes(c.payload, 7));
    } else {
      try {
        test::run(io, link->receiveFrame(c.limit));
        ADD_FAILURE() << "accepted";
      } catch (const LinkError& e) {
        EXPECT_EQ(e, LinkError::protocolError("frame too big"));
        EXPECT_EQ(e.text(), "protocolError(\"frame too big\")");
      }
    }
  }
}

TEST(ConnectionEnd, ThePeerClosingBeforeTheFrameIsCompleteFailsWithClosed) {
  const Bytes partials[] = {{}, {0, 0}, {0, 0, 0, 5, 'a', 'b'}};
  for (const auto& partial : partials) {
    SCOPED_TRACE(partial.size());
    asio::io_context io;
    auto sockets = test::loopbackPair(io);
    auto link = LinkConnection::create(std::move(sockets.accepted), 1.0);
    if (!partial.empty()) asio::write(sockets.connecting, asio::buffer(partial));
    sockets.connecting.close();
    try {
      test::run(io, link->receiveFrame(128));
      ADD_FAILURE() << "received";
    } catch (const LinkError& e) {
      EXPECT_EQ(e, LinkError::closed());
    }
  }
}

TEST_F(Connection, TheWatchdogCancelsASilentReadAndTheConnectionStaysClosed) {
  link->timeout = 0.1;
  auto start = Clock::now();
  EXPECT_EQ(failure(link->receiveFrame(128)), LinkError::closed());
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 900ms);
  EXPECT_TRUE(link->isCancelled());
  EXPECT_EQ(failure(link->send(asBytes("late"))), LinkError::closed());
  // The peer sees the end of the stream.
  std::uint8_t byte;
  std::error_code ec;
  EXPECT_EQ(peer.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec);
}

TEST_F(Connection, TheTimeoutIsReadWhenAnOperationStarts) {
  link->timeout = 0.8;
  auto writer = [&]() -> asio::awaitable<void> {
    co_await pause(50ms);
    link->timeout = 0.05;  // lowered while a read is waiting: that read keeps its 0.8 s
    co_await pause(200ms);
    co_await asio::async_write(peer, asio::buffer(framed(asBytes("later"))), asio::use_awaitable);
  };
  auto written = test::spawn(io, writer());
  auto received = test::spawn(io, link->receiveFrame(128));
  test::drive(io, 3s, written, received);
  EXPECT_EQ(received.get(), toBytes("later"));
  // The next read runs under the new limit.
  auto start = Clock::now();
  EXPECT_EQ(failure(link->receiveFrame(128)), LinkError::closed());
  EXPECT_LT(Clock::now() - start, 500ms);
}

// The reads share one timer that is set again only when it goes off: frames that each come in
// time keep the connection open for many time limits in a row, and a peer that then stops in the
// middle of a frame is still cut off, by a timer first set for an earlier read. Both for a reader
// running on the connection's strand (the desktop's conversation reads in place) and for one
// running elsewhere.
TEST(ConnectionDeadline, FramesInTimeKeepTheConnectionAndAStopMidFrameIsCutOff) {
  for (bool onStrand : {true, false}) {
    SCOPED_TRACE(onStrand ? "reading on the strand" : "reading from elsewhere");
    asio::io_context io;
    auto sockets = test::loopbackPair(io);
    auto link = LinkConnection::create(std::move(sockets.accepted), 1.0);
    auto& peer = sockets.connecting;
    constexpr int frames = 6;  // 6 x 300 ms: nearly twice the limit, each frame well within it
    const Bytes half = Bytes{0, 0, 1, 0} + toBytes("half");  // 4 of 256 bytes
    auto writer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < frames; ++i) {
        co_await pause(300ms);
        Bytes frame = framed(Bytes(100, static_cast<std::uint8_t>(i)));
        co_await asio::async_write(peer, asio::buffer(frame), asio::use_awaitable);
      }
      co_await asio::async_write(peer, asio::buffer(half), asio::use_awaitable);
      // The peer stays connected and silent.
    };
    std::atomic<int> read{0};
    auto reader = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < frames; ++i) {
        Bytes frame = co_await link->receiveFrame(128);
        if (frame == Bytes(100, static_cast<std::uint8_t>(i))) ++read;
      }
      co_await link->receiveFrame(1024);  // cut off
    };
    auto written = test::spawn(io, writer());
    auto received = onStrand ? asio::co_spawn(link->strand(), reader(), asio::use_future)
                             : test::spawn(io, reader());
    test::drive(io, 20s, written, received);
    EXPECT_EQ(read, frames);
    try {
      received.get();
      ADD_FAILURE() << "the stopped frame was read";
    } catch (const LinkError& e) {
      EXPECT_EQ(e, LinkError::closed());
    }
    EXPECT_TRUE(link->isCancelled());
  }
}

TEST_F(Connection, ASendThatCannotFinishInTimeFailsWithClosed) {
  link->timeout = 0.2;
  // The peer never reads: 32 MiB cannot fit in the loopback buffers.
  LinkFrame big(32u * 1024 * 1024);
  EXPECT_EQ(failure(link->send(std::move(big))), LinkError::closed());
}

TEST_F(Connection, CancelFailsPendingAndLaterOperations) {
  auto received = test::spawn(io, link->receiveFrame(128));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    link->cancel();
  });
  try {
    test::drive(io, 2s, received);
    received.get();
    ADD_FAILURE() << "received";
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::closed());
  }
  canceller.join();
  link->cancel();  // again: harmless
  EXPECT_EQ(failure(link->send(asBytes("x"))), LinkError::closed());
  EXPECT_EQ(failure(link->receiveFrame(128)), LinkError::closed());
  EXPECT_EQ(failure(link->exactly(1)), LinkError::closed());
  // A count below one never touches the connection.
  EXPECT_EQ(run(link->exactly(0)), Bytes{});
  EXPECT_EQ(run(link->exactly(-3)), Bytes{});
}

TEST_F(Connection, SendWritesTheBigEndianLengthThenThePayload) {
  run(link->send(asBytes("abc")));
  run(link->send(ByteView{}));
  Bytes big(0x010203, 0x5a);
  run(link->send(big));
  EXPECT_EQ(peerRead(7), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(peerRead(4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(peerRead(4), (Bytes{0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(peerRead(big.size()), big);
}

TEST_F(Connection, FramesAreWrittenInTheOrderTheyWereSent) {
  // Queued without waiting, of very different sizes: a small frame never overtakes a big one.
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) {
    Bytes payload(i % 2 ? 5 : 300000, static_cast<std::uint8_t>(i));
    done.push_back(test::spawn(io, link->send(payload)));
  }
  auto reader = std::async(std::launch::async, [&] {
    std::vector<Bytes> frames;
    for (int i = 0; i < 20; ++i) {
      Bytes header = peerRead(4);
      std::size_t n = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
      frames.push_back(peerRead(n));
    }
    return frames;
  });
  for (auto& f : done) test::drive(io, 3s, f);
  auto frames = reader.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(frames[i], Bytes(i % 2 ? 5 : 300000, static_cast<std::uint8_t>(i))) << i;
}

TEST(ConnectionThreads, SendsFromManyThreadsNeverInterleave) {
  test::ThreadPool pool(4);
  auto sockets = test::loopbackPair(pool.io);
  auto link = LinkConnection::create(std::move(sockets.accepted), 2.0);
  constexpr int threads = 4, perThread = 50, size = 20000;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      std::vector<std::future<void>> done;
      for (int i = 0; i < perThread; ++i) {
        Bytes payload(size, static_cast<std::uint8_t>(t));
        payload[0] = static_cast<std::uint8_t>(i);
        done.push_back(asio::co_spawn(pool.io, link->send(payload), asio::use_future));
      }
      for (auto& f : done) {
        if (f.wait_for(3s) != std::future_status::ready) ++failures;
        else f.get();
      }
    });
  }
  int next[threads] = {};
  for (int n = 0; n < threads * perThread; ++n) {
    Bytes header(4), payload;
    asio::read(sockets.connecting, asio::buffer(header));
    ASSERT_EQ(header, (Bytes{0, 0, 0x4e, 0x20}));
    payload.resize(size);
    asio::read(sockets.connecting, asio::buffer(payload));
    int t = payload[1];
    ASSERT_LT(t, threads);
    EXPECT_EQ(payload[0], next[t]++);  // each thread's frames in its order
    EXPECT_EQ(std::count(payload.begin() + 1, payload.end(), t), size - 1);  // not interleaved
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Connection, ExactlyReadsOnlyWhatItIsAskedFor) {
  peerWrite(toBytes("abcdef"));
  EXPECT_EQ(run(link->exactly(3)), toBytes("abc"));
  EXPECT_EQ(run(link->exactly(3)), toBytes("def"));
}

// The reader waits for the rest of a frame in one go (the socket wakes it only when that much is
// there); frames that arrive in odd pieces with pauses, small frames right after large ones, and
// frames larger than what it waits for at once must all still come out whole and in order, and a
// peer that leaves in the middle of a large frame must not leave the read hanging.
TEST_F(Connection, FramesInOddPiecesWithPausesComeOutWholeAndAnEndMidFrameIsSeenAtOnce) {
  link->timeout = 60;  // a read left hanging fails the test's own deadline, not the watchdog
  auto patterned = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 12));
    return b;
  };
  const std::vector<Bytes> payloads = {patterned(LinkBuffer::pooledCapacity, 1), toBytes("ok!"),
                                       patterned(3 * 1024 * 1024 + 7, 2), {}, patterned(1024 * 1024 + 17, 3)};
  Bytes wire;
  for (const auto& p : payloads) wire = wire + framed(p);
  Bytes cut = framed(patterned(2 * 1024 * 1024, 4));
  cut.resize(1024 * 1024 + 3);  // a header and half of its payload, then the peer leaves
  auto writer = [&]() -> asio::awaitable<void> {
    const std::size_t pieces[] = {1, 3, 4093, 65537, 2, 300001, 7};
    std::size_t at = 0;
    for (int i = 0; at < wire.size(); ++i) {
      std::size_t n = std::min(pieces[i % std::size(pieces)], wire.size() - at);
      co_await asio::async_write(peer, asio::buffer(wire.data() + at, n), asio::use_awaitable);
      at += n;
      if (i % 5 == 0) co_await pause(2ms);
    }
    co_await asio::async_write(peer, asio::buffer(cut), asio::use_awaitable);
    co_await pause(20ms);
    peer.close();
  };
  auto reader = [&]() -> asio::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < payloads.size(); ++i)
      got.push_back((co_await link->receiveFrameBuffer(LinkConnection::frameLimit)).toBytes());
    co_return got;
  };
  auto written = test::spawn(io, writer());
  auto received = test::spawn(io, reader());
  test::drive(io, 10s, written, received);
  auto got = received.get();
  ASSERT_EQ(got.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_TRUE(got[i] == payloads[i]) << "frame " << i;
  EXPECT_EQ(failure(link->receiveFrame(LinkConnection::frameLimit)), LinkError::closed());
}

TEST_F(Connection, KnowsThePeersAddress) {
  EXPECT_EQ(link->remoteAddress(), "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
}

// ---- the frame budget -----------------------------------------------------------------------

// Connections sharing a budget with room for one large frame (small ones need none).
TEST(ConnectionBudget, LargeFramesWaitForRoomInTurnSmallOnesNever) {
  asio::io_context io;
  auto budget = FrameBudget::create(1000, 100);
  std::vector<test::SocketPair> pairs;
  std::vector<std::shared_ptr<LinkConnection>> links;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(test::loopbackPair(io));
    links.push_back(LinkConnection::create(std::move(pairs.back().accepted), 5.0));
    links.back()->useBudget(budget);
  }
  auto write = [&](int i, std::size_t size) { asio::write(pairs[i].connecting, asio::buffer(framed(Bytes(size, 1)))); };
  auto waiting = [&](auto& future) {
    io.run_for(50ms);
    return future.wait_for(0s) != std::future_status::ready;
  };
  const std::size_t limit = 4096;

  write(0, 800);
  std::optional<LinkBuffer> first = test::run(io, links[0]->receiveFrameBuffer(limit));
  EXPECT_EQ(budget->held(), 800u);

  write(1, 800);
  auto second = test::spawn(io, links[1]->receiveFrameBuffer(limit));
  EXPECT_TRUE(waiting(second));
  write(2, 100);  // a small frame while the budget is full
  EXPECT_EQ(test::run(io, links[2]->receiveFrameBuffer(limit)).size(), 100u);
  write(3, 1500);  // larger than the whole budget: queued behind the second
  auto third = test::spawn(io, links[3]->receiveFrameBuffer(limit));
  EXPECT_TRUE(waiting(third));

  first.reset();  // its room comes back: the second frame is read, the third still waits
  test::drive(io, 3s, second);
  EXPECT_EQ(second.get().size(), 800u);  // the buffer is a temporary: its room is back at once
  test::drive(io, 3s, third);
  LinkBuffer big = third.get();
  EXPECT_EQ(big.size(), 1500u);
  EXPECT_EQ(budget->held(), 1000u);  // counted as the whole budget

  // A connection closed while it waits for room fails as closed and leaves the queue.
  write(1, 900);
  auto closed = test::spawn(io, links[1]->receiveFrameBuffer(limit));
  EXPECT_TRUE(waiting(closed));
  links[1]->cancel();
  test::drive(io, 3s, closed);
  EXPECT_THROW(closed.get(), LinkError);
  big = LinkBuffer();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(ConnectionConnect, OpensAConnectionOrFailsWithClosed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto endpoint = acceptor.local_endpoint();
  auto connected = test::run(io, LinkConnection::connect(endpoint, 1.0));
  auto accepted = acceptor.accept();
  test::run(io, connected->send(asBytes("hi")));
  Bytes got(6);
  asio::read(accepted, asio::buffer(got));
  EXPECT_EQ(got, (Bytes{0, 0, 0, 2, 'h', 'i'}));

  acceptor.close();
  try {
    test::run(io, LinkConnection::connect(endpoint, 1.0));
    ADD_FAILURE() << "connected to a closed port";
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::closed());
  }
}

}  // namespace
}  // namespace quen

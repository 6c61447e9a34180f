// Speed of the link's data path: sealing and opening 1 MiB chunks, 1 GiB sent as sealed
// chunks between two secure links over loopback, and raw AES-256-GCM over the same buffers
// as the yardstick. Counters also show the allocations each chunk costs.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "link/secure_link.hpp"

// ---- allocation counting -------------------------------------------------------------------

namespace {
// Both counters cover the whole program and only grow, so a benchmark reads its own share as a
// difference between two moments. Relaxed updates are enough, as only the totals matter and no
// other data is ordered by them.
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> bigAllocations{0};  // 64 KiB or more: buffers, not bookkeeping
constexpr std::size_t big = 64 * 1024;

// A request is counted before it is tried. Size 0 becomes 1 because malloc may return null for 0,
// which would be mistaken for running out of memory.
void* counted(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A big request raises both counters, so a 1 MiB buffer adds one to each.
  if (size >= big) bigAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Replacing the global operators counts what libraries allocate through new as well, on every
// thread; direct calls to malloc go uncounted.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// Blocks from counted come from malloc, so each form of delete must hand them to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quen;

constexpr std::size_t chunkSize = 1024 * 1024;

// The two sessions hold the same pair of keys in swapped order, which lets sessionB open what
// sessionA seals.
LinkSession sessionA() { return LinkSession(Bytes(32, 1), Bytes(32, 2)); }
LinkSession sessionB() { return LinkSession(Bytes(32, 2), Bytes(32, 1)); }

// Takes its starting values when constructed, so create it after the setup whose allocations
// should not count.
struct AllocationMeter {
  std::uint64_t all = allocations.load(), large = bigAllocations.load();
  void report(benchmark::State& state, std::uint64_t chunks) const {
    state.counters["allocs/chunk"] = double(allocations.load() - all) / double(chunks);
    state.counters["bigAllocs/chunk"] = double(bigAllocations.load() - large) / double(chunks);
  }
};

// The key is set once outside the loop; each pass changes only the nonce, so the key setup is not
// measured.
void rawAesGcm(benchmark::State& state) {
  Bytes key(32, 1), buffer(chunkSize + 16, 0x5a);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = LinkSession::nonce(counter++);
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, buffer.data(), &n, buffer.data(), int(chunkSize));
    // GCM writes no further bytes here; the 16-byte tag is fetched separately into the room behind
    // the chunk.
    EVP_EncryptFinal_ex(ctx, buffer.data() + chunkSize, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buffer.data() + chunkSize);
    benchmark::DoNotOptimize(buffer.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(std::int64_t(state.iterations() * chunkSize));
}
BENCHMARK(rawAesGcm)->Name("raw AES-256-GCM encrypt 1 MiB")->Unit(benchmark::kMicrosecond);

void sealInPlace(benchmark::State& state) {
  auto session = sessionA();
  Bytes buffer(1 + chunkSize + 16, 0x5a);
  AllocationMeter meter;
  for (auto _ : state) {
    session.sealInPlace(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  meter.report(state, state.iterations());
  state.SetBytesProcessed(std::int64_t(state.iterations() * chunkSize));
}
BENCHMARK(sealInPlace)->Name("seal 1 MiB chunk in place")->Unit(benchmark::kMicrosecond);

// Opening works in place, so each pass needs a newly sealed frame. The timer pauses for the copy
// and the sealing, but the meter still counts allocations made there.
void openInPlace(benchmark::State& state) {
  auto sender = sessionA();
  auto receiver = sessionB();
  Bytes buffer(1 + chunkSize + 16, 0x5a), frame(buffer.size());
  AllocationMeter meter;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(frame.data(), buffer.data(), 1 + chunkSize);
    sender.sealInPlace(frame);
    state.ResumeTiming();
    benchmark::DoNotOptimize(receiver.openInPlace(frame).data());
  }
  meter.report(state, state.iterations());
  state.SetBytesProcessed(std::int64_t(state.iterations() * chunkSize));
}
BENCHMARK(openInPlace)->Name("open 1 MiB chunk in place")->Unit(benchmark::kMicrosecond);

// 1 GiB as 1024 sealed 1 MiB chunks from a phone-side link to a desktop-side link over
// 127.0.0.1, the io_context served by two threads. The sender fills each chunk in place (as
// when reading a file straight into the frame); the receiver reads the chunk where it lies.
void loopbackTransfer(benchmark::State& state) {
  constexpr int chunks = 1024;
  const int threadCount = int(state.range(0));
  const int window = int(state.range(1));
  asio::io_context io;
  // Keeps run() from returning while no work is queued yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) threads.emplace_back([&] { io.run(); });

  // Port 0 lets the system pick a free port. The connect can finish before accept is called
  // because the listening socket queues it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket connecting(io);
  connecting.connect(acceptor.local_endpoint());
  auto deskWire = LinkConnection::create(acceptor.accept(), 10.0);
  auto phoneWire = LinkConnection::create(std::move(connecting), 10.0);
  auto home = LinkIdentity::generate(), phone = LinkIdentity::generate();
  // Both ends are started before either is waited for, since a handshake needs its peer. The
  // blocking get() calls rely on the threads already running io.
  auto deskFuture = asio::co_spawn(io, SecureLink::accept(deskWire, home, [](ByteView) { return true; }), asio::use_future);
  auto phoneFuture = asio::co_spawn(io, SecureLink::connect(phoneWire, phone, home.agreementPublic()), asio::use_future);
  auto desk = deskFuture.get();
  auto phoneLink = phoneFuture.get();

  Bytes source(chunkSize);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::uint8_t(i * 31);

  AllocationMeter meter;
  for (auto _ : state) {
    // Up to `window` chunks queued: the next chunk is sealed while the previous one is written.
    auto sender = [&]() -> asio::awaitable<void> {
      std::deque<asio::awaitable<void>> inFlight;
      for (int i = 0; i < chunks; ++i) {
        SecureLink::ChunkBuffer chunk(chunkSize);
        std::memcpy(chunk.data().data(), source.data(), chunkSize);
        inFlight.push_back(phoneLink->sendChunk(std::move(chunk)));
        // With a window of 1 each chunk is awaited before the next is built; with 4, the fourth
        // push awaits the oldest and leaves three.
        if (int(inFlight.size()) >= window) {
          co_await std::move(inFlight.front());
          inFlight.pop_front();
        }
      }
      // Up to window - 1 sends are still waiting here.
      for (auto& pending : inFlight) co_await std::move(pending);
    };
    auto receiver = [&]() -> asio::awaitable<std::size_t> {
      std::size_t total = 0;
      for (int i = 0; i < chunks; ++i) {
        auto in = co_await desk->receive();
        // A message of another kind makes std::get throw, which surfaces at received.get().
        total += std::get<SecureLink::Chunk>(in).size();
      }
      co_return total;
    };
    // The coroutines use the lambdas' captures, so both must finish before this pass ends.
    auto received = asio::co_spawn(io, receiver(), asio::use_future);
    auto sent = asio::co_spawn(io, sender(), asio::use_future);
    sent.get();
    // The expected total is 1024 * 1048576 = 1073741824 bytes.
    if (received.get() != chunks * chunkSize) state.SkipWithError("lost data");
  }
  meter.report(state, state.iterations() * chunks);
  state.SetBytesProcessed(std::int64_t(state.iterations() * chunks * chunkSize));

  // The threads must leave run() and be joined before io and the links are destroyed; stop() ends
  // run() even if handlers are still pending.
  work.reset();
  deskWire->cancel();
  phoneWire->cancel();
  io.stop();
  for (auto& t : threads) t.join();
}
// Wall-clock time is used because the work happens on the io threads while the benchmark's own
// thread mostly waits.
BENCHMARK(loopbackTransfer)
    ->Name("1 GiB as sealed 1 MiB chunks over loopback")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->ArgNames({"threads", "window"})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Args({4, 1})
    ->Args({4, 2})
    ->Args({4, 4});

}  // namespace

BENCHMARK_MAIN();

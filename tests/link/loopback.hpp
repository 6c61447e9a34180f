#pragma once
// Helpers of the link tests: connected loopback sockets and a way to run coroutines to their
// end with a deadline, so a hanging operation fails the test instead of blocking it.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "link/bytes.hpp"

namespace quen::test {

inline Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Two ends of one TCP connection on 127.0.0.1.
struct SocketPair {
  asio::ip::tcp::socket accepted;
  asio::ip::tcp::socket connecting;
};

inline SocketPair loopbackPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket connecting(io);
  connecting.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  return {std::move(accepted), std::move(connecting)};
}

template <class T>
std::future<T> spawn(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future);
}

// Drives `io` on this thread until every future is ready; throws when that takes longer than
// `limit` (the tests' operations finish in milliseconds).
template <class... F>
void drive(asio::io_context& io, std::chrono::milliseconds limit, F&... futures) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto ready = [&] {
    return ((futures.wait_for(std::chrono::seconds(0)) == std::future_status::ready) && ...);
  };
  while (!ready()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw std::runtime_error("the test's coroutines did not finish in time");
    if (io.stopped()) io.restart();
    // With no work left the result may still be on its way from another thread.
    if (io.run_one_for(deadline - now) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs one coroutine to its end and returns its result (or rethrows its exception).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto future = spawn(io, std::move(task));
  drive(io, limit, future);
  return future.get();
}

// An io_context served by several threads, as the desktop runs it.
class ThreadPool {
 public:
  explicit ThreadPool(int threads) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~ThreadPool() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quen::test

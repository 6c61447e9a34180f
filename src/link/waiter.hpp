#pragma once
// A coroutine suspended until another thread says it may go on: its type-erased completion
// handler, and the work it keeps alive on its executor until it is resumed.
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace quen {

struct Waiter {
  virtual ~Waiter() = default;
  // Posts the handler to its own executor; called once.
  virtual void resume() = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
  WaiterFor(Handler h, asio::any_io_executor fallback)
      : handler(std::move(h)),
        executor(asio::prefer(asio::get_associated_executor(handler, fallback),
                              asio::execution::outstanding_work.tracked)) {}
  void resume() override {
    auto ex = std::move(executor);
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
  Handler handler;
  asio::any_io_executor executor;
};

}  // namespace quen

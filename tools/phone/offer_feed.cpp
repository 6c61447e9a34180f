// A run of offers: the order files are handed out in, the feed that reads them ahead, and a run
// over several conversations at once.
#include "phone/offer_feed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "link/link_error.hpp"

namespace quen::phone {

std::vector<std::size_t> handOutOrder(std::span<const std::int64_t> sizes, unsigned connections) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (connections <= 1) return order;
  // From the last big file to the first: one with too few bytes of small files after it moves
  // forward just far enough (or to the front). Small files keep their order, so a big file that
  // has enough of them after it keeps it too; big files earlier on keep their turn, and with it
  // their fingerprint read ahead while the files before them are sent.
  // A big file moves once at most: one moved to the front without enough after it stays there
  // when another one goes before it.
  std::int64_t smallAfter = 0;  // the bytes of the small files after `turn`
  std::vector<bool> moved(sizes.size(), false);
  for (std::size_t turn = order.size(); turn-- > 0;) {
    const std::size_t item = order[turn];
    if (sizes[item] < bigFileBytes) {
      smallAfter += sizes[item];
      continue;
    }
    if (moved[item]) continue;
    const std::int64_t wanted = static_cast<std::int64_t>(connections - 1) * sizes[item];
    std::size_t to = turn;
    for (std::int64_t after = smallAfter; to > 0 && after < wanted;)
      if (const std::int64_t size = sizes[order[--to]]; size < bigFileBytes) after += size;
    if (to == turn) continue;
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(turn));
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(to), item);
    moved[item] = true;
    ++turn;  // the file that came before it has this turn now, and is looked at next
  }
  return order;
}

OfferFeed::OfferFeed(std::span<const OfferItem> items, unsigned threads, std::vector<std::size_t> order)
    : impl_(std::make_unique<Impl>(items, std::move(order))) {
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(items.size(), 1))));
  for (unsigned t = 0; t < threads; ++t) impl_->threads.emplace_back([impl = impl_.get()] { impl->read(); });
}

void OfferFeed::close() {
  std::lock_guard hold(impl_->lock);
  impl_->closed = true;
}

OfferFeed::~OfferFeed() {
  {
    std::lock_guard hold(impl_->lock);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  for (auto& t : impl_->threads) t.join();
}

OfferRun offerOverConnections(const PhoneState& state, std::span<const OfferItem> items, unsigned connections,
                              const ConnectOptions& options, const PhoneClient::OfferDone& done) {
  connections = std::max(1u, std::min<unsigned>(connections, static_cast<unsigned>(std::max<std::size_t>(items.size(), 1))));
  // The feed reads ahead while the conversations are being opened; one reading thread more than
  // there are conversations, as far as the processors go. A file whose size cannot be taken here
  // counts as small (its offer tells what is wrong with it).
  std::vector<std::int64_t> sizes(items.size(), 0);
  if (connections > 1) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      struct stat st {};
      if (::stat(items[i].file.c_str(), &st) == 0) sizes[i] = static_cast<std::int64_t>(st.st_size);
    }
  }
  const unsigned processors = std::max(2u, std::thread::hardware_concurrency());
  OfferFeed feed(items, std::min(connections + 1, processors), handOutOrder(sizes, connections));

  // Every conversation is opened at once (each waits for its own handshake); the first failure
  // is thrown once all have been tried, and the others are closed.
  std::vector<std::unique_ptr<PhoneClient>> clients(connections);
  {
    std::vector<std::exception_ptr> failures(connections);
    auto open = [&](unsigned c) {
      try {
        clients[c] = PhoneClient::connect(state, options);
      } catch (...) {
        failures[c] = std::current_exception();
      }
    };
    std::vector<std::thread> openers;
    for (unsigned c = 1; c < connections; ++c) openers.emplace_back(open, c);
    open(0);
    for (auto& t : openers) t.join();
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
  }
  std::mutex lock;  // guards run and the calls of done
  OfferRun run;
  auto report = [&](std::size_t i, const OfferResult* result, std::exception_ptr failure) {
    std::lock_guard guard(lock);
    ++run.attempted;
    if (!done) return;
    try {
      done(i, result, failure);
    } catch (...) {
      feed.close();  // before any other conversation hears of its file and takes another
      throw;
    }
  };
  std::exception_ptr doneFailed;  // the first thing `done` threw (guarded by lock)
  auto converse = [&](PhoneClient& client) {
    std::exception_ptr last;
    try {
      client.offerFrom(feed, [&](std::size_t i, const OfferResult* result, std::exception_ptr failure) {
        if (failure) last = failure;
        report(i, result, failure);
      });
    } catch (...) {
      // Thrown by `done` (a conversation's own failures are reported through it): the caller
      // hears of it once every conversation has ended.
      std::lock_guard guard(lock);
      if (!doneFailed) doneFailed = std::current_exception();
    }
    if (!client.isOpen()) {
      std::lock_guard guard(lock);
      if (!run.lost) run.lost = last ? last : std::make_exception_ptr(LinkError::closed());
    }
    try {
      if (client.isOpen()) client.bye();
    } catch (const std::exception&) {
      // The files are done; the desktop ends the conversation when the connection goes away.
    }
  };
  std::vector<std::thread> threads;
  for (unsigned c = 1; c < connections; ++c) threads.emplace_back(converse, std::ref(*clients[c]));
  converse(*clients[0]);
  for (auto& t : threads) t.join();
  if (doneFailed) std::rethrow_exception(doneFailed);
  return run;
}

}  // namespace quen::phone

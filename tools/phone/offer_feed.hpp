#pragma once
// The inside of OfferFeed, for the phone library's own use: the conversations of a run take their
// next file from it (PhoneClient::offerFrom).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "phone/local_file.hpp"
#include "phone/phone_client.hpp"

namespace quen::phone {

struct OfferFeed::Impl {
  enum class Stage { waiting, reading, done };
  struct Slot {
    Stage stage = Stage::waiting;
    std::optional<Prehashed> fingerprint;
    std::int64_t size = 0;
    bool counted = false;  // size is part of bytesAhead
  };

  Impl(std::span<const OfferItem> all, std::vector<std::size_t> handOut)
      : items(all), order(std::move(handOut)), slots(all.size()) {
    if (order.empty()) {
      order.resize(items.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    std::vector<bool> named(items.size(), false);
    bool once = order.size() == items.size();
    for (std::size_t i = 0; once && i < order.size(); ++i) {
      once = order[i] < named.size() && !named[order[i]];
      if (once) named[order[i]] = true;
    }
    if (!once) throw std::invalid_argument("the order of a feed must name every item once");
  }

  const std::span<const OfferItem> items;
  std::vector<std::size_t> order;  // turn -> item
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Slot> slots;         // by item
  std::size_t handedOut = 0;     // turns before this one went to a conversation
  std::size_t looked = 0;        // turns before this one were taken up by a reading thread (or handed out first)
  std::int64_t bytesAhead = 0;   // of files read ahead and not handed out yet
  std::atomic<bool> stopping{false};
  bool closed = false;  // nothing more is handed out
  std::vector<std::thread> threads;

  bool roomAhead() const {
    return looked < items.size() && looked < handedOut + aheadFiles && bytesAhead < aheadBytes;
  }

  // A reading thread: takes the fingerprints of the files in order, ahead of the conversations.
  void read() {
    std::unique_lock hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return stopping || roomAhead(); });
      if (stopping) return;
      const std::size_t turn = looked++;
      const std::size_t i = order[turn];
      slots[i].stage = Stage::reading;
      hold.unlock();
      std::optional<Prehashed> fingerprint;
      try {
        fingerprint = fingerprintAhead(turn);
      } catch (...) {
        fingerprint.reset();  // the offer reads the file itself and reports what is wrong with it
      }
      hold.lock();
      slots[i].fingerprint = std::move(fingerprint);
      slots[i].stage = Stage::done;
      changed.notify_all();
    }
  }

  // The fingerprint of the item of this turn taken now, or none when it needs none (remembered and
  // the file unchanged, or the fingerprint follows the data) or cannot be taken here. The file's
  // size counts as read ahead from when it is opened until the item is handed out.
  std::optional<Prehashed> fingerprintAhead(std::size_t turn) {
    const std::size_t i = order[turn];
    const OfferItem& item = items[i];
    if (item.options.fingerprintAfter) return std::nullopt;
    LocalFile f = openLocal(item.file);
    if (item.options.known && item.options.known->stamp == f.stamp) return std::nullopt;
    {
      std::lock_guard count(lock);
      if (turn >= handedOut) {
        slots[i].size = f.size;
        slots[i].counted = true;
        bytesAhead += f.size;
      }
    }
    auto [hash, read] = hashToEnd(f.fd.get(), item.file, &stopping);
    if (read != f.size) return std::nullopt;
    return Prehashed{f.stamp, std::move(hash)};
  }

  // The next item for a conversation, none when every item is handed out or the feed is closed.
  std::optional<std::size_t> next() {
    std::lock_guard hold(lock);
    if (handedOut >= items.size() || closed) return std::nullopt;
    const std::size_t turn = handedOut++;
    const std::size_t i = order[turn];
    Slot& slot = slots[i];
    if (slot.counted) {
      bytesAhead -= slot.size;
      slot.counted = false;
    }
    if (looked <= turn) {
      looked = turn + 1;  // no reading thread got to it: the offer reads it itself
      slot.stage = Stage::done;
    }
    changed.notify_all();
    return i;
  }

  // The fingerprint taken ahead for handed-out item i (waits while it is being taken).
  std::optional<Prehashed> fingerprint(std::size_t i) {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return slots[i].stage == Stage::done; });
    return std::move(slots[i].fingerprint);
  }
};

}  // namespace quen::phone

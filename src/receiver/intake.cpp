// The intake of one offered file: duplicate check, receiving the chunks into a temporary file,
// placing it and the signed receipt.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "link/link_error.hpp"
#include "link/pairing.hpp"
#include "platform/step_times.hpp"
#include "receiver/incoming_file.hpp"
#include "receiver/receiver_core.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;

constexpr double progressInterval = 0.3;

// A new random UUID in its standard upper-case form (8-4-4-4-12).
std::string newUuid() {
  Bytes b = randomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[b[i] >> 4];
    text += digits[b[i] & 0x0f];
  }
  return text;
}

// The last path component of the offered name ("a/b/c.jpg" -> "c.jpg"; trailing slashes do not
// count).
std::string_view lastComponent(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return {};
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The phone's folder wish as the backup writer takes it.
std::optional<std::string_view> viewOf(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  return std::string_view(*folder);
}

// The same content where this file would be placed, or anywhere in the device folder.
std::optional<BackupWriter::Placed> findStored(const BackupWriter& writer, const std::string& name,
                                               std::optional<BackupDate> date, const std::optional<std::string>& folder,
                                               const std::string& sha256, std::int64_t size) {
  if (auto placed = writer.findPlaced(name, date, viewOf(folder), sha256, size)) return placed;
  return writer.findExisting(sha256, size);
}

// The folder a received file goes to, opened (made when missing) on the file-work pool while the
// file is being flushed: only a head start, which placing the file uses when it is ready then,
// and otherwise does itself.
class PreparedDestination : public std::enable_shared_from_this<PreparedDestination> {
 public:
  void prepare(asio::thread_pool& pool, const BackupWriter& writer, std::optional<BackupDate> date,
               std::optional<std::string> folder) {
    asio::post(pool, [self = shared_from_this(), writer, date, folder = std::move(folder)] {
      std::optional<BackupWriter::Destination> opened;
      try {
        opened = writer.openDestination(date, viewOf(folder));
      } catch (...) {
        return;  // placing the file tries again, and tells what is wrong
      }
      std::lock_guard hold(self->lock_);
      self->ready_ = std::move(opened);
    });
  }

  // The opened folder, when it is ready.
  std::optional<BackupWriter::Destination> take() {
    std::lock_guard hold(lock_);
    return std::exchange(ready_, std::nullopt);
  }

 private:
  std::mutex lock_;
  std::optional<BackupWriter::Destination> ready_;
};

LinkMessage acceptMessage(bool have) {
  LinkMessage m = LinkMessage::of("accept");
  m.have = have;
  return m;
}

LinkMessage errorMessage(std::string reason) {
  LinkMessage m = LinkMessage::of("error");
  m.reason = std::move(reason);
  return m;
}

// After a refusal during the data of an offer: reads and drops what the phone still sends of it
// (`remaining` data bytes, then its "sent" when the fingerprint follows the data). A phone writes
// a whole file before it reads an answer; closing the connection with its data unread would reset
// the connection, and the phone would see a broken pipe instead of the reason. Bounded: an offer
// with more left than refusalDrainBytes is not drained at all, and the drain stops after
// refusalDrainSeconds; the conversation ends either way.
asio::awaitable<void> drainRefusedOffer(LinkReceiver::Impl& rx, SecureLink& link, std::int64_t remaining,
                                        bool fingerprintFollows) {
  if (remaining > rx.options.refusalDrainBytes) co_return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(rx.options.refusalDrainSeconds);
  auto& wire = *link.wire();
  auto armUntilDeadline = [&] {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    wire.timeout = std::max(left, 0.0);  // the watchdog closes the connection at the deadline
  };
  try {
    while (remaining > 0) {
      armUntilDeadline();
      SecureLink::Incoming next = co_await link.receive();
      auto* chunk = std::get_if<SecureLink::Chunk>(&next);
      if (!chunk) co_return;
      remaining -= static_cast<std::int64_t>(chunk->size());
    }
    if (fingerprintFollows) {
      armUntilDeadline();
      co_await link.receive();
    }
  } catch (...) {
    // Closed, timed out or out of step: the conversation ends all the same.
  }
}

}  // namespace

void reportFolderTrouble(LinkReceiver::Impl& rx, const BackupWriter& writer, const BackupWriter::Failure& failure) {
  if (failure.kind() != BackupWriter::Failure::Kind::notReachable) return;
  rx.emit(LinkReceiver::FolderRefused{writer.root.string(), failure.trouble()});
}

LinkMessage receiptFor(LinkReceiver::Impl& rx, const BackupWriter::Placed& placed) {
  Bytes signature;
  try {
    signature = rx.me.sign(receiptText(placed.sha256, placed.bytes, placed.path));
  } catch (...) {
    signature.clear();
  }
  LinkMessage receipt = LinkMessage::of("receipt");
  receipt.path = placed.path;
  receipt.size = placed.bytes;
  receipt.sha256 = placed.sha256;
  receipt.signature = std::move(signature);
  return receipt;
}

asio::awaitable<void> sendReceipt(LinkReceiver::Impl& rx, SecureLink& link, const BackupWriter::Placed& placed) {
  LinkMessage receipt = receiptFor(rx, placed);
  co_await link.send(receipt);
}

asio::awaitable<void> receiveOffer(LinkReceiver::Impl& rx, SecureLink& link, const BackupWriter& writer,
                                   const LinkPairedPhone& phone, const LinkMessage& offer) {
  if (!offer.fileName || !offer.size || *offer.size < 0) throw LinkError::protocolError("bad offer");
  const std::string name = sanitizedName(lastComponent(*offer.fileName), "file");
  const std::optional<BackupDate> date = offer.date;
  const std::optional<std::string> folder = cleanFolder(offer.folder);
  const std::int64_t size = *offer.size;
  platform::StepClock clock("receiver: one new file, offer to receipt");

  // The temporary file is made on the file-work pool while the offer is looked up, "accept" goes
  // out and the phone answers with the data (made only when the file is likely new: it goes again
  // when the look-up finds the file stored after all). The data is read without waiting for it:
  // the first chunks wait in the file's queue until it is open, and a file that cannot be made
  // fails the next chunk handed over.
  std::optional<IncomingFile> incoming;
  auto startIncoming = [&] {
    incoming.emplace(writer.deviceFolder / ".quen" / ("incoming-" + newUuid()), rx.blockingPool->get_executor());
    incoming->startCreating(writer, size, date);
  };

  // Already stored: no data is sent. A file offered again is usually where it was placed, with
  // its fingerprint remembered, and a new one is usually known to be new from the folder's index:
  // both are told here on the connection's thread (names, attributes and the index only);
  // anything that needs more (a hash, a walk of the folder) is looked up on the file-work pool.
  if (offer.sha256) {
    auto remembered = writer.lookUpRemembered(name, date, viewOf(folder), *offer.sha256, size);
    std::optional<BackupWriter::Placed> found = std::move(remembered.placed);
    clock.step("offer: remembered fingerprints looked up");
    if (!found && !remembered.surelyNew) {
      startIncoming();
      found = co_await rx.offload([&] { return findStored(writer, name, date, folder, *offer.sha256, size); });
    }
    clock.step("offer: looked up on the file-work pool");
    if (found) {
      if (incoming) {
        // Its making is waited for, so that it is gone before the answer: nothing is left behind.
        try {
          co_await incoming->created();
        } catch (...) {
          // Not made: nothing to remove.
        }
        incoming.reset();
      }
      // Both answers go out back to back (each send queues its frame at the call).
      LinkMessage accept = acceptMessage(true), receipt = receiptFor(rx, *found);
      auto accepted = link.send(accept);
      auto receipted = link.send(receipt);
      co_await std::move(accepted);
      co_await std::move(receipted);
      clock.discard();  // not a new file
      co_return;
    }
  }
  if (!incoming) startIncoming();
  co_await link.send(acceptMessage(false));
  clock.step("accept sent");

  // With the fingerprint in the offer, a file whose content matches it is placed by the pool
  // thread that flushed it, right after the flush (see below), into its folder, opened (or made)
  // by another pool thread meanwhile when that was done in time.
  std::optional<BackupWriter::Placed> placedAtOnce;
  std::exception_ptr placeFailure;
  bool placeTried = false;
  auto destination = std::make_shared<PreparedDestination>();
  std::function<void(const IncomingFile::Written&)> placeAtOnce;
  if (offer.sha256) {
    placeAtOnce = [&](const IncomingFile::Written& done) {
      if (done.sha256 != *offer.sha256) return;  // damaged: nothing gets a name
      placeTried = true;
      try {
        if (auto ready = destination->take())
          placedAtOnce = writer.placeInto(std::move(*ready), incoming->path(), name, date, *offer.sha256, true, true);
        else
          placedAtOnce = writer.place(incoming->path(), name, date, viewOf(folder), *offer.sha256, true, true);
      } catch (...) {
        placeFailure = std::current_exception();
      }
    };
  }

  std::optional<IncomingFile::Written> written;
  bool diskFull = false;
  bool folderGone = false;
  std::int64_t received = 0;
  try {
    rx.emit(LinkReceiver::Receiving{phone.id, 0});

    double lastReport = -std::numeric_limits<double>::infinity();
    while (received < size) {
      // Laid out in memory as in the file, so that it goes to the disk without a copy.
      SecureLink::Incoming next = co_await link.receiveForFile(static_cast<std::uint64_t>(received));
      auto* chunk = std::get_if<SecureLink::Chunk>(&next);
      if (!chunk) throw LinkError::protocolError("expected data");
      if (received == 0) clock.step("waiting for the first chunk");
      received += static_cast<std::int64_t>(chunk->size());  // counted when read: a refusal drains the rest
      // Written and hashed on the file-work pool while the next chunk is read.
      if (!chunk->empty()) co_await incoming->append(std::move(*chunk));
      double now = rx.now();
      if (now - lastReport >= progressInterval) {
        lastReport = now;
        rx.emit(LinkReceiver::Receiving{phone.id, received});
      }
    }
    clock.step("chunks (first to last)");
    if (offer.sha256) destination->prepare(*rx.blockingPool, writer, date, folder);
    // The data is on disk and its fingerprint known (and the file placed when it could be).
    written = co_await incoming->finish(std::move(placeAtOnce));
    clock.step("last chunk -> written, flushed (and placed)");
  } catch (const DiskFull&) {
    diskFull = true;
  } catch (const fs::filesystem_error& e) {
    // The folder or its drive failed under the data (an error of the disk, the drive gone): the
    // user is told why, and the conversation ends with the failure.
    const auto failure = BackupWriter::failureFor(e);
    reportFolderTrouble(rx, writer, failure);
    if (failure.trouble() != BackupWriter::Failure::Trouble::gone) throw;
    folderGone = true;
  }
  if (folderGone) {
    // The folder went away with its drive: the phone is told as when it connects to a folder that
    // cannot be written, after what it still sends of this offer.
    incoming->remove();
    co_await link.send(errorMessage("notWritable"));
    co_await drainRefusedOffer(rx, link, size - received, !offer.sha256);
    throw LinkError::refused("notWritable");
  }
  if (diskFull) {
    // The disk filled up under the data: the phone is told at once, and what it still sends of
    // this offer is read and dropped, so that it can read the reason.
    incoming->remove();
    co_await link.send(errorMessage("diskFull"));
    co_await drainRefusedOffer(rx, link, size - received, !offer.sha256);
    throw LinkError::refused("diskFull");
  }

  std::string fingerprint;
  std::optional<BackupWriter::Placed> placed;
  if (!diskFull) {
    if (offer.sha256) {
      fingerprint = *offer.sha256;
    } else {
      std::string expected = "sent";
      LinkMessage sent = co_await link.receive(std::move(expected));
      if (!sent.sha256) throw LinkError::protocolError("no fingerprint");
      fingerprint = *sent.sha256;
      auto found = co_await rx.offload([&]() -> std::optional<BackupWriter::Placed> {
        if (written->sha256 != fingerprint) return std::nullopt;
        return findStored(writer, name, date, folder, fingerprint, size);
      });
      if (found) {
        incoming->remove();
        co_await sendReceipt(rx, link, *found);
        co_return;
      }
    }

    // Place it. The content was hashed as it was written: place() compares it with the
    // fingerprint before the file gets its final name, and has made the folder entry durable
    // when it returns.
    std::optional<BackupWriter::Failure> failure;
    if (written->sha256 != fingerprint) {
      failure = BackupWriter::Failure::damaged(name);  // checked before anything gets a name
    } else if (placeTried) {
      if (placeFailure) failure = BackupWriter::failureFor(placeFailure);
      else placed = std::move(placedAtOnce);
    } else {
      try {
        placed = co_await rx.offload(
            [&] { return writer.place(incoming->path(), name, date, viewOf(folder), fingerprint, true, true); });
        clock.step("placed (on the file-work pool)");
      } catch (...) {
        failure = BackupWriter::failureFor(std::current_exception());
      }
    }
    if (failure) diskFull = failure->kind() == BackupWriter::Failure::Kind::diskFull;
    if (failure) reportFolderTrouble(rx, writer, *failure);
    if (failure && failure->trouble() == BackupWriter::Failure::Trouble::gone) {
      // The folder went away with its drive: no later file can be stored either.
      incoming->remove();
      co_await link.send(errorMessage("notWritable"));
      throw LinkError::refused("notWritable");
    }
    if (failure && !diskFull) {
      co_await link.send(errorMessage("damaged"));
      incoming->remove();
      co_return;
    }
  }
  if (diskFull) {
    co_await link.send(errorMessage("diskFull"));
    incoming->remove();
    throw LinkError::refused("diskFull");
  }

  rx.reportFileReceived(phone.id);
  rx.emit(LinkReceiver::Received{phone.name, name});
  incoming->remove();
  clock.step("events");
  co_await sendReceipt(rx, link, *placed);
  clock.step("receipt signed and sent");
}

}  // namespace quen

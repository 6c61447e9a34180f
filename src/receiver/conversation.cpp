// The conversation with one phone: hello, welcome, the write check and the message loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <asio/post.hpp>

#include "link/link_error.hpp"
#include "link/pairing.hpp"
#include "platform/step_times.hpp"
#include "receiver/receiver_core.hpp"
#include "storage/held_memory.hpp"
#include "texts.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;

// A "thumbs" request is answered for its first 60 files: 75 files bring 60 results.
constexpr std::size_t maxThumbs = 60;
constexpr int thumbPixels = 320;
// Requests about this many files or more are followed by giving freed memory back.
constexpr std::size_t largeRequest = 1000;

LinkMessage errorMessage(std::string reason) {
  LinkMessage m = LinkMessage::of("error");
  m.reason = std::move(reason);
  return m;
}

// One read of at most `into.size()` bytes, retried when interrupted; 0 at the end of the file.
std::size_t readSome(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

class Conversation {
 public:
  Conversation(LinkReceiver::Impl& rx, std::shared_ptr<SecureLink> link) : rx_(rx), link_(std::move(link)) {}

  asio::awaitable<void> run() {
    storage::boundHeldMemory();
    if (!co_await hello()) co_return;
    if (!co_await welcome()) co_return;

    // The phone's device folder, as the backup folder is now.
    std::exception_ptr unwritable;
    try {
      // Made on the file-work pool too: finding the device root reads the disk, and this thread
      // serves other phones' connections.
      co_await rx_.offload([this] {
        writer_.emplace(rx_.folder(), phone_.name, FingerprintKey::forIdentity(rx_.me));
        *writer_ = BackupWriter::writableFor(writer_->root, phone_.name, FingerprintKey::forIdentity(rx_.me),
                                             BackupWriter::Leftovers::removeBeforeFirstFile);
      });
      // What a crash left in the device folder is removed while the phone is answered (the
      // first time in this process it flushes a list to the disk); the first file made there
      // waits for it.
      BackupWriter remover = *writer_;
      remover.contents = nullptr;
      asio::post(*rx_.blockingPool, [remover = std::move(remover)] { remover.removeLeftovers(); });
    } catch (...) {
      unwritable = std::current_exception();
    }
    if (unwritable) {
      if (writer_) reportFolderTrouble(rx_, *writer_, BackupWriter::failureFor(unwritable));
      try {
        co_await link_->send(errorMessage("notWritable"));
      } catch (...) {
      }
      endNormally();
      co_return;
    }

    std::exception_ptr failure;
    bool normal = false;
    try {
      normal = co_await loop();
    } catch (...) {
      failure = std::current_exception();
    }
    // The fingerprints learnt in this conversation serve the next one; then what the conversation
    // held of the device folder goes back to the system.
    auto saveFingerprints = [contents = std::move(writer_->contents)]() mutable {
      contents->save();
      contents.reset();
      storage::giveBackFreedMemory();
    };
    co_await rx_.offload(std::move(saveFingerprints));
    if (normal) {
      endNormally();
      co_return;
    }
    rx_.trackLink(phone_.id, link_, false);
    link_->wire()->cancel();
    rx_.reportEnd(phone_.name, failure);
  }

 private:
  // The first message: a paired phone, a phone that proves the pairing secret, or a refusal.
  asio::awaitable<bool> hello() {
    LinkMessage hello;
    std::exception_ptr failure;
    try {
      std::string expected = "hello";
      hello = co_await link_->receive(std::move(expected));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      link_->wire()->cancel();
      // The phone is not identified yet, so the failure is reported under the placeholder name.
      if (!rx_.connections.wasDisplaced(*link_->wire())) rx_.reportEnd(std::string(texts::unknownPhone), failure);
      co_return false;
    }

    // A phone is recognised by the key of the secure link, not by the name or key it states in its
    // hello.
    const Bytes& peerKey = link_->peerKey();
    std::optional<LinkPairedPhone> known;
    for (auto& phone : rx_.phones()) {
      if (phone.key == peerKey) {
        known = std::move(phone);
        break;
      }
    }
    auto secret = rx_.pairing.secret(rx_.now());
    // False when no secret is active or the hello carries no proof. The expected proof is computed
    // from this link's own peer key, so one made for another key does not match.
    auto proves = [&] {
      return secret && hello.proof && proofMatches(pairingProof(*secret, peerKey), *hello.proof);
    };

    if (known) {
      phone_ = std::move(*known);
      // A known phone goes on whether or not it proves the secret; a valid proof pairs it again
      // and refreshes its name and signing key. withdraw() comes last in the condition, so a wrong
      // proof does not use up the secret.
      if (proves() && rx_.pairing.withdraw(*secret)) {
        if (hello.name) phone_.name = *hello.name;
        if (hello.key) phone_.signingKey = *hello.key;
        rx_.reportPaired(phone_);
      }
      co_return true;
    }
    // An unknown phone must also send its signing key. That is tested first, so a hello without
    // one leaves the secret in place.
    if (hello.key && proves() && rx_.pairing.withdraw(*secret)) {
      // The id is derived from the link key, so pairing again with the same key gives the same id.
      phone_.id = fingerprint(peerKey);
      phone_.name = hello.name.value_or(std::string(texts::unknownPhone));
      phone_.key = peerKey;
      phone_.signingKey = *hello.key;
      phone_.pairedAt = rx_.now();
      rx_.reportPaired(phone_);
      co_return true;
    }
    // The connection is cancelled below either way, so a refusal that cannot be sent is ignored.
    try {
      co_await link_->send(errorMessage("notPaired"));
    } catch (...) {
    }
    link_->wire()->cancel();
    co_return false;
  }

  asio::awaitable<bool> welcome() {
    LinkMessage welcome = LinkMessage::of("welcome");
    welcome.name = rx_.homeName;
    welcome.id = rx_.homeId;
    if (!rx_.version.empty()) welcome.version = rx_.version;
    if (rx_.laptop) welcome.laptop = true;
    // The phone keeps its place from here on: once it reads the welcome, no newcomer may take it.
    rx_.connections.welcomed(*link_->wire());
    std::exception_ptr failure;
    try {
      co_await link_->send(welcome);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      link_->wire()->cancel();
      rx_.reportEnd(phone_.name, failure);
      co_return false;
    }
    // The conversation timeout applies from here on; the greeting and the welcome ran under the
    // earlier one.
    link_->wire()->timeout = rx_.options.conversationTimeout;
    // Announced after the welcome was sent, so a phone that never got it causes no Connected
    // event.
    rx_.emit(LinkReceiver::Connected{phone_.name});
    rx_.trackLink(phone_.id, link_, true);
    co_return true;
  }

  // For ends after a successful welcome(), so that Disconnected follows an earlier Connected.
  void endNormally() {
    rx_.emit(LinkReceiver::Disconnected{phone_.name});
    rx_.trackLink(phone_.id, link_, false);
    link_->wire()->cancel();
  }

  // Answers the phone's messages one at a time. True for a normal end ("bye", "unpair");
  // a failure is thrown.
  asio::awaitable<bool> loop() {
    for (;;) {
      platform::StepClock between("receiver: between two messages");
      SecureLink::Incoming incoming = co_await link_->receive();
      between.step("waiting for the phone");
      auto* message = std::get_if<LinkMessage>(&incoming);
      if (!message) throw LinkError::protocolError("unexpected data");
      // m and type refer into incoming, so they hold until incoming is assigned again or the loop
      // turns.
      const LinkMessage& m = *message;
      const std::string& type = m.type;
      // Worked out before the message is handled. A list of 999 files is not large, one of 1000
      // is, and a catalog request counts whatever its size.
      const bool large = type == "catalog" || (m.files && m.files->size() >= largeRequest);
      if (type == "offer") {
        co_await receiveOffer(rx_, *link_, *writer_, phone_, m);
      } else if (type == "check") {
        co_await check(m);
      } else if (type == "verify") {
        co_await verify(m);
      } else if (type == "loadIndex") {
        co_await loadIndex();
      } else if (type == "saveIndex") {
        co_await saveIndex(m);
      } else if (type == "catalog") {
        co_await catalog(m);
      } else if (type == "thumbs") {
        co_await thumbs(m);
      } else if (type == "fetch") {
        co_await sendStoredFile(m);
      } else if (type == "info") {
        // This message gets no reply, and one without content is ignored.
        if (m.info) rx_.emit(LinkReceiver::Info{phone_.id, *m.info});
      } else if (type == "unpair") {
        // Reported before the answer is sent, so the unpairing counts even if the phone has
        // already gone.
        rx_.reportUnpaired(phone_);
        try {
          co_await link_->send(LinkMessage::of("unpaired"));
        } catch (...) {
        }
        co_return true;
      } else if (type == "bye") {
        co_return true;
      } else {
        throw LinkError::protocolError("unknown " + type);
      }
      // A question about a whole library leaves megabytes free on the threads that answered it.
      if (large) {
        // Drops the request and its file list first, so that their memory can be given back too. m
        // and type must not be used after this.
        incoming = LinkMessage{};
        co_await rx_.offload([] { storage::giveBackFreedMemory(); });
      }
    }
  }

  // A request without files still gets its reply, with an empty list, so the phone is not left
  // waiting.
  asio::awaitable<void> check(const LinkMessage& m) {
    LinkMessage reply = LinkMessage::of("checked");
    auto answer = [&writer = *writer_, &m] {
      return m.files ? writer.present(*m.files) : std::vector<bool>{};
    };
    reply.present = co_await rx_.offload(std::move(answer));
    co_await link_->send(reply);
  }

  asio::awaitable<void> verify(const LinkMessage& m) {
    LinkMessage reply = LinkMessage::of("verified");
    auto answer = [&writer = *writer_, &m] {
      return m.files ? writer.verifyAll(*m.files) : std::vector<std::string>{};
    };
    reply.results = co_await rx_.offload(std::move(answer));
    co_await link_->send(reply);
  }

  asio::awaitable<void> loadIndex() {
    LinkMessage reply = LinkMessage::of("index");
    reply.data = co_await rx_.offload([&writer = *writer_] {
      // Outside the try: a failure to read the index ends the conversation, while one to encode it
      // is answered with empty data.
      auto index = writer.readIndex();
      try {
        return json::encode(index);
      } catch (...) {
        return Bytes{};
      }
    });
    co_await link_->send(reply);
  }

  asio::awaitable<void> saveIndex(const LinkMessage& m) {
    if (m.data) {
      // Decoded on the file-work pool too: a phone's index holds an entry per photo.
      co_await rx_.offload([&writer = *writer_, &data = *m.data] {
        try {
          writer.saveIndex(BackupWriter::decodeIndex(data));
        } catch (...) {
        }
      });
    }
    co_await link_->send(LinkMessage::of("saved"));
  }

  // The device folder a "catalog" or "thumbs" asks about: another existing device folder, or
  // the phone's own. Runs on the blocking pool.
  std::optional<BackupWriter> targetOf(const LinkMessage& m) const {
    // Empty when the named device folder does not exist; the callers must handle that.
    if (m.device) return BackupWriter::existingDevice(writer_->root, *m.device);
    return *writer_;
  }

  asio::awaitable<void> catalog(const LinkMessage& m) {
    LinkMessage reply = LinkMessage::of("catalog");
    reply.data = co_await rx_.offload([this, &m] {
      auto target = targetOf(m);
      // An unknown device still gets an answer, built with a null target. The target is a local of
      // this job, so the pointer is good for the length of the call.
      return catalogText(devices(writer_->root), m.device.value_or(writer_->deviceFolder.filename().string()),
                         target ? &*target : nullptr);
    });
    co_await link_->send(reply);
  }

  asio::awaitable<void> thumbs(const LinkMessage& m) {
    LinkMessage reply = LinkMessage::of("thumbs");
    reply.thumbs = co_await rx_.offloadThumbnails([this, &m] {
      std::vector<std::optional<Bytes>> thumbs;
      const auto files = m.files.value_or(std::vector<LinkFileRef>{});
      const std::size_t count = std::min(files.size(), maxThumbs);
      auto target = targetOf(m);
      // Results keep the order of the request: entry i belongs to file i, and a file without a
      // thumbnail gets an empty entry so that later ones do not shift.
      for (std::size_t i = 0; i < count; ++i)
        thumbs.push_back(target ? target->thumbnail(files[i].path, thumbPixels) : std::nullopt);
      return thumbs;
    });
    co_await link_->send(reply);
  }

  // "fetch": sends a stored file back in chunks of at most 1 MiB, then its fingerprint.
  asio::awaitable<void> sendStoredFile(const LinkMessage& m) {
    struct Opened {
      storage::Fd file;
      std::int64_t size = -1;
    };
    // A missing path, an unknown device, a file that cannot be opened and a failed fstat all
    // return an empty descriptor, and the phone gets the same "missing" for each. On success the
    // descriptor moves into the result and outlives the writer it came from.
    Opened opened = co_await rx_.offload([this, &m] {
      Opened result;
      if (!m.path) return result;
      std::optional<BackupWriter> source;
      if (m.device) {
        source = BackupWriter::existingDevice(writer_->root, *m.device);
      } else {
        source = *writer_;
      }
      if (!source) return result;
      // Only a regular file beneath the device folder, reached through no link.
      auto file = source->openStored(*m.path);
      if (!file) return result;
      struct stat st;
      if (::fstat(file->get(), &st) != 0) return result;
      result.file = std::move(*file);
      result.size = static_cast<std::int64_t>(st.st_size);
      return result;
    });
    if (!opened.file) {
      co_await link_->send(errorMessage("missing"));
      co_return;
    }

    LinkMessage announce = LinkMessage::of("file");
    // This size is a promise: the chunks that follow must add up to exactly this many bytes.
    announce.size = opened.size;
    co_await link_->send(announce);

    Sha256 hash;
    std::int64_t sent = 0;
    // Borrowed: opened keeps ownership and closes the file when this coroutine ends.
    const int fd = opened.file.get();
    while (sent < opened.size) {
      // A new buffer for each turn, because sendChunk() takes the previous one over. With full
      // reads, a file of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
      SecureLink::ChunkBuffer chunk(SecureLink::maxChunk);
      std::size_t n = co_await rx_.offload([fd, &chunk] { return readSome(fd, chunk.data()); });
      if (n == 0) break;
      chunk.shrink(n);
      // Hashed before the buffer is moved away, and after shrinking, so that the fingerprint
      // covers just the bytes sent.
      hash.update(chunk.data().first(n));
      sent += static_cast<std::int64_t>(n);
      co_await link_->sendChunk(std::move(chunk));
    }
    // Catches a file that shrank, where the read returned 0 early, and one that grew: if 100 bytes
    // were announced and the last read finds 150, sent is 150. The throw ends the conversation, so
    // no "fetched" confirms such a transfer.
    if (sent != opened.size) throw LinkError::protocolError("file changed while sending");

    LinkMessage done = LinkMessage::of("fetched");
    done.sha256 = hash.finishHex();
    co_await link_->send(done);
  }

  LinkReceiver::Impl& rx_;
  std::shared_ptr<SecureLink> link_;
  LinkPairedPhone phone_;
  // Empty until the welcome has been sent.
  std::optional<BackupWriter> writer_;
};

}  // namespace

// The conversation lives in this coroutine's frame until run() ends. It holds rx by reference, so
// rx must outlive it.
asio::awaitable<void> converse(LinkReceiver::Impl& rx, std::shared_ptr<SecureLink> link) {
  Conversation conversation(rx, std::move(link));
  co_await conversation.run();
}

}  // namespace quen

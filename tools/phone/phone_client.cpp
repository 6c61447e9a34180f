// One conversation with the desktop, run as coroutines on a private event loop and offered to
// the caller as blocking calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "link/connection.hpp"
#include "link/secure_link.hpp"
#include "platform/step_times.hpp"
#include "phone/local_file.hpp"
#include "phone/offer_feed.hpp"
#include "phone/phone_client.hpp"

namespace quen::phone {

namespace {

constexpr std::size_t pieceSize = 1024 * 1024;
// A file's data starts with a small piece and doubles up to pieceSize: the desktop opens a piece
// only when all of it has arrived, so a small first piece gets the desktop's side going sooner.
// Towards the end the pieces halve again (none larger than half of what is left, down to
// firstPieceSize): the desktop writes and hashes the earlier ones while the last, small ones are
// on their way, so that it is done with the file soon after its last byte arrived, instead of
// only starting on a whole last MiB then.
constexpr std::size_t firstPieceSize = 64 * 1024;
// Chunks sealed and queued ahead of the one being written: reading, sealing and writing
// overlap, and at most this many MiB wait in memory.
constexpr std::size_t sendWindow = 4;
// How long the phone looks for the desktop's last word after a write of it failed.
constexpr double lastWordWait = 2.0;
// The desktop answers at most this many previews per request.
constexpr std::size_t thumbsPerRequest = 60;


// Whether a failure leaves the conversation usable: the desktop answered and goes on.
bool conversationGoesOn(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const LinkError& e) {
    return e.kind() == LinkError::Kind::refused && (e.reason() == "damaged" || e.reason() == "missing");
  } catch (const PhoneError& e) {
    // Callers close the link themselves where a local failure leaves it out of step.
    return e.kind() == PhoneError::Kind::badReceipt || e.kind() == PhoneError::Kind::localFile;
  } catch (...) {
    return false;
  }
}

Receipt receiptFrom(const LinkMessage& m) {
  if (!m.path || !m.size || !m.sha256)
    throw PhoneError(PhoneError::Kind::badReceipt, "a receipt without path, size or fingerprint");
  return {*m.path, *m.size, *m.sha256, m.signature.value_or(Bytes{})};
}

}  // namespace

bool receiptSignatureValid(const LinkPairedHome& home, const Receipt& receipt) {
  if (receipt.signature.size() != Ed25519PrivateKey::signatureSize) return false;
  return verifyEd25519(home.signingKey, receiptText(receipt.sha256, receipt.size, receipt.path), receipt.signature);
}

std::string sha256OfLocalFile(const std::filesystem::path& file) {
  LocalFile f = openLocal(file);
  return hashToEnd(f.fd.get(), file).first;
}

FileStamp fileStamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw localError(file, errno);
  return stampOf(st);
}

double modificationTime(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw localError(file, errno);
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// ---- the conversation ------------------------------------------------------------------------

struct PhoneClient::Impl {
  using OfferDone = PhoneClient::OfferDone;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<LinkClient> client;
  ConnectOptions options;

  Impl() : thread([this] { io.run(); }) {}
  ~Impl() {
    if (client) client->link->wire()->cancel();
    client.reset();
    work.reset();
    io.stop();
    thread.join();
  }

  SecureLink& link() const {
    if (!client || client->link->wire()->isCancelled()) throw LinkError::closed();
    return *client->link;
  }
  void close() const {
    if (client) client->link->wire()->cancel();
  }

  // Runs one operation on the loop and waits for it. A failure after which the desktop does
  // not go on closes the connection.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    try {
      return future.get();
    } catch (...) {
      if (!conversationGoesOn(std::current_exception())) close();
      throw;
    }
  }

  asio::awaitable<Welcome> start(LinkIdentity identity, std::string name, LinkPairedHome home,
                                 std::optional<Bytes> proof);
  // The receipt for this content; its signature is checked unless `signatureLater`.
  asio::awaitable<Receipt> readReceipt(std::string sha256, std::int64_t size, bool signatureLater = false);
  // `whileWaiting` (when set) runs once the offer is on its way, before its answer is read; with
  // `signatureLater` the receipt's signature is left to the caller (receiptSignatureValid).
  asio::awaitable<OfferResult> offer(std::filesystem::path file, OfferOptions options,
                                     std::optional<Prehashed> prehashed, const std::function<void()>& whileWaiting = {},
                                     bool signatureLater = false);
  // Offers the files taken from `feed` one after the other, all on this conversation's loop
  // (no hand-over to the caller's thread between two files).
  asio::awaitable<std::size_t> offerEach(OfferFeed::Impl& feed, const OfferDone& done);
  // An offer's data in pieces, then its "sent" when the fingerprint follows the data (set here).
  asio::awaitable<void> sendData(SecureLink& l, const LocalFile& local, const std::filesystem::path& file,
                                 std::int64_t size, const OfferOptions& opts, std::optional<std::string>& fingerprint);
  // After a failed write: a refusal the desktop sent before it closed the connection is thrown.
  asio::awaitable<void> readLastWord(SecureLink& l);
  asio::awaitable<FetchResult> fetch(std::string path, std::filesystem::path destination,
                                     std::optional<std::string> device);
  asio::awaitable<LinkMessage> ask(LinkMessage message, std::string expecting) {
    SecureLink& l = link();
    co_await l.send(message);
    LinkMessage reply = co_await l.receive(std::move(expecting));
    co_return reply;
  }
  asio::awaitable<void> tell(LinkMessage message) { co_await link().send(message); }
};

asio::awaitable<Welcome> PhoneClient::Impl::start(LinkIdentity identity, std::string name, LinkPairedHome home,
                                                  std::optional<Bytes> proof) {
  std::vector<std::string> candidates = options.address ? std::vector<std::string>{*options.address} : home.addresses;
  if (candidates.empty()) throw PhoneError(PhoneError::Kind::unreachable, "the desktop has no address");

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  std::shared_ptr<LinkConnection> wire;
  std::string reached;
  std::exception_ptr lastFailure;
  for (const auto& candidate : candidates) {
    HostPort target = parseAddress(candidate);
    asio::ip::tcp::resolver::results_type endpoints;
    try {
      endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                  asio::ip::tcp::resolver::numeric_service, asio::use_awaitable);
    } catch (const std::system_error& e) {
      lastFailure = std::make_exception_ptr(PhoneError(PhoneError::Kind::badAddress, candidate + ": " + e.what()));
      continue;
    }
    for (const auto& entry : endpoints) {
      try {
        wire = co_await LinkConnection::connect(entry.endpoint(), options.connectTimeout);
        reached = candidate;
        break;
      } catch (const LinkError& e) {
        lastFailure = std::make_exception_ptr(PhoneError(
            PhoneError::Kind::unreachable,
            candidate + (e.kind() == LinkError::Kind::timedOut ? ": no answer" : ": connection refused")));
      }
    }
    if (wire) break;
  }
  if (!wire) {
    if (lastFailure) std::rethrow_exception(lastFailure);
    throw PhoneError(PhoneError::Kind::unreachable, "no address");
  }
  if (options.rate) wire->limitSendRate(*options.rate);

  auto link = co_await SecureLink::connect(wire, identity, home.key);
  client = std::make_shared<LinkClient>(link, home, reached);

  LinkMessage hello = LinkMessage::of("hello");
  hello.name = std::move(name);
  hello.key = identity.signingPublic();
  hello.proof = std::move(proof);
  co_await link->send(hello);
  LinkMessage answer = co_await link->receive("welcome");
  if (answer.id.value_or("") != home.id)
    throw PhoneError(PhoneError::Kind::wrongHome, "welcome from " + answer.id.value_or("a desktop without id") +
                                                      ", expected " + home.id);
  client->homeVersion = answer.version;
  client->homeLaptop = answer.laptop.value_or(false);
  wire->timeout = options.timeout;
  co_return Welcome{answer.name.value_or(""), *answer.id, answer.version, answer.laptop.value_or(false)};
}

asio::awaitable<Receipt> PhoneClient::Impl::readReceipt(std::string sha256, std::int64_t size, bool signatureLater) {
  LinkMessage m = co_await link().receive("receipt");
  Receipt receipt = receiptFrom(m);
  if (!signatureLater && !receiptSignatureValid(client->home, receipt))
    throw PhoneError(PhoneError::Kind::badReceipt, "the signature of the receipt for " + receipt.path + " does not check");
  if (receipt.sha256 != sha256 || receipt.size != size)
    throw PhoneError(PhoneError::Kind::badReceipt, "the receipt for " + receipt.path + " names other content");
  co_return receipt;
}

asio::awaitable<OfferResult> PhoneClient::Impl::offer(std::filesystem::path file, OfferOptions opts,
                                                      std::optional<Prehashed> prehashed,
                                                      const std::function<void()>& whileWaiting, bool signatureLater) {
  SecureLink& l = link();
  platform::StepClock clock("phone: one offer");
  LocalFile local = openLocal(file);
  const std::int64_t size = local.size;

  std::optional<std::string> fingerprint;
  bool hashed = true;
  if (opts.fingerprintAfter) {
    // hashed while sending
  } else if (opts.known && opts.known->stamp == local.stamp) {
    fingerprint = opts.known->sha256;
    hashed = false;
  } else if (prehashed && prehashed->stamp == local.stamp) {
    fingerprint = std::move(prehashed->sha256);
  } else {
    auto [hash, read] = hashToEnd(local.fd.get(), file);
    if (read != size) throw PhoneError(PhoneError::Kind::localFile, file.string() + ": changed while it was read");
    if (::lseek(local.fd.get(), 0, SEEK_SET) != 0) throw localError(file, errno);
    fingerprint = std::move(hash);
  }

  LinkMessage offer = LinkMessage::of("offer");
  offer.fileName = opts.fileName.value_or(file.filename().string());
  offer.size = size;
  offer.folder = opts.folder;
  offer.date = opts.date.value_or(local.modified);
  offer.sha256 = fingerprint;
  clock.step("opened, fingerprint ready");
  co_await l.send(offer);
  clock.step("offer sent");
  if (whileWaiting) whileWaiting();
  clock.step("previous file reported");

  LinkMessage accept = co_await l.receive("accept");
  clock.step("waiting for accept");
  if (!accept.have) throw PhoneError(PhoneError::Kind::badReply, "an accept without have");
  if (*accept.have) {
    if (!fingerprint) throw PhoneError(PhoneError::Kind::badReply, "have for an offer without fingerprint");
    // (g++ 12 mishandles co_await inside a braced initializer: keep it a statement of its own.)
    Receipt receipt = co_await readReceipt(*fingerprint, size, signatureLater);
    clock.discard();
    co_return OfferResult{true, hashed, std::move(receipt), local.stamp};
  }

  // The desktop may refuse the offer while the data is on its way (its disk filled up) and close
  // the connection; a write then fails, but the desktop's reason may already be here to read.
  std::exception_ptr sendFailure;
  try {
    co_await sendData(l, local, file, size, opts, fingerprint);
  } catch (const LinkError& e) {
    if (e.kind() != LinkError::Kind::closed) throw;
    sendFailure = std::current_exception();
  }
  if (sendFailure) {
    co_await readLastWord(l);
    std::rethrow_exception(sendFailure);
  }
  clock.step("data read, sealed and sent");
  Receipt receipt = co_await readReceipt(*fingerprint, size, signatureLater);
  clock.step("waiting for the receipt");
  co_return OfferResult{false, hashed, std::move(receipt), local.stamp};
}

asio::awaitable<void> PhoneClient::Impl::sendData(SecureLink& l, const LocalFile& local,
                                                  const std::filesystem::path& file, std::int64_t size,
                                                  const OfferOptions& opts, std::optional<std::string>& fingerprint) {
  Sha256 hasher;
  std::deque<asio::awaitable<void>> inFlight;
  std::int64_t sent = 0;
  std::size_t piece = firstPieceSize;
  while (sent < size) {
    const std::int64_t left = size - sent;
    const auto tail = std::max<std::int64_t>(static_cast<std::int64_t>(firstPieceSize), left / 2);
    auto want = static_cast<std::size_t>(std::min({static_cast<std::int64_t>(piece), left, tail}));
    piece = std::min(piece * 2, pieceSize);
    SecureLink::ChunkBuffer chunk(want);
    std::size_t got = 0;
    try {
      got = readFully(local.fd.get(), chunk.data(), file);
    } catch (const PhoneError&) {
      close();  // the desktop waits for data that will not come
      throw;
    }
    if (got < want) {
      // The desktop waits for the announced size; nothing honest can follow.
      close();
      throw PhoneError(PhoneError::Kind::fileChanged, file.string() + ": shorter than when it was offered");
    }
    if (opts.fingerprintAfter) hasher.update(chunk.data());
    inFlight.push_back(l.sendChunk(std::move(chunk)));
    // This loop also writes: the piece just sealed goes to the socket now, before the next is
    // read and sealed, rather than when the window is full (a small file would otherwise be read
    // whole before its first byte left).
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    sent += static_cast<std::int64_t>(want);
    if (inFlight.size() >= sendWindow) {
      auto oldest = std::move(inFlight.front());
      inFlight.pop_front();
      co_await std::move(oldest);
    }
    if (opts.progress) opts.progress(sent, size);
  }
  while (!inFlight.empty()) {
    auto oldest = std::move(inFlight.front());
    inFlight.pop_front();
    co_await std::move(oldest);
  }
  if (opts.fingerprintAfter) {
    fingerprint = hasher.finishHex();
    LinkMessage done = LinkMessage::of("sent");
    done.sha256 = fingerprint;
    co_await l.send(done);
  }
}

asio::awaitable<void> PhoneClient::Impl::readLastWord(SecureLink& l) {
  auto& wire = *l.wire();
  wire.timeout = std::min(wire.timeout.load(), lastWordWait);
  try {
    co_await l.receive();
  } catch (const LinkError& e) {
    if (e.kind() == LinkError::Kind::refused) throw;
  }
}

asio::awaitable<FetchResult> PhoneClient::Impl::fetch(std::string path, std::filesystem::path destination,
                                                      std::optional<std::string> device) {
  SecureLink& l = link();
  LinkMessage request = LinkMessage::of("fetch");
  request.path = path;
  request.device = std::move(device);
  co_await l.send(request);
  LinkMessage announced = co_await l.receive("file");
  if (!announced.size || *announced.size < 0) throw PhoneError(PhoneError::Kind::badReply, "a file without size");
  const std::int64_t size = *announced.size;

  // The data goes to a temporary file beside the destination; it is renamed into place only
  // once it has proved complete and intact.
  auto folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::random_device random;
  auto temp = folder / ("." + destination.filename().string() + ".part-" + std::to_string(random()));
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) {
    close();  // the chunks are on their way and nobody will read them
    throw localError(temp, errno);
  }
  struct Remove {
    std::filesystem::path file;
    ~Remove() {
      if (!file.empty()) ::unlink(file.c_str());
    }
  } removeTemp{temp};

  Sha256 hasher;
  std::int64_t received = 0;
  try {
    while (received < size) {
      SecureLink::Incoming incoming = co_await l.receive();
      auto* chunk = std::get_if<SecureLink::Chunk>(&incoming);
      if (!chunk) throw LinkError::protocolError("expected data");
      writeFully(out.get(), chunk->bytes(), temp);
      hasher.update(chunk->bytes());
      received += static_cast<std::int64_t>(chunk->size());
    }
  } catch (const PhoneError&) {
    close();
    throw;
  }
  if (received != size) {
    close();
    throw PhoneError(PhoneError::Kind::damaged, path + ": " + std::to_string(received) + " bytes arrived, " +
                                                    std::to_string(size) + " announced");
  }
  LinkMessage fetched = co_await l.receive("fetched");
  std::string sha256 = hasher.finishHex();
  if (!fetched.sha256) throw PhoneError(PhoneError::Kind::badReply, "fetched without a fingerprint");
  if (*fetched.sha256 != sha256)
    throw PhoneError(PhoneError::Kind::damaged, path + ": the data does not match the desktop's fingerprint");
  if (::fsync(out.get()) != 0 || out.close() != 0) throw localError(temp, errno);
  if (::rename(temp.c_str(), destination.c_str()) != 0) throw localError(destination, errno);
  removeTemp.file.clear();
  co_return FetchResult{size, sha256};
}

// ---- the blocking surface --------------------------------------------------------------------

PhoneClient::PhoneClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PhoneClient::~PhoneClient() {
  if (isOpen()) {
    try {
      impl_->client->link->wire()->timeout = 2.0;
      bye();
    } catch (...) {
      // The desktop ends the conversation on its own when the connection goes away.
    }
  }
}

std::unique_ptr<PhoneClient> PhoneClient::open(const LinkIdentity& identity, const std::string& name,
                                               const LinkPairedHome& home, std::optional<Bytes> proof,
                                               const ConnectOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  Welcome welcome = impl->run(impl->start(identity, name, home, std::move(proof)));
  std::unique_ptr<PhoneClient> client(new PhoneClient(std::move(impl)));
  client->welcome_ = std::move(welcome);
  return client;
}

std::unique_ptr<PhoneClient> PhoneClient::connect(const PhoneState& state, const ConnectOptions& options) {
  if (!state.home) throw PhoneError(PhoneError::Kind::notPaired, "this phone is not paired with a desktop");
  return open(state.identity, state.name, *state.home, std::nullopt, options);
}

std::unique_ptr<PhoneClient> PhoneClient::pair(const PhoneState& state, const LinkPairingCode& code,
                                               const ConnectOptions& options) {
  return open(state.identity, state.name, homeFromCode(code), pairingProof(code.s, state.identity.agreementPublic()),
              options);
}

const LinkPairedHome& PhoneClient::home() const noexcept { return impl_->client->home; }

const std::string& PhoneClient::reachedAt() const noexcept {
  static const std::string none;
  return impl_->client->reachedAt ? *impl_->client->reachedAt : none;
}

bool PhoneClient::isOpen() const noexcept {
  return impl_ && impl_->client && !impl_->client->link->wire()->isCancelled();
}

OfferResult PhoneClient::offer(const std::filesystem::path& file, const OfferOptions& options) {
  return impl_->run(impl_->offer(file, options, std::nullopt));
}

std::size_t PhoneClient::offerAll(std::span<const OfferItem> items, const OfferDone& done) {
  OfferFeed feed(items);
  return offerFrom(feed, done);
}

std::size_t PhoneClient::offerFrom(OfferFeed& feed, const OfferDone& done) {
  return impl_->run(impl_->offerEach(*feed.impl_, done));
}

asio::awaitable<std::size_t> PhoneClient::Impl::offerEach(OfferFeed::Impl& feed, const OfferDone& done) {
  auto isOpen = [this] { return client && !client->link->wire()->isCancelled(); };
  // A file whose receipt has arrived but is not reported yet: its signature is checked and it is
  // reported while the next offer is on its way, so neither waits for the other.
  struct Finished {
    std::size_t index = 0;
    std::optional<OfferResult> result;
    std::exception_ptr failure;
  };
  std::optional<Finished> pending;
  std::exception_ptr doneFailed;  // thrown by `done` while the next offer waited
  auto report = [&](Finished f) {
    if (f.result && !receiptSignatureValid(client->home, f.result->receipt)) {
      f.failure = std::make_exception_ptr(PhoneError(
          PhoneError::Kind::badReceipt, "the signature of the receipt for " + f.result->receipt.path + " does not check"));
      f.result.reset();
    }
    if (done) done(f.index, f.result ? &*f.result : nullptr, f.failure);
  };
  auto reportPending = [&] {
    if (!pending) return;
    Finished f = std::move(*pending);
    pending.reset();
    report(std::move(f));
  };
  const std::function<void()> whileWaiting = [&] {
    try {
      reportPending();
    } catch (...) {
      doneFailed = std::current_exception();
    }
  };
  std::size_t attempted = 0;
  while (auto taken = feed.next()) {
    const std::size_t i = *taken;
    // Waits on this conversation's own loop: nothing else of it is under way meanwhile.
    platform::StepClock clock("phone: between two offers");
    std::optional<Prehashed> prehashed = feed.fingerprint(i);
    clock.step("waiting for the fingerprint read ahead");
    clock.finish();
    ++attempted;
    Finished finished{i, std::nullopt, nullptr};
    try {
      finished.result = co_await offer(feed.items[i].file, feed.items[i].options, std::move(prehashed), whileWaiting, true);
    } catch (...) {
      finished.failure = std::current_exception();
    }
    if (doneFailed) std::rethrow_exception(doneFailed);
    reportPending();  // the offer failed before it was on its way
    if (finished.failure && !conversationGoesOn(finished.failure)) close();
    if (finished.failure) {
      report(std::move(finished));
      if (!isOpen()) break;
    } else {
      pending = std::move(finished);
    }
  }
  reportPending();
  co_return attempted;
}

std::vector<bool> PhoneClient::check(std::span<const LinkFileRef> files) {
  LinkMessage m = LinkMessage::of("check");
  m.files = std::vector<LinkFileRef>(files.begin(), files.end());
  LinkMessage reply = impl_->run(impl_->ask(std::move(m), "checked"));
  if (!reply.present || reply.present->size() != files.size())
    throw PhoneError(PhoneError::Kind::badReply, "checked does not answer every file");
  return std::move(*reply.present);
}

std::vector<std::string> PhoneClient::verify(std::span<const LinkFileRef> files) {
  LinkMessage m = LinkMessage::of("verify");
  m.files = std::vector<LinkFileRef>(files.begin(), files.end());
  LinkMessage reply = impl_->run(impl_->ask(std::move(m), "verified"));
  if (!reply.results || reply.results->size() != files.size())
    throw PhoneError(PhoneError::Kind::badReply, "verified does not answer every file");
  return std::move(*reply.results);
}

Bytes PhoneClient::loadIndex() {
  LinkMessage reply = impl_->run(impl_->ask(LinkMessage::of("loadIndex"), "index"));
  if (!reply.data) throw PhoneError(PhoneError::Kind::badReply, "an index without data");
  return std::move(*reply.data);
}

void PhoneClient::saveIndex(ByteView index) {
  LinkMessage m = LinkMessage::of("saveIndex");
  m.data = Bytes(index.begin(), index.end());
  impl_->run(impl_->ask(std::move(m), "saved"));
}

LinkCatalog PhoneClient::catalog(std::optional<std::string> device) {
  LinkMessage m = LinkMessage::of("catalog");
  m.device = std::move(device);
  LinkMessage reply = impl_->run(impl_->ask(std::move(m), "catalog"));
  if (!reply.data) throw PhoneError(PhoneError::Kind::badReply, "a catalog without data");
  try {
    return json::decode<LinkCatalog>(*reply.data);
  } catch (const JsonDecodeError& e) {
    throw PhoneError(PhoneError::Kind::badReply, std::string("a catalog that does not decode: ") + e.what());
  }
}

std::vector<std::optional<Bytes>> PhoneClient::thumbs(std::span<const LinkFileRef> files,
                                                      std::optional<std::string> device) {
  std::vector<std::optional<Bytes>> all;
  all.reserve(files.size());
  std::size_t start = 0;
  do {
    auto batch = files.subspan(start, std::min(thumbsPerRequest, files.size() - start));
    start += batch.size();
    LinkMessage m = LinkMessage::of("thumbs");
    m.files = std::vector<LinkFileRef>(batch.begin(), batch.end());
    m.device = device;
    LinkMessage reply = impl_->run(impl_->ask(std::move(m), "thumbs"));
    if (!reply.thumbs || reply.thumbs->size() != batch.size())
      throw PhoneError(PhoneError::Kind::badReply, "thumbs does not answer every file");
    for (auto& t : *reply.thumbs) all.push_back(std::move(t));
  } while (start < files.size());
  return all;
}

FetchResult PhoneClient::fetch(std::string_view path, const std::filesystem::path& destination,
                               std::optional<std::string> device) {
  return impl_->run(impl_->fetch(std::string(path), destination, std::move(device)));
}

void PhoneClient::info(const LinkPhoneInfo& info) {
  LinkMessage m = LinkMessage::of("info");
  m.info = info;
  impl_->run(impl_->tell(std::move(m)));
}

void PhoneClient::unpair() {
  impl_->run(impl_->ask(LinkMessage::of("unpair"), "unpaired"));
  impl_->close();
}

void PhoneClient::bye() {
  impl_->run(impl_->tell(LinkMessage::of("bye")));
  impl_->close();
}

std::optional<LinkMessage> PhoneClient::exchange(const LinkMessage& message, std::optional<std::string> expecting) {
  if (!expecting) {
    impl_->run(impl_->tell(message));
    return std::nullopt;
  }
  return impl_->run(impl_->ask(message, *expecting));
}

}  // namespace quen::phone

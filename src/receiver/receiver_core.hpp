#pragma once
// The receiver's shared state and the pieces the conversation and the file intake use.
// Internal to the receiver library.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "link/connection.hpp"
#include "link/frame_budget.hpp"
#include "link/secure_link.hpp"
#include "platform/dns_sd.hpp"
#include "receiver/admitted_connections.hpp"
#include "receiver/live_links.hpp"
#include "receiver/pairing_window.hpp"
#include "receiver/link_receiver.hpp"
#include "storage/backup_writer.hpp"

namespace quen {

struct LinkReceiver::Impl {
  Impl(LinkIdentity me, std::string homeName, std::string homeId, std::function<std::filesystem::path()> folder,
       std::function<std::vector<LinkPairedPhone>()> phones, std::shared_ptr<platform::DnsSd> dnsSd, Options options);
  ~Impl();

  // ---- fixed after construction ----
  const LinkIdentity me;
  const std::string homeName;
  const std::string homeId;
  const std::function<std::filesystem::path()> folder;
  const std::function<std::vector<LinkPairedPhone>()> phones;
  const std::shared_ptr<platform::DnsSd> dnsSd;
  const Options options;

  // ---- copied from the owner by start() ----
  std::function<void(const LinkPairedPhone&)> onPaired;
  std::function<void(const LinkPairedPhone&)> onUnpaired;
  std::function<void(const std::string&)> onFileReceived;
  std::function<void(const Event&)> onEvent;
  std::string version;
  bool laptop = false;

  // ---- threads ----
  // Declared before everything that may hold work on them, so they are destroyed last.
  // The listener's loop (accepting, the advertisement's and the receiver's own tasks).
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The loops that serve connections, one thread each. A connection stays on the lane it was
  // accepted on, so the many small steps of one conversation (a frame read, an answer sealed
  // and written) follow each other on one thread instead of waking another for each.
  std::vector<std::unique_ptr<asio::io_context>> lanes;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> laneWork;
  std::unique_ptr<asio::thread_pool> blockingPool;
  // Thumbnails: their own two threads (each waits on a sandboxed helper process), so a phone
  // browsing its backups never holds up the pool that writes and hashes incoming files. Each
  // conversation asks for one batch at a time, so this queue is bounded by the connections.
  std::unique_ptr<asio::thread_pool> thumbnailPool;
  // Runs the listener's accept loop (set until shutdown, which drops it before the context).
  std::optional<asio::strand<asio::io_context::executor_type>> listenerStrand;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> threadIds;

  // ---- guarded by lock ----
  mutable std::mutex lock;
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
  std::optional<std::uint16_t> listenerPort;
  std::unique_ptr<platform::Advertisement> advertisement;
  bool stopping = false;
  bool joined = false;

  // ---- each guarded by its own lock ----
  PairingWindow pairing;
  LiveLinks active;
  AdmittedConnections connections;

  std::atomic<bool> silent{false};  // set by shutdown: nothing is reported any more

  // Room for frames larger than a file chunk, shared by every connection.
  const std::shared_ptr<FrameBudget> frameBudget;

  // ---- time ----
  double now() const;

  // ---- reporting (never under lock) ----
  void emit(Event event);
  void reportPaired(const LinkPairedPhone& phone);
  void reportUnpaired(const LinkPairedPhone& phone);
  void reportFileReceived(const std::string& phoneId);
  // "<name>: <description>" problem, or disconnected(name) for a closed connection.
  void reportEnd(const std::string& name, std::exception_ptr failure);

  // ---- pairing window ----
  bool isTrusted(ByteView key);

  // ---- listener ----
  void startListening(std::optional<std::uint16_t> port);
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, bool portRequested);
  // The lane that serves the fewest connections now: where the next accepted one goes.
  asio::io_context& quietestLane() { return *lanes[connections.quietestLane()]; }
  std::size_t laneOf(asio::ip::tcp::socket& socket) const;
  void admit(asio::ip::tcp::socket socket);
  asio::awaitable<void> serve(std::shared_ptr<LinkConnection> wire);
  void advertise(std::uint16_t port);

  // ---- live links ----
  void trackLink(const std::string& phoneId, const std::shared_ptr<SecureLink>& link, bool add);
  void disconnect(const std::string& phoneId);

  bool onOwnThread() const;
  void shutdown();

  // Runs file-system work on the blocking pool and resumes the caller on its own executor
  // with the result (or the exception). Not a coroutine itself: the work is moved into the frame
  // of the spawned task (a parameter of runWork, not the capture of a lambda, whose closure
  // would be gone by the time the task runs).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> offload(F work) {
    return asio::co_spawn(blockingPool->get_executor(), runWork(std::move(work)), asio::use_awaitable);
  }
  // The same for thumbnail work, on the thumbnail threads.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> offloadThumbnails(F work) {
    return asio::co_spawn(thumbnailPool->get_executor(), runWork(std::move(work)), asio::use_awaitable);
  }
  template <class F>
  static asio::awaitable<std::invoke_result_t<F&>> runWork(F work) {
    co_return work();
  }
};

// The conversation with one phone over an accepted link; returns when it is over, after it has
// reported its end and cancelled the connection.
asio::awaitable<void> converse(LinkReceiver::Impl& rx, std::shared_ptr<SecureLink> link);

// The handling of one "offer": returns when the conversation may go on, throws when it must end.
asio::awaitable<void> receiveOffer(LinkReceiver::Impl& rx, SecureLink& link, const BackupWriter& writer,
                                   const LinkPairedPhone& phone, const LinkMessage& offer);

// Tells the owner that files are refused for a reason of the writer's backup folder (a notReachable
// failure; other failures tell nothing of the folder).
void reportFolderTrouble(LinkReceiver::Impl& rx, const BackupWriter& writer, const BackupWriter::Failure& failure);

// The signed receipt of a placement (an empty signature when signing fails), and sending it.
LinkMessage receiptFor(LinkReceiver::Impl& rx, const BackupWriter::Placed& placed);
asio::awaitable<void> sendReceipt(LinkReceiver::Impl& rx, SecureLink& link, const BackupWriter::Placed& placed);

}  // namespace quen

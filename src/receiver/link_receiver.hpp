#pragma once
// LinkReceiver: the desktop's backup service. It listens for phones on the local network,
// advertises itself by DNS-SD ("_quenhome._tcp"), runs the responder side of the secure-link
// handshake for every admitted connection (at most 40 at a time; connections that have not been
// welcomed give way to new ones, so strangers cannot lock paired phones out), talks with each phone
// (hello, welcome, questions about the backup folder, offers of new files) and reports what
// happens through events and callbacks.
//
// The receiver stores nothing itself: the paired-phone list and the backup folder belong to its
// owner, which the receiver reads through two reader functions whenever it needs them.
//
// Threads: connections are served by a small set of threads, each with its own event loop (one
// coroutine per connection, each connection kept on one thread for its whole life and given to
// the least busy one, so different phones run in parallel while one conversation's steps never
// wake another thread); file-system work (hashing, placing, thumbnails) runs on a
// second pool so a slow request of one phone never holds up the others. The callbacks and the
// reader functions are called from these threads, never under the receiver's lock.
//
// Lifetime: the app keeps one receiver for the life of the process. Destroying it (or calling
// shutdown()) closes the listener and every connection, withdraws the advertisement and joins
// its threads; it must not be destroyed from inside one of its own callbacks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/bytes.hpp"
#include "link/crypto.hpp"
#include "link/json_rules.hpp"
#include "link/message.hpp"
#include "link/pairing.hpp"
#include "storage/backup_writer.hpp"

namespace quen {

namespace platform {
class DnsSd;
}

class SecureLink;

// The desktop's memory of one paired phone (stored by the home model in phones.json).
// JSON keys in this order: id, name, key, signingKey, pairedAt, lastSeen, files, info.
// lastSeen and info are left out when absent; the other six are required.
struct LinkPairedPhone {
  std::string id;                      // fingerprint of `key`: 16 lowercase hex digits
  std::string name;                    // display name from the hello ("iPhone" when none)
  Bytes key;                           // the phone's static X25519 public key, 32 bytes
  Bytes signingKey;                    // the phone's signing public key as its hello carried it
  double pairedAt = 0;                 // seconds since 1970
  std::optional<double> lastSeen;      // seconds since 1970 (kept by the home model)
  std::int64_t files = 0;              // files received (kept by the home model)
  std::optional<LinkPhoneInfo> info;   // last status report without its run (kept by the home model)
  bool operator==(const LinkPairedPhone&) const = default;
};

template <> struct JsonCodec<LinkPairedPhone> {
  static LinkPairedPhone read(const Json& v);
  static Json write(const LinkPairedPhone& r);
};

class LinkReceiver : public std::enable_shared_from_this<LinkReceiver> {
 public:
  // The cases of Event, in this order.
  struct Listening {  // the listener is ready on this port (0 when it reports none)
    std::uint16_t port = 0;
    bool operator==(const Listening&) const = default;
  };
  struct Paired {  // a hello carried a valid pairing proof (new or known phone)
    LinkPairedPhone phone;
    bool operator==(const Paired&) const = default;
  };
  struct Connected {  // the welcome was sent to a paired phone
    std::string name;
    bool operator==(const Connected&) const = default;
  };
  struct Received {  // a file was placed; `file` is the cleaned offered name
    std::string name;
    std::string file;
    bool operator==(const Received&) const = default;
  };
  struct Disconnected {  // a conversation ended normally or by a closed connection ("iPhone" when unknown)
    std::string name;
    bool operator==(const Disconnected&) const = default;
  };
  struct Unpaired {  // the phone asked to be unpaired
    LinkPairedPhone phone;
    bool operator==(const Unpaired&) const = default;
  };
  struct Info {  // the phone reported its status
    std::string phoneId;
    LinkPhoneInfo info;
    bool operator==(const Info&) const = default;
  };
  struct Receiving {  // progress of the file being received: 0 at its start, then running counts
    std::string phoneId;
    std::int64_t bytes = 0;
    bool operator==(const Receiving&) const = default;
  };
  struct Problem {  // a failure worth showing to the user
    std::string text;
    bool operator==(const Problem&) const = default;
  };
  struct FolderRefused {  // files are refused for a reason of the backup folder (`folder`, as chosen)
    std::string folder;
    BackupWriter::Failure::Trouble trouble = BackupWriter::Failure::Trouble::unknown;
    bool operator==(const FolderRefused&) const = default;
  };
  using Event = std::variant<Listening, Paired, Connected, Received, Disconnected, Unpaired, Info, Receiving, Problem,
                             FolderRefused>;

  // The preferred port, the pairing window and the time limits.
  static constexpr std::uint16_t defaultPort = 52700;
  static constexpr std::int64_t maxConnections = 40;
  // Silent connections (greeting not yet heard) from one address, or one IPv6 /64, at most (see
  // Admissions).
  static constexpr std::int64_t maxSilentPerAddress = 8;
  static constexpr double pairingWindowSeconds = 600;
  static constexpr const char* serviceType = "_quenhome._tcp";
  // The largest frame a phone may send (64 MiB).
  static constexpr std::size_t maxFrameBytes = 64u * 1024 * 1024;

  // One thread per core, at least 2 and at most 16: the default number of connection threads.
  static int threadsForCores();
  // Threads for file-system work: most of that work waits for the disk (each received file's
  // flushes, and the folder's after it is named), one or more of them per connection at once, so
  // four times as many as for the connections. With no more than one per core, a few connections
  // flushing files held every thread, and the writing and hashing of the other connections' data
  // waited behind them (a photo library over four connections of one phone lost some 5 %).
  static int fileThreadsForCores() { return 4 * threadsForCores(); }

  struct Options {
    // Threads that serve connections (reading, opening and sealing frames), each its own loop.
    int threads = threadsForCores();
    // Threads for file-system work (writing and hashing received data, flushing, placing).
    int blockingThreads = fileThreadsForCores();
    // The current time in seconds since 1970; unset: the system clock.
    std::function<double()> clock;
    // Time limit per frame during the handshake and the hello, and after the welcome.
    double handshakeTimeout = 10.0;
    double conversationTimeout = 900.0;
    // After the disk fills up under an offer's data, what the phone still sends of that offer is
    // read and dropped (so that it can read the refusal) when no more than this many bytes are
    // left, for at most this long.
    std::int64_t refusalDrainBytes = 256 * 1024 * 1024;
    double refusalDrainSeconds = 30.0;
    // Memory that frames larger than a file chunk may hold at once, across all connections: a
    // connection waits for room before it reads such a frame (see FrameBudget). Two of the
    // largest frames by default.
    std::size_t frameBudgetBytes = 2 * maxFrameBytes;
    // Every thread of the receiver (listening, serving connections, file work, thumbnails and
    // the helper processes these start) runs at background CPU and I/O priority, so a backup
    // gives way to what the user is doing (see platform/background_priority.hpp).
    bool backgroundPriority = true;
  };

  // Does not listen yet. `folder` returns the current backup folder, `phones` the current list
  // of paired phones; both may be called from any of the receiver's threads at any time.
  static std::shared_ptr<LinkReceiver> create(LinkIdentity me, std::string homeName,
                                              std::function<std::filesystem::path()> folder,
                                              std::function<std::vector<LinkPairedPhone>()> phones,
                                              std::shared_ptr<platform::DnsSd> dnsSd, Options options);
  static std::shared_ptr<LinkReceiver> create(LinkIdentity me, std::string homeName,
                                              std::function<std::filesystem::path()> folder,
                                              std::function<std::vector<LinkPairedPhone>()> phones,
                                              std::shared_ptr<platform::DnsSd> dnsSd);

  LinkReceiver(const LinkReceiver&) = delete;
  LinkReceiver& operator=(const LinkReceiver&) = delete;
  ~LinkReceiver();

  // Set by the owner before start(); an unset callback does nothing.
  std::function<void(const LinkPairedPhone&)> onPaired;
  std::function<void(const LinkPairedPhone&)> onUnpaired;
  std::function<void(const std::string& phoneId)> onFileReceived;
  std::function<void(const Event&)> onEvent;
  // Sent in the welcome: the app's version text (when not empty) and whether this computer
  // has an internal battery (only when true).
  std::string version;
  bool laptop = false;

  // Creates the listener on `port` (or, when that cannot be bound or no port is given, on a
  // port the system chooses), advertises it and starts accepting. Reports `listening` with the
  // port once ready. Throws std::system_error when no listener can be made at all.
  void start(std::optional<std::uint16_t> port);

  // The current listener's port; none before start() succeeded.
  std::optional<std::uint16_t> port() const;

  // The desktop's id: fingerprint of its X25519 public key.
  const std::string& homeId() const noexcept { return homeId_; }

  // Opens a fresh pairing window (600 seconds, a new single-use secret replacing any earlier
  // one) and returns the code to show. `addresses` are "IPv4:port" texts, passed on unchanged.
  LinkPairingCode beginPairing(std::vector<std::string> addresses);
  // Withdraws the pairing secret.
  void endPairing();

  // Tells every live link of a phone removed on the desktop that it is unpaired, and closes them.
  void disconnect(const std::string& phoneId);

  // The live links of paired phones that completed the welcome: adds the link to the phone's
  // list, or removes that very link from it (the entry stays, possibly empty).
  void trackLink(const std::string& phoneId, const std::shared_ptr<SecureLink>& link, bool add);

  // Closes the listener and every connection, withdraws the advertisement and stops the
  // receiver's threads. Nothing is reported afterwards. Idempotent; the destructor calls it.
  // Must not be called from one of the receiver's own callbacks.
  void shutdown();

  struct Impl;

 private:
  LinkReceiver(LinkIdentity me, std::string homeName, std::function<std::filesystem::path()> folder,
               std::function<std::vector<LinkPairedPhone>()> phones, std::shared_ptr<platform::DnsSd> dnsSd,
               Options options);

  std::string homeId_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quen

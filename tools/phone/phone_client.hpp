#pragma once
// The phone's side of the link, as a small blocking library: what a phone keeps about the
// desktop it paired with, and one conversation with that desktop.
//
//   auto code = parsePairingText(payload);                 // "quen://pair?d=..."
//   PhoneState state = PhoneState::create("Test phone");
//   auto phone = PhoneClient::pair(state, code);           // hello with the pairing proof
//   state.home = phone->home();
//   saveState(state, file);
//   OfferResult r = phone->offer("/photos/IMG_0001.HEIC");  // stored, or already there
//   phone->bye();
//
// Every call blocks until the desktop has answered. A PhoneClient runs its own event loop on a
// thread of its own, so it can be used from tests, benchmarks and the command line alike; one
// caller at a time.
//
// Failures are thrown: LinkError for the link (the desktop's "error" answers arrive as
// LinkError::refused with the desktop's reason, for example refused("notPaired")), PhoneError
// for what the phone itself finds wrong (a receipt whose signature does not check, a welcome
// from another desktop, a local file that cannot be read, ...). After a refusal that the
// desktop answers and then goes on ("damaged" for an offer, "missing" for a fetch), after a
// bad receipt and after a local file that could not be read before anything was sent, the
// conversation can continue; after any other failure the connection is closed and every later
// call fails with LinkError::closed.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/bytes.hpp"
#include "link/client.hpp"
#include "link/crypto.hpp"
#include "link/json_rules.hpp"
#include "link/link_error.hpp"
#include "link/message.hpp"
#include "link/pairing.hpp"

namespace quen::phone {

// What the phone itself finds wrong. Text form: the kind's name followed by the detail in
// parentheses, for example badReceipt("IMG_0001.HEIC").
class PhoneError : public std::exception {
 public:
  enum class Kind {
    badPayload,   // the text is not a pairing payload, or its keys have the wrong sizes
    badState,     // the state file cannot be read, or it is not a phone state
    notPaired,    // the state holds no paired desktop
    badAddress,   // an address that is not HOST:PORT, or a host that does not resolve
    unreachable,  // no address of the desktop accepts a connection
    wrongHome,    // the welcome names another desktop than the paired one
    badReply,     // an answer that misses a field the phone needs
    badReceipt,   // a receipt whose signature does not check, or that names other content
    localFile,    // a local file cannot be read or written
    fileChanged,  // a local file changed while it was being sent (the link is closed)
    damaged,      // fetched data differs from the announced size or fingerprint
  };

  PhoneError(Kind kind, std::string detail);
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const PhoneError& other) const noexcept {
    return kind_ == other.kind_ && detail_ == other.detail_;
  }

 private:
  Kind kind_;
  std::string detail_;
  std::string text_;
};

// "badReceipt" and so on.
std::string_view kindName(PhoneError::Kind kind);

// One file the desktop confirmed with a receipt: where it lies in the phone's device folder.
struct BackedUpFile {
  std::string path;  // relative to the device folder
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const BackedUpFile&) const = default;
};

// One version of a local file. Writing to a file changes its modification and change times
// (and usually its size); replacing it gives another inode. A fingerprint taken of one version
// is reused only for the very same version.
struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // modification time, nanoseconds since 1970
  std::int64_t changedNs = 0;   // status change time, nanoseconds since 1970
  bool operator==(const FileStamp&) const = default;
};

// A fingerprint the phone took of one version of a local file.
struct KnownFingerprint {
  FileStamp stamp;
  std::string sha256;
  bool operator==(const KnownFingerprint&) const = default;
};

// What the phone keeps: its own keys, its name, the desktop it paired with, the receipts it has
// for local files and the fingerprints of the files it offered, so that a folder backed up
// again is not read again. Stored as JSON (keys identity, name, home, receipts, fingerprints).
struct PhoneState {
  LinkIdentity identity;                        // X25519 key for the link, Ed25519 key sent as `key`
  std::string name;                             // the name the phone says in hello
  std::optional<LinkPairedHome> home;           // none before pairing and after unpairing
  std::map<std::string, BackedUpFile> receipts; // local path -> where the desktop stored it
  std::map<std::string, KnownFingerprint> fingerprints;  // local path -> its last fingerprint

  // A fresh identity and no desktop.
  static PhoneState create(std::string name);
};

// Reads a state file. PhoneError::badState when it is missing, unreadable or not a state.
PhoneState loadState(const std::filesystem::path& file);
// Writes it with mode 0600 through a temporary file renamed into place, creating missing
// folders (mode 0700). The old file stays as it was on failure (PhoneError::localFile).
void saveState(const PhoneState& state, const std::filesystem::path& file);

// The default state file: $XDG_DATA_HOME/quen-phone/state.json (~/.local/share/...).
std::filesystem::path defaultStatePath();

// Parses a pairing payload ("quen://pair?d=..."; surrounding white space is ignored).
// PhoneError::badPayload unless it holds a pairing code with 32-byte keys and secret.
LinkPairingCode parsePairingText(std::string_view text);

// The desktop as the phone keeps it after pairing with this code.
LinkPairedHome homeFromCode(const LinkPairingCode& code);

// "HOST:PORT" ("[v6]:PORT" for IPv6) split; PhoneError::badAddress when it is not that form.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
HostPort parseAddress(std::string_view text);

struct ConnectOptions {
  // Connect here instead of the desktop's addresses.
  std::optional<std::string> address;
  // Time limit for making the connection, the handshake and the welcome, in seconds.
  double connectTimeout = 10;
  // Time limit of each later wait for the desktop (one frame), in seconds.
  double timeout = 900;
  // At most this many bytes a second leave over the connection, evenly spread (a phone on Wi-Fi);
  // default: as fast as the network takes them.
  std::optional<double> rate;
};

// What the desktop said in its welcome.
struct Welcome {
  std::string name;
  std::string id;
  std::optional<std::string> version;
  bool laptop = false;
};

// The desktop's receipt for one file (its signature checked).
struct Receipt {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  Bytes signature;
  BackedUpFile file() const { return {path, size, sha256}; }
};

struct OfferOptions {
  // Send the fingerprint after the data in "sent" (hashed while sending) instead of in the
  // offer (hashed before offering, which lets the desktop answer "have" without any data).
  bool fingerprintAfter = false;
  // The name offered; default: the file's own name.
  std::optional<std::string> fileName;
  // The sub-folder wish; default: none (the desktop files by date).
  std::optional<std::string> folder;
  // Seconds since 1970; default: the file's modification time.
  std::optional<double> date;
  // Called after each chunk with the bytes sent so far and the file's size.
  std::function<void(std::int64_t sent, std::int64_t size)> progress;
  // A fingerprint taken earlier: used instead of reading the file when the file is still the
  // version it was taken of.
  std::optional<KnownFingerprint> known;
};

struct OfferResult {
  bool had = false;     // the desktop already held the file; no data was sent
  bool hashed = false;  // the file was read to take its fingerprint (not known from before)
  Receipt receipt;
  FileStamp stamp;      // the version of the file that was offered; the receipt's fingerprint is its
};

// One file of a run of offers.
struct OfferItem {
  std::filesystem::path file;
  OfferOptions options;
};

// The order in which a backup over `connections` conversations hands out files of these sizes
// (indexes into `sizes`). One conversation takes them as they come; so do several, except that a
// big file (`bigFileBytes` and more: a video) comes early enough for the others to have at least
// (connections - 1) times its size of smaller files to send meanwhile: a video taken last would
// leave one conversation sending it alone while the others have nothing left to do.
std::vector<std::size_t> handOutOrder(std::span<const std::int64_t> sizes, unsigned connections);
inline constexpr std::int64_t bigFileBytes = 64ll * 1024 * 1024;

// The files of one backup, handed to its conversations one at a time in order (`order`: indexes
// into `items`, empty for the items' own order). Files that must be read to take their
// fingerprint are read ahead of their turn on a few threads of the feed's own, while earlier files
// are sent, so that neither the disk nor the hashing holds up a conversation between two files.
// The feed stays at most `aheadFiles` files and `aheadBytes` bytes ahead of the files handed out.
class OfferFeed {
 public:
  static constexpr std::size_t aheadFiles = 64;
  static constexpr std::int64_t aheadBytes = 1024ll * 1024 * 1024;

  // `items` must outlive the feed; `order` holds every index of `items` once.
  explicit OfferFeed(std::span<const OfferItem> items, unsigned threads = 2, std::vector<std::size_t> order = {});
  ~OfferFeed();  // stops its threads (a file being read is given up)
  OfferFeed(const OfferFeed&) = delete;
  OfferFeed& operator=(const OfferFeed&) = delete;

  // Hands out no more files: each conversation ends after the file it is offering.
  void close();

  struct Impl;

 private:
  friend class PhoneClient;
  std::unique_ptr<Impl> impl_;
};

struct FetchResult {
  std::int64_t size = 0;
  std::string sha256;
};

// One open conversation with the desktop. Not copyable; closing says "bye" when the
// conversation is still open (the destructor does it too, ignoring failures).
class PhoneClient {
 public:
  // Connects to the desktop (the override address, else each of its addresses in turn until
  // one answers), runs the handshake, says hello and reads the welcome. No address accepting a
  // connection is PhoneError::unreachable (badAddress for one that does not parse or resolve,
  // when it is the last one tried). A refused hello is
  // LinkError::refused (for example "notPaired"); a desktop that drops the connection during
  // the handshake (it does not know this phone) surfaces as LinkError::closed; a welcome with
  // another id than the home's is PhoneError::wrongHome.
  static std::unique_ptr<PhoneClient> connect(const PhoneState& state, const ConnectOptions& options = {});

  // The same towards the desktop of a pairing code, with the pairing proof in hello. home()
  // is then the desktop as the phone should keep it (put it into the state and save).
  static std::unique_ptr<PhoneClient> pair(const PhoneState& state, const LinkPairingCode& code,
                                           const ConnectOptions& options = {});

  // The most general form (issue-level tests): hello with exactly this proof (or none).
  static std::unique_ptr<PhoneClient> open(const LinkIdentity& identity, const std::string& name,
                                           const LinkPairedHome& home, std::optional<Bytes> proof,
                                           const ConnectOptions& options = {});

  ~PhoneClient();
  PhoneClient(const PhoneClient&) = delete;
  PhoneClient& operator=(const PhoneClient&) = delete;

  const Welcome& welcome() const noexcept { return welcome_; }
  const LinkPairedHome& home() const noexcept;
  // The address the connection was made to ("127.0.0.1:52700").
  const std::string& reachedAt() const noexcept;
  bool isOpen() const noexcept;

  // Offers one local file and sends its data when the desktop lacks it. Reads the file in
  // 1 MiB pieces. Throws LinkError::refused("damaged") when the desktop found the data
  // different from the fingerprint (the conversation goes on), refused("diskFull") (it ends),
  // PhoneError::badReceipt, PhoneError::localFile (nothing sent), PhoneError::fileChanged.
  OfferResult offer(const std::filesystem::path& file, const OfferOptions& options = {});

  // Offers files one after the other, as offer() does. In the fingerprint-in-offer mode the
  // next files are hashed on helper threads while the current one is sent and stored, so the
  // hashing costs no time of its own. (A file that changed after it was hashed is hashed
  // again; a change of content alone is caught by the desktop, which answers "damaged".)
  // `done` runs after each file, in order, with its result or its failure, on the conversation's
  // own thread while the caller waits (it must not call this client); for a file that was stored
  // or already there it may run while the next file's offer is already on its way (the receipt's
  // signature is checked then). Stops after a failure that ends the conversation; returns the
  // number of files attempted.
  using OfferDone = std::function<void(std::size_t index, const OfferResult* result, std::exception_ptr failure)>;
  std::size_t offerAll(std::span<const OfferItem> items, const OfferDone& done);

  // The same with the files taken one by one from `feed` when this conversation is ready for
  // the next; the feed may be shared with other conversations. `done` gets indexes into the
  // feed's items.
  std::size_t offerFrom(OfferFeed& feed, const OfferDone& done);

  // "check": whether each file is in the device folder with that size.
  std::vector<bool> check(std::span<const LinkFileRef> files);
  // "verify": "ok", "damaged" or "missing" for each file.
  std::vector<std::string> verify(std::span<const LinkFileRef> files);
  // The device folder's index (a JSON document), and replacing entries of it.
  Bytes loadIndex();
  void saveIndex(ByteView index);
  // What a device folder holds (the phone's own without `device`).
  LinkCatalog catalog(std::optional<std::string> device = std::nullopt);
  // JPEG previews, one per file (none where the desktop has none). More than 60 files are
  // asked for in several requests.
  std::vector<std::optional<Bytes>> thumbs(std::span<const LinkFileRef> files,
                                           std::optional<std::string> device = std::nullopt);
  // Fetches a stored file into `destination` (written beside it under a temporary name and
  // renamed into place only when its size and SHA-256 match the desktop's announcement).
  // LinkError::refused("missing") when the desktop has no such file (the conversation goes
  // on); PhoneError::damaged when the data does not match (the link is closed).
  FetchResult fetch(std::string_view path, const std::filesystem::path& destination,
                    std::optional<std::string> device = std::nullopt);
  // A status report; the desktop does not answer it.
  void info(const LinkPhoneInfo& info);
  // Asks the desktop to forget this phone; the conversation ends.
  void unpair();
  // Ends the conversation.
  void bye();

  // Sends any message and waits for the next incoming message of type `expecting` (none: do
  // not wait). For tests of unusual conversations.
  std::optional<LinkMessage> exchange(const LinkMessage& message, std::optional<std::string> expecting);

  struct Impl;

 private:
  explicit PhoneClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Welcome welcome_;
};

// How a run of offers over several conversations went.
struct OfferRun {
  std::size_t attempted = 0;    // files offered (`done` was called for each)
  std::exception_ptr lost;      // the failure that ended a conversation early, if any did
};

// Offers the files over `connections` conversations with the desktop at once, so that one
// conversation's turn-taking does not bound the backup. Each conversation takes the next file
// nobody has taken yet when it is ready for one, in handOutOrder (no video left for last); one feed
// hashes ahead for all of them, from before the conversations are opened. All conversations are
// opened first, at once; when one cannot be opened, that failure is thrown and nothing is offered. `done` is called for each attempted
// file, one call at a time, on the conversations' threads. A conversation that fails for good
// stops taking files and the others go on; each says "bye" at the end. When `done` throws, no
// more files are offered, and the first thing it threw is thrown once every conversation has
// ended.
OfferRun offerOverConnections(const PhoneState& state, std::span<const OfferItem> items, unsigned connections,
                              const ConnectOptions& options, const PhoneClient::OfferDone& done);

// The current version of a local file (PhoneError::localFile when it cannot be read).
FileStamp fileStamp(const std::filesystem::path& file);

// Checks a receipt's signature with the desktop's Ed25519 key.
bool receiptSignatureValid(const LinkPairedHome& home, const Receipt& receipt);

// SHA-256 of a local file read in 1 MiB pieces (PhoneError::localFile on failure).
std::string sha256OfLocalFile(const std::filesystem::path& file);

// The modification time of a file as seconds since 1970 (PhoneError::localFile on failure).
double modificationTime(const std::filesystem::path& file);

}  // namespace quen::phone

namespace quen {
template <> struct JsonCodec<phone::BackedUpFile> {
  static phone::BackedUpFile read(const Json& v);
  static Json write(const phone::BackedUpFile& r);
};
template <> struct JsonCodec<phone::KnownFingerprint> {
  static phone::KnownFingerprint read(const Json& v);
  static Json write(const phone::KnownFingerprint& r);
};
}  // namespace quen

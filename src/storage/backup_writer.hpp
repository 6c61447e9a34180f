#pragma once
// The backup folder as the desktop writes it:
//
//   <backup folder>/Pomsy/<device name>/<year>/<MM-Month>/<file>     placed files (or the phone's own
//                                                                  sub-folder, or "Unknown date")
//   <device folder>/.quen/index.json                               the phone's own index, stored as sent
//   <device folder>/.quen/thumbs/<24 hex>.jpg                      cached thumbnails
//   <device folder>/.quen/incoming-<UUID>                          a file being received
//   <device folder>/.quen/fingerprints                             fingerprints for the next conversation
//   <device folder>/.quen/kept-names                               files the clean-up leaves alone
//   beside a placed file: .<name>.quen-part                        a file being installed
//
// An older backup folder may use "QUEN" instead of "Pomsy" as the device root.
//
// A BackupWriter is bound to one device folder. It never deletes user files: it removes only its
// own part, write-check and leftover incoming files. A phone's file never gets one of the names
// the desktop keeps for itself (".quen" at the top of the device folder, part-file names): such a
// wish is stored with "-" in place of the leading "." (storage/reserved_names.hpp), and the
// receipt names where the file went. A file gets its final name only after its
// content was checked against its fingerprint. When place() returns for a newly installed file,
// the file's data and its directory entry are on disk, because the phone deletes its own copy
// once it has the receipt.
//
// Nothing below the backup folder is reached through a symbolic link: every path a phone names
// and every folder the writer creates is resolved beneath the device folder with no link followed
// (storage/beneath.hpp). The backup folder itself is never created here: when it is missing (a
// drive not mounted) writing fails with notReachable instead of filling the disk underneath.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "link/bytes.hpp"
#include "link/json_rules.hpp"
#include "link/message.hpp"
#include "storage/beneath.hpp"
#include "storage/folder_contents.hpp"

namespace quen {

// Seconds since 1970-01-01 UTC, as the phone sends them.
using BackupDate = double;

// Lengths in bytes of what the writer names on disk. One path component holds 255 bytes; a
// candidate name leaves room for the part file's "." and ".quen-part"; a file name made by
// sanitizedName leaves room for the largest " (n)" besides. A folder wish is kept to a length that
// leaves the whole path well inside the system's limit.
inline constexpr std::size_t maxComponentBytes = 255;
inline constexpr std::size_t maxCandidateBytes = maxComponentBytes - 11;  // "." + name + ".quen-part"
inline constexpr int maxCandidates = 9999;
inline constexpr std::size_t maxFileNameBytes = maxCandidateBytes - 7;  // " (9999)"
inline constexpr std::size_t maxFolderBytes = 1024;

struct BackupWriter {
  // One placed file. `path` is relative to the device folder, components joined by "/".
  struct Placed {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    bool operator==(const Placed&) const = default;
  };

  // One entry of the phone's index: a time stamp of the phone's choosing and its placed files.
  struct Entry {
    double modified = 0;
    std::vector<Placed> files;
    bool operator==(const Entry&) const = default;
  };

  // The phone's index: member name (the phone's key) -> entry. Stored and given back, never
  // interpreted.
  using Index = std::map<std::string, Entry>;

  // The writer's typed error. Its text form (what()) is damaged("IMG_0001.HEIC"), notReachable,
  // diskFull or noFreeName("IMG_0001.HEIC") (every candidate name up to maxCandidates is taken by
  // other content).
  class Failure : public std::exception {
   public:
    enum class Kind { damaged, notReachable, diskFull, noFreeName };
    // Why the folder cannot be written, when the system said (notReachable only): its file system
    // refuses an operation or a name even in its mapped forms, it is read-only, writing there is
    // not permitted, it is gone (its drive or share away), or the drive reported an error.
    enum class Trouble { unknown, refusedOperation, readOnly, noPermission, gone, diskError };

    static Failure damaged(std::string name) { return Failure(Kind::damaged, std::move(name)); }
    static Failure notReachable(Trouble trouble = Trouble::unknown) {
      Failure failure(Kind::notReachable, {});
      failure.trouble_ = trouble;
      return failure;
    }
    static Failure diskFull() { return Failure(Kind::diskFull, {}); }
    static Failure noFreeName(std::string name) { return Failure(Kind::noFreeName, std::move(name)); }

    Kind kind() const noexcept { return kind_; }
    // The file name of damaged and noFreeName; empty for the other kinds.
    const std::string& name() const noexcept { return name_; }
    Trouble trouble() const noexcept { return trouble_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const Failure& other) const noexcept { return kind_ == other.kind_ && name_ == other.name_; }

   private:
    Failure(Kind kind, std::string name);
    Kind kind_;
    std::string name_;
    std::string text_;
    Trouble trouble_ = Trouble::unknown;
  };

  // The trouble an errno of a file-system call tells (unknown for the rest).
  static Failure::Trouble troubleOf(int error);

  // Maps a file-system error to a Failure: a Failure passes unchanged; ENOSPC (also as the cause
  // nested inside another exception) gives diskFull; anything else notReachable, with the trouble
  // its errno tells.
  static Failure failureFor(const std::exception& error);
  static Failure failureFor(std::exception_ptr error);
  static Failure failureFor(std::error_code code);

  std::filesystem::path root;          // the backup folder
  std::filesystem::path deviceFolder;  // device root / device name
  std::shared_ptr<FolderContents> contents;

  // The device folder for a phone's name (made safe, fallback "iPhone"). Creates nothing on disk.
  // With `fingerprintKey` the fingerprints are also kept on disk, signed with it, for the next
  // conversation (FolderContents); without, in memory only.
  BackupWriter(std::filesystem::path root, std::string_view deviceName,
               std::optional<FingerprintKey> fingerprintKey = std::nullopt);
  // When the first check of a device folder in this process removes what a crash left there of
  // earlier transfers (storage/leftovers.hpp): during the check, or before the first file is
  // received into the folder (createIncoming, which comes before any placing), so that a
  // conversation need not wait for it.
  enum class Leftovers { removeNow, removeBeforeFirstFile };

  // The writer for a phone's device folder, proven writable by checkWritable(). When the file system
  // refuses the device name (a FAT drive takes no "’" in "Ana’s iPhone"), the device folder goes
  // by its mapped name (storage/refused_names.hpp). Throws the plain name's Failure when no form
  // can be written. `fingerprintKey` as for the constructor.
  static BackupWriter writableFor(std::filesystem::path root, std::string_view deviceName,
                                  std::optional<FingerprintKey> fingerprintKey = std::nullopt,
                                  Leftovers leftovers = Leftovers::removeNow);
  // A writer for a device folder that exists: only when `name` is exactly one of devices(root).
  static std::optional<BackupWriter> existingDevice(const std::filesystem::path& root, std::string_view name);

  // Proves the device folder can be written (creates .quen, writes and removes a check file).
  // Throws Failure::notReachable. The first check of a device folder in this process also removes
  // what a crash left of earlier transfers there (storage/leftovers.hpp); other checks of the same
  // folder wait until that is done. With Leftovers::removeBeforeFirstFile that removal is left to
  // removeLeftovers() or to the first createIncoming() of the folder, which waits for it.
  void checkWritable(Leftovers leftovers = Leftovers::removeNow) const;

  // Removes what a crash left in the device folder, unless that was done in this process already
  // (or is under way: then it waits). Failures are ignored.
  void removeLeftovers() const;

  // Creates .quen/<name> in the device folder for a file being received (device folder and .quen
  // made when missing, never through a link) and returns it open for writing, after what a crash
  // left in the folder was removed (once per process, as removeLeftovers()). Errors are thrown as
  // std::filesystem::filesystem_error.
  storage::Fd createIncoming(const std::string& name) const;

  // Puts a received file into the device folder: the phone's folder (cleaned) or the dated folder,
  // its name kept apart from the desktop's own (see above), the first free candidate name (at most maxCandidates). The content is checked against the
  // fingerprint before the file takes the final name, and the final name never replaces a file
  // (storage/placement.hpp: on every file system, also those that cannot rename without
  // replacing). A moved file on the device folder's file system is the very file received (its
  // name in .quen is this desktop's own); a copy goes through a hidden part file beside the final
  // name and is checked by reading it anew from the disk. When the same content already sits under
  // a candidate name, that placement is returned and nothing is written. Another writer taking a
  // name first only moves this file on to the next free one. When the file system refuses the
  // folder's or the file's name, the mapped names of storage/refused_names.hpp are used (the
  // result's path is where the file is stored).
  // `sha256` none: computed from the file (its errors are thrown unchanged).
  // `hashedAndSynced`: the caller computed `sha256` from the very bytes it wrote to `file`, set its
  // modification time to `date` and made both durable through the descriptor that wrote them; a
  // file moved in by a rename (the same file) is then neither read, dated nor synced again, while
  // a copy is still checked.
  // Throws Failure (damaged, notReachable, diskFull, noFreeName).
  Placed place(const std::filesystem::path& file, std::string_view name, std::optional<BackupDate> date,
               std::optional<std::string_view> folder, std::optional<std::string_view> sha256, bool move,
               bool hashedAndSynced = false) const;

  // The folder place() puts a file into (the phone's folder wish or the dated folder, in the form
  // the file system takes), made with its parents when missing and opened, so that it can be
  // made ahead, while the file is still being flushed. Throws Failure.
  struct Destination {
    storage::Fd device;  // the device folder
    storage::Fd quen;    // its .quen
    storage::Fd dir;     // the folder itself
    std::string sub;     // its path relative to the device folder
  };
  Destination openDestination(std::optional<BackupDate> date, std::optional<std::string_view> folder) const;
  // place() into a destination opened by openDestination() with the same date and folder.
  Placed placeInto(Destination destination, const std::filesystem::path& file, std::string_view name,
                   std::optional<BackupDate> date, std::optional<std::string_view> sha256, bool move,
                   bool hashedAndSynced = false) const;

  // The same file already at the place place() would choose (the first 50 candidate names).
  std::optional<Placed> findPlaced(std::string_view name, std::optional<BackupDate> date,
                                   std::optional<std::string_view> folder, std::string_view sha256,
                                   std::int64_t size) const;
  // What is known of an offered file without reading any file's content: only names, attributes
  // and the fingerprints remembered (see FolderContents) are looked up, and the folder is never
  // walked, so it is cheap enough to ask from a connection's own thread.
  struct RememberedLookup {
    // The same file where place() would put it, by its remembered fingerprint.
    std::optional<Placed> placed;
    // Nothing stored holds this content: every file where place() would put it is remembered
    // with another fingerprint (or has another size), and the folder's index, once walked, lists
    // no file that may hold it, so findPlaced and findExisting would find nothing either. False
    // whenever that cannot be told at once.
    bool surelyNew = false;
  };
  RememberedLookup lookUpRemembered(std::string_view name, std::optional<BackupDate> date,
                                    std::optional<std::string_view> folder, std::string_view sha256,
                                    std::int64_t size) const;

  // The file a phone-side relative path names, only inside the device folder: none for a path
  // with a backslash or an empty, "." or ".." piece. A check of the text only: read through
  // openStored, which follows no link.
  std::optional<std::filesystem::path> resolve(std::string_view relativePath) const;

  // A regular file a phone-side relative path names, opened for reading beneath the device folder
  // with no link followed on the way (O_NONBLOCK, so a named pipe cannot hold it up). None when
  // the path does not resolve or names anything but a regular file.
  std::optional<storage::Fd> openStored(std::string_view relativePath) const;
  // The size of that file; none as above.
  std::optional<std::int64_t> storedSize(std::string_view relativePath) const;

  // "ok", "missing" or "damaged".
  std::string verify(const Placed& placed) const;

  // For a phone's "check" and "verify" of many files at once (a whole library): the same answers
  // as storedSize(path) == size and verify(), one per file in order, with the device folder
  // opened once instead of for each file. verifyAll() reads the files on up to `threads` threads.
  std::vector<bool> present(std::span<const LinkFileRef> files) const;
  std::vector<std::string> verifyAll(std::span<const LinkFileRef> files, unsigned threads = 4) const;

  // Replaces .quen/index.json with the given index. Errors are thrown unchanged
  // (std::system_error / std::filesystem::filesystem_error, JsonEncodeError); the previous index
  // stays in place unless the new one has fully replaced it.
  void saveIndex(const Index& index) const;
  // The stored index; a missing, unreadable or undecodable file gives an empty index.
  Index readIndex() const;
  // An index from its JSON text, as json::decode<Index> reads it, in time that grows with the
  // number of entries times its logarithm (a phone's index has one entry per photo). Throws
  // JsonDecodeError.
  static Index decodeIndex(ByteView text);

  // Every stored file of the device folder (hidden files and folders skipped), in walk order.
  std::vector<LinkCatalogFile> catalog() const;

  // A file anywhere in the device folder with this size (> 0) and fingerprint.
  std::optional<Placed> findExisting(std::string_view sha256, std::int64_t size) const;

  // A JPEG thumbnail of a stored photo or video, at most maxPixels on its longer side, cached in
  // .quen/thumbs. None when the path does not resolve or the file cannot be decoded.
  std::optional<Bytes> thumbnail(std::string_view relativePath, int maxPixels) const;

 private:
  BackupWriter(std::filesystem::path root, std::filesystem::path deviceFolder, std::shared_ptr<FolderContents> contents);
  // Removes leftovers of an earlier run, once per device folder per process.
  void cleanLeftoversOnce(int deviceFd) const;
  // `witness`: a file whose absence tells that an ENOENT came from a drive gone rather than from a
  // name the file system refuses.
  Destination openDestinationFor(std::optional<BackupDate> date, std::optional<std::string_view> folder,
                                 const std::filesystem::path& witness) const;
  Placed placeAs(std::optional<Destination> destination, const std::filesystem::path& file, std::string_view name,
                 std::optional<BackupDate> date, std::optional<std::string_view> folder,
                 std::optional<std::string_view> sha256, bool move, bool hashedAndSynced) const;
  // rememberedOnly: answered from remembered fingerprints alone; `undecided` is then set when a
  // file stands where place() would put it whose fingerprint is not remembered (or the device
  // folder cannot be opened), so that only reading it would tell.
  std::optional<Placed> findPlacedAs(std::string_view name, std::optional<BackupDate> date,
                                     std::optional<std::string_view> folder, std::string_view sha256,
                                     std::int64_t size, bool rememberedOnly, bool* undecided = nullptr) const;
};

// The device root of a backup folder: "Pomsy" if it exists, else "QUEN" if that exists, else
// "Pomsy" (not created).
std::filesystem::path deviceRoot(const std::filesystem::path& backupFolder);

// Names of the non-hidden sub-folders of the device root (links are not folders), in code-point
// order of their canonically composed (NFC) forms; empty when the root cannot be listed. Names
// are returned as stored.
std::vector<std::string> devices(const std::filesystem::path& backupFolder);

// A name safe as one path component: forbidden characters (< > : " / \ | ? *) and control and
// format characters become "-", surrounding space separators are trimmed, trailing dots and
// spaces removed; empty gives the fallback. A name longer than maxFileNameBytes is shortened to
// it on a character boundary, keeping its extension (when that is short).
std::string sanitizedName(std::string_view name, std::string_view fallback);

// A safe relative sub-folder path: pieces trimmed, empty/"."/".." pieces dropped, ":" and control
// and format characters -> "-", each piece at most maxComponentBytes, the whole at most
// maxFolderBytes (pieces beyond are dropped); none when nothing is left.
std::optional<std::string> cleanFolder(std::optional<std::string_view> folder);

// "2024/03-March" for a date in March 2024 in the local time zone; "Unknown date" without a date.
std::string datedFolder(std::optional<BackupDate> date);

// The candidate names for a file name: 1 -> the name, i >= 2 -> "base (i).ext"; never longer than
// maxCandidateBytes (the base is shortened on a character boundary when needed).
std::string candidateName(std::string_view name, int i);

// The JSON text of the LinkCatalog of `device` (a "catalog" reply): the device folders, the name
// asked about, and every stored file of `target` (catalog()), none without a target. Encoded as
// the folder is walked, so its cost in memory is the text itself. Throws JsonEncodeError for a
// name that is not valid UTF-8, as json::encode does.
Bytes catalogText(std::vector<std::string> devices, std::string device, const BackupWriter* target);

// SHA-256 of a file's contents, 64 lowercase hex digits, read in 1 MiB pieces. Open and read
// errors are thrown as std::filesystem::filesystem_error carrying the errno.
std::string sha256OfFile(const std::filesystem::path& file);

template <>
struct JsonCodec<BackupWriter::Placed> {
  static BackupWriter::Placed read(const Json& v) {
    json::expectObject(v);
    return {json::required<std::string>(v, "path"), json::required<std::int64_t>(v, "bytes"),
            json::required<std::string>(v, "sha256")};
  }
  static Json write(const BackupWriter::Placed& p) {
    Json o = Json::object();
    json::put(o, "path", p.path);
    json::put(o, "bytes", p.bytes);
    json::put(o, "sha256", p.sha256);
    return o;
  }
};

template <>
struct JsonCodec<BackupWriter::Entry> {
  static BackupWriter::Entry read(const Json& v) {
    json::expectObject(v);
    return {json::required<double>(v, "modified"), json::required<std::vector<BackupWriter::Placed>>(v, "files")};
  }
  static Json write(const BackupWriter::Entry& e) {
    Json o = Json::object();
    json::put(o, "modified", e.modified);
    json::put(o, "files", e.files);
    return o;
  }
};

}  // namespace quen

#include "storage/backup_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "storage/file_ops.hpp"
#include "storage/leftovers.hpp"
#include "storage/reserved_names.hpp"

namespace quen {

namespace fs = std::filesystem;
using namespace storage;

// ---- Failure ----------------------------------------------------------------------------------

BackupWriter::Failure::Failure(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {
  switch (kind_) {
    case Kind::damaged:
      text_ = "damaged(\"" + name_ + "\")";
      break;
    case Kind::notReachable:
      text_ = "notReachable";
      break;
    case Kind::diskFull:
      text_ = "diskFull";
      break;
    case Kind::noFreeName:
      text_ = "noFreeName(\"" + name_ + "\")";
      break;
  }
}

namespace {

bool isNoSpace(const std::error_code& code) {
  return code == std::errc::no_space_on_device ||
         (code.category() == std::generic_category() && code.value() == ENOSPC) ||
         (code.category() == std::system_category() && code.value() == ENOSPC);
}

}  // namespace

BackupWriter::Failure BackupWriter::failureFor(std::error_code code) {
  return isNoSpace(code) ? Failure::diskFull() : Failure::notReachable();
}

BackupWriter::Failure BackupWriter::failureFor(const std::exception& error) {
  if (auto* failure = dynamic_cast<const Failure*>(&error)) return *failure;
  if (auto* system = dynamic_cast<const std::system_error*>(&error); system && isNoSpace(system->code()))
    return Failure::diskFull();
  // The underlying cause, when the error carries one.
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr()) {
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::system_error& cause) {
      if (isNoSpace(cause.code())) return Failure::diskFull();
    } catch (...) {
    }
  }
  return Failure::notReachable();
}

BackupWriter::Failure BackupWriter::failureFor(std::exception_ptr error) {
  if (!error) return Failure::notReachable();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failureFor(e);
  } catch (...) {
    return Failure::notReachable();
  }
}

// ---- Construction -----------------------------------------------------------------------------

BackupWriter::BackupWriter(fs::path root_, fs::path deviceFolder_, std::shared_ptr<FolderContents> contents_)
    : root(std::move(root_)), deviceFolder(std::move(deviceFolder_)), contents(std::move(contents_)) {
  if (!contents) contents = std::make_shared<FolderContents>();
}

BackupWriter::BackupWriter(fs::path root_, std::string_view deviceName, std::optional<FingerprintKey> fingerprintKey)
    : BackupWriter(root_, deviceRoot(root_) / sanitizedName(deviceName, "iPhone"), nullptr) {
  if (fingerprintKey) contents = std::make_shared<FolderContents>(deviceFolder, *fingerprintKey);
}

std::optional<BackupWriter> BackupWriter::existingDevice(const fs::path& root, std::string_view name) {
  auto names = devices(root);
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  return BackupWriter(root, deviceRoot(root) / std::string(name), nullptr);
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

// The sub-folder a phone's file goes to: its folder wish (cleaned), never the device folder's own
// hidden folder, or else the dated folder.
std::string subFolderFor(std::optional<std::string_view> folder, std::optional<BackupDate> date) {
  auto clean = cleanFolder(folder);
  return clean ? unreservedFolder(*clean) : datedFolder(date);
}

// Whether an open file has this fingerprint; a read error counts as a mismatch.
bool hashMatches(int fd, std::string_view sha256) noexcept {
  try {
    return sha256OfFd(fd, {}) == sha256;
  } catch (...) {
    return false;
  }
}

// Whether `name` in the open folder `dir` is a regular file (not a link) with this size and
// fingerprint. The fingerprint comes from `contents` while the file is unchanged since it was
// hashed; `path` is the file's path, its key there.
// With `rememberedOnly` a fingerprint that is not remembered counts as a mismatch (nothing is read).
bool holds(FolderContents& contents, const fs::path& path, int dir, const std::string& name, std::int64_t size,
           std::string_view sha256, bool rememberedOnly = false) noexcept {
  try {
    Fd fd = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
    if (rememberedOnly) return contents.rememberedFingerprint(path, st) == sha256;
    return contents.fingerprintOf(path, fd.get(), st) == sha256;
  } catch (...) {
    return false;
  }
}

Fd createAt(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno("create", name, errno);
  return Fd(fd);
}

// The hidden part file through which a received file is installed: "." + name + ".quen-part"
// beside the final name, in the open folder `dir`. Its content is checked before it takes a final
// name; it is removed when this goes out of scope unless it took one.
class PartFile {
 public:
  explicit PartFile(int dir) : dir_(dir) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  bool filled() const { return !name_.empty(); }

  // Fills the part file for `candidate` from `source` (moved when allowed, else copied), dates it,
  // makes it durable and checks it against the fingerprint. False when another writer is
  // installing a file under that name right now (its part file exists): the caller moves on to
  // the next name. A mismatch after a move, or after a second copy, is damaged(candidate); after
  // a first copy the copy is made once more. `computedFromSource`: the fingerprint was just
  // computed from `source` itself, so a part file that is the very same file (renamed, not
  // copied) needs no second reading; `syncedBySource`: its caller also dated it and made it
  // durable, so the very same file is neither dated nor synced again.
  bool fill(const fs::path& source, const std::string& candidate, const std::string& sha256, bool computedFromSource,
            bool syncedBySource, bool move, std::optional<BackupDate> date) {
    const std::string name = "." + candidate + ".quen-part";
    for (int attempt = 1;; ++attempt) {
      bool same = false;
      bool matches = false;
      try {
        std::optional<Fd> part = attempt == 1 && move ? moveIn(source, name, same) : copyIn(source, name);
        if (!part) return false;
        const bool finishedBySource = same && syncedBySource;
        if (!finishedBySource) setModified(part->get(), date);
        matches = (same && (computedFromSource || syncedBySource)) || hashMatches(part->get(), sha256);
        if (matches && !finishedBySource) fsyncFd(part->get(), name);
      } catch (const std::exception& e) {
        throw BackupWriter::failureFor(e);  // the destructor removes the part file
      }
      if (matches) return true;
      ::unlinkat(dir_, name.c_str(), 0);
      name_.clear();
      if (move || attempt >= 2) throw BackupWriter::Failure::damaged(candidate);
    }
  }

  // Gives the checked part file the final name `candidate` (never replacing a file) and makes the
  // name durable. False when the name was taken meanwhile; the part file stays for another name.
  bool installAs(const std::string& candidate) {
    try {
      if (!renameNoReplaceAt(dir_, name_, candidate)) return false;
      name_.clear();
      fsyncFd(dir_, candidate);  // the new name must survive a crash before the phone is told
    } catch (const std::exception& e) {
      throw BackupWriter::failureFor(e);
    }
    return true;
  }

 private:
  // Moves the received file in (a rename; a copy when it lives on another file system). None
  // when the part file's name is taken. A part file is never replaced or removed unless this
  // writer made it: two writers installing under the same name at once must not mix their files.
  std::optional<Fd> moveIn(const fs::path& source, const std::string& name, bool& same) {
    if (::renameat2(AT_FDCWD, source.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) == 0) {
      same = true;
      name_ = name;
      return openBeneath(dir_, name, O_RDONLY);
    }
    int error = errno;
    if (error == EEXIST) return std::nullopt;
    if (error != EXDEV && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
      throwErrno("rename", source, name, error);
    auto part = copyIn(source, name);
    if (part) removeQuietly(source);
    return part;
  }

  std::optional<Fd> copyIn(const fs::path& source, const std::string& name) {
    Fd in = openFile(source, O_RDONLY);
    int fd;
    do {
      fd = ::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) return std::nullopt;
    if (fd < 0) throwErrno("create", name, errno);
    Fd out(fd);
    name_ = name;
    copyData(in.get(), out.get(), source, name);
    if (::lseek(out.get(), 0, SEEK_SET) != 0) throwErrno("seek", name, errno);
    return out;
  }

  int dir_;
  std::string name_;  // set while a part file exists
};

// Device folders whose leftovers this process has removed (or is removing), by path, device and
// inode: the first writer to check a folder cleans it while the others wait on its flag.
std::once_flag& cleaningFlag(const std::string& key) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<std::once_flag>> flags;
  std::lock_guard hold(lock);
  auto& flag = flags[key];
  if (!flag) flag = std::make_unique<std::once_flag>();
  return *flag;
}

}  // namespace

void BackupWriter::cleanLeftoversOnce(int deviceFd) const {
  struct stat st;
  if (::fstat(deviceFd, &st) != 0) return;
  const std::string key = deviceFolder.lexically_normal().string() + "|" + std::to_string(st.st_dev) + ":" +
                          std::to_string(st.st_ino);
  std::call_once(cleaningFlag(key), [deviceFd] { removeLeftovers(deviceFd); });
}

void BackupWriter::checkWritable() const {
  try {
    Fd device = openDeviceFolder(deviceFolder, true);
    Fd quen = makeFoldersBeneath(device.get(), ".quen");
    const std::string check = "write-check-" + newUuid();
    Fd fd = createAt(quen.get(), check, O_WRONLY, 0644);
    try {
      writeAll(fd.get(), asBytes("ok"), check);
      fd.close(check);
    } catch (...) {
      ::unlinkat(quen.get(), check.c_str(), 0);
      throw;
    }
    if (::unlinkat(quen.get(), check.c_str(), 0) != 0) throwErrno("remove", check, errno);
    cleanLeftoversOnce(device.get());
  } catch (...) {
    throw Failure::notReachable();
  }
}

Fd BackupWriter::createIncoming(const std::string& name) const {
  Fd device = openDeviceFolder(deviceFolder, true);
  Fd quen = makeFoldersBeneath(device.get(), ".quen");
  return createAt(quen.get(), name, O_WRONLY, 0666);
}

BackupWriter::Placed BackupWriter::place(const fs::path& file, std::string_view name, std::optional<BackupDate> date,
                                         std::optional<std::string_view> folder,
                                         std::optional<std::string_view> sha256, bool move,
                                         bool hashedAndSynced) const {
  const std::string digest = sha256 ? std::string(*sha256) : sha256OfFile(file);
  struct stat st;
  const std::int64_t size = lstatPath(file, st) ? static_cast<std::int64_t>(st.st_size) : 0;
  const std::string sub = subFolderFor(folder, date);
  const std::string stored = unreservedFileName(name);  // never a part file's name
  Fd dir;
  try {
    Fd device = openDeviceFolder(deviceFolder, true);
    dir = makeFoldersBeneath(device.get(), sub);
  } catch (const std::exception& e) {
    throw failureFor(e);
  }
  PartFile part(dir.get());
  for (int i = 1; i <= maxCandidates; ++i) {
    const std::string candidate = candidateName(stored, i);
    const Placed placed{sub + "/" + candidate, size, digest};
    bool taken;
    try {
      taken = statAt(dir.get(), candidate, st);
    } catch (const std::exception& e) {
      throw failureFor(e);
    }
    if (!taken) {
      // A part file of that name belongs to another writer installing there now: next name.
      if (!part.filled() && !part.fill(file, candidate, digest, !sha256, hashedAndSynced, move, date)) continue;
      if (part.installAs(candidate)) {
        contents->add(deviceFolder / sub / candidate, size, digest);
        return placed;
      }
      // Another writer took the name just now; it may have placed this very file there.
    }
    // Already stored: nothing is installed (a part file made for a lost race goes with `part`).
    if (holds(*contents, deviceFolder / sub / candidate, dir.get(), candidate, size, digest)) return placed;
  }
  throw Failure::noFreeName(std::string(name));
}

std::optional<BackupWriter::Placed> BackupWriter::findPlaced(std::string_view name, std::optional<BackupDate> date,
                                                             std::optional<std::string_view> folder,
                                                             std::string_view sha256, std::int64_t size) const {
  return findPlacedAs(name, date, folder, sha256, size, false);
}

std::optional<BackupWriter::Placed> BackupWriter::findPlacedRemembered(std::string_view name,
                                                                       std::optional<BackupDate> date,
                                                                       std::optional<std::string_view> folder,
                                                                       std::string_view sha256, std::int64_t size) const {
  return findPlacedAs(name, date, folder, sha256, size, true);
}

std::optional<BackupWriter::Placed> BackupWriter::findPlacedAs(std::string_view name, std::optional<BackupDate> date,
                                                               std::optional<std::string_view> folder,
                                                               std::string_view sha256, std::int64_t size,
                                                               bool rememberedOnly) const {
  const std::string sub = subFolderFor(folder, date);
  const std::string stored = unreservedFileName(name);  // never a part file's name
  try {
    Fd device = openDeviceFolder(deviceFolder, false);
    Fd dir = openBeneath(device.get(), sub, O_RDONLY | O_DIRECTORY);
    for (int i = 1; i <= 50; ++i) {
      const std::string candidate = candidateName(stored, i);
      struct stat st;
      if (!statAt(dir.get(), candidate, st)) return std::nullopt;
      if (holds(*contents, deviceFolder / sub / candidate, dir.get(), candidate, size, sha256, rememberedOnly))
        return Placed{sub + "/" + candidate, size, std::string(sha256)};
    }
  } catch (const std::exception&) {
    // No such folder, or a name that cannot be looked at: nothing to find there.
  }
  return std::nullopt;
}

// ---- Reading ----------------------------------------------------------------------------------

std::optional<fs::path> BackupWriter::resolve(std::string_view relativePath) const {
  if (relativePath.find('\\') != std::string_view::npos) return std::nullopt;
  // A NUL would cut the path short at the system call and name another file.
  if (relativePath.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = relativePath;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  fs::path candidate = deviceFolder / std::string(relativePath);
  std::string base = deviceFolder.lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (!candidate.lexically_normal().string().starts_with(base + "/")) return std::nullopt;
  return candidate;
}

std::optional<Fd> BackupWriter::openStored(std::string_view relativePath) const {
  if (!resolve(relativePath)) return std::nullopt;
  try {
    Fd device = openDeviceFolder(deviceFolder, false);
    Fd fd = openBeneath(device.get(), relativePath, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fd;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> BackupWriter::storedSize(std::string_view relativePath) const {
  if (!resolve(relativePath)) return std::nullopt;
  try {
    Fd device = openDeviceFolder(deviceFolder, false);
    Fd fd = openBeneath(device.get(), relativePath, O_PATH);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string BackupWriter::verify(const Placed& placed) const {
  auto file = openStored(placed.path);
  if (!file) return "missing";
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return "missing";
  if (static_cast<std::int64_t>(st.st_size) != placed.bytes) return "damaged";
  std::string actual;
  try {
    actual = sha256OfFd(file->get(), placed.path);
  } catch (...) {
    return "missing";
  }
  return actual == placed.sha256 ? "ok" : "damaged";
}

void BackupWriter::saveIndex(const Index& index) const {
  const Bytes data = json::encode(index);
  Fd device = openDeviceFolder(deviceFolder, false);
  Fd folder = openBeneath(device.get(), ".quen", O_RDONLY | O_DIRECTORY);
  const std::string part = "index.json.part";
  const std::string final = "index.json";
  try {
    int raw = ::openat(folder.get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (raw < 0) throwErrno("open", deviceFolder / ".quen" / part, errno);
    Fd fd(raw);
    writeAll(fd.get(), data, part);
    fsyncFd(fd.get(), part);
    fd.close(part);
    // rename() swaps the new index in atomically: the old one stays until the new one is there.
    if (::renameat(folder.get(), part.c_str(), folder.get(), final.c_str()) != 0)
      throwErrno("rename", part, final, errno);
  } catch (...) {
    ::unlinkat(folder.get(), part.c_str(), 0);
    throw;
  }
  fsyncFd(folder.get(), deviceFolder / ".quen");
}

BackupWriter::Index BackupWriter::readIndex() const {
  try {
    Fd device = openDeviceFolder(deviceFolder, false);
    Fd fd = openBeneath(device.get(), ".quen/index.json", O_RDONLY | O_NONBLOCK);
    return json::decode<Index>(readAll(fd.get(), deviceFolder / ".quen/index.json"));
  } catch (...) {
    return {};
  }
}

std::vector<LinkCatalogFile> BackupWriter::catalog() const {
  std::vector<LinkCatalogFile> files;
  walkFiles(deviceFolder, [&](const fs::path&, const std::string& relative, const struct stat& st) {
    files.push_back({relative, static_cast<std::int64_t>(st.st_size), modifiedSeconds(st)});
  });
  return files;
}

std::optional<BackupWriter::Placed> BackupWriter::findExisting(std::string_view sha256, std::int64_t size) const {
  if (size < 1) return std::nullopt;
  const auto candidates = contents->filesOfSize(size, deviceFolder);
  for (const auto& candidate : candidates) {
    // Files of the same size are common (a camera's fixed-size formats): one remembered with
    // other content, and unchanged since, is passed over without being opened.
    if (auto known = contents->cachedHash(candidate); known && *known != sha256) continue;
    const std::string relative =
        candidate.lexically_normal().lexically_relative(deviceFolder.lexically_normal()).generic_string();
    auto file = openStored(relative);
    struct stat st;
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) continue;
    // The phone may delete its own copy on the strength of this answer: the fingerprint counts
    // only while the file is unchanged since it was hashed (otherwise it is hashed again now,
    // without holding the lock).
    if (contents->fingerprintOf(candidate, file->get(), st) == sha256) return Placed{relative, size, std::string(sha256)};
  }
  return std::nullopt;
}

}  // namespace quen

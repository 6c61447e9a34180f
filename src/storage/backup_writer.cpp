#include "storage/backup_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <mutex>

#include "platform/step_times.hpp"
#include "storage/file_ops.hpp"
#include "storage/leftovers.hpp"
#include "storage/reserved_names.hpp"
#include "storage/placement.hpp"
#include "storage/refused_names.hpp"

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

BackupWriter::Failure::Trouble BackupWriter::troubleOf(int error) {
  using T = Failure::Trouble;
  switch (error) {
    case EROFS:
      return T::readOnly;
    case EACCES:
    case EPERM:
      return T::noPermission;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTCONN:
    case ESTALE:
    case ESHUTDOWN:
      return T::gone;
    case EIO:
      return T::diskError;
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS:
    case ENAMETOOLONG:
    case EILSEQ:
    case EXDEV:
    case EMLINK:
      return T::refusedOperation;
    default:
      return T::unknown;
  }
}

BackupWriter::Failure BackupWriter::failureFor(std::error_code code) {
  if (isNoSpace(code)) return Failure::diskFull();
  return Failure::notReachable(code.category() == std::generic_category() || code.category() == std::system_category()
                                   ? troubleOf(code.value())
                                   : Failure::Trouble::unknown);
}

BackupWriter::Failure BackupWriter::failureFor(const std::exception& error) {
  if (auto* failure = dynamic_cast<const Failure*>(&error)) return *failure;
  if (auto* system = dynamic_cast<const std::system_error*>(&error)) return failureFor(system->code());
  // The underlying cause, when the error carries one.
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr()) {
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::system_error& cause) {
      return failureFor(cause.code());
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

namespace {

// The distinct mapped forms of a name (level 0, the name itself, first).
template <class Map>
std::vector<std::string> mappedForms(std::string_view name, Map map) {
  std::vector<std::string> forms;
  for (int level = 0; level <= refusedNameLevels; ++level) {
    std::string form = map(name, level);
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

BackupWriter::BackupWriter(fs::path root_, fs::path deviceFolder_, std::shared_ptr<FolderContents> contents_)
    : root(std::move(root_)), deviceFolder(std::move(deviceFolder_)), contents(std::move(contents_)) {
  if (!contents) contents = std::make_shared<FolderContents>();
}

BackupWriter::BackupWriter(fs::path root_, std::string_view deviceName, std::optional<FingerprintKey> fingerprintKey)
    : BackupWriter(root_, deviceRoot(root_) / sanitizedName(deviceName, "iPhone"), nullptr) {
  if (fingerprintKey) contents = std::make_shared<FolderContents>(deviceFolder, *fingerprintKey);
}

BackupWriter BackupWriter::writableFor(fs::path root, std::string_view deviceName,
                                       std::optional<FingerprintKey> fingerprintKey, Leftovers leftovers) {
  BackupWriter plain(root, deviceName);
  std::optional<Failure> first;
  const auto forms = mappedForms(plain.deviceFolder.filename().string(), nameForRefusingFileSystem);
  for (const auto& form : forms) {
    const fs::path folder = deviceRoot(root) / form;
    BackupWriter writer(root, folder,
                        fingerprintKey ? std::make_shared<FolderContents>(folder, *fingerprintKey) : nullptr);
    try {
      writer.checkWritable(leftovers);
      return writer;
    } catch (const Failure& failure) {
      if (!first) first = failure;
      // Only a refusal of the name itself is worth another form: never when a device folder of
      // that name is there (its backups are not to be split over two folders).
      auto trouble = failure.trouble();
      struct stat st;
      if ((trouble != Failure::Trouble::refusedOperation && trouble != Failure::Trouble::noPermission &&
           trouble != Failure::Trouble::gone) ||
          lstatPath(writer.deviceFolder, st))
        break;
    }
  }
  throw *first;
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

enum class Holding { yes, no, unknown };

// Whether `name` in the open folder `dir` is a regular file (not a link) with this size and
// fingerprint. The fingerprint comes from `contents` while the file is unchanged since it was
// hashed; `path` is the file's path, its key there. With `rememberedOnly` nothing is read: a
// fingerprint that is not remembered for the file as it is now makes the answer unknown.
Holding holds(FolderContents& contents, const fs::path& path, int dir, const std::string& name, std::int64_t size,
              std::string_view sha256, bool rememberedOnly = false) noexcept {
  try {
    Fd fd = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return Holding::no;
    std::optional<std::string> fingerprint =
        rememberedOnly ? contents.rememberedFingerprint(path, st) : contents.fingerprintOf(path, fd.get(), st);
    if (!fingerprint) return rememberedOnly ? Holding::unknown : Holding::no;
    return *fingerprint == sha256 ? Holding::yes : Holding::no;
  } catch (...) {
    return Holding::no;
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

// A copy of a received file (from another file system, or when the source must stay): the hidden
// part file "." + name + ".quen-part" beside the final name, in the open folder `dir`, created
// exclusively (a part file of that name belongs to another writer installing there now). The
// copy is dated, flushed and closed, then checked by reading it anew, so that what is compared
// with the fingerprint comes from the disk and not from what this process just wrote (a FUSE
// file system may serve a read through the writing descriptor from a stale cache). It is removed
// when this goes out of scope unless it took a final name.
class PartFile {
 public:
  explicit PartFile(int dir) : dir_(dir) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  bool filled() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // The part file took a final name.
  void installed() { name_.clear(); }

  // False when another writer's part file has that name (the caller moves on to the next name).
  // A copy that does not match is made once more; a second mismatch is damaged(candidate).
  bool fill(const fs::path& source, const std::string& candidate, const std::string& sha256,
            std::optional<BackupDate> date) {
    const std::string name = "." + candidate + ".quen-part";
    for (int attempt = 1;; ++attempt) {
      int fd;
      do {
        fd = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0 && errno == EEXIST) return false;
      if (fd < 0) throwErrno("create", name, errno);
      Fd out(fd);
      name_ = name;
      {
        Fd in = openFile(source, O_RDONLY);
        copyData(in.get(), out.get(), source, name);
      }
      setModified(out.get(), date);
      fsyncFd(out.get(), name);
      out.close(name);
      Fd again = openBeneath(dir_, name, O_RDONLY | O_NONBLOCK);
      ::posix_fadvise(again.get(), 0, 0, POSIX_FADV_DONTNEED);  // read what the disk holds
      if (hashMatches(again.get(), sha256)) return true;
      ::unlinkat(dir_, name.c_str(), 0);
      name_.clear();
      if (attempt >= 2) throw BackupWriter::Failure::damaged(candidate);
    }
  }

 private:
  int dir_;
  std::string name_;  // set while a part file exists
};

// Whether the error of a name may be the file system refusing that name (then a mapped name is
// tried): the errno says so, and the file to be placed is still there (ENOENT from a rename also
// tells of a source gone with its drive).
bool refusedNameError(const std::exception& error, const fs::path& source) {
  auto* system = dynamic_cast<const std::system_error*>(&error);
  if (!system || system->code().category() != std::generic_category()) return false;
  const int value = system->code().value();
  if (!mayBeRefusedName(value)) return false;
  struct stat st;
  return value != ENOENT || lstatPath(source, st);
}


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
  std::call_once(cleaningFlag(key), [deviceFd] {
    try {
      Fd quen = openBeneath(deviceFd, ".quen", O_RDONLY | O_DIRECTORY);
      removeLeftClaims(deviceFd, quen.get());
    } catch (...) {
    }
    storage::removeLeftovers(deviceFd);
  });
}

void BackupWriter::removeLeftovers() const {
  try {
    Fd device = openDeviceFolder(deviceFolder, false);
    cleanLeftoversOnce(device.get());
  } catch (...) {
    // Not there (or not reachable): nothing to remove; the next file made there tries again.
  }
}

void BackupWriter::checkWritable(Leftovers leftovers) const {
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
    if (leftovers == Leftovers::removeNow) cleanLeftoversOnce(device.get());
  } catch (const std::exception& e) {
    throw Failure::notReachable(failureFor(e).trouble());
  } catch (...) {
    throw Failure::notReachable();
  }
}

Fd BackupWriter::createIncoming(const std::string& name) const {
  Fd device = openDeviceFolder(deviceFolder, true);
  cleanLeftoversOnce(device.get());  // never a file of ours taken for a leftover
  Fd quen = makeFoldersBeneath(device.get(), ".quen");
  return createAt(quen.get(), name, O_WRONLY, 0666);
}

BackupWriter::Destination BackupWriter::openDestinationFor(std::optional<BackupDate> date,
                                                           std::optional<std::string_view> folder,
                                                           const fs::path& witness) const {
  const std::string wish = subFolderFor(folder, date);
  Destination destination;
  try {
    destination.device = openDeviceFolder(deviceFolder, true);
    destination.quen = makeFoldersBeneath(destination.device.get(), ".quen");
    // The folder under the first of its forms the file system takes.
    const auto subs = mappedForms(wish, folderForRefusingFileSystem);
    for (std::size_t k = 0; !destination.dir; ++k) {
      try {
        destination.dir = makeFoldersBeneath(destination.device.get(), subs[k]);
        destination.sub = subs[k];
      } catch (const std::exception& e) {
        if (k + 1 >= subs.size() || !refusedNameError(e, witness)) throw;
      }
    }
  } catch (const std::exception& e) {
    throw failureFor(e);
  }
  return destination;
}

BackupWriter::Destination BackupWriter::openDestination(std::optional<BackupDate> date,
                                                        std::optional<std::string_view> folder) const {
  return openDestinationFor(date, folder, deviceFolder);
}

BackupWriter::Placed BackupWriter::place(const fs::path& file, std::string_view name, std::optional<BackupDate> date,
                                         std::optional<std::string_view> folder,
                                         std::optional<std::string_view> sha256, bool move,
                                         bool hashedAndSynced) const {
  return placeAs(std::nullopt, file, name, date, folder, sha256, move, hashedAndSynced);
}

BackupWriter::Placed BackupWriter::placeInto(Destination destination, const fs::path& file, std::string_view name,
                                             std::optional<BackupDate> date, std::optional<std::string_view> sha256,
                                             bool move, bool hashedAndSynced) const {
  return placeAs(std::move(destination), file, name, date, std::nullopt, sha256, move, hashedAndSynced);
}

BackupWriter::Placed BackupWriter::placeAs(std::optional<Destination> destination, const fs::path& file,
                                           std::string_view name, std::optional<BackupDate> date,
                                           std::optional<std::string_view> folder,
                                           std::optional<std::string_view> sha256, bool move,
                                           bool hashedAndSynced) const {
  platform::StepClock clock("storage: placing a received file");
  const std::string digest = sha256 ? std::string(*sha256) : sha256OfFile(file);
  struct stat st;
  const std::int64_t size = lstatPath(file, st) ? static_cast<std::int64_t>(st.st_size) : 0;
  if (!destination) destination = openDestinationFor(date, folder, file);
  const Fd& quen = destination->quen;
  const Fd& dir = destination->dir;
  const std::string& sub = destination->sub;
  clock.step("folders opened");

  // A moved file that is not the caller's checked and flushed one is checked and flushed before
  // it takes a name (the fingerprint computed here from the file needs no second reading).
  if (move && !hashedAndSynced) {
    try {
      Fd source = openFile(file, O_RDONLY);
      if (sha256 && !hashMatches(source.get(), digest)) throw Failure::damaged(std::string(name));
      setModified(source.get(), date);
      fsyncFd(source.get(), file);
    } catch (const std::exception& e) {
      throw failureFor(e);
    }
  }

  // The received file on the device folder's file system is given its final name itself; from
  // another file system (or when it must stay) it is copied through a part file.
  bool copying = !move;
  PartFile part(dir.get());
  // Gives `candidate` the file: false when the name is taken (or its part file is in use).
  auto install = [&](const std::string& candidate) -> bool {
    const ClaimRecordPlace record{quen.get(), sub + "/" + candidate};
    if (!copying) {
      try {
        return placeWithoutReplacing(AT_FDCWD, file.string(), dir.get(), candidate, size, record);
      } catch (const fs::filesystem_error& e) {
        if (e.code().value() != EXDEV) throw;
        copying = true;
      }
    }
    if (!part.filled() && !part.fill(file, candidate, digest, date)) return false;
    if (!placeWithoutReplacing(dir.get(), part.name(), dir.get(), candidate, size, record)) return false;
    part.installed();
    if (move) removeQuietly(file);
    return true;
  };

  // The file name, kept apart from the desktop's own, under the first of its forms the file system
  // takes.
  const auto names = mappedForms(unreservedFileName(name), nameForRefusingFileSystem);
  for (std::size_t k = 0; k < names.size(); ++k) {
    try {
      for (int i = 1; i <= maxCandidates; ++i) {
        const std::string candidate = candidateName(names[k], i);
        const Placed placed{sub + "/" + candidate, size, digest};
        if (!statAt(dir.get(), candidate, st)) {
          clock.step("free name found");
          if (install(candidate)) {
            clock.step("installed (named, folder flushed)");
            contents->add(deviceFolder / sub / candidate, size, digest);
            clock.step("fingerprint remembered");
            return placed;
          }
          // Another writer took the name just now; it may have placed this very file there.
        }
        // Already stored: nothing is installed (a part file made for a lost race goes with `part`).
        if (holds(*contents, deviceFolder / sub / candidate, dir.get(), candidate, size, digest) == Holding::yes)
          return placed;
      }
      throw Failure::noFreeName(std::string(name));
    } catch (const Failure&) {
      throw;
    } catch (const std::exception& e) {
      if (k + 1 < names.size() && refusedNameError(e, file)) continue;
      throw failureFor(e);
    }
  }
  throw Failure::notReachable(Failure::Trouble::refusedOperation);
}

std::optional<BackupWriter::Placed> BackupWriter::findPlaced(std::string_view name, std::optional<BackupDate> date,
                                                             std::optional<std::string_view> folder,
                                                             std::string_view sha256, std::int64_t size) const {
  return findPlacedAs(name, date, folder, sha256, size, false);
}

BackupWriter::RememberedLookup BackupWriter::lookUpRemembered(std::string_view name, std::optional<BackupDate> date,
                                                             std::optional<std::string_view> folder,
                                                             std::string_view sha256, std::int64_t size) const {
  bool undecided = false;
  RememberedLookup answer;
  answer.placed = findPlacedAs(name, date, folder, sha256, size, true, &undecided);
  answer.surelyNew = !answer.placed && !undecided && contents->surelyHoldsNone(sha256, size);
  return answer;
}

std::optional<BackupWriter::Placed> BackupWriter::findPlacedAs(std::string_view name, std::optional<BackupDate> date,
                                                               std::optional<std::string_view> folder,
                                                               std::string_view sha256, std::int64_t size,
                                                               bool rememberedOnly, bool* undecided) const {
  const std::string wish = subFolderFor(folder, date);
  Fd device;
  try {
    device = openDeviceFolder(deviceFolder, false);
  } catch (const std::exception&) {
    if (undecided) *undecided = true;
    return std::nullopt;
  }
  // Where place() would have put it: the folder and the name, each as given or in a form that a
  // file system refusing it took (one look each where nothing is stored under that form).
  for (const auto& sub : mappedForms(wish, folderForRefusingFileSystem)) {
    Fd dir;
    try {
      dir = openBeneath(device.get(), sub, O_RDONLY | O_DIRECTORY);
    } catch (const std::exception&) {
      continue;  // no such folder, or a name that cannot be looked at: nothing to find there
    }
    for (const auto& form : mappedForms(unreservedFileName(name), nameForRefusingFileSystem)) {
      try {
        for (int i = 1; i <= 50; ++i) {
          const std::string candidate = candidateName(form, i);
          struct stat st;
          if (!statAt(dir.get(), candidate, st)) break;
          switch (holds(*contents, deviceFolder / sub / candidate, dir.get(), candidate, size, sha256, rememberedOnly)) {
            case Holding::yes:
              return Placed{sub + "/" + candidate, size, std::string(sha256)};
            case Holding::unknown:
              if (undecided) *undecided = true;
              break;
            case Holding::no:
              break;
          }
        }
      } catch (const std::exception&) {
        // A name the file system cannot look at: nothing stored under it.
      }
    }
  }
  return std::nullopt;
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

// The rules of resolve() on the text alone: no backslash, no NUL, no empty, "." or ".." piece.
bool safeRelative(std::string_view relativePath) {
  if (relativePath.find('\\') != std::string_view::npos) return false;
  // A NUL would cut the path short at the system call and name another file.
  if (relativePath.find('\0') != std::string_view::npos) return false;
  std::string_view rest = relativePath;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace

std::optional<fs::path> BackupWriter::resolve(std::string_view relativePath) const {
  if (!safeRelative(relativePath)) return std::nullopt;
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

namespace {

// What verifying a stored file finds: "ok" when the opened file has the size and the fingerprint it
// was stored with, "damaged" when not, "missing" when it isn't there or can't be read.
std::string verdictOf(const std::optional<Fd>& file, std::int64_t bytes, std::string_view sha256,
                      std::string_view path) {
  if (!file) return "missing";
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return "missing";
  if (static_cast<std::int64_t>(st.st_size) != bytes) return "damaged";
  std::string actual;
  try {
    actual = sha256OfFd(file->get(), path);
  } catch (...) {
    return "missing";
  }
  return actual == sha256 ? "ok" : "damaged";
}

}  // namespace

std::string BackupWriter::verify(const Placed& placed) const {
  return verdictOf(openStored(placed.path), placed.bytes, placed.sha256, placed.path);
}

namespace {

// A regular file below the open device folder, reached through no link; none when the path does
// not resolve or names anything else.
// (The text rules of resolve() suffice here: the opening itself never leaves the device folder.)
std::optional<Fd> openStoredAt(int device, std::string_view relativePath, int flags) {
  if (!safeRelative(relativePath)) return std::nullopt;
  try {
    Fd fd = openBeneath(device, relativePath, flags);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fd;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string verifyAt(int device, const LinkFileRef& ref) {
  return verdictOf(openStoredAt(device, ref.path, O_RDONLY | O_NONBLOCK), ref.size, ref.sha256.value_or(""),
                   ref.path);
}

}  // namespace

std::vector<bool> BackupWriter::present(std::span<const LinkFileRef> files) const {
  std::vector<bool> answers(files.size(), false);
  Fd device;
  try {
    device = openDeviceFolder(deviceFolder, false);
  } catch (const std::exception&) {
    return answers;  // no device folder: nothing is stored
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto file = openStoredAt(device.get(), files[i].path, O_PATH);
    struct stat st;
    answers[i] = file && ::fstat(file->get(), &st) == 0 && static_cast<std::int64_t>(st.st_size) == files[i].size;
  }
  return answers;
}

std::vector<std::string> BackupWriter::verifyAll(std::span<const LinkFileRef> files, unsigned threads) const {
  std::vector<std::string> answers(files.size(), "missing");
  Fd device;
  try {
    device = openDeviceFolder(deviceFolder, false);
  } catch (const std::exception&) {
    return answers;
  }
  // The files are taken in runs of 64 by whichever thread is free.
  constexpr std::size_t run = 64;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t from = next.fetch_add(run);
      if (from >= files.size()) return;
      const std::size_t to = std::min(files.size(), from + run);
      for (std::size_t i = from; i < to; ++i) answers[i] = verifyAt(device.get(), files[i]);
    }
  };
  const std::size_t helpers = std::min<std::size_t>(std::max(1u, threads), (files.size() + run - 1) / run);
  std::vector<std::jthread> others;
  for (std::size_t t = 1; t < helpers; ++t) {
    try {
      others.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is done here
    }
  }
  work();
  others.clear();  // joined before the answers are handed on
  return answers;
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
    return decodeIndex(readAll(fd.get(), deviceFolder / ".quen/index.json"));
  } catch (...) {
    return {};
  }
}

BackupWriter::Index BackupWriter::decodeIndex(ByteView text) {
  if (!json::nestingWithin(text, json::maxNesting)) throw JsonDecodeError("nested too deeply");
  // Parsed into sorted maps: an object that keeps its members in order would look each name up
  // among all the others. Only each entry becomes a record's own JSON value.
  const nlohmann::json whole = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (whole.is_discarded()) throw JsonDecodeError("not valid JSON");
  if (!whole.is_object()) throw JsonDecodeError("expected an object");
  Index index;
  for (const auto& [name, value] : whole.items())
    index.emplace_hint(index.end(), name, JsonCodec<Entry>::read(Json(value)));
  return index;
}

std::vector<LinkCatalogFile> BackupWriter::catalog() const {
  std::vector<LinkCatalogFile> files;
  walkFiles(deviceFolder, [&](const std::string&, const std::string& relative, const struct stat& st) {
    files.push_back({relative, static_cast<std::int64_t>(st.st_size), modifiedSeconds(st)});
  });
  return files;
}

Bytes catalogText(std::vector<std::string> devices, std::string device, const BackupWriter* target) {
  LinkCatalog head;
  head.devices = std::move(devices);
  head.device = std::move(device);
  Bytes text = json::encode(head);  // {"devices":[...],"device":"...","files":[]}
  if (!target) return text;
  // Each file's entry is encoded by itself as the walk finds it and added in place of the empty
  // list: the same text as the whole record encoded at once, without holding every file as a
  // record and again as a JSON value first.
  const std::string_view emptyFiles = "[]}";
  text.resize(text.size() - emptyFiles.size());
  text.reserve(text.size() + 4096);
  text.push_back('[');
  bool first = true;
  walkFiles(target->deviceFolder, [&](const std::string&, const std::string& relative, const struct stat& st) {
    const LinkCatalogFile file{relative, static_cast<std::int64_t>(st.st_size), modifiedSeconds(st)};
    const Bytes entry = json::dump(JsonCodec<LinkCatalogFile>::write(file));
    if (!first) text.push_back(',');
    first = false;
    text.insert(text.end(), entry.begin(), entry.end());
  });
  text.push_back(']');
  text.push_back('}');
  text.shrink_to_fit();
  return text;
}

std::optional<BackupWriter::Placed> BackupWriter::findExisting(std::string_view sha256, std::int64_t size) const {
  if (size < 1) return std::nullopt;
  // Files of the same size are common (a camera's fixed-size formats): only those remembered
  // with this fingerprint, and those not hashed yet, are opened.
  const auto candidates = contents->candidatesFor(sha256, size, deviceFolder);
  for (const auto& candidate : candidates) {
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

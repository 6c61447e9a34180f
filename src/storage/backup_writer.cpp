#include "storage/backup_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "storage/file_ops.hpp"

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
  if (!contents) contents = std::make_shared<FolderContents>(deviceFolder);
}

BackupWriter::BackupWriter(fs::path root_, std::string_view deviceName)
    : BackupWriter(root_, deviceRoot(root_) / sanitizedName(deviceName, "iPhone"), nullptr) {}

std::optional<BackupWriter> BackupWriter::existingDevice(const fs::path& root, std::string_view name) {
  auto names = devices(root);
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  return BackupWriter(root, deviceRoot(root) / std::string(name), nullptr);
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

// Sets a file's modification time to a date from the phone; failures are ignored. (Linux file
// systems keep no settable creation date.)
void setModified(const fs::path& file, std::optional<BackupDate> date) noexcept {
  if (!date || !std::isfinite(*date) || std::fabs(*date) > 9.0e15) return;
  double seconds = std::floor(*date);
  long nanos = std::lround((*date - seconds) * 1e9);
  if (nanos >= 1'000'000'000L) {
    seconds += 1;
    nanos -= 1'000'000'000L;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = nanos;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Moves the received file to the part file, copying when it lives on another file system; true
// when it was copied. The data of a copy is flushed to disk; a renamed file's data is flushed
// here too unless the caller already did it through the descriptor that wrote it.
bool moveToPart(const fs::path& source, const fs::path& part, bool durable) {
  if (::rename(source.c_str(), part.c_str()) == 0) {
    if (!durable) {
      Fd fd = openFile(part, O_RDONLY);
      fsyncFd(fd.get(), part);
    }
    return false;
  }
  int error = errno;
  if (error != EXDEV) throwErrno("rename", source, part, error);
  copyToNewFile(source, part);
  removeQuietly(source);
  return true;
}

// Installs `source` under `target` through a hidden part file beside it. The final rename never
// replaces an existing file. `checked`: the source's content is already known to have the
// fingerprint and its data is on disk, so a file that was only renamed is not read again;
// otherwise the installed file is hashed and removed when it does not match.
void installFile(const fs::path& source, const fs::path& target, const std::string& sha256, bool move,
                 std::optional<BackupDate> date, bool checked) {
  const fs::path part = target.parent_path() / ("." + target.filename().string() + ".quen-part");
  for (int attempt = 1;; ++attempt) {
    removeQuietly(part);
    bool copied = true;
    try {
      if (attempt == 1 && move) {
        copied = moveToPart(source, part, checked);
      } else {
        copyToNewFile(source, part);
      }
      setModified(part, date);
      renameNoReplace(part, target);
    } catch (const std::exception& e) {
      removeQuietly(part);
      throw BackupWriter::failureFor(e);
    }
    bool matches = checked && !copied;
    if (!matches) {
      try {
        matches = sha256OfFile(target) == sha256;
      } catch (...) {
      }
    }
    if (matches) {
      // The new name must survive a crash before the phone is told its file is safe.
      try {
        syncDirectory(target.parent_path());
      } catch (const std::exception& e) {
        throw BackupWriter::failureFor(e);
      }
      return;
    }
    removeQuietly(target);
    if (move || attempt >= 2) throw BackupWriter::Failure::damaged(target.filename().string());
  }
}

std::int64_t sizeOrMinusOne(const fs::path& path) {
  struct stat st;
  return lstatPath(path, st) ? static_cast<std::int64_t>(st.st_size) : -1;
}


}  // namespace

void BackupWriter::checkWritable() const {
  try {
    const fs::path folder = deviceFolder / ".quen";
    createDirectories(folder);
    const fs::path check = folder / ("write-check-" + newUuid());
    Fd fd = openFile(check, O_WRONLY | O_CREAT | O_EXCL, 0644);
    try {
      writeAll(fd.get(), asBytes("ok"), check);
      fd.close(check);
    } catch (...) {
      removeQuietly(check);
      throw;
    }
    if (::unlink(check.c_str()) != 0) throwErrno("remove", check, errno);
  } catch (...) {
    throw Failure::notReachable();
  }
}

BackupWriter::Placed BackupWriter::place(const fs::path& file, std::string_view name, std::optional<BackupDate> date,
                                         std::optional<std::string_view> folder,
                                         std::optional<std::string_view> sha256, bool move,
                                         std::optional<std::string_view> writtenSha256) const {
  const std::string digest = sha256 ? std::string(*sha256) : writtenSha256 ? std::string(*writtenSha256) : sha256OfFile(file);
  // Checked before anything gets a final name.
  if (writtenSha256 && *writtenSha256 != digest) throw Failure::damaged(std::string(name));
  struct stat st;
  const std::int64_t size = lstatPath(file, st) ? static_cast<std::int64_t>(st.st_size) : 0;
  const std::string sub = cleanFolder(folder).value_or(datedFolder(date));
  const fs::path dir = deviceFolder / sub;
  try {
    createDirectories(dir);
  } catch (const std::exception& e) {
    throw failureFor(e);
  }
  for (int i = 1;; ++i) {
    const std::string candidate = candidateName(name, i);
    const fs::path target = dir / candidate;
    Placed placed{sub + "/" + candidate, size, digest};
    if (!existsNoFollow(target)) {
      installFile(file, target, digest, move, date, writtenSha256.has_value());
      contents->add(target, size, digest);
      return placed;
    }
    if (sizeOrMinusOne(target) == size && contents->fingerprintOf(target) == digest) return placed;
  }
}

std::optional<BackupWriter::Placed> BackupWriter::findPlaced(std::string_view name, std::optional<BackupDate> date,
                                                             std::optional<std::string_view> folder,
                                                             std::string_view sha256, std::int64_t size) const {
  const std::string sub = cleanFolder(folder).value_or(datedFolder(date));
  const fs::path dir = deviceFolder / sub;
  for (int i = 1; i <= 50; ++i) {
    const std::string candidate = candidateName(name, i);
    const fs::path target = dir / candidate;
    if (!existsNoFollow(target)) return std::nullopt;
    if (sizeOrMinusOne(target) == size && contents->fingerprintOf(target) == sha256)
      return Placed{sub + "/" + candidate, size, std::string(sha256)};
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

std::string BackupWriter::verify(const Placed& placed) const {
  auto file = resolve(placed.path);
  if (!file) return "missing";
  struct stat st;
  if (!statPath(*file, st)) return "missing";
  if (static_cast<std::int64_t>(st.st_size) != placed.bytes) return "damaged";
  std::string actual;
  try {
    actual = sha256OfFile(*file);
  } catch (...) {
    return "missing";
  }
  return actual == placed.sha256 ? "ok" : "damaged";
}

void BackupWriter::saveIndex(const Index& index) const {
  const Bytes data = json::encode(index);
  const fs::path folder = deviceFolder / ".quen";
  const fs::path part = folder / "index.json.part";
  const fs::path final = folder / "index.json";
  try {
    Fd fd = openFile(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    writeAll(fd.get(), data, part);
    fsyncFd(fd.get(), part);
    fd.close(part);
    // rename() swaps the new index in atomically: the old one stays until the new one is there.
    renameReplace(part, final);
  } catch (...) {
    removeQuietly(part);
    throw;
  }
  syncDirectory(folder);
}

BackupWriter::Index BackupWriter::readIndex() const {
  try {
    return json::decode<Index>(readWholeFile(deviceFolder / ".quen" / "index.json"));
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
    // Remembered while the file keeps its identity, otherwise hashed now (without the lock).
    auto known = contents->fingerprintOf(candidate);
    if (!known) continue;
    // The phone may delete its own copy on the strength of this answer: fingerprintOf has just
    // seen the file there, unchanged since it was hashed, so its size is the offered one too.
    if (*known == sha256) {
      auto relative = candidate.lexically_normal().lexically_relative(deviceFolder.lexically_normal());
      return Placed{relative.generic_string(), size, std::string(sha256)};
    }
  }
  return std::nullopt;
}

}  // namespace quen

/*
 * Deletes what interrupted transfers left in a device folder, guided by a list of names to spare.
 * removeLeftovers reads that list first. With a valid one it walks the folder and unlinks each
 * leftover not listed; without one the same walk only collects paths, which are then written as
 * the new list. Both walks share visitLeftovers, so listed and compared paths are built alike and
 * match as plain strings.
 */
#include "storage/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <unordered_set>

#include "storage/beneath.hpp"
#include "storage/file_ops.hpp"
#include "storage/reserved_names.hpp"

namespace quen::storage {

namespace {

constexpr std::string_view keptHeader = "pomsy-kept-names 1";

// The type is a DT_ value, and stays DT_UNKNOWN for anything but a file or folder when the file
// system reports no types.
struct DirEntry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder (without "." and ".."), each with its type (links not followed).
std::vector<DirEntry> entriesOf(int dir) {
  std::vector<DirEntry> entries;
  // Opening "." gives a descriptor of its own, which closedir can close while the caller's `dir`
  // stays open. The whole folder is read before anything is visited, so a visit may unlink files
  // without disturbing the listing.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return entries;
  }
  while (dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN && ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    entries.push_back({std::string(name), type});
  }
  ::closedir(listing);
  return entries;
}

// Calls visit(folder, name, path relative to the device folder) for every leftover-shaped file:
// ".quen/incoming-<UUID>" and part files in every folder but ".quen" (no link followed).
using Visit = std::function<void(int dir, const std::string& name, const std::string& relative)>;

// Goes depth first, holding one descriptor per level. The scratch folder is skipped only at the
// top: a ".quen" deeper down is walked like any other folder.
void visitPartFiles(int dir, const std::string& relative, const Visit& visit) {
  for (const auto& entry : entriesOf(dir)) {
    // No leading slash at the top level: "a" in "" gives "a", in "DCIM" it gives "DCIM/a".
    // parseKeptNames refuses a list with an absolute path.
    const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.type == DT_REG && isPartFileName(entry.name)) {
      visit(dir, entry.name, path);
    } else if (entry.type == DT_DIR && !(relative.empty() && entry.name == scratchFolderName)) {
      int child = ::openat(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      Fd hold(child);
      visitPartFiles(child, path, visit);
    }
  }
}

void visitLeftovers(int device, const Visit& visit) {
  try {
    // A scratch folder that is missing or cannot be opened ends only this part; the part files are
    // still visited.
    Fd quen = openBeneath(device, scratchFolderName, O_RDONLY | O_DIRECTORY);
    for (const auto& entry : entriesOf(quen.get()))
      if (entry.type == DT_REG && isIncomingFileName(entry.name))
        visit(quen.get(), entry.name, std::string(scratchFolderName) + "/" + entry.name);
  } catch (...) {
  }
  visitPartFiles(device, "", visit);
}

std::optional<std::vector<std::string>> readKeptNames(int device) {
  try {
    // O_NONBLOCK keeps a FIFO under this name from hanging the open; the regular file check then
    // turns it down.
    Fd fd = openBeneath(device, std::string(scratchFolderName) + "/" + std::string(keptNamesFile),
                        O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const Bytes data = readAll(fd.get(), std::string(keptNamesFile));
    return parseKeptNames(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (...) {
    return std::nullopt;
  }
}

// Writes a temporary file and renames it over the list, so a reader finds the old list or the
// whole new one. False can also mean that the last folder sync failed, with the new list already
// in place.
bool writeKeptNames(int device, const std::vector<std::string>& kept) {
  std::string text = std::string(keptHeader) + "\n";
  for (const auto& path : kept) text += path + "\n";
  const std::string part = std::string(keptNamesFile) + ".part";
  try {
    Fd quen = openBeneath(device, scratchFolderName, O_RDONLY | O_DIRECTORY);
    int raw = ::openat(quen.get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return false;
    Fd fd(raw);
    writeAll(fd.get(), asBytes(text), part);
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete list.
    fsyncFd(fd.get(), part);
    fd.close(part);
    if (::renameat(quen.get(), part.c_str(), quen.get(), std::string(keptNamesFile).c_str()) != 0) {
      ::unlinkat(quen.get(), part.c_str(), 0);
      return false;
    }
    fsyncFd(quen.get(), std::string(scratchFolderName));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// One bad line rejects the whole text, since a partly read list would let kept files be deleted.
// The header line alone is valid and gives an empty list, which is not the same as none: it spares
// nothing.
std::optional<std::vector<std::string>> parseKeptNames(std::string_view text) {
  // The line break is checked too, so a header ending in "12" instead of "1" is refused.
  if (!text.starts_with(keptHeader) || text.substr(keptHeader.size(), 1) != "\n") return std::nullopt;
  text.remove_prefix(keptHeader.size() + 1);
  std::vector<std::string> paths;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view path = text.substr(0, end);
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    paths.emplace_back(path);
    text.remove_prefix(end + 1);
  }
  return paths;
}

void removeLeftovers(int device) {
  if (auto kept = readKeptNames(device)) {
    const std::unordered_set<std::string> keep(kept->begin(), kept->end());
    visitLeftovers(device, [&](int dir, const std::string& name, const std::string& relative) {
      // The desktop never makes a name with a line break, and the list could not hold one.
      if (!keep.contains(relative) && relative.find('\n') == std::string::npos) ::unlinkat(dir, name.c_str(), 0);
    });
    return;
  }
  // Not listed yet (or the list is damaged): whatever has a leftover's form now may be a phone's
  // confirmed file from before, so all of it is listed and kept.
  std::vector<std::string> found;
  visitLeftovers(device, [&](int, const std::string&, const std::string& relative) {
    // Such a path would read back as two entries. It stays off the list, and the removal above
    // skips it by the same test.
    if (relative.find('\n') == std::string::npos) found.push_back(relative);
  });
  // The result is not needed: if writing fails, the next call finds no valid list and collects
  // again, still removing nothing.
  writeKeptNames(device, found);
}

}  // namespace quen::storage

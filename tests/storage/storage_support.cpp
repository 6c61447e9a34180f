/*
 * Test helpers that mount throwaway file systems, record the names appearing in a folder, and
 * read, write, hash and search files. The two mount types don't throw when the privilege or a
 * mount command is missing: they store a reason and leave the object unmounted, so its destructor
 * has nothing to undo. The watch has to exist before the action under test, since inotify reports
 * only what happens after it is added.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <stdexcept>
#include "storage_support.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quen::test {

TmpfsMount::TmpfsMount(const fs::path& at, std::string_view options, bool readOnly) : at_(at) {
  if (::geteuid() != 0) {
    reason_ = "mounting a tmpfs needs root";
    return;
  }
  fs::create_directories(at_);
  std::string data(options);
  if (::mount("tmpfs", at_.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, data.c_str()) != 0) {
    reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

LoopDrive::LoopDrive(const fs::path& work, const std::string& mkfs, int megabytes)
    : image_(work / "drive.img"), point_(work / "drive") {
  if (::geteuid() != 0) {
    reason_ = "mounting a drive needs root";
    return;
  }
  fs::create_directories(point_);
  { std::ofstream create(image_, std::ios::binary); }
  // Widened before the shift so large sizes don't overflow int: 4096 becomes 4294967296 bytes.
  fs::resize_file(image_, std::uintmax_t(megabytes) << 20);
  if (!run(mkfs + " '" + image_.string() + "'")) {
    reason_ = "'" + mkfs + "' did not make a drive here";
    return;
  }
  if (!run("mount -o loop '" + image_.string() + "' '" + point_.string() + "'")) {
    reason_ = "cannot mount a loop device here";
    return;
  }
  mounted_ = true;
}

LoopDrive::~LoopDrive() {
  if (mounted_) run("umount '" + point_.string() + "'");
}

FolderWatch::FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // A rename into the folder arrives as IN_MOVED_TO, not IN_CREATE, so both are needed.
  // Subfolders' contents are not watched.
  if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    throw std::runtime_error("cannot watch " + folder.string());
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Drains the queued events and adds them to the names from earlier calls, so the list only grows.
// A file already deleted again is still listed.
const std::vector<std::string>& FolderWatch::names() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop instead of waiting.
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0) names_.emplace_back(event->name);
      // Events vary in length: len counts the name with its null padding.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return names_;
}

void writeText(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sha256Text(std::string_view text) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: byte 0xA7 gives "a7", so 32 bytes make 64 lowercase digits.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".quen-part") || name == "index.json.part" || name.starts_with("write-check-") ||
        name.starts_with("incoming-"))
      found.push_back(it->path().string());
  }
  return found;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace quen::test

/*
 * Replaces a file's content in one step and sets damaged files aside, both by renaming within one
 * folder. New content goes to a temporary file first, so a failure up to the rename leaves the old
 * file untouched. Errors travel back as return values.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <string>

#include "platform/paths.hpp"

namespace quen::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view content, unsigned mode) {
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (auto error = createPrivateFolders(folder)) return error;

  std::random_device random;
  auto temp = folder / ("." + file.filename().string() + ".tmp-" + std::to_string(random()));
  Fd out;
  // O_EXCL makes an existing file of that name an error, so another writer's temporary file is
  // never overwritten. The umask still applies to mode.
  out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out.fd < 0) return lastError();
  auto fail = [&](std::error_code e) {
    ::unlink(temp.c_str());
    return e;
  };
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(out.fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(lastError());
    }
    // write may take fewer bytes than asked: of 10 bytes with 4 written, the next round starts at
    // byte 4 with 6 left.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  if (::fsync(out.fd) != 0) return fail(lastError());
  int fd = out.fd;
  // Cleared first so that ~Fd does not close the same number again, which another thread may have
  // reused by then.
  out.fd = -1;
  if (::close(fd) != 0) return fail(lastError());
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(lastError());
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);  // best effort: the rename itself has happened
  return {};
}

std::optional<std::filesystem::path> keepDamaged(const std::filesystem::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = file.string() + ".damaged-" + stamp;
  constexpr int maxTries = 100;
  for (int n = 1; n <= maxTries; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE checks and renames in one step, so an earlier damaged copy survives. Only a
    // taken name leads to another try; a missing file, for one, ends the loop.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quen::platform

/*
 * Opens, reads, writes and hashes local files through raw descriptors, turning system failures
 * into PhoneError. openLocal returns the descriptor with the size and stamp taken from it. Reading
 * and hashing advance that descriptor's position, so a caller that hashes first must seek back
 * before sending the data.
 */
#include "phone/local_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/crypto.hpp"

namespace quen::phone {

namespace {
constexpr std::size_t hashBufferSize = 1024 * 1024;
}  // namespace

PhoneError localError(const std::filesystem::path& file, int error) {
  return PhoneError(PhoneError::Kind::localFile, file.string() + ": " + std::strerror(error));
}

// Times become whole nanoseconds: 2 s and 5 ns give 2000000005. Offers reuse a fingerprint only
// while its stamp equals the file's.
FileStamp stampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

LocalFile openLocal(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw localError(path, errno);
  struct stat st {};
  // Asks the descriptor, not the path, so the size describes the opened file even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw localError(path, errno);
  if (!S_ISREG(st.st_mode)) throw PhoneError(PhoneError::Kind::localFile, path.string() + ": not a regular file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return {std::move(fd), static_cast<std::int64_t>(st.st_size),
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9, stampOf(st)};
}

std::size_t readFully(int fd, std::span<std::uint8_t> out, const std::filesystem::path& path) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw localError(path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void writeFully(int fd, ByteView bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw localError(path, errno);
    }
    // A write may take only part: after 4 of 10 bytes, the next starts at offset 4 with 6 left.
    done += static_cast<std::size_t>(n);
  }
}

std::pair<std::string, std::int64_t> hashToEnd(int fd, const std::filesystem::path& path,
                                               const std::atomic<bool>* stop) {
  Sha256 hasher;
  Bytes buffer(hashBufferSize);
  std::int64_t total = 0;
  for (;;) {
    // Checked once per buffer; after a stop the hash covers only a prefix, which the returned byte
    // count reveals.
    if (stop && *stop) break;
    std::size_t n = readFully(fd, buffer, path);
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), n));
    total += static_cast<std::int64_t>(n);
  }
  return {hasher.finishHex(), total};
}

}  // namespace quen::phone

#pragma once
// Files on the phone's side, for the phone library's own use: opening a local file to offer it,
// reading and writing it whole, and its fingerprint.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "link/bytes.hpp"
#include "phone/phone_client.hpp"

namespace quen::phone {

// A PhoneError of kind localFile naming the file and the system's error.
PhoneError localError(const std::filesystem::path& file, int error);

// An open file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the outcome (a failed close of a written file loses data).
  int close() noexcept {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

FileStamp stampOf(const struct stat& st);

// A local regular file opened for reading, with its size and modification time.
struct LocalFile {
  Fd fd;
  std::int64_t size = 0;
  double modified = 0;
  FileStamp stamp;
};

// Opens a regular file for reading (PhoneError localFile otherwise), read from start to end.
LocalFile openLocal(const std::filesystem::path& path);

// Reads up to out.size() bytes, fewer only at the end of the file.
std::size_t readFully(int fd, std::span<std::uint8_t> out, const std::filesystem::path& path);

void writeFully(int fd, ByteView bytes, const std::filesystem::path& path);

// The SHA-256 of an open file from its current position to its end, and the bytes read. Gives
// up (with what it has) once `stop` is set.
std::pair<std::string, std::int64_t> hashToEnd(int fd, const std::filesystem::path& path,
                                               const std::atomic<bool>* stop = nullptr);

// A fingerprint computed ahead of the offer, with the version of the file it belongs to.
struct Prehashed {
  FileStamp stamp;
  std::string sha256;
};

}  // namespace quen::phone

// The least processor time a receiver of a backup can spend per GB on this machine: the same
// work the desktop does for every byte, with nothing else around it, on one thread. Each stage
// adds one step to the one before, over the same bytes (files of --size-mib MiB in frames of
// 1 MiB, sealed with AES-256-GCM by a sender in another process over loopback TCP):
//
//   open + hash      open each frame (AES-256-GCM) and hash it (SHA-256), in memory
//   + receive        the frames come over a loopback TCP connection (recv into the frame)
//   + write          each file written into the page cache
//   + flush          each file flushed, renamed to its final name and its folder flushed
//   direct           the same, written with direct I/O (no copy into the page cache)
//
// Only the receiving process's own user and system time counts (getrusage), as for the real
// receiver; the sender's does not. Prints one line per stage and, with --json, one JSON object.
// With --rate the sender spreads its frames evenly at that many bytes per second (the kernel
// paces its packets, as a phone on Wi-Fi delivers them), for the stages that receive; --only
// runs the stages named (comma-separated).
//
//   receive_floor --target DIR [--files N] [--size-mib S] [--rate BYTES-PER-S] [--only STAGES] [--json]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t frameBytes = 1024 * 1024;
constexpr std::size_t tagBytes = 16;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void nonceOf(std::uint64_t counter, unsigned char nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
}

// Seals `frame` (frameBytes of plaintext) in place, appending the tag.
void seal(EVP_CIPHER_CTX* c, std::uint64_t counter, unsigned char* frame) {
  unsigned char nonce[12];
  nonceOf(counter, nonce);
  int n = 0;
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(c, frame, &n, frame, static_cast<int>(frameBytes)) != 1 ||
      EVP_EncryptFinal_ex(c, frame + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, tagBytes, frame + frameBytes) != 1)
    throw std::runtime_error("seal failed");
}

// Opens a sealed frame in place; false when it does not open.
bool open(EVP_CIPHER_CTX* c, std::uint64_t counter, unsigned char* frame) {
  unsigned char nonce[12];
  nonceOf(counter, nonce);
  int n = 0;
  return EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_DecryptUpdate(c, frame, &n, frame, static_cast<int>(frameBytes)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, tagBytes, frame + frameBytes) == 1 &&
         EVP_DecryptFinal_ex(c, frame + n, &n) == 1;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void receiveAll(int fd, unsigned char* into, std::size_t size) {
  while (size != 0) {
    ssize_t n = ::recv(fd, into, size, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("recv");
    into += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeAll(int fd, const unsigned char* from, std::size_t size) {
  while (size != 0) {
    ssize_t n = ::write(fd, from, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    from += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The sender: `frames` sealed frames over a fresh connection to `port`, then exits.
[[noreturn]] void sendFrames(std::uint16_t port, std::size_t frames, double rate) {
  try {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rate > 0) {
      // Spread evenly, as a phone on Wi-Fi delivers them (the kernel paces the packets).
      unsigned int bytesPerSecond = static_cast<unsigned int>(rate);
      if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_MAX_PACING_RATE, &bytesPerSecond, sizeof bytesPerSecond) != 0)
        fail("pacing");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect");
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> frame(frameBytes + tagBytes);
    for (std::size_t i = 0; i < frames; ++i) {
      for (std::size_t at = 0; at < frameBytes; at += 4096) frame[at] = static_cast<unsigned char>(i + at);
      seal(c.get(), i, frame.data());
      for (std::size_t sent = 0; sent < frame.size();) {
        ssize_t n = ::send(s, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("send");
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(s);
    ::_exit(0);
  } catch (const std::exception& e) {
    std::cerr << "receive_floor sender: " << e.what() << "\n";
    ::_exit(1);
  }
}

struct Stage {
  const char* name;
  bool receive, write, flush, direct;
};

struct AlignedFree {
  void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{4096}); }
};

struct Result {
  double cpu = 0, seconds = 0, bytes = 0;
};

Result runStage(const Stage& stage, const fs::path& target, std::size_t files, std::size_t framesPerFile, double rate) {
  const std::size_t frames = files * framesPerFile;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  // Page-aligned, for direct I/O.
  std::unique_ptr<unsigned char[], AlignedFree> frameMemory(
      static_cast<unsigned char*>(::operator new[](frameBytes + 4096, std::align_val_t{4096})));
  std::span<unsigned char> frame(frameMemory.get(), frameBytes + tagBytes);
  std::vector<unsigned char> sealed;  // the in-memory stage opens copies of one sealed frame
  int listener = -1, peer = -1;
  pid_t child = -1;
  if (stage.receive) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      fail("listen");
    child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) sendFrames(ntohs(at.sin_port), frames, rate);
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) fail("accept");
    // Woken once a whole frame is there, as the desktop asks of its sockets (the default wakes the
    // reader for every packet, also while it waits for all of a frame).
    int wholeFrame = static_cast<int>(frame.size());
    if (::setsockopt(peer, SOL_SOCKET, SO_RCVLOWAT, &wholeFrame, sizeof wholeFrame) != 0) fail("low-water mark");
  } else {
    sealed.resize(frame.size());
    seal(c.get(), 0, sealed.data());
  }
  const fs::path folder = target / stage.name;
  fs::create_directories(folder);
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) fail("open folder");

  ::sync();  // what an earlier stage left dirty is not written back during this one
  const double cpuBefore = cpuSeconds();
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t counter = 0;
  for (std::size_t f = 0; f < files; ++f) {
    const fs::path part = folder / (".file" + std::to_string(f) + ".part");
    int out = -1;
    if (stage.write) {
      out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (stage.direct ? O_DIRECT : 0), 0600);
      if (out < 0) fail("create");
    }
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    for (std::size_t i = 0; i < framesPerFile; ++i, ++counter) {
      if (stage.receive) {
        receiveAll(peer, frame.data(), frame.size());
      } else {
        std::memcpy(frame.data(), sealed.data(), frame.size());
      }
      if (!open(c.get(), stage.receive ? counter : 0, frame.data())) throw std::runtime_error("frame does not open");
      EVP_DigestUpdate(md.get(), frame.data(), frameBytes);
      if (stage.write) writeAll(out, frame.data(), frameBytes);
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    if (stage.write) {
      if (stage.flush && ::fdatasync(out) != 0) fail("fdatasync");
      ::close(out);
      if (::rename(part.c_str(), (folder / ("file" + std::to_string(f))).c_str()) != 0) fail("rename");
      if (stage.flush && ::fsync(folderFd) != 0) fail("fsync folder");
    }
  }
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  r.cpu = cpuSeconds() - cpuBefore;
  r.bytes = static_cast<double>(frames * frameBytes);
  ::close(folderFd);
  if (stage.receive) {
    ::close(peer);
    ::close(listener);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the sender failed");
  }
  fs::remove_all(folder);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path target;
  std::size_t files = 64, sizeMib = 16;
  bool json = false;
  double rate = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--target" && i + 1 < argc) {
      target = argv[++i];
    } else if (arg == "--files" && i + 1 < argc) {
      files = std::stoul(argv[++i]);
    } else if (arg == "--size-mib" && i + 1 < argc) {
      sizeMib = std::stoul(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = "," + std::string(argv[++i]) + ",";
    } else if (arg == "--rate" && i + 1 < argc) {
      rate = std::stod(argv[++i]);
    } else if (arg == "--json") {
      json = true;
    } else {
      std::cerr << "usage: receive_floor --target DIR [--files N] [--size-mib S] [--rate BYTES-PER-S] [--only STAGES] [--json]\n";
      return 2;
    }
  }
  if (target.empty() || files == 0 || sizeMib == 0) {
    std::cerr << "usage: receive_floor --target DIR [--files N] [--size-mib S] [--rate BYTES-PER-S] [--only STAGES] [--json]\n";
    return 2;
  }
  const Stage stages[] = {{"open+hash", false, false, false, false},
                          {"+receive", true, false, false, false},
                          {"+write", true, true, false, false},
                          {"+flush", true, true, true, false},
                          {"direct", true, true, true, true}};
  try {
    std::string out = "{";
    for (const auto& stage : stages) {
      if (rate > 0 && !stage.receive) continue;  // nothing to pace
      if (!only.empty() && only.find("," + std::string(stage.name) + ",") == std::string::npos) continue;
      const Result r = runStage(stage, target, files, sizeMib, rate);
      const double perGb = r.cpu / (r.bytes / 1e9);
      if (!json)
        std::printf("%-10s %.2f CPU-s/GB  %.0f MB/s\n", stage.name, perGb, r.bytes / 1e6 / r.seconds);
      out += std::string(out.size() > 1 ? ", " : "") + "\"" + stage.name + "\": " + std::to_string(perGb);
    }
    if (json) std::printf("%s}\n", out.c_str());
  } catch (const std::exception& e) {
    std::cerr << "receive_floor: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

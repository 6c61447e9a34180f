// pomsy-ferrow-thumbnailer: the app's thumbnail helper. The app starts it with its end of a socket
// pair on descriptor 3 and hands it one opened file per request; the helper loads its decoders,
// shuts itself in (sandbox.hpp) and answers each request with the JPEG bytes or a refusal. It opens
// nothing by name. Nobody runs it by hand.
//
//   pomsy-ferrow-thumbnailer --serve               serve the app on descriptor 3
//   pomsy-ferrow-thumbnailer --check-sandbox PATH  enter the sandbox as --serve does, then try to
//                                                  open PATH, make a socket, run a program and change
//                                                  the mode of PATH (opened before); exits 0 when all
//                                                  four were refused
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "thumbnailer/decoder.hpp"
#include "thumbnailer/protocol.hpp"
#include "thumbnailer/sandbox.hpp"

namespace {

using namespace quen::thumbnailer;

bool sendAll(int socket, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One request and its descriptor: false at the end (the app closed its end) or on a malformed one.
bool receiveRequest(int socket, Request& request, int& fd) {
  fd = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{&request, sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      if (fd < 0) fd = received;
      else ::close(received);
    }
  }
  const bool whole = n == static_cast<ssize_t>(sizeof request) && !(message.msg_flags & MSG_CTRUNC) &&
                     request.magic == protocolMagic && fd >= 0;
  if (!whole && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return whole;
}

int serve(int socket) {
  for (;;) {
    Request request;
    int fd;
    if (!receiveRequest(socket, request, fd)) return 0;
    const auto limit = std::chrono::milliseconds(request.limitMilliseconds);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<quen::Bytes> jpeg;
    if ((request.kind == MediaKind::image || request.kind == MediaKind::video) && request.maxPixels > 0)
      jpeg = thumbnailJpeg(fd, request.kind, request.maxPixels, deadline);
    ::close(fd);
    if (jpeg && jpeg->size() > maxReplyBytes) jpeg.reset();
    Reply reply;
    reply.status = jpeg ? ReplyStatus::made : ReplyStatus::none;
    reply.length = jpeg ? static_cast<std::uint32_t>(jpeg->size()) : 0;
    if (!sendAll(socket, &reply, sizeof reply)) return 0;
    if (jpeg && !sendAll(socket, jpeg->data(), jpeg->size())) return 0;
  }
}

// Loads the decoders and shuts the process in; false (with the reason on stderr) when either fails.
bool prepare() {
  // Few malloc arenas: each thread's arena would reserve 64 MiB of the limited address space.
  ::mallopt(M_ARENA_MAX, 2);
  if (!prepareDecoders()) {
    std::fprintf(stderr, "pomsy-ferrow-thumbnailer: the decoders could not start\n");
    return false;
  }
  const std::string failure = enterSandbox();
  if (!failure.empty()) {
    std::fprintf(stderr, "pomsy-ferrow-thumbnailer: no sandbox (%s)\n", failure.c_str());
    return false;
  }
  return true;
}

int checkSandbox(const char* path) {
  // Held from before, as a file the app hands over would be.
  const int handed = ::open(path, O_RDONLY | O_CLOEXEC);
  if (handed < 0 || !prepare()) return 2;
  const int changed = ::fchmod(handed, 0);
  const int changeError = errno;
  const int opened = ::open(path, O_RDONLY | O_CLOEXEC);
  const int openError = errno;
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int socketError = errno;
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  const int ran = ::execve("/bin/true", argv, envp);
  const int execError = errno;
  std::printf("open: %s\nsocket: %s\nexec: %s\nfchmod: %s\n", opened < 0 ? std::strerror(openError) : "opened",
              sock < 0 ? std::strerror(socketError) : "made", ran < 0 ? std::strerror(execError) : "ran",
              changed < 0 ? std::strerror(changeError) : "changed");
  std::fflush(stdout);
  // _exit: nothing at exit (a leak checker's own process would be refused by the filter).
  ::_exit(opened < 0 && sock < 0 && ran < 0 && changed < 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "--check-sandbox" && argc == 3) return checkSandbox(argv[2]);
  if (mode != "--serve" || argc != 2) {
    std::fprintf(stderr, "pomsy-ferrow-thumbnailer is started by pomsy-ferrow, not by hand\n");
    return 64;
  }
  // Ends with the app, and holds nothing of the app's but its socket.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  ::signal(SIGPIPE, SIG_IGN);
  if (::fcntl(helperSocketFd, F_GETFD) < 0) return 64;
  ::close_range(helperSocketFd + 1, ~0u, 0);
  if (!prepare()) return 3;
  // Decoding yields the processor to everything else the app does (backups first); the start
  // above ran at the app's own priority, so that the first thumbnail does not wait behind it.
  ::setpriority(PRIO_PROCESS, 0, 10);
  ::_exit(serve(helperSocketFd));
}

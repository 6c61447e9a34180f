/*
 * Finds a display by connecting to it and closing the connection again, without speaking the
 * display's protocol. Wayland is tried first, and X11 follows when Wayland is unset or does not
 * answer. A failed step counts as no answer, so nothing is reported beyond the missing result.
 */
#include "platform/display.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quen::platform {

namespace {

bool connectsToSocket(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  // Leaves one byte to spare, which keeps a file path NUL-terminated in the zeroed address.
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // An abstract name is compared by its exact length, so no closing NUL may be counted. For
  // "/tmp/.X11-unix/X0" (17 characters) both kinds add 18 to the offset of sun_path: 17 plus the
  // closing NUL, or the leading NUL plus 17.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return ok;
}

bool connectsToTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) return false;
  bool ok = false;
  // A host name can give several addresses; the first that accepts ends the search.
  for (auto* r = results; r && !ok; r = r->ai_next) {
    int fd = ::socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
    if (fd < 0) continue;
    ok = ::connect(fd, r->ai_addr, r->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(results);
  return ok;
}

bool x11Answers(std::string_view display) {
  auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(display.substr(0, colon));
  std::string rest(display.substr(colon + 1));
  int number = std::atoi(rest.c_str());  // ":0.0" is display 0, screen 0
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return false;
  if (host.empty() || host == "unix") {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    return connectsToSocket(socket, false) || connectsToSocket(socket, true);
  }
  if (host.front() == '/') return connectsToSocket(std::string(display), false);  // a socket path (launchd style)
  // "localhost:10.0" splits into host "localhost" and "10.0", atoi stops at the dot, and port 6010
  // is tried.
  return connectsToTcp(host, 6000 + number);
}

}  // namespace

std::optional<std::string> reachableDisplay() {
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    std::string path = wayland;
    if (path.front() != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (runtime && *runtime) path = std::string(runtime) + "/" + path;
    }
    // The caller gets the variable's own value, not the path built from it.
    if (connectsToSocket(path, false)) return std::string(wayland);
  }
  if (const char* x11 = std::getenv("DISPLAY"); x11 && *x11 && x11Answers(x11)) return std::string(x11);
  return std::nullopt;
}

}  // namespace quen::platform

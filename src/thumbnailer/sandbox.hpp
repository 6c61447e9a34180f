#pragma once
// The thumbnail helper's confinement, entered once it has loaded everything it needs: no new
// privileges, limits on memory, CPU time, file size and core dumps, and a seccomp filter that
// refuses opening anything by name, making sockets, connecting, running programs, starting
// processes, changing the file system by name, and reaching into other processes. What it already
// holds (its socket to the app, the descriptors the app hands it) it keeps using.
#include <cstdint>
#include <string>

namespace quen::thumbnailer {

struct SandboxLimits {
  std::uint64_t addressSpaceBytes = 1536ull << 20;
  std::uint64_t cpuSeconds = 120;
  std::uint64_t openFiles = 64;
};

// Empty on success; otherwise what could not be set up (the helper must then decode nothing).
std::string enterSandbox(const SandboxLimits& limits = {});

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose own reservations and
// calls an address-space limit would break (the limit is then left out; the filter stays).
bool underSanitizer();

}  // namespace quen::thumbnailer

#pragma once
// Small RAII helpers around sd-bus (internal to the platform layer).
#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

namespace quen::platform::bus {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An error value freed on scope exit.
struct Error {
  sd_bus_error value = SD_BUS_ERROR_NULL;
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&value); }
};

// The system or the session bus; null when it cannot be reached.
BusPtr openSystem();
BusPtr openSession();

// The longest a call waits for an answer: the app never waits long on a missing service.
inline constexpr std::uint64_t callTimeoutUsec = 2'000'000;

}  // namespace quen::platform::bus

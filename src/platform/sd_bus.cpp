/*
 * Opens connections to the system and user buses; a failed open gives null instead of an error
 * code.
 */
#include "platform/sd_bus.hpp"

namespace quen::platform::bus {

BusPtr openSystem() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  return BusPtr(bus);
}

BusPtr openSession() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  return BusPtr(bus);
}

}  // namespace quen::platform::bus

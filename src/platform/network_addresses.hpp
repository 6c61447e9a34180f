#pragma once
// The computer's own IPv4 addresses, as shown in the pairing code.
#include <span>
#include <string>
#include <vector>

namespace quen::platform {

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  std::string interface;
  bool up = false;
  bool loopback = false;
  bool ipv4 = false;
  std::string address;  // numeric form
};

// Keeps, in order, the IPv4 addresses of interfaces that are up and not loopback, without
// link-local ones (169.254.*). Duplicates stay.
std::vector<std::string> usableAddresses(std::span<const InterfaceAddress> all);

// usableAddresses() of the system's interfaces (getifaddrs); empty when they cannot be listed.
std::vector<std::string> localAddresses();

}  // namespace quen::platform

/*
 * Copies the system's interface list into plain records, then passes them to a filter that makes
 * no system calls and so works on any list.
 */
#include "platform/network_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace quen::platform {

std::vector<std::string> usableAddresses(std::span<const InterfaceAddress> all) {
  std::vector<std::string> out;
  for (const auto& a : all) {
    if (!a.up || a.loopback || !a.ipv4) continue;
    if (a.address.rfind("169.254.", 0) == 0) continue;  // link-local
    out.push_back(a.address);
  }
  return out;
}

std::vector<std::string> localAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<InterfaceAddress> all;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    // An interface may be listed without an address, so this check must come before the family is
    // read.
    if (!entry->ifa_addr) continue;
    InterfaceAddress a;
    a.interface = entry->ifa_name ? entry->ifa_name : "";
    a.up = (entry->ifa_flags & IFF_UP) != 0;
    a.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    a.ipv4 = entry->ifa_addr->sa_family == AF_INET;
    if (!a.ipv4) continue;
    char host[1025] = {};
    // Only IPv4 entries get here, which makes sizeof(sockaddr_in) the right length.
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    a.address = host;
    all.push_back(std::move(a));
  }
  return usableAddresses(all);
}

}  // namespace quen::platform

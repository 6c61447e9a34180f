#pragma once
// The records of the side that opens links (the phone): what it keeps about a paired desktop
// and the state of one connection to it. The desktop itself never uses them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/bytes.hpp"
#include "link/json_rules.hpp"

namespace quen {

class SecureLink;

// A desktop the phone has paired with. JSON keys: id, name, key, signingKey, addresses
// (all required).
struct LinkPairedHome {
  std::string id;                      // the desktop's id, as in the pairing code
  std::string name;                    // the desktop's name
  Bytes key;                           // the desktop's X25519 public key, 32 bytes
  Bytes signingKey;                    // the desktop's Ed25519 public key, 32 bytes (receipts)
  std::vector<std::string> addresses;  // "IPv4:port"
  bool operator==(const LinkPairedHome&) const = default;
};

template <> struct JsonCodec<LinkPairedHome> {
  static LinkPairedHome read(const Json& v);
  static Json write(const LinkPairedHome& r);
};

// One open connection towards a paired desktop (held by std::shared_ptr).
struct LinkClient {
  LinkClient(std::shared_ptr<SecureLink> link, LinkPairedHome home, std::optional<std::string> reachedAt)
      : link(std::move(link)), home(std::move(home)), reachedAt(std::move(reachedAt)) {}

  const std::shared_ptr<SecureLink> link;         // the open link
  const LinkPairedHome home;                      // the desktop it leads to
  const std::optional<std::string> reachedAt;     // the address the connection was made to
  std::optional<std::string> homeVersion;         // the desktop's version text from "welcome"
  bool homeLaptop = false;                        // "welcome" said the desktop is a laptop
};

}  // namespace quen

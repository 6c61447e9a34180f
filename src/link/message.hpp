/*
 * Declares plain value structs, compared member by member, and the JsonCodec specialisations
 * through which json::encode and json::decode handle them. A LinkMessage is flat: `type` says what
 * it is and the other fields are optional, so a sender fills in just what that type needs.
 * Outgoing records become bytes in encodeMessage; incoming bytes go through decodeMessage, which
 * yields a complete record or throws.
 */
#pragma once
// The link's message record and the small records nested in it. Everything the desktop and a
// phone say to each other after the handshake is one LinkMessage (or a raw file chunk).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/bytes.hpp"
#include "link/json_rules.hpp"

namespace quen {

struct LinkFileRef {
  std::string path;
  std::int64_t size = 0;
  std::optional<std::string> sha256;
  bool operator==(const LinkFileRef&) const = default;
};

struct LinkCatalogFile {
  std::string p;      // path relative to the device folder
  std::int64_t s = 0; // size in bytes
  // A NaN here makes two otherwise identical records compare unequal, because operator== compares
  // the doubles directly.
  double m = 0;       // modification time, seconds since 1970
  bool operator==(const LinkCatalogFile&) const = default;
};

struct LinkCatalog {
  std::vector<std::string> devices;
  std::string device;
  std::vector<LinkCatalogFile> files;
  bool operator==(const LinkCatalog&) const = default;
};

struct LinkBackupRun {
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t bytesDone = 0;
  std::int64_t bytesTotal = 0;
  // Has three states, and operator== tells unset from false.
  std::optional<bool> verifying;
  bool operator==(const LinkBackupRun&) const = default;
};

// Each field is optional so that an unknown figure stays distinct from a known zero: a storageFree
// of 0 does not equal an empty one.
struct LinkPhoneInfo {
  std::optional<std::string> system;
  std::optional<std::string> app;
  std::optional<std::int64_t> storageTotal;
  std::optional<std::int64_t> storageFree;
  std::optional<std::int64_t> photos;
  std::optional<std::int64_t> videos;
  std::optional<std::int64_t> backedUp;
  std::optional<std::int64_t> total;
  std::optional<double> lastBackup;
  std::optional<LinkBackupRun> run;
  bool operator==(const LinkPhoneInfo&) const = default;
};

// A new field also needs handling in both read and write of JsonCodec<LinkMessage>, or it is not
// carried over the link; the defaulted operator== picks it up by itself.
struct LinkMessage {
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::optional<Bytes> key;
  std::optional<Bytes> proof;
  std::optional<std::string> folder;
  std::optional<std::string> fileName;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<double> date;
  std::optional<bool> have;
  std::optional<std::string> path;
  std::optional<Bytes> signature;
  std::optional<std::vector<LinkFileRef>> files;
  std::optional<std::vector<bool>> present;
  std::optional<Bytes> data;
  std::optional<std::string> reason;
  std::optional<LinkPhoneInfo> info;
  std::optional<std::string> version;
  std::optional<bool> laptop;
  std::optional<std::vector<std::string>> results;
  std::optional<std::string> device;
  // The inner optional lets one entry be empty while the others keep their positions.
  std::optional<std::vector<std::optional<Bytes>>> thumbs;
  bool operator==(const LinkMessage&) const = default;

  // A message of this type with no other field.
  static LinkMessage of(std::string type) {
    // Every optional stays empty. For example, of("error") carries no reason, so the receiving
    // side reports it as "refused".
    LinkMessage m;
    m.type = std::move(type);
    return m;
  }
};

// These specialisations must be declared before any code that encodes or decodes the types, or the
// primary template would be chosen.
template <> struct JsonCodec<LinkFileRef> {
  static LinkFileRef read(const Json& v);
  static Json write(const LinkFileRef& r);
};
template <> struct JsonCodec<LinkCatalogFile> {
  static LinkCatalogFile read(const Json& v);
  static Json write(const LinkCatalogFile& r);
};
template <> struct JsonCodec<LinkCatalog> {
  static LinkCatalog read(const Json& v);
  static Json write(const LinkCatalog& r);
};
template <> struct JsonCodec<LinkBackupRun> {
  static LinkBackupRun read(const Json& v);
  static Json write(const LinkBackupRun& r);
};
template <> struct JsonCodec<LinkPhoneInfo> {
  static LinkPhoneInfo read(const Json& v);
  static Json write(const LinkPhoneInfo& r);
};
template <> struct JsonCodec<LinkMessage> {
  static LinkMessage read(const Json& v);
  static Json write(const LinkMessage& r);
};

// Convenience forms. decode* throw JsonDecodeError, encode* throw JsonEncodeError.
inline Bytes encodeMessage(const LinkMessage& m) { return json::encode(m); }
inline LinkMessage decodeMessage(ByteView bytes) { return json::decode<LinkMessage>(bytes); }

}  // namespace quen

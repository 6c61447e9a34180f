/*
 * Converts a paired phone to and from its JSON object; both directions must use the same keys, or
 * a written entry could not be read back.
 */
#include "receiver/link_receiver.hpp"

namespace quen {

LinkPairedPhone JsonCodec<LinkPairedPhone>::read(const Json& v) {
  json::expectObject(v);
  LinkPairedPhone r;
  // Entries already stored lack the key of any field added later, so such a field has to be read
  // as optional.
  r.id = json::required<std::string>(v, "id");
  r.name = json::required<std::string>(v, "name");
  r.key = json::required<Bytes>(v, "key");
  r.signingKey = json::required<Bytes>(v, "signingKey");
  r.pairedAt = json::required<double>(v, "pairedAt");
  r.lastSeen = json::optional<double>(v, "lastSeen");
  r.files = json::required<std::int64_t>(v, "files");
  r.info = json::optional<LinkPhoneInfo>(v, "info");
  return r;
}

Json JsonCodec<LinkPairedPhone>::write(const LinkPairedPhone& r) {
  Json o = Json::object();
  json::put(o, "id", r.id);
  json::put(o, "name", r.name);
  json::put(o, "key", r.key);
  json::put(o, "signingKey", r.signingKey);
  json::put(o, "pairedAt", r.pairedAt);
  json::put(o, "lastSeen", r.lastSeen);
  json::put(o, "files", r.files);
  json::put(o, "info", r.info);
  return o;
}

}  // namespace quen

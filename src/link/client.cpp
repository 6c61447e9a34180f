/*
 * Converts the record of a paired desktop to a JSON object and back, field by field.
 */
#include "link/client.hpp"

namespace quen {

using json::put;
using json::required;

// The keys here must match those in write: all are required, so renaming one on one side makes
// written records unreadable.
LinkPairedHome JsonCodec<LinkPairedHome>::read(const Json& v) {
  json::expectObject(v);
  LinkPairedHome h;
  h.id = required<std::string>(v, "id");
  h.name = required<std::string>(v, "name");
  h.key = required<Bytes>(v, "key");
  h.signingKey = required<Bytes>(v, "signingKey");
  h.addresses = required<std::vector<std::string>>(v, "addresses");
  return h;
}

Json JsonCodec<LinkPairedHome>::write(const LinkPairedHome& h) {
  Json o = Json::object();
  put(o, "id", h.id);
  put(o, "name", h.name);
  put(o, "key", h.key);
  put(o, "signingKey", h.signingKey);
  put(o, "addresses", h.addresses);
  return o;
}

}  // namespace quen

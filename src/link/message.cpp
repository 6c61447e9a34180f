/*
 * Converts the link's records to and from JSON, with a read and a write for each type. Reading
 * looks fields up by key, so their order in the input does not matter; writing appends them in the
 * order of the put() lines, which Json keeps. The codecs nest: LinkMessage uses those of
 * LinkFileRef and LinkPhoneInfo, LinkPhoneInfo that of LinkBackupRun, and LinkCatalog that of
 * LinkCatalogFile. A key must be spelled the same in both halves of a pair, or a record would not
 * survive the round trip.
 */
#include "link/message.hpp"

namespace quen {

using json::optional;
using json::put;
using json::required;

LinkFileRef JsonCodec<LinkFileRef>::read(const Json& v) {
  json::expectObject(v);
  LinkFileRef r;
  r.path = required<std::string>(v, "path");
  // The codec checks the form of the number, not its meaning: 12 and 12.0 both read as 12, 12.5
  // fails, and a negative value passes.
  r.size = required<std::int64_t>(v, "size");
  r.sha256 = optional<std::string>(v, "sha256");
  return r;
}

Json JsonCodec<LinkFileRef>::write(const LinkFileRef& r) {
  Json o = Json::object();
  put(o, "path", r.path);
  put(o, "size", r.size);
  // An absent value takes the optional overload of put(), which adds no key, so the object ends
  // after size.
  put(o, "sha256", r.sha256);
  return o;
}

LinkCatalogFile JsonCodec<LinkCatalogFile>::read(const Json& v) {
  json::expectObject(v);
  LinkCatalogFile r;
  r.p = required<std::string>(v, "p");
  r.s = required<std::int64_t>(v, "s");
  r.m = required<double>(v, "m");
  return r;
}

Json JsonCodec<LinkCatalogFile>::write(const LinkCatalogFile& r) {
  Json o = Json::object();
  put(o, "p", r.p);
  put(o, "s", r.s);
  // Throws JsonEncodeError for NaN or infinity, which fails the whole catalog being written.
  put(o, "m", r.m);
  return o;
}

LinkCatalog JsonCodec<LinkCatalog>::read(const Json& v) {
  json::expectObject(v);
  LinkCatalog r;
  // An empty list has to be there as []; a missing key fails the record, and so does a null among
  // the names.
  r.devices = required<std::vector<std::string>>(v, "devices");
  r.device = required<std::string>(v, "device");
  r.files = required<std::vector<LinkCatalogFile>>(v, "files");
  return r;
}

Json JsonCodec<LinkCatalog>::write(const LinkCatalog& r) {
  Json o = Json::object();
  put(o, "devices", r.devices);
  put(o, "device", r.device);
  put(o, "files", r.files);
  return o;
}

LinkBackupRun JsonCodec<LinkBackupRun>::read(const Json& v) {
  json::expectObject(v);
  LinkBackupRun r;
  r.done = required<std::int64_t>(v, "done");
  r.total = required<std::int64_t>(v, "total");
  r.bytesDone = required<std::int64_t>(v, "bytesDone");
  r.bytesTotal = required<std::int64_t>(v, "bytesTotal");
  // Absent and false stay distinct: false is written out as false and reads back as such.
  r.verifying = optional<bool>(v, "verifying");
  return r;
}

Json JsonCodec<LinkBackupRun>::write(const LinkBackupRun& r) {
  Json o = Json::object();
  put(o, "done", r.done);
  put(o, "total", r.total);
  put(o, "bytesDone", r.bytesDone);
  put(o, "bytesTotal", r.bytesTotal);
  put(o, "verifying", r.verifying);
  return o;
}

LinkPhoneInfo JsonCodec<LinkPhoneInfo>::read(const Json& v) {
  // With all fields optional, this check is what rejects an array or a number; without it the
  // lookups would find nothing and return an empty record.
  json::expectObject(v);
  LinkPhoneInfo r;
  r.system = optional<std::string>(v, "system");
  r.app = optional<std::string>(v, "app");
  r.storageTotal = optional<std::int64_t>(v, "storageTotal");
  r.storageFree = optional<std::int64_t>(v, "storageFree");
  r.photos = optional<std::int64_t>(v, "photos");
  r.videos = optional<std::int64_t>(v, "videos");
  r.backedUp = optional<std::int64_t>(v, "backedUp");
  r.total = optional<std::int64_t>(v, "total");
  r.lastBackup = optional<double>(v, "lastBackup");
  // The whole object may be missing, but once present it needs its four counts. Without done, a
  // message fails with "info": "run": missing "done", as each level puts its key in front.
  r.run = optional<LinkBackupRun>(v, "run");
  return r;
}

Json JsonCodec<LinkPhoneInfo>::write(const LinkPhoneInfo& r) {
  Json o = Json::object();
  put(o, "system", r.system);
  put(o, "app", r.app);
  put(o, "storageTotal", r.storageTotal);
  put(o, "storageFree", r.storageFree);
  put(o, "photos", r.photos);
  put(o, "videos", r.videos);
  put(o, "backedUp", r.backedUp);
  put(o, "total", r.total);
  put(o, "lastBackup", r.lastBackup);
  put(o, "run", r.run);
  return o;
}

LinkMessage JsonCodec<LinkMessage>::read(const Json& v) {
  json::expectObject(v);
  LinkMessage m;
  // The one required key. Which other fields belong to a given type is not checked here, so a
  // message with nothing but a type reads well.
  m.type = required<std::string>(v, "type");
  m.name = optional<std::string>(v, "name");
  m.id = optional<std::string>(v, "id");
  m.key = optional<Bytes>(v, "key");
  m.proof = optional<Bytes>(v, "proof");
  m.folder = optional<std::string>(v, "folder");
  m.fileName = optional<std::string>(v, "fileName");
  m.size = optional<std::int64_t>(v, "size");
  m.sha256 = optional<std::string>(v, "sha256");
  m.date = optional<double>(v, "date");
  m.have = optional<bool>(v, "have");
  m.path = optional<std::string>(v, "path");
  m.signature = optional<Bytes>(v, "signature");
  m.files = optional<std::vector<LinkFileRef>>(v, "files");
  // A null element fails here, unlike in thumbs below.
  m.present = optional<std::vector<bool>>(v, "present");
  m.data = optional<Bytes>(v, "data");
  m.reason = optional<std::string>(v, "reason");
  m.info = optional<LinkPhoneInfo>(v, "info");
  m.version = optional<std::string>(v, "version");
  m.laptop = optional<bool>(v, "laptop");
  m.results = optional<std::vector<std::string>>(v, "results");
  m.device = optional<std::string>(v, "device");
  // Two levels of absence: no key means no list, while a null element is an empty entry that keeps
  // its place, so three elements with a null in the middle still read as three.
  m.thumbs = optional<std::vector<std::optional<Bytes>>>(v, "thumbs");
  return m;
}

Json JsonCodec<LinkMessage>::write(const LinkMessage& m) {
  Json o = Json::object();
  put(o, "type", m.type);
  put(o, "name", m.name);
  put(o, "id", m.id);
  put(o, "key", m.key);
  put(o, "proof", m.proof);
  put(o, "folder", m.folder);
  put(o, "fileName", m.fileName);
  put(o, "size", m.size);
  put(o, "sha256", m.sha256);
  put(o, "date", m.date);
  put(o, "have", m.have);
  put(o, "path", m.path);
  put(o, "signature", m.signature);
  // A list that is present but empty is written as [], so the reader can tell it from no list.
  put(o, "files", m.files);
  put(o, "present", m.present);
  put(o, "data", m.data);
  put(o, "reason", m.reason);
  put(o, "info", m.info);
  put(o, "version", m.version);
  put(o, "laptop", m.laptop);
  put(o, "results", m.results);
  put(o, "device", m.device);
  put(o, "thumbs", m.thumbs);
  return o;
}

}  // namespace quen

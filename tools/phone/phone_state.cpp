// The phone's stored state, its errors, pairing payloads and addresses.
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <openssl/crypto.h>

#include "phone/phone_client.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

namespace quen {

// Converts the phone's stored state to JSON and back, and checks the pairing text and addresses a
// user hands in. The codecs at the top cover one receipt and one fingerprint; loadState calls them
// for each map entry, and saveState writes the same keys that loadState reads, so a change to one
// side needs the matching change on the other. Input that does not fit ends in a PhoneError whose
// kind tells callers what sort of problem it was and whose detail tells the user where.
phone::BackedUpFile JsonCodec<phone::BackedUpFile>::read(const Json& v) {
  json::expectObject(v);
  return {json::required<std::string>(v, "path"), json::required<std::int64_t>(v, "size"),
          json::required<std::string>(v, "sha256")};
}

Json JsonCodec<phone::BackedUpFile>::write(const phone::BackedUpFile& f) {
  Json o = Json::object();
  json::put(o, "path", f.path);
  json::put(o, "size", f.size);
  json::put(o, "sha256", f.sha256);
  return o;
}

phone::KnownFingerprint JsonCodec<phone::KnownFingerprint>::read(const Json& v) {
  json::expectObject(v);
  // The cast undoes the one in write: a stored -1 comes back as 18446744073709551615, so an inode
  // number survives the round trip whatever its top bit.
  phone::FileStamp stamp{static_cast<std::uint64_t>(json::required<std::int64_t>(v, "inode")),
                         json::required<std::int64_t>(v, "size"), json::required<std::int64_t>(v, "modified"),
                         json::required<std::int64_t>(v, "changed")};
  return {stamp, json::required<std::string>(v, "sha256")};
}

Json JsonCodec<phone::KnownFingerprint>::write(const phone::KnownFingerprint& f) {
  Json o = Json::object();
  // Inode numbers use all 64 bits on some file systems; they are kept as their two's complement.
  json::put(o, "inode", static_cast<std::int64_t>(f.stamp.inode));
  json::put(o, "size", f.stamp.size);
  json::put(o, "modified", f.stamp.modifiedNs);
  json::put(o, "changed", f.stamp.changedNs);
  json::put(o, "sha256", f.sha256);
  return o;
}

namespace phone {

namespace {

// Wipes a secret byte buffer when it goes out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() {
    // An empty buffer may have a null data pointer, so it is skipped.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// ---- errors ----------------------------------------------------------------------------------

std::string_view kindName(PhoneError::Kind kind) {
  using K = PhoneError::Kind;
  // There is no default case, which lets the compiler warn when a new kind is left out here.
  switch (kind) {
    case K::badPayload: return "badPayload";
    case K::badState: return "badState";
    case K::notPaired: return "notPaired";
    case K::badAddress: return "badAddress";
    case K::unreachable: return "unreachable";
    case K::wrongHome: return "wrongHome";
    case K::badReply: return "badReply";
    case K::badReceipt: return "badReceipt";
    case K::localFile: return "localFile";
    case K::fileChanged: return "fileChanged";
    case K::damaged: return "damaged";
  }
  // Reached only by a value that matches none of the cases above.
  return "unknown";
}

// Builds the full text once: badAddress with the detail foo becomes badAddress("foo"), and without
// a detail the kind's name stands alone. The body reads detail_ because the parameter has been
// moved from.
PhoneError::PhoneError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(kindName(kind)) {
  if (!detail_.empty()) text_ += "(\"" + detail_ + "\")";
}

// ---- state -----------------------------------------------------------------------------------

PhoneState PhoneState::create(std::string name) {
  // New keys, no home and two empty maps: the state counts as unpaired, and nothing is on disk
  // until saveState is called.
  return PhoneState{LinkIdentity::generate(), std::move(name), std::nullopt, {}, {}};
}

// Throws badState both for a file that cannot be opened and for content that does not decode. A
// missing file is no special case here, so callers that accept one test for it first.
PhoneState loadState(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PhoneError(PhoneError::Kind::badState, file.string() + ": cannot be read");
  // Wrapping the raw text at once means it is wiped on each way out, exceptions included.
  Wiped text{Bytes(std::istreambuf_iterator<char>(in), {})};
  if (in.bad()) throw PhoneError(PhoneError::Kind::badState, file.string() + ": cannot be read");
  try {
    // The state of a phone with a large library holds an entry per file: it is read into sorted
    // maps (an object keeping its keys in order would look each key up one by one), and only the
    // small records become the records' own JSON values.
    if (!json::nestingWithin(text.bytes, json::maxNesting)) throw JsonDecodeError("nested too deeply");
    // The nesting check comes first, so that the depth is bounded before a tree is built. With
    // exceptions turned off, a syntax error yields a discarded value, which the next line turns
    // into a decode error.
    nlohmann::json whole = nlohmann::json::parse(text.bytes.begin(), text.bytes.end(), nullptr, false);
    if (whole.is_discarded()) throw JsonDecodeError("not valid JSON");
    if (!whole.is_object()) throw JsonDecodeError("expected an object");
    // Keys absent from the file stay absent here, so a missing identity or name is reported by
    // json::required, while a missing home simply means not paired.
    Json v = Json::object();
    for (const char* key : {"identity", "name", "home"})
      if (whole.contains(key)) v[key] = Json(whole[key]);
    Wiped stored{json::required<Bytes>(v, "identity")};
    auto identity = LinkIdentity::fromStoredForm(stored.bytes);
    if (!identity) throw JsonDecodeError("\"identity\": not a key pair");
    auto name = json::required<std::string>(v, "name");
    auto home = json::optional<LinkPairedHome>(v, "home");
    // Fills one map from one key of the file. An absent or null key leaves the map empty; another
    // value that is not an object is an error.
    auto entries = [&]<class T>(const char* key, std::map<std::string, T>& into) {
      if (!whole.contains(key) || whole[key].is_null()) return;
      if (!whole[key].is_object()) throw JsonDecodeError(std::string("\"") + key + "\": expected an object");
      // The parsed object hands out its keys in sorted order, so each new entry belongs at the end
      // of the map and the hint saves a search.
      for (const auto& [name, value] : whole[key].items()) into.emplace_hint(into.end(), name, JsonCodec<T>::read(Json(value)));
    };
    std::map<std::string, BackedUpFile> receipts;
    std::map<std::string, KnownFingerprint> fingerprints;
    entries("receipts", receipts);
    entries("fingerprints", fingerprints);
    return PhoneState{std::move(*identity), std::move(name), std::move(home), std::move(receipts),
                      std::move(fingerprints)};
  } catch (const JsonDecodeError& e) {
    // Decoding errors know the key but not the file; the path is added here.
    throw PhoneError(PhoneError::Kind::badState, file.string() + ": " + e.what());
  }
}

// Throws localFile when the state cannot be turned into text or written.
void saveState(const PhoneState& state, const std::filesystem::path& file) {
  Json v = Json::object();
  {
    // The inner block ends the life of this copy of the keys as soon as it has been put into the
    // JSON value.
    Wiped stored{state.identity.storedForm()};
    json::put(v, "identity", stored.bytes);
  }
  json::put(v, "name", state.name);
  json::put(v, "home", state.home);
  json::put(v, "receipts", state.receipts);
  json::put(v, "fingerprints", state.fingerprints);
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8, which a file name used as a map key can be.
    text = v.dump(2);
  } catch (const Json::exception& e) {
    throw PhoneError(PhoneError::Kind::localFile, file.string() + ": " + e.what());
  }
  text += '\n';
  auto folder = file.parent_path();
  // Only a folder made here gets mode 0700; the permissions of an existing one are left alone. A
  // failure to create it is not reported at this point, as the write below then fails with its own
  // error.
  if (!folder.empty() && !std::filesystem::exists(folder)) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
  }
  auto error = platform::writeFileAtomically(file, text, 0600);
  // Comes before the error check, so the text is wiped whether or not the write succeeded.
  OPENSSL_cleanse(text.data(), text.size());
  if (error) throw PhoneError(PhoneError::Kind::localFile, file.string() + ": " + error.message());
  // An older file may have been made with looser permissions; the new one replaced it.
  ::chmod(file.c_str(), 0600);
}

std::filesystem::path defaultStatePath() { return platform::dataDirectory() / "quen-phone" / "state.json"; }

// ---- pairing payloads ------------------------------------------------------------------------

LinkPairingCode parsePairingText(std::string_view text) {
  // std::isspace is undefined for negative values other than EOF, hence the cast. Trimming matters
  // for text read from standard input, which usually ends in a newline.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  auto code = parsePairingPayload(text);
  if (!code) throw PhoneError(PhoneError::Kind::badPayload, "not a pairing payload");
  // The length checks let later code rely on whole keys and a whole secret in a code returned from
  // here.
  if (code->key.size() != 32) throw PhoneError(PhoneError::Kind::badPayload, "the desktop's key is not 32 bytes");
  if (code->sk.size() != 32)
    throw PhoneError(PhoneError::Kind::badPayload, "the desktop's signing key is not 32 bytes");
  if (code->s.size() != pairingSecretSize)
    throw PhoneError(PhoneError::Kind::badPayload, "the pairing secret is not 32 bytes");
  return std::move(*code);
}

// The pairing secret is not among the parts taken over, so a home kept in the state does not
// contain it.
LinkPairedHome homeFromCode(const LinkPairingCode& code) {
  return LinkPairedHome{code.id, code.name, code.key, code.sk, code.a};
}

// ---- addresses -------------------------------------------------------------------------------

HostPort parseAddress(std::string_view text) {
  auto bad = [&] { return PhoneError(PhoneError::Kind::badAddress, std::string(text)); };
  std::string_view host, port;
  // The bracketed form is for IPv6. In [::1]:8080 the closing bracket is at index 4, so the host
  // is the 3 characters from index 1, ::1, and the port starts at index 6.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') throw bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // A second colon outside brackets is refused, because in ::1:80 nothing shows where the host
    // ends.
    if (colon == std::string_view::npos || text.find(':') != colon) throw bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  // from_chars takes no leading space or sign for an unsigned value and reports overflow in ec.
  // Comparing end with the end of the text refuses trailing characters, as in 80x.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535)
    throw bad();
  // The range check above makes this narrowing exact: 65535 is the largest value that gets here.
  return {std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace phone
}  // namespace quen

#pragma once
// The JSON rules every stored or sent record follows:
// - one object per record, keys exactly as the field names, written in field order, compact;
// - an absent optional field is left out; a missing key and a null value both read as absent;
// - unknown keys are ignored; a present field of the wrong type fails the whole record;
// - integers are whole numbers that fit in signed 64 bits; bytes are standard padded Base64;
// - a double that is not finite cannot be written.
//
// A record type R takes part by specialising JsonCodec<R> with
//   static R read(const Json& value);        // throws JsonDecodeError
//   static Json write(const R& record);      // throws JsonEncodeError
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/bytes.hpp"

namespace quen {

using Json = nlohmann::ordered_json;

struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct JsonEncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
  static std::string read(const Json& v) {
    if (!v.is_string()) throw JsonDecodeError("expected a string");
    return v.get<std::string>();
  }
  static Json write(const std::string& s) { return s; }
};

template <>
struct JsonCodec<bool> {
  static bool read(const Json& v) {
    if (!v.is_boolean()) throw JsonDecodeError("expected a boolean");
    return v.get<bool>();
  }
  static Json write(bool b) { return b; }
};

template <>
struct JsonCodec<std::int64_t> {
  static std::int64_t read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw JsonDecodeError("integer out of range");
      return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      double d = v.get<double>();
      // A whole number written with a fraction or exponent (1.0, 1e3) is still an integer.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
      throw JsonDecodeError("expected a whole number");
    }
    throw JsonDecodeError("expected an integer");
  }
  static Json write(std::int64_t i) { return i; }
};

template <>
struct JsonCodec<double> {
  static double read(const Json& v) {
    if (!v.is_number()) throw JsonDecodeError("expected a number");
    return v.get<double>();
  }
  static Json write(double d) {
    if (!std::isfinite(d)) throw JsonEncodeError("number is not finite");
    return d;
  }
};

template <>
struct JsonCodec<Bytes> {
  static Bytes read(const Json& v) {
    if (!v.is_string()) throw JsonDecodeError("expected Base64 text");
    auto bytes = base64Decode(v.get_ref<const std::string&>());
    if (!bytes) throw JsonDecodeError("bad Base64 text");
    return std::move(*bytes);
  }
  static Json write(const Bytes& b) { return base64Encode(b); }
};

// An element that may be null inside an array (the thumbnails list).
template <class T>
struct JsonCodec<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return JsonCodec<T>::read(v);
  }
  static Json write(const std::optional<T>& o) { return o ? JsonCodec<T>::write(*o) : Json(nullptr); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw JsonDecodeError("expected an array");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(JsonCodec<T>::read(element));
    return out;
  }
  static Json write(const std::vector<T>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(JsonCodec<T>::write(item));
    return array;
  }
};

// An object with free member names (the device index): name → record.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Json& v) {
    if (!v.is_object()) throw JsonDecodeError("expected an object");
    std::map<std::string, T> out;
    for (const auto& [name, value] : v.items()) out.emplace(name, JsonCodec<T>::read(value));
    return out;
  }
  static Json write(const std::map<std::string, T>& items) {
    Json object = Json::object();
    // The names are distinct already: each member is appended, not looked up among the others
    // first (which would cost the square of their number for an index of 100,000 files).
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(items.size());
    for (const auto& [name, value] : items) members.Container::emplace_back(name, JsonCodec<T>::write(value));
    return object;
  }
};

namespace json {

inline const Json& expectObject(const Json& v) {
  if (!v.is_object()) throw JsonDecodeError("expected an object");
  return v;
}

// A required key: missing or null fails.
template <class T>
T required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw JsonDecodeError(std::string("missing \"") + key + "\"");
  try {
    return JsonCodec<T>::read(*it);
  } catch (const JsonDecodeError& e) {
    throw JsonDecodeError(std::string("\"") + key + "\": " + e.what());
  }
}

// An optional key: missing or null reads as absent.
template <class T>
std::optional<T> optional(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  try {
    return JsonCodec<T>::read(*it);
  } catch (const JsonDecodeError& e) {
    throw JsonDecodeError(std::string("\"") + key + "\": " + e.what());
  }
}

template <class T>
void put(Json& object, const char* key, const T& value) {
  object[key] = JsonCodec<T>::write(value);
}

template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = JsonCodec<T>::write(*value);
}

// Whether JSON text nests arrays and objects at most `limit` deep. Checked before any outside
// document is parsed: 64 MiB of "[" would otherwise grow into gigabytes of parsed values.
inline bool nestingWithin(ByteView text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (std::uint8_t c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Far deeper than any record (a device index, the deepest, nests four levels).
inline constexpr int maxNesting = 64;

// Whole documents. parse() accepts any valid JSON text nested at most maxNesting deep and fails
// with JsonDecodeError.
inline Json parse(ByteView bytes) {
  if (!nestingWithin(bytes, maxNesting)) throw JsonDecodeError("nested too deeply");
  Json v = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (v.is_discarded()) throw JsonDecodeError("not valid JSON");
  return v;
}
inline Bytes dump(const Json& v) {
  // Strict UTF-8: text that is not valid UTF-8 cannot be written.
  try {
    return toBytes(v.dump());
  } catch (const Json::type_error& e) {
    throw JsonEncodeError(e.what());
  }
}

template <class T>
T decode(ByteView bytes) {
  return JsonCodec<T>::read(parse(bytes));
}
template <class T>
Bytes encode(const T& record) {
  return dump(JsonCodec<T>::write(record));
}

}  // namespace json
}  // namespace quen

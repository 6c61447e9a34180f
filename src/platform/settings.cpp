/*
 * Keeps typed settings under string keys, in a JSON file or in memory. The file store parses its
 * file once, in the constructor; reads are then answered from that object, and a change is made in
 * the object first and then written out whole, under the same mutex. That order is why a new value
 * stays readable after a SettingsError. The typed readers are built on the virtual value(), so
 * they work alike for both stores.
 */
#include "platform/settings.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/platform_error.hpp"

namespace quen::platform {

using Json = nlohmann::ordered_json;

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  auto v = value(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::nullopt;
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
  auto v = value(key);
  if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
  return std::nullopt;
}

std::optional<double> SettingsStore::number(std::string_view key) const {
  auto v = value(key);
  if (v && std::holds_alternative<double>(*v)) return std::get<double>(*v);
  return std::nullopt;
}

// ---- file store

struct FileSettingsStore::Data {
  // An ordered_json object keeps its keys in insertion order, so rewriting the file doesn't
  // reshuffle them.
  Json object = Json::object();
};

namespace {

std::optional<SettingValue> fromJson(const Json& v) {
  if (v.is_boolean()) return SettingValue(v.get<bool>());
  // Integers are converted too: 30 in the file reads as 30.0. Whole numbers beyond 2^53 may lose
  // precision.
  if (v.is_number()) return SettingValue(v.get<double>());
  if (v.is_string()) return SettingValue(v.get<std::string>());
  return std::nullopt;
}

Json toJson(const SettingValue& v) {
  return std::visit([](const auto& x) { return Json(x); }, v);
}

// The JSON object of a settings file's text; an empty object for anything else.
Json settingsObject(std::string_view text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line checks.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

}  // namespace

std::map<std::string, SettingValue, std::less<>> settingsInText(std::string_view text) {
  std::map<std::string, SettingValue, std::less<>> values;
  const Json object = settingsObject(text);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (auto setting = fromJson(it.value())) values.insert_or_assign(it.key(), std::move(*setting));
  return values;
}

FileSettingsStore::FileSettingsStore(std::filesystem::path file) : file_(std::move(file)), data_(std::make_unique<Data>()) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  data_->object = settingsObject(text.str());
}

// Defined here because unique_ptr can only destroy Data where that type is complete.
FileSettingsStore::~FileSettingsStore() = default;

std::filesystem::path FileSettingsStore::defaultFile() { return configDirectory() / appFolderName / "settings.json"; }

std::optional<SettingValue> FileSettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_->object.find(std::string(key));
  if (it == data_->object.end()) return std::nullopt;
  // A null, array or object under the key reads as absent, yet it stays in the object and is
  // written back with the rest.
  return fromJson(*it);
}

namespace {

void save(const std::filesystem::path& file, const Json& object) {
  std::string text;
  try {
    // dump() throws on a string that isn't valid UTF-8; the catch turns that into the
    // SettingsError callers expect.
    text = object.dump();
  } catch (const Json::exception& e) {
    throw SettingsError("Couldn't save the settings: " + std::string(e.what()));
  }
  if (auto error = writeFileAtomically(file, text, 0600))
    throw SettingsError("Couldn't save the settings in " + file.string() + ": " + error.message());
}

}  // namespace

void FileSettingsStore::set(std::string_view key, SettingValue value) {
  std::lock_guard lock(mutex_);
  data_->object[std::string(key)] = toJson(value);
  save(file_, data_->object);
}

void FileSettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Nothing was erased, so the file needs no rewrite and a missing key can't cause a
  // SettingsError.
  if (data_->object.erase(std::string(key)) == 0) return;
  save(file_, data_->object);
}

// ---- memory store

std::optional<SettingValue> MemorySettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The map's std::less<> allows a lookup by string_view without building a std::string.
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemorySettingsStore::set(std::string_view key, SettingValue value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
  if (failWrites_) throw SettingsError("Couldn't save the settings (test)");
}

void MemorySettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  // Thrown even when the key was missing, whereas the file store returns early in that case.
  if (failWrites_) throw SettingsError("Couldn't save the settings (test)");
}

void MemorySettingsStore::setFailWrites(bool fail) {
  std::lock_guard lock(mutex_);
  failWrites_ = fail;
}

std::shared_ptr<SettingsStore> userSettings() {
  // A function-local static is initialised once even when threads race here. Sharing one store
  // means sharing one object and mutex, so callers don't overwrite each other's changes from
  // separate copies.
  static const std::shared_ptr<SettingsStore> store = std::make_shared<FileSettingsStore>(FileSettingsStore::defaultFile());
  return store;
}

}  // namespace quen::platform

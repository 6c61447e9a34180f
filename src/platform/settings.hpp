#pragma once
// The per-user settings store: a few typed values under fixed keys ("folder", "stayAwake",
// "updateFeed", "updateCheckDelay", "updateKey", "backgroundPriority"). A value of another type
// than the one asked for reads as absent.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quen::platform {

namespace settingKeys {
inline constexpr std::string_view folder = "folder";
inline constexpr std::string_view stayAwake = "stayAwake";
inline constexpr std::string_view updateFeed = "updateFeed";
inline constexpr std::string_view updateCheckDelay = "updateCheckDelay";
inline constexpr std::string_view updateKey = "updateKey";  // the release public key, Base64 of 32 bytes
// Backups run at background CPU and I/O priority (bool, default true; false: at the app's own).
inline constexpr std::string_view backgroundPriority = "backgroundPriority";
}  // namespace settingKeys

// A stored value. Numbers are doubles (whole numbers included).
using SettingValue = std::variant<bool, double, std::string>;

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The value under key, or none when missing or of a kind the store cannot represent.
  virtual std::optional<SettingValue> value(std::string_view key) const = 0;
  // Stores a value. Throws SettingsError when it cannot be made to last; the new value is still
  // read back for the rest of this process.
  virtual void set(std::string_view key, SettingValue value) = 0;
  // Removes a key (no error when it is missing). Throws SettingsError like set().
  virtual void remove(std::string_view key) = 0;

  // Typed reads: a value of another type reads as absent.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;

  void setString(std::string_view key, std::string value) { set(key, SettingValue(std::move(value))); }
  void setBool(std::string_view key, bool value) { set(key, SettingValue(value)); }
  void setNumber(std::string_view key, double value) { set(key, SettingValue(value)); }
};

// Settings kept in a JSON object file. The file is read once when the store is made; every change
// rewrites it whole and atomically (temporary file, flush to disk, rename). Keys this store does
// not know are kept as they are. A missing or unreadable file reads as empty. Thread-safe.
class FileSettingsStore final : public SettingsStore {
 public:
  explicit FileSettingsStore(std::filesystem::path file);
  ~FileSettingsStore() override;

  // $XDG_CONFIG_HOME/QUEN Home/settings.json (see paths.hpp for the configuration folder).
  static std::filesystem::path defaultFile();

  std::optional<SettingValue> value(std::string_view key) const override;
  void set(std::string_view key, SettingValue value) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Data;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<Data> data_;
};

// Settings in memory only, for tests. Thread-safe. failWrites makes set/remove throw SettingsError
// after storing, like a store whose file cannot be written.
class MemorySettingsStore final : public SettingsStore {
 public:
  MemorySettingsStore() = default;
  std::optional<SettingValue> value(std::string_view key) const override;
  void set(std::string_view key, SettingValue value) override;
  void remove(std::string_view key) override;

  void setFailWrites(bool fail);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SettingValue, std::less<>> values_;
  bool failWrites_ = false;
};

// The values a settings file's text holds, by key, as a FileSettingsStore reads them: empty when
// the text is not a JSON object; values of a kind no setting has (null, arrays, objects) left out.
std::map<std::string, SettingValue, std::less<>> settingsInText(std::string_view text);

// The user's settings store (FileSettingsStore on defaultFile()), made on first use.
std::shared_ptr<SettingsStore> userSettings();

}  // namespace quen::platform

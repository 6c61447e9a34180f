// settings.json, read once at start. Arbitrary bytes are read as the settings store reads the
// file; the typed reads of what it holds must agree with the values found.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto values = quen::platform::settingsInText(text);
  quen::platform::MemorySettingsStore store;
  for (const auto& [key, value] : values) store.set(key, value);
  for (const auto& [key, value] : values) {
    const bool isString = std::holds_alternative<std::string>(value);
    const bool isBool = std::holds_alternative<bool>(value);
    if (store.string(key).has_value() != isString || store.boolean(key).has_value() != isBool ||
        store.number(key).has_value() != (!isString && !isBool))
      std::abort();
  }
  return 0;
}

/*
 * Checks the settings file from both sides: text written by the test and read through typed
 * getters, and values set through the store and found again by a second store. A getter gives no
 * value when the key is absent, has another type or sits in a file that cannot be parsed; it does
 * not throw. Setters write at once and throw SettingsError on failure, yet the new value still
 * holds for the running store. The memory store is held to the same rules.
 */
#include "platform/settings.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/platform_error.hpp"
#include "temp_folder.hpp"

namespace quen::platform {
namespace {

using testing::TempFolder;

// An empty optional means the getter must report no value, which is different from false, zero or
// an empty text.
struct TypedCase {
  const char* name;
  const char* file;
  std::optional<std::string> folder;
  std::optional<bool> stayAwake;
  std::optional<std::string> updateFeed;
  std::optional<double> updateCheckDelay;
};
// Short test names in listings.
void PrintTo(const TypedCase& c, std::ostream* out) { *out << c.name; }

class SettingsTyped : public ::testing::TestWithParam<TypedCase> {};

TEST_P(SettingsTyped, ReadsOnlyValuesOfTheRightType) {
  const auto& c = GetParam();
  TempFolder dir;
  FileSettingsStore store(dir.write("settings.json", c.file));
  EXPECT_EQ(store.string(settingKeys::folder), c.folder);
  EXPECT_EQ(store.boolean(settingKeys::stayAwake), c.stayAwake);
  EXPECT_EQ(store.string(settingKeys::updateFeed), c.updateFeed);
  EXPECT_EQ(store.number(settingKeys::updateCheckDelay), c.updateCheckDelay);
}

// Nothing is converted between types: "yes" and 1 are no booleans, and "5" is no number. A whole
// number does read as a double, so 5 gives 5.0. The notJson case lacks its closing brace, and its
// folder value is lost with the rest.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsTyped,
    ::testing::Values(
        TypedCase{"rightTypes",
                  R"({"folder":"/srv/photos","stayAwake":false,"updateFeed":"http://127.0.0.1:9/f","updateCheckDelay":5})",
                  "/srv/photos", false, "http://127.0.0.1:9/f", 5.0},
        TypedCase{"wrongTypes", R"({"folder":5,"stayAwake":"yes","updateFeed":true,"updateCheckDelay":"5"})",
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        TypedCase{"nullsAndContainers", R"({"folder":null,"stayAwake":[true],"updateFeed":{},"updateCheckDelay":null})",
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        TypedCase{"fractionalDelay", R"({"updateCheckDelay":0.25,"stayAwake":1})", std::nullopt, std::nullopt,
                  std::nullopt, 0.25},
        TypedCase{"notJson", "{\"folder\": \"/x\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        TypedCase{"notAnObject", R"(["folder","/x"])", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, MissingFileReadsAsEmptyAndIsCreatedOnFirstWrite) {
  TempFolder dir;
  auto file = dir / "QUEN Home" / "settings.json";
  FileSettingsStore store(file);
  // Reading does not need the file or its folder; the first write makes both.
  EXPECT_FALSE(store.value(settingKeys::folder));
  store.setString(settingKeys::folder, "/home/ann/Pictures/Pomsy Backup");
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(Settings, ValuesSurviveANewStoreAndUnknownKeysAreKept) {
  TempFolder dir;
  // windowFrame is a key the store has no name for, and stayAwake starts as text so that setBool
  // has to replace a value of another type.
  auto file = dir.write("settings.json", R"({"windowFrame":[1,2,3],"stayAwake":"old"})");
  {
    FileSettingsStore store(file);
    store.setString(settingKeys::folder, "/media/backup/Ünïcode folder");
    store.setBool(settingKeys::stayAwake, false);
    store.setNumber(settingKeys::updateCheckDelay, 5);
    store.setString(settingKeys::updateFeed, "https://example.org/feed.json");
    // Removed after being set, so the next store must not find it in the file.
    store.remove(settingKeys::updateFeed);
  }
  // The first store is already destroyed, so these values can only come from the file.
  FileSettingsStore again(file);
  EXPECT_EQ(again.string(settingKeys::folder), "/media/backup/Ünïcode folder");
  EXPECT_EQ(again.boolean(settingKeys::stayAwake), false);
  EXPECT_EQ(again.number(settingKeys::updateCheckDelay), 5.0);
  EXPECT_FALSE(again.value(settingKeys::updateFeed));
  // The array is compared as compact text, without spaces after the colon or the commas.
  EXPECT_NE(testing::readFile(file).find("\"windowFrame\":[1,2,3]"), std::string::npos);
  // Nothing but the file itself is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Settings, AFailedWriteThrowsButKeepsTheValueForThisRun) {
  TempFolder dir;
  dir.write("blocker", "a file where the settings folder should be");
  FileSettingsStore store(dir / "blocker" / "settings.json");
  EXPECT_THROW(store.setBool(settingKeys::stayAwake, false), SettingsError);
  // The failed write does not roll back the value in memory, so the user's choice holds until the
  // app ends.
  EXPECT_EQ(store.boolean(settingKeys::stayAwake), false);
}

TEST(Settings, MemoryStoreFollowsTheSameTypeRules) {
  MemorySettingsStore store;
  store.setString(settingKeys::stayAwake, "true");
  // The text "true" does not become a boolean; only setBool makes the key readable as one.
  EXPECT_FALSE(store.boolean(settingKeys::stayAwake));
  store.setFailWrites(true);
  EXPECT_THROW(store.setBool(settingKeys::stayAwake, true), SettingsError);
  EXPECT_EQ(store.boolean(settingKeys::stayAwake), true);
}

}  // namespace
}  // namespace quen::platform

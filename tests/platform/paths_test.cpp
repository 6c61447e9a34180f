/*
 * Pins down which folders the app uses and with what permissions it makes them. Environment
 * variables are swapped through ScopedEnv, whose destructor puts them back, so each override lasts
 * for one block. The folder functions are called after the override is in place and their results
 * compared with paths below a temporary folder or the user's home. Permissions are read back from
 * the file system itself.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/settings.hpp"
#include "temp_folder.hpp"

namespace quen::platform {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied before the change, since setenv may
  // invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, HomeComesFromTheUserDatabaseNotHome) {
  // HOME names a folder that does not exist, so an answer taken from it could not match the
  // database entry.
  ScopedEnv home("HOME", "/nonexistent/elsewhere");
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(lookUpHomeDirectory(), std::filesystem::path(entry->pw_dir));
}

TEST(Paths, XdgFoldersAreUsedOnlyWhenAbsolute) {
  testing::TempFolder dir;
  {
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").c_str());
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    EXPECT_EQ(configDirectory(), dir / "cfg");
    EXPECT_EQ(FileSettingsStore::defaultFile(), dir / "cfg" / "QUEN Home" / "settings.json");
    auto support = appSupportFolder();
    EXPECT_EQ(support, dir / "data" / "QUEN Home");
    EXPECT_TRUE(std::filesystem::is_directory(support));
  }
  // A relative path and an empty value both count as unset, and the defaults below the home folder
  // apply.
  ScopedEnv config("XDG_CONFIG_HOME", "relative/cfg");
  ScopedEnv data("XDG_DATA_HOME", "");
  EXPECT_EQ(configDirectory(), homeDirectory() / ".config");
  EXPECT_EQ(dataDirectory(), homeDirectory() / ".local" / "share");
}

TEST(Paths, AnAppSupportFolderThatCannotBeMadeIsNoError) {
  testing::TempFolder dir;
  dir.write("data", "a file, not a folder");
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  // The path is returned even though the folder could not be made, so a caller cannot take the
  // result as proof that it exists.
  EXPECT_EQ(appSupportFolder(), dir / "data" / "QUEN Home");
}

// What the app keeps (settings, paired phones, its identity) is no other account's business: the
// folders it makes for them are 0700. Folders that are there already keep their mode.
TEST(Paths, FoldersTheAppMakesAreTheUsersAlone) {
  testing::TempFolder dir;
  ::umask(022);
  // Under the umask of 022 a folder made with default rights would be 0755, so 0700 has to be
  // asked for explicitly. The mask 07777 drops the file type bits from the mode.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<int>(st.st_mode & 07777);
  };
  EXPECT_FALSE(createPrivateFolders(dir / "a" / "b" / "c"));
  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode(dir / made), 0700) << made;
  EXPECT_FALSE(createPrivateFolders(dir / "a" / "b" / "c"));  // there already: no error

  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  EXPECT_FALSE(createPrivateFolders(dir / "shared" / "mine"));
  EXPECT_EQ(mode(dir / "shared"), 0755);
  EXPECT_EQ(mode(dir / "shared" / "mine"), 0700);

  dir.write("file", "not a folder");
  // A file in the way gives the same error whether it is a parent of the wanted folder or the
  // wanted folder itself.
  EXPECT_EQ(createPrivateFolders(dir / "file" / "below"), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(createPrivateFolders(dir / "file"), std::make_error_code(std::errc::not_a_directory));

  // The settings' folder, made by their first write, and the application-support folder.
  FileSettingsStore(dir / "cfg" / "QUEN Home" / "settings.json").setBool("stayAwake", false);
  // The parent made on the way is as private as the folder that was asked for.
  EXPECT_EQ(mode(dir / "cfg"), 0700);
  EXPECT_EQ(mode(dir / "cfg" / "QUEN Home"), 0700);
  EXPECT_EQ(mode(dir / "cfg" / "QUEN Home" / "settings.json"), 0600);
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  EXPECT_EQ(mode(appSupportFolder()), 0700);
  EXPECT_EQ(mode(dir / "data"), 0700);
}

}  // namespace
}  // namespace quen::platform

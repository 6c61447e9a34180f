#include "platform/paths.hpp"

#include <pwd.h>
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
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, HomeComesFromTheUserDatabaseNotHome) {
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
  ScopedEnv config("XDG_CONFIG_HOME", "relative/cfg");
  ScopedEnv data("XDG_DATA_HOME", "");
  EXPECT_EQ(configDirectory(), homeDirectory() / ".config");
  EXPECT_EQ(dataDirectory(), homeDirectory() / ".local" / "share");
}

TEST(Paths, AnAppSupportFolderThatCannotBeMadeIsNoError) {
  testing::TempFolder dir;
  dir.write("data", "a file, not a folder");
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  EXPECT_EQ(appSupportFolder(), dir / "data" / "QUEN Home");
}

}  // namespace
}  // namespace quen::platform

/*
 * Works out where the user's files belong and creates private folders. The configuration and data
 * folders each come from an environment variable if it is usable, and otherwise from the home
 * directory, which is looked up once. appSupportFolder() adds the app's name to the data folder
 * and has createPrivateFolders() build what is missing.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace quen::platform {

namespace {

std::filesystem::path absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  std::filesystem::path path(value);
  // The base directory rules ignore relative values.
  return path.is_absolute() ? path : std::filesystem::path();
}

}  // namespace

std::filesystem::path lookUpHomeDirectory() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // ERANGE means the buffer was too small, so it doubles: 16384, 32768 and so on, with a last try
  // once it reaches 1048576 or more.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (result && result->pw_dir && *result->pw_dir) return result->pw_dir;
  if (auto home = absoluteFromEnvironment("HOME"); !home.empty()) return home;
  return "/";
}

std::filesystem::path homeDirectory() {
  // Initialised once even with several threads calling; a later change of HOME is not seen.
  static const std::filesystem::path home = lookUpHomeDirectory();
  return home;
}

std::filesystem::path configDirectory() {
  if (auto dir = absoluteFromEnvironment("XDG_CONFIG_HOME"); !dir.empty()) return dir;
  return homeDirectory() / ".config";
}

std::filesystem::path dataDirectory() {
  if (auto dir = absoluteFromEnvironment("XDG_DATA_HOME"); !dir.empty()) return dir;
  return homeDirectory() / ".local" / "share";
}

std::filesystem::path appSupportFolder() {
  auto folder = dataDirectory() / appFolderName;
  (void)createPrivateFolders(folder);
  return folder;
}

std::error_code createPrivateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  const auto parent = folder.parent_path();
  // The root is its own parent, so this ends the recursion there; a relative path ends at the
  // empty one.
  if (parent != folder)
    if (auto error = createPrivateFolders(parent)) return error;
  // mkdir applies the umask, which can only take bits away from 0700.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  // EEXIST is accepted because another process may create the folder after the first check; this
  // second look confirms that it is a directory.
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace quen::platform

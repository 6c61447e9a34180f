#pragma once
// The user's folders: home, configuration and application data (XDG base directories).
#include <filesystem>
#include <system_error>

namespace quen::platform {

// The name of the app's own folder under the configuration and data folders.
inline constexpr const char* appFolderName = "QUEN Home";

// The home directory of the process's real user from the user database (getpwuid of getuid),
// else $HOME, else "/". Computed once per process.
std::filesystem::path homeDirectory();
// The same lookup, not cached (for tests).
std::filesystem::path lookUpHomeDirectory();

// $XDG_CONFIG_HOME when it is an absolute path, else homeDirectory()/.config.
std::filesystem::path configDirectory();
// $XDG_DATA_HOME when it is an absolute path, else homeDirectory()/.local/share. This is the
// application-support directory.
std::filesystem::path dataDirectory();

// dataDirectory()/"QUEN Home", created with any missing parents each time (a failure is ignored;
// folders made 0700). phones.json lives here.
std::filesystem::path appSupportFolder();

// Creates `folder` with any missing parents, each folder it creates with mode 0700 (as the XDG
// base directory rules ask), so that no other account can look into what the app keeps there.
// Folders that exist keep their mode. Returns the error, if any; none when the folder exists.
std::error_code createPrivateFolders(const std::filesystem::path& folder);

}  // namespace quen::platform

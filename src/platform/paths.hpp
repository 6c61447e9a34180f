#pragma once
// The user's folders: home, configuration and application data (XDG base directories).
#include <filesystem>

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

// dataDirectory()/"QUEN Home", created with any missing parents each time (a failure is ignored).
// phones.json lives here.
std::filesystem::path appSupportFolder();

}  // namespace quen::platform

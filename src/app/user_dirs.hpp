#pragma once
// The user's well-known folders as the desktop names them (xdg-user-dirs).
#include <filesystem>
#include <optional>
#include <string_view>

namespace quen {

// The folder a user-dirs.dirs file gives for a key such as "XDG_PICTURES_DIR": a value of the form
// "$HOME/sub/path" (with `home` for $HOME) or "/absolute/path". None when the file or the key is
// missing, the value has another form, or it names the home folder itself (the user turned it off).
std::optional<std::filesystem::path> userDirFromFile(const std::filesystem::path& userDirsFile,
                                                     std::string_view key, const std::filesystem::path& home);

// The user's Pictures folder: XDG_PICTURES_DIR of configDirectory/user-dirs.dirs, else home/Pictures.
std::filesystem::path picturesFolder(const std::filesystem::path& configDirectory, const std::filesystem::path& home);

}  // namespace quen

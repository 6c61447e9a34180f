#pragma once
// Writing a small file so that readers see either the old or the whole new content.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace quen::platform {

// Writes content to a temporary file beside `file`, flushes it to disk, renames it over `file` and
// flushes the folder. Creates missing parent folders (0700, see createPrivateFolders). Returns the error, if any (the old file then
// stays as it was and no temporary file is left behind).
std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view content,
                                    unsigned mode = 0644);

// Moves a damaged file out of the way, keeping it beside its old place as
// "<name>.damaged-<UTC time, YYYYMMDD-HHMMSS>" (with "-2", "-3"... when that name is taken), so
// that a fresh file can take its place without anything being lost. Returns the new path, or none
// when the file could not be moved (it then stays where it was).
std::optional<std::filesystem::path> keepDamaged(const std::filesystem::path& file);

}  // namespace quen::platform

#pragma once
// Writing a small file so that readers see either the old or the whole new content.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quen::platform {

// Writes content to a temporary file beside `file`, flushes it to disk, renames it over `file` and
// flushes the folder. Creates missing parent folders. Returns the error, if any (the old file then
// stays as it was and no temporary file is left behind).
std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view content,
                                    unsigned mode = 0644);

}  // namespace quen::platform

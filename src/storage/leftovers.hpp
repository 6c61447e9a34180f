#pragma once
// What a crash leaves of the desktop's own work in a device folder, and its removal.
//
// Files being received (".quen/incoming-<UUID>") and part files (".<name>.quen-part" beside a
// file being installed) exist only while the desktop works on them; a crash or a kill can leave
// them behind. They are removed once in a process, before the first file is received into the
// device folder (BackupWriter: at its first check, or beside a conversation until its first
// file). Nothing else is: only regular files of exactly the forms the desktop writes
// (storage/reserved_names.hpp), never through a link.
//
// Earlier versions could store a phone's file under such a name (a folder wish ".quen", a file
// named like a part file) and confirm it with a receipt. So the first clean-up of a device folder
// by this version removes nothing: it lists every file of those forms in ".quen/kept-names", and
// later clean-ups leave the listed files alone for good. A list that cannot be read or written
// means nothing is removed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quen::storage {

// The list of files kept from before, in the device folder's ".quen".
inline constexpr std::string_view keptNamesFile = "kept-names";

// Removes the leftovers of an open device folder (see above). Failures are ignored.
void removeLeftovers(int deviceFolder);

// The paths (relative to the device folder) of a kept-names file's text; none when it is not one.
std::optional<std::vector<std::string>> parseKeptNames(std::string_view text);

}  // namespace quen::storage

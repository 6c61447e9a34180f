#pragma once
// Names the desktop keeps for itself inside a device folder, and how a phone's names are kept
// apart from them.
//
// The desktop's own files in a device folder are the hidden folder ".quen" at its top (index,
// fingerprints, thumbnails, files being received, write checks) and, beside a file being
// installed, the part file "." + final name + ".quen-part". The leftover clean-up at start
// removes files of those forms, so a phone's file must never get one: a phone that wishes for one
// gets its file stored under a name of its own, "-" in place of the leading ".", and the receipt
// names that path.
//
// The comparison ignores ASCII case and trailing dots and spaces, because a backup folder on a
// FAT, exFAT or NTFS drive treats ".QUEN" or ".quen." as the same folder as ".quen".
#include <string>
#include <string_view>

namespace quen {

// The device folder's own hidden folder.
inline constexpr std::string_view scratchFolderName = ".quen";
// The end of a part file's name.
inline constexpr std::string_view partFileSuffix = ".quen-part";

// The part file through which `name` is installed: "." + name + ".quen-part".
std::string partFileName(std::string_view name);

// Whether `name` is exactly the part file of some non-empty name, as the desktop writes it.
bool isPartFileName(std::string_view name);

// Whether `name` is exactly a file being received as the desktop names it in ".quen":
// "incoming-" + a UUID in its upper-case text form (8-4-4-4-12 hexadecimal digits).
bool isIncomingFileName(std::string_view name);

// Whether a phone's file name would be taken for a part file, or a phone's top sub-folder for the
// device folder's own hidden folder, on any file system (case and trailing dots and spaces aside).
bool isReservedFileName(std::string_view name);
bool isReservedFolderName(std::string_view piece);

// A phone's (already cleaned) file name that is none of the desktop's: a reserved one gets "-" in
// place of its leading "."; any other is returned unchanged.
std::string unreservedFileName(std::string_view name);

// A phone's (already cleaned) sub-folder whose first piece is not the device folder's hidden
// folder: a reserved first piece gets "-" in place of its leading "."; the rest is unchanged.
std::string unreservedFolder(std::string_view folder);

}  // namespace quen

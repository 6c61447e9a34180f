#pragma once
// Names for file systems that refuse a name the desktop would use: FAT, exFAT and NTFS as Windows
// uses it refuse the characters " * : < > ? \ | and control characters, names ending in a dot or a
// space, the device names of DOS (CON, NUL, COM1, ... also with an extension) and names longer
// than 255 UTF-16 units; some FUSE drivers (fusefat) take nothing but ASCII. Kernel and FUSE
// drivers say so with EINVAL, EPERM, ENOENT, EILSEQ or ENAMETOOLONG.
//
// When the file system refuses a name, the file is stored under a mapped name instead (the
// receipt carries the stored path, which the phone keeps), one level after the other:
//   level 1: the Windows rules above ("_" for a refused character, trailing dots and spaces
//            dropped, "_" before a device name, shortened to 237 UTF-16 units, keeping room
//            for " (9999)" and a part file's affixes);
//   level 2: level 1, and "_" for every character outside printable ASCII.
#include <optional>
#include <string>
#include <string_view>

namespace quen::storage {

inline constexpr int refusedNameLevels = 2;

// `name` (one path component) mapped for `level` (1 or 2); the name itself for level 0.
std::string nameForRefusingFileSystem(std::string_view name, int level);

// A relative folder path ("a/b") with each piece mapped for `level`.
std::string folderForRefusingFileSystem(std::string_view folder, int level);

// Whether an errno of creating or renaming to a name can mean that the file system refuses the
// name itself (the caller then tries a mapped name).
bool mayBeRefusedName(int error);

}  // namespace quen::storage

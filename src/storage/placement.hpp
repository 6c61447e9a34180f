#pragma once
// Giving a finished file its final name without ever replacing a file that is there, on every
// file system a backup folder may live on (USB disks with FAT, exFAT or NTFS, network shares,
// FUSE mounts), not only on those that can rename without replacing.
//
// Three ways, tried in this order, each where the file system takes it:
//   1. renameat2(RENAME_NOREPLACE): one call; refused (EINVAL) by FAT, exFAT, NTFS through FUSE,
//      sshfs, NFS, SMB and many other FUSE file systems.
//   2. a hard link under the final name, then the old name removed: the link fails when the name
//      is taken. Refused (EPERM) by FAT and exFAT.
//   3. a claim: the final name is created with O_CREAT|O_EXCL (every file system has that), which
//      fails when the name is taken, and holds a marker sealed with a key of the device folder
//      (.quen/claim-key, made once, never shown to a phone) over the claimed path; the file is
//      then renamed over the claim, which is this desktop's own. A claim left by a crash is
//      recognised by its seal and removed at the next start (removeLeftClaims); no phone's file
//      can pass for one without the key, and a claim is never moved (its seal names its path).
// What a file system refused is remembered per file system (by device number), so later files
// go the working way at once; a way refused for one name only (a name the file system does not
// take at all) is not remembered.
//
// Errors are thrown as std::filesystem::filesystem_error carrying the errno.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quen::storage {

enum class PlacementWay { renameNoReplace, linkAndUnlink, claim };

// What a claim is sealed with: the device folder's .quen folder, open (where its key lies), and
// the final name's path relative to the device folder.
struct ClaimRecordPlace {
  int quenFolder = -1;
  std::string relativePath;
};

// Gives the file `from` in the open folder `fromDir` the name `to` in the open folder `toDir`
// (both on one file system), never replacing anything there: false when `to` is taken. On success
// the new name is durable (the folder is flushed). `size` is the file's byte count. EXDEV when the
// two folders are on different file systems.
bool placeWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to, std::int64_t size,
                           const ClaimRecordPlace& record);

// The way the next placement on the file system of the open folder `dir` goes first.
PlacementWay placementWayFor(int dir);

// For benchmarks and tests: start every placement with this way (and the ones after it), as if
// the file system refused the ones before; none: as the file system allows.
void forcePlacementWay(std::optional<PlacementWay> way);

// Removes what crashes left of claims in a device folder (open as `deviceFolder`, its .quen as
// `quenFolder`): every file below it (no link followed, .quen skipped) that holds a claim sealed
// with the folder's key for its own path by another process.
void removeLeftClaims(int deviceFolder, int quenFolder);

// The content of a claim of `path` made by the process whose token is `token` (36 characters)
// with the id `id` (36 characters), sealed with the key of the open .quen folder (made when
// missing). For tests of the clean-up.
std::string claimContentFor(int quenFolder, std::string_view token, std::string_view id, std::string_view path);

}  // namespace quen::storage

#pragma once
// Small POSIX file helpers of the storage library (not part of its public interface).
// Errors are thrown as std::filesystem::filesystem_error carrying the errno, so that
// BackupWriter::failureFor can tell a full disk from other failures.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/bytes.hpp"
#include "storage/beneath.hpp"

namespace quen::storage {

namespace fs = std::filesystem;

[[noreturn]] void throwErrno(std::string_view what, const fs::path& path, int error);
[[noreturn]] void throwErrno(std::string_view what, const fs::path& path, const fs::path& other, int error);

Fd openFile(const fs::path& path, int flags, mode_t mode = 0666);
void writeAll(int fd, ByteView data, const fs::path& path);
void fsyncFd(int fd, const fs::path& path);
// Sets an open file's modification time to `seconds` since 1970 (a date from the phone); no date,
// a date out of range and failures change nothing. (Linux file systems keep no settable creation
// date.)
void setModified(int fd, std::optional<double> seconds) noexcept;

// lstat that reports failure as false.
bool lstatPath(const fs::path& path, struct stat& st) noexcept;
// Seconds since 1970 of a stat's modification time, with its nanoseconds.
double modifiedSeconds(const struct stat& st) noexcept;

// A device folder (<backup folder>/<device root>/<device name>), open for reading. The backup
// folder's own path may pass through links (it is the user's choice); the device root and the
// device folder are never links. With `create`, the device root and the device folder are created
// when missing, but never the backup folder: a missing backup folder (a drive not mounted) is
// an error (ENOENT), not something to build on the disk underneath. Nor is the device root built
// in a backup folder that this process saw on another file system and that is now a plain
// folder of its parent's (the mount point of a drive taken away while the app runs): ENODEV.
Fd openDeviceFolder(const fs::path& deviceFolder, bool create);

// Copies what is left to read from `in` to `out` (the paths name them in errors).
void copyData(int in, int out, const fs::path& source, const fs::path& target);

// Removes a file, ignoring every error.
void removeQuietly(const fs::path& path) noexcept;

// Reads a whole file; throws on failure.
Bytes readWholeFile(const fs::path& path);
Bytes readAll(int fd, const fs::path& path);

// SHA-256 of what is left to read from an open file, 64 lowercase hex digits, read in 1 MiB pieces.
std::string sha256OfFd(int fd, const fs::path& path);

// A new random UUID in its standard upper-case text form (8-4-4-4-12).
std::string newUuid();

// Walks a device folder (opened as openDeviceFolder does) recursively without following symbolic
// links, skipping names that begin with ".". For every regular file calls visit(path, relative
// path joined by "/", stat). Folders that cannot be opened and entries whose attributes cannot be
// read are skipped.
void walkFiles(const fs::path& folder,
               const std::function<void(const std::string& path, const std::string& relative, const struct stat& st)>& visit);

// Lowercase hex of bytes.
std::string hex(ByteView bytes);

}  // namespace quen::storage

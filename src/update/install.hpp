#pragma once
// The steps of installing an update, each on its own so it can be checked directly: where the
// running app lives, proving a downloaded archive, unpacking it safely and finding the new app in
// it. Putting it in place is swap.hpp.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/bytes.hpp"

namespace quen::update {

// Why a downloaded archive is refused.
enum class Failure {
  wrongSize,         // "wrong size"
  wrongFingerprint,  // "fingerprint doesn't match"
  badSignature,      // "signature doesn't match"
  notAnApp,          // "no app inside" (also: an archive that does not unpack, or an unsafe one)
  wrongVersion,      // "it isn't the version announced"
};
std::string_view describe(Failure failure);

struct InstallFailure : std::runtime_error {
  explicit InstallFailure(Failure f) : std::runtime_error(std::string(describe(f))), failure(f) {}
  Failure failure;
};

// The file that marks a folder as a self-updating app: {"version": "<version>"}.
inline constexpr std::string_view bundleFile = "bundle.json";
// The program inside such a folder.
inline constexpr std::string_view bundleProgram = "bin/pomsy-ferrow";

// Where the running program is installed: the folder holding bin/pomsy-ferrow, and whether that
// folder is a self-updating app (it holds bundle.json). A program elsewhere (the build tree) gives
// the folder of the program itself.
struct RunningInstall {
  std::filesystem::path folder;
  bool bundle = false;
};
RunningInstall installOf(const std::filesystem::path& program);
// The same for this process (/proc/self/exe; for the window program, the app's program it belongs to).
RunningInstall runningInstall();

// Whether an archive URL names a zip archive: its path, lower-cased, ends in ".zip". Everything
// else is read as a tar archive in any compression.
bool isZipUrl(std::string_view url);

// Proves a downloaded archive: its size, then its SHA-256 (read in 1 MiB pieces), then the release
// key's signature (Base64) over version, asset key (the machine it is for), fingerprint and size. Throws InstallFailure for a
// mismatch (badSignature also without a key or with a signature that is not Base64) and
// std::system_error when the file cannot be read.
void verifyArchive(const std::filesystem::path& archive, std::int64_t size, std::string_view sha256,
                   std::string_view version, std::string_view assetKey, std::string_view signatureBase64,
                   const std::optional<Bytes>& releaseKey);

// Unpacks an archive into `into` (created) with libarchive. Refused as notAnApp, before or while
// writing: an archive it cannot read, an entry with an absolute path or a ".." component, a link
// that could lead outside `into`, device nodes, FIFOs and sockets. Set-user-id, set-group-id and
// sticky bits are dropped. Nothing is written outside `into`.
void unpackArchive(const std::filesystem::path& archive, bool zip, const std::filesystem::path& into);

// The new app in an unpacked archive: the first top-level folder (by name) holding bundle.json.
// Throws InstallFailure(notAnApp) when there is none.
std::filesystem::path findBundle(const std::filesystem::path& unpacked);

// The "version" of a bundle's bundle.json, read as data (the new program is never run to learn
// it); none when the file is missing, unreadable or has no version text.
std::optional<std::string> bundleVersion(const std::filesystem::path& bundle);

// How the app was started, so that the swap can start the new version the same way.
struct LaunchMode {
  // The app's own arguments, for a program started by hand or by the desktop.
  std::vector<std::string> arguments;
  // The unit of the user's systemd manager the app runs in, when there is one ("x.service").
  std::optional<std::string> unit;
  // Whether that unit is the app's own service (started again with systemctl), rather than a
  // unit a desktop made for one launch.
  bool service = false;
};
// From /proc/self/cgroup: a unit below user@<uid>.service. Launcher units are named "app-…".
LaunchMode launchModeFromCgroup(std::string_view cgroup, std::vector<std::string> arguments);
LaunchMode currentLaunchMode(std::vector<std::string> arguments);

}  // namespace quen::update

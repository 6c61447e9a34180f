// Unpacks arbitrary bytes as a downloaded update archive (a tar archive in any compression, and a
// zip archive), then looks for the new app in it and reads its version, as an install does before
// anything is swapped. Whatever the archive holds, nothing may be written outside the folder it is
// unpacked into, and nothing inside may be a link that leads out of it. Nothing may fail other
// than with the install's own refusal or a file-system error.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "update/install.hpp"

namespace {

namespace fs = std::filesystem;

// One scratch folder per process: the archive, and the folder it is unpacked into.
const fs::path& scratch() {
  static const fs::path folder = [] {
    auto path = fs::temp_directory_path() / ("pomsy-fuzz-archive-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }();
  // Registered once the folder exists, so it runs before the folder's name is destroyed.
  static const bool removedAtExit = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
  }) == 0;
  (void)removedAtExit;
  return folder;
}

// Whether `path`, with every link in it followed, lies inside `folder` (a link that leads
// nowhere counts as inside only when its target, read as written, stays inside).
bool inside(const fs::path& folder, const fs::path& path) {
  std::error_code error;
  auto real = fs::weakly_canonical(path, error);
  if (error) return false;
  auto relative = real.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

void unpackAndCheck(const fs::path& archive, bool zip) {
  const auto into = scratch() / "unpacked";
  std::error_code ignored;
  fs::remove_all(into, ignored);
  try {
    quen::update::unpackArchive(archive, zip, into);
  } catch (const quen::update::InstallFailure&) {
  } catch (const std::system_error&) {
  }
  // Only the archive and the unpacked folder are in the scratch folder.
  for (const auto& entry : fs::directory_iterator(scratch()))
    if (entry.path() != archive && entry.path() != into) std::abort();
  if (fs::exists(into)) {
    const auto root = fs::canonical(into);
    for (auto it = fs::recursive_directory_iterator(into); it != fs::recursive_directory_iterator(); ++it) {
      if (!inside(root, it->path())) std::abort();
      auto mode = fs::symlink_status(it->path()).permissions();
      if ((mode & (fs::perms::set_uid | fs::perms::set_gid)) != fs::perms::none) std::abort();
    }
    try {
      auto bundle = quen::update::findBundle(into);
      (void)quen::update::bundleVersion(bundle);
    } catch (const quen::update::InstallFailure&) {
    }
  }
  fs::remove_all(into, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto archive = scratch() / "update.archive";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  unpackAndCheck(archive, false);
  unpackAndCheck(archive, true);
  return 0;
}

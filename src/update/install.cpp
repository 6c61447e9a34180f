/*
 * Proves a downloaded update archive, unpacks it and finds the app bundle inside, and works out
 * where the running app lives and how it was started. The functions share no state, so the order
 * is the caller's to keep: verifyArchive before unpackArchive, which does not check the archive's
 * origin itself, then findBundle on the unpacked folder and bundleVersion on its result. Archives
 * that don't qualify end in an InstallFailure, whose reason describe puts into words.
 * runningInstall and currentLaunchMode read the live process and hand what they find to installOf
 * and launchModeFromCgroup.
 */
#include "update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "link/crypto.hpp"
#include "link/json_rules.hpp"
#include "platform/http_client.hpp"
#include "platform/programs.hpp"
#include "update/release_signature.hpp"

extern char** environ;

namespace quen::update {

namespace fs = std::filesystem;

std::string_view describe(Failure failure) {
  switch (failure) {
    case Failure::wrongSize:
      return "wrong size";
    case Failure::wrongFingerprint:
      return "fingerprint doesn't match";
    case Failure::badSignature:
      return "signature doesn't match";
    case Failure::notAnApp:
      return "no app inside";
    case Failure::wrongVersion:
      return "it isn't the version announced";
  }
  // Reached only by a value outside the enumerators, which C++ allows; the function must still
  // return something.
  return "no app inside";
}

// ---- where the app lives

RunningInstall installOf(const fs::path& program) {
  // For /opt/x/bin/prog the folder is /opt/x, and the flag is true only if the bundle file lies
  // directly in it. A program outside a "bin" folder gets its own folder and false.
  auto bin = program.parent_path();
  if (bin.filename() != "bin") return {bin, false};
  auto folder = bin.parent_path();
  std::error_code error;
  return {folder, fs::is_regular_file(folder / bundleFile, error)};
}

RunningInstall runningInstall() {
  // The window program stands for the app's program that started it.
  std::error_code error;
  auto program = platform::runningAppProgram(error);
  if (error) return {fs::current_path(error), false};
  return installOf(program);
}

bool isZipUrl(std::string_view url) {
  // Testing the parsed path keeps a query out of the way of the ending; a text that doesn't parse
  // is tested whole.
  auto parts = platform::parseUrl(url);
  std::string path = parts ? parts->path : std::string(url);
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  return path.ends_with(".zip");
}

// ---- proving the archive

void verifyArchive(const fs::path& archive, std::int64_t size, std::string_view sha256, std::string_view version,
                   std::string_view assetKey, std::string_view signatureBase64,
                   const std::optional<Bytes>& releaseKey) {
  std::error_code error;
  auto actual = fs::file_size(archive, error);
  // A file that can't be measured counts as -1, so it fails as the wrong size for any real
  // announced size.
  std::int64_t measured = error ? -1 : static_cast<std::int64_t>(actual);
  if (measured != size) throw InstallFailure(Failure::wrongSize);

  std::ifstream in(archive, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "can't read the download");
  Sha256 hash;
  std::vector<char> piece(1 << 20);
  // The last read usually comes up short and sets the stream's fail state, yet gcount still tells
  // how many bytes arrived. They are hashed before the loop condition is looked at again.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto got = in.gcount();
    if (got <= 0) break;
    hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<std::size_t>(got)));
  }
  // A read error also ends the loop; without this check it would pass for a wrong fingerprint.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "can't read the download");
  if (hash.finishHex() != sha256) throw InstallFailure(Failure::wrongFingerprint);

  auto signature = base64Decode(signatureBase64);
  // The signature is checked against version, asset key, fingerprint and size together, after the
  // last two were matched to the file. A missing release key or undecodable base64 counts as a bad
  // signature.
  if (!releaseKey || !signature || !releaseSignatureValid(*releaseKey, version, assetKey, sha256, size, *signature))
    throw InstallFailure(Failure::badSignature);
}

// ---- unpacking

namespace {

// Owns the libarchive handle, so the throws in unpackArchive still free it. Don't copy it: both
// copies would free the same handle.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

// A path inside the archive that stays inside the folder it is unpacked into: relative, and no
// component is "..".
bool safeEntryPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(path))
    if (part == "..") return false;
  return true;
}

// A symbolic link that cannot lead outside: relative, with ".." only at its start (it climbs from
// the link's own folder, which holds no links, since nothing is unpacked through a link), never
// above the top, and then only down.
bool safeLinkTarget(std::string_view entryPath, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // An entry "app/lib/x" has depth 2: the target "../../y" brings it to 0 and passes, "../../../y"
  // would reach -1 and is refused. "a/../b" is refused too, since ".." comes after a step down.
  long depth = 0;  // folders between the top and the link
  for (const auto& part : fs::path(entryPath).parent_path())
    if (part != "." && !part.empty()) ++depth;
  bool climbing = true;
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (!climbing || --depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      climbing = false;
    }
  }
  return true;
}

[[noreturn]] void refuse() { throw InstallFailure(Failure::notAnApp); }

}  // namespace

// Throws on the first entry it doesn't accept. What was written before that stays in the folder,
// so a failed unpacking leaves a partial tree.
void unpackArchive(const fs::path& archive, bool zip, const fs::path& folder) {
  fs::create_directories(folder);
  // Entries are written by their full path below the folder; libarchive refuses to write through
  // any link on that path, so the folder's own path must hold none.
  auto into = fs::canonical(folder);
  ReadArchive reader;
  if (zip) {
    archive_read_support_format_zip(reader.a);
  } else {
    archive_read_support_filter_all(reader.a);
    archive_read_support_format_tar(reader.a);
    archive_read_support_format_gnutar(reader.a);
  }
  if (archive_read_open_filename(reader.a, archive.c_str(), 1 << 16) != ARCHIVE_OK) refuse();

  WriteDisk writer;
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) refuse();
    const char* name = archive_entry_pathname(entry);
    std::string path = name ? name : "";
    while (path.starts_with("./")) path.erase(0, 2);
    // The top folder's own entry, "./" in many tar files, is empty by now and needs no writing.
    if (path.empty() || path == ".") continue;
    if (!safeEntryPath(path)) refuse();

    auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      std::string target = hardlink;
      while (target.starts_with("./")) target.erase(0, 2);
      if (!safeEntryPath(target)) refuse();
      // A hard link's target is named from the archive's top, so it needs the same prefix as the
      // entry's path. A symbolic link's target stays relative to the link.
      archive_entry_set_hardlink(entry, (into / target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !safeLinkTarget(path, target)) refuse();
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      refuse();  // device nodes, FIFOs, sockets
    }
    // Keeps the ordinary permission bits and drops setuid, setgid and sticky.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (into / path).c_str());
    if (archive_write_header(writer.a, entry) != ARCHIVE_OK) refuse();
    // A hard link shares the data of its target, so no content is copied for it.
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(reader.a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) refuse();
        if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK) refuse();
      }
    }
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) refuse();
  }
  // Closing applies what libarchive puts off until the end, such as folder times and permissions,
  // so it can still fail.
  if (archive_write_close(writer.a) != ARCHIVE_OK) refuse();
}

fs::path findBundle(const fs::path& unpacked) {
  std::vector<fs::path> folders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(unpacked, error)) {
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) folders.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the choice the same each time when several
  // folders hold a bundle file.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    std::error_code ignored;
    if (fs::is_regular_file(folder / bundleFile, ignored) && !fs::is_symlink(folder / bundleFile, ignored))
      return folder;
  }
  throw InstallFailure(Failure::notAnApp);
}

std::optional<std::string> bundleVersion(const fs::path& bundle) {
  std::ifstream in(bundle / bundleFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer is normal, so the text is cut to what was read. Only the first
  // 64 KiB count: a JSON document cut off there doesn't parse and gives no version.
  text.resize(static_cast<std::size_t>(in.gcount()));
  try {
    Json document = json::parse(asBytes(text));
    if (!document.is_object()) return std::nullopt;
    auto version = document.find("version");
    if (version == document.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- how the app was started

LaunchMode launchModeFromCgroup(std::string_view cgroup, std::vector<std::string> arguments) {
  LaunchMode mode;
  mode.arguments = std::move(arguments);
  // The unified hierarchy's line: "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service"
  std::string path;
  for (std::size_t start = 0; start < cgroup.size();) {
    auto end = cgroup.find('\n', start);
    auto line = cgroup.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with("0::")) path = std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Only a unit below the user's own service manager is named. A path such as
  // "/user.slice/user-1000.slice/session-2.scope" has no "/user@", so the mode carries just the
  // arguments.
  auto manager = path.find("/user@");
  if (manager == std::string::npos) return mode;
  auto afterManager = path.find(".service/", manager);
  if (afterManager == std::string::npos) return mode;
  auto unit = fs::path(path).filename().string();
  if (!unit.ends_with(".service") && !unit.ends_with(".scope")) return mode;
  if (!unit.ends_with(".service")) return mode;  // a scope is not a unit that can be started again
  mode.unit = unit;
  // "x.service" sets both the unit and this flag; "app-x.service" sets the unit but leaves the
  // flag false.
  mode.service = !unit.starts_with("app-");
  return mode;
}

LaunchMode currentLaunchMode(std::vector<std::string> arguments) {
  std::ifstream in("/proc/self/cgroup");
  // If the file can't be opened the text is empty, which yields a mode without a unit.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return launchModeFromCgroup(text, std::move(arguments));
}

}  // namespace quen::update

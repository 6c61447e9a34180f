/*
 * Finds the window program from the path of the app's program, and the app's program from the path
 * of a running executable. The locations come from path arithmetic alone; only findWindowProgram
 * and runningAppProgram consult the file system.
 */
#include "platform/programs.hpp"

namespace quen::platform {

namespace fs = std::filesystem;

fs::path windowProgramBeside(const fs::path& program) { return program.parent_path() / windowProgramName; }

fs::path windowProgramInstalled(const fs::path& program) {
  // Drops the file name and then its folder: /usr/bin/pomsy-ferrow gives
  // /usr/libexec/pomsy-ferrow-window.
  return program.parent_path().parent_path() / windowProgramFolder / windowProgramName;
}

std::optional<fs::path> findWindowProgram(const fs::path& program) {
  for (const auto& candidate : {windowProgramBeside(program), windowProgramInstalled(program)}) {
    std::error_code error;
    // With an error_code this doesn't throw: a candidate that can't be examined is passed over.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

fs::path appProgramOf(const fs::path& executable) {
  if (executable.filename() != windowProgramName) return executable;
  auto folder = executable.parent_path();
  if (folder.filename() == windowProgramFolder) return folder.parent_path() / "bin" / appProgramName;
  return folder / appProgramName;
}

fs::path runningAppProgram(std::error_code& error) {
  auto executable = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : appProgramOf(executable);
}

}  // namespace quen::platform

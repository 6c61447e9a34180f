#pragma once
// The app's two programs. Users start `pomsy-ferrow`, which holds no window libraries, so the
// service starts fast and small; when the window is wanted it replaces itself (execv, same process)
// with `pomsy-ferrow-window`, the same app with the window, which nobody starts by hand: it lives in
// the libexec/ folder beside the bin/ folder (/usr/libexec, or inside the self-updating bundle), or
// beside the app's program (the build tree).
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace quen::platform {

inline constexpr std::string_view appProgramName = "pomsy-ferrow";
inline constexpr std::string_view windowProgramName = "pomsy-ferrow-window";
// The folder of the window program, beside bin/.
inline constexpr std::string_view windowProgramFolder = "libexec";
// The window program that ends while it opens its display (it aborts, crashes, or the display does
// not answer within windowStartSeconds) is replaced by the app's program, with this variable in
// its environment saying what went wrong (start_guard.hpp); that program then runs without the
// window.
inline constexpr const char* windowFailureVariable = "POMSY_FERROW_WINDOW_FAILED";
inline constexpr unsigned windowStartSeconds = 10;

// Where the window program of the app's program `program` is looked for, in order: beside it,
// then in ../libexec/.
std::filesystem::path windowProgramBeside(const std::filesystem::path& program);
std::filesystem::path windowProgramInstalled(const std::filesystem::path& program);
// The first of those that exists; none when neither does.
std::optional<std::filesystem::path> findWindowProgram(const std::filesystem::path& program);

// The program users start, given the path of a running executable: for a window program in
// libexec/ the bin/pomsy-ferrow of that installation, for one anywhere else the pomsy-ferrow
// beside it; any other program is itself (the paths are not checked). What a login entry starts
// and what an update replaces.
std::filesystem::path appProgramOf(const std::filesystem::path& executable);

// appProgramOf this process's executable (/proc/self/exe); empty, with `error` set, when that
// cannot be read.
std::filesystem::path runningAppProgram(std::error_code& error);

}  // namespace quen::platform

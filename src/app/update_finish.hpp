#pragma once
// The last steps of an update, run by the app's own program after the old version has quit
// (`pomsy-ferrow --finish-update <work folder> <3 or ->`, started by update::startSwapProgram):
// waits for the old version's process to end, trades the app's folder for the new bundle in one
// step, starts the new version the way the old one was started, and waits for it to answer on the
// instance socket with its version. When it doesn't within the limit, it stops it, trades the
// folders back, starts the old version again and says so. Either way the work folder goes.
// Lines for the user go to `log` (where the old version wrote) and, with a report descriptor, to
// the `pomsy-ferrow --update` that asked for the update, which ends with the exit status.
#include <chrono>
#include <filesystem>
#include <ostream>

namespace quen {

// How long the new version has to answer.
inline constexpr std::chrono::seconds newVersionAnswerLimit{30};

// The hidden option that runs it, and its program entry. The exit status: 0 when the new version
// runs, 1 otherwise.
inline constexpr std::string_view finishUpdateOption = "--finish-update";
int finishUpdate(const std::filesystem::path& work, int reportFd, std::ostream& log);

}  // namespace quen

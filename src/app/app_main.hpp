#pragma once
// The app from its command line to its exit status, shared by its two programs (see
// platform/programs.hpp): pomsy-ferrow, without the window's libraries, and pomsy-ferrow-window.
#include <signal.h>

#include "app/headless.hpp"
#include "app/single_instance.hpp"
#include "update/install.hpp"

namespace quen {

// The window app (ui::runWindowApp): runs until the app quits and returns the exit status.
using WindowApp = int (*)(int& argc, char** argv, const AppOptions& options, const sigset_t& stopSignals,
                          SingleInstance& instance, const update::LaunchMode& launch);

// Reads the arguments (--help, --version and a usage error end here), then: the window is wanted
// without --headless and --update when a display is named and answers. The program without the
// window (`windowApp` null) then replaces itself with the window program, started with the same
// arguments; when that program is missing or does not start, it says so and runs without the
// window; so does the window program that ends while it opens the display (platform/start_guard.hpp:
// it replaces itself by this program). Then one app per user (a later start hands its wish to the
// running one), and the window app or the app without a window, until it is stopped (SIGINT,
// SIGTERM) or quits.
int runApp(int argc, char** argv, WindowApp windowApp);

}  // namespace quen

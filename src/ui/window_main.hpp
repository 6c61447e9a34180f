#pragma once
// The process with a display: the Qt application, the home model on Qt's event loop, the window and
// the tray icon. Returns the process's exit status.
#include <signal.h>

#include "app/headless.hpp"

namespace quen::ui {

// `stopSignals` are blocked in every thread; one thread waits for them and ends the app normally.
int runWindowApp(int& argc, char** argv, const AppOptions& options, const sigset_t& stopSignals);

}  // namespace quen::ui

#pragma once
// The process with a display: the Qt application, the home model on Qt's event loop, the window and
// the tray icon. Returns the process's exit status.
#include <signal.h>

#include "app/headless.hpp"
#include "app/single_instance.hpp"
#include "update/install.hpp"

namespace quen::ui {

// Draws the windows with Qt Quick's software renderer unless QT_QUICK_BACKEND says otherwise.
// Call before the application object exists.
void useSoftwareRendering();

// `stopSignals` are blocked in every thread; one thread waits for them and ends the app normally.
// `instance` is this user's one running app, claimed: later starts bring the window to the front
// or show a pairing code through it. `launch`: how the app was started, for an update's relaunch.
int runWindowApp(int& argc, char** argv, const AppOptions& options, const sigset_t& stopSignals,
                 SingleInstance& instance, const update::LaunchMode& launch);

}  // namespace quen::ui

// pomsy-ferrow: receives photo and video backups from iPhones on the local network.
// With a display it opens its window and its tray icon (by starting pomsy-ferrow-window in its
// place); without one, or with --headless, it runs as a background service that prints what happens,
// one line at a time. One runs per user: a later start hands its wish to the running one and ends.
#include "app/app_main.hpp"

int main(int argc, char** argv) { return quen::runApp(argc, argv, nullptr); }

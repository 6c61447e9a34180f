// pomsy-ferrow-window: pomsy-ferrow with its window and tray icon. pomsy-ferrow starts it in its own
// place when a display answers, with the same arguments; started without a display it runs without
// the window, as pomsy-ferrow does.
#include "app/app_main.hpp"
#include "ui/window_main.hpp"

int main(int argc, char** argv) { return quen::runApp(argc, argv, &quen::ui::runWindowApp); }

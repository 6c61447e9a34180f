// The window with sample phones on the display the environment names, driven line by line from
// standard input, for tests that look at it from outside the process (the screen-reader test).
// Prints "ready" once the window is shown. Commands:
//   receive NAME FILE   a file arrives from a phone (the status line changes)
//   tick SECONDS        the clock moves on (the pairing countdown changes)
//   quit                ends the program
// Usage: panel_driver [--no-phones] [--pairing]
#include <unistd.h>

#include <QApplication>
#include <QQuickStyle>
#include <QSocketNotifier>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "sample_phones.hpp"
#include "ui/window_main.hpp"

int main(int argc, char** argv) {
  bool phones = true, pairing = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-phones") phones = false;
    if (arg == "--pairing") pairing = true;
  }
  QQuickStyle::setStyle("Basic");
  quen::ui::useSoftwareRendering();  // drawn as the app draws it
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  quen::testing::SamplePanel sample;
  sample.fill(pairing, phones);
  sample.open(false);
  std::cout << "ready" << std::endl;

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[512];
    auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      QCoreApplication::exit(0);
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string command;
      line >> command;
      if (command == "receive") {
        std::string name, file;
        line >> std::quoted(name) >> std::quoted(file);
        sample.model->handleEvent(quen::LinkReceiver::Received{name, file});
      } else if (command == "tick") {
        double seconds = 0;
        line >> seconds;
        sample.clock += seconds;
        sample.app->bridge().tick();
      } else if (command == "quit") {
        QCoreApplication::exit(0);
      }
      std::cout << "done " << command << std::endl;
    }
  });
  return QApplication::exec();
}

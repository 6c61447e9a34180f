// pomsy-ferrow: receives photo and video backups from iPhones on the local network.
// With a display it opens its window and its tray icon; without one, or with --headless, it runs as
// a background service that prints what happens, one line at a time.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "app/headless.hpp"
#include "app/home_environment.hpp"
#include "app/home_model.hpp"
#include "platform/main_loop.hpp"
#include "texts.hpp"
#include "ui/window_main.hpp"

int main(int argc, char** argv) {
  quen::AppOptions options;
  try {
    options = quen::parseArguments(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  } catch (const quen::UsageError& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << "\n" << quen::usage();
    return 2;
  }
  if (options.help) {
    std::cout << quen::usage();
    return 0;
  }

  // SIGINT and SIGTERM are taken by one waiting thread, which ends the main loop; every thread
  // started later inherits the blocked mask, so no other thread is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader that goes away must not end the service.
  signal(SIGPIPE, SIG_IGN);

  bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (display && !options.headless) return quen::ui::runWindowApp(argc, argv, options, stopSignals);

  auto loop = std::make_shared<quen::AsioMainLoop>();
  std::thread([loop, stopSignals] {
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    loop->stop();
  }).detach();

  auto environment = quen::systemEnvironment(loop);
  if (options.port) {
    environment.port = *options.port == 0 ? std::nullopt : std::optional<std::uint16_t>(*options.port);
  }

  try {
    auto model = std::make_unique<quen::HomeModel>(std::move(environment));
    quen::HeadlessReport report(*model, std::cout);
    report.printStatus();
    if (auto port = model->receiver()->port())
      std::cout << quen::texts::headlessListening << *port << "." << std::endl;
    model->onQuit = [loop] { loop->stop(); };
    if (options.pair) model->showPairing();
    loop->run();
  } catch (const std::exception& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}

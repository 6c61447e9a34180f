// pomsy-ferrow: receives photo and video backups from iPhones on the local network.
// With a display it opens its window and its tray icon; without one, or with --headless, it runs as
// a background service that prints what happens, one line at a time. One runs per user: a later
// start hands its wish to the running one and ends.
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
#include "app/instance_requests.hpp"
#include "app/single_instance.hpp"
#include "app/update_run.hpp"
#include "platform/app_info.hpp"
#include "platform/display.hpp"
#include "platform/main_loop.hpp"
#include "texts.hpp"
#include "ui/window_main.hpp"

int main(int argc, char** argv) {
  std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  quen::AppOptions options;
  try {
    options = quen::parseArguments(arguments);
  } catch (const quen::UsageError& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << "\n" << quen::usage();
    return 2;
  }
  if (options.help) {
    std::cout << quen::usage();
    return 0;
  }
  if (options.version) {
    std::cout << quen::platform::version() << std::endl;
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

  // A later start on a desktop asks the running app for its window, whether or not this start could
  // reach the display itself.
  const bool displayNamed = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");

  // One app per user, claimed before anything reads or writes the app's files.
  std::unique_ptr<quen::SingleInstance> instance;
  try {
    auto claim = quen::SingleInstance::claim();
    if (auto* running = std::get_if<quen::SingleInstance::Running>(&claim))
      return quen::startLater(*running, options, displayNamed, std::cout, std::cerr);
    instance = std::move(std::get<std::unique_ptr<quen::SingleInstance>>(claim));
  } catch (const std::exception& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << std::endl;
    return 1;
  }
  // An update started later starts the new version with these arguments, in the same way.
  auto launch = quen::update::currentLaunchMode(quen::relaunchArguments(arguments));
  if (!options.headless && !options.update) {
    if (displayNamed && quen::platform::reachableDisplay())
      return quen::ui::runWindowApp(argc, argv, options, stopSignals, *instance, launch);
    // A display is named but does not answer (a stale DISPLAY in a service's environment).
    if (displayNamed) std::cout << quen::texts::noDisplay << std::endl;
  }

  auto loop = std::make_shared<quen::AsioMainLoop>();
  std::thread([loop, stopSignals] {
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    loop->stop();
  }).detach();

  if (options.update)
    return quen::updateAlone(loop, [loop] { loop->run(); }, [loop] { loop->stop(); }, launch, std::cout);

  auto environment = quen::systemEnvironment(loop);
  environment.launch = launch;
  if (options.port) {
    environment.port = *options.port == 0 ? std::nullopt : std::optional<std::uint16_t>(*options.port);
  }

  try {
    auto model = std::make_unique<quen::HomeModel>(std::move(environment));
    quen::HeadlessReport report(*model, std::cout);
    report.printStart();
    if (auto port = model->receiver()->port())
      std::cout << quen::texts::headlessListening << *port << "." << std::endl;
    model->onQuit = [loop] { loop->stop(); };
    // Later starts: a pairing code, an update.
    auto requests = quen::serveLaterStarts(*instance, *model, loop, std::cout);
    if (options.pair) model->showPairing();
    loop->run();
  } catch (const std::exception& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}

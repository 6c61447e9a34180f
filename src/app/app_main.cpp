#include "app/app_main.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include "app/home_environment.hpp"
#include "app/home_model.hpp"
#include "app/instance_requests.hpp"
#include "app/update_finish.hpp"
#include "app/update_run.hpp"
#include "platform/app_info.hpp"
#include "platform/display.hpp"
#include "platform/main_loop.hpp"
#include "platform/programs.hpp"
#include "platform/start_guard.hpp"
#include "platform/stop_signal.hpp"
#include "texts.hpp"
#include "update/swap.hpp"

namespace quen {

namespace {

// Replaces this process with `program`, started with `argv` (argv[0] kept, so the app keeps its
// name). Returns only when that failed, with the reason.
std::string startInstead(const std::filesystem::path& program, char** argv) {
  std::cout.flush();
  ::execv(program.c_str(), argv);
  return std::strerror(errno);
}

// The window program of this process's program, started in its place; returns only when it could
// not be, after saying why.
void startWindowProgram(char** argv) {
  std::error_code error;
  auto self = platform::runningAppProgram(error);
  std::string program;
  std::string reason;
  if (error) {
    program = platform::windowProgramName;
    reason = error.message();
  } else if (auto found = platform::findWindowProgram(self)) {
    program = found->string();
    reason = startInstead(*found, argv);
  } else {
    program = platform::windowProgramInstalled(self).string();
    reason = std::strerror(ENOENT);
  }
  std::cout << texts::noWindowProgram << program << ": " << reason << texts::noWindowProgramEnd << std::endl;
}

}  // namespace

int runApp(int argc, char** argv, WindowApp windowApp) {
  // The last steps of an update, started by the version that quit for it.
  if (argc == 4 && argv[1] == finishUpdateOption)
    return finishUpdate(argv[2], std::string_view(argv[3]) == "3" ? 3 : -1, std::cout);
  std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  AppOptions options;
  try {
    options = parseArguments(arguments);
  } catch (const UsageError& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << "\n" << usage();
    return 2;
  }
  if (options.help) {
    std::cout << usage();
    return 0;
  }
  if (options.version) {
    std::cout << platform::version() << std::endl;
    return 0;
  }

  // A later start on a desktop asks the running app for its window, whether or not this start could
  // reach the display itself.
  const bool displayNamed = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  const bool windowWanted = !options.headless && !options.update && displayNamed;
  // The window program that could not open the display replaced itself by this program.
  const auto windowFailure = platform::takeStartFailure(platform::windowFailureVariable);
  const bool displayAnswers = windowWanted && !windowFailure && platform::reachableDisplay();
  bool window = displayAnswers;
  if (windowFailure && windowWanted)
    std::cout << texts::noWindowProgram << printableText(*windowFailure) << texts::noWindowProgramEnd << std::endl;
  // The window's libraries are loaded only by the program that shows it: this one is replaced by
  // it before it sets anything up (the single instance is claimed by the window program).
  if (window && !windowApp) {
    startWindowProgram(argv);
    window = false;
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

  // One app per user, claimed before anything reads or writes the app's files.
  std::unique_ptr<SingleInstance> instance;
  try {
    auto claim = SingleInstance::claim();
    if (auto* running = std::get_if<SingleInstance::Running>(&claim))
      return startLater(*running, options, displayNamed, std::cout, std::cerr);
    instance = std::move(std::get<std::unique_ptr<SingleInstance>>(claim));
  } catch (const std::exception& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << std::endl;
    return 1;
  }
  // What an update that ended early left beside the app (no other start is running now, and an
  // update under way holds its work folder).
  if (auto install = update::runningInstall(); install.bundle) update::removeLeftovers(install.folder);
  // An update started later starts the new version with these arguments, in the same way.
  auto launch = update::currentLaunchMode(relaunchArguments(arguments));
  if (window) return windowApp(argc, argv, options, stopSignals, *instance, launch);
  // A display is named but does not answer (a stale DISPLAY in a service's environment).
  if (windowWanted && !displayAnswers && !windowFailure) std::cout << texts::noDisplay << std::endl;

  auto loop = std::make_shared<AsioMainLoop>();
  platform::callOnStopSignal(stopSignals, [loop] { loop->stop(); });

  if (options.update)
    return updateAlone(loop, [loop] { loop->run(); }, [loop] { loop->stop(); }, launch, std::cout);

  auto environment = systemEnvironment(loop);
  environment.launch = launch;
  if (options.port) {
    environment.port = *options.port == 0 ? std::nullopt : std::optional<std::uint16_t>(*options.port);
  }

  try {
    auto model = std::make_unique<HomeModel>(std::move(environment));
    HeadlessReport report(*model, std::cout);
    report.printStart();
    if (auto port = model->receiver()->port())
      std::cout << texts::headlessListening << *port << "." << std::endl;
    model->onQuit = [loop, &model] {
      // The old version says why it ends when it is for an update (the new one writes here next).
      if (const auto& update = model->update(); update.kind == Updater::State::Kind::installing && update.update)
        std::cout << texts::updateQuitting << update.update->version << "." << std::endl;
      loop->stop();
    };
    // Later starts: a pairing code, an update.
    auto requests = serveLaterStarts(*instance, *model, loop, std::cout);
    if (options.pair) model->showPairing();
    loop->run();
  } catch (const std::exception& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace quen

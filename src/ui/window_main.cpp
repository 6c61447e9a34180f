#include "ui/window_main.hpp"

#include <unistd.h>

#include <QApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "app/home_environment.hpp"
#include "app/home_model.hpp"
#include "app/instance_requests.hpp"
#include "platform/programs.hpp"
#include "platform/start_guard.hpp"
#include "platform/stop_signal.hpp"
#include "texts.hpp"
#include "ui/qt_main_loop.hpp"
#include "ui/window_app.hpp"

namespace quen::ui {

namespace {

// While the display is opened: Qt's fatal errors (no platform plugin could start) hand the process
// to the app's program, which runs without the window; other messages go where they went.
platform::StartGuard* openingGuard = nullptr;
QtMessageHandler earlierHandler = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && openingGuard) openingGuard->fail();
  if (earlierHandler) earlierHandler(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// Armed until the application object has opened the display: a window program that aborts, crashes
// or waits for a display that never answers is replaced by the app's program (the same process),
// which says why and runs without the window. Costs a few system calls.
std::unique_ptr<platform::StartGuard> guardOpening(char** argv, const sigset_t& stopSignals) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::vector<std::string> programs;
  if (auto app = platform::runningAppProgram(error); !error) programs.push_back(app.string());
  programs.push_back("/proc/self/exe");  // without the app's program: this one, which then has no window
  platform::StartFailureTexts reasons{self.empty() ? std::string(platform::windowProgramName) : self.string(),
                                      std::string(texts::windowDisplayTimedOut),
                                      std::string(texts::windowDisplayFailed), std::string(texts::windowCrashed),
                                      std::string(texts::windowCrashedEnd)};
  return std::make_unique<platform::StartGuard>(std::move(programs), argv, platform::windowFailureVariable, reasons,
                                                platform::windowStartSeconds, stopSignals);
}

}  // namespace

void useSoftwareRendering() {
  // A panel of text and a few shapes draws fast in software and redraws only what changed; an
  // OpenGL context (llvmpipe without a GPU) would cost about 100 MB more and a second of start-up.
  // QT_QUICK_BACKEND still chooses another renderer.
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

int runWindowApp(int& argc, char** argv, const AppOptions& options, const sigset_t& stopSignals,
                 SingleInstance& instance, const update::LaunchMode& launch) {
  QApplication::setApplicationName("pomsy-ferrow");
  QApplication::setApplicationDisplayName(QString::fromUtf8(texts::appName.data(), static_cast<qsizetype>(texts::appName.size())));
  QApplication::setDesktopFileName("pomsy-ferrow");
  QQuickStyle::setStyle("Basic");
  useSoftwareRendering();
  auto guard = guardOpening(argv, stopSignals);
  openingGuard = guard.get();
  earlierHandler = qInstallMessageHandler(onQtMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(earlierHandler);
  openingGuard = nullptr;
  guard.reset();
  // Closing the window leaves the app running, ready for backups.
  QApplication::setQuitOnLastWindowClosed(false);

  auto loop = std::make_shared<QtMainLoop>();
  platform::callOnStopSignal(stopSignals, [loop] { loop->stop(); });

  auto environment = systemEnvironment(loop);
  environment.launch = launch;
  if (options.port) environment.port = *options.port == 0 ? std::nullopt : std::optional<std::uint16_t>(*options.port);
  auto now = environment.now;

  int status = 0;
  try {
    auto model = std::make_unique<HomeModel>(std::move(environment));
    model->onQuit = [loop] { loop->stop(); };
    {
      WindowApp window(*model, now, {});
      // A later start: reopen brings the window to the front; pair shows it with the code the
      // model has just made.
      auto requests = serveLaterStarts(instance, *model, loop, std::cout);
      requests->onRequest = [&window](InstanceRequest) { window.showWindow(); };
      // The banner's "Update": this app's bundle, replaced once this process has ended, then
      // started again; the model's onQuit ends the app for the swap.
      window.bridge().installUpdate = [&model = *model](const Updater::Update& update) {
        model.updater().install(update, update::runningInstall().folder, ::getpid(), true, nullptr);
      };
      if (options.pair) window.showPairing();
      else window.showWindow();
      status = QApplication::exec();
    }
    // The model stops its receiver here; the phones were saved with every change.
  } catch (const std::exception& error) {
    std::cerr << "pomsy-ferrow: " << error.what() << std::endl;
    return 1;
  }
  return status;
}

}  // namespace quen::ui

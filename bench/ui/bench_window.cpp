// The window app's cost: time from process start to the window's first frame, resident memory with
// the window open and closed, and CPU use and redraws while the app sits idle with its window open
// (nothing changing; then with a pairing code, whose countdown redraws once a second).
// Each figure comes from a fresh child process of this program, on its own home folder and a port
// the system chooses. Without a display the app draws offscreen (Qt's software renderer).
// Usage: bench_window [--idle SECONDS] [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/home_environment.hpp"
#include "app/home_model.hpp"
#include "ui/qt_main_loop.hpp"
#include "ui/window_app.hpp"
#include "ui/window_main.hpp"

// Runs in two roles. The parent starts its own executable again for each measurement, and the
// child builds the real model and window, measures itself and prints one line of figures. That
// line travels through a file in the child's temporary home, which the parent reads after the
// child has ended and before it deletes the folder. The child's printf formats and the parent's
// sscanf formats therefore have to change together.
extern char** environ;

namespace {

// Seconds since this process started (the kernel's start time, in clock ticks since boot).
double secondsSinceStart() {
  // The process name sits in parentheses and may itself hold spaces or ")", so counting starts
  // after the last ")"; the text two characters on is field 3.
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: starttime
  // With 100 ticks a second, a start time of 12345 is 123.45 s after boot; if the boot clock now
  // reads 123.95, the result is 0.5. The figure is no finer than one tick.
  double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  // The kernel's start time includes time spent suspended, and so does this clock; CLOCK_MONOTONIC
  // would not match it.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - started;
}

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The value is in kB and stod stops at the unit: "51200 kB" gives 50 MiB. Without such a line
  // the result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// User plus system time over all threads of the process, so a difference can exceed the wall time
// between two calls.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runFor(double seconds) {
  QTimer::singleShot(static_cast<int>(seconds * 1000), [] { QCoreApplication::exit(0); });
  QApplication::exec();
}

// One measurement in this process: "startup" or "idle" or "pairing"; prints one line of figures.
int child(const std::string& mode, double idleSeconds, int argc, char** argv) {
  // Must be set before the QApplication is constructed, which is when Qt picks its platform
  // plugin.
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QQuickStyle::setStyle("Basic");
  quen::ui::useSoftwareRendering();  // as the app does
  QApplication app(argc, argv);
  // Otherwise closing the window in the startup measurement could end the event loop before the
  // two seconds are over.
  QApplication::setQuitOnLastWindowClosed(false);
  auto loop = std::make_shared<quen::ui::QtMainLoop>();
  auto environment = quen::systemEnvironment(loop);
  environment.port = std::nullopt;
  // Taken out before the environment is moved into the model.
  auto now = environment.now;
  quen::HomeModel model(std::move(environment));
  quen::ui::WindowApp window(model, now, {});
  double firstFrame = -1;
  int frames = 0;
  // Connected before the window is shown, so the frame can't be missed; its exit ends the first
  // exec below.
  QObject::connect(&window, &quen::ui::WindowApp::firstFrame, [&] {
    firstFrame = secondsSinceStart();
    QCoreApplication::exit(0);
  });
  if (mode == "pairing") window.showPairing();
  else window.showWindow();
  QApplication::exec();
  QObject::connect(window.mainWindow(), &QQuickWindow::frameSwapped, [&] { ++frames; });
  runFor(2);  // let start-up work settle (the receiver, the first checks)

  if (mode == "startup") {
    // Read while the window is still open; the pause after closing lets its resources be released
    // before the second reading.
    double open = residentMiB();
    window.mainWindow()->close();
    runFor(2);
    std::printf("startup %.3f open %.1f closed %.1f\n", firstFrame, open, residentMiB());
    return 0;
  }
  // Drops the frames counted while settling, so frames and CPU cover the same interval.
  frames = 0;
  double cpu = cpuSeconds();
  runFor(idleSeconds);
  std::printf("%s cpu %.4f frames %d seconds %.0f\n", mode.c_str(), cpuSeconds() - cpu, frames, idleSeconds);
  return 0;
}

// Returns the first line the child printed, or an empty string if the folder, the spawn or the
// child fails; callers notice through sscanf's count.
std::string runChild(const std::string& self, const std::vector<std::string>& args) {
  char folder[] = "/tmp/pomsy-bench-XXXXXX";
  if (!mkdtemp(folder)) return "";
  std::string home = folder;
  std::string out = home + "/out";
  std::vector<std::string> argv = {self, "--child"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited entries are left out because a lookup could find them ahead of the replacements
    // added below.
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
  env.push_back("XDG_RUNTIME_DIR=" + home);
  // Pointers are taken only once both string vectors are complete, since growth could move the
  // strings; each array ends with the null that posix_spawn expects.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  std::string line;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, a.data(), e.data()) == 0) {
    int status = 0;
    // The child's buffered output reaches the file at its exit at the latest, so reading waits for
    // that.
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::getline(in, line);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::string cleanup = "rm -rf '" + home + "'";
  if (std::system(cleanup.c_str()) != 0) std::cerr << "could not remove " << home << "\n";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  double idle = 60;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Expects "--child MODE [SECONDS]" and returns at once, so a child never starts children of
    // its own.
    if (arg == "--child" && i + 1 < argc) {
      std::string mode = argv[i + 1];
      double seconds = i + 2 < argc ? std::atof(argv[i + 2]) : 60;
      return child(mode, seconds, argc, argv);
    }
    if (arg == "--idle" && i + 1 < argc) idle = std::atof(argv[++i]);
    if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  std::string self = "/proc/self/exe";
  char path[4096];
  auto n = readlink(self.c_str(), path, sizeof path - 1);
  // readlink adds no terminating null, hence the explicit length; on failure the /proc path itself
  // is used.
  if (n > 0) self.assign(path, static_cast<std::size_t>(n));

  std::printf("platform: %s\n", std::getenv("DISPLAY") ? "X11 (DISPLAY)" : "offscreen (software renderer)");
  std::vector<double> starts, open, closed;
  for (int i = 0; i < runs; ++i) {
    auto line = runChild(self, {"startup"});
    double s = 0, o = 0, c = 0;
    // A run without all three figures is dropped, so the count printed later may be below the
    // number asked for.
    if (std::sscanf(line.c_str(), "startup %lf open %lf closed %lf", &s, &o, &c) == 3) {
      starts.push_back(s * 1000);
      open.push_back(o);
      closed.push_back(c);
    }
  }
  if (starts.empty()) {
    std::printf("the window app did not start\n");
    return 1;
  }
  std::sort(starts.begin(), starts.end());
  std::sort(open.begin(), open.end());
  std::sort(closed.begin(), closed.end());
  // Needs a sorted, non-empty vector. Five runs give index 2, the middle; four also give index 2,
  // the upper of the middle two.
  auto mid = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("start to first frame: median %.0f ms (min %.0f, max %.0f, %zu runs)\n", mid(starts), starts.front(),
              starts.back(), starts.size());
  std::printf("resident memory: window open %.1f MiB, window closed %.1f MiB (medians)\n", mid(open), mid(closed));

  for (const char* mode : {"idle", "pairing"}) {
    // Pairing is capped at 20 s: an idle time of 60 gives 60 and 20, while 10 gives 10 for both.
    double seconds = std::string(mode) == "idle" ? idle : std::min(idle, 20.0);
    auto line = runChild(self, {mode, std::to_string(seconds)});
    double cpu = 0, s = 0;
    int frames = 0;
    char name[16];
    if (std::sscanf(line.c_str(), "%15s cpu %lf frames %d seconds %lf", name, &cpu, &frames, &s) == 4)
      std::printf("%s for %.0f s, window open: CPU %.3f s (%.3f %% of a core), %d frames drawn\n",
                  std::string(mode) == "idle" ? "idle" : "pairing code shown", s, cpu, 100 * cpu / s, frames);
    else
      std::printf("%s: no result\n", mode);
  }
  return 0;
}

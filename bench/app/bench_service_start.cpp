// The service's start and idle size: `pomsy-ferrow --headless` from process start to "Listening for
// iPhones on port …" (median of 7 warm starts; target at most 50 ms), and its resident memory after
// it has sat idle for 3 s (target at most 20 MiB). Neither libvips nor FFmpeg is loaded by the app
// any more: the thumbnail helper loads them, and only when a phone asks for thumbnails.
// Usage: bench_service_start [program] (default: the pomsy-ferrow of this build), so an older build
// can be measured the same way. The app runs with its own home, no D-Bus and an update check put
// off: nothing leaves this machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

double residentMiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + (std::string(field) == "Pss:" ? "smaps_rollup" : "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024;
  return 0;
}

struct Run {
  double startSeconds = -1;
  double rssMiB = 0;
  double pssMiB = 0;
};

Run runOnce(const fs::path& program, const fs::path& root, bool measureIdle) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> env = {
      "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin",
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), const_cast<char*>("--headless"), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Run run;
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  std::string text;
  char buffer[4096];
  while (text.find("Listening for iPhones on port ") == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.find("Listening for iPhones on port ") != std::string::npos) {
    run.startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (measureIdle) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      run.rssMiB = residentMiB(pid, "VmRSS:");
      run.pssMiB = residentMiB(pid, "Pss:");
    }
  } else {
    std::fprintf(stderr, "pomsy-ferrow did not start:\n%s\n", text.c_str());
  }
  ::kill(pid, SIGTERM);
  std::thread drain([fd = out[0]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });
  ::waitpid(pid, nullptr, 0);
  drain.join();
  ::close(out[0]);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(POMSY_APP_PROGRAM);
  char pattern[] = "/tmp/pomsy-bench-start-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  for (const char* folder : {"config/QUEN Home", "data", "cache", "home", "run", "backup"}) fs::create_directories(root / folder);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(root / "config/QUEN Home/settings.json")
      << "{\"folder\":\"" << (root / "backup").string()
      << "\",\"stayAwake\":false,\"updateFeed\":\"https://127.0.0.1:9/latest.json\",\"updateCheckDelay\":1e9}";

  (void)runOnce(program, root, false);  // warms the page cache
  std::vector<double> starts;
  Run idle;
  for (int i = 0; i < 7; ++i) {
    Run run = runOnce(program, root, i == 6);
    if (run.startSeconds < 0) {
      fs::remove_all(root);
      return 1;
    }
    starts.push_back(run.startSeconds * 1e3);
    if (i == 6) idle = run;
  }
  fs::remove_all(root);
  std::sort(starts.begin(), starts.end());
  const double median = starts[starts.size() / 2];
  std::printf("%s\n", program.c_str());
  std::printf("start to listening: median %.1f ms (min %.1f, max %.1f, 7 warm starts; target <= 50: %s)\n", median,
              starts.front(), starts.back(), median <= 50 ? "met" : "MISSED");
  std::printf("idle memory:        %.1f MiB resident, %.1f MiB proportional (target <= 20 MiB resident: %s)\n",
              idle.rssMiB, idle.pssMiB, idle.rssMiB <= 20 ? "met" : "MISSED");
  return 0;
}

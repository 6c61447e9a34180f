#include "app/update_finish.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/single_instance.hpp"
#include "platform/child_start.hpp"
#include "texts.hpp"
#include "update/swap.hpp"

namespace quen {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until process `pid` (not a child of this one) has ended.
void waitForEnd(pid_t pid) {
  if (pid <= 0) return;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(100ms);
}

// Runs a program with an argument list; standard output and error are this process's, nothing
// else is passed on; in a session of its own when `ownSession`. The process id, none when it
// couldn't start.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, bool ownSession) {
  platform::ChildStart child;
  child.closeFrom(3).defaultSignals({SIGPIPE, SIGINT, SIGTERM, SIGHUP});
  if (ownSession) child.ownSession();
  auto started = child.start(argv, true);
  if (!started) return std::nullopt;
  return started.pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool systemctl(const char* verb, const std::string& unit) {
  auto pid = spawn({"systemctl", "--user", verb, unit}, false);
  return pid && waitFor(*pid) == 0;
}

// Starts the app at the plan's path as the old version was started: its own service again, or
// its program with the same arguments. The child's process id when it is one.
std::optional<pid_t> startApp(const update::SwapPlan& plan) {
  if (plan.launch.unit && plan.launch.service) {
    systemctl("start", *plan.launch.unit);
    return std::nullopt;
  }
  std::vector<std::string> argv = {(plan.app / update::bundleProgram).string()};
  argv.insert(argv.end(), plan.launch.arguments.begin(), plan.launch.arguments.end());
  return spawn(std::move(argv), true);
}

void stopApp(const update::SwapPlan& plan, std::optional<pid_t> child) {
  if (plan.launch.unit && plan.launch.service) systemctl("stop", *plan.launch.unit);
  if (!child) return;
  ::kill(*child, SIGTERM);
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (::waitpid(*child, nullptr, WNOHANG) == *child) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

// Whether the app now at the instance socket answers with `version` within the limit (false at
// once when the started child has ended).
bool answers(const std::string& version, std::optional<pid_t> child) {
  SingleInstance::Running running{0, SingleInstance::socketFile()};
  for (auto deadline = std::chrono::steady_clock::now() + newVersionAnswerLimit;
       std::chrono::steady_clock::now() < deadline;) {
    if (child && ::waitpid(*child, nullptr, WNOHANG) == *child) return false;
    std::ostringstream out;
    if (handOver(running, InstanceRequest::version, out) == 0) {
      auto line = out.str();
      if (line.substr(0, line.find('\n')) == version) return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace

int finishUpdate(const fs::path& workPath, int reportFd, std::ostream& log) {
  // The requester may be gone; its reply must not end this.
  ::signal(SIGPIPE, SIG_IGN);
  update::WorkFolder work{workPath};
  // The hold on the work folder, shared with the old version since it started this.
  std::optional<update::WorkHold> hold;
  if (::fcntl(4, F_SETFD, FD_CLOEXEC) == 0) hold = update::WorkHold::adopt(4);
  std::shared_ptr<InstanceReply> reply;
  if (reportFd >= 0 && ::fcntl(reportFd, F_SETFD, FD_CLOEXEC) == 0) reply = std::make_shared<InstanceReply>(reportFd);
  auto say = [&](const std::string& text) {
    log << text << std::endl;
    if (reply) reply->line(text);
  };
  auto end = [&](int status) {
    std::error_code ignored;
    fs::remove_all(work.path, ignored);  // the bundle that is not in use goes with it
    if (reply) reply->finish(status);
    return status;
  };

  update::SwapPlan plan;
  try {
    plan = update::readPlan(work);
  } catch (const std::exception& e) {
    say(std::string(texts::updateDidntCheckOut) + e.what() + std::string(texts::updateDidntCheckOutEnd));
    return 1;  // nothing is known about the app; its next start removes the work folder
  }
  waitForEnd(plan.waitFor);
  update::faultPoint("waited");

  try {
    update::exchangeFolders(plan.app, plan.newBundle);
  } catch (const std::exception& e) {
    say(std::string(texts::updateNotPlacedStart) + plan.version + std::string(texts::updateNotPlacedEnd) + e.what() +
        std::string(texts::updateNotPlacedClose));
    startApp(plan);
    return end(1);
  }
  update::faultPoint("exchanged");
  auto child = startApp(plan);
  update::faultPoint("started");
  if (answers(plan.version, child)) {
    update::faultPoint("answered");
    say(std::string(texts::updateProduct) + plan.version + std::string(texts::updateInstalledRestarting));
    return end(0);
  }

  // The new version didn't come up: the old one goes back and starts again.
  stopApp(plan, child);
  try {
    update::exchangeFolders(plan.app, plan.newBundle);
  } catch (const std::exception& e) {
    say(std::string(texts::updateProduct) + plan.version + std::string(texts::updateDidntStartNotBack) + e.what() +
        ").");
    return 1;  // the folders stay as they are: the work folder holds the only other copy
  }
  update::faultPoint("restored");
  startApp(plan);
  say(std::string(texts::updateProduct) + plan.version + std::string(texts::updateDidntStart));
  return end(1);
}

}  // namespace quen

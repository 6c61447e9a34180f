/*
 * Locks an attempt's work folder, trades the new bundle for the installed one, and can hand that
 * trade to a separate process. The updater asks whatCantBeReplaced first, then creates the hold;
 * after unpacking it either exchanges the folders itself and tries the result with programVersion,
 * or writes a plan and starts the swap program. That program is given the work folder's path,
 * where the plan lies, and the lock's descriptor. removeLeftovers reads the same lock to tell
 * abandoned folders from live ones.
 */
#include "update/swap.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "link/bytes.hpp"
#include "link/json_rules.hpp"
#include "platform/child_start.hpp"
#include "platform/programs.hpp"

namespace quen::update {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWith(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

// ---- the hold on a work folder

WorkHold WorkHold::create(const WorkFolder& work) {
  // mkdir fails on a name that already exists, so an attempt never takes over another one's
  // folder.
  if (::mkdir(work.path.c_str(), 0700) != 0) failWith(errno, "can't create " + work.path.string());
  int fd = ::open(work.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) failWith(errno, "can't create " + work.lock().string());
  // The hold owns the descriptor before the lock is tried, so the throw below still closes it.
  WorkHold hold(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) failWith(errno, "can't lock " + work.lock().string());
  return hold;
}

WorkHold& WorkHold::operator=(WorkHold&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far goes first, or it would leak with its lock; the self-move test
    // above keeps this from closing the one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closes without LOCK_UN on purpose to be kept: an explicit unlock would end the lock for a
// process sharing the descriptor too, while a close gives up only this share. A moved-from hold
// has -1 and does nothing.
WorkHold::~WorkHold() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<fs::path> removeLeftovers(const fs::path& app) {
  std::vector<fs::path> removed;
  std::error_code error;
  // A parent folder that can't be opened gives an empty loop, and so an empty result.
  for (const auto& entry : fs::directory_iterator(app.parent_path(), error)) {
    std::error_code ignored;
    if (!entry.path().filename().string().starts_with(workPrefix)) continue;
    // is_directory follows links, so a link to a folder passes it and needs the second test.
    if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
    WorkFolder work{entry.path()};
    int fd = ::open(work.lock().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      // The lock is only tried, never waited for, and any failure to get it counts as held, which
      // leaves the folder alone.
      bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (held) {
        ::close(fd);
        continue;  // an attempt under way
      }
      // Kept locked while it goes, so that no attempt can take it meanwhile.
      fs::remove_all(work.path, ignored);
      ::close(fd);
    } else {
      fs::remove_all(work.path, ignored);  // killed before its lock was made
    }
    // Holds the outcome of remove_all by now, so a folder removed only in part is not reported.
    if (!ignored) removed.push_back(work.path);
  }
  return removed;
}

// ---- can the bundle be replaced

std::optional<fs::path> whatCantBeReplaced(const fs::path& app) {
  auto parent = app.parent_path();
  // The updater compares the answer with the parent path to choose which folder its message names,
  // so this case must return exactly that path.
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return parent;
  // Moving a folder to another folder rewrites its "..", which needs write access to it.
  if (::access(app.c_str(), W_OK | X_OK) != 0) return app;
  std::error_code error;
  auto it = fs::recursive_directory_iterator(app, error);
  if (error) return app;
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return app;
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder doesn't count as a folder below.
    // Plain files need no write permission, because removing or moving an entry is a matter of its
    // folder's permissions.
    if (::lstat(it->path().c_str(), &info) != 0) return it->path();
    if (S_ISDIR(info.st_mode) && ::access(it->path().c_str(), W_OK | X_OK) != 0) return it->path();
    // In a sticky folder only the owner may remove an entry.
    struct stat folder {};
    if (::stat(it->path().parent_path().c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) &&
        info.st_uid != ::geteuid() && ::geteuid() != 0)
      return it->path();
  }
  return std::nullopt;
}

// ---- the swap

void exchangeFolders(const fs::path& a, const fs::path& b) {
  // Both paths must exist, since RENAME_EXCHANGE doesn't create a missing side.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    failWith(errno, "can't exchange " + a.string() + " and " + b.string());
}

// Reading the output and waiting for the end share one deadline: with a limit of 30 s and output
// that closes after 10 s, the program has 20 s left to exit.
std::optional<std::string> programVersion(const fs::path& bundle, std::chrono::seconds limit) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  auto started = platform::ChildStart()
                     .pass(pipeFds[1], 1)
                     .discard(2)
                     .ownProcessGroup()
                     .start({(bundle / bundleProgram).string(), "--version"}, false);
  pid_t pid = started.pid;
  ::close(pipeFds[1]);
  if (!started) {
    ::close(pipeFds[0]);
    return std::nullopt;
  }
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    auto n = ::read(pipeFds[0], buffer, sizeof buffer);
    // End of file arrives only once no process has the write end open, which is why this process
    // closed its own copy right after the start.
    if (n <= 0) break;
    // Output past the cap is still read but dropped, so a talkative program doesn't block on a
    // full pipe. At 4095 bytes one more piece fits, so the text can reach 4351.
    if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Still running at the deadline: it is killed, and the blocking wait then reaps it so no zombie
  // stays.
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Without a newline find gives npos and the whole output is the line; a program that prints
  // nothing but exits with 0 gives an empty string, not none.
  auto line = output.substr(0, output.find('\n'));
  return line;
}

// ---- the plan

void writePlan(const WorkFolder& work, const SwapPlan& plan) {
  Json arguments = Json::array();
  for (const auto& argument : plan.launch.arguments) arguments.push_back(argument);
  Json document = {{"app", plan.app.string()},
                   {"newBundle", plan.newBundle.string()},
                   {"version", plan.version},
                   {"previousVersion", plan.previousVersion},
                   {"waitFor", static_cast<std::int64_t>(plan.waitFor)},
                   {"arguments", arguments},
                   {"service", plan.launch.service}};
  // The key is left out when there is no unit, and readPlan turns its absence back into none.
  if (plan.launch.unit) document["unit"] = *plan.launch.unit;
  auto text = document.dump();
  auto part = work.plan();
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings out buffered write errors before the check; the stream gives no error number
    // of its own, hence the fixed EIO.
    out.flush();
    if (!out) failWith(EIO, "can't write " + part.string());
  }
  // The inner block has closed the stream, so the rename gives the plan its real name only after
  // all its text was written.
  fs::rename(part, work.plan());
}

SwapPlan readPlan(const WorkFolder& work) {
  std::ifstream in(work.plan(), std::ios::binary);
  if (!in) throw std::runtime_error("no swap plan in " + work.path.string());
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to what was read, so its zero padding never reaches the parser.
  text.resize(static_cast<std::size_t>(in.gcount()));
  try {
    Json document = json::expectObject(json::parse(asBytes(text)));
    SwapPlan plan;
    plan.app = json::required<std::string>(document, "app");
    // Must be a direct child of the unpacked folder: unpacked/App passes the check below,
    // unpacked/x/App does not.
    plan.newBundle = json::required<std::string>(document, "newBundle");
    plan.version = json::required<std::string>(document, "version");
    plan.previousVersion = json::required<std::string>(document, "previousVersion");
    plan.waitFor = static_cast<pid_t>(json::required<std::int64_t>(document, "waitFor"));
    plan.launch.unit = json::optional<std::string>(document, "unit");
    plan.launch.service = json::optional<bool>(document, "service").value_or(false);
    auto arguments = document.find("arguments");
    if (arguments != document.end() && arguments->is_array())
      for (const auto& argument : *arguments)
        if (argument.is_string()) plan.launch.arguments.push_back(argument.get<std::string>());
    // The new bundle is the one unpacked in this very work folder.
    if (plan.newBundle.parent_path() != work.unpacked()) throw std::runtime_error("the plan names another folder");
    return plan;
  } catch (const JsonDecodeError& e) {
    throw std::runtime_error(std::string("the swap plan can't be read: ") + e.what());
  }
}

// Starts the program through systemd-run when the app has a unit, and directly when it has none or
// that fails. The caller's descriptors stay open and remain the caller's to close; only the copies
// made here are closed here.
void startSwapProgram(const WorkFolder& work, int holdFd, int reportFd, const LaunchMode& launch) {
  std::error_code error;
  auto program = platform::runningAppProgram(error);
  if (error) throw std::system_error(error, "can't find the app's program");
  // Copies above the fixed numbers, so that placing one can't overwrite the other.
  int hold = ::fcntl(holdFd, F_DUPFD_CLOEXEC, 10);
  if (hold < 0) failWith(errno, "can't pass on the work folder's lock");
  // Without a report descriptor, or when it can't be copied, this is -1 and the program is told
  // "-" instead of "3".
  int report = reportFd >= 0 ? ::fcntl(reportFd, F_DUPFD_CLOEXEC, 10) : -1;
  platform::ChildStart child;
  if (report >= 0) child.pass(report, 3);
  else child.passNothing(3);
  child.pass(hold, 4).closeFrom(5).defaultSignals({SIGPIPE, SIGINT, SIGTERM, SIGHUP}).ownSession();

  std::vector<std::string> words;
  // With --scope, systemd-run becomes the command itself, so the process id and the passed
  // descriptors carry over. The fallback below erases exactly these six words.
  if (launch.unit) words = {"systemd-run", "--user", "--scope", "--quiet", "--collect", "--"};
  words.insert(words.end(), {program.string(), "--finish-update", work.path.string(), report >= 0 ? "3" : "-"});
  pid_t pid = 0;
  auto spawn = [&](const std::vector<std::string>& argv) {
    auto started = child.start(argv, true);
    pid = started.pid;
    return started.error;
  };
  int started = spawn(words);
  if (started == 0 && launch.unit) {
    // The end of the app's unit ends every process still in it: the app quits only once the swap
    // has its own scope (or has ended), a moment at most.
    auto cgroupOf = [](const std::string& process) {
      std::ifstream in("/proc/" + process + "/cgroup");
      return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    auto own = cgroupOf("self");
    // Looks at most 100 times, 50 ms apart, so about 5 s; a different or unreadable cgroup ends
    // the wait early.
    for (int i = 0; i < 100; ++i) {
      auto theirs = cgroupOf(std::to_string(pid));
      if (theirs.empty() || theirs != own) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The swap waits for this process, so one that has already ended is systemd-run that failed.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) started = -1;
  }
  // The -1 set above never reaches failWith, because it occurs only with a unit and this second
  // start replaces it.
  if (started != 0 && launch.unit) {
    words.erase(words.begin(), words.begin() + 6);  // no systemd-run: a session of its own
    started = spawn(words);
  }
  ::close(hold);
  if (report >= 0) ::close(report);
  // Uses the number the start returned, since errno may have changed in the closes above.
  if (started != 0) failWith(started, "can't start " + program.string());
}

// The name must match in full, such as "unpacked" or "exchanged" in the updater. SIGKILL runs no
// destructors, so the work folder stays behind for removeLeftovers.
void faultPoint(std::string_view step) {
  const char* fault = std::getenv("POMSY_TEST_SWAP_FAULT");
  if (fault && step == fault) ::raise(SIGKILL);
}

}  // namespace quen::update

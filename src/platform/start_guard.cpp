#include "platform/start_guard.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quen::platform {

namespace {

// The armed guard the handlers report to (one at a time).
StartGuard* armedGuard = nullptr;

// What ends a start that went wrong: an abort (Qt's fatal errors), a crash, and the alarm of the
// time limit.
constexpr int guardedSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGALRM};

extern "C" void onGuardedSignal(int signal) {
  if (armedGuard) armedGuard->replace(signal);
  // Nothing could be started: end as the signal would have.
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  if (signal == SIGALRM) ::_exit(1);
}

}  // namespace

StartGuard::StartGuard(std::vector<std::string> programs, char** argv, std::string variable,
                       const StartFailureTexts& texts, unsigned seconds, const sigset_t& mask)
    : programs_(std::move(programs)), argv_(argv), mask_(mask) {
  // Every environment is made here: a signal handler may not allocate.
  std::vector<std::string> kept;
  for (char** entry = environ; *entry; ++entry)
    if (!std::string_view(*entry).starts_with(variable + "=")) kept.emplace_back(*entry);
  auto prefix = variable + "=" + texts.what + ": ";
  std::vector<std::string> reasons{texts.timedOut, texts.failed};
  for (int signal : guardedSignals)
    if (signal != SIGALRM) reasons.push_back(texts.crashedPrefix + std::to_string(signal) + texts.crashedSuffix);
  storage_ = kept;
  for (const auto& reason : reasons) storage_.push_back(prefix + reason);
  auto environment = [&](std::size_t reason) {
    Environment list;
    for (std::size_t i = 0; i < kept.size(); ++i) list.push_back(storage_[i].data());
    list.push_back(storage_[kept.size() + reason].data());
    list.push_back(nullptr);
    return list;
  };
  timedOut_ = environment(0);
  failed_ = environment(1);
  std::size_t reason = 2;
  for (int signal : guardedSignals)
    if (signal != SIGALRM) crashed_.emplace_back(signal, environment(reason++));

  armedGuard = this;
  armed_ = true;
  for (int signal : guardedSignals) {
    struct sigaction action {};
    action.sa_handler = onGuardedSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    if (::sigaction(signal, &action, &old) == 0) previous_.emplace_back(signal, old);
  }
  ::alarm(seconds);
}

StartGuard::~StartGuard() { release(); }

void StartGuard::release() {
  if (!armed_) return;
  ::alarm(0);
  for (const auto& [signal, old] : previous_) ::sigaction(signal, &old, nullptr);
  previous_.clear();
  armedGuard = nullptr;
  armed_ = false;
}

void StartGuard::fail() { start(failed_); }

void StartGuard::replace(int signal) {
  if (signal == SIGALRM) start(timedOut_);
  for (const auto& [crash, environment] : crashed_)
    if (crash == signal) start(environment);
}

void StartGuard::start(const Environment& environment) {
  // Only what may run in a signal handler from here on.
  ::alarm(0);  // an alarm would outlive the exec
  ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
  for (const auto& program : programs_) ::execve(program.c_str(), argv_, environment.data());
}

std::optional<std::string> takeStartFailure(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (!value) return std::nullopt;
  std::string failure = value;
  ::unsetenv(variable.c_str());
  return failure;
}

}  // namespace quen::platform

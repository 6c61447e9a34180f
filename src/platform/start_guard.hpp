#pragma once
// A start that must not take the process down with it: the window program opens its display
// (Qt's platform plugin), which can abort the process (a display that answers but is no usable
// server), crash, or wait forever (a server that never answers). While a StartGuard is armed, any
// of these replaces the process, keeping its id, by the first of `programs` that starts, with the
// same arguments and, in its environment, `variable` set to "<what failed>: <why>". That program
// reads the variable (takeStartFailure) and carries on without what failed.
#include <signal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quen::platform {

// The texts a StartGuard reports with: why the start failed.
struct StartFailureTexts {
  std::string what;           // what was being started (the window program's path)
  std::string timedOut;       // it did not finish within the time
  std::string failed;         // it gave up by itself (fail())
  std::string crashedPrefix;  // + the signal's number + crashedSuffix
  std::string crashedSuffix;
};

class StartGuard {
 public:
  // Arms the guard for `seconds`. `argv` must stay valid while the guard is armed; `mask` is the
  // signal mask the replacing program starts with.
  StartGuard(std::vector<std::string> programs, char** argv, std::string variable, const StartFailureTexts& texts,
             unsigned seconds, const sigset_t& mask);
  ~StartGuard();
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

  // The start failed on its own: the process is replaced now (returns only when no program could
  // be started).
  void fail();
  // The start has finished: nothing is watched any more.
  void release();

  // Called from the signal handlers.
  void replace(int signal);

 private:
  using Environment = std::vector<char*>;
  void start(const Environment& environment);

  std::vector<std::string> programs_;
  char** argv_;
  sigset_t mask_;
  std::vector<std::string> storage_;  // the environments' strings
  Environment timedOut_, failed_;
  std::vector<std::pair<int, Environment>> crashed_;
  std::vector<std::pair<int, struct sigaction>> previous_;
  bool armed_ = false;
};

// The failure a StartGuard of the program that replaced this process reported, taken out of the
// environment (so that no program this one starts sees it); none when there was none.
std::optional<std::string> takeStartFailure(const std::string& variable);

}  // namespace quen::platform

/*
 * Collects what a child process should get as posix_spawn file actions, attributes and flags, then
 * starts it. The setup methods return the object so that calls can be chained, and start() hands
 * everything over at once. File actions run in the child in the order they were added, so the
 * order of those calls matters.
 */
#include "platform/child_start.hpp"

#include <fcntl.h>
#include <signal.h>

extern char** environ;

namespace quen::platform {

namespace {

// The result borrows the strings' memory and must not outlive list. The closing null is how
// posix_spawn finds the end.
std::vector<char*> words(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const auto& word : list) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildStart::ChildStart() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes_, &none);
  sigemptyset(&defaults_);
}

ChildStart::~ChildStart() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

ChildStart& ChildStart::discard(int stream) {
  posix_spawn_file_actions_addopen(&actions_, stream, "/dev/null", O_WRONLY, 0);
  return *this;
}

ChildStart& ChildStart::pass(int fd, int number) {
  posix_spawn_file_actions_adddup2(&actions_, fd, number);
  return *this;
}

ChildStart& ChildStart::passNothing(int number) {
  posix_spawn_file_actions_addopen(&actions_, number, "/dev/null", O_RDONLY, 0);
  return *this;
}

// Call this after pass(): with closeFrom(3) ahead of pass(7, 3), descriptor 7 would be closed
// before it could be duplicated.
ChildStart& ChildStart::closeFrom(int lowest) {
  posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
  return *this;
}

ChildStart& ChildStart::defaultSignals(std::initializer_list<int> signals) {
  for (int signal : signals) sigaddset(&defaults_, signal);
  flags_ |= POSIX_SPAWN_SETSIGDEF;
  return *this;
}

ChildStart& ChildStart::defaultAllSignals() {
  sigfillset(&defaults_);
  flags_ |= POSIX_SPAWN_SETSIGDEF;
  return *this;
}

ChildStart& ChildStart::ownSession() {
  flags_ |= POSIX_SPAWN_SETSID;
  return *this;
}

ChildStart& ChildStart::ownProcessGroup() {
  // The attribute's group stays at its default of 0, which makes the child the leader of a new
  // group numbered by its own pid.
  flags_ |= POSIX_SPAWN_SETPGROUP;
  return *this;
}

ChildStart::Started ChildStart::start(const std::vector<std::string>& argv, bool searchPath) {
  return startWith(argv, searchPath, environ);
}

ChildStart::Started ChildStart::start(const std::vector<std::string>& argv, bool searchPath,
                                      const std::vector<std::string>& environment) {
  // Kept in a local so the pointers last through the spawn. An empty environment becomes a lone
  // null, which gives the child no variables.
  auto list = words(environment);
  return startWith(argv, searchPath, list.data());
}

ChildStart::Started ChildStart::startWith(const std::vector<std::string>& argv, bool searchPath,
                                          char* const* environment) {
  // Without a first word, args[0] would be the closing null and there would be no program to name.
  if (argv.empty()) return {-1, EINVAL};
  posix_spawnattr_setsigdefault(&attributes_, &defaults_);
  posix_spawnattr_setflags(&attributes_, flags_);
  auto args = words(argv);
  Started started;
  // Both calls return the error number directly instead of setting errno.
  started.error = searchPath
                      ? ::posix_spawnp(&started.pid, args[0], &actions_, &attributes_, args.data(), environment)
                      : ::posix_spawn(&started.pid, args[0], &actions_, &attributes_, args.data(), environment);
  if (started.error != 0) started.pid = -1;
  return started;
}

}  // namespace quen::platform

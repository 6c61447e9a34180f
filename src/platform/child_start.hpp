#pragma once
// Starting another program with exactly what it should get from this one: its standard streams,
// the descriptors passed on at fixed numbers, clean signals, and a session or process group of its
// own. One place for posix_spawn's setup, so every program the app starts is set up the same way.
#include <spawn.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace quen::platform {

class ChildStart {
 public:
  // Standard input reads /dev/null; output and errors are this process's until said otherwise;
  // no signal is blocked in the child.
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // Standard output (1) or errors (2) go to /dev/null.
  ChildStart& discard(int stream);
  // Descriptor `fd` of this process becomes `number` in the child.
  ChildStart& pass(int fd, int number);
  // The child's descriptor `number` is /dev/null, opened for reading.
  ChildStart& passNothing(int number);
  // Every descriptor from `lowest` up is closed in the child.
  ChildStart& closeFrom(int lowest);
  // These signals start with their default action in the child, whatever this process does with
  // them; `all` for every signal.
  ChildStart& defaultSignals(std::initializer_list<int> signals);
  ChildStart& defaultAllSignals();
  ChildStart& ownSession();
  ChildStart& ownProcessGroup();

  struct Started {
    pid_t pid = -1;
    int error = 0;  // an errno value; 0 when the child runs
    explicit operator bool() const { return error == 0; }
  };
  // Starts `argv[0]` (looked up in PATH when `searchPath`) with `argv`, in this process's
  // environment or, given one, in `environment` (NAME=value words, possibly none).
  Started start(const std::vector<std::string>& argv, bool searchPath);
  Started start(const std::vector<std::string>& argv, bool searchPath,
                const std::vector<std::string>& environment);

 private:
  Started startWith(const std::vector<std::string>& argv, bool searchPath, char* const* environment);

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  sigset_t defaults_;
  short flags_ = POSIX_SPAWN_SETSIGMASK;
};

}  // namespace quen::platform

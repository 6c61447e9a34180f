#pragma once
// Another account on the same computer, for tests run as root: files chowned to user 65534 and
// processes that switch to it stand in for what another user could put in a shared folder.
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quen::test {

inline constexpr uid_t otherUser = 65534;

inline bool canActAsAnotherUser() { return ::geteuid() == 0; }

// A child process with the other user's ids, killed when the object goes.
class AnotherUsersProcess {
 public:
  // Runs `body` in the child and ends it. Exit status 99: the ids could not be taken; 98: `body`
  // threw.
  template <typename Body>
  explicit AnotherUsersProcess(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(otherUser, otherUser, otherUser) != 0 ||
          ::setresuid(otherUser, otherUser, otherUser) != 0)
        ::_exit(99);
      try {
        body();
      } catch (...) {
        ::_exit(98);
      }
      ::_exit(0);
    }
  }
  ~AnotherUsersProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AnotherUsersProcess(const AnotherUsersProcess&) = delete;
  AnotherUsersProcess& operator=(const AnotherUsersProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace quen::test

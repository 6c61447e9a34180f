#pragma once
// Background priority for threads whose work nobody is waiting for at the screen (a phone's
// backup): a lower CPU priority (a nice value of 10) and the lowest level of the best-effort I/O
// class. On an idle computer such a thread runs as fast as ever; when a program the user works
// with wants the processor or the disk, the scheduler serves that program first.
//
// Both are per thread on Linux, and threads and processes that a thread starts afterwards inherit
// them. A thread that already runs lower (started with `nice -n 15` or `ionice -c 3`) keeps that.
#include <sys/types.h>

#include <optional>

namespace quen::platform {

inline constexpr int backgroundNice = 10;
// I/O priority classes as the kernel numbers them.
enum class IoClass { none = 0, realtime = 1, bestEffort = 2, idle = 3 };
inline constexpr int backgroundIoLevel = 7;  // the lowest of the best-effort levels 0 to 7

struct ThreadPriority {
  int nice = 0;
  IoClass ioClass = IoClass::none;  // none: follows the nice value
  int ioLevel = 0;
};

// Moves the calling thread to background priority. False when the system refused a part of it
// (a confinement that forbids the calls); the thread then keeps what it had of that part.
bool enterBackgroundPriority();

// The calling thread's id as the kernel knows it (a directory under /proc/self/task).
pid_t currentThreadId();

// The priority of one of this process's threads, as the kernel reports it; none when there is no
// such thread.
std::optional<ThreadPriority> threadPriority(pid_t thread);

}  // namespace quen::platform

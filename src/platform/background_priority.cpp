#include "platform/background_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quen::platform {

namespace {

// The kernel's encoding of an I/O priority (linux/ioprio.h): the class above the level.
constexpr int ioprioClassShift = 13;
constexpr int ioprioLevelMask = (1 << ioprioClassShift) - 1;
constexpr int ioprioWhoProcess = 1;  // a thread id, for a single thread

int ioprioValue(IoClass ioClass, int level) { return (static_cast<int>(ioClass) << ioprioClassShift) | level; }

std::optional<int> ioprioOf(pid_t thread) {
  long value = ::syscall(SYS_ioprio_get, ioprioWhoProcess, thread);
  if (value < 0) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int> niceOf(pid_t thread) {
  errno = 0;
  int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  if (value == -1 && errno != 0) return std::nullopt;
  return value;
}

}  // namespace

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::optional<ThreadPriority> threadPriority(pid_t thread) {
  auto nice = niceOf(thread);
  auto ioprio = ioprioOf(thread);
  if (!nice || !ioprio) return std::nullopt;
  return ThreadPriority{*nice, static_cast<IoClass>(*ioprio >> ioprioClassShift), *ioprio & ioprioLevelMask};
}

bool enterBackgroundPriority() {
  const pid_t self = currentThreadId();
  bool done = true;

  // A nice value is per thread on Linux (PRIO_PROCESS with a thread id). Only ever raised: a
  // process started lower stays there.
  auto nice = niceOf(self);
  if (!nice)
    done = false;
  else if (*nice < backgroundNice && ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), backgroundNice) != 0)
    done = false;

  // The best-effort class rather than the idle class: a file's last flush waits for its data, and
  // the file system's journal may wait for that data too (ordered mode); held back behind other
  // work by the idle class, it would hold up the journal, and with it every program that syncs,
  // for as long as the disk is busy. A thread already in the idle class stays there.
  auto ioprio = ioprioOf(self);
  if (!ioprio) return false;
  const auto ioClass = static_cast<IoClass>(*ioprio >> ioprioClassShift);
  if (ioClass == IoClass::idle) return done;
  if (ioClass == IoClass::bestEffort && (*ioprio & ioprioLevelMask) >= backgroundIoLevel) return done;
  if (::syscall(SYS_ioprio_set, ioprioWhoProcess, self, ioprioValue(IoClass::bestEffort, backgroundIoLevel)) != 0)
    done = false;
  return done;
}

}  // namespace quen::platform

// Background priority of a thread: lowered to nice 10 and the lowest best-effort I/O level,
// never raised, per thread, and inherited by threads started afterwards.
#include "platform/background_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace quen::platform {
namespace {

void setIoPriority(IoClass ioClass, int level) {
  ASSERT_EQ(::syscall(SYS_ioprio_set, 1, currentThreadId(), (static_cast<int>(ioClass) << 13) | level), 0);
}

TEST(BackgroundPriority, LowersTheCallingThreadOnlyAndNeverRaisesWhatIsLowerAlready) {
  struct Case {
    const char* what;
    std::optional<int> niceBefore;           // none: as the thread starts
    std::optional<IoClass> ioClassBefore;    // none: as the thread starts
    int ioLevelBefore;
    IoClass ioClassAfter;
    int ioLevelAfter;
  };
  const Case cases[] = {
      {"a thread as it starts", std::nullopt, std::nullopt, 0, IoClass::bestEffort, backgroundIoLevel},
      {"a thread started lower (nice 15)", 15, std::nullopt, 0, IoClass::bestEffort, backgroundIoLevel},
      {"a thread in the idle I/O class", std::nullopt, IoClass::idle, 0, IoClass::idle, 0},
      {"a thread at a higher best-effort level", std::nullopt, IoClass::bestEffort, 2, IoClass::bestEffort,
       backgroundIoLevel},
  };
  const auto before = threadPriority(currentThreadId());
  ASSERT_TRUE(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread([&] {
      const pid_t self = currentThreadId();
      if (c.niceBefore) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(self), *c.niceBefore), 0);
      }
      if (c.ioClassBefore) setIoPriority(*c.ioClassBefore, c.ioLevelBefore);
      const int niceBefore = threadPriority(self)->nice;

      EXPECT_TRUE(enterBackgroundPriority());
      auto after = threadPriority(self);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->nice, std::max(niceBefore, backgroundNice));
      EXPECT_EQ(after->ioClass, c.ioClassAfter);
      EXPECT_EQ(after->ioLevel, c.ioLevelAfter);

      // A thread started now inherits both.
      std::optional<ThreadPriority> inherited;
      std::thread([&] { inherited = threadPriority(currentThreadId()); }).join();
      ASSERT_TRUE(inherited);
      EXPECT_EQ(inherited->nice, after->nice);
      EXPECT_EQ(inherited->ioClass, after->ioClass);
      EXPECT_EQ(inherited->ioLevel, after->ioLevel);
    }).join();
  }
  // The thread that started them keeps its own.
  auto now = threadPriority(currentThreadId());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->nice, before->nice);
  EXPECT_EQ(now->ioClass, before->ioClass);
  EXPECT_EQ(now->ioLevel, before->ioLevel);
}

TEST(BackgroundPriority, NoThreadNoPriority) { EXPECT_FALSE(threadPriority(0x3fffffff)); }

}  // namespace
}  // namespace quen::platform

/*
 * Runs the real loop on a second thread and the manual loop on the test's own thread, and holds
 * both to the same promises about posted work and timers. With the real loop, results are read
 * after drain or after the run has ended, so the loop's writes come before the test's reads. With
 * the manual loop nothing runs until the test advances time or waits for pending work, which makes
 * the exact order of events checkable.
 */
#include "platform/main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/manual_main_loop.hpp"

namespace quen {
namespace {

// Runs an AsioMainLoop on a thread of its own for the length of a test.
class LoopThread {
 public:
  // thread_ is declared after loop and so is built after it; the other way round, run() could
  // start on a loop that does not exist yet.
  LoopThread() : thread_([this] { loop.run(); }) {}
  ~LoopThread() {
    // Stopping comes first, because join would otherwise wait for a run() that never returns.
    loop.stop();
    thread_.join();
  }
  // Waits until everything posted so far has run.
  void drain() {
    // The posted task refers to this local flag, so drain must not return before the task has run.
    std::atomic<bool> done{false};
    loop.post([&] { done = true; });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  AsioMainLoop loop;

 private:
  std::thread thread_;
};

TEST(AsioMainLoop, RunsPostedWorkInOrderOnItsThread) {
  LoopThread runner;
  std::vector<int> seen;
  std::thread::id loopThread;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) runner.loop.post([&seen, i] { seen.push_back(i); });
  });
  // Joining first puts the next task behind all hundred numbers in the queue.
  other.join();
  runner.loop.post([&] { loopThread = std::this_thread::get_id(); });
  runner.drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(loopThread, std::this_thread::get_id());
}

TEST(AsioMainLoop, TimersFireInTimeOrderAndCancelStopsThem) {
  LoopThread runner;
  std::vector<std::string> fired;
  std::mutex mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    fired.push_back(std::move(what));
  };
  runner.loop.runAfter(0.06, [&] { note("late"); });
  runner.loop.runAfter(0.02, [&] { note("early"); });
  auto cancelled = runner.loop.runAfter(0.04, [&] { note("cancelled"); });
  std::atomic<int> ticks{0};
  auto repeating = runner.loop.runEvery(0.01, [&] { ++ticks; });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.active());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  repeating.cancel();
  // A tick may be under way on the loop's thread while cancel is called here; draining lets it
  // finish before the count is taken.
  runner.drain();
  int after = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(ticks, after);
  // About twelve ticks fit into 120 ms; asking for three leaves room for a busy machine.
  EXPECT_GE(after, 3);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST(ManualMainLoop, FiresTimersOnlyWhenTimeAdvances) {
  ManualMainLoop loop;
  std::vector<std::string> fired;
  loop.runAfter(5, [&] { fired.push_back("once at 5"); });
  auto every = loop.runEvery(2, [&] { fired.push_back("every 2 at " + std::to_string(int(loop.now()))); });
  loop.post([&] { fired.push_back("posted"); });
  EXPECT_TRUE(fired.empty());
  // Posted work runs before any timer, then the timers by due time: 2, 4, 5, 6. The one due
  // exactly at 6 still fires.
  loop.advance(6);
  every.cancel();
  loop.advance(10);
  EXPECT_EQ(fired, (std::vector<std::string>{"posted", "every 2 at 2", "every 2 at 4", "once at 5", "every 2 at 6"}));
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualMainLoop, WaitsForWorkPostedFromAnotherThread) {
  ManualMainLoop loop;
  bool ran = false;
  std::thread worker([&] { loop.post([&] { ran = true; }); });
  // The result is the number of tasks run, and it is 1 whether the worker posts before or during
  // the wait.
  EXPECT_EQ(loop.waitAndRunPending(2.0), 1);
  worker.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quen

namespace quen {
namespace {

TEST(AsioMainLoop, StopAskedBeforeRunEndsTheRunAtOnceAndTheNextRunGoesOn) {
  AsioMainLoop loop;
  // The early stop is remembered and used up by the first run, which is why the second one gets to
  // its posted task.
  loop.stop();  // a stop signal that comes while the app is still starting
  auto future = std::async(std::launch::async, [&loop] { loop.run(); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  bool ran = false;
  loop.post([&] {
    ran = true;
    loop.stop();
  });
  future = std::async(std::launch::async, [&loop] { loop.run(); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(ran);
}

TEST(AsioMainLoop, HandlesMayOutliveTheLoop) {
  TimerHandle handle;
  {
    AsioMainLoop loop;
    handle = loop.runEvery(1000, [] {});
    loop.post([] {});
  }
  // The loop and its timer are gone by now, so cancelling must not reach into either.
  handle.cancel();
  EXPECT_FALSE(handle.active());
}

}  // namespace
}  // namespace quen

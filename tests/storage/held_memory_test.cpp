#include "storage/held_memory.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quen::storage {
namespace {

// Conversations that end together give freed memory back from several threads at once, and that
// can be the process's first time. In a sanitizer's build the C library's allocator was never set
// up, and setting it up from two threads at once broke it. Only a process's first time can show
// it, so each round runs in a child process of its own.
TEST(HeldMemory, ManyThreadsGiveBackFreedMemoryAtOnceAsTheProcessesFirstTime) {
  for (int round = 0; round < 8; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&go] {
          while (!go.load()) std::this_thread::yield();
          giveBackFreedMemory();
        });
      }
      go = true;
      for (auto& thread : threads) thread.join();
      // A thread started after them still gives back, and ends cleanly.
      std::thread([] { giveBackFreedMemory(); }).join();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
  }
}

}  // namespace
}  // namespace quen::storage

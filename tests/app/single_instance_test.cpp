// The claim on being the one running app, and the exchange with a later start, in one process.
#include "app/single_instance.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/manual_main_loop.hpp"
#include "support/temp_folder.hpp"

namespace quen {
namespace {

TEST(SingleInstance, ASecondClaimFindsTheHolderAndHandsOverItsWish) {
  test::TempFolder temp;
  auto first = SingleInstance::claim(temp.path(), "k");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(first));
  auto& instance = *std::get<std::unique_ptr<SingleInstance>>(first);
  auto second = SingleInstance::claim(temp.path(), "k");
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Running>(second));
  const auto& running = std::get<SingleInstance::Running>(second);
  EXPECT_EQ(running.pid, ::getpid());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(SingleInstance::claim(temp.path(), "other")));

  auto loop = std::make_shared<ManualMainLoop>();
  std::vector<InstanceRequest> seen;
  instance.serve(loop, [&](InstanceRequest request, std::shared_ptr<InstanceReply> reply) {
    seen.push_back(request);
    if (request == InstanceRequest::update) return;  // dropped unfinished: the later start fails
    reply->line("first\nline");
    reply->line("second");
    reply->finish(3);
    reply->line("after the end");
  });
  auto ask = [&](InstanceRequest request, std::ostream& out) {
    std::optional<int> status;
    std::thread later([&] { status = handOver(running, request, out); });
    while (seen.size() < 1 + (request == InstanceRequest::update ? 1u : 0u) && loop->waitAndRunPending(5) > 0) {
    }
    later.join();
    return status;
  };
  std::ostringstream out;
  EXPECT_EQ(ask(InstanceRequest::pair, out), 3);
  EXPECT_EQ(out.str(), "first line\nsecond\n");
  std::ostringstream none;
  EXPECT_EQ(ask(InstanceRequest::update, none), 1);
  EXPECT_EQ(seen, (std::vector<InstanceRequest>{InstanceRequest::pair, InstanceRequest::update}));
}

TEST(SingleInstance, TheKeyDependsOnTheUsersFoldersOnly) {
  EXPECT_EQ(SingleInstance::folderKey("/home/a/.config", "/home/a/.local/share"),
            SingleInstance::folderKey("/home/a/.config/", "/home/a/.local/share"));
  EXPECT_NE(SingleInstance::folderKey("/home/a/.config", "/home/a/.local/share"),
            SingleInstance::folderKey("/home/b/.config", "/home/b/.local/share"));
  EXPECT_EQ(SingleInstance::folderKey("/c", "/d").size(), 16u);
}

}  // namespace
}  // namespace quen

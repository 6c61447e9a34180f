#include "platform/activity.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "texts.hpp"

namespace quen::platform {
namespace {

TEST(Activities, WithoutLogindTheActivityQuietlyHoldsNothing) {
  // These machines run no logind: Inhibit fails at once, or there is no system bus at all.
  LogindActivities activities;
  auto started = std::chrono::steady_clock::now();
  auto token = activities.begin(ActivityKind::idleSleepDisabled, texts::stayAwakeReason);
  ASSERT_NE(token, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  if (token->held()) GTEST_SKIP() << "logind runs here and granted the inhibitor";
  token.reset();  // ending an activity that holds nothing is harmless
}

TEST(Activities, FakeRecordsBeginAndEnd) {
  FakeActivities activities;
  auto stay = activities.begin(ActivityKind::idleSleepDisabled, texts::stayAwakeReason);
  auto receiving = activities.begin(ActivityKind::userInitiated, texts::receivingReason);
  EXPECT_EQ(activities.running(), 2);
  stay.reset();
  EXPECT_EQ(activities.running(), 1);
  using E = FakeActivities::Event;
  std::vector<E> expected{{true, ActivityKind::idleSleepDisabled, std::string(texts::stayAwakeReason)},
                          {true, ActivityKind::userInitiated, std::string(texts::receivingReason)},
                          {false, ActivityKind::idleSleepDisabled, std::string(texts::stayAwakeReason)}};
  EXPECT_EQ(activities.events(), expected);
}

}  // namespace
}  // namespace quen::platform

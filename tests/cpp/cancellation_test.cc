#include "parallel/cancellation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelvane {
namespace parallel {
namespace {

TEST(Cancellation, DeadlineAndRequest) {
  Cancellation none;
  EXPECT_FALSE(none.cancelled());
  Cancellation soon(1e-3);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(soon.cancelled());
  EXPECT_TRUE(soon.deadline_passed());
  EXPECT_FALSE(soon.requested());  // a deadline is not a request
  Cancellation asked;
  asked.Cancel();
  EXPECT_TRUE(asked.requested());
  EXPECT_THROW(asked.ThrowIfCancelled(), Cancelled);
}

// An expired limit stops as a passed deadline does, with or without one.
TEST(Cancellation, ExpiredIsADeadlineNotARequest) {
  for (double limit : {0.0, 1e6}) {
    Cancellation c(limit);
    EXPECT_FALSE(c.cancelled());
    c.Expire();
    EXPECT_TRUE(c.cancelled());
    EXPECT_TRUE(c.deadline_passed());
    EXPECT_FALSE(c.requested());
    EXPECT_THROW(c.ThrowIfCancelled(), Cancelled);
  }
}

// The poll runs on the owning thread only, and no more once it said stop.
TEST(Cancellation, PollRunsOnTheOwnerUntilItStops) {
  int polls = 0;
  Cancellation c(
      0.0, [&] { return ++polls == 3; }, Cancellation::Clock::duration(0));
  std::thread other([&] {
    for (int k = 0; k < 10; ++k) EXPECT_FALSE(c.cancelled());
  });
  other.join();
  EXPECT_EQ(polls, 0);
  EXPECT_FALSE(c.cancelled());
  EXPECT_FALSE(c.cancelled());
  EXPECT_TRUE(c.cancelled());
  EXPECT_TRUE(c.cancelled());
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(c.requested());
}

}  // namespace
}  // namespace parallel
}  // namespace kelvane

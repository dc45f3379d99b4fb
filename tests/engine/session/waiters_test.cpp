#include "engine/session/waiters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

TEST(SessionWaiters, OnlyTheWaitersOfThatSessionAndNumberWake) {
  auto target = session_waiter_register("s1", 5);
  auto other_number = session_waiter_register("s1", 6);
  auto other_session = session_waiter_register("s2", 5);
  notify_session_waiters("s1", 5);
  EXPECT_TRUE(target.wait_for(5s));
  EXPECT_FALSE(other_number.woken());
  EXPECT_FALSE(other_session.woken());

  // A notification before the registration is no word for the new waiter.
  auto late = session_waiter_register("s1", 5);
  EXPECT_FALSE(late.wait_for(0ms));
}

TEST(SessionWaiters, ReleasingOneWaiterLeavesTheOtherOfTheSameKeyRegistered) {
  auto kept = session_waiter_register("s3", 9);
  {
    std::optional<SessionWaiter> released(session_waiter_register("s3", 9));
    released.reset();
  }
  notify_session_waiters("s3", 9);
  EXPECT_TRUE(kept.wait_for(5s)) << "releasing one waiter removed another's entry";
}

}  // namespace
}  // namespace pontra::session

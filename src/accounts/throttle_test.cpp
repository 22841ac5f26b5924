// throttle_test.cpp - the wait after failed sign-ins
#include "accounts/throttle.h"

#include <gtest/gtest.h>

#include "support/request_state.h"

namespace ondral {
namespace {

// Each row traces throttle_delay. 6 failures of 5 free give over 1, so 2 s. 14 give 512, capped at
// 300. A max of 0 switches the wait off.
TEST(Throttle, DelayDoublesPastTheFreeFailuresUpToTheMaximum) {
  struct Case {
    long failures, free_failures, max;
    long want;
  };
  const Case cases[] = {
      {0, 5, 300, 0},    {5, 5, 300, 0},    {6, 5, 300, 2}, {7, 5, 300, 4}, {10, 5, 300, 32},
      {14, 5, 300, 300}, {99, 5, 300, 300}, {6, 5, 0, 0},   {1, 0, 300, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " of " + std::to_string(c.free_failures));
    EXPECT_EQ(throttle_delay(c.failures, c.free_failures, c.max), c.want);
  }
}

TEST(Throttle, AnIpv6ClientCountsByItsSlash64) {
  // Addresses that differ only past their first 64 bits share a key; a different fourth group
  // gives a different key.
  EXPECT_EQ(throttle_address_key("2001:db8:1:2::5"), throttle_address_key("2001:db8:1:2:ffff::9"));
  EXPECT_NE(throttle_address_key("2001:db8:1:2::5"), throttle_address_key("2001:db8:1:3::5"));
  EXPECT_EQ(throttle_address_key("10.1.2.3"), "a:10.1.2.3");
  EXPECT_EQ(throttle_user_key("Fred@Host"), "u:fred@host");
}

// Counts live in the work area, grow with each failure, expire, and a
// success clears them.
TEST(Throttle, CountsGrowExpireAndClear) {
  test::TempDir d;
  // With throttle_free 1 and throttle_max 100, the first failure is free and the second waits 2 s.
  test::start_request(d, "workarea " + d.path() + "\nthrottle_free 1\nthrottle_max 100\n");
  const std::time_t t = 1700000000;
  const std::string k = throttle_user_key("fred@host");
  EXPECT_EQ(throttle_wait(k, t), 0);
  EXPECT_EQ(throttle_fail(k, t), 0);
  EXPECT_EQ(throttle_fail(k, t), 2);
  EXPECT_EQ(throttle_wait(k, t + 1), 1);
  EXPECT_EQ(throttle_wait(k, t + 2), 0);
  // The third failure, at t+2, doubles the wait to 4 s. 3601 quiet seconds later the count is past
  // kThrottleForgetAfter and reads as none.
  EXPECT_EQ(throttle_fail(k, t + 2), 4);
  EXPECT_EQ(throttle_wait(k, t + 2 + kThrottleForgetAfter + 1), 0) << "forgotten after a quiet hour";
  throttle_clear(k);
  EXPECT_EQ(throttle_fail(k, t + 3), 0) << "cleared: one free failure again";
  EXPECT_EQ(throttle_wait(throttle_user_key("other@host"), t + 3), 0) << "names are counted apart";
}

}  // namespace
}  // namespace ondral

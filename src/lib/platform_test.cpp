// platform_test.cpp - the test seams of the clock and of sleeping
#include "lib/platform.h"

#include <gtest/gtest.h>

namespace ondral {
namespace {

int g_slept = 0;

TEST(Platform, ClockAndSleepHooksReplaceTheSystem) {
  set_clock_hook([]() -> std::time_t { return 1000000000; });
  EXPECT_EQ(now(), 1000000000);
  set_clock_hook(nullptr);
  EXPECT_GT(now(), 1700000000) << "the system clock is back";

  set_sleep_hook([](int ms) { g_slept += ms; });
  sleep_ms(250);
  sleep_ms(250);
  set_sleep_hook(nullptr);
  EXPECT_EQ(g_slept, 500);
}

}  // namespace
}  // namespace ondral

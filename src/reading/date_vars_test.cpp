// date_vars_test.cpp - the numeric date of a message as page variables
#include "reading/date_vars.h"

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "config/ini.h"
#include "request/vars.h"

namespace ondral {
namespace {

class DateVars : public ::testing::Test {
 protected:
  // Resetting the request state on both sides keeps ini keys and page variables from leaking
  // between tests.
  void SetUp() override { request_reset_all(); }
  void TearDown() override { request_reset_all(); }
};

TEST_F(DateVars, OrderFromTheIniAndPiecesAsVariables) {
  const char* d = "Tue, 5 Mar 2002 14:07:33 +0100";
  struct Case {
    const char* fmt;
    const char* want;
  };
  // An empty date_format gives month/day/year, the same as "mdy".
  const Case cases[] = {{"", "3/5/2002"}, {"dmy", "5/3/2002"}, {"ymd", "2002/3/5"}, {"mdy", "3/5/2002"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    ini_set("date_format", c.fmt);
    EXPECT_EQ(h_date_day(d), c.want);
  }
  // These values come from the last call in the loop; the month is also given as its lower-case
  // name.
  EXPECT_EQ(var_find("h_date_d"), "5");
  EXPECT_EQ(var_find("h_date_m"), "mar");
  EXPECT_EQ(var_find("h_date_mn"), "3");
  EXPECT_EQ(var_find("h_date_y"), "2002");
}

TEST_F(DateVars, UnreadableDateSetsNoVariable) {
  // A date that cannot be read is returned unchanged and sets no variable.
  EXPECT_EQ(h_date_day("5 Mar"), "5 Mar");
  EXPECT_EQ(var_find("h_date_d"), "");
  EXPECT_EQ(var_find("h_date_y"), "");
}

}  // namespace
}  // namespace ondral

// send_test.cpp - the pieces of sending that need no server: dates,
// header folding, address fields and recipients, the daily limit.
#include "sending/send.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

using Lines = std::vector<std::string>;

TEST(EmailDate, ZoneGmtAndOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const std::time_t t = 1797411901;  // Wed, 16 Dec 2026 09:05:01 GMT
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(email_date(t, ""), "Wed, 16 Dec 2026 09:05:01 GMT");
  EXPECT_EQ(email_date(t, "EST"), "Wed, 16 Dec 2026 09:05:01 EST");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  EXPECT_EQ(email_date(t, ""), "Wed, 16 Dec 2026 10:05:01 +0100");
  ::setenv("TZ", "<-0330>3:30", 1);
  ::tzset();
  EXPECT_EQ(email_date(t, ""), "Wed, 16 Dec 2026 05:35:01 -0330");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Recipients, QuotedNamesCommentsAndBareNames) {
  EXPECT_EQ(recipients("\"Smith, John\" <js@x.org>, b@y.org"), (Lines{"js@x.org", "b@y.org"}));
  EXPECT_EQ(recipients("Fred <fred>, c@z.org"), Lines{"c@z.org"});
  EXPECT_EQ(recipients(""), Lines{});
}

TEST(DailyLimit, CountsAndStartsANewDay) {
  test::TempDir dir;
  test::start_request(dir, "max_sends 2\n");
  g_ui.sends = 0;
  g_ui.send_day = 100;
  EXPECT_EQ(too_many_sends(100), 0);  // 1
  EXPECT_EQ(too_many_sends(100), 1);  // 2: not below the limit, same day
  EXPECT_EQ(too_many_sends(101), 0);  // a new day
  EXPECT_EQ(g_ui.sends, 0);
  EXPECT_EQ(g_ui.send_day, 101);
}

}  // namespace
}  // namespace ondral

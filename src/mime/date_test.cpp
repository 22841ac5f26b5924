// date_test.cpp - display forms of a date header and its time for ordering
#include "mime/date.h"

#include <gtest/gtest.h>

#include <string>

namespace ondral {
namespace {

TEST(MimeDate, DateValues) {
  const char* d = "Tue, 5 Mar 2002 14:07:33 +0100";
  struct Case {
    const char* fmt;
    const char* want;
  };
  const Case cases[] = {{"", "3/5/2002"}, {"dmy", "5/3/2002"}, {"ymd", "2002/3/5"}, {"mdy", "3/5/2002"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    const DateDay r = h_date_parts(d, c.fmt);
    EXPECT_EQ(r.result, c.want);
    EXPECT_TRUE(r.set);
    EXPECT_EQ(r.d, 5);
    EXPECT_EQ(r.m, "mar");
    EXPECT_EQ(r.mn, 3);
    EXPECT_EQ(r.y, 2002);
  }
  EXPECT_EQ(h_date_time(d), "2:07:33 pm");
  EXPECT_EQ(h_date_t24(d), "14:07:33");
  EXPECT_EQ(h_date_trim(d), "5 Mar 2002");
  EXPECT_EQ(h_date_trim("12 Mar 2002"), "12 Mar 2002");
}

TEST(MimeDate, DateEdgeCases) {
  struct Case {
    const char* why;
    const char* in;
    const char* day;     // h_date_parts with the default order
    const char* time12;  // h_date_time
  };
  const Case cases[] = {
      {"1999 becomes 99", "Fri, 31 Dec 1999 00:15:00 GMT", "12/31/99", "0:15:00 am"},
      {"noon is pm", "1 Jan 2003 12:00:00", "1/1/2003", "12:00:00 pm"},
      {"unknown month", "Mon, 7 Foo 2004 23:59", "0/7/2004", "11:59 pm"},
      {"day/month form", "Date 7/11 2004 10:00", "11/7/2004", "10:00 am"},
      {"no blank after the month", "5 Mar", "5 Mar", ""},
      {"nothing", "", "", ""},
      {"time at the start", "09:30:00", "09:30:00", "9:30:00 am"},
      {"colon at the end", "x:", "x:", "0: am"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(h_date_parts(c.in, "").result, c.day);
    EXPECT_EQ(h_date_time(c.in), c.time12);
  }
  EXPECT_EQ(xmonth_find("MARCH"), 3);
  EXPECT_EQ(xmonth_find("ma"), 0);
}

TEST(MimeDate, ParsedateOrdersMessages) {
  const std::time_t base = parsedate("Tue, 5 Mar 2002 14:07:33 +0000");
  ASSERT_NE(base, 0);
  struct Case {
    const char* why;
    const char* in;
    long diff;  // seconds after base
  };
  const Case cases[] = {
      {"east of Greenwich", "Tue, 5 Mar 2002 15:07:33 +0100", 0},
      {"west of Greenwich", "5 Mar 2002 09:07:33 -0500", 0},
      {"zone name", "5 Mar 2002 09:07:33 EST", 0},
      {"plus turned into a blank", "5 Mar 2002 15:07:33 0100", 0},
      {"numeric zone and comment", "5 Mar 2002 15:07:33 +0100 (CET)", 0},
      {"military letter", "5 Mar 2002 15:07:33 A", 0},
      {"two-digit year", "5 Mar 02 14:07:34 GMT", 1},
      {"hour and minutes in four digits", "5 mar 2002 1407 gmt", -33},
      {"absurd zone counts as zero", "5 Mar 2002 14:07:33 +9999", 0},
      {"unknown zone", "5 Mar 2002 14:07:33 XYZ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parsedate(c.in) - base, c.diff);
  }
  const char* unreadable[] = {
      "",                          // nothing
      "Tue, 0 Mar 2002 14:07:33",  // day 0
      "Tue, 5 Foo 2002 14:07:33",  // no month
      "5 Mar 2002 14073",          // five-character time
      "5 Mar 1899 14:07",          // year before 1900
      "5 Mar 10000 14:07",         // year past 9999
      "32 Mar 2002 14:07",         // day past 31
      "5 Mar -2 14:07",            // year without digits
      "Tue,",                      // weekday only
  };
  for (const char* u : unreadable) {
    SCOPED_TRACE(u);
    EXPECT_EQ(parsedate(u), 0);
  }
  EXPECT_LT(parsedate("1 Jan 1999 00:00 GMT"), parsedate("1 Jan 2001 00:00 GMT"));
  EXPECT_EQ(parsedate("99999999999999999999 Mar 99999999999999 99999:99999:99999 +0100") >= 0, true);
}

// The folder sort orders by date with this parser. The inputs where this
// parser and the sort's own used to disagree, and what both read now.
TEST(MimeDate, ParsedateWhereTheTwoParsersDisagreed) {
  const std::time_t base = parsedate("Tue, 5 Mar 2002 14:07:33 +0000");
  const std::time_t midnight = parsedate("Tue, 5 Mar 2002 00:00:00 +0000");
  ASSERT_NE(base, 0);
  struct Case {
    const char* why;
    const char* in;
    std::time_t want;  // 0: unreadable
  };
  const Case cases[] = {
      // The sort read a date without a time as midnight; the other gave 0,
      // which put such a message before every other.
      {"no time is midnight", "5 Mar 2002", midnight},
      {"no time, weekday", "Tue, 5 Mar 2002", midnight},
      // 1900 is a year like any other (the sort's range is 1900-9999).
      {"year 1900", "1 Jan 1900 00:00:00 GMT", -2208988800},
      // Digits without a sign: a '+' lost on the way (the sort took them as
      // west of Greenwich).
      {"unsigned offset is east", "5 Mar 2002 15:07:33 0100", base},
      // A zone name beside a numeric offset is a comment: the sort added
      // both, five hours too many.
      {"offset and name in parentheses", "5 Mar 2002 09:07:33 -0500 (EST)", base},
      {"offset and name", "5 Mar 2002 09:07:33 -0500 EST", base},
      {"name and offset", "5 Mar 2002 15:07:33 GMT +0100", base},
      // A name alone, in parentheses or not, and the zones the sort did not
      // know (the sort counted them as Greenwich).
      {"name in parentheses", "5 Mar 2002 09:07:33 (EST)", base},
      {"name the sort did not know", "5 Mar 2002 15:07:33 CET", base},
      {"military letter", "5 Mar 2002 15:07:33 A", base},
      // Only four digits of an offset are read (the sort read them all).
      {"long offset", "5 Mar 2002 15:07:33 +01000", base},
      // Beyond the range of a zone: none.
      {"absurd offset", "5 Mar 2002 14:07:33 -2800", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parsedate(c.in), c.want);
  }
}

TEST(MimeDate, Zones) {
  EXPECT_EQ(tzone_find("EDT"), 4 * 3600);
  EXPECT_EQ(tzone_find("cet"), -3600);
  EXPECT_EQ(tzone_find("z"), 0);
  EXPECT_EQ(tzone_find("y"), 12 * 3600);
  EXPECT_EQ(tzone_find("m"), -12 * 3600);
  EXPECT_EQ(tzone_find("j"), 0);
  EXPECT_EQ(tzone_find(""), 0);
  EXPECT_EQ(get_zone("+0530"), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(get_zone("-0800"), 8 * 3600);
  EXPECT_EQ(get_zone(""), 0);
  EXPECT_EQ(get_zone("+"), 0);
}

TEST(MimeDate, ZoneWordsInParentheses) {
  EXPECT_EQ(get_zone("(EST)"), 5 * 3600);
  EXPECT_EQ(get_zone("(xyz)"), 0);
  EXPECT_EQ(get_zone("(a)"), -3600);  // a military letter
  EXPECT_EQ(get_zone("()"), 0);
  EXPECT_EQ(get_zone("+01000"), -3600);
  EXPECT_EQ(get_zone("0100"), -3600);
}

}  // namespace
}  // namespace ondral

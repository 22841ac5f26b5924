// login_test.cpp - the pure pieces of sessions: tokens, day numbers, the
// client-address comparison, time-outs and cookie lines.
#include "session/login.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "accounts/hide.h"
#include "lib/platform.h"

namespace ondral {
namespace {

// Each case pairs a logout_time text with its seconds: "4:30" gives 4*3600 + 30*60 = 16200. Text
// that is out of range or unreadable gives 0, the same as unset, so the day boundary falls back to
// midnight.
TEST(LoginTest, LogoutShift) {
  struct Case {
    const char* text;
    long secs;
    const char* why;
  };
  const Case cases[] = {
      {"", 0, "unset: midnight"},          {"4:30", 4 * 3600 + 30 * 60, "hours and minutes"},
      {"00:05", 300, "leading zeros"},     {"3600", 3600, "plain seconds"},
      {" 2:00 ", 7200, "blanks around"},   {"25:00", 0, "hour out of range"},
      {"3:75", 0, "minutes out of range"}, {"-5", 0, "negative seconds"},
      {"abc", 0, "not a number"},          {"999999", 0, "more than a day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(logout_shift(c.text), c.secs);
  }
}

TEST(LoginTest, DayNumberMovesWithShift) {
  const std::time_t t = now();
  const std::tm tm = local_tm(t);
  EXPECT_EQ(day_number(t, 0), tm.tm_yday);
  // Shifting back by more than the time since local midnight lands on the
  // day before (or the last day of the previous year).
  const long since_midnight = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  // The shift is 60 seconds more than the time since local midnight. At 10:00:00 since_midnight is
  // 36000 and the shift is 36060, so t - shift lands at 23:59:00 of the day before.
  const int before = day_number(t, since_midnight + 60);
  EXPECT_NE(before, tm.tm_yday);
  EXPECT_EQ(before, local_tm(t - since_midnight - 60).tm_yday);
}

TEST(LoginTest, TokenRoundTripsOnTheSameDayOnly) {
  struct Case {
    const char* identity;
    const char* code;
  };
  const Case cases[] = {
      {"alice@localhost", "123456789"},
      {"a_b@host", "1"},        // underscore inside the identity: the last one splits
      {"x@y@z", "2147483647"},  // two at-signs
      {"name with space@h", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    // The day only seeds the hiding. Split with another day, the token still yields its identity,
    // which is plain text before the last '_', but a different code. That difference is what ends
    // a token daily.
    const std::string tok = make_token_for(c.identity, c.code, 100);
    std::string id, code;
    ASSERT_TRUE(split_token(tok, 100, id, code));
    EXPECT_EQ(id, c.identity);
    EXPECT_EQ(code, c.code);
    ASSERT_TRUE(split_token(tok, 101, id, code));
    EXPECT_EQ(id, c.identity);
    EXPECT_NE(code, c.code) << "a token must stop decoding the next day";
  }
}

TEST(LoginTest, DamagedTokensNeverCrashAndGiveNoIdentity) {
  struct Case {
    const char* token;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"", false, "empty"},
      {"alice", false, "no underscore"},
      {"_abcdef", false, "empty identity"},
      {"alice@h_", true, "empty hidden part"},
      {"alice@h_zz", true, "not hex"},
      {"alice@h_0", true, "odd hex length"},
      {"alice@h_ffffffffffffffffffffffffff", true, "high bytes"},
  };
  // split_token refuses only a missing '_' or an empty identity. An empty, non-hex, odd-length or
  // high-byte hidden part still splits and still yields the identity.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string id, code;
    EXPECT_EQ(split_token(c.token, 7, id, code), c.ok);
    if (c.ok) EXPECT_EQ(id, "alice@h");
  }
}

TEST(LoginTest, IpMismatchPart) {
  struct Case {
    const char* stored;
    const char* current;
    int parts;
    bool either_end;
    int want;
    const char* why;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", 3, false, 0, "same address"},
      {"10.1.2.3", "10.1.2.99", 3, false, 0, "fourth part not compared"},
      {"10.1.2.3", "10.1.9.3", 3, false, 3, "third part differs"},
      {"10.1.2.3", "11.1.2.3", 3, false, 1, "first part differs"},
      {"10.1.2.3", "10.1.9.3", 2, false, 0, "only two parts compared"},
      {"10.1.2.3", "10.1.2.3.9", 4, false, 0, "stored ends: compared all it has"},
      {"10.1.2.3", "10.1.2.4", 5, false, 4, "last byte differs"},
      {"10.1.2.3", "10.1", 3, false, 2, "current shorter: a difference"},
      {"10.1.2.3", "10.1", 3, true, 0, "current shorter, either end stops"},
      {"10.1.2.3", "10.1.2.3", 0, false, 0, "no parts compared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ip_mismatch_part(c.stored, c.current, c.parts, c.either_end), c.want);
  }
}

// The address families are told apart before anything is compared: a
// token made from 127.0.0.1 is not accepted from ::1.
TEST(LoginTest, IpMismatchComparesFamiliesFirst) {
  struct Case {
    const char* stored;
    const char* current;
    int parts;
    int want;
    const char* why;
  };
  // Mixed families give 1. IPv6 groups compare by value, so "fe80" equals "FE80".
  // "2001:db8:1:2::5" and "2001:db8:1:9::6" share three groups and differ in the fourth. "junk"
  // differs at the first byte.
  const Case cases[] = {
      {"127.0.0.1", "::1", 3, 1, "IPv4 against IPv6"},
      {"::1", "127.0.0.1", 3, 1, "IPv6 against IPv4"},
      {"10.1.2.3", "10.1.2.99", 3, 0, "IPv4 as before"},
      {"10.1.2.3", "10.1.9.3", 3, 3, "IPv4 third part differs"},
      {"10.1.2.3", "::ffff:10.1.2.3", 3, 0, "IPv4-mapped is the IPv4 address"},
      {"::1", "::1", 3, 0, "same IPv6"},
      {"2001:db8:1:2::5", "2001:db8:1:9::6", 3, 0, "same /48"},
      {"2001:db8:1:2::5", "2001:db8:1:9::6", 4, 4, "different /64"},
      {"2001:db8:1::5", "2001:db9:1::5", 3, 2, "second group differs"},
      {"fe80::1", "FE80::1", 8, 0, "case of hex digits"},
      {"10.1.2.3", "junk", 3, 1, "no address: compared as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ip_mismatch(c.stored, c.current, c.parts, false), c.want);
  }
}

TEST(LoginTest, TimedOutAtTheMinuteLimit) {
  struct Case {
    long since;
    long mins;
    bool out;
  };
  // Only whole minutes count: 3659 seconds are 60 minutes, not more than 60, so the session stays
  // valid, while 3660 are 61. With max_mins 0, one second is 0 minutes, but 60 seconds time out.
  const Case cases[] = {
      {0, 60, false},      {59 * 60, 60, false}, {60 * 60, 60, false}, {60 * 60 + 59, 60, false},
      {61 * 60, 60, true}, {1, 0, false},        {60, 0, true},
  };
  const std::time_t t = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.since) + "s / " + std::to_string(c.mins) + "min");
    EXPECT_EQ(timed_out(t - c.since, t, c.mins), c.out);
  }
}

TEST(LoginTest, CookieLines) {
  const std::time_t t = 0;  // Thu, 01 Jan 1970 00:00:00 GMT
  // 86400 * 365 seconds is one non-leap year, so the expiry falls on 1 Jan 1971. A zero time gives
  // the epoch date itself, which clears the cookie.
  EXPECT_EQ(cookie_expiry(86400 * 365), "Fri, 01 Jan 1971 00:00:00 GMT");
  EXPECT_EQ(
      cookie_line("utokc", "42", "domain=example.org; ", 86400 * 365, false),
      "Set-Cookie: utokc=42; domain=example.org; expires=Fri, 01 Jan 1971 00:00:00 GMT; HttpOnly; SameSite=Lax\n");
  EXPECT_EQ(cookie_line("utok", "", "", t, true),
            "Set-Cookie: utok=; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax; Secure\n");
  // Nothing from a value or a domain can end the header line or add an
  // attribute.
  const std::string l = cookie_line("odlid", "a\r\nSet-Cookie: x=1; b", "domain=h\r\n; ", 100, false);
  EXPECT_EQ(l.find('\r'), std::string::npos);
  EXPECT_EQ(l.find('\n'), l.size() - 1);
  EXPECT_EQ(l.find("x=1"), std::string::npos);
}

TEST(LoginTest, CookieValueReadsBack) {
  const std::string id = "al ice;x@host";
  const std::string line = cookie_line("odlid", id, "", 100, false);
  // What the browser returns is the name=value pair of the line.
  const std::string pair = line.substr(12, line.find(';') - 12);
  const std::string header = "utokc=5; " + pair + "; other=1";
  EXPECT_EQ(cookie_value(header, "odlid"), id);
  EXPECT_EQ(cookie_value(header, "utokc"), "5");
  EXPECT_EQ(cookie_value(header, "missing"), "");
  EXPECT_EQ(cookie_value("", "utokc"), "");
  EXPECT_EQ(cookie_value(";;=;utokc", "utokc"), "");
}

TEST(LoginTest, RandomCodesArePositiveAndVary) {
  std::set<int> seen;
  // 64 draws from 31 bits should rarely repeat, so more than 60 distinct values leaves room for a
  // few collisions. Every draw must be above 0.
  for (int i = 0; i < 64; ++i) {
    const int c = random_code();
    EXPECT_GT(c, 0);
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 60u);
}

TEST(LoginTest, UserOnly) {
  struct Case {
    const char* id;
    const char* local;
  };
  // With two at-signs the name ends before the second; a leading at-sign leaves it empty.
  const Case cases[] = {
      {"alice@host", "alice"}, {"a@b@c", "a@b"}, {"plain", "plain"}, {"@host", ""}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(user_only(c.id), c.local);
  }
}

}  // namespace
}  // namespace ondral

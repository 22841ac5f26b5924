// prefs_test.cpp - the pure rules of the preferences save: which hosts,
// ports, TLS words and passwords are taken, and how limits are capped
#include "features/prefs.h"

#include <gtest/gtest.h>

#include <string>

namespace ondral {
namespace {

// Each case pairs a host with the expected verdict, and the bound is checked on both sides:
// kPrefsHostMax bytes pass, one more fails.
TEST(Prefs, HostsAnAccountMayName) {
  struct Case {
    const char* name;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"name", "pop.example.org", true},
      {"address", "192.0.2.7", true},
      {"IPv6 in brackets", "[2001:db8::1]", true},
      {"underscore and dash", "mail_1-a.example", true},
      {"empty", "", false},
      {"blank inside", "pop example", false},
      {"tab would split the settings line", "pop\texample", false},
      {"line end", "pop\r\nUSER x", false},
      {"NUL", std::string("pop\0x", 5), false},
      {"slash", "pop/example", false},
      {"at sign", "user@pop", false},
      {"byte above ASCII", "p\xc3\xb6p.example", false},
      {"at the limit", std::string(kPrefsHostMax, 'a'), true},
      {"one over the limit", std::string(kPrefsHostMax + 1, 'a'), false},
  };
  // SCOPED_TRACE adds the case name to any failure message, because a bare verdict mismatch would
  // not show which row failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefs_host_ok(c.host), c.ok);
  }
}

TEST(Prefs, PortsAndTlsWords) {
  struct Port {
    const char* port;
    bool ok;
  };
  // A port must be digits only with no leading zeros, so "000995" and " 995" fail even though
  // their numbers are in range.
  for (const Port& p :
       {Port{"110", true}, Port{"1", true}, Port{"65535", true}, Port{"0", false}, Port{"65536", false},
        Port{"995x", false}, Port{"-1", false}, Port{"", false}, Port{"000995", false}, Port{" 995", false}}) {
    SCOPED_TRACE(p.port);
    EXPECT_EQ(prefs_port_ok(p.port), p.ok);
  }
  struct Tls {
    const char* posted;
    bool ok;
    const char* stored;
  };
  for (const Tls& t :
       {Tls{"", true, ""}, Tls{" STLS ", true, "stls"}, Tls{"implicit", true, "implicit"}, Tls{"Auto", true, "auto"},
        Tls{"off", true, "off"}, Tls{"none", false, "kept"}, Tls{"stls\timplicit", false, "kept"}}) {
    SCOPED_TRACE(t.posted);
    // v starts as "kept", so a refused word must leave the output alone, while an accepted ""
    // clears it to follow the site.
    std::string v = "kept";
    EXPECT_EQ(prefs_tls_value(t.posted, v), t.ok);
    EXPECT_EQ(v, t.stored);
  }
}

TEST(Prefs, LimitsRefreshAndPasswordFields) {
  // The cap applies only when the limit is above 0, and asking for exactly the limit keeps it:
  // 5000 against 4000 gives 4000.
  EXPECT_EQ(prefs_capped(5000, 4000), 4000);
  EXPECT_EQ(prefs_capped(4000, 4000), 4000);
  EXPECT_EQ(prefs_capped(3999, 4000), 3999);
  EXPECT_EQ(prefs_capped(90000, 0), 90000);  // no administrator's limit
  EXPECT_EQ(prefs_capped(90000, -1), 90000);

  // A positive refresh below fetch_min is raised to it, so 10 with fetch_min 200 becomes 200.
  EXPECT_EQ(prefs_refresh(10, 200), 200);
  EXPECT_EQ(prefs_refresh(199, 200), 200);
  EXPECT_EQ(prefs_refresh(200, 200), 200);
  EXPECT_EQ(prefs_refresh(600, 200), 600);
  EXPECT_EQ(prefs_refresh(0, 200), 0);  // never reload
  EXPECT_EQ(prefs_refresh(-5, 200), 0);

  EXPECT_FALSE(prefs_password_given(""));
  EXPECT_FALSE(prefs_password_given(kPrefsPassShown));
  EXPECT_FALSE(prefs_password_given("ab***cd"));
  EXPECT_TRUE(prefs_password_given("**"));
  EXPECT_TRUE(prefs_password_given("s3cret word"));
}

}  // namespace
}  // namespace ondral

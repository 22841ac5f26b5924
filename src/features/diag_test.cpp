// diag_test.cpp - what the diagnostics pages mask and how they name the system
#include "features/diag.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "config/ini.h"

namespace ondral {
namespace {

TEST(Showini, MasksPasswordsKeysAndAddressesWithCredentials) {
  struct Case {
    const char* key;
    const char* value;
    bool secret;
  };
  const Case cases[] = {
      {"manager_password", "@mpass", true},
      {"manager_password", "", true},
      {"hide_key", "quietharborlampfoxglovewindsx", true},
      {"testweb_password", "x", true},
      {"testweb2_password", "x", true},
      {"pophost", "pop.example.org", false},
      {"smtphost", "smtp.example.org", false},
      {"cgi_path", "https://fred:hunter2@example.org/cgi-bin/ondral", true},
      {"cgi_path", "https://example.org/cgi-bin/ondral?a=b@c:d", false},
      {"cgi_path", "https://fred@example.org/", false},
      {"helpemail", "help@example.org", false},
      {"keep_index", "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(showini_secret(c.key, c.value), c.secret);
  }
  // Every key of the table whose name says password or key is masked.
  for (const IniKeyDef& k : kIniKeys) {
    const std::string name = k.name;
    if (name.find("password") != std::string::npos || name.ends_with("_key")) EXPECT_TRUE(showini_secret(name, ""));
  }
}

TEST(Diag, NamesThisSystemAndUserInPlainWords) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string sys = diag_system();
  EXPECT_EQ(sys.rfind(u.sysname, 0), 0u) << sys;
  EXPECT_NE(sys.find(u.release), std::string::npos);
  EXPECT_EQ(sys.find("WIN32"), std::string::npos);
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(diag_user(), pw->pw_name);
  EXPECT_EQ(diag_reason(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(diag_reason(0), "unknown reason");
}

}  // namespace
}  // namespace ondral

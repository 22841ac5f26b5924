// ini_test.cpp - ini file syntax, virtual hosts, special keys and defaults
#include "config/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dispatch.h"
#include "lib/log.h"
#include "request/page.h"
#include "support/cgi.h"

namespace ondral {
namespace {

using ::testing::HasSubstr;

// Each test starts from a cleared request state with debug logging sent to a file of its own, so
// log() shows only what that test's reading wrote.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ini values live in shared state, so whatever an earlier test parsed is cleared here
    // first.
    request_reset_all();
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("t.log");
  }
  // parse - reads an ini text for a virtual host, as a request would.
  void parse(std::string_view text, std::string vhost = "localhost") {
    // The host is kept in a member because vhost_match may rename it, which
    // VhostMatchRenamesTheHost checks through vhost_.
    vhost_ = std::move(vhost);
    ini_parse(text, vhost_);
    // Defaults are filled in after the text is read, so keys the text never sets still get a
    // value.
    ini_apply_defaults();
  }
  std::string log() const { return test::read_file(dir_.file("t.log")); }
  test::TempDir dir_;
  std::string vhost_;
};

// A '#' line is skipped, even when it holds a key. Key names are matched in any case. Blanks, tabs
// and a trailing CR around the value are trimmed.
TEST_F(IniTest, LineSyntax) {
  parse(
      "# a comment\n"
      "pophost  pop.example.org  \n"
      "  SMTPHOST\tsmtp.example.org\r\n"
      "#domain nothere\n"
      "\n"
      "domain\n"  // a key without a value changes nothing
      "templates /tpl\n"
      "templates /tpl2\n");  // the last line wins
  EXPECT_EQ(wm_ini_get("pophost"), "pop.example.org");
  EXPECT_EQ(wm_ini_get("smtphost"), "smtp.example.org");
  EXPECT_EQ(wm_ini_get("domain"), "");
  EXPECT_EQ(wm_ini_get("templates"), "/tpl2");
  EXPECT_EQ(log(), "");
}

TEST_F(IniTest, UnknownKeyIsReportedWithItsLineNumber) {
  parse("pophost a\nfrobnicate yes\n");
  EXPECT_THAT(log(), HasSubstr("E24: Unknown ini file setting line 1 {frobnicate} \n"));
  EXPECT_EQ(wm_ini_get("pophost"), "a");
}

TEST_F(IniTest, LongLinesAreReadInPieces) {
  std::string value(600, 'v');
  parse("var1 " + value + "\npophost p\n");
  // The first 510 bytes make one line; the rest is read as a line of its own
  // (whose first word is no key).
  EXPECT_EQ(wm_ini_get("var1"), std::string(505, 'v'));
  EXPECT_THAT(log(), HasSubstr("E24: Unknown ini file setting line 1 {"));
  EXPECT_EQ(wm_ini_get("pophost"), "p");
}

// A section applies only when its name equals the host exactly. "MAIL.EXAMPLE.ORG" differs in case
// and is skipped, and a bare vhost matches no host.
TEST_F(IniTest, VirtualHostSections) {
  const char* text =
      "pophost main\n"
      "vhost mail.example.org\npophost vmail\nvend\n"
      "vhost MAIL.EXAMPLE.ORG\nsmtphost never\nvend\n"
      "vhost\ndomain never\n"
      "vhost other.org\ndomain other\n"  // a new section without vend
      "vend\nport 111\n";
  parse(text, "mail.example.org");
  EXPECT_EQ(wm_ini_get("pophost"), "vmail");
  EXPECT_EQ(wm_ini_get("smtphost"), "");
  EXPECT_EQ(wm_ini_get("domain"), "");
  // After vend, lines apply to every host again.
  EXPECT_EQ(wm_ini_get("port"), "111");
  // Reset between readings so the first host's values do not carry over to the second.
  request_reset_all();
  parse(text, "other.org");
  EXPECT_EQ(wm_ini_get("pophost"), "main");
  EXPECT_EQ(wm_ini_get("domain"), "other");
}

TEST_F(IniTest, VhostMatchRenamesTheHost) {
  ::setenv("ONDRAL_TEST_HOST", "Virt.Example", 1);
  // The named variable's value, lowercased, replaces the host. The later vhost_match names an
  // unset variable and leaves the host unchanged.
  parse("vhost_match ONDRAL_TEST_HOST\nvhost virt.example\npophost v\nvend\nvhost_match ONDRAL_NO_SUCH_VAR\n");
  EXPECT_EQ(vhost_, "virt.example");
  EXPECT_EQ(wm_ini_get("pophost"), "v");
  ::unsetenv("ONDRAL_TEST_HOST");
}

// Two body_add lines are joined with CRLF. A work range is written as "a-m" or as two words, and
// "work x y" without a directory is not kept.
TEST_F(IniTest, SpecialKeys) {
  parse(
      "body_add first line\nbody_add   second line  \n"
      "work a-m /w1\nwork n z /w2\nwork x y\n"
      "match *@spam.example red\nauto_login one\nauto_login two\n"
      "templates /main\ntpl_set 3 $templates/three \ntpl_set 30 /never\ntpl_set 0 /never\n"
      "reply_prefix FaLsE\n");
  EXPECT_EQ(wm_ini_get("body_add"), "first line\r\nsecond line");
  const IniState& s = ini_state();
  ASSERT_EQ(s.work.size(), 2u);
  EXPECT_EQ(s.work[0].first, "a");
  EXPECT_EQ(s.work[0].end, "m");
  EXPECT_EQ(s.work[0].dir, "/w1");
  EXPECT_EQ(s.work[1].dir, "/w2");
  EXPECT_EQ(s.match, std::vector<std::string>{"*@spam.example red"});
  EXPECT_EQ(s.auto_login, (std::vector<std::string>{"one", "two"}));
  // A false value in any case leaves reply_prefix empty, and the ">" default does not overwrite
  // it.
  EXPECT_EQ(wm_ini_get("reply_prefix"), "");
  EXPECT_EQ(get_tpl_dir(), "/main");
  // Set 3 holds "$templates/three " with $templates expanded to /main.
  ini_state().tpl_set = 3;
  EXPECT_EQ(get_tpl_dir(), "/main/three ");  // the directory is not trimmed
  ini_state().tpl_set = 29;
  EXPECT_EQ(get_tpl_dir(), "/main");  // an empty set falls back
}

// body_add is emptied at the start of each reading, so "two" replaces "one" rather than being
// appended.
TEST_F(IniTest, BodyAddStartsAfreshOnEveryReading) {
  parse("body_add one\n");
  parse("body_add two\n");
  EXPECT_EQ(wm_ini_get("body_add"), "two");
}

TEST_F(IniTest, DefaultsAndFlags) {
  // "TRUE" and "1" count as true but "yes" does not.
  parse("wml TRUE\nrset 1\nnfs yes\nfetch_min 7\n");
  EXPECT_EQ(wm_ini_get("fetch_min"), "7");
  EXPECT_EQ(wm_ini_get("auto_logout_mins"), "60");
  EXPECT_EQ(wm_ini_get("user_prefix"), "u_");
  EXPECT_EQ(wm_ini_get("reply_prefix"), ">");
  EXPECT_EQ(wm_ini_get("hide_key"), "quietharborlampfoxglovewindsx");
  EXPECT_EQ(wm_ini_get("smtp_port"), "");
  EXPECT_TRUE(ini_true("wml"));
  EXPECT_TRUE(ini_true("rset"));
  EXPECT_FALSE(ini_true("nfs"));
  EXPECT_TRUE(ini_true("cache_posts"));
  EXPECT_EQ(ini_num("default_quota"), 100000);
  // ini_find looks names up in exact case, so "Pophost" gives -1 even though parsing accepts any
  // case.
  EXPECT_EQ(ini_find("allow../"), 123);
  EXPECT_EQ(ini_find("Pophost"), -1);
}

TEST_F(IniTest, PopHostNames) {
  // g_oldpop is set only when original_pophost differs from pophost.
  parse("pophost new.example\noriginal_pophost new.example\n");
  EXPECT_EQ(ini_state().g_newpop, "new.example");
  EXPECT_EQ(ini_state().g_oldpop, "");
  request_reset_all();
  parse("pophost new.example\noriginal_pophost old.example\n");
  EXPECT_EQ(ini_state().g_oldpop, "old.example");
}

// rootname is the text after the last '/' or '\' before any ".cgi", cut at its '.', with "ondral"
// when that leaves nothing. For example, ".cgi/x" cuts to "" and falls back.
TEST(IniScript, BaseNameFromTheScriptPath) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"/cgi-bin/ondral", "ondral"},
      {"/cgi-bin/webmail.exe", "webmail"},
      {"/cgi-bin/ondral.cgi/extra", "ondral"},  // a separator after ".cgi" does not count
      {"/a.cgi/x", "a"},
      {"c:\\web\\mail.cgi", "mail"},
      {"", "ondral"},
      {"/cgi-bin/", "ondral"},
      {".cgi/x", "ondral"},  // no separator counts: the whole text, cut at '.'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Reset per case so an earlier case's rootname cannot satisfy the check.
    ini_reset();
    ini_setscript(c.script);
    EXPECT_EQ(ini_state().path_script, c.script);
    EXPECT_EQ(ini_state().rootname, c.want);
  }
}

}  // namespace
}  // namespace ondral

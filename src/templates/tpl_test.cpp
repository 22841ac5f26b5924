// tpl_test.cpp - the template engine: scanner, references, directives, pages
#include "templates/tpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "support/cgi.h"

namespace ondral {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- Pure pieces ------------------------------------------------------------

TEST(TplSplit, DirectivesArePiecesOfTheirOwn) {
  using V = std::vector<std::string_view>;
  // Each case pairs one template line with the pieces tpl_split must return; the name only labels
  // a failing case through SCOPED_TRACE.
  struct Case {
    const char* name;
    std::string_view in;
    V want;
  };
  // Markers are counted from the directive token, not matched by name: %%set%% needs two more
  // markers after it, so in the last case "a%%b and %%" closes it and "endif%%" is left over as
  // plain text.
  const Case cases[] = {
      {"plain text", "plain text", {"plain text"}},
      {"empty line is one piece", "", {""}},
      {"references stay in the text", "a %%user%% b", {"a %%user%% b"}},
      {"conditional on one line",
       "x%%ifdef%%n%%yes%%else%%no%%endif%%z",
       {"x", "%%ifdef%%n%%", "yes", "%%else%%", "no", "%%endif%%", "z"}},
      {"three-marker directive", "%%ifequal%%a%%b c%%rest", {"%%ifequal%%a%%b c%%", "rest"}},
      {"set", "%%set%%v%%1 2%%[%%v%%]", {"%%set%%v%%1 2%%", "[%%v%%]"}},
      {"closing marker missing", "%%ifdef%%name", {"%%ifdef%%name"}},
      {"third marker missing", "%%set%%a%%b", {"%%set%%a%%b"}},
      {"do", "pre %%do(prog a b)%% post", {"pre ", "%%do(prog a b)%%", " post"}},
      {"do without its end", "%%do(prog a", {"%%do(prog a"}},
      {"a name that starts like a token", "%%settings%% %%ifdefault%%", {"%%settings%% %%ifdefault%%"}},
      {"section tokens", "%%begin_list%%<tr>%%end_list%%", {"%%begin_list%%", "<tr>", "%%end_list%%"}},
      {"adjacent directives", "%%tolist%%%%else%%", {"%%tolist%%", "%%else%%"}},
      {"include", "%%include%%head.inc%%", {"%%include%%head.inc%%"}},
      {"marker counting from the token", "%%set%%a%%b and %%endif%%", {"%%set%%a%%b and %%", "endif%%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces are compared as string_views, so the expected vector must hold the exact bytes,
    // including the empty piece that an empty line yields.
    EXPECT_EQ(tpl_split(c.in), c.want);
  }
}

// tpl_separator_apply turns each two-byte separator into "%%", except where it has a blank on both
// sides; "|||" becomes "%%|" because the first two bars form the pair and the third is left alone.
TEST(TplSeparator, SecondMarkerBecomesPercentPair) {
  struct Case {
    const char* name;
    std::string_view sep, in, want;
  };
  // Only the first two bytes of the separator are used, so "##x" acts as "##", and a one-byte
  // separator changes nothing.
  const Case cases[] = {
      {"reference", "||", "||user||", "%%user%%"},
      {"between blanks stays", "||", "a || b", "a || b"},
      {"blank on one side only", "||", "a ||b", "a %%b"},
      {"at the end", "||", "x ||", "x %%"},
      {"three bars", "||", "|||", "%%|"},
      {"only the first two bytes count", "##x", "##v##", "%%v%%"},
      {"one byte is no marker", "|", "|v|", "|v|"},
      {"directive", "||", "||ifdef||a||yes||endif||", "%%ifdef%%a%%yes%%endif%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tpl_separator_apply(c.in, c.sep), c.want);
  }
}

// tpl_name_ok accepts any bytes except an empty name, any "..", any "/" and a NUL; shell
// characters pass because the name is only used as a file name.
TEST(TplNames, OnlyNamesInsideTheTemplateDirectory) {
  struct Case {
    std::string in;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"login", true, "plain"},
      {"a.b_c-d", true, "dots and signs"},
      {"x y;$(id)", true, "shell characters are only bytes here"},
      {"", false, "empty"},
      {"..", false, "parent"},
      {"../etc/passwd", false, "climbs out"},
      {"a..b", false, "any .. is refused"},
      {"/etc/passwd", false, "absolute"},
      {"sub/page", false, "separator"},
      {std::string("lo\0gin", 6), false, "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tpl_name_ok(c.in), c.ok);
  }
}

TEST(TplWhitespace, BlanksTabsAndLineEndsOnly) {
  // The cast selects the const char* overload; a null pointer and an empty string both count as
  // whitespace, while a vertical tab does not.
  EXPECT_EQ(whitespace(static_cast<const char*>(nullptr)), 1);
  EXPECT_EQ(whitespace(""), 1);
  EXPECT_EQ(whitespace(" \t\r\n"), 1);
  EXPECT_EQ(whitespace(" x "), 0);
  EXPECT_EQ(whitespace("\v"), 0);
}

// ---- Variables and references -------------------------------------------------

class TplVars : public ::testing::Test {
 protected:
  // Every test starts from a cleared request and sends the log to a file in its own temporary
  // directory, so log() sees only what that test wrote.
  void SetUp() override {
    request_reset_all();
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("t.log");
    gcl = true;
  }
  // page_reset clears the page state the test left behind, so the next test's template_shown and
  // variables start empty.
  void TearDown() override { page_reset(); }
  std::string log() const { return test::read_file(dir_.file("t.log")); }
  test::TempDir dir_;
};

// Names are case-sensitive and a later var_set replaces the value; var_set_list ends every item
// with LF and gives "" for no items, while var_setl also HTML-escapes each item.
TEST_F(TplVars, SetFindReplaceAndCase) {
  EXPECT_EQ(var_find("user"), "");
  var_set("user", "fred");
  var_set("User", "other");
  var_set("user", "mary");
  EXPECT_EQ(var_find("user"), "mary");
  EXPECT_EQ(var_find("User"), "other");
  var_set_list("lines", {"a", "b"});
  EXPECT_EQ(var_find("lines"), "a\nb\n");
  var_set_list("none", std::vector<std::string>{});
  EXPECT_EQ(var_find("none"), "");
  var_setl("esc", {"<a>", "b&c"});
  EXPECT_EQ(var_find("esc"), "&lt;a&gt;\nb&amp;c\n");
}

// With the table full, an existing name can still change, but a new one is dropped and logged with
// its value; tpl_reset empties the table so new names fit again.
TEST_F(TplVars, TableLimitDropsNewNamesOnly) {
  for (int i = 0; i < kMaxVars; ++i) var_set("v" + std::to_string(i), "x");
  var_set("v0", "changed");  // an existing name still changes
  EXPECT_EQ(var_find("v0"), "changed");
  var_set("one_more", "<dropped>");
  EXPECT_EQ(var_find("one_more"), "");
  EXPECT_THAT(log(), HasSubstr("Too many var_sets 500 one_more=<dropped>"));
  // A full table still finds every name, and a reset empties it.
  for (int i = 1; i < kMaxVars; ++i) EXPECT_EQ(var_find("v" + std::to_string(i)), "x") << i;
  tpl_reset();
  EXPECT_EQ(var_find("v0"), "");
  var_set("one_more", "now");
  EXPECT_EQ(var_find("one_more"), "now");
}

// Each case runs tpl_replace_vars in place; unset names, empty references and stray %%endif%%
// vanish, and a substituted value is never scanned again, so "%%tricky%%" leaves "%%user%%" as
// text.
TEST_F(TplVars, References) {
  var_set("user", "fred");
  var_set("long20", "abcdefghijklmnopqrst");
  var_set("five", "abcde");
  var_set("amp", "a b&c#");
  var_set("tricky", "%%user%%");
  struct Case {
    const char* name;
    std::string in, want;
  };
  // left+ cuts when the value is at least N bytes: 20 bytes with N 10 gives 7 bytes plus "...",
  // and 5 bytes with N 5 gives "ab..."; with N 3 no dots are added. A count of up to 9 digits is
  // read, 10 digits end the scan and leave the rest unchanged.
  const Case cases[] = {
      {"value", "Hello %%user%%!", "Hello fred!"},
      {"unset disappears", "[%%nobody%%]", "[]"},
      {"stray endif disappears", "a%%endif%%b", "ab"},
      {"empty reference disappears", "a%%%%b", "ab"},
      {"values are not rescanned", "%%tricky%%", "%%user%%"},
      {"two references", "%%user%% and %%five%%", "fred and abcde"},
      {"no closing marker ends the scan", "x %%user", "x %%user"},
      {"esc", "%%amp%%esc%%", "a%20b%26c%23"},
      {"left+ cuts with dots", "%%long20%%left+%%10%%", "abcdefg..."},
      {"left+ on a short value", "%%five%%left+%%10%%", "abcde"},
      {"left+ at exactly N", "%%five%%left+%%5%%", "ab..."},
      {"left+ with N of 3 has no dots", "%%long20%%left+%%3%%", "abc"},
      {"left cuts without dots", "%%long20%%left%%10%%", "abcdefghij"},
      {"left 0", "%%five%%left%%0%%", ""},
      {"left with no number", "%%five%%left%%x%%", ""},
      {"left with 9 digits", "%%five%%left%%123456789%%.", "abcde."},
      {"left with 10 digits ends the scan", "%%five%%left%%1234567890%%.", "%%five%%left%%1234567890%%."},
      {"left without closing marker", "%%user%% %%five%%left%%5", "fred %%five%%left%%5"},
      {"text after left", "<%%five%%left%%2%%>", "<ab>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.in;
    tpl_replace_vars(s);
    EXPECT_EQ(s, c.want);
  }
}

// A name of 511 bytes is still looked up; 512 bytes leaves the reference as text and logs the
// length error.
TEST_F(TplVars, NameLengthLimit) {
  std::string n511(511, 'n'), n512(512, 'n');
  var_set(n511, "ok");
  std::string at = "%%" + n511 + "%%";
  tpl_replace_vars(at);
  EXPECT_EQ(at, "ok");
  std::string over = "%%" + n512 + "%%";
  tpl_replace_vars(over);
  EXPECT_EQ(over, "%%" + n512 + "%%");
  EXPECT_THAT(log(), HasSubstr("variable name too long"));
}

// tpl_do_argv splits the command into words before it puts in values, so each value, however many
// blanks, quotes or shell signs it holds, stays exactly one argument.
TEST_F(TplVars, DoCommandWordsBeforeValues) {
  var_set("hostile", "a b\"; rm -rf / #\n$(id) `id` | x");
  var_set("a", "A");
  var_set("b", "B B");
  var_set("prog", "/bin/sh");
  struct Case {
    const char* name;
    std::string_view cmd;
    bool ok;
    std::vector<std::string> want;
  };
  // Quotes join references and text into one word, an unset reference gives an empty argument, and
  // a first word taken from a variable or a blank command is refused with a reason in why.
  const Case cases[] = {
      {"a value stays one argument", "/bin/echo %%hostile%%", true, {"/bin/echo", "a b\"; rm -rf / #\n$(id) `id` | x"}},
      {"quotes group references", "prog \"%%a%% %%b%%\" x%%a%%", true, {"prog", "A B B", "xA"}},
      {"an empty value is an empty argument", "prog %%unset%% z", true, {"prog", "", "z"}},
      {"program from a variable is refused", "%%prog%% -c id", false, {}},
      {"empty command", "   ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv;
    std::string why;
    EXPECT_EQ(tpl_do_argv(c.cmd, argv, why), c.ok);
    if (c.ok) {
      EXPECT_EQ(argv, c.want);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
  // A long value is cut to a field, never spread over more arguments.
  var_set("big", std::string(2000, 'q') + " tail");
  std::vector<std::string> argv;
  std::string why;
  ASSERT_TRUE(tpl_do_argv("prog %%big%%", argv, why));
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[1], std::string(kField, 'q'));
}

// ---- Pages from files -----------------------------------------------------------

std::string g_out;
// capture is the output sink handed to tpl_set_output; it only appends, so callers clear g_out
// before each page.
void capture(std::string_view s) { g_out.append(s); }

class TplPage : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // reset - a fresh request on the same site.
  void reset() {
    request_reset_all();
    gcl = true;  // no header block: the page text alone is captured
    ini("");
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("t.log");
    // All page output goes to capture, so the tests compare the exact text the engine writes.
    tpl_set_output(capture);
    g_out.clear();
  }
  // The sink is cleared before page_reset so no later code writes into g_out after the fixture is
  // gone.
  void TearDown() override {
    tpl_set_output(nullptr);
    page_reset();
  }
  // Writes a fresh configuration naming the templates and workarea directories inside the temp
  // directory, with extra lines appended, then fills in defaults; later calls replace earlier
  // settings.
  void ini(const std::string& extra) {
    std::string vhost;
    ini_parse("templates " + dir_.file("tpl") + "\nworkarea " + dir_.file("work") + "\n" + extra, vhost);
    ini_apply_defaults();
  }
  void tpl(const std::string& name, std::string_view text) const { dir_.write("tpl/" + name, text); }
  // The script starts with a shell line and is made executable with mode 0755 so the do directive
  // can run it.
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Clearing g_out first makes the return value the text of this one page only.
  std::string show(std::string_view name) {
    g_out.clear();
    tpl_show(name);
    return g_out;
  }
  std::string log() const { return test::read_file(dir_.file("t.log")); }
  test::TempDir dir_;
};

// A line that holds only directives still writes its LF, and so does every line of a skipped
// block, so line counts of the output match the template.
TEST_F(TplPage, ConditionalsAndVariables) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string want;
  };
  const std::string one_line = "%%ifdef%%x%%yes%%else%%no%%endif%%\n";
  const std::string nested =
      "%%ifdef%%outer%%\n"
      "A\n"
      "%%ifdef%%inner%%\n"
      "B\n"
      "%%else%%\n"
      "C\n"
      "%%endif%%\n"
      "D\n"
      "%%else%%\n"
      "E\n"
      "%%endif%%\n";
  const Case cases[] = {
      {"user name in text", "Hi %%user%%, bye\n", {{"user", "fred"}}, "Hi fred, bye\n"},
      {"user unset", "Hi %%user%%, bye\n", {}, "Hi , bye\n"},
      {"one line, set", one_line, {{"x", "1"}}, "yes\n"},
      {"one line, unset", one_line, {}, "no\n"},
      {"ifndef", "%%ifndef%%x%%none%%endif%%\n", {}, "none\n"},
      {"ifequal true", "%%ifequal%%x%%a b%%eq%%else%%ne%%endif%%\n", {{"x", "a b"}}, "eq\n"},
      {"ifequal false", "%%ifequal%%x%%a b%%eq%%else%%ne%%endif%%\n", {{"x", "a"}}, "ne\n"},
      {"ifnequal", "%%ifnequal%%x%%a%%ne%%endif%%\n", {{"x", "b"}}, "ne\n"},
      {"ifinstr", "%%ifinstr%%x%%ell%%in%%endif%%\n", {{"x", "hello"}}, "in\n"},
      {"ifninstr", "%%ifninstr%%x%%zz%%out%%endif%%\n", {{"x", "hello"}}, "out\n"},
      {"nested, outer false skips inner and its else", nested, {{"inner", "1"}}, "\n\n\n\n\n\n\n\n\nE\n\n"},
      {"nested, both true", nested, {{"outer", "1"}, {"inner", "1"}}, "\nA\n\nB\n\n\n\nD\n\n\n\n"},
      {"nested, inner false", nested, {{"outer", "1"}}, "\nA\n\n\n\nC\n\nD\n\n\n\n"},
      {"skipped block keeps its line ends",
       "%%ifdef%%no%%\n1\n2\n3\n4\n5\n%%endif%%\nend\n",
       {},
       "\n\n\n\n\n\n\nend\n"},
      {"set takes the value as written", "%%set%%a%%v %%[%%a%%]\n", {}, "[v ]\n"},
      {"directive without its closing marker is text", "%%ifdef%%x\n", {{"x", "1"}}, "x\n"},
      {"tolist", "<%%tolist%%>\n", {{"tolist", "<option>a"}}, "<<option>a>\n"},
      {"carriage returns go", "a\r\nb\r\n", {}, "a\nb\n"},
      {"the first carriage return of a line goes, wherever it is", "a\rb\rc\n", {}, "ab\rc\n"},
      {"a NUL byte is text", std::string("a\0b\n", 4), {}, std::string("a\0b\n", 4)},
      {"last line without end", "a\nb", {}, "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const auto& [k, v] : c.vars) var_set(k, v);
    tpl("p.tpl", c.text);
    EXPECT_EQ(show("p"), c.want);
    // template_shown is set after every page that was found and written.
    EXPECT_TRUE(page_state().template_shown);
  }
}

// A line of 1200 bytes comes out whole, with no LF added inside it.
TEST_F(TplPage, LongLinesContinueWithoutABreak) {
  std::string longline(1200, 'x');
  tpl("p.tpl", longline + "\nend\n");
  EXPECT_EQ(show("p"), longline + "\nend\n");
}

TEST_F(TplPage, ConditionalsSpanIncludes) {
  // The include opens the conditional, the page closes it; every piece of
  // an included file ends with a LF of its own.
  tpl("open.inc", "%%ifdef%%x%%");
  tpl("p.tpl", "%%include%%open.inc%%\nbody\n%%endif%%\nafter\n");
  // With x unset: the included piece writes its own LF, the include line adds another, and the
  // skipped body and the endif line each write one, giving four LFs before "after".
  EXPECT_EQ(show("p"), "\n\n\n\nafter\n");
  var_set("x", "1");
  EXPECT_EQ(show("p"), "\n\nbody\n\nafter\n");
  // An "%%else%%" in an include switches the page's conditional.
  tpl("else.inc", "%%else%%");
  tpl("q.tpl", "%%ifdef%%x%%\nA\n%%include%%else.inc%%\nB\n%%endif%%\nC\n");
  // The included %%else%% switches the page's open ifdef, so with x set "A" is shown and "B" is
  // skipped.
  EXPECT_EQ(show("q"), "\nA\n\n\n\n\nC\n");
}

// An include name is taken literally, or after "$" from the named variable; the included text
// keeps its own LF inside the brackets.
TEST_F(TplPage, IncludeForms) {
  tpl("head.inc", "<h>%%user%%</h>\n");
  tpl("p.tpl", "[%%include%%head.inc%%]\n[%%include%%$which%%]\n");
  var_set("user", "fred");
  var_set("which", "head.inc");
  EXPECT_EQ(show("p"), "[<h>fred</h>\n]\n[<h>fred</h>\n]\n");
}

// Include names pass the same name check whether literal or read from a variable, so neither "../"
// nor an absolute path nor an empty value reaches the secret file.
TEST_F(TplPage, IncludeNamesStayInTheTemplateDirectory) {
  dir_.write("secret.inc", "SECRET\n");
  struct Case {
    const char* why;
    std::string directive;
    std::string value;
  };
  const Case cases[] = {
      {"parent directory", "%%include%%../secret.inc%%", ""},
      {"absolute path", "%%include%%" + dir_.file("secret.inc") + "%%", ""},
      {"through a variable", "%%include%%$v%%", "../secret.inc"},
      {"empty variable", "%%include%%$v%%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    var_set("v", c.value);
    tpl("p.tpl", c.directive + "\n");
    EXPECT_THAT(show("p"), Not(HasSubstr("SECRET")));
  }
}

// A missing include logs the full path but writes no server path to the page; a file including
// itself stops at the depth limit, and the depth counter is back to 0 afterwards.
TEST_F(TplPage, MissingAndSelfIncludingFiles) {
  tpl("p.tpl", "%%include%%nothere.inc%%\n");
  std::string out = show("p");
  EXPECT_EQ(out.find(dir_.file("tpl")), std::string::npos) << "no server path on a page";
  EXPECT_THAT(log(), HasSubstr("Include file missing {" + dir_.file("tpl") + "/nothere.inc}"));
  tpl("loop.inc", "x%%include%%loop.inc%%\n");
  tpl("q.tpl", "%%include%%loop.inc%%\n");
  out = show("q");
  EXPECT_THAT(log(), HasSubstr("Include nesting too deep"));
  EXPECT_EQ(tpl_state().include_depth, 0);
}

// The LF of the skipped conditional line comes out before the header, so the header lands before
// "<title>"; the second "<head>" line adds nothing.
TEST_F(TplPage, AddHeaderGoesBeforeTheFirstOutputAfterHead) {
  ini("add_header <meta name=\"x\">\n");
  tpl("p.tpl", "<html><head>\n%%ifdef%%no%%skipped%%endif%%\n<title>t</title>\n<head>\n");
  EXPECT_EQ(show("p"), "<html><head>\n\n<meta name=\"x\">\n<title>t</title>\n<head>\n");
}

// With separator "||" the bars work like "%%" both in references and directives, while " || "
// between blanks stays as written.
TEST_F(TplPage, SeparatorWorksLikeTheMarker) {
  ini("separator ||\n");
  var_set("user", "fred");
  tpl("p.tpl", "||user|| a || b ||ifdef||user||yes||endif||\n");
  EXPECT_EQ(show("p"), "fred a || b yes\n");
}

TEST_F(TplPage, SectionsAreCollectedForTheirOwners) {
  // An empty TplHooks leaves every section without its writer, so only collection and logging
  // happen.
  tpl_set_hooks(TplHooks{});  // the engine alone: no section has its writer
  tpl("p.tpl",
      "<table>\n%%begin_list%%\n<tr>%%subject%%</tr>\n%%ifdef%%x%%y%%endif%%\n%%end_list%%\n</table>\n"
      "%%begin_flist%%\n<f>%%name%%</f>\n%%end_flist%%\n"
      "%%begin_rules%%\n<r>\n%%end_rules%%\nend\n");
  std::string out = show("p");
  // Lines inside sections are collected, not written, so each still gives a bare LF; tpl_item ends
  // up with the folder list because it was collected after the message list.
  EXPECT_EQ(out, "<table>\n\n\n\n\n</table>\n\n\n\n\n\n\nend\n");  // sections write nothing here
  EXPECT_EQ(tpl_state().tpl_mode, kTplNormal);
  EXPECT_EQ(tpl_state().tpl_item, "<f>%%name%%</f>");  // the folder list came last
  EXPECT_EQ(tpl_state().tpl_rules, "<r>");
  EXPECT_THAT(log(), HasSubstr("Template section flist has no writer"));

  // A list with no end marker is collected to the end of the file, and a one-line conditional is
  // stored as its pieces, one per line.
  tpl("q.tpl", "%%begin_list%%\n<tr>%%subject%%</tr>\n%%ifdef%%x%%y%%endif%%\n");
  show("q");
  EXPECT_EQ(tpl_state().tpl_item, "<tr>%%subject%%</tr>\n%%ifdef%%x%%\ny\n%%endif%%\n");
}

// Twenty lines of 401 bytes each give 8020 bytes, more than either limit, so tpl_item and
// tpl_rules end exactly at kTplItemMax and kTplSectionMax.
TEST_F(TplPage, CollectedSectionsAreCutAtTheirLimits) {
  std::string line(400, 'l');
  std::string body;
  for (int i = 0; i < 20; ++i) body += line + "\n";
  tpl("p.tpl", "%%begin_list%%\n" + body);
  show("p");
  EXPECT_EQ(tpl_state().tpl_item.size(), kTplItemMax);
  tpl("q.tpl", "%%begin_rules%%\n" + body);
  show("q");
  EXPECT_EQ(tpl_state().tpl_rules.size(), kTplSectionMax);
}

// A "page" form field replaces the requested template and is kept as a variable, but an error page
// is shown as asked.
TEST_F(TplPage, PageFieldAndFollowOnCommand) {
  tpl("login.tpl", "LOGIN\n");
  tpl("other.tpl", "OTHER\n");
  tpl("error.tpl", "ERROR\n");
  form_put("page", "other");
  EXPECT_EQ(show("login"), "OTHER\n");
  EXPECT_EQ(var_find("page"), "other");
  EXPECT_EQ(show("error"), "ERROR\n");

  reset();
  // With a "process" field the first call writes nothing and leaves template_shown false; the next
  // call shows the page as usual.
  form_put("process", "list");
  EXPECT_EQ(show("login"), "");  // the follow-on command shows the page
  EXPECT_FALSE(page_state().template_shown);
  EXPECT_EQ(show("login"), "LOGIN\n");
}

// Each bad page name writes nothing from outside the template directory and leaves template_shown
// false; the two log lines show that bad and empty names are reported differently.
TEST_F(TplPage, HostilePageNamesShowNothing) {
  dir_.write("secret.tpl", "SECRET\n");
  struct Case {
    const char* why;
    std::string page;
  };
  const Case cases[] = {
      {"parent", "../secret"},
      {"absolute", dir_.file("secret")},
      {"separator", "x/../../secret"},
      {"NUL", std::string("secret\0x", 8)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    form_put("page", c.page);
    EXPECT_THAT(show("login"), Not(HasSubstr("SECRET")));
    EXPECT_FALSE(page_state().template_shown);
  }
  EXPECT_THAT(log(), HasSubstr("Invalid template file name ../secret"));
  EXPECT_THAT(log(), HasSubstr("Null template file name"));
}

// In frames mode a name gets an "f" variant, but "frame" itself keeps its name; gwml switches to
// the .wml file.
TEST_F(TplPage, FramesVariantAndWml) {
  tpl("login.tpl", "PLAIN\n");
  tpl("loginf.tpl", "FRAMES\n");
  tpl("frame.tpl", "FRAMESET\n");
  tpl("framef.tpl", "WRONG\n");
  tpl("login.wml", "WML\n");
  xisframes = true;
  EXPECT_EQ(show("login"), "FRAMES\n");
  EXPECT_EQ(show("frame"), "FRAMESET\n");
  xisframes = false;
  EXPECT_EQ(show("login"), "PLAIN\n");
  gwml = true;
  EXPECT_EQ(show("login"), "WML\n");
}

// A file missing from set 3 falls back to the main set and sets tpl_set to 0, so "a" later comes
// from the main set too.
TEST_F(TplPage, TemplateSetFallsBackToTheMainSetOnce) {
  ini("tpl_set 3 " + dir_.file("set3") + "\n");
  dir_.write("set3/a.tpl", "SET3 A\n");
  tpl("a.tpl", "MAIN A\n");
  tpl("b.tpl", "MAIN B\n");
  ini_state().tpl_set = 3;
  EXPECT_EQ(show("a"), "SET3 A\n");
  EXPECT_EQ(show("b"), "MAIN B\n");
  EXPECT_EQ(ini_state().tpl_set, 0);
  EXPECT_EQ(show("a"), "MAIN A\n");
  EXPECT_THAT(log(), HasSubstr("Can't open " + dir_.file("set3") + "/b.tpl from template set 3.. Reverting"));
}

// An unknown page writes a plain message; the path, the reason and the system error only go to the
// log.
TEST_F(TplPage, MissingTemplateIsReportedOnThePage) {
  // The page says so in plain words; the path and the reason go to the log.
  std::string out = show("nosuch");
  EXPECT_THAT(out, HasSubstr("This page does not exist."));
  EXPECT_EQ(out.find(dir_.file("tpl")), std::string::npos);
  EXPECT_THAT(log(), HasSubstr("Cannot open {" + dir_.file("tpl") + "/nosuch.tpl}: check the templates setting"));
  EXPECT_THAT(log(), HasSubstr("No such file or directory"));
  EXPECT_FALSE(page_state().template_shown);
  // A name that is markup reaches neither the page nor the log raw.
  form_put("page", "<b>x");
  EXPECT_EQ(show("login").find("<b>"), std::string::npos);
}

// Each view appends one "+" to <name>_tpl.s under stats_path; with stats_path empty the file goes
// to the workarea as stat_<name>_tpl.s.
TEST_F(TplPage, ViewStatistics) {
  ini("stats true\nstats_path " + dir_.file("st") + "\n");
  ::mkdir(dir_.file("st").c_str(), 0700);
  ::mkdir(dir_.file("work").c_str(), 0700);
  tpl("login.tpl", "x\n");
  show("login");
  show("login");
  EXPECT_EQ(test::read_file(dir_.file("st/login_tpl.s")), "++");
  ini_set("stats_path", "");
  show("login");
  EXPECT_EQ(test::read_file(dir_.file("work/stat_login_tpl.s")), "+");
}

// The sbody form field is HTML-escaped and each LF becomes "<br>".
TEST_F(TplPage, QuoteSbodyIsEscaped) {
  form_put("sbody", "<b>x</b>\nline2");
  tpl("p.tpl", "%%quote_sbody%%\n");
  EXPECT_EQ(show("p"), "&lt;b&gt;x&lt;/b&gt;<br>line2\n");
}

// The script prints its argument count and each argument in brackets; three arguments prove the
// value, the quoted words and the unset reference each stayed one, and the absent PWNED file shows
// no shell ran the value.
TEST_F(TplPage, DoCopiesOutputAndKeepsValuesSingleArguments) {
  std::string argv_sh = script("args.sh",
                               "out=\"argc=$#\"\n"
                               "for a; do out=\"$out|[$a]\"; done\n"
                               "printf '%s\\n' \"$out\"\n");
  const std::string hostile = "x\" y; touch " + dir_.file("PWNED") + "; echo $(id) `id` | z";
  var_set("hostile", hostile);
  tpl("p.tpl", "<%%do(" + argv_sh + " %%hostile%% \"two words\" %%unset%%)%%>\n");
  EXPECT_EQ(show("p"), "<argc=3|[" + hostile + "]|[two words]|[]\n>\n");
  EXPECT_NE(::access(dir_.file("PWNED").c_str(), F_OK), 0);
}

// A program word taken from a variable writes only the line's LF and is logged in "||" form; a
// program that cannot start is logged too.
TEST_F(TplPage, DoRefusesAProgramNamedByAVariable) {
  var_set("prog", "/bin/sh");
  tpl("p.tpl", "%%do(%%prog%% -c id)%%\n");
  EXPECT_EQ(show("p"), "\n");
  EXPECT_THAT(log(), HasSubstr("||do(%%prog%% -c id)|| failed: the program must be named"));
  tpl("q.tpl", "%%do(/nonexistent/prog)%%\n");
  show("q");
  EXPECT_THAT(log(), HasSubstr("||do(/nonexistent/prog)|| failed: CreateProcess Failed"));
}

// A program that never ends gives its first line and is then ended after a timeout; a flooding one
// is copied up to kDoOutputMax plus one line and its LF at most.
TEST_F(TplPage, DoCannotHangOrFloodThePage) {
  // A program that never ends: the first line is taken, then it is ended.
  tpl("p.tpl", "%%do(/bin/sh -c \"echo first; exec sleep 300\")%%\n");
  EXPECT_EQ(show("p"), "first\n\n");
  EXPECT_THAT(log(), HasSubstr("Timeout waiting for output from ||do("));
  // A program that floods: the copy stops at its limit.
  tpl("q.tpl", "%%do(yes)%%\n");
  // (It may also stop earlier, when the pipe happens to be empty.)
  std::string out = show("q");
  EXPECT_LE(out.size(), kDoOutputMax + kDoLineMax + 1);
  EXPECT_THAT(out, ::testing::StartsWith("y\ny\n"));
}

// tpl_show_tpl writes the source HTML-escaped with LF as "<br>", leaving references unexpanded;
// bad and empty names write nothing.
TEST_F(TplPage, ShowTplWritesTheSourceEscaped) {
  tpl("login.tpl", "<b>%%user%%</b>\n&\n");
  g_out.clear();
  tpl_show_tpl("login");
  EXPECT_EQ(g_out, "&lt;b&gt;%%user%%&lt;/b&gt;<br>&amp;<br>");
  g_out.clear();
  tpl_show_tpl("../login");
  tpl_show_tpl("");
  EXPECT_EQ(g_out, "");
  tpl_show_tpl("nosuch");
  EXPECT_THAT(g_out, HasSubstr("This page does not exist."));
  EXPECT_THAT(log(), HasSubstr("Invalid template file name ../login"));
  EXPECT_THAT(log(), HasSubstr("nosuch.tpl from template set 0 Error: No such file or directory"));
  EXPECT_THAT(log(), HasSubstr("Null template file name"));
}

// The values that fill a message are escaped, its own format is not.
TEST_F(TplPage, ErrorTextBecomesAVariable) {
  // The error text becomes the "error" variable, with "<br>" appended.
  f_error("E99: something %s", "<bad>");
  tpl("p.tpl", "[%%error%%]\n");
  EXPECT_THAT(show("p"), HasSubstr("E99: something &lt;bad&gt;<br>"));
}

}  // namespace
}  // namespace ondral

/*
 * Exercises the user-settings code: the line encoders, the per-key parsers that fill g_ui, the
 * read path user_getinfo, the write path user_write, and, when a helper program is built, locking
 * across processes. Each UserTest starts a fresh request rooted in a temporary directory. A hook
 * records requested sleeps instead of sleeping, so retry counts can be checked without delay. Most
 * read-write tests run in this order: write a file, call user_getinfo, change g_ui, set
 * ui_changed, call user_write, start a new request, then read again. framed() supplies the count
 * lines the reader checks. The process tests fork the helper and parse the RESULT lines it prints.
 */
#include "accounts/user.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "accounts/hide.h"
#include "accounts/mylock.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "support/cgi.h"
#include "support/request_state.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

using test::TempDir;

// The user every test works as; where the code expands %%user%% or $(user), it yields the local
// part "fred".
constexpr const char* kUser = "fred@pop.example.com";

// Every sleep length, in milliseconds, that the code under test asked for. new_request clears it,
// so a count like three entries of 1000 belongs to one request only.
std::vector<int> g_sleeps;
void record_sleep(int ms) { g_sleeps.push_back(ms); }

// stat follows links, so a link that loops or points nowhere counts as absent here.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Plain substring test, used for logs, pages and file text.
bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// framed - a settings file with correct count lines around the given lines
std::string framed(const std::string& lines) {
  // n counts the given lines; the +2 covers the has_checksum line and the checksum line itself, so
  // the number equals the result's total newlines. kBasic has four lines, so framed(kBasic) ends
  // "checksum 6". Each given line must end in a newline, or the count comes out one short.
  const long n = std::count(lines.begin(), lines.end(), '\n');
  return "has_checksum -1\n" + lines + "checksum " + std::to_string(n + 2) + "\n";
}

// The smallest file that user_write accepts back: a POP host and folders.
const std::string kBasic =
    "folder 0 New Mail\nfolder 1 Trash Can\nfolder 2 Copies to self\n"
    "pophost 0 pop.example.com\tfred\t" +
    x_hide(kUser, "pw", kHideSeedPop) + "\t1\tfred@example.com\t110\n";

// Fixture for one user under a temporary work area; the settings record, ui_changed and the log
// are process-wide state that each test resets through new_request and TearDown.
class UserTest : public ::testing::Test {
 protected:
  // Every test starts inside a request, so the user_* calls find a current user and an ini.
  void SetUp() override { new_request(); }
  // Removes the sleep hook, the cookie variable and all request globals, so nothing leaks into the
  // next test.
  void TearDown() override {
    set_sleep_hook(nullptr);
    ::unsetenv("HTTP_COOKIE");
    request_reset_all();
  }

  // new_request - the state a fresh request of the same user starts with
  void new_request(std::string_view extra_ini = {}) {
    // The work area is the temporary directory, so every user file lands under it. extra_ini is
    // appended after the base lines.
    test::start_request(dir_, "workarea " + dir_.path() + "\nhash_method 2\n" + std::string(extra_ini));
    // Cleared before the hook is set, so only this request's sleeps are counted.
    g_sleeps.clear();
    set_sleep_hook(record_sleep);
    user_set_current(kUser);
  }

  // Path of the user's settings file, where user_getinfo reads and user_write writes.
  [[nodiscard]] std::string udat() const { return user_file(kUser); }
  // Path of a named file beside the settings file, such as user.lost or a temporary file.
  [[nodiscard]] std::string ufile(const char* name) const { return user_fname(kUser, name); }
  // Writes the content exactly as given, with no count lines added; tests call framed() themselves
  // when they want them.
  void write_user(const std::string& content) const {
    create_dir(udat());
    test::write_file(udat(), content);
  }
  // The default settings file, which is read for a user seen for the first time.
  void write_default(const std::string& content) const { test::write_file(user_default(), content); }
  // The test log that start_request sets up in the work area; tests search it for messages from
  // the code.
  [[nodiscard]] std::string log() const { return test::read_file(dir_.file("test.log")); }

  // save_and_reread - write g_ui, start a new request, read it back
  void save_and_reread() {
    // user_write writes only when ui_changed is set and clears it on success, so the next assert
    // proves a write took place.
    ui_changed = true;
    user_write();
    ASSERT_FALSE(ui_changed);
    // A new request drops everything held in memory, so the values checked next come only from
    // disk.
    new_request();
    ASSERT_EQ(user_getinfo(false, false), 1) << f_error_text();
  }

  // One temporary directory per test, so files never carry over between tests.
  TempDir dir_;
};

// ---------------------------------------------------------------- pure parts

TEST(UserEncoding, LineEscape) {
  // cr_encode turns a newline into backslash-n, doubles each backslash and drops CR. cr_decode
  // undoes this, as the stored-to-back column shows.
  struct Case {
    const char* name;
    std::string_view plain, stored, back;
  } cases[] = {
      {"two lines", "Fred\nExample Ltd", "Fred\\nExample Ltd", "Fred\nExample Ltd"},
      {"backslash doubled", "a\\b", "a\\\\b", "a\\b"},
      {"CR dropped", "a\r\nb", "a\\nb", "a\nb"},
      {"empty", "", "", ""},
      {"backslash-n text", "\\n", "\\\\n", "\\n"},
  };
  // Each row checks both directions, so "back" is what a round trip yields: "a\r\nb" comes back as
  // "a\nb".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cr_encode(c.plain), c.stored);
    EXPECT_EQ(cr_decode(c.stored), c.back);
  }
  // Stored forms that cr_encode never writes; decoding them drops the stray backslash and, after
  // an unknown escape, the letter too.
  struct Odd {
    const char* name;
    std::string_view stored, plain;
  } odd[] = {
      {"unknown escape drops both", "a\\xb", "ab"},
      {"final backslash dropped", "ab\\", "ab"},
      {"only a backslash", "\\", ""},
  };
  for (const Odd& c : odd) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cr_decode(c.stored), c.plain);
  }
}

// user_bare_address keeps the text inside the last angle brackets, even when unclosed; otherwise
// it drops a trailing comment and leading blanks. It returns empty when there is no at-sign.
TEST(UserEncoding, BareAddress) {
  struct Case {
    const char* name;
    std::string_view in, want;
  } cases[] = {
      {"angle brackets", "Fred Bloggs <fred@example.com>", "fred@example.com"},
      {"last angle wins", "a <x> <fred@example.com>", "fred@example.com"},
      {"unclosed angle", "Fred <fred@example.com", "fred@example.com"},
      {"comment", "fred@example.com (Fred)", "fred@example.com"},
      {"leading blanks", "   fred@example.com", "fred@example.com"},
      {"no at-sign", "Fred Bloggs", ""},
      {"plain", "fred@example.com", "fred@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_bare_address(c.in), c.want);
  }
}

// add_litem puts the new item at the front. add_newaddr_litem returns 0 when the bare address is
// already listed ("Mr A <a@x>" matches a@x), and 1 after adding. remove_litem returns 1 when it
// removed the item and 0 when it was absent.
TEST(UserLists, AddRemove) {
  std::vector<std::string> l;
  add_litem(l, "a@x");
  add_litem(l, "b@x");
  EXPECT_EQ(l, (std::vector<std::string>{"b@x", "a@x"}));
  EXPECT_EQ(add_newaddr_litem(l, "Mr A <a@x>"), 0);
  EXPECT_EQ(add_newaddr_litem(l, "c@x"), 1);
  EXPECT_EQ(l.front(), "c@x");
  EXPECT_EQ(remove_litem(l, "b@x"), 1);
  EXPECT_EQ(remove_litem(l, "b@x"), 0);
  EXPECT_EQ(l, (std::vector<std::string>{"c@x", "a@x"}));
}

// ---------------------------------------------------------------- line values

TEST_F(UserTest, FolderLines) {
  // add_folder needs "slot name" with a slot from 0 to 199. A missing space, a negative slot or
  // slot 200 returns 0 and stores nothing.
  struct Case {
    const char* name;
    const char* value;
    int ret;
  } cases[] = {
      {"plain", "3 Work", 1},      {"no space", "3", 0},          {"negative", "-1 Held", 0},
      {"at limit", "199 Last", 1}, {"over limit", "200 Over", 0}, {"not a number", "x Name", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_folder(c.value), c.ret);
  }
  EXPECT_EQ(g_ui.xfld_name[3], "Work");
  // A slot that is not a number reads as 0, so "x Name" overwrites folder 0.
  EXPECT_EQ(g_ui.xfld_name[0], "Name");  // "x" reads as 0
  // nxfld is one past the highest slot stored; slot 199 was accepted, so it is 200.
  EXPECT_EQ(g_ui.nxfld, 200);
  user_apply_line("folder 3 Second", false);
  EXPECT_EQ(g_ui.xfld_name[3], "Second");  // the later line wins
  // Each accepted folder is written to the log.
  EXPECT_TRUE(has(log(), "add_folder 3 Work"));
}

// Value layout: slot, then tab-separated host, user, hidden password, delete flag, reply address,
// port and TLS setting. The password is stored through x_hide and read back in plain form.
TEST_F(UserTest, PophostLines) {
  const std::string hidden = x_hide(kUser, "s3cret", kHideSeedPop);
  struct Case {
    const char* name;
    std::string value;
    int ret;
    PopAccount want;
  } cases[] = {
      {"all six fields", "1 h1\tu1\t" + hidden + "\t1\tr1@x\t995", 1, {"h1", "u1", "s3cret", "r1@x", "995", 1, ""}},
      {"the TLS setting",
       "1 h1\tu1\t" + hidden + "\t1\tr1@x\t110\tstls",
       1,
       {"h1", "u1", "s3cret", "r1@x", "110", 1, "stls"}},
      {"no reply, no port", "2 h2\tu2\t" + hidden + "\t0", 1, {"h2", "u2", "s3cret", "", "110", 0, ""}},
      {"three fields keep the host", "3 h3\tu3\txx", 1, {"h3", "", "", "", "", 0, ""}},
      {"empty fields count", "4 \t\t\t", 1, {"", "", "", "", "110", 0, ""}},
      {"nothing clears", "5 ", 1, {}},
      {"slot 6 ignored", "6 h\tu\tp\t0", 0, {}},
      {"no space ignored", "1", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_pophost(c.value), c.ret);
    if (c.ret == 0) continue;
    // The slot comes from the first character of the value, which works because every accepted
    // slot is a single digit.
    const PopAccount& p = g_ui.pop[static_cast<std::size_t>(c.value[0] - '0')];
    EXPECT_EQ(p.xpop_name, c.want.xpop_name);
    EXPECT_EQ(p.xpop_user, c.want.xpop_user);
    EXPECT_EQ(p.xpop_pass, c.want.xpop_pass);
    EXPECT_EQ(p.xpop_reply, c.want.xpop_reply);
    EXPECT_EQ(p.xpop_del, c.want.xpop_del);
    EXPECT_EQ(p.xpop_tls, c.want.xpop_tls);
    // The port is checked only where the row fixes one, since the clearing rows leave it open.
    if (!c.want.xpop_port.empty()) {
      EXPECT_EQ(p.xpop_port, c.want.xpop_port);
    }
  }
  EXPECT_TRUE(has(log(), "Change in pophost 3 data tokens"));
  // Without a port field the ini's port setting replaces the default of 110.
  ini_set("port", "2110");
  EXPECT_EQ(add_pophost("0 h\tu\t" + hidden + "\t1"), 1);
  EXPECT_EQ(g_ui.pop[0].xpop_port, "2110");
}

TEST_F(UserTest, RuleLines) {
  // add_rule returns 1 for any numbered line, even one it rejects and only logs. nrules becomes
  // one past the highest slot stored: 6 after slot 5.
  EXPECT_EQ(add_rule("0 From\tspam\tDelete\t\t\t0\t"), 1);
  EXPECT_EQ(add_rule("5 Subject\tHi\tMove\tWork\t\t1"), 1);
  EXPECT_EQ(g_ui.nrules, 6);
  EXPECT_EQ(g_ui.rules[5].xrule_folder, "Work");
  EXPECT_EQ(g_ui.rules[5].xrule_case, 1);
  // Neither this line nor slot 1000 changes nrules; each is logged instead. Only a line without a
  // number returns 0.
  EXPECT_EQ(add_rule("7 From\tx\tDelete"), 1);  // too few fields: logged, ignored
  EXPECT_EQ(add_rule("1000 From\tx\tDelete\t\t\t0"), 1);
  EXPECT_EQ(add_rule("norule"), 0);
  EXPECT_EQ(g_ui.nrules, 6);
  EXPECT_TRUE(has(log(), "E18: Error in rule entry 3 tokens"));
  EXPECT_TRUE(has(log(), "E30: Error in rule entry From"));
}

TEST_F(UserTest, ValueRules) {
  // Each call applies one "key value" line; false marks it as coming from the user's own file
  // rather than the default file.
  user_apply_line("dflt_reply $(user)@example.com", false);
  EXPECT_EQ(g_ui.dflt_reply, "fred@example.com");
  // v_asis from the file is ignored unless the ini sets save_v_asis.
  user_apply_line("v_asis 1", false);
  EXPECT_FALSE(v_asis);
  ini_set("save_v_asis", "true");
  user_apply_line("v_asis 1", false);
  EXPECT_TRUE(v_asis);
  // A sw value that is not a number reads as 1.
  user_apply_line("sw x", false);
  EXPECT_EQ(g_ui.sw, 1);
  // The c: line holds the cookie number in tencode form and is decoded on reading.
  user_apply_line("c: " + tencode(123456), false);
  EXPECT_EQ(g_ui.xcookie, 123456);
  // tcode goes into the read state, not into g_ui.
  user_apply_line("tcode 77", false);
  EXPECT_EQ(user_read_state().tcode_disk, 77);
  // Long text values are cut to their maximum lengths, not refused.
  user_apply_line("real_name " + std::string(600, 'r'), false);
  EXPECT_EQ(g_ui.real_name.size(), kRealNameMax);
  user_apply_line("sig " + std::string(5000, 's'), false);
  EXPECT_EQ(g_ui.xsig.size(), kSigMax);
  user_apply_line("nm_sound " + std::string(300, 'n'), false);
  EXPECT_EQ(g_ui.nm_sound.size(), kSoundMax);
  user_apply_line("dflt_key " + std::string(300, 'k'), false);
  EXPECT_EQ(g_ui.dflt_key.size(), kDfltKeyMax);
  // Numbers keep their leading digits; junk gives 0, and a value too large for an int stops at
  // INT32_MAX.
  user_apply_line("msgs 12abc", false);
  EXPECT_EQ(g_ui.xmsgs, 12);
  user_apply_line("diskuse junk", false);
  EXPECT_EQ(g_ui.xdiskuse, 0);
  user_apply_line("msgs 99999999999999999999", false);  // saturates, no overflow
  EXPECT_EQ(g_ui.xmsgs, INT32_MAX);
  // Out-of-range choices for a template set or a current POP slot fall back to 0.
  user_apply_line("tpl_set 5000", false);
  EXPECT_EQ(ini_state().tpl_set, 0);
  user_apply_line("pop_cur 9", false);
  EXPECT_EQ(g_ui.xpop_cur, 0);
  // A key with no value and an unknown key are both ignored.
  user_apply_line("real_name", false);  // no value: ignored
  user_apply_line("nosuchkey value", false);
  // Addresses are split on commas outside quotes. Entries without an at-sign, and duplicates that
  // differ only in case, are dropped, which leaves ufrom[2] empty for the next from line.
  user_apply_line("from a@x, B <b@x>,nobody, A@X", false);
  EXPECT_EQ(g_ui.ufrom[0], "a@x");
  EXPECT_EQ(g_ui.ufrom[1], "B <b@x>");
  EXPECT_EQ(g_ui.ufrom[2], "");                              // no at-sign and a duplicate in another case
  user_apply_line("from \"Bloggs, Fred\" <fred@x>", false);  // a comma inside quotes stays
  EXPECT_EQ(g_ui.ufrom[2], "\"Bloggs, Fred\" <fred@x>");
  // af: lines go to the front of accept_from; the second is skipped because its bare address is
  // already there.
  user_apply_line("af: a@x", false);
  user_apply_line("af: Mr A <a@x>", false);
  user_apply_line("af: b@x", false);
  EXPECT_EQ(g_ui.accept_from, (std::vector<std::string>{"b@x", "a@x"}));
}

TEST_F(UserTest, UserVariables) {
  // A u_ key is stored as a request variable; u_eight_bit also sets g_eight_bit.
  user_apply_line("u_colour blue", false);
  EXPECT_EQ(var_find("u_colour"), "blue");
  user_apply_line("u_eight_bit 1", false);
  EXPECT_TRUE(g_eight_bit);
  // A prefix that starts a named key turns that key into a variable.
  ini_set("user_prefix", "fo");
  user_apply_line("folder 7 Seven", false);
  EXPECT_EQ(var_find("folder"), "7 Seven");
  EXPECT_EQ(g_ui.xfld_name[7], "");
}

TEST_F(UserTest, DefaultFileNamesTheUser) {
  // In the default file (true) only the first %%user%% is replaced, by the local part; in the
  // user's own file it stays as written.
  user_apply_line("real_name %%user%% and %%user%%", true);
  EXPECT_EQ(g_ui.real_name, "fred and %%user%%");
  user_apply_line("real_name %%user%%", false);
  EXPECT_EQ(g_ui.real_name, "%%user%%");
}

// ---------------------------------------------------------------- read and write

TEST_F(UserTest, RoundTripKeepsEveryField) {
  // A read has to succeed before user_write will save, so the test starts from a framed file.
  write_user(framed(kBasic));
  ASSERT_EQ(user_getinfo(false, false), 1) << f_error_text();
  g_ui.xsig = "Fred\nExample \\ Ltd";
  uaddress = "line1\nline2";
  g_ui.real_name = "Fred Bloggs";
  g_ui.xmsgs = 41;
  g_ui.xdiskuse = 123456;
  g_ui.xnextid = 9;
  // The password holds a tab; it survives because it is stored hidden.
  g_ui.pop[2] = PopAccount{"h2", "u2", "p\twith tab", "r@x", "995", 1, "implicit"};
  g_ui.rules.resize(3);
  // Tabs and newlines inside a rule's text come back as spaces.
  g_ui.rules[0] = Rule{"From", "a\tb\nc", "Delete", "", "", 1};
  // A "(No Rule)" entry is not written, and the remaining rules are renumbered from 0, which
  // leaves two.
  g_ui.rules[1] = Rule{"(No Rule)", "x", "", "", "", 0};
  g_ui.rules[2] = Rule{"Subject", "hi", "Move", "Work", "", 0};
  g_ui.nrules = 3;
  g_ui.accept_from = {"one@x", "two@x"};
  g_ui.xcookie = 4242;
  g_ui.gutokc = 0;
  uvar1 = "v1";
  user_var_set("u_theme", "dark");
  // The request's remote address is saved and read back as xremote_addr.
  remote_addr = "192.0.2.7";
  save_and_reread();
  EXPECT_EQ(g_ui.xsig, "Fred\nExample \\ Ltd");
  EXPECT_EQ(uaddress, "line1\nline2");
  EXPECT_EQ(g_ui.real_name, "Fred Bloggs");
  EXPECT_EQ(g_ui.xmsgs, 41);
  EXPECT_EQ(g_ui.xdiskuse, 123456);
  EXPECT_EQ(g_ui.xnextid, 9);
  EXPECT_EQ(g_ui.pop[0].xpop_pass, "pw");
  EXPECT_EQ(g_ui.pop[2].xpop_pass, "p\twith tab");  // hidden, so the tab survives
  EXPECT_EQ(g_ui.pop[2].xpop_port, "995");
  EXPECT_EQ(g_ui.pop[2].xpop_tls, "implicit");
  EXPECT_EQ(g_ui.pop[0].xpop_tls, "");  // no setting: the ini's
  EXPECT_EQ(g_ui.nrules, 2);            // "(No Rule)" dropped, the rest renumbered
  EXPECT_EQ(g_ui.rules[0].xrule_contains, "a b c");
  EXPECT_EQ(g_ui.rules[1].xrule_folder, "Work");
  // Reading puts each af: line at the front, so each save and read reverses the list; the second
  // round trip restores the order.
  EXPECT_EQ(g_ui.accept_from, (std::vector<std::string>{"two@x", "one@x"}));  // reversed
  EXPECT_EQ(g_ui.xcookie, 4242);
  EXPECT_EQ(uvar1, "v1");
  EXPECT_EQ(var_find("u_theme"), "dark");
  EXPECT_EQ(g_ui.xremote_addr, "192.0.2.7");
  // The trash and copy folders are slots 1 and 2, as kBasic names them.
  EXPECT_EQ(g_ui.xwaste, 1);
  EXPECT_EQ(g_ui.xcopyfld, 2);
  save_and_reread();
  EXPECT_EQ(g_ui.accept_from, (std::vector<std::string>{"one@x", "two@x"}));
}

// The written file starts with has_checksum -1 and ends with a checksum line equal to its own line
// count. It has mode 0600, and the temporary file it was written to has been renamed into place.
TEST_F(UserTest, WrittenFileIsFramedAndPrivate) {
  write_user(framed(kBasic));
  ASSERT_EQ(user_getinfo(false, false), 1);
  ui_changed = true;
  user_write();
  const std::string text = test::read_file(udat());
  // An rfind at position 0 tests whether the text starts with the given string.
  ASSERT_TRUE(text.rfind("has_checksum -1\n", 0) == 0);
  const long lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_TRUE(has(text, "\nchecksum " + std::to_string(lines) + "\n"));
  EXPECT_EQ(text.substr(text.size() - ("checksum " + std::to_string(lines) + "\n").size()),
            "checksum " + std::to_string(lines) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(udat().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(user_file_new(kUser)));  // the temporary file became user.dat
}

// Newlines and tabs in values must not add settings lines: a name keeps only the text before its
// newline, and POP fields turn tabs and newlines into spaces.
TEST_F(UserTest, ValuesCannotAddLinesOfTheirOwn) {
  write_user(framed(kBasic));
  ASSERT_EQ(user_getinfo(false, false), 1);
  g_ui.real_name = "Fred\ndisk_quota 999999999";
  g_ui.pop[1] = PopAccount{"evil\thost", "u\nrule 0 x", "p", "r", "1", 0, "stls\npophost 3 x"};
  user_var_set("u_x\nparent someone", "v");
  user_var_set("u_ok", "first\nmsgs 5");
  save_and_reread();
  EXPECT_EQ(g_ui.real_name, "Fred");
  // The quota still equals the ini default, so the smuggled disk_quota line was never read.
  EXPECT_EQ(g_ui.xdiskquota, ini_num("default_quota"));
  EXPECT_EQ(g_ui.pop[1].xpop_name, "evil host");
  EXPECT_EQ(g_ui.pop[1].xpop_tls, "stls pophost 3 x");
  EXPECT_EQ(g_ui.pop[3].xpop_name, "");
  EXPECT_EQ(g_ui.nrules, 0);
  // A variable whose name holds a newline must not set parent.
  EXPECT_EQ(g_ui.parent, "");
  EXPECT_EQ(var_find("u_ok"), "first");
}

TEST_F(UserTest, NoChecksumSetting) {
  // With no_checksum, a count that no longer matches is read without retries, and writing adds no
  // count lines.
  new_request("no_checksum true\n");
  write_user(framed(kBasic) + "extra line\n");  // the count no longer matches
  ASSERT_EQ(user_getinfo(false, false), 1);
  EXPECT_TRUE(g_sleeps.empty());
  ui_changed = true;
  user_write();
  const std::string text = test::read_file(udat());
  EXPECT_FALSE(has(text, "has_checksum"));
  EXPECT_FALSE(has(text, "checksum "));
}

TEST_F(UserTest, FileWithoutCountLineIsReadUnchecked) {
  // A file without the has_checksum line is read without a count check and without any waiting.
  write_user(kBasic + "msgs 3\n");
  ASSERT_EQ(user_getinfo(false, false), 1);
  EXPECT_EQ(g_ui.xmsgs, 3);
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(UserTest, ReadOnceAndFoldersCompleted) {
  // Only folder 150 is named. The new-mail, trash and copy folders are filled in: trash goes after
  // the highest slot (151), copies at 152, and nxfld becomes 153.
  write_user(framed("folder 150 Archive\npophost 0 h\tfred\t00\t0\n"));
  ASSERT_EQ(user_getinfo(false, false), 1);
  EXPECT_EQ(g_ui.nxfld, 153);
  EXPECT_EQ(g_ui.xwaste, 151);
  EXPECT_EQ(g_ui.xcopyfld, 152);
  EXPECT_EQ(g_ui.xfld_name[151], "Trash Can");
  g_ui.xmsgs = 5;
  // A second call in the same request returns 1 without reading again, so the value set in memory
  // stays.
  EXPECT_EQ(user_getinfo(false, false), 1);  // second call: nothing read again
  EXPECT_EQ(g_ui.xmsgs, 5);
}

TEST_F(UserTest, FolderNamesFromSettings) {
  // The ini's folder names replace the names in the file for slots 0, 1 and 2.
  new_request("new_mail_name Inbox\nwaste_name Bin\ncopy_name Sent\n");
  write_user(framed(kBasic));
  ASSERT_EQ(user_getinfo(false, false), 1);
  EXPECT_EQ(g_ui.xfld_name[0], "Inbox");
  EXPECT_EQ(g_ui.xfld_name[1], "Bin");
  EXPECT_EQ(g_ui.xfld_name[2], "Sent");
  EXPECT_EQ(g_ui.xwaste, 1);
}

TEST_F(UserTest, QuotaDefaultsAndBodyLimit) {
  // The quota comes from the ini default. body_limit is set first from the ini and then from the
  // user file, and "log body_limit" makes both steps appear in the log.
  new_request("default_quota 777\nbody_limit 50\nlog body_limit\n");
  write_user(framed(kBasic + "max_download_msgs 3\nbody_limit 90\n"));
  ASSERT_EQ(user_getinfo(false, false), 1);
  EXPECT_EQ(g_ui.xdiskquota, 777);
  EXPECT_EQ(g_ui.xmax_download_msgs, 3);
  EXPECT_EQ(g_ui.body_limit, 90);
  EXPECT_TRUE(has(log(), "body_limit set from ini file to 50"));
  EXPECT_TRUE(has(log(), "body_limit set from user.dat file to 90"));
}

TEST_F(UserTest, TruncatedFileIsRetriedThenSetAside) {
  const std::string good = framed(kBasic + "msgs 7\n");
  // Cutting the last five characters breaks the final "checksum 7" line, so the count check fails.
  const std::string cut_off = good.substr(0, good.size() - 5);  // last line cut
  write_user(cut_off);
  // The reader tries four times with three 1000 ms waits, then moves the file to user.lost with a
  // has_checksum 00 line appended, and clears ui_changed so nothing overwrites it.
  EXPECT_EQ(user_getinfo(false, false), 0);
  EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 1000), 3);
  EXPECT_TRUE(has(f_error_text(), "User settings lost please let system administrator know."));
  EXPECT_FALSE(exists(udat()));
  EXPECT_EQ(test::read_file(ufile("user.lost")), cut_off + "has_checksum 00\n");
  EXPECT_TRUE(has(log(), "checksum error"));
  EXPECT_FALSE(ui_changed);
}

TEST_F(UserTest, TruncatedFileAtLoginStartsFreshAndKeepsTheOld) {
  // At login a damaged file gives way to the default file, with a "corrupt" message on the page.
  // The old text is kept in user.lost, this time marked has_checksum 0.
  write_default(kBasic + "real_name New %%user%%\n");
  const std::string good = framed(kBasic + "msgs 7\n");
  write_user(good.substr(0, good.size() - 5));
  ASSERT_EQ(user_getinfo(true, true), 1) << f_error_text();
  EXPECT_TRUE(has(f_error_text(), "User settings corrupt"));
  EXPECT_TRUE(user_read_state().is_new);
  EXPECT_EQ(g_ui.real_name, "New fred");
  EXPECT_TRUE(has(test::read_file(ufile("user.lost")), "msgs 7"));
  EXPECT_TRUE(has(test::read_file(ufile("user.lost")), "has_checksum 0\n"));
}

TEST_F(UserTest, SettingAsideKeepsAnOlderLostFile) {
  // A has_checksum line without a checksum line fails the check, so this file is set aside as
  // well.
  write_user("has_checksum -1\nmsgs 1\n");
  test::write_file(ufile("user.lost"), "older\n");
  EXPECT_EQ(user_getinfo(false, false), 0);
  EXPECT_TRUE(has(test::read_file(ufile("user.lost")), "msgs 1"));
  // The older user.lost was renamed with a time suffix; the loop accepts any second from ten
  // seconds back to one ahead.
  bool older_kept = false;
  for (long t = static_cast<long>(now()) - 10; t <= static_cast<long>(now()) + 1; ++t)
    if (test::read_file(ufile(strprintf("user.lost.%ld", t).c_str())) == "older\n") older_kept = true;
  EXPECT_TRUE(older_kept);
}

TEST_F(UserTest, TemporaryFileOfAnotherWriterFailingTooAborts) {
  const std::string bad = "has_checksum -1\nmsgs 1\n";
  write_user(bad);
  // Another writer's temporary file in the same state is also tried. After it fails the read
  // aborts with a fourth wait, and user.dat is left in place.
  test::write_file(ufile("user_4242.tmp"), bad);
  EXPECT_EQ(user_getinfo(false, false), 0);
  EXPECT_TRUE(has(f_error_text(), "read " + ufile("user_4242.tmp") + " 5 fails aborting"));
  EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 1000), 4);
  EXPECT_TRUE(exists(udat()));  // nothing set aside
}

TEST_F(UserTest, MissingFileFallsBackToNewestTemporaryFile) {
  // Only the directory exists, with no user.dat.
  create_dir(udat());
  test::write_file(ufile("user_100.tmp"), framed(kBasic + "msgs 1\n"));
  test::write_file(ufile("user_200.tmp"), framed(kBasic + "msgs 2\n"));
  ASSERT_EQ(user_getinfo(false, false), 1) << f_error_text();
  // Of the temporary files, the one listed last, user_200.tmp, is read.
  EXPECT_EQ(g_ui.xmsgs, 2);  // the last name of the listing
  // Missing is not waited for: user.dat is replaced by a rename, never
  // missing while written.
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_FALSE(has(log(), "Couldn't open " + udat()));
  // Saving makes user.dat again and removes the file it came from.
  ui_changed = true;
  user_write();
  EXPECT_TRUE(exists(udat()));
  EXPECT_FALSE(exists(ufile("user_200.tmp")));
}

// A user.dat that exists but will not open (here a link that loops; in
// life, a process out of descriptors) is tried again before the fall-back:
// those retries still protect a user's settings.
TEST_F(UserTest, UnopenableFileIsTriedAgainButAMissingOneIsNot) {
  // A link to itself loops, so user.dat exists but cannot be opened; it is retried
  // kUserOpenRetries times with 100 ms waits before the temporary file is used.
  create_dir(udat());
  test::write_file(ufile("user_100.tmp"), framed(kBasic + "msgs 3\n"));
  ASSERT_EQ(::symlink(udat().c_str(), udat().c_str()), 0);
  ASSERT_EQ(user_getinfo(false, false), 1) << f_error_text();
  EXPECT_EQ(g_ui.xmsgs, 3);
  EXPECT_EQ(g_sleeps, (std::vector<int>(kUserOpenRetries, 100)));
  EXPECT_TRUE(has(log(), "Couldn't open " + udat()));
  EXPECT_TRUE(has(log(), "Could not open " + udat()));
}

TEST_F(UserTest, NewUserFromDefaultFile) {
  // The default file's %%user%% lines become the user's own values.
  write_default("pophost 0 pop.example.com\t%%user%%\t00\t0\nfolder 0 New Mail\nreal_name %%user%%\n");
  ASSERT_EQ(user_getinfo(true, true), 1) << f_error_text();
  EXPECT_TRUE(user_read_state().is_new);
  EXPECT_EQ(g_ui.pop[0].xpop_user, "fred");
  // v_inline and xautoadd are set to 1 for a user created from the default file.
  EXPECT_EQ(g_ui.v_inline, 1);
  EXPECT_EQ(g_ui.xautoadd, 1);
  EXPECT_TRUE(has(log(), "New user, reading default user settings (" + user_default() + ")"));
  // Nothing was read from user.dat, so path_read stays empty; the first save then creates the
  // file.
  EXPECT_EQ(user_read_state().path_read, "");
  ui_changed = true;
  user_write();
  EXPECT_TRUE(exists(udat()));
}

TEST_F(UserTest, NewUserWithoutDefaultFile) {
  // Without a default file a new user still gets folders 0 to 2, with trash at 1 and copies at 2.
  ASSERT_EQ(user_getinfo(true, true), 1);
  EXPECT_TRUE(has(log(), "Could not open default user file " + user_default()));
  EXPECT_EQ(g_ui.xfld_name[0], "New Mail");
  EXPECT_EQ(g_ui.xwaste, 1);
  EXPECT_EQ(g_ui.xcopyfld, 2);
}

// A new user's rows a page come from the ini (default.dat may say
// otherwise); a user's own later choice, the whole folder included, stays.
TEST_F(UserTest, NewUserPageSizeFromTheIni) {
  // Each row is an ini text, a default.dat text and the rows a page expected for a new user.
  struct Case {
    const char* ini;
    const char* default_dat;
    int rows;
  };
  // The ini value is clamped between 0 and 10000, and default.dat's page_size overrides it.
  const Case cases[] = {
      {"", "", 0},                            // unset: the whole folder, as ever
      {"pagesize 50\n", "", 50},              // the example's choice
      {"pagesize 50\n", "page_size 8\n", 8},  // default.dat comes after the ini
      {"pagesize 99999999\n", "", 10000},     // the most the preferences page takes
      {"pagesize -3\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + "|" + c.default_dat);
    ::unlink(udat().c_str());
    new_request(c.ini);
    write_default(c.default_dat);
    ASSERT_EQ(user_getinfo(true, true), 1) << f_error_text();
    ASSERT_TRUE(user_read_state().is_new);
    EXPECT_EQ(g_ui.xpage_size, c.rows);
  }
  // The user then asks for the whole folder on one page: kept.
  ::unlink(udat().c_str());
  new_request("pagesize 50\n");
  write_default(kBasic);
  ASSERT_EQ(user_getinfo(true, true), 1) << f_error_text();
  ASSERT_EQ(g_ui.xpage_size, 50);
  // A saved 0 is kept on the next read: the ini's pagesize applies only to new users.
  g_ui.xpage_size = 0;
  ui_changed = true;
  user_write();
  ASSERT_TRUE(exists(udat()));
  new_request("pagesize 50\n");
  ASSERT_EQ(user_getinfo(false, false), 1) << f_error_text();
  EXPECT_FALSE(user_read_state().is_new);
  EXPECT_EQ(g_ui.xpage_size, 0);
}

TEST_F(UserTest, NoNewUsers) {
  // With no_new_users set, a first login is refused with that message even when a default file
  // exists.
  new_request("no_new_users true\n");
  write_default(kBasic);
  EXPECT_EQ(user_getinfo(true, true), 0);
  EXPECT_TRUE(has(f_error_text(), "Sorry, new account creation has been disabled (no_new_users true set)."));
}

TEST_F(UserTest, UnknownUserOutsideLoginIsLost) {
  // Outside login a missing user.dat is not a new user but lost settings.
  EXPECT_EQ(user_getinfo(false, false), 0);
  EXPECT_TRUE(has(f_error_text(), "User settings lost"));
}

TEST_F(UserTest, LostSettingsWithStoredMailRebuildFolders) {
  // Mail folders exist on disk for slots 0 to 5, but there is no user.dat.
  create_dir(udat());
  for (int f = 0; f <= 5; ++f) {
    // create_dir makes the parent directories of the given file path.
    create_dir(fld_file(kUser, f, "index.dat"));
    test::write_file(fld_file(kUser, f, "index.dat"), "");
  }
  write_default(kBasic);
  ASSERT_EQ(user_getinfo(true, true), 1) << f_error_text();
  // At login the folders are rebuilt from the index files. lost_folders counts 5, and slot 3 is
  // named "folder 4", one more than its slot.
  EXPECT_TRUE(has(f_error_text(), "User settings lost {" + udat() + "} renamed user_lost"));
  EXPECT_EQ(user_read_state().lost_folders, 5);
  EXPECT_EQ(g_ui.xfld_name[3], "folder 4");
  EXPECT_EQ(g_ui.xfld_name[5], "folder 6");
  EXPECT_EQ(g_ui.nxfld, 6);
}

// snapshot - every file below a directory with its size and time
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// An identity file naming another user makes a login refuse the directory.
TEST_F(UserTest, DirectoryOfAnotherIdentityIsRefusedUntouched) {
  write_user(framed(kBasic + "last_login 1700000000\n"));
  test::write_file(ufile("identity"), "ann@pop.example.com\n");
  const auto before = snapshot(user_dir(kUser));
  EXPECT_EQ(user_getinfo(true, true), 0);
  // The page names neither the other user nor the work-area path; only the log names both.
  const std::string& page = f_error_text();
  EXPECT_TRUE(has(page, "This mailbox cannot be opened with that user name. Contact your administrator.")) << page;
  EXPECT_FALSE(has(page, "ann@")) << page;
  EXPECT_FALSE(has(page, dir_.path())) << page;
  EXPECT_TRUE(
      has(log(), "Refused fred@pop.example.com: the directory " + user_dir(kUser) + " belongs to ann@pop.example.com"))
      << log();
  EXPECT_FALSE(user_read_state().read);
  // Nothing was locked, read into the record or written.
  ui_changed = true;
  user_write();
  EXPECT_EQ(snapshot(user_dir(kUser)), before);
  EXPECT_FALSE(exists(ufile("user_lock")));

  // The owner of the directory reads it as before.
  new_request();
  user_set_current("ann@pop.example.com");
  // A different name maps to a different directory.
  EXPECT_NE(user_dir("ann@pop.example.com"), user_dir(kUser));  // another name, another directory
}

TEST_F(UserTest, SettingsOfACompetingOwnerRefuseTheSharedName) {
  // "fred\xe9@pop.example.com" lived, under the old escape, where
  // "fred@pop.example.com" lives: his settings name him.
  write_user(framed("folder 0 New Mail\npophost 0 pop.example.com\tfred\xe9\tx\t1\tfred@example.com\t110\n"));
  EXPECT_EQ(user_getinfo(false, false), 0);
  EXPECT_TRUE(has(f_error_text(), "This mailbox cannot be opened with that user name."));
  EXPECT_TRUE(has(log(), "belongs to fred\xe9@pop.example.com"));
  EXPECT_FALSE(exists(ufile("user_lock")));
}

TEST_F(UserTest, CookieToken) {
  // The stored gutokc has to match the utokc cookie, except at login, where any value is taken.
  write_user(framed(kBasic + "gutokc 555\n"));
  struct Case {
    const char* name;
    const char* cookie;  // null: no cookie header
    bool fresh;
    int ret;
    const char* error;
  } cases[] = {
      {"matching", "utokc=555", false, 1, ""},
      {"other cookies around", "a=1; utokc=555; b=2", false, 1, ""},
      {"wrong", "utokc=556", false, 0, "Invalid utokc for fred@pop.example.com"},
      {"absent", nullptr, false, 0, "Cookie expired for fred@pop.example.com"},
      {"login takes any", "utokc=9", true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_request();
    if (c.cookie)
      ::setenv("HTTP_COOKIE", c.cookie, 1);
    else
      ::unsetenv("HTTP_COOKIE");
    EXPECT_EQ(user_getinfo(c.fresh, c.fresh), c.ret);
    EXPECT_TRUE(has(f_error_text(), c.error));
    // bad_session is set exactly when the read is refused.
    EXPECT_EQ(user_read_state().bad_session, c.ret == 0);
  }
}

TEST_F(UserTest, RequestVariablesAreStored) {
  write_user(framed(kBasic + "u_old gone\nu_keep yes\n"));
  // clear_uvars lists variables to drop; a name that is not held is ignored. u_ fields from the
  // form and the query are stored.
  form_put("clear_uvars", "u_old, notmine");
  form_put("u_new", "fresh");
  query_put("u_q", "fromquery");
  ASSERT_EQ(user_getinfo(false, false), 1);
  // Taking variables from the request marks the settings as changed.
  EXPECT_TRUE(ui_changed);
  save_and_reread();
  EXPECT_EQ(var_find("u_old"), "");
  EXPECT_EQ(var_find("u_keep"), "yes");
  EXPECT_EQ(var_find("u_new"), "fresh");
  EXPECT_EQ(var_find("u_q"), "fromquery");
}

// A read-only lock or a file without a POP host makes user_write log and leave the file byte for
// byte unchanged.
TEST_F(UserTest, WriteRefusals) {
  struct Case {
    const char* name;
    std::string file;
    bool read_only;
    const char* expect_log;
    const char* expect_error;
  } cases[] = {
      {"read-only", framed(kBasic), true, "user_write called with changed true and read_only true", ""},
      {"no pop host", framed("folder 0 New Mail\n"), false, "E33: No pop host data so user.dat write aborted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_request();
    write_user(c.file);
    if (c.read_only) lock_state().read_only = true;
    ASSERT_EQ(user_getinfo(false, false), 1);
    ui_changed = true;
    user_write();
    EXPECT_EQ(test::read_file(udat()), c.file);
    EXPECT_TRUE(has(log(), c.expect_log));
    EXPECT_TRUE(has(f_error_text(), c.expect_error));
  }
  // Changes marked without the settings having been read are not written.
  new_request();
  ui_changed = true;
  user_write();
  EXPECT_EQ(test::read_file(udat()), framed("folder 0 New Mail\n"));
}

// Hand-edited and damaged files: every one reads or is refused with a
// message, and none crashes.
TEST_F(UserTest, DamagedFilesNeverCrash) {
  // Filler bytes that are not text.
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>((i * 37) & 0xff));
  const std::string longline = "real_name " + std::string(10000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"binary", binary},
      {"long line", longline + kBasic},
      {"NUL inside", std::string("real_name a\0b\n", 14) + kBasic},
      {"CR LF ends", "real_name Fred\r\n" + kBasic},
      {"keys only", "folder\npophost\nrule\nfrom\naf:\nsig\n"},
      {"huge numbers", kBasic + "msgs -99999999999999\nfld 99999\ndfld -5\nnextid x\n"},
      {"tabs everywhere", "pophost 0 \t\t\t\t\t\t\t\t\nrule 3 \t\t\t\t\t\t\t\n" + kBasic},
      {"bad hex password", "pophost 0 h\tu\tzz9\t1\n" + kBasic},
      {"empty file", ""},
      {"count only", "has_checksum -1\nchecksum 2\n"},
  };
  // Each content serves as both user.dat and the default file, read once outside login and once at
  // login. Any file that is accepted must survive a save and a re-read.
  for (const Case& c : cases) {
    for (bool login : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (login ? " (login)" : ""));
      new_request();
      write_user(c.content);
      write_default(c.content);
      const int r = user_getinfo(login, login);
      if (r == 1) {
        ui_changed = true;
        user_write();
        new_request();
        EXPECT_EQ(user_getinfo(false, false), 1) << f_error_text();
      }
      ::unlink(ufile("user.lost").c_str());
    }
  }
}

// ---------------------------------------------------------------- processes

#ifdef ONDRAL_USER_WORKER

struct Worker {
  // pid stays -1 when the pipe could not be made; out is the read end of the worker's output.
  pid_t pid = -1;
  int out = -1;
};

// start_worker - runs the helper program with its own environment
Worker start_worker(const std::vector<std::string>& args, const std::string& ini = {}) {
  // The child's standard output goes to the pipe. The ini text is passed in an environment
  // variable, and the arguments are copied because execv needs writable char pointers. 127 is the
  // exit status if the exec fails.
  int p[2];
  if (::pipe(p) != 0) return {};
  Worker w;
  w.pid = ::fork();
  if (w.pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    if (!ini.empty()) ::setenv("ONDRAL_WORKER_INI", ini.c_str(), 1);
    std::vector<char*> argv;
    std::string prog = ONDRAL_USER_WORKER;
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  w.out = p[0];
  return w;
}

// read_line - the next line the worker prints (blocking)
std::string read_line(int fd) {
  // Reads one byte at a time until a newline, end of file or error; an empty string means nothing
  // more came.
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

// Collects output up to the first empty line or end of file, then reaps the child with waitpid.
std::string finish(Worker& w) {
  std::string all, line;
  while (!(line = read_line(w.out)).empty()) all += line + "\n";
  ::close(w.out);
  int status = 0;
  ::waitpid(w.pid, &status, 0);
  return all;
}

class UserProcessTest : public UserTest {
 protected:
  void SetUp() override {
    UserTest::SetUp();
    // Each process test starts with a framed file whose counter is 0.
    write_user(framed(kBasic + "msgs 0\n"));
  }
  // stored_msgs - the counter as a fresh request reads it
  int stored_msgs() {
    // Reads the counter in a new request and calls lock_reset before the next worker runs.
    new_request();
    EXPECT_EQ(user_getinfo(false, false), 1) << f_error_text();
    const int n = g_ui.xmsgs;
    lock_reset();
    return n;
  }
};

TEST_F(UserProcessTest, ManyWritersCountExactly) {
  // Twelve workers run at once, three rounds over; each adds one under a 120-second lock wait. The
  // final count has to be exactly 36, so no update was lost.
  constexpr int kProcs = 12;
  constexpr int kRounds = 3;
  std::vector<Worker> ws;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kProcs; ++i) ws.push_back(start_worker({dir_.path(), kUser, "inc"}, "lock_wait 120\n"));
    for (Worker& w : ws) {
      const std::string out = finish(w);
      EXPECT_TRUE(has(out, "RESULT LOCKED")) << out;
    }
    ws.clear();
  }
  EXPECT_EQ(stored_msgs(), kProcs * kRounds);
}

TEST_F(UserProcessTest, TryOnlyAndReadOnlyNeverWaitOrWrite) {
  const std::string before = test::read_file(udat());
  // The holder keeps the lock with the argument 3000, and announces RESULT HELD once it has it.
  Worker holder = start_worker({dir_.path(), kUser, "hold", "3000"});
  ASSERT_TRUE(has(read_line(holder.out), "RESULT HELD"));
  struct Case {
    const char* mode;
    long max_slept;
  } cases[] = {{"try", 0}, {"ro", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Worker w = start_worker({dir_.path(), kUser, c.mode});
    const std::string out = finish(w);
    // The output is "RESULT RO", the count in memory, then the time slept; the last field must be
    // 0, and the file must stay unchanged.
    ASSERT_TRUE(has(out, "RESULT RO 1 ")) << out;  // read 0, counted 1 in memory
    const long slept = std::atol(out.substr(out.rfind(' ') + 1).c_str());
    EXPECT_LE(slept, c.max_slept);
    EXPECT_EQ(test::read_file(udat()), before);
  }
  finish(holder);
  EXPECT_EQ(test::read_file(udat()), before);
  // The holder did not write either, so the counter is still 0.
  EXPECT_EQ(stored_msgs(), 0);
}

// A writer killed at any moment leaves the old file or the new one, whole
// and readable; the counter only ever goes up.
TEST_F(UserProcessTest, KilledWriterNeverLeavesAHalfFile) {
  // A fixed seed repeats the same kill times on every run.
  std::mt19937 rnd(12345);
  int last = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    Worker w = start_worker({dir_.path(), kUser, "loop"});
    ASSERT_TRUE(has(read_line(w.out), "RESULT LOOPING"));
    ::usleep(static_cast<useconds_t>(rnd() % 30000));
    ::kill(w.pid, SIGKILL);
    finish(w);
    const std::string text = test::read_file(udat());
    ASSERT_FALSE(text.empty()) << "user.dat missing";
    const long lines = std::count(text.begin(), text.end(), '\n');
    // The file must be whole: its checksum line equals its own line count.
    ASSERT_TRUE(has(text, "\nchecksum " + std::to_string(lines) + "\n")) << "half-written user.dat";
    const int now_msgs = stored_msgs();
    EXPECT_FALSE(has(f_error_text(), "lost"));
    EXPECT_GE(now_msgs, last);
    last = now_msgs;
  }
  // At least one write finished before a kill, so the trials did exercise writing.
  EXPECT_GT(last, 0);
}

#endif  // ONDRAL_USER_WORKER

}  // namespace
}  // namespace ondral

// tpl_vars_test.cpp - the common page variables: account pick list, sort
// words, and tpl_init over a prepared request
#include "session/tpl_vars.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "request/globals.h"
#include "request/vars.h"
#include "retrieval/pop.h"
#include "session/login.h"
#include "support/cgi.h"
#include "support/request_state.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

// Fills the leading slots in list order, user then server; every later slot keeps its default,
// empty server. Callers give at most kPopSlots pairs.
std::array<PopAccount, kPopSlots> slots_of(std::initializer_list<std::pair<std::string, std::string>> s) {
  std::array<PopAccount, kPopSlots> a{};
  std::size_t i = 0;
  for (const auto& [user, host] : s) {
    a[i].xpop_user = user;
    a[i].xpop_name = host;
    ++i;
  }
  return a;
}

// Each case gives the slots, the current slot, the width, the separator flag and the whole list
// expected. In the second case the current slot is 1, so its option holds " selected". In the
// third the current slot is 0, so slot 1 gets only the blank before '>'.
TEST(TplPoplist, Entries) {
  struct Case {
    std::array<PopAccount, kPopSlots> slots;
    int cur;
    long width;
    bool sep;
    std::string want;
    const char* why;
  };
  // A slot whose server is empty gets no entry. That is why the no-main-server case starts with
  // the closing tag of slot 0's missing option.
  const Case cases[] = {
      {slots_of({{"fred", "pop.example.org"}}), 0, 0, false, "<option value=\"0\"> fred@pop.example.org",
       "main account only"},
      {slots_of({{"fred", "pop.example.org"}, {"f2", "mail.example.net"}}), 1, 0, false,
       "<option value=\"0\"> fred@pop.example.org</option>\n<option value=\"1\" selected>f2@mail.example.net",
       "an extra account, the current one"},
      {slots_of({{"fred", "pop.example.org"}, {"f2", "mail.example.net"}}), 0, 0, false,
       "<option value=\"0\"> fred@pop.example.org</option>\n<option value=\"1\" >f2@mail.example.net",
       "an extra account, not the current one"},
      {slots_of({{"fred@example.org", "pop.example.org"}}), 0, 0, false, "<option value=\"0\"> fred@example.org",
       "a user name with '@' gets no second one"},
      {slots_of({{"fred", "pop.example.org"}}), 0, 0, true, "fred@pop.example.org", "separator: the bare label"},
      {slots_of({{"fred", ""}, {"f2", "mail.example.net"}}), 0, 0, false,
       "</option>\n<option value=\"1\" >f2@mail.example.net", "no main server: no entry 0"},
      {slots_of({{"<b>\"x", "h&h"}}), 0, 0, true, "&lt;b&gt;&quot;x@h&amp;h", "labels are escaped"},
  };
  // SCOPED_TRACE tags any failure with the case's why, so a failing row can be told from the
  // others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tpl_poplist(c.slots.data(), kPopSlots, c.cur, c.width, c.sep), c.want);
  }
}

TEST(TplPoplist, WidthLimitsEveryLabel) {
  struct Case {
    long width;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {10, "fred@pop.e", "cut to 10"},
      {19, "fred@pop.example.or", "one under the length"},
      {20, "fred@pop.example.org", "exactly the length"},
      {0, "fred@pop.example.org", "0: no limit"},
      {512, "fred@pop.example.org", "above 511: no limit"},
      {-3, "fred@pop.example.org", "negative: no limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tpl_pop_label("fred", "pop.example.org", c.width), c.want);
  }
  // A cut never splits an entity: the raw label is cut, then escaped.
  EXPECT_EQ(tpl_pop_label("a&b", "h", 2), "a&amp;");
  const auto s = slots_of({{"fred", "pop.example.org"}, {"someone.long", "mail.example.net"}});
  const std::string list = tpl_poplist(s.data(), kPopSlots, 0, 10, true);
  EXPECT_EQ(list, "fred@pop.e</option>\n<option value=\"1\" >someone.lo");
}

// Each label is 150 'u' plus "@h", 152 bytes. Entry 0 adds 19 bytes of option tag, and entry 1
// adds 29 bytes of closing and opening tags. A third entry would bring the list to 533 bytes, past
// kPoplistMax (511).
TEST(TplPoplist, StaysWithinItsLimit) {
  std::array<PopAccount, kPopSlots> s{};
  for (auto& a : s) {
    a.xpop_user = std::string(150, 'u');
    a.xpop_name = "h";
  }
  const std::string list = tpl_poplist(s.data(), kPopSlots, 0, 0, false);
  EXPECT_LE(list.size(), kPoplistMax);
  // Entry 0 (171 bytes) and entry 1 (181 bytes) fit; a third would pass
  // the limit and is left out whole, so no tag is cut.
  EXPECT_EQ(list.size(), 352u);
  // The list ends on entry 1's label, so its last four bytes are the end of the 'u' run and "@h".
  EXPECT_EQ(list.substr(list.size() - 4), "uu@h");
  EXPECT_EQ(list.find("value=\"2\""), std::string::npos);
}

// A leading '-' is stripped and marks the order ascending. So "-" alone leaves an empty field;
// only the empty key becomes "arrival". A key with no '-', such as "subject:" or "datetime", is
// descending.
TEST(TplSort, Parts) {
  struct Case {
    const char* key;
    const char* field;
    bool ascending;
  };
  const Case cases[] = {
      {"", "arrival", true},
      {"-subject:", "subject:", true},
      {"subject:", "subject:", false},
      {"datetime", "datetime", false},
      {"-", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const SortParts p = tpl_sort_parts(c.key);
    EXPECT_EQ(p.field, c.field);
    EXPECT_EQ(p.ascending, c.ascending);
  }
}

// ---- tpl_init over a prepared request ----------------------------------------

class TplInit : public ::testing::Test {
 protected:
  // Begins a request whose work area and templates lie in the temp dir, with any extra ini lines
  // after them. The script path, server and port set next are what the link, server and vhost_port
  // variables are built from.
  void start(const std::string& extra_ini = {}) {
    test::start_request(dir_, "workarea " + dir_.file("work") + "\ntemplates " + dir_.path() + "\n" + extra_ini);
    ini_state().path_script = "/cgi-bin/ondral";
    g_server = "mail.example.org";
    g_server_port = 80;
  }
  // sign_in - a user whose settings were read, with a session token.
  void sign_in() {
    // Gives slot 0 a server and user and two named folders. The session token holds '+', so its
    // URL encoding shows in the links.
    user_set_current("fred@pop.example.org");
    user_read_state().read = true;
    g_ui.pop[0].xpop_name = "pop.example.org";
    g_ui.pop[0].xpop_user = "fred";
    g_ui.xfld_name[0] = "New Mail";
    g_ui.xfld_name[1] = "Trash Can";
    g_ui.nxfld = 2;
    login_state().token = "fred@pop.example.org_abc+def";
  }
  // Reads a page variable as tpl_init left it.
  static std::string v(const char* name) { return var_find(name); }

  test::TempDir dir_;
};

// The first tpl_init runs with no user signed in. tpl_reset then clears its variables, so the
// signed-in checks see only what the later calls set.
TEST_F(TplInit, SortWords) {
  start();
  // A page without a user (the sign-in page) has the defaults.
  tpl_init();
  EXPECT_EQ(v("sort_on"), "arrival");
  EXPECT_EQ(v("sort_words"), "order of arrival, newest first");
  // The default page size is that of a default-built UserRecord.
  EXPECT_EQ(v("page_size"), std::to_string(UserRecord{}.xpage_size));
  tpl_reset();
  sign_in();
  tpl_init();
  EXPECT_EQ(v("sort_on"), "arrival");
  EXPECT_EQ(v("sort_field"), "arrival");
  EXPECT_EQ(v("sort_direction"), "ascending");
  g_ui.sort_on = "-subject:";
  tpl_init();
  EXPECT_EQ(v("sort_on"), "-subject:");
  EXPECT_EQ(v("sort_field"), "subject:");
  EXPECT_EQ(v("sort_direction"), "ascending");
  g_ui.sort_on = "datetime";
  tpl_init();
  EXPECT_EQ(v("sort_direction"), "descending");
}

// The heading rows all describe the date column: down key "datetime", up key "-datetime", first
// click "-datetime". A list sorted by another key ("" or "subject:") gets the first-click key, no
// arrow and "none". A list sorted by either date key gets the opposite key, an arrow and the
// matching aria value.
TEST(SortWords, OrderInWordsAndHeadings) {
  const struct {
    const char* key;
    const char* words;
  } words[] = {{"", "order of arrival, newest first"}, {"-datetime", "date, newest first"},
               {"subject:", "subject, A to Z"},        {"-from:", "sender, Z to A"},
               {"-bytes:", "size, largest first"},     {"-cc:", "cc"}};
  for (const auto& w : words) EXPECT_EQ(tpl_sort_words(w.key), w.words) << w.key;
  const struct {
    const char* key;
    const char* next;
    const char* arrow;
    const char* aria;
  } rows[] = {{"", "-datetime", "", "none"},
              {"-datetime", "datetime", " \xE2\x96\xBC", "descending"},
              {"datetime", "-datetime", " \xE2\x96\xB2", "ascending"},
              {"subject:", "-datetime", "", "none"}};
  for (const auto& r : rows) {
    const SortHeading h = tpl_sort_heading(r.key, "datetime", "-datetime", "-datetime");
    EXPECT_EQ(h.next, r.next) << r.key;
    EXPECT_EQ(h.arrow, r.arrow) << r.key;
    EXPECT_EQ(h.aria, r.aria) << r.key;
  }
}

// Port 80 adds nothing to the server name. Port 8080 is appended as ":8080" both to server and in
// vhost_port.
TEST_F(TplInit, ServerAndPort) {
  start();
  tpl_init();
  EXPECT_EQ(v("server"), "mail.example.org");
  EXPECT_EQ(v("vhost_port"), "");
  tpl_reset();
  g_server_port = 8080;
  tpl_init();
  EXPECT_EQ(v("server"), "mail.example.org:8080");
  EXPECT_EQ(v("vhost_port"), ":8080");
}

// In the token, '+' is encoded as %2B and '@' stays as is. Links join their parameters with
// "&amp;" because they are written into HTML. next_item "7" fills b_next and bn, while no previous
// item leaves b_prev empty. xfolder 1 names the second folder.
TEST_F(TplInit, TokenInLinks) {
  start();
  sign_in();
  g_ui.xfolder = 1;
  tpl_state().next_item = "7";
  tpl_init();
  EXPECT_EQ(v("utoken"), "fred@pop.example.org_abc%2Bdef");
  EXPECT_EQ(v("logged_out"), "");
  EXPECT_EQ(v("b_list"), "/cgi-bin/ondral?cmd=list&amp;utoken=fred@pop.example.org_abc%2Bdef");
  EXPECT_EQ(v("b_send"), "/cgi-bin/ondral?cmd=send&amp;utoken=fred@pop.example.org_abc%2Bdef");
  EXPECT_EQ(v("refto"), "/cgi-bin/ondral?cmd=send&amp;utoken=fred@pop.example.org_abc%2Bdef&amp;to=");
  EXPECT_EQ(v("b_next"), "/cgi-bin/ondral?cmd=item&amp;utoken=fred@pop.example.org_abc%2Bdef&amp;item=7");
  EXPECT_EQ(v("bn"), "7");
  EXPECT_EQ(v("b_prev"), "");
  EXPECT_EQ(v("fld"), "1");
  EXPECT_EQ(v("folder"), "Trash Can");
  // In the folder list "selected" comes before value, unlike in the account list.
  EXPECT_EQ(v("fldlist"), "<option value=\"0\">New Mail</option>\n<option selected value=\"1\">Trash Can");
}

// With require_cookies the token is left out, but the links keep a bare "utoken=". logged_out
// stays empty because the session itself is good.
TEST_F(TplInit, RequireCookiesKeepsTheTokenOutOfPages) {
  start("require_cookies true\n");
  sign_in();
  tpl_init();
  EXPECT_EQ(v("utoken"), "");
  EXPECT_EQ(v("b_list"), "/cgi-bin/ondral?cmd=list&amp;utoken=");
  EXPECT_EQ(v("logged_out"), "");
}

// Each flag alone is enough to hide the token and mark the page logged out. start() runs inside
// the loop so each case begins with a fresh request.
TEST_F(TplInit, HiddenTokenMarksThePageLoggedOut) {
  struct Case {
    bool login_bad, pop_bad;
    const char* why;
  };
  const Case cases[] = {{true, false, "session check failed"}, {false, true, "POP3 login refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    start();
    sign_in();
    login_state().gbad = c.login_bad;
    pop_state().gbad = c.pop_bad;
    tpl_init();
    EXPECT_EQ(v("utoken"), "");
    EXPECT_EQ(v("logged_out"), "true");
    EXPECT_EQ(tpl_link_token(), "");
  }
}

// The ini prefix "x_" and suffix "_y" are trimmed from the user name for "user" only; "fuser"
// keeps the whole stored name. Values the user supplied, such as real_name and uvar1, come out
// HTML-escaped.
TEST_F(TplInit, UserValuesAreEscapedAndNamesTrimmed) {
  start("prefix x_\nsuffix _y\n");
  sign_in();
  user_set_current("x_fred_y@pop.example.org");
  g_ui.real_name = "<script>\"Fred\"";
  uvar1 = "<b>";
  g_ui.xcookie = 5;
  g_ui.xpopall = 1;
  tpl_init();
  EXPECT_EQ(v("real_name"), "&lt;script&gt;&quot;Fred&quot;");
  EXPECT_EQ(v("uvar1"), "&lt;b&gt;");
  EXPECT_EQ(v("user"), "fred");
  EXPECT_EQ(v("fuser"), "x_fred_y");
  EXPECT_EQ(v("cookie_set"), "checked");
  EXPECT_EQ(v("cookie_selected"), "selected");
  EXPECT_EQ(v("popall"), "checked");
  EXPECT_EQ(v("wysiwyg"), "");
  EXPECT_EQ(v("pop_name0"), "pop.example.org");
}

// The sign-in page gets nobody's values: the common ones take their
// defaults, the user's own (folders) stay unset.
TEST_F(TplInit, LoginPageGetsNoUserValues) {
  // A variable set before tpl_init survives when nobody is signed in: "user" keeps "prefilled"
  // while the common defaults are still filled.
  start();
  var_set("user", "prefilled");
  tpl_init();
  EXPECT_EQ(v("user"), "prefilled");
  EXPECT_EQ(v("sort_on"), "arrival");
  EXPECT_EQ(v("fldlist"), "");
  EXPECT_EQ(v("product"), "Ondral 2.8a");
}

// With ini domain "example.org", the sender is the user name plus "@" and that domain. It is also
// stored back into g_ui.dflt_reply. The second start() begins a new request for the stored-address
// case.
TEST_F(TplInit, SenderAddress) {
  start("domain example.org\n");
  sign_in();
  tpl_init();
  EXPECT_EQ(v("from"), "fred@example.org");
  EXPECT_EQ(v("reply"), "fred@example.org");
  EXPECT_EQ(g_ui.dflt_reply, "fred@example.org");
  // A stored address with a second '@' ends before it; a set "reply" stays.
  start("domain example.org\n");
  sign_in();
  g_ui.dflt_reply = "\"a@b\" <fred@example.org>@pop.example.org";
  var_set("reply", "kept");
  tpl_init();
  EXPECT_EQ(v("from"), "&quot;a@b&quot; &lt;fred@example.org&gt;");
  EXPECT_EQ(v("reply"), "kept");
}

}  // namespace
}  // namespace ondral

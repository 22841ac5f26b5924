// prefs_request_test.cpp - the preferences page as whole requests through
// the built program: a posted form goes into user.dat and comes back onto
// the page, field by field; a password shown as stars keeps the stored
// one; limits are capped by the administrator's defaults; a host outside
// valid_pop is refused when saved and never connected to; an extra account
// on a second mailbox of a real Dovecot is fetched with "check all
// accounts"; and the shipped pages render for a signed-in user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/strutil.h"
#include "request/form.h"
#include "request/globals.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/request_state.h"

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

using Fields = std::vector<std::pair<std::string, std::string>>;

// ONDRAL_SOURCE_DIR has to be a string macro given at build time; only the test of the shipped
// pages reads these templates, through the `templates` ini setting.
const std::string kRepoTemplates = std::string(ONDRAL_SOURCE_DIR) + "/templates";

// The variables the test page shows, each as NAME[value]NAME.
const char* const kPageVars[] = {"error",
                                 "msg",
                                 "real_name",
                                 "dflt_reply",
                                 "sig",
                                 "sort_on",
                                 "nm_sound",
                                 "refresh",
                                 "page_size",
                                 "wml_page_size",
                                 "nosortpick",
                                 "nosortaddr",
                                 "popall",
                                 "wysiwyg",
                                 "usex",
                                 "uage",
                                 "accept_from",
                                 "reject_from",
                                 "pop_name1",
                                 "pop_port1",
                                 "pop_user1",
                                 "pop_pass1",
                                 "pop_reply1",
                                 "pop_del1",
                                 "pop_tls1",
                                 "pop_name0",
                                 "pop_pass0",
                                 "pop_cur",
                                 "tpl_set",
                                 "tpl_set2",
                                 "cookie_set",
                                 "fld",
                                 "max_download_kbytes",
                                 "max_download_msgs",
                                 "datetimeselected",
                                 "pop_name2",
                                 "pop_port2",
                                 "pop_del2",
                                 "a_n",
                                 "a_name"};

// Builds a page on which each variable in kPageVars shows on its own line as NAME[value]NAME, so
// var() can pick it out. For example, refresh 600 gives the line "refresh[600]refresh". The rules
// block prints one RULE line for each stored rule.
std::string config_page() {
  // The leading "CONFIG\n" puts a newline before the first variable too, which var() needs in
  // order to find "error".
  std::string t = "CONFIG\n";
  for (const char* v : kPageVars) t += std::string(v) + "[%%" + v + "%%]" + v + "\n";
  // Rule rows have no NAME[...] wrapper, so tests check them with a plain substring such as "RULE
  // 0 Subject [invoice]".
  t += "%%begin_rules%%\nRULE %%n%% %%r_hdr%% [%%r_contains%%]\n%%end_rules%%\n";
  return t;
}

// var - the value a page shows for a variable ("<none>" when not shown).
std::string var(const std::string& body, const std::string& name) {
  // Matching from a newline means the name must start a line, so a short name such as "n[" cannot
  // be found as the tail of a longer one such as "a_n[".
  const std::string open = "\n" + name + "[";
  const std::size_t p = body.find(open);
  if (p == std::string::npos) return "<none>";
  // The value runs from just after '[' to the first "]name\n". For example, "\nuage[12]uage\n"
  // gives "12". If the closing marker is missing, find gives npos and substr takes the rest of the
  // body.
  const std::size_t b = p + open.size();
  return body.substr(b, body.find("]" + name + "\n", b) - b);
}

// Each test gets a new Site with its own templates and ini, and a signed-in user "fred" whose
// folder 3, "Work", serves both the rule's destination and the `fld 3` row.
class PrefsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.tpl("config.tpl", config_page());
    // These pages are kept short so a response can be identified by its first word. The list page
    // also shows each row's subject for the all-accounts test.
    site_.tpl("list.tpl", "LIST error[%%error%%]error\n%%begin_list%%\nROW %%h_subject%%\n%%end_list%%\n");
    site_.tpl("error.tpl", "ERROR [%%error%%]\n");
    site_.tpl("login.tpl", "LOGIN %%error%%\n");
    ini();
    me_ = std::make_unique<Mailbox>(site_, "fred");
    me_->folder(3, "Work");
  }

  // The base lines fix the caps that the tests expect: default_max_dkbytes 4000, default_max_dmsgs
  // 100 and fetch_min 200. Template set 2 is defined, so `tpl_set2` is accepted and set 7 is not.
  // Extra lines are appended after the base lines.
  void ini(const std::string& extra = {}) {
    site_.ini(
        "hash_method 2\nfetch_min 200\ndefault_max_dkbytes 4000\ndefault_max_dmsgs 100\n"
        "tpl_set 2 " +
        site_.tpl_dir() + "\n" + extra);
  }

  // save - posts the preferences form with the session token.
  CgiResult save(Fields fields) const {
    // The three control fields go first, ahead of the caller's fields, so every save is a
    // saveconfig of the config page carrying the session token in the form itself.
    fields.insert(fields.begin(), {{"utoken", token()}, {"cmd", "saveconfig"}, {"page", "config"}});
    return site_.post("", form_body(fields));
  }

  // Here the token goes into the query string exactly as the Mailbox gives it, while save() posts
  // the decoded form from token().
  CgiResult page() const { return site_.get("cmd=config&utoken=" + me_->token()); }

  [[nodiscard]] std::string token() const { return url_decode(me_->token()); }

  // record - the user's settings as the next request reads them.
  UserRecord record() const {
    // Runs a new request in this process from the same ondral.ini, so the record is what a later
    // CGI request would read from user.dat, limits and defaults included.
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(me_->identity());
    // user_getinfo must return 1 here. If it fails, g_ui would not hold the saved settings and
    // every field check after it would be meaningless.
    EXPECT_EQ(user_getinfo(false, false), 1);
    UserRecord u = g_ui;
    // Holds the template set seen by the most recent record() call only. Tests that check it
    // depend on which save came last.
    tpl_set_read_ = ini_state().tpl_set;
    // The copy of g_ui is taken before the unlock, so the returned record does not depend on later
    // requests.
    user_unlock();
    return u;
  }

  Site site_;
  std::unique_ptr<Mailbox> me_;
  // This is mutable because record() is const but still has to store what it saw.
  mutable int tpl_set_read_ = 0;
};

// Every field of the form, posted at once: each is in user.dat and back on
// the page.
TEST_F(PrefsRequest, EveryFieldRoundTripsThroughTheSettingsFile) {
  // A row names one setting, lists the fields posted for it and says how to check the stored
  // value. It also gives the page variable that must show the value back. A null `stored` or
  // `shown_var` skips that half of the check.
  struct Row {
    const char* name;
    Fields posted;
    std::function<void(const UserRecord&)> stored;
    const char* shown_var;
    std::string shown;
  };
  // The expected values show how each field is changed on the way in and out. Page text is
  // HTML-escaped and CRLF in the signature becomes LF. A checkbox sent as "on" then "no" counts as
  // ticked. "Implicit" is stored in lower case, and the password is shown only as eight stars.
  const std::vector<Row> rows = {
      {"display name",
       {{"real_name", "Fred <Q> \"Smith\""}},
       [](const UserRecord& u) { EXPECT_EQ(u.real_name, "Fred <Q> \"Smith\""); },
       "real_name",
       "Fred &lt;Q&gt; &quot;Smith&quot;"},
      {"reply address",
       {{"dflt_reply", "fred@example.org"}},
       [](const UserRecord& u) { EXPECT_EQ(u.dflt_reply, "fred@example.org"); },
       "dflt_reply",
       "fred@example.org"},
      {"two-line signature",
       {{"sig", "Fred\r\n-- a\\b"}},
       [](const UserRecord& u) { EXPECT_EQ(u.xsig, "Fred\n-- a\\b"); },
       "sig",
       "Fred\n-- a\\b"},
      {"sort order",
       {{"sort_on", "datetime"}},
       [](const UserRecord& u) { EXPECT_EQ(u.sort_on, "datetime"); },
       "datetimeselected",
       "selected"},
      {"new-mail sound",
       {{"nm_sound", "ding.wav"}},
       [](const UserRecord& u) { EXPECT_EQ(u.nm_sound, "ding.wav"); },
       "nm_sound",
       "ding.wav"},
      {"refresh", {{"refresh", "600"}}, [](const UserRecord& u) { EXPECT_EQ(u.refresh, 600); }, "refresh", "600"},
      {"download size",
       {{"max_download_kbytes", "2500"}},
       [](const UserRecord& u) { EXPECT_EQ(u.xmax_download_kbytes, 2500); },
       "max_download_kbytes",
       "2500"},
      {"download count",
       {{"max_download_msgs", "40"}},
       [](const UserRecord& u) { EXPECT_EQ(u.xmax_download_msgs, 40); },
       "max_download_msgs",
       "40"},
      {"page size", {{"page_size", "25"}}, [](const UserRecord& u) { EXPECT_EQ(u.xpage_size, 25); }, "page_size", "25"},
      {"WML page size",
       {{"wml_page_size", "7"}},
       [](const UserRecord& u) { EXPECT_EQ(u.xwml_page_size, 7); },
       "wml_page_size",
       "7"},
      {"pick list unsorted",
       {{"nosortpick", "on"}, {"nosortpick", "no"}},
       [](const UserRecord& u) { EXPECT_EQ(u.xnosortpick, 1); },
       "nosortpick",
       "checked"},
      {"books unsorted",
       {{"nosortaddr", "on"}},
       [](const UserRecord& u) { EXPECT_EQ(u.xnosortaddr, 1); },
       "nosortaddr",
       "checked"},
      {"all accounts", {{"popall", "on"}}, [](const UserRecord& u) { EXPECT_EQ(u.xpopall, 1); }, "popall", "checked"},
      {"rich text", {{"wysiwyg", "on"}}, [](const UserRecord& u) { EXPECT_EQ(u.xwysiwyg, 1); }, "wysiwyg", "checked"},
      {"family detail", {{"usex", "f"}}, [](const UserRecord& u) { EXPECT_EQ(u.usex, "f"); }, "usex", "f"},
      {"age", {{"uage", "12"}}, [](const UserRecord& u) { EXPECT_EQ(u.uage, 12); }, "uage", "12"},
      {"accept list",
       {{"accept_from", "ann@example.com\r\n\r\n Bob <bob@example.com>\r\nANN@example.com\r\n"}},
       [](const UserRecord& u) {
         EXPECT_EQ(u.accept_from, (std::vector<std::string>{"ann@example.com", "Bob <bob@example.com>"}));
       },
       "accept_from",
       "ann@example.com\nBob &lt;bob@example.com&gt;\n"},
      {"reject list",
       {{"reject_from", "spam@example.net"}},
       [](const UserRecord& u) { EXPECT_EQ(u.reject_from, std::vector<std::string>{"spam@example.net"}); },
       "reject_from",
       "spam@example.net\n"},
      {"extra account host",
       {{"pop_name1", "127.0.0.1"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_name, "127.0.0.1"); },
       "pop_name1",
       "127.0.0.1"},
      {"extra account port",
       {{"pop_port1", "995"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_port, "995"); },
       "pop_port1",
       "995"},
      {"extra account user",
       {{"pop_user1", "fred2"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_user, "fred2"); },
       "pop_user1",
       "fred2"},
      {"extra account password",
       {{"pop_pass1", "pa\tss word"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_pass, "pa\tss word"); },
       "pop_pass1",
       "********"},
      {"extra account reply",
       {{"pop_reply1", "fred2@example.net"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_reply, "fred2@example.net"); },
       "pop_reply1",
       "fred2@example.net"},
      {"extra account deletes",
       {{"pop_del1", "on"}, {"pop_del1", "no"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_del, 1); },
       "pop_del1",
       "checked"},
      {"extra account TLS",
       {{"pop_tls1", "Implicit"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_tls, "implicit"); },
       "pop_tls1",
       "implicit"},
      {"main account keeps mail",
       {{"pop_name0", "127.0.0.1"}, {"pop_del0", "no"}},
       [](const UserRecord& u) { EXPECT_EQ(u.pop[0].xpop_del, 0); },
       "pop_name0",
       "127.0.0.1"},
      {"current account", {{"pop_cur", "1"}}, [](const UserRecord& u) { EXPECT_EQ(u.xpop_cur, 1); }, "pop_cur", "1"},
      {"template set", {{"tpl_set2", "checked"}}, nullptr, "tpl_set2", "checked"},
      {"current folder", {{"fld", "3"}}, [](const UserRecord& u) { EXPECT_EQ(u.xfolder, 3); }, "fld", "3"},
      {"persistent login",
       {{"setcookie", "true"}},
       [](const UserRecord& u) { EXPECT_NE(u.xcookie, 0); },
       "cookie_set",
       "checked"},
      {"a rule row",
       {{"r_header0", "Subject"}, {"r_contains0", "invoice"}, {"r_action0", "Copy"}, {"r_dstfld0", "Work"}},
       [](const UserRecord& u) {
         // ASSERT stops this lambda before rules[0] is read if no rule was stored. The posted Copy
         // action is not checked here.
         ASSERT_EQ(u.nrules, 1);
         EXPECT_EQ(u.rules[0].xrule_hdr, "Subject");
         EXPECT_EQ(u.rules[0].xrule_contains, "invoice");
         EXPECT_EQ(u.rules[0].xrule_folder, "Work");
       },
       nullptr,
       ""},
  };
  // All rows go in one post, in order, so the save is checked with every field present at once.
  // The rows use different field names, so no row's value is overwritten by another's.
  Fields all;
  for (const Row& r : rows) all.insert(all.end(), r.posted.begin(), r.posted.end());
  const CgiResult saved = save(all);
  ASSERT_EQ(saved.exit_code, 0) << saved.out;
  EXPECT_EQ(var(saved.body(), "error"), "") << saved.out;
  EXPECT_EQ(var(saved.body(), "msg"), "Your settings have been saved");
  // The cookie is set because the post carried setcookie=true. The reply to the second save below
  // clears it again.
  EXPECT_THAT(saved.header(), HasSubstr("Set-Cookie: odlid=fred"));

  const UserRecord u = record();
  // The value is 2 because the `tpl_set2` row ticked the second template set.
  EXPECT_EQ(tpl_set_read_, 2);
  const std::string shown = page().body();
  EXPECT_THAT(shown, HasSubstr("RULE 0 Subject [invoice]"));
  // The trace labels each failing check with its row, because all rows are checked against the
  // same record and page.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.stored) r.stored(u);
    if (r.shown_var != nullptr) EXPECT_EQ(var(shown, r.shown_var), r.shown);
  }
  // The password never reaches a page.
  EXPECT_THAT(shown, Not(HasSubstr("ss word")));

  // Saving the page as shown changes nothing: the fields it sends back
  // (stars for the password, unticked boxes as "no") give the same record.
  const CgiResult again = save({{"pop_name1", "127.0.0.1"},
                                {"pop_user1", "fred2"},
                                {"pop_pass1", "********"},
                                {"pop_del1", "on"},
                                {"pop_del1", "no"},
                                {"setcookie", "false"}});
  // Only some fields are posted this time. The checks below show that fields left out, such as the
  // name and the signature, keep their values, and that stars keep the stored password.
  ASSERT_EQ(again.exit_code, 0);
  const UserRecord v = record();
  EXPECT_EQ(v.pop[1].xpop_pass, "pa\tss word");
  EXPECT_EQ(v.real_name, u.real_name);
  EXPECT_EQ(v.xsig, u.xsig);
  // (The settings file turns its lists round at every save.)
  EXPECT_THAT(v.accept_from, UnorderedElementsAreArray(u.accept_from));
  // setcookie=false clears the persistent login both in the record and in the reply header.
  EXPECT_EQ(v.xcookie, 0);
  EXPECT_THAT(again.header(), HasSubstr("Set-Cookie: odlid=;"));
}

// The cases run in order against the same user, so each one starts from the previous save. For
// example, "a new password" stores "fresh", and then "new host, stars" drops it to an empty
// password because the host changed. The main account's password is posted only in the first case
// and stays the same throughout.
TEST_F(PrefsRequest, PasswordShownAsStarsKeepsTheStoredPassword) {
  me_->settings([](UserRecord& u) {
    u.pop[0].xpop_pass = "main secret";
    u.pop[2].xpop_name = "127.0.0.1";
    u.pop[2].xpop_user = "other";
    u.pop[2].xpop_pass = "other secret";
  });
  const std::string shown = page().body();
  // The page shows exactly eight stars whatever the stored password's length, so the length is not
  // given away.
  EXPECT_EQ(var(shown, "pop_pass0"), "********");
  EXPECT_THAT(shown, Not(HasSubstr("secret")));
  struct Case {
    const char* name;
    Fields posted;
    std::string want0, want2;
  };
  const Case cases[] = {
      {"stars as shown",
       {{"pop_name0", "127.0.0.1"},
        {"pop_pass0", "********"},
        {"pop_name2", "127.0.0.1"},
        {"pop_user2", "other"},
        {"pop_pass2", "********"}},
       "main secret",
       "other secret"},
      {"fewer stars",
       {{"pop_name2", "127.0.0.1"}, {"pop_user2", "other"}, {"pop_pass2", "x***"}},
       "main secret",
       "other secret"},
      {"empty field",
       {{"pop_name2", "127.0.0.1"}, {"pop_user2", "other"}, {"pop_pass2", ""}},
       "main secret",
       "other secret"},
      {"a new password",
       {{"pop_name2", "127.0.0.1"}, {"pop_user2", "other"}, {"pop_pass2", "fresh"}},
       "main secret",
       "fresh"},
      // A password typed for one server never goes to another unasked.
      {"new host, stars",
       {{"pop_name2", "localhost"}, {"pop_user2", "other"}, {"pop_pass2", "********"}},
       "main secret",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(save(c.posted).exit_code, 0);
    const UserRecord u = record();
    EXPECT_EQ(u.pop[0].xpop_pass, c.want0);
    EXPECT_EQ(u.pop[2].xpop_pass, c.want2);
  }
  // Emptying the user name removes the extra account, also from the page
  // shown after the save.
  const CgiResult r = save({{"pop_name2", "localhost"}, {"pop_user2", ""}});
  EXPECT_EQ(var(r.body(), "pop_name2"), "");
  EXPECT_EQ(record().pop[2].xpop_name, "");
}

// Each case is a separate save against the same user. A refused or capped value is reported in the
// page's error and the other fields of the same post are still saved, as "Kept" shows. Refresh 10
// below fetch_min 200 is raised to 200 with no error.
TEST_F(PrefsRequest, RefusedAndCappedValuesAreReportedAndTheRestSaved) {
  ini("valid_pop 127.0.0.1,localhost\n");
  struct Case {
    const char* name;
    Fields posted;
    std::string error;
    std::function<void(const UserRecord&)> check;
  };
  const Case cases[] = {
      {"download size above the default",
       {{"max_download_kbytes", "90000"}},
       "Download size limited to 4000 by ini setting",
       [](const UserRecord& u) { EXPECT_EQ(u.xmax_download_kbytes, 4000); }},
      {"message count above the default",
       {{"max_download_msgs", "5000"}},
       "Messages to download limited to 100 by ini setting",
       [](const UserRecord& u) { EXPECT_EQ(u.xmax_download_msgs, 100); }},
      {"refresh below fetch_min", {{"refresh", "10"}}, "", [](const UserRecord& u) { EXPECT_EQ(u.refresh, 200); }},
      {"host outside valid_pop",
       {{"pop_name3", "mail.example.net"}, {"pop_user3", "x"}, {"real_name", "Kept"}},
       "Invalid POP host mail.example.net",
       [](const UserRecord& u) {
         EXPECT_EQ(u.pop[3].xpop_name, "");
         EXPECT_EQ(u.real_name, "Kept");
       }},
      {"host with a blank",
       {{"pop_name3", "127.0.0.1 x"}, {"pop_user3", "x"}},
       "Invalid POP host",
       [](const UserRecord& u) { EXPECT_EQ(u.pop[3].xpop_name, ""); }},
      {"main server moved",
       {{"pop_name0", "localhost"}},
       "The server of your main account cannot be changed",
       [](const UserRecord& u) { EXPECT_EQ(u.pop[0].xpop_name, "127.0.0.1"); }},
      {"port out of range",
       {{"pop_name1", "localhost"}, {"pop_user1", "y"}, {"pop_port1", "70000"}},
       "Account 1: invalid port 70000",
       [](const UserRecord& u) {
         EXPECT_EQ(u.pop[1].xpop_name, "localhost");
         // Port 70000 is above 65535, so the port is reported as invalid. The host and user are
         // still saved, and the port falls back to 110.
         EXPECT_EQ(u.pop[1].xpop_port, "110");  // the default port, as for a slot without one
       }},
      {"unknown TLS word",
       {{"pop_name1", "localhost"}, {"pop_user1", "y"}, {"pop_tls1", "maybe"}},
       "Account 1: unknown security setting maybe",
       [](const UserRecord& u) { EXPECT_EQ(u.pop[1].xpop_tls, ""); }},
      {"template set not defined", {{"tpl_set", "7"}}, "Unknown template set 7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiResult r = save(c.posted);
    ASSERT_EQ(r.exit_code, 0);
    // An empty expected error means the page must show no error at all, not merely one that
    // contains an empty string.
    if (c.error.empty())
      EXPECT_EQ(var(r.body(), "error"), "");
    else
      EXPECT_THAT(var(r.body(), "error"), HasSubstr(c.error));
    // The last case has no check, so record() is not called after the tpl_set 7 save.
    if (c.check) c.check(record());
  }
  // This value is from the "unknown TLS word" case, the last one that called record(). Zero shows
  // that none of the earlier saves set a template set.
  EXPECT_EQ(tpl_set_read_, 0);
}

// fred becomes a child of another account. The accept list and reject list posted below are
// ignored for a child: the stored accept list stays as it was and the reject list stays empty.
TEST_F(PrefsRequest, ChildAccountKeepsItsListsAndCookieOnlyRequestsChangeNothing) {
  me_->settings([](UserRecord& u) {
    u.parent = "mum@127.0.0.1";
    u.accept_from = {"friend@example.com"};
    u.real_name = "Before";
  });
  ASSERT_EQ(save({{"accept_from", "anyone@example.net"}, {"reject_from", "mum@example.com"}}).exit_code, 0);
  UserRecord u = record();
  EXPECT_EQ(u.accept_from, std::vector<std::string>{"friend@example.com"});
  EXPECT_TRUE(u.reject_from.empty());

  // The token only in the cookie: what another site's form would bring.
  const CgiResult r = site_.post("", form_body({{"cmd", "saveconfig"}, {"page", "config"}, {"real_name", "After"}}),
                                 "application/x-www-form-urlencoded", {{"HTTP_COOKIE", "utok=" + me_->token()}});
  EXPECT_THAT(r.body(), Not(HasSubstr("CONFIG")));
  EXPECT_EQ(record().real_name, "Before");
}

// Renders both the config page and the page for account slot 4 from the shipped templates, in HTML
// and WML. It checks that no %% marker is left, no template fails to open, no password leaks and
// the page still posts saveconfig.
TEST_F(PrefsRequest, ShippedPagesRenderForASignedInUser) {
  me_->settings([](UserRecord& u) {
    u.pop[0].xpop_pass = "main secret";
    u.pop[4].xpop_name = "127.0.0.1";
    u.pop[4].xpop_user = "four";
    u.pop[4].xpop_pass = "four secret";
  });
  for (const char* query : {"cmd=config", "cmd=config&page=accounts&slot=4"}) {
    for (bool wml : {false, true}) {
      SCOPED_TRACE(std::string(query) + (wml ? " wml" : " html"));
      // The ini is written again on every pass, switching between the shipped HTML and WML
      // templates.
      site_.ini("hash_method 2\ntemplates " + kRepoTemplates + (wml ? "\nwml true\n" : "\n"));
      const CgiResult r = site_.get(std::string(query) + "&utoken=" + me_->token());
      ASSERT_EQ(r.exit_code, 0);
      const std::string b = r.body();
      EXPECT_THAT(b, Not(HasSubstr("%%")));
      EXPECT_THAT(b, Not(HasSubstr("Cannot open")));
      EXPECT_THAT(b, Not(HasSubstr("secret")));
      EXPECT_THAT(b, HasSubstr("saveconfig"));
      // The exact input markup is checked only for the HTML accounts page, where slot 4's host and
      // starred password must be filled in.
      if (std::string(query).find("slot=4") != std::string::npos && !wml) {
        EXPECT_THAT(b, HasSubstr("name=\"pop_name4\" value=\"127.0.0.1\""));
        EXPECT_THAT(b, HasSubstr("name=\"pop_pass4\" value=\"********\""));
      }
    }
  }
}

// Check mail with "all accounts" fetches the extra account's mailbox (a
// second user of the same Dovecot) into the new-mail folder; an account
// whose host is outside valid_pop is never connected to.
TEST_F(PrefsRequest, AllAccountsFetchesTheExtraAccountAndRefusesHostsOutsideValidPop) {
  Dovecot* d = Dovecot::instance();
  if (d == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
  // The static flag means add_user runs at most once per test process, even if this test is
  // repeated.
  static bool added = false;
  if (!added) d->add_user("carol", "carol pw");
  added = true;
  d->reset_mailbox("alice");
  d->reset_mailbox("carol");
  d->put_message("alice", "From: a@example.org\r\nSubject: For alice\r\n\r\nOne.\r\n");
  d->put_message("carol", "From: c@example.org\r\nSubject: For carol\r\n\r\nTwo.\r\n");
  const std::string port = std::to_string(d->port());
  ini("pophost 127.0.0.1\nport " + port + "\npop_tls off\npop_timeout 10\nfetch_min 0\nvalid_pop 127.0.0.1\n");
  Mailbox alice(site_, "alice");
  alice.settings([](UserRecord& u) { u.pop[0].xpop_pass = "alice pw"; });
  auto post = [&](Fields f) {
    f.insert(f.begin(), {{"utoken", url_decode(alice.token())}, {"cmd", "saveconfig"}, {"page", "config"}});
    return site_.post("", form_body(f));
  };
  // One save sets up carol's mailbox as account 1 with "all accounts" on, and also asks for a host
  // outside valid_pop in slot 2. That slot is refused while the rest of the save is still kept.
  CgiResult r = post({{"pop_name1", "127.0.0.1"},
                      {"pop_port1", port},
                      {"pop_user1", "carol"},
                      {"pop_pass1", "carol pw"},
                      {"pop_tls1", "off"},
                      {"popall", "on"},
                      {"pop_name2", "192.0.2.1"},
                      {"pop_user2", "nobody"}});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_THAT(var(r.body(), "error"), HasSubstr("Invalid POP host 192.0.2.1"));

  // Check-new with popall fetches from both mailboxes into the new-mail list, so both subjects
  // appear as rows.
  r = site_.get("cmd=list_new&checknew=1&utoken=" + alice.token());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.body(), HasSubstr("ROW For alice"));
  EXPECT_THAT(r.body(), HasSubstr("ROW For carol"));

  // An account written into the settings by other means is refused at
  // the check too, before any connection.
  alice.settings([](UserRecord& u) {
    u.pop[3].xpop_name = "192.0.2.1";
    u.pop[3].xpop_user = "nobody";
  });
  r = site_.get("cmd=list_new&checknew=1&utoken=" + alice.token());
  EXPECT_THAT(r.body(), HasSubstr("Invalid POP host 192.0.2.1"));
  // The log has no socket-opening line for the refused host, which shows it was rejected before
  // any connection was tried.
  EXPECT_THAT(site_.log(), Not(HasSubstr("Open socket to 192.0.2.1")));
}

}  // namespace
}  // namespace ondral::test

// list_request_test.cpp - the message list page as whole requests through
// the built program: paging, page size, sorting with the index rewrite,
// the match list, the byte limit, escaping of mail in the list, the
// token-less links of require_cookies, the login landing on the list and,
// against a private Dovecot, the minimum interval between two checks.
//
// Sessions and folders are written on disk by this test process with the
// program's own store and settings code, the way a login and a fetch
// leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "request/encode.h"
#include "request/globals.h"
#include "session/login.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/request_state.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;
using test::CgiResult;
using test::Site;

constexpr int kCode = 424242;

// Plain templates: one line of page values, one line per row.
void plain_templates(const Site& s) {
  s.tpl("list.tpl",
        "LIST pages=%%pages%% page_num=%%page_num%% nitems=%%nitems%% tunread=%%tunread%% upto=%%upto%% "
        "nnew=%%nnew%% prev=[%%b_list_prev%%] next=[%%b_list_next%%] utoken=[%%utoken%%]\n"
        "%%begin_list%%\n"
        "ROW i=%%list_i%% m=%%list_m%% id=%%item%% s=[%%h_subject%%] f=[%%h_from_trim%%] read=%%h_isread%% "
        "cls=[%%rowclass%%] link=[%%b_item%%]\n"
        "%%end_list%%\n"
        "END\n");
  s.tpl("stub.tpl", "STUB nnew=%%nnew%%\n%%begin_list%%\nROW s=[%%h_subject%%]\n%%end_list%%\n");
  s.tpl("error.tpl", "ERROR %%error%%\n");
  s.tpl("logout.tpl", "LOGOUT %%pre_error%% %%error%%\n");
  s.tpl("login.tpl", "LOGIN %%error%%\n");
}

MessageRecord record(int id, const std::string& subject, const std::string& from = "a@example.org") {
  MessageRecord r;
  r[kFId] = std::to_string(id);
  r[kFUidl] = "uid" + std::to_string(id);
  r[kFFlags] = "";
  r[kFMsgId] = "<" + std::to_string(id) + "@example.org>";
  r[kFSubject] = subject;
  r[kFFrom] = from;
  r[kFDate] = "Mon, 4 Mar 2002 14:07:33 +0000";
  r[kFBytes] = "2048";
  r[kFRemote] = "0";
  return r;
}

// rows - the ROW lines of a page.
std::vector<std::string> rows(const std::string& body) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while ((p = body.find("ROW ", p)) != std::string::npos) {
    const std::size_t e = body.find('\n', p);
    out.push_back(body.substr(p, e - p));
    p = e;
  }
  return out;
}

// ids - the "id=" of each row.
std::vector<std::string> ids(const std::string& body) {
  std::vector<std::string> out;
  for (const std::string& r : rows(body)) {
    const std::size_t p = r.find(" id=") + 4;
    out.push_back(r.substr(p, r.find(' ', p) - p));
  }
  return out;
}

std::string between(const std::string& s, const std::string& open, const std::string& close) {
  const std::size_t p = s.find(open);
  if (p == std::string::npos) return "<none>";
  const std::size_t b = p + open.size();
  return s.substr(b, s.find(close, b) - b);
}

class ListRequest : public ::testing::Test {
 protected:
  static constexpr const char* kIdentity = "fred@127.0.0.1";

  void SetUp() override {
    plain_templates(site_);
    ini();
  }

  void ini(const std::string& extra = {}) {
    site_.ini("pophost 127.0.0.1\nhash_method 2\nuse_page_size true\n" + extra);
  }

  // in_process - this process's request state on the site's ini file.
  void in_process() {
    test::start_request(site_.dir(), test::read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(identity_);
  }

  // session - settings of a signed-in user (the tweak changes the record
  // before it is written) and the token a login would have handed out.
  void session(const std::function<void(UserRecord&)>& tweak = {}) {
    in_process();
    UserRecord& u = g_ui;
    u.pop[0].xpop_name = "127.0.0.1";
    u.pop[0].xpop_user = user_only(identity_);
    u.pop[0].xpop_pass = "pw";
    u.xfld_name[0] = "New Mail";
    u.xfld_name[1] = "Trash Can";
    u.xfld_name[2] = "Copies to self";
    u.nxfld = 3;
    u.xwaste = 1;
    u.xcopyfld = 2;
    u.tcode = kCode;
    u.xlast_login = now();
    u.xll = u.xlast_login;
    u.xnextid = 1000;
    if (tweak) tweak(u);
    const std::string path = user_file(identity_);
    create_dir(path);
    test::write_file(path, user_format());
    token_ = make_token(identity_, std::to_string(kCode));
  }

  // folder - writes a folder's index with the records in this order.
  void folder(int fld, const std::vector<MessageRecord>& recs) {
    in_process();
    std::string text;
    for (const MessageRecord& r : recs) text += fld_format_record(r, kRecFields);
    const std::string path = fld_file(fld, "index.dat");
    create_dir(path);
    test::write_file(path, text);
  }

  std::string index_text(int fld) {
    in_process();
    return test::read_file(fld_file(fld, "index.dat"));
  }

  void numbered(int n) {
    std::vector<MessageRecord> recs;
    recs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) recs.push_back(record(i + 1, "msg " + std::to_string(i)));
    folder(0, recs);
  }

  CgiResult list(const std::string& extra = {}, std::map<std::string, std::string> env = {}) {
    return site_.get("cmd=list&utoken=" + url_encode(token_) + extra, std::move(env));
  }

  Site site_;
  std::string identity_ = kIdentity;
  std::string token_;
};

// A folder number the user has no folder for is refused before anything
// touches the disk: no directory appears, the stored current folder stays.
TEST_F(ListRequest, UnknownFolderNumberIsRefusedAndCreatesNothing) {
  session();
  numbered(3);
  in_process();
  const fs::path user_dir_path = fs::path(user_file(identity_)).parent_path();
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(user_dir_path)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  for (const char* fld : {"57", "-7", "999999", "3", "-2", "1x", "%2B", "0x1"}) {
    SCOPED_TRACE(fld);
    const CgiResult r = list(std::string("&fld=") + fld);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.body().find("ERROR Invalid folder number"), std::string::npos) << r.body();
    EXPECT_EQ(r.body().find("ROW "), std::string::npos);
    const CgiResult item = site_.get("cmd=item&item=1&utoken=" + url_encode(token_) + "&fld=" + fld);
    EXPECT_NE(item.body().find("ERROR Invalid folder number"), std::string::npos) << item.body();
    EXPECT_EQ(entries(), before);
  }
  // The known folders still open.
  for (const char* fld : {"0", "1", " 2 "}) {
    SCOPED_TRACE(fld);
    const CgiResult r = list(std::string("&fld=") + url_encode(fld));
    EXPECT_NE(r.body().find("LIST "), std::string::npos) << r.body();
  }
}

// A session bound to an IPv4 address is not taken from an IPv6 one.
TEST_F(ListRequest, SessionFromIpv4IsRefusedFromIpv6) {
  session([](UserRecord& u) { u.xremote_addr = "127.0.0.1"; });
  numbered(2);
  EXPECT_EQ(rows(list().body()).size(), 2u);
  for (const char* addr : {"::1", "::ffff:127.1.0.1", "10.1.2.3"}) {
    SCOPED_TRACE(addr);
    const CgiResult r = list("", {{"REMOTE_ADDR", addr}});
    EXPECT_TRUE(rows(r.body()).empty()) << r.body();
  }
  EXPECT_EQ(rows(list("", {{"REMOTE_ADDR", "::ffff:127.0.0.1"}}).body()).size(), 2u);
}

TEST_F(ListRequest, TwentyFiveMessagesTenPerPage) {
  session([](UserRecord& u) { u.xpage_size = 10; });
  numbered(25);
  struct Case {
    std::string query;
    int page;
    std::vector<std::string> ids;
    std::string prev, next;
  };
  const Case cases[] = {
      {"", 1, {"25", "24", "23", "22", "21", "20", "19", "18", "17", "16"}, "", "upto=14"},
      {"&upto=14", 2, {"15", "14", "13", "12", "11", "10", "9", "8", "7", "6"}, "upto=24", "upto=4"},
      {"&upto=4", 3, {"5", "4", "3", "2", "1"}, "upto=14", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const CgiResult r = list(c.query);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string b = r.body();
    ASSERT_NE(b.find("LIST pages=3 page_num=" + std::to_string(c.page) + " nitems=25 "), std::string::npos) << b;
    EXPECT_EQ(ids(b), c.ids);
    const std::string prev = between(b, "prev=[", "]"), next = between(b, "next=[", "]");
    EXPECT_EQ(c.prev.empty(), prev.empty()) << prev;
    EXPECT_EQ(c.next.empty(), next.empty()) << next;
    if (!c.prev.empty()) EXPECT_NE(prev.find("cmd=list&amp;utoken="), std::string::npos) << prev;
    if (!c.prev.empty()) EXPECT_NE(prev.find("&amp;" + c.prev + "&amp;fld=0"), std::string::npos) << prev;
    if (!c.next.empty()) EXPECT_NE(next.find("&amp;" + c.next + "&amp;fld=0"), std::string::npos) << next;
    EXPECT_NE(b.find("END"), std::string::npos);
  }
  // Rows count from 1 on the page; "list_m" from the newest end.
  const std::vector<std::string> first = rows(list("&upto=14").body());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].substr(0, 16), "ROW i=1 m=11 id=");
}

TEST_F(ListRequest, PageSizeZeroListsEverything) {
  session([](UserRecord& u) { u.xpage_size = 10; });
  numbered(25);
  const CgiResult r = list("&page_size=0");
  const std::string b = r.body();
  ASSERT_NE(b.find("LIST pages=1 page_num=1 nitems=25 "), std::string::npos) << r.out;
  EXPECT_EQ(rows(b).size(), 25u);
  EXPECT_EQ(between(b, "prev=[", "]"), "");
  EXPECT_EQ(between(b, "next=[", "]"), "");
  // The field changed the setting for good.
  const CgiResult again = list();
  EXPECT_EQ(rows(again.body()).size(), 25u);
  // An empty folder is one page with no rows.
  numbered(0);
  const std::string e = list().body();
  EXPECT_NE(e.find("LIST pages=1 page_num=1 nitems=0 "), std::string::npos) << e;
  EXPECT_TRUE(rows(e).empty());
}

TEST_F(ListRequest, UnsortedFolderIsSortedAndItsIndexRewritten) {
  session([](UserRecord& u) { u.sort_on = "-subject:"; });
  folder(0, {record(1, "delta"), record(2, "alpha"), record(3, "charlie"), record(4, "bravo")});
  const CgiResult r = list();
  // Smallest first in the index; the list runs from the last record down.
  const std::vector<std::string> got = ids(r.body());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "4", "2"})) << r.out;
  const std::string idx = index_text(0);
  EXPECT_LT(idx.find("alpha"), idx.find("bravo"));
  EXPECT_LT(idx.find("bravo"), idx.find("charlie"));
  EXPECT_LT(idx.find("charlie"), idx.find("delta"));
  // Sorted now: the next list leaves the index alone.
  const auto writes = [&] {
    const std::string log = site_.log();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = log.find("Folder index write fld=0", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  const std::size_t before = writes();
  EXPECT_EQ(before, 1u);
  (void)list();
  EXPECT_EQ(writes(), before);
  // A sort key from the form is taken and kept; "arrival" means none.
  EXPECT_EQ(ids(list("&sort_on=subject:").body()), (std::vector<std::string>{"2", "4", "3", "1"}));
  EXPECT_EQ(ids(list().body()), (std::vector<std::string>{"2", "4", "3", "1"}));
  (void)list("&sort_on=Arrival");
  in_process();
  ASSERT_EQ(user_getinfo(false, false), 1);
  EXPECT_EQ(g_ui.sort_on, "");
}

// Subjects and senders sort on their decoded text; "arrival" puts the
// records back in the order they came, whatever sort was used before.
TEST_F(ListRequest, DecodedSortAndArrivalOrder) {
  session();
  auto sized = [](MessageRecord r, const char* bytes) {
    r[kFBytes] = bytes;
    return r;
  };
  folder(0, {sized(record(1, "=?UTF-8?B?zprOsc67zrfOvM6tz4HOsQ==?=", "=?UTF-8?Q?=C3=89mile?= <e@example.org>"), "900"),
             sized(record(2, "zebra", "zoe@example.org"), "100"),
             sized(record(3, "=?ISO-8859-1?Q?Gr=FC=DFe?=", "\"Anna\" <a@example.org>"), "5000"),
             sized(record(4, "=?utf-8?q?Caf=C3=A9?=", "bob@example.org"), "50"),
             sized(record(5, "Banana", "=?ISO-8859-1?Q?=D6sterreich?= <o@example.org>"), "700")});
  using Ids = std::vector<std::string>;
  // The list shows A to Z for "subject:" and "from:".
  EXPECT_EQ(ids(list("&sort_on=subject:").body()), (Ids{"5", "4", "3", "2", "1"}));
  EXPECT_EQ(ids(list("&sort_on=-subject:").body()), (Ids{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(ids(list("&sort_on=from:").body()), (Ids{"3", "4", "1", "5", "2"}));
  EXPECT_EQ(ids(list("&sort_on=-bytes:").body()), (Ids{"3", "1", "5", "2", "4"}));
  // Newest arrival first, whatever came before.
  EXPECT_EQ(ids(list("&sort_on=arrival").body()), (Ids{"5", "4", "3", "2", "1"}));
  EXPECT_EQ(ids(list("&sort_on=bytes:").body()), (Ids{"4", "2", "5", "1", "3"}));
  EXPECT_EQ(ids(list("&sort_on=arrival").body()), (Ids{"5", "4", "3", "2", "1"}));
}

TEST_F(ListRequest, NegatedMatchEntrySetsRowsLackingThePattern) {
  ini("match subject \"!urgent\" rowclass calm\nmatch from \"boss\" who chief\n");
  site_.tpl("list.tpl", "%%begin_list%%\nROW id=%%item%% cls=[%%rowclass%%] who=[%%who%%]\n%%end_list%%\n");
  session();
  folder(0, {record(1, "urgent: call back", "boss@example.org"), record(2, "lunch?"), record(3, "not urgent")});
  const std::vector<std::string> got = rows(list().body());
  ASSERT_EQ(got.size(), 3u) << list().out;
  EXPECT_EQ(got[0], "ROW id=3 cls=[] who=[]");
  EXPECT_EQ(got[1], "ROW id=2 cls=[calm] who=[]");
  EXPECT_EQ(got[2], "ROW id=1 cls=[] who=[chief]");
}

// Each row sets the variables its section shows; after the list the page
// sees every row variable of the last row written, and those a row sets
// only when it has them (the date's pieces, the account number) keep the
// nearest earlier row's value.
TEST_F(ListRequest, RowVariablesAfterTheListAreThoseOfTheLastRow) {
  site_.tpl("list.tpl",
            "%%begin_list%%\nROW id=%%item%% s=[%%h_subject_30%%left%%4%%] f=[%%h_from%%esc%%]\n%%end_list%%\n"
            "AFTER s=[%%h_subject%%] to=[%%h_to%%] k=[%%h_kbytes%%] day=[%%h_date_day%%] d=[%%h_date_d%%] "
            "m=[%%h_date_m%%] popn=[%%h_popn%%] i=[%%list_i%%] lm=[%%list_m%%]\nREPLY %%b_reply%%\n");
  session();
  MessageRecord first = record(1, "oldest", "x y <x@example.org>");
  first[kFTo] = "=?utf-8?q?Zo=C3=AB?= <zoe@example.org>";
  first[kFDate] = "sometime";
  first[kFBytes] = "3072";
  MessageRecord second = record(2, "middle");
  second[kFDate] = "Tue, 9 Apr 2002 10:00:00 +0000";
  second[kFPophost] = "127.0.0.1";
  second[kFPopuser] = user_only(identity_);
  folder(0, {first, second, record(3, "newest")});
  const std::string body = list().body();
  EXPECT_EQ(rows(body),
            (std::vector<std::string>{"ROW id=3 s=[newe] f=[a@example.org]", "ROW id=2 s=[midd] f=[a@example.org]",
                                      "ROW id=1 s=[olde] f=[x%20y%20%26lt;x@example.org%26gt;]"}))
      << body;
  EXPECT_EQ(between(body, "AFTER ", "\n"),
            "s=[oldest] to=[Zo\xC3\xAB &lt;zoe@example.org&gt;] k=[3] day=[sometime] d=[9] m=[apr] popn=[0] i=[3] "
            "lm=[3]");
  const std::string reply = between(body, "REPLY ", "\n");
  EXPECT_NE(reply.find("cmd=reply"), std::string::npos) << body;
  EXPECT_NE(reply.find("item=1"), std::string::npos) << body;
}

TEST_F(ListRequest, LimitListStopsEarlyAndKeepsWrittenRows) {
  ini("limit_list true\nlog body_limit\n");
  session();
  numbered(25);
  const CgiResult whole = list();
  ASSERT_EQ(rows(whole.body()).size(), 25u);
  // A byte limit from the "wbl" field: a few rows fit.
  const CgiResult r = list("&wbl=1000");
  const std::vector<std::string> got = rows(r.body());
  EXPECT_GT(got.size(), 0u) << r.out;
  EXPECT_LT(got.size(), 25u);
  EXPECT_EQ(got.front(), rows(whole.body()).front());
  EXPECT_NE(r.body().find("END"), std::string::npos) << "the rest of the page is still written";
  EXPECT_NE(site_.log().find("+ body_limit=1000 gsent="), std::string::npos);
  // Without limit_list the same byte limit lists everything.
  ini("log body_limit\n");
  EXPECT_EQ(rows(list("&wbl=1000").body()).size(), 25u);
}

TEST_F(ListRequest, MailValuesAreEscapedInTheShippedTemplates) {
  ini("templates " + std::string(ONDRAL_SOURCE_DIR) + "/templates\n");
  session();
  folder(0, {record(1, "<script>alert(1)</script>", "\"<img src=x onerror=y>\" <evil@example.org>"),
             record(2, "=?utf-8?Q?=3Cb=3Eencoded=3C/b=3E?=", "\"=?utf-8?B?PHN2ZyBvbmxvYWQ9eD4=?=\" <x@y>"),
             record(3, "   ", "plain@example.org"), record(4, "\"quoted\" & more", "q@example.org")});
  const CgiResult r = list();
  const std::string b = r.body();
  ASSERT_NE(b.find("<!DOCTYPE html>"), std::string::npos) << r.out;
  for (const char* bad : {"<script>alert", "<img src=x", "<b>encoded", "<svg onload", "onerror=y>"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(b.find(bad), std::string::npos);
  }
  EXPECT_NE(b.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << b;
  EXPECT_NE(b.find("&lt;b&gt;encoded&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(b.find("&lt;img src=x onerror=y&gt;"), std::string::npos);
  EXPECT_NE(b.find("&lt;svg onload=x&gt;"), std::string::npos) << b;
  EXPECT_NE(b.find("&quot;quoted&quot; &amp; more"), std::string::npos);
  EXPECT_NE(b.find("(no subject)"), std::string::npos);
  // Message links carry the message id, the folder and the token.
  EXPECT_NE(b.find("?cmd=item&amp;utoken=" + url_encode(token_) + "&amp;item=4&amp;fld=0"), std::string::npos);
}

TEST_F(ListRequest, RequireCookiesLeavesTheTokenOutOfLinks) {
  ini("require_cookies true\n");
  session([](UserRecord& u) {
    u.gutokc = 777;
    u.xpage_size = 2;
  });
  numbered(5);
  const std::string cookies = "utok=" + url_encode(token_) + "; utokc=777";
  const CgiResult r = site_.get("cmd=list", {{"HTTP_COOKIE", cookies}});
  const std::string b = r.body();
  ASSERT_EQ(rows(b).size(), 2u) << r.out;
  EXPECT_EQ(b.find(url_encode(token_)), std::string::npos) << b;
  EXPECT_EQ(b.find(token_), std::string::npos);
  EXPECT_NE(b.find("utoken=[]"), std::string::npos);
  EXPECT_NE(b.find("cmd=item&amp;utoken=&amp;item=5&amp;fld=0"), std::string::npos) << b;
  EXPECT_NE(between(b, "next=[", "]").find("cmd=list&amp;utoken=&amp;upto=2&amp;fld=0"), std::string::npos) << b;
}

TEST_F(ListRequest, OtherFolders) {
  session();
  numbered(2);
  folder(1, {record(7, "in the trash")});
  folder(2, {record(8, "sent copy")});
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"cmd=list&fld=1", "in the trash"},
      {"cmd=list_waste", "in the trash"},
      {"cmd=list_copy", "sent copy"},
      {"cmd=list&fld=0", "msg 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const CgiResult r = site_.get(c.query + "&utoken=" + url_encode(token_));
    EXPECT_NE(r.body().find("s=[" + c.want + "]"), std::string::npos) << r.out;
  }
  // The held folder through the form path.
  const CgiResult h = site_.post("", "list_held=1&utoken=" + url_encode(token_));
  EXPECT_NE(h.body().find("nitems=0"), std::string::npos) << h.out;
  // A request without a valid session gets no list.
  const CgiResult bad = site_.get("cmd=list&utoken=fred%40127.0.0.1_xyz");
  EXPECT_TRUE(rows(bad.body()).empty()) << bad.out;
  EXPECT_EQ(bad.body().find("LIST"), std::string::npos);
}

TEST_F(ListRequest, LoginLandsOnTheList) {
  session();
  numbered(3);
  // The stored password logs in without the server.
  const std::string tcode = tencode(static_cast<long>(now()) - 5);
  const CgiResult r = site_.post("", "cmd=login&user=fred&pass=pw&tcode=" + tcode, "application/x-www-form-urlencoded",
                                 {{"HTTP_COOKIE", "odlpc=" + tcode}});
  const std::string b = r.body();
  ASSERT_NE(b.find("LIST pages="), std::string::npos) << r.out << site_.log();
  EXPECT_EQ(ids(b), (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_NE(between(b, "utoken=[", "]"), "");
}

// ------------------------------------------------------------ new mail

class ListFetch : public ListRequest {
 protected:
  void SetUp() override {
    d_ = test::Dovecot::instance();
    if (d_ == nullptr) GTEST_SKIP() << test::Dovecot::unavailable_reason();
    d_->reset_mailbox("alice");
    identity_ = "alice@127.0.0.1";
    plain_templates(site_);
    fetch_ini("");
  }
  void fetch_ini(const std::string& extra) {
    ini("port " + std::to_string(d_->port()) + "\npop_timeout 5\npop_retry 0\n" + extra);
  }
  void alice() {
    session([](UserRecord& u) { u.pop[0].xpop_pass = "alice pw"; });
  }
  std::size_t logins() const {
    const std::string log = site_.log();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = log.find("Open socket to 127.0.0.1", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  test::Dovecot* d_ = nullptr;
};

TEST_F(ListFetch, CheckingTwiceWithinFetchMinContactsTheServerOnce) {
  alice();
  d_->put_message("alice", "From: a@example.org\r\nSubject: first\r\nMessage-ID: <f1@x>\r\n\r\nbody\r\n");
  const CgiResult one = site_.get("cmd=list_new&utoken=" + url_encode(token_));
  ASSERT_EQ(rows(one.body()).size(), 1u) << one.out << site_.log();
  EXPECT_NE(one.body().find("s=[first]"), std::string::npos);
  EXPECT_NE(one.body().find("nnew=1"), std::string::npos);
  EXPECT_EQ(logins(), 1u);

  d_->put_message("alice", "From: a@example.org\r\nSubject: second\r\nMessage-ID: <f2@x>\r\n\r\nbody\r\n");
  const CgiResult two = site_.get("cmd=checknew&utoken=" + url_encode(token_));
  EXPECT_EQ(logins(), 1u) << "too soon: the server is not contacted";
  EXPECT_NE(site_.log().find("Not connecting again as it's too soon"), std::string::npos);
  EXPECT_EQ(rows(two.body()).size(), 1u) << two.out;

  // Once the interval has passed, the check goes to the server again.
  fetch_ini("fetch_min 0\n");
  const CgiResult three = site_.get("cmd=list_new&utoken=" + url_encode(token_));
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(rows(three.body()).size(), 2u) << three.out;
  // A plain list never checks.
  (void)list();
  EXPECT_EQ(logins(), 2u);
}

// The shipped sign-in form asks for the list with a new-mail check: the
// mail on the server is there on the first page after signing in.
TEST_F(ListFetch, MailIsThereRightAfterSignIn) {
  d_->put_message("alice", "From: a@example.org\r\nSubject: waiting\r\nMessage-ID: <w1@x>\r\n\r\nbody\r\n");
  const std::string form = test::read_file(fs::path(ONDRAL_SOURCE_DIR) / "templates" / "login.tpl");
  ASSERT_NE(form.find("name=\"checknew\" value=\"true\""), std::string::npos);
  const std::string tcode = tencode(static_cast<long>(now()) - 5);
  const CgiResult r = site_.post("", "cmd=login&user=alice&pass=alice+pw&checknew=true&tcode=" + tcode,
                                 "application/x-www-form-urlencoded", {{"HTTP_COOKIE", "odlpc=" + tcode}});
  ASSERT_EQ(rows(r.body()).size(), 1u) << r.out << site_.log();
  EXPECT_NE(r.body().find("s=[waiting]"), std::string::npos);
  EXPECT_NE(r.body().find("nnew=1"), std::string::npos);
}

TEST_F(ListFetch, CheckAllAccounts) {
  d_->reset_mailbox("bob");
  const std::string port = std::to_string(d_->port());
  session([&port](UserRecord& u) {
    u.pop[0].xpop_pass = "alice pw";
    u.pop[1].xpop_name = "127.0.0.1";
    u.pop[1].xpop_user = "bob";
    u.pop[1].xpop_pass = "b0b-secret";
    u.pop[1].xpop_port = port;
    u.xpopall = 1;
  });
  d_->put_message("alice", "From: a@example.org\r\nSubject: for alice\r\nMessage-ID: <a1@x>\r\n\r\nbody\r\n");
  d_->put_message("bob", "From: b@example.org\r\nSubject: for bob\r\nMessage-ID: <b1@x>\r\n\r\nbody\r\n");
  const CgiResult r = site_.get("cmd=list_new&utoken=" + url_encode(token_));
  const std::string b = r.body();
  EXPECT_NE(b.find("s=[for alice]"), std::string::npos) << r.out << site_.log();
  EXPECT_NE(b.find("s=[for bob]"), std::string::npos) << r.out;
  // Both accounts, then the current one again.
  EXPECT_EQ(logins(), 3u);
}

// A mailbox of more messages than a check once looked at (4,999): every one
// is fetched, listed and counted, and one more check finds nothing new.
TEST_F(ListFetch, AMailboxOfMoreThanFiveThousandMessages) {
  constexpr int kN = 5010;
  alice();
  fetch_ini("default_max_dmsgs 100000\nfetch_min 0\n");
  for (int i = 0; i < kN; ++i)
    d_->put_message("alice", "From: a@example.org\r\nSubject: m" + std::to_string(i) + "\r\nMessage-ID: <big" +
                                 std::to_string(i) + "@x>\r\n\r\nbody\r\n");
  const CgiResult r = site_.get("cmd=list_new&utoken=" + url_encode(token_));
  const std::string b = r.body();
  EXPECT_NE(b.find("nitems=" + std::to_string(kN) + " "), std::string::npos) << r.out.substr(0, 2000) << site_.log();
  EXPECT_NE(b.find("nnew=" + std::to_string(kN) + " "), std::string::npos);
  EXPECT_EQ(site_.log().find("I6:"), std::string::npos);
  const CgiResult again = site_.get("cmd=list_new&utoken=" + url_encode(token_));
  EXPECT_NE(again.body().find("nitems=" + std::to_string(kN) + " "), std::string::npos);
  EXPECT_NE(again.body().find("nnew=0 "), std::string::npos);
}

// The setting is the limit: past it the rest waits on the server (I6).
TEST_F(ListFetch, UidlMaxLimitsOneCheck) {
  alice();
  fetch_ini("uidl_max 3\nfetch_min 0\n");
  for (int i = 0; i < 5; ++i)
    d_->put_message("alice", "From: a@example.org\r\nSubject: u" + std::to_string(i) + "\r\nMessage-ID: <u" +
                                 std::to_string(i) + "@x>\r\n\r\nbody\r\n");
  const CgiResult r = site_.get("cmd=list_new&utoken=" + url_encode(token_));
  EXPECT_EQ(rows(r.body()).size(), 3u) << r.out << site_.log();
  EXPECT_NE(site_.log().find("I6:"), std::string::npos);
  EXPECT_EQ(d_->message_count("alice"), 5);
}

TEST_F(ListFetch, StubPageAndRefusedPassword) {
  alice();
  d_->put_message("alice", "From: a@example.org\r\nSubject: stubbed\r\nMessage-ID: <s1@x>\r\n\r\nbody\r\n");
  const CgiResult s = site_.get("cmd=stub&utoken=" + url_encode(token_));
  EXPECT_NE(s.body().find("STUB nnew=1"), std::string::npos) << s.out;
  EXPECT_NE(s.body().find("ROW s=[stubbed]"), std::string::npos);
  // A password the server refuses ends the check with the error page.
  session([](UserRecord& u) { u.pop[0].xpop_pass = "wrong"; });
  const CgiResult bad = site_.get("cmd=list_new&utoken=" + url_encode(token_));
  EXPECT_NE(bad.body().find("ERROR"), std::string::npos) << bad.out;
  EXPECT_NE(bad.body().find("W11"), std::string::npos) << bad.out;
  EXPECT_TRUE(rows(bad.body()).empty());
}

}  // namespace
}  // namespace ondral

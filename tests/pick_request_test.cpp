// pick_request_test.cpp - the address page as whole requests through the
// built program: the lists it shows, saving books (sorted, blank lines
// dropped, bad names refused without losing the text), group books, the
// pick list ring, deleting a book, and posted changes without the session
// token. The last tests render the shipped HTML and WML pages.
//
// Settings and books are written on disk by this test process with the
// program's own settings and path code, the way a login leaves them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "abook/abook.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "request/encode.h"
#include "request/globals.h"
#include "session/login.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/request_state.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;
using test::CgiResult;
using test::form_body;
using test::Site;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kCode = 515151;
constexpr const char* kMe = "fred@127.0.0.1";
constexpr const char* kBob = "bob@127.0.0.1";

// section - the text between "NAME[" and the next "]NAME" of a page.
std::string section(const std::string& body, const std::string& name) {
  const std::size_t p = body.find(name + "[");
  if (p == std::string::npos) return "<none>";
  const std::size_t b = p + name.size() + 1;
  return body.substr(b, body.find("]" + name, b) - b);
}

// lines_with - the settings lines that start with key and a blank.
std::vector<std::string> lines_with(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(p, e - p);
    if (line.rfind(key + " ", 0) == 0) out.push_back(line.substr(key.size() + 1));
    p = e + 1;
  }
  return out;
}

class PickRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.tpl("pick.tpl",
              "PICK edit=[%%abook_edit%%] autoadd=[%%autoadd%%] autoadda=[%%autoadda%%]\n"
              "TOLIST[%%tolist%%]TOLIST\nABOOK[%%abook%%]ABOOK\nTOEDIT[%%toedit%%]TOEDIT\n"
              "BOOKS[%%addr_books%%]BOOKS\nBOOKSA[%%addr_booksa%%]BOOKSA\nGADDR[%%gaddr_books%%]GADDR\n"
              "ERROR[%%error%%]ERROR\nMSG[%%msg%%]MSG\n");
    site_.tpl("list.tpl", "LIST\n");
    site_.tpl("error.tpl", "ERROR[%%error%%]ERROR\n");
    site_.tpl("login.tpl", "LOGIN %%error%%\n");
    site_.tpl("logout.tpl", "LOGOUT %%error%%\n");
    ini();
  }

  void ini(const std::string& extra = {}) { site_.ini("pophost 127.0.0.1\nhash_method 2\n" + extra); }

  // in_process - this process's request state on the site's ini file.
  void in_process() {
    test::start_request(site_.dir(), test::read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(me_);
  }

  // session - the settings of a signed-in user (tweak changes the record
  // before it is written) and the token a login would have handed out.
  void session(const std::function<void(UserRecord&)>& tweak = {}) {
    in_process();
    UserRecord& u = g_ui;
    u.pop[0].xpop_name = "127.0.0.1";
    u.pop[0].xpop_user = "fred";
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
    if (tweak) tweak(u);
    const std::string path = user_file(me_);
    create_dir(path);
    test::write_file(path, user_format());
    test::write_file(fld_index(), "");
    token_ = make_token(me_, std::to_string(kCode));
  }

  std::string fld_index() {
    std::string p = fld_file(0, "index.dat");
    create_dir(p);
    return p;
  }

  // book / put - a book file of a user: its path, or written.
  std::string book(const char* user, const std::string& fname) {
    in_process();
    return user_fname(user, fname);
  }
  void put(const char* user, const std::string& fname, const std::string& text) {
    const std::string p = book(user, fname);
    create_dir(p);
    test::write_file(p, text);
  }
  std::string settings() {
    in_process();
    return test::read_file(user_file(me_));
  }

  CgiResult show(const std::string& query = "cmd=pick_edit") {
    return site_.get(query + "&utoken=" + url_encode(token_));
  }
  CgiResult save(std::vector<std::pair<std::string, std::string>> fields, std::map<std::string, std::string> env = {}) {
    fields.insert(fields.begin(), {"cmd", "pick_set"});
    if (!token_.empty()) fields.emplace_back("utoken", token_);
    return site_.post("", form_body(fields), "application/x-www-form-urlencoded", std::move(env));
  }

  Site site_;
  std::string me_ = kMe;
  std::string token_;
};

TEST_F(PickRequest, PageShowsTheLists) {
  session([](UserRecord& u) {
    u.ufrom[0] = "zed@example.org";
    u.ufrom[1] = "\"Ann <b>\" <ann@example.org>";
    u.atfrom = 2;
    u.addr_books = "work,home";
    u.gaddr_books = "bob/friends";
    u.xautoadd = 1;
  });
  put(kMe, "work.abk", "team = ann@example.org, bob@example.org\nboss = boss@example.org\n");
  put(kBob, "public_friends.abk", "club = club@example.org\n");
  const CgiResult r = show();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string b = r.body();
  ASSERT_THAT(b, HasSubstr("PICK edit=[work] autoadd=[checked] autoadda=[]")) << b;
  const std::string tolist = section(b, "TOLIST");
  // The pick list, sorted, then the books; mail text is escaped.
  EXPECT_THAT(tolist, HasSubstr("<option value=\"&quot;Ann &lt;b&gt;&quot; &lt;ann@example.org&gt;\">"));
  EXPECT_LT(tolist.find("Ann"), tolist.find("zed@example.org"));
  EXPECT_THAT(tolist, HasSubstr("<option value=\"boss@example.org\">boss"));
  EXPECT_THAT(tolist, HasSubstr("<option value=\"\">--public--</option>\n<option value=\"club@example.org\">club"));
  EXPECT_THAT(tolist, Not(HasSubstr("<b>")));
  EXPECT_EQ(section(b, "ABOOK"), "team = ann@example.org, bob@example.org\nboss = boss@example.org\n");
  EXPECT_EQ(section(b, "TOEDIT"), "zed@example.org\n&quot;Ann &lt;b&gt;&quot; &lt;ann@example.org&gt;");
  EXPECT_EQ(section(b, "BOOKS"), "<option selected value=\"work\">work</option>\n<option value=\"home\">home");
  EXPECT_EQ(section(b, "GADDR"), "bob/friends");
  // Another book by name.
  const std::string home = show("cmd=edit_abook&abook_edit=home").body();
  EXPECT_THAT(home, HasSubstr("PICK edit=[home]"));
  EXPECT_THAT(section(home, "BOOKS"), HasSubstr("<option selected value=\"home\">home"));
}

// An alias with two addresses is offered under its name, so that the name
// is expanded when the mail is sent; one with a single address offers it.
TEST_F(PickRequest, AliasWithTwoAddressesOfferedByName) {
  session([](UserRecord& u) { u.addr_books = "main"; });
  put(kMe, "main.abk", "team = ann@example.org, bob@example.org\nboss = boss@example.org\n");
  const std::string tolist = section(show().body(), "TOLIST");
  EXPECT_THAT(tolist, HasSubstr("<option value=\"team\">team"));
  EXPECT_THAT(tolist, HasSubstr("<option value=\"boss@example.org\">boss"));
}

TEST_F(PickRequest, SavingABookSortsItAndDropsBlankLines) {
  session();
  const CgiResult r = save({{"abook_edit", "friends"},
                            {"abook", "zoe@example.org\r\n\r\nAnn <ann@example.org>\r\n   \r\nbob@example.org"},
                            {"page", "pick"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_file(book(kMe, "friends.abk")), "Ann <ann@example.org>\nbob@example.org\nzoe@example.org\n");
  EXPECT_EQ(lines_with(settings(), "addr_books"), std::vector<std::string>{"friends"});
  EXPECT_THAT(r.body(), HasSubstr("PICK edit=[friends]"));
  EXPECT_EQ(section(r.body(), "MSG"), "Your addresses are saved.");
  // The next book goes first in the list; without "page" the list follows.
  const CgiResult second = save({{"abook_edit", "my club"}, {"abook", "b@x\na@x\n"}});
  EXPECT_THAT(second.body(), HasSubstr("LIST"));
  EXPECT_EQ(lines_with(settings(), "addr_books"), std::vector<std::string>{"my_club,friends"});
  EXPECT_EQ(test::read_file(book(kMe, "my_club.abk")), "a@x\nb@x\n");
}

TEST_F(PickRequest, UnsortedWhenTheUserSaysSo) {
  session([](UserRecord& u) { u.xnosortaddr = 1; });
  (void)save({{"abook_edit", "friends"}, {"abook", "zoe@x\n\nann@x\n"}});
  EXPECT_EQ(test::read_file(book(kMe, "friends.abk")), "zoe@x\nann@x\n");
}

// A refused name writes nothing and loses nothing: the page comes back
// with the message and the text as it was typed.
TEST_F(PickRequest, DotInATypedBookNameIsRefused) {
  session();
  struct Case {
    std::string name, message;
  } cases[] = {
      {"my.friends", "Invalid address book name my.friends"},
      {"a/b", "Invalid address book name a/b"},
      {"it's", "Invalid address book name it's"},
      {std::string(kAbookNameMax + 1, 'x'), "Address book name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiResult r = save({{"abook_edit", c.name}, {"abook", "keep <me@example.org>\n"}});
    const std::string b = r.body();
    EXPECT_THAT(section(b, "ERROR"), HasSubstr(c.message.substr(0, 30))) << b;
    EXPECT_EQ(section(b, "ABOOK"), "keep &lt;me@example.org&gt;\n");
    EXPECT_EQ(lines_with(settings(), "addr_books"), std::vector<std::string>{});
  }
  in_process();
  for (const auto& e : fs::directory_iterator(fs::path(user_file(kMe)).parent_path()))
    EXPECT_NE(e.path().extension(), ".abk") << e.path();
}

TEST_F(PickRequest, GroupBookNamedTwoWaysIsOneFile) {
  session();
  put(kBob, "public_friends.abk", "club = club@example.org\n");
  for (const char* name : {"bob/public_friends", "bob/friends"}) {
    SCOPED_TRACE(name);
    const CgiResult r = save({{"gaddr_books", name}, {"page", "pick"}});
    EXPECT_EQ(section(r.body(), "ERROR"), "") << r.body();
    EXPECT_EQ(lines_with(settings(), "gaddr_books"), std::vector<std::string>{name});
    EXPECT_THAT(section(r.body(), "TOLIST"), HasSubstr("<option value=\"club@example.org\">club"));
  }
  // A book that cannot be read, or a user name that is none, keeps the old list.
  for (const char* bad : {"bob/nothing", "../bob/friends", "bob", "b b/friends"}) {
    SCOPED_TRACE(bad);
    const CgiResult r = save({{"gaddr_books", bad}, {"page", "pick"}});
    EXPECT_THAT(section(r.body(), "ERROR"), HasSubstr("Can't open global address book")) << r.body();
    EXPECT_EQ(lines_with(settings(), "gaddr_books"), std::vector<std::string>{"bob/friends"});
  }
}

TEST_F(PickRequest, ThirtyFirstAddressOverwritesTheOldest) {
  session();
  std::string toedit;
  for (int i = 1; i <= 31; ++i) toedit += "a" + std::to_string(i) + "@example.org\r\n";
  (void)save({{"toedit", toedit}, {"autoadd", "on"}});
  std::vector<std::string> want;
  want.emplace_back("a31@example.org");
  for (int i = 2; i <= 30; ++i) want.push_back("a" + std::to_string(i) + "@example.org");
  const std::string s = settings();
  EXPECT_EQ(lines_with(s, "from"), want);
  EXPECT_EQ(lines_with(s, "autoadd"), std::vector<std::string>{"1"});
  EXPECT_EQ(lines_with(s, "autoadda"), std::vector<std::string>{"0"});
  // An address already there in another case is not added again; a quoted
  // comma does not split an address.
  (void)save({{"toedit", "A5@EXAMPLE.ORG, a5@example.org\n\"Bloggs, Fred\" <fred@example.org>"}});
  EXPECT_EQ(lines_with(settings(), "from"),
            (std::vector<std::string>{"A5@EXAMPLE.ORG", "\"Bloggs, Fred\" <fred@example.org>"}));
}

TEST_F(PickRequest, AutomaticAddChoices) {
  session([](UserRecord& u) { u.addr_books = "work,home"; });
  (void)save({{"autoadd", "on"}, {"autoadda", "on"}, {"add_book", "home"}});
  std::string s = settings();
  EXPECT_EQ(lines_with(s, "autoadda"), std::vector<std::string>{"1"});
  EXPECT_EQ(lines_with(s, "add_book"), std::vector<std::string>{"home"});
  EXPECT_THAT(section(show().body(), "BOOKSA"), HasSubstr("<option selected value=\"home\">home"));
  (void)save({{"autoadd", "on"}, {"autoadda", "on"}, {"add_book", "(none)"}});
  EXPECT_EQ(lines_with(settings(), "autoadda"), std::vector<std::string>{"0"});
}

TEST_F(PickRequest, DeleteABook) {
  session([](UserRecord& u) {
    u.addr_books = "work,home";
    u.xadd_book = "work";
    u.xautoadda = 1;
  });
  put(kMe, "work.abk", "w@x\n");
  put(kMe, "home.abk", "h@x\n");
  const CgiResult r = site_.post("", form_body({{"del_abook", "1"}, {"abook_edit", "work"}, {"utoken", token_}}));
  EXPECT_THAT(r.body(), HasSubstr("PICK edit=[home]")) << r.body();
  EXPECT_EQ(section(r.body(), "ABOOK"), "h@x\n");
  EXPECT_FALSE(fs::exists(book(kMe, "work.abk")));
  const std::string s = settings();
  EXPECT_EQ(lines_with(s, "addr_books"), std::vector<std::string>{"home"});
  EXPECT_EQ(lines_with(s, "add_book"), std::vector<std::string>{});
  EXPECT_EQ(lines_with(s, "autoadda"), std::vector<std::string>{"0"});
}

// With the token only in a cookie (a form on another site would bring
// that), a posted save or delete changes nothing.
TEST_F(PickRequest, PostedSaveWithoutTheTokenChangesNothing) {
  ini("require_cookies true\n");
  session([](UserRecord& u) {
    u.gutokc = 888;
    u.addr_books = "friends";
  });
  put(kMe, "friends.abk", "keep@example.org\n");
  const std::string before = settings();
  const std::map<std::string, std::string> cookies{{"HTTP_COOKIE", "utok=" + url_encode(token_) + "; utokc=888"}};
  const std::string token = token_;
  token_.clear();
  const CgiResult r = save({{"abook_edit", "friends"},
                            {"abook", "evil@example.org\n"},
                            {"toedit", "evil@example.org"},
                            {"gaddr_books", ""},
                            {"autoadd", "on"}},
                           cookies);
  EXPECT_THAT(r.body(), Not(HasSubstr("PICK"))) << r.body();
  const CgiResult d = site_.post("", form_body({{"del_abook", "1"}, {"abook_edit", "friends"}}),
                                 "application/x-www-form-urlencoded", cookies);
  EXPECT_THAT(d.body(), Not(HasSubstr("PICK")));
  EXPECT_EQ(test::read_file(book(kMe, "friends.abk")), "keep@example.org\n");
  EXPECT_EQ(settings(), before);
  // The page itself still shows.
  EXPECT_THAT(site_.get("cmd=pick_edit", cookies).body(), HasSubstr("PICK edit=[friends]"));
  // The same save with the token in the form is taken.
  token_ = token;
  (void)save({{"abook_edit", "friends"}, {"abook", "new@example.org\n"}}, cookies);
  EXPECT_EQ(test::read_file(book(kMe, "friends.abk")), "new@example.org\n");
}

// ------------------------------------------------------------ new mail

// The senders of new mail join the pick list when the user asked for it.
class PickFetch : public PickRequest {
 protected:
  void SetUp() override {
    d_ = test::Dovecot::instance();
    if (d_ == nullptr) GTEST_SKIP() << test::Dovecot::unavailable_reason();
    d_->reset_mailbox("alice");
    PickRequest::SetUp();
    ini("port " + std::to_string(d_->port()) + "\npop_timeout 5\npop_retry 0\nfetch_min 0\n");
  }
  test::Dovecot* d_ = nullptr;
};

TEST_F(PickFetch, SendersOfNewMailJoinThePickList) {
  me_ = "alice@127.0.0.1";
  for (int autoadd : {0, 1}) {
    SCOPED_TRACE(autoadd);
    d_->reset_mailbox("alice");
    session([autoadd](UserRecord& u) {
      u.pop[0].xpop_user = "alice";
      u.pop[0].xpop_pass = "alice pw";
      u.xautoadd = autoadd;
    });
    d_->put_message("alice", "From: Ann Smith <ann@example.org>\r\nSubject: hi\r\nMessage-ID: <p" +
                                 std::to_string(autoadd) + "@x>\r\n\r\nbody\r\n");
    const CgiResult r = site_.get("cmd=list_new&utoken=" + url_encode(token_));
    ASSERT_THAT(r.body(), HasSubstr("LIST")) << r.out << site_.log();
    const std::vector<std::string> from = lines_with(settings(), "from");
    if (autoadd != 0)
      EXPECT_EQ(from, std::vector<std::string>{"Ann Smith <ann@example.org>"});
    else
      EXPECT_TRUE(from.empty());
  }
}

// ------------------------------------------------------- the shipped pages

class PickShippedPages : public PickRequest {
 protected:
  void SetUp() override { ini("templates " + std::string(ONDRAL_SOURCE_DIR) + "/templates\n"); }
};

TEST_F(PickShippedPages, HtmlPageCarriesTheFormsAndTheToken) {
  session([](UserRecord& u) {
    u.ufrom[0] = "zed@example.org";
    u.addr_books = "work";
  });
  put(kMe, "work.abk", "boss = boss@example.org\n");
  const std::string b = show().body();
  EXPECT_THAT(b, HasSubstr("<textarea id=\"abook\" name=\"abook\" rows=\"12\">boss = boss@example.org\n</textarea>"));
  EXPECT_THAT(b, HasSubstr("<textarea id=\"toedit\" name=\"toedit\" rows=\"8\">zed@example.org</textarea>"));
  EXPECT_THAT(b, HasSubstr("name=\"cmd\" value=\"pick_set\""));
  EXPECT_THAT(b, HasSubstr("name=\"utoken\" value=\"" + url_encode(token_) + "\""));
  EXPECT_THAT(b, HasSubstr("<select id=\"abook_pick\" name=\"abook_edit\"><option selected value=\"work\">work"));
  EXPECT_THAT(b, HasSubstr("?cmd=pick_edit&amp;utoken="));  // the menu link
  EXPECT_THAT(b, Not(HasSubstr("%%")));
}

TEST_F(PickShippedPages, WmlCardIsSmallAndPostsTheToken) {
  ini("templates " + std::string(ONDRAL_SOURCE_DIR) + "/templates\nwml true\n");
  session([](UserRecord& u) {
    u.ufrom[0] = "zed@example.org";
    u.ufrom[1] = "ann@example.org";
    u.atfrom = 2;
    u.addr_books = "work";
  });
  put(kMe, "work.abk", "boss = boss@example.org\n");
  const CgiResult r = show();
  const std::string b = r.body();
  EXPECT_THAT(r.header(), HasSubstr("text/vnd.wap.wml"));
  EXPECT_THAT(b, HasSubstr("<input name=\"te\" value=\"zed@example.org, ann@example.org\"/>"));
  EXPECT_THAT(b, HasSubstr("boss = boss@example.org<br/>"));
  EXPECT_THAT(b, HasSubstr("<postfield name=\"utoken\" value=\"" + url_encode(token_) + "\"/>"));
  EXPECT_LT(b.size(), 2200u);  // a phone card, with the menu and two book lines
}

}  // namespace
}  // namespace ondral

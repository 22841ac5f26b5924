// names_request_test.cpp - two POP accounts whose names the older naming
// rule put into one directory ("john.doe" and "john_doe" under hash method
// 1; "jos" and "jos\xc3\xa9" under method 2), signing in through the built
// program against a real Dovecot POP3 server on loopback: each keeps his
// own mail, a directory made by an earlier version stays with its owner,
// and a name that cannot have the directory it maps to is refused without
// anything in it changing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "accounts/userdir.h"
#include "lib/platform.h"
#include "request/encode.h"
#include "request/form.h"
#include "session/login.h"
#include "support/cgi.h"
#include "support/dovecot.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;
using test::CgiResult;
using test::Dovecot;
using test::Site;

constexpr const char* kRefusal = "This mailbox cannot be opened with that user name. Contact your administrator.";

void plain_templates(const Site& s) {
  s.tpl("login.tpl", "LOGIN error=%%error%% pre=%%pre_error%%\n");
  s.tpl("logout.tpl", "LOGOUT pre=%%pre_error%% error=%%error%%\n");
  s.tpl("list.tpl", "LIST utoken=%%utoken%% end\n%%begin_list%%\nROW s=[%%h_subject%%]\n%%end_list%%\nEND\n");
  s.tpl("error.tpl", "ERROR %%error%%\n");
}

// snapshot - every file below a directory with its size and time
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

class NamesRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = Dovecot::instance();
    if (d_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    plain_templates(site_);
  }

  // account - a POP account of this test, with an empty mailbox
  void account(const std::string& user, const std::string& pass) {
    static std::map<std::string, std::string> added;
    if (added.emplace(user, pass).second) d_->add_user(user, pass);
    d_->reset_mailbox(user);
  }

  void ini(const std::string& extra) {
    site_.ini("pophost 127.0.0.1\npop_timeout 5\npop_retry 0\nport " + std::to_string(d_->port()) + "\n" + extra);
  }

  CgiResult login(const std::string& user, const std::string& pass) {
    const std::string body = "cmd=login&user=" + url_encode(user) + "&pass=" + url_encode(pass) +
                             "&tcode=" + tencode(1700000000 + (++page_));
    // The browser returns the sign-in page's code with the form.
    return site_.post("", body, "application/x-www-form-urlencoded",
                      {{"HTTP_COOKIE", "odlpc=" + tencode(1700000000 + page_)}});
  }

  static std::string token_of(const CgiResult& r) {
    const std::string b = r.body();
    const std::size_t p = b.find("LIST utoken=");
    if (p == std::string::npos) return {};
    return b.substr(p + 12, b.find(' ', p + 12) - p - 12);
  }

  // list_new - the list after a check for new mail
  CgiResult list_new(const std::string& token) { return site_.get("cmd=list_new&utoken=" + token); }
  CgiResult list(const std::string& token) { return site_.get("cmd=list&utoken=" + token); }
  bool session_ok(const std::string& token) {
    return site_.get("cmd=check&utoken=" + token).body().rfind("+OK", 0) == 0;
  }

  [[nodiscard]] std::string work(const std::string& rel) const { return site_.work_dir() + "/" + rel; }
  [[nodiscard]] std::string identity_in(const std::string& rel) const {
    return test::read_file(work(rel) + "/identity");
  }

  Dovecot* d_ = nullptr;
  Site site_;
  int page_ = 0;
};

constexpr const char* kDotMail =
    "From: a@example.org\r\nSubject: for john.doe only\r\nMessage-ID: <dot1@x>\r\n\r\nprivate\r\n";

// Under hash method 1 (no hash_method set) the older rule cleaned both
// names to u_jo/john_doe@127_0_0_1.
TEST_F(NamesRequest, NamesThatSharedADirectoryEachGetTheirOwn) {
  account("john.doe", "dot secret");
  account("john_doe", "underscore secret");
  ini("");
  d_->put_message("john.doe", kDotMail);

  const std::string dot = token_of(login("john.doe", "dot secret"));
  ASSERT_FALSE(dot.empty()) << site_.log();
  const CgiResult dot_list = list_new(dot);
  EXPECT_NE(dot_list.body().find("ROW s=[for john.doe only]"), std::string::npos) << dot_list.out;

  const CgiResult signed_in = login("john_doe", "underscore secret");
  const std::string under = token_of(signed_in);
  ASSERT_FALSE(under.empty()) << signed_in.out << site_.log();
  const CgiResult under_list = list_new(under);
  EXPECT_NE(under_list.body().find("LIST"), std::string::npos) << under_list.out;
  EXPECT_EQ(under_list.body().find("ROW"), std::string::npos) << under_list.out;
  EXPECT_EQ(under_list.body().find("for john.doe only"), std::string::npos);

  EXPECT_EQ(identity_in("u_jo/john+Idoe@127+I0+I0+I1"), "john.doe@127.0.0.1\n");
  EXPECT_EQ(identity_in("u_jo/john+_doe@127+I0+I0+I1"), "john_doe@127.0.0.1\n");
  EXPECT_FALSE(fs::exists(work("u_jo/john_doe@127_0_0_1")));
  // Neither sign-in ended the other's session.
  EXPECT_TRUE(session_ok(dot));
  EXPECT_TRUE(session_ok(under));
}

TEST_F(NamesRequest, DirectoryFromAnEarlierVersionStaysWithItsOwner) {
  account("john.doe", "dot secret");
  account("john_doe", "underscore secret");
  ini("");
  d_->put_message("john.doe", kDotMail);
  const std::string dot = token_of(login("john.doe", "dot secret"));
  ASSERT_FALSE(dot.empty()) << site_.log();
  ASSERT_NE(list_new(dot).body().find("for john.doe only"), std::string::npos);

  // What an earlier version left: the same files under the old name, no
  // identity file.
  const std::string old = work("u_jo/john_doe@127_0_0_1");
  fs::rename(work("u_jo/john+Idoe@127+I0+I0+I1"), old);
  fs::remove(old + "/identity");
  // A session from before goes on.
  EXPECT_TRUE(session_ok(dot));
  const std::string dot_settings = test::read_file(old + "/user.dat");

  // john_doe signs in first: the old directory's settings name john.doe,
  // so john_doe gets a directory of his own.
  const std::string under = token_of(login("john_doe", "underscore secret"));
  ASSERT_FALSE(under.empty()) << site_.log();
  const CgiResult under_list = list_new(under);
  EXPECT_NE(under_list.body().find("LIST"), std::string::npos) << under_list.out;
  EXPECT_EQ(under_list.body().find("for john.doe only"), std::string::npos) << under_list.out;
  EXPECT_EQ(identity_in("u_jo/john+_doe@127+I0+I0+I1"), "john_doe@127.0.0.1\n");
  EXPECT_NE(
      site_.log().find("The older directory " + old + " belongs to john.doe@127.0.0.1, not to john_doe@127.0.0.1"),
      std::string::npos)
      << site_.log();
  EXPECT_EQ(test::read_file(old + "/user.dat"), dot_settings);
  EXPECT_FALSE(fs::exists(old + "/identity"));
  EXPECT_TRUE(session_ok(dot));

  // john.doe signs in again: his old directory, his cached mail, and now
  // its identity file.
  const std::string again = token_of(login("john.doe", "dot secret"));
  ASSERT_FALSE(again.empty()) << site_.log();
  EXPECT_NE(list(again).body().find("ROW s=[for john.doe only]"), std::string::npos);
  EXPECT_EQ(test::read_file(old + "/identity"), "john.doe@127.0.0.1\n");
  EXPECT_FALSE(fs::exists(work("u_jo/john+Idoe@127+I0+I0+I1")));
}

// Under hash method 2 the older escape dropped high bytes: "jos\xc3\xa9"
// lived in n_../../jos_P127_I0_I0_I1, which is also the directory of "jos"
// under both rules.
TEST_F(NamesRequest, NameWhoseDirectoryBelongsToAnotherIsRefused) {
  const std::string jose = "jos\xc3\xa9";
  account(jose, "accent secret");
  account("jos", "plain secret");
  ini("hash_method 2\n");
  d_->put_message(jose, "From: a@example.org\r\nSubject: for jose only\r\nMessage-ID: <j1@x>\r\n\r\nprivate\r\n");
  const std::string jose_token = token_of(login(jose, "accent secret"));
  ASSERT_FALSE(jose_token.empty()) << site_.log();
  ASSERT_NE(list_new(jose_token).body().find("for jose only"), std::string::npos);

  const std::string shared = work(nhash(rencode("jos@127.0.0.1")));
  ASSERT_EQ(nhash(rencode(jose + "@127.0.0.1")), nhash(rencode("jos@127.0.0.1")));
  fs::create_directories(fs::path(shared).parent_path());
  fs::rename(work(nhash(name_escape(jose + "@127.0.0.1"))), shared);
  fs::remove(shared + "/identity");
  const auto before = snapshot(shared);

  // jos, with his own right password: refused before anything is touched.
  const CgiResult refused = login("jos", "plain secret");
  EXPECT_NE(refused.body().find(kRefusal), std::string::npos) << refused.out;
  EXPECT_EQ(refused.body().find("LIST"), std::string::npos);
  for (const std::string& hidden : {std::string("127.0.0.1"), jose, site_.work_dir()})
    EXPECT_EQ(refused.body().find(hidden), std::string::npos) << refused.out;
  EXPECT_NE(site_.log().find("Refused jos@127.0.0.1: the directory " + shared + " belongs to " + jose + "@127.0.0.1"),
            std::string::npos)
      << site_.log();
  EXPECT_EQ(snapshot(shared), before);
  EXPECT_TRUE(session_ok(jose_token));

  // josé signs in: the directory is his and says so from now on.
  const std::string again = token_of(login(jose, "accent secret"));
  ASSERT_FALSE(again.empty()) << site_.log();
  EXPECT_NE(list(again).body().find("for jose only"), std::string::npos);
  EXPECT_EQ(test::read_file(shared + "/identity"), jose + "@127.0.0.1\n");
  EXPECT_NE(login("jos", "plain secret").body().find(kRefusal), std::string::npos);

  // A session token naming jos is refused too, even with the directory's
  // own session code in it.
  std::string code;
  const std::string settings = test::read_file(shared + "/user.dat");
  const std::size_t p = settings.find("\ntcode ");
  ASSERT_NE(p, std::string::npos);
  code = settings.substr(p + 7, settings.find('\n', p + 1) - p - 7);
  const std::string forged = make_token_for("jos@127.0.0.1", code, day_number(now(), 0));
  const CgiResult check = site_.get("cmd=check&utoken=" + url_encode(forged));
  EXPECT_NE(check.body().find("-ERR"), std::string::npos) << check.out;
  EXPECT_NE(check.body().find(kRefusal), std::string::npos) << check.out;
  EXPECT_TRUE(session_ok(again));
}

}  // namespace
}  // namespace ondral

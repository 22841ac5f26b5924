// login_request_test.cpp - login, session checks, time-out, day boundary,
// logout, cookies and the hand-over, as whole requests through the built
// program against a real Dovecot POP3 server on loopback.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "lib/platform.h"
#include "request/encode.h"
#include "request/form.h"
#include "support/cgi.h"
#include "support/dovecot.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;
using test::CgiResult;
using test::Dovecot;
using test::Site;

// Plain templates, so the tests see exactly which page a request ended on.
void plain_templates(const Site& s) {
  s.tpl("login.tpl", "LOGIN tcode=%%tcode%% error=%%error%% pre=%%pre_error%%\n");
  s.tpl("logout.tpl", "LOGOUT pre=%%pre_error%% error=%%error%%\n");
  s.tpl("list.tpl", "LIST utoken=%%utoken%% logged_out=%%logged_out%%\n");
  s.tpl("error.tpl", "ERROR %%error%%\n");
}

class LoginRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = Dovecot::instance();
    if (d_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    d_->reset_mailbox("alice");
    plain_templates(site_);
    ini();
  }

  void ini(const std::string& extra = {}, int port = 0) {
    site_.ini("pophost 127.0.0.1\nhash_method 2\npop_timeout 5\npop_retry 0\nport " +
              std::to_string(port ? port : d_->port()) + "\n" + extra);
  }

  // login - posts the login form; a distinct login-page code each time.
  CgiResult login(const std::string& user, const std::string& pass, const std::string& extra = {},
                  std::map<std::string, std::string> env = {}) {
    const std::string tcode = tencode(1700000000 + (++page_));
    const std::string body = "cmd=login&user=" + url_encode(user) + "&pass=" + url_encode(pass) + "&tcode=" + tcode +
                             extra;
    with_page_code(env, tcode);
    return site_.post("", body, "application/x-www-form-urlencoded", std::move(env));
  }

  // with_page_code - the browser returns the sign-in page's code cookie.
  static void with_page_code(std::map<std::string, std::string>& env, const std::string& tcode) {
    std::string& c = env["HTTP_COOKIE"];
    c = (c.empty() ? std::string() : c + "; ") + "odlpc=" + tcode;
  }

  // token_of - the URL-encoded token the list page carried.
  static std::string token_of(const CgiResult& r) {
    const std::string b = r.body();
    const std::size_t p = b.find("utoken=");
    if (p == std::string::npos) return {};
    return b.substr(p + 7, b.find(' ', p) - p - 7);
  }

  // cookie - the value of a Set-Cookie header of a response.
  static std::string cookie(const CgiResult& r, const std::string& name) {
    const std::string h = r.header();
    const std::size_t p = h.find("Set-Cookie: " + name + "=");
    if (p == std::string::npos) return "<none>";
    const std::size_t v = p + 13 + name.size();
    return h.substr(v, h.find(';', v) - v);
  }

  CgiResult check(const std::string& token, std::map<std::string, std::string> env = {}) {
    return site_.get("cmd=check&utoken=" + token, std::move(env));
  }

  fs::path user_dat() const {
    for (const auto& e : fs::recursive_directory_iterator(site_.work_dir()))
      if (e.path().filename() == "user.dat") return e.path();
    return {};
  }

  // set_field - rewrites one "key value" line of user.dat (the line count,
  // and so the checksum, stays the same).
  void set_field(const std::string& key, const std::string& value) {
    const fs::path p = user_dat();
    ASSERT_FALSE(p.empty());
    std::string text = test::read_file(p), out;
    std::size_t pos = 0;
    bool done = false;
    while (pos < text.size()) {
      std::size_t e = text.find('\n', pos);
      if (e == std::string::npos) e = text.size();
      std::string line = text.substr(pos, e - pos);
      if (line.rfind(key + " ", 0) == 0) {
        line = key + " " + value;
        done = true;
      }
      out += line + "\n";
      pos = e + 1;
    }
    ASSERT_TRUE(done) << key << " not in user.dat";
    test::write_file(p, out);
  }

  std::string field(const std::string& key) const {
    const std::string text = test::read_file(user_dat());
    const std::size_t p = text.find("\n" + key + " ");
    if (p == std::string::npos) return {};
    return text.substr(p + key.size() + 2, text.find('\n', p + 1) - p - key.size() - 2);
  }

  Dovecot* d_ = nullptr;
  Site site_;
  int page_ = 0;
};

TEST_F(LoginRequest, NewUserLogsInAndTheTokenChecksOut) {
  const CgiResult r = login("alice", "alice pw");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.body().find("LIST utoken="), std::string::npos) << r.out;
  const std::string tok = token_of(r);
  ASSERT_FALSE(tok.empty());
  // Cookies: session token, cookie token, each with the safe attributes.
  EXPECT_NE(cookie(r, "utok"), "<none>");
  EXPECT_NE(cookie(r, "utokc"), "<none>");
  for (const char* attr : {"HttpOnly", "SameSite=Lax"}) EXPECT_NE(r.header().find(attr), std::string::npos);
  EXPECT_EQ(r.header().find("Secure"), std::string::npos);  // plain HTTP
  EXPECT_NE(field("last_login"), "0");
  // The password is stored hidden, never in clear.
  EXPECT_EQ(test::read_file(user_dat()).find("alice pw"), std::string::npos);

  EXPECT_EQ(check(tok).body().rfind("+OK", 0), 0u) << check(tok).out;
  // A damaged token, another code, no token: all refused.
  for (const std::string& bad : {tok + "00", std::string("alice%40127.0.0.1_3100"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(check(bad).body().find("-ERR"), std::string::npos);
  }
}

TEST_F(LoginRequest, HttpsCookiesAreSecure) {
  const CgiResult r = login("alice", "alice pw", {}, {{"HTTPS", "on"}, {"SERVER_PORT", "443"}});
  ASSERT_NE(r.body().find("LIST"), std::string::npos) << r.out;
  EXPECT_NE(r.header().find("; Secure"), std::string::npos) << r.header();
}

// No request value reaches a cookie attribute: a "vhost" field that no
// section of the ini names is refused, and the cookie domain comes only
// from a section the administrator wrote.
TEST_F(LoginRequest, VhostFieldNeverReachesCookieAttributes) {
  const std::string evil = "example.org;max-age=315360000;path=/";
  CgiResult r = site_.post("vhost=" + url_encode(evil),
                           "cmd=login&user=alice&pass=" + url_encode("alice pw") + "&tcode=" + tencode(1700000000),
                           "application/x-www-form-urlencoded", {{"HTTP_COOKIE", "odlpc=" + tencode(1700000000)}});
  EXPECT_EQ(r.header().find("example.org"), std::string::npos) << r.header();
  EXPECT_EQ(r.header().find("max-age"), std::string::npos) << r.header();
  EXPECT_NE(r.body().find("ERROR This site is not known here."), std::string::npos) << r.body();
  EXPECT_TRUE(user_dat().empty()) << "the refused sign-in made nothing";

  // Without a section for the host the cookies are the host's own.
  r = login("alice", "alice pw");
  ASSERT_NE(r.body().find("LIST"), std::string::npos) << r.out;
  EXPECT_EQ(r.header().find("domain="), std::string::npos) << r.header();

  // A section of the ini: its name is the domain, and the field may name it.
  ini("vhost mail.example.net\nlog_file " + site_.dir().file("vhost.log") + "\nvend\n");
  r = login("alice", "alice pw", {}, {{"SERVER_NAME", "mail.example.net"}});
  ASSERT_NE(r.body().find("LIST"), std::string::npos) << r.out;
  EXPECT_NE(r.header().find("; domain=mail.example.net; "), std::string::npos) << r.header();
}

// A page on another site can send the browser to any link of the program,
// and the browser brings its cookies along: such a request, carrying the
// session token only in a cookie, shows pages and changes nothing.
TEST_F(LoginRequest, CrossSiteRequestsChangeNothing) {
  ini("utok_cookie true\nfetch_min 0\n");
  const CgiResult in = login("alice", "alice pw");
  const std::string tok = token_of(in);
  ASSERT_FALSE(tok.empty()) << in.out;
  const std::string utok = cookie(in, "utok");
  ASSERT_NE(utok, "<none>") << in.header();
  d_->put_message("alice", "From: a@example.org\r\nSubject: waiting\r\n\r\nbody\r\n");
  const std::string settings = test::read_file(user_dat());
  auto inbox = [&] {
    for (const auto& e : fs::recursive_directory_iterator(site_.work_dir()))
      if (e.path().filename() == "index.dat" && e.path().parent_path().filename() == "0")
        return test::read_file(e.path());
    return std::string();
  };
  const std::string cached = inbox();
  const std::map<std::string, std::string> browser = {{"HTTP_COOKIE", "utok=" + utok}};
  for (const char* q :
       {"cmd=checknew", "cmd=list_new", "cmd=stub", "cmd=list&newpass=x&pop_cur=0",
        "cmd=list&sort_on=from:", "cmd=logout", "cmd=lg&url=http%3A%2F%2Fevil.example%2F", "cmd=send_auto_login&n=1"}) {
    SCOPED_TRACE(q);
    const CgiResult r = site_.get(q, browser);
    EXPECT_EQ(r.header().find("evil.example"), std::string::npos) << r.header();
  }
  for (const char* body : {"setview=1&v_headers=on", "cmd=logout", "cmd=checknew", "uvar1=x&list=1"}) {
    SCOPED_TRACE(body);
    (void)site_.post("", body, "application/x-www-form-urlencoded", browser);
  }
  EXPECT_EQ(test::read_file(user_dat()), settings) << "no setting changed";
  EXPECT_EQ(inbox(), cached) << "nothing was fetched";
  EXPECT_EQ(d_->message_count("alice"), 1);
  EXPECT_NE(check(tok).body().find("+OK"), std::string::npos) << "still signed in";

  // The same with the token in the request: the check fetches, sign-out works.
  EXPECT_NE(
      site_.post("", "cmd=checknew&utoken=" + tok, "application/x-www-form-urlencoded", browser).body().find("LIST"),
      std::string::npos);
  EXPECT_NE(inbox(), cached);
  (void)site_.post("", "cmd=logout&utoken=" + tok, "application/x-www-form-urlencoded", browser);
  EXPECT_EQ(check(tok).body().find("+OK"), std::string::npos) << "signed out";

  // A sign-in form posted from another site signs nobody in: the browser
  // sends it without the sign-in page's code cookie.
  const CgiResult other = site_.post("", "cmd=login&user=alice&pass=alice+pw&tcode=" + tencode(1700000999),
                                     "application/x-www-form-urlencoded", {{"HTTP_ORIGIN", "http://evil.example"}});
  EXPECT_EQ(other.body().find("LIST"), std::string::npos) << other.out;
  EXPECT_EQ(cookie(other, "utok"), "<none>");
}

TEST_F(LoginRequest, BadLoginInputIsRefusedWithoutADirectory) {
  struct Case {
    std::string user, pass, want;
    const char* why;
  };
  const Case cases[] = {
      {"alice", "wrong", "W14", "wrong password for a new user"},
      {"", "x", "You must enter a username", "no name"},
      {"alice", "", "You must enter a password", "no password"},
      {"../../etc", "x", "Username cannot contain", "climbing name"},
      {"nosuch", "pw", "W13", "unknown to the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CgiResult r = login(c.user, c.pass);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.body().find(c.want), std::string::npos) << r.out << site_.log();
    EXPECT_EQ(r.body().find("LIST"), std::string::npos);
    EXPECT_TRUE(user_dat().empty()) << "a failed new user leaves no settings behind";
  }
}

TEST_F(LoginRequest, StoredPasswordSkipsTheServer) {
  ASSERT_NE(login("alice", "alice pw").body().find("LIST"), std::string::npos);
  // The server is now unreachable: the stored password still logs in, any
  // other one cannot.
  ini({}, 1);
  const CgiResult ok = login("alice", "alice pw");
  EXPECT_NE(ok.body().find("LIST"), std::string::npos) << ok.out;
  const CgiResult bad = login("alice", "other");
  EXPECT_EQ(bad.body().find("LIST"), std::string::npos);
  EXPECT_NE(bad.body().find("W14"), std::string::npos) << bad.out;
}

// Anyone can type a wrong password for a name: that ends nobody's session
// and leaves the account's settings as they were.
TEST_F(LoginRequest, WrongPasswordLeavesTheLiveSessionAlone) {
  const std::string tok = token_of(login("alice", "alice pw"));
  ASSERT_EQ(check(tok).body().rfind("+OK", 0), 0u);
  const std::string settings = test::read_file(user_dat());
  const CgiResult bad = login("alice", "wrong");
  EXPECT_EQ(bad.body().find("LIST"), std::string::npos) << bad.out;
  EXPECT_EQ(test::read_file(user_dat()), settings);
  EXPECT_EQ(check(tok).body().rfind("+OK", 0), 0u) << "still signed in";
  EXPECT_NE(login("alice", "alice pw").body().find("LIST"), std::string::npos);
}

// Wrong passwords past the free ones make the name and the address wait,
// twice as long each time; while they wait the server is not asked (the
// right password too is refused), and the token check counts as a guess.
TEST_F(LoginRequest, FailedSignInsMakeTheNameAndAddressWait) {
  ini("throttle_free 2\nthrottle_max 600\n");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("alice", "wrong").body().find("wait"), std::string::npos);
  (void)login("alice", "wrong");  // the third failure: 2 s to wait
  const CgiResult held = login("alice", "alice pw");
  EXPECT_NE(held.body().find("Too many failed sign-ins"), std::string::npos) << held.out;
  EXPECT_NE(site_.log().find("throttle: u:alice@127.0.0.1 failed 3 times, waits 2 s"), std::string::npos)
      << site_.log();
  // Another name from another address is not held up.
  const CgiResult other = login("bob", "b0b-secret", {}, {{"REMOTE_ADDR", "10.9.9.9"}});
  EXPECT_NE(other.body().find("LIST"), std::string::npos) << other.out;
  // Token guesses from one address: after the free ones, -ERR without a check.
  for (int i = 0; i < 3; ++i) (void)check("nobody%40x_1", {{"REMOTE_ADDR", "10.7.7.7"}});
  EXPECT_NE(check("nobody%40x_1", {{"REMOTE_ADDR", "10.7.7.7"}}).body().find("Too many failed attempts"),
            std::string::npos);
}

TEST_F(LoginRequest, LogoutEndsTheSessionAndClearsCookies) {
  const std::string tok = token_of(login("alice", "alice pw"));
  const CgiResult out = site_.get("cmd=logout&utoken=" + tok);
  EXPECT_NE(out.body().find("LOGOUT"), std::string::npos) << out.out;
  EXPECT_EQ(cookie(out, "utok"), "");
  EXPECT_EQ(cookie(out, "utokc"), "");
  EXPECT_NE(out.header().find("expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
  EXPECT_EQ(field("last_login"), "0");
  const CgiResult again = check(tok);
  EXPECT_NE(again.body().find("-ERR"), std::string::npos) << again.out;
  EXPECT_NE(again.body().find("Your session has ended"), std::string::npos) << again.out;
}

TEST_F(LoginRequest, ReusedLoginPageIsRefusedAfterLogout) {
  const std::string tcode = tencode(1600000000);
  const std::string body = "cmd=login&user=alice&pass=alice+pw&tcode=" + tcode;
  const std::map<std::string, std::string> browser = {{"HTTP_COOKIE", "odlpc=" + tcode}};
  const std::string form = "application/x-www-form-urlencoded";
  const CgiResult first = site_.post("", body, form, browser);
  const std::string tok = token_of(first);
  ASSERT_FALSE(tok.empty()) << first.out;
  (void)site_.get("cmd=logout&utoken=" + tok);
  const CgiResult again = site_.post("", body, form, browser);
  EXPECT_NE(again.body().find("LOGOUT"), std::string::npos) << again.out;
  EXPECT_NE(site_.log().find("E6: Cached login page for alice@127.0.0.1"), std::string::npos);
  // A sign-in without the page's code is refused before anything is read;
  // a new page works.
  const CgiResult nocode = site_.post("", "cmd=login&user=alice&pass=alice+pw", form, browser);
  EXPECT_NE(nocode.body().find("This sign-in page has expired"), std::string::npos) << nocode.out;
  EXPECT_NE(login("alice", "alice pw").body().find("LIST"), std::string::npos);
}

TEST_F(LoginRequest, InactivityTimeOut) {
  const std::string tok = token_of(login("alice", "alice pw"));
  struct Case {
    long ago;
    std::string sw;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {59 * 60, "", true, "just inside the hour"},
      {61 * 60, "", false, "just past the hour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    set_field("log_time", std::to_string(static_cast<long>(now()) - c.ago));
    const CgiResult r = check(tok);
    if (c.ok) {
      EXPECT_EQ(r.body().rfind("+OK", 0), 0u) << r.out;
    } else {
      EXPECT_NE(r.body().find("Login timed out after 61 mins"), std::string::npos) << r.out;
      EXPECT_NE(r.body().find("-ERR"), std::string::npos);
    }
  }
  // A longer auto_logout_mins keeps the same session alive.
  ini("auto_logout_mins 120\n");
  EXPECT_EQ(check(tok).body().rfind("+OK", 0), 0u);
}

TEST_F(LoginRequest, DayBoundaryEndsTheSession) {
  const std::time_t t = now();
  const std::tm tm = local_tm(t);
  const long since_midnight = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  if (since_midnight > 86400 - 300) GTEST_SKIP() << "too close to midnight";
  const std::string tok = token_of(login("alice", "alice pw"));
  ASSERT_EQ(check(tok).body().rfind("+OK", 0), 0u);
  // Moving the daily end of sessions past the current time puts "now" on
  // the previous day: the token made today no longer decodes.
  ini("logout_time " + std::to_string(since_midnight + 120) + "\n");
  const CgiResult r = check(tok);
  EXPECT_NE(r.body().find("-ERR"), std::string::npos) << r.out;
  EXPECT_NE(r.body().find("Invalid token for alice@127.0.0.1"), std::string::npos) << r.out;
}

TEST_F(LoginRequest, ClientAddressCheck) {
  const std::string tok = token_of(login("alice", "alice pw", {}, {{"REMOTE_ADDR", "10.1.2.3"}}));
  struct Case {
    std::string ini, addr;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"", "10.1.2.3", true, "same address"},
      {"", "10.1.2.200", true, "same first three parts"},
      {"", "10.1.9.3", false, "third part differs"},
      {"ipcheck 2\n", "10.1.9.3", true, "only two parts compared"},
      {"no_ipcheck true\n", "192.168.7.7", true, "check off"},
      {"valid_from_ip 10.1.*\n", "10.1.2.3", true, "allowed address"},
      {"valid_from_ip 172.16.*\n", "10.1.2.3", false, "address not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ini(c.ini);
    const CgiResult r = check(tok, {{"REMOTE_ADDR", c.addr}});
    if (c.ok)
      EXPECT_EQ(r.body().rfind("+OK", 0), 0u) << r.out;
    else
      EXPECT_NE(r.body().find("-ERR"), std::string::npos) << r.out;
  }
  ini();
  EXPECT_NE(check(tok, {{"REMOTE_ADDR", "10.1.9.3"}}).body().find("E45 Already connected from another machine"),
            std::string::npos);
}

TEST_F(LoginRequest, RequireCookies) {
  ini("require_cookies true\n");
  const CgiResult r = login("alice", "alice pw");
  ASSERT_NE(r.body().find("LIST"), std::string::npos) << r.out;
  EXPECT_EQ(token_of(r), "") << "the token stays out of pages";
  const std::string utok = cookie(r, "utok");
  const std::string utokc = cookie(r, "utokc");
  ASSERT_NE(utok, "<none>");
  ASSERT_NE(utokc, "<none>");
  struct Case {
    std::string cookies, want;
    const char* why;
  };
  const Case cases[] = {
      {"utok=" + utok + "; utokc=" + utokc, "+OK", "both cookies"},
      {"utok=" + utok, "Cookie expired for alice@127.0.0.1", "cookie token missing"},
      {"utok=" + utok + "; utokc=12345", "Invalid utokc for alice@127.0.0.1", "cookie token wrong"},
      {"utokc=" + utokc, "browser did not return utoken cookie", "session cookie missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CgiResult k = site_.get("cmd=check", {{"HTTP_COOKIE", c.cookies}});
    EXPECT_NE(k.body().find(c.want), std::string::npos) << k.out;
  }
}

// "Keep me signed in" counts at a user's very first sign-in too, when the
// welcome page comes first.
TEST_F(LoginRequest, KeepMeSignedInAtTheFirstSignIn) {
  site_.tpl("newuser.tpl", "WELCOME\n");
  const CgiResult r = login("alice", "alice pw", "&set_cookie=true");
  ASSERT_NE(r.body().find("WELCOME"), std::string::npos) << r.out;
  EXPECT_NE(cookie(r, "odlid"), "<none>") << r.header();
  EXPECT_NE(cookie(r, "odlsig"), "<none>");
  const std::string sig = cookie(r, "odlsig");
  const CgiResult back = site_.get("", {{"HTTP_COOKIE", "odlid=" + cookie(r, "odlid") + "; odlsig=" + sig}});
  EXPECT_NE(back.body().find("LIST"), std::string::npos) << back.out;
}

// Signing out withdraws "keep me signed in": both cookies are cleared and
// the stored signature goes, so cookies the browser kept open nothing.
TEST_F(LoginRequest, SignOutWithdrawsThePersistentLogin) {
  const CgiResult r = login("alice", "alice pw", "&set_cookie=true");
  const std::string id = cookie(r, "odlid"), sig = cookie(r, "odlsig");
  ASSERT_NE(sig, "<none>") << r.header();
  for (const char* q : {"cmd=logout&utoken=", "cmd=lg&utoken=", "POST cmd=logout&utoken="}) {
    SCOPED_TRACE(q);
    const CgiResult again = login("alice", "alice pw", "&set_cookie=true");
    const std::string kept = cookie(again, "odlsig");
    const std::string query = q;
    const CgiResult out = query.rfind("POST ", 0) == 0
                              ? site_.post("", query.substr(5) + token_of(again), "application/x-www-form-urlencoded")
                              : site_.get(query + token_of(again));
    EXPECT_EQ(cookie(out, "odlid"), "") << out.header();
    EXPECT_EQ(cookie(out, "odlsig"), "");
    EXPECT_EQ(field("c:"), "");
    const CgiResult back = site_.get("", {{"HTTP_COOKIE", "odlid=" + id + "; odlsig=" + kept}});
    EXPECT_EQ(back.body().find("LIST"), std::string::npos) << back.out;
    EXPECT_NE(back.body().find("LOGIN"), std::string::npos) << back.out;
  }
}

TEST_F(LoginRequest, PersistentCookieLogsInWithoutAPassword) {
  const CgiResult r = login("alice", "alice pw", "&set_cookie=true");
  const std::string id = cookie(r, "odlid"), sig = cookie(r, "odlsig");
  ASSERT_NE(id, "<none>") << r.header() << site_.log();
  ASSERT_NE(sig, "<none>");
  EXPECT_NE(field("c:"), "");

  // The session's own time-out leaves it: the browser comes back signed in.
  const CgiResult back = site_.get("", {{"HTTP_COOKIE", "odlid=" + id + "; odlsig=" + sig}});
  EXPECT_NE(back.body().find("LIST"), std::string::npos) << back.out;
  const std::string tok = token_of(back);
  EXPECT_EQ(check(tok).body().rfind("+OK", 0), 0u);

  // A wrong signature disables persistent login for good.
  const CgiResult forged = site_.get("", {{"HTTP_COOKIE", "odlid=" + id + "; odlsig=1" + sig}});
  EXPECT_NE(forged.body().find("LOGIN"), std::string::npos) << forged.out;
  EXPECT_EQ(field("c:"), "");
  const CgiResult after = site_.get("", {{"HTTP_COOKIE", "odlid=" + id + "; odlsig=" + sig}});
  EXPECT_NE(after.body().find("LOGIN"), std::string::npos) << after.out;

  // A cookie naming an account that does not exist shows the login page
  // and leaves nothing behind.
  const CgiResult nobody = site_.get("", {{"HTTP_COOKIE", "odlid=nobody%40127.0.0.1; odlsig=5"}});
  EXPECT_NE(nobody.body().find("LOGIN"), std::string::npos) << nobody.out;
  for (const auto& e : fs::recursive_directory_iterator(site_.work_dir()))
    EXPECT_EQ(e.path().string().find("nobody"), std::string::npos) << e.path();

  // Logging in without asking for it withdraws the cookies.
  (void)login("alice", "alice pw", "&set_cookie=true");
  const CgiResult plain = login("alice", "alice pw");
  EXPECT_EQ(cookie(plain, "odlid"), "");
  EXPECT_EQ(field("c:"), "");
}

TEST_F(LoginRequest, HandOverFileIsUsedOnce) {
  ini("auto_login 1 http://other.example/cgi-bin/ondral $(workarea)\n");
  std::string tok = token_of(login("alice", "alice pw"));
  const CgiResult r = site_.get("cmd=send_auto_login&n=1&utoken=" + tok);
  const std::string h = r.out;
  const std::size_t p = h.find("pass_file=");
  ASSERT_NE(p, std::string::npos) << r.out;
  EXPECT_NE(h.find("Location: http://other.example/cgi-bin/ondral?cmd=auto_login&user=alice&pass_file="),
            std::string::npos);
  const std::string name = h.substr(p + 10, h.find('&', p) - p - 10);
  ASSERT_TRUE(fs::exists(site_.work_dir() + "/" + name + ".tmp"));
  EXPECT_EQ(test::read_file(site_.work_dir() + "/" + name + ".tmp").find("alice pw"), std::string::npos);

  const std::string body = "cmd=auto_login&user=alice&pass_file=" + name;
  const CgiResult in = site_.post("", body);
  EXPECT_NE(in.body().find("LIST"), std::string::npos) << in.out;
  EXPECT_FALSE(fs::exists(site_.work_dir() + "/" + name + ".tmp"));
  // The same file a second time gives no password.
  const CgiResult again = site_.post("", body);
  EXPECT_EQ(again.body().find("LIST"), std::string::npos) << again.out;

  // Names that would leave the work area are refused.
  for (const char* bad : {"..%2Fx", "%2Fetc%2Fpasswd", "a%5Cb", ".."}) {
    SCOPED_TRACE(bad);
    const CgiResult b = site_.post("", std::string("cmd=auto_login&user=alice&pass_file=") + bad);
    EXPECT_EQ(b.body().find("LIST"), std::string::npos);
  }
  // Out-of-range and unknown targets (the hand-over login started a new
  // session, so a new token).
  tok = token_of(login("alice", "alice pw"));
  for (const char* n : {"0", "2", "11"}) {
    SCOPED_TRACE(n);
    const CgiResult b = site_.get(std::string("cmd=send_auto_login&n=") + n + "&utoken=" + tok);
    EXPECT_NE(b.out.find("Transfer"), std::string::npos) << b.out;
  }
}

TEST_F(LoginRequest, HostChoice) {
  struct Case {
    std::string ini, user, extra;
    bool ok;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {"", "alice", "&pophost=mailhost", true, "", "\"mailhost\" is no choice"},
      {"", "alice", "&pophost=evil.example", true, "not enabled for security reasons",
       "force_primary: another host falls back to the default"},
      {"@pop true\n", "alice@127.0.0.1", "", true, "", "name carries the host"},
      {"", "alice@127.0.0.1", "", false, "", "without @pop the at-sign stays in the name"},
      {"force_primary false\n", "alice", "&pophost=127.0.0.1..x", false, "Host cannot contain ..", "climbing host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ini(c.ini);
    const CgiResult r = login(c.user, "alice pw", c.extra);
    EXPECT_EQ(r.body().find("LIST") != std::string::npos, c.ok) << r.out;
    if (!c.want.empty()) EXPECT_NE(r.out.find(c.want) + site_.log().find(c.want), 2 * std::string::npos);
    if (c.ok) EXPECT_NE(token_of(r).find("alice@127.0.0.1_"), std::string::npos) << token_of(r);
  }
}

TEST_F(LoginRequest, LoginPageCarriesItsCode) {
  const CgiResult r = site_.get("");
  ASSERT_NE(r.body().find("LOGIN tcode="), std::string::npos) << r.out;
  const std::string b = r.body();
  const std::string code = b.substr(b.find("tcode=") + 6, b.find(' ', b.find("tcode=")) - b.find("tcode=") - 6);
  EXPECT_GT(tdecode(code), 0);
  // A name given in the query pre-fills the form, escaped.
  site_.tpl("login.tpl", "LOGIN user=%%user%%\n");
  const CgiResult u = site_.get("user=%3Cb%3E%22x");
  EXPECT_NE(u.body().find("user=&lt;b&gt;&quot;x"), std::string::npos) << u.out;
}

}  // namespace
}  // namespace ondral

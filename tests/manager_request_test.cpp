// manager_request_test.cpp - the administration console as whole requests
// through the built program: the manager login, the one-time form code,
// manager_ip, deleting accounts, bulk updates, the purge against a real
// Dovecot, the automatic purge among concurrent sign-ins, and the two
// diagnostics pages.
#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/globals.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/request_state.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;
using test::CgiResult;
using test::Dovecot;
using test::Site;

constexpr const char* kPass = "admin pw 7";

// count - how often needle occurs in hay.
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// HeldLock - another process holds a user's lock (the way a request does)
// until this goes.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir) {
    const std::string path = dir + "/user_lock";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    // Held once a probe from here sees it.
    for (int i = 0; i < 500; ++i) {
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock probe {};
      probe.l_type = F_WRLCK;
      const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
      if (fd >= 0) ::close(fd);
      if (held) return;
      ::usleep(10000);
    }
    ADD_FAILURE() << "the lock of " << dir << " was not taken";
  }
  ~HeldLock() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  pid_t pid_ = -1;
};

class ManagerRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.tpl("manager.tpl",
              "MANAGER tcode=%%tcode%% nmatches=%%nmatches%% nmodified=%%nmodified%% nadded=%%nadded%% "
              "nusers=%%nusers%% last_purge=[%%last_purge%%] info=[%%info_msg%%] error=[%%error%%]\n");
    site_.tpl("error.tpl", "ERROR %%error%%\n");
    site_.tpl("login.tpl", "LOGIN tcode=%%tcode%% error=%%error%%\n");
    site_.tpl("list.tpl", "LIST utoken=%%utoken%% error=%%error%%\n");
    ini();
  }

  void ini(const std::string& extra = {}) {
    ini_text_ = "hash_method 2\nmanager_password " + std::string(kPass) + "\n" + extra;
    site_.ini(ini_text_);
  }

  static std::map<std::string, std::string> from(const std::string& addr) { return {{"REMOTE_ADDR", addr}}; }

  // code - the one-time code of a fresh manager page ("" when none shown)
  std::string code(const std::string& addr = "127.0.0.1") {
    const CgiResult r = site_.get("cmd=manager", from(addr));
    const std::string b = r.body();
    const std::size_t p = b.find("MANAGER tcode=");
    if (p == std::string::npos) return {};
    return b.substr(p + 14, b.find(' ', p + 14) - p - 14);
  }

  // act - posts the manager form with a fresh code
  CgiResult act(const std::string& fields, const std::string& pass = kPass, const std::string& addr = "127.0.0.1") {
    return act_with(code(addr), fields, pass, addr);
  }
  CgiResult act_with(const std::string& tcode, const std::string& fields, const std::string& pass = kPass,
                     const std::string& addr = "127.0.0.1") {
    const std::string body = "cmd=domanager&user=tester&pass=" + url_encode(pass) + "&tcode=" + tcode + "&" + fields;
    return site_.post("", body, "application/x-www-form-urlencoded", from(addr));
  }

  // dir_of - the directory the program gives a user name
  std::string dir_of(const std::string& name) const { return site_.work_dir() + "/" + nhash(name_escape(name)); }
  void make_user(const std::string& name, const std::string& text = "last_login 0\n") const {
    fs::create_directories(dir_of(name));
    test::write_file(dir_of(name) + "/user.dat", text);
  }
  bool exists(const std::string& name) const { return fs::exists(dir_of(name)); }

  // real_user - a user.dat as the program writes it
  void real_user(const std::string& name, int refresh, const std::string& real_name) {
    test::start_request(scratch_, ini_text_ + "workarea " + site_.work_dir() + "\n");
    user_set_current(name);
    g_ui.refresh = refresh;
    g_ui.real_name = real_name;
    const std::string path = user_file(name);
    fs::create_directories(fs::path(path).parent_path());
    test::write_file(path, user_format());
  }

  // load - reads a user's settings back as a request does; false when the
  // program would refuse them.
  bool load(const std::string& name) {
    test::start_request(scratch_, ini_text_ + "workarea " + site_.work_dir() + "\n");
    user_set_current(name);
    const int ok = user_getinfo(false, false);
    user_unlock();
    return ok == 1;
  }

  Site site_;
  test::TempDir scratch_;
  std::string ini_text_;
};

// ----------------------------------------------------------------- login

TEST_F(ManagerRequest, AWrongPasswordChangesNothingAndIsLogged) {
  make_user("bob");
  const CgiResult r = act("mcmd=delete+accounts&dwild=bob", "admin pw 8");
  EXPECT_EQ(r.body(), "ERROR Manager login failed.\n<br>\n");
  EXPECT_TRUE(exists("bob"));
  const std::string log = site_.log();
  EXPECT_NE(log.find("Manager login (tester)"), std::string::npos);
  EXPECT_NE(log.find("Manager login failed from 127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.find("admin pw"), std::string::npos) << "a password in the log";
  // A password in the address is refused even when it is right.
  const CgiResult q = site_.get("cmd=domanage&pass=" + url_encode(kPass) + "&tcode=" + code() +
                                "&mcmd=delete+accounts&dwild=bob");
  EXPECT_EQ(q.body(), "ERROR Please use the manager page.\n<br>\n");
  EXPECT_TRUE(exists("bob"));
  // No password set: nobody gets in.
  site_.ini("hash_method 2\n");
  EXPECT_EQ(act("mcmd=delete+accounts&dwild=bob", "").body(), "ERROR No manager access allowed.\n<br>\n");
  EXPECT_TRUE(exists("bob"));
}

TEST_F(ManagerRequest, APasswordStoredAsACryptHash) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(::crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting), nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_rn(kPass, setting, data.get(), sizeof(crypt_data));
  ASSERT_NE(hash, nullptr);
  site_.ini(std::string("hash_method 2\nmanager_password ") + hash + "\n");
  make_user("bob");
  EXPECT_EQ(act("mcmd=delete+accounts&dwild=bob", hash).body(), "ERROR Manager login failed.\n<br>\n");
  EXPECT_TRUE(exists("bob"));
  EXPECT_NE(act("mcmd=delete+accounts&dwild=bob").body().find("I3: 1 of 1"), std::string::npos);
  EXPECT_FALSE(exists("bob"));
}

TEST_F(ManagerRequest, AFormIsCarriedOutOnceAndOnlyWithACodeAPageGaveOut) {
  make_user("bob");
  make_user("bill");
  const std::string first = code();
  const std::string second = code();
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  EXPECT_NE(act_with(first, "mcmd=delete+accounts&dwild=bob").body().find("MANAGER"), std::string::npos);
  EXPECT_FALSE(exists("bob"));
  struct Case {
    const char* name;
    std::string tcode;
  };
  const Case cases[] = {
      {"the same form again", first},
      {"a code no page gave out", tencode(123456789)},
      {"no code", ""},
      {"a damaged code", first.substr(0, first.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(act_with(c.tcode, "mcmd=delete+accounts&dwild=bill").body(), "ERROR E4: tcode failure\n<br>\n");
    EXPECT_TRUE(exists("bill"));
  }
  // The other page's form still works, once; the page it leads to has a
  // code of its own.
  const CgiResult r = act_with(second, "mcmd=delete+accounts&dwild=bill");
  EXPECT_FALSE(exists("bill"));
  const std::string b = r.body();
  const std::size_t p = b.find("tcode=");
  ASSERT_NE(p, std::string::npos);
  const std::string next = b.substr(p + 6, b.find(' ', p) - p - 6);
  EXPECT_NE(next, second);
  EXPECT_NE(act_with(next, "").body().find("MANAGER"), std::string::npos);
}

TEST_F(ManagerRequest, OnlyTheAddressesOfManagerIpGetIn) {
  ini("manager_ip 10.1.2.3,192.168.*\n");
  make_user("bob");
  EXPECT_EQ(code("127.0.0.1"), "");
  const std::string c = code("10.1.2.3");
  ASSERT_FALSE(c.empty());
  const CgiResult r = act_with(c, "mcmd=delete+accounts&dwild=bob", kPass, "127.0.0.1");
  EXPECT_EQ(r.body().find("MANAGER"), std::string::npos);
  EXPECT_TRUE(exists("bob"));
  EXPECT_NE(site_.log().find("Manager refused for 127.0.0.1"), std::string::npos);
  EXPECT_EQ(site_.get("cmd=showini", from("127.0.0.1")).body().find("Config Settings"), std::string::npos);
  EXPECT_NE(act("mcmd=delete+accounts&dwild=bob", kPass, "192.168.7.7").body().find("MANAGER"), std::string::npos);
  EXPECT_FALSE(exists("bob"));
  // The console switched off answers nobody.
  ini("no_manager true\n");
  EXPECT_EQ(code("10.1.2.3"), "");
}

TEST_F(ManagerRequest, TheShippedPagePostsWhatTheActionReads) {
  site_.ini(ini_text_ + "templates " + std::string(ONDRAL_SOURCE_DIR) + "/templates\n");
  make_user("bob");
  const std::string b = site_.get("cmd=manager").body();
  EXPECT_NE(b.find("<form method=\"post\" action=\"/cgi-bin/ondral\">"), std::string::npos) << b;
  EXPECT_NE(b.find("name=\"cmd\" value=\"domanager\""), std::string::npos);
  EXPECT_NE(b.find("name=\"mcmd\" value=\"delete accounts\""), std::string::npos);
  for (const char* field : {"pass", "uwild", "uset", "uval", "uadd", "ub_only", "upurge", "ukill_days", "dwild"})
    EXPECT_NE(b.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
  const std::size_t p = b.find("name=\"tcode\" value=\"");
  ASSERT_NE(p, std::string::npos);
  const std::string tcode = b.substr(p + 20, b.find('"', p + 20) - p - 20);
  ASSERT_FALSE(tcode.empty());
  const std::string after = act_with(tcode, "mcmd=delete+accounts&dwild=bob&uwild=b*").body();
  EXPECT_NE(after.find("I3: 1 of 1 matching user directories deleted successfuly"), std::string::npos) << after;
  EXPECT_NE(after.find("name=\"uwild\" value=\"b*\""), std::string::npos) << "the form keeps its values";
  EXPECT_FALSE(exists("bob"));
}

// -------------------------------------------------------------- deleting

TEST_F(ManagerRequest, DeletesByWildcardAndLeavesBusyUsers) {
  for (const char* u : {"alice", "bob", "bill", "b.x@pop.example.org"}) make_user(u);
  {
    HeldLock busy(dir_of("bill"));
    const CgiResult r = act("mcmd=delete+accounts&dwild=b*");
    EXPECT_NE(r.body().find("I3: 2 of 3 matching user directories deleted successfuly"), std::string::npos) << r.body();
    EXPECT_NE(r.body().find("1 users were busy and were left unchanged; try again: bill"), std::string::npos);
    EXPECT_TRUE(exists("bill"));
  }
  EXPECT_FALSE(exists("bob"));
  EXPECT_FALSE(exists("b.x@pop.example.org"));
  EXPECT_TRUE(exists("alice"));
  EXPECT_NE(site_.log().find("Deleteing user: bob"), std::string::npos);
  EXPECT_NE(act("mcmd=delete+accounts&dwild=b*").body().find("I3: 1 of 1"), std::string::npos);
  EXPECT_FALSE(exists("bill"));
  // Nothing for an empty name or one beginning with '.'.
  for (const char* w : {"", ".*", "."}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(act(std::string("mcmd=delete+accounts&dwild=") + url_encode(w)).body().find("I3"), std::string::npos);
    EXPECT_TRUE(exists("alice"));
  }
}

TEST_F(ManagerRequest, DeletesTheUsersOfAListFileInTheTemplatesDirectory) {
  for (const char* u : {"alice", "bob", "bill", "carol"}) make_user(u);
  site_.tpl("gone.lst", "bob and some words\n\n.alice\n/alice\nghost\n  bill\ncarol");
  const CgiResult r = act("mcmd=delete+accounts&dwild=%40gone.lst");
  EXPECT_NE(r.body().find("I2: 3 of 7 users from gone.lst user directories deleted successfuly"), std::string::npos)
      << r.body();
  EXPECT_FALSE(exists("bob"));
  EXPECT_FALSE(exists("bill"));
  EXPECT_FALSE(exists("carol"));
  EXPECT_TRUE(exists("alice"));
  // A list anywhere else is never read.
  site_.dir().write("outside.lst", "alice\n");
  for (const char* name : {"@../outside.lst", "@/etc/passwd", "@missing.lst", "@"}) {
    SCOPED_TRACE(name);
    const CgiResult e = act(std::string("mcmd=delete+accounts&dwild=") + url_encode(name));
    EXPECT_NE(e.body().find("A file this page needs is missing"), std::string::npos) << e.body();
    EXPECT_EQ(e.body().find("E3"), std::string::npos) << e.body();
    EXPECT_EQ(e.body().find(site_.dir().path()), std::string::npos) << "a server path on the page";
    EXPECT_TRUE(exists("alice"));
  }
}

// ----------------------------------------------------------- bulk update

TEST_F(ManagerRequest, BulkUpdateReplacesDropsAndAddsLinesTheFilesStillLoad) {
  real_user("alice", 5, "Alice Adams");
  real_user("bob", 5, "Bob Brown");
  real_user("carol", 5, "Carol Clark");
  const std::string carol_before = test::read_file(user_file("carol"));
  {
    HeldLock busy(dir_of("carol"));
    const CgiResult r = act("uwild=*&uset=refresh&uval=10");
    const std::string b = r.body();
    EXPECT_NE(b.find("I1: 2 lines from 3 user.dat files updated successfuly"), std::string::npos) << b;
    EXPECT_NE(b.find("try again: carol"), std::string::npos) << b;
    EXPECT_NE(b.find("nmatches=3 nmodified=2 nadded=0 nusers=3"), std::string::npos) << b;
  }
  EXPECT_EQ(test::read_file(user_file("carol")), carol_before);
  ASSERT_TRUE(load("alice"));
  EXPECT_EQ(g_ui.refresh, 10);
  EXPECT_EQ(g_ui.real_name, "Alice Adams");

  // An empty value drops the line; the line count check goes with it.
  EXPECT_NE(act("uwild=a*&uset=real_name&uval=").body().find("I1: 1 lines from 1 user.dat"), std::string::npos);
  EXPECT_EQ(test::read_file(user_file("alice")).find("real_name"), std::string::npos);
  ASSERT_TRUE(load("alice"));
  EXPECT_EQ(g_ui.real_name, "");
  EXPECT_EQ(g_ui.refresh, 10);

  // "Add" puts the line where it was missing, and replaces it elsewhere.
  EXPECT_NE(act("uwild=*&uset=real_name&uval=Someone&uadd=1").body().find("I1: 3 lines from 3"), std::string::npos);
  for (const char* u : {"alice", "bob", "carol"}) {
    SCOPED_TRACE(u);
    ASSERT_TRUE(load(u));
    EXPECT_EQ(g_ui.real_name, "Someone");
  }

  // "Only where empty" leaves values alone.
  real_user("dave", 5, "");
  EXPECT_NE(act("uwild=*&uset=real_name&uval=Nobody&ub_only=1").body().find("I1: 1 lines from 4"), std::string::npos);
  ASSERT_TRUE(load("dave"));
  EXPECT_EQ(g_ui.real_name, "Nobody");
  ASSERT_TRUE(load("bob"));
  EXPECT_EQ(g_ui.real_name, "Someone");
  // No temporary file is left beside any of them.
  for (const auto& e : fs::recursive_directory_iterator(site_.work_dir()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  // A value holding a line end adds no line of its own.
  (void)act("uwild=bob&uset=real_name&uval=" + url_encode("X\nlast_login 1"));
  EXPECT_EQ(test::read_file(user_file("bob")).find("last_login 1\n"), std::string::npos);
}

// ----------------------------------------------------------------- purge

TEST_F(ManagerRequest, AManualPurgeDeletesAccountsUnusedLongerThanAsked) {
  const long t = static_cast<long>(std::time(nullptr));
  make_user("old", "last_login 0\nlog_time " + std::to_string(t - 31 * 86400) + "\n");
  make_user("recent", "last_login 0\nlog_time " + std::to_string(t - 29 * 86400) + "\n");
  const CgiResult r = act("uwild=*&upurge=1&ukill_days=30");
  const std::string b = r.body();
  EXPECT_NE(b.find("Removed files for 1 unused accounts"), std::string::npos) << b;
  EXPECT_NE(b.find("I4: Purged cached messaged for 0 of 2 users"), std::string::npos) << b;
  EXPECT_EQ(b.find("last_purge=[]"), std::string::npos) << "the purge time is shown";
  EXPECT_FALSE(exists("old"));
  EXPECT_TRUE(exists("recent"));
}

class ManagerDovecot : public ManagerRequest {
 protected:
  void SetUp() override {
    d_ = Dovecot::instance();
    if (d_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    ManagerRequest::SetUp();
    static bool carol_added = false;
    if (!carol_added) {
      d_->add_user("carol", "carol pw");
      carol_added = true;
    }
    for (const char* u : {"alice", "bob", "carol"}) {
      d_->reset_mailbox(u);
      for (int i = 1; i <= 2; ++i)
        d_->put_message(u, "From: x@example.org\r\nSubject: note " + std::to_string(i) + "\r\n\r\nhello\r\n");
    }
    pop_ini();
  }
  void pop_ini(const std::string& extra = {}) {
    ini("pophost 127.0.0.1\nport " + std::to_string(d_->port()) +
        "\npop_timeout 5\npop_retry 0\npop_delete_default false\nlock_wait 60\nlog purge\n" + extra);
  }
  // login - posts the sign-in form, with the sign-in page's code cookie
  CgiResult login(const std::string& user, const std::string& pass) {
    const std::string tcode = tencode(1700000000 + (++page_));
    const std::string body = "cmd=login&user=" + url_encode(user) + "&pass=" + url_encode(pass) + "&tcode=" + tcode;
    return site_.post("", body, "application/x-www-form-urlencoded", {{"HTTP_COOKIE", "odlpc=" + tcode}});
  }
  // signin - a sign-in and a new-mail check, as the user's first two pages
  void signin(const std::string& user, const std::string& pass) {
    const std::string b = login(user, pass).body();
    const std::size_t p = b.find("LIST utoken=");
    ASSERT_NE(p, std::string::npos) << b;
    const std::string token = b.substr(p + 12, b.find(' ', p + 12) - p - 12);
    const CgiResult r = site_.get("cmd=list_new&utoken=" + token);
    ASSERT_NE(r.body().find("LIST"), std::string::npos) << r.out;
  }
  std::string udir(const std::string& user) const { return dir_of(user + "@127.0.0.1"); }
  // cached - message files in the user's new-mail folder
  int cached(const std::string& user) const {
    int n = 0;
    const std::string dir = udir(user) + "/0";
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("m_", 0) == 0) ++n;
    return n;
  }
  // idle - the user's sign-in moved two hours back (the line count stays)
  void idle(const std::string& user) const {
    const std::string path = udir(user) + "/user.dat";
    std::string text = test::read_file(path);
    const std::size_t p = text.find("\nlast_login ");
    ASSERT_NE(p, std::string::npos);
    const std::size_t v = p + 12;
    text.replace(v, text.find('\n', v) - v, std::to_string(std::time(nullptr) - 7200));
    test::write_file(path, text);
  }
  Dovecot* d_ = nullptr;
  int page_ = 0;
};

TEST_F(ManagerDovecot, APurgeDropsTheCachedMailOfIdleUsersOnly) {
  const char* pw[] = {"alice pw", "b0b-secret", "carol pw"};
  const char* users[] = {"alice", "bob", "carol"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(users[i]);
    signin(users[i], pw[i]);
    ASSERT_EQ(cached(users[i]), 2);
  }
  idle("alice");  // timed out
  idle("carol");  // timed out, but a request of hers is running
  {
    HeldLock busy(udir("carol"));
    const CgiResult r = act("uwild=*&upurge=1");
    EXPECT_NE(r.body().find("I4: Purged cached messaged for 1 of 3 users"), std::string::npos) << r.body();
  }
  EXPECT_EQ(cached("alice"), 0);
  EXPECT_EQ(cached("bob"), 2);
  EXPECT_EQ(cached("carol"), 2);
  EXPECT_EQ(d_->message_count("alice"), 2) << "the server keeps the mail";
  const std::string log = site_.log();
  EXPECT_NE(log.find("do_purge: alice@127.0.0.1 empty remote new mail returned 2"), std::string::npos) << log;
  EXPECT_NE(log.find("do_purge: bob@127.0.0.1 skipped"), std::string::npos);
  EXPECT_NE(log.find("do_purge: carol@127.0.0.1 user_lock failed"), std::string::npos);
  // The next sign-in fetches the dropped messages again.
  signin("alice", "alice pw");
  EXPECT_EQ(cached("alice"), 2);
}

TEST_F(ManagerDovecot, OneOfTenConcurrentSignInsRunsTheAutomaticPurge) {
  pop_ini("purge_mins 10\n");
  ASSERT_NE(login("alice", "alice pw").body().find("LIST"), std::string::npos);  // the first purge
  EXPECT_EQ(count(site_.log(), "Purge complete updated"), 1);
  // Due again: ten sign-ins at once.
  const std::string mdat = site_.work_dir() + "/manager.dat";
  std::string text = test::read_file(mdat);
  const std::size_t p = text.find("last_purge ");
  ASSERT_NE(p, std::string::npos);
  text.replace(p + 11, text.find('\n', p) - p - 11, std::to_string(std::time(nullptr) - 3600));
  test::write_file(mdat, text);
  std::vector<std::thread> threads;
  std::vector<CgiResult> results(10);
  for (int i = 0; i < 10; ++i) {
    const std::string tcode = tencode(1800000000 + i);
    const std::string body = "cmd=login&user=alice&pass=" + url_encode("alice pw") + "&tcode=" + tcode;
    threads.emplace_back([this, i, body, tcode, &results] {
      test::CgiRequest req;
      req.env = {{"REQUEST_METHOD", "POST"},
                 {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                 {"CONTENT_LENGTH", std::to_string(body.size())},
                 {"HTTP_COOKIE", "odlpc=" + tcode}};
      req.body = body;
      req.timeout_s = 120;
      results[static_cast<std::size_t>(i)] = site_.run(req);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const CgiResult& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = site_.log();
  EXPECT_EQ(count(log, "Purge complete updated"), 2) << log;
  EXPECT_EQ(count(log, "auto_purge: not time"), 9) << log;
  EXPECT_GT(atoi_prefix(test::read_file(mdat).substr(test::read_file(mdat).find("last_purge ") + 11)),
            std::time(nullptr) - 600);
}

// ------------------------------------------------------------ diagnostics

// closed_port - a loopback port nothing listens on.
int closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 9;
  ::close(s);
  return ntohs(a.sin_port);
}

TEST_F(ManagerRequest, TheSettingsPageNeverShowsASecret) {
  ini("hide_key myhidekey123\ntestweb_password twpass\ncgi_path https://fred:urlpw@example.org/cgi\n");
  const std::string b = site_.get("cmd=showini").body();
  EXPECT_NE(b.find("Config Settings for"), std::string::npos) << b;
  EXPECT_NE(b.find("<tr><td>manager_password</td><td>...</td><td>*****</td></tr>"), std::string::npos);
  EXPECT_NE(b.find("<tr><td>hash_method</td><td>...</td><td>2</td></tr>"), std::string::npos);
  for (const char* secret : {kPass, "myhidekey123", "twpass", "urlpw"}) EXPECT_EQ(b.find(secret), std::string::npos);
  ini("notest true\n");
  EXPECT_EQ(site_.get("cmd=showini").body().find("Config Settings"), std::string::npos);
  EXPECT_EQ(site_.get("cmd=test").body().find("Test Results"), std::string::npos);
}

TEST_F(ManagerRequest, TheTestPageReportsThisSystem) {
  const int port = closed_port();
  ini("pophost 127.0.0.1\nport " + std::to_string(port) + "\nsmtphost 127.0.0.1\nsmtp_port " + std::to_string(port) +
      "\npop_timeout 5\n");
  site_.tpl("login.tpl", "LOGIN\n");
  const std::string b = site_.get("cmd=test").body();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_NE(b.find(std::string("<tr><td>SYSTEM_TYPE</td><td>") + u.sysname), std::string::npos) << b;
  EXPECT_EQ(b.find("WIN32"), std::string::npos);
  EXPECT_NE(b.find(std::string("<tr><td>User</td><td>") + ::getpwuid(::geteuid())->pw_name + "</td>"),
            std::string::npos);
  EXPECT_NE(b.find("<td>Read template file</td>"), std::string::npos);
  EXPECT_EQ(count(b, "</td><td>Succeeded</td></tr>"), 4) << b;  // log, template, two writes
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(b.find("<tr><td>POP Open</td><td>" + where + "</td><td>Failed: Connection refused</td></tr>"),
            std::string::npos);
  EXPECT_NE(b.find("<tr><td>SMTP Open</td><td>" + where + "</td><td>Failed: Connection refused</td></tr>"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(site_.work_dir() + "/test.tmp"));
}

}  // namespace
}  // namespace ondral

// chpass_request_test.cpp - the password-change pages as whole requests,
// against Debian's real poppassd (changing a throw-away system user's
// password through PAM) and a real Dovecot that signs that user in from
// the system's password database.
//
// poppassd is an inetd-style program: the test listens on a free loopback
// port and starts /usr/sbin/poppassd for each connection with the
// connection as its standard input and output, as inetd would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user.h"
#include "request/encode.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"

// The process environment, handed unchanged to each spawned poppassd.
extern char** environ;

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp checks this path with access(), and the tests skip when it is not executable.
constexpr const char* kPoppassd = "/usr/sbin/poppassd";

// run_quiet - runs a program with its output thrown away; its exit code.
int run_quiet(const std::vector<std::string>& args, const std::string& input = {}) {
  std::string cmd;
  // Each argument is wrapped in single quotes, so a value with spaces such as "Old Pass 1" stays
  // one argument; the shell then discards both output streams.
  for (const std::string& a : args) cmd += "'" + a + "' ";
  cmd += "> /dev/null 2>&1";
  // With input, printf writes it plus a newline into the command's standard input; chpasswd takes
  // its "user:password" line this way.
  if (!input.empty()) cmd = "printf '%s\\n' '" + input + "' | " + cmd;
  // std::system returns the shell's wait status; callers compare it only against 0, which means
  // the command exited with 0.
  return std::system(cmd.c_str());
}

// Poppassd - a listener that hands every connection to poppassd.
class Poppassd {
 public:
  Poppassd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) return;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() sees stop_ within one 100 ms poll timeout. join then also waits while serve() reaps
  // its children, before the listener is closed.
  ~Poppassd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Not copyable: the thread captures this, so a copy would share the thread and descriptor of the
  // original.
  Poppassd(const Poppassd&) = delete;
  Poppassd& operator=(const Poppassd&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  // Runs on the listener thread. It waits at most 100 ms per poll so stop_ is rechecked often, and
  // it starts one poppassd for each accepted connection.
  void serve() {
    std::vector<pid_t> kids;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // The connection becomes poppassd's standard input and output. The descriptors dup2 creates
      // lose close-on-exec, while the listener and the accepted descriptor itself, both opened
      // with SOCK_CLOEXEC, close on exec.
      posix_spawn_file_actions_adddup2(&fa, c, 0);
      posix_spawn_file_actions_adddup2(&fa, c, 1);
      char arg0[] = "poppassd";
      char* argv[] = {arg0, nullptr};
      pid_t pid = -1;
      // Only children that actually started are remembered, so waitpid is never called on pid -1.
      if (posix_spawn(&pid, kPoppassd, &fa, nullptr, argv, environ) == 0) kids.push_back(pid);
      // The parent then closes its copy of the connection, so the connection ends when poppassd
      // exits.
      posix_spawn_file_actions_destroy(&fa);
      ::close(c);
    }
    // Blocks until every poppassd started here has exited, so no zombie processes outlive the
    // listener.
    for (pid_t k : kids) (void)::waitpid(k, nullptr, 0);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while serve() reads it on the
  // listener thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// pop_login - a POP3 login against the server: true when PASS is accepted.
bool pop_login(int port, const std::string& user, const std::string& pass) {
  // Speaks just enough POP3: it reads the greeting, then sends USER, PASS and QUIT, reading one
  // reply line after each command. Only the reply to PASS decides the result, and a failed connect
  // gives false.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return false;
  }
  std::string got;
  // Reads one byte at a time up to '\n', or until recv fails or the peer closes. A trailing '\r'
  // stays in the line, which the prefix test below does not mind.
  auto line = [&]() {
    got.clear();
    char c = 0;
    while (::recv(s, &c, 1, 0) == 1 && c != '\n') got += c;
    return got;
  };
  // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE.
  auto say = [&](const std::string& text) { (void)::send(s, text.data(), text.size(), MSG_NOSIGNAL); };
  line();
  say("USER " + user + "\r\n");
  line();
  say("PASS " + pass + "\r\n");
  // rfind starting at position 0 can only match at the start, so the line must begin with "+OK".
  const bool ok = line().rfind("+OK", 0) == 0;
  say("QUIT\r\n");
  line();
  ::close(s);
  return ok;
}

class ChPassRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when not root, when poppassd is missing, or when Dovecot is unavailable, in that
    // order, before anything is created.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (system users, poppassd)";
    if (::access(kPoppassd, X_OK) != 0) GTEST_SKIP() << "poppassd is not installed (apt-get install poppassd)";
    dovecot_ = Dovecot::instance();
    if (dovecot_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    user_ = "ondpp" + std::to_string(::getpid());
    (void)run_quiet({"userdel", user_});
    ASSERT_EQ(run_quiet({"useradd", "-M", "-s", "/usr/sbin/nologin", user_}), 0);
    // Set only after useradd succeeds, so TearDown never deletes a user this test did not create.
    made_user_ = true;
    ASSERT_EQ(run_quiet({"chpasswd"}, user_ + ":" + kOld), 0);
    // Fields are printed inside brackets so that an empty value still shows as [].
    site_.tpl("ch_pass.tpl", "CHPASS name=[%%pop_name%%] user=[%%pop_user%%] msg=[%%msg%%] error=[%%error%%]\n");
    site_.tpl("list.tpl", "LIST msg=[%%msg%%]\n");
    site_.tpl("error.tpl", "ERROR [%%error%%]\n");
    site_.tpl("login.tpl", "LOGIN %%error%%\n");
    // poppassd_ is a member, constructed before SetUp runs, so its port is already known here.
    ini(poppassd_.port());
    mb_ = std::make_unique<Mailbox>(site_, user_, "127.0.0.1");
    const std::string port = std::to_string(dovecot_->port());
    // pop[1] copies pop[0], so it has the same user and server, while pop[2] belongs to another
    // user. The change test expects the first two to follow the new password and pop[2] to keep
    // "other".
    mb_->settings([&](UserRecord& u) {
      u.pop[0].xpop_pass = kOld;
      u.pop[0].xpop_port = port;
      // A second account of the same mailbox, and one of another user.
      u.pop[1] = u.pop[0];
      u.pop[2] = u.pop[0];
      u.pop[2].xpop_user = "someone";
      u.pop[2].xpop_pass = "other";
    });
  }
  void TearDown() override {
    if (made_user_) (void)run_quiet({"userdel", user_});
  }

  // Rewrites the whole configuration, which lets a test point poppass_port at another port.
  void ini(int poppass_port) {
    site_.ini("hash_method 2\npop_timeout 5\npop_retry 0\nfetch_min 100000\npoppass_port " +
              std::to_string(poppass_port) + "\n");
  }

  // Every value is URL-encoded because the passwords hold spaces and, in one case, CR LF.
  CgiResult change(const std::string& old_pass, const std::string& n1, const std::string& n2) {
    const std::string body = "utoken=" + mb_->token() + "&pop_name=127.0.0.1&pop_user=" + url_encode(user_) +
                             "&old_pass=" + url_encode(old_pass) + "&new_pass1=" + url_encode(n1) +
                             "&new_pass2=" + url_encode(n2) + "&do_ch_pass=1";
    return site_.post("", body);
  }

  UserRecord settings() {
    UserRecord out;
    mb_->settings([&](UserRecord& u) { out = u; });
    return out;
  }

  // Both passwords contain a space or a dash, which tests quoting through the shell, the form and
  // the protocol.
  static constexpr const char* kOld = "Old Pass 1";
  static constexpr const char* kNew = "N3w-Pass 2";

  // Declared first, so it is constructed before the other members and destroyed after mb_ and
  // site_.
  Poppassd poppassd_;
  Dovecot* dovecot_ = nullptr;
  std::string user_;
  bool made_user_ = false;
  Site site_;
  std::unique_ptr<Mailbox> mb_;
};

TEST_F(ChPassRequest, PageShowsTheAccount) {
  const CgiResult r = site_.get("cmd=ch_pass&utoken=" + mb_->token());
  EXPECT_THAT(r.body(), HasSubstr("CHPASS name=[127.0.0.1] user=[" + user_ + "]"));
}

TEST_F(ChPassRequest, ChangesThePasswordOnTheServerAndInTheSettings) {
  // Confirms the old password works before the change, so its later failure shows that the change
  // really happened.
  ASSERT_TRUE(pop_login(dovecot_->port(), user_, kOld));
  const CgiResult r = change(kOld, kNew, kNew);
  EXPECT_THAT(r.body(), HasSubstr("LIST msg=[Password change succeeded]"));
  EXPECT_TRUE(pop_login(dovecot_->port(), user_, kNew));
  EXPECT_FALSE(pop_login(dovecot_->port(), user_, kOld));
  const UserRecord u = settings();
  EXPECT_EQ(u.pop[0].xpop_pass, kNew);
  EXPECT_EQ(u.pop[1].xpop_pass, kNew);
  EXPECT_EQ(u.pop[2].xpop_pass, "other");
  const std::string log = site_.log();
  // The log records the command with the password masked, and neither password appears in the log
  // anywhere.
  EXPECT_THAT(log, HasSubstr("NET: Server <-- {newpass ****}"));
  EXPECT_THAT(log, Not(HasSubstr(kNew)));
  EXPECT_THAT(log, Not(HasSubstr(kOld)));
}

TEST_F(ChPassRequest, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string old_pass, n1, n2;
    const char* want;
  } cases[] = {
      {"wrong old password", "not it", kNew, kNew,
       "Change password failed. Error Incorrect Username/Password (500 Old password is incorrect.)<br> Sysadmin"},
      {"entries differ", kOld, kNew, "other", "The two new password entries dont match, please re enter"},
      {"line break in the new password", kOld, std::string(kNew) + "\r\nnewpass x", std::string(kNew) + "\r\nnewpass x",
       "Change password failed. Error A user name or password may not hold a line break"},
  };
  // For each refusal: the form comes back, the stored password and the server password are both
  // still kOld, and the new password is never echoed on the page.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiResult r = change(c.old_pass, c.n1, c.n2);
    EXPECT_THAT(r.body(), HasSubstr("CHPASS name=[127.0.0.1] user=[" + user_ + "]"));
    EXPECT_THAT(r.body(), HasSubstr(c.want));
    EXPECT_EQ(settings().pop[0].xpop_pass, kOld);
    EXPECT_TRUE(pop_login(dovecot_->port(), user_, kOld));
    EXPECT_THAT(r.body(), Not(HasSubstr(kNew)));
  }
  EXPECT_THAT(site_.log(), Not(HasSubstr(kOld)));
}

TEST_F(ChPassRequest, UnreachableServerIsReportedWithItsErrorText) {
  // A port nothing listens on.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binds to port 0 to get a port the kernel considers free, then closes the socket without
  // listening, so connections to that port are refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  ini(ntohs(a.sin_port));
  const CgiResult r = change(kOld, kNew, kNew);
  EXPECT_THAT(r.body(), HasSubstr("Error Failed to Connected to 127.0.0.1 (Connection Refused)<br>"));
  EXPECT_EQ(settings().pop[0].xpop_pass, kOld);
}

// The token is sent only as a cookie and left out of the form, and the test expects no change to
// happen.
TEST_F(ChPassRequest, CookieOnlyRequestChangesNothing) {
  const std::string body = "pop_name=127.0.0.1&pop_user=" + user_ + "&old_pass=" + url_encode(kOld) +
                           "&new_pass1=x&new_pass2=x&do_ch_pass=1";
  const CgiResult r = site_.post("", body, "application/x-www-form-urlencoded",
                                 {{"HTTP_COOKIE", "utok=" + mb_->token()}});
  EXPECT_THAT(r.body(), Not(HasSubstr("succeeded")));
  EXPECT_TRUE(pop_login(dovecot_->port(), user_, kOld));
}

}  // namespace
}  // namespace ondral::test

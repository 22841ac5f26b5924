// pop_tls_test.cpp - POP3 over TLS: against a real Dovecot that requires
// TLS (STLS on its plain port, TLS from the first byte on its POP3S port,
// a certificate from a test CA), and against scripted servers that leave
// STLS out or break it. Whatever fails, no user name or password may
// leave before the connection is secure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/page.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/scripted_peer.h"

namespace ondral {
namespace {

using test::Dovecot;
using test::ScriptedPeer;

void no_sleep(int /*ms*/) {}

bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = hay.find(needle, p)) != std::string_view::npos; p += needle.size()) ++n;
  return n;
}

std::string message(const std::string& subject, std::string_view body) {
  return "From: Sender <sender@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject + "@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n" + std::string(body);
}

std::string big_body(std::size_t n) {
  std::string s;
  while (s.size() < n) s += std::string(68, 'y') + "\r\n";
  return s;
}

// One request of alice; the user record is kept between requests as
// user.dat would keep it.
class PopTlsBase : public ::testing::Test {
 protected:
  void TearDown() override {
    pop_close();
    set_sleep_hook(nullptr);
    fld_reset();
    request_reset_all();
    pop_reset();
    userdir_reset();
    user_reset();
    glog_send = false;
  }

  void new_request(int port, const std::string& ini) {
    UserRecord keep = g_ui;
    const bool first = !started_;
    pop_close();
    request_reset_all();
    pop_reset();
    userdir_reset();
    user_reset();
    fld_reset();
    std::string vhost;
    ini_parse("workarea " + dir_.path() + "\nhash_method 2\npophost 127.0.0.1\nport " + std::to_string(port) +
                  "\npop_timeout 5\npop_retry 0\nmcache_kbytes -1\n" + ini,
              vhost);
    ini_apply_defaults();
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("test.log");
    glog_send = true;  // every command sent is logged (passwords masked)
    gcl = false;
    set_sleep_hook(no_sleep);
    user_set_current("alice@127.0.0.1");
    if (first) {
      g_ui.xfld_name[0] = "New Mail";
      g_ui.nxfld = 1;
      g_ui.pop[0].xpop_name = "127.0.0.1";
      g_ui.pop[0].xpop_user = "alice";
      g_ui.pop[0].xpop_pass = "alice pw";
      g_ui.xmax_download_msgs = 100;
      g_ui.xmax_download_kbytes = 4000;
      g_ui.xdiskquota = 0;
      started_ = true;
    } else {
      g_ui = keep;
    }
  }

  [[nodiscard]] std::string log() const { return test::read_file(dir_.file("test.log")); }

  // nothing_sent - the log of commands holds no login.
  void expect_no_login_sent() const {
    const std::string l = log();
    EXPECT_FALSE(has(l, "-> user")) << l;
    EXPECT_FALSE(has(l, "-> pass")) << l;
    EXPECT_FALSE(has(l, "alice pw")) << l;
  }

  test::TempDir dir_;
  bool started_ = false;
};

// ------------------------------------------------------- against Dovecot

class PopTlsDovecot : public PopTlsBase {
 protected:
  void SetUp() override {
    d_ = Dovecot::instance({.tls = true});
    if (d_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    d_->reset_mailbox("alice");
  }

  // The two ways in: the port, and the pop_tls that goes with it.
  struct Transport {
    const char* name;
    bool implicit;
  };
  static constexpr Transport kTransports[] = {{"STLS on the plain port", false}, {"TLS from the first byte", true}};

  [[nodiscard]] int port_of(const Transport& t) const { return t.implicit ? d_->pop3s_port() : d_->port(); }
  [[nodiscard]] std::string ini_of(const Transport& t, const std::string& extra = {}) const {
    return std::string("pop_tls ") + (t.implicit ? "implicit" : "stls") + "\ntls_ca_file " + d_->ca_file() + "\n" +
           extra;
  }

  std::vector<MessageRecord> index() {
    fld_reset();
    EXPECT_EQ(fld_readxov(0), 1);
    return {mainidx().recs.begin(), mainidx().recs.end()};
  }
  static std::optional<MessageRecord> by_subject(const std::vector<MessageRecord>& idx, const std::string& s) {
    for (const MessageRecord& r : idx)
      if (r[kFSubject] == s) return r;
    return std::nullopt;
  }
  std::string cached(const MessageRecord& r) {
    return test::read_file(fld_item(0, static_cast<int>(atoi_prefix(r[kFId]))));
  }

  // fresh_cache - an empty new-mail folder and mailbox.
  void fresh_cache() {
    d_->reset_mailbox("alice");
    fld_reset();
    std::filesystem::remove_all(fld_file(0, ""));
    g_ui.xdiskuse = 0;
  }

  // server_log_since - what the server logged after `from` bytes, once
  // `until` is there `times` times (the server's log process writes the
  // lines a little later; at most a few seconds are waited).
  [[nodiscard]] std::string server_log_since(std::size_t from, std::string_view until, std::size_t times = 1) const {
    std::string tail;
    for (int i = 0; i < 100; ++i) {
      const std::string all = d_->log();
      tail = all.size() > from ? all.substr(from) : std::string();
      if (count(tail, until) >= times) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return tail;
  }

  Dovecot* d_ = nullptr;
};

// Login, the check, a stub's body and a deletion, each over each transport:
// the server saw every login secured, and the mail arrived byte for byte.
TEST_F(PopTlsDovecot, CheckStubAndDeleteOverEachTransport) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    new_request(port_of(t), ini_of(t, "mcache_kbytes 10\n"));
    fresh_cache();
    const std::string small = message("small", "hello\r\n.leading dot\r\n");
    const std::string large = message("large", big_body(40 * 1024));
    d_->put_message("alice", small);
    d_->put_message("alice", large);
    d_->put_message("alice", message("doomed", "x\r\n"));
    const std::size_t log_from = d_->log().size();

    // The login check of a sign-in, then a check.
    ASSERT_EQ(pop_open_check("alice", "alice pw", "127.0.0.1:" + std::to_string(port_of(t))), 1) << f_error_text();
    EXPECT_TRUE(tcp_tls_active());
    pop_close();
    ASSERT_EQ(pop_open(0), 1) << f_error_text() << log();
    EXPECT_TRUE(tcp_tls_active());
    pop_read();
    auto idx = index();
    ASSERT_EQ(idx.size(), 3U);
    EXPECT_EQ(cached(*by_subject(idx, "small")), test::lf_text(small));
    const auto stub = by_subject(idx, "large");
    ASSERT_TRUE(stub.has_value());
    ASSERT_TRUE(flag_has((*stub)[kFFlags], "rbody,"));

    // The stub's body, in a later request.
    new_request(port_of(t), ini_of(t, "mcache_kbytes 10\n"));
    ASSERT_EQ(fld_readxov(0), 1);
    MessageRecord* rec = fld_getrec(fld_findid(static_cast<int>(atoi_prefix((*stub)[kFId]))));
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(pop_read_rbody(*rec), 1) << f_error_text();
    ASSERT_EQ(fld_write(0), 1);
    pop_close();
    EXPECT_EQ(cached(*by_subject(index(), "large")), test::lf_text(large));

    // The user deletes one on the server.
    new_request(port_of(t), ini_of(t));
    ASSERT_EQ(fld_readxov(0), 1);
    int pos = -1;
    for (int i = 0; i < fld_count(); ++i)
      if (fld_getrec(i)->at(kFSubject) == "doomed") pos = i;
    ASSERT_GE(pos, 0);
    r_delpop(pos);
    pop_close();
    EXPECT_EQ(d_->message_count("alice"), 2) << f_error_text();

    // Every login the server took came over TLS.
    // The login check, the check, the stub's body, the deletion.
    const std::string slog = server_log_since(log_from, "Login: user=<alice>", 4);
    std::size_t logins = 0;
    for (std::size_t at = 0; (at = slog.find("Login: user=<alice>", at)) != std::string::npos; ++at) {
      ++logins;
      const std::string line = slog.substr(at, slog.find('\n', at) - at);
      EXPECT_TRUE(has(line, ", TLS")) << line;
    }
    EXPECT_GE(logins, 4U) << slog;
    EXPECT_FALSE(has(log(), "alice pw"));
  }
}

// Deleting after download, over TLS; and an account's own setting wins
// over the ini's.
TEST_F(PopTlsDovecot, AccountSettingAndDeleteAfterDownload) {
  new_request(d_->pop3s_port(), "pop_tls off\ntls_ca_file " + d_->ca_file() + "\n");
  fresh_cache();
  g_ui.pop[0].xpop_del = 1;
  g_ui.pop[0].xpop_tls = "implicit";
  d_->put_message("alice", message("one", "1\r\n"));
  d_->put_message("alice", message("two", "2\r\n"));
  ASSERT_EQ(pop_open(0), 1) << f_error_text() << log();
  EXPECT_TRUE(tcp_tls_active());
  pop_read();
  EXPECT_EQ(index().size(), 2U);
  EXPECT_EQ(d_->message_count("alice"), 0);
  g_ui.pop[0].xpop_del = 0;
  g_ui.pop[0].xpop_tls.clear();
}

// A certificate from another CA: the login fails with the plain reason, on
// each transport and also when TLS is only wanted (auto, STLS offered);
// the server never sees a user name or a password.
TEST_F(PopTlsDovecot, CertificateFromAnotherCaSendsNoPassword) {
  struct Case {
    const char* why;
    bool implicit;
    const char* mode;
  } cases[] = {
      {"STLS required", false, "stls"},
      {"STLS offered, auto", false, "auto"},
      {"TLS from the first byte", true, "implicit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int port = c.implicit ? d_->pop3s_port() : d_->port();
    new_request(port, std::string("pop_tls ") + c.mode + "\ntls_ca_file " + d_->other_ca_file() + "\n");
    const std::size_t log_from = d_->log().size();
    EXPECT_EQ(pop_open(0), 0);
    EXPECT_TRUE(has(f_error_text(),
                    "W31: The mail server's certificate could not be verified, so the password "
                    "was not sent"))
        << f_error_text();
    EXPECT_FALSE(has(f_error_text(), "W11")) << "not a wrong password";
    EXPECT_EQ(net_state().sk, -1);
    EXPECT_TRUE(has(log(), "did not verify")) << log();
    expect_no_login_sent();
    // The server's side: the connection ended before any login.
    const std::string slog = server_log_since(log_from, "unknown ca");
    EXPECT_TRUE(has(slog, "no auth attempts")) << slog;
    EXPECT_TRUE(has(slog, "unknown ca")) << slog;
    EXPECT_FALSE(has(slog, "user=<alice>")) << slog;
    EXPECT_FALSE(has(slog, "Login:")) << slog;
    EXPECT_FALSE(has(slog, "auth failed")) << slog;

    // The login check of a sign-in is refused the same way.
    new_request(port, std::string("pop_tls ") + c.mode + "\ntls_ca_file " + d_->other_ca_file() + "\n");
    EXPECT_EQ(pop_open_check("alice", "alice pw", "127.0.0.1:" + std::to_string(port)), 0);
    EXPECT_TRUE(has(f_error_text(), "W31:")) << f_error_text();
    expect_no_login_sent();
  }
}

// A sign-in through the built program (a new user each time, so the
// password is checked on the server): the check goes over STLS; with a
// certificate that does not verify, the page says why and the server
// never saw the password.
TEST_F(PopTlsDovecot, SignInThroughTheProgram) {
  int page = 0;
  auto sign_in = [&](const std::string& ca, std::string& log_r) {
    test::Site site;
    site.tpl("login.tpl", "LOGIN error=%%error%%\n");
    site.tpl("list.tpl", "LIST\n");
    site.tpl("error.tpl", "ERROR %%error%%\n");
    site.ini("pophost 127.0.0.1\nhash_method 2\npop_timeout 5\npop_retry 0\nport " + std::to_string(d_->port()) +
             "\npop_tls stls\ntls_ca_file " + ca + "\n");
    const std::string tcode = tencode(1700000000 + (++page));
    test::CgiResult r = site.post("", "cmd=login&user=alice&pass=" + url_encode("alice pw") + "&tcode=" + tcode,
                                  "application/x-www-form-urlencoded", {{"HTTP_COOKIE", "odlpc=" + tcode}});
    log_r = site.log();
    return r;
  };
  std::string log;
  std::size_t log_from = d_->log().size();
  const test::CgiResult ok = sign_in(d_->ca_file(), log);
  EXPECT_TRUE(has(ok.body(), "LIST")) << ok.out << log;
  const std::string slog = server_log_since(log_from, "Login: user=<alice>");
  EXPECT_TRUE(has(slog, ", TLS")) << slog;

  log_from = d_->log().size();
  const test::CgiResult refused = sign_in(d_->other_ca_file(), log);
  EXPECT_TRUE(has(refused.body(),
                  "ERROR W31: The mail server's certificate could not be verified, so the password was not sent"))
      << refused.out;
  EXPECT_FALSE(has(refused.body(), "W11")) << "not a wrong password";
  EXPECT_FALSE(has(server_log_since(log_from, "unknown ca"), "user=<alice>"));
  EXPECT_FALSE(has(log, "alice pw"));
}

// ------------------------------------------------ scripted servers

class PopTlsPeer : public PopTlsBase {};

// A server that leaves STLS out, refuses it or answers it with no TLS: when
// TLS is required, nothing of the login is sent; auto goes on in the
// clear only where the server never agreed to TLS.
TEST_F(PopTlsPeer, StrippedOrBrokenStlsIsRefusedWhenRequired) {
  struct Case {
    const char* why;
    const char* mode;
    std::string capa_reply;  // what the peer answers to CAPA
    std::string stls_reply;  // "" when STLS is never asked
    const char* error;       // "" when the login goes on in the clear
  } cases[] = {
      {"STLS stripped from CAPA", "stls", "+OK\r\nTOP\r\nUSER\r\nUIDL\r\n.\r\n", "",
       "W31: The mail server does not offer a secure connection, so the password was not sent"},
      {"no CAPA at all", "stls", "-ERR unknown command\r\n", "",
       "W31: The mail server does not offer a secure connection, so the password was not sent"},
      {"STLS refused", "stls", "+OK\r\nSTLS\r\nUSER\r\n.\r\n", "-ERR not now\r\n",
       "W31: The mail server refused a secure connection, so the password was not sent"},
      {"STLS agreed, then no TLS", "stls", "+OK\r\nstls\r\n.\r\n", "+OK begin\r\n+OK not TLS at all\r\n",
       "W31: Could not start a secure connection to the mail server, so the password was not sent"},
      {"auto, agreed, then no TLS", "auto", "+OK\r\nSTLS\r\n.\r\n", "+OK begin\r\n+OK not TLS at all\r\n",
       "W31: Could not start a secure connection to the mail server, so the password was not sent"},
      {"misspelt setting counts as required", "sometimes", "+OK\r\nUSER\r\n.\r\n", "",
       "W31: The mail server does not offer a secure connection"},
      {"auto without STLS: in the clear", "auto", "+OK\r\nUSER\r\n.\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedPeer peer;
    peer.send("+OK ready\r\n").expect("capa").send(c.capa_reply);
    if (!c.stls_reply.empty()) {
      peer.expect("stls").send(c.stls_reply);
      // What follows an agreement is the handshake, which this peer cannot
      // answer: it hangs up.
      if (c.stls_reply.rfind("+OK", 0) == 0) peer.close();
    }
    if (*c.error == '\0') {
      peer.expect("user alice").send("+OK\r\n").expect("pass alice pw").send("+OK in\r\n");
      peer.expect("quit").send("+OK bye\r\n");
    }
    ASSERT_TRUE(peer.start());
    new_request(peer.port(), std::string("pop_tls ") + c.mode + "\n");
    const int opened = pop_open(0);
    pop_close();
    peer.finish();
    const std::vector<std::string> got = peer.received();
    if (*c.error == '\0') {
      EXPECT_EQ(opened, 1) << f_error_text();
      continue;
    }
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(has(f_error_text(), c.error)) << f_error_text();
    for (const std::string& line : got) {
      EXPECT_NE(line.rfind("user", 0), 0U) << line;
      EXPECT_NE(line.rfind("pass", 0), 0U) << line;
    }
    expect_no_login_sent();
  }
}

// The greeting must come over TLS on the POP3S port: a plain server there
// gets nothing but the handshake.
TEST_F(PopTlsPeer, ImplicitTlsToAPlainServerSendsNothing) {
  ScriptedPeer peer;
  peer.send("+OK ready\r\n").silent();
  ASSERT_TRUE(peer.start());
  new_request(peer.port(), "pop_tls implicit\npop_timeout 2\n");
  EXPECT_EQ(pop_open(0), 0);
  peer.finish();
  EXPECT_TRUE(has(f_error_text(), "W31: Could not start a secure connection")) << f_error_text();
  for (const std::string& line : peer.received()) EXPECT_FALSE(has(line, "alice")) << line;
  expect_no_login_sent();
}

}  // namespace
}  // namespace ondral

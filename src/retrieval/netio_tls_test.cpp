// netio_tls_test.cpp - the line I/O over TLS, against a real SMTP server
#include "retrieval/netio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "mime/decode.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"
#include "support/scripted_peer.h"
#include "support/smtp.h"

namespace ondral {
namespace {

using test::Smtp;

// Substring test used on log and error texts.
bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// ---------------------------------------------------------------- pure parts

TEST(NetioTlsMode, SmtpTlsSettingAndPort) {
  // Each case gives the setting text, the port, whether smtp_tls_parse knows the text and the mode
  // it must set.
  struct Case {
    const char* value;
    int port;
    bool known;
    SmtpTls want;
  } cases[] = {
      {"", 25, true, SmtpTls::kAuto},
      {"auto", 587, true, SmtpTls::kAuto},
      {"auto", 465, true, SmtpTls::kImplicit},
      {" AUTO ", 25, true, SmtpTls::kAuto},
      {"starttls", 25, true, SmtpTls::kStartTls},
      {"StartTLS", 465, true, SmtpTls::kStartTls},
      {"implicit", 25, true, SmtpTls::kImplicit},
      {"off", 465, true, SmtpTls::kOff},
      {"OFF", 25, true, SmtpTls::kOff},
      // A setting nobody knows never sends in the clear.
      {"yes", 25, false, SmtpTls::kStartTls},
      {"of", 465, false, SmtpTls::kImplicit},
      {"start tls", 587, false, SmtpTls::kStartTls},
  };
  // Text is matched after trimming and without regard to case; "" and "auto" give kImplicit on
  // port 465 and kAuto on the ports shown otherwise; an unknown text returns false yet still sets
  // a mode, kImplicit on 465 and kStartTls in the other cases, never kOff.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\" port " + std::to_string(c.port));
    // got starts as kOff so each case shows the call overwrote it.
    SmtpTls got = SmtpTls::kOff;
    EXPECT_EQ(smtp_tls_parse(c.value, c.port, got), c.known);
    EXPECT_EQ(got, c.want);
  }
}

TEST(NetioTlsSpool, MessageFilesParse) {
  test::Smtp::Message m;
  ASSERT_TRUE(test::smtp_parse_message(
      R"({"mail_from": "a@b", "rcpt_tos": ["c@d", "\u00e9@x"], "auth_user": null, "helo": "h",)"
      R"( "tls": true, "peer": ["127.0.0.1", 4242], "commands": ["ehlo \"h\"\\", "\ud83d\ude00"]})",
      "body", m));
  EXPECT_EQ(m.eml, "body");
  EXPECT_EQ(m.mail_from, "a@b");
  EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"c@d", "\xc3\xa9@x"}));
  EXPECT_EQ(m.auth_user, "");
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.commands, (std::vector<std::string>{"ehlo \"h\"\\", "\xf0\x9f\x98\x80"}));
  // Rejected are: empty text, a non-object, a truncated object, a number as mail_from and a record
  // without tls and peer.
  for (const char* bad : {"", "[]", R"({"mail_from": "a@b")", R"({"mail_from": 1, "rcpt_tos": []})",
                          R"({"mail_from": "a", "rcpt_tos": [], "auth_user": null, "helo": "h", "commands": []})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(test::smtp_parse_message(bad, "", m));
  }
}

// ------------------------------------------------------- against a server

class NetioTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unlike the plain suite, no ini is parsed here; server() and settings() supply it per test.
    request_reset_all();
    net_reset();
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("test.log");
    gcl = true;  // no header block on standard output
  }
  void TearDown() override {
    net_reset();
    request_reset_all();
  }

  // server - the SMTP server for the options, with the ini trusting its
  // certificate; null after a skip.
  Smtp* server(const Smtp::Options& o = {}) {
    // instance returns null when no server can be run, and NEED_SERVER then skips; otherwise the
    // ini is rebuilt to trust the server's CA file and the server's stored messages are cleared,
    // so each test sees only its own.
    Smtp* s = Smtp::instance(o);
    if (s != nullptr) {
      settings("tls_ca_file " + s->ca_file() + "\n");
      s->clear();
    }
    return s;
  }

  // settings - a fresh ini: the extra lines and a read time limit.
  static void settings(const std::string& extra, int timeout = 5) {
    // The whole ini is replaced: settings("") leaves out tls_ca_file, which the "system store"
    // cases rely on, and the timeout argument becomes pop_timeout.
    ini_reset();
    net_state().pop_timeout = 0;  // read again
    std::string vhost;
    ini_parse("pop_timeout " + std::to_string(timeout) + "\n" + extra, vhost);
    ini_apply_defaults();
  }

  // open_to - connects sk to 127.0.0.1:port.
  static bool open_to(int port) {
    // A literal address, so no name lookup is involved.
    std::string host = "127.0.0.1";
    int err = 0;
    net_state().sk = tcp_openx(host, port, err);
    EXPECT_GE(net_state().sk, 0) << tcperror();
    return net_state().sk >= 0;
  }

  // say - sends one command and reads its whole reply; the last line, or
  // "" when the read failed.
  static std::string say(const std::string& cmd) {
    // A positive byte count means the command went out; the reply is then read in full.
    EXPECT_GT(tcp_printf(net_state().sk, "%s\r\n", cmd.c_str()), 0) << cmd;
    return reply();
  }

  // reply - the last line of the next reply ("" when the read failed);
  // lines_r, when given, receives every line.
  static std::string reply(std::vector<std::string>* lines_r = nullptr) {
    // Continuation lines are skipped until readln_sm_last accepts one; a failed read ends the loop
    // with "".
    for (;;) {
      if (!readln()) return "";
      if (lines_r != nullptr) lines_r->push_back(net_state().reason);
      if (readln_sm_last(net_state().reason)) return net_state().reason;
    }
  }

  // The three-digit reply code; a shorter line is returned whole.
  static std::string code(const std::string& line) { return line.substr(0, 3); }

  // secure - TLS on sk, expecting success.
  static bool secure(const std::string& host) {
    std::string why;
    // Success is 1 with why left empty; tcp_tls_active must also agree.
    const int ok = tcp_tls_start(host, why);
    EXPECT_EQ(ok, 1) << why;
    EXPECT_EQ(why, "");
    return ok == 1 && tcp_tls_active();
  }

  // greeted_over_tls - a connection to the server's port with TLS from
  // the first byte, greeted.
  static bool greeted_over_tls(const Smtp& s, const std::string& host = "localhost") {
    // On the implicit port the greeting comes inside TLS, so the handshake is done before any
    // read.
    if (!open_to(s.smtps_port()) || !secure(host)) return false;
    return code(reply()) == "220";
  }

  // started_tls - a connection to the plain port upgraded with STARTTLS.
  static bool started_tls(const Smtp& s, const std::string& host = "localhost") {
    // On the plain port: greeting, EHLO, STARTTLS with its 220 answer, then the handshake.
    if (!open_to(s.port()) || code(reply()) != "220") return false;
    EXPECT_EQ(code(say("ehlo client.test")), "250");
    EXPECT_EQ(say("starttls"), "220 Ready to start TLS");
    return secure(host);
  }

  [[nodiscard]] std::string log() const { return test::read_file(dir_.file("test.log")); }

  test::TempDir dir_;
};

// GTEST_SKIP returns from the function it is written in, so NEED_SERVER must stand in the test
// body itself.
#define NEED_SERVER(s) \
  if ((s) == nullptr) GTEST_SKIP() << Smtp::unavailable_reason()

TEST_F(NetioTlsTest, ImplicitTlsChecksTheNameOrTheAddress) {
  // The host passed to tcp_tls_start is what the certificate is checked against: the name in
  // either case and the address bare or in brackets must all verify.
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "[127.0.0.1]"}) {
    SCOPED_TRACE(host);
    net_reset();
    Smtp* s = server();
    NEED_SERVER(s);
    ASSERT_TRUE(open_to(s->smtps_port()));
    EXPECT_FALSE(tcp_tls_active());
    ASSERT_TRUE(secure(host));
    ASSERT_EQ(readln_sm(), 1);
    EXPECT_EQ(net_state().reason, "220 smtp.test ondral test ESMTP");
    std::vector<std::string> lines;
    ASSERT_GT(tcp_printf(net_state().sk, "ehlo client.test\r\n"), 0);
    EXPECT_EQ(reply(&lines), "250 HELP");
    // Inside TLS, EHLO must not offer STARTTLS again.
    EXPECT_FALSE(std::count(lines.begin(), lines.end(), "250-STARTTLS")) << "no STARTTLS inside TLS";
    EXPECT_EQ(say("quit"), "221 Bye");
    // The server closes: the next read reports it and drops TLS with the
    // connection.
    EXPECT_EQ(readln(), 0);
    EXPECT_TRUE(has(f_error_text(), "E28:")) << f_error_text();
    EXPECT_EQ(net_state().sk, -1);
    EXPECT_FALSE(tcp_tls_active());
    EXPECT_FALSE(net_state().ssl);
  }
  // The negotiated protocol version is written to the log.
  EXPECT_TRUE(has(log(), "TLS: TLSv1.3 ")) << log();
}

// How a test reaches the server.
enum class Via { kPlain, kStartTls, kImplicit };

const char* via_name(Via v) { return v == Via::kPlain ? "plain" : v == Via::kStartTls ? "STARTTLS" : "implicit TLS"; }

// stuffed_body - a message of about size bytes in CR LF lines of 76
// characters, every seventh starting with '.'; want_r receives it as the
// server must keep it, the result is what goes on the wire (dot-stuffed).
std::string stuffed_body(std::size_t size, std::string& want_r) {
  std::string wire;
  want_r.clear();
  for (std::size_t i = 0; want_r.size() < size; ++i) {
    std::string line = i % 7 == 0 ? "." : "";
    for (std::size_t k = line.size(); k < 76; ++k) line += static_cast<char>('A' + (i + k) % 58);
    want_r += line + "\r\n";
    wire += (line[0] == '.' ? "." : "") + line + "\r\n";
  }
  return wire;
}

TEST_F(NetioTlsTest, WholeMessageArrivesByteExactOverEachTransport) {
  // The body is written in 64 KiB pieces through tcp_write.
  constexpr std::size_t kChunk = 64 * 1024;
  // The 15-byte length keeps the two NUL separators inside the credentials.
  const std::string plain_auth = "auth plain " + sencode_base64(std::string("\0alice\0alice pw", 15));
  for (Via via : {Via::kPlain, Via::kStartTls, Via::kImplicit}) {
    SCOPED_TRACE(via_name(via));
    net_reset();
    Smtp* s = server();
    NEED_SERVER(s);
    std::vector<std::string> want_cmds;
    if (via == Via::kImplicit) {
      ASSERT_TRUE(greeted_over_tls(*s));
    } else if (via == Via::kStartTls) {
      ASSERT_TRUE(started_tls(*s));
      // Commands sent in the clear before STARTTLS are recorded too, so they lead the expected
      // list.
      want_cmds = {"ehlo client.test", "starttls"};
    } else {
      ASSERT_TRUE(open_to(s->port()));
      ASSERT_EQ(code(reply()), "220");
    }
    EXPECT_EQ(tcp_tls_active(), via != Via::kPlain);
    std::vector<std::string> lines;
    ASSERT_GT(tcp_printf(net_state().sk, "ehlo client.test\r\n"), 0);
    EXPECT_EQ(reply(&lines), "250 HELP");
    // STARTTLS is offered only over the plain connection.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "250-STARTTLS"), via == Via::kPlain ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "250-AUTH LOGIN PLAIN"), 1);
    EXPECT_EQ(code(say(plain_auth)), "235");
    EXPECT_EQ(code(say("mail from:<alice@localhost>")), "250");
    EXPECT_EQ(code(say("rcpt to:<bob@localhost>")), "250");
    EXPECT_EQ(code(say("data")), "354");
    std::string want;
    const std::string wire = stuffed_body(3 * 1024 * 1024, want);
    // Each piece must be written whole; the final "." line then ends the DATA.
    for (std::size_t at = 0; at < wire.size(); at += kChunk) {
      const std::string_view piece = std::string_view(wire).substr(at, kChunk);
      ASSERT_EQ(tcp_write(piece), static_cast<int>(piece.size()));
    }
    EXPECT_EQ(code(say(".")), "250");
    EXPECT_EQ(say("quit"), "221 Bye");
    // The server records the auth plain command with its argument replaced by "***".
    for (const char* c :
         {"ehlo client.test", "auth plain ***", "mail from:<alice@localhost>", "rcpt to:<bob@localhost>", "data"})
      want_cmds.emplace_back(c);
    const std::vector<Smtp::Message> got = s->wait_messages(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].eml.size(), want.size());
    // Compared with == so a failure does not print both multi-megabyte strings; the server must
    // have undone the dot-stuffing exactly.
    EXPECT_TRUE(got[0].eml == want) << "the message was changed on the way";
    EXPECT_EQ(got[0].tls, via != Via::kPlain);
    EXPECT_EQ(got[0].auth_user, "alice");
    EXPECT_EQ(got[0].commands, want_cmds);
  }
}

TEST_F(NetioTlsTest, LongReplyComesInBoundedPiecesAndTheNextReplyIsIntact) {
  for (Via via : {Via::kPlain, Via::kImplicit}) {
    for (std::size_t size : {std::size_t{5000}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(via_name(via)) + " " + std::to_string(size));
      net_reset();
      Smtp* s = server();
      NEED_SERVER(s);
      if (via == Via::kImplicit) {
        ASSERT_TRUE(greeted_over_tls(*s, "127.0.0.1"));
      } else {
        ASSERT_TRUE(open_to(s->port()));
        ASSERT_EQ(code(reply()), "220");
      }
      // The test server answers "noop N" with a single 250 line carrying N letters in the a-to-z
      // pattern.
      std::string want = "250 ";
      for (std::size_t i = 0; i < size; ++i) want += static_cast<char>('a' + i % 26);
      ASSERT_GT(tcp_printf(net_state().sk, "noop %zu\r\n", size), 0);
      std::string joined;
      int pieces = 0;
      // As over plain TCP, the long line comes in pieces of at most kRestMax bytes, over TLS as
      // well.
      while (joined.size() < want.size() && readln()) {
        EXPECT_LE(net_state().reason.size(), kRestMax);
        joined += net_state().reason;
        ++pieces;
      }
      EXPECT_TRUE(joined == want) << joined.size() << " of " << want.size() << " bytes";
      EXPECT_GT(pieces, 1);
      // A normal answer right after shows nothing of the long line was left behind.
      EXPECT_EQ(say("noop"), "250 OK");
      EXPECT_TRUE(has(log(), "Line too long "));
    }
  }
}

TEST_F(NetioTlsTest, CertificateThatDoesNotVerifyClosesTheConnection) {
  enum class Trust { kServer, kSystem, kMissingFile };
  struct Case {
    const char* name;
    Via via;
    Trust trust;
    const char* host;
    const char* why;
    const char* logged;
  } cases[] = {
      {"system store: self-signed", Via::kImplicit, Trust::kSystem, "localhost", kTlsNotVerified,
       "did not verify: self-signed certificate"},
      {"system store, STARTTLS", Via::kStartTls, Trust::kSystem, "localhost", kTlsNotVerified, "did not verify: "},
      {"another name", Via::kImplicit, Trust::kServer, "mail.example.com", kTlsNotVerified,
       "TLS: the certificate of mail.example.com port "},
      {"another name, STARTTLS", Via::kStartTls, Trust::kServer, "mail.example.com", kTlsNotVerified,
       "did not verify: hostname mismatch"},
      {"another address", Via::kImplicit, Trust::kServer, "127.0.0.2", kTlsNotVerified,
       "did not verify: IP address mismatch"},
      {"another IPv6 address", Via::kImplicit, Trust::kServer, "[::1]", kTlsNotVerified, "IP address mismatch"},
      {"no name at all", Via::kImplicit, Trust::kServer, "", kTlsFailed, "cannot check the certificate"},
      {"unreadable trust file", Via::kImplicit, Trust::kMissingFile, "localhost", kTlsFailed,
       "cannot read the trusted certificates /nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_reset();
    Smtp* s = server();
    NEED_SERVER(s);
    // These settings replace the server's CA file set by server().
    if (c.trust == Trust::kSystem) settings("");
    if (c.trust == Trust::kMissingFile) settings("tls_ca_file /nonexistent/ca.pem\n");
    ASSERT_TRUE(open_to(c.via == Via::kImplicit ? s->smtps_port() : s->port()));
    // Over STARTTLS the plain greeting and the 220 answer come first.
    if (c.via == Via::kStartTls) {
      ASSERT_EQ(code(reply()), "220");
      ASSERT_EQ(say("starttls"), "220 Ready to start TLS");
    }
    // why starts as "old" to show it is overwritten.
    std::string why = "old";
    EXPECT_EQ(tcp_tls_start(c.host, why), 0);
    EXPECT_EQ(why, c.why);
    EXPECT_TRUE(has(log(), c.logged)) << log();
    // Closed, and nothing more can go out on it.
    EXPECT_EQ(net_state().sk, -1);
    EXPECT_FALSE(tcp_tls_active());
    EXPECT_FALSE(net_state().ssl);
    EXPECT_EQ(tcp_write("mail from:<x@y>\r\n"), -1);
    EXPECT_EQ(readln(), 0);
    EXPECT_TRUE(s->messages().empty());
  }
}

TEST_F(NetioTlsTest, TextBeforeTheHandshakeIsNeverReadAsAReply) {
  Smtp* s = server();
  NEED_SERVER(s);
  ASSERT_TRUE(open_to(s->smtps_port()));
  // As if "250 ..." had come in the clear right behind the STARTTLS answer.
  net_state().rest = "250 slipped in\r\n";
  ASSERT_TRUE(secure("localhost"));
  EXPECT_EQ(reply(), "220 smtp.test ondral test ESMTP");
  EXPECT_TRUE(has(log(), "TLS: 16 bytes sent before the handshake were dropped")) << log();
  std::string why;
  // Calling tcp_tls_start on an active session returns 1.
  EXPECT_EQ(tcp_tls_start("localhost", why), 1) << "already secure";
  EXPECT_EQ(say("noop"), "250 OK");
}

TEST_F(NetioTlsTest, HandshakeWithAServerThatDoesNotSpeakTls) {
  Smtp* s = server();
  NEED_SERVER(s);
  struct Case {
    const char* name;
    // A silent peer makes the handshake wait out the time-out; otherwise the plain SMTP port
    // answers with its greeting instead of TLS.
    bool silent;  // a peer that says nothing (the time-out), else the SMTP greeting
    const char* logged;
  } cases[] = {
      {"plain text instead", false, "TLS: handshake with localhost port "},
      {"silence", true, "TLS: no handshake with localhost port "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_reset();
    // A time-out of 1 keeps the silent case short.
    settings("tls_ca_file " + s->ca_file() + "\n", 1);
    test::ScriptedPeer peer;
    // The silent peer is started each round but connected to only in the silent case.
    peer.silent();
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(open_to(c.silent ? peer.port() : s->port()));
    std::string why;
    // Both kinds fail with kTlsFailed and close the connection.
    EXPECT_EQ(tcp_tls_start("localhost", why), 0);
    EXPECT_EQ(why, kTlsFailed);
    EXPECT_TRUE(has(log(), c.logged)) << log();
    EXPECT_EQ(net_state().sk, -1);
    EXPECT_FALSE(net_state().ssl);
    peer.finish();
  }
  std::string why;
  // With no connection at all the call fails the same way.
  EXPECT_EQ(tcp_tls_start("localhost", why), 0) << "no connection";
  EXPECT_EQ(why, kTlsFailed);
}

TEST_F(NetioTlsTest, TimeOutKeepsTheSecureConnection) {
  Smtp* s = server();
  NEED_SERVER(s);
  settings("tls_ca_file " + s->ca_file() + "\n", 1);
  ASSERT_TRUE(greeted_over_tls(*s));
  // The read time-out keeps both the socket and the TLS session.
  EXPECT_EQ(readln(), 0);
  EXPECT_TRUE(has(f_error_text(), "E27: Timeout reading from pop/smtp server")) << f_error_text();
  ASSERT_GE(net_state().sk, 0);
  EXPECT_TRUE(tcp_tls_active());
  EXPECT_EQ(say("noop"), "250 OK");
  // The reply reader of the SMTP forwarder reads through TLS too.
  ASSERT_GT(tcp_printf(net_state().sk, "noop\r\n"), 0);
  // readsk reads through TLS as well; reason keeps the CR before the LF.
  ASSERT_EQ(readsk(net_state().sk), 1);
  EXPECT_EQ(net_state().reason, "250 OK\r");
  // Nothing is pending, so readln_flush returns 0.
  EXPECT_EQ(readln_flush(), 0);
  EXPECT_EQ(say("noop"), "250 OK");
  // tcp_close says goodbye in TLS and frees the session.
  tcp_close(net_state().sk);
  // tcp_close clears net_state().ssl; sk is reset by the test itself.
  net_state().sk = -1;
  EXPECT_FALSE(net_state().ssl);
}

TEST_F(NetioTlsTest, ServerThatDropsTheDataFailsTheWriteNotTheProgram) {
  for (Via via : {Via::kPlain, Via::kImplicit}) {
    SCOPED_TRACE(via_name(via));
    net_reset();
    // The server is started with drop_in_data set, so it drops the connection during DATA.
    Smtp* s = server({.drop_in_data = 10000});
    NEED_SERVER(s);
    if (via == Via::kImplicit) {
      ASSERT_TRUE(greeted_over_tls(*s));
    } else {
      ASSERT_TRUE(open_to(s->port()));
      ASSERT_EQ(code(reply()), "220");
    }
    EXPECT_EQ(code(say("ehlo client.test")), "250");
    EXPECT_EQ(code(say("mail from:<alice@localhost>")), "250");
    EXPECT_EQ(code(say("rcpt to:<bob@localhost>")), "250");
    EXPECT_EQ(code(say("data")), "354");
    const int sk = net_state().sk;
    const std::string chunk(64 * 1024 - 2, 'x');
    int result = 0;
    // Up to 512 writes of 64 KiB, stopping at the first that fails.
    for (int i = 0; i < 512 && result >= 0; ++i) result = tcp_write(chunk + "\r\n");
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(has(log(), "Socket write failed")) << log();
    // As in plain mode, a failed write keeps sk; the next read reports E28, sets sk to -1 and
    // frees TLS.
    EXPECT_EQ(net_state().sk, sk) << "kept for the next read to report";
    EXPECT_EQ(readln(), 0);
    EXPECT_TRUE(has(f_error_text(), "E28:")) << f_error_text();
    EXPECT_EQ(net_state().sk, -1);
    EXPECT_FALSE(net_state().ssl);
    EXPECT_TRUE(s->messages().empty());
  }
}

// The test server's own options, which the sending tests rely on.
TEST_F(NetioTlsTest, TestServerAnswersAsConfigured) {
  const std::string login_user = sencode_base64("alice");
  {
    SCOPED_TRACE("no AUTH");
    // With no_auth, EHLO lists no AUTH and "auth login" gets 500.
    Smtp* s = server({.no_auth = true});
    NEED_SERVER(s);
    ASSERT_TRUE(open_to(s->port()));
    ASSERT_EQ(code(reply()), "220");
    std::vector<std::string> lines;
    ASSERT_GT(tcp_printf(net_state().sk, "ehlo client.test\r\n"), 0);
    EXPECT_EQ(reply(&lines), "250 HELP");
    for (const std::string& l : lines) EXPECT_FALSE(has(l, "AUTH")) << l;
    EXPECT_EQ(code(say("auth login")), "500");
    EXPECT_EQ(say("quit"), "221 Bye");
    net_reset();
  }
  {
    SCOPED_TRACE("AUTH required");
    // With require_auth, MAIL before AUTH gets 530, a wrong password 535, and a second login
    // succeeds; each credential line is recorded as "***".
    Smtp* s = server({.require_auth = true});
    NEED_SERVER(s);
    ASSERT_TRUE(open_to(s->port()));
    ASSERT_EQ(code(reply()), "220");
    EXPECT_EQ(code(say("ehlo client.test")), "250");
    EXPECT_EQ(code(say("mail from:<alice@localhost>")), "530");
    EXPECT_EQ(say("auth login"), "334 " + sencode_base64(std::string("User Name\0", 10)));
    EXPECT_EQ(code(say(login_user)), "334");
    EXPECT_EQ(code(say(sencode_base64("wrong"))), "535");
    EXPECT_EQ(code(say("auth login")), "334");
    EXPECT_EQ(code(say(login_user)), "334");
    EXPECT_EQ(code(say(sencode_base64("alice pw"))), "235");
    EXPECT_EQ(code(say("mail from:<alice@localhost>")), "250");
    EXPECT_EQ(code(say("rcpt to:<bob@localhost>")), "250");
    EXPECT_EQ(code(say("data")), "354");
    // The body holds the dot-stuffed line "..dot", which the server stores as ".dot".
    ASSERT_GT(tcp_write("Subject: hi\r\n\r\n..dot\r\n"), 0);
    EXPECT_EQ(code(say(".")), "250");
    const std::vector<Smtp::Message> got = s->wait_messages(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].eml, "Subject: hi\r\n\r\n.dot\r\n");
    EXPECT_EQ(got[0].auth_user, "alice");
    EXPECT_EQ(got[0].mail_from, "alice@localhost");
    EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"bob@localhost"});
    EXPECT_EQ(got[0].helo, "client.test");
    EXPECT_FALSE(got[0].tls);
    EXPECT_EQ(got[0].commands,
              (std::vector<std::string>{"ehlo client.test", "mail from:<alice@localhost>", "auth login", "***", "***",
                                        "auth login", "***", "***", "mail from:<alice@localhost>",
                                        "rcpt to:<bob@localhost>", "data"}));
    // The spool file the server writes must hold neither the encoded user name nor the password.
    const std::string all = test::read_file(s->spool() + "/000001.json");
    EXPECT_FALSE(has(all, login_user) || has(all, "alice pw")) << all;
    net_reset();
  }
  {
    SCOPED_TRACE("final dot refused");
    // With refuse_data_end the final dot gets 554 and nothing is stored.
    Smtp* s = server({.refuse_data_end = true});
    NEED_SERVER(s);
    ASSERT_TRUE(open_to(s->port()));
    ASSERT_EQ(code(reply()), "220");
    EXPECT_EQ(code(say("helo client.test")), "250");
    EXPECT_EQ(code(say("mail from:<alice@localhost>")), "250");
    EXPECT_EQ(code(say("rcpt to:<bob@localhost>")), "250");
    EXPECT_EQ(code(say("data")), "354");
    // The body and the final dot go out in one command.
    EXPECT_EQ(code(say("hello\r\n.")), "554");
    EXPECT_TRUE(s->messages().empty());
  }
}

}  // namespace
}  // namespace ondral

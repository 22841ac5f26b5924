// smtp_test.cpp - the SMTP dialogue against a scripted peer (the orders
// and refusals a real server will not produce on demand), the data sink
// and the pure helpers. Whole messages go to a real server in
// tests/send_request_test.cpp.
#include "sending/smtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/decode.h"
#include "retrieval/netio.h"
#include "support/cgi.h"
#include "support/request_state.h"
#include "support/scripted_peer.h"

namespace ondral {
namespace {

using test::ScriptedPeer;

// b64 - a challenge or an answer as it travels.
std::string b64(std::string_view s) { return sencode_base64(s); }

// Each test starts a request whose settings give pop_timeout, which the net layer reads. TearDown
// resets the shared connection, so no socket outlives a test.
class SmtpDialogue : public ::testing::Test {
 protected:
  void SetUp() override { test::start_request(dir_, "pop_timeout 2\n"); }
  void TearDown() override { net_reset(); }

  // open - smtp_open against the peer.
  bool open(ScriptedPeer& peer, bool use_auth, SmtpTls tls, std::string& why) {
    // The peer must be listening before smtp_open so it has a port to connect to.
    EXPECT_TRUE(peer.start());
    SmtpOpen o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.domain = "example.org";
    o.user = "alice";
    o.pass = "alice pw";
    o.use_auth = use_auth;
    o.tls = tls;
    return smtp_open(o, why);
  }

  test::TempDir dir_;
};

// The server words its challenges its own way. The user name must answer the first challenge
// without "pass", and the password only the one that names it.
TEST_F(SmtpDialogue, AuthLoginSendsThePasswordOnlyWhenAskedFor) {
  ScriptedPeer peer;
  peer.send("220 smtp.test ESMTP\r\n")
      .expect("ehlo example.org")
      .send("250-smtp.test\r\n250-SIZE 100\r\n250 AUTH LOGIN\r\n")
      .expect("auth login")
      // A server that asks for the name in words of its own.
      .send("334 " + b64("User Name") + "\r\n")
      .expect(b64("alice"))
      .send("334 " + b64("Password") + "\r\n")
      .expect(b64("alice pw"))
      .send("235 ok\r\n")
      .expect("mail from:<alice@example.org>")
      .send("250 ok\r\n");
  std::string why;
  ASSERT_TRUE(open(peer, true, SmtpTls::kOff, why)) << why;
  SmtpReply r;
  ASSERT_TRUE(smtp_command("mail from:<alice@example.org>\r\n", r));
  EXPECT_EQ(r.code, 250);
  // The client side is closed before peer.finish, so the peer sees the end of the dialogue before
  // it reports expectations that were not met.
  net_reset();
  EXPECT_TRUE(peer.finish()) << peer.errors();
  // The password never reaches the log.
  EXPECT_EQ(test::read_file(dir_.file("test.log")).find(b64("alice pw")), std::string::npos);
}

// "334 " with empty text is the go-ahead; the PLAIN credentials must come only after it.
TEST_F(SmtpDialogue, AuthPlainWaitsForTheGoAhead) {
  ScriptedPeer peer;
  peer.send("220 hi\r\n")
      .expect("ehlo example.org")
      .send("250-hi\r\n250 AUTH PLAIN LOGIN\r\n")
      .expect("auth plain")
      .send("334 \r\n")
      .expect(smtp_auth_plain("alice", "alice pw"))
      .send("235 ok\r\n");
  std::string why;
  EXPECT_TRUE(open(peer, true, SmtpTls::kOff, why)) << why;
  net_reset();
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

// In all three cases EHLO does not lead to a login, and the session must still be greeted with
// HELO.
TEST_F(SmtpDialogue, FallsBackToHelo) {
  struct Case {
    const char* name;
    std::string ehlo_reply;
    std::vector<std::string> more;  // further reply/expect pairs before helo
  };
  const Case cases[] = {
      {"no AUTH announced", "250-hi\r\n250 SIZE 10\r\n", {}},
      {"EHLO refused", "502 what\r\n", {}},
      {"login refused", "250 AUTH PLAIN\r\n", {"auth plain", "535 no\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.send("220 hi\r\n").expect("ehlo example.org").send(c.ehlo_reply);
    // more holds pairs taken two at a time: what the client must send, then the peer's reply. For
    // example, "auth plain" is answered with "535 no".
    for (std::size_t i = 0; i + 1 < c.more.size(); i += 2) peer.expect(c.more[i]).send(c.more[i + 1]);
    peer.expect("helo example.org").send("250 hi\r\n");
    std::string why;
    EXPECT_TRUE(open(peer, true, SmtpTls::kOff, why)) << why;
    net_reset();
    EXPECT_TRUE(peer.finish()) << peer.errors();
  }
}

// With neither AUTH nor TLS wanted, no EHLO is sent at all.
TEST_F(SmtpDialogue, WithoutAuthOrTlsOnlyHelo) {
  ScriptedPeer peer;
  peer.send("220 hi\r\n").expect("helo example.org").send("250 hi\r\n");
  std::string why;
  EXPECT_TRUE(open(peer, false, SmtpTls::kOff, why)) << why;
  net_reset();
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

// Each refusal must give a plain sentence in why, no server code such as "554", and a closed
// socket.
TEST_F(SmtpDialogue, RefusalsEndWithPlainWords) {
  struct Case {
    const char* name;
    std::string greeting, ehlo_reply;
    SmtpTls tls;
    const char* why;
  };
  const Case cases[] = {
      {"greeting refused", "554 go away\r\n", "", SmtpTls::kOff, "not taking mail"},
      {"STARTTLS required, not offered", "220 hi\r\n", "250 AUTH PLAIN\r\n", SmtpTls::kStartTls,
       "does not offer a secure connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.send(c.greeting);
    // The greeting-refused case has no EHLO step, because smtp_open stops at the greeting.
    if (!c.ehlo_reply.empty()) peer.expect("ehlo example.org").send(c.ehlo_reply);
    std::string why;
    EXPECT_FALSE(open(peer, false, c.tls, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(why.find("554"), std::string::npos) << "no server reply on the page";
    EXPECT_EQ(net_state().sk, -1);
    net_reset();
    peer.finish();
  }
}

// Expected on the wire: ".hidden" and "." stuffed, the empty line kept, the 999-character line
// split into 997 'a's and "..b", then finish's ".".
TEST_F(SmtpDialogue, SinkStuffsSplitsAndCopies) {
  ScriptedPeer peer;
  peer.send("220 hi\r\n").expect("helo example.org").send("250 hi\r\n");
  for (const char* l : {"..hidden", "plain", "..", "", "x"}) peer.expect(l);
  peer.expect(std::string(997, 'a')).expect("..b").expect(".").send("250 queued\r\n");
  std::string why;
  ASSERT_TRUE(open(peer, false, SmtpTls::kOff, why)) << why;
  const std::string copy = dir_.file("self.tmp");
  SmtpSink sink(copy);
  for (const char* l : {".hidden", "plain", ".", "", "x"}) sink.line(l);
  // A line past what SMTP allows is split; a piece that starts with '.'
  // is stuffed like any line.
  sink.line(std::string(997, 'a') + ".b");
  ASSERT_TRUE(sink.finish());
  SmtpReply r;
  ASSERT_TRUE(smtp_read(r));
  EXPECT_EQ(r.code, 250);
  // Six lines were handed to the sink, though seven data lines went on the wire.
  EXPECT_EQ(sink.lines(), 6);
  net_reset();
  EXPECT_TRUE(peer.finish()) << peer.errors();
  // The copy holds the lines as given, unstuffed and unsplit, each ended by LF.
  EXPECT_EQ(test::read_file(copy), ".hidden\nplain\n.\n\nx\n" + std::string(997, 'a') + ".b\n");
}

TEST(SmtpPure, CodesCapsAndPlain) {
  EXPECT_EQ(smtp_code("250 ok"), 250);
  EXPECT_EQ(smtp_code("25"), 0);
  EXPECT_EQ(smtp_code("abc def"), 0);
  // "AUTH=LOGIN" is the older form with '='; "8BITMIME" sets nothing.
  const SmtpCaps c = smtp_caps({"smtp.test", "STARTTLS", "AUTH=LOGIN", "8BITMIME"});
  EXPECT_TRUE(c.starttls);
  EXPECT_TRUE(c.auth_login);
  EXPECT_FALSE(c.auth_plain);
  EXPECT_TRUE(smtp_caps({"auth plain login"}).auth_plain);
  // "AUTHX" lacks the space or '=' after AUTH, so it does not count as an AUTH line.
  EXPECT_FALSE(smtp_caps({"AUTHX PLAIN"}).auth_plain);
  // The length 9 is needed because the literal holds NULs that would otherwise end the string.
  EXPECT_EQ(smtp_auth_plain("alice", "pw"), sencode_base64(std::string("\0alice\0pw", 9)));
}

}  // namespace
}  // namespace ondral

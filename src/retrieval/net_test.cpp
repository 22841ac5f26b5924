// net_test.cpp - the password-change client against scripted peers (the
// real poppassd dialogue is tested whole-request in tests/)
#include "retrieval/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/scripted_peer.h"

namespace ondral {
namespace {

// One list shared by every test through a function-local static; the NetPeer fixture empties it
// before each of its tests.
std::vector<std::string>& sink_lines() {
  static std::vector<std::string> lines;
  return lines;
}
// Given as both the error and the info sink, so every "NET: " line lands in one list, in the order
// it was written.
void sink(const char* text) { sink_lines().emplace_back(text); }

// Joins the lines with "\n" so a single find() can search the whole log.
std::string all_lines() {
  std::string out;
  for (const std::string& l : sink_lines()) out += l + "\n";
  return out;
}

// closed_port - a loopback port nothing listens on.
int closed_port() {
  // Binding to port 0 lets the system pick a free loopback port, getsockname reads the number
  // back, and closing the socket leaves it with no listener, so a connect to it is refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// "-ERR no" and "" carry no leading number, which counts as 0 and so is below 500; "5000" is read
// as a whole number, not as 500 followed by a digit; "xOK" passes on the "OK" at its second and
// third characters.
TEST(Net, ReplyAcceptance) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"+OK ready", true},
      {"200 Your password please.", true},
      {"499 almost", true},
      {"500 Old password is incorrect.", false},
      {"5000 far too high", false},
      {"-ERR no", true},  // no number counts as 0
      {"", true},
      {"xOK", true},
      {"550", false},
  };
  for (const Case& c : cases) {
    // Names the failing line in the report.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(net_reply_ok(c.line), c.ok);
  }
}

// The keyword comes back lower-cased, so "NewPass x" logs as "newpass ****"; "::1" fails isipaddrs
// because a colon is neither a digit nor a dot.
TEST(Net, MaskAndAddressTests) {
  EXPECT_EQ(net_mask("pass secret"), "pass ****");
  EXPECT_EQ(net_mask("PASS secret"), "pass ****");
  EXPECT_EQ(net_mask("newpass secret"), "newpass ****");
  EXPECT_EQ(net_mask("NewPass x"), "newpass ****");
  EXPECT_EQ(net_mask("user fred"), "user fred");
  EXPECT_TRUE(isipaddrs("127.0.0.1"));
  EXPECT_TRUE(isipaddrs(""));
  EXPECT_FALSE(isipaddrs("pop.example.com"));
  EXPECT_FALSE(isipaddrs("::1"));
}

TEST(Net, SocketTexts) {
  EXPECT_EQ(net_socket_text(ECONNREFUSED), "Connection Refused");
  EXPECT_EQ(net_socket_text(ETIMEDOUT), "Timedout");
  EXPECT_EQ(net_socket_text(EHOSTUNREACH), "Host Unreachable");
  EXPECT_EQ(net_socket_text(ECONNRESET), "The virtual circuit was reset by the remote side.");
  EXPECT_EQ(net_socket_text(EPIPE),
            "The socket has been shutdown; it is not possible to sendln on a socket after shutdown has been "
            "invoked with how set to 1 or 2.");
  // No text of the table is near: the system's own.
  EXPECT_EQ(net_socket_text(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(net_socket_text(0), "Unexpected error in Network");
}

TEST(Net, WipeClearsEveryByte) {
  // The string first grows to 100 bytes, so its buffer is larger than the 10 bytes it holds when
  // wiped; the check then scans the whole capacity.
  std::string s(100, 'x');
  s.resize(10);
  net_wipe(s);
  EXPECT_TRUE(s.empty());
  s.resize(s.capacity());
  EXPECT_EQ(s.find('x'), std::string::npos);
}

class NetPeer : public ::testing::Test {
 protected:
  void SetUp() override { sink_lines().clear(); }
  // ASSERT inside this helper ends only the helper, not the test that called it.
  void open(NetObj& n, int port) {
    ASSERT_EQ(net_init(n, sink, sink), 1);
    ASSERT_EQ(net_set_user(n, "fred", "Old Secret"), 1);
    ASSERT_EQ(net_set(n, "127.0.0.1", port, kNetPoppass), 1);
  }
};

TEST_F(NetPeer, ChangesPasswordAndMasksTheLog) {
  test::ScriptedPeer peer;
  peer.send("200 poppassd hello, who are you?\r\n")
      .expect("user fred")
      .send("200 Your password please.\r\n")
      .expect("pass Old Secret")
      .send_bytewise("200 Your new password please.\r\n")
      .expect("newpass New Secret")
      .send("200 Password changed, thank-you.\r\n")
      .expect("QUIT")
      .send("200 Bye.\r\n")
      .close();
  ASSERT_TRUE(peer.start());
  NetObj n;
  open(n, peer.port());
  // net_change_pass opens the channel itself, so "user", "pass" and "newpass" all go out in this
  // one call.
  EXPECT_EQ(net_change_pass(n, "New Secret"), 1) << net_texterror(n);
  net_send_quit(n);
  net_clear(n);
  EXPECT_TRUE(peer.finish()) << peer.errors();
  const std::string log = all_lines();
  // "Secret" appears in both the old and the new password, so one search covers both.
  EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
  EXPECT_NE(log.find("NET: Server <-- {pass ****}"), std::string::npos) << log;
  EXPECT_NE(log.find("NET: Server <-- {newpass ****}"), std::string::npos) << log;
  EXPECT_NE(log.find("NET: Password has been changed at POPPASS"), std::string::npos) << log;
}

// A refusal after "pass" fails the login and is wrapped in the login text; a refusal after
// "newpass" comes back as the bare server line.
TEST_F(NetPeer, RefusalsGiveTheirTexts) {
  struct Case {
    const char* name;
    const char* after_pass;  // the answer to "pass"
    const char* after_new;   // the answer to "newpass", or null
    const char* want;
  } cases[] = {
      {"wrong old password", "500 Old password is incorrect.\r\n", nullptr,
       "Incorrect Username/Password (500 Old password is incorrect.)"},
      {"new password refused", "200 Your new password please.\r\n", "500 Too short.\r\n", "500 Too short."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedPeer peer;
    // expect_any accepts whatever "pass" line arrives, without spelling the password out here.
    peer.send("200 hello\r\n").expect("user fred").send("200 pw\r\n").expect_any().send(c.after_pass);
    if (c.after_new != nullptr) peer.expect_prefix("newpass ").send(c.after_new);
    peer.close();
    ASSERT_TRUE(peer.start());
    NetObj n;
    open(n, peer.port());
    EXPECT_EQ(net_change_pass(n, "New Secret"), 0);
    EXPECT_EQ(net_texterror(n), c.want);
    net_send_quit(n);
    peer.finish();
  }
}

TEST_F(NetPeer, UnreachableAndSilentServers) {
  {
    NetObj n;
    open(n, closed_port());
    EXPECT_EQ(net_change_pass(n, "x"), 0);
    EXPECT_EQ(n.code, kNetErrConnect);
    EXPECT_EQ(net_texterror(n), "Failed to Connected to 127.0.0.1 (Connection Refused)");
  }
  {
    test::ScriptedPeer peer;
    peer.silent();
    ASSERT_TRUE(peer.start());
    NetObj n;
    open(n, peer.port());
    // Set after open() because net_init resets the wait to 30 seconds.
    n.timeout_s = 1;
    EXPECT_EQ(net_change_pass(n, "x"), 0);
    // A peer that never greets counts as a failed connect, with the time-out as the socket error.
    EXPECT_EQ(net_texterror(n), "Failed to Connected to 127.0.0.1 (Timedout)");
    EXPECT_NE(all_lines().find("NET: setting timeout failed"), std::string::npos);
    net_clear(n);
    peer.finish();
  }
}

// A CR or LF would split the text into a second command line, so each of the three inputs is
// refused while the socket stays at -1 and the peer receives nothing.
TEST_F(NetPeer, LineBreaksAreRefusedBeforeAnythingIsSent) {
  test::ScriptedPeer peer;
  peer.send("200 hello\r\n");
  ASSERT_TRUE(peer.start());
  NetObj n;
  ASSERT_EQ(net_init(n, sink, sink), 1);
  EXPECT_EQ(net_set_user(n, "fred\r\nnewpass x", "p"), 0);
  EXPECT_EQ(net_set_user(n, "fred", "p\nnewpass x"), 0);
  EXPECT_EQ(n.code, kNetErrBadText);
  ASSERT_EQ(net_set_user(n, "fred", "p"), 1);
  ASSERT_EQ(net_set(n, "127.0.0.1", peer.port(), kNetPoppass), 1);
  EXPECT_EQ(net_change_pass(n, "new\rpass"), 0);
  EXPECT_EQ(n.code, kNetErrBadText);
  EXPECT_EQ(n.sk[kNetPoppass], -1);
  peer.finish();
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(NetPeer, NoPortOrShortHost) {
  NetObj n;
  ASSERT_EQ(net_init(n, sink, sink), 1);
  EXPECT_EQ(net_open(n), kNetErrChannel);
  EXPECT_NE(all_lines().find("NET: Port for POPPASS has not been set"), std::string::npos);
  // "a.b" has three characters, which is not longer than kNetHostMin, so net_open fails to
  // connect.
  ASSERT_EQ(net_set(n, "a.b", 106, kNetPoppass), 1);
  EXPECT_EQ(net_open(n), kNetErrConnect);
  // Channel 3 is one past POPPASS, the last valid channel.
  EXPECT_EQ(net_set(n, "host", 106, 3), 0);
  EXPECT_EQ(n.code, kNetErrChannel);
}

}  // namespace
}  // namespace ondral

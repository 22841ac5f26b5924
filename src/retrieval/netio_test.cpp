// netio_test.cpp - server line I/O against a scripted loopback peer
#include "retrieval/netio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"
#include "support/scripted_peer.h"

namespace ondral {
namespace {

using test::ScriptedPeer;

// Substring test used on log and error texts; an empty needle always matches.
bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// ---------------------------------------------------------------- pure parts

TEST(NetioLines, TakeLineSplitsAtCrLfOnly) {
  // Each case gives the buffer before the call (rest), whether a whole line is taken, the line
  // expected in reason and what must stay in rest afterwards; for "a\r\nb\r\n" only the first CR
  // LF is consumed, giving "a" and leaving "b\r\n".
  struct Case {
    const char* name;
    std::string rest;
    bool got;
    std::string line, left;
  } cases[] = {
      {"one line", "+OK\r\n", true, "+OK", ""},
      {"two lines", "a\r\nb\r\n", true, "a", "b\r\n"},
      {"empty line", "\r\nx", true, "", "x"},
      {"lone LF stays inside", "a\nb\r\n", true, "a\nb", ""},
      {"lone CR stays inside", "a\rb\r\n", true, "a\rb", ""},
      {"CR without LF yet", "abc\r", false, "", "abc\r"},
      {"nothing", "", false, "", ""},
      {"NUL is data", std::string("a\0b\r\n", 5), true, std::string("a\0b", 3), ""},
  };
  // Cases are bound by non-const reference because net_take_line edits c.rest in place, and that
  // edited value is what gets compared with left.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    // Only the pair CR LF ends a line: a lone CR or LF stays in the data, and a trailing CR
    // without its LF returns false and leaves rest as it was, so the LF of the next receive can
    // still complete it.
    EXPECT_EQ(net_take_line(c.rest, reason), c.got);
    // Every case that returns false expects reason to be empty, so a partial line is never handed
    // out as reason.
    EXPECT_EQ(reason, c.line);
    EXPECT_EQ(c.rest, c.left);
  }
  // A line is cut to kReasonMax bytes; what follows its CR LF is kept.
  std::string rest = std::string(2500, 'x') + "\r\nnext";
  // 2500 bytes is more than kReasonMax; reason keeps only kReasonMax of them, the remainder of
  // that line is dropped, and the text after its CR LF stays in rest.
  std::string reason;
  ASSERT_TRUE(net_take_line(rest, reason));
  EXPECT_EQ(reason.size(), kReasonMax);
  EXPECT_EQ(rest, "next");
}

TEST(NetioLines, AddChunkWrapsAtTheBufferLimit) {
  // rest and chunk are sizes; the strings are filled with 'r' and 'c' so the checks can tell which
  // part ended up in reason and which in rest.
  struct Case {
    const char* name;
    std::size_t rest, chunk;
    bool wrapped;
    const char* log;
  } cases[] = {
      {"just under: fits", 1600, 389, false, ""},
      {"at the limit: wraps", 1600, 390, true, "Line too long 1600+390 wrapping at 1600"},
      {"over: wraps", 1800, 412, true, "Line too long 1800+412 wrapping at 1800"},
      {"empty rest, small chunk", 0, 412, false, ""},
      {"empty rest, huge chunk", 0, 1990, true, "Line too long 1990 wrapping at 1990"},
  };
  // The cases put the limit on the combined size: 1600+389=1989 fits, while 1600+390=1990 and
  // 0+1990 wrap; the log names both sizes when rest is non-empty and only the chunk size when rest
  // is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest(c.rest, 'r');
    std::string chunk(c.chunk, 'c');
    std::string reason = "old", log;
    // net_add_chunk returns true when it wrapped; reason starts as "old" so a call that does not
    // wrap can be shown to leave it alone.
    EXPECT_EQ(net_add_chunk(rest, chunk, reason, log), c.wrapped);
    EXPECT_EQ(log, c.log);
    if (!c.wrapped) {
      // Without wrapping, the chunk is simply appended to rest.
      EXPECT_EQ(rest.size(), c.rest + c.chunk);
      EXPECT_EQ(reason, "old");
    } else if (c.rest == 0) {
      // With an empty rest, the whole chunk is handed out as reason and rest stays empty.
      EXPECT_EQ(reason, chunk);
      EXPECT_EQ(rest, "");
    } else {
      // Otherwise the old rest becomes reason as one piece of the long line and the chunk starts
      // the new rest; in the "over" case, 1800 'r' go to reason and 412 'c' remain.
      EXPECT_EQ(reason, std::string(c.rest, 'r'));
      EXPECT_EQ(rest, chunk);
    }
  }
}

TEST(NetioSend, LogTextMasksPasswords) {
  // mask stands for a send made while tcp_mask_send(true) is in force.
  struct Case {
    const char* name;
    std::string text;
    bool mask;
    std::string want;
  } cases[] = {
      {"plain command", "user fred\r\n", false, "-> user fred\r\n"},
      {"pop3 password", "pass s3cret\r\n", false, "-> pass ****\n"},
      {"upper-case password", "PASS s3cret\r\n", false, "-> pass ****\n"},
      {"during authentication", "ZnJlZA==\r\n", true, "-> pass ****\n"},
      {"199 bytes logged", std::string(199, 'a'), false, "-> " + std::string(199, 'a')},
      {"200 bytes not logged", std::string(200, 'a'), false, ""},
      {"long password not logged", "pass " + std::string(300, 'p'), false, ""},
  };
  // From the cases: text starting with "pass" in either case, or any text while masked, is logged
  // as "-> pass ****\n"; text of 200 bytes or more gives "", even a 305-byte pass line; 199 bytes
  // are logged as they are, after "-> ".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_send_log_text(c.text, c.mask), c.want);
  }
}

TEST(NetioSend, CaptureTextEndsEachLineWithLf) {
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"CR LF lines", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR", "a\rb", "a\nb\n"},
      {"no line end", "abc", "abc\n"},
      {"empty line", "\r\n", "\n"},
      {"lone LF kept inside", "a\nb\r\n", "a\nb\n"},
      {"nothing", "", ""},
  };
  // CR LF and a lone CR each become LF, a last line without an end gains one LF, a lone LF is left
  // as it is, and empty input stays empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_capture_text(c.text), c.want);
  }
}

// tcp_errno_code turns errno values into the numeric codes listed, e.g. ECONNREFUSED into 10061,
// and tcperror_text turns such a code into its message; the text for EPIPE's code is not checked.
TEST(NetioErrors, TextsAndCodes) {
  struct Case {
    int err;
    int code;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, 10061, "() Connection Refused\n"},
      {ETIMEDOUT, 10060, "() Timedout\n"},
      {ECONNRESET, 10054, "() The virtual circuit was reset by the remote side.\n"},
      {EAGAIN, 10035, "() The socket is marked as non-blocking and the requested operation would block.\n"},
      {EPIPE, 10058, nullptr},
      {EHOSTUNREACH, 10065, "() Host Unreachable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(tcp_errno_code(c.err), c.code);
    if (c.text) {
      EXPECT_EQ(tcperror_text(c.code), c.text);
    }
  }
  // A code with no text of its own, 0 included, yields a fallback message that carries the number
  // itself.
  EXPECT_EQ(tcperror_text(12345), "() Socket Unkown error code 12345 \n");
  EXPECT_EQ(tcperror_text(0), "() Socket Unkown error code 0 \n");
}

TEST(NetioReplies, SuccessAndLastLineTests) {
  // isok accepts a line only when its first character is '+': "+" alone passes, while "" and a
  // leading space fail.
  EXPECT_EQ(isok("+OK"), 1);
  EXPECT_EQ(isok("+"), 1);
  EXPECT_EQ(isok("-ERR"), 0);
  EXPECT_EQ(isok(""), 0);
  EXPECT_EQ(isok(" +OK"), 0);
  struct Case {
    const char* line;
    bool last;
  } cases[] = {
      {"250-PIPELINING", false}, {"250 OK", true}, {"250", true}, {"", true}, {"25-", true}, {"250+x", true},
  };
  // A line continues the reply only when its fourth character is '-': "250-PIPELINING" continues,
  // while "25-" (dash third), "250+x", a bare "250" and "" all end it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(readln_sm_last(c.line), c.last);
  }
}

// ------------------------------------------------------- against a peer

class NetioPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from cleared request and network globals, with an ini that sets pop_timeout 1 so
    // reads from a silent peer end quickly, and sends debug output to a temporary file that log()
    // reads back.
    request_reset_all();
    net_reset();
    std::string vhost;
    ini_parse("pop_timeout 1\n", vhost);
    ini_apply_defaults();
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("test.log");
    gcl = true;  // no header block on standard output
  }
  void TearDown() override {
    // Clearing again after each test keeps a socket left in net_state from reaching the next test.
    net_reset();
    request_reset_all();
  }

  // open_to - connects sk to the peer; false (with a failure) otherwise.
  bool open_to(const ScriptedPeer& peer, std::string host = "127.0.0.1") {
    int err = 0;
    // tcp_openx reports failure both through a negative socket and through err; the socket goes
    // into net_state().sk because readln, readok and readln_flush take no socket argument and read
    // that field.
    net_state().sk = tcp_openx(host, peer.port(), err);
    EXPECT_EQ(err, 0);
    EXPECT_GE(net_state().sk, 0) << tcperror();
    return net_state().sk >= 0;
  }

  // lines - up to n lines read with readln (stops at the first failure)
  std::vector<std::string> lines(int n) {
    std::vector<std::string> out;
    // readln returns nonzero on success and leaves the line in net_state().reason, so fewer than n
    // results means a read failed.
    for (int i = 0; i < n && readln(); ++i) out.push_back(net_state().reason);
    return out;
  }

  // wait_dropped - true once the peer's end of the connection on s has
  // reached this side (the socket reports a hang-up or an error). Gives up
  // after the peer's own wait limit, so a broken test fails, not hangs.
  static bool wait_dropped(int s) {
    // Waits for readability; data that arrives without a hang-up or error still counts as false.
    pollfd p{s, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, ScriptedPeer::kPeerWaitMs);
    } while (r < 0 && errno == EINTR);
    return r == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // Re-reads the whole log file on each call, so it shows everything logged up to that point.
  [[nodiscard]] std::string log() const { return test::read_file(dir_.file("test.log")); }

  // Holds test.log and, in the capture test, the capture file.
  test::TempDir dir_;
};

TEST_F(NetioPeerTest, LinesAreTheSameWholeOrOneBytePerSend) {
  // Sent one byte per send, CR and LF arrive in separate receives, e.g. the end of "split at CR";
  // both deliveries must give the same five lines, with the lone LF kept inside the fourth.
  const std::string text = "+OK hello\r\nsecond line\r\n\r\nlone\nLF inside\r\nsplit at CR\r\n";
  const std::vector<std::string> want = {"+OK hello", "second line", "", "lone\nLF inside", "split at CR"};
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "one byte per send" : "all at once");
    // Clears whatever rest and socket the previous round left behind.
    net_reset();
    ScriptedPeer peer;
    if (bytewise)
      peer.send_bytewise(text);
    else
      peer.send(text);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(open_to(peer));
    EXPECT_EQ(lines(5), want);
    // The test sets sk back to -1 itself after tcp_close.
    tcp_close(net_state().sk);
    net_state().sk = -1;
    EXPECT_TRUE(peer.finish()) << peer.errors();
  }
}

TEST_F(NetioPeerTest, HugeLineArrivesInBoundedPiecesAndTheNextLineIsIntact) {
  for (std::size_t size : {std::size_t{5000}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    net_reset();
    std::string big;
    // The repeating a-to-z pattern makes any lost, doubled or reordered piece break the comparison
    // of the joined text.
    for (std::size_t i = 0; i < size; ++i) big += static_cast<char>('a' + i % 26);
    ScriptedPeer peer;
    peer.send(big + "\r\n+OK after\r\n");
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(open_to(peer));
    std::string joined;
    int pieces = 0;
    // Pieces are joined until the line's full length is reached; each must be at most kRestMax
    // bytes, and more than one piece shows the line was split.
    while (joined.size() < big.size() && readln()) {
      EXPECT_LE(net_state().reason.size(), kRestMax);
      joined += net_state().reason;
      ++pieces;
    }
    EXPECT_EQ(joined, big);
    EXPECT_GT(pieces, 1);
    // The line after the huge one must still arrive whole.
    ASSERT_EQ(readln(), 1);
    EXPECT_EQ(net_state().reason, "+OK after");
    EXPECT_TRUE(has(log(), "Line too long "));
    EXPECT_TRUE(has(log(), " wrapping at "));
    EXPECT_TRUE(peer.finish()) << peer.errors();
  }
}

TEST_F(NetioPeerTest, SilenceTimesOutAndLeavesTheConnectionOpen) {
  ScriptedPeer peer;
  // The peer answers only after it has read "noop", so the first readln sees silence until the
  // time-out.
  peer.expect("noop").send("+OK late\r\n");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open_to(peer));
  // A time-out returns 0, sets the E27 text and empties reason, but leaves sk open.
  EXPECT_EQ(readln(), 0);
  EXPECT_TRUE(has(f_error_text(), "E27: Timeout reading from pop/smtp server"));
  EXPECT_EQ(net_state().reason, "");
  ASSERT_GE(net_state().sk, 0);
  // The connection still works for the next exchange.
  EXPECT_GT(tcp_printf(net_state().sk, "noop\r\n"), 0);
  // readok reads one line and returns 1 only when it starts with '+'.
  EXPECT_EQ(readok(), 1);
  EXPECT_EQ(net_state().reason, "+OK late");
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

TEST_F(NetioPeerTest, DroppedConnectionReportsE28ThenE26) {
  struct Case {
    const char* name;
    bool rst;
  } cases[] = {{"orderly close", false}, {"reset", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_reset();
    page_reset();
    // Logging is set up again after page_reset, as in SetUp.
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("test.log");
    // The peer drops the connection only after it has read the client's
    // command: a reset that came before the client had seen its connect
    // complete would fail the connect instead of the read.
    ScriptedPeer peer;
    // The tail without CR LF is never handed out as a line: when the connection drops, readln
    // returns 0 and reason is "" rather than that text.
    peer.expect("noop").send("+OK first\r\n+OK partial line without end");
    if (c.rst)
      peer.reset();
    else
      peer.close();
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(open_to(peer));
    ASSERT_GT(tcp_printf(net_state().sk, "noop\r\n"), 0);
    ASSERT_EQ(readln(), 1);
    EXPECT_EQ(net_state().reason, "+OK first");
    // The drop, orderly or reset, gives E28 and sets sk to -1; a further readln on the closed
    // socket logs E26 instead.
    EXPECT_EQ(readln(), 0);
    EXPECT_TRUE(has(f_error_text(), "E28: Error reading from pop/smtp (()")) << f_error_text();
    EXPECT_EQ(net_state().sk, -1);
    EXPECT_EQ(net_state().reason, "");
    EXPECT_EQ(readln(), 0);
    EXPECT_TRUE(has(log(), "E26: Invalid socket in readln"));
    EXPECT_TRUE(peer.finish()) << peer.errors();
  }
}

TEST_F(NetioPeerTest, GarbageGreetingIsReadButNotOk) {
  // The length is given explicitly because the text contains a NUL byte and would otherwise be cut
  // there.
  const std::string garbage = std::string("\0\xff\x80 garbage \x1b[2J\r\n", 18);
  ScriptedPeer peer;
  peer.send(garbage).send("\r\n");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open_to(peer));
  // The bytes are read as a line but do not start with '+', so readok returns 0.
  EXPECT_EQ(readok(), 0);
  // reason holds the received bytes without their CR LF.
  EXPECT_EQ(net_state().reason, garbage.substr(0, garbage.size() - 2));
  EXPECT_EQ(readok(), 0);  // an empty line is no "+OK" either
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

TEST_F(NetioPeerTest, CommandsAreLoggedWithPasswordsMaskedAndCaptured) {
  // glog_send makes sent lines appear in the log; tcp_logfile names the capture file, and
  // tcp_logfile("") ends the capture so the file can be read back.
  glog_send = true;
  const std::string cap = dir_.file("capture.tmp");
  tcp_logfile(cap);
  ScriptedPeer peer;
  peer.expect("user fred").expect("pass s3cret-pw").expect("ZnJlZDpwdw==").expect("data line");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open_to(peer));
  // The result is the number of bytes sent: "user fred\r\n" is 11.
  EXPECT_EQ(tcp_printf(net_state().sk, "user %s\r\n", "fred"), 11);
  tcp_printf(net_state().sk, "pass %s\r\n", "s3cret-pw");
  // Masking covers only the sends between the two tcp_mask_send calls: that line is neither logged
  // in plain nor captured, while the "pass" line is masked only in the log.
  tcp_mask_send(true);
  tcp_printf(net_state().sk, "%s\r\n", "ZnJlZDpwdw==");
  tcp_mask_send(false);
  tcp_printf(net_state().sk, "data line\r\n");
  tcp_logfile("");
  // finish confirms the peer read all four lines in the order expected.
  EXPECT_TRUE(peer.finish()) << peer.errors();
  const std::string l = log();
  EXPECT_TRUE(has(l, "-> user fred"));
  EXPECT_TRUE(has(l, "-> pass ****"));
  EXPECT_FALSE(has(l, "s3cret")) << l;
  EXPECT_FALSE(has(l, "ZnJlZDpwdw==")) << l;
  // The capture file holds every line once, LF-ended, but nothing sent
  // while the login was masked.
  EXPECT_EQ(test::read_file(cap), "user fred\npass s3cret-pw\ndata line\n");
}

TEST_F(NetioPeerTest, SendOnNoConnectionIsRefused) {
  // A negative socket is refused with -1 and logged.
  EXPECT_EQ(tcp_printf(-1, "quit\r\n"), -1);
  EXPECT_TRUE(has(log(), "tcp_printf: with invalid socket parameter"));
}

TEST_F(NetioPeerTest, FailedSendKeepsSkAndTheNextReadReportsE28) {
  // The peer resets only after it has read the client's first command, so
  // the connect is complete; the client then waits until the reset has
  // reached its socket, so the very next send meets it.
  ScriptedPeer peer;
  peer.expect("noop").reset();
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open_to(peer));
  // The socket is kept to show that the failed send does not clear net_state().sk.
  const int s = net_state().sk;
  ASSERT_GT(tcp_printf(s, "noop\r\n"), 0);
  // Without this wait the next send could still succeed before the reset arrives.
  ASSERT_TRUE(wait_dropped(s));
  EXPECT_TRUE(peer.finish()) << peer.errors();
  // A failed send returns -1 and logs, but only the next readln reports E28 and sets sk to -1.
  EXPECT_EQ(tcp_printf(s, "noop again\r\n"), -1);
  EXPECT_TRUE(has(log(), "Socket write failed"));
  EXPECT_EQ(net_state().sk, s);
  EXPECT_EQ(readln(), 0);
  EXPECT_TRUE(has(f_error_text(), "E28:"));
  EXPECT_EQ(net_state().sk, -1);
}

TEST_F(NetioPeerTest, SmtpMultiLineReplyStopsAtTheLastLine) {
  ScriptedPeer peer;
  // Three lines form one reply; "25" has no fourth character, so it ends a reply on its own.
  peer.send("250-first\r\n250-second\r\n250 last\r\n25\r\n");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open_to(peer));
  // readln_sm reads past continuation lines and leaves only the last line of the reply in reason.
  ASSERT_EQ(readln_sm(), 1);
  EXPECT_EQ(net_state().reason, "250 last");
  ASSERT_EQ(readln_sm(), 1);
  EXPECT_EQ(net_state().reason, "25");
  // With nothing more sent, the next call waits out the time-out and returns 0.
  EXPECT_EQ(readln_sm(), 0);  // nothing more: time-out
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

TEST_F(NetioPeerTest, FlushDropsWhatWasAlreadySent) {
  // Without a connection readln_flush returns -1.
  EXPECT_EQ(readln_flush(), -1);
  ScriptedPeer peer;
  peer.send("+OK hi\r\nextra one\r\nextra two\r\n").expect("user fred").send("+OK fred\r\n");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open_to(peer));
  ASSERT_EQ(readok(), 1);
  // After the greeting, the extra lines the peer already sent are dropped and reason and rest
  // cleared, so the next readok sees the answer to "user fred" rather than a leftover.
  EXPECT_GE(readln_flush(), 0);
  EXPECT_EQ(net_state().reason, "");
  EXPECT_EQ(net_state().rest, "");
  tcp_printf(net_state().sk, "user fred\r\n");
  ASSERT_EQ(readok(), 1);
  EXPECT_EQ(net_state().reason, "+OK fred");
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

TEST_F(NetioPeerTest, ReadskTakesOneReceive) {
  {
    ScriptedPeer peer;
    peer.send("250 ok\r\nmore\r\n");
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(open_to(peer));
    // readsk takes one receive; reason keeps the CR that stood before the LF.
    ASSERT_EQ(readsk(net_state().sk), 1);
    EXPECT_EQ(net_state().reason, "250 ok\r");
    EXPECT_TRUE(peer.finish()) << peer.errors();
    tcp_close(net_state().sk);
  }
  struct Case {
    const char* name;
    bool close;
    const char* reason;
  } cases[] = {{"closed", true, "500 Closed"}, {"silent", false, "500 Timeout"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    if (c.close) peer.close();
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(open_to(peer));
    EXPECT_EQ(readsk(net_state().sk), 0);
    EXPECT_EQ(net_state().reason, c.reason);
    tcp_close(net_state().sk);
    net_state().sk = -1;
    // The peer's outcome is not checked in these cases.
    peer.finish();
  }
}

TEST_F(NetioPeerTest, ConnectByNameLowerCasesTheHost) {
  ScriptedPeer peer;
  peer.send("+OK\r\n");
  ASSERT_TRUE(peer.start());
  std::string host = "LocalHost";
  int err = 0;
  // tcp_openx takes the host by reference and lower-cases it in place.
  net_state().sk = tcp_openx(host, peer.port(), err);
  EXPECT_EQ(host, "localhost");
  ASSERT_GE(net_state().sk, 0) << tcperror();
  EXPECT_EQ(readok(), 1);
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

TEST_F(NetioPeerTest, ConnectOverIpv6) {
  // Both the bare and the bracketed IPv6 literal must connect; the test is skipped where no IPv6
  // loopback listener can be started.
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    net_reset();
    ScriptedPeer peer(ScriptedPeer::Family::kV6);
    peer.send("+OK six\r\n");
    if (!peer.start()) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(open_to(peer, host));
    ASSERT_EQ(readok(), 1);
    EXPECT_EQ(net_state().reason, "+OK six");
    EXPECT_TRUE(peer.finish()) << peer.errors();
  }
}

TEST_F(NetioPeerTest, ConnectFailures) {
  // A port nobody listens on: bind one, note it, close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  ::close(s);

  struct Case {
    const char* name;
    std::string host;
    int port;
    int err;
  } cases[] = {
      {"refused", "127.0.0.1", port, 0},
      {"unknown name", "no-such-host.invalid", 110, 1},
      {"empty name", "", 110, 1},
      {"NUL in name", std::string("local\0host", 10), 110, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    EXPECT_EQ(tcp_openx(c.host, c.port, err), -1);
    EXPECT_EQ(err, c.err);
  }
  int err = 0;
  std::string host = "127.0.0.1";
  // After a refused connect, werrno holds 10061 and tcperror gives the text that code maps to.
  ASSERT_EQ(tcp_openx(host, port, err), -1);
  EXPECT_EQ(net_state().werrno, 10061);
  EXPECT_EQ(tcperror(), "() Connection Refused\n");
}

TEST_F(NetioPeerTest, ReadWithoutConnectionIsE26) {
  // With sk at -1 both readln and readok return 0 and log E26.
  EXPECT_EQ(readln(), 0);
  EXPECT_EQ(readok(), 0);
  EXPECT_TRUE(has(log(), "E26: Invalid socket in readln"));
}

}  // namespace
}  // namespace ondral

// forward_test.cpp - the unchanged forward's rewriting of a stored message,
// the loop marker and the list of messages to forward
#include "sending/forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Lines - a sink that keeps the lines.
class Lines : public MailSink {
 public:
  // Fails the test whenever forward_write passes a CR or LF inside one line; the header-injection
  // test relies on this as well as on its own checks.
  void line(std::string_view text) override {
    EXPECT_EQ(text.find_first_of("\r\n"), std::string_view::npos) << "a line holds a line end";
    lines.emplace_back(text);
  }
  // Always true, so forward_write never sees a failing sink in these tests.
  [[nodiscard]] bool ok() const override { return true; }
  // text - the message as it goes out, CR LF after every line.
  [[nodiscard]] std::string text() const {
    // Rebuilds the message as sent, with CR LF after every line including the last.
    // forward_loop_seen reads its header from this form.
    std::string t;
    for (const std::string& l : lines) t += l + "\r\n";
    return t;
  }
  // header / body - the lines before / after the first empty one.
  [[nodiscard]] std::vector<std::string> header() const {
    // Everything up to the first empty line, which is left out. For lines {"A", "", "x", "", "y"}
    // this gives {"A"}.
    std::vector<std::string> h;
    for (const std::string& l : lines) {
      if (l.empty()) break;
      h.push_back(l);
    }
    return h;
  }
  // For the same lines {"A", "", "x", "", "y"} this gives {"x", "", "y"}. The separating empty
  // line is dropped, but later empty lines stay.
  [[nodiscard]] std::vector<std::string> body() const {
    std::vector<std::string> b;
    bool in = false;
    for (const std::string& l : lines) {
      if (in) b.push_back(l);
      // Set after the push, so the first empty line itself never reaches the body while later ones
      // do.
      if (l.empty()) in = true;
    }
    return b;
  }
  std::vector<std::string> lines;
};

std::string crlf(std::string_view s) { return test::to_crlf(s); }

// Holds every field that forward_write drops or, with myfrom, replaces, plus a folded Received
// line. Its body has a line starting with a dot and an empty line inside it, so tests can see both
// what goes and that the body is copied as it stands.
const std::string kPlain = crlf(
    "Received: from a.example by b.example\n"
    "Received: from c.example\n"
    "\tby d.example\n"
    "From: Ann <ann@example.org>\n"
    "To: alice@example.org\n"
    "Cc: carol@example.org\n"
    "Reply-To: ann@home.example\n"
    "Sender: list@example.org\n"
    "Subject: Hello there\n"
    "Message-ID: <m1@example.org>\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
    "X-UIDL: abc\n"
    "Status: RO\n"
    "Delivered-To: alice@example.org\n"
    "Nwflags: 0\n"
    "Ondral_flags: read,\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "Hello\n"
    ".dot line\n"
    "\n"
    "last line\n");

// Fills every value forward_write can write. subject and note stay empty, so the stored subject is
// used and no note part is made. myfrom stays false, so the date goes out as Resent-date. nwflags
// is unset, so child is not written. note_boundary is only used for a single-part message with a
// note.
ForwardPlan plan() {
  ForwardPlan p;
  p.to = "bob@example.org";
  p.resent_from = "alice@example.org";
  p.own_from = "\"Alice\" <alice@example.org>";
  p.date = "Tue, 2 Jan 2024 11:00:00 +0000";
  p.message_id = "<new@example.org>";
  p.child = "alice";
  p.marker = "site=0123456789abcdef; by=alice@example.org";
  p.note_boundary = "-=_note";
  return p;
}

// A fresh sink per call, so lines from one forward never mix with another's.
Lines run(std::string_view msg, const ForwardPlan& p) {
  Lines out;
  forward_write(msg, p, out);
  return out;
}

TEST(ForwardWrite, CopiesTheMessageAndAddsResentLines) {
  const Lines out = run(kPlain, plan());
  // The stored lines keep their order, minus Subject, Message-ID, X-UIDL, Status, Delivered-To,
  // Nwflags and Ondral_flags. The added lines follow in fixed order. There is no Resent-cc because
  // cc is empty and no X-Child-To because nwflags is unset.
  const std::vector<std::string> want = {
      "Received: from a.example by b.example",
      "Received: from c.example",
      "\tby d.example",
      "From: Ann <ann@example.org>",
      "To: alice@example.org",
      "Cc: carol@example.org",
      "Reply-To: ann@home.example",
      "Sender: list@example.org",
      "Date: Mon, 1 Jan 2024 10:00:00 +0000",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=utf-8",
      "Content-Transfer-Encoding: 8bit",
      "Subject: Hello there",
      "Resent-to: bob@example.org",
      "Resent-from: alice@example.org",
      "Resent-date: Tue, 2 Jan 2024 11:00:00 +0000",
      "Message-id: <new@example.org>",
      "X-Ondral-Forwarded: site=0123456789abcdef; by=alice@example.org",
  };
  EXPECT_EQ(out.header(), want);
  // The body is unchanged, ".dot line" included: this sink does no dot-stuffing.
  EXPECT_EQ(out.body(), (std::vector<std::string>{"Hello", ".dot line", "", "last line"}));
}

TEST(ForwardWrite, SubjectRules) {
  struct Case {
    const char* name;
    std::string given;
    std::string stored;  // the Subject line of the message
    std::string want;
  };
  // An empty subject and "(From message)" both give the stored subject, "(Fwd: From message)" puts
  // "Fwd: " before it, and typed text replaces it. An encoded stored subject comes out as a UTF-8
  // B encoded word. With no stored Subject line the Fwd form leaves just "Fwd: ".
  const Case cases[] = {
      {"empty: the stored subject", "", "Subject: Hello there", "Subject: Hello there"},
      {"(From message)", "(From message)", "Subject: Hello there", "Subject: Hello there"},
      {"(Fwd: From message)", "(Fwd: From message)", "Subject: Hello there", "Subject: Fwd: Hello there"},
      {"typed", "See this", "Subject: Hello there", "Subject: See this"},
      {"encoded stored subject decoded and encoded again", "(Fwd: From message)",
       "Subject: =?iso-8859-1?q?Gr=FC=DFe?=", "Subject: Fwd: =?UTF-8?B?R3LDvMOfZQ==?="},
      {"no stored subject", "(Fwd: From message)", "X-Nothing: here", "Subject: Fwd: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardPlan p = plan();
    p.subject = c.given;
    // A minimal message: a From line, the case's stored line, then a body.
    const std::string msg = crlf("From: a@example.org\n" + c.stored + "\n\nbody\n");
    EXPECT_THAT(run(msg, p).header(), Contains(c.want));
  }
}

// An encoded word can decode to CR LF: neither the stored subject nor a
// given one may start a header line of its own.
TEST(ForwardWrite, LineBreaksInDecodedOrGivenTextNeverStartAHeader) {
  // Encoded words fed through both the From and the Subject line of the stored message.
  const std::string hostile = "=?utf-8?q?hi=0D=0AX-Injected:_yes?= =?utf-8?b?DQpCY2M6IGV2aWxAZXhhbXBsZS5uZXQ=?=";
  // The first subject makes forward_write write the decoded stored subject; the second is a typed
  // subject with a raw CR LF. to, resent_from and own_from carry raw line ends too. myfrom makes
  // the From and To lines come from the plan, so every value forward_write writes is tested.
  for (const std::string& given : {std::string("(Fwd: From message)"), std::string("a\r\nX-Injected: yes")}) {
    SCOPED_TRACE(given);
    ForwardPlan p = plan();
    p.subject = given;
    p.to = "bob@example.org\r\nX-Injected: yes";
    p.resent_from = "alice@example.org\nBcc: evil@example.net";
    p.myfrom = true;
    p.own_from = "\"Al\r\nX-Injected: yes\" <alice@example.org>";
    const Lines out = run(crlf("From: " + hostile + " <a@example.org>\nSubject: " + hostile + "\n\nbody\n"), p);
    // Only checks that no header line begins with the injected field names. A line end left inside
    // a line already fails in Lines::line.
    for (const std::string& l : out.header()) {
      EXPECT_FALSE(l.starts_with("X-Injected")) << l;
      EXPECT_FALSE(l.starts_with("Bcc")) << l;
    }
  }
}

TEST(ForwardWrite, WithMyFromTheUsersOwnFromToAndDate) {
  ForwardPlan p = plan();
  p.myfrom = true;
  // With myfrom the stored To, Cc, Reply-To, Sender, Date and From all go. The plan's own_from, to
  // and date take their place as From, To and Date, and no Resent-date is written.
  const std::vector<std::string> h = run(kPlain, p).header();
  for (const char* gone :
       {"To: alice@example.org", "Cc: carol@example.org", "Reply-To: ann@home.example", "Sender: list@example.org",
        "Date: Mon, 1 Jan 2024 10:00:00 +0000", "From: Ann <ann@example.org>"})
    EXPECT_THAT(h, Not(Contains(std::string(gone))));
  EXPECT_THAT(h, Contains("From: \"Alice\" <alice@example.org>"));
  EXPECT_THAT(h, Contains("To: bob@example.org"));
  EXPECT_THAT(h, Contains("Date: Tue, 2 Jan 2024 11:00:00 +0000"));
  EXPECT_THAT(h, Not(Contains("Resent-date: Tue, 2 Jan 2024 11:00:00 +0000")));
}

TEST(ForwardWrite, ToAParentTheReceivedLinesGo) {
  struct Case {
    const char* flags;
    bool received_kept;
    bool child_to;
  };
  // "1" and "3" have the lowest bit set and "2" does not. Only the first two drop the Received
  // lines and add X-Child-To.
  for (const Case& c : {Case{"1", false, true}, Case{"3", false, true}, Case{"2", true, false}}) {
    SCOPED_TRACE(c.flags);
    ForwardPlan p = plan();
    p.nwflags = c.flags;
    const std::vector<std::string> h = run(kPlain, p).header();
    EXPECT_EQ(std::count(h.begin(), h.end(), "Received: from a.example by b.example") == 1, c.received_kept);
    // The folded Received line's continuation goes with its field; if it were left, it would be
    // kept as a continuation of whatever line came before it.
    EXPECT_EQ(std::count(h.begin(), h.end(), "\tby d.example") == 1, c.received_kept) << "continuation line";
    EXPECT_EQ(std::count(h.begin(), h.end(), "X-Child-To: alice") == 1, c.child_to);
    // The given Nwflags is written in every case, and the stored "Nwflags: 0" never.
    EXPECT_THAT(h, Contains("Nwflags: " + std::string(c.flags)));
    EXPECT_THAT(h, Not(Contains("Nwflags: 0"))) << "the stored one goes";
  }
}

TEST(ForwardWrite, NoteGoesFirstAndTheMultipartKeepsItsBoundary) {
  const std::string msg = crlf(
      "From: a@example.org\n"
      "Subject: files\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed;\n"
      "\tboundary=\"b1\"\n"
      "\n"
      "This is the preamble.\n"
      "--b1\n"
      "Content-Type: text/plain\n"
      "\n"
      "text part\n"
      "--b1\n"
      "Content-Type: application/octet-stream; name=\"x.bin\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "AAEC\n"
      "--b1--\n");
  ForwardPlan p = plan();
  p.note = "Hi Bob,\nsee below.";
  const Lines out = run(msg, p);
  // The message's MIME-Version and top Content-Type are dropped and written again once by the
  // forward, keeping the boundary "b1".
  const std::vector<std::string> h = out.header();
  // The stored Content-Type gives way to the forward's own, with the same
  // boundary.
  EXPECT_EQ(std::count(h.begin(), h.end(), "Content-Type: multipart/mixed;"), 1);
  EXPECT_EQ(std::count(h.begin(), h.end(), "\tboundary=\"b1\""), 1);
  EXPECT_EQ(std::count(h.begin(), h.end(), "MIME-Version: 1.0"), 1);
  // The stored preamble is replaced by the forward's own. The plain ASCII note is labelled
  // us-ascii and sent 7bit, then comes the banner and an empty line. The original resumes at its
  // first "--b1", with its parts untouched.
  const std::vector<std::string> want = {"This is a multi-part message in MIME format.",
                                         "",
                                         "--b1",
                                         "Content-Type: text/plain; charset=\"us-ascii\"",
                                         "Content-Transfer-Encoding: 7bit",
                                         "",
                                         "Hi Bob,",
                                         "see below.",
                                         "****** Forwarded Message is in next mime section *******",
                                         "",
                                         "--b1",
                                         "Content-Type: text/plain",
                                         "",
                                         "text part",
                                         "--b1",
                                         "Content-Type: application/octet-stream; name=\"x.bin\"",
                                         "Content-Transfer-Encoding: base64",
                                         "",
                                         "AAEC",
                                         "--b1--"};
  EXPECT_EQ(out.body(), want);
}

TEST(ForwardWrite, NoteWithASinglePartMessageMakesItTheSecondPart) {
  const std::string msg = crlf(
      "From: a@example.org\n"
      "Subject: a file\n"
      "Content-Type: application/pdf;\n"
      " name=\"r.pdf\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "JVBERi0x\n"
      "LjQK\n");
  ForwardPlan p = plan();
  p.note = "Grüße, the report";
  const Lines out = run(msg, p);
  // The single-part message's Content-Type and Content-Transfer-Encoding leave the top header. The
  // new multipart/mixed uses note_boundary, so each delimiter reads "---=_note" ("--" plus
  // "-=_note").
  const std::vector<std::string> h = out.header();
  EXPECT_THAT(h, Contains("Content-Type: multipart/mixed;"));
  EXPECT_THAT(h, Contains("\tboundary=\"-=_note\""));
  EXPECT_THAT(h, Not(Contains("Content-Transfer-Encoding: base64")));
  // The note has non-ASCII bytes, so it is labelled UTF-8 and sent quoted-printable, each of those
  // bytes as an =XX escape. The original's content headers head the second part, so its base64
  // body is copied without re-encoding.
  const std::vector<std::string> want = {"This is a multi-part message in MIME format.",
                                         "",
                                         "---=_note",
                                         "Content-Type: text/plain; charset=\"UTF-8\"",
                                         "Content-Transfer-Encoding: quoted-printable",
                                         "",
                                         "Gr=C3=BC=C3=9Fe, the report",
                                         "****** Forwarded Message is in next mime section *******",
                                         "",
                                         "---=_note",
                                         "Content-Type: application/pdf;",
                                         " name=\"r.pdf\"",
                                         "Content-Transfer-Encoding: base64",
                                         "",
                                         "JVBERi0x",
                                         "LjQK",
                                         "",
                                         "---=_note--"};
  // After the original body come an empty line and the closing delimiter "---=_note--".
  EXPECT_EQ(out.body(), want);
}

TEST(ForwardWrite, AMultipartWithoutItsDelimiterLosesNothingToThePreamble) {
  // The header says multipart with boundary zz, but the body holds no "--zz" line.
  const std::string msg = crlf("Subject: s\nContent-Type: multipart/mixed; boundary=zz\n\nall of it\n");
  ForwardPlan p = plan();
  p.note = "n";
  // Such a message is wrapped like a single-part one, its Content-Type moved to the second part.
  // Its text therefore does not fall into a preamble that would be replaced.
  const std::vector<std::string> b = run(msg, p).body();
  EXPECT_THAT(b, Contains("all of it"));
  EXPECT_THAT(b, Contains("Content-Type: multipart/mixed; boundary=zz")) << "moved to the second part";
}

TEST(ForwardWrite, OverlongHeaderLinesContinueAndNoLineIsTooLong) {
  // "X-Long: " (8 bytes) plus 2500 bytes is 2508 bytes, more than two lines of at most 998 bytes
  // hold, so at least three lines are needed.
  const std::string longv(2500, 'x');
  const Lines out = run(crlf("X-Long: " + longv + "\nSubject: s\n\nbody\n"), plan());
  const std::vector<std::string> h = out.header();
  ASSERT_GE(h.size(), 3U);
  EXPECT_TRUE(h[0].starts_with("X-Long: "));
  EXPECT_TRUE(h[1].starts_with(" ")) << "a continuation, never a field of its own";
  EXPECT_TRUE(h[2].starts_with(" "));
  std::string joined;
  // Strips the 8-byte field name from the first piece and the leading space from the others. If
  // the three pieces give back the value, the split added only fold points.
  for (std::size_t i = 0; i < 3; ++i) joined += h[i].substr(i == 0 ? 8 : 1);
  EXPECT_EQ(joined, longv);
  for (const std::string& l : out.lines) EXPECT_LE(l.size(), 998U);
}

TEST(ForwardWrite, HeaderOnlyMessage) {
  // No empty line and no final line end: all of it is header and the body stays empty.
  const Lines out = run("Subject: only\r\nFrom: a@example.org", plan());
  EXPECT_THAT(out.header(), Contains("From: a@example.org"));
  EXPECT_THAT(out.header(), Contains("Subject: only"));
  EXPECT_TRUE(out.body().empty());
}

TEST(ForwardMarker, FoundOnlyInTheHeaderWithTheSameTag) {
  struct Case {
    const char* name;
    std::string msg;
    bool seen;
  };
  const std::string tag = "0123456789abcdef";
  // The field name is matched in any case, site= anywhere in the value, across folded lines. The
  // tag must match exactly, as one more digit fails. Only the header counts, and only this field.
  const Case cases[] = {
      {"marker", "X-Ondral-Forwarded: site=0123456789abcdef; by=a@x\r\n\r\nbody\r\n", true},
      {"any case, last in the header", "Subject: s\r\nx-ondral-forwarded: by=a@x; site=0123456789abcdef\r\n\r\n", true},
      {"folded", "X-Ondral-Forwarded: by=a@x;\r\n site=0123456789abcdef\r\n\r\n", true},
      {"another installation", "X-Ondral-Forwarded: site=fedcba9876543210; by=a@x\r\n\r\n", false},
      {"a longer tag", "X-Ondral-Forwarded: site=0123456789abcdef0; by=a@x\r\n\r\n", false},
      {"in the body only", "Subject: s\r\n\r\nX-Ondral-Forwarded: site=0123456789abcdef\r\n", false},
      {"in another field", "X-Note: site=0123456789abcdef\r\n\r\n", false},
      {"none", "Subject: s\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forward_marker_seen(c.msg, tag), c.seen);
  }
}

TEST(ForwardMarker, WhatAForwardWritesIsFoundAgain) {
  test::TempDir dir;
  // The request needs a work area, since the tag is made from it and the machine's name.
  test::start_request(dir, "workarea " + dir.path() + "\n");
  const std::string tag = forward_site_tag();
  EXPECT_EQ(tag.size(), 16U);
  EXPECT_EQ(tag, forward_site_tag()) << "stable";
  ForwardPlan p = plan();
  p.marker = "site=" + tag + "; by=alice@example.org";
  // The written message carries a marker built from this tag, so forward_loop_seen finds it;
  // kPlain has none.
  const std::string sent = run(kPlain, p).text();
  EXPECT_TRUE(forward_loop_seen(sent));
  EXPECT_FALSE(forward_loop_seen(kPlain));
}

TEST(ForwardList, NumbersOnceEachAndAtMostTheLimit) {
  // A trailing comma adds nothing.
  EXPECT_EQ(forward_parse_list("12,13,"), (std::vector<int>{12, 13}));
  // Duplicates, non-numbers, 0, negatives, "1e3" and a number beyond int are skipped. The rest
  // keep the order of their first appearance.
  EXPECT_EQ(forward_parse_list("12, 12 ,x,0,-3,1e3,9999999999, 7"), (std::vector<int>{12, 7}));
  EXPECT_TRUE(forward_parse_list("").empty());
  std::string many;
  // Of 1200 ids, only the first 1000 are kept, so the last one is 1000.
  for (int i = 1; i <= 1200; ++i) many += std::to_string(i) + ",";
  const std::vector<int> ids = forward_parse_list(many);
  ASSERT_EQ(ids.size(), kFwdListMax);
  EXPECT_EQ(ids.back(), static_cast<int>(kFwdListMax));
}

}  // namespace
}  // namespace ondral

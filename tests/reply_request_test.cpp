// reply_request_test.cpp - replying and forwarding as whole requests: the
// shipped pages are fetched from the built program, their forms filled in
// as a browser would post them, and what a real SMTP server (aiosmtpd, with
// AUTH and TLS) receives is read back by an independent MIME parser
// (Python's email package) and compared with the stored message. The
// user's password is checked against a real Dovecot, which also holds the
// mailbox where a forward deletes on the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "request/globals.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "sending/forward.h"
#include "session/login.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/parsed_mail.h"
#include "support/request_state.h"
#include "support/smtp.h"

namespace ondral::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The shipped templates under the source tree; ini() passes this directory as the site's
// "templates" setting, so every page checked here is the real one.
const std::string kTplDir = ONDRAL_SOURCE_DIR "/templates";

// ------------------------------------------------------------ the parser

std::string get(const Parsed& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string("<none>") : it->second;
}

// ------------------------------------------------------------ the pages

// entities - the text of an attribute value or a textarea as a browser
// reads it.
std::string entities(std::string_view s) {
  // Decodes only &lt; &gt; &amp; &quot; &#39; and &apos;; anything else keeps its '&' and the rest
  // is copied unchanged. For example, "a&b" has no ';', so the name is empty, '&' is kept, and
  // scanning goes on at 'b'.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // With no ';' left in the text, the name is empty and the else branch below keeps the '&'.
    const std::size_t semi = s.find(';', i);
    const std::string_view name = semi == std::string_view::npos ? "" : s.substr(i + 1, semi - i - 1);
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "#39" || name == "apos")
      out += '\'';
    else {
      // For an unknown name, only the '&' is emitted here; the loop then resumes at the next
      // character, so the rest of the name is copied as plain text.
      out += '&';
      continue;
    }
    // Jumps to the ';' so the loop's ++i resumes just after the entity; "&lt;x" becomes "<x".
    i = semi;
  }
  return out;
}

// tag_of - the start tag on the page holding name="NAME" ("" when none).
std::string tag_of(const std::string& page, const std::string& name) {
  // Only the first occurrence of the attribute on the page is used.
  const std::size_t at = page.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  // Returns the text from the nearest '<' before the attribute through the first '>' after it.
  const std::size_t open = page.rfind('<', at);
  const std::size_t close = page.find('>', at);
  return page.substr(open, close - open + 1);
}

// value_raw - the value attribute of the control named NAME, as written.
std::string value_raw(const std::string& page, const std::string& name) {
  const std::string tag = tag_of(page, name);
  // When the control is missing, the result is a marker naming the control, so a failed
  // expectation shows which one was absent. The value keeps its entities, which is why the subject
  // check compares against "&lt;b&gt;".
  const std::size_t v = tag.find("value=\"");
  if (v == std::string::npos) return "<no control " + name + ">";
  // Seven is the length of value=", so the value runs from there to the next double quote.
  return tag.substr(v + 7, tag.find('"', v + 7) - v - 7);
}

// The value as a browser would post it, with entities decoded; e.g. "Re: Lunch &lt;b&gt;?" becomes
// "Re: Lunch <b>?".
std::string value_of(const std::string& page, const std::string& name) { return entities(value_raw(page, name)); }

// textarea_raw - the content of the textarea NAME as written (the newline
// right after the start tag, which a browser drops, left out).
std::string textarea_raw(const std::string& page, const std::string& name) {
  // Looks the textarea up by its id, written as the first attribute of the tag, and not by its
  // name.
  const std::size_t at = page.find("<textarea id=\"" + name + "\"");
  if (at == std::string::npos) return "<no textarea " + name + ">";
  std::size_t from = page.find('>', at) + 1;
  // A browser ignores one newline right after <textarea>; skipping it here lets the quote checks
  // match the first line exactly.
  if (page[from] == '\n') ++from;
  // The content is still escaped; compose_form decodes it before posting.
  return page.substr(from, page.find("</textarea>", from) - from);
}

using Form = std::vector<std::pair<std::string, std::string>>;

// ------------------------------------------------------------ fixture

class ReplyRequest : public ::testing::Test {
 protected:
  // Both servers must be present before ini() runs, because the config carries their ports; if
  // either one is missing, the whole test is skipped.
  void SetUp() override {
    dovecot_ = Dovecot::instance();
    if (dovecot_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    smtp_ = Smtp::instance({.require_auth = true});
    if (smtp_ == nullptr) GTEST_SKIP() << Smtp::unavailable_reason();
    // Clears what the SMTP server received and empties alice's server mailbox, so message counts
    // start at zero in every test.
    smtp_->clear();
    dovecot_->reset_mailbox("alice");
    ini();
    mb_ = std::make_unique<Mailbox>(site_);
    // Sets the first POP entry's password to "alice pw" and clears its port.
    mb_->settings([](UserRecord& u) {
      u.pop[0].xpop_pass = "alice pw";
      u.pop[0].xpop_port = "";
    });
    // Folder 3, "Answered", is the dstfld the reply tests ask for.
    mb_->folder(3, "Answered");
  }

  // ini - the shipped templates, the real servers; forwarding and sending
  // log in and use STARTTLS with the test server's certificate.
  void ini(const std::string& extra = {}) {
    // The temp_area directory is created before the site is configured to use it.
    fs::create_directories(uploads_.path());
    // One "key value" pair per line, with extra appended last. The refusal tests pass a second
    // smtp_port and tls_ca_file this way so the next request reaches a refusing server.
    site_.ini("templates " + kTplDir + "\nhash_method 2\npophost 127.0.0.1\nport " + std::to_string(dovecot_->port()) +
              "\npop_timeout 5\npop_retry 0\nsmtphost 127.0.0.1\nsmtp_port " + std::to_string(smtp_->port()) +
              "\nsmtp_auth true\nsmtp_tls starttls\ntls_ca_file " + smtp_->ca_file() +
              "\ndomain example.org\nfetch_min 0\ntemp_area " + uploads_.path() + "\n" + extra);
  }

  std::string page(const std::string& query) {
    // The user's token is appended to every GET. A nonzero exit is recorded as a failure, but the
    // body is still returned so later expectations can show it.
    const CgiResult r = site_.get(query + "&utoken=" + mb_->token());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.body();
  }

  // post - a form as a browser posts it (multipart, the token first).
  CgiResult post(const Form& fields) {
    // Fixed boundary; none of the posted values contain it.
    const std::string b = "----ondralreplyboundary9x";
    std::string body;
    auto part = [&](const std::string& name, const std::string& value) {
      // Each field becomes one part: a Content-Disposition header, a blank line, the value, then
      // CRLF.
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    // The token part goes first, before the given fields.
    part("utoken", mb_->token());
    for (const auto& [k, v] : fields) part(k, v);
    body += "--" + b + "--\r\n";
    // The query string is empty; cmd and everything else travel in the multipart body.
    return site_.post("", body, "multipart/form-data; boundary=" + b);
  }

  // compose_form - the fields the compose page (reply, forward with edits)
  // posts as it stands, plus the ones given.
  Form compose_form(const std::string& p, const Form& extra) {
    // The textarea is decoded before posting, so an escaped quote such as "&lt;/textarea&gt;" goes
    // back to the server as "</textarea>", just as a browser would send it.
    Form f = {{"cmd", "dosend"},
              {"to", value_of(p, "to")},
              {"subject", value_of(p, "subject")},
              {"message", entities(textarea_raw(p, "message"))}};
    // Each hidden field is added only when the page has a control with that name, so the same
    // helper serves reply pages and forward-with-edits pages.
    for (const char* hidden : {"item", "fld", "must_lock", "fwdedit"})
      if (!tag_of(p, hidden).empty()) f.emplace_back(hidden, value_of(p, hidden));
    // Extra fields are appended, not merged: one with the same name as a page field would be
    // posted twice. That is why the edit test rewrites "to" in place instead.
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }

  // The message's flag string in that folder; tests look for entries such as "replied," and
  // "forwarded,".
  std::string flags(int fld, int id) { return mb_->flags(fld, id); }

  // ids - the message ids of a folder, in index order.
  std::vector<int> ids(int fld) {
    std::vector<int> out;
    // The folder index is read inside the settings callback. If fld_readxov reports failure, the
    // list stays empty.
    mb_->settings([&](UserRecord&) {
      if (fld_readxov(fld))
        for (int i = 0; i < fld_count(); ++i) out.push_back(fld_get_id(i));
    });
    return out;
  }

  // The site under test; ini() writes its config and page()/post() run requests against it.
  Site site_;
  // Backs the site's temp_area.
  TempDir uploads_;
  // Working directory handed to parse_mail and sha256.
  TempDir scratch_;
  // Shared server instances that the fixture does not own; SetUp only resets their contents.
  Dovecot* dovecot_ = nullptr;
  Smtp* smtp_ = nullptr;
  std::unique_ptr<Mailbox> mb_;
};

// Test messages are written with \n and stored with CRLF line ends.
std::string crlf(std::string_view s) { return to_crlf(s); }

// A multipart message with a text part and a binary attachment.
struct Report {
  // The attachment's raw bytes, used to check the SHA-256 of what gets forwarded.
  std::string binary;
  // The whole stored message with CRLF line ends.
  std::string text;
};

Report report_message() {
  Report r;
  // A repeatable 3000-byte pattern; i=1 gives 131, and i=32 gives (4192+1)&0xff = 97.
  for (int i = 0; i < 3000; ++i) r.binary += static_cast<char>((i * 131 + (i >> 5)) & 0xff);
  const std::string b64 = sencode_base64(r.binary);
  std::string lines;
  // The base64 is cut into 76-character lines, the MIME maximum.
  for (std::size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\n";
  // A preamble before the first boundary, which the forward test expects to be dropped.
  r.text = crlf(
      "From: Ann <ann@example.org>\n"
      "To: alice@example.org\n"
      "Subject: The report\n"
      "Message-ID: <orig-1@example.org>\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"orig-b\"\n"
      "\n"
      "This is the preamble.\n"
      "--orig-b\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "\n"
      "Here is the report.\n"
      "--orig-b\n"
      "Content-Type: application/octet-stream; name=\"data.bin\"\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" +
      lines + "--orig-b--\n");
  return r;
}

// ------------------------------------------------------------ replies

TEST_F(ReplyRequest, ReplyQuotesEscapedSendsToTheSenderAndMovesTheAnswered) {
  // The subject and body contain markup and a closing textarea tag, so escaping can be checked
  // both on the page and in the sent mail.
  const int id = mb_->add(
      crlf("From: Ann <ann@example.org>\n"
           "To: alice@example.org\n"
           "Subject: Lunch <b>?\n"
           "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
           "\n"
           "Shall we meet?\n"
           "</textarea><script>alert(1)</script>\n"));
  const std::string p = page("cmd=reply&item=" + std::to_string(id) + "&fld=0");
  EXPECT_EQ(value_of(p, "to"), "ann@example.org") << p;
  // The raw attribute shows the escaped subject; the decoded one would read "Re: Lunch <b>?".
  EXPECT_EQ(value_raw(p, "subject"), "Re: Lunch &lt;b&gt;?");
  const std::string quote = textarea_raw(p, "message");
  // The quote prefix (">", the site's setting) and then the line, escaped.
  EXPECT_THAT(quote, HasSubstr("\nOn Mon, 1 Jan 2024 10:00:00 +0000, Ann wrote:\n>Shall we meet?\n"));
  EXPECT_THAT(quote, HasSubstr("\n>&lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;\n"));
  // The quote must end with the last line and no trailing ">" line.
  EXPECT_TRUE(quote.ends_with("&lt;/script&gt;\n")) << "no empty quoted line at the end";
  EXPECT_THAT(p, Not(HasSubstr("<script>")));
  // Opening the reply page alone already flags the message as replied, before anything is sent.
  EXPECT_THAT(flags(0, id), HasSubstr("replied,"));

  // rmove with dstfld 3 asks that the answered message be moved to "Answered" once the reply is
  // sent.
  const CgiResult r = post(compose_form(p, {{"rmove", "1"}, {"dstfld", "3"}}));
  ASSERT_THAT(r.body(), HasSubstr("Message sent")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  EXPECT_EQ(msgs[0].rcpt_tos, std::vector<std::string>{"ann@example.org"});
  EXPECT_EQ(msgs[0].auth_user, "alice");
  EXPECT_TRUE(msgs[0].tls);
  // The sent message is read back by the independent parser; keys follow h.<header>.<n> and
  // p.<part>.<field>.
  const Parsed m = parse_mail(scratch_, msgs[0].eml);
  EXPECT_EQ(get(m, "h.subject.0"), "Re: Lunch <b>?");
  // The mail carries the line unescaped, while the page showed it escaped.
  EXPECT_THAT(lf(get(m, "p.0.text")), HasSubstr(">Shall we meet?\n>"
                                                "</textarea><script>alert(1)</script>\n"));
  // The answered message went to the folder asked for, and only there.
  EXPECT_TRUE(ids(0).empty());
  ASSERT_EQ(ids(3).size(), 1U);
  // The move choice is expected to be saved to the user record (rdst 3, xrmove 1).
  int rdst = 0, rmove = 0;
  mb_->settings([&](UserRecord& u) {
    rdst = u.rdst;
    rmove = u.xrmove;
  });
  EXPECT_EQ(rdst, 3);
  EXPECT_EQ(rmove, 1);
}

// A reply the server refuses comes back as the compose page, still
// answering the same message, which stays where it was.
TEST_F(ReplyRequest, RefusedReplyKeepsTheAnsweredMessage) {
  const int id = mb_->add(crlf("From: ann@example.org\nSubject: Lunch\n\nShall we?\n"));
  const std::string p = page("cmd=reply&item=" + std::to_string(id) + "&fld=0");
  // A second server that refuses at the end of DATA. The reply page was fetched before the switch,
  // so only the send goes to it.
  const Smtp* refusing = Smtp::instance({.refuse_data_end = true});
  ini("smtp_port " + std::to_string(refusing->port()) + "\ntls_ca_file " + refusing->ca_file() + "\n");
  const CgiResult r = post(compose_form(p, {{"rmove", "1"}, {"dstfld", "3"}}));
  const std::string again = r.body();
  EXPECT_THAT(again, Not(HasSubstr("Message sent"))) << r.out;
  EXPECT_THAT(again, HasSubstr("refused the message"));
  // The returned compose page still names the same item and folder, so resending answers the same
  // message.
  EXPECT_EQ(value_of(again, "item"), std::to_string(id));
  EXPECT_EQ(value_of(again, "fld"), "0");
  EXPECT_EQ(value_of(again, "subject"), "Re: Lunch");
  EXPECT_THAT(entities(textarea_raw(again, "message")), HasSubstr(">Shall we?"));
  // A failed send moves nothing: the message stays in folder 0 and Answered stays empty.
  EXPECT_EQ(ids(0), std::vector<int>{id});
  EXPECT_TRUE(ids(3).empty());
}

TEST_F(ReplyRequest, SubjectGetsReOnlyOnce) {
  struct Case {
    const char* stored;
    const char* want;
  };
  // Any leading "re:", in any case and with or without a space, gets no second prefix. "Reply
  // soon" lacks the colon, so it does get "Re: ". An empty subject stays empty.
  const Case cases[] = {{"Hello", "Re: Hello"},
                        {"re: hello", "re: hello"},
                        {"RE:hello", "RE:hello"},
                        {"Reply soon", "Re: Reply soon"},
                        {"", ""},
                        {"Re:", "Re:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const int id = mb_->add(crlf(std::string("From: a@example.org\nSubject: ") + c.stored + "\n\nx\n"));
    EXPECT_EQ(value_of(page("cmd=reply&item=" + std::to_string(id) + "&fld=0"), "subject"), c.want);
  }
}

TEST_F(ReplyRequest, ReplyToAllLeavesOutTheUser) {
  // The From display name holds a quoted comma, and the Cc is folded across two lines with a
  // comment. It also repeats alice in capitals and bob from To, and a Reply-To is present.
  const int id = mb_->add(
      crlf("From: \"Ann, the boss\" <ann@example.org>\n"
           "To: Alice <alice@example.org>, Bob <bob@example.org>\n"
           "Cc: carol@example.org (Carol),\n"
           " ALICE@example.org, bob@example.org\n"
           "Reply-To: list@example.org\n"
           "Subject: Plans\n"
           "\n"
           "Our plans.\n"));
  const std::string p = page("cmd=replyall&item=" + std::to_string(id) + "&fld=0");
  // Expected: the sender first, then the other addresses. Bob appears once, both spellings of
  // alice are gone, the Reply-To address is not used, and everything is gathered into To, leaving
  // Cc empty.
  EXPECT_EQ(value_of(p, "to"), "ann@example.org,bob@example.org,carol@example.org") << p;
  EXPECT_EQ(value_of(p, "cc"), "");
  const CgiResult r = post(compose_form(p, {}));
  ASSERT_THAT(r.body(), HasSubstr("Message sent")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  // The envelope recipients match the To field exactly.
  EXPECT_EQ(msgs[0].rcpt_tos, (std::vector<std::string>{"ann@example.org", "bob@example.org", "carol@example.org"}));
  const Parsed m = parse_mail(scratch_, msgs[0].eml);
  EXPECT_EQ(get(m, "h.subject.0"), "Re: Plans");
  EXPECT_EQ(get(m, "h.to.0"), "ann@example.org, bob@example.org, carol@example.org");
}

TEST_F(ReplyRequest, AnHtmlMessageIsQuotedAsItsText) {
  // The same HTML is checked as a whole text/html message and as the only part of a
  // multipart/mixed one.
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "text/html message" : "HTML part of a mixed message");
    const std::string html =
        "<p>Hi <b>there</b>,</p><p>see &lt;this&gt;</p><script>evil()</script>"
        "<img src=\"https://tracker.example/p.gif\"><p>&lt;/textarea&gt;</p>";
    const std::string msg =
        alone ? "From: a@example.org\nSubject: h\nContent-Type: text/html; charset=utf-8\n\n" + html + "\n"
              : "From: a@example.org\nSubject: h\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
                "Content-Type: text/html\n\n" +
                    html + "\n--zz--\n";
    const int id = mb_->add(crlf(msg));
    const std::string p = page("cmd=reply&item=" + std::to_string(id) + "&fld=0");
    const std::string quote = textarea_raw(p, "message");
    // Paragraphs become lines with an empty quoted line between them. Entities decode to text,
    // which is escaped again in the textarea, so "<this>" shows as "&lt;this&gt;".
    EXPECT_THAT(quote, HasSubstr("\na@example.org wrote:\n>Hi there,\n>\n>see &lt;this&gt;\n")) << p;
    EXPECT_THAT(quote, HasSubstr(">&lt;/textarea&gt;"));
    // No tag survives in the quote: the script text and the image are dropped, and the tracker URL
    // appears nowhere on the page.
    EXPECT_THAT(quote, Not(HasSubstr("<")));
    EXPECT_THAT(quote, Not(HasSubstr("evil")));
    EXPECT_THAT(p, Not(HasSubstr("tracker.example")));
  }
}

// Encoded words that decode to CR LF, in the Subject and the From of the
// message answered or forwarded: no header line is ever added.
TEST_F(ReplyRequest, LineBreaksInEncodedWordsStartNoHeaderLine) {
  // Both encoded words decode to CR LF followed by text shaped like a header line.
  const int id = mb_->add(
      crlf("From: =?utf-8?q?Eve=0D=0ABcc:_x@evil.example?= <eve@example.org>\n"
           "To: alice@example.org\n"
           "Subject: =?utf-8?q?hi=0D=0AX-Injected:_yes?=\n"
           "\n"
           "body\n"));
  const std::string p = page("cmd=reply&item=" + std::to_string(id) + "&fld=0");
  EXPECT_EQ(value_of(p, "to"), "eve@example.org");
  // Each decoded CR and LF appears as a space, so "hi" and "X-Injected" end up two spaces apart.
  EXPECT_EQ(value_of(p, "subject"), "Re: hi  X-Injected: yes");
  ASSERT_THAT(post(compose_form(p, {})).body(), HasSubstr("Message sent")) << site_.log();

  const std::string all = page("cmd=replyall&item=" + std::to_string(id) + "&fld=0");
  EXPECT_EQ(value_of(all, "to"), "eve@example.org");

  // A forward of the same message, posted directly, follows the reply sent above.
  const CgiResult f = post({{"cmd", "doforward"},
                            {"fld", "0"},
                            {"fwd_list", std::to_string(id) + ","},
                            {"to", "bob@example.org"},
                            {"subject", "(Fwd: From message)"},
                            {"v_myfrom", "1"}});
  ASSERT_THAT(f.body(), HasSubstr("Message sent")) << f.out << site_.log();
  // Two messages arrive: the reply first and the forward second, which is why msgs[1] is checked
  // as the forward.
  const auto msgs = smtp_->wait_messages(2);
  ASSERT_EQ(msgs.size(), 2U);
  for (const Smtp::Message& m : msgs) {
    SCOPED_TRACE(m.eml.substr(0, 600));
    const Parsed parsed = parse_mail(scratch_, m.eml);
    EXPECT_EQ(parsed.count("h.x-injected.0"), 0U);
    EXPECT_EQ(parsed.count("h.bcc.0"), 0U);
    for (const std::string& to : m.rcpt_tos) EXPECT_NE(to, "x@evil.example");
    // No line in the raw text starts with X-Injected.
    EXPECT_THAT(m.eml, Not(HasSubstr("\r\nX-Injected")));
  }
  EXPECT_EQ(get(parse_mail(scratch_, msgs[1].eml), "h.subject.0"), "Fwd: hi  X-Injected: yes");
}

// ------------------------------------------------------------ forwards

TEST_F(ReplyRequest, ForwardWithANoteKeepsTheBoundaryAndTheFiles) {
  const Report rep = report_message();
  const int id = mb_->add(rep.text);
  const std::string p = page("cmd=forward&item=" + std::to_string(id) + "&fld=0");
  EXPECT_EQ(value_of(p, "fwd_list"), std::to_string(id) + ",");
  EXPECT_EQ(value_of(p, "subject"), "Fwd: The report");

  // doforward is posted with the forward page's fld and fwd_list, plus a Bcc and a note containing
  // CRLF and non-ASCII text.
  const CgiResult r = post({{"cmd", "doforward"},
                            {"fld", value_of(p, "fld")},
                            {"fwd_list", value_of(p, "fwd_list")},
                            {"must_lock", "1"},
                            {"to", "Bob <bob@example.org>"},
                            {"cc", "carol@example.org"},
                            {"bcc", "dave@example.org"},
                            {"subject", "(Fwd: From message)"},
                            {"fwd_note", "Please see the report.\r\nGrüße, Alice"}});
  ASSERT_THAT(r.body(), HasSubstr("Message sent")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  const Smtp::Message& m = msgs[0];
  // Bcc is in the envelope only: dave receives the message, but his address is nowhere in the
  // text.
  EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"bob@example.org", "carol@example.org", "dave@example.org"}));
  EXPECT_EQ(m.auth_user, "alice") << "the forward logs in like sending";
  EXPECT_TRUE(m.tls) << "... and uses TLS";
  EXPECT_EQ(m.mail_from, "alice@example.org");
  EXPECT_THAT(m.eml, Not(HasSubstr("dave")));
  const Parsed f = parse_mail(scratch_, m.eml);
  EXPECT_EQ(get(f, "defects"), "");
  EXPECT_EQ(get(f, "h.subject.0"), "Fwd: The report");
  // The original From is kept; the forwarder appears in the Resent-* headers instead.
  EXPECT_EQ(get(f, "h.from.0"), "Ann <ann@example.org>");
  EXPECT_EQ(get(f, "h.resent-to.0"), "Bob <bob@example.org>");
  EXPECT_EQ(get(f, "h.resent-cc.0"), "carol@example.org");
  EXPECT_EQ(get(f, "h.resent-from.0"), "alice@example.org");
  EXPECT_NE(get(f, "h.resent-date.0"), "<none>");
  // Exactly one Message-ID, and not the original's.
  EXPECT_NE(get(f, "h.message-id.0"), "<orig-1@example.org>");
  EXPECT_EQ(f.count("h.message-id.1"), 0U);
  // The original boundary is reused. The note becomes the first text part (p.1), ahead of the
  // original text (p.2) and the file (p.3), and the preamble is dropped.
  EXPECT_THAT(get(f, "h.content-type.0"), HasSubstr("orig-b")) << "the original's boundary";
  EXPECT_THAT(get(f, "h.x-ondral-forwarded.0"), HasSubstr("by=alice@example.org"));
  EXPECT_EQ(get(f, "p.0.type"), "multipart/mixed");
  EXPECT_EQ(get(f, "p.1.type"), "text/plain");
  EXPECT_EQ(lf(get(f, "p.1.text")),
            "Please see the report.\nGrüße, Alice\n****** Forwarded Message is in next mime section *******\n");
  EXPECT_EQ(lf(get(f, "p.2.text")), "Here is the report.");
  EXPECT_EQ(get(f, "p.3.filename"), "data.bin");
  // The attachment is compared by hash against the original bytes.
  EXPECT_EQ(get(f, "p.3.sha256"), sha256(scratch_, rep.binary));
  EXPECT_THAT(m.eml, Not(HasSubstr("This is the preamble.")));
  EXPECT_THAT(flags(0, id), HasSubstr("forwarded,"));
  // Without action_senddel, the forwarded message stays in folder 0.
  EXPECT_EQ(ids(0).size(), 1U) << "kept without action_senddel";
  // What this installation forwarded, it recognises.
  start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
  EXPECT_TRUE(forward_loop_seen(m.eml));
  EXPECT_FALSE(forward_loop_seen(rep.text));
}

TEST_F(ReplyRequest, ForwardSubjectRules) {
  struct Case {
    const char* given;
    const char* want;
  };
  // An empty subject or "(From message)" keeps the original subject, "(Fwd: From message)" adds
  // "Fwd: ", and any other text is used as given.
  const Case cases[] = {{"", "Minutes"},
                        {"(From message)", "Minutes"},
                        {"(Fwd: From message)", "Fwd: Minutes"},
                        {"Have a look", "Have a look"}};
  const int id = mb_->add(crlf("From: a@example.org\nSubject: Minutes\n\nminutes\n"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const CgiResult r = post({{"cmd", "doforward"},
                              {"fld", "0"},
                              {"fwd_list", std::to_string(id) + ","},
                              {"to", "bob@example.org"},
                              {"subject", c.given}});
    ASSERT_THAT(r.body(), HasSubstr("Message sent")) << r.out;
    // The server inbox is not cleared between cases, so the count grows by one each time and
    // back() is this case's message.
    const auto msgs = smtp_->wait_messages(++n);
    ASSERT_EQ(static_cast<int>(msgs.size()), n);
    const Parsed f = parse_mail(scratch_, msgs.back().eml);
    EXPECT_EQ(get(f, "h.subject.0"), c.want);
    // A plain forward sends the body unchanged.
    EXPECT_EQ(lf(get(f, "p.0.text")), "minutes\n") << "the body as it was";
  }
}

TEST_F(ReplyRequest, ForwardWithEditsSendsTheFilesByteForByte) {
  const Report rep = report_message();
  const int id = mb_->add(rep.text);
  // The forward_edit page starts with no recipient and with attachments ticked; its text is a
  // header block followed by the quoted original.
  const std::string p = page("cmd=forward_edit&item=" + std::to_string(id) + "&fld=0");
  EXPECT_EQ(value_of(p, "to"), "");
  EXPECT_EQ(value_of(p, "subject"), "Fwd: The report");
  EXPECT_THAT(tag_of(p, "fwdedit_attachments"), HasSubstr("checked"));
  EXPECT_THAT(p, HasSubstr("data.bin")) << "the files of the message are listed";
  const std::string text = textarea_raw(p, "message");
  EXPECT_THAT(text, HasSubstr("-------- Forwarded message --------\nFrom: Ann &lt;ann@example.org&gt;\n"));
  EXPECT_THAT(text, HasSubstr("\n>Here is the report.\n"));
  EXPECT_THAT(flags(0, id), HasSubstr("forwarded,"));
  // Records the view option before the post, to show that sending leaves it unchanged.
  int v_inline = -1;
  mb_->settings([&](UserRecord& u) { v_inline = u.v_inline; });

  // "to" is filled in place because appending it would post the field twice.
  Form form = compose_form(p, {{"fwdedit_attachments", "1"}});
  for (auto& [k, v] : form)
    if (k == "to") v = "bob@example.org";
  const CgiResult r = post(form);
  ASSERT_THAT(r.body(), HasSubstr("Message sent")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  const Parsed f = parse_mail(scratch_, msgs[0].eml);
  EXPECT_EQ(get(f, "h.subject.0"), "Fwd: The report");
  EXPECT_EQ(get(f, "p.0.type"), "multipart/mixed");
  EXPECT_THAT(lf(get(f, "p.1.text")), HasSubstr(">Here is the report.\n"));
  // After the edited text part, the file comes second (p.2), byte for byte.
  EXPECT_EQ(get(f, "p.2.filename"), "data.bin");
  EXPECT_EQ(get(f, "p.2.sha256"), sha256(scratch_, rep.binary));
  EXPECT_EQ(get(f, "defects"), "");
  int after = -2;
  mb_->settings([&](UserRecord& u) { after = u.v_inline; });
  EXPECT_EQ(after, v_inline) << "the view option is never saved off";
}

// Several messages fetched from the server, forwarded from the list page's
// selection and then deleted: through the trash, and on the server.
TEST_F(ReplyRequest, ForwardSeveralFromTheSelectionAndDeleteThem) {
  dovecot_->put_message("alice", "From: a@example.org\r\nSubject: one\r\nMessage-ID: <s1@x>\r\n\r\nfirst\r\n");
  dovecot_->put_message("alice", "From: b@example.org\r\nSubject: two\r\nMessage-ID: <s2@x>\r\n\r\nsecond\r\n");
  dovecot_->put_message("alice", "From: c@example.org\r\nSubject: three\r\nMessage-ID: <s3@x>\r\n\r\nthird\r\n");
  mb_->settings([](UserRecord& u) { u.pop[0].xpop_del = 0; });  // the server keeps its copies
  // list_new fetches the three server messages into folder 0.
  ASSERT_EQ(site_.get("cmd=list_new&utoken=" + mb_->token()).exit_code, 0);
  const std::vector<int> in = ids(0);
  ASSERT_EQ(in.size(), 3U) << site_.log();
  ASSERT_EQ(dovecot_->message_count("alice"), 3);
  // Selection checkboxes are named sel_<id>; the first and third messages are picked.
  const std::string picked = "sel_" + std::to_string(in[0]);
  const std::string picked2 = "sel_" + std::to_string(in[2]);

  // Posting the list page's selection with forward=1 returns the forward page for both messages.
  const CgiResult chosen = post({{"fld", "0"}, {picked, "on"}, {picked2, "on"}, {"forward", "1"}});
  const std::string p = chosen.body();
  EXPECT_THAT(p, HasSubstr("Forward 2 messages")) << chosen.out;
  EXPECT_EQ(value_of(p, "subject"), "(Fwd: From message)");
  // action_senddel asks that the forwarded messages be deleted after sending.
  const CgiResult r = post({{"cmd", "doforward"},
                            {"fld", value_of(p, "fld")},
                            {"fwd_list", value_of(p, "fwd_list")},
                            {"must_lock", "1"},
                            {"to", "bob@example.org"},
                            {"subject", value_of(p, "subject")},
                            {"action_senddel", "1"}});
  ASSERT_THAT(r.body(), HasSubstr("Message sent")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(2);
  ASSERT_EQ(msgs.size(), 2U);
  std::vector<std::string> subjects;
  subjects.reserve(msgs.size());
  for (const Smtp::Message& m : msgs) subjects.push_back(get(parse_mail(scratch_, m.eml), "h.subject.0"));
  // Each selected message is forwarded on its own; the subjects are sorted because arrival order
  // is not part of the check.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Fwd: one", "Fwd: three"}));
  // Only the unpicked middle message is left; the other two sit in the trash folder, and the
  // server keeps one copy.
  EXPECT_EQ(ids(0), std::vector<int>{in[1]});
  int trash = -1;
  mb_->settings([&](UserRecord& u) { trash = u.xwaste; });
  ASSERT_GT(trash, 0);
  EXPECT_EQ(ids(trash).size(), 2U);
  EXPECT_EQ(dovecot_->message_count("alice"), 1) << "deleted on the server too";
}

TEST_F(ReplyRequest, RefusalsForwardNothing) {
  const int id = mb_->add(crlf("From: a@example.org\nSubject: s\n\nx\n"));
  struct Case {
    const char* name;
    Form form;
    const char* says;
  };
  const std::string list = std::to_string(id) + ",";
  // Each case breaks one rule: a "to" that is not an address, a list with no numeric id, a missing
  // message, a CRLF smuggled into "to", an unknown folder, or a sender address that is not the
  // user's.
  const Case cases[] = {
      {"no recipient", {{"fwd_list", list}, {"to", "to"}}, "To: must be specified"},
      {"nothing listed", {{"fwd_list", "x,"}, {"to", "bob@example.org"}}, "No items selected"},
      {"a message that is not there", {{"fwd_list", "999,"}, {"to", "bob@example.org"}}, "Forwarding failed"},
      {"a line break", {{"fwd_list", list}, {"to", "bob@example.org\r\nRCPT TO:<x@evil.example>"}}, "line break"},
      {"a folder that is not there", {{"fwd_list", list}, {"to", "bob@example.org"}, {"fld", "77"}}, "Invalid folder"},
      {"someone else's sender address",
       {{"fwd_list", list}, {"to", "bob@example.org"}, {"reply", "ceo@example.com"}},
       "your own address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Form f = {{"cmd", "doforward"}};
    bool fld = false;
    // fld is set to "0" only when the case gives none, so the unknown-folder case posts 77 alone.
    for (const auto& kv : c.form) fld = fld || kv.first == "fld";
    if (!fld) f.emplace_back("fld", "0");
    f.insert(f.end(), c.form.begin(), c.form.end());
    const CgiResult r = post(f);
    EXPECT_THAT(r.body(), HasSubstr(c.says)) << r.out;
  }
  // A stub whose body cannot be fetched is never forwarded in its place,
  // nor deleted.
  const int stub = mb_->add(crlf("From: a@example.org\nSubject: big\nOndral_flags: rbody,\n\nLeft on the server.\n"), 0,
                            "rbody,");
  const CgiResult no_body = post({{"cmd", "doforward"},
                                  {"fld", "0"},
                                  {"must_lock", "1"},
                                  {"fwd_list", std::to_string(stub) + ","},
                                  {"to", "bob@example.org"},
                                  {"action_senddel", "1"}});
  EXPECT_THAT(no_body.body(), HasSubstr("pop read of remote msg failed")) << no_body.out;
  EXPECT_THAT(no_body.body(), HasSubstr("Forwarding failed"));
  // Neither message was deleted despite action_senddel, and their order is unchanged.
  EXPECT_EQ(ids(0), (std::vector<int>{id, stub}));

  const Smtp* refusing = Smtp::instance({.refuse_data_end = true});
  // From here on, sending goes to the refusing server.
  ini("smtp_port " + std::to_string(refusing->port()) + "\ntls_ca_file " + refusing->ca_file() + "\n");
  const CgiResult refused = post({{"cmd", "doforward"}, {"fld", "0"}, {"fwd_list", list}, {"to", "bob@example.org"}});
  EXPECT_THAT(refused.body(), HasSubstr("refused the message")) << refused.out;
  EXPECT_THAT(refused.body(), HasSubstr("Forwarding failed"));
  // A refused forward does not flag the message as forwarded.
  EXPECT_THAT(flags(0, id), Not(HasSubstr("forwarded,")));
  // Nothing in this test reached the fixture's accepting server.
  EXPECT_EQ(smtp_->wait_messages(0).size(), 0U);
}

// The forward that filtering rules and parent accounts call: in the middle
// of a POP3 session (which it sets aside and gives back), and to a parent
// with nwflags (the Received lines go).
TEST_F(ReplyRequest, ForwardMsgToAParentDuringAPopSession) {
  dovecot_->put_message("alice", "From: a@example.org\r\nSubject: waiting\r\n\r\nbody\r\n");
  // Request state is built directly from the site's config, without running a request.
  start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
  remote_addr = "127.0.0.1";
  user_set_current(mb_->identity());
  // user_getinfo and pop_open each return 1 on success; pop_open(0) opens the first POP account
  // while the server holds one message.
  ASSERT_EQ(user_getinfo(false, false), 1);
  ASSERT_EQ(pop_open(0), 1) << read_file(site_.dir().file("test.log"));
  get_line_reset();
  // Two Received lines, the second folded, which the forward to a parent with nwflags set must
  // drop.
  msg_add(
      crlf("Received: from mx.example by in.example\n"
           "Received: from out.example\n"
           "\tby mx.example\n"
           "From: stranger@example.net\n"
           "Subject: for the parent\n"
           "\n"
           "hello\n"));
  ForwardArgs a;
  a.to = "parent@example.org";
  a.sender = "alice@example.org";
  a.resent_from = "alice";
  a.nwflags = "1";
  ASSERT_EQ(forward_msg(a), 1) << read_file(site_.dir().file("test.log"));
  // The POP3 session goes on where it was.
  ASSERT_GE(net_state().sk, 0);
  ASSERT_GE(tcp_send_text(net_state().sk, "stat\r\n"), 0);
  EXPECT_EQ(readok(), 1) << net_state().reason;
  EXPECT_THAT(net_state().reason, HasSubstr("+OK 1 "));
  pop_close();

  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  EXPECT_EQ(msgs[0].rcpt_tos, std::vector<std::string>{"parent@example.org"});
  const Parsed f = parse_mail(scratch_, msgs[0].eml);
  // No Received header reaches the parent. X-Child-To and Resent-From carry "alice", and the body
  // is unchanged.
  EXPECT_EQ(f.count("h.received.0"), 0U);
  EXPECT_EQ(get(f, "h.x-child-to.0"), "alice");
  EXPECT_EQ(get(f, "h.nwflags.0"), "1");
  EXPECT_EQ(get(f, "h.resent-from.0"), "alice");
  EXPECT_EQ(get(f, "h.subject.0"), "for the parent");
  EXPECT_EQ(lf(get(f, "p.0.text")), "hello\n");
}

}  // namespace
}  // namespace ondral::test

// search_text_test.cpp - the indexed text of messages and the query language
#include "search/search_text.h"

#include <gtest/gtest.h>

#include <string>

#include "search/search.h"

namespace ondral {
namespace {

TEST(SearchParse, Table) {
  struct Case {
    const char* in;
    const char* match;
    const char* folder;
  };
  // Each case gives the input, then the expected match and folder.
  const Case cases[] = {
      {"report", "\"report\"", ""},
      {"  two   words ", "\"two\" \"words\"", ""},
      {"\"annual report\"", "\"annual report\"", ""},
      {"from:ann", "sender : \"ann\"", ""},
      {"FROM:ann to:bob subject:\"big deal\"", "sender : \"ann\" recipients : \"bob\" subject : \"big deal\"", ""},
      {"folder:Work budget", "\"budget\"", "Work"},
      {"repo*", "\"repo\" *", ""},
      {"*", "\"*\"", ""},
      {"say\"hi\"", "\"say\"\"hi\"\"\"", ""},  // a quote inside a word stays a character
      {"\"unclosed", "\"unclosed\"", ""},
      {"http://x.example/a", "\"http://x.example/a\"", ""},  // unknown field: a word
      {"from: ann", "\"from:\" \"ann\"", ""},                // nothing after the colon
      {"AND OR NOT NEAR", "\"AND\" \"OR\" \"NOT\" \"NEAR\"", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const SearchQuery q = search_parse(c.in);
    EXPECT_EQ(q.match, c.match);
    EXPECT_EQ(q.folder, c.folder);
    // No case in the table has a date, so none may set an error.
    EXPECT_EQ(q.error, "");
  }
}

TEST(SearchParse, Dates) {
  struct Case {
    const char* in;
    bool ok;
    std::time_t when;
  };
  // 2024-01-01 is 1704067200. March 31 adds 90 days (7776000 s), March 1 adds 60, and Feb 29 adds
  // 59, since 2024 is a leap year.
  const Case cases[] = {
      {"2024-03-31", true, 1711843200}, {"2024-03", true, 1709251200}, {"2024", true, 1704067200},
      {"2024/02/29", true, 1709164800}, {"2023-02-29", false, 0},  // not a leap year
      {"2024-13-01", false, 0},         {"2024-00", false, 0},         {"1969-12-31", false, 0},
      {"2024-03-31x", false, 0},        {"-2024", false, 0},           {"", false, 0},
      {"20240331", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::time_t t = 0;
    EXPECT_EQ(search_date(c.in, t), c.ok);
    if (c.ok) EXPECT_EQ(t, c.when);
  }
  const SearchQuery q = search_parse("after:2024-01 before:2024-02 x");
  EXPECT_EQ(q.after, 1704067200);
  // before:2024-02 is 31 days after January 1: 1704067200 + 2678400.
  EXPECT_EQ(q.before, 1706745600);
  EXPECT_EQ(q.match, "\"x\"");
  // The word "x" is parsed before the bad date, yet the error leaves the match empty.
  const SearchQuery bad = search_parse("x before:yesterday");
  EXPECT_NE(bad.error, "");
  EXPECT_EQ(bad.match, "");
}

TEST(SearchClean, ControlsBlanksAndBadBytes) {
  // Leading and trailing blanks are dropped, and CR LF, tab and the control bytes between letters
  // each collapse into one blank.
  EXPECT_EQ(search_clean("  a\r\n\tb\x01\x02 c  ", 100), "a b c");
  // 0xE9 alone is not UTF-8 and becomes U+FFFD.
  EXPECT_EQ(search_clean("caf\xe9", 100), "caf\xEF\xBF\xBD");
  EXPECT_EQ(search_clean("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9");                           // never cut inside a character
  EXPECT_EQ(search_clean("\xed\xa0\x80", 10), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(SearchDoc, Parts) {
  // The HTML part is quoted-printable Latin-1, the attachment's name uses an RFC 2231 value on a
  // continuation line, and a message/rfc822 part is nested inside.
  const SearchDoc d = search_doc_of(
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nFrom: Ann <ann@example.org>\r\nTo: b@example.org\r\n"
      "Cc: c@example.org\r\nDate: Tue, 10 Jan 2023 09:00:00 +0000\r\n"
      "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\npreamble\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
      "--i\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p>K=F6ln</p><style>p{}</style><script>evil()</script>\r\n--i--\r\n--o\r\n"
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
      " filename*=UTF-8''r%C3%A9sum%C3%A9.txt\r\n\r\nAAAA\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
      "Subject: inner\r\n\r\ninner body\r\n--o--\r\nepilogue\r\n");
  // Only the outer Subject is used; the inner message's "inner" reaches only the body.
  EXPECT_EQ(d.subject, "Grüße");
  EXPECT_EQ(d.sender, "Ann <ann@example.org>");
  EXPECT_EQ(d.recipients, "b@example.org c@example.org");
  EXPECT_EQ(d.date, "Tue, 10 Jan 2023 09:00:00 +0000");
  // Preamble, epilogue, style, script and the octet-stream body "AAAA" are absent. The parts
  // appear in tree order, each joined with one blank.
  EXPECT_EQ(d.body, "plain words Köln inner body");
  EXPECT_EQ(d.names, "résumé.txt");
  EXPECT_FALSE(d.stub);
}

TEST(SearchDoc, GarbageNeverBreaks) {
  // Deep nesting, a boundary that never comes, an empty text, a header only.
  std::string deep;
  // A hundred nested multiparts, each left open, reach far past kSearchDepthMax, so the bottom
  // text is never read.
  for (int i = 0; i < 100; ++i)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
            "\r\n";
  deep += "text at the bottom\r\n";
  // An empty text, a header with no line end, an empty boundary and base64 that starts with
  // padding each still yield a document.
  for (const std::string& m : {deep, std::string(), std::string("Subject: x"),
                               std::string("Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\nx\r\n"),
                               std::string("Content-Transfer-Encoding: base64\r\n\r\n====!!!!\r\n")}) {
    const SearchDoc d = search_doc_of(m);
    EXPECT_LE(d.body.size(), kSearchBodyMax);
  }
  EXPECT_EQ(search_doc_of("Subject: x").subject, "x");
}

TEST(SearchMarked, EscapesAndBalancesMarks) {
  // The expectations: \x01 and \x02 become mark tags around HTML-escaped text, an open mark is
  // closed at the end, a stray close is dropped, and true removes the marks.
  EXPECT_EQ(search_marked("a \x01<b>\x02 c", false), "a <mark>&lt;b&gt;</mark> c");
  EXPECT_EQ(search_marked("a \x01open", false), "a <mark>open</mark>");
  EXPECT_EQ(search_marked("\x02x\x02", false), "x");
  EXPECT_EQ(search_marked("a \x01m\x02", true), "a m");
}

}  // namespace
}  // namespace ondral

// mime_test.cpp - the message buffer, part numbering and the decoders
#include "mime/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ini.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "templates/tpl.h"
#include "request/vars.h"

namespace ondral {
namespace {
using namespace std::string_literals;

class MimeTest : public ::testing::Test {
 protected:
  // The MIME buffer, the settings, the form, the templates and the gwml flag are process-wide, so
  // each test starts from a clean state.
  void SetUp() override {
    mime_reset();
    ini_reset();
    form_reset();
    tpl_reset();
    gwml = false;
  }
  // TearDown clears the same state again, so a failed test leaves nothing behind for the next one.
  void TearDown() override {
    mime_reset();
    ini_reset();
    form_reset();
    gwml = false;
  }
  // load - puts a message into the buffer with LF turned into CR LF.
  static void load(std::string_view text) {
    // Every LF is turned into CR LF, including one already preceded by CR, which would become CR
    // CR LF. The texts passed in therefore use LF alone. load does not reset the MIME state; SetUp
    // or the caller does that.
    get_line_reset();
    std::string s;
    for (char c : text) {
      if (c == '\n') s += "\r\n";
      else s += c;
    }
    msg_add(s);
  }
  // Drains the display reader until get_line reports the end.
  static std::vector<std::string> display_lines() {
    std::vector<std::string> out;
    while (auto l = get_line()) out.emplace_back(*l);
    return out;
  }
  // Drains the part reader, which the caller must have rewound with part_rewind.
  static std::vector<std::string> part_lines() {
    std::vector<std::string> out;
    while (auto l = part_line()) out.emplace_back(*l);
    return out;
  }
};

// --- readers -------------------------------------------------------------

TEST_F(MimeTest, BothReadersYieldTheSameLinesOfACrLfMessage) {
  // The s suffix keeps the embedded NUL in the literal. The final empty entry is the line after
  // the last CR LF.
  load("Subject: x\n\nbody 1\n\nbody\0 3\n"s);
  std::vector<std::string> want = {"Subject: x", "", "body 1", "", std::string("body\0 3", 7), ""};
  EXPECT_EQ(display_lines(), want);
  part_rewind();
  EXPECT_EQ(part_lines(), want);
  // get_line_rewind does not clear the end flag, so a second read still gives nothing until
  // get_line_reset.
  EXPECT_FALSE(get_line());  // the end flag holds until get_line_reset
  get_line_rewind();
  EXPECT_FALSE(get_line());
}

TEST_F(MimeTest, LongLinesAreCutAndTheirRestSkipped) {
  // A 3000-byte line is cut to kLineMax by the display reader and to kPartLineMax by the part
  // reader. The rest of it is skipped in both cases, so "next" still comes out whole.
  load(std::string(3000, 'a') + "\nnext\n");
  auto d = display_lines();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0].size(), kLineMax);
  EXPECT_EQ(d[1], "next");
  part_rewind();
  auto p = part_lines();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0].size(), kPartLineMax);
  EXPECT_EQ(p[1], "next");
}

TEST_F(MimeTest, LineEndsDifferBetweenTheReaders) {
  struct Case {
    const char* why;
    std::string buf;
    std::vector<std::string> display, part;
  };
  // In the second case the display reader ends the line at the lone CR and also swallows the 'x'
  // after it, while the part reader only breaks at CR LF. An empty buffer still gives one empty
  // line from each reader.
  const Case cases[] = {
      {"lone LF ends a display line only", "a\nb\r\n", {"a", "b", ""}, {"a\nb", ""}},
      {"the byte after CR is skipped by the display reader", "ab\rxc\r\n", {"ab", "c", ""},
       {"ab", "xc", ""}},
      {"CR as the last byte", "ab\r", {"ab", ""}, {"ab", ""}},
      {"no terminator at all", "tail", {"tail"}, {"tail"}},
      {"empty buffer", "", {""}, {""}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}, {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    get_line_reset();
    msg_add(c.buf);
    EXPECT_EQ(display_lines(), c.display);
    part_rewind();
    EXPECT_EQ(part_lines(), c.part);
  }
}

TEST_F(MimeTest, NoBufferGivesNoLines) {
  get_line_reset();
  EXPECT_FALSE(get_line());
  EXPECT_FALSE(part_line());
  std::string name;
  EXPECT_EQ(part_next(name, 0), -1);
  EXPECT_EQ(part_find("x"), -1);
}

// Every limit from 0 to 7 still gives exactly three lines. Only the length of the middle line
// changes, and for limits above 5 substr takes all of "defgh".
TEST_F(MimeTest, MimeLineCutsAtAnyLimitAndNeverReadsPastTheBuffer) {
  const std::string buf = "abc\r\ndefgh\nij";
  for (std::size_t limit = 0; limit < 8; ++limit) {
    SCOPED_TRACE(limit);
    LineCursor cur;
    std::vector<std::string> got;
    while (auto l = mime_line(std::string_view(buf).substr(0, buf.size()), cur, LineEnd::kCrOrLf, limit))
      got.emplace_back(*l);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], std::string("defgh").substr(0, limit));
  }
}

// --- boundaries ----------------------------------------------------------

TEST_F(MimeTest, BoundaryAddReadsTheThreeSpellings) {
  struct Case {
    const char* why;
    const char* line;
    const char* want;  // "" when nothing is registered
  };
  // The registered delimiter is "--" plus the parameter value. Only the exact spellings boundary,
  // Boundary and BOUNDARY are read, and an empty value registers nothing.
  const Case cases[] = {
      {"quoted", "Content-Type: multipart/mixed; boundary=\"abc\"", "--abc"},
      {"quoted with blanks", " boundary=\"a b;c\"; x=1", "--a b;c"},
      {"unquoted cut at ';'", "multipart/mixed; boundary=abc;charset=x", "--abc"},
      {"unquoted cut at blank", "\tboundary=abc def", "--abc"},
      {"capitalised", "Boundary=XY", "--XY"},
      {"upper case", "BOUNDARY=XY", "--XY"},
      {"other case is not read", "BoUnDaRy=XY", ""},
      {"no boundary", "Content-Type: text/plain", ""},
      {"quote with no end", "boundary=\"abc", "--abc"},
      {"a later quote belongs to another parameter", "boundary=abc; name=\"n\"", "--abc"},
      {"empty quoted parameter after it", "boundary=1; comment=\"\"", "--1"},
      {"empty value is not a boundary", "boundary=\"\"", ""},
      {"empty unquoted value", "boundary=;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    boundary_clear();
    boundary_add(c.line);
    if (*c.want == '\0') {
      // get_boundary(0) is "" when the table is empty.
      EXPECT_EQ(get_boundary(0), "");
    } else {
      EXPECT_EQ(get_boundary(0), c.want);
    }
  }
}

TEST_F(MimeTest, BoundaryLimits) {
  // A 600-byte value is cut so the delimiter holds kBoundLenMax bytes of value plus its two
  // leading dashes.
  boundary_add("boundary=\"" + std::string(600, 'b') + "\"");
  EXPECT_EQ(get_boundary(0).size(), kBoundLenMax + 2);
  boundary_clear();
  // kBoundMax + 5 distinct values are each registered twice. The table keeps only the first
  // kBoundMax distinct ones and drops the rest, and a repeat never takes a second slot.
  for (std::size_t i = 0; i < kBoundMax + 5; ++i) {
    boundary_add("boundary=b" + std::to_string(i));
    boundary_add("boundary=b" + std::to_string(i));  // a repeat is kept once
  }
  EXPECT_EQ(boundary_table().bound.size(), kBoundMax);
  EXPECT_EQ(get_boundary(static_cast<int>(kBoundMax) - 1), "--b199");
  EXPECT_EQ(get_boundary(static_cast<int>(kBoundMax)), "");
  // A negative index or one past the table gives "" rather than an error.
  EXPECT_EQ(get_boundary(-1), "");
}

TEST_F(MimeTest, BoundaryCheck) {
  boundary_add("boundary=\"abc\"");
  boundary_add("boundary=ab");
  struct Case {
    const char* line;
    int match;
    bool end;
  };
  // Matching is by prefix at the start of the line, so "--abcd" and "--abc  " count as a
  // delimiter. "--ab--" matches through the entry "ab". endbound reports whether the last checked
  // line was the closing form, with "--" right after the delimiter; a single trailing '-' does not
  // close.
  const Case cases[] = {
      {"--abc", 1, false},   {"--abc--", 1, true},  {"--abc  ", 1, false}, {"--abcd", 1, false},
      {"--ab--", 1, true},   {"--abc--x", 1, true},   {"--a", 0, false},     {"-abc", 0, false},    {"", 0, false},
      {"x--abc", 0, false},  {"--abc-", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(boundary_check(c.line), c.match);
    EXPECT_EQ(endbound(), c.end);
  }
}

// --- headers -------------------------------------------------------------

TEST_F(MimeTest, HeadGetAndContinuations) {
  std::string subj, from;
  // The header name is matched regardless of case, and the line becomes head_cat's target.
  EXPECT_EQ(head_get("subject:", subj, "SUBJECT: Hello"), 1);
  EXPECT_EQ(subj, "Hello");
  // head_cat appends a continuation line to the value last matched, here the subject.
  EXPECT_EQ(head_cat("\tworld"), 1);
  EXPECT_EQ(subj, "Hello\tworld");
  EXPECT_EQ(head_get("subject:", from, "Subject:"), 1);
  EXPECT_EQ(from, "");
  EXPECT_EQ(head_get("subject:", from, "Subject:X"), 1);
  // The byte after the colon is dropped even when it is not a blank.
  EXPECT_EQ(from, "") << "the byte after the colon is skipped whatever it is";
  EXPECT_EQ(head_get("subject:", from, "Subjec"), 0);
  EXPECT_EQ(head_get("subject:", from, "Subject-x: y"), 0);
  // no_last forgets the target, and head_cat then returns 0 and changes nothing.
  no_last();
  EXPECT_EQ(head_cat(" more"), 0);
  std::string big;
  ASSERT_EQ(head_get("to:", big, "To: " + std::string(700, 'x')), 1);
  // The value is cut to kHeadMax, and a later continuation does not push it past that length.
  EXPECT_EQ(big.size(), kHeadMax);
  head_cat(" y");
  EXPECT_EQ(big.size(), kHeadMax);
  no_last();
}

TEST_F(MimeTest, HeadGetvAndCatv) {
  std::optional<std::string> v;
  // An empty value leaves the optional empty and returns 0.
  EXPECT_EQ(head_getv("from:", v, "From: "), 0);
  EXPECT_FALSE(v);
  EXPECT_EQ(head_getv("from:", v, "From: a@b"), 1);
  EXPECT_EQ(v, "a@b");
  EXPECT_EQ(head_catv(v, " c"), 1);
  EXPECT_EQ(v, "a@b c");
  // head_catv appends only when the result fits in 511 bytes. "a@b c" is 5 bytes, so 507 more
  // makes 512 and is refused, while 506 makes exactly 511 and is kept.
  EXPECT_EQ(head_catv(v, std::string(507, 'x')), 0);
  EXPECT_EQ(v, "a@b c");
  EXPECT_EQ(head_catv(v, std::string(506, 'x')), 1);
  EXPECT_EQ(v->size(), 511u);
  std::optional<std::string> none;
  // On an empty optional head_catv sets the value instead of appending.
  EXPECT_EQ(head_catv(none, "z"), 1);
  EXPECT_EQ(none, "z");
}

// --- part numbering ------------------------------------------------------

const char* const kNested =
    "From: a@b\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "preamble\n"
    "--outer\n"
    "Content-Type: text/plain\n"
    "\n"
    "hello\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=inner\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=E9 soft=\n"
    "end\n"
    "--inner\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>hi</p>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: image/gif; name=\"dir/pic.gif\"\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-ID: <pic@x>\n"
    "\n"
    "R0lG\n"
    "ODlh\n"
    "--outer--\n"
    "epilogue\n";

// Parts are numbered depth-first over all nesting levels: 1 is the first text, 2 the inner
// multipart (whose own bytes are empty), 3 and 4 its children, and 5 the image. Numbers 0 and 99
// both give the whole message with the top-level type. In part 3 the soft break joins "caf\xE9
// soft" with "end".
TEST_F(MimeTest, PartsAreNumberedOverAllNestingLevels) {
  load(kNested);
  struct Want {
    int n;
    const char* type;
    const char* bytes;
  };
  const Want wants[] = {
      {0, "multipart/mixed; boundary=\"outer\"", "preamble\n"},
      {99, "multipart/mixed; boundary=\"outer\"", "preamble\n"},
      {1, "text/plain", "hello\n"},
      {2, "multipart/alternative; boundary=inner", ""},
      {3, "text/plain", "caf\xE9 softend\n"},
      {4, "text/html", "<p>hi</p>\n"},
      {5, "image/gif; name=\"dir/pic.gif\"", "GIF89a"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.n);
    PartData d = part_decode(msg_view(), boundary_table(), w.n);
    EXPECT_TRUE(d.found);
    EXPECT_EQ(d.type, w.type);
    EXPECT_EQ(d.bytes, w.bytes);
  }
  EXPECT_FALSE(part_decode(msg_view(), boundary_table(), 6).found);
  EXPECT_FALSE(part_decode(msg_view(), boundary_table(), 100).found);
  // part_find matches the Content-ID with or without its angle brackets and returns -1 when none
  // matches.
  EXPECT_EQ(part_find("<pic@x>"), 5);
  EXPECT_EQ(part_find("pic@x"), 5);
  EXPECT_EQ(part_find("<other@x>"), -1);
}

TEST_F(MimeTest, PartNextListsNamedPartsAndAttachedMessages) {
  // Only named parts and attached messages are listed. The unnamed text part 1 is not, and the
  // attached message is labelled "message 1". Names inside that message and the top-level name are
  // not listed. The folded name on a continuation line is read, and its Windows path is dropped.
  load(
      "Content-Type: multipart/mixed; boundary=b; name=top.txt\n"
      "\n"
      "--b\n"
      "Content-Type: text/plain\n"
      "\n"
      "x\n"
      "--b\n"
      "Content-Type: message/rfc822\n"
      "\n"
      "Subject: inner\n"
      "Content-Type: text/plain; name=notlisted.txt\n"
      "\n"
      "inner body\n"
      "--b\n"
      "Content-Type: application/pdf;\n"
      "\tname=\"C:\\docs\\a b.pdf\"\n"
      "\n"
      "--b\n"
      "Content-Disposition: attachment; filename=plain.txt; size=3\n"
      "\n"
      "--b--\n");
  // The second round checks that part_rewind lets the same request walk the list again with the
  // same result.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // a second walk in the same request lists the same parts
    part_rewind();
    std::string name;
    std::vector<std::pair<int, std::string>> got;
    for (int n = 0; (n = part_next(name, n)) > 0;) got.emplace_back(n, name);
    std::vector<std::pair<int, std::string>> want = {
        {2, "message 1"}, {3, "a b.pdf"}, {4, "plain.txt"}};
    EXPECT_EQ(got, want);
  }
}

TEST_F(MimeTest, PartNumbersStopBelowTheUuencodedRange) {
  std::string m = "Content-Type: multipart/mixed; boundary=z\n\n";
  // 120 named parts are more than kPartMax.
  for (int i = 1; i <= 120; ++i) m += "--z\nContent-Type: text/plain; name=f" + std::to_string(i) + "\n\nx\n";
  m += "--z--\n";
  load(m);
  part_rewind();
  std::string name;
  int n = 0, last = 0;
  while ((n = part_next(name, n)) > 0) last = n;
  // Numbering stops at kPartMax, and the final call that returns 0 leaves name empty.
  EXPECT_EQ(last, kPartMax);
  EXPECT_EQ(name, "");
}

TEST_F(MimeTest, UuencodedFilesAreNumberedFrom100) {
  // Uuencoded files in a plain body are numbered from 100 in the order they appear. The .jpg name
  // gives "image/JPEG", and the other extension gives application/octet-stream.
  load(
      "Subject: uu\n"
      "\n"
      "text before\n"
      "begin 644 a.jpg\n"
      "#0V%T\n"
      "`\n"
      "end\n"
      "between\n"
      "begin 600 b.txt\n"
      "#9&]G\n"
      "`\n"
      "end\n");
  PartData a = part_decode(msg_view(), boundary_table(), 100);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.type, "image/JPEG");
  EXPECT_EQ(a.bytes, "Cat");
  PartData b = part_decode(msg_view(), boundary_table(), 101);
  EXPECT_EQ(b.type, "application/octet-stream");
  EXPECT_EQ(b.bytes, "dog");
  EXPECT_FALSE(part_decode(msg_view(), boundary_table(), 102).found);
  // Number 99 is the whole message, typed "text/unknown" because it has no Content-Type.
  PartData body = part_decode(msg_view(), boundary_table(), 99);
  EXPECT_EQ(body.type, "text/unknown");
  EXPECT_EQ(body.bytes.substr(0, 12), "text before\n");
}

TEST_F(MimeTest, PartDecodeTypesAndCorruptBase64) {
  struct Case {
    const char* why;
    const char* msg;
    int n;
    const char* type;
    const char* bytes;
    int corrupt;
  };
  // corrupt counts the base64 lines that failed. A failed line adds no bytes, while the lines
  // around it still decode. The encoding name is matched regardless of case.
  const Case cases[] = {
      {"no content type", "Subject: s\n\nbody\n", 99, "text/unknown", "body\n", 0},
      {"empty content type", "Content-Type:\n\nbody\n", 0, "text/plain", "body\n", 0},
      {"upper-case encoding at the top", "Content-Transfer-Encoding: BASE64\n\nQUJD\n", 0,
       "text/unknown", "ABC", 0},
      {"a corrupt line contributes nothing",
       "Content-Type: application/x\nContent-Transfer-Encoding: base64\n\nQUJD\nQU*D\nREVG\n", 0,
       "application/x", "ABCDEF", 1},
      {"two trailing blanks fail the line", "Content-Transfer-Encoding: base64\n\nQUJD  \n", 0,
       "text/unknown", "", 1},
      {"a part without its own type keeps the last type seen",
       "Content-Type: multipart/mixed; boundary=q\n\n--q\n\nplain\n--q--\n", 1,
       "multipart/mixed; boundary=q", "plain\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    mime_reset();
    load(c.msg);
    PartData d = part_decode(msg_view(), boundary_table(), c.n);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.bytes, c.bytes);
    EXPECT_EQ(d.corrupt, c.corrupt);
  }
}

// --- attachment list and names -------------------------------------------

TEST_F(MimeTest, CleanNamesCanNeverBeAPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The name keeps only what follows the last '/', '\\' or ':'. Control bytes, blanks, high bytes,
  // '=' and '?' are removed, so "=?utf-8?Q?a?=" gives "utf-8Qa". A name left empty or made only of
  // dots becomes "attach", and length is capped at kCleanNameMax.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..", "attach"},
      {".", "attach"},
      {"...", "attach"},
      {"a/..", "attach"},
      {"C:\\win\\evil.exe", "evil.exe"},
      {"x:y", "y"},
      {"", "attach"},
      {"\x01\x02\r\n", "attach"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"na me\xE9.txt", "name.txt"},
      {"=?utf-8?Q?a?=", "utf-8Qa"},
      {std::string(300, 'n'), std::string(kCleanNameMax, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = part_clean_name(c.in);
    EXPECT_EQ(got, c.want);
    // These checks run for every case, so each row also shows the result holds no separator or
    // NUL, is not "." or "..", and is no longer than the cap.
    EXPECT_EQ(got.find_first_of(std::string("/\\\0", 3)), std::string::npos);
    EXPECT_NE(got, ".");
    EXPECT_NE(got, "..");
    EXPECT_LE(got.size(), kCleanNameMax);
  }
}

TEST_F(MimeTest, PartListBuildsLinks) {
  load(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain; name=\"=?iso-8859-1?Q?Caf=E9?=<x>.txt\"\n\nx\n"
      "--b\nContent-Type: image/png; name=../../pic.png\n\nx\n"
      "--b--\n");
  // path_script starts every link. The item form value below, with quote and angle brackets, shows
  // that form values are percent-escaped in the link.
  ini_state().path_script = "/cgi/ondral";
  form_put("item", "7\"><b>");
  struct Case {
    const char* why;
    bool no_slash, wml;
    const char* want;
  };
  // Without no_slash_filename the clean name is also added to the script path. The query carries
  // the escaped item, the token ("t k" becomes "t%20k"), the part, the folder number and the clean
  // name again. The link text is the decoded name, HTML-escaped, and entries are joined by " , "
  // with a trailing blank. WML gives only the clean names.
  const Case cases[] = {
      {"default",
       false,
       false,
       "<a href=\"/cgi/ondral/iso-8859-1QCafE9x.txt?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k"
       "&amp;part=1&amp;fld=3&amp;/iso-8859-1QCafE9x.txt\">Caf\xC3\xA9&lt;x&gt;.txt</a> , "
       "<a href=\"/cgi/ondral/pic.png?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k"
       "&amp;part=2&amp;fld=3&amp;/pic.png\">pic.png</a> "},
      {"no_slash_filename",
       true,
       false,
       "<a href=\"/cgi/ondral?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k&amp;part=1&amp;"
       "fld=3&amp;/iso-8859-1QCafE9x.txt\">Caf\xC3\xA9&lt;x&gt;.txt</a> , "
       "<a href=\"/cgi/ondral?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k&amp;part=2&amp;"
       "fld=3&amp;/pic.png\">pic.png</a> "},
      {"wml", false, true, "iso-8859-1QCafE9x.txt , pic.png "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ini_set("no_slash_filename", c.no_slash ? "true" : "false");
    gwml = c.wml;
    EXPECT_EQ(part_list("t k", 3), c.want);
    // part_names gives the clean names whatever the link settings.
    EXPECT_EQ(part_names(), "iso-8859-1QCafE9x.txt pic.png ");
  }
}

// --- decoders ------------------------------------------------------------

TEST_F(MimeTest, Rfc1522) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
    int words;
  };
  // The return value is the number of encoded words decoded. With no page charset the words are
  // converted to UTF-8, and words in an unknown charset, or invalid in their own, keep their raw
  // bytes. A charset of 66 characters is read, while 67 leaves the word as written.
  const Case cases[] = {
      {"Q with '_' and hex, Latin-1 to the page's UTF-8", "=?ISO-8859-1?Q?Caf=E9_au_lait?=", "Caf\xC3\xA9 au lait", 1},
      {"language suffix", "=?ISO-8859-1*fr?Q?=E9?=", "\xC3\xA9", 1},
      {"unknown character set: bytes kept", "=?x-none?Q?=E9?=", "\xE9", 1},
      {"not valid in its set: bytes kept", "=?utf-8?Q?=E9?=", "\xE9", 1},
      {"B", "=?utf-8?B?QUJD?=", "ABC", 1},
      {"lower-case letters", "=?utf-8?b?QUJD?= =?x?q?a=3db?=", "ABC a=b", 2},
      {"unknown letter left as written", "=?utf-8?X?abc?=", "=?utf-8?X?abc?=", 0},
      {"no ?= left as written", "=?utf-8?Q?abc", "=?utf-8?Q?abc", 0},
      {"no '?' after the letter", "=?utf-8?Qabc?=", "=?utf-8?Qabc?=", 0},
      {"no charset end", "=?utf-8", "=?utf-8", 0},
      {"charset of 66", "=?" + std::string(66, 'c') + "?Q?a?=", "a", 1},
      {"charset of 67", "=?" + std::string(67, 'c') + "?Q?a?=", "=?" + std::string(67, 'c') + "?Q?a?=", 0},
      {"blanks between words are kept", "=?a?Q?x?= =?a?Q?y?=", "x y", 2},
      {"bad base64 contributes nothing", "a=?a?B?Q*JD?=b", "ab", 1},
      {"Q escape that is not hex", "=?a?Q?=ZZ=4?=", "=ZZ=4", 1},
      {"text around", "Re: =?a?Q?hi?= there", "Re: hi there", 1},
      {"lone =?", "=?", "=?", 0},
      {"NUL passes", std::string("a\0=?a?Q?=00?=", 13), std::string("a\0\0", 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    EXPECT_EQ(decode_rfc1522(c.in, out, 2000), c.words);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(rfc1522s(c.in), c.want);
  }
  std::string out;
  // The limit counts the terminator, so a limit of 4 keeps 3 bytes and a limit of 0 keeps nothing.
  decode_rfc1522("=?a?Q?abcdef?=xyz", out, 4);
  EXPECT_EQ(out, "abc");
  decode_rfc1522("abc", out, 0);
  EXPECT_EQ(out, "");
  // rfc1522s caps its result at kDecodeMax.
  EXPECT_EQ(rfc1522s(std::string(5000, 'x')).size(), kDecodeMax);
  // On a page in the message's own character set the words follow it.
  page_state().g_charset = "iso-8859-1";
  // With the page in ISO-8859-1, the Latin-1 word stays one byte and the UTF-8 word is converted
  // to that same byte.
  EXPECT_EQ(rfc1522s("=?ISO-8859-1?Q?Caf=E9?= =?utf-8?B?w6k=?="), "Caf\xE9 \xE9");
  page_state().g_charset.clear();
}

TEST_F(MimeTest, Base64Lines) {
  struct Case {
    const char* why;
    std::string in;
    int ret;
    std::string want;
  };
  // Bytes are appended to out and their count returned. A line that fails returns -1 and appends
  // nothing. Padding may appear mid-line, a short final group still decodes, and a single trailing
  // character is ignored.
  const Case cases[] = {
      {"three bytes", "QUJD", 3, "ABC"},
      {"one padded byte", "QQ==", 1, "A"},
      {"two padded bytes", "QUI=", 2, "AB"},
      {"short group", "QUI", 2, "AB"},
      {"one character is nothing", "Q", 0, ""},
      {"empty", "", 0, ""},
      {"padding in the middle", "QQ==QUJD", 4, "AABC"},
      {"a trailing single character is ignored", "QUJDx", 3, "ABC"},
      {"blank fails the line", "QU JD", -1, ""},
      {"CR LF fails the line", "QUJD\r\n", -1, ""},
      {"bad character", "QUJ*", -1, ""},
      {"NUL fails the line", std::string("QU\0D", 4), -1, ""},
      {"8-bit fails the line", "QUJ\xC3", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out = "pre";
    EXPECT_EQ(decode_base64(c.in, out), c.ret);
    EXPECT_EQ(out, "pre" + c.want);
    EXPECT_EQ(decode_base64s(c.in), c.want);
  }
}

// Covers lengths 0 to 60, with byte values made from len * 37 + 200 so high bytes appear. Sixty
// bytes encode to 80 characters.
TEST_F(MimeTest, Base64RoundTripForEveryLength) {
  std::string text;
  for (int len = 0; len <= 60; ++len) {
    SCOPED_TRACE(len);
    std::string enc = sencode_base64(text);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_LE(enc.size(), 80u);
    std::string dec;
    EXPECT_EQ(decode_base64(enc, dec), len);
    EXPECT_EQ(dec, text);
    // Decoding group by group gives the same bytes as the whole line.
    std::string bygroup;
    // Decoding four characters at a time must give the same bytes as decoding the whole line.
    for (std::size_t i = 0; i < enc.size(); i += 4) decode_base64(enc.substr(i, 4), bygroup);
    EXPECT_EQ(bygroup, text);
    text += static_cast<char>(len * 37 + 200);
  }
  EXPECT_EQ(sencode_base64("ABC"), "QUJD");
}

TEST_F(MimeTest, QuotedPrintableLines) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
    bool soft;
  };
  // The return value says whether the line ended in a soft break, and decode_quote_eol then gives
  // "" instead of "\n". A high byte carries the next byte with it unread, so "=3D" after \xA4 is
  // not decoded.
  const Case cases[] = {
      {"soft line break", "abc=", "abc", true},
      {"escape", "a=3Db", "a=b", false},
      {"lower-case hex", "a=3db", "a=b", false},
      {"not hex: shown as written", "a=ZZb", "a=ZZb", false},
      {"one character after '='", "ab=4", "ab=4", false},
      {"high byte takes the next byte with it", "\xA4=3D", "\xA4=3D", false},
      {"high byte at the end", "a\xA4", "a\xA4", false},
      {"'=' CR LF at the end is soft", "ab=\r\n", "ab", true},
      {"'=' LF in the middle joins", "ab=\ncd", "abcd", false},
      {"empty", "", "", false},
      {"NUL byte", std::string("a\0=00", 5), std::string("a\0\0", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    EXPECT_EQ(qp_decode(c.in, out), c.soft);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(decode_quote(c.in), c.want);
    EXPECT_STREQ(decode_quote_eol(), c.soft ? "" : "\n");
  }
  std::string long_line(2500, 'x');
  // A 2500-byte line is cut to kQpInMax bytes by qp_decode and to one fewer by decode_quote.
  EXPECT_EQ(decode_quote(long_line).size(), kQpInMax - 1);
  std::string out;
  qp_decode(long_line, out);
  EXPECT_EQ(out.size(), kQpInMax);
}

TEST_F(MimeTest, Uudecode) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  };
  // The first byte gives the byte count. '#' gives 3, '&' gives 6, so only 3 bytes are decoded and
  // 3 NULs pad the rest. A blank, like '`', gives 0. The 0x01 byte gives 33, consistent with a
  // count taken modulo 64.
  const Case cases[] = {
      {"three bytes", "#0V%T", "Cat"},
      {"count zero", "`", ""},
      {"count zero as blank", " ", ""},
      {"empty line", "", ""},
      {"short line is padded", "&0V%T", std::string("Cat\0\0\0", 6)},
      {"count from a control byte", "\x01", std::string(33, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    EXPECT_EQ(decode_uu(c.in, out), static_cast<int>(c.want.size()));
    EXPECT_EQ(out, c.want);
  }
}

// --- display helpers and dates -------------------------------------------

TEST_F(MimeTest, HTrim) {
  struct Case {
    const char* why;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // Past the limit, limit + 1 characters are kept and "..." added, so 41 characters at a limit of
  // 40 still gain "...". A double-byte pair counts once and an entity is never split. A shift-out
  // or escape run is closed, or kept whole, and is cut only on two-byte characters.
  const Case cases[] = {
      {"45 characters, limit 40", std::string(45, 's'), 40, std::string(41, 's') + "..."},
      {"40 characters, limit 40", std::string(40, 's'), 40, std::string(40, 's')},
      {"41 characters, limit 40", std::string(41, 's'), 40, std::string(41, 's') + "..."},
      {"double-byte pairs count once", "\xB0\xA1\xB0\xA1\xB0\xA1", 1, "\xB0\xA1\xB0\xA1..."},
      {"entity is never split", "ab&amp;cd", 2, "ab&amp;..."},
      {"shift-out run is closed", "a\x0e" "bcdef", 1, "a\x0e" "bcdef\x0f..."},
      {"escape run is kept whole", "a\x1b$Bxxyy\x1b(Bzz", 1, "a\x1b$Bxxyy\x1b(B..."},
      {"escape run cut to whole characters", std::string("\x1b$B") + std::string(600, 'k'), 5,
       std::string("\x1b$B") + std::string(504, 'k') + "\x1b(B..."},
      {"empty", "", 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(h_trim(c.in, c.limit), c.want);
  }
}

TEST_F(MimeTest, DateValues) {
  const char* d = "Tue, 5 Mar 2002 14:07:33 +0100";
  struct Case {
    const char* fmt;
    const char* want;
  };
  // An empty date_format gives month/day/year, the same order as "mdy".
  const Case cases[] = {{"", "3/5/2002"}, {"dmy", "5/3/2002"}, {"ymd", "2002/3/5"}, {"mdy", "3/5/2002"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    ini_set("date_format", c.fmt);
    EXPECT_EQ(h_date_day(d), c.want);
  }
  // The h_date_* variables are set as a side effect of h_date_day.
  EXPECT_EQ(var_find("h_date_d"), "5");
  EXPECT_EQ(var_find("h_date_m"), "mar");
  EXPECT_EQ(var_find("h_date_mn"), "3");
  EXPECT_EQ(var_find("h_date_y"), "2002");
  // The time is given in 12-hour form without a leading zero, and h_date_trim drops the weekday
  // and the time.
  EXPECT_EQ(h_date_time(d), "2:07:33 pm");
  EXPECT_EQ(h_date_t24(d), "14:07:33");
  EXPECT_EQ(h_date_trim(d), "5 Mar 2002");
  EXPECT_EQ(h_date_trim("12 Mar 2002"), "12 Mar 2002");
}

TEST_F(MimeTest, DateEdgeCases) {
  struct Case {
    const char* why;
    const char* in;
    const char* day;     // h_date_parts with the default order
    const char* time12;  // h_date_time
  };
  // Years in the 1900s lose their century in the day form. Noon is pm and a midnight hour is "0".
  // An unknown month gives 0, and "7/11" reads as day 7 of month 11. A value with no recognisable
  // date is returned unchanged.
  const Case cases[] = {
      {"1999 becomes 99", "Fri, 31 Dec 1999 00:15:00 GMT", "12/31/99", "0:15:00 am"},
      {"noon is pm", "1 Jan 2003 12:00:00", "1/1/2003", "12:00:00 pm"},
      {"unknown month", "Mon, 7 Foo 2004 23:59", "0/7/2004", "11:59 pm"},
      {"day/month form", "Date 7/11 2004 10:00", "11/7/2004", "10:00 am"},
      {"no blank after the month", "5 Mar", "5 Mar", ""},
      {"nothing", "", "", ""},
      {"time at the start", "09:30:00", "09:30:00", "9:30:00 am"},
      {"colon at the end", "x:", "x:", "0: am"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(h_date_parts(c.in, "").result, c.day);
    EXPECT_EQ(h_date_time(c.in), c.time12);
  }
  // Months are matched case-insensitively on their first letters. Two letters are not enough.
  EXPECT_EQ(xmonth_find("MARCH"), 3);
  EXPECT_EQ(xmonth_find("ma"), 0);
}

TEST_F(MimeTest, ParsedateOrdersMessages) {
  // All cases are differences from this UTC time, so a correct zone shift gives 0. A plus sign
  // replaced by a blank still counts as east, and military letter A is one hour east. "02" means
  // 2002. A four-digit time has no seconds, hence -33. An out-of-range or unknown zone counts as
  // zero.
  const std::time_t base = parsedate("Tue, 5 Mar 2002 14:07:33 +0000");
  ASSERT_NE(base, 0);
  struct Case {
    const char* why;
    const char* in;
    long diff;  // seconds after base
  };
  const Case cases[] = {
      {"east of Greenwich", "Tue, 5 Mar 2002 15:07:33 +0100", 0},
      {"west of Greenwich", "5 Mar 2002 09:07:33 -0500", 0},
      {"zone name", "5 Mar 2002 09:07:33 EST", 0},
      {"plus turned into a blank", "5 Mar 2002 15:07:33 0100", 0},
      {"numeric zone and comment", "5 Mar 2002 15:07:33 +0100 (CET)", 0},
      {"military letter", "5 Mar 2002 15:07:33 A", 0},
      {"two-digit year", "5 Mar 02 14:07:34 GMT", 1},
      {"hour and minutes in four digits", "5 mar 2002 1407 gmt", -33},
      {"absurd zone counts as zero", "5 Mar 2002 14:07:33 +9999", 0},
      {"unknown zone", "5 Mar 2002 14:07:33 XYZ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parsedate(c.in) - base, c.diff);
  }
  // Each of these gives 0, the value parsedate uses for a date it cannot read.
  const char* unreadable[] = {
      "",                          // nothing
      "Tue, 0 Mar 2002 14:07:33",  // day 0
      "Tue, 5 Foo 2002 14:07:33",  // no month
      "5 Mar 2002",                // no time
      "5 Mar 2002 14073",          // five-character time
      "5 Mar 1900 14:07",          // year 1900
      "Tue,",                      // weekday only
  };
  for (const char* u : unreadable) {
    SCOPED_TRACE(u);
    EXPECT_EQ(parsedate(u), 0);
  }
  EXPECT_LT(parsedate("1 Jan 1999 00:00 GMT"), parsedate("1 Jan 2001 00:00 GMT"));
  // Huge numbers must not wrap to a negative time.
  EXPECT_EQ(parsedate("99999999999999999999 Mar 99999999999999 99999:99999:99999 +0100") >= 0, true);
}

TEST_F(MimeTest, Zones) {
  // The result is the seconds to add to reach UTC, the opposite sign to the usual offset: EDT
  // gives +4 hours and CET gives -1 hour. Among the military letters, z is 0, y is +12 hours, m is
  // -12 hours, and j is not a zone.
  EXPECT_EQ(tzone_find("EDT"), 4 * 3600);
  EXPECT_EQ(tzone_find("cet"), -3600);
  EXPECT_EQ(tzone_find("z"), 0);
  EXPECT_EQ(tzone_find("y"), 12 * 3600);
  EXPECT_EQ(tzone_find("m"), -12 * 3600);
  EXPECT_EQ(tzone_find("j"), 0);
  EXPECT_EQ(tzone_find(""), 0);
  EXPECT_EQ(get_zone("+0530"), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(get_zone("-0800"), 8 * 3600);
  EXPECT_EQ(get_zone(""), 0);
  EXPECT_EQ(get_zone("+"), 0);
}

TEST_F(MimeTest, NopathAndBrackets) {
  // nopath keeps what follows the last '/', '\\' or ':', so a trailing separator leaves "".
  // strip_brackets removes a '>' only when the string also starts with '<'.
  EXPECT_EQ(nopath("a/b\\c:d"), "d");
  EXPECT_EQ(nopath("plain"), "plain");
  EXPECT_EQ(nopath("dir/"), "");
  EXPECT_EQ(strip_brackets("<id@x>"), "id@x");
  EXPECT_EQ(strip_brackets("<id@x"), "id@x");
  EXPECT_EQ(strip_brackets("id@x>"), "id@x>");
  EXPECT_EQ(strip_brackets(""), "");
}

// Hostile bytes through every walk and decoder: nothing may crash or hang.
TEST_F(MimeTest, BadInputNeverCrashes) {
  // Each input aims at one edge: NULs only, bare CRs and LFs, delimiters without parts, an
  // unclosed quote, dash-only boundaries, a uuencoded line of 0xFF bytes, and long runs of '?' or
  // '='.
  const std::string inputs[] = {
      std::string("\0\0\0", 3),
      "\r\r\r\n\n\n",
      "boundary=\"\n--\n--\"\n",
      "Content-Type: multipart/mixed; boundary=a\n\n--a\n--a\n--a--\n--a\nname=\"",
      "Content-Type: multipart/mixed; boundary=-\n\n---\n----\n-----\n",
      "begin 644 x.gif\nM" + std::string(200, '\xff') + "\n",
      "=?" + std::string(100, '?') + "=",
      std::string(5000, '='),
      "begin\nbegin\nend\nend\n",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 40));
    mime_reset();
    load(in);
    for (int n : {0, 1, 2, 3, 99, 100, 101}) (void)part_decode(msg_view(), boundary_table(), n);
    part_rewind();
    std::string name;
    for (int n = 0; (n = part_next(name, n)) > 0;) {
    }
    (void)part_list("t", 0);
    (void)part_find(in);
    std::string out;
    (void)decode_rfc1522(in, out, 2000);
    (void)decode_base64(in, out);
    (void)qp_decode(in, out);
    (void)decode_uu(in, out);
    (void)h_trim(in, 30);
    (void)h_date_parts(in, "dmy");
    (void)h_date_time(in);
    (void)parsedate(in);
  }
}

}  // namespace
}  // namespace ondral

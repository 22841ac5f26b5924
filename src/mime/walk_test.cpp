// walk_test.cpp - boundaries, header lines, part numbering and decoding
#include "mime/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log.h"
#include "mime/date.h"
#include "mime/decode.h"
#include "support/cgi.h"

namespace ondral {
namespace {
using namespace std::string_literals;

// Each test starts and ends with mime_reset because the boundary table, the last header and the
// readers are request-wide: boundaries registered by one test would otherwise still match
// delimiter lines in the next.
class MimeWalk : public ::testing::Test {
 protected:
  void SetUp() override { mime_reset(); }
  void TearDown() override {
    mime_reset();
    // log_reset also drops the lines the log holds, which the logging test reads through
    // log_state().
    log_reset();
  }
  // load - puts a message into the buffer with LF turned into CR LF.
  static void load(std::string_view text) {
    // get_line_reset first, so the buffer holds only this message; after get_line_reset alone
    // there is no buffer at all (see NoBufferGivesNoParts).
    get_line_reset();
    msg_add(test::to_crlf(text));
  }
};

// --- boundaries ----------------------------------------------------------

TEST_F(MimeWalk, BoundaryAddReadsTheThreeSpellings) {
  struct Case {
    const char* why;
    const char* line;
    const char* want;  // "" when nothing is registered
  };
  // A quoted value keeps its blanks and ';' up to the closing quote, while an unquoted one is cut
  // at ';' and then at a blank. Only the three listed spellings of the marker are recognised, and
  // an empty value registers nothing.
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
    // Clearing before each case makes index 0 the only boundary the case's line could have added.
    boundary_clear();
    boundary_add(c.line);
    if (*c.want == '\0') {
      EXPECT_EQ(get_boundary(0), "");
    } else {
      EXPECT_EQ(get_boundary(0), c.want);
    }
  }
}

TEST_F(MimeWalk, BoundaryLimits) {
  // 600 characters are cut to kBoundLenMax (502); the stored delimiter adds "--", so its size is
  // 504.
  boundary_add("boundary=\"" + std::string(600, 'b') + "\"");
  EXPECT_EQ(get_boundary(0).size(), kBoundLenMax + 2);
  boundary_clear();
  // 205 distinct boundaries, each offered twice: repeats are ignored and everything past the 200th
  // is dropped. The table ends holding b0 to b199, and indexes 200 and -1 fall outside it and give
  // "".
  for (std::size_t i = 0; i < kBoundMax + 5; ++i) {
    boundary_add("boundary=b" + std::to_string(i));
    boundary_add("boundary=b" + std::to_string(i));  // a repeat is kept once
  }
  EXPECT_EQ(boundary_table().bound.size(), kBoundMax);
  EXPECT_EQ(get_boundary(static_cast<int>(kBoundMax) - 1), "--b199");
  EXPECT_EQ(get_boundary(static_cast<int>(kBoundMax)), "");
  EXPECT_EQ(get_boundary(-1), "");
}

TEST_F(MimeWalk, BoundaryCheck) {
  // With "--abc" and "--ab" both registered, "--abc--" matches both. The longer one decides, and
  // its next two bytes "--" make it closing. "--ab--" matches only "--ab" (the fifth byte is '-',
  // not 'c'), so it is closing too. "--abc-" has a single '-' and is not.
  boundary_add("boundary=\"abc\"");
  boundary_add("boundary=ab");
  struct Case {
    const char* line;
    int match;
    bool end;
  };
  const Case cases[] = {
      {"--abc", 1, false}, {"--abc--", 1, true},  {"--abc  ", 1, false}, {"--abcd", 1, false},
      {"--ab--", 1, true}, {"--abc--x", 1, true}, {"--a", 0, false},     {"-abc", 0, false},
      {"", 0, false},      {"x--abc", 0, false},  {"--abc-", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(boundary_check(c.line), c.match);
    // endbound reflects only the latest check: the non-matching "--a" right after "--abc--x" turns
    // it back to false.
    EXPECT_EQ(endbound(), c.end);
  }
}

TEST_F(MimeWalk, HeadGetAndContinuations) {
  std::string subj, from;
  // The key is compared without case, so "SUBJECT:" matches "subject:", and subj becomes the last
  // header for head_cat.
  EXPECT_EQ(head_get("subject:", subj, "SUBJECT: Hello"), 1);
  EXPECT_EQ(subj, "Hello");
  EXPECT_EQ(head_cat("\tworld"), 1);
  EXPECT_EQ(subj, "Hello\tworld");
  // A header with nothing after its colon still matches with an empty value; from now replaces
  // subj as the last header.
  EXPECT_EQ(head_get("subject:", from, "Subject:"), 1);
  EXPECT_EQ(from, "");
  EXPECT_EQ(head_get("subject:", from, "Subject:X"), 1);
  EXPECT_EQ(from, "") << "the byte after the colon is skipped whatever it is";
  EXPECT_EQ(head_get("subject:", from, "Subjec"), 0);
  EXPECT_EQ(head_get("subject:", from, "Subject-x: y"), 0);
  no_last();
  EXPECT_EQ(head_cat(" more"), 0);
  std::string big;
  // The 700-byte value is cut to kHeadMax (511), and the head_cat after it cannot grow it further.
  ASSERT_EQ(head_get("to:", big, "To: " + std::string(700, 'x')), 1);
  EXPECT_EQ(big.size(), kHeadMax);
  head_cat(" y");
  EXPECT_EQ(big.size(), kHeadMax);
  no_last();
}

TEST_F(MimeWalk, HeadGetvAndCatv) {
  std::optional<std::string> v;
  // An empty value gives 0 and leaves v absent, unlike head_get, which matches and yields "".
  EXPECT_EQ(head_getv("from:", v, "From: "), 0);
  EXPECT_FALSE(v);
  EXPECT_EQ(head_getv("from:", v, "From: a@b"), 1);
  EXPECT_EQ(v, "a@b");
  EXPECT_EQ(head_catv(v, " c"), 1);
  EXPECT_EQ(v, "a@b c");
  // "a@b c" is 5 bytes: 5 + 507 = 512 is not below 512, so v is left unchanged, while 5 + 506 =
  // 511 is accepted.
  EXPECT_EQ(head_catv(v, std::string(507, 'x')), 0);
  EXPECT_EQ(v, "a@b c");
  EXPECT_EQ(head_catv(v, std::string(506, 'x')), 1);
  EXPECT_EQ(v->size(), 511u);
  std::optional<std::string> none;
  EXPECT_EQ(head_catv(none, "z"), 1);
  EXPECT_EQ(none, "z");
}

// Numbering of this message: 0 is the preamble, then every non-closing delimiter line in order,
// whatever its boundary: 1 hello, 2 the alternative container, 3 the quoted-printable part, 4 the
// html part, 5 the gif. "--inner--" and "--outer--" add no number, so 6 does not exist.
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

// A base64 part's size counts the alphabet's characters only, whatever
// else a line holds (padding, blanks, stray bytes of any value).
TEST(PartSize, CountsOnlyTheAlphabetOfEveryByte) {
  std::string every;
  // All 256 byte values, of which only the 64 of the base64 alphabet are counted.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  struct Case {
    std::string line;
    long chars;
  };
  const Case cases[] = {
      {every, 64}, {every + every, 128}, {alphabet.substr(0, 7) + "= \t", 7}, {"", 0}, {"====", 0},
  };
  for (const Case& c : cases) {
    PartSize size;
    size.b64 = true;
    size.line(c.line);
    EXPECT_EQ(size.chars, c.chars) << c.line.size();
  }
  PartSize lines;  // three bytes for every four characters, over lines
  lines.b64 = true;
  // 4 + 3 = 7 alphabet characters: 7 / 4 * 3 = 3 bytes, plus 7 % 4 - 1 = 2 for the partial group,
  // gives 5.
  lines.line("QUJD");
  lines.line("REU=");
  EXPECT_EQ(lines.size(), 5);
}

TEST_F(MimeWalk, PartsAreNumberedOverAllNestingLevels) {
  load(kNested);
  struct Want {
    int n;
    const char* type;
    const char* bytes;
  };
  // Part 2's body is only the empty line before "--inner", so it decodes to nothing. In part 3 the
  // soft line break "=" joins "soft" to "end". Parts 0 and 99 both report the top-level content
  // type.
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
  // The content-id is matched with or without angle brackets.
  EXPECT_EQ(part_find("<pic@x>"), 5);
  EXPECT_EQ(part_find("pic@x"), 5);
  EXPECT_EQ(part_find("<other@x>"), -1);
}

TEST_F(MimeWalk, PartNextListsNamedPartsAndAttachedMessages) {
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
  // The second round starts after part_rewind with "--b" already in the table from the first walk;
  // the duplicate is not registered again, so the numbering is unchanged.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // a second walk in the same request lists the same parts
    part_rewind();
    std::string name;
    std::vector<std::pair<int, std::string>> got;
    // Each call continues from the number the previous one returned; part 1 has no name and is
    // counted but skipped. The name on the continuation line loses its "C:\docs\" path and keeps
    // its blank. The unquoted filename is cut at ';'.
    for (int n = 0; (n = part_next(name, n)) > 0;) got.emplace_back(n, name);
    // "notlisted.txt", inside the attached message's header, does not appear in the list.
    std::vector<std::pair<int, std::string>> want = {{2, "message 1"}, {3, "a b.pdf"}, {4, "plain.txt"}};
    EXPECT_EQ(got, want);
  }
}

TEST_F(MimeWalk, PartNumbersStopBelowTheUuencodedRange) {
  std::string m = "Content-Type: multipart/mixed; boundary=z\n\n";
  for (int i = 1; i <= 120; ++i) m += "--z\nContent-Type: text/plain; name=f" + std::to_string(i) + "\n\nx\n";
  m += "--z--\n";
  load(m);
  part_rewind();
  std::string name;
  int n = 0, last = 0;
  while ((n = part_next(name, n)) > 0) last = n;
  EXPECT_EQ(last, kPartMax);
  // The final call, which returns -1, leaves name empty.
  EXPECT_EQ(name, "");
}

TEST_F(MimeWalk, UuencodedFilesAreNumberedFrom100) {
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
  // With no boundaries, uuencoded files are numbered from kUuFirst in the order of their "begin"
  // lines; the expected type follows from the file name.
  PartData a = part_decode(msg_view(), boundary_table(), 100);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.type, "image/JPEG");
  EXPECT_EQ(a.bytes, "Cat");
  PartData b = part_decode(msg_view(), boundary_table(), 101);
  EXPECT_EQ(b.type, "application/octet-stream");
  EXPECT_EQ(b.bytes, "dog");
  EXPECT_FALSE(part_decode(msg_view(), boundary_table(), 102).found);
  PartData body = part_decode(msg_view(), boundary_table(), 99);
  // The message has no Content-Type header, so the body part reports "text/unknown".
  EXPECT_EQ(body.type, "text/unknown");
  EXPECT_EQ(body.bytes.substr(0, 12), "text before\n");
}

TEST_F(MimeWalk, PartDecodeTypesAndCorruptBase64) {
  struct Case {
    const char* why;
    const char* msg;
    int n;
    const char* type;
    const char* bytes;
    int corrupt;
  };
  // Corrupt lines are counted and contribute nothing, so the lines around "QU*D" still give
  // "ABCDEF". Two trailing blanks are enough to fail a line. The encoding is recognised in upper
  // case at the top header. A part with no type of its own reports the last type seen.
  const Case cases[] = {
      {"no content type", "Subject: s\n\nbody\n", 99, "text/unknown", "body\n", 0},
      {"empty content type", "Content-Type:\n\nbody\n", 0, "text/plain", "body\n", 0},
      {"upper-case encoding at the top", "Content-Transfer-Encoding: BASE64\n\nQUJD\n", 0, "text/unknown", "ABC", 0},
      {"a corrupt line contributes nothing",
       "Content-Type: application/x\nContent-Transfer-Encoding: base64\n\nQUJD\nQU*D\nREVG\n", 0, "application/x",
       "ABCDEF", 1},
      {"two trailing blanks fail the line", "Content-Transfer-Encoding: base64\n\nQUJD  \n", 0, "text/unknown", "", 1},
      {"a part without its own type keeps the last type seen",
       "Content-Type: multipart/mixed; boundary=q\n\n--q\n\nplain\n--q--\n", 1, "multipart/mixed; boundary=q",
       "plain\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Reset per case so boundaries from earlier messages cannot match this one.
    mime_reset();
    load(c.msg);
    PartData d = part_decode(msg_view(), boundary_table(), c.n);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.bytes, c.bytes);
    EXPECT_EQ(d.corrupt, c.corrupt);
  }
}

TEST_F(MimeWalk, CleanNamesCanNeverBeAPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  // nopath runs before filtering, so "a/.." leaves "..", which is only dots and becomes "attach".
  // ':' counts as a path separator too. The encoded word is not decoded; its '=' and '?' are
  // dropped. NUL, blanks and the high byte vanish.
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
    // Beyond the exact value, every result must keep the path-safety invariants.
    EXPECT_EQ(got.find_first_of(std::string("/\\\0", 3)), std::string::npos);
    EXPECT_NE(got, ".");
    EXPECT_NE(got, "..");
    EXPECT_LE(got.size(), kCleanNameMax);
  }
}

TEST_F(MimeWalk, NopathAndBrackets) {
  EXPECT_EQ(nopath("a/b\\c:d"), "d");
  EXPECT_EQ(nopath("plain"), "plain");
  // A name ending in a separator gives "", which part_clean_name then turns into "attach".
  EXPECT_EQ(nopath("dir/"), "");
  EXPECT_EQ(strip_brackets("<id@x>"), "id@x");
  // Without a closing '>' the rest of the text is kept; a trailing '>' with no leading '<' stays.
  EXPECT_EQ(strip_brackets("<id@x"), "id@x");
  EXPECT_EQ(strip_brackets("id@x>"), "id@x>");
  EXPECT_EQ(strip_brackets(""), "");
}

TEST_F(MimeWalk, BadInputNeverCrashes) {
  // NUL bytes, bare CRs, unterminated quotes, a "-" boundary whose delimiters look like closing
  // ones, a uu line of 0xFF bytes and nested begin/end lines. The test passes when every call
  // returns; results are discarded.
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
    // An empty body: the loop only walks the parts to the end.
    for (int n = 0; (n = part_next(name, n)) > 0;) {
    }
    (void)part_find(in);
    std::string out;
    (void)decode_rfc1522(in, out, 2000, "");
    (void)decode_base64(in, out);
    (void)qp_decode(in, out);
    (void)decode_uu(in, out);
    (void)h_trim(in, 30);
    (void)h_date_parts(in, "dmy");
    (void)h_date_time(in);
    (void)parsedate(in);
  }
}

TEST_F(MimeWalk, NoBufferGivesNoParts) {
  get_line_reset();
  std::string name = "x";
  // With no buffer the walk ends at once and name is emptied.
  EXPECT_EQ(part_next(name, 0), -1);
  EXPECT_EQ(name, "");
  EXPECT_EQ(part_find("x"), -1);
}

TEST_F(MimeWalk, BoundaryEventsAreLoggedOnlyWithTheTableFlag) {
  // The log holds lines until its file is named, so held shows everything that would have been
  // written.
  log_reset();  // lines are held until the log file is named
  // A table of its own, so only its log flag decides; the request-wide table is not involved.
  BoundaryTable t;
  boundary_add(t, "boundary=quiet");
  (void)boundary_check(t, "--quiet");
  EXPECT_EQ(log_state().held.find("Boundary"), std::string::npos);
  t.log = true;
  boundary_add(t, "boundary=loud");
  (void)boundary_check(t, "--loud");
  (void)boundary_check(t, "--loud--");
  const std::string& held = log_state().held;
  EXPECT_NE(held.find("Boundary added (--loud)\n"), std::string::npos) << held;
  // The matched line ends in a blank before its newline; the closing delimiter adds "end of
  // boundary".
  EXPECT_NE(held.find("Boundary matched (--loud) \n"), std::string::npos) << held;
  EXPECT_NE(held.find("end of boundary\n"), std::string::npos) << held;
  EXPECT_EQ(held.find("quiet"), std::string::npos) << held;
}

TEST_F(MimeWalk, BoundaryClearKeepsTheLogFlag) {
  boundary_table().log = true;
  boundary_add("boundary=a");
  // Only mime_reset turns the log flag off; boundary_clear keeps it.
  boundary_clear();
  EXPECT_TRUE(boundary_table().bound.empty());
  EXPECT_TRUE(boundary_table().log);
  mime_reset();
  EXPECT_FALSE(boundary_table().log);
}

}  // namespace
}  // namespace ondral

// decode_test.cpp - the header and body decoders
#include "mime/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/walk.h"

namespace ondral {
namespace {
using namespace std::string_literals;

// Each test starts and ends with mime_reset(), which also clears the soft-line-break flag of
// decode_quote, so a flag left by one test never changes what decode_quote_eol returns in the
// next.
class MimeDecode : public ::testing::Test {
 protected:
  void SetUp() override { mime_reset(); }
  void TearDown() override { mime_reset(); }
};

// Each case goes through decode_rfc1522 with room for 1999 bytes and through rfc1522s both with an
// empty target set and with "UTF-8"; all three must agree, since both targets mean UTF-8 output.
TEST_F(MimeDecode, Rfc1522) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
    // The count decode_rfc1522 returns: 0 where the input is copied unchanged, while a word with
    // bad base64 still counts as decoded even though it adds no bytes.
    int words;
  };
  // Worked limits: a charset of 66 characters equals kCharsetMax and is decoded, while 67 is over
  // it and the whole word stays as written; "=ZZ=4" keeps both escapes because neither is two hex
  // digits.
  const Case cases[] = {
      {"Q with '_' and hex, Latin-1 to the page's UTF-8", "=?ISO-8859-1?Q?Caf=E9_au_lait?=", "Caf\xC3\xA9 au lait", 1},
      {"language suffix", "=?ISO-8859-1*fr?Q?=E9?=", "\xC3\xA9", 1},
      {"unknown character set: windows-1252 when not UTF-8", "=?x-none?Q?=E9?=", "\xC3\xA9", 1},
      {"unknown character set: UTF-8 when valid", "=?x-none?Q?=C3=A9?=", "\xC3\xA9", 1},
      {"not valid in its set: a wrong label", "=?utf-8?Q?=E9?=", "\xC3\xA9", 1},
      {"raw 8-bit text around a word", "caf\xE9 =?utf-8?Q?=E2=82=AC?=", "caf\xC3\xA9 \xE2\x82\xAC", 1},
      {"raw UTF-8 around a word is kept", "caf\xC3\xA9 =?utf-8?Q?x?=", "caf\xC3\xA9 x", 1},
      {"B", "=?utf-8?B?QUJD?=", "ABC", 1},
      {"lower-case letters", "=?utf-8?b?QUJD?= =?x?q?a=3db?=", "ABC a=b", 2},
      {"unknown letter left unchanged", "=?utf-8?X?abc?=", "=?utf-8?X?abc?=", 0},
      {"no ?= left unchanged", "=?utf-8?Q?abc", "=?utf-8?Q?abc", 0},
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
    // A size of 2000 allows at most 1999 bytes, the same as kDecodeMax, so these calls test the
    // same limit as rfc1522s.
    EXPECT_EQ(decode_rfc1522(c.in, out, 2000, ""), c.words);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(rfc1522s(c.in, ""), c.want);
    EXPECT_EQ(rfc1522s(c.in, "UTF-8"), c.want);
  }
  std::string out;
  // A size of 4 keeps at most 3 bytes: "abc" of the decoded word, and nothing of "def" or "xyz".
  decode_rfc1522("=?a?Q?abcdef?=xyz", out, 4, "");
  EXPECT_EQ(out, "abc");
  // out still holds "abc" here, so the empty result shows that decode_rfc1522 replaces out_r
  // rather than appending to it, even when size 0 allows no bytes.
  decode_rfc1522("abc", out, 0, "");
  EXPECT_EQ(out, "");
  // 5000 plain bytes, with no words in them, are cut to exactly kDecodeMax (1999).
  EXPECT_EQ(rfc1522s(std::string(5000, 'x'), "").size(), kDecodeMax);
  // Into UTF-8 the limit never cuts a character in two.
  decode_rfc1522("=?utf-8?Q?=E2=82=AC=E2=82=AC?=", out, 6, "");
  // A size of 6 allows 5 bytes: the first euro takes 3, and the second would end at byte 6, so it
  // is dropped whole rather than cut after 2 of its 3 bytes.
  EXPECT_EQ(out, "\xE2\x82\xAC");
  // Into another character set (a page in the message's own) the words
  // follow it.
  EXPECT_EQ(rfc1522s("=?ISO-8859-1?Q?Caf=E9?= =?utf-8?B?w6k=?=", "iso-8859-1"), "Caf\xE9 \xE9");
  // A word that the set cannot hold keeps its bytes.
  EXPECT_EQ(rfc1522s("=?utf-8?B?4oKs?=", "iso-8859-1"), "\xE2\x82\xAC");
}

// Every row: the text a message part holds, its label, and what the page
// shows.
TEST_F(MimeDecode, CharsetsToUtf8) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  // UTF-8 forms of the expected text, shared by several rows; fffd is U+FFFD, which each
  // unreadable sequence becomes.
  const std::string konnichiwa = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  const std::string fffd = "\xEF\xBF\xBD";
  // Worked share rule: after the 10 Shift_JIS bytes, a lone trailing 0x82 is 1 unread sequence
  // among 11 8-bit bytes, within one in kCharsetErrorShare (8), so the declared set is kept and
  // 0x82 becomes U+FFFD. "\xC0\xAF" has 1 error among 2 8-bit bytes, too many, so it falls to
  // windows-1252 as two characters.
  const Case cases[] = {
      // Each set as it is labelled.
      {"iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"ISO-8859-1", "\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},  // read as windows-1252
      {"windows-1252", "\x93hi\x94 \x96 \x80", "\xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x93 \xE2\x82\xAC"},
      {"\"cp1252\"", "\x85", "\xE2\x80\xA6"},
      {"windows-1252",
       "a\x81"
       "b\x8D\x8F\x90\x9D",
       "a" + fffd + "b" + fffd + fffd + fffd + fffd},
      {"utf-16le", "\xFF\xFEh\0i\0\xAC\x20"s, "hi\xE2\x82\xAC"},
      {"utf-16", "\xFF\xFEh\0i\0"s, "hi"},
      {"UTF-16BE", "\0h\0i\x20\xAC"s, "hi\xE2\x82\xAC"},
      {"", "\xFE\xFF\0h\0i"s, "hi"},  // the mark names the set
      {"iso-8859-1",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "caf\xC3\xA9"},
      {"shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", konnichiwa},
      {"Shift_JIS", "\x87@\xEE\xE0", "\xE2\x91\xA0\xE9\xAB\x99"},  // the vendor characters too
      {"iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B", konnichiwa},
      {"euc-jp", "\xA4\xB3\xA4\xF3\xA4\xCB\xA4\xC1\xA4\xCF", konnichiwa},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
      {"euc-kr", "\xBE\xC8\xB3\xE7\xC7\xCF\xBC\xBC\xBF\xE4",
       "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94"},
      {"ks_c_5601-1987", "\xBE\xC8\xB3\xE7", "\xEC\x95\x88\xEB\x85\x95"},
      {"gb2312", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},
      {"big5",
       "\xA7"
       "A\xA6n\xA5@\xAC\xC9",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},
      {"iso-8859-7", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1",
       "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},
      {"ISO-8859-2", "\xAF\xF3\xB3w", "\xC5\xBB\xC3\xB3\xC5\x82w"},
      {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "plain", "plain"},
      {"utf-16le", "", ""},
      // Wrong or missing labels: UTF-8 when valid, else windows-1252.
      {"utf-8", "caf\xE9 cr\xE8me", "caf\xC3\xA9 cr\xC3\xA8me"},
      {"us-ascii", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"us-ascii", "caf\xE9", "caf\xC3\xA9"},
      {"", "\x93no label\x94", "\xE2\x80\x9Cno label\xE2\x80\x9D"},
      {"iso-8859-1", "caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 sent under a Latin-1 label
      {"x-unknown", "caf\xE9", "caf\xC3\xA9"},
      {"x-unknown", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"shift_jis", "caf\xE9", "caf\xC3\xA9"},
      {"utf-8//TRANSLIT", "caf\xE9", "caf\xC3\xA9"},  // no options reach the converter
      {"utf-8", "\x1B$B$3$s\x1B(B", "\xE3\x81\x93\xE3\x82\x93"},
      // Damaged text in its own set: the damage becomes U+FFFD.
      {"utf-8", euros + euros + "\xFF" + euros, euros + euros + fffd + euros},
      {"utf-8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},                  // an overlong form is no UTF-8
      {"utf-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // nor a surrogate
      {"shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x82", konnichiwa + fffd},
  };
  for (const Case& c : cases) {
    // The trace shows the raw input bytes, so a failing row can be found by label and text.
    SCOPED_TRACE(std::string(c.label) + " " + c.in);
    EXPECT_EQ(charset_to_utf8(c.label, c.in), c.want);
  }
}

// Whatever the bytes and the label, the result is valid UTF-8 with no byte
// order mark left.
TEST_F(MimeDecode, AnyBytesGiveValidUtf8) {
  // Labels cover known sets, sets with shifts or byte order marks, and an unknown name, so every
  // fallback path of charset_to_utf8 is reached.
  const char* labels[] = {"",         "utf-8",     "us-ascii", "iso-8859-1",  "windows-1252", "utf-16",
                          "utf-16le", "shift_jis", "euc-jp",   "iso-2022-jp", "gb2312",       "big5",
                          "koi8-r",   "x-unknown", "utf-7",    "euc-kr"};
  // A fixed seed makes the 300 rounds the same on every run; each step is a linear congruential
  // update, and bits 16 to 23 give the byte.
  unsigned state = 12345;
  auto next = [&state] {
    state = state * 1103515245U + 12345U;
    return static_cast<unsigned char>(state >> 16);
  };
  for (int round = 0; round < 300; ++round) {
    std::string in;
    // Lengths run from 0 to 39, so empty text is covered as well.
    const int len = next() % 40;
    // Every third round sets the top bit of each byte, giving all-8-bit text; the other rounds mix
    // ASCII and 8-bit bytes.
    for (int i = 0; i < len; ++i) in += static_cast<char>(next() | (round % 3 == 0 ? 0x80 : 0));
    for (const char* label : labels) {
      SCOPED_TRACE(std::string(label) + " round " + std::to_string(round));
      const std::string out = charset_to_utf8(label, in);
      std::string copy = out;
      // charset_convert returns false when the text is not valid in its source set, so a
      // successful conversion from UTF-8 to UTF-32LE is the check that out is valid UTF-8.
      EXPECT_TRUE(charset_convert("UTF-8", "UTF-32LE", copy)) << out;
      // The result must not start with a UTF-8 byte order mark, whatever mark the input had.
      EXPECT_FALSE(out.starts_with("\xEF\xBB\xBF"));
    }
  }
}

// A page written in another set: what the set holds in its bytes, the rest
// as references, and the page's ASCII (markup) untouched.
TEST_F(MimeDecode, Utf8ToAPageSet) {
  struct Case {
    const char* to;
    std::string in;
    std::string want;
  };
  // In the ISO-2022-JP row the converter shifts back to ASCII before each reference and shifts
  // again for the next character, and the result ends in the initial shift state.
  const Case cases[] = {
      {"iso-8859-1", "<b>caf\xC3\xA9</b> \xE2\x82\xAC", "<b>caf\xE9</b> &#8364;"},
      {"windows-1252", "\xE2\x82\xAC \xE2\x80\x9C", "\x80 \x93"},
      {"koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8 \xC3\xA9", "\xF0\xD2\xC9 &#233;"},
      // The reference is written in ASCII: the shift goes back first.
      {"iso-2022-jp", "\xE3\x81\x93\xC3\xBC\xE3\x81\x93", "\x1B$B$3\x1B(B&#252;\x1B$B$3\x1B(B"},
      {"iso-8859-1",
       "a\xFF"
       "b",
       "a&#65533;b"},  // not UTF-8 at all
      {"x-no-such-set", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"iso-8859-1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to) + " " + c.in);
    EXPECT_EQ(utf8_to_charset(c.to, c.in), c.want);
  }
  // An empty name is accepted as a page set along with the named ones.
  for (const char* ok : {"", "utf-8", "ISO-8859-1", "koi8-r", "iso-2022-jp", "shift_jis", "windows-1252"})
    EXPECT_TRUE(charset_page_ok(ok)) << ok;
  // UTF-16 and UTF-32 fail because ASCII markup changes in them; names carrying iconv options or a
  // blank fail as well.
  for (const char* bad : {"utf-16", "UTF-16LE", "utf-32", "x-no-such-set", "utf-8//TRANSLIT", "latin1 x"})
    EXPECT_FALSE(charset_page_ok(bad)) << bad;
}

TEST_F(MimeDecode, Base64Lines) {
  struct Case {
    const char* why;
    std::string in;
    int ret;
    std::string want;
  };
  // "QQ==QUJD" gives 4 because each group of four is decoded on its own: the padded group gives 1
  // byte and the next gives 3. A lone trailing character holds only 6 bits, too few for a byte, so
  // it adds nothing.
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
    // out starts as "pre" to show that bytes are appended and that a -1 result appends nothing at
    // all.
    std::string out = "pre";
    EXPECT_EQ(decode_base64(c.in, out), c.ret);
    EXPECT_EQ(out, "pre" + c.want);
    EXPECT_EQ(decode_base64s(c.in), c.want);
  }
}

TEST_F(MimeDecode, Base64RoundTripForEveryLength) {
  std::string text;
  for (int len = 0; len <= 60; ++len) {
    SCOPED_TRACE(len);
    std::string enc = sencode_base64(text);
    EXPECT_EQ(enc.size() % 4, 0u);
    // Encoding 60 bytes takes 20 groups of 4 characters, so no encoded line here exceeds 80.
    EXPECT_LE(enc.size(), 80u);
    std::string dec;
    EXPECT_EQ(decode_base64(enc, dec), len);
    EXPECT_EQ(dec, text);
    // Decoding group by group gives the same bytes as the whole line.
    std::string bygroup;
    // The encoding is padded to whole groups, so splitting it every 4 characters gives the same
    // bytes as decoding the whole line.
    for (std::size_t i = 0; i < enc.size(); i += 4) decode_base64(enc.substr(i, 4), bygroup);
    EXPECT_EQ(bygroup, text);
    // len * 37 + 200 wraps modulo 256 (200, 237, 18, ...), so the text mixes 8-bit and ASCII
    // bytes.
    text += static_cast<char>(len * 37 + 200);
  }
  EXPECT_EQ(sencode_base64("ABC"), "QUJD");
}

TEST_F(MimeDecode, QuotedPrintableLines) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
    bool soft;
  };
  // "ab=\ncd" is not soft: the '=' and LF are removed, but the line end does not end the text.
  const Case cases[] = {
      {"soft line break", "abc=", "abc", true},
      {"escape", "a=3Db", "a=b", false},
      {"lower-case hex", "a=3db", "a=b", false},
      {"not hex: left unchanged", "a=ZZb", "a=ZZb", false},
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
    // decode_quote_eol reflects the decode_quote call just made on the same input.
    EXPECT_STREQ(decode_quote_eol(), c.soft ? "" : "\n");
  }
  std::string long_line(2500, 'x');
  // decode_quote caps its result at kDecodeMax, which equals kQpInMax - 1, so 2500 plain bytes
  // give 1999.
  EXPECT_EQ(decode_quote(long_line).size(), kQpInMax - 1);
  std::string out;
  qp_decode(long_line, out);
  // qp_decode has no result cap of its own and stops after kQpInMax (2000) input positions.
  EXPECT_EQ(out.size(), kQpInMax);
}

TEST_F(MimeDecode, Uudecode) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  };
  // The count is the first byte less 32, taken modulo 64: '#' gives 3, '&' gives 6 (the missing
  // bytes come out as NULs), '`' and ' ' give 0, and 0x01 gives 33.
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

TEST_F(MimeDecode, HTrim) {
  struct Case {
    const char* why;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // A longer text keeps limit + 1 characters before "...": 45 or 41 characters at limit 40 keep
  // 41, while exactly 40 are kept whole. In the last escape row the kept run holds 504 single-byte
  // characters, an even count, so it ends on a whole two-byte character before "\x1b(B" closes it,
  // within kTrimMax.
  const Case cases[] = {
      {"45 characters, limit 40", std::string(45, 's'), 40, std::string(41, 's') + "..."},
      {"40 characters, limit 40", std::string(40, 's'), 40, std::string(40, 's')},
      {"41 characters, limit 40", std::string(41, 's'), 40, std::string(41, 's') + "..."},
      {"double-byte pairs count once", "\xB0\xA1\xB0\xA1\xB0\xA1", 1, "\xB0\xA1\xB0\xA1..."},
      {"entity is never split", "ab&amp;cd", 2, "ab&amp;..."},
      {"shift-out run is closed",
       "a\x0e"
       "bcdef",
       1,
       "a\x0e"
       "bcdef\x0f..."},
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

TEST_F(MimeDecode, ResetForgetsTheSoftLineBreak) {
  (void)decode_quote("soft=");
  EXPECT_STREQ(decode_quote_eol(), "");
  decode_reset();
  EXPECT_STREQ(decode_quote_eol(), "\n");
  (void)decode_quote("soft=");
  // The same flag is cleared through mime_reset, not only through decode_reset.
  mime_reset();
  EXPECT_STREQ(decode_quote_eol(), "\n");
}

}  // namespace
}  // namespace ondral

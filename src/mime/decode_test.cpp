// decode_test.cpp - the header and body decoders
#include "mime/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/walk.h"

namespace ondral {
namespace {
using namespace std::string_literals;

class MimeDecode : public ::testing::Test {
 protected:
  void SetUp() override { mime_reset(); }
  void TearDown() override { mime_reset(); }
};

TEST_F(MimeDecode, Rfc1522) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
    int words;
  };
  const Case cases[] = {
      {"Q with '_' and hex, Latin-1 to the page's UTF-8", "=?ISO-8859-1?Q?Caf=E9_au_lait?=", "Caf\xC3\xA9 au lait", 1},
      {"language suffix", "=?ISO-8859-1*fr?Q?=E9?=", "\xC3\xA9", 1},
      {"unknown character set: bytes kept", "=?x-none?Q?=E9?=", "\xE9", 1},
      {"not valid in its set: bytes kept", "=?utf-8?Q?=E9?=", "\xE9", 1},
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
    EXPECT_EQ(decode_rfc1522(c.in, out, 2000, ""), c.words);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(rfc1522s(c.in, ""), c.want);
    EXPECT_EQ(rfc1522s(c.in, "UTF-8"), c.want);
  }
  std::string out;
  decode_rfc1522("=?a?Q?abcdef?=xyz", out, 4, "");
  EXPECT_EQ(out, "abc");
  decode_rfc1522("abc", out, 0, "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(rfc1522s(std::string(5000, 'x'), "").size(), kDecodeMax);
  // Into another character set (a page in the message's own) the words
  // follow it.
  EXPECT_EQ(rfc1522s("=?ISO-8859-1?Q?Caf=E9?= =?utf-8?B?w6k=?=", "iso-8859-1"), "Caf\xE9 \xE9");
  // A word that the set cannot hold keeps its bytes.
  EXPECT_EQ(rfc1522s("=?utf-8?B?4oKs?=", "iso-8859-1"), "\xE2\x82\xAC");
}

TEST_F(MimeDecode, Base64Lines) {
  struct Case {
    const char* why;
    std::string in;
    int ret;
    std::string want;
  };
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

TEST_F(MimeDecode, Base64RoundTripForEveryLength) {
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
    for (std::size_t i = 0; i < enc.size(); i += 4) decode_base64(enc.substr(i, 4), bygroup);
    EXPECT_EQ(bygroup, text);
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
    EXPECT_STREQ(decode_quote_eol(), c.soft ? "" : "\n");
  }
  std::string long_line(2500, 'x');
  EXPECT_EQ(decode_quote(long_line).size(), kQpInMax - 1);
  std::string out;
  qp_decode(long_line, out);
  EXPECT_EQ(out.size(), kQpInMax);
}

TEST_F(MimeDecode, Uudecode) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  };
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
  mime_reset();
  EXPECT_STREQ(decode_quote_eol(), "\n");
}

}  // namespace
}  // namespace ondral

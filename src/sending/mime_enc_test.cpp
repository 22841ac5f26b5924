// mime_enc_test.cpp - header words, quoted-printable, charset labels, wrapping
#include "sending/mime_enc.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
#include "mime/decode.h"

namespace ondral {
namespace {

// lines - a text split at CR LF.
std::vector<std::string> crlf_lines(std::string_view s) {
  // Every CR LF ends one piece, so a text ending in CR LF yields an empty last piece and an empty
  // text yields one empty piece; the count is always the number of CR LF pairs plus one.
  std::vector<std::string> v;
  std::size_t at = 0;
  while (true) {
    const std::size_t e = s.find("\r\n", at);
    v.emplace_back(s.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at));
    if (e == std::string_view::npos) return v;
    at = e + 2;
  }
}

// Only digits and upper-case A to F count, so an escape written in lower case makes
// qp_decode_lines fail.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// qp_decode_lines - a strict decoder for what qp_lines writes: '=' is
// either two upper-case hex digits or the soft break at a line's end.
// Returns false on anything else.
bool qp_decode_lines(const std::vector<std::string>& lines, std::string& out) {
  out.clear();
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    const bool soft = !l.empty() && l.back() == '=';
    // Every line but the last must end in the soft-break '=' and the last must not; a one-line
    // result such as {"caf=E9"} passes with soft false and k + 1 == size.
    if (soft != (k + 1 < lines.size())) return false;  // only the last line ends hard
    // n leaves out the soft-break '=', so it is never copied into the output.
    const std::size_t n = soft ? l.size() - 1 : l.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (l[i] != '=') {
        out += l[i];
        continue;
      }
      // Both hex digits must lie before n, so an escape cut by a soft break, like "=E" ending one
      // line, fails rather than being joined with the next line.
      if (i + 2 >= n || hexval(l[i + 1]) < 0 || hexval(l[i + 2]) < 0) return false;
      // For "=E9" this gives 14 * 16 + 9 = 233, the byte 0xE9.
      out += static_cast<char>(hexval(l[i + 1]) * 16 + hexval(l[i + 2]));
      i += 2;
    }
  }
  return true;
}

// An empty label means plain 7-bit text, ESC sequences included; only well-formed UTF-8 is
// labelled UTF-8, and each overlong form, surrogate, code point past U+10FFFF, cut sequence or
// stray continuation byte falls back to ISO-8859-1.
TEST(MimeEnc, TextCharset) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text\r\n", ""},
      {"iso-2022-jp is 7-bit", "\x1b$B$3$s\x1b(B", ""},
      {"utf-8", "caf\xc3\xa9", "UTF-8"},
      {"utf-8 four bytes", "\xf0\x9f\x98\x80", "UTF-8"},
      {"latin-1", "caf\xe9", "ISO-8859-1"},
      {"overlong slash", "\xc0\xaf", "ISO-8859-1"},
      {"overlong three bytes", "\xe0\x80\xaf", "ISO-8859-1"},
      {"surrogate", "\xed\xa0\x80", "ISO-8859-1"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "ISO-8859-1"},
      {"cut at the end", "ab\xc3", "ISO-8859-1"},
      {"lone continuation", "a\x80z", "ISO-8859-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_charset(c.in), c.want);
  }
}

TEST(MimeEnc, HeaderTextLeavesNoLineBreak) {
  // Each of the 256 byte values sits between two letters: controls other than tab must come back
  // as one blank, every other byte unchanged, and the length must stay 3.
  for (int b = 0; b < 256; ++b) {
    const std::string in = std::string("a") + static_cast<char>(b) + "z";
    const std::string got = header_text(in);
    ASSERT_EQ(got.size(), 3u);
    const auto c = static_cast<unsigned char>(got[1]);
    if (b < 32 && b != '\t')
      EXPECT_EQ(c, ' ') << b;
    else
      EXPECT_EQ(c, b);
  }
  // The literal is read only up to its NUL, so "z" never reaches header_text; CR and LF each
  // become a blank, which keeps the injected Bcc text on the same header line.
  EXPECT_EQ(header_text("Hi\r\nBcc: x@y\0z"), "Hi  Bcc: x@y");
  // With an explicit length the NUL is passed in and turns into a blank.
  EXPECT_EQ(header_text(std::string_view("a\0b", 3)), "a b");
}

TEST(MimeEnc, QuotedPrintableLines) {
  struct Case {
    std::string_view name;
    std::string in;
    std::vector<std::string> want;
  };
  // Lengths around the 76-character line limit: a75 plus the soft-break "=" is exactly 76, and a73
  // plus a three-character escape is 76.
  const std::string a73(73, 'a'), a74(74, 'a'), a75(75, 'a'), a76(76, 'a');
  // A 76-byte final line fits unbroken, but a 77th byte leaves 75 plus "=" on the first line; an
  // escape moves whole to the next line when it, or it and a following "=", would pass 76; a blank
  // before "=" stays literal because it no longer ends the line.
  const Case cases[] = {
      {"empty line", "", {""}},
      {"latin-1 byte", "caf\xe9", {"caf=E9"}},
      {"tab inside", "a\tb", {"a=09b"}},
      {"equals sign", "x = y", {"x =3D y"}},
      {"blank at the end", "end ", {"end=20"}},
      {"tab at the end", "end\t", {"end=09"}},
      {"blank inside stays", "a b", {"a b"}},
      {"del and controls", std::string("\x7f\x01", 2), {"=7F=01"}},
      {"nul", std::string("a\0b", 3), {"a=00b"}},
      {"cr and lf encoded", "a\r\nb", {"a=0D=0Ab"}},
      {"76 fit on one line", a76, {a76}},
      {"77 break softly", a76 + "b", {a75 + "=", "ab"}},
      {"escape at the very end fits", a73 + "\xe9", {a73 + "=E9"}},
      {"escape at the end moves", a74 + "\xe9", {a74 + "=", "=E9"}},
      {"escape never split", a73 + "\xe9" + "b", {a73 + "=", "=E9b"}},
      {"blank before a soft break", a74 + " bc", {a74 + " =", "bc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qp_lines(c.in), c.want);
  }
  // qprint gives the same lines as qp_lines joined with CR LF.
  EXPECT_EQ(qprint(a76 + "b"), a75 + "=\r\nab");
}

// Every byte, alone and in long lines at every offset: each line within
// 76 characters, never ending in a blank, and decoding gives the input back.
TEST(MimeEnc, QuotedPrintableRoundTrips) {
  std::vector<std::string> inputs;
  // Room for 256 single bytes, 80 shifted copies of all bytes, and the runs of '=' and blanks.
  inputs.reserve(256 + 82);
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Prefixing 0 to 79 'x' puts each byte at every column of a 76-wide line, so each escape meets
  // the break point; the trailing blank tests the end-of-text blank rule.
  for (std::size_t shift = 0; shift < 80; ++shift) inputs.push_back(std::string(shift, 'x') + all + " ");
  // Each '=' becomes "=3D", giving a long run of escapes that may only break between them.
  inputs.push_back(std::string(2000, '='));
  inputs.push_back(std::string(300, ' '));
  for (const std::string& in : inputs) {
    const std::vector<std::string> lines = qp_lines(in);
    for (const std::string& l : lines) {
      ASSERT_LE(l.size(), kQpLineMax) << l;
      if (!l.empty()) ASSERT_NE(l.back(), ' ') << l;
      if (!l.empty()) ASSERT_NE(l.back(), '\t') << l;
      // Every encoded byte must be printable ASCII, 32 through 126.
      for (char ch : l) ASSERT_TRUE(static_cast<unsigned char>(ch) >= 32 && static_cast<unsigned char>(ch) < 127);
    }
    std::string back;
    // Decoding with the strict decoder also proves each soft break sits at a line end and no
    // escape is split.
    ASSERT_TRUE(qp_decode_lines(lines, back)) << in;
    EXPECT_EQ(back, in);
  }
}

TEST(MimeEnc, Printable) {
  // Tab, CR, LF, ESC and DEL are accepted; a byte at or above 0x80, NUL and form feed are not.
  EXPECT_TRUE(mime_printable("Plain\ttext\r\n\x1b$B~\x7f"));
  EXPECT_FALSE(mime_printable("caf\xe9"));
  EXPECT_FALSE(mime_printable(std::string_view("a\0b", 3)));
  EXPECT_FALSE(mime_printable("form\ffeed"));
}

TEST(MimeEnc, HeaderWords) {
  struct Case {
    std::string_view name, in, charset;
    HeaderWords kind;
    std::string_view want;
  };
  // Neighbouring non-ASCII words and the blank between them become one encoded word; in kText
  // quotes are encoded with the word, while in kPhrase an ASCII display name keeps its quotes and
  // a non-ASCII one is encoded without them; a charset that is not a token gives way to the
  // detected label; a lone ESC and each CR and LF become blanks.
  const Case cases[] = {
      {"ascii unchanged", "Hello  world ", "", HeaderWords::kText, "Hello  world "},
      {"utf-8 words",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln",
       "", HeaderWords::kText, "=?UTF-8?B?R3LDvMOfZQ==?= aus =?UTF-8?B?S8O2bG4=?="},
      {"latin-1 word, whole", "Hello W\xf6rld", "", HeaderWords::kText, "Hello =?ISO-8859-1?B?V/ZybGQ=?="},
      {"neighbours are one run", "J\xc3\xb6rg M\xc3\xbcller <j@x>", "", HeaderWords::kText,
       "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <j@x>"},
      {"quotes belong to a subject",
       "He said \"Gr\xc3\xbc\xc3\x9f"
       "e\"",
       "", HeaderWords::kText, "He said =?UTF-8?B?Ikdyw7zDn2Ui?="},
      {"quoted display name", "\"M\xc3\xbcller, J\xc3\xb6rg\" <j@x.de>, bob@y", "", HeaderWords::kPhrase,
       "=?UTF-8?B?TcO8bGxlciwgSsO2cmc=?= <j@x.de>, bob@y"},
      {"ascii display name kept", "\"Smith, Bob\" <b@x>", "", HeaderWords::kPhrase, "\"Smith, Bob\" <b@x>"},
      {"charset given", "caf\xe9", "iso-8859-15", HeaderWords::kText, "=?iso-8859-15?B?Y2Fm6Q==?="},
      {"charset not a token", "caf\xe9", "x\"y", HeaderWords::kText, "=?ISO-8859-1?B?Y2Fm6Q==?="},
      {"iso-2022-jp", "\x1b$B$3$s\x1b(B", "", HeaderWords::kText, "=?ISO-2022-JP?B?GyRCJDMkcxsoQg==?="},
      {"lone escape made blank",
       "a\x1b"
       "b",
       "", HeaderWords::kText, "a b"},
      {"line break injected", "Hi\r\nBcc: evil@x", "", HeaderWords::kText, "Hi  Bcc: evil@x"},
      {"line break in an encoded word", "\xc3\x86r\xc3\xb8\r\nX: y", "", HeaderWords::kText,
       "=?UTF-8?B?w4Zyw7g=?=  X: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 9 is counted as columns already used on the first line and 75 is the width; these values
    // are short enough that none folds.
    EXPECT_EQ(encode_rfc1522(c.in, c.charset, 9, c.kind, 75), c.want);
  }
}

// A long subject: folded with CR LF and a blank, no line past the width,
// every encoded word within 75 and holding whole UTF-8 characters.
TEST(MimeEnc, HeaderWordsFoldAndNeverSplitCharacters) {
  std::string subject = "Report:";
  // Twenty repeats of short UTF-8 and plain words make the value fold more than three times.
  for (int i = 0; i < 20; ++i) subject += " \xc3\xa9t\xc3\xa9 \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac plain";
  // A run longer than one word whose pieces would end inside a character.
  subject += " xx";
  // 60 two-byte characters exceed what one encoded word holds, so the run must be split between
  // characters.
  for (int i = 0; i < 60; ++i) subject += "\xc3\xa9";
  subject += " " + std::string(120, '\xc3');  // not UTF-8: the whole value is labelled ISO-8859-1
  // The first value drops the trailing blank and 120 bytes, 121 in all, and stays valid UTF-8; the
  // second keeps them and so is labelled ISO-8859-1 throughout.
  for (const std::string& in : {subject.substr(0, subject.size() - 121), subject}) {
    const std::string got = encode_rfc1522(in, "", 9, HeaderWords::kText, 75);
    const std::vector<std::string> lines = crlf_lines(got);
    ASSERT_GT(lines.size(), 3u);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      // The first line is counted with the 9 columns before it; every later line must start with
      // the folding blank.
      EXPECT_LE(lines[k].size() + (k == 0 ? 9 : 0), 76u) << lines[k];
      if (k > 0) EXPECT_EQ(lines[k][0], ' ');
    }
    const bool utf8 = in.size() < subject.size();
    std::size_t at = 0;
    while ((at = got.find("=?", at)) != std::string::npos) {
      // base64 holds no '?', so after skipping the word's opening the first "?=" closes it.
      const std::size_t end = got.find("?=", at + 2 + 10);
      ASSERT_NE(end, std::string::npos);
      const std::string word = got.substr(at, end + 2 - at);
      EXPECT_LE(word.size(), kEncodedWordMax);
      const std::string prefix = utf8 ? "=?UTF-8?B?" : "=?ISO-8859-1?B?";
      ASSERT_EQ(word.rfind(prefix, 0), 0u) << word;
      std::string bytes;
      // A negative result from decode_base64 fails the test.
      ASSERT_GE(decode_base64(word.substr(prefix.size(), word.size() - prefix.size() - 2), bytes), 0);
      // Each UTF-8 word must decode to valid UTF-8 on its own, so no character is split between
      // two words.
      if (utf8) EXPECT_TRUE(utf8_valid(bytes)) << word;
      at = end + 2;
    }
  }
}

TEST(MimeEnc, HeaderLimits) {
  // An ASCII word longer than any line is cut into folded pieces.
  const std::string word(2100, 'w');
  // With start column 0 the line "x" is followed by pieces of 997 w's, each 998 with its folding
  // blank: 997 + 997 + 106 = 2100, four lines in all.
  const std::vector<std::string> lines = crlf_lines(encode_rfc1522("x " + word, "", 0, HeaderWords::kText, 75));
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& l : lines) EXPECT_LE(l.size(), kDataLineMax);
  EXPECT_EQ(lines[0], "x");
  EXPECT_EQ(lines[1], " " + std::string(997, 'w'));
  // Words are never dropped, whatever the width.
  for (long w : {-1L, 1L, 5000L}) {
    SCOPED_TRACE(w);
    const std::string got = encode_rfc1522("a caf\xc3\xa9 b", "", 0, HeaderWords::kText, w);
    EXPECT_NE(got.find("=?UTF-8?B?Y2Fmw6k=?="), std::string::npos) << got;
  }
  // send_wrap below 0 turns body wrapping off, not the header words.
  ini_reset();
  ini_set("send_wrap", "-1");
  EXPECT_EQ(encode_rfc1522s("caf\xc3\xa9"), "=?UTF-8?B?Y2Fmw6k=?=");
  ini_reset();
}

TEST(MimeEnc, DisplayNamesAndParameters) {
  // Comma and quotes make an ASCII name quoted, with inner quotes backslash-escaped; a non-ASCII
  // name becomes one encoded word instead; CR and LF become blanks inside the quotes.
  EXPECT_EQ(encode_display_name("Smith, \"Bob\"", ""), "\"Smith, \\\"Bob\\\"\"");
  EXPECT_EQ(encode_display_name("M\xc3\xbcller, J\xc3\xb6rg", ""), "=?UTF-8?B?TcO8bGxlciwgSsO2cmc=?=");
  EXPECT_EQ(encode_display_name("A\r\nB", ""), "\"A  B\"");
  EXPECT_EQ(encode_words("caf\xe9", ""), "=?ISO-8859-1?B?Y2Fm6Q==?=");
  // The value is the charset, two quotes for an empty language, then upper-case percent escapes
  // for the non-ASCII bytes, the blank (%20) and '%' itself (%25); letters, digits and '.' stay.
  EXPECT_EQ(rfc2231_value("Gr\xc3\xbc\xc3\x9f"
                          "e 1%.txt",
                          "UTF-8"),
            "UTF-8''Gr%C3%BC%C3%9Fe%201%25.txt");

  struct Case {
    std::string_view in;
    bool want;
  };
  // Only a bare type/subtype with both halves non-empty is accepted; parameters, blanks, quotes,
  // line breaks and 8-bit bytes are refused.
  const Case types[] = {
      {"text/plain", true},
      {"application/vnd.ms-excel", true},
      {"image/svg+xml", true},
      {"", false},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text/plain; charset=x", false},
      {"text/plain\r\nBcc: x", false},
      {"te xt/plain", false},
      {"text/pl\"ain", false},
      {"t\xe9xt/plain", false},
  };
  for (const Case& c : types) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mime_type_token(c.in), c.want);
  }
}

TEST(MimeEnc, DoWrap) {
  struct Case {
    std::string_view name, in;
    long width;
    std::string_view want;
  };
  // A blank or tab met once the line holds at least width characters becomes LF: "aaa bbb ccc ddd"
  // at 5 breaks at the blank after "bbb" (7 columns), not after "aaa" (3). Counting restarts at CR
  // or LF, UTF-8 counts characters while other text counts bytes, an ESC stops wrapping for the
  // rest, and a width of 0 or below wraps nothing.
  const Case cases[] = {
      {"short stays", "one two", 10, "one two"},
      {"break at the first blank past the width", "aaa bbb ccc ddd", 5, "aaa bbb\nccc ddd"},
      {"word longer than the width", "abcdefgh ij", 3, "abcdefgh\nij"},
      {"line ends restart the count", "aaaa\nbb cc dd", 4, "aaaa\nbb cc\ndd"},
      {"cr restarts too", "aaaa\rbb cc dd", 4, "aaaa\rbb cc\ndd"},
      {"tab counts as blank", "aaaaaa\tb", 5, "aaaaaa\nb"},
      {"stops at ESC", "aaaaaa b \x1b$B c d e", 5, "aaaaaa\nb \x1b$B c d e"},
      {"off at 0", "aaa bbb ccc", 0, "aaa bbb ccc"},
      {"off below 0", "aaa bbb ccc", -1, "aaa bbb ccc"},
      {"utf-8 counts characters", "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9 x", 4, "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\nx"},
      {"latin-1 counts bytes", "\xe9\xe9\xe9 \xe9 x", 3, "\xe9\xe9\xe9\n\xe9 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t(c.in);
    do_wrap(t, c.width);
    EXPECT_EQ(t, c.want);
  }
}

TEST(MimeEnc, WrapForDisplay) {
  struct Case {
    std::string_view name, in;
    long width;
    std::string_view want;
  };
  // Breaks come after the last blank that fits, the blank staying on its line; a run without
  // blanks is cut at the width; an entity like "&amp;" takes one column and is never split, so
  // "abc&lt;" fills width 4; an ESC leaves this text unwrapped.
  const Case cases[] = {
      {"empty", "", 5, ""},
      {"not longer than the width", "abcde", 5, "abcde"},
      {"negative width", "abc def ghi", -1, "abc def ghi"},
      {"after the last blank", "abc def ghi", 5, "abc \ndef \nghi"},
      {"at the limit without blank", "abcdefghij", 4, "abcd\nefgh\nij"},
      {"line ends restart", "abc\nabcdef", 4, "abc\nabcd\nef"},
      {"entity kept whole", "ab &amp; cd&quot;ef", 4, "ab \n&amp; \ncd&quot;\nef"},
      {"entity at the limit", "abc&lt;def", 4, "abc&lt;\ndef"},
      {"escape leaves it", "abc \x1b$B def ghi", 3, "abc \x1b$B def ghi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap(c.in, c.width), c.want);
  }
}

TEST(MimeEnc, WrapWidthsFromIni) {
  struct Case {
    std::string_view send, read;
    long want_send, want_read;
  };
  // Unset or 0 gives 75 for sending and 85 for reading, while -1 is kept as it is for send_wrap.
  const Case cases[] = {
      {"", "", 75, 85},
      {"0", "0", 75, 85},
      {"60", "100", 60, 100},
      {"-1", "40", -1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    ini_reset();
    if (!c.send.empty()) ini_set("send_wrap", c.send);
    if (!c.read.empty()) ini_set("read_wrap", c.read);
    EXPECT_EQ(get_send_wrap(), c.want_send);
    EXPECT_EQ(get_read_wrap(), c.want_read);
  }
  // Clears the settings so the tests that follow start from none.
  ini_reset();
}

}  // namespace
}  // namespace ondral

// strutil_test.cpp - bounded copies and the ASCII helpers
#include "lib/strutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace ondral {
namespace {

// The guard byte sits just past the n + 1 bytes ncpy may write. If it survives, nothing was
// written beyond dst[n].
constexpr char kGuard = '#';

TEST(StrUtil, NcpyTable) {
  struct Case {
    const char* src;
    std::size_t n;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"abcdefghij", 3, "abc", "cut to n"},
      {"abc", 3, "abc", "exactly n"},
      {"ab", 3, "ab", "shorter than n"},
      {"", 3, "", "empty"},
      {nullptr, 3, "", "null source gives the empty text"},
      {"abc", 0, "", "n of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Exactly n + 1 bytes of room plus a guard byte that must survive; ASan
    // would report a write past the buffer too.
    std::string buf(c.n + 2, kGuard);
    // buf holds n + 2 bytes: room for n bytes, a terminator and the guard.
    char* end = ncpy(buf.data(), c.src, c.n);
    EXPECT_STREQ(buf.c_str(), c.want);
    // For "abc" with n 3, the terminator is at buf[3], so the returned pointer is buf + 4.
    EXPECT_EQ(end, buf.data() + std::strlen(c.want) + 1) << "points after the terminator";
    EXPECT_EQ(buf[c.n + 1], kGuard);
  }
  EXPECT_EQ(ncpy(nullptr, "abc", 3), nullptr);
}

TEST(StrUtil, NcpyReadsNoFurtherThanN) {
  // A source that is not terminated within n bytes: ASan catches a read
  // past the three bytes given.
  char* src = new char[3]{'x', 'y', 'z'};
  // Three bytes plus the terminator ncpy writes at dst[3].
  char dst[4];
  ncpy(dst, src, 3);
  EXPECT_STREQ(dst, "xyz");
  delete[] src;
}

TEST(StrUtil, NcatTable) {
  struct Case {
    const char* dst;
    const char* src;
    std::size_t n;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"ab", "cd", 10, "abcd", "room enough"},   {"ab", "cdef", 4, "abcd", "cut so the whole holds n"},
      {"abcd", "ef", 4, "abcd", "already full"}, {"abcdef", "gh", 4, "abcd", "longer than n: cut to n"},
      {"", "abc", 2, "ab", "empty destination"}, {"ab", nullptr, 4, "ab", "null source appends nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The buffer takes the larger of dst's length and n, plus 2, so the copied terminator and
    // dst[n] both fit. For "abcdef" with n 4, that is 8 bytes, and ncat writes the terminator at
    // index 4.
    std::string buf(std::max(std::strlen(c.dst), c.n) + 2, kGuard);
    std::memcpy(buf.data(), c.dst, std::strlen(c.dst) + 1);
    EXPECT_EQ(ncat(buf.data(), c.src, c.n), buf.data());
    EXPECT_STREQ(buf.c_str(), c.want);
    EXPECT_EQ(buf[c.n], '\0') << "position n is always a terminator";
  }
  EXPECT_EQ(ncat(nullptr, "x", 3), nullptr);
}

TEST(StrUtil, SStrnicmpTable) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t n;
    bool equal;  // result 0
    const char* why;
  };
  const Case cases[] = {
      {"Hello", "hELLo", 5, true, "case ignored"},
      {"Hello world", "hello there", 5, true, "only n compared"},
      {"ab", "ab", 5, false, "equal but shorter than n: different"},
      {"ab", "abc", 3, false, "one text ends first"},
      {"abc", "abd", 3, false, "differs"},
      {nullptr, "a", 1, false, "null first"},
      {"a", nullptr, 1, false, "null second"},
      {nullptr, nullptr, 0, false, "null wins over n of 0"},
      {"x", "y", 0, true, "n of 0"},
      {"\xc9t\xe9", "\xe9t\xc9", 3, false, "no case folding beyond ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int r = s_strnicmp(c.a, c.b, c.n);
    EXPECT_EQ(r == 0, c.equal) << "result " << r;
  }
  // The failing cases return exactly 1, not just a nonzero value.
  EXPECT_EQ(s_strnicmp("ab", "ab", 5), 1);
  EXPECT_EQ(s_strnicmp(nullptr, "a", 1), 1);
  // The sign follows the lowered bytes: 'd' - 'c' is positive even though "ABC" is upper case.
  EXPECT_LT(s_strnicmp("abc", "abd", 3), 0);
  EXPECT_GT(s_strnicmp("abd", "ABC", 3), 0);
}

TEST(StrUtil, LcEqualTable) {
  struct Case {
    std::string_view a, b;
    int want;
    const char* why;
  };
  // The "[" and "{" row shows that folding is by bit, not by letter: 0x5B gains 0x20 and equals
  // 0x7B.
  const Case cases[] = {
      {"Inbox", "INBOX", 1, "ASCII letters without case"},
      {"Inbox", "Inbo", 0, "lengths differ"},
      {"", "", 1, "both empty"},
      {"a1", "A1", 1, "digits equal"},
      {"@", "`", 0, "0x40 is below 0x41 and is not folded"},
      {"[", "{", 1, "0x5b folds to 0x7b: bit 0x20 above 0x41"},
      {"\xc9", "\xe9", 1, "high bytes fold too"},
      {"1", "\x11", 0, "below 0x41 nothing folds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(lc_equal(c.a, c.b), c.want);
  }
}

TEST(StrUtil, LowerUpperAndInPlace) {
  // Bytes outside ASCII come through lower and upper unchanged.
  EXPECT_EQ(lower("AbC\xc9z"), "abc\xc9z");
  EXPECT_EQ(upper("aBc\xe9Z"), "ABC\xe9Z");
  char s[] = "MiXeD\xc9";
  EXPECT_EQ(s_strlwr(s), s);
  EXPECT_STREQ(s, "mixed\xc9");
  // The cast picks the char* overload; otherwise a null argument would be ambiguous.
  EXPECT_EQ(s_strlwr(static_cast<char*>(nullptr)), nullptr);
  std::string t = "ABC";
  s_strlwr(t);
  EXPECT_EQ(t, "abc");
}

TEST(StrUtil, ComparisonsAndSearch) {
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_FALSE(iequals("abc", "abcd"));
  EXPECT_TRUE(icontains("multipart/Form-Data; x", "FORM-DATA"));
  EXPECT_TRUE(icontains("abc", ""));
  EXPECT_FALSE(icontains("ab", "abc"));
  EXPECT_FALSE(icontains("abc", "abd"));
}

TEST(StrUtil, TrimCutAndPrintable) {
  EXPECT_EQ(trim(" \t\r\nab c\r\n"), "ab c");
  EXPECT_EQ(trim(" \r\n "), "");
  EXPECT_EQ(cut("abcdef", 3), "abc");
  EXPECT_EQ(cut("ab", 3), "ab");
  // CR, LF and 0x7F each become '?'; the high byte at the end is kept.
  EXPECT_EQ(printable("a\r\nb\x7f\xe9", 200), "a??b?\xe9");
  EXPECT_EQ(printable("abcdef", 4), "abcd");
}

TEST(StrUtil, AtoiPrefixTable) {
  struct Case {
    std::string_view in;
    long want;
    const char* why;
  };
  const Case cases[] = {
      {"123", 123, "plain"},
      {"  42abc", 42, "leading blanks, trailing junk"},
      {"-17", -17, "negative"},
      {"+5", 5, "plus sign"},
      {"", 0, "empty"},
      {"abc", 0, "no digits"},
      {"-", 0, "sign only"},
      {"99999999999999999999999", LONG_MAX, "saturates"},
      {"-99999999999999999999999", LONG_MIN, "saturates negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(atoi_prefix(c.in), c.want);
  }
}

TEST(StrUtil, Strprintf) {
  EXPECT_EQ(strprintf("%s=%d", "a", 5), "a=5");
  std::string big(3000, 'x');
  // 3002 bytes of output is too long for the 512-byte buffer, so this takes the second formatting
  // path.
  EXPECT_EQ(strprintf("<%s>", big.c_str()), "<" + big + ">");  // beyond the small buffer
  EXPECT_EQ(strprintf("%s", ""), "");
}

}  // namespace
}  // namespace ondral

// wild_test.cpp - wildcard matching, pattern lists and directory listings
#include "lib/wild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ondral {
namespace {

// Each row carries its own reason, and SCOPED_TRACE prints it with any failure. A failing row is
// then named without counting rows, and the streamed pattern and text show the exact bytes tried.
TEST(Wild, MatchWildTable) {
  struct Case {
    std::string_view pattern, text;
    int want;
    const char* why;
  };
  // The \x literals are single bytes above 0x7f. The range row passes only when the matcher orders
  // 0x80 <= 0xe9 <= 0xff, so the class bounds and the text byte must be compared the same way.
  const Case cases[] = {
      {"*", "", 1, "lone star matches the empty text"},
      {"*", "anything at all", 1, "lone star matches everything"},
      {"", "", 1, "empty pattern matches only the empty text"},
      {"", "a", 0, "empty pattern against text"},
      {"abc", "abc", 1, "literal"},
      {"abc", "abd", 0, "literal mismatch"},
      {"abc", "ab", 0, "text too short"},
      {"ab", "abc", 0, "text too long"},
      {"ABC", "abc", 0, "case matters"},
      {"a*c", "ac", 1, "star matches none"},
      {"a*c", "abbbc", 1, "star matches a run"},
      {"a*c", "abbbd", 0, "star then mismatch"},
      {"a**c", "axc", 1, "stars in a row count as one"},
      {"*.dat", "user.dat", 1, "suffix"},
      {"*.dat", "user.dat.bak", 0, "suffix must end the text"},
      {"*a*b*c", "xaybzc", 1, "several stars"},
      {"*a*b*c", "xaybz", 0, "several stars, text runs out"},
      {"a?c", "abc", 1, "question mark"},
      {"a?c", "ac", 0, "question mark needs a byte"},
      {"[a-c]?", "bx", 1, "range then any"},
      {"[a-c]?", "dx", 0, "outside the range"},
      {"[a-c]?", "b", 0, "range then any, too short"},
      {"[^a-c]", "d", 1, "negated class"},
      {"[^a-c]", "a", 0, "negated class excludes"},
      {"[]x]", "]", 1, "']' first in the class is literal"},
      {"[]x]", "x", 1, "other member after literal ']'"},
      {"[-x]", "-", 1, "'-' first in the class is literal"},
      {"[^]]", "]", 0, "']' after '^' is literal"},
      {"[^]]", "a", 1, "negated literal ']'"},
      {"[ab-]", "-", 1, "'-' last in the class is literal"},
      {"[abc", "[abc", 1, "unclosed class is a literal '['"},
      {"[abc", "a", 0, "unclosed class is not a class"},
      {"\\*", "*", 1, "escaped star is literal"},
      {"\\*", "x", 0, "escaped star matches only '*'"},
      {"a\\", "a\\", 1, "trailing backslash is literal"},
      {"\xe9*", "\xe9t\xe9", 1, "8-bit bytes match themselves"},
      {"[\x80-\xff]", "\xe9", 1, "8-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(match_wild(c.pattern, c.text), c.want) << "pattern=" << c.pattern << " text=" << c.text;
  }
}

// Twelve "*a" pairs against 5000 bytes of 'a' can never find the final 'b'. The abort when the
// text runs out keeps the miss to about one pass per star, roughly 13 x 5000 steps. There is no
// timer, so losing the abort shows as a run that does not end rather than as a failure.
TEST(Wild, ManyStarsOnALongMissAreCheap) {
  // Without the early abort this takes exponential time; with it, the test
  // is over before anyone notices.
  std::string text(5000, 'a');
  EXPECT_EQ(match_wild("*a*a*a*a*a*a*a*a*a*a*a*a*b", text), 0);
  // The same stars ending in 'a' must still match, so the early abort may not cut off a match that
  // exists.
  EXPECT_EQ(match_wild("*a*a*a*a*a*a*a*a*a*a*a*a*a", text), 1);
}

// In "!bad.example.com,*.example.com", bad.example.com first hits the negative pattern (0) and
// then the positive one (1), and the last match gives 1. Blanks are kept, so in "a.com, b.com" the
// second pattern is " b.com" and plain b.com fails.
TEST(Wild, ListMatchTable) {
  struct Case {
    std::string_view list, text;
    int want;
    const char* why;
  };
  const Case cases[] = {
      {"*.example.com,!bad.example.com", "good.example.com", 1, "positive then negative: others pass"},
      {"*.example.com,!bad.example.com", "bad.example.com", 0, "positive then negative: last match decides"},
      {"!bad.example.com,*.example.com", "bad.example.com", 1, "negative then positive: positive wins"},
      {"!bad.example.com,*.example.com", "good.example.com", 1, "negative then positive: others pass"},
      {"a.com, b.com", "b.com", 0, "blank after comma belongs to the pattern"},
      {"a.com, b.com", " b.com", 1, "text with the blank matches"},
      {"*.EXAMPLE.com", "Host.Example.COM", 1, "both sides lower-cased"},
      {"", "x", 0, "empty list matches nothing"},
      {"x,", "x", 1, "trailing comma"},
      {"a,,b", "", 1, "empty pattern between commas matches the empty text"},
      {"!*", "x", 0, "negative star"},
      {"*,!*", "x", 0, "everything then nothing"},
      {"nomatch", "x", 0, "no pattern matches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(list_match(c.list, c.text), c.want) << "list=" << c.list << " text=" << c.text;
  }
}

// 101 p's are cut to 100, which leaves a pattern equal to the 100-byte text. The 512-byte text
// (511 x's then y) loses its y to the 511-byte cut, so "x*y" fails while "x*" matches.
TEST(Wild, ListMatchCutsPatternsAndText) {
  std::string long_pat(100, 'p');
  // A pattern is cut to 100 bytes: 101 p's match text of 100 p's.
  EXPECT_EQ(list_match(long_pat + "p", long_pat), 1);
  EXPECT_EQ(list_match(long_pat, long_pat), 1);
  // The text is cut to 511 bytes before matching.
  std::string text(511, 'x');
  EXPECT_EQ(list_match("x*y", text + "y"), 0);
  EXPECT_EQ(list_match("x*", text + "y"), 1);
}

// The hook is a bare function pointer with no context, so messages are gathered in a global.
// collect copies each text into a std::string, so a record does not depend on the caller's buffer.
std::vector<std::string> g_msgs;
void collect(const char* text) { g_msgs.emplace_back(text); }

// Each test gets a fresh directory with three .dat files, one .txt and a subdirectory sub holding
// x.dat. That lets sorting, filtering and a pattern with a directory part be checked.
class WildDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, and dir is
    // read from it only after the call.
    char tmpl[] = "/tmp/wild_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* n : {"b.dat", "a.dat", "c.txt", "d.dat"}) touch(dir + "/" + n);
    ::mkdir((dir + "/sub").c_str(), 0700);
    touch(dir + "/sub/x.dat");
    g_msgs.clear();
    wild_set_msg_hook(collect);
  }
  void TearDown() override {
    // The null hook sends messages to standard error again, so nothing outside this fixture writes
    // into g_msgs.
    wild_set_msg_hook(nullptr);
    std::filesystem::remove_all(dir);
  }
  // ASSERT_NE in a void helper returns only from touch. SetUp goes on after a failed create, but
  // the test is already marked failed.
  static void touch(const std::string& p) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    (void)std::fclose(f);
  }
  std::string dir;
};

using Names = std::vector<std::string>;

TEST_F(WildDir, FindListsMatchingNamesSorted) {
  Names names;
  // sub/x.dat is not counted, so the listing looks only at the named directory.
  EXPECT_EQ(wild_find2(dir, "*.dat", names, 10), 3);
  EXPECT_EQ(names, (Names{"a.dat", "b.dat", "d.dat"}));
  EXPECT_EQ(wild_find2(dir, "*", names, 10), 5);  // never "." or ".."
  EXPECT_EQ(names, (Names{"a.dat", "b.dat", "c.txt", "d.dat", "sub"}));
  // The directory part of the pattern is followed, and the names come back without it.
  EXPECT_EQ(wild_find2(dir, "sub/*.dat", names, 10), 1);
  EXPECT_EQ(names, (Names{"x.dat"}));
  // A miss still replaces names, so the earlier results are gone.
  EXPECT_EQ(wild_find2(dir, "*.none", names, 10), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(g_msgs.empty());
}

// Exactly max matches is silent. A maximum one below the match count keeps the two lowest names
// and reports once.
TEST_F(WildDir, FindStopsAtTheMaximumAndReportsIt) {
  Names names;
  EXPECT_EQ(wild_find2(dir, "*.dat", names, 3), 3);  // at the limit: silent
  EXPECT_TRUE(g_msgs.empty());
  EXPECT_EQ(wild_find2(dir, "*.dat", names, 2), 2);
  EXPECT_EQ(names, (Names{"a.dat", "b.dat"}));
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0], "maxwild exceeded 3>2");
}

TEST_F(WildDir, LengthLimitsAndMissingDirectories) {
  Names names;
  // The x's pad the path to exactly 200 bytes; a 20-byte temp directory gets 179 of them. At 200
  // bytes the length is allowed and the directory just does not exist, so nothing is reported. A
  // 201-byte path and a 201-star pattern each add one report.
  std::string long_dir = dir + "/" + std::string(200 - dir.size() - 1, 'x');  // exactly 200
  ASSERT_EQ(long_dir.size(), 200u);
  EXPECT_EQ(wild_find2(long_dir, "*", names, 10), 0);  // at the limit: just not there
  EXPECT_TRUE(g_msgs.empty());
  EXPECT_EQ(wild_find2(long_dir + "y", "*", names, 10), 0);
  EXPECT_EQ(wild_find_any(dir, std::string(201, '*')), 0);
  // 200 stars are within the limit and act as one star, so any entry matches.
  EXPECT_EQ(wild_find_any(dir, std::string(200, '*')), 1);
  ASSERT_EQ(g_msgs.size(), 2u);
  EXPECT_EQ(g_msgs[0], "wild_find2: Path or wild too long");
  EXPECT_EQ(wild_find2(dir + "/nothere", "*", names, 10), 0);
  EXPECT_EQ(wild_find_any(dir + "/nothere", "*"), 0);
}

TEST_F(WildDir, FindAny) {
  EXPECT_EQ(wild_find_any(dir, "c.*"), 1);
  EXPECT_EQ(wild_find_any(dir, "e.*"), 0);
  // Literal "." and ".." find nothing because those entries are never listed.
  EXPECT_EQ(wild_find_any(dir, "."), 0);
  EXPECT_EQ(wild_find_any(dir, ".."), 0);
}

}  // namespace
}  // namespace ondral

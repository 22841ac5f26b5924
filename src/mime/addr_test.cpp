// addr_test.cpp - address tokens, bare addresses, quoted parts, brackets
#include "mime/addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondral {
namespace {

// tokens - every token of a list.
std::vector<std::string> tokens(std::string_view list, std::string_view seps) {
  // Each view is copied into a string because it points into list.
  std::vector<std::string> out;
  AddrTokens t(list, seps);
  while (auto tok = t.next_addr()) out.emplace_back(*tok);
  return out;
}

// addresses - the tokens that are addresses, as sending takes them.
std::vector<std::string> addresses(std::string_view list) {
  // Quoted parts go first, so commas and '@' inside a display name never reach the tokenizer; 2048
  // keeps at most 2047 bytes. Only tokens with '@' survive fix_addr.
  const std::string plain = strnqcpy(list, 2048);
  std::vector<std::string> out;
  AddrTokens t(plain, ", <>");
  while (auto tok = t.next_addr())
    if (auto a = fix_addr(*tok)) out.push_back(*a);
  return out;
}

// With "," alone, the blank after a comma stays in the token (" b@y"). Quotes and parentheses hide
// separators, and a backslash inside them hides the next quote. A stray ')' at depth 0 is an
// ordinary byte, and empty seps return the whole list as one token.
TEST(MimeAddr, NextAddrTokens) {
  struct Case {
    const char* why;
    std::string_view list, seps;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", ", <>", {}},
      {"only separators", " ,, <> ", ", <>", {}},
      {"two addresses", "a@x, b@y", ",", {"a@x", " b@y"}},
      {"blank separators too", "a@x, b@y", ", ", {"a@x", "b@y"}},
      {"display name and brackets", "Fred Bloggs <fred@x>", ", <>", {"Fred", "Bloggs", "fred@x"}},
      {"quoted comma stays", "\"Smith, J\" <js@x>, b@y", ", <>", {"\"Smith, J\"", "js@x", "b@y"}},
      {"quoted comma, comma only", "\"Smith, J\" <js@x>, b@y", ",", {"\"Smith, J\" <js@x>", " b@y"}},
      {"comment with comma", "fred@x (Bloggs, Fred), b@y", ",", {"fred@x (Bloggs, Fred)", " b@y"}},
      {"nested comment", "a@x (one (two, three) four), b@y", ",", {"a@x (one (two, three) four)", " b@y"}},
      {"escaped quote", "\"a \\\", b\" <a@x>, c@y", ",", {"\"a \\\", b\" <a@x>", " c@y"}},
      {"unclosed quote runs to the end", "\"open, a@x, b@y", ",", {"\"open, a@x, b@y"}},
      {"unclosed comment runs to the end", "a@x (note, b@y", ",", {"a@x (note, b@y"}},
      {"stray closing parenthesis", "a@x), b@y", ",", {"a@x)", " b@y"}},
      {"trailing backslash", "\"a\\", ",", {"\"a\\"}},
      {"no separators given", "a@x, b@y", "", {"a@x, b@y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tokens(c.list, c.seps), c.want);
  }
}

TEST(MimeAddr, NextAddrPositionCarriesOn) {
  std::string_view list = "a@x,b@y";
  std::size_t pos = 0;
  EXPECT_EQ(next_addr(list, ",", pos), "a@x");
  // The comma at index 3 ended the token and is passed, so pos is 4.
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(next_addr(list, ",", pos), "b@y");
  // The last token ended at the list's end, so pos is the size (7), not one past it.
  EXPECT_EQ(pos, list.size());
  EXPECT_FALSE(next_addr(list, ",", pos));
  // A position past the end is clamped to the size and gives none.
  pos = 99;  // past the end
  EXPECT_FALSE(next_addr(list, ",", pos));
  EXPECT_EQ(pos, list.size());
}

// The walk sending does: quoted parts dropped, tokens without '@' skipped.
TEST(MimeAddr, RecipientsOfAToText) {
  // "Fred <fred>" yields the tokens Fred and fred, neither with '@', so only b@y remains. In the
  // last row strnqcpy removes "fred@x" before tokenizing.
  struct Case {
    const char* why;
    std::string_view to;
    std::vector<std::string> want;
  } cases[] = {
      {"quoted display name with a comma", "\"Bloggs, Fred\" <fred@x>, b@y", {"fred@x", "b@y"}},
      {"comment", "fred@x (Fred Bloggs)", {"fred@x"}},
      {"name with bare user", "Fred <fred>, b@y", {"b@y"}},
      {"blanks only", "   ", {}},
      {"empty", "", {}},
      {"at-sign in the quoted name", "\"fred@x\" <real@y>", {"real@y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(addresses(c.to), c.want);
  }
}

TEST(MimeAddr, FixAddr) {
  EXPECT_EQ(fix_addr("a@x"), "a@x");
  EXPECT_FALSE(fix_addr("Fred"));
  EXPECT_FALSE(fix_addr(""));
  // 509 a's plus "@x" is exactly 511 bytes and is kept whole; one more byte is cut off, leaving
  // 511.
  const std::string at_limit = std::string(kAddrFixMax - 2, 'a') + "@x";
  EXPECT_EQ(fix_addr(at_limit), at_limit);
  EXPECT_EQ(fix_addr(at_limit + "y")->size(), kAddrFixMax);
}

// In the two-part row both quoted parts vanish and the blanks around them remain, which gives two
// blanks before y. The NUL row passes an explicit length, since a view built from a bare pointer
// stops at the NUL.
TEST(MimeAddr, Strnqcpy) {
  struct Case {
    const char* why;
    std::string_view text;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"quoted name", "\"Smith, J\" <js@x>", 100, " <js@x>"},
      {"two quoted parts", "\"a\" x \"b\" y", 100, " x  y"},
      {"unclosed quote drops the rest", "a \"b c", 100, "a "},
      {"escaped quote inside", "\"a \\\" b\" c", 100, " c"},
      {"size cuts", "abcdef", 4, "abc"},
      {"size one", "abc", 1, ""},
      {"size zero", "abc", 0, ""},
      {"empty", "", 10, ""},
      {"nul byte kept", std::string_view("a\0b", 3), 10, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(strnqcpy(c.text, c.size), c.want);
  }
}

// 997 bytes fit inside the brackets, and the 998th is dropped.
TEST(MimeAddr, Brkt) {
  EXPECT_EQ(brkt("a@x"), "<a@x>");
  EXPECT_EQ(brkt("Fred <a@x>"), "Fred <a@x>");
  EXPECT_EQ(brkt(""), "<>");
  const std::string at_limit(kBrktMax, 'a');
  EXPECT_EQ(brkt(at_limit), "<" + at_limit + ">");
  EXPECT_EQ(brkt(at_limit + "b"), "<" + at_limit + ">");
}

TEST(MimeAddr, AddrOnly) {
  struct Case {
    const char* why;
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"angle brackets", "Fred Bloggs <fred@example.com>", "fred@example.com"},
      {"quoted name with a comma", "\"Bloggs, Fred\" <fred@example.com>", "fred@example.com"},
      {"last angle wins", "\"a <b@c>\" <fred@example.com>", "fred@example.com"},
      {"unclosed angle", "Fred <fred@example.com", "fred@example.com"},
      {"comment after", "fred@example.com (Fred)", "fred@example.com"},
      {"comment before", "(Fred) fred@example.com", " fred@example.com"},
      {"leading blanks and tabs", " \t fred@example.com", "fred@example.com"},
      {"name with bare user", "Fred <fred>", std::nullopt},
      {"no at-sign", "Fred Bloggs", std::nullopt},
      {"blanks", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"empty brackets", "x@y <>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(addr_only(c.in), c.want);
  }
}

}  // namespace
}  // namespace ondral

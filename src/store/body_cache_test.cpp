/*
 * Checks that what body_cache_text writes is read back by body_cache_parse with the same body and
 * variables, under its own key only, even for an empty body with no variables. Every altered text
 * must be refused and must leave the output untouched.
 */
#include "store/body_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace ondral {
namespace {

// What is written reads back whole, and only under its key; any change to
// the file makes it a miss.
TEST(BodyCache, ReadsBackOnlyWhatWasWrittenWhole) {
  BodyCache in;
  in.body = "<p>body\nwith\nlines 12 34\n</p>";
  in.vars = {{"safe_note", "Made safe to show: 1 script removed."}, {"roffset", "9000"}, {"empty", ""}};
  const std::string text = body_cache_text("k1", in);
  BodyCache out;
  ASSERT_TRUE(body_cache_parse(text, "k1", out));
  EXPECT_EQ(out.body, in.body);
  EXPECT_EQ(out.vars, in.vars);

  BodyCache none;
  none.body = "";
  ASSERT_TRUE(body_cache_parse(body_cache_text("k", none), "k", out));
  EXPECT_EQ(out.body, "");
  EXPECT_TRUE(out.vars.empty());

  struct Case {
    const char* why;
    std::string text;
  };
  std::string flipped = text;
  // The byte four from the end lies in the body; flipping bit 0x20 keeps the length but breaks the
  // checksum.
  flipped[text.size() - 4] ^= 0x20;
  std::string longer = text;
  // One byte goes in before the final two, so the payload no longer has the length its header
  // gives.
  longer.insert(text.size() - 2, "x");
  const Case misses[] = {
      {"another key", body_cache_text("k2", in)},
      {"a key that starts the same", body_cache_text("k10", in)},
      {"cut short", text.substr(0, text.size() - 1)},
      {"a byte longer", longer},
      {"a byte changed", flipped},
      {"empty", ""},
      {"another format", "ondral-body 2" + text.substr(13)},
      {"only the head", text.substr(0, text.find("safe_note"))},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.why);
    BodyCache got;
    // A refused parse must not write to out; the marker body shows whether it did.
    got.body = "untouched";
    EXPECT_FALSE(body_cache_parse(c.text, "k1", got));
    EXPECT_EQ(got.body, "untouched");
  }
}

}  // namespace
}  // namespace ondral

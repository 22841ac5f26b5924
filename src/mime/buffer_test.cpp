// buffer_test.cpp - the message buffer and its two line readers
#include "mime/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/walk.h"
#include "support/cgi.h"

namespace ondral {
namespace {
using namespace std::string_literals;

// Each test starts and ends with mime_reset, so state left by one test cannot reach the next. load
// calls get_line_reset first because msg_add appends to the buffer.
class MimeBuffer : public ::testing::Test {
 protected:
  void SetUp() override { mime_reset(); }
  void TearDown() override { mime_reset(); }
  static void load(std::string_view text) {
    get_line_reset();
    msg_add(test::to_crlf(text));
  }
  static std::vector<std::string> display_lines() {
    std::vector<std::string> out;
    while (auto l = get_line()) out.emplace_back(*l);
    return out;
  }
  // Both helpers read on from wherever their reader stands. That is why each test calls
  // part_rewind before part_lines.
  static std::vector<std::string> part_lines() {
    std::vector<std::string> out;
    while (auto l = part_line()) out.emplace_back(*l);
    return out;
  }
};

TEST_F(MimeBuffer, BothReadersYieldTheSameLinesOfACrLfMessage) {
  // The "s" suffix keeps the NUL inside "body\0 3", and the seven-byte string in want matches it.
  // The final "\n" gives a last empty line.
  load("Subject: x\n\nbody 1\n\nbody\0 3\n"s);
  std::vector<std::string> want = {"Subject: x", "", "body 1", "", std::string("body\0 3", 7), ""};
  EXPECT_EQ(display_lines(), want);
  part_rewind();
  EXPECT_EQ(part_lines(), want);
  EXPECT_FALSE(get_line());  // the end flag holds until get_line_reset
  // Rewinding does not clear the end either.
  get_line_rewind();
  EXPECT_FALSE(get_line());
}

TEST_F(MimeBuffer, LongLinesAreCutAndTheirRestSkipped) {
  // 3000 bytes is longer than either limit, so each reader returns a cut line. It then skips the
  // rest, and the next line is "next" rather than more 'a's.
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

TEST_F(MimeBuffer, LineEndsDifferBetweenTheReaders) {
  struct Case {
    const char* why;
    std::string buf;
    std::vector<std::string> display, part;
  };
  // The cases show that the display reader splits at a lone LF and drops the byte after a CR. The
  // part reader keeps both: "ab\rxc\r\n" gives "c" to one reader and "xc" to the other.
  const Case cases[] = {
      {"lone LF ends a display line only", "a\nb\r\n", {"a", "b", ""}, {"a\nb", ""}},
      {"the byte after CR is skipped by the display reader", "ab\rxc\r\n", {"ab", "c", ""}, {"ab", "xc", ""}},
      {"CR as the last byte", "ab\r", {"ab", ""}, {"ab", ""}},
      {"no terminator at all", "tail", {"tail"}, {"tail"}},
      {"empty buffer", "", {""}, {""}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}, {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The reset between cases stops each buffer from being added to the one before.
    get_line_reset();
    msg_add(c.buf);
    EXPECT_EQ(display_lines(), c.display);
    part_rewind();
    EXPECT_EQ(part_lines(), c.part);
  }
}

// With no msg_add at all there is not even the single empty line an empty buffer gives.
TEST_F(MimeBuffer, NoBufferGivesNoLines) {
  get_line_reset();
  EXPECT_FALSE(get_line());
  EXPECT_FALSE(part_line());
}

TEST_F(MimeBuffer, MimeLineCutsAtAnyLimitAndNeverReadsPastTheBuffer) {
  const std::string buf = "abc\r\ndefgh\nij";
  // Limits 0 to 7 cover cutting "defgh" to nothing, cutting it in part (limit 3 gives "def") and
  // not cutting it. Three lines at every limit show that a cut line's rest is skipped, not
  // returned.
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

// The display reader ends a line at a CR (and skips the byte after it)
// or at a lone LF, wherever they fall.
TEST_F(MimeBuffer, DisplayLinesEndAtEveryKindOfLineEnd) {
  struct Case {
    std::string buf;
    std::vector<std::string> lines;
  };
  // In "ab\n\r\ncd", the LF ends "ab" and the CR ends an empty line. The LF after that CR is
  // skipped as the byte after a CR.
  const Case cases[] = {
      {"a\r\nb\nc\rd", {"a", "b", "c", ""}}, {"\n\n", {"", "", ""}},
      {"x\ry\nz", {"x", "", "z"}},           {"long line without an end", {"long line without an end"}},
      {"ab\n\r\ncd", {"ab", "", "cd"}},      {"\r", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buf);
    LineCursor cur;
    std::vector<std::string> got;
    while (auto l = mime_line(c.buf, cur, LineEnd::kCrOrLf, kLineMax)) got.emplace_back(*l);
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(MimeBuffer, MimeLineOverAViewWithNoStorage) {
  for (LineEnd mode : {LineEnd::kCrOrLf, LineEnd::kCrOnly}) {
    LineCursor cur;
    // A view with no storage still gives one empty line. It then sets cur.end, so the next call
    // gives nothing.
    std::optional<std::string_view> l = mime_line(std::string_view(), cur, mode, kLineMax);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, "");
    EXPECT_TRUE(cur.end);
    EXPECT_FALSE(mime_line(std::string_view(), cur, mode, kLineMax));
  }
}

TEST_F(MimeBuffer, TextPastTheLimitIsDroppedAndTheRestKept) {
  get_line_reset();
  msg_add("a\r\n");
  EXPECT_FALSE(mime_state().dropped);
  // One piece that would pass kMsgBufMax is dropped whole; what came
  // before stays, and later pieces that fit are still added.
  const std::string big(kMsgBufMax, 'x');
  // The 3 bytes already held plus kMsgBufMax pass the limit, so the piece is dropped.
  msg_add(big);
  EXPECT_TRUE(mime_state().dropped);
  EXPECT_EQ(msg_view(), "a\r\n");
  msg_add("b\r\n");
  EXPECT_EQ(msg_view(), "a\r\nb\r\n");
  // get_line_reset empties the buffer and clears dropped together.
  get_line_reset();
  EXPECT_FALSE(mime_state().dropped);
  EXPECT_EQ(msg_view(), "");
}

}  // namespace
}  // namespace ondral

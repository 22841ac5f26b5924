// list_test.cpp - the list page's pure parts: match list and paging
#include "reading/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondral {
namespace {

// Each case is parsed from its line: "!" right after the opening quote sets negate and is not kept
// in the pattern, blanks and TABs before the value are skipped but those inside and after it stay
// ("two words "), a line that ends after the variable gives an empty value, an empty pattern is
// accepted, and the key may run straight into the opening quote.
TEST(ListMatch, ParsesEntries) {
  struct Case {
    const char* line;
    bool ok;
    const char* key;
    const char* pattern;
    bool negate;
    const char* var;
    const char* value;
  };
  const Case cases[] = {
      {"from \"boss\" rowclass urgent", true, "from", "boss", false, "rowclass", "urgent"},
      {"subject \"!re:\" fresh yes", true, "subject", "re:", true, "fresh", "yes"},
      {"to \"a b\" cls \t two words ", true, "to", "a b", false, "cls", "two words "},
      {"  from\t\"x\"\tv", true, "from", "x", false, "v", ""},
      {"from \"\" all on", true, "from", "", false, "all", "on"},
      {"from\"x\" v 1", true, "from", "x", false, "v", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MatchEntry e;
    // ASSERT ends this case on a wrong result, so a parse that fails is not also reported field by
    // field.
    ASSERT_EQ(list_match_parse(c.line, e), c.ok);
    EXPECT_EQ(e.key, c.key);
    EXPECT_EQ(e.pattern, c.pattern);
    EXPECT_EQ(e.negate, c.negate);
    EXPECT_EQ(e.var, c.var);
    EXPECT_EQ(e.value, c.value);
  }
}

// Each line lacks one of the parts a match line needs: a key before the quote, both quotes around
// the pattern, or a variable name after them (blanks alone do not count as one).
TEST(ListMatch, RefusesBadEntries) {
  struct Case {
    const char* line;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty line"},
      {"from boss rowclass urgent", "pattern without quotes"},
      {"from \"boss rowclass urgent", "pattern without its closing quote"},
      {"from \"boss\"", "no variable name"},
      {"from \"boss\"   ", "only blanks after the pattern"},
      {"\"boss\" rowclass urgent", "no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MatchEntry e;
    // Only the result is checked; what the entry holds after a refused line is left unasserted.
    EXPECT_FALSE(list_match_parse(c.line, e));
  }
}

// The prefix "re" names both reply-to and resent-from; resent-from is the later field and is
// empty, so it decides and the value is "" although reply-to holds "nobody".
TEST(ListMatch, AppliesToFieldsWhoseKeyStartsWithTheEntryKey) {
  MessageRecord r;
  r[kFFrom] = "The Boss <boss@example.org>";
  r[kFSubject] = "Quarterly numbers";
  r[kFReplyTo] = "nobody@example.org";
  r[kFResentFrom] = "";
  struct Case {
    const char* line;
    bool matched;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"from \"boss\" c urgent", true, "urgent", "field holds the pattern"},
      {"FROM \"boss\" c urgent", true, "urgent", "key compared without case"},
      {"from \"Boss\" c urgent", true, "urgent", "pattern compared with case: The Boss"},
      {"from \"BOSS\" c urgent", true, "", "pattern compared with case"},
      {"from \"!boss\" c calm", true, "", "negated: field holds the pattern"},
      {"subject \"!boss\" c calm", true, "calm", "negated: field lacks the pattern"},
      {"subj \"numbers\" c x", true, "x", "a key prefix names the field"},
      {"re \"nobody\" c x", true, "", "several fields: the last one decides (resent-from)"},
      {"x-nothing \"a\" c x", false, "", "no field has that key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MatchEntry e;
    ASSERT_TRUE(list_match_parse(c.line, e));
    // matched starts true so that the last case shows list_match_apply setting it to false.
    bool matched = true;
    EXPECT_EQ(list_match_apply(e, r, matched), c.want);
    EXPECT_EQ(matched, c.matched);
  }
}

// With 25 records and 10 per page, the pages start at records 24, 14 and 4, and the last one holds
// 4 down to 0 (5 rows). A top that lies between those, such as 0, is not moved to a page start: it
// gives page 3 with one row and a newer page starting at 0 + 10 = 10.
TEST(ListPaging, TwentyFiveRecordsTenPerPage) {
  struct Case {
    int upto;
    int page_num, top, rows, prev, next;
  };
  const Case cases[] = {
      {-1, 1, 24, 10, -1, 14},  // no "upto": the last record
      {24, 1, 24, 10, -1, 14}, {14, 2, 14, 10, 24, 4},  {4, 3, 4, 5, 14, -1},
      {0, 3, 0, 1, 10, -1},    {99, 1, 24, 10, -1, 14},  // past the end: the last record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upto);
    const ListPaging g = list_paging(25, 10, c.upto, true);
    EXPECT_EQ(g.pages, 3);
    EXPECT_EQ(g.page_num, c.page_num);
    EXPECT_EQ(g.top, c.top);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.prev_upto, c.prev);
    EXPECT_EQ(g.next_upto, c.next);
  }
}

// Without use_page_size, all 25 rows from 24 are listed, yet the page number and links still
// follow the requested top 14. A page size near INT_MAX and a top near INT_MIN must not overflow,
// and the latter reads as the last record.
TEST(ListPaging, Limits) {
  struct Case {
    int n, p, upto;
    bool use;
    int pages, page_num, top, rows, prev, next;
    const char* why;
  };
  const Case cases[] = {
      {25, 0, -1, true, 1, 1, 24, 25, -1, -1, "page size 0: one page, no paging links"},
      {25, -7, 3, true, 1, 1, 3, 4, -1, -1, "a negative size counts as 0"},
      {0, 10, -1, true, 1, 1, -1, 0, -1, -1, "empty folder: one page, no rows"},
      {10, 10, -1, true, 1, 1, 9, 10, -1, -1, "exactly one page"},
      {11, 10, -1, true, 2, 1, 10, 10, -1, 0, "one record more than a page"},
      {9, 10, -1, true, 1, 1, 8, 9, -1, -1, "one record less than a page"},
      {25, 10, 14, false, 3, 2, 24, 25, 24, 4, "without use_page_size everything is listed"},
      {5, 2147483647, -1, true, 1, 1, 4, 5, -1, -1, "huge size: no overflow"},
      {5, 3, -2147483647, true, 2, 1, 4, 3, -1, 1, "hugely negative top: the last record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ListPaging g = list_paging(c.n, c.p, c.upto, c.use);
    EXPECT_EQ(g.pages, c.pages);
    EXPECT_EQ(g.page_num, c.page_num);
    EXPECT_EQ(g.top, c.top);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.prev_upto, c.prev);
    EXPECT_EQ(g.next_upto, c.next);
  }
}

// Starting from the default top and following next_upto, every folder size from 0 to 40 and page
// size from 1 to 12 must number its pages 1, 2, 3, …, end with the reported page count, and list
// each record exactly once. An empty folder gives one page with no rows.
TEST(ListPaging, PagesCoverEveryRecordOnce) {
  for (int n = 0; n <= 40; ++n)
    for (int p = 1; p <= 12; ++p) {
      SCOPED_TRACE(std::to_string(n) + "/" + std::to_string(p));
      std::vector<int> seen(static_cast<std::size_t>(n), 0);
      int upto = -1, pages = 0;
      for (;;) {
        const ListPaging g = list_paging(n, p, upto, true);
        ++pages;
        EXPECT_EQ(g.page_num, pages);
        // A page's rows are its top record and the rows - 1 records below it.
        for (int k = 0; k < g.rows; ++k) ++seen[static_cast<std::size_t>(g.top - k)];
        if (g.next_upto < 0) {
          EXPECT_EQ(g.pages, std::max(pages, 1));
          break;
        }
        upto = g.next_upto;
      }
      for (int s : seen) EXPECT_EQ(s, 1);
    }
}

}  // namespace
}  // namespace ondral

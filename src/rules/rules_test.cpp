// rules_test.cpp - the pure parts of the filtering rules: matching a
// header and the body, the user's own addresses in a forward list, the
// option lists of the rules page and the rule log as a page shows it.
#include "rules/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.h"

namespace ondral {
namespace {

// Each test begins with request_reset_all(), so the rule log test further down can expect exactly
// the lines it adds itself.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override { request_reset_all(); }
};

// Each case carries its name into SCOPED_TRACE, so a failing expectation says which case broke.
// Only ASCII letters are folded: the two top-bit byte pairs must match byte for byte, and a NUL
// does not end the field.
TEST_F(RulesTest, FieldMatchTable) {
  struct Case {
    const char* name;
    std::string_view field, pattern;
    bool case_sensitive, want;
  };
  const Case cases[] = {
      {"capitalised word, any case: lower", "your invoice is here", "Invoice", false, true},
      {"capitalised word, any case: capitals", "YOUR INVOICE IS HERE", "Invoice", false, true},
      {"exact capitals asked: lower text", "your invoice is here", "Invoice", true, false},
      {"exact capitals asked: same text", "your Invoice is here", "Invoice", true, true},
      {"anywhere in the field", "Fred <fred@shop.example>", "@shop.example", false, true},
      {"not there", "Fred <fred@shop.example>", "@shop.example.org", false, false},
      {"empty pattern matches nothing", "anything", "", false, false},
      {"empty field", "", "x", false, false},
      {"top-bit bytes compared as they are",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       "\xc3\xbc", false, true},
      {"top-bit bytes are not case-folded", "\xc3\x9c", "\xc3\xbc", false, false},
      {"NUL inside the field", std::string_view("a\0invoice", 9), "invoice", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_field_matches(c.field, c.pattern, c.case_sensitive), c.want);
  }
}

// head is 507 'a's (kRulePatternMax 511 minus 4). With "word" the field is exactly 511 bytes and
// matches. With "aword" it is 512 bytes, the cut drops the final 'd', and only "wor" is left to
// compare.
TEST_F(RulesTest, FieldAndPatternCutAtTheirLimit) {
  const std::string head(kRulePatternMax - 4, 'a');
  // The text ends just inside the compared part, and just past it.
  EXPECT_TRUE(rule_field_matches(head + "word", "word", false));
  EXPECT_FALSE(rule_field_matches(head + "aword", "word", false));
  // A pattern longer than the limit is compared as its first bytes.
  const std::string long_pattern = std::string(kRulePatternMax, 'b') + "zzz";
  EXPECT_TRUE(rule_field_matches(std::string(kRulePatternMax, 'b'), long_pattern, true));
}

// kBodyChunk is 510. 506 'y's plus "word" fill the first piece exactly. 508 'y's leave "wo" in the
// first piece and "rd" in the next, so nothing is found. 510 'y's force a cut, and "word" starts
// the second piece. Each 501-byte line_of_500, LF included, stays a single piece.
TEST_F(RulesTest, BodyFindTable) {
  const std::string line_of_500 = std::string(500, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text, pattern;
    bool case_sensitive, want;
  };
  const Case cases[] = {
      {"in the headers", "Subject: hello\nX-List: unsubscribe me\n\nbody\n", "UNSUBSCRIBE", false, true},
      {"in the body, exact capitals", "Subject: a\n\nPlease Unsubscribe\n", "Unsubscribe", true, true},
      {"exact capitals do not match", "Subject: a\n\nplease unsubscribe\n", "Unsubscribe", true, false},
      {"last line without line end", "Subject: a\n\nend word", "word", false, true},
      {"never across a line end", "Subject: a\n\nun\nsubscribe\n", "unsubscribe", false, false},
      {"a line end in the pattern stays inside one piece", "a\nb\n", "a\n", false, true},
      {"at the end of a full first piece", std::string(kBodyChunk - 4, 'y') + "word" + "rest\n", "word", false, true},
      {"split by the piece limit", std::string(kBodyChunk - 2, 'y') + "word\n", "word", false, false},
      {"in the piece after a cut", std::string(kBodyChunk, 'y') + "word\n", "word", false, true},
      {"after many lines", line_of_500 + line_of_500 + "target\n", "TARGET", false, true},
      {"empty pattern", "text\n", "", false, false},
      {"empty text", "", "x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_find_text(c.text, c.pattern, c.case_sensitive), c.want);
  }
}

// The own addresses are kept in lower case, as rule_own_address requires. The result is the
// address as written in the list, capitals and all.
TEST_F(RulesTest, OwnAddressFoundInAForwardList) {
  const std::vector<std::string> own = {"alice@example.org", "a.smith@work.example"};
  struct Case {
    const char* name;
    std::string_view list, want;
  };
  // The whole bare address is compared. "malice@..." contains an own address but is not one, and
  // an address inside a quoted display name is dropped before comparing.
  const Case cases[] = {
      {"bare", "alice@example.org", "alice@example.org"},
      {"other capitals", "Alice@EXAMPLE.org", "Alice@EXAMPLE.org"},
      {"with a display name", "Alice Smith <a.smith@work.example>", "a.smith@work.example"},
      {"second of a list", "bob@example.net, alice@example.org", "alice@example.org"},
      {"quoted name holding an address", "\"alice@example.org\" <bob@example.net>", ""},
      {"someone else", "bob@example.net", ""},
      {"a longer address that contains it", "malice@example.org", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_own_address(c.list, own), c.want);
  }
}

// Header positions follow kRuleHeaders, with "(No Rule)" at 0. Both header names and action names
// are compared exactly, so lower-case "subject" and "move" are not recognised, and "(No action)"
// is kNone.
TEST_F(RulesTest, HeaderAndActionNames) {
  EXPECT_EQ(rule_header_index("(No Rule)"), 0);
  EXPECT_EQ(rule_header_index("Subject"), 2);
  EXPECT_EQ(rule_header_index("Body"), 4);
  EXPECT_EQ(kRuleHeaderFields[rule_header_index("Body")], kRuleBody);
  EXPECT_EQ(rule_header_index("subject"), -1) << "names are compared exactly";
  EXPECT_EQ(rule_header_index(""), -1);
  EXPECT_EQ(rule_action_of("Move"), RuleAction::kMove);
  EXPECT_EQ(rule_action_of("Forward"), RuleAction::kForward);
  EXPECT_EQ(rule_action_of("Delete"), RuleAction::kDelete);
  EXPECT_EQ(rule_action_of("(No action)"), RuleAction::kNone);
  EXPECT_EQ(rule_action_of("move"), RuleAction::kNone);
  EXPECT_EQ(rule_action_of(""), RuleAction::kNone);
}

// With open HTML the first entry is a bare "<option>". Every later entry closes the one before it.
// An unselected entry gets an empty %s, hence the two spaces before value. The last entry is left
// for the template to close.
TEST_F(RulesTest, OptionLists) {
  const std::vector<RuleOption> opts = {{"From", "From", false}, {"Subject", "Subject", true}};
  EXPECT_EQ(rule_option_list("", "(No Rule)", opts, true, false),
            "<option>(No Rule)</option>\n<option  value=\"From\">From</option>\n"
            "<option selected value=\"Subject\">Subject");
  // A separator set: the template opens the first option itself.
  EXPECT_EQ(rule_option_list("", "(No Rule)", {}, false, false), "(No Rule)");
  // A first entry with a value of its own.
  EXPECT_EQ(rule_option_list("(none)", "(none)", {}, true, false), "<option value=\"(none)\">(none)");
  // WML: whole options, nothing marked (the select names its value).
  EXPECT_EQ(rule_option_list("", "(No Rule)", opts, true, true),
            "<option value=\"(No Rule)\">(No Rule)</option><option value=\"From\">From</option>"
            "<option value=\"Subject\">Subject</option>");
}

// The first name is escaped, so no raw "<b>" may remain.
TEST_F(RulesTest, OptionListsEscapeCutAndStayWithinTheirSize) {
  // A folder name is a label: escaped, and cut to its limit, never inside
  // a UTF-8 character.
  const std::string name = "<b>\"x\"&" + std::string(kRuleLabelMax, 'n');
  const std::string out = rule_option_list("", "(none)", {{name, name, false}}, true, false);
  EXPECT_EQ(out.find("<b>"), std::string::npos);
  EXPECT_NE(out.find("&lt;b&gt;&quot;x&quot;&amp;"), std::string::npos);
  // wide is 89 bytes. The two-byte character would end at byte 91, one past kRuleLabelMax (90), so
  // both of its bytes go and no lone lead byte is left.
  const std::string wide(kRuleLabelMax - 1, 'w');
  const std::string umlaut = wide + "\xc3\xbc";  // the two bytes straddle the limit
  const std::string cut_out = rule_option_list("", "", {{umlaut, umlaut, false}}, false, false);
  EXPECT_NE(cut_out.find("value=\"" + wide + "\">" + wide), std::string::npos) << cut_out;
  EXPECT_EQ(cut_out.find('\xc3'), std::string::npos);
  // Many folders: the list stops short of its size, leaving whole entries.
  std::vector<RuleOption> many;
  many.reserve(200);
  // Each of the 200 entries takes over 100 bytes, well past kRuleOptionsMax. The list must stop
  // within 10000 bytes and still end on a whole entry's label.
  for (int i = 0; i < 200; ++i) many.push_back({std::string(80, 'f') + std::to_string(i), "label", false});
  const std::string big = rule_option_list("", "(none)", many, true, false);
  EXPECT_LE(big.size(), kRuleOptionsMax);
  EXPECT_EQ(big.substr(big.size() - 5), "label");
}

TEST_F(RulesTest, RuleLogForThePage) {
  // The last line end is dropped, and br goes only between lines.
  EXPECT_EQ(rule_log_page("Moving (a b) to (c) matched (d)\n", "<br>", false), "Moving (a b) to (c) matched (d)");
  EXPECT_EQ(rule_log_page("one\ntwo\n", "<br>", false), "one<br>two");
  // Subjects and senders come from the mail: escaped.
  EXPECT_EQ(rule_log_page("Deleted (<script> \"x\" & y) matched (z)\n", "<br/>", false),
            "Deleted (&lt;script&gt; &quot;x&quot; &amp; y) matched (z)");
  // For a WML page each '$' comes out as the two "&#36;" entities the expectation shows.
  EXPECT_EQ(rule_log_page("cost $5\n", "<br/>", true), "cost &#36;&#36;5");
  EXPECT_EQ(rule_log_page("", "<br>", false), "");
}

// "first line\n" is 11 bytes, and 11 + 9999 passes kRuleLogMax, so the long line is left out. The
// short line after it still fits and is kept. rules_reset() then empties the log.
TEST_F(RulesTest, RuleLogKeptWithinItsSize) {
  rule_err("first line\n");
  rule_err(std::string(kRuleLogMax, 'x'));  // would pass the limit: left out
  rule_err("second line\n");
  EXPECT_EQ(rule_state().rule_str, "first line\nsecond line\n");
  rules_reset();
  EXPECT_EQ(rule_state().rule_str, "");
}

}  // namespace
}  // namespace ondral

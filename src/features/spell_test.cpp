// spell_test.cpp - the dictionary, word scanning, scores and suggestions,
// the draft file format against hostile content, replacing a word, and
// the text of the result page
#include "features/spell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/strutil.h"
#include "request/encode.h"
#include "sending/mime_enc.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

// unknown - "offset:word" for each word of body the dictionary lacks.
std::vector<std::string> unknown(const SpellDict& d, std::string_view body) {
  std::vector<SpellWord> words;
  EXPECT_TRUE(spell_scan(body, d, words));
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const SpellWord& w : words) out.push_back(std::to_string(w.offset) + ":" + w.word);
  return out;
}

SpellDict dict_of(std::string_view site, std::string_view user = {}) {
  SpellDict d;
  d.load_site(site);
  d.add_user(user);
  return d;
}

// The cases every dictionary must get right, on the shapes of text a
// message has.
TEST(Spell, CheckingTable) {
  struct Case {
    const char* name;
    const char* site;
    const char* user;
    const char* body;
    std::vector<std::string> want;
  };
  const std::string w29(29, 'q');
  const std::string w30(30, 'q');
  const Case cases[] = {
      {"every word known", "the\ncat\nsat\n", "", "The cat sat", {}},
      {"two letters are never reported", "the\n", "", "xy the qz", {}},
      {"three letters are", "the\n", "", "xyz the", {"0:xyz"}},
      {"29 letters are reported", "", "", w29.c_str(), {"0:" + w29}},
      {"30 letters are never reported", "", "", w30.c_str(), {}},
      {"a full stop or comma after a word is not part of it", "cat\ndog\n", "", "cat. dog, cat;", {}},
      {"closing marks and digits are dropped", "cat\n", "", "(cat) \"cat\" cat99 cat?!", {}},
      {"opening marks and digits are skipped", "cat\n", "", "(\"cat 12cat", {}},
      {"the offset is where the word starts", "the\n", "", "the  (recieve) the", {"6:recieve"}},
      {"a word is looked up lower-cased", "paris\n", "", "PARIS Paris paris", {}},
      {"known only with a capital: unknown in any case",
       "Paris\n",
       "",
       "Paris paris PARIS",
       {"0:Paris", "6:paris", "12:PARIS"}},
      {"the personal list, lower-cased", "the\n", "Ondral\n", "ONDRAL the ondral", {}},
      {"personal words split at blanks and tabs", "", "foo\tbar baz\r\nqux\n", "foo bar baz qux", {}},
      {"site words split at blanks, CR and LF", "one two\r\nthree\n", "", "one two three", {}},
      {"a tab is not a site separator", "one\ttwo\n", "", "one two", {"0:one", "4:two"}},
      {"an inner mark keeps the word whole", "cat\ndog\n", "", "cat,dog", {"0:cat,dog"}},
      {"line ends split words", "cat\n", "", "cat\r\ncat\ncat\tcat", {}},
      {"8-bit text is a word like any other", "caf\xc3\xa9\n", "", "caf\xc3\xa9 na\xc3\xafve", {"6:na\xc3\xafve"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknown(dict_of(c.site, c.user), c.body), c.want);
  }
}

TEST(Spell, UnsortedListIsSortedForLookups) {
  // The shipped list is in byte order; a site's own may not be.
  const SpellDict d = dict_of("zebra\napple\nmango\nbanana apple\n");
  EXPECT_EQ(d.size(), 5U);
  for (const char* w : {"zebra", "apple", "mango", "banana"}) EXPECT_TRUE(d.find(w)) << w;
  EXPECT_FALSE(d.find("kiwi"));
  EXPECT_FALSE(d.find(""));
}

// The index is built for speed (eight bytes compared at a time, lines
// found with memchr); whatever the order and layout of the list, a lookup
// must agree with a plain set of the words.
TEST(Spell, LookupAgreesWithASetOfTheWords) {
  std::mt19937 rnd(7);
  // A small alphabet makes long shared prefixes; NUL and 0xFF bytes test
  // the byte order at both ends.
  const std::string alphabet = std::string("ab\xff", 3) + std::string(1, '\0');
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> words;
    const int n = static_cast<int>(rnd() % 60);
    // Half the rounds share a stem of 8 to 16 bytes: the order is then
    // decided past the first eight.
    const std::string stem = round % 2 == 0 ? std::string(8 + rnd() % 9, 'b') : std::string();
    for (int i = 0; i < n; ++i) {
      std::string w(1 + rnd() % 20, 'a');
      for (char& c : w) c = alphabet[rnd() % alphabet.size()];
      words.insert(stem.substr(0, rnd() % (stem.size() + 1)) + w);
    }
    std::vector<std::string> order(words.begin(), words.end());
    if (round % 3 != 0) std::shuffle(order.begin(), order.end(), rnd);
    if (round % 4 == 1 && !order.empty()) order.push_back(order[0]);  // a word twice
    // Separators: LF lines (the fast path), CR LF, or blanks.
    const char* sep = round % 5 == 0 ? "\r\n" : round % 5 == 1 ? " " : "\n";
    std::string text;
    for (const std::string& w : order) text += w + sep;
    if (round % 2 == 0 && !text.empty()) text.pop_back();  // no line end at the end
    const SpellDict d = dict_of(text);
    for (const std::string& w : words) EXPECT_TRUE(d.find(w)) << round;
    for (int i = 0; i < 40; ++i) {
      std::string q(1 + rnd() % 20, 'a');
      for (char& c : q) c = alphabet[rnd() % alphabet.size()];
      EXPECT_EQ(d.find(q), words.count(q) == 1) << round;
    }
  }
}

TEST(Spell, LookupReadsAtMostLookupMaxBytes) {
  const std::string word(kSpellLookupMax, 'a');
  const SpellDict d = dict_of(word + "\n");
  EXPECT_TRUE(d.find(word));
  EXPECT_TRUE(d.find(word + "zzz"));  // the rest is not read
  EXPECT_FALSE(d.find(word.substr(1)));
}

TEST(Spell, TooManyUnknownWordsStopTheScan) {
  const SpellDict d = dict_of("");
  std::string body;
  for (int i = 0; i < kSpellWordsMax - 1; ++i) body += "xyz ";
  std::vector<SpellWord> words;
  EXPECT_TRUE(spell_scan(body, d, words));
  EXPECT_EQ(words.size(), static_cast<std::size_t>(kSpellWordsMax - 1));
  body += "xyz";
  EXPECT_FALSE(spell_scan(body, d, words));
  EXPECT_EQ(words.size(), static_cast<std::size_t>(kSpellWordsMax));
}

TEST(Spell, Buckets) {
  struct Case {
    const char* name;
    std::string_view word;
    int want;
  };
  const Case cases[] = {
      {"two letters", "ab", 20 + 26 * 19},
      {"only the first two count", "the", 312},
      {"case matters: the list is lower case", "Th", 156},
      {"one letter: the second counts as 0", "a", 26 * 19},
      {"empty", "", 0},
      // 0xE9 sign-extended is 4294967273, which is 25 modulo 26.
      {"a byte of 0x80 and up", "\xe9t", 12 + 26 * 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spell_bucket(c.word), c.want);
  }
  for (int b = 0; b < 256; ++b) {
    const std::string w{static_cast<char>(b), static_cast<char>(255 - b)};
    EXPECT_GE(spell_bucket(w), 0);
    EXPECT_LT(spell_bucket(w), kSpellBuckets);
  }
}

TEST(Spell, Scores) {
  struct Case {
    const char* w;
    const char* c;
    int want;
  };
  // Worked by hand from the rule: 3 per agreeing position, then 2 for a
  // byte one place later, then 1 for two places later (each byte counted
  // once), less the difference in length.
  const Case cases[] = {
      {"abc", "abc", 9},           {"abc", "xyz", 0},           {"teh", "the", 5},   {"hte", "the", 5},
      {"recieve", "receive", 17},  {"recieve", "relieve", 18},  {"ab", "abcdef", 2}, {"aab", "aaab", 7},
      {"speling", "spelling", 17}, {"speling", "spieling", 15}, {"", "abc", -3},     {"abc", "", -3},
  };
  for (const Case& c : cases) EXPECT_EQ(spell_score(c.w, c.c), c.want) << c.w << " / " << c.c;
}

TEST(Spell, SuggestionsComeFromTheBucket) {
  // With exactly two candidates in the bucket the better one comes first,
  // whichever was loaded first.
  for (const char* site : {"thing\nthink\n", "think\nthing\n"}) {
    SCOPED_TRACE(site);
    EXPECT_EQ(dict_of(site).similar("thimk"), (std::vector<std::string>{"think", "thing"}));
  }
  // A word that shares its first two letters with no word gets nothing:
  // "hte" is not offered "the".
  EXPECT_TRUE(dict_of("the\nthen\n").similar("hte").empty());
  // Equal scores come in byte order; duplicates are offered once.
  EXPECT_EQ(dict_of("cab\ncat\ncar\n", "cat\n").similar("caq"), (std::vector<std::string>{"cab", "car", "cat"}));
  // The word is lower-cased first; the personal words count too.
  EXPECT_EQ(dict_of("", "Ondral\n").similar("ONDRL"), std::vector<std::string>{"ondral"});
}

TEST(Spell, AtMostTwentySuggestions) {
  std::string site;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'c'; ++b) site += std::string("ab") + a + b + "\n";
  const std::vector<std::string> got = dict_of(site).similar("abzz");
  ASSERT_EQ(got.size(), kSpellSuggestMax);
  EXPECT_EQ(got[0], "abza");  // two agreeing letters score best
}

TEST(Spell, NextWordPositions) {
  const std::string_view text = "  12ab (hello), x wonderful.\n";
  std::size_t pos = 0;
  SpellWord w;
  ASSERT_TRUE(spell_next_word(text, pos, w));
  EXPECT_EQ(w.word, "hello");
  EXPECT_EQ(w.offset, 8U);
  ASSERT_TRUE(spell_next_word(text, pos, w));
  EXPECT_EQ(w.word, "wonderful");
  EXPECT_EQ(w.offset, 18U);
  EXPECT_FALSE(spell_next_word(text, pos, w));
  EXPECT_EQ(pos, text.size());
  // A length passed one byte short: nothing is read past it.
  pos = 0;
  ASSERT_TRUE(spell_next_word(text.substr(0, 12), pos, w));
  EXPECT_EQ(w.word, "hell");
}

// ------------------------------------------------------------ the draft

SpellDraft draft(std::string body, std::vector<SpellWord> words) {
  SpellDraft d;
  d.body = std::move(body);
  d.words = std::move(words);
  return d;
}

TEST(Spell, DraftRoundTrip) {
  SpellDraft d = draft("Dear Fred, teh cat\r\nrecieve", {{11, "teh"}, {20, "recieve"}});
  d.to = "Fred <fred@example.org>";
  d.cc = "ann@example.org";
  d.subject = "Plans";
  d.reply = "me@example.org";
  d.pgpto = "(no encryption)";
  d.attach[1] = "plan.pdf";
  d.fwdedit = "1";
  d.other = {"later something new"};
  const std::string text = spell_dat_format(d);
  EXPECT_EQ(text,
            "to Fred <fred@example.org>\ncc ann@example.org\nbcc \nreply me@example.org\nsubject Plans\n"
            "pgpto (no encryption)\nattach 0 \nattach 1 plan.pdf\nattach 2 \nattach 3 \nfwdedit 1\n"
            "later something new\nword 0 11 teh\nword 1 20 recieve\n");
  SpellDraft back;
  back.body = d.body;
  int dropped = -1;
  EXPECT_EQ(spell_dat_parse(text, back, dropped), 2);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(back.to, d.to);
  EXPECT_EQ(back.cc, d.cc);
  EXPECT_EQ(back.bcc, "");
  EXPECT_EQ(back.subject, d.subject);
  EXPECT_EQ(back.reply, d.reply);
  EXPECT_EQ(back.pgpto, d.pgpto);
  EXPECT_EQ(back.attach[1], "plan.pdf");
  EXPECT_EQ(back.fwdedit, "1");
  EXPECT_EQ(back.other, d.other);
  ASSERT_EQ(back.words.size(), 2U);
  EXPECT_EQ(back.words[1].offset, 20U);
  EXPECT_EQ(back.words[1].word, "recieve");
}

TEST(Spell, ValueCannotStartALineOfItsOwn) {
  SpellDraft d = draft("fine text", {});
  d.subject = "hi\nword 0 0 fine";
  d.to = "a\r\nattach 0 /etc/passwd";
  SpellDraft back;
  back.body = d.body;
  int dropped = 0;
  EXPECT_EQ(spell_dat_parse(spell_dat_format(d), back, dropped), 0);
  EXPECT_EQ(back.subject, "hi word 0 0 fine");
  EXPECT_EQ(back.to, "a  attach 0 /etc/passwd");
  EXPECT_EQ(back.attach[0], "");
}

TEST(Spell, HostileWordLinesAreDropped) {
  const std::string body = "one teh two";
  struct Case {
    const char* name;
    std::string lines;
    int kept;
    int dropped;
  };
  const Case cases[] = {
      {"good", "word 0 4 teh\n", 1, 0},
      {"offset past the body", "word 0 99 teh\n", 0, 1},
      {"offset at the end", "word 0 11 teh\n", 0, 1},
      {"word runs past the body", "word 0 8 twoo\n", 0, 1},
      {"huge offset", "word 0 99999999999999999999999 teh\n", 0, 1},
      {"negative offset", "word 0 -4 teh\n", 0, 1},
      {"not a number", "word 0 x4 teh\n", 0, 1},
      {"no word", "word 0 4 \n", 0, 1},
      {"no offset", "word 0\n", 0, 1},
      {"not at its offset", "word 0 5 teh\n", 0, 1},
      {"overlapping the one before", "word 0 4 teh\nword 1 5 eh\n", 1, 1},
      {"out of order", "word 0 8 two\nword 1 4 teh\n", 1, 1},
      {"a slot outside 0 to 3", "attach 4 x\nattach -1 y\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpellDraft d;
    d.body = body;
    int dropped = 0;
    EXPECT_EQ(spell_dat_parse(c.lines, d, dropped), c.kept);
    EXPECT_EQ(dropped, c.dropped);
    for (const std::string& a : d.attach) EXPECT_EQ(a, "");
  }
}

TEST(Spell, DraftWithTooManyWordsIsRefused) {
  SpellDraft d;
  d.body = "abc";
  std::string text;
  for (int i = 0; i < kSpellWordsMax - 1; ++i) text += "word 0 0 abc\n";
  int dropped = 0;
  EXPECT_EQ(spell_dat_parse(text, d, dropped), 1);  // the rest overlap
  text += "word 0 0 abc\n";
  EXPECT_EQ(spell_dat_parse(text, d, dropped), -kSpellWordsMax);
  EXPECT_TRUE(d.words.empty());
}

// --------------------------------------------------------- replacements

TEST(Spell, ReplacingTable) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SpellWord> words;
    int w;
    std::optional<std::string_view> val;
    SpellChange want;
    std::string body_after;
  };
  const std::string max_grow(3 + kSpellGrowMax, 'x');
  const std::string too_long(3 + kSpellGrowMax + 1, 'x');
  const Case cases[] = {
      {"plain", "a teh b", {{2, "teh"}}, 0, "the", SpellChange::kDone, "a the b"},
      {"a capital stays", "Teh end", {{0, "Teh"}}, 0, "the", SpellChange::kDone, "The end"},
      {"a capital replacement as it is", "Teh end", {{0, "Teh"}}, 0, "THE", SpellChange::kDone, "THE end"},
      {"a lower-case word takes the text as it is", "teh end", {{0, "teh"}}, 0, "The", SpellChange::kDone, "The end"},
      // Only a letter a-z is made a capital: a digit, a mark or the first
      // byte of a UTF-8 character stays as it is.
      {"a digit is not changed", "Teh end", {{0, "Teh"}}, 0, "1st", SpellChange::kDone, "1st end"},
      {"a mark is not changed", "Teh end", {{0, "Teh"}}, 0, "{x}", SpellChange::kDone, "{x} end"},
      {"UTF-8 is not changed",
       "Ecole end",
       {{0, "Ecole"}},
       0,
       "\xc3\xa9"
       "cole",
       SpellChange::kDone,
       "\xc3\xa9"
       "cole end"},
      {"an empty replacement removes the word", "a teh b", {{2, "teh"}}, 0, "", SpellChange::kDone, "a  b"},
      {"grown by the most allowed", "teh", {{0, "teh"}}, 0, std::string_view(max_grow), SpellChange::kDone, max_grow},
      {"grown by one more", "teh", {{0, "teh"}}, 0, std::string_view(too_long), SpellChange::kTooLong, "teh"},
      {"a line break", "a teh b", {{2, "teh"}}, 0, "t\nhe", SpellChange::kLineBreak, "a teh b"},
      {"no value", "a teh b", {{2, "teh"}}, 0, std::nullopt, SpellChange::kNoValue, "a teh b"},
      {"number too high", "a teh b", {{2, "teh"}}, 1, "the", SpellChange::kBadNumber, "a teh b"},
      {"number negative", "a teh b", {{2, "teh"}}, -1, "the", SpellChange::kBadNumber, "a teh b"},
      {"number past the table", "a teh b", {{2, "teh"}}, kSpellWordsMax, "x", SpellChange::kBadNumber, "a teh b"},
      {"old word not at its offset", "a the b", {{2, "teh"}}, 0, "the", SpellChange::kOldMissing, "a the b"},
      // The table may come from a damaged file: an offset outside the body
      // is refused, never written to.
      {"offset past the body", "a teh b", {{50, "teh"}}, 0, "the", SpellChange::kOldMissing, "a teh b"},
      {"word runs past the body", "a teh", {{2, "tehx"}}, 0, "the", SpellChange::kOldMissing, "a teh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpellDraft d = draft(c.body, c.words);
    EXPECT_EQ(spell_change_text(d, c.w, c.val), c.want);
    EXPECT_EQ(d.body, c.body_after);
  }
}

TEST(Spell, ReplacingMovesTheLaterWords) {
  SpellDraft d = draft("teh cat recieve dog wrod", {{0, "teh"}, {8, "recieve"}, {20, "wrod"}});
  ASSERT_EQ(spell_change_text(d, 1, "receive it"), SpellChange::kDone);
  EXPECT_EQ(d.body, "teh cat receive it dog wrod");
  EXPECT_EQ(d.words[0].offset, 0U);
  EXPECT_EQ(d.words[1].word, "receive it");
  EXPECT_EQ(d.words[2].offset, 23U);
  ASSERT_EQ(spell_change_text(d, 2, "word"), SpellChange::kDone);
  ASSERT_EQ(spell_change_text(d, 1, "x"), SpellChange::kDone);
  EXPECT_EQ(d.body, "teh cat x dog word");
  EXPECT_EQ(d.words[2].offset, 14U);
  // The table still reads back against the body.
  SpellDraft back;
  back.body = d.body;
  int dropped = 0;
  EXPECT_EQ(spell_dat_parse(spell_dat_format(d), back, dropped), 3);
  EXPECT_EQ(dropped, 0);
}

TEST(Spell, BodyNeverPassesItsLimit) {
  // Each step may grow the body by kSpellGrowMax; together they stop at
  // kSpellBodyMax.
  std::string body(kSpellMsgMax - 4, 'a');
  body += " teh";
  SpellDraft d = draft(body, {{kSpellMsgMax - 3, "teh"}});
  const std::string grow(3 + kSpellGrowMax, 'x');
  ASSERT_EQ(spell_change_text(d, 0, std::string_view(grow)), SpellChange::kDone);
  EXPECT_EQ(d.body.size(), kSpellMsgMax + kSpellGrowMax);
  EXPECT_EQ(spell_change_text(d, 0, std::string_view(grow + grow.substr(0, 101))), SpellChange::kTooLong);
  ASSERT_EQ(spell_change_text(d, 0, std::string_view(grow + grow.substr(0, 100))), SpellChange::kDone);
  EXPECT_EQ(d.body.size(), kSpellBodyMax);
}

// ------------------------------------------------------ the result page

TEST(Spell, ResultText) {
  const std::string link = "/ondral?cmd=spell_fix&amp;utoken=T";
  SpellDraft d = draft("Dear <Fred> & teh\r\nrecieve.", {{14, "teh"}, {19, "recieve"}});
  EXPECT_EQ(spell_show_text(d, link, 3, 75, false),
            "Dear &lt;Fred&gt; &amp; <a href=\"/ondral?cmd=spell_fix&amp;utoken=T&amp;wordi=0&amp;fld=3\">teh</a>\n"
            "<a href=\"/ondral?cmd=spell_fix&amp;utoken=T&amp;wordi=1&amp;fld=3\">recieve</a>.");
  EXPECT_EQ(spell_show_text(d, link, 3, 75, true),
            "Dear &lt;Fred&gt; &amp; <a href=\"/ondral?cmd=spell_fix&amp;utoken=T&amp;wordi=0&amp;fld=3\">teh</a>"
            "<br/>\n<a href=\"/ondral?cmd=spell_fix&amp;utoken=T&amp;wordi=1&amp;fld=3\">recieve</a>.");
}

// strip_links - the result text as a reader sees it (tags removed).
std::string strip_links(const std::string& s) {
  std::string out;
  bool tag = false;
  for (char c : s) {
    if (c == '<') tag = true;
    if (!tag) out += c;
    if (c == '>') tag = false;
  }
  return out;
}

TEST(Spell, ResultWrapsByTheVisibleText) {
  std::string body;
  std::vector<SpellWord> words;
  for (int i = 0; i < 40; ++i) {
    words.push_back({body.size(), "wrod"});
    body += "wrod good ";
  }
  const SpellDraft d = draft(body, words);
  const std::string text = spell_show_text(d, "/o?cmd=spell_fix&amp;utoken=", 0, 30, false);
  // Every word is a link, and the links take no room on the line.
  std::size_t links = 0;
  for (std::size_t p = 0; (p = text.find("<a href", p)) != std::string::npos; ++p) ++links;
  EXPECT_EQ(links, 40U);
  EXPECT_EQ(strip_links(text), wrap(body, 30));
}

TEST(Spell, ResultWhenTheWrapCutsAWord) {
  // A line with no blank is cut at the width, here inside the word.
  const std::string body = "((((((((((wrongword";
  const SpellDraft d = draft(body, {{10, "wrongword"}});
  const std::string text = spell_show_text(d, "L", 0, 12, false);
  EXPECT_NE(text.find(">wrongword</a>"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, 10), "((((((((((");
}

TEST(Spell, ResultOfALongBodyIsWhole) {
  // The encoders cut long input; the result never does.
  std::string body;
  while (body.size() < 3 * kEncode2In) body += "a<b & \"c\" ";
  const SpellDraft d = draft(body, {});
  std::string want;
  for (char c : body) want += c == '<' ? "&lt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
  EXPECT_EQ(spell_show_text(d, "L", 0, -1, false), want);
}

// ------------------------------------------------- the personal list

TEST(Spell, PersonalListTexts) {
  EXPECT_EQ(spell_edit_text("one\ntwo\nthree\nfour\nfive\n"), "one two three four\nfive ");
  EXPECT_EQ(spell_edit_text(""), "");
  EXPECT_EQ(spell_save_text("one two,three;four\r\n\tfive,,\n"), "one\ntwo\nthree\nfour\nfive\n");
  EXPECT_EQ(spell_save_text(" ,; "), "");
  // What the edit box shows comes back the same.
  const std::string list = "alpha\nbeta\ngamma\ndelta\nepsilon\n";
  EXPECT_EQ(spell_save_text(spell_edit_text(list)), list);
}

// ------------------------------------------------------------ pages

TEST(Spell, SuggestionOptions) {
  test::TempDir dir;
  test::start_request(dir, "");
  EXPECT_EQ(spell_alt_list({"the", "a<b"}, false),
            "<option value=\"the\">the</option>\n<option value=\"a&lt;b\">a&lt;b");
  EXPECT_EQ(spell_alt_list({"the", "then"}, true), "the</option>\n<option value=\"then\">then");
  EXPECT_EQ(spell_alt_list({}, false), "");
  EXPECT_EQ(spell_alt_more({"the", "a<b"}),
            "</option>\n<option value=\"the\">the</option>\n<option value=\"a&lt;b\">a&lt;b");
  EXPECT_EQ(spell_alt_more({}), "");
  // As many as fit in kSpellAltMax bytes.
  const std::vector<std::string> many(40, std::string(20, 'w'));
  const std::string got = spell_alt_list(many, false);
  EXPECT_LE(got.size(), kSpellAltMax);
  EXPECT_GT(got.size(), kSpellAltMax - 60);
  const std::string more = spell_alt_more(many);
  EXPECT_LE(more.size(), kSpellAltMax);
  EXPECT_GT(more.size(), kSpellAltMax - 60);
}

TEST(Spell, EncodeHasNoLengthCap) {
  test::TempDir dir;
  test::start_request(dir, "");
  std::string text;
  while (text.size() < 4 * kEncodeIn) text += "caf\xc3\xa9 & <b>\n";
  const std::string got = spell_encode(text);
  std::string want;
  for (char c : text) want += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  EXPECT_EQ(got, want);
}

// ------------------------------------------------------ the "-spell" test

TEST(Spell, CommandLineTest) {
  test::TempDir dir;
  const std::string words = dir.write("words.dat", "apple\nbanana\nPear\n");
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  (void)std::fputs("apple\nBANANA\r\npear\nkiwi\n\n  apple  \nbanana", in);
  std::rewind(in);
  EXPECT_EQ(spell_cli(in, out, words), 0);
  std::rewind(out);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  EXPECT_EQ(std::string(buf, n),
            "Enter word Right\nEnter word Right\nEnter word Wrong\nEnter word Wrong\nEnter word Wrong\n"
            "Enter word Right\nEnter word Right\nEnter word ");
  (void)std::fclose(in);
  (void)std::fclose(out);

  std::FILE* none = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(spell_cli(none, err, dir.file("missing.dat")), 1);
  std::rewind(err);
  const std::size_t m = std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_EQ(std::string(buf, m).rfind("Could not init spell checker (Could not read ", 0), 0U);
  (void)std::fclose(none);
  (void)std::fclose(err);
}

}  // namespace
}  // namespace ondral

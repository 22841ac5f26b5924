// encode_test.cpp - the page, URL and quote encoders
#include "request/encode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

using namespace std::string_literals;

// Fixture for each encoder test that may touch request state: every test starts from freshly reset
// globals, ini, page and template state.
class Encode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resets run before ini_apply_defaults, so the defaults land on an empty ini;
    // StylesFollowTheRequest relies on this when it expects newpage on and wrap 0.
    globals_reset();
    ini_reset();
    page_reset();
    tpl_reset();
    ini_apply_defaults();
  }
};

// ---------------------------------------------------------------------------
// Safety checking helpers

// The entities the encoders write.
bool known_entity_at(std::string_view s, std::size_t i, std::size_t& len_r) {
  // Named entities treated as already escaped: the four HTML specials, &apos; for WML pages and
  // the six Swedish letter names value_encode may write.
  static constexpr std::string_view kNamed[] = {"&lt;",   "&gt;",   "&amp;",   "&quot;", "&apos;", "&aring;",
                                                "&auml;", "&ouml;", "&Aring;", "&Auml;", "&Ouml;"};
  for (std::string_view e : kNamed)
    if (s.substr(i, e.size()) == e) {
      len_r = e.size();
      return true;
    }
  // A numeric reference needs at least one digit and a closing ';': "&#36;" matches with len_r 5,
  // while "&#;" or a trailing "&#12" do not, and their '&' counts as raw.
  if (s.substr(i, 2) == "&#") {
    std::size_t j = i + 2;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > i + 2 && j < s.size() && s[j] == ';') {
      len_r = j + 1 - i;
      return true;
    }
  }
  return false;
}

// raw_special - the position of the first '<', '>', '&' or '"' that is not
// part of a known entity, or npos.
std::size_t raw_special(std::string_view s) {
  // Walks the text and skips whole known entities, so their '&' and ';' are not counted; any other
  // '&' is reported as raw.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (s[i] == '&' && known_entity_at(s, i, len)) {
      i += len;
      continue;
    }
    if (s[i] == '<' || s[i] == '>' || s[i] == '&' || s[i] == '"') return i;
    ++i;
  }
  return std::string_view::npos;
}

// Renders bytes for failure messages: printable ASCII is copied, while a backslash and every other
// byte become \xNN, so an input "\x1b" shows unambiguously.
std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      (void)std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// A page built from the display path: only the tags the program itself
// writes ("<a ...>" links, "</a>", line breaks) may appear, every link's
// href is one double-quoted value with an allowed beginning, and nothing
// else holds a raw special character. Returns "" when sound, else why not.
std::string display_problem(std::string_view s, const std::vector<std::string>& href_starts) {
  // Scans left to right, consuming entities, the allowed plain tags and whole links; the first
  // byte that cannot be consumed this way decides the answer.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (s[i] == '&' && known_entity_at(s, i, len)) {
      i += len;
      continue;
    }
    bool tag = false;
    // "<p>" is allowed because wrap_encode appends it to sentence lines when the width is 1.
    for (std::string_view t : {"</a>", "<br>", "<br/>", "<p>"})
      if (s.substr(i, t.size()) == t) {
        i += t.size();
        tag = true;
        break;
      }
    if (tag) continue;
    if (s.substr(i, 3) == "<a ") {
      // Both searches start at the link; a '>' before " href=\"" means the tag closed without an
      // href.
      const std::size_t h = s.find(" href=\"", i);
      const std::size_t gt = s.find('>', i);
      if (h == std::string_view::npos || gt < h) return "link without href at " + std::to_string(i);
      // v skips the 7 bytes of the search string to the first byte of the value.
      const std::size_t v = h + 7;
      const std::size_t q = s.find('"', v);
      if (q == std::string_view::npos) return "unterminated href at " + std::to_string(i);
      // The value's closing quote must be followed directly by '>', so a quote inside the address
      // that ended the value early is caught here.
      if (q + 1 >= s.size() || s[q + 1] != '>') return "href value breaks out at " + std::to_string(q);
      const std::string_view value = s.substr(v, q - v);
      // An unescaped angle bracket inside the value is rejected even when the quotes line up.
      if (value.find('<') != std::string_view::npos || value.find('>') != std::string_view::npos)
        return "raw < or > in href";
      bool ok = false;
      for (const std::string& start : href_starts)
        if (value.substr(0, start.size()) == start) ok = true;
      if (!ok) return "href with unexpected start: " + std::string(value.substr(0, 20));
      // Only target and the inline options may stand before href.
      const std::string_view before = s.substr(i, h - i);
      // With empty inline options only three heads occur: a new-window web link (the head up to
      // the second blank), a same-window web link ("<a ") and a mail link ("<a").
      if (before != "<a target=\"newpage\" " && before != "<a " && before != "<a")
        return "unexpected attributes: " + std::string(before);
      // q + 2 steps past the closing quote and the '>' checked above; the link text is then
      // scanned like any other text until "</a>".
      i = q + 2;
      continue;
    }
    if (s[i] == '<' || s[i] == '>' || s[i] == '&' || s[i] == '"') return "raw special at " + std::to_string(i);
    ++i;
  }
  return "";
}

// The link style of the default settings: web links go through the url
// command and open a new window.
LinkStyle default_links() {
  // The other fields keep their defaults: script and refto empty, so mail links take the "mailto:"
  // prefix unless a test sets refto.
  LinkStyle l;
  l.newpage = true;
  return l;
}

// One combination of the byte-rule settings; name stays empty and mode_name builds the label
// instead.
struct Mode {
  const char* name;
  bool eight_bit, iso, wml, swedish;
};

// Every combination of the settings that change the byte rules (the
// Swedish letters only where asked: they do not touch shift handling).
std::vector<Mode> all_modes(bool with_swedish) {
  // Bit 1 of the counter picks eight_bit, 2 iso, 4 wml, 8 swedish: 8 combinations without Swedish
  // letters, 16 with them; for example b = 5 gives eight_bit and wml.
  std::vector<Mode> m;
  m.reserve(with_swedish ? 16 : 8);
  for (int b = 0; b < (with_swedish ? 16 : 8); ++b)
    m.push_back({"", (b & 1) != 0, (b & 2) != 0, (b & 4) != 0, (b & 8) != 0});
  return m;
}

// Copies only the four byte-rule fields, leaving asis, font and wrap as the caller set them.
void apply(const Mode& m, TextStyle& style) {
  style.eight_bit = m.eight_bit;
  style.iso = m.iso;
  style.swedish = m.swedish;
  style.wml = m.wml;
}

std::string mode_name(const Mode& m) {
  return std::string("eight_bit=") + (m.eight_bit ? "1" : "0") + " iso=" + (m.iso ? "1" : "0") +
         " wml=" + (m.wml ? "1" : "0") + " swedish=" + (m.swedish ? "1" : "0");
}

// One signature for all encoders, so a single loop can run them; encoders that take no links
// ignore the third argument.
struct Encoder {
  const char* name;
  std::function<std::string(std::string_view, const TextStyle&, const LinkStyle&)> fn;
};

// The HTML encoders; the whole display path (text_encode) only when asked.
std::vector<Encoder> html_encoders(bool with_display = true) {
  // These three never make links, so their output must pass display_problem with no tag beyond the
  // allowed line breaks.
  std::vector<Encoder> e = {
      {"value_encode", [](std::string_view s, const TextStyle& t, const LinkStyle&) { return value_encode(s, t); }},
      {"text_encode3", [](std::string_view s, const TextStyle& t, const LinkStyle&) { return text_encode3(s, t); }},
      {"text_encode4", [](std::string_view s, const TextStyle& t, const LinkStyle&) { return text_encode4(s, t); }},
  };
  if (with_display)
    e.push_back({"text_encode",
                 [](std::string_view s, const TextStyle& t, const LinkStyle& l) { return text_encode(s, t, l); }});
  return e;
}

// ---------------------------------------------------------------------------
// Exhaustive byte loops

// Runs every single byte and every pair of bytes, after each prefix,
// through every HTML encoder in every mode and checks that nothing
// special gets through raw. text_encode may add its own links.
void check_all_pairs(const std::vector<std::string>& prefixes, bool full) {
  // asis stays false: with it set, text_encode3 and text_encode would copy the input and no byte
  // rule would be exercised.
  TextStyle style;
  LinkStyle links = default_links();
  links.script = "/cgi-bin/ondral";
  // The only href heads allowed: the url command built from links.script (links.direct is false)
  // and the mailto: prefix (refto is empty).
  const std::vector<std::string> starts = {"/cgi-bin/ondral?cmd=url&amp;url=", "mailto:"};
  for (const Mode& m : all_modes(full)) {
    apply(m, style);
    for (const Encoder& enc : html_encoders(full)) {
      for (const std::string& prefix : prefixes) {
        // The "xx" tail is only space: the buffer is resized to one byte past the prefix for the
        // single-byte case, then to two for each pair.
        std::string in = prefix + "xx";
        const std::size_t at = prefix.size();
        // At most five failures are reported per encoder, mode and prefix, so one broken rule does
        // not flood the log across 65792 inputs.
        int failures = 0;
        for (int a = 0; a < 256 && failures < 5; ++a) {
          in.resize(at + 1);
          in[at] = static_cast<char>(a);
          std::string out = enc.fn(in, style, links);
          std::string why = display_problem(out, starts);
          if (!why.empty()) {
            ADD_FAILURE() << enc.name << " " << mode_name(m) << " in=" << show(in) << " out=" << show(out) << ": "
                          << why;
            ++failures;
          }
          in.resize(at + 2);
          in[at] = static_cast<char>(a);
          for (int b = 0; b < 256 && failures < 5; ++b) {
            in[at + 1] = static_cast<char>(b);
            out = enc.fn(in, style, links);
            why = display_problem(out, starts);
            if (!why.empty()) {
              ADD_FAILURE() << enc.name << " " << mode_name(m) << " in=" << show(in) << " out=" << show(out) << ": "
                            << why;
              ++failures;
            }
          }
        }
      }
    }
  }
}

// With full set this is 16 modes times 4 encoders times 65792 inputs, about 4.2 million encoder
// calls.
TEST_F(Encode, NoByteOrPairGetsThroughRaw) { check_all_pairs({""}, true); }

// A shift sequence of any ISO-2022 set changes nothing: a browser that does
// not know the set reads the bytes after it as markup, so they are escaped
// like any others (text is converted to the page's set before this).
TEST_F(Encode, ShiftSequencesNeverLetBytesThrough) {
  // Each prefix is followed by every byte and every byte pair; the display path and the Swedish
  // modes are left out, keeping the run to 8 modes and 3 encoders.
  check_all_pairs({"\x1b$B"s, "\x1b$@"s, "\x0e"s, "\x1b$A"s, "\x1b$(D"s, "\x1b$BAB\x1b(J"s}, false);
  TextStyle style;
  for (int a = 0x21; a < 0x7f; ++a) {
    // Each printable byte after the sequence is followed by a literal tag; its '<' must come out
    // as "&lt;" whatever byte preceded it.
    const std::string in = "\x1b$B"s + static_cast<char>(a) + "<script>\x1b(B"s;
    for (const std::string& out : {value_encode(in, style), text_encode3(in, style), text_encode4(in, style)}) {
      EXPECT_EQ(out.find('<'), std::string::npos) << show(in) << " -> " << show(out);
      EXPECT_NE(out.find("&lt;script&gt;"), std::string::npos) << show(out);
    }
  }
}

TEST_F(Encode, UrlEncodeNeverLetsAttributeBreakersThrough) {
  // Every single byte is tried; the output must hold none of the marks that end or break an
  // attribute or URL, nor any control byte or DEL.
  for (int a = 0; a < 256; ++a) {
    const std::string in(1, static_cast<char>(a));
    const std::string out = url_encode(in);
    SCOPED_TRACE(show(in) + " -> " + show(out));
    for (unsigned char c : out) {
      EXPECT_NE(c, '"');
      EXPECT_NE(c, '\'');
      EXPECT_NE(c, ' ');
      EXPECT_NE(c, '<');
      EXPECT_NE(c, '>');
      EXPECT_NE(c, '&');
      EXPECT_NE(c, '#');
      EXPECT_FALSE(c < 0x20 || c == 0x7f);
    }
    // A three-byte output is an escape whose two hex digits must parse back to the input byte; any
    // other output must equal the input unchanged.
    if (out.size() == 3) {
      // An escape gives back the byte.
      EXPECT_EQ(out[0], '%');
      EXPECT_EQ(std::stoi(out.substr(1), nullptr, 16), a);
    } else {
      EXPECT_EQ(out, in);
    }
  }
}

TEST_F(Encode, QuoteEncodeNeverLetsAQuoteThrough) {
  // All 65536 byte pairs, so a quote is tried in both positions, including right after a top-bit
  // byte.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      EXPECT_EQ(quote_encode(in).find('"'), std::string::npos) << show(in);
    }
}

TEST_F(Encode, TextEncode2NeverLetsSpecialsThrough) {
  // Both page kinds over all pairs; ASSERT stops at the first failure, since one bad rule would
  // repeat across thousands of pairs.
  for (bool wml : {false, true}) {
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) {
        const std::string in{static_cast<char>(a), static_cast<char>(b)};
        const std::string out = text_encode2(in, in.size(), wml);
        ASSERT_EQ(raw_special(out), std::string::npos) << show(in) << " -> " << show(out);
        if (wml) {
          ASSERT_EQ(out.find('\''), std::string::npos) << show(in);
        }
      }
  }
}

// Mixtures of the troublesome pieces through the whole display path:
// links are made, but no link can be broken out of.
TEST_F(Encode, DisplayPathStaysSoundOnMixedInput) {
  // Fragments that each exercise one rule: link heads, raw and escaped specials, top-bit and shift
  // bytes, tag and href lookalikes, and pieces around '@'.
  static const std::string kPieces[] = {"http:", "https:", "ftp:",  "@",     "\"",    "<",           ">",     "&",
                                        "&lt;",  "&gt;",   ".",     " ",     "a",     "\xe9",        "\x1b",  "$B",
                                        "(B",    "\x0e",   "\x0f",  "href=", "</a>",  "javascript:", ",",     "\r\n",
                                        "&#34;", "'",      "x.com", "fred",  "&amp;", "p;",          "\xe9@", "@\x82"};
  TextStyle style;
  LinkStyle links = default_links();
  links.script = "/cgi-bin/ondral";
  const std::vector<std::string> starts = {
      "/cgi-bin/ondral?cmd=url&amp;url=", "mailto:", "http:", "https:", "ftp:", "/cgi-bin/ondral?cmd=send&to="};
  // A fixed seed and a fixed linear congruential step make every run draw the same inputs, so a
  // failure reproduces; bits 16 to 30 of the state are returned.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 6000; ++round) {
    // The low five bits of the round number toggle direct, newpage, refto, font and a wrap of 12,
    // so every combination recurs across the 6000 rounds.
    links.direct = (round & 1) != 0;
    links.newpage = (round & 2) != 0;
    links.refto = (round & 4) ? "/cgi-bin/ondral?cmd=send&to=" : "";
    style.font = (round & 8) != 0;
    style.wrap = (round & 16) ? 12 : 0;
    std::string in;
    // Between 1 and 14 pieces, drawn with repeats.
    const int n = 1 + static_cast<int>(next() % 14);
    for (int k = 0; k < n; ++k) in += kPieces[next() % std::size(kPieces)];
    const std::string out = text_encode(in, style, links);
    const std::string why = display_problem(out, starts);
    ASSERT_EQ(why, "") << "in=" << show(in) << " out=" << show(out);
  }
}

// ---------------------------------------------------------------------------
// What each encoder does, case by case

struct Row {
  // A named input and the exact output expected from it.
  const char* name;
  std::string in;
  std::string want;
};

TEST_F(Encode, ValueEncode) {
  // Every row uses a default TextStyle: an HTML page with no eight_bit, iso or Swedish setting.
  const Row rows[] = {
      {"plain", "abc", "abc"},
      {"less-than", "a<b", "a&lt;b"},
      {"all four", "<>&\"", "&lt;&gt;&amp;&quot;"},
      {"apostrophe kept on HTML pages", "it's", "it's"},
      {"top-bit byte and trail copied as a pair", "\xe9t"s, "\xe9t"s},
      {"top-bit byte before '<' is copied alone", "\xe9<"s, "\xe9&lt;"s},
      {"top-bit byte before '\"' is copied alone", "\x81\""s, "\x81&quot;"s},
      {"top-bit byte at the end", "a\xe9"s, "a\xe9"s},
      {"two top-bit bytes are a pair", "\x82\xa0<"s, "\x82\xa0&lt;"s},
      {"control bytes copied on HTML pages", "a\r\nb\x01"s, "a\r\nb\x01"s},
      {"shift bytes escaped on a page without ISO-2022", "\x1b$B&<\x1b(B&"s, "\x1b$B&amp;&lt;\x1b(B&amp;"s},
  };
  // SCOPED_TRACE tags each failing row with its name.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(value_encode(r.in, TextStyle{}), r.want);
  }
}

TEST_F(Encode, EightBitRules) {
  struct Case {
    const char* name;
    bool eight_bit;
    bool iso;
    std::string in, want;
  };
  // 0xe9 is 233, hence "&#233;" under iso; with neither setting, 't' (0x74) is at least 0x40 and
  // goes with the top-bit byte, while '&' (0x26) is below and is escaped.
  const Case cases[] = {
      {"iso gives a numeric reference", false, true, "\xe9"s, "&#233;"},
      {"iso for every top-bit byte", false, true, "\x82\xa0"s, "&#130;&#160;"},
      {"eight-bit copies the byte alone", true, false, "\xe9<"s, "\xe9&lt;"s},
      {"eight-bit wins over iso", true, true, "\xe9"s, "\xe9"s},
      {"neither: pair copied", false, false, "\xe9t"s, "\xe9t"s},
      {"neither: trail below 0x40 escaped", false, false, "\xe9&"s, "\xe9&amp;"s},
  };
  // All three HTML encoders must apply the same top-bit rules.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextStyle style;
    style.eight_bit = c.eight_bit;
    style.iso = c.iso;
    EXPECT_EQ(value_encode(c.in, style), c.want);
    EXPECT_EQ(text_encode3(c.in, style), c.want);
    EXPECT_EQ(text_encode4(c.in, style), c.want);
  }
}

TEST_F(Encode, SwedishLetters) {
  TextStyle style;
  style.swedish = true;
  EXPECT_EQ(value_encode("\xe5\xe4\xf6\xc5\xc4\xd6"s, style), "&aring;&auml;&ouml;&Aring;&Auml;&Ouml;");
  // Only values get the letter names.
  EXPECT_EQ(text_encode4("\xe5"s, style), "\xe5"s);
  // Other top-bit bytes follow the usual rule.
  style.iso = true;
  // With iso also set the rules combine per byte: 0xe9 gets the numeric form, 0xe5 its letter
  // name.
  EXPECT_EQ(value_encode("\xe9\xe5"s, style), "&#233;&aring;");
}

TEST_F(Encode, WmlEscapes) {
  TextStyle style;
  style.wml = true;
  // The rows expect a dollar written as two references, an apostrophe as &apos;, and backquote,
  // braces, bar and DEL as numeric references.
  const Row rows[] = {
      {"dollar", "$", "&#36;&#36;"}, {"apostrophe", "'", "&apos;"},
      {"backquote", "`", "&#96;"},   {"braces and bar", "{|}", "&#123;&#124;&#125;"},
      {"DEL", "\x7f", "&#127;"},     {"the four", "<>&\"", "&lt;&gt;&amp;&quot;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(value_encode(r.in, style), r.want);
    EXPECT_EQ(text_encode3(r.in, style), r.want);
    EXPECT_EQ(text_encode4(r.in, style), r.want);
  }
}

TEST_F(Encode, WmlControlBytes) {
  TextStyle style;
  style.wml = true;
  // value is what value_encode must give and line what text_encode3 must give for the same input.
  const struct {
    const char* name;
    std::string in, value, line;
  } rows[] = {
      {"CR LF is one #", "a\r\nb", "a#b", "ab"},
      {"control byte takes the next byte", "a\x01<b"s, "a#b", "ab"},
      {"control byte at the end", "a\x01"s, "a#", "a"},
      {"NUL", "a\0b"s, "a#", "a"},
  };
  // For a control byte value_encode writes one '#' and drops the byte after it too, while
  // text_encode3 drops both; so "a\r\nb" gives "a#b" and "ab", and a NUL swallows the following
  // 'b'.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(value_encode(r.in, style), r.value);
    EXPECT_EQ(text_encode3(r.in, style), r.line);
  }
  // Template source has no control-byte rule on WML pages.
  EXPECT_EQ(text_encode4("a\r\nb\x01"s, style), "a<br>b\x01"s);
}

// Each step adds a setting to the same style, so later checks run with the earlier settings still
// in force.
TEST_F(Encode, TextEncode3DisplaySettings) {
  TextStyle style;
  EXPECT_EQ(text_encode3("<b>", style), "&lt;b&gt;");
  style.font = true;
  // The break is appended after the escaped line, so "x<" gives "x&lt;<br>".
  EXPECT_EQ(text_encode3("x<", style), "x&lt;<br>");
  style.wml = true;
  // With wml also set the break is written "<br/>".
  EXPECT_EQ(text_encode3("x", style), "x<br/>");
  // Show-as-is hands the line back as it stands (the display path has made
  // it safe HTML first).
  style.asis = true;
  // Both text_encode3 and the full display path return the line unchanged under asis, tags
  // included.
  EXPECT_EQ(text_encode3("<b>x</b>", style), "<b>x</b>");
  EXPECT_EQ(text_encode("<b>x</b>", style, default_links()), "<b>x</b>");
}

TEST_F(Encode, TextEncode4ShowsTemplateSource) {
  TextStyle style;
  // CR LF gives one "<br>" and the lone LF another; the attribute's quotes are escaped.
  EXPECT_EQ(text_encode4("<p class=\"a\">\r\nx & y\n", style), "&lt;p class=&quot;a&quot;&gt;<br>x &amp; y<br>");
  style.asis = true;  // does not apply
  style.font = true;  // nor does this
  // With asis and font set, the '<' is still escaped and no break is appended.
  EXPECT_EQ(text_encode4("<", style), "&lt;");
}

TEST_F(Encode, TextEncode2) {
  // The apostrophe stays raw on a non-WML page.
  EXPECT_EQ(text_encode2("<a \"b\" 'c' & d>", 100, false), "&lt;a &quot;b&quot; 'c' &amp; d&gt;");
  // len limits the bytes read: only "abc" of "abcdef" is taken.
  EXPECT_EQ(text_encode2("abcdef", 3, false), "abc");
  // The NUL is copied as an ordinary byte; len 3 ends the input after the '<', so 'b' is never
  // read.
  EXPECT_EQ(text_encode2("a\0<b"s, 3, false), "a\0&lt;"s);
  // On WML pages the apostrophe is escaped but the dollar stays raw, unlike value_encode on a WML
  // page.
  EXPECT_EQ(text_encode2("'$", 2, true), "&apos;$");
  // No 8-bit handling: the byte after a top-bit byte is escaped as usual.
  EXPECT_EQ(text_encode2("\x81<"s, 2, false), "\x81&lt;"s);
}

// '/', '?', '=', '@' and top-bit bytes stay raw; the rows show escapes written with upper-case hex
// digits.
TEST_F(Encode, UrlEncode) {
  const Row rows[] = {
      {"path and query kept", "/a/b?c=d", "/a/b?c=d"},
      {"blank", "a b", "a%20b"},
      {"the escaped marks", "#\"%'+&", "%23%22%25%27%2B%26"},
      {"angle brackets and line ends", "<a>\r\n", "%3Ca%3E%0D%0A"},
      {"control bytes", "\x01\x1f\x7f", "%01%1F%7F"},
      {"NUL", "a\0b"s, "a%00b"},
      {"top-bit bytes kept", "\xe9\x82\xa0"s, "\xe9\x82\xa0"s},
      {"address", "fred@example.com", "fred@example.com"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(url_encode(r.in), r.want);
  }
  // The const char* overload maps a null pointer to an empty result.
  EXPECT_EQ(url_encode(static_cast<const char*>(nullptr)), "");
}

TEST_F(Encode, QuoteEncode) {
  // Only the quotes change; '<' and '>' stay raw.
  EXPECT_EQ(quote_encode("say \"hi\" <b>"), "say &quot;hi&quot; <b>");
  EXPECT_EQ(quote_encode(""), "");
}

// Limits: just under, at and over.
TEST_F(Encode, Limits) {
  // All defaults: an HTML page with no byte-rule settings.
  const TextStyle style;
  // Input beyond 4000 bytes is dropped.
  EXPECT_EQ(value_encode(std::string(3999, 'a'), style).size(), 3999u);
  // 4000 plain bytes fill kEncodeIn exactly; one more is dropped.
  EXPECT_EQ(value_encode(std::string(4000, 'a'), style).size(), 4000u);
  EXPECT_EQ(value_encode(std::string(4001, 'a'), style).size(), 4000u);
  EXPECT_EQ(text_encode4(std::string(4001, 'a'), style).size(), 4000u);
  // Output stops once it passes 4990, always on a whole escape.
  for (const Encoder& e : html_encoders()) {
    SCOPED_TRACE(e.name);
    // text_encode adds wrapping and links on top of text_encode3, so the size arithmetic below
    // applies only to the other three.
    if (std::string_view(e.name) == "text_encode") continue;
    // Escapes of 4 bytes reach 4988 after 1247 '<' and 4992 after 1248, the first size past 4990,
    // so each output is 4992, within 4994 and a multiple of 4.
    const std::string out = e.fn(std::string(4000, '<'), style, default_links());
    EXPECT_GT(out.size(), kEncodeOutStop);
    EXPECT_LE(out.size(), kEncodeOutStop + 4);
    EXPECT_EQ(out.size() % 4, 0u);
    EXPECT_EQ(raw_special(out), std::string::npos);
  }
  // 1247 escapes make 4988 bytes, not past the stop: one more follows.
  EXPECT_EQ(value_encode(std::string(1247, '<') + "ab", style).size(), 4988u + 2);
  // Plain bytes after them are taken one past the stop, as escapes are.
  EXPECT_EQ(value_encode(std::string(1247, '<') + "abcdef", style).size(), 4988u + 3);
  // 1240 escapes give 4960; 31 'x' bring it to 4991, past the stop, so the remaining x's and the
  // final '<' are dropped.
  EXPECT_EQ(value_encode(std::string(1240, '<') + std::string(100, 'x') + "<", style).size(), 4960u + 31);
  // url_encode: whole escapes up to 4999 bytes.
  EXPECT_EQ(url_encode(std::string(4000, ' ')).size(), 4998u);
  EXPECT_EQ(url_encode(std::string(4001, 'a')).size(), 4000u);
  // 3997 plain bytes and three blanks make exactly 4000 input bytes.
  const std::string mixed = std::string(3997, 'a') + "   ";
  // 3997 + 9 = 4006 bytes: the output cap is never reached, only the input limit applies.
  EXPECT_EQ(url_encode(mixed), std::string(3997, 'a') + "%20%20%20");
  EXPECT_EQ(url_encode(mixed + " ").size(), 3997u + 9);  // the 4001st byte is not read
  // quote_encode: 833 whole "&quot;" fit into 4999.
  EXPECT_EQ(quote_encode(std::string(4000, '"')).size(), 4998u);
  // text_encode2: at most 11000 input bytes, 11999 output bytes.
  EXPECT_EQ(text_encode2(std::string(12000, 'a'), 12000, false).size(), 11000u);
  // 1999 quotes give 11994 bytes; a 2000th "&quot;" would reach 12000, over 11999, so it is not
  // started.
  EXPECT_EQ(text_encode2(std::string(11000, '"'), 11000, false).size(), 11994u);
}

// ---------------------------------------------------------------------------
// wrap_encode

TEST_F(Encode, WrapEncode) {
  struct Case {
    const char* name;
    long width;
    bool font;
    std::string in, want;
  };
  const Case cases[] = {
      {"broken before the second blank", 10, false, "aaaa bbbb cccc", "aaaa bbbb\n cccc"},
      {"same with HTML breaks", 10, true, "aaaa bbbb cccc", "aaaa bbbb<br> cccc"},
      {"long word cut in pieces", 10, false, std::string(30, 'x'),
       std::string(10, 'x') + "\n" + std::string(10, 'x') + "\n" + std::string(10, 'x')},
      {"line of exactly the width", 10, false, "aaaa bbbbb", "aaaa bbbbb"},
      {"one over the width", 10, false, "aaaa bbbbbb", "aaaa\n bbbbbb"},
      {"no break inside an entity", 10, false, "aaaaaaaa&lt;bb", "aaaaaaaa&lt;\nbb"},
      {"entity ended by ';' after 'p' goes on", 10, false, "aaaaaaa&amp;bbbbbb", "aaaaaaa&amp;bbbbbb"},
      {"line ends reset the count", 10, false, "aaaaaaaa\naaaaaaaa\r\naaaaaaaa", "aaaaaaaa\naaaaaaaa\r\naaaaaaaa"},
      {"no blank before the last line end is used", 10, false, "a b\nccccccccccccc", "a b\ncccccccccc\nccc"},
      {"<br> in the input resets the count", 10, true, "aaaaaaaa<br>aaaaaaaa", "aaaaaaaa<br>aaaaaaaa"},
      {"line holding ESC unchanged", 10, false, "aaaa\x1b(Bbbbbbbbbbbbbbb"s, "aaaa\x1b(Bbbbbbbbbbbbbbb"s},
      {"width 1: sentence gets <p>", 1, false, "End.", "End.<p>"},
      {"width 1: other line unchanged", 1, false, "No end", "No end"},
      {"width 0 means 85", 0, false, std::string(86, 'y'), std::string(85, 'y') + "\ny"},
      {"short line under the default", 0, false, std::string(85, 'y'), std::string(85, 'y')},
      {"negative width: no breaks", -1, false, std::string(200, 'y'), std::string(200, 'y')},
  };
  // Each row sets width and font on a fresh style; the rows show a break placed before a blank so
  // the blank starts the next line, entities kept whole, line ends restarting the count and width
  // 0 meaning 85.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextStyle style;
    style.wrap = c.width;
    style.font = c.font;
    EXPECT_EQ(wrap_encode(c.in, style), c.want);
  }
}

TEST_F(Encode, WrapEncodeLimits) {
  TextStyle style;
  style.wrap = 85;
  // At most 2000 input steps: the rest of a long line is dropped.
  const std::string out = wrap_encode(std::string(3000, 'x'), style);
  // Only 2000 of the 3000 'x' are kept, and 2000 / 85 gives 23 full widths, so 23 breaks, with the
  // last 45 bytes unbroken.
  EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), 2000);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2000 / 85);
  // Width 1 cuts the kept line to 3996 bytes.
  style.wrap = 1;
  // Width 1 keeps the line whole; 4000 bytes are cut to 3996 and, since the line ends in '.',
  // "<p>" follows.
  EXPECT_EQ(wrap_encode(std::string(4000, '.'), style), std::string(3996, '.') + "<p>");
  // Narrow width with HTML breaks stays within the output bound.
  style.wrap = 2;
  style.font = true;
  const std::string narrow = wrap_encode(std::string(4000, 'z'), style);
  // At width 2 every two bytes of text would bring a four-byte "<br>", yet the result must stay
  // within kWrapOutMax.
  EXPECT_LE(narrow.size(), kWrapOutMax);
  // A cut never leaves half an entity behind.
  style.wrap = 85;
  style.font = false;
  // k from 0 to 3 shifts the entities against the point where the step limit cuts, so each
  // alignment is tried.
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    // text_encode3 turns 1000 '<' into 4000 bytes of "&lt;", more than the 2000 steps wrap_encode
    // processes.
    const std::string cutline = wrap_encode(text_encode3(std::string(k, 'a') + std::string(1000, '<'), style), style);
    EXPECT_EQ(raw_special(cutline), std::string::npos) << cutline.substr(cutline.size() - 8);
    // The output must end on a whole "&lt;", never on a stray "&l" or "&".
    EXPECT_EQ(cutline.compare(cutline.size() - 4, 4, "&lt;"), 0);
  }
  // Words of blanks only make no empty loop.
  style.wrap = 3;
  // All 50 blanks must come through with width 3.
  const std::string blanks = wrap_encode(std::string(50, ' '), style);
  EXPECT_EQ(std::count(blanks.begin(), blanks.end(), ' '), 50);
}

// ---------------------------------------------------------------------------
// ref_encode

TEST_F(Encode, WebLinks) {
  const TextStyle style;
  struct Case {
    const char* name;
    bool direct;
    bool newpage;
    const char* options;
    std::string in, want;
  };
  // The rows show the inline options written between the target and href, so empty options leave
  // two blanks, and the link text keeping the escaped address.
  const Case cases[] = {
      {"through the url command, final dot left out", false, true, "", "see http://example.com/x.",
       "see <a target=\"newpage\"  "
       "href=\"/cgi-bin/ondral?cmd=url&amp;url=http://example.com/x\">http://example.com/x</a>."},
      {"direct", true, true, "", "see http://example.com/x.",
       "see <a target=\"newpage\"  href=\"http://example.com/x\">http://example.com/x</a>."},
      {"direct, same window, options", true, false, "class=\"u\"", "https://a.b/c d",
       "<a class=\"u\" href=\"https://a.b/c\">https://a.b/c</a> d"},
      {"command, same window", false, false, "", "ftp://f.org/p",
       "<a  href=\"/cgi-bin/ondral?cmd=url&amp;url=ftp://f.org/p\">ftp://f.org/p</a>"},
      {"command: the address is one field value", false, false, "", "http://a.b/p?x=1&amp;y=2+3#top",
       "<a  "
       "href=\"/cgi-bin/ondral?cmd=url&amp;url=http://a.b/p?x=1%26y=2%2B3%23top\">http://a.b/p?x=1&amp;y=2+3#top</a>"},
      {"ends at &gt;", true, false, "", "&lt;http://a.b/c&gt;", "&lt;<a  href=\"http://a.b/c\">http://a.b/c</a>&gt;"},
      {"ends at an escaped quote", true, false, "", "&quot;http://a.b/&quot; x",
       "&quot;<a  href=\"http://a.b/\">http://a.b/</a>&quot; x"},
      {"ends at &#34;", true, false, "", "http://a.b/&#34;x", "<a  href=\"http://a.b/\">http://a.b/</a>&#34;x"},
      {"ends at a comma", true, false, "", "http://a.b,c", "<a  href=\"http://a.b\">http://a.b</a>,c"},
      {"after a top-bit byte: left alone", true, false, "", "\xe9http://a.b"s, "\xe9http://a.b"s},
      {"two links", true, false, "", "http://a ftp://b",
       "<a  href=\"http://a\">http://a</a> <a  href=\"ftp://b\">ftp://b</a>"},
      {"raw quote in the address cannot end the href", true, false, "", "http://a\"onclick=x",
       "<a  href=\"http://a&quot;onclick=x\">http://a\"onclick=x</a>"},
  };
  // Each row starts from a fresh LinkStyle with the script set, so refto is empty and only the
  // web-link fields vary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStyle links;
    links.script = "/cgi-bin/ondral";
    links.direct = c.direct;
    links.newpage = c.newpage;
    links.options = c.options;
    // In the command form the address is percent-encoded as one url value: "&amp;" becomes %26,
    // '+' %2B and '#' %23, while the link text keeps the escaped form.
    EXPECT_EQ(ref_encode(c.in, links), c.want);
  }
  LinkStyle off;
  off.off = true;
  // With off set, the line comes back unchanged, web and mail addresses alike.
  EXPECT_EQ(ref_encode("http://a.b x@y.z", off), "http://a.b x@y.z");
}

TEST_F(Encode, MailLinks) {
  const TextStyle style;
  struct Case {
    const char* name;
    const char* refto;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain address", "", "mail fred@example.com now",
       "mail <a href=\"mailto:fred@example.com\">fred@example.com</a> now"},
      {"compose link prefix", "/o?cmd=send&to=", "fred@x.org", "<a href=\"/o?cmd=send&to=fred@x.org\">fred@x.org</a>"},
      {"@ at the end of a word", "", "fred@ x", "fred@ x"},
      {"@ at the start of a word", "", "x @fred", "x @fred"},
      {"double @", "", "a@@b", "a@@b"},
      {"two @ in one word", "", "a@b@c d", "a@b@c d"},
      {"escaped angle brackets kept", "", "To: &lt;fred@x.org&gt;, bob",
       "To: <a href=\"mailto:&lt;fred@x.org&gt;\">&lt;fred@x.org&gt;</a>, bob"},
      {"ends at a colon", "", "fred@x.org:25", "<a href=\"mailto:fred@x.org\">fred@x.org</a>:25"},
      {"after a top-bit byte", "", "\xe9@x.org"s, "\xe9@x.org"s},
      {"after ESC ( B", "", "\x1b(Bfred@x.org"s, "\x1b(B<a href=\"mailto:fred@x.org\">fred@x.org</a>"s},
      {"quoted name before an escaped <: quotes never raw in the href", "", "\"Fred\"&lt;fred@x.org&gt;",
       "<a href=\"mailto:&quot;Fred&quot;&lt;fred@x.org&gt;\">\"Fred\"&lt;fred@x.org&gt;</a>"},
      {"two addresses", "", "a@b c@d", "<a href=\"mailto:a@b\">a@b</a> <a href=\"mailto:c@d\">c@d</a>"},
  };
  // The rows show an address linked only when '@' has text on both sides and is the word's only
  // '@'; escaped brackets and a quoted name stay in the href, with a raw quote written &quot;
  // there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStyle links = default_links();
    links.refto = c.refto;
    // The compose row shows refto used verbatim as the prefix, its raw '&' included.
    EXPECT_EQ(ref_encode(c.in, links), c.want);
  }
}

TEST_F(Encode, MailLinksAfterAShiftSequence) {
  // Shift sequences mean nothing here: an address after one is an address.
  LinkStyle links = default_links();
  // One address follows the shift sequence and one its closing sequence; both must be linked, with
  // the sequences copied around them.
  const std::string line = "\x1b$B a@b\x1b(B c@d"s;
  EXPECT_EQ(ref_encode(line, links), "\x1b$B <a href=\"mailto:a@b\">a@b</a>\x1b(B <a href=\"mailto:c@d\">c@d</a>"s);
}

TEST_F(Encode, AddressInsideAWebLinkIsNotLinkedAgain) {
  LinkStyle links;
  links.direct = true;
  // The '@' inside the web address must not start a second, nested mail link.
  EXPECT_EQ(ref_encode("http://h.org/~fred@x.org/ ok", links),
            "<a  href=\"http://h.org/~fred@x.org/\">http://h.org/~fred@x.org/</a> ok");
}

TEST_F(Encode, RefEncodeLimits) {
  const TextStyle style;
  LinkStyle links = default_links();
  links.direct = true;
  // A link longer than 2999 bytes is not made.
  const std::string longurl = "http://" + std::string(1500, 'a');
  // The address is 1507 bytes and appears twice in the anchor, 3014 before any tag, over kLinkMax
  // 2999, so the line stays as it is.
  EXPECT_EQ(ref_encode(longurl, links), longurl);
  const std::string fits = "http://" + std::string(1400, 'a');
  // With 1400 'a' the address is 1407 bytes; twice that is 2814, and with the tag bytes it still
  // stays under 2999, so a link is made.
  EXPECT_NE(ref_encode(fits, links), fits);
  // The text never grows past 4999 bytes.
  std::string many;
  while (many.size() < 4900) many += "a@b ";
  // 1225 copies of "a@b " make 4900 bytes; each link adds far more, so the test checks that links
  // were made and the text still fits kRefMax.
  const std::string out = ref_encode(many, links);
  EXPECT_LE(out.size(), kRefMax);
  EXPECT_NE(out.find("mailto:a@b"), std::string::npos);
  // 6000 bytes with no address are cut to exactly 4999.
  EXPECT_EQ(ref_encode(std::string(6000, 'q'), links).size(), kRefMax);
  // Cut inside an entity: the partial entity goes.
  EXPECT_EQ(ref_encode(std::string(4997, 'q') + "&lt;", links), std::string(4997, 'q'));
  // 4995 + 4 = 4999 fits exactly, so the entity stays.
  EXPECT_EQ(ref_encode(std::string(4995, 'q') + "&lt;", links), std::string(4995, 'q') + "&lt;");
}

TEST_F(Encode, FullDisplayPath) {
  TextStyle style;
  style.wrap = 30;
  LinkStyle links = default_links();
  links.script = "/o";
  // The input tags are escaped first; the width-30 break falls after "c.", the address stays
  // unbroken inside one link, and the final dot is kept outside it.
  const std::string out = text_encode("<b>see http://a.b/c. or</b>", style, links);
  EXPECT_EQ(
      out,
      "&lt;b&gt;see <a target=\"newpage\"  href=\"/o?cmd=url&amp;url=http://a.b/c\">http://a.b/c</a>.\n or&lt;/b&gt;");
}

// ---------------------------------------------------------------------------
// The styles of the page being built

TEST_F(Encode, StylesFollowTheRequest) {
  // The settings a request starts with (ini defaults applied).
  TextStyle t = text_style_of_request();
  // A request with default settings has every TextStyle flag off and wrap 0.
  EXPECT_FALSE(t.wml || t.eight_bit || t.iso || t.swedish || t.asis || t.font);
  EXPECT_EQ(t.wrap, 0);
  LinkStyle l = link_style_of_request();
  EXPECT_FALSE(l.off || l.direct);
  // The ini defaults turn url_newpage on, matching default_links.
  EXPECT_TRUE(l.newpage);
  EXPECT_EQ(l.options, "");
  EXPECT_EQ(l.refto, "");

  // The settings change after the first read and the styles are built again, showing they are read
  // at each call.
  gwml = true;
  g_eight_bit = true;
  v_asis = true;
  v_font = true;
  ini_set("iso", "true");
  // Here both "true" and "1" read as set.
  ini_set("swedish", "1");
  ini_set("read_wrap", "40");
  t = text_style_of_request();
  EXPECT_TRUE(t.wml && t.eight_bit && t.iso && t.swedish && t.asis && t.font);
  EXPECT_EQ(t.wrap, 40);

  ini_set("no_ref_encode", "true");
  ini_set("no_cmd_url", "true");
  // "false" turns off the newpage default.
  ini_set("url_newpage", "false");
  ini_set("inline_options", "class=\"u\"");
  // path_script is set directly on the ini state; link_style_of_request copies it into script.
  ini_state().path_script = "/cgi/o";
  var_set("refto", "/cgi/o?cmd=send&to=");
  l = link_style_of_request();
  EXPECT_TRUE(l.off && l.direct);
  EXPECT_FALSE(l.newpage);
  EXPECT_EQ(l.options, "class=\"u\"");
  EXPECT_EQ(l.script, "/cgi/o");
  EXPECT_EQ(l.refto, "/cgi/o?cmd=send&to=");
}

TEST_F(Encode, ValueEncodeShorthandTakesThePageStyle) {
  // With the starting settings the shorthand gives the same result as a default TextStyle.
  EXPECT_EQ(value_encode("it's <\xe9>"s), value_encode("it's <\xe9>"s, TextStyle{}));
  gwml = true;
  ini_set("iso", "true");
  // After gwml and iso are set, the shorthand picks them up: the apostrophe becomes &apos; and
  // 0xe9 becomes &#233;.
  EXPECT_EQ(value_encode("it's <\xe9>"s), "it&apos;s &lt;&#233;&gt;");
  EXPECT_EQ(value_encode(static_cast<const char*>(nullptr)), "");
}

// ---------------------------------------------------------------------------
// tencode / tdecode

TEST(Tcode, RoundTrip) {
  // Values include 0, the multiple 7 itself, LONG_MAX / 7 and LONG_MAX; each must decode to
  // itself, with a code of digits only.
  for (long t : {0L, 1L, 6L, 7L, 999999999L, 1700000000L, 4102444800L, LONG_MAX / 7, LONG_MAX}) {
    SCOPED_TRACE(t);
    const std::string code = tencode(t);
    EXPECT_EQ(tdecode(code), t) << code;
    for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
  }
  // A negative time is encoded as 0, so it decodes to 0.
  EXPECT_EQ(tdecode(tencode(-5)), 0);
}

TEST(Tcode, AnyChangedDigitIsDetected) {
  // Every position of each code gets every other digit, and each altered code must decode to 0.
  for (long t : {1L, 1700000000L, 1234567890123L}) {
    const std::string code = tencode(t);
    for (std::size_t i = 0; i < code.size(); ++i)
      for (char d = '0'; d <= '9'; ++d) {
        if (d == code[i]) continue;
        std::string bad = code;
        bad[i] = d;
        EXPECT_EQ(tdecode(bad), 0) << code << " -> " << bad;
      }
  }
}

TEST(Tcode, BadInput) {
  const struct {
    std::string in;
    const char* why;
  } rows[] = {
      {"", "empty"},
      {"5", "too short"},
      {"00", "no digits between the check digits"},
      {"9x8", "not a digit"},
      {"-1700", "sign"},
      {" " + tencode(5), "leading blank"},
      {tencode(5) + "\n", "trailing line end"},
      {"988", "check digits right but 8 is no multiple"},
      {std::string(60, '9'), "far too long"},
      {"3" + std::string(25, '9') + "5", "beyond the range of a time"},
  };
  // Each row names its reason and must give 0; "988" has check digits that fit, but 8 is no
  // multiple of 7.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(tdecode(r.in), 0);
  }
}

}  // namespace
}  // namespace ondral

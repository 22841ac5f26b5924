// sanitize.cpp - the allow-list sanitiser for HTML mail (see sanitize.h)
#include "reading/sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "config/lang.h"
#include "lib/strutil.h"

namespace ondral {
namespace {

// ---------------------------------------------------------------------------
// Bytes in and out.
//
// The parser reads UTF-8, but mail comes in any 8-bit or double-byte
// character set. Every input byte of 0x80 and up, and every control byte
// but tab, line feed, form feed and carriage return, is carried through the
// parser as a private-use character (kByteBase + byte; the parser would
// replace it) and written back as that byte; every other non-ASCII
// character (which can only come from a character reference) is written as
// a numeric reference.

constexpr std::uint32_t kByteBase = 0x10F700;  // U+10F700..U+10F7FF

bool carried(unsigned char b) { return b >= 0x7F || (b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r'); }

// The parser's input: NUL bytes dropped, high bytes carried as above.
std::string to_parser_input(std::string_view html) {
  if (html.size() > kSanitizeInMax) html = html.substr(0, kSanitizeInMax);
  std::string in;
  in.reserve(html.size() + html.size() / 4);
  for (char c : html) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) continue;
    if (carried(b)) {
      utf8_append(in, kByteBase + b);
    } else {
      in += c;
    }
  }
  return in;
}

// Next code point of a UTF-8 text from the parser (always well formed; a
// broken sequence reads as U+FFFD to be safe).
std::uint32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    i = s.size();
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      i += static_cast<std::size_t>(k);
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Escaped page text for a parser string. In attribute values '"' is
// escaped too and escape bytes are dropped.
void put_escaped(std::string& out, std::string_view s, bool attr) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint32_t cp = next_cp(s, i);
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attr) {
          out += "&quot;";
        } else {
          out += '"';
        }
        break;
      default:
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp >= kByteBase && cp <= kByteBase + 0xFF) {
          if (!(attr && cp == kByteBase + 0x1B)) out += static_cast<char>(cp - kByteBase);
        } else {
          out += "&#";
          out += std::to_string(cp);
          out += ';';
        }
    }
  }
}

// A text that switched to an ISO-2022 double-byte set must end back in
// ASCII, or the markup written after it would be read as part of the run.
void end_shift_state(std::string& out, std::size_t from) {
  // Only the text written from `from` on is searched (searching the whole
  // output for every text made sanitising quadratic).
  std::size_t esc = std::string_view(out).substr(std::min(from, out.size())).rfind('\x1B');
  if (esc == std::string_view::npos) return;
  esc += from;
  const std::string_view tail = std::string_view(out).substr(esc + 1);
  if (tail.starts_with("(B") || tail.starts_with("(J")) return;
  out += "\x1B(B";
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool icontains(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (istarts_with(s.substr(i), word)) return true;
  }
  return false;
}

// An address as a browser reads it: tabs and line breaks anywhere are
// ignored, as are control characters and blanks at either end.
std::string url_normalise(std::string_view url) {
  std::string u;
  u.reserve(url.size());
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    u += c;
  }
  std::size_t b = 0;
  std::size_t e = u.size();
  while (b < e && static_cast<unsigned char>(u[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(u[e - 1]) <= 0x20) --e;
  return u.substr(b, e - b);
}

// True when the address names a scheme other than http or https (so a
// rewriter's path or absolute web address passes, anything else does not).
bool has_foreign_scheme(std::string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (c == ':') {
      if (i == 0) return true;
      return !(istarts_with(u, "http:") || istarts_with(u, "https:"));
    }
    if (c == '/' || c == '?' || c == '#') return false;
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                             c == '-' || c == '.';
    if (!scheme_char) return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// CSS in style attributes.

constexpr std::array<std::string_view, 66> kCssProps = {"background-color",
                                                        "border",
                                                        "border-bottom",
                                                        "border-bottom-color",
                                                        "border-bottom-style",
                                                        "border-bottom-width",
                                                        "border-collapse",
                                                        "border-color",
                                                        "border-left",
                                                        "border-left-color",
                                                        "border-left-style",
                                                        "border-left-width",
                                                        "border-radius",
                                                        "border-right",
                                                        "border-right-color",
                                                        "border-right-style",
                                                        "border-right-width",
                                                        "border-spacing",
                                                        "border-style",
                                                        "border-top",
                                                        "border-top-color",
                                                        "border-top-style",
                                                        "border-top-width",
                                                        "border-width",
                                                        "caption-side",
                                                        "clear",
                                                        "color",
                                                        "direction",
                                                        "display",
                                                        "empty-cells",
                                                        "float",
                                                        "font",
                                                        "font-family",
                                                        "font-size",
                                                        "font-style",
                                                        "font-variant",
                                                        "font-weight",
                                                        "height",
                                                        "letter-spacing",
                                                        "line-height",
                                                        "list-style-position",
                                                        "list-style-type",
                                                        "margin",
                                                        "margin-bottom",
                                                        "margin-left",
                                                        "margin-right",
                                                        "margin-top",
                                                        "max-height",
                                                        "max-width",
                                                        "min-height",
                                                        "min-width",
                                                        "padding",
                                                        "padding-bottom",
                                                        "padding-left",
                                                        "padding-right",
                                                        "padding-top",
                                                        "table-layout",
                                                        "text-align",
                                                        "text-decoration",
                                                        "text-indent",
                                                        "text-transform",
                                                        "vertical-align",
                                                        "white-space",
                                                        "width",
                                                        "word-spacing",
                                                        "word-wrap"};

bool css_prop_allowed(std::string_view name) {
  for (std::string_view p : kCssProps) {
    if (p == name) return true;
  }
  return false;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// A declaration's value, whitespace collapsed; "" when it is refused.
std::string css_value(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kBad = {"url", "expression", "script", "behavior", "binding", "@"};
  for (std::string_view w : kBad) {
    if (icontains(v, w)) return {};
  }
  std::string out;
  bool in_quote = false;
  bool in_func = false;
  bool space = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const auto b = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
                       c == '%' || c == '.' || c == ',' || c == '-' || c == '+' || c == '!' || c == '_' || b >= 0x80;
    if (c == '/') {
      // Never the start or end of a comment.
      if ((i + 1 < v.size() && v[i + 1] == '*') || (i > 0 && v[i - 1] == '*')) return {};
    } else if (c == '\'') {
      if (in_func) return {};
      in_quote = !in_quote;
    } else if (c == '(') {
      if (in_quote || in_func) return {};
      // Only colour functions: the identifier right before '('.
      std::size_t k = out.size();
      while (k > 0 && ((out[k - 1] >= 'a' && out[k - 1] <= 'z') || (out[k - 1] >= 'A' && out[k - 1] <= 'Z'))) {
        --k;
      }
      std::string fn = out.substr(k);
      for (char& f : fn) f = lower_ascii(f);
      if (space || !(fn == "rgb" || fn == "rgba" || fn == "hsl" || fn == "hsla")) return {};
      in_func = true;
    } else if (c == ')') {
      if (!in_func) return {};
      in_func = false;
    } else if (!plain) {
      return {};
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (in_quote || in_func) return {};
  return out;
}

// ---------------------------------------------------------------------------
// Elements.

enum class Act : std::uint8_t {
  kSpan,     // not on the list but harmless: written as <span>, children kept
  kKeep,     // written as itself with its allowed attributes
  kPre,      // listing, xmp, plaintext: written as <pre>, text escaped
  kSection,  // form: written as <section>, note before it
  kDrop,     // removed with everything inside
};

struct TagTable {
  std::array<Act, GUMBO_TAG_LAST + 1> act{};
};

const TagTable& tag_table() {
  static const TagTable table = [] {
    TagTable t;
    t.act.fill(Act::kSpan);
    static constexpr const char* kKeepTags[] = {
        "a",          "abbr",   "acronym", "address", "article", "aside",  "b",    "bdi",      "bdo",        "big",
        "blockquote", "br",     "caption", "center",  "cite",    "code",   "col",  "colgroup", "dd",         "del",
        "details",    "dfn",    "dir",     "div",     "dl",      "dt",     "em",   "fieldset", "figcaption", "figure",
        "font",       "footer", "h1",      "h2",      "h3",      "h4",     "h5",   "h6",       "header",     "hgroup",
        "hr",         "i",      "img",     "ins",     "kbd",     "legend", "li",   "main",     "mark",       "marquee",
        "menu",       "nav",    "nobr",    "ol",      "p",       "pre",    "q",    "rb",       "rp",         "rt",
        "rtc",        "ruby",   "s",       "samp",    "section", "small",  "span", "strike",   "strong",     "sub",
        "summary",    "sup",    "table",   "tbody",   "td",      "tfoot",  "th",   "thead",    "time",       "tr",
        "tt",         "u",      "ul",      "var",     "wbr"};
    static constexpr const char* kDropTags[] = {
        "script",   "style",   "noscript", "template", "iframe", "frame",    "frameset", "noframes", "noembed",
        "object",   "applet",  "embed",    "param",    "title",  "meta",     "link",     "base",     "basefont",
        "bgsound",  "svg",     "math",     "select",   "option", "optgroup", "datalist", "textarea", "input",
        "button",   "keygen",  "source",   "track",    "area",   "head",     "html",     "body",     "image",
        "menuitem", "isindex", "audio",    "video",    "canvas", "portal"};
    for (const char* n : kKeepTags) {
      const GumboTag g = gumbo_tag_enum(n);
      if (g != GUMBO_TAG_UNKNOWN && g != GUMBO_TAG_LAST) t.act[g] = Act::kKeep;
    }
    for (const char* n : kDropTags) {
      const GumboTag g = gumbo_tag_enum(n);
      if (g != GUMBO_TAG_UNKNOWN && g != GUMBO_TAG_LAST) t.act[g] = Act::kDrop;
    }
    t.act[GUMBO_TAG_LISTING] = Act::kPre;
    t.act[GUMBO_TAG_XMP] = Act::kPre;
    t.act[GUMBO_TAG_PLAINTEXT] = Act::kPre;
    t.act[GUMBO_TAG_FORM] = Act::kSection;
    t.act[GUMBO_TAG_UNKNOWN] = Act::kSpan;
    return t;
  }();
  return table;
}

bool is_void(GumboTag t) {
  return t == GUMBO_TAG_BR || t == GUMBO_TAG_HR || t == GUMBO_TAG_IMG || t == GUMBO_TAG_WBR || t == GUMBO_TAG_COL;
}

// Elements whose children may not be text (the parser moves text out).
bool is_table_context(GumboTag t) {
  return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT ||
         t == GUMBO_TAG_TR || t == GUMBO_TAG_COLGROUP;
}

bool is_table_part(GumboTag t) {
  return t == GUMBO_TAG_CAPTION || t == GUMBO_TAG_COLGROUP || t == GUMBO_TAG_COL || t == GUMBO_TAG_TBODY ||
         t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT || t == GUMBO_TAG_TR || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH;
}

// Presentational attributes kept on any element that is kept.
constexpr std::array<std::string_view, 36> kAttrs = {
    "abbr",    "align",   "alt",      "bgcolor",  "border",  "cellpadding", "cellspacing", "clear",  "color",
    "colspan", "compact", "datetime", "dir",      "face",    "frame",       "height",      "hspace", "lang",
    "noshade", "nowrap",  "open",     "reversed", "rowspan", "rules",       "scope",       "size",   "span",
    "start",   "summary", "title",    "type",     "valign",  "value",       "vspace",      "width",  "char"};

bool attr_allowed(std::string_view name) {
  for (std::string_view a : kAttrs) {
    if (a == name) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The writer.

struct Frame {
  const GumboVector* kids;
  unsigned int next;
  const char* close;  // end tag to write when done, or nullptr
  GumboTag written;   // the element written (GUMBO_TAG_BODY for the top)
  bool text_ok;       // children may be text
};

// ---------------------------------------------------------------------------
// Reading the output back.
//
// The parser does not always put an element where a well-formed text says:
// some start tags first close an open element (a paragraph, a heading, a
// list item, a link), and a table part out of place is ignored. The trees
// it builds from mail can hold such places (misnested-tag repair, content
// moved out of a table), and written out as they stand they would read
// back differently. The writer keeps track of what it has opened and
// writes an element that would be moved as a <span> instead (a void one
// not at all), so that its output reads back as the very tree it wrote and
// sanitising the output again gives the same output. The sets below are
// the parser's own, as its behaviour shows; where in doubt an element is
// left out of a set that stops a search, so that a doubtful place is made
// a <span> rather than trusted.

bool is_heading(GumboTag t) {
  return t == GUMBO_TAG_H1 || t == GUMBO_TAG_H2 || t == GUMBO_TAG_H3 || t == GUMBO_TAG_H4 || t == GUMBO_TAG_H5 ||
         t == GUMBO_TAG_H6;
}

// Start tags that close a paragraph open in button scope (a table's does
// only in a document with a doctype, and the output has none).
bool closes_paragraph(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_XMP:
      return true;
    default:
      return is_heading(t);
  }
}

// Elements that end the search for an open list item or definition part
// (the parser's "special" elements but address, div and p).
bool stops_list_search(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_MARQUEE:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_UL:
      return true;
    default:
      return is_heading(t);
  }
}

// Elements that end the search for an open paragraph, link or nobr (the
// scope boundaries the output can hold; cells and captions sit inside a
// table, which ends the search anyway).
bool stops_scope_search(GumboTag t) { return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_MARQUEE; }

bool is_ruby_part(GumboTag t) {
  return t == GUMBO_TAG_RB || t == GUMBO_TAG_RP || t == GUMBO_TAG_RT || t == GUMBO_TAG_RTC;
}

// Elements a ruby part's start tag closes when one is the current element.
bool closed_by_ruby_part(GumboTag t) {
  return t == GUMBO_TAG_DD || t == GUMBO_TAG_DT || t == GUMBO_TAG_LI || t == GUMBO_TAG_P || is_ruby_part(t);
}

// The element a table part must be written in (GUMBO_TAG_LAST: none).
GumboTag table_part_parent(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return GUMBO_TAG_TR;
    case GUMBO_TAG_TR:
      return GUMBO_TAG_TBODY;  // or thead, tfoot (see misplaced)
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
      return GUMBO_TAG_TABLE;
    case GUMBO_TAG_COL:
      return GUMBO_TAG_COLGROUP;
    default:
      return GUMBO_TAG_LAST;
  }
}

class Writer {
 public:
  Writer(const SanitizeOptions& opt, SanitizeReport& rep) : opt_(opt), rep_(rep) {}

  void run(const GumboNode* body);
  void note_head(const GumboNode* head);
  std::string take();

 private:
  void note(const char* text, bool text_ok);
  void flush_pending();
  void put_text(std::string_view s);
  void put_markup(std::string_view s) {
    out_ += s;
    fresh_pre_ = false;
  }
  void drop(const GumboNode* n, bool text_ok);
  void open_element(const GumboNode* n, Act act, bool text_ok);
  void put_attr(std::string_view name, std::string_view value);
  [[nodiscard]] bool misplaced(GumboTag t) const;
  // Whether an element written as `want` is open, searching from the
  // element written last down to one for which stop() holds.
  template <class Stop>
  [[nodiscard]] bool open_within(GumboTag want, Stop stop) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const GumboTag t = stack_[i].written;
      if (t == want) return true;
      if (stop(t)) return false;
    }
    return false;
  }

  const SanitizeOptions& opt_;
  SanitizeReport& rep_;
  std::string out_;
  std::string pending_;  // notes waiting for a place that may hold text
  bool fresh_pre_ = false;
  std::vector<Frame> stack_;
};

void Writer::put_text(std::string_view s) {
  if (s.empty()) return;
  const std::size_t from = out_.size();
  // The parser drops one line break right after <pre>; write one more so
  // the text survives a second reading.
  if (fresh_pre_ && s.front() == '\n') out_ += '\n';
  fresh_pre_ = false;
  put_escaped(out_, s, false);
  end_shift_state(out_, from);
}

void Writer::flush_pending() {
  if (pending_.empty()) return;
  std::string p;
  p.swap(pending_);
  put_text(p);
}

void Writer::note(const char* text, bool text_ok) {
  if (!opt_.inline_notes) return;
  std::string n = "\n";
  n += text;
  if (text_ok) {
    flush_pending();
    put_text(n);
  } else {
    pending_ += n;
  }
}

void Writer::drop(const GumboNode* n, bool text_ok) {
  switch (n->v.element.tag) {
    case GUMBO_TAG_SCRIPT:
      ++rep_.scripts;
      note(lang_get("script tag removed\n"), text_ok);
      break;
    case GUMBO_TAG_APPLET:
      ++rep_.applets;
      note(lang_get("app tag removed\n"), text_ok);
      break;
    case GUMBO_TAG_FORM:
      ++rep_.forms;
      note(lang_get("form tag removed\n"), text_ok);
      break;
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
      ++rep_.objects;
      break;
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
      ++rep_.frames;
      break;
    default:
      break;
  }
}

void Writer::put_attr(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  put_escaped(out_, value, true);
  out_ += '"';
}

void Writer::open_element(const GumboNode* n, Act act, bool text_ok) {
  const GumboElement& e = n->v.element;
  const char* name = "span";
  if (act == Act::kKeep) name = gumbo_normalized_tagname(e.tag);
  if (act == Act::kPre) name = "pre";
  if (act == Act::kSection) {
    ++rep_.forms;
    note(lang_get("form tag removed\n"), text_ok);
    name = "section";
  }
  if (text_ok) flush_pending();
  out_ += '<';
  out_ += name;
  bool link = false;
  if (act == Act::kKeep) {
    for (unsigned int i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      const std::string_view an = a->name;
      const std::string_view av = a->value;
      if (an == "style") {
        const std::string css = css_sanitize(av);
        if (!css.empty()) put_attr(an, css);
      } else if (an == "href" && e.tag == GUMBO_TAG_A) {
        std::string u = url_allowed_link(av);
        if (!u.empty() && opt_.link_url && !istarts_with(u, "mailto:")) {
          u = opt_.link_url(u);
          if (has_foreign_scheme(u)) u.clear();
        }
        if (!u.empty()) {
          put_attr(an, u);
          link = true;
        }
      } else if (an == "src" && e.tag == GUMBO_TAG_IMG) {
        const std::string u = url_normalise(av);
        std::string keep;
        if (istarts_with(u, "cid:")) {
          if (opt_.cid_url) keep = opt_.cid_url(std::string_view(u).substr(4));
          if (has_foreign_scheme(keep)) keep.clear();
        } else {
          keep = url_allowed_image(u);
          if (!keep.empty() && url_is_remote(keep) && !opt_.allow_remote) {
            ++rep_.remote_blocked;
            keep.clear();
          }
        }
        if (!keep.empty()) put_attr(an, keep);
      } else if (attr_allowed(an)) {
        put_attr(an, av);
      }
    }
  }
  if (link) out_ += " target=\"_blank\" rel=\"noopener noreferrer\"";
  out_ += '>';
  fresh_pre_ = (act == Act::kPre || e.tag == GUMBO_TAG_PRE);
}

// misplaced - whether the parser, reading the output back, would not open
// an element written as t inside the element written last.
bool Writer::misplaced(GumboTag t) const {
  const GumboTag current = stack_.empty() ? GUMBO_TAG_BODY : stack_.back().written;
  if (const GumboTag parent = table_part_parent(t); parent != GUMBO_TAG_LAST) {
    if (t == GUMBO_TAG_TR)
      return current != GUMBO_TAG_TBODY && current != GUMBO_TAG_THEAD && current != GUMBO_TAG_TFOOT;
    return current != parent;
  }
  if (closes_paragraph(t) && open_within(GUMBO_TAG_P, stops_scope_search)) return true;
  if (is_heading(t) && is_heading(current)) return true;
  if (t == GUMBO_TAG_LI && open_within(GUMBO_TAG_LI, stops_list_search)) return true;
  if ((t == GUMBO_TAG_DD || t == GUMBO_TAG_DT) &&
      (open_within(GUMBO_TAG_DD, stops_list_search) || open_within(GUMBO_TAG_DT, stops_list_search)))
    return true;
  if ((t == GUMBO_TAG_A || t == GUMBO_TAG_NOBR) && open_within(t, stops_scope_search)) return true;
  return is_ruby_part(t) && closed_by_ruby_part(current);
}

void Writer::note_head(const GumboNode* head) {
  const GumboVector& kids = head->v.element.children;
  for (unsigned int i = 0; i < kids.length; ++i) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT) drop(k, false);
  }
}

void Writer::run(const GumboNode* body) {
  const TagTable& tags = tag_table();
  stack_.push_back({&body->v.element.children, 0, nullptr, GUMBO_TAG_BODY, true});
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.next >= f.kids->length) {
      const char* close = f.close;
      const bool was_text_ok = f.text_ok;
      stack_.pop_back();
      if (close != nullptr) {
        put_markup("</");
        put_markup(close);
        put_markup(">");
      }
      // Notes held back inside a table go out once the table is done.
      if (!was_text_ok && !stack_.empty() && stack_.back().text_ok) flush_pending();
      continue;
    }
    const auto* n = static_cast<const GumboNode*>(f.kids->data[f.next++]);
    const bool text_ok = f.text_ok;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        if (text_ok) {
          flush_pending();
          put_text(n->v.text.text);
        }
        break;
      case GUMBO_NODE_WHITESPACE:
        if (text_ok) flush_pending();
        put_text(n->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboElement& e = n->v.element;
        Act act = tags.act[e.tag];
        if (e.tag_namespace != GUMBO_NAMESPACE_HTML) act = Act::kDrop;
        if (!text_ok && !is_table_part(e.tag)) act = Act::kDrop;
        if (act == Act::kDrop) {
          drop(n, text_ok);
          break;
        }
        GumboTag written = GUMBO_TAG_SPAN;
        if (act == Act::kKeep) written = e.tag;
        if (act == Act::kPre) written = GUMBO_TAG_PRE;
        if (act == Act::kSection) written = GUMBO_TAG_SECTION;
        if (misplaced(written)) {
          if (act == Act::kKeep && is_void(e.tag)) break;  // nothing of it to keep
          act = Act::kSpan;
          written = GUMBO_TAG_SPAN;
        }
        open_element(n, act, text_ok);
        if (act == Act::kKeep && is_void(e.tag)) break;
        const char* close = gumbo_normalized_tagname(written);
        const bool child_text_ok = !(act == Act::kKeep && is_table_context(e.tag));
        stack_.push_back({&e.children, 0, close, written, child_text_ok});
        break;
      }
      default:  // comments, templates, the document
        if (n->type == GUMBO_NODE_TEMPLATE) drop(n, text_ok);
        break;
    }
  }
  flush_pending();
}

std::string Writer::take() {
  // Blanks before the first markup would be dropped by a second reading.
  std::size_t b = 0;
  while (b < out_.size() &&
         (out_[b] == ' ' || out_[b] == '\t' || out_[b] == '\n' || out_[b] == '\r' || out_[b] == '\f')) {
    ++b;
  }
  out_.erase(0, b);
  return std::move(out_);
}

const GumboNode* child_element(const GumboNode* parent, GumboTag tag) {
  if (parent == nullptr || parent->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& kids = parent->v.element.children;
  for (unsigned int i = 0; i < kids.length; ++i) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == tag) return k;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Shape check before parsing.
//
// The parser's time grows with the nesting depth (every tag looks through
// the stack of open elements), and unclosed formatting tags are re-opened
// after every block, so a small hostile text can cost minutes or a huge
// tree. A quick scan follows the parser's main rules closely enough to
// over-estimate, never under-estimate, the depth and the elements made;
// a text over the budget is shown as escaped text instead.

constexpr std::size_t kShapeDepthMax = 1024;   // open elements at once
constexpr long kShapeNodesMax = 400000;        // elements made, re-opened ones too
constexpr long long kShapeCostMax = 50000000;  // sum of depth over all tokens
constexpr std::size_t kShapeActiveMax = 64;    // formatting elements kept for re-opening

bool name_in(std::string_view n, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == n) return true;
  }
  return false;
}

bool shape_void(std::string_view n) {
  return name_in(n, {"area",  "base",   "basefont", "bgsound", "br",    "col",    "embed", "hr",  "img",   "image",
                     "input", "keygen", "link",     "meta",    "param", "source", "track", "wbr", "frame", "isindex"});
}

bool shape_formatting(std::string_view n) {
  return name_in(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

bool shape_marker(std::string_view n) {
  return name_in(n, {"td", "th", "caption", "applet", "object", "marquee", "template"});
}

bool shape_scope(std::string_view n) {
  return shape_marker(n) || name_in(n, {"html", "table", "foreignobject", "desc", "title", "mi", "mo", "mn", "ms",
                                        "mtext", "annotation-xml"});
}

bool shape_special(std::string_view n) {
  return shape_scope(n) ||
         name_in(n, {"address",  "area",    "article",  "aside",    "base",    "basefont", "bgsound",    "blockquote",
                     "body",     "br",      "button",   "center",   "col",     "colgroup", "dd",         "details",
                     "dir",      "div",     "dl",       "dt",       "embed",   "fieldset", "figcaption", "figure",
                     "footer",   "form",    "frame",    "frameset", "h1",      "h2",       "h3",         "h4",
                     "h5",       "h6",      "head",     "header",   "hgroup",  "hr",       "iframe",     "img",
                     "input",    "keygen",  "li",       "link",     "listing", "main",     "menu",       "meta",
                     "nav",      "noembed", "noframes", "noscript", "ol",      "p",        "param",      "plaintext",
                     "pre",      "script",  "section",  "select",   "source",  "style",    "summary",    "tbody",
                     "textarea", "tfoot",   "thead",    "tr",       "track",   "ul",       "wbr",        "xmp",
                     "svg",      "math"});
}

bool shape_closes_p(std::string_view n) {
  return name_in(
      n, {"address",  "article",    "aside",   "blockquote", "center", "details", "dialog",    "dir",  "div", "dl",
          "fieldset", "figcaption", "figure",  "footer",     "header", "hgroup",  "main",      "menu", "nav", "ol",
          "p",        "section",    "summary", "ul",         "h1",     "h2",      "h3",        "h4",   "h5",  "h6",
          "pre",      "listing",    "form",    "li",         "dd",     "dt",      "plaintext", "hr",   "xmp"});
}

bool shape_heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

class ShapeScan {
 public:
  bool run(std::string_view s);

 private:
  struct Open {
    std::string name;
    long fmt;  // id of its formatting entry, or -1
  };
  struct Active {
    std::string name;  // "" for a marker
    std::string attrs;
    long id;
    bool in_stack;
  };

  bool ok() const {
    return stack_.size() <= kShapeDepthMax && nodes_ <= kShapeNodesMax && cost_ <= kShapeCostMax &&
           active_.size() <= kShapeActiveMax;
  }
  bool foreign() const { return foreign_ > 0; }
  void push(std::string name, long fmt) {
    if (name == "svg" || name == "math") ++foreign_;
    stack_.push_back({std::move(name), fmt});
    ++nodes_;
  }
  void pop() {
    const Open& o = stack_.back();
    if (o.name == "svg" || o.name == "math") --foreign_;
    if (o.fmt >= 0) {
      for (Active& a : active_) {
        if (a.id == o.fmt) a.in_stack = false;
      }
    }
    if (shape_marker(o.name)) {
      while (!active_.empty()) {
        const bool marker = active_.back().name.empty();
        active_.pop_back();
        if (marker) break;
      }
    }
    stack_.pop_back();
  }
  void pop_to(std::size_t idx) {
    while (stack_.size() > idx) pop();
  }
  // Index of the nearest open element named n, searching down from the
  // top and stopping at an element for which stop() holds; npos if none.
  template <class Stop>
  std::size_t find_open(std::string_view n, Stop stop) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == n) return i;
      if (stop(stack_[i].name)) return std::string::npos;
    }
    return std::string::npos;
  }
  std::size_t last_marker() const {
    for (std::size_t i = active_.size(); i-- > 0;) {
      if (active_[i].name.empty()) return i + 1;
    }
    return 0;
  }
  void reconstruct() {
    for (std::size_t i = last_marker(); i < active_.size(); ++i) {
      if (!active_[i].in_stack) {
        active_[i].in_stack = true;
        push(active_[i].name, active_[i].id);
      }
    }
  }
  void start(const std::string& n, std::string_view attrs, bool self_closing);
  void end(const std::string& n);

  std::vector<Open> stack_;
  std::vector<Active> active_;
  long next_id_ = 0;
  long nodes_ = 0;
  long long cost_ = 0;
  int foreign_ = 0;
};

void ShapeScan::start(const std::string& n, std::string_view attrs, bool self_closing) {
  if (n == "html" || n == "body" || n == "head") return;
  const auto in_button_scope = [](std::string_view x) { return shape_scope(x) || x == "button"; };
  const auto li_stop = [](std::string_view x) { return shape_special(x) && x != "address" && x != "div" && x != "p"; };
  const auto table_stop = [](std::string_view x) { return x == "table" || x == "html"; };
  if (shape_closes_p(n)) {
    const std::size_t p = find_open("p", in_button_scope);
    if (p != std::string::npos) pop_to(p);
  }
  if (shape_heading(n) && !stack_.empty() && shape_heading(stack_.back().name)) pop();
  if (n == "li") {
    const std::size_t i = find_open("li", li_stop);
    if (i != std::string::npos) pop_to(i);
  } else if (n == "dd" || n == "dt") {
    const std::size_t i = std::min(find_open("dd", li_stop), find_open("dt", li_stop));
    if (i != std::string::npos) pop_to(i);
  } else if (n == "td" || n == "th") {
    const std::size_t i = std::min(find_open("td", table_stop), find_open("th", table_stop));
    if (i != std::string::npos) pop_to(i);
    if (!stack_.empty() && stack_.back().name == "table") push("tbody", -1);
    if (!stack_.empty() && stack_.back().name != "tr") push("tr", -1);
  } else if (n == "tr") {
    const std::size_t i = find_open("tr", table_stop);
    if (i != std::string::npos) pop_to(i);
    if (!stack_.empty() && stack_.back().name == "table") push("tbody", -1);
  } else if (n == "tbody" || n == "thead" || n == "tfoot") {
    std::size_t i = find_open("tbody", table_stop);
    i = std::min(i, find_open("thead", table_stop));
    i = std::min(i, find_open("tfoot", table_stop));
    if (i != std::string::npos) pop_to(i);
  } else if (n == "table") {
    if (!stack_.empty() && stack_.back().name == "table") pop();
  } else if (n == "option" || n == "optgroup") {
    if (!stack_.empty() && stack_.back().name == "option") pop();
    if (n == "optgroup" && !stack_.empty() && stack_.back().name == "optgroup") pop();
  } else if (n == "a" || n == "nobr") {
    for (std::size_t i = last_marker(); i < active_.size(); ++i) {
      if (active_[i].name == n) {
        end(n);
        break;
      }
    }
  }
  // Blocks and table parts are inserted without re-opening formatting.
  if (!shape_closes_p(n) &&
      !name_in(n, {"table", "caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th", "frameset",
                   "base", "link", "meta", "style", "script", "title", "template"})) {
    reconstruct();
  }
  if (shape_void(n) || (self_closing && foreign())) {
    ++nodes_;
    return;
  }
  long fmt = -1;
  if (shape_formatting(n)) {
    // At most three equal entries after the last marker are kept.
    const std::size_t from = last_marker();
    int same = 0;
    std::size_t first = std::string::npos;
    for (std::size_t i = from; i < active_.size(); ++i) {
      if (active_[i].name == n && active_[i].attrs == attrs) {
        if (same == 0) first = i;
        ++same;
      }
    }
    if (same >= 3) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(first));
    fmt = next_id_++;
    active_.push_back({n, std::string(attrs), fmt, true});
  } else if (shape_marker(n)) {
    active_.push_back({"", "", -1, false});
  }
  push(n, fmt);
}

void ShapeScan::end(const std::string& n) {
  if (n == "html" || n == "body" || n == "head") return;
  if (shape_formatting(n)) {
    for (std::size_t i = active_.size(); i-- > last_marker();) {
      if (active_[i].name != n) continue;
      const long id = active_[i].id;
      if (!active_[i].in_stack) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
      for (std::size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k].fmt == id) {
          pop_to(k);
          for (std::size_t j = 0; j < active_.size(); ++j) {
            if (active_[j].id == id) {
              active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(j));
              break;
            }
          }
          return;
        }
        if (shape_special(stack_[k].name)) return;  // the parser re-parents; depth stays
      }
      return;
    }
  }
  std::size_t i = std::string::npos;
  if (shape_special(n)) {
    i = find_open(n, [](std::string_view x) { return shape_scope(x); });
  } else {
    i = find_open(n, [](std::string_view x) { return shape_special(x); });
  }
  if (i != std::string::npos) pop_to(i);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ShapeScan::run(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    cost_ += static_cast<long long>(stack_.size()) + 1;
    if (!ok()) return false;
    if (s[i] != '<') {
      const std::size_t next = std::min(s.find('<', i), n);
      bool text = false;
      for (std::size_t k = i; k < next && !text; ++k) text = !is_ws(s[k]);
      if (text) reconstruct();
      i = next;
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      std::size_t e;
      if (rest.starts_with("<!-->")) {
        e = 5;
      } else if (rest.starts_with("<!--->")) {
        e = 6;
      } else {
        const std::size_t a = rest.find("-->", 4);
        const std::size_t b = rest.find("--!>", 4);
        e = std::min(a == std::string_view::npos ? rest.size() : a + 3,
                     b == std::string_view::npos ? rest.size() : b + 4);
      }
      i += e;
      continue;
    }
    const bool end_tag = rest.size() > 2 && rest[1] == '/' && is_alpha(rest[2]);
    if (!(is_alpha(rest.size() > 1 ? rest[1] : ' ') || end_tag)) {
      if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?' || rest[1] == '/')) {
        i += std::min(rest.find('>'), rest.size() - 1) + 1;  // bogus comment
      } else {
        ++i;  // a '<' of text
        reconstruct();
      }
      continue;
    }
    std::size_t k = end_tag ? 2 : 1;
    std::string name;
    while (k < rest.size() && !is_ws(rest[k]) && rest[k] != '/' && rest[k] != '>') {
      if (name.size() < 32) name += lower_ascii(rest[k]);
      ++k;
    }
    const std::size_t attrs_from = k;
    bool self_closing = false;
    while (k < rest.size() && rest[k] != '>') {
      const char c = rest[k];
      if (is_ws(c) || c == '/') {
        self_closing = (c == '/');
        ++k;
        continue;
      }
      self_closing = false;
      ++k;  // first character of a name ('=' included)
      while (k < rest.size() && !is_ws(rest[k]) && rest[k] != '/' && rest[k] != '>' && rest[k] != '=') {
        ++k;
      }
      while (k < rest.size() && is_ws(rest[k])) ++k;
      if (k < rest.size() && rest[k] == '=') {
        ++k;
        while (k < rest.size() && is_ws(rest[k])) ++k;
        if (k < rest.size() && (rest[k] == '"' || rest[k] == '\'')) {
          const std::size_t q = rest.find(rest[k], k + 1);
          k = q == std::string_view::npos ? rest.size() : q + 1;
        } else {
          while (k < rest.size() && !is_ws(rest[k]) && rest[k] != '>') ++k;
        }
      }
    }
    const std::string_view attrs = rest.substr(attrs_from, k - attrs_from);
    i += std::min(k + 1, rest.size());
    if (end_tag) {
      end(name);
      continue;
    }
    start(name, attrs, self_closing);
    if (foreign()) continue;
    if (name == "plaintext") return ok();
    if (name == "script" || name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
        name == "noframes" || name == "textarea" || name == "title") {
      // Raw text up to the matching end tag.
      std::size_t p = i;
      for (;;) {
        p = s.find("</", p);
        if (p == std::string_view::npos) {
          i = n;
          break;
        }
        if (istarts_with(s.substr(p + 2), name) && p + 2 + name.size() < n) {
          const char after = s[p + 2 + name.size()];
          if (is_ws(after) || after == '/' || after == '>') {
            i = p;
            break;
          }
        }
        p += 2;
      }
    }
  }
  return ok();
}

// A text over the budget: shown whole as escaped, preformatted text.
std::string shape_fallback(std::string_view html) {
  const std::string carried_in = to_parser_input(html);
  // Line ends as the parser reads them: CR LF and a lone CR become LF.
  std::string in;
  in.reserve(carried_in.size());
  for (std::size_t i = 0; i < carried_in.size(); ++i) {
    if (carried_in[i] == '\r') {
      in += '\n';
      if (i + 1 < carried_in.size() && carried_in[i + 1] == '\n') ++i;
    } else {
      in += carried_in[i];
    }
  }
  std::string out = "<pre>";
  if (!in.empty() && in.front() == '\n') out += '\n';
  put_escaped(out, in, false);
  end_shift_state(out, 5);
  out += "</pre>";
  return out;
}

}  // namespace

std::string url_allowed_link(std::string_view url) {
  std::string u = url_normalise(url);
  if (istarts_with(u, "http://") || istarts_with(u, "https://") || istarts_with(u, "ftp://") ||
      istarts_with(u, "mailto:")) {
    return u;
  }
  return {};
}

std::string url_allowed_image(std::string_view url) {
  std::string u = url_normalise(url);
  if (istarts_with(u, "http://") || istarts_with(u, "https://")) return u;
  static constexpr std::array<std::string_view, 5> kTypes = {"data:image/png", "data:image/gif", "data:image/jpeg",
                                                             "data:image/jpg", "data:image/webp"};
  for (std::string_view t : kTypes) {
    if (istarts_with(u, t) && u.size() > t.size() && (u[t.size()] == ';' || u[t.size()] == ',')) {
      return u;
    }
  }
  return {};
}

bool url_is_remote(std::string_view url) {
  const std::string u = url_normalise(url);
  return istarts_with(u, "http:") || istarts_with(u, "https:") || u.starts_with("//");
}

std::string css_sanitize(std::string_view style) {
  std::string out;
  // Escapes, comments, at-rules and markup characters are never needed by
  // the properties kept here; a declaration holding one is dropped.
  std::size_t pos = 0;
  while (pos <= style.size()) {
    std::size_t end = style.find(';', pos);
    if (end == std::string_view::npos) end = style.size();
    const std::string_view decl = trim_ws(style.substr(pos, end - pos));
    pos = end + 1;
    if (decl.empty()) continue;
    if (decl.find_first_of("\\@<>\"`{}&") != std::string_view::npos) continue;
    const std::size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view raw_name = trim_ws(decl.substr(0, colon));
    std::string name(raw_name);
    for (char& c : name) c = lower_ascii(c);
    if (!css_prop_allowed(name)) continue;
    const std::string value = css_value(trim_ws(decl.substr(colon + 1)));
    if (value.empty()) continue;
    if (!out.empty()) out += "; ";
    out += name;
    out += ": ";
    out += value;
  }
  return out;
}

namespace {

// The parser's options: its list of parse errors is not kept (mail is
// full of them, and each one costs an allocation and a copy).
GumboOptions parser_options() {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;
  return o;
}

// One parse and write.
std::string sanitize_pass(std::string_view html, const SanitizeOptions& opt, SanitizeReport& rep) {
  if (!ShapeScan().run(html)) return shape_fallback(html);
  const std::string in = to_parser_input(html);
  static const GumboOptions kOptions = parser_options();
  GumboOutput* parsed = gumbo_parse_with_options(&kOptions, in.data(), in.size());
  if (parsed == nullptr) return {};
  Writer w(opt, rep);
  const GumboNode* root = parsed->root;
  if (const GumboNode* head = child_element(root, GUMBO_TAG_HEAD)) w.note_head(head);
  if (const GumboNode* body = child_element(root, GUMBO_TAG_BODY)) {
    w.run(body);
  } else if (child_element(root, GUMBO_TAG_FRAMESET) != nullptr) {
    ++rep.frames;
  }
  std::string out = w.take();
  gumbo_destroy_output(&kOptions, parsed);
  return out;
}

}  // namespace

// One parse: the writer places every element where a second reading puts
// it (see "Reading the output back"), so the output needs no second pass.
std::string html_sanitize(std::string_view html, const SanitizeOptions& opt, SanitizeReport* report) {
  SanitizeReport local;
  SanitizeReport& rep = report != nullptr ? *report : local;
  rep = SanitizeReport{};
  if (html.size() > kSanitizeInMax) html = html.substr(0, kSanitizeInMax);
  return sanitize_pass(html, opt, rep);
}

// ---------------------------------------------------------------- as text

namespace {

// How an element breaks the text around it.
enum class TextBreak { kNone, kLine, kPara, kBr };

TextBreak text_break(std::string_view name) {
  static constexpr std::string_view kPara[] = {"p",  "h1", "h2",         "h3",    "h4",  "h5", "h6",
                                               "ul", "ol", "blockquote", "table", "pre", "hr", "dl"};
  static constexpr std::string_view kLine[] = {"div",     "tr",     "li",     "dt",      "dd",     "section",
                                               "article", "header", "footer", "address", "figure", "caption"};
  if (name == "br") return TextBreak::kBr;
  for (std::string_view n : kPara)
    if (n == name) return TextBreak::kPara;
  for (std::string_view n : kLine)
    if (n == name) return TextBreak::kLine;
  return TextBreak::kNone;
}

// put_utf8 - a code point as UTF-8 (U+FFFD for one that is none).
void put_utf8(std::string& out, unsigned long cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  utf8_append(out, static_cast<std::uint32_t>(cp));
}

// entity_text - the text of the character reference at s (which starts
// with '&'); used_r the bytes it takes. A '&' that starts none stands
// for itself.
std::string entity_text(std::string_view s, std::size_t& used_r) {
  used_r = 1;
  const std::size_t semi = s.find(';');
  if (semi == std::string_view::npos || semi > 12) return "&";
  const std::string_view name = s.substr(1, semi - 1);
  std::string out;
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return "&";
    unsigned long cp = 0;
    for (char c : digits) {
      const auto u = static_cast<unsigned char>(c);
      int d = -1;
      if (u >= '0' && u <= '9') d = u - '0';
      if (hex && u >= 'a' && u <= 'f') d = u - 'a' + 10;
      if (hex && u >= 'A' && u <= 'F') d = u - 'A' + 10;
      if (d < 0) return "&";
      cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    // Control characters go, but for the line break and TAB.
    if (cp < 32 && cp != '\n' && cp != '\t') cp = ' ';
    if (cp == 127 || (cp >= 0x80 && cp < 0xA0)) cp = ' ';
    put_utf8(out, cp);
  } else if (name == "lt") {
    out = "<";
  } else if (name == "gt") {
    out = ">";
  } else if (name == "amp") {
    out = "&";
  } else if (name == "quot") {
    out = "\"";
  } else if (name == "apos") {
    out = "'";
  } else if (name == "nbsp") {
    out = " ";
  } else {
    return "&";
  }
  used_r = semi + 1;
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  int pre = 0;
  bool blank = false;  // a blank is due before the next word
  auto line_break = [&](bool para) {
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    blank = false;
    if (out.empty()) return;
    if (out.back() != '\n') out += '\n';
    if (para && (out.size() < 2 || out[out.size() - 2] != '\n')) out += '\n';
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const std::size_t gt = html.find('>', i);
      if (gt == std::string_view::npos) break;
      std::string_view tag = html.substr(i + 1, gt - i - 1);
      i = gt + 1;
      const bool closing = !tag.empty() && tag[0] == '/';
      if (closing) tag.remove_prefix(1);
      std::size_t n = 0;
      while (n < tag.size() && (ascii_isdigit(static_cast<unsigned char>(tag[n])) ||
                                (ascii_lower(static_cast<unsigned char>(tag[n])) >= 'a' &&
                                 ascii_lower(static_cast<unsigned char>(tag[n])) <= 'z')))
        ++n;
      const std::string name = lower(tag.substr(0, n));
      if (name == "pre") pre += closing ? (pre > 0 ? -1 : 0) : 1;
      switch (text_break(name)) {
        case TextBreak::kBr:
          while (!out.empty() && out.back() == ' ') out.pop_back();
          out += '\n';
          blank = false;
          break;
        case TextBreak::kPara:
          line_break(true);
          break;
        case TextBreak::kLine:
          line_break(false);
          if (name == "li" && !closing) out += "* ";
          break;
        case TextBreak::kNone:
          if ((name == "td" || name == "th") && !closing) blank = true;
          break;
      }
      continue;
    }
    std::string piece;
    if (c == '&') {
      std::size_t used = 1;
      piece = entity_text(html.substr(i), used);
      i += used;
    } else {
      piece.assign(1, c);
      ++i;
    }
    for (char p : piece) {
      const auto u = static_cast<unsigned char>(p);
      if (pre > 0) {
        if (p == '\r') continue;
        if (u < 32 && p != '\n' && p != '\t') continue;
        out += p;
        continue;
      }
      if (p == ' ' || p == '\t' || p == '\n' || p == '\r') {
        blank = true;
        continue;
      }
      if (u < 32 || u == 127) continue;
      if (blank && !out.empty() && out.back() != '\n') out += ' ';
      blank = false;
      out += p;
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace ondral

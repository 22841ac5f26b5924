// sanitize_fuzz.cpp - libFuzzer entry point for the HTML mail sanitiser
//
// Byte 0 chooses the options (bit 0 remote images, bit 1 a cid: rewriter,
// bit 2 a link rewriter); the rest is the HTML text. The output is checked
// the cheap exact way our writer allows: every '<' in it opens or closes an
// element of the allow-list, every attribute is an allowed name with a
// double-quoted value, and no raw '<', '>' or '"' sits in a value. Without
// rewriters, sanitising the output again must give it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "config/lang.h"
#include "reading/sanitize.h"

namespace {

using namespace ondral;

bool in_list(std::string_view n, std::initializer_list<std::string_view> list) {
  for (std::string_view s : list) {
    if (s == n) return true;
  }
  return false;
}

bool allowed_tag(std::string_view n) {
  return in_list(n, {"a",        "abbr",       "acronym", "address", "article", "aside",  "b",    "bdi",     "bdo",
                     "big",      "blockquote", "br",      "caption", "center",  "cite",   "code", "col",     "colgroup",
                     "dd",       "del",        "details", "dfn",     "dir",     "div",    "dl",   "dt",      "em",
                     "fieldset", "figcaption", "figure",  "font",    "footer",  "h1",     "h2",   "h3",      "h4",
                     "h5",       "h6",         "header",  "hgroup",  "hr",      "i",      "img",  "ins",     "kbd",
                     "legend",   "li",         "main",    "mark",    "marquee", "menu",   "nav",  "nobr",    "ol",
                     "p",        "pre",        "q",       "rb",      "rp",      "rt",     "rtc",  "ruby",    "s",
                     "samp",     "section",    "small",   "span",    "strike",  "strong", "sub",  "summary", "sup",
                     "table",    "tbody",      "td",      "tfoot",   "th",      "thead",  "time", "tr",      "tt",
                     "u",        "ul",         "var",     "wbr"});
}

bool allowed_attr(std::string_view n) {
  return in_list(
      n, {"abbr",    "align",   "alt",      "bgcolor",  "border",  "cellpadding", "cellspacing", "clear",  "color",
          "colspan", "compact", "datetime", "dir",      "face",    "frame",       "height",      "hspace", "lang",
          "noshade", "nowrap",  "open",     "reversed", "rowspan", "rules",       "scope",       "size",   "span",
          "start",   "summary", "title",    "type",     "valign",  "value",       "vspace",      "width",  "char",
          "style",   "href",    "src",      "target",   "rel"});
}

void check_markup(const std::string& out) {
  std::size_t i = 0;
  while ((i = out.find('<', i)) != std::string::npos) {
    ++i;
    if (i < out.size() && out[i] == '/') ++i;
    std::size_t k = i;
    while (k < out.size() && ((out[k] >= 'a' && out[k] <= 'z') || (out[k] >= '0' && out[k] <= '9'))) {
      ++k;
    }
    if (!allowed_tag(std::string_view(out).substr(i, k - i))) std::abort();
    // Attributes: ' name="value"' up to '>'.
    while (k < out.size() && out[k] == ' ') {
      const std::size_t eq = out.find("=\"", k);
      if (eq == std::string::npos) std::abort();
      if (!allowed_attr(std::string_view(out).substr(k + 1, eq - k - 1))) std::abort();
      const std::size_t close = out.find('"', eq + 2);
      if (close == std::string::npos) std::abort();
      const std::string_view value = std::string_view(out).substr(eq + 2, close - eq - 2);
      if (value.find_first_of("<>") != std::string_view::npos) std::abort();
      k = close + 1;
    }
    if (k >= out.size() || out[k] != '>') std::abort();
    i = k;
  }
  if (out.find('>') != std::string::npos) {
    // Every '>' closes one of the tags checked above: count them.
    std::size_t lt = 0;
    std::size_t gt = 0;
    for (char c : out) {
      lt += c == '<';
      gt += c == '>';
    }
    if (lt != gt) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  lang_english();
  const std::uint8_t mode = data[0];
  const std::string_view html(reinterpret_cast<const char*>(data + 1), size - 1);
  SanitizeOptions opt;
  opt.allow_remote = (mode & 1) != 0;
  if ((mode & 2) != 0) {
    opt.cid_url = [](std::string_view cid) { return "/x?cmd=item&part=" + std::string(cid); };
  }
  if ((mode & 4) != 0) {
    opt.link_url = [](std::string_view u) { return "/x?cmd=url&u=" + std::string(u); };
  }
  SanitizeReport rep;
  const std::string out = html_sanitize(html, opt, &rep);
  check_markup(out);
  if ((mode & 6) == 0 && html_sanitize(out, opt) != out) std::abort();
  return 0;
}

// encode.cpp - escaping of text written into pages, URLs and quotes
//
// The HTML encoders share one byte loop (html_encode) with three flavours:
// attribute values, message lines and template source. Every byte goes
// through the 8-bit rule and the escapes, so '<', '>', '&' and '"' never
// reach the page raw, whatever character set the text came in: text is
// converted to the page's character set before it gets here, and no shift
// state of any character set lets a byte through unescaped.
//
// Nothing here reads request state: every setting comes in the caller's
// TextStyle or LinkStyle (encode_request.cpp builds them from the request).
#include "request/encode.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "lib/strutil.h"

namespace ondral {
namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kSo = 0x0e;
constexpr unsigned char kSi = 0x0f;
constexpr unsigned char kDel = 0x7f;
// The smallest byte that may follow a top-bit byte as the second half of a
// double-byte character; everything HTML treats specially lies below it.
constexpr unsigned char kTrailMin = 0x40;

[[nodiscard]] unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// put_escaped - the escapes of a byte below 0x80 (and DEL); other bytes
// are copied.
void put_escaped(std::string& out, unsigned char c, bool wml) {
  switch (c) {
    case '<':
      out += "&lt;";
      return;
    case '>':
      out += "&gt;";
      return;
    case '&':
      out += "&amp;";
      return;
    case '"':
      out += "&quot;";
      return;
    default:
      break;
  }
  if (wml) {
    switch (c) {
      case '$':
        out += "&#36;&#36;";
        return;
      case '\'':
        out += "&apos;";
        return;
      case '`':
        out += "&#96;";
        return;
      case '{':
        out += "&#123;";
        return;
      case '|':
        out += "&#124;";
        return;
      case '}':
        out += "&#125;";
        return;
      case kDel:
        out += "&#127;";
        return;
      default:
        break;
    }
  }
  out += static_cast<char>(c);
}

// plain_byte - a byte the HTML encoders copy as it is in every mode: a
// printable ASCII byte that put_escaped leaves alone.
bool plain_byte(unsigned char c, bool wml) {
  if (c < 0x20 || c >= kDel) return false;
  switch (c) {
    case '<':
    case '>':
    case '&':
    case '"':
      return false;
    case '$':
    case '\'':
    case '`':
    case '{':
    case '|':
    case '}':
      return !wml;
    default:
      return true;
  }
}

// put_high - a byte of 0x80 and above at s[i]; returns the bytes consumed.
std::size_t put_high(std::string& out, std::string_view s, std::size_t i, bool eight_bit, bool iso) {
  const unsigned char c = byte_at(s, i);
  if (eight_bit) {
    out += static_cast<char>(c);
    return 1;
  }
  if (iso) {
    out += strprintf("&#%d;", c);
    return 1;
  }
  out += static_cast<char>(c);
  if (i + 1 < s.size() && byte_at(s, i + 1) >= kTrailMin) {
    out += s[i + 1];
    return 2;
  }
  return 1;
}

const char* swedish_entity(unsigned char c) {
  switch (c) {
    case 0xE5:
      return "&aring;";
    case 0xE4:
      return "&auml;";
    case 0xF6:
      return "&ouml;";
    case 0xC5:
      return "&Aring;";
    case 0xC4:
      return "&Auml;";
    case 0xD6:
      return "&Ouml;";
    default:
      return nullptr;
  }
}

enum class HtmlMode { kValue, kLine, kTemplate };

std::string html_encode(std::string_view in, HtmlMode mode, const TextStyle& style) {
  in = cut(in, kEncodeIn);
  const bool wml = style.wml;
  const bool swedish = mode == HtmlMode::kValue && style.swedish;
  std::string out;
  out.reserve(in.size() + in.size() / 4 + 16);
  std::size_t i = 0;
  while (i < in.size() && out.size() <= kEncodeOutStop) {
    // A run of bytes that need nothing goes out at once (no more of them
    // than the byte loop would have taken before the output limit).
    const std::size_t room = kEncodeOutStop + 1 - out.size();
    std::size_t j = i;
    while (j < in.size() && j - i < room && plain_byte(byte_at(in, j), wml)) ++j;
    if (j > i) {
      out.append(in, i, j - i);
      i = j;
      continue;
    }
    const unsigned char c = byte_at(in, i);
    if (swedish) {
      if (const char* e = swedish_entity(c)) {
        out += e;
        ++i;
        continue;
      }
    }
    if (c >= 0x80) {
      i += put_high(out, in, i, style.eight_bit, style.iso);
      continue;
    }
    if (c < 0x20) {
      if (mode == HtmlMode::kTemplate) {
        if (c == '\n') {
          out += "<br>";
          ++i;
          continue;
        }
        if (c == '\r') {
          ++i;
          continue;
        }
      } else if (wml) {
        // A control byte and the byte after it give one "#" in a value and
        // nothing in a line.
        if (mode == HtmlMode::kValue) out += '#';
        i += (i + 1 < in.size()) ? 2 : 1;
        continue;
      }
    }
    put_escaped(out, c, wml);
    ++i;
  }
  return out;
}

// append_bounded - appends piece when the result stays within max bytes.
bool append_bounded(std::string& out, std::string_view piece, std::size_t max) {
  if (out.size() + piece.size() > max) return false;
  out += piece;
  return true;
}

// href_safe - an address for a double-quoted href: a raw '"', '<' or '>'
// (possible only when the text was not escaped before) is escaped.
std::string href_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += ch;
        break;
    }
  }
  return out;
}

bool starts_at(std::string_view s, std::size_t i, std::string_view what) {
  return s.size() >= i && s.size() - i >= what.size() && s.compare(i, what.size(), what) == 0;
}

bool http_stop(unsigned char c) {
  switch (c) {
    case kEsc:
    case '<':
    case '>':
    case ',':
    case '(':
    case ')':
    case '\n':
    case '\r':
    case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

bool mail_stop(unsigned char c) { return http_stop(c) || c == ':'; }

// The byte that ends an escape sequence such as ESC "(" "B".
bool esc_final(unsigned char c) { return c >= 0x40 && c <= 0x7e; }

// drop_partial_entity - after a text of escaped HTML was cut: an entity
// begun at the end but not finished is removed, so no raw '&' is left.
void drop_partial_entity(std::string& s) {
  constexpr std::size_t kEntityMax = 12;
  const std::size_t amp = s.rfind('&');
  if (amp == std::string::npos || s.size() - amp > kEntityMax) return;
  for (std::size_t k = amp + 1; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_isdigit(c) || c == '#';
    if (!name) return;
  }
  s.resize(amp);
}

}  // namespace

std::string value_encode(std::string_view s, const TextStyle& style) { return html_encode(s, HtmlMode::kValue, style); }

std::string value_encode_long(std::string_view s) {
  constexpr std::size_t kPiece = 400;
  const TextStyle style = text_style_of_request();
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = std::min(kPiece, s.size() - i);
    const auto last = static_cast<unsigned char>(s[i + n - 1]);
    if ((last >= 0x80 || last < 0x20) && i + n < s.size()) ++n;
    out += value_encode(s.substr(i, n), style);
    i += n;
  }
  return out;
}

std::string text_encode3(std::string_view line, const TextStyle& style) {
  if (style.asis) return std::string(line);
  std::string out = html_encode(line, HtmlMode::kLine, style);
  if (style.font) out += style.wml ? "<br/>" : "<br>";
  return out;
}

std::string text_encode4(std::string_view line, const TextStyle& style) {
  return html_encode(line, HtmlMode::kTemplate, style);
}

std::string text_encode(std::string_view line, const TextStyle& style, const LinkStyle& links) {
  if (style.asis) return std::string(line);
  return ref_encode(wrap_encode(text_encode3(line, style), style), links);
}

std::string text_encode2(std::string_view s, std::size_t len, bool wml) {
  s = cut(cut(s, len), kEncode2In);
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    std::string_view piece(&ch, 1);
    switch (ch) {
      case '<':
        piece = "&lt;";
        break;
      case '"':
        piece = "&quot;";
        break;
      case '>':
        piece = "&gt;";
        break;
      case '&':
        piece = "&amp;";
        break;
      case '\'':
        if (wml) piece = "&apos;";
        break;
      default:
        break;
    }
    if (!append_bounded(out, piece, kEncode2OutMax)) break;
  }
  return out;
}

std::string url_encode(std::string_view s) {
  s = cut(s, kEncodeIn);
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bool escape = false;
    switch (c) {
      case '#':
      case ' ':
      case '"':
      case '%':
      case '\'':
      case '+':
      case '&':
      case '<':
      case '>':
        escape = true;
        break;
      default:
        escape = c < 0x20 || c == kDel;
        break;
    }
    const std::string piece = escape ? strprintf("%%%02X", c) : std::string(1, ch);
    if (!append_bounded(out, piece, kEncodeOutMax)) break;
  }
  return out;
}
std::string url_encode(const char* s) { return s == nullptr ? std::string() : url_encode(std::string_view(s)); }

std::string quote_encode(std::string_view s) {
  s = cut(s, kEncodeIn);
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    const std::string_view piece = ch == '"' ? std::string_view("&quot;") : std::string_view(&ch, 1);
    if (!append_bounded(out, piece, kEncodeOutMax)) break;
  }
  return out;
}

std::string wrap_encode(std::string_view line, const TextStyle& style) {
  const long w = style.wrap == 0 ? kReadWrapDefault : style.wrap;
  if (w < 0 || line.size() <= static_cast<std::size_t>(w)) return std::string(line);
  if (w == 1) {
    if (!line.empty() && line.back() == '.') return std::string(cut(line, kWrapDotCut)) + "<p>";
    return std::string(line);
  }
  if (line.find(static_cast<char>(kEsc)) != std::string_view::npos) return std::string(line);

  const bool font = style.font;
  const std::string_view brk = font ? std::string_view("<br>") : std::string_view("\n");
  // The entity state in force before each input byte, so that a line taken
  // back to a blank resumes with the state it had there.
  std::vector<unsigned char> ent_before(line.size() + 1, 0);
  std::string out;
  out.reserve(line.size() + line.size() / 8 + 8);
  std::size_t i = 0;
  std::size_t line_first = 0;  // input index where the current output line began
  long col = 0;
  bool ent = false;
  for (int steps = 0; i < line.size() && steps < kWrapSteps; ++steps) {
    const unsigned char c = byte_at(line, i);
    if (!font && (c == '\r' || c == '\n')) {
      if (!append_bounded(out, line.substr(i, 1), kWrapOutMax)) break;
      ent_before[i] = ent;
      col = 0;
      line_first = ++i;
      continue;
    }
    if (font && starts_at(line, i, "<br>")) {
      if (!append_bounded(out, "<br>", kWrapOutMax)) break;
      for (std::size_t k = i; k < i + 4; ++k) ent_before[k] = ent;
      i += 4;
      col = 0;
      line_first = i;
      continue;
    }
    if (col + 1 > w && !ent) {
      // Look for the nearest blank of this line before the byte.
      std::size_t blank = i;
      for (std::size_t k = i; k > line_first + 1;) {
        --k;
        if (line[k] == ' ') {
          blank = k;
          break;
        }
      }
      if (blank < i) {
        out.resize(out.size() - (i - blank));
        i = blank;
        ent = ent_before[blank] != 0;
      }
      if (!append_bounded(out, brk, kWrapOutMax)) break;
      col = 0;
      line_first = i;
    }
    if (!append_bounded(out, line.substr(i, 1), kWrapOutMax)) break;
    ent_before[i] = ent;
    if (c == '&')
      ent = true;
    else if (ent && c == ';' && !(i > 0 && line[i - 1] == 'p'))
      ent = false;
    ++col;
    ++i;
  }
  if (i < line.size()) drop_partial_entity(out);
  return out;
}

std::string ref_encode(std::string_view line, const LinkStyle& links) {
  if (links.off) return std::string(line);
  std::string s(cut(line, kRefMax));
  if (line.size() > kRefMax) drop_partial_entity(s);
  ref_encode_http(s, links);
  ref_encode_mail(s, links);
  return s;
}

void ref_encode_http(std::string& s, const LinkStyle& links) {
  static constexpr std::string_view kSchemes[] = {"https:", "http:", "ftp:"};
  const std::string& options = links.options;
  const bool direct = links.direct;
  const bool newpage = links.newpage;
  const std::string& script = links.script;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t m = std::string::npos;
    for (std::string_view scheme : kSchemes) m = std::min(m, s.find(scheme, pos));
    if (m == std::string::npos) return;
    if (m > 0 && byte_at(s, m - 1) >= 0x80) {
      pos = m + 1;
      continue;
    }
    std::size_t e = m;
    while (e < s.size() && !http_stop(byte_at(s, e)) && !starts_at(s, e, "&#34;") && !starts_at(s, e, "&quot;") &&
           !starts_at(s, e, "&gt;"))
      ++e;
    if (e > m && s[e - 1] == '.') --e;
    const std::string addr = s.substr(m, e - m);
    std::string href;
    if (direct) {
      href = href_safe(addr);
    } else {
      // The address travels as the value of the "url" field: its '&', '#'
      // and '+' must not end or change that value.
      std::string plain = addr;
      for (std::size_t a = plain.find("&amp;"); a != std::string::npos; a = plain.find("&amp;", a + 1))
        plain.erase(a + 1, 4);
      href = url_encode(plain);
    }
    std::string link;
    if (direct)
      link = newpage
                 ? strprintf("<a target=\"newpage\" %s href=\"%s\">%s</a>", options.c_str(), href.c_str(), addr.c_str())
                 : strprintf("<a %s href=\"%s\">%s</a>", options.c_str(), href.c_str(), addr.c_str());
    else
      link = newpage ? strprintf("<a target=\"newpage\" %s href=\"%s?cmd=url&amp;url=%s\">%s</a>", options.c_str(),
                                 script.c_str(), href.c_str(), addr.c_str())
                     : strprintf("<a %s href=\"%s?cmd=url&amp;url=%s\">%s</a>", options.c_str(), script.c_str(),
                                 href.c_str(), addr.c_str());
    if (link.size() > kLinkMax) {
      // Too long to be a link: leave the address as text.
      pos = e > m ? e : m + 1;
      continue;
    }
    if (s.size() - addr.size() + link.size() > kRefMax) return;
    s.replace(m, addr.size(), link);
    pos = m + link.size();
  }
}

void ref_encode_mail(std::string& s, const LinkStyle& links) {
  const std::string& refto = links.refto;
  std::size_t i = 0;
  while (i < s.size()) {
    if (starts_at(s, i, "href=")) {
      // Skip the rest of this link, up to its "</a>"; quoted text inside the
      // tag does not end it.
      std::size_t j = i + 5;
      bool quoted = false;
      while (j < s.size()) {
        if (s[j] == '"')
          quoted = !quoted;
        else if (!quoted && starts_at(s, j, "</a>"))
          break;
        ++j;
      }
      i = j < s.size() ? j + 4 : s.size();
      continue;
    }
    if (s[i] != '@' || (i > 0 && byte_at(s, i - 1) >= 0x80)) {
      ++i;
      continue;
    }
    // Back to the start of the address.
    std::size_t start = 0;
    for (std::size_t k = i; k > 0;) {
      --k;
      const unsigned char c = byte_at(s, k);
      if (mail_stop(c)) {
        if (c == '<')
          start = k;
        else if (k > 0 && byte_at(s, k - 1) == kEsc && k + 1 < i && esc_final(byte_at(s, k + 1)))
          start = k + 2;  // after the final byte of ESC "(" "B" and the like
        else
          start = k + 1;
        break;
      }
      if (c == '&' && k + 1 < s.size() && s[k + 1] == 'l') {
        if (k > 0 && s[k - 1] == '"') {
          const std::size_t q = k >= 2 ? s.rfind('"', k - 2) : std::string::npos;
          start = q == std::string::npos ? k - 1 : q;
        } else {
          start = k;
        }
        break;
      }
    }
    // Forward to its end.
    std::size_t end = i + 1;
    while (end < s.size() && !mail_stop(byte_at(s, end))) ++end;
    if (starts_at(s, end, "&gt;")) end += 4;
    // Nothing on one side, or a second "@" in the word: not an address.
    if (start >= i || end <= i + 1 || s.find('@', start) < i || s.find('@', i + 1) < end) {
      ++i;
      continue;
    }
    const std::string addr = s.substr(start, end - start);
    const std::string link = refto.empty()
                                 ? strprintf("<a href=\"mailto:%s\">%s</a>", quote_encode(addr).c_str(), addr.c_str())
                                 : strprintf("<a href=\"%s%s\">%s</a>", refto.c_str(), quote_encode(addr).c_str(),
                                             addr.c_str());
    if (s.size() - addr.size() + link.size() > kRefMax) return;
    s.replace(start, addr.size(), link);
    i = start + link.size();
  }
}

// The login time code. Both check digits come from the digit sum of the
// decimal multiple, so a changed digit changes them.
namespace {
__extension__ typedef unsigned __int128 Wide;
constexpr std::size_t kTcodeDigitsMax = 39;

char tcode_front(unsigned sum) { return static_cast<char>('0' + (sum * 7 + 3) % 10); }
char tcode_back(unsigned sum) { return static_cast<char>('0' + sum % 10); }
}  // namespace

std::string tencode(long t) {
  Wide v = static_cast<Wide>(t < 0 ? 0 : t) * static_cast<Wide>(kTcodeMultiple);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  unsigned sum = 0;
  for (char d : digits) sum += static_cast<unsigned>(d - '0');
  return tcode_front(sum) + digits + tcode_back(sum);
}

long tdecode(std::string_view s) {
  if (s.size() < 3 || s.size() - 2 > kTcodeDigitsMax) return 0;
  for (char ch : s)
    if (!ascii_isdigit(static_cast<unsigned char>(ch))) return 0;
  const std::string_view digits = s.substr(1, s.size() - 2);
  unsigned sum = 0;
  Wide v = 0;
  const Wide limit = static_cast<Wide>(LONG_MAX) * static_cast<Wide>(kTcodeMultiple);
  for (char d : digits) {
    sum += static_cast<unsigned>(d - '0');
    v = v * 10 + static_cast<Wide>(d - '0');
    if (v > limit) return 0;
  }
  if (s.front() != tcode_front(sum) || s.back() != tcode_back(sum)) return 0;
  if (v % static_cast<Wide>(kTcodeMultiple) != 0) return 0;
  return static_cast<long>(v / static_cast<Wide>(kTcodeMultiple));
}

}  // namespace ondral

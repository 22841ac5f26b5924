// decode.cpp - the header and body decoders of message text
#include "mime/decode.h"

#include <iconv.h>

#include <cerrno>

#include <algorithm>
#include <array>

#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/buffer.h"

namespace ondral {

namespace {

bool g_qp_soft = false;  // the last decode_quote line ended softly

constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the base64 alphabet; 64 for '=', -1 outside.
constexpr std::array<short, 256> make_b64_table() {
  std::array<short, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<short>(i);
  t['='] = 64;
  return t;
}
constexpr std::array<short, 256> kB64Val = make_b64_table();

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void decode_reset() { g_qp_soft = false; }

// charset_convert - text from one character set to another through iconv;
// false (text unchanged) when either set is unknown or the text is not
// valid in its set. One converter is kept for the last pair asked for.
bool charset_convert(std::string_view from, std::string_view to, std::string& text) {
  struct Converter {
    std::string from, to;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
  };
  static Converter c;
  if (from.empty() || to.empty() || iequals(from, to)) return true;
  if (!iequals(c.from, from) || !iequals(c.to, to)) {
    if (c.cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(c.cd);
    c.from.assign(from);
    c.to.assign(to);
    c.cd = ::iconv_open(c.to.c_str(), c.from.c_str());
  }
  if (c.cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(text.size() * 4 + 16, '\0');
  char* in_p = text.data();
  std::size_t in_left = text.size();
  char* out_p = out.data();
  std::size_t out_left = out.size();
  if (::iconv(c.cd, &in_p, &in_left, &out_p, &out_left) == static_cast<std::size_t>(-1) ||
      ::iconv(c.cd, nullptr, nullptr, &out_p, &out_left) == static_cast<std::size_t>(-1))
    return false;
  out.resize(out.size() - out_left);
  text = std::move(out);
  return true;
}

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not
    // UTF-8.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::size_t high_bytes(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The characters windows-1252 gives the bytes 0x80 to 0x9F; 0 for the five
// bytes it leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// cp1252_to_utf8 - every byte is a character of windows-1252 (ISO-8859-1
// with printable characters where ISO-8859-1 has controls); the five bytes
// it leaves undefined become U+FFFD.
std::string cp1252_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else if (c < 0xA0) {
      const char16_t u = kCp1252High[c - 0x80];
      if (u == 0)
        out.append(kReplacement);
      else
        put_utf8(out, u);
    } else {
      put_utf8(out, c);
    }
  }
  return out;
}

// shifts - text that switches sets the ISO-2022 way.
bool shifts(std::string_view text) {
  return text.find("\x1b$") != std::string_view::npos || text.find("\x1b(") != std::string_view::npos;
}

// What a label says, for the sets that need no converter.
enum class LabelKind {
  kNone,   // no label, or plain ASCII (which says nothing of 8-bit bytes)
  kUtf8,   // UTF-8
  kLatin,  // ISO-8859-1 or windows-1252, read as windows-1252
  kOther,  // a name for iconv
};

// label_kind - the kind of a label (lower case), and for kOther the name
// iconv knows the set by.
LabelKind label_kind(const std::string& label, std::string& iconv_r) {
  static constexpr std::string_view kAscii[] = {"us-ascii", "ascii",    "ansi_x3.4-1968",  "iso646-us",
                                                "us",       "iso-ir-6", "cp367",           "ibm367",
                                                "csascii",  "ascii7",   "iso_646.irv:1991"};
  static constexpr std::string_view kLatin[] = {
      "iso-8859-1", "iso8859-1",   "iso_8859-1",   "iso_8859-1:1987", "latin1",   "l1",      "iso-ir-100", "cp819",
      "ibm819",     "csisolatin1", "windows-1252", "cp1252",          "x-cp1252", "cp-1252", "win-1252",   "ms-ansi"};
  // Labels mail uses for sets iconv knows under another name, or that are
  // best read as the larger set their writers really used.
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"iso-2022-jp-1", "ISO-2022-JP-2"},
      {"iso-2022-jp-2004", "ISO-2022-JP-3"},
      {"iso-2022-jp-ms", "ISO-2022-JP-2"},
      {"cp50220", "ISO-2022-JP-2"},
      {"cp50221", "ISO-2022-JP-2"},
      {"cp50222", "ISO-2022-JP-2"},
      {"shift_jis", "CP932"},
      {"shift-jis", "CP932"},
      {"x-sjis", "CP932"},
      {"sjis", "CP932"},
      {"ms_kanji", "CP932"},
      {"windows-31j", "CP932"},
      {"csshiftjis", "CP932"},
      {"euc-kr", "CP949"},
      {"ks_c_5601-1987", "CP949"},
      {"ks_c_5601", "CP949"},
      {"gb2312", "GB18030"},
      {"gbk", "GB18030"},
      {"x-gbk", "GB18030"},
      {"cp936", "GB18030"},
      {"big5", "BIG5-HKSCS"},
      {"x-x-big5", "BIG5-HKSCS"},
      {"unicode-1-1-utf-7", "UTF-7"},
  };
  iconv_r.clear();
  if (label.empty()) return LabelKind::kNone;
  for (std::string_view a : kAscii)
    if (label == a) return LabelKind::kNone;
  if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return LabelKind::kUtf8;
  for (std::string_view l : kLatin)
    if (label == l) return LabelKind::kLatin;
  for (const auto& [from, to] : kAliases) {
    if (label == from) {
      iconv_r = to;
      return LabelKind::kOther;
    }
  }
  iconv_r = label;
  return LabelKind::kOther;
}

// clean_label - a label in lower case without blanks or quotes around; ""
// when it holds a byte no character set name has (so that nothing but a
// name reaches iconv).
std::string clean_label(std::string_view from) {
  std::string_view v = trim(from);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  if (v.size() > kCharsetMax) return "x-overlong";
  std::string out;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = ascii_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
                    c == '.' || c == ':' || c == '+';
    if (!ok) return "x-unnamed";
    out += static_cast<char>(ascii_lower(c));
  }
  return out;
}

// Converted - the text in UTF-8 and how many of its sequences could not be
// read (each became U+FFFD).
struct Converted {
  bool known = false;  // iconv knows the set
  std::string text;
  std::size_t errors = 0;
};

// iconv_to_utf8 - the text read in the set iconv knows as `from`; a
// sequence not valid there becomes U+FFFD and the rest goes on. One
// converter is kept for the last set asked for; every call starts in the
// set's initial shift state.
Converted iconv_to_utf8(std::string_view from, std::string_view text) {
  struct Converter {
    std::string from;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
  };
  static Converter c;
  Converted r;
  if (c.from != from) {
    if (c.cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(c.cd);
    c.from.assign(from);
    c.cd = ::iconv_open("UTF-8", c.from.c_str());
  }
  if (c.cd == reinterpret_cast<iconv_t>(-1)) return r;
  r.known = true;
  ::iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
  std::string in(text);
  r.text.reserve(text.size() + text.size() / 2 + 16);
  char buf[4096];
  char* in_p = in.data();
  std::size_t in_left = in.size();
  for (;;) {
    char* out_p = buf;
    std::size_t out_left = sizeof buf;
    const std::size_t n = ::iconv(c.cd, in_left ? &in_p : nullptr, in_left ? &in_left : nullptr, &out_p, &out_left);
    r.text.append(buf, sizeof buf - out_left);
    if (n != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Back to the initial shift state: what that writes ends the text.
        out_p = buf;
        out_left = sizeof buf;
        (void)::iconv(c.cd, nullptr, nullptr, &out_p, &out_left);
        r.text.append(buf, sizeof buf - out_left);
        return r;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    // Not valid in the set, or cut short: one replacement character, and on.
    r.text.append(kReplacement);
    ++r.errors;
    if (in_left == 0) return r;
    ++in_p;
    --in_left;
    ::iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) return r;
  }
}

// utf8_lenient - UTF-8 with every byte that is not part of a valid sequence
// replaced by U+FFFD; errors_r counts them.
std::string utf8_lenient(std::string_view s, std::size_t& errors_r) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += s[i++];
      continue;
    }
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : (c >> 4) == 0xE ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n != 0 && n <= s.size() - i && valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out.append(kReplacement);
    ++errors_r;
    ++i;
  }
  return out;
}

// few_errors - a reading in the declared set is kept, despite the bytes it
// could not read, when they are few beside the text's 8-bit bytes: a text
// damaged here and there, not a text in another set.
bool few_errors(std::size_t errors, std::string_view text) { return errors * kCharsetErrorShare <= high_bytes(text); }

// without_bom - the text without a leading U+FEFF.
std::string without_bom(std::string s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
  return s;
}

}  // namespace

std::string charset_to_utf8(std::string_view from, std::string_view text) {
  std::string label = clean_label(from);
  // A byte order mark names the encoding, whatever the label says.
  if (text.starts_with("\xEF\xBB\xBF")) {
    label = "utf-8";
    text.remove_prefix(3);
  } else if (text.starts_with("\xFF\xFE")) {
    label = "utf-16le";
    text.remove_prefix(2);
  } else if (text.starts_with("\xFE\xFF")) {
    label = "utf-16be";
    text.remove_prefix(2);
  }
  std::string name;
  const LabelKind kind = label_kind(label, name);
  // Text that shifts is read as ISO-2022-JP-2 (which holds the Japanese,
  // Chinese and Korean sets of the family) unless its label names an
  // ISO-2022 set that reads it: another label is wrong.
  constexpr std::string_view kShiftSet = "ISO-2022-JP-2";
  const bool shifting = shifts(text);
  if (kind != LabelKind::kOther && !shifting && all_ascii(text)) return std::string(text);
  Converted declared;
  if (kind == LabelKind::kOther) declared = iconv_to_utf8(name, text);
  if (shifting) {
    // Shifts are read by an ISO-2022 set, never shown: the declared set
    // when it read them, else the family's largest; with the damage as
    // U+FFFD when neither reads the text whole.
    const bool read_shifts = declared.known && declared.text.find('\x1b') == std::string::npos;
    if (read_shifts && declared.errors == 0) return without_bom(std::move(declared.text));
    Converted j = iconv_to_utf8(kShiftSet, text);
    if (j.known && j.errors == 0) return std::move(j.text);
    if (read_shifts) return without_bom(std::move(declared.text));
    if (j.known) return std::move(j.text);
  } else if (declared.known && declared.errors == 0) {
    return without_bom(std::move(declared.text));
  }
  // Then UTF-8 when the text is valid UTF-8, then windows-1252: also for a
  // Latin-1 label, whose writer sent UTF-8 more often than a text that
  // only looks like it.
  if (valid_utf8(text)) return std::string(text);
  if (kind == LabelKind::kUtf8) {
    std::size_t errors = 0;
    std::string lenient = utf8_lenient(text, errors);
    if (few_errors(errors, text)) return lenient;
  }
  if (declared.known && few_errors(declared.errors, text)) return without_bom(std::move(declared.text));
  return cp1252_to_utf8(text);
}

namespace {

// utf8_char - the code point of the UTF-8 sequence at the start of s and its
// length; U+FFFD and 1 when it is not one.
char32_t utf8_char(std::string_view s, std::size_t& len_r) {
  const auto c = static_cast<unsigned char>(s[0]);
  const std::size_t n = c < 0x80                 ? 1
                        : c >= 0xC2 && c <= 0xDF ? 2
                        : (c >> 4) == 0xE        ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
  if (n == 0 || n > s.size() || !valid_utf8(s.substr(0, n))) {
    len_r = 1;
    return 0xFFFD;
  }
  len_r = n;
  char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

}  // namespace

std::string utf8_to_charset(std::string_view to, std::string_view text) {
  struct Converter {
    std::string to;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
  };
  static Converter c;
  if (text.empty()) return {};
  if (c.to != to) {
    if (c.cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(c.cd);
    c.to.assign(cut(to, kCharsetMax));
    c.cd = ::iconv_open(c.to.c_str(), "UTF-8");
  }
  if (c.cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  ::iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
  std::string in(text);
  std::string out;
  out.reserve(text.size() + 16);
  char buf[4096];
  char* in_p = in.data();
  std::size_t in_left = in.size();
  for (;;) {
    char* out_p = buf;
    std::size_t out_left = sizeof buf;
    const std::size_t n = ::iconv(c.cd, in_left ? &in_p : nullptr, in_left ? &in_left : nullptr, &out_p, &out_left);
    out.append(buf, sizeof buf - out_left);
    if (n != static_cast<std::size_t>(-1)) {
      if (in_left != 0) continue;
      // Back to the initial shift state (before the next piece of page).
      out_p = buf;
      out_left = sizeof buf;
      (void)::iconv(c.cd, nullptr, nullptr, &out_p, &out_left);
      out.append(buf, sizeof buf - out_left);
      return out;
    }
    if (errno == E2BIG) continue;
    // A character the set has no room for (or no character at all): a
    // reference, written in the set's ASCII.
    std::size_t len = 1;
    const char32_t cp = utf8_char(std::string_view(in_p, in_left), len);
    out_p = buf;
    out_left = sizeof buf;
    (void)::iconv(c.cd, nullptr, nullptr, &out_p, &out_left);
    out.append(buf, sizeof buf - out_left);
    out += "&#" + std::to_string(static_cast<unsigned long>(cp)) + ";";
    in_p += len;
    in_left -= len;
    if (in_left == 0) return out;
  }
}

bool charset_is_utf8(std::string_view text) { return valid_utf8(text); }

bool charset_page_ok(std::string_view name) {
  constexpr std::string_view kProbe = "<a href=\"x?y=1&amp;z\">Az 09</a>\n";
  if (clean_label(name) != lower(trim(name))) return false;
  std::string t(kProbe);
  return charset_convert("UTF-8", name, t) && t == kProbe;
}

namespace {

// utf8_cut - at most n bytes of UTF-8 text, never half a character.
std::string_view utf8_cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool is_utf8_name(std::string_view to) { return to.empty() || iequals(to, "utf-8") || iequals(to, "utf8"); }

}  // namespace

// decode_rfc1522 - decode the encoded words of a header value
int decode_rfc1522(std::string_view in, std::string& out_r, std::size_t size, std::string_view to) {
  out_r.clear();
  if (size == 0) return 0;
  const std::size_t max = size - 1;
  const bool utf8 = is_utf8_name(to);
  int words = 0;
  std::size_t i = 0;
  auto put = [&](std::string_view s) {
    const std::size_t room = max - out_r.size();
    out_r.append(utf8 ? utf8_cut(s, room) : cut(s, room));
  };
  // Text outside the words goes out as it came, unless the page is UTF-8
  // and it is not: then it is read as text in no declared set.
  std::string lit;
  auto flush = [&]() {
    if (lit.empty()) return;
    put(utf8 && !valid_utf8(lit) ? charset_to_utf8({}, lit) : lit);
    lit.clear();
  };
  std::string word;
  while (i < in.size() && out_r.size() + lit.size() < max) {
    if (in[i] != '=' || i + 1 >= in.size() || in[i + 1] != '?') {
      lit += in[i++];
      continue;
    }
    const std::size_t cs = i + 2;
    const std::size_t q1 = in.find('?', cs);
    if (q1 == std::string_view::npos || q1 - cs > kCharsetMax || q1 + 2 >= in.size() || in[q1 + 2] != '?') {
      lit += in[i++];
      continue;
    }
    const char enc = in[q1 + 1];
    const std::size_t ts = q1 + 3;
    const std::size_t te = in.find("?=", ts);
    if (te == std::string_view::npos) {
      lit += in[i++];
      continue;
    }
    std::string_view text = in.substr(ts, te - ts);
    std::string_view charset = in.substr(cs, q1 - cs);
    charset = charset.substr(0, charset.find('*'));  // "*lang" suffix (RFC 2231)
    word.clear();
    if (enc == 'B' || enc == 'b') {
      if (decode_base64(text, word) < 0) word.clear();
    } else if (enc == 'Q' || enc == 'q') {
      for (std::size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if (c == '_') {
          word += ' ';
        } else if (c == '=' && k + 2 < text.size() && hex_val(static_cast<unsigned char>(text[k + 1])) >= 0 &&
                   hex_val(static_cast<unsigned char>(text[k + 2])) >= 0) {
          word += static_cast<char>(hex_val(static_cast<unsigned char>(text[k + 1])) * 16 +
                                    hex_val(static_cast<unsigned char>(text[k + 2])));
          k += 2;
        } else {
          word += c;
        }
      }
    } else {
      imsg("Unknown encoding = %c\n", enc);
      lit += in[i++];
      continue;
    }
    flush();
    // The word is written in the caller's character set. Into UTF-8 it is
    // read as charset_to_utf8 reads text; into another set a word that
    // cannot be converted keeps its bytes.
    if (utf8)
      word = charset_to_utf8(charset, word);
    else
      (void)charset_convert(charset, to, word);
    put(word);
    ++words;
    i = te + 2;
  }
  flush();
  return words;
}

std::string rfc1522s(std::string_view in, std::string_view to) {
  std::string out;
  decode_rfc1522(in, out, kDecodeMax + 1, to);
  return out;
}

// decode_base64 - decode one line in groups of four
int decode_base64(std::string_view line, std::string& out_r) {
  const std::size_t len = line.size();
  if (len <= 1) return 0;
  const std::size_t start = out_r.size();
  for (std::size_t off = 0; off + 1 < len; off += 4) {
    int v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      if (off + k >= len) {
        v[k] = 64;  // a short last group reads as padded
        continue;
      }
      v[k] = kB64Val[static_cast<unsigned char>(line[off + k])];
      if (v[k] < 0) {
        out_r.resize(start);
        return -1;
      }
    }
    int bytes = v[2] == 64 ? 1 : v[3] == 64 ? 2 : 3;
    unsigned val = 0;
    for (int k = 0; k < 4; ++k) val = (val << 6) | static_cast<unsigned>(v[k] & 63);
    out_r += static_cast<char>((val >> 16) & 255);
    if (bytes > 1) out_r += static_cast<char>((val >> 8) & 255);
    if (bytes > 2) out_r += static_cast<char>(val & 255);
  }
  return static_cast<int>(out_r.size() - start);
}

std::string decode_base64s(std::string_view line) {
  std::string out;
  if (decode_base64(cut(line, kLineMax), out) < 0) return {};
  if (out.size() > kDecodeMax) out.resize(kDecodeMax);
  return out;
}

// sencode_base64 - base64 without line breaks
std::string sencode_base64(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    unsigned val = static_cast<unsigned char>(text[i]) << 16;
    std::size_t n = std::min<std::size_t>(3, text.size() - i);
    if (n > 1) val |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (n > 2) val |= static_cast<unsigned char>(text[i + 2]);
    out += kB64[(val >> 18) & 63];
    out += kB64[(val >> 12) & 63];
    out += n > 1 ? kB64[(val >> 6) & 63] : '=';
    out += n > 2 ? kB64[val & 63] : '=';
  }
  return out;
}

// qp_decode - quoted-printable decoding of one line
bool qp_decode(std::string_view line, std::string& out_r) {
  const std::string_view v = cut(line, kQpInMax);
  const std::size_t n = v.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 128) {
      // Copied with the byte after it: a double-byte trail byte is never '='.
      out_r += static_cast<char>(c);
      if (i + 1 < n) out_r += v[i + 1];
      i += 2;
      continue;
    }
    if (c != '=') {
      out_r += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) return true;  // soft line break
    const char a = v[i + 1];
    if (a == '\r' || a == '\n') {
      std::size_t j = i + 2;
      if (a == '\r' && j < n && v[j] == '\n') ++j;
      if (j >= n) return true;
      i = j;
      continue;
    }
    if (i + 2 < n) {
      int hi = hex_val(static_cast<unsigned char>(a));
      int lo = hex_val(static_cast<unsigned char>(v[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out_r += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out_r += '=';  // not an escape: kept as it is
    ++i;
  }
  return false;
}

std::string decode_quote(std::string_view line) {
  std::string out;
  g_qp_soft = qp_decode(line, out);
  if (out.size() > kDecodeMax) out.resize(kDecodeMax);
  return out;
}

const char* decode_quote_eol() { return g_qp_soft ? "" : "\n"; }

// decode_uu - uudecode one line
int decode_uu(std::string_view line, std::string& out_r) {
  if (line.empty()) return 0;
  auto val = [&](std::size_t k) -> unsigned {
    return k < line.size() ? (static_cast<unsigned char>(line[k]) - 32u) & 63u : 0u;
  };
  const int count = static_cast<int>(val(0));
  int written = 0;
  for (std::size_t i = 1; written < count; i += 4) {
    unsigned a = val(i), b = val(i + 1), c = val(i + 2), d = val(i + 3);
    const unsigned char bytes[3] = {static_cast<unsigned char>(((a << 2) | (b >> 4)) & 255),
                                    static_cast<unsigned char>(((b << 4) | (c >> 2)) & 255),
                                    static_cast<unsigned char>(((c << 6) | d) & 255)};
    for (int k = 0; k < 3 && written < count; ++k, ++written) out_r += static_cast<char>(bytes[k]);
  }
  return written;
}

// ---------------------------------------------------------------------------

// h_trim - a text trimmed for a list column
std::string h_trim(std::string_view s, std::size_t limit) {
  enum class St { kPlain, kShift, kEsc, kEntity };
  St st = St::kPlain;
  std::string out;
  std::size_t count = 0, i = 0;
  std::size_t run_start = 0;
  const std::size_t n = s.size();
  while (i < n && count < kTrimMax) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (st) {
      case St::kPlain:
        if (count > limit) {
          i = n;  // stop
          continue;
        }
        if (c >= 128) {
          out += s[i++];
          if (i < n) out += s[i++];
          ++count;
          continue;
        }
        if (c == 27 && i + 1 < n && s[i + 1] == '$') {
          out += s[i++];
          out += s[i++];
          count += 2;
          if (i < n) {
            out += s[i++];
            ++count;
          }
          run_start = out.size();
          st = St::kEsc;
          continue;
        }
        if (c == 14) st = St::kShift;
        if (c == '&') st = St::kEntity;
        out += s[i++];
        ++count;
        continue;
      case St::kShift:
        if (c == 15) st = St::kPlain;
        break;
      case St::kEntity:
        if (c == ';') st = St::kPlain;
        break;
      case St::kEsc:
        if (c == 27 && i + 1 < n && s[i + 1] == '(') {
          out += s[i++];
          out += s[i++];
          count += 2;
          if (i < n) {
            out += s[i++];
            ++count;
          }
          st = St::kPlain;
          continue;
        }
        break;
    }
    out += s[i++];
    ++count;
  }
  if (st == St::kShift) out += '\x0f';
  if (st == St::kEsc) {
    if ((out.size() - run_start) % 2 == 1) out.pop_back();
    out += "\x1b(B";
  }
  if (n > limit) out += "...";
  return out;
}

}  // namespace ondral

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
    std::size_t n = 0;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 6)
      n = 1;
    else if ((c >> 4) == 14)
      n = 2;
    else if ((c >> 3) == 30)
      n = 3;
    else
      return false;
    if (n > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// shifts - text that switches sets the ISO-2022 way.
bool shifts(std::string_view text) {
  return text.find("\x1b$") != std::string_view::npos || text.find("\x1b(") != std::string_view::npos;
}

// iconv_name - the name iconv knows a set by, for the labels mail uses
// that it does not know itself.
std::string_view iconv_name(std::string_view label) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"iso-2022-jp-1", "ISO-2022-JP-2"}, {"iso-2022-jp-2004", "ISO-2022-JP-3"}, {"iso-2022-jp-ms", "ISO-2022-JP-2"},
      {"cp50220", "ISO-2022-JP-2"},       {"cp50221", "ISO-2022-JP-2"},          {"cp50222", "ISO-2022-JP-2"},
  };
  for (const auto& [from, to] : kAliases)
    if (iequals(label, from)) return to;
  return label;
}

// lenient_to_utf8 - the text converted from the set iconv knows as `from`;
// a sequence not valid there becomes U+FFFD and the rest goes on. False
// when iconv does not know the set.
bool lenient_to_utf8(std::string_view from, std::string_view text, std::string& out_r) {
  struct Converter {
    std::string from;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
  };
  static Converter c;
  if (!iequals(c.from, from)) {
    if (c.cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(c.cd);
    c.from.assign(cut(from, kCharsetMax));
    c.cd = ::iconv_open("UTF-8", c.from.c_str());
  }
  if (c.cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
  std::string in(text);
  out_r.clear();
  out_r.reserve(text.size() + text.size() / 2 + 16);
  char buf[4096];
  char* in_p = in.data();
  std::size_t in_left = in.size();
  for (;;) {
    char* out_p = buf;
    std::size_t out_left = sizeof buf;
    const std::size_t r = ::iconv(c.cd, in_left ? &in_p : nullptr, in_left ? &in_left : nullptr, &out_p, &out_left);
    out_r.append(buf, sizeof buf - out_left);
    if (r != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Back to the initial shift state: what that writes ends the text.
        out_p = buf;
        out_left = sizeof buf;
        (void)::iconv(c.cd, nullptr, nullptr, &out_p, &out_left);
        out_r.append(buf, sizeof buf - out_left);
        return true;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    // Not valid in the set, or cut short: one replacement character, and on.
    out_r += "\xEF\xBF\xBD";
    if (in_left == 0) return true;
    ++in_p;
    --in_left;
    ::iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) return true;
  }
}

}  // namespace

std::string charset_to_utf8(std::string_view from, std::string_view text) {
  // Text that shifts is read as ISO-2022-JP-2 (which holds the Japanese,
  // Chinese and Korean sets of the family) when its label says plain text
  // or names a set nobody knows: such a label is wrong.
  constexpr std::string_view kShiftSet = "ISO-2022-JP-2";
  std::string out;
  if (from.empty() || iequals(from, "utf-8") || iequals(from, "utf8") || iequals(from, "us-ascii")) {
    if (shifts(text) && lenient_to_utf8(kShiftSet, text, out)) return out;
    return std::string(text);
  }
  if (lenient_to_utf8(iconv_name(from), text, out)) return out;
  if (shifts(text) && lenient_to_utf8(kShiftSet, text, out)) return out;
  return valid_utf8(text) ? std::string(text) : latin1_to_utf8(text);
}

// decode_rfc1522 - decode the encoded words of a header value
int decode_rfc1522(std::string_view in, std::string& out_r, std::size_t size, std::string_view to) {
  out_r.clear();
  if (size == 0) return 0;
  const std::size_t max = size - 1;
  int words = 0;
  std::size_t i = 0;
  auto put = [&](std::string_view s) { out_r.append(cut(s, max - out_r.size())); };
  std::string word;
  while (i < in.size() && out_r.size() < max) {
    if (in[i] != '=' || i + 1 >= in.size() || in[i + 1] != '?') {
      out_r += in[i++];
      continue;
    }
    const std::size_t cs = i + 2;
    const std::size_t q1 = in.find('?', cs);
    if (q1 == std::string_view::npos || q1 - cs > kCharsetMax || q1 + 2 >= in.size() || in[q1 + 2] != '?') {
      out_r += in[i++];
      continue;
    }
    const char enc = in[q1 + 1];
    const std::size_t ts = q1 + 3;
    const std::size_t te = in.find("?=", ts);
    if (te == std::string_view::npos) {
      out_r += in[i++];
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
      out_r += in[i++];
      continue;
    }
    // The word is written in the caller's character set; a word that can't
    // be converted keeps its bytes.
    (void)charset_convert(charset, to.empty() ? std::string_view("utf-8") : to, word);
    put(word);
    ++words;
    i = te + 2;
  }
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

// mime_enc.cpp - header words, quoted-printable, charset labels, wrapping
#include "sending/mime_enc.h"

#include <algorithm>
#include <utility>

#include "config/ini.h"
#include "lib/strutil.h"
#include "mime/decode.h"
#include "request/encode.h"

namespace ondral {

namespace {

constexpr unsigned char kEsc = 0x1b;

[[nodiscard]] bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

[[nodiscard]] bool has_eight_bit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// RFC 2045 token characters: printable ASCII but blank and tspecials.
[[nodiscard]] bool token_char(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

[[nodiscard]] bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

[[nodiscard]] bool is_utf8_label(std::string_view cs) { return iequals(cs, "utf-8") || iequals(cs, "utf8"); }

// The charset encoded words of this text are labelled with.
[[nodiscard]] std::string word_charset(std::string_view text, std::string_view charset) {
  if (is_token(charset)) return std::string(charset);
  std::string cs = text_charset(text);
  return cs.empty() ? std::string("UTF-8") : cs;
}

// The most bytes one encoded word of this charset carries within
// kEncodedWordMax ("=?" cs "?B?" ... "?=").
[[nodiscard]] std::size_t word_bytes(std::string_view cs) {
  const std::size_t fixed = cs.size() + 7;
  const std::size_t room = kEncodedWordMax > fixed ? kEncodedWordMax - fixed : 0;
  // At least one whole UTF-8 character, so that every word moves on.
  return std::max<std::size_t>(room / 4 * 3, 6);
}

// Splits text into the pieces of consecutive encoded words: at most
// word_bytes each, cut before a UTF-8 continuation byte when the charset
// is UTF-8.
template <typename Fn>
void each_word_piece(std::string_view text, std::string_view cs, Fn&& fn) {
  const std::size_t max = word_bytes(cs);
  const bool utf8 = is_utf8_label(cs);
  while (!text.empty()) {
    std::size_t take = std::min(max, text.size());
    if (utf8 && take < text.size()) {
      std::size_t back = take;
      while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
      if (back > 0) take = back;
    }
    fn(text.substr(0, take));
    text.remove_prefix(take);
  }
}

[[nodiscard]] std::string make_word(std::string_view bytes, std::string_view cs) {
  std::string w = "=?";
  w.append(cs);
  w += "?B?";
  w += sencode_base64(bytes);
  w += "?=";
  return w;
}

// A header value being built: the current line's length and whether a
// word was written on it (only then may the line be folded).
class HeaderOut {
 public:
  HeaderOut(std::size_t column, std::size_t width) : line_(column), width_(width) {}

  void blank(std::string_view ws) { pending_.append(ws); }

  // word - one piece that must not be split, folded before it when the
  // line would pass the width.
  void word(std::string_view w) {
    if (wrote_ && line_ + pending_.size() + w.size() > width_) {
      out_ += "\r\n";
      line_ = 0;
      if (pending_.empty()) pending_ = " ";
    }
    out_ += pending_;
    line_ += pending_.size();
    pending_.clear();
    out_.append(w);
    line_ += w.size();
    wrote_ = true;
  }

  // ascii - a word of plain text; one too long for any line is cut into
  // pieces, each on a folded line of its own.
  void ascii(std::string_view w) {
    constexpr std::size_t kPiece = kDataLineMax - 1;
    while (w.size() > kPiece) {
      word(w.substr(0, kPiece));
      w.remove_prefix(kPiece);
      pending_ = " ";
    }
    word(w);
  }

  void encoded(std::string_view text, std::string_view cs) {
    bool first = true;
    each_word_piece(text, cs, [&](std::string_view piece) {
      if (!first) blank(" ");
      first = false;
      word(make_word(piece, cs));
    });
  }

  [[nodiscard]] std::string finish() {
    out_ += pending_;
    return std::move(out_);
  }

 private:
  std::string out_;
  std::string pending_;  // blanks not yet written: where a fold may go
  std::size_t line_;
  std::size_t width_;
  bool wrote_ = false;
};

enum class Tok { kBlank, kAscii, kEight, kJis };

struct Token {
  Tok kind;
  std::string text;  // what is written or encoded (a display name without its quotes)
};

// safe_with_jis - the value made safe as header_text does, except that the
// ESC bytes of complete ISO-2022-JP sequences (ESC '$' ... ESC '(' x) stay;
// jis_r marks the bytes inside such sequences.
std::string safe_with_jis(std::string_view text, std::vector<bool>& jis_r) {
  std::string s(text);
  jis_r.assign(s.size(), false);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == kEsc && i + 1 < s.size() && s[i + 1] == '$') {
      const std::size_t close = s.find("\x1b(", i + 2);
      if (close != std::string::npos && close + 2 < s.size()) {
        const std::size_t end = close + 3;
        for (std::size_t k = i; k < end; ++k) {
          jis_r[k] = true;
          // Other controls inside the sequence are still made blanks.
          const auto b = static_cast<unsigned char>(s[k]);
          if (b < 32 && b != kEsc && b != '\t') s[k] = ' ';
        }
        i = end;
        continue;
      }
    }
    if (c < 32 && c != '\t') s[i] = ' ';
    ++i;
  }
  return s;
}

std::vector<Token> header_tokens(std::string_view text, HeaderWords kind) {
  std::vector<bool> jis;
  const std::string s = safe_with_jis(text, jis);
  std::vector<Token> toks;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_blank(c) && !jis[i]) {
      std::size_t j = i;
      while (j < n && is_blank(static_cast<unsigned char>(s[j])) && !jis[j]) ++j;
      toks.push_back({Tok::kBlank, s.substr(i, j - i)});
      i = j;
      continue;
    }
    if (kind == HeaderWords::kPhrase && c == '"') {
      // A quoted display name, blanks and escapes included, up to its
      // closing quote (or the end).
      std::string content;
      std::size_t j = i + 1;
      while (j < n && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < n) ++j;
        content += s[j++];
      }
      const std::size_t end = j < n ? j + 1 : n;
      if (has_eight_bit(content))
        toks.push_back({Tok::kEight, std::move(content)});
      else
        toks.push_back({Tok::kAscii, s.substr(i, end - i)});
      i = end;
      continue;
    }
    std::size_t j = i;
    bool eight = false, in_jis = false;
    while (j < n && (jis[j] || !is_blank(static_cast<unsigned char>(s[j])))) {
      eight = eight || static_cast<unsigned char>(s[j]) >= 0x80;
      in_jis = in_jis || jis[j];
      ++j;
    }
    const Tok k = eight ? Tok::kEight : in_jis ? Tok::kJis : Tok::kAscii;
    toks.push_back({k, s.substr(i, j - i)});
    i = j;
  }
  return toks;
}

[[nodiscard]] bool encodable(Tok k) { return k == Tok::kEight || k == Tok::kJis; }

}  // namespace

// ----------------------------------------------------------- charsets

bool utf8_valid(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string text_charset(std::string_view text) {
  if (!has_eight_bit(text)) return {};
  return utf8_valid(text) ? "UTF-8" : "ISO-8859-1";
}

// ------------------------------------------------------------ headers

std::string header_text(std::string_view value) {
  std::string s(value);
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 32 && ch != '\t') ch = ' ';
  return s;
}

std::string encode_rfc1522(std::string_view text, std::string_view charset, std::size_t column, HeaderWords kind,
                           long width) {
  if (width == 0) width = get_send_wrap();
  if (width <= 0) width = static_cast<long>(kQpLineMax);
  const std::size_t w = std::min(static_cast<std::size_t>(width), kDataLineMax);
  const std::string cs8 = word_charset(text, charset);
  const std::vector<Token> toks = header_tokens(text, kind);
  auto cs_of = [&](Tok k) -> std::string_view { return k == Tok::kJis ? std::string_view("ISO-2022-JP") : cs8; };

  HeaderOut out(column, w);
  std::size_t i = 0;
  while (i < toks.size()) {
    const Token& t = toks[i];
    if (t.kind == Tok::kBlank) {
      out.blank(t.text);
      ++i;
      continue;
    }
    if (t.kind == Tok::kAscii) {
      out.ascii(t.text);
      ++i;
      continue;
    }
    // A run of encoded words: the blanks between them go inside the
    // encoding (a decoder drops blanks between two encoded words).
    const std::string_view cs = cs_of(t.kind);
    std::string run = t.text;
    std::size_t j = i + 1;
    while (j + 1 < toks.size() && toks[j].kind == Tok::kBlank && encodable(toks[j + 1].kind) &&
           cs_of(toks[j + 1].kind) == cs) {
      run += toks[j].text;
      run += toks[j + 1].text;
      j += 2;
    }
    // A run of another charset right after: the blank between belongs to
    // this one.
    if (j + 1 < toks.size() && toks[j].kind == Tok::kBlank && encodable(toks[j + 1].kind)) {
      run += toks[j].text;
      ++j;
    }
    if (t.kind == Tok::kJis)
      out.word(make_word(run, cs));  // an ISO-2022-JP text cannot be cut anywhere
    else
      out.encoded(run, cs);
    i = j;
  }
  return out.finish();
}

std::string encode_rfc1522s(std::string_view text) { return encode_rfc1522(text, ""); }

std::string encode_display_name(std::string_view name, std::string_view charset) {
  const std::string safe = header_text(name);
  if (!has_eight_bit(safe)) {
    std::string q = "\"";
    for (char c : safe) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    q += '"';
    return q;
  }
  return encode_words(safe, charset);
}

std::string encode_words(std::string_view text, std::string_view charset) {
  const std::string cs = word_charset(text, charset);
  std::string out;
  each_word_piece(text, cs, [&](std::string_view piece) {
    if (!out.empty()) out += ' ';
    out += make_word(piece, cs);
  });
  return out;
}

std::string rfc2231_value(std::string_view text, std::string_view charset) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kKeep = "!#$&+-.^_`|~";
  std::string out(charset);
  out += "''";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || (c < 0x80 && kKeep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool mime_type_token(std::string_view type) {
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  return is_token(type.substr(0, slash)) && is_token(type.substr(slash + 1));
}

// ----------------------------------------------------- body encodings

bool mime_printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || c == '\n' || c == '\r' || c == kEsc || (c >= 32 && c <= 127);
  });
}

std::vector<std::string> qp_lines(std::string_view line) {
  std::vector<std::string> out;
  qp_each_line(line, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

std::string qprint(std::string_view line) {
  std::string out;
  qp_each_line(line, [&](std::string_view l) {
    out.append(l);
    out += "\r\n";
  });
  out.resize(out.size() - 2);  // the last line ends without CR LF
  return out;
}

// ----------------------------------------------------------- wrapping

long get_send_wrap() {
  const long w = ini_num("send_wrap");
  return w == 0 ? kSendWrapDefault : w;
}

long get_read_wrap() {
  const long w = ini_num("read_wrap");
  return w == 0 ? kReadWrapDefault : w;
}

void do_wrap(std::string& text) { do_wrap(text, get_send_wrap()); }

void do_wrap(std::string& text, long width) {
  if (width <= 0) return;
  const bool utf8 = utf8_valid(text);
  long count = 0;
  for (char& ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == kEsc) break;
    if (c == '\r' || c == '\n') {
      count = 0;
      continue;
    }
    if (utf8 && (c & 0xC0) == 0x80) continue;  // the rest of one character
    ++count;
    if (count > width && is_blank(c)) {
      ch = '\n';
      count = 0;
    }
  }
}

std::string wrap(std::string_view text, long width) {
  if (text.empty() || width <= 0 || text.size() <= static_cast<std::size_t>(width) ||
      text.find(static_cast<char>(kEsc)) != std::string_view::npos)
    return std::string(text);
  const auto w = static_cast<std::size_t>(width);
  std::string out;
  out.reserve(text.size() + text.size() / w + 1);
  std::size_t col = 0;                     // characters on the current line
  std::size_t brk = std::string::npos;     // where the line may break: after its last blank
  std::size_t entity = std::string::npos;  // where an open entity began in out
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') {
      out += ch;
      col = 0;
      brk = entity = std::string::npos;
      continue;
    }
    out += ch;
    ++col;
    bool closed_entity = false;
    if (c == '&') {
      entity = out.size() - 1;
    } else if (entity != std::string::npos) {
      if (c == ';') closed_entity = true;
      if (c == ';' || is_blank(c) || out.size() - entity > kWrapEntityMax) entity = std::string::npos;
    }
    if (is_blank(c)) brk = out.size();
    if (col <= w || entity != std::string::npos) continue;
    if (brk != std::string::npos) {
      // Break after the last blank: what followed it starts the new line.
      out.insert(brk, 1, '\n');
      col = out.size() - brk - 1;
    } else if (closed_entity) {
      out += '\n';  // the entity just closed stays whole on this line
      col = 0;
    } else {
      out.insert(out.size() - 1, 1, '\n');
      col = 1;
    }
    brk = std::string::npos;
  }
  return out;
}

}  // namespace ondral

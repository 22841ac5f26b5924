// search_text.cpp - the indexed text of a message, and the search box's query
#include "search/search_text.h"

#include <cstdint>
#include <vector>

#include "config/lang.h"
#include "lib/strutil.h"
#include "mime/decode.h"
#include "reading/sanitize.h"

namespace ondral {

namespace {

// One MIME entity's header, as far as the search reads it.
struct EntityHead {
  // read_head stores this lower-cased with the parameters cut off; walk_entity treats the empty
  // value like text/plain.
  std::string type;  // lower case, "" when none was given
  std::string charset;
  std::string boundary;
  std::string encoding;  // lower case
  std::string name;      // file name (disposition first, then type)
  // Set when an Ondral_flags field holds "rbody,"; only the top entity's value is acted on.
  bool stub = false;
};

// next_line - the line at pos (without CR LF / LF); pos moves past its end.
std::string_view next_line(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  std::size_t e = s.find('\n', pos);
  // Without a '\n' the rest of s is the last line and pos lands on s.size(), so the callers' loops
  // end.
  if (e == std::string_view::npos) {
    pos = s.size();
    e = s.size();
  } else {
    pos = e + 1;
  }
  std::string_view line = s.substr(start, e - start);
  // Dropping a trailing CR lets CR LF and bare LF lines read alike.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// header_fields - the unfolded header lines of an entity and the offset
// of its body (past the empty line, or the end). At most kSearchHeadMax
// bytes of header are read.
std::vector<std::string> header_fields(std::string_view ent, std::size_t& body_r) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < ent.size()) {
    const std::string_view line = next_line(ent, pos);
    if (line.empty()) break;
    // Lines past kSearchHeadMax are still scanned but not kept, so the empty line is still found
    // and body_r stays right.
    if (pos > kSearchHeadMax) continue;
    // A continuation line is joined to the field before it with one blank, until that field
    // reaches kSearchFieldMax * 4 (8000) bytes. A continuation with no field before it is kept as
    // a line of its own.
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      if (out.back().size() < kSearchFieldMax * 4) out.back().append(" ").append(trim(line));
    } else {
      out.emplace_back(line);
    }
  }
  // With no empty line, pos has reached the end, so the body is empty.
  body_r = pos;
  return out;
}

// field_value - the value of field line if its name is key (with ':').
bool field_value(std::string_view line, std::string_view key, std::string_view& value_r) {
  // key carries its colon and is compared without case, so "subjects:" never matches "subject:". A
  // line no longer than the key, such as "Subject:" with nothing after it, counts as absent.
  if (line.size() <= key.size() || !iequals(line.substr(0, key.size()), key)) return false;
  value_r = trim(line.substr(key.size()));
  return true;
}

// percent_decode - the %XX escapes of an RFC 2231 value.
std::string percent_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // Only '%' followed by two hex digits is decoded; e.g. "%C3%A9" gives the bytes C3 A9. A lone
    // '%' or "%zz" is copied as it stands.
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// param - a parameter of a structured header value ("charset", "name"...),
// unquoted; an RFC 2231 "name*=charset''text" form is decoded to UTF-8.
// "" when absent.
std::string param(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  // Each ';' starts a candidate parameter. The first one whose name begins with key and is
  // followed by '=' (with an optional extended marker) is returned.
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = trim(value.substr(pos));
    if (rest.size() <= key.size() || !iequals(rest.substr(0, key.size()), key)) continue;
    std::string_view after = rest.substr(key.size());
    bool ext = false;
    // A '*' after the name, optionally followed by "0" and another '*', marks the RFC 2231
    // extended form.
    if (!after.empty() && after.front() == '*') {
      ext = true;
      after.remove_prefix(1);
      if (!after.empty() && after.front() == '0') after.remove_prefix(1);
      if (!after.empty() && after.front() == '*') after.remove_prefix(1);
    }
    after = trim(after);
    if (after.empty() || after.front() != '=') continue;
    after = trim(after.substr(1));
    std::string v;
    // A quoted value runs to the next quote, or to the end when none comes. An unquoted value
    // stops at ';', a blank or a tab.
    if (!after.empty() && after.front() == '"') {
      std::size_t e = after.find('"', 1);
      v = std::string(after.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
    } else {
      std::size_t e = after.find_first_of("; \t");
      v = std::string(after.substr(0, e));
    }
    // For filename*=UTF-8''r%C3%A9sum%C3%A9.txt, q1 = 5 and q2 = 6. "UTF-8" names the charset, and
    // the text after q2 is percent-decoded before conversion. Without two quotes the value is only
    // percent-decoded.
    if (ext) {
      const std::size_t q1 = v.find('\'');
      const std::size_t q2 = q1 == std::string::npos ? std::string::npos : v.find('\'', q1 + 1);
      if (q2 != std::string::npos) return charset_to_utf8(v.substr(0, q1), percent_decode(v.substr(q2 + 1)));
      return percent_decode(v);
    }
    return v;
  }
  return {};
}

EntityHead read_head(const std::vector<std::string>& fields) {
  EntityHead h;
  std::string name_ct;
  for (const std::string& f : fields) {
    std::string_view v;
    // Each field of the same name overwrites what an earlier one set.
    if (field_value(f, "content-type:", v)) {
      const std::size_t semi = v.find(';');
      h.type = lower(trim(v.substr(0, semi)));
      h.charset = param(v, "charset");
      h.boundary = param(v, "boundary");
      name_ct = param(v, "name");
    } else if (field_value(f, "content-transfer-encoding:", v)) {
      h.encoding = lower(v);
    } else if (field_value(f, "content-disposition:", v)) {
      h.name = param(v, "filename");
    } else if (field_value(f, "ondral_flags:", v)) {
      h.stub = v.find("rbody,") != std::string_view::npos;
    }
  }
  // The disposition's filename wins; the Content-Type name is used only when no filename was
  // found.
  if (h.name.empty()) h.name = name_ct;
  return h;
}

// decode_b64 - a base64 body; characters outside the alphabet are skipped.
std::string decode_b64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    // Line ends, blanks and other bytes outside the alphabet are skipped; '=' ends the data.
    if (v < 0) continue;
    // Shifts in unsigned arithmetic wrap harmlessly, since only the 8 bits above the pending ones
    // are read. Example: "TWFu" emits 'M' at 12 bits, 'a' at 10 and 'n' at 8.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// decode_qp - a quoted-printable body; soft breaks joined, bad escapes kept.
std::string decode_qp(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '=') {
      out += c;
      continue;
    }
    // "=" at a line end is a soft break and is dropped with its LF or CR LF. "=F6" becomes the
    // byte F6, which is converted later by the part's charset.
    if (i + 1 < in.size() && in[i + 1] == '\n') {
      ++i;
    } else if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      i += 2;
    } else if (i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      // An '=' that starts neither a break nor a valid escape is kept.
      out += c;
    }
  }
  return out;
}

std::string decode_body(std::string_view body, const std::string& encoding) {
  // Any other encoding (7bit, 8bit, none) is passed through unchanged.
  if (encoding == "base64") return decode_b64(body);
  if (encoding == "quoted-printable") return decode_qp(body);
  return std::string(body);
}

// header_text - a header value as UTF-8 (encoded words decoded).
std::string header_text(std::string_view v) { return search_clean(rfc1522s(v, "UTF-8"), kSearchFieldMax); }

void add_text(std::string& to, std::string_view text) {
  // Once the text reaches kSearchBodyMax, every later addition is dropped; otherwise parts are
  // joined by one blank and the new text is cut to the room left.
  if (to.size() >= kSearchBodyMax || text.empty()) return;
  if (!to.empty()) to += ' ';
  to += cut(text, kSearchBodyMax - to.size());
}

// html_text - an HTML part as a reader reads it, without the notes the
// sanitiser leaves where it removed a script, applet or form.
std::string html_text(std::string_view html) {
  // Lines are trimmed; a line equal to one of the sanitiser's translated removal notes is dropped.
  // Empty lines stay, and search_clean later turns them into blanks.
  const std::string text = html_to_text(html_sanitize(html, SanitizeOptions{}));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    const std::string_view line = trim(std::string_view(text).substr(pos, e - pos));
    pos = e + 1;
    bool note = false;
    for (const char* n : {"script tag removed\n", "app tag removed\n", "form tag removed\n"})
      note = note || line == trim(lang_get(n));
    if (note) continue;
    out.append(line).append("\n");
  }
  return out;
}

struct Walk {
  SearchDoc& doc;
  // One counter for the whole tree, so kSearchPartsMax limits the message as a whole, not each
  // level.
  int parts = 0;
};

// Declared ahead because walk_multipart and walk_entity call each other.
void walk_entity(Walk& w, std::string_view ent, int depth, bool top);

// walk_multipart - each part between the delimiter lines of boundary.
void walk_multipart(Walk& w, std::string_view body, std::string_view boundary, int depth) {
  const std::string delim = "--" + std::string(boundary);
  std::size_t pos = 0;
  // Stays npos until the first delimiter, so the preamble is never walked.
  std::size_t part_start = std::string_view::npos;
  while (pos < body.size()) {
    const std::size_t line_start = pos;
    const std::string_view line = next_line(body, pos);
    // Only blanks or "--" may follow the delimiter, so a line "--b10" is not taken for boundary
    // "b1".
    if (line.size() < delim.size() || line.substr(0, delim.size()) != delim) continue;
    const std::string_view rest = line.substr(delim.size());
    const bool closing = rest.size() >= 2 && rest.substr(0, 2) == "--";
    if (!closing && !trim(rest).empty()) continue;
    if (part_start != std::string_view::npos) {
      std::size_t end = line_start;
      // The line end before a delimiter belongs to the delimiter.
      if (end > part_start && body[end - 1] == '\n') --end;
      // With CR LF endings both bytes are removed; e.g. "plain words\r\n--i" yields the part
      // "plain words".
      if (end > part_start && body[end - 1] == '\r') --end;
      walk_entity(w, body.substr(part_start, end - part_start), depth + 1, false);
    }
    // After the closing delimiter the epilogue is ignored.
    if (closing) return;
    part_start = pos;
  }
  // A part left open when no closing delimiter comes runs to the end of the body.
  if (part_start != std::string_view::npos && part_start < body.size())
    walk_entity(w, body.substr(part_start), depth + 1, false);
}

void walk_entity(Walk& w, std::string_view ent, int depth, bool top) {
  // The depth test comes first, so an entity too deep is not counted as a part.
  if (depth > kSearchDepthMax || ++w.parts > kSearchPartsMax) return;
  std::size_t body_at = 0;
  const std::vector<std::string> fields = header_fields(ent, body_at);
  const EntityHead h = read_head(fields);
  // Only the outer header feeds subject, sender, recipients and date. An attached message (top
  // false) gives only its body and names.
  if (top) {
    for (const std::string& f : fields) {
      std::string_view v;
      if (field_value(f, "subject:", v)) {
        // The first Subject, From and Date win. Every To and Cc is appended, and the joined
        // recipients are cleaned once afterwards.
        if (w.doc.subject.empty()) w.doc.subject = header_text(v);
      } else if (field_value(f, "from:", v)) {
        if (w.doc.sender.empty()) w.doc.sender = header_text(v);
      } else if (field_value(f, "to:", v) || field_value(f, "cc:", v)) {
        if (w.doc.recipients.size() < kSearchFieldMax) add_text(w.doc.recipients, header_text(v));
      } else if (field_value(f, "date:", v)) {
        if (w.doc.date.empty()) w.doc.date = search_clean(v, kSearchFieldMax);
      }
    }
    w.doc.recipients = search_clean(w.doc.recipients, kSearchFieldMax);
    // A stub returns before names and body are read, so only its header fields are indexed.
    if (h.stub) {
      w.doc.stub = true;
      return;
    }
  }
  // Each part's file name is cleaned on its own, then joined to the others with a blank, while the
  // names stay under kSearchFieldMax.
  if (!h.name.empty() && w.doc.names.size() < kSearchFieldMax) {
    std::string n = search_clean(rfc1522s(h.name, "UTF-8"), kSearchFieldMax);
    if (!n.empty()) {
      if (!w.doc.names.empty()) w.doc.names += ' ';
      w.doc.names += n;
    }
  }
  const std::string_view body = ent.substr(std::min(body_at, ent.size()));
  // A multipart with no boundary falls through to the type test below, which drops it.
  if (h.type.rfind("multipart/", 0) == 0) {
    if (!h.boundary.empty()) {
      walk_multipart(w, body, h.boundary, depth);
      return;
    }
  } else if (h.type == "message/rfc822") {
    walk_entity(w, body, depth + 1, false);
    return;
  }
  // Parts of any other type, such as attachments, add only their names.
  const bool plain = h.type.empty() || h.type == "text/plain" || h.type == "text";
  const bool html = h.type == "text/html";
  if (!plain && !html) return;
  // Transfer decoding comes before the charset conversion, and HTML is read as text only after
  // both.
  std::string text = charset_to_utf8(h.charset, decode_body(body, h.encoding));
  if (html) text = html_text(text);
  add_text(w.doc.body, search_clean(text, kSearchBodyMax));
}

// utf8_len - the length of the UTF-8 sequence at s[i], 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // Lead bytes C0, C1 and F5 and above, and stray continuation bytes, fail here.
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1fu;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0fu;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0u) != 0x80u) return 0;
    cp = (cp << 6) | (t & 0x3fu);
  }
  // Overlong three- and four-byte forms, surrogates and code points above U+10FFFF fail. E.g. ED
  // A0 80 decodes to D800 and gives 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return n;
}

// month_days - the days of a month (leap years by the Gregorian rule).
int month_days(long y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m must be 1 to 12; search_date tests this before calling.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// days_from_civil - days since 1970-01-01 of a date (Howard Hinnant's rule).
long days_from_civil(long y, int m, int d) {
  // The year is counted from March, so a leap day falls at its end. 2024-01-01 gives era 5, yoe
  // 23, doy 306, doe 8706 and 19723 days.
  y -= m <= 2 ? 1 : 0;
  const long era = y / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// fts_string - text as one quoted string of the full-text query language.
std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // A quote inside the text is doubled; say"hi" becomes "say""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// search_clean - index-safe text
std::string search_clean(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  // Starting as if after a blank drops leading white space and merges runs into one blank.
  bool blank = true;  // no blank at the start
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') {
      if (!blank) out += ' ';
      blank = true;
      ++i;
      continue;
    }
    std::size_t n = utf8_len(text, i);
    // Each byte that does not start a valid sequence becomes U+FFFD and only one byte is skipped.
    // The surrogate ED A0 80 thus gives three replacement characters.
    std::string_view piece = n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n);
    // Stops at the first character that does not fit, so no character is split: "éé" with max 3
    // keeps one "é".
    if (out.size() + piece.size() > max) break;
    out += piece;
    blank = false;
    i += n == 0 ? 1 : n;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// search_doc_of - the indexed fields of a message file
SearchDoc search_doc_of(std::string_view msg) {
  SearchDoc doc;
  Walk w{doc};
  walk_entity(w, msg, 0, true);
  return doc;
}

// search_date - the first second of a written date
bool search_date(std::string_view text, std::time_t& when_r) {
  // Month and day default to 1, so "2024-03" means March 1 and "2024" means January 1.
  long part[3] = {0, 1, 1};
  int n = 0;
  std::size_t i = 0;
  while (n < 3) {
    const std::size_t start = i;
    long v = 0;
    // At most four digits per number, so "20240331" stops after 2024 and then fails on the missing
    // separator.
    while (i < text.size() && ascii_isdigit(static_cast<unsigned char>(text[i])) && i - start < 4) {
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) return false;
    part[n++] = v;
    if (i == text.size()) break;
    // After the third number the loop ends, and any remaining text fails the test below; e.g.
    // "2024-03-31x".
    if (text[i] != '-' && text[i] != '/' && text[i] != '.') return false;
    ++i;
  }
  if (i != text.size()) return false;
  const long y = part[0];
  const long m = part[1];
  const long d = part[2];
  // The month is range-checked before month_days indexes its table. The year must come first.
  if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 || d > month_days(y, static_cast<int>(m))) return false;
  // 2024-01-01 gives 19723 days × 86400 = 1704067200.
  when_r = static_cast<std::time_t>(days_from_civil(y, static_cast<int>(m), static_cast<int>(d)) * 86400L);
  return true;
}

// search_parse - the query of a search box's text
SearchQuery search_parse(std::string_view text) {
  SearchQuery q;
  std::size_t i = 0;
  int terms = 0;
  // A value starting with '"' runs to the closing quote, or to the end of the text; any other
  // value runs to white space. A quote inside a word stays a character.
  auto read_value = [&](std::string& v_r, bool& quoted_r) {
    quoted_r = i < text.size() && text[i] == '"';
    if (quoted_r) {
      const std::size_t e = text.find('"', i + 1);
      v_r = std::string(text.substr(i + 1, e == std::string_view::npos ? std::string_view::npos : e - i - 1));
      i = e == std::string_view::npos ? text.size() : e + 1;
    } else {
      const std::size_t start = i;
      while (i < text.size() && !ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
      v_r = std::string(text.substr(start, i - start));
    }
  };
  while (i < text.size()) {
    if (ascii_isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::string column;
    std::string key;
    // A field name is letters followed by ':' and something after it.
    std::size_t k = i;
    while (k < text.size() && ascii_lower(static_cast<unsigned char>(text[k])) >= 'a' &&
           ascii_lower(static_cast<unsigned char>(text[k])) <= 'z')
      ++k;
    // Letters, ':' and a non-blank make a field name; "from: ann" therefore reads as the words
    // "from:" and "ann".
    if (k > i && k + 1 < text.size() && text[k] == ':' && !ascii_isspace(static_cast<unsigned char>(text[k + 1]))) {
      key = lower(text.substr(i, k - i));
      // An unknown name such as "http" leaves i where it was, so the whole token is read as one
      // word.
      if (key == "from" || key == "to" || key == "subject" || key == "folder" || key == "before" || key == "after")
        i = k + 1;
      else
        key.clear();
    }
    std::string v;
    bool quoted = false;
    read_value(v, quoted);
    // The last folder: wins, and it does not count as a term.
    if (key == "folder") {
      q.folder = std::string(trim(v));
      continue;
    }
    if (key == "before" || key == "after") {
      std::time_t when = 0;
      // A bad date discards the whole query, including terms already read, and the rest of the
      // text is not parsed.
      if (!search_date(v, when)) {
        q.error = "Dates are written like 2024-03-31, 2024-03 or 2024";
        q.match.clear();
        return q;
      }
      (key == "before" ? q.before : q.after) = when;
      continue;
    }
    if (key == "from") column = "sender";
    if (key == "to") column = "recipients";
    if (key == "subject") column = "subject";
    // Empty values are skipped without counting; terms beyond kSearchTermsMax are dropped.
    if (trim(v).empty() || ++terms > kSearchTermsMax) continue;
    bool prefix = false;
    // A trailing '*' on an unquoted word longer than one character becomes a prefix query; "repo*"
    // gives "repo" *, while a lone "*" is searched as itself.
    if (!quoted && v.size() > 1 && v.back() == '*') {
      prefix = true;
      v.pop_back();
    }
    if (!q.match.empty()) q.match += ' ';
    // Field words are limited to their column. "from:ann" becomes sender : "ann".
    if (!column.empty()) q.match += column + " : ";
    q.match += fts_string(v);
    if (prefix) q.match += " *";
  }
  return q;
}

}  // namespace ondral

// item_part.cpp - one part of a message as a download, and template images
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "mime/walk.h"
#include "reading/item.h"
#include "request/form.h"
#include "request/page.h"

namespace ondral {

namespace {

// A byte of an HTTP token: letters, digits or one of the listed symbols. The c != '\0' test is
// needed because strchr also matches the terminator of its string when c is zero.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_isdigit(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// attr_char - the bytes RFC 5987 lets through unencoded in filename*.
bool attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_isdigit(c)) return true;
  // Like is_token_char, but '%', '\'' and '*' are left out of the set, so item_disposition
  // percent-encodes them in filename*.
  return std::strchr("!#$&+-.^_`|~", c) != nullptr && c != '\0';
}

// utf8_valid - s is well-formed UTF-8 (no overlong forms, no surrogates).
bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes C0 and C1 are refused here because they can only start overlong two-byte forms.
    // Bytes 80-BF as a lead, and F5-FF, fall to the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The n continuation bytes sit at i+1..i+n, so i+n must be inside s. For example, a lone
    // "\xC3" at the end gives i+1 >= 1 and is refused.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (t & 0x3Fu);
    }
    // Rejects overlong three- and four-byte forms, code points past U+10FFFF and surrogates. For
    // example, E0 80 80 yields cp 0 < 0x800, and F4 90 80 80 yields 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// utf8_cut - at most n bytes of s, not ending inside a character.
std::string_view utf8_cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;
  return s.substr(0, n);
}

// The header lines of part n (0: the message header), unfolded, each
// ended by LF.
std::string part_header_text(std::string_view msg, BoundaryTable& t, int n) {
  // Reads the message header up to its blank line, then counts boundary lines. The lines after the
  // n-th boundary, up to a blank line or the next boundary, form the part's header. Every line
  // goes to boundary_add before boundary_check, so t keeps its state across both loops.
  LineCursor cur;
  std::string top, out;
  auto next = [&]() { return mime_line(msg, cur, LineEnd::kCrOrLf, kLineMax); };
  auto add = [](std::string& to, std::string_view line) {
    // A line starting with a blank or tab continues the previous one. The trailing '\n' is dropped
    // and the line is joined with a space, so "Subject: a\n" plus "\tb" becomes "Subject: a b\n".
    // With nothing before it, the line is kept as-is.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !to.empty()) {
      to.pop_back();
      to += ' ';
      to.append(trim(line));
    } else {
      to.append(line);
    }
    to += '\n';
  };
  while (std::optional<std::string_view> got = next()) {
    if (got->empty()) break;
    boundary_add(t, *got);
    add(top, *got);
  }
  if (n == 0) return top;
  int at = 0;
  bool inhead = false;
  while (std::optional<std::string_view> got = next()) {
    std::string_view line = *got;
    boundary_add(t, line);
    if (boundary_check(t, line)) {
      if (inhead) break;
      // End boundaries are skipped without being counted as the start of a part.
      if (t.endbound) continue;
      if (++at == n) inhead = true;
      continue;
    }
    if (!inhead) continue;
    if (line.empty()) break;
    add(out, line);
  }
  return out;
}

// param_value - the value of a parameter (name followed by '=') in header
// text: quoted, or up to ';', a blank or the line end. none when absent.
std::optional<std::string> param_value(std::string_view text, std::string_view name) {
  // The name is matched in a lowercased copy, so callers pass it in lower case. The value is then
  // cut from text at the same offsets.
  const std::string low = lower(text);
  std::size_t at = 0;
  while ((at = low.find(name, at)) != std::string::npos) {
    // Only a whole parameter name: after ';', ':' or white space.
    const bool start_ok = at == 0 || std::strchr("; \t:\n", low[at - 1]) != nullptr;
    std::size_t p = at + name.size();
    while (p < low.size() && (low[p] == ' ' || low[p] == '\t')) ++p;
    // When looking for "filename", a "filename*=" match stops at '*', not '=', and the search goes
    // on.
    if (!start_ok || p >= low.size() || low[p] != '=') {
      at += name.size();
      continue;
    }
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    std::string_view v = text.substr(p);
    if (!v.empty() && v[0] == '"') {
      v.remove_prefix(1);
      // A quoted value ends at the next quote or line end. Backslash escapes are not handled.
      return std::string(v.substr(0, v.find_first_of("\"\n")));
    }
    return std::string(v.substr(0, v.find_first_of("; \t\n")));
  }
  return std::nullopt;
}

// pct_decode - %XX escapes of an RFC 2231 value.
std::string pct_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Malformed escapes are copied literally. For example, "%41b" gives "Ab", and "%4" stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// part_file_name - the file name a part's header gives: filename*= (RFC
// 2231, charset ignored), filename=, name*=, name= (encoded words decoded).
std::string part_file_name(std::string_view header) {
  // The keys are tried in order: filename*, filename, name*, name. The first one present wins.
  for (const char* key : {"filename*", "name*"}) {
    if (std::optional<std::string> v = param_value(header, key)) {
      std::string_view s = *v;
      // The RFC 2231 form is charset'lang'value. Everything through the second quote is dropped,
      // so "UTF-8''a%20b.txt" gives "a b.txt". Without two quotes, the whole value is decoded.
      const std::size_t q = s.find('\'');
      const std::size_t q2 = q == std::string_view::npos ? q : s.find('\'', q + 1);
      if (q2 != std::string_view::npos) s = s.substr(q2 + 1);
      return pct_decode(s);
    }
    const char* plain = key[0] == 'f' ? "filename" : "name";
    if (std::optional<std::string> v = param_value(header, plain)) return rfc1522s(*v, {});
  }
  return {};
}

// uu_part - uuencoded file n (100 and up) of the loaded message, counted
// the way the body renderer counts them.
PartData uu_part(int n, std::string& name_r) {
  PartData d;
  std::string_view msg = msg_view();
  LineCursor cur;
  auto next = [&]() { return mime_line(msg, cur, LineEnd::kCrOrLf, kLineMax); };
  // Skips the message header, up to its blank line.
  while (std::optional<std::string_view> got = next())
    if (got->empty()) break;
  // Each skipped file raises counter only once its closing "end" or PGP END line is seen. So the
  // wanted number is reached only by files found in the same order as in the body.
  int counter = kUuFirst;
  enum class St { kOut, kSkip, kWant } st = St::kOut;
  std::string name;
  bool image = false;
  while (std::optional<std::string_view> got = next()) {
    std::string_view line = *got;
    if (st == St::kOut) {
      if (!item_uu_begin(line, name, image)) continue;
      if (counter != n) {
        st = St::kSkip;
        continue;
      }
      st = St::kWant;
      d.found = true;
      name_r = name;
      const std::string low = lower(line);
      // The type comes from the extension on the begin line.
      if (low.find(".gif") != std::string::npos)
        d.type = "image/GIF";
      else if (low.find(".tif") != std::string::npos)
        d.type = "image/TIFF";
      else if (low.find(".jpeg") != std::string::npos || low.find(".jpg") != std::string::npos)
        d.type = "image/JPEG";
      else
        d.type = "application/octet-stream";
      continue;
    }
    if (st == St::kSkip) {
      if (line.starts_with("end") || line.find("-----END PGP") != std::string_view::npos) {
        ++counter;
        st = St::kOut;
      }
      continue;
    }
    // Once the file is found, its lines are decoded into d.bytes until uu_end.
    if (uu_end(line)) break;
    (void)decode_uu(line, d.bytes);
  }
  return d;
}

}  // namespace

// item_uu_begin - a body line that starts a uuencoded file
bool item_uu_begin(std::string_view line, std::string& name_r, bool& image_r) {
  // The outputs are cleared first, so any false return leaves them empty.
  name_r.clear();
  image_r = false;
  if (!line.starts_with("begin ")) return false;
  std::string_view rest = line.substr(6);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  std::size_t i = 0;
  while (i < rest.size() && ascii_isdigit(static_cast<unsigned char>(rest[i]))) ++i;
  // The mode number must be at least 100. For example, "begin 644 x.zip" passes.
  if (i == 0 || atoi_prefix(rest.substr(0, i)) < 100) return false;
  if (i >= rest.size() || rest[i] != ' ') return false;
  std::string name = lower(trim(rest.substr(i)));
  if (name.empty()) return false;
  name = std::string(cut(name, kUuNameMax));
  auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
  image_r = has(".wav") || has(".jpg") || has(".jpeg") || has(".gif") || (has(".tif") && ini_true("show_tiff"));
  // A file that is not an image needs a dot and more than four characters. For example, "a.gz" (4)
  // is refused and "ab.gz" is accepted.
  if (!image_r && !(has(".") && name.size() > 4)) return false;
  name_r = std::move(name);
  return true;
}

// item_clean_type - a content type fit for a header
std::string item_clean_type(std::string_view type) {
  // Keeps only token bytes and / ; = space and double quote, with tabs turned into spaces. Output
  // stops at kField bytes.
  std::string out;
  int quotes = 0;
  for (unsigned char c : type) {
    if (c == '\t') c = ' ';
    if (is_token_char(c) || c == '/' || c == ';' || c == '=' || c == ' ' || c == '"') {
      if (c == '"') ++quotes;
      out += static_cast<char>(c);
    }
    if (out.size() >= kField) break;
  }
  // An odd number of quotes cannot be balanced, so every quote is removed. For example,
  // text/plain; charset="x becomes text/plain; charset=x.
  if (quotes % 2 != 0) std::erase(out, '"');
  const std::string_view t = trim(out);
  // An empty result, one without '/', or one starting with '/' falls back to the generic binary
  // type.
  if (t.empty() || t.find('/') == std::string_view::npos || t[0] == '/') return "application/octet-stream";
  return std::string(t);
}

// item_download_type - the type a part is sent with
std::string item_download_type(std::string_view type) {
  std::string clean = item_clean_type(type);
  // Substring matches on the bare media type, so text/html, application/xhtml+xml, image/svg+xml
  // and application/javascript are all sent as octet-stream.
  const std::string media = lower(trim(std::string_view(clean).substr(0, clean.find(';'))));
  static const char* kActive[] = {"html", "xml", "svg", "script", "css", "xsl", "multipart/", "shockwave"};
  for (const char* a : kActive)
    if (media.find(a) != std::string::npos) return "application/octet-stream";
  return clean;
}

bool item_inline_type(std::string_view type) {
  // Parameters are ignored, and only these four exact image types can be shown inline.
  std::string media = lower(trim(type.substr(0, type.find(';'))));
  return media == "image/png" || media == "image/gif" || media == "image/jpeg" || media == "image/webp";
}

// item_disposition - a Content-Disposition value for a name from a mail
std::string item_disposition(std::string_view name, bool inline_ok) {
  std::string base;
  // Control bytes and DEL are dropped from the name that nopath returns.
  for (unsigned char c : nopath(name))
    if (c >= 0x20 && c != 0x7f) base += static_cast<char>(c);
  base = std::string(utf8_cut(trim(base), kDispNameMax));
  // An empty name, or one made only of dots and spaces, gets the literal fallback "attachment".
  // Otherwise part_clean_name supplies the plain filename= value.
  std::string fallback = base.find_first_not_of(". ") == std::string::npos ? "attachment" : part_clean_name(base);
  std::string out = inline_ok ? "inline" : "attachment";
  out += "; filename=\"" + fallback + "\"";
  // filename* is added only when base differs from the fallback and is valid UTF-8. Each byte
  // outside attr_char is written as upper-case %XX, so "ü" (C3 BC) becomes %C3%BC.
  if (base.find_first_not_of(". ") != std::string::npos && base != fallback && utf8_valid(base)) {
    out += "; filename*=UTF-8''";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : base) {
      if (attr_char(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

// show_article_part - one part as the whole response
int show_article_part(int n) {
  // Encrypted messages are refused, and the function returns 0 without sending any part.
  if (!form_find("sec").empty()) {
    if (form_find("keypass").empty())
      f_error("%s", lang_get("Password Phrase must be specified to read encrypted messages\n"));
    else
      f_error(lang_get("Unable to decode message %s"), "");
    return 0;
  }
  // Part 99 stands for 0, the message header.
  if (n == 99) n = 0;
  std::string name;
  PartData d;
  // Numbers from kUuFirst up are uuencoded files, and 0..kPartMax are MIME parts. Any other number
  // leaves d.found false and is reported as not found.
  if (n >= kUuFirst) {
    d = uu_part(n, name);
  } else if (n >= 0 && n <= kPartMax) {
    d = part_decode(msg_view(), boundary_table(), n);
    name = part_file_name(part_header_text(msg_view(), boundary_table(), n));
  }
  if (!d.found) {
    f_error(lang_get("Message part %d not found\n"), n);
    return 0;
  }
  if (d.corrupt > 0) imsg("Base 64 encoding is corrupt {%s} \n", printable(d.first_corrupt).c_str());
  const std::string type = item_download_type(d.type);
  std::string h = strprintf("Content-type: %s\nContent-length: %d\n", type.c_str(), static_cast<int>(d.bytes.size()));
  h += "Content-Disposition: " + item_disposition(name, item_inline_type(type)) + "\n";
  h += page_security_headers();
  h += "\n";
  // page_flush sends the header first, then the body goes straight to stdout, and gsent adds the
  // bytes actually written.
  page_state().contdone = true;
  gwrite(h);
  page_flush();
  const std::size_t w = write_stdout(d.bytes);
  page_state().gsent += static_cast<long>(w);
  if (w != d.bytes.size()) emsg("write failed: %s", std::strerror(errno));
  // Returns 1 even after a short write. The failure is only logged.
  return 1;
}

// do_gif - an image of the template directory
int do_gif(std::string_view path_info) {
  // Only requests with .gif or .jpg in them are served, and only their last path component is
  // used.
  if (path_info.find(".gif") == std::string_view::npos && path_info.find(".jpg") == std::string_view::npos) return 0;
  const std::size_t slash = path_info.rfind('/');
  const std::string_view comp = slash == std::string_view::npos ? path_info : path_info.substr(slash + 1);
  // One plain name of the template directory: no separator, no "..", no
  // NUL, not hidden.
  if (comp.empty() || comp.size() > kGifNameMax || comp[0] == '.' || comp.find('\\') != std::string_view::npos ||
      comp.find("..") != std::string_view::npos || comp.find('\0') != std::string_view::npos ||
      !name_is_component(comp))
    return 0;
  const std::string path = file_tpl(comp);
  // The path that file_tpl returns is checked again for an image extension.
  if (path.empty() || (path.find(".jpg") == std::string::npos && path.find(".gif") == std::string::npos)) return 0;
  // The headers are sent before the file is opened, so an open failure reports its error after
  // them.
  page_state().contdone = true;
  gwrite(std::string("Content-type: image/GIF\n") + page_security_headers() + "\n");
  // O_NONBLOCK keeps a FIFO from blocking the open, and fstat then accepts only a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat sb {};
  if (!fd.valid() || ::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    emsg(lang_get("E20: No such GIF file %s\n"), std::string(comp).c_str());
    return 1;
  }
  char buf[kGifBlock];
  // The file is copied in kGifBlock chunks until read returns 0 at end of file or fails. Both
  // cases return 1.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got <= 0) break;
    gwrite(std::string_view(buf, static_cast<std::size_t>(got)));
  }
  return 1;
}

}  // namespace ondral

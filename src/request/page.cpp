// page.cpp - the header block, the page writer, error texts and the log
#include "request/page.h"
#include "request/plain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "config/ini.h"
#include "lib/platform.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/vars.h"

namespace ondral {
namespace {

PageState& st() {
  static PageState s;
  return s;
}

// Page output is collected and written in large pieces; page_flush runs
// before the process ends and before anything else writes to stdout.
std::string& out_buf() {
  static std::string b;
  return b;
}
constexpr std::size_t kOutFlushAt = 64 * 1024;

// A header line carries no line break of its own: anything that came from
// outside (a cookie value, a character set named by a message) loses its
// CR and LF here, so it can never start a header of its own.
std::string header_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  out += '\n';
  return out;
}

// A cookie slot may hold several complete "Set-Cookie:" lines (the login
// sets the two persistent-login cookies together): each is written as a
// header line of its own. A line that is not a Set-Cookie line is dropped,
// so a cookie can never bring a header of another kind with it.
std::string cookie_lines(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    std::string_view one = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    while (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    if (one.size() > 11 && iequals(one.substr(0, 11), "Set-Cookie:")) out += header_line(one);
  }
  return out;
}

// A character set name is a token: letters, digits and a few marks.
std::string charset_token(std::string_view s) {
  std::string out;
  for (char c : cut(s, 99)) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || ascii_isdigit(u) || c == '-' || c == '_' || c == '.' ||
        c == ':' || c == '+')
      out += c;
  }
  return out;
}

void out_log_append(std::string_view s) {
  const std::string& path = st().outlog_path;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    imsg("Error: Can't open out.log");
    return;
  }
  [[maybe_unused]] ssize_t n = ::write(fd, s.data(), s.size());
  ::close(fd);
}

// plain_or_fallback - the plain-word line of a log line, never empty.
std::string plain_or_fallback(const char* text) {
  std::string p = plain_words(text);
  return p.empty() ? std::string(kPlainFallback) : p;
}

// An error line of the log is shown on the page too, in plain words (the
// log keeps the text itself).
void show_log_error(const char* text) {
  do_content();
  if (gwml)
    gprintf(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
        "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\n<wml><card id=\"e\" title=\"Error\"><p>%s</p></card></wml>\n",
        value_encode(plain_or_fallback(text)).c_str());
  else
    gprintf("%s Error: %s %s", gbr.c_str(), value_encode(plain_or_fallback(text)).c_str(), gbr.c_str());
}

}  // namespace

PageState& page_state() { return st(); }

void page_reset() {
  out_buf().clear();
  st() = PageState{};
  page_init();
}

void page_init() { log_set_page_hook(show_log_error); }

void page_flush() {
  std::string& b = out_buf();
  if (!b.empty()) {
    write_stdout(b);
    b.clear();
  }
}

const char* page_security_headers() {
  return "Content-Security-Policy: script-src 'none'; object-src 'none'; base-uri 'none'; "
         "frame-ancestors 'self'\n"
         "X-Content-Type-Options: nosniff\n"
         "Referrer-Policy: no-referrer\n";
}

std::string content_type() {
  const std::string& ct = wm_ini_get("content_type");
  if (!ct.empty()) return std::string(cut(ct, kField));
  if (gwml) return "text/vnd.wap.wml";  // do_content adds its Cache-Control line
  return "text/html";
}

std::string charset() {
  if (!ini_true("set_charset")) return {};
  std::string cs = charset_token(st().g_charset);
  if (cs.empty()) cs = "utf-8";
  return "; charset=\"" + cs + "\"";
}

// do_content - the header block, once per request
int do_content() {
  PageState& s = st();
  if (gcl || s.contdone) return 1;
  s.contdone = true;
  std::string h;
  if (gwml) h += "Cache-Control: no-cache\n";
  if (g_ispost && !ini_true("cache_posts")) h += "Pragma: no-cache\nCache-Control: no-cache\n";
  h += "Content-type: " + content_type() + charset() + "\n";
  h += page_security_headers();
  bool log_cookies = ini_log_has("cookie");
  if (s.gcookie) {
    if (log_cookies) imsg("Serve cookie1: %s", s.gcookie->c_str());
    h += cookie_lines(*s.gcookie);
  }
  if (s.gutok) {
    if (log_cookies) imsg("Serve Cookie2 %s", s.gutok->c_str());
    h += cookie_lines(*s.gutok);
  }
  if (s.serve_utokc) {
    if (log_cookies) imsg("Serve Cookie3 %s", s.serve_utokc->c_str());
    h += cookie_lines(*s.serve_utokc);
  }
  h += "\n";
  gwrite(h);
  return 1;
}

// gwrite - the page writer's output path
void gwrite(std::string_view s) {
  std::string& b = out_buf();
  b.append(s);
  st().gsent += static_cast<long>(s.size());
  if (!st().outlog_path.empty()) out_log_append(s);
  if (b.size() >= kOutFlushAt) page_flush();
}

// gprintf - formatted page write
void gprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (std::strcmp(fmt, "%s\n") == 0) {
    va_list ap2;
    va_copy(ap2, ap);
    const char* arg = va_arg(ap2, const char*);
    va_end(ap2);
    std::size_t len = arg ? std::strlen(arg) : 0;
    if (len > kPageBuf / 2) {
      imsg("gprintf mallocing %d", static_cast<int>(len + kPageBuf));
      gwrite(std::string_view(arg, len));
      gwrite("\n");
      va_end(ap);
      return;
    }
  }
  char buf[kPageBuf];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  if (len >= sizeof buf) {
    len = sizeof buf - 1;
    gwrite(std::string_view(buf, len));
    emsg("FATAL ERROR GPRINTF TOO LONG \n");
    return;
  }
  gwrite(std::string_view(buf, len));
}

namespace {

// One conversion of a format, formatted alone. spec is one conversion
// that format_escaped built from the caller's checked format, with the
// argument type that conversion names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
std::string one_conversion(const std::string& spec, T v) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, spec.c_str(), v);
  return n < 0 ? std::string() : std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}
#pragma GCC diagnostic pop

static_assert(sizeof(std::size_t) == sizeof(unsigned long) && sizeof(std::ptrdiff_t) == sizeof(long));

// format_escaped - the message with the values that fill it escaped and the
// format itself (the program's own text, links and line breaks included)
// as it stands. Conversions: s (escaped), d i u x X o c with the h, l, ll
// and z lengths, e f g, p and %%; anything else ends the message there.
std::string format_escaped(const char* fmt, va_list ap) {
  std::string out;
  for (const char* p = fmt; *p != '\0' && out.size() <= kMsgMax; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    std::string spec = "%";
    ++p;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) spec += *p++;
    while (*p == '*' || ascii_isdigit(static_cast<unsigned char>(*p)) || *p == '.') {
      if (*p == '*') {
        spec += std::to_string(va_arg(ap, int));
        ++p;
      } else {
        spec += *p++;
      }
    }
    std::string len;
    while (*p == 'h' || *p == 'l' || *p == 'z') len += *p++;
    const char conv = *p;
    if (conv == '\0') break;
    spec += len;
    spec += conv;
    switch (conv) {
      case '%':
        out += '%';
        break;
      case 's': {
        const char* v = va_arg(ap, const char*);
        if (v == nullptr) v = "(null)";
        out += value_encode(spec == "%s" ? std::string(cut(v, kMsgMax)) : one_conversion(spec, v));
        break;
      }
      case 'd':
      case 'i':
      case 'c':
        // size_t is unsigned long here (checked below): "z" reads as "l" does.
        if (len == "l" || len == "z")
          out += one_conversion(spec, va_arg(ap, long));
        else if (len == "ll")
          out += one_conversion(spec, va_arg(ap, long long));
        else
          out += one_conversion(spec, va_arg(ap, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (len == "l" || len == "z")
          out += one_conversion(spec, va_arg(ap, unsigned long));
        else if (len == "ll")
          out += one_conversion(spec, va_arg(ap, unsigned long long));
        else
          out += one_conversion(spec, va_arg(ap, unsigned));
        break;
      case 'e':
      case 'f':
      case 'g':
        out += one_conversion(spec, va_arg(ap, double));
        break;
      case 'p':
        out += one_conversion(spec, va_arg(ap, void*));
        break;
      default:
        return out;
    }
  }
  return out;
}

}  // namespace

// f_error - an error for the page
void f_error(const char* fmt, ...) {
  char buf[kMsgMax + 1];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  bool too_long = static_cast<std::size_t>(n) >= sizeof buf;
  if (too_long) emsg("FATAL, F_ERROR TOO LONG\n");
  imsg("%s", buf);
  // The error text is shown on pages as it stands: the values that fill
  // the message (names, paths, server replies, request or mail data) are
  // escaped here; the message's own format and gbr stay markup.
  std::string& e = st().etext;
  e += format_escaped(fmt, ap2);
  va_end(ap2);
  e += gbr;
  if (e.size() > kErrTextMax) e.resize(kErrTextMax);
  plain_join(st().eplain, value_encode(plain_words(buf)), gbr);
}

const std::string& f_error_text() { return st().etext; }

void f_error_set() {
  if (st().etext.empty()) return;
  var_set("error", st().etext);
  var_set("error_plain", st().eplain.empty() ? value_encode(kPlainFallback) : st().eplain);
}

// log_stats - one statistics line for a login
void log_stats(std::string_view user, std::string_view addr, int nmsgs, long diskuse, std::string_view text) {
  const std::string& dir = wm_ini_get("stats_path");
  if (dir.empty()) return;
  std::string path = dir + "/orvweb" + mmmdd() + ".stats";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    emsg("log_stats: Open failed for stats file %s", path.c_str());
    return;
  }
  std::string line = strprintf("%ld %.*s %.*s %d %ld %.*s\n", static_cast<long>(now()), static_cast<int>(user.size()),
                               user.data(), static_cast<int>(addr.size()), addr.data(), nmsgs, diskuse,
                               static_cast<int>(text.size()), text.data());
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace ondral

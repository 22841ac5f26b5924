// page.h - the header block, the page writer and the request's error text
//
// Everything sent to the browser goes through gprintf/gwrite; everything
// reported for the page goes through f_error (the log is lib/log.h; its
// error lines reach the page through the hook page_reset installs).
//
// State:    PageState (contdone, cookies, g_charset, gsent, etext,
//           template_shown, out.log path), owned here; reset by page_reset().
// Limits:   kPageBuf = 25000 bytes per formatted page write; kErrTextMax =
//           511 bytes of error text.
// Failures: an over-long page write is cut and "FATAL ERROR GPRINTF TOO
//           LONG" reported; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/log.h"
#include "lib/strutil.h"

namespace ondral {

inline constexpr std::size_t kPageBuf = 25000;
inline constexpr std::size_t kErrTextMax = 511;

struct PageState {
  bool contdone = false;               // header block written
  std::optional<std::string> gcookie;  // complete cookie header lines
  std::optional<std::string> gutok;
  std::optional<std::string> serve_utokc;
  std::string g_charset;        // charset of the Content-type
  long gsent = 0;               // page bytes written
  std::string etext;            // error text of the request
  std::string eplain;           // its plain-word lines, escaped (request/plain.h)
  bool template_shown = false;  // a template page was written whole
  std::string outlog_path;      // copy of every page (ini outlog), or ""
  bool error_do_used = false;   // "error_do" re-dispatch happened
};

[[nodiscard]] PageState& page_state();
void page_reset();

// page_init - makes the page writer show the log's error lines (start-up).
void page_init();

// do_content - writes the header block once (not in command-line query
// mode). Returns 1.
int do_content();

// page_security_headers - the header lines every response of the program
// carries: no script may run (the default templates need none; mail is
// shown without any), no plug-ins, no base address, framing only by the
// program's own pages, no content-type guessing, no Referer to other
// sites. Each line ends with "\n".
[[nodiscard]] const char* page_security_headers();

// content_type - ini content_type, or the WML pair, or "text/html".
[[nodiscard]] std::string content_type();

// charset - "; charset=\"%s\"" with g_charset when set_charset is true.
[[nodiscard]] std::string charset();

// gprintf - formats a page write and writes it (cut to kPageBuf, except a
// "%s\n" of a long text, which is written whole).
void gprintf(const char* fmt, ...) ONDRAL_PRINTF(1, 2);

// gwrite - writes page text as it stands (counted in gsent, copied to
// out.log when outlog is on).
void gwrite(std::string_view s);

// f_error - reports an error for the page: logged at information level and
// appended, with gbr, to the error text (kept to 511 bytes); its plain-word
// line (request/plain.h) is added to the plain text once.
void f_error(const char* fmt, ...) ONDRAL_PRINTF(1, 2);

// f_error_text - the error text of the request.
[[nodiscard]] const std::string& f_error_text();

// f_error_set - when there is an error text, sets the page variable "error"
// to it and "error_plain" to its plain-word lines (request/plain.h; the
// fallback line when none of them says anything), which the default
// templates show.
void f_error_set();

// log_stats - one line in the day's statistics file, when stats_path is set.
void log_stats(std::string_view user, std::string_view addr, int nmsgs, long diskuse, std::string_view text);

// page_flush - flushes everything the page writer and log hold (before exit).
void page_flush();

}  // namespace ondral

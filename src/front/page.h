// page.h - the header block, the page writer, error texts and the log
//
// Everything sent to the browser goes through gprintf/gwrite; everything
// reported goes through f_error (for the page) and emsg/imsg (for the log).
// Before the ini file names the log file, log lines are held back and
// written in front of the first line after it.
//
// State:    PageState (contdone, cookies, g_charset, gsent, etext,
//           template_shown, pre_ini, held lines, log_file, dodebug), owned
//           here; reset by page_reset().
// Limits:   kPageBuf = 25000 bytes per formatted page write; kMsgMax = 4999
//           bytes per message; kErrTextMax = 511 bytes of error text;
//           kHeldMax = 9000 bytes of held-back log lines.
// Failures: an over-long page write is cut and "FATAL ERROR GPRINTF TOO
//           LONG" reported; an unopenable log loses the line (the system
//           error goes to standard error); nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/strutil.h"

namespace ondral {

inline constexpr std::size_t kPageBuf = 25000;
inline constexpr std::size_t kMsgMax = 4999;
inline constexpr std::size_t kErrTextMax = 511;
inline constexpr std::size_t kHeldMax = 9000;

struct PageState {
  bool contdone = false;                // header block written
  std::optional<std::string> gcookie;   // complete cookie header lines
  std::optional<std::string> gutok;
  std::optional<std::string> serve_utokc;
  std::string g_charset;                // charset of the Content-type
  long gsent = 0;                       // page bytes written
  std::string etext;                    // error text of the request
  bool template_shown = false;          // a template page was written whole
  bool pre_ini = true;                  // log file name not final yet
  std::string held;                     // log lines held while pre_ini
  std::string log_file = "ondral.log";
  bool dodebug = false;                 // information messages are logged
  bool error_do_used = false;           // "error_do" re-dispatch happened
};

[[nodiscard]] PageState& page_state();
void page_reset();

// do_content - writes the header block once (not in command-line query
// mode). Returns 1.
int do_content();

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
// appended, with gbr, to the error text (kept to 511 bytes).
void f_error(const char* fmt, ...) ONDRAL_PRINTF(1, 2);

// f_error_text - the error text of the request.
[[nodiscard]] const std::string& f_error_text();

// f_error_set - sets the page variable "error" when there is an error text.
void f_error_set();

// f_error_do - end-of-command error handling; 1 when the caller must
// dispatch again (the query cmd was set from "error_do", or the frames
// error page was shown), else 0.
[[nodiscard]] int f_error_do();

// emsg / filemsg - error-level message: logged always and written on the page.
void emsg(const char* fmt, ...) ONDRAL_PRINTF(1, 2);
void filemsg(const char* fmt, ...) ONDRAL_PRINTF(1, 2);
// imsg - information message: logged only with debug on (or held before the ini).
void imsg(const char* fmt, ...) ONDRAL_PRINTF(1, 2);
// dmsg - detail message: does nothing.
inline void dmsg(const char*, ...) {}

// emsg_do - writes one message at a level (0 error, 1 information, 2
// detail). Returns the bytes written to the log, or 0.
int emsg_do(int level, const char* text);

// log_line_prefix - "Mon dd hh:mm:ss pid: " for the current time.
[[nodiscard]] std::string log_line_prefix();

// log_stats - one line in the day's statistics file, when stats_path is set.
void log_stats(std::string_view user, std::string_view addr, int nmsgs, long diskuse,
               std::string_view text);

// mmmdd - the date as month and two-digit day, e.g. "Jan05".
[[nodiscard]] std::string mmmdd();

// page_set_log_file - names the log file from the base name and the ini
// key log_file (a name holding "." is the file, another value a directory).
void page_set_log_file();

// page_flush - flushes everything the page writer and log hold (before exit).
void page_flush();

}  // namespace ondral

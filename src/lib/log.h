// log.h - the program's log: error and information lines
//
// Every report of the program goes through emsg (errors) or imsg
// (information). A line is "Mon dd hh:mm:ss pid: text" in the log file.
// Until the ini file has named the log file (log_ready), lines are held
// back and written in front of the first line after it. An error line is
// also handed to the page hook, which the page writer installs, so that
// the person at the browser sees it too.
//
// State:    LogState (log file, held lines, debug switch, pid), owned here;
//           reset by log_reset(). The page hook survives log_reset.
// Limits:   kMsgMax = 4999 bytes per message; kHeldMax = 9000 bytes of
//           held-back lines (later ones are dropped).
// Failures: an unopenable log loses the line (the system error goes to
//           standard error); nothing throws.
#pragma once

#include <string>

#include "lib/strutil.h"

namespace ondral {

inline constexpr std::size_t kMsgMax = 4999;
inline constexpr std::size_t kHeldMax = 9000;

struct LogState {
  bool pre_ini = true;                  // log file name not final yet
  std::string held;                     // lines held while pre_ini
  std::string log_file = "ondral.log";  // where lines go
  bool dodebug = false;                 // information lines are written
};

[[nodiscard]] LogState& log_state();
void log_reset();

// log_set_page_hook - called with the text of every error line (before it
// is logged); null for none.
using LogPageHook = void (*)(const char* text);
void log_set_page_hook(LogPageHook hook);

// log_ready - the log file is named: held lines go out with the next line.
void log_ready();

// emsg / filemsg - error-level message: logged always and shown on the page.
void emsg(const char* fmt, ...) ONDRAL_PRINTF(1, 2);
void filemsg(const char* fmt, ...) ONDRAL_PRINTF(1, 2);
// lmsg - error-level message for the log alone: written always, never shown
// on the page (for lines that name other users, hosts or paths).
void lmsg(const char* fmt, ...) ONDRAL_PRINTF(1, 2);
// imsg - information message: logged only with debug on (or held before the ini).
void imsg(const char* fmt, ...) ONDRAL_PRINTF(1, 2);
// dmsg - detail message: does nothing.
inline void dmsg(const char*, ...) {}

// emsg_do - writes one message at a level (0 error, 1 information, 2
// detail). Returns the bytes written to the log, or 0.
int emsg_do(int level, const char* text);

// log_line_prefix - "Mon dd hh:mm:ss pid: " for the current time.
[[nodiscard]] std::string log_line_prefix();

// mmmdd - the date as month and two-digit day, e.g. "Jan05".
[[nodiscard]] std::string mmmdd();

}  // namespace ondral

// sp.h - child processes: start a program, read its output line by line
//
// Two features run other programs: the template directive "%%do(" and the
// footer program of outgoing mail. Both start one child, read its standard
// output a line at a time (waiting for the first line, taking later lines
// only when they are already there), copy the lines and close the child.
//
// A program is always started from an argument vector, never through a
// shell. A command line is split into words by sp_split_words:
//
//   - blanks (space, tab, CR, LF) separate words;
//   - a double quote starts a stretch in which blanks belong to the word;
//     the next double quote ends it; the quotes themselves are dropped;
//   - quoted and unquoted text next to each other form one word
//     (a"b c"d is the single word "ab cd"); "" alone is an empty word;
//   - there is no escape character: a word cannot hold a double quote;
//   - a quote left open runs to the end of the text.
//
// The first word names the program (looked up in PATH when it holds no
// '/'); the others are its arguments, passed as they are. The child gets:
// standard input a pipe (sp_write), standard output a pipe (sp_read,
// sp_gets), standard error /dev/null, no other open descriptor, default
// signal handling, a process group of its own, the current directory and
// only the environment variables named in kSpEnvNames, each with the value
// this process has (empty when unset). Nothing of the request reaches it.
// sp_close ends the child's whole process group with SIGKILL and reaps the
// child, whether it has finished or not.
//
// State:    the three message sinks and the global last message (gmsg),
//           owned here; each handle owns its pipes, child and messages.
// Limits:   kSpMsgSize = 512 bytes per message (kept 6 bytes short);
//           kSpLineSize = 1024 bytes of unreturned output per handle (a
//           longer line is thrown away in pieces of that size);
//           kSpPrintfMax = 1024 bytes per sp_printf; kSpFlushMax bytes
//           discarded by one sp_flush.
// Failures: nothing throws; operations return -1 (error), -2 (time-out),
//           0 or a null handle and leave the reason in sp_msg().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "lib/strutil.h"

namespace ondral {

inline constexpr int kSpCheck = 12345;
inline constexpr std::size_t kSpMsgSize = 512;
inline constexpr std::size_t kSpLineSize = 1024;
inline constexpr std::size_t kSpPrintfMax = 1024;
inline constexpr std::size_t kSpFlushMax = 65536;
inline constexpr const char* kSpVersion = "2.1c";

// The environment given to every child (name=value, in this order).
inline constexpr const char* kSpEnvNames[] = {"PATH", "HOME", "HOSTNAME", "LANG",   "TMPDIR",
                                              "TEMP", "TMP",  "USER",     "LOGNAME"};

// A message sink receives one complete message (ending in a newline).
using SpSink = void (*)(const char* text);

// Sp - one started program. Valid while check == kSpCheck.
struct Sp {
  int check = 0;
  UniqueFd out;                  // read end of the child's standard output
  UniqueFd in;                   // write end of the child's standard input
  pid_t pid = -1;                // the child (also its process group)
  std::string msg;               // last message about this handle
  std::string line;              // output read but not yet returned
  std::vector<std::string> env;  // the child's environment
};

// SpCloser - ends and reaps the child of a handle that was not closed.
struct SpCloser {
  void operator()(Sp* sp) const;
};
using SpHandle = std::unique_ptr<Sp, SpCloser>;

// sp_init - installs the error, information and debug sinks (any may be
// null) and reports "lib_spawn initialized Version 2.1c" through the
// information sink. Returns 1.
int sp_init(SpSink err, SpSink info, SpSink debug);

// sp_split_words - the words of a command line (quoting rule above).
[[nodiscard]] std::vector<std::string> sp_split_words(std::string_view cmdline);

// sp_do - splits the command line and starts it (sp_do_argv).
[[nodiscard]] SpHandle sp_do(std::string_view cmdline);

// sp_do_argv - starts argv[0] with the arguments argv[1..]. A null handle
// when it cannot be started ("CreateProcess Failed %s err %d" and, for a
// missing directory, a missing file or a permission error, "Path Not
// Found", "File Not Found" or "Access Denied" in the global message).
[[nodiscard]] SpHandle sp_do_argv(const std::vector<std::string>& argv);

// sp_gets - the next line of output, with its newline, in line_r, cut to
// size - 1 bytes ("sp_gets: line too long returning %d of %d chars"; the
// rest of that line is dropped). Waits up to timeout_s seconds for a whole
// line (0: only what is already there; negative: as long as it takes).
// Returns the line's length; -2 when no whole line came in time; -1 on an
// error or when the output has ended. When the output ends after a last
// line without a newline, that line is returned first (without newline).
[[nodiscard]] int sp_gets(Sp* sp, std::string& line_r, std::size_t size, int timeout_s);

// sp_read - reads at most n bytes of output (blocking until some arrive)
// and appends them to out_r. Returns the count, 0 at the end of the output,
// -1 on an error ("Read failed %d").
[[nodiscard]] int sp_read(Sp* sp, std::string& out_r, std::size_t n);

// sp_write - writes all of data to the child's input. Returns the bytes
// written, or -1 ("Write failed %d"; a child that has gone away gives
// EPIPE, never a signal).
int sp_write(Sp* sp, std::string_view data);

// sp_printf - formats (at most kSpPrintfMax - 1 bytes, else "Fatal error
// print overuns buffer %d>%d" and -1) and writes with sp_write.
int sp_printf(Sp* sp, const char* fmt, ...) ONDRAL_PRINTF(2, 3);

// sp_flush - discards every line already available (at most kSpFlushMax
// bytes) and the unreturned output. Returns the bytes discarded, -1 for an
// invalid handle.
int sp_flush(Sp* sp);

// sp_close - ends the child, reaps it, closes the pipes and clears the
// handle. 1 when all of it went cleanly, else 0.
int sp_close(SpHandle& sp);

// sp_msg - the last message about the handle, or the global one (null or
// invalid handle).
[[nodiscard]] std::string sp_msg(const Sp* sp);

// sp_emsg / sp_imsg / sp_dmsg - format a message into the handle's (or the
// global) message, cut to kSpMsgSize - 6 bytes (a cut message ends with
// "...\n"; one that fits gets a final newline), and pass it to the error,
// information or debug sink. Return the message length.
int sp_emsg(Sp* sp, const char* fmt, ...) ONDRAL_PRINTF(2, 3);
int sp_imsg(Sp* sp, const char* fmt, ...) ONDRAL_PRINTF(2, 3);
int sp_dmsg(Sp* sp, const char* fmt, ...) ONDRAL_PRINTF(2, 3);

}  // namespace ondral

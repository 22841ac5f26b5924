// log.cpp - the program's log
#include "lib/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "lib/platform.h"

namespace ondral {
namespace {

// Formats each message with vsnprintf, turns its inner line breaks into blanks, puts the time and
// pid in front and appends it to the log file, which is opened and closed for every line. The
// LogState and the page hook live in separate function-local slots, so log_reset leaves the hook
// in place. Until log_ready clears pre_ini, lines gather in held, up to kHeldMax bytes, and go out
// ahead of the next line after it. Information lines (level not 0) are dropped unless pre_ini or
// dodebug is set.
LogState& st() {
  static LogState s;
  return s;
}

LogPageHook& page_hook() {
  static LogPageHook h = nullptr;
  return h;
}

// A log line is one line: breaks inside the text (other than its own line
// ends at the end) are shown as blanks.
std::string log_text(std::string_view text) {
  // Trailing CR and LF are left as they are, so "a\nb\n" becomes "a b\n".
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string out(text);
  for (std::size_t i = 0; i < end; ++i)
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  return out;
}

void msg_level(int level, const char* fmt, va_list ap) {
  // With kMsgMax + 1 bytes, vsnprintf keeps at most kMsgMax bytes of text plus its terminator, so
  // a longer message is cut.
  char buf[kMsgMax + 1];
  (void)std::vsnprintf(buf, sizeof buf, fmt, ap);
  emsg_do(level, buf);
}

}  // namespace

LogState& log_state() { return st(); }

void log_reset() { st() = LogState{}; }

void log_set_page_hook(LogPageHook hook) { page_hook() = hook; }

void log_ready() { st().pre_ini = false; }

std::string log_line_prefix() {
  std::tm tm = local_tm(now());
  char at[64];
  asctime_r(&tm, at);
  // asctime_r gives "Www Mmm dd hh:mm:ss yyyy\n"; skipping 4 bytes and taking 15 keeps "Mmm dd
  // hh:mm:ss".
  return std::string(at + 4, 15) + " " + std::to_string(os_pid()) + ": ";
}

int emsg_do(int level, const char* text) {
  LogState& s = st();
  if (text == nullptr) text = "emsg_do was passed a NULL\n";
  if (level != 0 && !s.pre_ini && !s.dodebug) return 0;
  // The hook gets the raw text, before its line breaks become blanks, and it is called even if the
  // log file cannot be opened.
  if (level == 0 && page_hook()) page_hook()(text);
  std::string body = log_text(text);
  bool ends_line = !body.empty() && (body.back() == '\n' || body.back() == '\r');
  std::string line = log_line_prefix() + body + (ends_line ? "" : "\n");
  if (s.pre_ini) {
    if (s.held.size() < kHeldMax) s.held += cut(line, kHeldMax - s.held.size());
    return 0;
  }
  int fd = ::open(s.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(s.log_file.c_str());
    return 0;
  }
  // Taking held first means the held lines are written only once; the clear leaves held empty
  // after the move.
  std::string all = std::move(s.held);
  s.held.clear();
  all += line;
  ssize_t n = ::write(fd, all.data(), all.size());
  ::close(fd);
  // The count covers only this line, not the held lines written with it. A short write still
  // counts as the full length.
  return n < 0 ? 0 : static_cast<int>(line.size());
}

void emsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  msg_level(0, fmt, ap);
  va_end(ap);
}

void filemsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  msg_level(0, fmt, ap);
  va_end(ap);
}

void lmsg(const char* fmt, ...) {
  const LogPageHook hook = page_hook();
  // Clearing the hook for the length of the call keeps this line off the page; it is put back
  // afterwards.
  page_hook() = nullptr;
  va_list ap;
  va_start(ap, fmt);
  msg_level(0, fmt, ap);
  va_end(ap);
  page_hook() = hook;
}

void imsg(const char* fmt, ...) {
  // Skip the formatting when the line would not be written anyway.
  if (!st().pre_ini && !st().dodebug) return;
  va_list ap;
  va_start(ap, fmt);
  msg_level(1, fmt, ap);
  va_end(ap);
}

std::string mmmdd() {
  std::tm tm = local_tm(now());
  char at[64];
  asctime_r(&tm, at);
  std::string s(at + 4, 3);
  // asctime_r pads the day with a space, so " 5" becomes "05".
  s += at[8] == ' ' ? '0' : at[8];
  s += at[9];
  return s;
}

}  // namespace ondral

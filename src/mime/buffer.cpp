// buffer.cpp - the message buffer and its line readers
#include "mime/buffer.h"

#include <algorithm>
#include <cstring>

#include "lib/log.h"
#include "lib/strutil.h"

namespace ondral {

namespace {

MimeState g_mime;

}  // namespace

// mime_line - one line of a buffer under a reader's rules
std::optional<std::string_view> mime_line(std::string_view buf, LineCursor& cur, LineEnd mode, std::size_t limit) {
  if (cur.end) return std::nullopt;
  const std::size_t n = buf.size();
  const std::size_t at = std::min(cur.at, n);
  const char* base = buf.data();
  std::size_t i = n;
  if (mode == LineEnd::kCrOnly) {
    // An empty view may have no storage at all: memchr must not see it.
    const void* p = at < n ? std::memchr(base + at, '\r', n - at) : nullptr;
    if (p != nullptr) i = static_cast<std::size_t>(static_cast<const char*>(p) - base);
  } else if (at < n) {
    // The first line feed, then a carriage return before it (memchr reads
    // many bytes at a time; a loop over both bytes was a tenth of a large
    // message's page).
    const void* lf = std::memchr(base + at, '\n', n - at);
    if (lf != nullptr) i = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    if (i > at) {
      const void* cr = std::memchr(base + at, '\r', i - at);
      if (cr != nullptr) i = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
    }
  }
  std::string_view line = buf.substr(at, i - at);
  if (i >= n) {
    cur.end = true;
    cur.at = n;
  } else if (buf[i] == '\n') {
    cur.at = i + 1;
  } else if (mode == LineEnd::kCrOrLf) {
    cur.at = std::min(i + 2, n);  // the byte after a CR is skipped whatever it is
  } else {
    cur.at = (i + 1 < n && buf[i + 1] == '\n') ? i + 2 : i + 1;
  }
  return cut(line, limit);
}

MimeState& mime_state() { return g_mime; }

// msg_add - append text to the message buffer
void msg_add(std::string_view text) {
  MimeState& s = g_mime;
  s.have_buf = true;
  if (s.msg_p.size() + text.size() > kMsgBufMax) {
    if (!s.dropped) emsg("Message too large, the rest is not shown (%zu bytes)\n", kMsgBufMax);
    s.dropped = true;
    return;
  }
  s.msg_p.append(text);
}

std::string_view msg_view() { return g_mime.msg_p; }

// get_line_reset - empty the buffer and restart the display reader
void get_line_reset() {
  g_mime.msg_p.clear();
  g_mime.msg_p.shrink_to_fit();
  g_mime.have_buf = false;
  g_mime.dropped = false;
  g_mime.disp = LineCursor{};
}

void get_line_rewind() { g_mime.disp.at = 0; }

// get_line - next line for display
std::optional<std::string_view> get_line() {
  if (!g_mime.have_buf) return std::nullopt;
  return mime_line(g_mime.msg_p, g_mime.disp, LineEnd::kCrOrLf, kLineMax);
}

void part_rewind() { g_mime.part = LineCursor{}; }

// part_line - next line for the part walks
std::optional<std::string_view> part_line() {
  // At 0 the reader restarts; an empty buffer stays at its end, or it would
  // return empty lines forever.
  if (g_mime.part.at == 0 && !g_mime.msg_p.empty()) g_mime.part.end = false;
  if (!g_mime.have_buf) return std::nullopt;
  return mime_line(g_mime.msg_p, g_mime.part, LineEnd::kCrOnly, kPartLineMax);
}

}  // namespace ondral

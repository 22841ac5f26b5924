// buffer.h - the message buffer and its two line readers
//
// A cached message is loaded into one buffer (msg_add) with CR LF line ends
// and walked line by line; there is no parse tree. Two independent readers
// walk it: the display reader (get_line, position disp) and the part reader
// (part_line, position part). Both are shells over mime_line, which reads
// one line of any buffer under a reader's rules and is what the walks in
// walk.h and the page code use over their own cursors.
//
// State:    MimeState (the message buffer, both reader positions and end
//           flags), owned here; reset with the rest of the message layer by
//           mime_reset() (walk.h). get_line_reset clears only the buffer and
//           the display reader.
// Reads:    nothing outside its parameters and its state.
// Limits:   kMsgBufMax bytes of message (the rest is dropped and logged);
//           display lines kLineMax, part-reader lines kPartLineMax (the rest
//           of a longer line is skipped, not returned later).
// Failures: nothing throws and no input makes a reader read outside its
//           buffer; message data may hold NUL bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/large.h"

namespace ondral {

inline constexpr std::size_t kMsgBufMax = std::size_t{128} << 20;
inline constexpr std::size_t kLineMax = 2047;
inline constexpr std::size_t kPartLineMax = 511;

// How a reader ends a line.
enum class LineEnd {
  kCrOrLf,  // CR (the byte after it is skipped whatever it is) or a lone LF
  kCrOnly,  // CR only; an LF right after the CR is skipped
};

// A reader's position in a buffer and its end flag.
struct LineCursor {
  std::size_t at = 0;
  bool end = false;
};

// mime_line - the next line of buf at cur, without its terminator, cut to
// limit bytes (the rest of that line is skipped, not returned later). A last
// line without a terminator is returned and sets cur.end, so at the very end
// of the buffer one empty line comes before none. Returns none once
// cur.end is set. The view points into buf.
[[nodiscard]] std::optional<std::string_view> mime_line(std::string_view buf, LineCursor& cur, LineEnd mode,
                                                        std::size_t limit);

// The message buffer and the positions of its two readers.
struct MimeState {
  LargeText msg_p;        // the message, each line ending in CR LF
  bool have_buf = false;  // a buffer exists (msg_add since the reset)
  bool dropped = false;   // text was dropped at kMsgBufMax
  LineCursor disp;        // display reader: msg_at and atend
  LineCursor part;        // part reader: part_at and its end flag
};

[[nodiscard]] MimeState& mime_state();

// msg_add - appends text to the message buffer. Text that would take the
// buffer past kMsgBufMax is dropped (logged once as an error).
void msg_add(std::string_view text);

// msg_view - the whole buffer.
[[nodiscard]] std::string_view msg_view();

// get_line_reset - empties the buffer (none exists until the next msg_add)
// and puts the display reader at the top with its end flag cleared.
void get_line_reset();

// get_line_rewind - puts the display reader at the top (end flag kept).
void get_line_rewind();

// get_line - the next display line (CR or lone LF ends a line; cut to
// kLineMax), or none at the end or without a buffer. The view stays valid
// until the buffer changes.
[[nodiscard]] std::optional<std::string_view> get_line();

// part_line - the next line of the part reader (CR ends a line; cut to
// kPartLineMax). Set mime_state().part.at to 0 (part_rewind) to start from
// the top; that also clears its end flag.
[[nodiscard]] std::optional<std::string_view> part_line();
void part_rewind();

}  // namespace ondral

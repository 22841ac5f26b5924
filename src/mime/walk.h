// walk.h - MIME part numbering: boundaries, header lines, the part walks
//          and the decoding of one part
//
// Every walk over a message (the body renderer, the part list, the
// content-id search, a download) must agree on part numbers. What makes
// them agree is the shared boundary table and one numbering rule:
//
//   0 (asked for as 99)  the body before the first delimiter line
//   1, 2, ...            part n starts at the n-th delimiter line, counting
//                        the delimiters of every registered boundary in the
//                        order they appear, whatever the nesting; closing
//                        delimiters ("--" after the boundary) do not count
//   100, 101, ...        uuencoded files in the text, in order
//
// The work is done by pure functions over explicit buffers (a string_view
// in, a std::string out, a cursor or table passed by reference); the
// stateful functions the page code calls are thin shells over them, the
// message buffer (buffer.h) and the state below.
//
// State:    the request-wide BoundaryTable (boundaries accumulate over all
//           walks of the request), the last header of head_get, the part
//           walk's in-header flag and attached-message count, owned here;
//           mime_reset() resets them with the buffer and the decoders.
// Reads:    nothing outside its parameters and its state. Boundary events
//           are logged when the table's log flag is set (the program sets
//           it from the ini key log containing "mime").
// Limits:   kBoundMax boundaries of at most kBoundLenMax characters; header
//           values kHeadMax; MIME part numbers up to kPartMax (later parts
//           are not listed, so they never collide with uuencoded numbers);
//           cleaned attachment names kCleanNameMax.
// Failures: nothing throws and no input makes a walk read outside its
//           buffer; message data may hold NUL bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/buffer.h"

namespace ondral {

inline constexpr std::size_t kBoundMax = 200;
inline constexpr std::size_t kBoundLenMax = 502;
inline constexpr std::size_t kHeadMax = 511;
inline constexpr int kPartMax = 99;
inline constexpr int kUuFirst = 100;
inline constexpr std::size_t kCleanNameMax = 200;

// mime_reset - the state a request starts with for the whole message layer:
// no buffer, both readers at the top, no boundaries (log flag off), no last
// header, the decoders' state cleared.
void mime_reset();

// ---------------------------------------------------------------------------
// Boundaries

struct BoundaryTable {
  std::vector<std::string> bound;  // "--" + boundary, in registration order
  bool endbound = false;           // the last matching test saw a closing delimiter
  bool log = false;                // log boundaries added and matched
};

// boundary_add - registers the boundary a header line names: the first of
// "boundary=", "Boundary=", "BOUNDARY=" found; a double quote right after
// it gives the text up to the next quote (or the line end), otherwise the
// text after the marker cut at ';' and then at a blank. Cut to
// kBoundLenMax. An empty boundary, one already registered, or one past
// kBoundMax entries is not added. Logs "Boundary added (%s)\n" when t.log.
void boundary_add(BoundaryTable& t, std::string_view line);
void boundary_add(std::string_view line);

// boundary_check - 1 when the line starts with a registered delimiter, else
// 0. Of several that match, the longest decides: endbound is set when the
// two bytes after it are "--" (a closing delimiter). Logs the match when
// t.log.
[[nodiscard]] int boundary_check(BoundaryTable& t, std::string_view line);
[[nodiscard]] int boundary_check(std::string_view line);

// boundary_clear - forgets every boundary (the log flag is kept).
void boundary_clear();

// endbound - the closing flag of the last boundary_check.
[[nodiscard]] bool endbound();

// get_boundary - the i-th registered delimiter, "" when there is none.
[[nodiscard]] std::string get_boundary(int i);

// The request-wide table (boundaries accumulate over all walks).
[[nodiscard]] BoundaryTable& boundary_table();

// ---------------------------------------------------------------------------
// Headers

// head_match - when line is the header key (a lower-case name with its
// colon, compared without case), the value: the text one byte after the
// colon, cut to kHeadMax. None otherwise.
[[nodiscard]] std::optional<std::string> head_match(std::string_view key, std::string_view line);

// head_append - appends a continuation line (leading white space included)
// to value, which is kept within kHeadMax bytes.
void head_append(std::string& value, std::string_view line);

// head_get - 1 when line is the header key: out_r gets the value and
// becomes the last header (it must live until no_last or the next head_get).
[[nodiscard]] int head_get(std::string_view key, std::string& out_r, std::string_view line);

// no_last - forgets the last header.
void no_last();

// head_cat - 1 when a last header exists and the continuation was appended
// to it; 0 (dropped) otherwise.
int head_cat(std::string_view line);

// head_getv - 1 and a copy of the value when the header matches and its
// value is not empty; 0 (value_r untouched) otherwise.
[[nodiscard]] int head_getv(std::string_view key, std::optional<std::string>& value_r, std::string_view line);

// head_catv - 1 and value_r + text when the combined length is below 512;
// 0 (unchanged) otherwise. An absent value_r counts as empty.
int head_catv(std::optional<std::string>& value_r, std::string_view text);

// ---------------------------------------------------------------------------
// Message parts

// nopath - the text after the last '/', '\' or ':' (all of it if none).
[[nodiscard]] std::string_view nopath(std::string_view name);

// strip_brackets - what lies between a leading '<' and the first '>' (or
// the end); the text itself when it does not start with '<'.
[[nodiscard]] std::string_view strip_brackets(std::string_view s);

// part_clean_name - a name from a message made safe as one file-name
// component: nopath, then only letters, digits, '_', '-' and '.' kept, cut
// to kCleanNameMax; an empty result or one made only of dots becomes "attach".
// The result never holds '/', '\', NUL or control bytes and is never "."
// or "..".
[[nodiscard]] std::string part_clean_name(std::string_view name);

// PartSize - the size a part's body has once decoded, estimated from its
// lines as they pass: base64 lines count three bytes for every four
// characters of the alphabet, other lines their length and a line end
// (but the last, which belongs to the delimiter that follows).
struct PartSize {
  bool b64 = false;  // the part's header said base64
  long chars = 0;    // base64 characters seen
  long bytes = 0;    // other bytes seen
  void line(std::string_view l);
  [[nodiscard]] long size() const {
    return (bytes > 0 ? bytes - 1 : 0) + chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
  }
};

// One walk of part_next over a buffer.
struct PartWalk {
  std::string_view msg;
  LineCursor cur;       // the part reader position
  bool inhead = false;  // inside a part header
  int msgn = 0;         // attached messages met
  // sizes[n] - part n's decoded size, set once the walk has passed the
  // part's end (-1 until then).
  std::vector<long> sizes;
  PartSize cur_size;  // the part being walked
};

// part_next - the number of the next named part after part n (n = 0 starts
// a walk; the cursor must then be at the top), or -1 at the end of the
// message or past kPartMax. name_r receives the part's name: the value of
// "name=" (or "filename=") in its header, quoted or up to a blank, ';' or
// ',', without any path, cut to kHeadMax; an attached message without a
// name is named "message %d". A part without a name is counted, not returned.
// The second form walks the message buffer with the part reader.
[[nodiscard]] int part_next(PartWalk& w, BoundaryTable& t, std::string& name_r, int n);
[[nodiscard]] int part_next(std::string& name_r, int n);

// part_find_in - the number of the part of msg whose "content-id:" header
// carries cid (angle brackets ignored on both sides), or -1.
[[nodiscard]] int part_find_in(std::string_view msg, BoundaryTable& t, std::string_view cid);
// part_find - the same over the message buffer (restarts the part reader
// and leaves it at the end).
[[nodiscard]] int part_find(std::string_view cid);

// uu_begin - the line starts a uuencoded file ("begin" at its start).
[[nodiscard]] bool uu_begin(std::string_view line);
// uu_end - the line ends a uuencoded file ("end" at its start, or just "`").
[[nodiscard]] bool uu_end(std::string_view line);

// One decoded part, as a download sends it.
struct PartData {
  std::string type;           // the last content type seen ("text/unknown": the
                              // message has none; "text/plain": an empty one)
  std::string bytes;          // the decoded bytes (text lines end in LF)
  bool found = false;         // the part exists
  bool own_type = false;      // the part's own header named a content type
  int corrupt = 0;            // base64 lines that failed (contributed nothing)
  std::string first_corrupt;  // the first such line (200 bytes), for the log
};

// part_decode - part n of msg (99 means 0; 100 and up a uuencoded file)
// decoded as a download: the header decides base64 or quoted-printable, a
// base64 line that fails is counted in corrupt and contributes nothing.
// Walks the display reader's rules over its own cursor.
[[nodiscard]] PartData part_decode(std::string_view msg, BoundaryTable& t, int n);

}  // namespace ondral

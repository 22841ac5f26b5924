// mime.h - the message buffer, its line readers, MIME part numbering and
//          the header, body and date decoders
//
// A cached message is loaded into one buffer (msg_add) with CR LF line ends
// and walked line by line; there is no parse tree. Two independent readers
// walk it: the display reader (get_line, position msg_at) and the part
// reader (part_line, position part_at). What makes every walk agree on part
// numbers is the shared boundary table and one numbering rule:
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
// documented stateful functions are thin shells over them and the state
// below.
//
// State:    MimeState (the message buffer, both reader positions and end
//           flags, the boundary table with endbound, the last header, the
//           part walk's in-header flag and attached-message count,
//           part_names, the soft-line-break flag of decode_quote), owned
//           here; reset by mime_reset(). Boundaries accumulate for the
//           request; get_line_reset clears only the buffer and display reader.
// Reads:    ini keys log ("mime"), date_format, no_slash_filename; the
//           request field "item"; gwml; the script path.
// Limits:   kMsgBufMax bytes of message (the rest is dropped and logged);
//           display lines kLineMax, part-reader lines kPartLineMax (the rest
//           of a longer line is skipped); kBoundMax boundaries of at most
//           kBoundLenMax characters; header values kHeadMax; decoder results
//           kDecodeMax; MIME part numbers up to kPartMax (later parts are
//           not listed, so they never collide with uuencoded numbers);
//           cleaned attachment names kCleanNameMax.
// Failures: nothing throws and no input makes a reader or decoder read
//           outside its buffer; message data may hold NUL bytes. Decoders
//           report bad input through their result (-1, or the text shown as
//           written).
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/large.h"

namespace ondral {

inline constexpr std::size_t kMsgBufMax = std::size_t{128} << 20;
inline constexpr std::size_t kLineMax = 2047;
inline constexpr std::size_t kPartLineMax = 511;
inline constexpr std::size_t kBoundMax = 200;
inline constexpr std::size_t kBoundLenMax = 502;
inline constexpr std::size_t kHeadMax = 511;
inline constexpr std::size_t kDecodeMax = 1999;   // static results of 2000 bytes
inline constexpr std::size_t kQpInMax = 2000;     // quoted-printable input positions
inline constexpr std::size_t kCharsetMax = 66;    // charset of an encoded word
inline constexpr int kPartMax = 99;
inline constexpr int kUuFirst = 100;
inline constexpr std::size_t kPartListMax = 100000;
inline constexpr std::size_t kPartNamesMax = 502;
inline constexpr std::size_t kCleanNameMax = 200;
inline constexpr std::size_t kTrimMax = 508;
inline constexpr std::size_t kParseDateMax = 199;

// ---------------------------------------------------------------------------
// Pure line reading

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
[[nodiscard]] std::optional<std::string_view> mime_line(std::string_view buf, LineCursor& cur,
                                                        LineEnd mode, std::size_t limit);

// ---------------------------------------------------------------------------
// The message buffer and its readers (stateful shells)

struct MimeState {
  LargeText msg_p;               // the message, each line ending in CR LF
  bool have_buf = false;         // a buffer exists (msg_add since the reset)
  bool dropped = false;          // text was dropped at kMsgBufMax
  LineCursor disp;               // display reader: msg_at and atend
  LineCursor part;               // part reader: part_at and its end flag
  std::vector<std::string> bound;  // registered delimiters, "--" included
  bool endbound = false;         // the last matching test saw a closing delimiter
  std::string* last = nullptr;   // the last header value, for head_cat
  bool part_inhead = false;      // part_next is inside a part header
  int msgn = 0;                  // attached messages met by part_next
  std::string part_names;        // cleaned names from part_list
  bool qp_soft = false;          // the last decode_quote line ended softly
};

[[nodiscard]] MimeState& mime_state();

// mime_reset - the state a request starts with (no buffer, no boundaries).
void mime_reset();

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

// ---------------------------------------------------------------------------
// Boundaries

struct BoundaryTable {
  std::vector<std::string> bound;  // "--" + boundary, in registration order
  bool endbound = false;
};

// boundary_add - registers the boundary a header line names: the first of
// "boundary=", "Boundary=", "BOUNDARY=" found; a double quote right after
// it gives the text up to the next quote (or the line end), otherwise the text after the marker cut at ';' and then at a blank. Cut to
// kBoundLenMax. An empty boundary, one already registered, or one past
// kBoundMax entries is not added. Logs "Boundary added (%s)\n" with log=mime.
void boundary_add(BoundaryTable& t, std::string_view line);
void boundary_add(std::string_view line);

// boundary_check - 1 when the line starts with a registered delimiter, else
// 0. Of several that match, the longest decides: endbound is set when the
// two bytes after it are "--" (a closing delimiter).
[[nodiscard]] int boundary_check(BoundaryTable& t, std::string_view line);
[[nodiscard]] int boundary_check(std::string_view line);

// boundary_clear - forgets every boundary.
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
[[nodiscard]] int head_getv(std::string_view key, std::optional<std::string>& value_r,
                            std::string_view line);

// head_catv - 1 and value_r + text when the combined length is below 512;
// 0 (unchanged) otherwise. An absent value_r counts as empty.
int head_catv(std::optional<std::string>& value_r, std::string_view text);

// ---------------------------------------------------------------------------
// Parts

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

// One walk of part_next over a buffer.
struct PartWalk {
  std::string_view msg;
  LineCursor cur;         // the part reader position
  bool inhead = false;    // inside a part header
  int msgn = 0;           // attached messages met
};

// part_next - the number of the next named part after part n (n = 0 starts
// a walk; the cursor must then be at the top), or -1 at the end of the
// message or past kPartMax. name_r receives the part's name: the value of
// "name=" (or "filename=") in its header, quoted or up to a blank, ';' or
// ',', without any path, cut to kHeadMax; an attached message without a
// name is named "message %d". Parts without a name are counted, not returned.
[[nodiscard]] int part_next(PartWalk& w, BoundaryTable& t, std::string& name_r, int n);
[[nodiscard]] int part_next(std::string& name_r, int n);

// Where part_list sends its links.
struct PartLinks {
  std::string script;     // the script path
  std::string item;       // the message number
  std::string utoken;     // the session token, not yet URL-encoded
  int fld = 0;            // the current folder
  bool no_slash = false;  // ini no_slash_filename
  bool wml = false;       // a WML page
};

// part_list_build - the attachment links of msg (see part_list); the
// cleaned names, each followed by a blank, go to names_r (kPartNamesMax).
[[nodiscard]] std::string part_list_build(std::string_view msg, BoundaryTable& t,
                                          const PartLinks& links, std::string& names_r);

// part_list - the attachment links of the current message for the item
// page, one "<a href=...>shown name</a> " per named part separated by ", "
// (on WML pages the cleaned names only); fills part_names. The session
// token and folder number come from the caller. Longer than kPartListMax:
// "Too many parts in part_list throwing %d+" is logged and the list cut.
[[nodiscard]] std::string part_list(std::string_view utoken, int fld);

// part_names - the cleaned names of the last part_list.
[[nodiscard]] const std::string& part_names();

// part_find_in - the number of the part of msg whose "content-id:" header
// carries cid (angle brackets ignored on both sides), or -1.
[[nodiscard]] int part_find_in(std::string_view msg, BoundaryTable& t, std::string_view cid);
// part_find - the same over the current message (restarts the part reader).
[[nodiscard]] int part_find(std::string_view cid);

// uu_begin - the line starts a uuencoded file ("begin" at its start).
[[nodiscard]] bool uu_begin(std::string_view line);
// uu_end - the line ends a uuencoded file ("end" at its start, or just "`").
[[nodiscard]] bool uu_end(std::string_view line);

// One decoded part, as a download sends it.
struct PartData {
  std::string type;       // the last content type seen ("text/unknown": the
                          // message has none; "text/plain": an empty one)
  std::string bytes;      // the decoded bytes (text lines end in LF)
  bool found = false;     // the part exists
  bool own_type = false;  // the part's own header named a content type
  int corrupt = 0;        // base64 lines that failed (contributed nothing)
  std::string first_corrupt;  // the first such line (200 bytes), for the log
};

// part_decode - part n of msg (99 means 0; 100 and up a uuencoded file)
// decoded as a download: the header decides base64 or quoted-printable, a
// base64 line that fails is counted in corrupt and contributes nothing.
// Walks the display reader's rules over its own cursor.
[[nodiscard]] PartData part_decode(std::string_view msg, BoundaryTable& t, int n);

// ---------------------------------------------------------------------------
// Decoders

// charset_convert - text converted from one character set to another (names
// as iconv knows them, case ignored); false, text unchanged, when a set is
// unknown or the text is not valid in it.
bool charset_convert(std::string_view from, std::string_view to, std::string& text);

// decode_rfc1522 - copies in to out_r (at most size - 1 bytes) decoding the
// RFC 1522 encoded words "=?charset?X?text?=" (X is B or Q, either case),
// each converted from its character set to the page's (the Content-type's
// g_charset, utf-8 when none is set). A word with an over-long charset (above
// kCharsetMax), an unknown letter (logged "Unknown encoding = %c\n") or no
// "?=" is copied as written. Blanks between words are kept. Returns the
// number of words decoded.
int decode_rfc1522(std::string_view in, std::string& out_r, std::size_t size);

// rfc1522s - decode_rfc1522 into a result of kDecodeMax bytes.
[[nodiscard]] std::string rfc1522s(std::string_view in);

// decode_base64 - decodes one line (no white space or terminators inside)
// in groups of four, appending to out_r; a short last group gives the bytes
// its characters hold. Returns the bytes appended, or -1 (nothing appended)
// when a byte is outside the base64 alphabet.
int decode_base64(std::string_view line, std::string& out_r);

// decode_base64s - the decoded line, cut to kDecodeMax; "" when it fails.
[[nodiscard]] std::string decode_base64s(std::string_view line);

// sencode_base64 - the base64 form of text, padded with '=' to whole groups
// of four, without line breaks.
[[nodiscard]] std::string sencode_base64(std::string_view text);

// qp_decode - quoted-printable decoding of one line (at most kQpInMax input
// positions), appending to out_r. Returns true when the line ended in a soft
// line break ('=' at its end, or '=' followed by a line end that ends the
// text). "=XY" with XY not hexadecimal is copied as written; a byte of 0x80
// and above is copied with the byte after it, neither interpreted.
bool qp_decode(std::string_view line, std::string& out_r);

// decode_quote - qp_decode into a result of kDecodeMax bytes;
// decode_quote_eol - "" after a soft line break, else "\n".
[[nodiscard]] std::string decode_quote(std::string_view line);
[[nodiscard]] const char* decode_quote_eol();

// decode_uu - uudecodes one line, appending to out_r; returns the bytes
// appended (the count the first byte gives, 0 for an empty line).
int decode_uu(std::string_view line, std::string& out_r);

// ---------------------------------------------------------------------------
// Display and dates

// h_trim - the text trimmed for a list column: about limit characters,
// never splitting a double-byte character, an HTML entity, a shift-out run
// or an ISO-2022 two-byte run (the run is closed again); "..." when the
// text is longer than limit. At most kTrimMax counted characters.
[[nodiscard]] std::string h_trim(std::string_view s, std::size_t limit);

// h_date_trim - "12 Mar 2002" from a date header value.
[[nodiscard]] std::string h_date_trim(std::string_view date);

// xmonth_find - 1-12 for a month name (first three letters, no case), else
// 0 (logged "Could not find month (%s %s)\n").
[[nodiscard]] int xmonth_find(std::string_view s);

// The date values h_date_day derives.
struct DateDay {
  std::string result;     // "%d/%d/%d" in the chosen order, or the input
  bool set = false;       // day, month and year were found
  long d = 0, mn = 0, y = 0;
  std::string m;          // lower-case month name, "" when unknown
};

// h_date_parts - the numeric date of a header value in the order fmt
// gives ("dmy", "ymd", anything else month/day/year).
[[nodiscard]] DateDay h_date_parts(std::string_view date, std::string_view fmt);

// h_date_day - h_date_parts with the ini date_format; sets the page
// variables h_date_d, h_date_m, h_date_mn and h_date_y (HTML-escaped).
[[nodiscard]] std::string h_date_day(std::string_view date);

// h_date_time - "2:07:33 pm"; h_date_t24 - "14:07:33"; "" without ':'.
[[nodiscard]] std::string h_date_time(std::string_view date);
[[nodiscard]] std::string h_date_t24(std::string_view date);

// month_find - 0-11 for "jan".."dec" (first three letters, no case), or -1.
[[nodiscard]] int month_find(std::string_view word);

// tzone_find - the seconds to add to a local time in the named zone to get
// Greenwich time (the table, then the single military letters); 0 unknown.
[[nodiscard]] long tzone_find(std::string_view name);

// get_hour - hours, minutes and seconds of a time word; false unreadable.
[[nodiscard]] bool get_hour(std::string_view word, int& h_r, int& m_r, int& s_r);

// get_zone - the correction (seconds to add to reach Greenwich time) of a
// zone word: "+hhmm" negative, "-hhmm" positive, a name from the table.
[[nodiscard]] long get_zone(std::string_view word);

// parsedate - a time value that orders dates, or 0 when the date cannot be
// read.
[[nodiscard]] std::time_t parsedate(std::string_view date);

}  // namespace ondral

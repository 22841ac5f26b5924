// decode.h - the header and body decoders of message text
//
// Encoded words of header values (decode_rfc1522), base64, quoted-printable
// and uuencoded body lines, character set conversion, and the list-column
// trim of decoded text. Each takes its input and settings as parameters: the
// character set the encoded words are converted to is the caller's (the
// page's), given with every call.
//
// State:    the soft-line-break flag of the last decode_quote, owned here;
//           reset by decode_reset() (called by mime_reset()). charset_convert
//           keeps the converter of the last pair of sets it was asked for.
// Reads:    nothing outside its parameters.
// Limits:   decoder results kDecodeMax; quoted-printable input kQpInMax
//           positions; the charset of an encoded word kCharsetMax; h_trim
//           counts at most kTrimMax characters.
// Failures: nothing throws and no input makes a decoder read outside its
//           input; input may hold NUL bytes. Decoders report bad input
//           through their result (-1, or the text left unchanged) and go on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kDecodeMax = 1999;  // static results of 2000 bytes
inline constexpr std::size_t kQpInMax = 2000;    // quoted-printable input positions
inline constexpr std::size_t kCharsetMax = 66;   // charset of an encoded word
inline constexpr std::size_t kTrimMax = 508;
// A reading in the declared set is kept when at most one byte sequence in
// this many 8-bit bytes could not be read.
inline constexpr std::size_t kCharsetErrorShare = 8;

// decode_reset - forgets the soft-line-break flag of decode_quote.
void decode_reset();

// charset_convert - text converted from one character set to another (names
// as iconv knows them, case ignored); false, text unchanged, when a set is
// unknown or the text is not valid in it.
bool charset_convert(std::string_view from, std::string_view to, std::string& text);

// charset_to_utf8 - text of a message (a whole part, or a header value)
// in the character set its label names, as valid UTF-8 for the page,
// whatever the bytes. Labels are read as mail writers use them:
//   - a byte order mark (UTF-8, UTF-16LE, UTF-16BE) wins over the label
//     and is dropped;
//   - the declared set, through iconv (Shift_JIS, EUC-KR, GB2312 and Big5
//     labels are read as the larger sets their writers really use); when
//     the text is not valid in it:
//   - text that shifts the ISO-2022 way is read by an ISO-2022 set (the
//     declared one when it reads the shifts, else ISO-2022-JP-2), damage
//     and all: its shifts never reach the page;
//   - then UTF-8, when the text is valid UTF-8 (also for a missing, ASCII
//     or ISO-8859-1 label);
//   - then the declared set after all, when the bytes it could not read
//     are few beside the text's 8-bit bytes (at most one in
//     kCharsetErrorShare): a damaged text rather than a wrong label; each
//     such sequence becomes U+FFFD;
//   - else windows-1252 (ISO-8859-1 labels are read so too), whose five
//     undefined bytes become U+FFFD.
// Every call starts in the set's initial shift state. Pure but for the
// converter kept for the last set.
[[nodiscard]] std::string charset_to_utf8(std::string_view from, std::string_view text);

// utf8_to_charset - UTF-8 text (of an HTML or XML page) written in the set
// `to` (a name iconv knows): a character the set cannot hold goes out as a
// character reference "&#N;", a byte that is not UTF-8 as "&#65533;". The
// result ends in the set's initial shift state. The text unchanged when
// iconv does not know the set.
[[nodiscard]] std::string utf8_to_charset(std::string_view to, std::string_view text);

// charset_is_utf8 - the text is valid UTF-8 (ASCII text is): no overlong
// form, no surrogate, nothing above U+10FFFF, no sequence cut short.
[[nodiscard]] bool charset_is_utf8(std::string_view text);

// charset_page_ok - a set a page can be written in: iconv knows it, and
// ASCII text (markup) stays as it is in it (not UTF-16, UTF-7 ...).
[[nodiscard]] bool charset_page_ok(std::string_view name);

// decode_rfc1522 - copies in to out_r (at most size - 1 bytes) decoding the
// RFC 1522 encoded words "=?charset?X?text?=" (X is B or Q, either case),
// each converted from its character set to the set to (page code passes
// the page's Content-type charset). Into UTF-8 (to empty or UTF-8) every
// word is read as charset_to_utf8 reads it, text outside the words that
// is not valid UTF-8 is read as text without a label, and the result is
// never cut inside a character: it is always valid UTF-8. Into another set
// a word that cannot be converted keeps its bytes. A word with an
// over-long charset (above kCharsetMax), an unknown letter (logged "Unknown
// encoding = %c\n") or no "?=" is copied unchanged. Blanks between words
// are kept. Returns the number of words decoded.
int decode_rfc1522(std::string_view in, std::string& out_r, std::size_t size, std::string_view to);

// rfc1522s - decode_rfc1522 into a result of kDecodeMax bytes.
[[nodiscard]] std::string rfc1522s(std::string_view in, std::string_view to);

// decode_base64 - decodes one line (no white space or terminators inside)
// in groups of four, appending to out_r; a short last group gives the bytes
// its characters hold. Returns the bytes appended, or -1 (nothing appended)
// when a byte is outside the base64 alphabet.
int decode_base64(std::string_view line, std::string& out_r);

// decode_base64s - the decoded line (read up to a display line, kLineMax),
// cut to kDecodeMax; "" when it fails.
[[nodiscard]] std::string decode_base64s(std::string_view line);

// sencode_base64 - the base64 form of text, padded with '=' to whole groups
// of four, without line breaks.
[[nodiscard]] std::string sencode_base64(std::string_view text);

// qp_decode - quoted-printable decoding of one line (at most kQpInMax input
// positions), appending to out_r. Returns true when the line ended in a soft
// line break ('=' at its end, or '=' followed by a line end that ends the
// text). "=XY" with XY not hexadecimal is copied unchanged; a byte of 0x80
// and above is copied with the byte after it, neither interpreted.
bool qp_decode(std::string_view line, std::string& out_r);

// decode_quote - qp_decode into a result of kDecodeMax bytes;
// decode_quote_eol - "" after a soft line break, else "\n".
[[nodiscard]] std::string decode_quote(std::string_view line);
[[nodiscard]] const char* decode_quote_eol();

// decode_uu - uudecodes one line, appending to out_r; returns the bytes
// appended (the count the first byte gives, 0 for an empty line).
int decode_uu(std::string_view line, std::string& out_r);

// h_trim - the text trimmed for a list column: about limit characters,
// never splitting a double-byte character, an HTML entity, a shift-out run
// or an ISO-2022 two-byte run (the run is closed again); "..." when the
// text is longer than limit. At most kTrimMax counted characters.
[[nodiscard]] std::string h_trim(std::string_view s, std::size_t limit);

}  // namespace ondral

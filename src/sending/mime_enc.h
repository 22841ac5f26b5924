// mime_enc.h - the encoders of outgoing mail: header words, quoted-printable,
//              charset labels, body wrapping
//
// Everything a message being sent needs to turn typed text into lines a
// mail server takes and a reader decodes to the same text: header values
// made safe (header_text) and their non-ASCII words encoded as RFC 2047
// words (encode_rfc1522), body lines quoted-printable with soft line breaks
// (qprint), the true charset label of a text (text_charset), and the
// wrapping of long body lines (do_wrap) and of the spell checker's display
// copy (wrap).
//
//   std::string subject = encode_rfc1522("Grüße aus Köln", "", 9);
//   // "=?UTF-8?B?R3LDvMOfZQ==?= aus =?UTF-8?B?S8O2bG4=?="
//   for (const std::string& l : qp_lines("caf\xe9 = bar ")) out.line(l);
//   // "caf=E9 =3D bar=20"
//
// Every result is plain text the caller splits or writes; a header value
// folded over several lines holds CR LF followed by a blank between them.
//
// State:    none.
// Reads:    ini send_wrap and read_wrap (get_send_wrap, get_read_wrap and
//           the forms of do_wrap and encode_rfc1522 that take no width).
// Limits:   kQpLineMax = 76 characters per quoted-printable line;
//           kDataLineMax = 998 characters per line of a message;
//           kEncodedWordMax = 75 characters per encoded word (an
//           ISO-2022-JP word, which cannot be split, may be longer);
//           kWrapEntityMax = 12 bytes of an HTML entity that wrap keeps
//           whole.
// Failures: none; every function is total and takes any bytes (NUL
//           included).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kQpLineMax = 76;
inline constexpr std::size_t kDataLineMax = 998;
inline constexpr std::size_t kEncodedWordMax = 75;
inline constexpr std::size_t kWrapEntityMax = 12;
inline constexpr long kSendWrapDefault = 75;

// ----------------------------------------------------------- charsets

// utf8_valid - the text is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF). Plain ASCII is.
[[nodiscard]] bool utf8_valid(std::string_view text);

// text_charset - the true charset label of a text: "UTF-8" when it holds
// non-ASCII that is valid UTF-8, "ISO-8859-1" when it holds other 8-bit
// bytes, "" when it is plain ASCII.
[[nodiscard]] std::string text_charset(std::string_view text);

// ------------------------------------------------------------ headers

// header_text - a header value made safe: every CR, LF and NUL (and other
// C0 controls but TAB) becomes a blank, so no value from outside can start
// a new header line or SMTP command.
[[nodiscard]] std::string header_text(std::string_view value);

// How encode_rfc1522 reads double quotes.
enum class HeaderWords {
  kText,    // unstructured text (Subject): a quote is a character like any other
  kPhrase,  // address lists (From, To): "..." is a display name; one with
            // non-ASCII text is replaced by encoded words of its content
};

// encode_rfc1522 - a header value with its non-ASCII words as RFC 2047
// "B" words. The value is first made safe as header_text does (an
// ISO-2022-JP sequence keeps its ESC bytes and is encoded). A word that
// holds a byte of 128 or more is encoded whole, with the charset given
// (a charset that is not a plain token counts as ""), or when that is ""
// with text_charset of the whole value; several such words in a row are
// one run, the blanks between them encoded too so that they survive. A
// word holding ESC '$' ... ESC '(' x is encoded as ISO-2022-JP. Encoded
// words are at most kEncodedWordMax long and never split a UTF-8
// character; two words of one run are separated by a blank. A word that
// would take the line past the width, encoded or not, is put on a new
// folded line (CR LF and the blank that stood before it; a quoted display
// name of kPhrase is one word); column is the length of what the line
// holds before the value ("Subject: " is 9). A word longer than
// kDataLineMax - 1 is cut into pieces joined by a fold and a blank.
// width 0 means get_send_wrap(); a width of 0 or less from there means 76
// (the words are never dropped). Otherwise ASCII text is copied unchanged.
[[nodiscard]] std::string encode_rfc1522(std::string_view text, std::string_view charset, std::size_t column = 0,
                                         HeaderWords kind = HeaderWords::kText, long width = 0);

// encode_rfc1522s - encode_rfc1522 with the charset of the text itself,
// column 0, as unstructured text.
[[nodiscard]] std::string encode_rfc1522s(std::string_view text);

// encode_display_name - a display name for an address header: the name
// (made safe as header_text does) as a quoted string when it is ASCII
// (quotes and backslashes escaped), else as encoded words of the whole
// name (charset as for encode_rfc1522), never inside quotes.
[[nodiscard]] std::string encode_display_name(std::string_view name, std::string_view charset);

// encode_words - the whole text as RFC 2047 "B" words in the charset,
// separated by blanks, with no folding (for a quoted parameter value).
[[nodiscard]] std::string encode_words(std::string_view text, std::string_view charset);

// rfc2231_value - the text as an RFC 2231 extended parameter value:
// charset, two quotes and the text with every byte outside letters,
// digits and "!#$&+-.^_`|~" written as '%' and two upper-case hex digits.
[[nodiscard]] std::string rfc2231_value(std::string_view text, std::string_view charset);

// mime_type_token - the text is a plain "type/subtype" of RFC 2045 token
// characters, nothing else (no blank, no parameter).
[[nodiscard]] bool mime_type_token(std::string_view type);

// ----------------------------------------------------- body encodings

// mime_printable - every byte is TAB, LF, CR, ESC or 32-127: the text can
// go out as it is (the quoted-printable switch is off).
[[nodiscard]] bool mime_printable(std::string_view text);

// qp_lines - one line of text (without its line end) as quoted-printable
// lines: every byte above 126, below 32 (TAB included) or equal to '=' is
// written as '=' and two upper-case hex digits, a blank at the end of the
// line as "=20"; soft line breaks ('=' at the end) keep every line within
// kQpLineMax characters and never split an escape. An empty line gives one
// empty line. CR and LF inside the line are encoded like other controls.
[[nodiscard]] std::vector<std::string> qp_lines(std::string_view line);

// qp_each_line - qp_lines handing each encoded line to emit as it is made
// (the view is valid during the call only).
template <typename Emit>
void qp_each_line(std::string_view line, Emit&& emit);

// qprint - the quoted-printable form of one line: qp_lines joined by
// CR LF (each soft line break is "=" CR LF).
[[nodiscard]] std::string qprint(std::string_view line);

// ----------------------------------------------------------- wrapping

// get_send_wrap - ini send_wrap; kSendWrapDefault when 0 or absent. A
// negative value turns wrapping off.
[[nodiscard]] long get_send_wrap();

// get_read_wrap - ini read_wrap; 85 when 0 or absent.
[[nodiscard]] long get_read_wrap();

// do_wrap - breaks long lines of an outgoing body in place: counting the
// characters since the last CR or LF, a blank or TAB met after more than
// width characters becomes LF and the count restarts. Nothing with width
// 0 or less; wrapping stops at the first ESC. In a text that is valid
// UTF-8, a character counts once however many bytes it takes. The first
// form takes get_send_wrap().
void do_wrap(std::string& text);
void do_wrap(std::string& text, long width);

// wrap - a copy of the text for display with LF inserted so that no line
// is longer than width where it can be helped: the count restarts at CR
// or LF; a line is broken after its last blank or TAB, or at the limit
// when it has none; an HTML entity ('&' to ';', at most kWrapEntityMax
// bytes) is never split. An empty text, a width of 0 or less, a text not
// longer than width, or one that holds ESC is returned unchanged.
[[nodiscard]] std::string wrap(std::string_view text, long width);

// ------------------------------------------------------------ inline

namespace mime_enc_detail {
[[nodiscard]] inline bool qp_plain(unsigned char c) { return c >= 32 && c <= 126 && c != '='; }
}  // namespace mime_enc_detail

template <typename Emit>
void qp_each_line(std::string_view line, Emit&& emit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(kQpLineMax + 1);
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == n;
    char enc[3];
    std::size_t len = 1;
    if (mime_enc_detail::qp_plain(c) && !(last && c == ' ')) {
      enc[0] = static_cast<char>(c);
    } else {
      enc[0] = '=';
      enc[1] = kHex[c >> 4];
      enc[2] = kHex[c & 15];
      len = 3;
    }
    // The last piece may fill the line; any other leaves room for the '='
    // of a soft line break.
    const std::size_t room = last ? kQpLineMax : kQpLineMax - 1;
    if (out.size() + len > room) {
      out += '=';
      emit(std::string_view(out));
      out.clear();
    }
    out.append(enc, len);
  }
  emit(std::string_view(out));
}

}  // namespace ondral

// encode.h - escaping of text written into pages, URLs and quotes
//
// Every outside text that reaches a page passes through one of these. The
// HTML encoders never let '<', '>', '&' or '"' through raw: a byte of 0x80
// and above is copied together with the following byte only when that byte
// is itself 0x40 or above (as real double-byte trail bytes are), and bytes
// inside an ISO-2022 shift state pass unescaped only when the page's
// character set is an ISO-2022 one.
//
// State:    none of its own; reads gwml, g_eight_bit, v_asis, v_font, the
//           page charset and ini keys (iso, swedish, read_wrap, ...).
// Limits:   given beside each encoder (kEncodeIn = 4000 input bytes, ...).
// Failures: none; over-long input is cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

// Input bytes read by value_encode, text_encode3/4, url_encode and
// quote_encode; the rest is dropped.
inline constexpr std::size_t kEncodeIn = 4000;
// value_encode and text_encode3/4 stop once their output passes this.
inline constexpr std::size_t kEncodeOutStop = 4990;
// url_encode and quote_encode output is held to this many bytes (whole
// escapes only: a "%XX" or "&quot;" that would not fit is not started).
inline constexpr std::size_t kEncodeOutMax = 4999;
// text_encode2 reads at most this many bytes and writes at most
// kEncode2OutMax (whole escapes only).
inline constexpr std::size_t kEncode2In = 11000;
inline constexpr std::size_t kEncode2OutMax = 11999;
// wrap_encode processes at most kWrapSteps input steps and writes at most
// kWrapOutMax bytes; a line kept whole for width 1 is cut to kWrapDotCut.
inline constexpr int kWrapSteps = 2000;
inline constexpr std::size_t kWrapOutMax = 4999;
inline constexpr std::size_t kWrapDotCut = 3996;
inline constexpr long kReadWrapDefault = 85;
// ref_encode works on at most kRefMax bytes and never grows past it; one
// web link is at most kLinkMax bytes (a longer one is not made).
inline constexpr std::size_t kRefMax = 4999;
inline constexpr std::size_t kLinkMax = 2999;

// value_encode - text for attribute values and form fields. A null text
// gives "".
[[nodiscard]] std::string value_encode(std::string_view s);
[[nodiscard]] std::string value_encode(const char* s);

// text_encode - one message line for display: text_encode3, wrap_encode,
// ref_encode; unchanged when v_asis is set (the caller has made the line
// safe HTML). A null text gives "".
[[nodiscard]] std::string text_encode(std::string_view line);
[[nodiscard]] std::string text_encode(const char* line);

// text_encode2 - the first len bytes (at most kEncode2In) with <, >, & and
// " escaped (and ' on WML pages); no 8-bit or shift-state handling.
[[nodiscard]] std::string text_encode2(std::string_view s, std::size_t len);

// text_encode3 - one message line escaped; "<br>" ("<br/>" on WML pages)
// appended with v_font; unchanged when v_asis is set.
[[nodiscard]] std::string text_encode3(std::string_view line);

// text_encode4 - template source shown as text: LF gives "<br>", CR is
// dropped.
[[nodiscard]] std::string text_encode4(std::string_view line);

// url_encode - text for a URL inside an attribute: '#', blank, '"', '%',
// '\'', '+', '&', '<', '>' and control bytes become %XX; '/', '?', '=' and
// the rest stay. A null text gives "".
[[nodiscard]] std::string url_encode(std::string_view s);
[[nodiscard]] std::string url_encode(const char* s);

// quote_encode - '"' becomes "&quot;".
[[nodiscard]] std::string quote_encode(std::string_view s);

// wrap_encode - a display line with breaks inserted at the read_wrap width
// (85 when 0): LF, or "<br>" with v_font.
[[nodiscard]] std::string wrap_encode(std::string_view line);

// ref_encode - web and mail addresses in an escaped line turned into links
// (unchanged when no_ref_encode is true).
[[nodiscard]] std::string ref_encode(std::string_view line);

// ref_encode_http / ref_encode_mail - the two steps of ref_encode, editing
// an escaped text in place; the text never grows past kRefMax. Link targets
// start with http:, https:, ftp:, mailto:, the script path or the refto
// prefix, and never hold a raw '"'.
void ref_encode_http(std::string& s);
void ref_encode_mail(std::string& s);

// tencode / tdecode - the login time code: a checked decimal form of a time.
// tencode writes one check digit, 7 times the value (a negative value counts
// as 0) and a second check digit; tdecode gives the value back, or 0 when
// the text is not such a code.
inline constexpr long kTcodeMultiple = 7;
[[nodiscard]] std::string tencode(long t);
[[nodiscard]] long tdecode(std::string_view s);

}  // namespace ondral

// encode.h - escaping of text written into pages, URLs and quotes
//
// Every outside text that reaches a page passes through one of these. The
// HTML encoders never let '<', '>', '&' or '"' through raw: a byte of 0x80
// and above is copied together with the following byte only when that byte
// is itself 0x40 or above (as real double-byte trail bytes are), and no
// shift state of any character set lets a byte pass: text in another
// character set is converted to the page's before it is escaped.
//
// The encoders are pure: what they depend on (WML page, 8-bit setting,
// wrap width, link options...) comes in a TextStyle or
// LinkStyle the caller passes, so each can be run without a request. Page
// code builds the styles from the request with text_style_of_request() and
// link_style_of_request(); value_encode(s), which page code calls in over
// a hundred places, is the one shorthand that does so itself.
//
// State:    none. The style builders and the value_encode(s) shorthand
//           (encode_request.cpp) read gwml, g_eight_bit, v_asis, v_font,
//           the page variable refto and ini keys (iso,
//           swedish, read_wrap, no_ref_encode, no_cmd_url, url_newpage,
//           inline_options, the script path); nothing else here does.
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

// How text is escaped for the page it goes to.
struct TextStyle {
  bool wml = false;        // a WML page: more escapes, control bytes dropped
  bool eight_bit = false;  // top-bit bytes are copied alone (the user's 8-bit setting)
  bool iso = false;        // top-bit bytes become "&#N;" (ini iso)
  bool swedish = false;    // the six Swedish letters become named entities in values (ini swedish)
  bool asis = false;       // message lines are already safe HTML (v_asis): text_encode/3 copy them
  bool font = false;       // message lines end in HTML breaks (v_font)
  long wrap = 0;           // wrap width of message lines (ini read_wrap); 0 means kReadWrapDefault
};

// How addresses in message lines become links.
struct LinkStyle {
  bool off = false;      // no links at all (ini no_ref_encode)
  bool direct = false;   // web links point at the address itself, not the url command (ini no_cmd_url)
  bool newpage = false;  // web links open a new window (ini url_newpage)
  std::string options;   // attributes written into every web link (ini inline_options)
  std::string script;    // the script path, for the url command
  std::string refto;     // prefix of mail links (page variable refto); "" gives "mailto:"
};

// text_style_of_request / link_style_of_request - the styles of the page
// being built: gwml, g_eight_bit, ini iso and swedish,
// v_asis, v_font, ini read_wrap; ini no_ref_encode, no_cmd_url,
// url_newpage, inline_options, the script path, the page variable refto.
[[nodiscard]] TextStyle text_style_of_request();
[[nodiscard]] LinkStyle link_style_of_request();

// value_encode - text for attribute values and form fields.
[[nodiscard]] std::string value_encode(std::string_view s, const TextStyle& style);
// value_encode(s) - the same in the style of the page being built
// (text_style_of_request()); a null text gives "".
[[nodiscard]] std::string value_encode(std::string_view s);
[[nodiscard]] std::string value_encode(const char* s);
// value_encode_long - value_encode of a text of any length (a message body
// in a text area), in pieces, never cut; a byte the encoder reads together
// with the next one stays with it.
[[nodiscard]] std::string value_encode_long(std::string_view s);

// text_encode - one message line for display: text_encode3, wrap_encode,
// ref_encode; unchanged when style.asis is set (the caller has made the
// line safe HTML).
[[nodiscard]] std::string text_encode(std::string_view line, const TextStyle& style, const LinkStyle& links);

// text_encode2 - the first len bytes (at most kEncode2In) with <, >, & and
// " escaped (and ' when wml is set, for WML pages); no 8-bit or shift-state
// handling.
[[nodiscard]] std::string text_encode2(std::string_view s, std::size_t len, bool wml);

// text_encode3 - one message line escaped; "<br>" ("<br/>" on WML pages)
// appended with style.font; unchanged when style.asis is set.
[[nodiscard]] std::string text_encode3(std::string_view line, const TextStyle& style);

// text_encode4 - template source shown as text: LF gives "<br>", CR is
// dropped (style.asis and style.font do not apply).
[[nodiscard]] std::string text_encode4(std::string_view line, const TextStyle& style);

// url_encode - text for a URL inside an attribute: '#', blank, '"', '%',
// '\'', '+', '&', '<', '>' and control bytes become %XX; '/', '?', '=' and
// the rest stay. A null text gives "".
[[nodiscard]] std::string url_encode(std::string_view s);
[[nodiscard]] std::string url_encode(const char* s);

// quote_encode - '"' becomes "&quot;".
[[nodiscard]] std::string quote_encode(std::string_view s);

// wrap_encode - a display line with breaks inserted at the style.wrap
// width (kReadWrapDefault when 0; a negative width leaves the line as it
// is): LF, or "<br>" with style.font.
[[nodiscard]] std::string wrap_encode(std::string_view line, const TextStyle& style);

// ref_encode - web and mail addresses in an escaped line turned into links
// (unchanged when links.off is set).
[[nodiscard]] std::string ref_encode(std::string_view line, const LinkStyle& links);

// ref_encode_http / ref_encode_mail - the two steps of ref_encode, editing
// an escaped text in place; the text never grows past kRefMax. Link targets
// start with http:, https:, ftp:, mailto:, links.script or links.refto,
// and never hold a raw '"'.
void ref_encode_http(std::string& s, const LinkStyle& links);
void ref_encode_mail(std::string& s, const LinkStyle& links);

// tencode / tdecode - the login time code: a checked decimal form of a time.
// tencode writes one check digit, 7 times the value (a negative value counts
// as 0) and a second check digit; tdecode gives the value back, or 0 when
// the text is not such a code.
inline constexpr long kTcodeMultiple = 7;
[[nodiscard]] std::string tencode(long t);
[[nodiscard]] long tdecode(std::string_view s);

}  // namespace ondral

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
// Limits:   as documented per encoder (kEncodeIn = 4000 input bytes, ...).
// Failures: none; over-long input is cut.
#pragma once

#include <string>
#include <string_view>

namespace ondral {

[[nodiscard]] std::string value_encode(std::string_view s);
[[nodiscard]] std::string text_encode(std::string_view line);
[[nodiscard]] std::string text_encode2(std::string_view s, std::size_t len);
[[nodiscard]] std::string text_encode3(std::string_view line);
[[nodiscard]] std::string text_encode4(std::string_view line);
[[nodiscard]] std::string url_encode(std::string_view s);
[[nodiscard]] std::string quote_encode(std::string_view s);
[[nodiscard]] std::string wrap_encode(std::string_view line);
[[nodiscard]] std::string ref_encode(std::string_view line);

// tencode / tdecode - the login time code: a checked decimal form of a time.
[[nodiscard]] std::string tencode(long t);
[[nodiscard]] long tdecode(std::string_view s);

}  // namespace ondral

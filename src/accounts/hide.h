// hide.h - reversible hiding of stored passwords and session codes
//
// Two small transformations keep secrets out of casual view:
//
//   x_hide / x_unhide      a keyed rotation that turns a text into lowercase
//                          hex digits. POP passwords in user.dat use it with
//                          the user name as key and seed 12; the session
//                          token uses the login identity and the day of the
//                          year as seed.
//   encrypt_pass /         an additive byte mask for the password in the
//   decrypt_pass           hand-over file between two installations, keyed
//                          with the slot-0 user name.
//
// Files and live tokens already made with these forms must keep working, so
// the byte arithmetic below never changes. Where a caller gives an empty key
// text, the ini setting "hide_key" is used instead; its default is the key
// every existing file was made with, and when it is unset the default from
// the ini key table is taken.
//
// State:    none (results are returned by value).
// Limits:   kHideBlock = 512 bytes of key block; key texts are cut to it.
//           Positions from kHideBlock on rotate with a key byte of 0, so
//           long texts stay reversible instead of reading past the block.
// Failures: none; malformed hex input decodes to some text, never a crash.
#pragma once

#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kHideBlock = 512;
inline constexpr int kHideSeedPop = 12;   // seed for POP passwords in user.dat
inline constexpr int kHideMixBytes = 20;  // key block bytes mixed with the seed

// x_rotate - (c + k + 127000) mod 127 with c taken as a signed byte; the
// result lies in 0..126. rotate(rotate(c, k), -k) == c for c in 0..126.
[[nodiscard]] int x_rotate(int c, int k);

// bintostr - two lowercase hex digits per byte ("%02x"), e.g. "\x80" -> "80".
[[nodiscard]] std::string bintostr(std::string_view bytes);

// hextobin - one byte from two hex digits. '0'..'9' count 0..9 and 'a'..'f'
// count 10..15; any other character counts 0.
[[nodiscard]] int hextobin(char hi, char lo);

// strtobin - the bytes of a hex string: size()/2 of them (an odd last digit
// is ignored).
[[nodiscard]] std::string strtobin(std::string_view hex);

// hide_key_block - the 512-byte key block for a key text and seed (empty
// key: the "hide_key" setting). Exposed for tests.
[[nodiscard]] std::string hide_key_block(std::string_view key, int seed);

// x_hide - the hidden form: 2 * (n + 1) hex digits for a text of n bytes,
// always ending in "00". The text ends at its first NUL byte.
// Example: x_hide(k, "", s) == "00".
[[nodiscard]] std::string x_hide(std::string_view key, std::string_view text, int seed);

// x_unhide - reverses x_hide for texts of bytes 1..126. The last byte of the
// hidden form is not decoded; "" and "00" give "". Bytes from 127 up come
// back as their signed value modulo 127. The result ends at the first NUL
// a damaged input decodes to.
[[nodiscard]] std::string x_unhide(std::string_view key, std::string_view hex, int seed);

// encrypt_pass - adds the key bytes (cycling) to the text bytes in place,
// stopping at the first NUL of the text. Returns 1, or 0 (text unchanged)
// when the key is empty.
[[nodiscard]] int encrypt_pass(std::string& text, std::string_view key);

// decrypt_pass - subtracts the key bytes the same way. It stops at the first
// NUL as the text stands, so a text in which some byte plus key byte made
// 256 comes back only up to that byte. Returns 1, or 0 when the key is empty.
[[nodiscard]] int decrypt_pass(std::string& text, std::string_view key);

}  // namespace ondral

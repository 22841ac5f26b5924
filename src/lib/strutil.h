// strutil.h - bounded copies, ASCII helpers and formatting
//
// All text in Ondral is bytes: these helpers never consult the locale and
// take care to treat bytes of 0x80 and above as plain data.
//
// State:    none.
// Failures: none; every helper is total.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#define ONDRAL_PRINTF(f, a) __attribute__((format(printf, f, a)))

namespace ondral {

// The common size of a text field: values from outside are cut to it.
inline constexpr std::size_t kField = 511;

// cut - the first n bytes of s (all of s when shorter).
[[nodiscard]] inline std::string_view cut(std::string_view s, std::size_t n) {
  return s.substr(0, n < s.size() ? n : s.size());
}

// take_line - the first line of text, without its LF and a CR before it;
// text moves past the line. Call while text is not empty.
[[nodiscard]] inline std::string_view take_line(std::string_view& text) {
  const std::size_t e = text.find('\n');
  std::string_view line = text.substr(0, e);
  text.remove_prefix(e == std::string_view::npos ? text.size() : e + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// strprintf / vstrprintf - printf into a std::string of any length.
[[nodiscard]] std::string strprintf(const char* fmt, ...) ONDRAL_PRINTF(1, 2);

// fnv1a64 - the 64-bit FNV-1a hash of the bytes: for table slots, names
// of derived files and the checksums of small headers (not for anything an
// adversary chooses to collide).
[[nodiscard]] inline std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}
[[nodiscard]] std::string vstrprintf(const char* fmt, va_list ap) ONDRAL_PRINTF(1, 0);

// ncpy - copies at most n bytes of src into dst and always writes a
// terminator at dst[n] or earlier; dst must hold n + 1 bytes. A null src
// gives the empty text, a null dst does nothing. Returns the position after
// the terminator written (null for a null dst).
char* ncpy(char* dst, const char* src, std::size_t n);

// ncat - appends src so that dst holds at most n bytes; dst[n] is always a
// terminator. Returns dst.
char* ncat(char* dst, const char* src, std::size_t n);

[[nodiscard]] inline constexpr unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
[[nodiscard]] inline constexpr unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}
[[nodiscard]] inline constexpr bool ascii_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline constexpr bool ascii_isspace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// lower / upper - ASCII-only case conversion of a copy.
[[nodiscard]] std::string lower(std::string_view s);
[[nodiscard]] std::string upper(std::string_view s);

// s_strlwr - lower-cases in place (ASCII only); null-safe.
char* s_strlwr(char* s);
void s_strlwr(std::string& s);

// s_strnicmp - 1 when either text is null; 0 when n is 0; otherwise compares
// up to n bytes ignoring ASCII case and returns the difference, but only when
// n bytes were compared: when either text ends first the answer is 1, even
// for two equal shorter texts.
[[nodiscard]] int s_strnicmp(const char* a, const char* b, std::size_t n);

// lc_equal - 1 when a and b have the same length and every byte is equal
// after setting bit 0x20 on bytes of 0x41 and above (ASCII letters compare
// without case).
[[nodiscard]] int lc_equal(std::string_view a, std::string_view b);

// iequals - ASCII case-insensitive equality.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// icontains - ASCII case-insensitive substring test.
[[nodiscard]] bool icontains(std::string_view hay, std::string_view needle);

// trim - s without leading and trailing blanks, tabs, CR and LF.
[[nodiscard]] std::string_view trim(std::string_view s);

// atoi_prefix - the decimal number at the start of s (after blanks, with an
// optional sign); 0 when there is none. Never overflows (saturates).
[[nodiscard]] long atoi_prefix(std::string_view s);

// null_or_empty - 1 for a null or empty C text.
[[nodiscard]] inline int null_or_empty(const char* s) { return s == nullptr || *s == '\0'; }

// ifix_slash - paths use '/' on this platform; returns the path unchanged.
inline std::string& ifix_slash(std::string& path) { return path; }

// utf8_append - appends the UTF-8 form of a code point (up to 0x10FFFF).
void utf8_append(std::string& out, std::uint32_t cp);

// printable - a copy of s, cut to n bytes, in which CR, LF and other control
// bytes are replaced by '?', for quoting outside text in log lines.
[[nodiscard]] std::string printable(std::string_view s, std::size_t n = 200);

}  // namespace ondral

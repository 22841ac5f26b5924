// strutil.cpp - bounded copies, ASCII helpers and formatting
#include "lib/strutil.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace ondral {

// vstrprintf - printf into a std::string
std::string vstrprintf(const char* fmt, va_list ap) {
  // Formats first into a 512-byte stack buffer, so short results need only one formatting pass.
  char small[512];
  va_list ap2;
  // The copy is consumed by the first vsnprintf, which leaves ap untouched for the second pass.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  // A negative result is a formatting failure and gives the empty string.
  if (n < 0) return {};
  // n is the full length needed. Any n up to 511 fitted along with the terminator; at 512 or more,
  // the result is formatted again.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  // One extra byte for the terminator vsnprintf writes. resize then drops it; for example, 3002
  // bytes of text use a 3003-byte buffer.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  (void)std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// strprintf - printf into a std::string
std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return s;
}

// ncpy - bounded copy that always terminates
char* ncpy(char* dst, const char* src, std::size_t n) {
  if (dst == nullptr) return nullptr;
  std::size_t i = 0;
  if (src != nullptr)
    for (; i < n && src[i] != '\0'; ++i) dst[i] = src[i];
  // i never exceeds n, so the terminator lands at dst[n] at the latest. That is why dst needs n +
  // 1 bytes.
  dst[i] = '\0';
  // Returns the address past the terminator, so texts can be packed one after another.
  return dst + i + 1;
}

// ncat - bounded append that always terminates
char* ncat(char* dst, const char* src, std::size_t n) {
  if (dst == nullptr) return dst;
  // strnlen stops at n, so a dst longer than n counts as full. With "abcdef" and n 4, len is 4 and
  // ncpy copies nothing.
  std::size_t len = strnlen(dst, n);
  ncpy(dst + len, src, n - len);
  // Forces the terminator at n even when dst's own terminator lay further on, which cuts "abcdef"
  // to "abcd".
  dst[n] = '\0';
  return dst;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return out;
}

char* s_strlwr(char* s) {
  if (s == nullptr) return s;
  for (char* p = s; *p; ++p) *p = static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
  return s;
}

void s_strlwr(std::string& s) {
  for (char& c : s) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
}

// s_strnicmp - compare n bytes without case; shorter texts never equal
int s_strnicmp(const char* a, const char* b, std::size_t n) {
  // The null check comes before the n == 0 case, so a null text gives 1 even when n is 0.
  if (a == nullptr || b == nullptr) return 1;
  if (n == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Either text ending before n bytes gives 1, even when both end together after equal bytes.
    if (a[i] == '\0' || b[i] == '\0') return 1;
    // The difference of the lowered bytes, so its sign orders the texts: "abc" against "abd" gives
    // 'c' - 'd', which is negative.
    int d = ascii_lower(static_cast<unsigned char>(a[i])) - ascii_lower(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  return 0;
}

// lc_equal - folder-name comparison with bit 0x20 set on letters and above
int lc_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Sets bit 0x20 on every byte from 0x41 up, not just on letters. So '[' (0x5B) equals '{'
    // (0x7B), and high bytes fold too.
    if (x >= 0x41) x |= 0x20;
    if (y >= 0x41) y |= 0x20;
    if (x != y) return 0;
  }
  return 1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool icontains(std::string_view hay, std::string_view needle) {
  // An empty needle is found in any text, even an empty one.
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  // Tries every start position from 0 to hay.size() - needle.size().
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && ascii_isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ascii_isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

long atoi_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ascii_isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long v = 0;
  for (; i < s.size() && ascii_isdigit(static_cast<unsigned char>(s[i])); ++i) {
    int d = s[i] - '0';
    // v * 10 + d would exceed LONG_MAX exactly when v > (LONG_MAX - d) / 10. In that case the
    // result saturates in the sign's direction.
    if (v > (LONG_MAX - d) / 10) return neg ? LONG_MIN : LONG_MAX;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

void utf8_append(std::string& out, std::uint32_t cp) {
  // 7, 11, 16 or 21 bits go into 1 to 4 bytes. For example, 0xE9 becomes 0xC3 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string printable(std::string_view s, std::size_t n) {
  // Cuts first and then replaces bytes below 0x20 and 0x7F. Bytes of 0x80 and above are kept.
  std::string out(cut(s, n));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace ondral

// sort_text.cpp - the text a list column is sorted on
#include "store/sort_text.h"

#include <cstdint>

#include "lib/strutil.h"
#include "mime/decode.h"

namespace ondral {
namespace {

// Base letters of U+00C0..U+00FF; '\4' keeps the character (× and ÷).
constexpr std::string_view kLatin1 =
    "aaaaaa\1ceeeeiiiidnooooo\4ouuuuyt\2"
    "aaaaaa\1ceeeeiiiidnooooo\4ouuuuyty";

// Base letters of U+0100..U+017F.
constexpr std::string_view kLatinA =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiiijjkkkllllllllllnnnnnnnnn"
    "oooooo\3\3rrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";

// Each table has one entry per code point of its range, so the indexes c - 0xC0 and c - 0x100 used
// in fold_one always stay inside it.
static_assert(kLatin1.size() == 0x40 && kLatinA.size() == 0x80);

// Encodes c as UTF-8 by size class; for example 0xE9 gives 0xC3 (0xC0 | 3) and then 0xA9 (0x80 |
// 0x29).
void put_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The Latin base-letter tables' marks: 1 "ae", 2 "ss", 3 "oe".
void put_base(std::string& out, char b, std::uint32_t c) {
  switch (b) {
    case '\4':
      put_utf8(out, c);
      break;
    case '\1':
      out += "ae";
      break;
    case '\2':
      out += "ss";
      break;
    case '\3':
      out += "oe";
      break;
    default:
      out += b;
  }
}

// The code points named in the switch fold to the letter they return; other capitals in
// 0x391..0x3A9 become lower case by adding 0x20, e.g. 0x391 becomes 0x3B1.
std::uint32_t greek_fold(std::uint32_t c) {
  switch (c) {
    case 0x386:
    case 0x3AC:
      return 0x3B1;
    case 0x388:
    case 0x3AD:
      return 0x3B5;
    case 0x389:
    case 0x3AE:
      return 0x3B7;
    case 0x38A:
    case 0x3AF:
    case 0x3CA:
    case 0x390:
    case 0x3AA:
      return 0x3B9;
    case 0x38C:
    case 0x3CC:
      return 0x3BF;
    case 0x38E:
    case 0x3CD:
    case 0x3CB:
    case 0x3B0:
    case 0x3AB:
      return 0x3C5;
    case 0x38F:
    case 0x3CE:
      return 0x3C9;
    case 0x3C2:
      return 0x3C3;
    default:
      break;
  }
  if (c >= 0x391 && c <= 0x3A9) return c + 0x20;
  return c;
}

// The fold is chosen by range. Cyrillic 0x410..0x42F is raised by 0x20 (0x410 to 0x430) and
// 0x400..0x40F by 0x50 (0x400 to 0x450). Code points outside every listed range are written back
// unchanged.
void fold_one(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else if (c >= 0xC0 && c <= 0xFF) {
    put_base(out, kLatin1[c - 0xC0], c);
  } else if (c >= 0x100 && c <= 0x17F) {
    put_base(out, kLatinA[c - 0x100], c);
  } else if (c >= 0x386 && c <= 0x3CE) {
    put_utf8(out, greek_fold(c));
  } else if (c >= 0x410 && c <= 0x42F) {
    put_utf8(out, c + 0x20);
  } else if (c >= 0x400 && c <= 0x40F) {
    put_utf8(out, c + 0x50);
  } else {
    put_utf8(out, c);
  }
}

// next_char - the code point at s[i], advancing i; a byte that does not
// start a well-formed sequence is returned as it is, with 0x110000 added
// so that it folds to itself.
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t c = 0;
  if (b < 0x80) {
    ++i;
    return b;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    n = 1;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 2;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 3;
    c = b & 0x07;
  } else {
    ++i;
    return 0x110000 + b;
  }
  // The n continuation bytes sit at i+1..i+n. A sequence cut off by the end of s gives only its
  // lead byte, kept raw.
  if (i + n >= s.size()) {
    ++i;
    return 0x110000 + b;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the bytes after it are examined again as starts of
    // their own.
    if ((t & 0xC0) != 0x80) {
      ++i;
      return 0x110000 + b;
    }
    c = (c << 6) | (t & 0x3F);
  }
  i += n + 1;
  return c;
}

}  // namespace

std::string sort_text(std::string_view field) {
  // The cut may fall inside a UTF-8 sequence; its lead byte then stays raw.
  std::string_view s = field.substr(0, kSortTextIn);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  std::string decoded;
  // Blanks and quotes at the start of the decoded text are skipped as well, because the
  // single-quote skip above ran before decoding.
  if (s.find("=?") != std::string_view::npos) {
    decoded = rfc1522s(s, "");
    s = decoded;
    while (!s.empty() && (s.front() == ' ' || s.front() == '"')) s.remove_prefix(1);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::uint32_t c = next_char(s, i);
    // Values of 0x110000 and up are raw bytes from next_char; subtracting restores the byte so it
    // is copied as it is.
    if (c >= 0x110000)
      out += static_cast<char>(c - 0x110000);
    else
      fold_one(out, c);
  }
  return out;
}

}  // namespace ondral

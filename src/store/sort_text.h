// sort_text.h - the text a list column is sorted on
//
// A subject or sender in a folder index is the header as it came: encoded
// words ("=?UTF-8?B?...?=") and all. Sorting on those bytes puts every
// encoded subject together, after the plain ones. sort_text gives the key
// people expect: the decoded text, letters folded to lower case, accents
// set aside (Café among the cafes, Grüße among the G's), Greek and
// Cyrillic folded the same way.
//
//   sort_text("=?UTF-8?Q?Caf=C3=A9_menu?=") == "cafe menu"
//   sort_text("\"Zoë\" <z@example.com>")     == "zoe\" <z@example.com>"
//
// State:    none (pure).
// Reads:    nothing.
// Limits:   kSortTextIn bytes of a field are read.
// Failures: none: bytes that are not UTF-8 are kept as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kSortTextIn = 1000;

// sort_text - the sort key of a text field: leading blanks and one '"'
// skipped, encoded words decoded to UTF-8, letters folded (ASCII, Latin-1,
// Latin Extended-A to their base letter, ß to "ss", æ to "ae", œ to "oe";
// Greek to lower case without accents, final sigma as sigma; Cyrillic to
// lower case). Keys compare as bytes.
[[nodiscard]] std::string sort_text(std::string_view field);

}  // namespace ondral

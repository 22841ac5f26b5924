// addr.h - address lists of headers and forms: tokens, bare addresses,
//          quoted parts and angle brackets
//
// A recipient text is what a person typed or a header held: display
// names, quoted phrases that may contain commas, comments in parentheses
// and the addresses themselves. Sending walks it token by token; the
// address books and the pick list compare the bare addresses.
//
//   AddrTokens t(strnqcpy(to, kAddrListMax), ", <>");
//   while (auto tok = t.next_addr())
//     if (auto a = fix_addr(*tok)) send_rcpt(brkt(*a));
//
//   addr_only("Fred Bloggs <fred@example.com>") == "fred@example.com"
//
// Quoting: a double quote opens a quoted part that the next double quote
// closes; '(' opens a comment that the matching ')' closes (comments
// nest). Inside either, a backslash takes the byte after it as plain text,
// so an escaped quote does not end the part. A part left open runs to the
// end of the text.
//
// State:    none; AddrTokens keeps its own position.
// Reads:    nothing outside its parameters.
// Limits:   kAddrFixMax = 511 bytes of a token fix_addr keeps; kBrktMax =
//           997 bytes of an address brkt puts in brackets.
// Failures: none; every function is total on any bytes (NUL included).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kAddrFixMax = 511;
inline constexpr std::size_t kBrktMax = 997;

// next_addr - the next token of list at or after pos_r, or none when only
// separators remain. Leading separators (any byte of seps) are skipped; the
// token ends at the next separator that is outside double quotes and
// parentheses, or at the end of list. pos_r moves past the separator that
// ended the token, so the next call continues there. The view points into
// list.
//   list "\"Smith, J\" <js@x>, b@y", seps ", <>" gives "\"Smith, J\"",
//   "js@x", "b@y", then none.
[[nodiscard]] std::optional<std::string_view> next_addr(std::string_view list, std::string_view seps,
                                                        std::size_t& pos_r);

// AddrTokens - next_addr over one list: each call continues where the last
// one ended. The list and the separators must outlive the object.
class AddrTokens {
 public:
  AddrTokens(std::string_view list, std::string_view seps) : list_(list), seps_(seps) {}
  [[nodiscard]] std::optional<std::string_view> next_addr() { return ondral::next_addr(list_, seps_, pos_); }

 private:
  std::string_view list_;
  std::string_view seps_;
  std::size_t pos_ = 0;
};

// fix_addr - a copy of the token, cut to kAddrFixMax bytes, when it
// contains '@'; none otherwise (the words of a display name are not
// addresses).
[[nodiscard]] std::optional<std::string> fix_addr(std::string_view token);

// strnqcpy - text without its double-quoted parts (the quotes go too), at
// most size - 1 bytes; size 0 gives "". "\"Smith, J\" <js@x>" gives
// " <js@x>".
[[nodiscard]] std::string strnqcpy(std::string_view text, std::size_t size);

// brkt - an address for the envelope: the text as it stands when it
// contains '<', otherwise "<" + the text cut to kBrktMax bytes + ">".
[[nodiscard]] std::string brkt(std::string_view addr);

// addr_only - the bare address of an address header: leading blanks and
// tabs skipped; none when there is no '@'; with a '<', the text after the
// last '<' up to the next '>' (or the end); otherwise the text with one
// parenthesised comment removed and then one trailing blank dropped, or the
// text itself.
//   "Fred <fred@x>" -> "fred@x"    "fred@x (Fred)" -> "fred@x"
//   "Fred <fred>"   -> none        ""              -> none
[[nodiscard]] std::optional<std::string> addr_only(std::string_view header);

}  // namespace ondral

// plain.h - what a person reads when something goes wrong
//
// The program's own error and notice texts carry a code ("W11: ...",
// "E12: ...", "I8: ...") and often the details an administrator needs:
// a file's path, the server's address and port, the server's own reply.
// Those texts stay in the log and in the page variable "error"; the
// default templates show the plain-word line made here ("error_plain",
// "info_plain"), which never holds a path, an address with its port, a
// code or a server's reply.
//
//   plain_words("W11: User or Password incorrect for alice (-ERR auth)")
//     == "Wrong user name or password"
//   plain_words("W13: POP open failed") == ""     (said by the line before)
//   plain_words("Folder Work created") == "Folder Work created"
//   plain_words("Can't open /srv/x.tpl") == kPlainFallback
//
// State:    none (pure).
// Reads:    nothing.
// Limits:   kPlainIn bytes of a line are looked at; the rest is dropped.
// Failures: none: a line that cannot be shown safely becomes
//           kPlainFallback.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kPlainIn = 2000;

// The line shown for a failure whose own text cannot be shown.
inline constexpr std::string_view kPlainFallback =
    "Something went wrong with this request. Please try again; if it goes on, tell the administrator.";

// plain_code - the code a program text starts with ("W11", "E3", "I8"),
// or "" when it has none. "Error: " before the code is skipped.
[[nodiscard]] std::string plain_code(std::string_view line);

// shows_internal - true when text holds something no page may show: a
// file-system path, a host name or address with a port, a W or E code, or
// a mail server's raw reply ("+OK", "-ERR", an SMTP reply code).
[[nodiscard]] bool shows_internal(std::string_view text);

// plain_words - the plain-word line for one program text (not escaped):
// the line of its code's table row, "" when the code adds nothing to the
// line before it, the text itself (without "Error: ", a line break, tab or
// other control byte inside it read as one blank) when it is safe to show,
// else kPlainFallback.
[[nodiscard]] std::string plain_words(std::string_view line);

// plain_join - adds a plain line to a page text of such lines, separated
// by sep; an empty line or one already there is not added again.
void plain_join(std::string& text, std::string_view line, std::string_view sep);

}  // namespace ondral

// reply_addr.h - the user's sender address and mail domain
//
// Outgoing mail, the compose page and every page's "from" variable name
// the user by one address: the one typed in the compose form, else the
// stored default reply address, else the user's own address made from the
// local name and the mail domain.
//
//   std::string from = get_reply();          // "alice@example.org"
//
// State:    none of its own; get_reply fills g_ui.dflt_reply when it is
//           empty (and replaces it with ini replyto_fixed), in memory only.
// Reads:    the form field "reply"; g_ui (dflt_reply, xdomain, xpophost,
//           the POP slots); the current user; ini keys replyto_fixed,
//           domain.
// Limits:   kReplyFieldMax = 1999 bytes of the "reply" field.
// Failures: none; with no user known the address is built from an empty
//           local name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kReplyFieldMax = 1999;

// get_domain - the mail domain: the user's domain setting, else ini
// domain ("$pophost": the POP3 server in use), else this machine's name.
[[nodiscard]] std::string get_domain();

// get_reply - the sender's reply address (see the file comment). A second
// '@' after the first (a double-quoted display name is looked past) ends
// the address taken from the form or from the stored default.
[[nodiscard]] std::string get_reply();

// reply_cut_second_at - the address ended before a second '@' (the first
// '@' searched after a leading double-quoted display name).
[[nodiscard]] std::string reply_cut_second_at(std::string_view addr);

}  // namespace ondral

// reply.h - the reply, reply-to-all and forward-with-edits pages
//
// Each fills the compose page with the message it answers: the message
// named by "item" in folder "fld" is loaded (a stub's body is fetched from
// its server first), flagged ("replied," or "forwarded,"), and its header
// becomes the item page variables (tpl_init_item), so that the template
// prefills the recipients and the subject and quotes the body where it
// says %%quote_body%%.
//
//   cmd=reply&item=12&fld=0         compose page "send", To: the sender
//   cmd=replyall&item=12&fld=0      ... To: the sender and every recipient
//                                   but the user
//   cmd=forward_edit&item=12&fld=0  compose page "fwdedit": empty To, the
//                                   original's attachments listed, sent
//                                   with them when fwdedit_attachments
//
// Page variables besides the item ones: "is_reply" ("1" on a reply page),
// "h_cc" emptied; on reply-all "h_from", "h_reply" (the From, To and Cc
// of the message, decoded, escaped) and "a_from", "a_reply" (their bare
// addresses without the user's own, replyall_tidy); on the forward page
// "fwdedit", "fwdedit_headers" and "fwdedit_attachments" ("checked"),
// "h_from" emptied. Every header value a page shows is one line: a line
// break that an encoded word decoded to becomes a blank, so no value typed
// back into a form can carry one into a header line.
//
// State:    none of its own; the view option v_inline is off during the
//           forward page (and restored, never saved); xisfwdedit
//           (request/globals.h) is set for it.
// Reads:    request fields item, fld, page; the folder index and message
//           files (store/fld.h), the message buffer (mime/buffer.h); g_ui;
//           the user's reply address (get_reply).
// Limits:   kTidyMax = 2047 bytes of a tidied address list (whole
//           addresses only; what the compose page's To field takes).
// Failures: an unknown folder, a message that cannot be read or a stub
//           whose body cannot be fetched ends on the error page with the
//           reason; nothing is flagged then.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kTidyMax = 2047;

// f_reply - the "reply" command: the compose page answering the message.
// 1, or 0 after reporting.
int f_reply();

// f_replyall - the "replyall" command: as f_reply, addressed to the
// sender and every recipient but the user.
int f_replyall();

// f_forward_edit - the "forward_edit" command: the "fwdedit" page (or
// the template named by "page").
int f_forward_edit();

// addr_bare_list - the bare addresses of an address list, in order:
// quoted display names are dropped first, entries end at ',' outside
// comments; an entry's address is the text in its angle brackets, else
// its word holding '@' (comments removed). Entries without such an address
// (a display name alone, an encoded word) give nothing.
//   "\"Smith, J\" <js@x.org>, b@y.org (Bee)" -> {"js@x.org", "b@y.org"}
[[nodiscard]] std::vector<std::string> addr_bare_list(std::string_view list);

// replyall_tidy_with - the bare addresses of list joined by ',' (no
// blanks), leaving out those own() says are the user's and repeats
// (compared without case); whole addresses only, at most kTidyMax bytes.
[[nodiscard]] std::string replyall_tidy_with(std::string_view list,
                                             const std::function<bool(std::string_view)>& own);

// replyall_tidy - replyall_tidy_with the user's own addresses (the
// reply address, the user name at the mail domain, the accounts' reply
// addresses: send_own_address).
[[nodiscard]] std::string replyall_tidy(std::string_view list);

// addr_list_tidy - the list itself (cut to kTidyMax) when it holds no
// '@'; otherwise its bare addresses joined by ',' (nothing left out), at
// most kTidyMax bytes of whole addresses.
[[nodiscard]] std::string addr_list_tidy(std::string_view list);

// reply_one_line - a decoded header value for a page: every control byte
// (line breaks, TAB, NUL) becomes a blank.
[[nodiscard]] std::string reply_one_line(std::string_view text);

}  // namespace ondral

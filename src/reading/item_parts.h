// item_parts.h - the attachment list of the item page
//
// The named parts of the message shown, as links that download them (the
// page variable "attachments") and as cleaned file names ("attachment_names").
// The part walk and the name cleaning are the message layer's (mime/walk.h);
// this module writes the links.
//
// State:    the cleaned names of the last part_list, owned here; reset by
//           item_parts_reset().
// Reads:    (part_list) the message buffer, its part reader and the
//           boundary table; the request field item; ini no_slash_filename;
//           the script path; the page's text style (gwml, charset...).
// Limits:   kPartListMax bytes of links (the rest is dropped and logged);
//           kPartNamesMax bytes of names (a name that would pass it is left
//           out).
// Failures: nothing throws; any message, however malformed, gives a list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mime/walk.h"
#include "request/encode.h"

namespace ondral {

inline constexpr std::size_t kPartListMax = 100000;
inline constexpr std::size_t kPartNamesMax = 502;

// Where part_list sends its links.
struct PartLinks {
  std::string script;     // the script path
  std::string item;       // the message number
  std::string utoken;     // the session token, not yet URL-encoded
  int fld = 0;            // the current folder
  bool no_slash = false;  // ini no_slash_filename: no file name in the path
  TextStyle style;        // the page's: WML pages get names only, the charset
                          // decodes encoded words, the style escapes them
};

// size_text - a size for people: "512 bytes", "12 KB", "1.3 MB"; "" for
// a negative (unknown) size.
[[nodiscard]] std::string size_text(long bytes);

// part_list_build - the attachment links of msg (see part_list), each
// followed by the part's size in brackets when it is known; the
// cleaned names, each followed by a blank, go to names_r (kPartNamesMax).
[[nodiscard]] std::string part_list_build(std::string_view msg, BoundaryTable& t, const PartLinks& links,
                                          std::string& names_r);

// part_list - the attachment links of the current message for the item
// page, one "<a href=...>shown name</a> " per named part separated by ", "
// (on WML pages the cleaned names only); fills part_names. The session
// token and folder number come from the caller. Longer than kPartListMax:
// "Too many parts in part_list throwing %d+" is logged and the list cut.
// The part reader is left at the end of the message.
[[nodiscard]] std::string part_list(std::string_view utoken, int item, int fld);

// part_names - the cleaned names of the last part_list.
[[nodiscard]] const std::string& part_names();

// item_parts_reset - forgets the names of the last part_list.
void item_parts_reset();

}  // namespace ondral

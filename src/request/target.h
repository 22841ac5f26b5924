// target.h - the folder and message a request names
//
// The fields "fld" (a folder number) and "item" (a message id) are read
// from the request in one place, here, and handed on as a MsgTarget value.
// A folder number is a whole decimal number (blanks around it allowed);
// anything else is malformed. Whether the folder exists is the user's
// settings' business (user_folder_ok): the pages refuse an unknown folder
// before they touch the disk, so no request can make a directory.
//
// State:    the parsed target of this request, cached on first use;
//           cleared by form_reset() (a new request).
// Failures: none here; a malformed or unknown folder is refused by the
//           page that reads it ("Invalid folder number %d").
#pragma once

#include <optional>
#include <string_view>

namespace ondral {

struct MsgTarget {
  std::optional<int> fld;      // the folder named, when the request names one
  bool fld_malformed = false;  // "fld" was given but is not a number
  int item = 0;                // the message id (0 when absent or not a number)
};

// msg_target_parse - the target of the two field texts (fld absent: nullopt).
[[nodiscard]] MsgTarget msg_target_parse(std::optional<std::string_view> fld, std::string_view item);

// msg_target - the target of this request (form fields, then query).
[[nodiscard]] const MsgTarget& msg_target();

// msg_target_forget - drops the cached target (request reset).
void msg_target_forget();

}  // namespace ondral

// date_vars.h - the numeric date of a message as page variables
//
// The list and item pages show a message's date in the order the ini key
// date_format asks for and give its day, month and year as page variables
// of their own. The reading of the date is the message layer's
// (mime/date.h); this module sets the variables.
//
// State:    none of its own; writes the page variables h_date_d, h_date_m,
//           h_date_mn and h_date_y.
// Reads:    ini date_format; the page's text style (value_encode).
// Limits:   those of h_date_parts.
// Failures: none; a date that cannot be read is given back as it is and
//           sets no variable.
#pragma once

#include <string>
#include <string_view>

#include "mime/date.h"

namespace ondral {

// h_date_day - h_date_parts with the ini date_format; sets the page
// variables h_date_d, h_date_m, h_date_mn and h_date_y (HTML-escaped).
[[nodiscard]] std::string h_date_day(std::string_view date);

// h_date_set - the page variables h_date_d, h_date_m, h_date_mn and
// h_date_y of a date read by h_date_parts (HTML-escaped); a date whose
// pieces were not found sets none of them.
void h_date_set(const DateDay& r);

}  // namespace ondral

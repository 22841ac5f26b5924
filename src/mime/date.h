// date.h - the date header: display forms and a time for ordering
//
// The display forms (h_date_trim, h_date_parts, h_date_time, h_date_t24)
// take the words of a date header apart the way the list and item pages
// show them; parsedate reads the whole date into one time value, the only
// one the program has: sorting a folder by date uses it too.
//
// State:    none.
// Reads:    nothing outside its parameters.
// Limits:   display forms read kHeadMax bytes of the value; parsedate reads
//           kParseDateMax bytes.
// Failures: nothing throws. Unreadable input gives the input back (display
//           forms), "" (the times of day) or 0 (parsedate); a month name
//           that is not found is logged by xmonth_find.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kParseDateMax = 199;
// Corrections beyond this many seconds (27 hours) are not zones: they count
// as none.
inline constexpr long kZoneMax = 97200;

// h_date_trim - "12 Mar 2002" from a date header value.
[[nodiscard]] std::string h_date_trim(std::string_view date);

// xmonth_find - 1-12 for a month name (first three letters, no case), else
// 0 (logged "Could not find month (%s %s)\n").
[[nodiscard]] int xmonth_find(std::string_view s);

// The date values h_date_parts derives.
struct DateDay {
  std::string result;  // "%d/%d/%d" in the chosen order, or the input
  bool set = false;    // day, month and year were found
  long d = 0, mn = 0, y = 0;
  std::string m;  // lower-case month name, "" when unknown
};

// h_date_parts - the numeric date of a header value in the order fmt
// gives ("dmy", "ymd", anything else month/day/year). A year of the 1900s
// is given in two digits.
[[nodiscard]] DateDay h_date_parts(std::string_view date, std::string_view fmt);

// h_date_time - "2:07:33 pm"; h_date_t24 - "14:07:33"; "" without ':'.
[[nodiscard]] std::string h_date_time(std::string_view date);
[[nodiscard]] std::string h_date_t24(std::string_view date);

// month_find - 0-11 for "jan".."dec" (first three letters, no case), or -1.
[[nodiscard]] int month_find(std::string_view word);

// tzone_find - the seconds to add to a local time in the named zone to get
// Greenwich time (the table, then the single military letters); 0 unknown.
[[nodiscard]] long tzone_find(std::string_view name);

// get_hour - hours, minutes and seconds of a time word ("14:07:33",
// "14:07", "14", "7" in three characters, "1407"); false unreadable.
[[nodiscard]] bool get_hour(std::string_view word, int& h_r, int& m_r, int& s_r);

// get_zone - the correction (seconds to add to reach Greenwich time) of a
// zone word: "+hhmm" negative, "-hhmm" positive, digits without a sign
// (a '+' lost on the way) as "+hhmm", at most four digits read; else a
// name from the table (tzone_find), also in parentheses ("(EST)").
[[nodiscard]] long get_zone(std::string_view word);

// parsedate - the Greenwich time of a date header in seconds since 1970,
// for ordering messages; 0 when the date cannot be read.
//
// Words are separated by blanks (and the comma after a weekday); a leading
// word that does not start with a digit (the weekday) is skipped. Then come
// the day (1-31), the month (its first three letters) and the year (two
// digits below 50 are 20xx, up to 200 19xx; 1900-9999, starting with a
// digit), an optional time of day (get_hour; midnight when absent, 0 when
// present but unreadable) and up to two zone words: the first numeric
// offset among them decides, else the first zone name ("-0500 (EST)" is
// five hours west, not ten; "GMT +0100" one hour east). A correction
// beyond kZoneMax counts as none.
[[nodiscard]] std::time_t parsedate(std::string_view date);

}  // namespace ondral

// date.cpp - display forms of a date header and its time for ordering
#include "mime/date.h"

#include <algorithm>
#include <array>
#include <optional>

#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/walk.h"

namespace ondral {

namespace {

constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};

struct Zone {
  const char* name;
  int dst;
  int minutes_west;
};

constexpr Zone kZones[] = {
    {"gmt", 0, 0},     {"ut", 0, 0},      {"utc", 0, 0},     {"cut", 0, 0},     {"z", 0, 0},       {"wet", 0, 0},
    {"bst", 1, 0},     {"nst", 0, 210},   {"ndt", 1, 210},   {"ast", 0, 240},   {"adt", 1, 240},   {"est", 0, 300},
    {"edt", 1, 300},   {"cst", 0, 360},   {"cdt", 1, 360},   {"mst", 0, 420},   {"mdt", 1, 420},   {"pst", 0, 480},
    {"pdt", 1, 480},   {"yst", 0, 540},   {"ydt", 1, 540},   {"akst", 0, 540},  {"akdt", 1, 540},  {"hst", 0, 600},
    {"hast", 0, 600},  {"hadt", 1, 600},  {"ces", 1, -120},  {"cest", 1, -120}, {"mez", 0, -60},   {"mezt", 1, -120},
    {"cet", 0, -60},   {"met", 0, -60},   {"eet", 0, -120},  {"msk", 0, -180},  {"msd", 1, -240},  {"wast", 0, -480},
    {"wadt", 1, -540}, {"hkt", 0, -480},  {"cct", 0, -480},  {"jst", 0, -540},  {"kst", 0, -540},  {"kdt", 0, -600},
    {"cast", 0, -570}, {"cadt", 1, -570}, {"east", 0, -600}, {"eadt", 1, -600}, {"nzst", 0, -720}, {"nzdt", 1, -720},
};

// A number kept in a range that any int holds, for the date arithmetic.
int clamp_int(long v) { return static_cast<int>(std::clamp(v, -100000L, 100000L)); }

}  // namespace

// h_date_trim - day, month and year of a date header
std::string h_date_trim(std::string_view date) {
  std::string_view p = cut(date, kHeadMax);
  std::size_t c = p.find(',');
  if (c != std::string_view::npos) p.remove_prefix(c + 1);
  while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
  std::size_t pos = 0;
  for (int blanks = 0; pos < p.size(); ++pos) {
    if (p[pos] == ' ' && ++blanks == 3) break;
  }
  return std::string(p.substr(0, pos));
}

int xmonth_find(std::string_view s) {
  if (s.size() >= 3) {
    for (std::size_t m = 0; m < kMonths.size(); ++m) {
      if (iequals(s.substr(0, 3), kMonths[m])) return static_cast<int>(m) + 1;
    }
  }
  imsg("Could not find month (%s %s)\n", printable(cut(s, 3)).c_str(), printable(s).c_str());
  return 0;
}

// h_date_parts - the numeric date of a header value
DateDay h_date_parts(std::string_view date, std::string_view fmt) {
  DateDay r;
  std::string_view copy = cut(date, kHeadMax);
  r.result.assign(copy);
  std::string_view p = copy;
  std::size_t c = p.find(',');
  if (c != std::string_view::npos) p.remove_prefix(c + 1);
  while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
  long day = atoi_prefix(p);
  std::size_t b1 = p.find(' ');
  if (b1 == std::string_view::npos) return r;
  std::string_view rest = p.substr(b1 + 1);
  std::size_t b2 = rest.find(' ');
  if (b2 == std::string_view::npos) return r;
  std::string_view word = rest.substr(0, b2);
  long mn = xmonth_find(word);
  if (mn == 0) {
    std::size_t slash = word.find('/');
    if (slash != std::string_view::npos) {
      day = atoi_prefix(word.substr(0, slash));
      mn = atoi_prefix(word.substr(slash + 1));
    } else {
      imsg("Could not find month in {%s}", printable(copy).c_str());
    }
  }
  long year = atoi_prefix(rest.substr(b2 + 1));
  if (year > 99 && year >= 1900 && year <= 1999) year -= 1900;
  r.set = true;
  r.d = day;
  r.mn = mn;
  r.y = year;
  if (mn >= 1 && mn <= 12) r.m = kMonths[static_cast<std::size_t>(mn - 1)];
  if (fmt == "dmy")
    r.result = strprintf("%ld/%ld/%ld", day, mn, year);
  else if (fmt == "ymd")
    r.result = strprintf("%ld/%ld/%ld", year, mn, day);
  else
    r.result = strprintf("%ld/%ld/%ld", mn, day, year);
  return r;
}

namespace {

// The hour and the text after it of a date's time, for the two time helpers.
bool date_time_parts(std::string_view date, long& hour_r, std::string_view& rest_r) {
  date = cut(date, kHeadMax);
  std::size_t colon = date.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t start = 0;
  std::size_t b = date.rfind(' ', colon);
  if (b != std::string_view::npos) start = b + 1;
  hour_r = atoi_prefix(date.substr(start));
  std::size_t from = std::min(start + 3, date.size());
  rest_r = date.substr(from);
  rest_r = rest_r.substr(0, rest_r.find(' '));
  return true;
}

}  // namespace

std::string h_date_time(std::string_view date) {
  long h = 0;
  std::string_view rest;
  if (!date_time_parts(date, h, rest)) return {};
  std::string r(rest);
  return strprintf("%ld:%s %s", h < 13 ? h : h - 12, r.c_str(), h < 12 ? "am" : "pm");
}

std::string h_date_t24(std::string_view date) {
  long h = 0;
  std::string_view rest;
  if (!date_time_parts(date, h, rest)) return {};
  std::string r(rest);
  return strprintf("%ld:%s", h, r.c_str());
}

int month_find(std::string_view word) {
  if (word.size() < 3) return -1;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (iequals(word.substr(0, 3), kMonths[m])) return static_cast<int>(m);
  }
  return -1;
}

long tzone_find(std::string_view name) {
  for (const Zone& z : kZones) {
    if (iequals(name, z.name)) return z.minutes_west * 60L - z.dst * 3600L;
  }
  // Military letters: a-i and k-m are east of Greenwich (+1 to +12 hours),
  // n-y west (-1 to -12); j is not a zone and z is in the table.
  if (name.size() == 1) {
    unsigned char c = ascii_lower(static_cast<unsigned char>(name[0]));
    if (c >= 'a' && c <= 'i') return -3600L * (c - 'a' + 1);
    if (c >= 'k' && c <= 'm') return -3600L * (c - 'k' + 10);
    if (c >= 'n' && c <= 'y') return 3600L * (c - 'n' + 1);
  }
  return 0;
}

bool get_hour(std::string_view w, int& h_r, int& m_r, int& s_r) {
  h_r = m_r = s_r = 0;
  std::size_t c1 = w.find(':');
  if (c1 != std::string_view::npos) {
    h_r = clamp_int(atoi_prefix(w.substr(0, c1)));
    std::string_view rest = w.substr(c1 + 1);
    m_r = clamp_int(atoi_prefix(rest));
    std::size_t c2 = rest.find(':');
    if (c2 != std::string_view::npos) s_r = clamp_int(atoi_prefix(rest.substr(c2 + 1)));
    return true;
  }
  switch (w.size()) {
    case 2:
      h_r = clamp_int(atoi_prefix(w));
      return true;
    case 3:
      h_r = clamp_int(atoi_prefix(w.substr(0, 1)));
      return true;
    case 4:
      h_r = clamp_int(atoi_prefix(w.substr(0, 2)));
      m_r = clamp_int(atoi_prefix(w.substr(2, 2)));
      return true;
    default:
      return false;
  }
}

namespace {

// zone_digits - the digits of a numeric zone word, after one '+', '-' or
// blank (a '+' that became a blank on the way); "" when it is a name.
std::string_view zone_digits(std::string_view w) {
  if (!w.empty() && (w[0] == '+' || w[0] == '-' || w[0] == ' ')) w.remove_prefix(1);
  if (w.empty() || !ascii_isdigit(static_cast<unsigned char>(w[0]))) return {};
  return w;
}

}  // namespace

// get_zone - the correction of one zone word
long get_zone(std::string_view w) {
  if (w.empty()) return 0;
  const std::string_view digits = zone_digits(w);
  if (!digits.empty()) {
    // West of Greenwich ('-') is added, east ('+', or no sign) taken off.
    const long sign = w[0] == '-' ? 1 : -1;
    std::size_t k = 0;
    while (k < digits.size() && k < 4 && ascii_isdigit(static_cast<unsigned char>(digits[k]))) ++k;
    const long v = atoi_prefix(digits.substr(0, k));
    return sign * ((v / 100) * 3600 + (v % 100) * 60);
  }
  // A zone name may stand in parentheses, as a comment.
  if (w.size() > 2 && w.front() == '(' && w.back() == ')') w = w.substr(1, w.size() - 2);
  return tzone_find(w);
}

// parsedate - a time value for ordering messages by their date header
std::time_t parsedate(std::string_view date) {
  const std::string_view buf = cut(date, kParseDateMax);
  std::size_t pos = 0;
  bool first = true;
  // The words of the date; the separator that ended a word is used up with
  // it, and only the first word may also end at a comma (the weekday's).
  auto next_word = [&]() -> std::optional<std::string_view> {
    std::string_view delims = first ? std::string_view(", \n\t") : std::string_view(" \n\t");
    first = false;
    while (pos < buf.size() && delims.find(buf[pos]) != std::string_view::npos) ++pos;
    if (pos >= buf.size()) return std::nullopt;
    std::size_t start = pos;
    while (pos < buf.size() && delims.find(buf[pos]) == std::string_view::npos) ++pos;
    std::string_view w = buf.substr(start, pos - start);
    if (pos < buf.size()) ++pos;
    return w;
  };
  std::optional<std::string_view> w = next_word();
  if (w && !ascii_isdigit(static_cast<unsigned char>((*w)[0]))) w = next_word();
  if (!w) return 0;
  const long day = atoi_prefix(*w);
  if (day < 1 || day > 31) return 0;
  if (!(w = next_word())) return 0;
  const int month = month_find(*w);
  if (month < 0) return 0;
  if (!(w = next_word()) || !ascii_isdigit(static_cast<unsigned char>((*w)[0]))) return 0;
  long year = atoi_prefix(*w);
  if (year < 50)
    year += 2000;
  else if (year <= 200)
    year += 1900;
  if (year < 1900 || year > 9999) return 0;
  int h = 0, m = 0, s = 0;
  long corr = 0;
  if ((w = next_word())) {
    if (!get_hour(*w, h, m, s)) return 0;
    // Up to two zone words: a numeric offset says exactly where the time
    // was taken, so it wins over a name (often a comment beside it, as in
    // "-0500 (EST)"); a name counts only when no offset is given.
    std::optional<long> offset, named;
    for (int k = 0; k < 2 && (w = next_word()); ++k) {
      if (!zone_digits(*w).empty()) {
        if (!offset) offset = get_zone(*w);
      } else if (!named) {
        named = get_zone(*w);
      }
    }
    corr = offset ? *offset : named.value_or(0);
  }
  if (corr > kZoneMax || corr < -kZoneMax) corr = 0;
  std::tm tm{};
  tm.tm_mday = static_cast<int>(day);
  tm.tm_mon = month;
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return ::timegm(&tm) + static_cast<std::time_t>(corr);
}

}  // namespace ondral

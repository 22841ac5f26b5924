// date_vars.cpp - the numeric date of a message as page variables
#include "reading/date_vars.h"

#include "config/ini.h"
#include "mime/date.h"
#include "request/encode.h"
#include "request/vars.h"

namespace ondral {

// h_date_day - the numeric date, and its pieces as page variables
std::string h_date_day(std::string_view date) {
  DateDay r = h_date_parts(date, wm_ini_get("date_format"));
  h_date_set(r);
  return r.result;
}

void h_date_set(const DateDay& r) {
  if (!r.set) return;
  var_set("h_date_d", value_encode(std::to_string(r.d)));
  var_set("h_date_m", value_encode(r.m));
  var_set("h_date_mn", value_encode(std::to_string(r.mn)));
  var_set("h_date_y", value_encode(std::to_string(r.y)));
}

}  // namespace ondral

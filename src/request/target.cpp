// target.cpp - the folder and message a request names
#include "request/target.h"

#include <charconv>

#include "lib/strutil.h"
#include "request/form.h"

namespace ondral {
namespace {

std::optional<MsgTarget>& cached() {
  static std::optional<MsgTarget> t;
  return t;
}

// whole_number - a decimal number with an optional sign, blanks around it.
std::optional<int> whole_number(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

MsgTarget msg_target_parse(std::optional<std::string_view> fld, std::string_view item) {
  MsgTarget t;
  if (fld) {
    // A blank field counts as folder 0, as forms have always sent it.
    t.fld = trim(*fld).empty() ? std::optional<int>(0) : whole_number(*fld);
    t.fld_malformed = !t.fld;
  }
  t.item = static_cast<int>(atoi_prefix(trim(item)));
  return t;
}

const MsgTarget& msg_target() {
  std::optional<MsgTarget>& t = cached();
  if (!t) t = msg_target_parse(nform_find("fld"), form_find("item"));
  return *t;
}

void msg_target_forget() { cached().reset(); }

}  // namespace ondral

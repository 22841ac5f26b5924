// encode_request.cpp - the encoders' styles taken from the request
//
// The one place where the encoders meet request state: the page settings
// are read here, at the moment of the call, so that a setting changed
// part-way through a page holds for every later encoding, as it does for
// page code.
#include "request/encode.h"

#include "config/ini.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"

namespace ondral {

// text_style_of_request - how the page being built escapes text
TextStyle text_style_of_request() {
  TextStyle s;
  s.wml = gwml;
  s.eight_bit = g_eight_bit;
  s.iso = ini_true("iso") != 0;
  s.swedish = ini_true("swedish") != 0;
  s.asis = v_asis;
  s.font = v_font;
  s.wrap = ini_num("read_wrap");
  return s;
}

// link_style_of_request - how the page being built links addresses
LinkStyle link_style_of_request() {
  LinkStyle l;
  l.off = ini_true("no_ref_encode") != 0;
  l.direct = ini_true("no_cmd_url") != 0;
  l.newpage = ini_true("url_newpage") != 0;
  l.options = wm_ini_get("inline_options");
  l.script = ini_state().path_script;
  l.refto = var_find("refto");
  return l;
}

// value_encode - a value in the style of the page being built
std::string value_encode(std::string_view s) { return value_encode(s, text_style_of_request()); }

std::string value_encode(const char* s) { return s == nullptr ? std::string() : value_encode(std::string_view(s)); }

}  // namespace ondral

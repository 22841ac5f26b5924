// request_state.h - the state of a fresh request for in-process tests
//
// start_request resets every owner's state, applies an ini text and sends
// the log to a file in the test's directory with debug lines on, as a
// request that has read its ini file would. Header-only: it calls the
// subsystems, which the test programs link.
#pragma once

#include <string>
#include <string_view>

#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"

namespace ondral::test {

inline void start_request(const TempDir& dir, std::string_view ini_text) {
  request_reset_all();
  std::string vhost;
  ini_parse(ini_text, vhost);
  ini_apply_defaults();
  log_state().pre_ini = false;
  log_state().dodebug = true;
  log_state().log_file = dir.file("test.log");
}

}  // namespace ondral::test

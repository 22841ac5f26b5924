// tpl_vars.cpp - the common page variables set before every page
//
// tpl_init runs before every page template. This file sets the variables
// that come from the request and the installation; the ones that describe
// the signed-in user (settings, folders, session links) join them when
// sessions are part of the build.
#include "templates/tpl.h"

#include <string>

#include "config/ini.h"
#include "front/encode.h"
#include "front/form.h"
#include "front/globals.h"
#include "front/page.h"
#include "lib/platform.h"
#include "lib/strutil.h"

namespace ondral {

void tpl_init() {
  tpl_mode_reset();  // normal mode, collection buffers emptied
  if (auto d = nform_find("docmd"); d && f_error_text().empty()) var_set("docmd", value_encode(*d));
  var_set("user_agent", value_encode(guser_agent));
  if (!wm_ini_get("netauth").empty()) var_set("netauth", wm_ini_get("netauth"));
  var_set("vhost", value_encode(g_vhost));
  std::string server = value_encode(g_server);
  if (g_server_port != 80 && g_server_port != 0) {
    server += strprintf(":%d", g_server_port);
    var_set("vhost_port", strprintf(":%d", g_server_port));
  }
  var_set("server", server);
  var_set("http", g_http);
  const IniState& is = ini_state();
  std::string action = value_encode(is.path_script);
  var_set("b_action", action);
  var_set("action", action);
  var_set("nwimg", value_encode(is.gnwimg));
  std::time_t t = now();
  var_set("time", std::to_string(static_cast<long long>(t)));
  var_set("t", std::to_string(static_cast<long long>(t % 99)));
  var_set("pid", std::to_string(pid));
  static const char* kVars[] = {"var1", "var2", "var3", "var4", "var5", "var6", "var7"};
  for (int i = 0; i < 7; ++i) var_set(kVars[i], wm_ini_get(IniKey(ini_find(kVars[i]))));
  var_set("product", strprintf("%s %s", kProduct, kVersion));
  const std::string& top = wm_ini_get("top");
  std::string target = gwml ? std::string() : " target=\"" + value_encode(top) + "\"";
  var_set("copyright", strprintf("<a href=\"%s?cmd=help\"%s>%s %s</a>", action.c_str(), target.c_str(), kProduct,
                                 kVersion));
  var_set("copyright2", strprintf("%s %s web mail", kProduct, kVersion));
  var_set("top", top);
}

}  // namespace ondral

// chpass.cpp - the password-change pages (see chpass.h)
#include "features/chpass.h"

#include <string>
#include <string_view>

#include "accounts/user.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "retrieval/net.h"
#include "retrieval/pop.h"
#include "session/login.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

void net_err_sink(const char* text) { lmsg("%s", text); }
void net_info_sink(const char* text) { imsg("%s", text); }

// show_page - the change page with the host and user name of the form.
int show_page() {
  var_set("pop_name", value_encode(cut(form_find("pop_name"), kField)));
  var_set("pop_user", value_encode(cut(form_find("pop_user"), kField)));
  tpl_show("ch_pass");
  return 1;
}

// set_msg - the page's message ("<br>" written "<br/>" on WML pages).
void set_msg(std::string text) {
  if (gwml) {
    for (std::size_t at = text.find("<br>"); at != std::string::npos; at = text.find("<br>", at))
      text.replace(at, 4, "<br/>");
  }
  var_set("msg", text);
}

// poppass_port - ini poppass_port, 106 when unset or not a port.
int poppass_port() {
  const long p = atoi_prefix(wm_ini_get("poppass_port"));
  return p > 0 && p < 65536 ? static_cast<int>(p) : kPoppassPort;
}

}  // namespace

int f_ch_pass(int slot) {
  if (!user_checkauth()) return 0;
  if (slot < 0 || slot >= kChPassSlots) slot = 0;
  const PopAccount& a = g_ui.pop[static_cast<std::size_t>(slot)];
  var_set("pop_name", value_encode(cut(a.xpop_name.empty() ? get_host(slot) : a.xpop_name, kField)));
  var_set("pop_user", value_encode(cut(a.xpop_user, kField)));
  tpl_show("ch_pass");
  return 1;
}

int r_ch_pass() {
  if (!user_checkauth()) return 0;
  if (!login_state().token_in_request) {
    imsg("Password change without the session token refused");
    f_error("%s", lang_get("Please use the buttons of this page.\n"));
    return show_page();
  }
  const std::string host(cut(form_find("pop_name"), kField));
  const std::string user(cut(form_find("pop_user"), kField));
  const std::string& old_pass = form_find("old_pass");
  const std::string& new1 = form_find("new_pass1");
  const std::string& new2 = form_find("new_pass2");
  if (new1 != new2) {
    var_set("msg", lang_get("The two new password entries dont match, please re enter"));
    return show_page();
  }
  NetObj n;
  if (!net_init(n, net_err_sink, net_info_sink)) {
    lmsg("net_init failed\n");
    set_msg(strprintf(lang_get("Change password failed. Error %s"), value_encode(net_texterror(n)).c_str()));
    return show_page();
  }
  if (net_has_line_break(new1)) {
    n.code = kNetErrBadText;
    set_msg(strprintf(lang_get("Change password failed. Error %s"), value_encode(net_texterror(n)).c_str()));
    return show_page();
  }
  if (!net_set_user(n, user, old_pass)) {
    lmsg("net_set_user failed\n");
    set_msg(strprintf(lang_get("Change password failed. Error %s"), value_encode(net_texterror(n)).c_str()));
    return show_page();
  }
  if (!net_set(n, host, poppass_port(), kNetPoppass)) {
    lmsg("net_set failed\n");
    set_msg(strprintf(lang_get("Change password failed. Error %s"), value_encode(net_texterror(n)).c_str()));
    return show_page();
  }
  if (!net_change_pass(n, new1)) {
    set_msg(
        strprintf(lang_get("Change password failed. Error %s<br> Sysadmin may need to install a poppassd server from"),
                  value_encode(net_texterror(n)).c_str()) +
        " " + value_encode(lang_get(kPoppassdSource)));
    net_send_quit(n);
    net_clear(n);
    return show_page();
  }
  var_set("msg", lang_get("Password change succeeded"));
  net_send_quit(n);
  net_clear(n);
  for (int slot = 0; slot < kPopSlots; ++slot) {
    PopAccount& a = g_ui.pop[static_cast<std::size_t>(slot)];
    if (a.xpop_user != user) continue;
    if (a.xpop_name == host || (a.xpop_name.empty() && get_host(slot) == host)) {
      a.xpop_pass = new1;
      ui_changed = true;
    }
  }
  user_write();
  if (ui_changed) emsg("Failed to save new settings");
  if (xisframes && !form_find("newframe").empty()) {
    tpl_show("frame");
    return 1;
  }
  return do_list();
}

}  // namespace ondral

// tpl_vars.cpp - the common page variables set before every page
//
// tpl_init runs before every page template, so it stays cheap: it reads
// what the request already holds (the request, the ini table, the user
// record read once per request, the session and fetch state) and touches
// no file. Variables that describe the user are set only once the user's
// settings have been read; the login page has none of them.
//
// Every value that comes from outside (the request, the settings file,
// mail) enters HTML-escaped: templates write variables as they stand.
#include "session/tpl_vars.h"

#include <string>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/plain.h"
#include "request/vars.h"
#include "retrieval/pop.h"
#include "session/links.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "store/fld_pick.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

const char* checkbox(bool on) { return on ? "checked" : ""; }

void var_num(std::string_view name, long long v) { var_set(name, std::to_string(v)); }

// token_hidden - pages carry no token for the rest of the request.
bool token_hidden() { return login_state().gbad || pop_state().gbad; }

// user_vars - the variables that describe the user u: the signed-in user,
// or a user with the default settings on pages without one (the sign-in
// page), so that "sort_on" is "arrival" there too and nothing stays unset.
void user_vars(const UserRecord& u, const SelfLinks& links) {
  const SortParts sp = tpl_sort_parts(u.sort_on);
  var_set("sort_on", value_encode(u.sort_on.empty() ? std::string_view("arrival") : std::string_view(u.sort_on)));
  var_set("sort_field", value_encode(lang_get(sp.field.c_str())));
  var_set("sort_direction", lang_get(sp.ascending ? "ascending" : "descending"));
  var_set("sort_words", value_encode(tpl_sort_words(u.sort_on)));
  // The column headings: each sorts by its column, a second click the
  // other way round.
  const struct {
    const char* name;
    const char* down;
    const char* up;
    const char* first;
  } columns[] = {{"subject", "subject:", "-subject:", "subject:"},
                 {"from", "from:", "-from:", "from:"},
                 {"date", "datetime", "-datetime", "-datetime"},
                 {"size", "bytes:", "-bytes:", "-bytes:"}};
  // The headings' links end in "sort_on=": the page adds the key.
  var_set("b_sort", links("list", {{"fld", std::to_string(u.xfolder)}}) + "&amp;sort_on=");
  for (const auto& c : columns) {
    const SortHeading h = tpl_sort_heading(u.sort_on, c.down, c.up, c.first);
    const std::string n = c.name;
    var_set("sort_next_" + n, url_encode(h.next));
    var_set("sort_arrow_" + n, h.arrow);
    var_set("sort_aria_" + n, h.aria);
  }
  var_set("real_name", value_encode(u.real_name));
  var_set("v_myfrom", checkbox(u.v_myfrom != 0));
  var_set("frames", checkbox(xisframes));
  var_set("nm_sound", value_encode(u.nm_sound));
  var_set("usex", value_encode(u.usex));
  var_set("uaddress", value_encode(uaddress));
  var_set("parent", value_encode(u.parent));
  var_set("remote_addr", value_encode(u.xremote_addr));
  var_set("uvar1", value_encode(uvar1));
  var_set("uvar2", value_encode(uvar2));
  var_set("uvar3", value_encode(uvar3));
  var_set("uvar4", value_encode(uvar4));
  var_set("copyself", checkbox(u.xcopyself != 0));
  var_set("addsig", checkbox(u.xaddsig != 0));
  var_set("rmove", checkbox(u.xrmove != 0));
  var_set("send_autocc", checkbox(u.xautocc != 0));
  var_set("autoadd", checkbox(u.xautoadd != 0));
  var_set("autoadda", checkbox(u.xautoadda != 0));
  // The forward-with-edits page sets its own (checked) value.
  if (!xisfwdedit) var_set("fwdedit_attachments", checkbox(form_true("fwdedit_attachments") != 0));
  var_set("pop_name0", value_encode(u.pop[0].xpop_name));
  var_set("pop_user0", value_encode(u.pop[0].xpop_user));
  // The rule variables (the log of the filtering rules of this request)
  // come with the filtering rules.
  var_num("fld", u.xfolder);
  if (u.rejected != 0) var_num("rejected", u.rejected);
  // The notice in plain words; the text with its code stays in the log.
  if (!pop_state().xinfomsg.empty()) {
    var_set("info_msg", value_encode(plain_words(pop_state().xinfomsg)));
    var_set("info_code", value_encode(pop_state().xinfomsg));
  }
  var_set("folder", value_encode(get_xfld_name(u.xfolder)));
  // The trash's list page offers to empty it.
  if (u.xwaste > 0 && u.xfolder == u.xwaste) var_set("in_trash", "true");
  var_num("page_size", u.xpage_size);
  var_num("wml_page_size", u.xwml_page_size);
  var_num("disk_use_kbytes", u.xdiskuse / 1024);
  var_num("disk_quota_kbytes", u.xdiskquota);
  var_num("max_download_kbytes", u.xmax_download_kbytes);
  var_num("max_download_msgs", u.xmax_download_msgs);
  const TplState& ts = tpl_state();
  if (!ts.next_item.empty()) {
    const std::string id = url_encode(ts.next_item);
    var_set("b_next", links("item", {{"item", ts.next_item}}));
    var_set("bn", id);
  }
  var_set("refto", links("send", {{"to", ""}}));
  if (!ts.prev_item.empty()) {
    const std::string id = url_encode(ts.prev_item);
    var_set("b_prev", links("item", {{"item", ts.prev_item}}));
    var_set("bp", id);
  }
  if (u.xnosortpick) var_set("nosortpick", "checked");
  if (u.xnosortaddr) var_set("nosortaddr", "checked");
  if (u.xpopall) var_set("popall", "checked");
  if (u.xwysiwyg) var_set("wysiwyg", "checked");
  if (u.xcookie != 0) {
    var_set("cookie_set", "checked");
    var_set("cookie_selected", "selected");
  }
}

}  // namespace

std::string tpl_link_token() {
  if (token_hidden() || ini_true("require_cookies")) return {};
  return url_encode(login_state().token);
}

SortParts tpl_sort_parts(std::string_view sort_on) {
  SortParts p;
  if (sort_on.empty()) {
    p.field = "arrival";
    return p;
  }
  p.ascending = sort_on.front() == '-';
  if (p.ascending) sort_on.remove_prefix(1);
  p.field = std::string(sort_on);
  return p;
}

std::string tpl_sort_words(std::string_view sort_on) {
  static constexpr struct {
    std::string_view key;
    const char* words;
  } kWords[] = {
      {"", "order of arrival, newest first"},
      {"arrival", "order of arrival, newest first"},
      {"-datetime", "date, newest first"},
      {"datetime", "date, oldest first"},
      {"subject:", "subject, A to Z"},
      {"-subject:", "subject, Z to A"},
      {"from:", "sender, A to Z"},
      {"-from:", "sender, Z to A"},
      {"-bytes:", "size, largest first"},
      {"bytes:", "size, smallest first"},
  };
  for (const auto& w : kWords)
    if (w.key == sort_on) return lang_get(w.words);
  std::string field(sort_on.substr(!sort_on.empty() && sort_on[0] == '-' ? 1 : 0));
  if (!field.empty() && field.back() == ':') field.pop_back();
  return field;
}

SortHeading tpl_sort_heading(std::string_view sort_on, std::string_view down, std::string_view up,
                             std::string_view first) {
  SortHeading h;
  if (sort_on == down) {
    h.next = up;
    h.arrow = " \xE2\x96\xB2";  // " ▲"
    h.aria = "ascending";
  } else if (sort_on == up) {
    h.next = down;
    h.arrow = " \xE2\x96\xBC";  // " ▼"
    h.aria = "descending";
  } else {
    h.next = first;
    h.aria = "none";
  }
  return h;
}

std::string tpl_pop_label(std::string_view user, std::string_view server, long width) {
  std::string label(user);
  if (user.find('@') == std::string_view::npos) {
    label += '@';
    label += server;
  }
  if (width >= 1 && width <= kPoplistWidthMax && label.size() > static_cast<std::size_t>(width))
    label.resize(static_cast<std::size_t>(width));
  return value_encode(label);
}

std::string tpl_poplist(const PopAccount* slots, int nslots, int current, long width, bool separator) {
  std::string out;
  auto add = [&out](const std::string& entry) {
    if (out.size() + entry.size() <= kPoplistMax) out += entry;
  };
  if (nslots > 0 && !slots[0].xpop_name.empty()) {
    const std::string label = tpl_pop_label(slots[0].xpop_user, slots[0].xpop_name, width);
    add(separator ? label : "<option value=\"0\"> " + label);
  }
  for (int i = 1; i < nslots; ++i) {
    if (slots[i].xpop_name.empty()) continue;
    add(strprintf("</option>\n<option value=\"%d\" %s>%s", i, i == current ? "selected" : "",
                  tpl_pop_label(slots[i].xpop_user, slots[i].xpop_name, width).c_str()));
  }
  return out;
}

void tpl_init() {
  const bool have_user = !user_current().empty();
  const bool have_settings = user_read_state().read;
  if (have_user) var_set("user_dir", value_encode(user_dir(user_current())));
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
  const SelfLinks links;
  const std::string& action = links.action();
  var_set("b_action", action);
  var_set("action", action);
  var_set("nwimg", value_encode(is.gnwimg));

  // The session token: hidden for the rest of the request once a check
  // failed; with require_cookies it lives only in the cookie.
  if (token_hidden()) {
    var_set("utoken", "");
    var_set("logged_out", "true");
  } else if (!ini_true("require_cookies") && !login_state().token.empty()) {
    var_set("utoken", url_encode(login_state().token));
  }
  // Forms carry the token in their (posted) body even when links leave it
  // out: an action is taken only with the token in the request itself.
  if (login_state().check_ok && !login_state().token.empty()) var_set("form_token", url_encode(login_state().token));
  if (have_settings) {
    user_vars(g_ui, links);
  } else {
    static const UserRecord kDefaults;
    user_vars(kDefaults, links);
  }
  if (xisframes) var_set("isframes", "true");
  std::time_t t = now();
  var_num("time", static_cast<long long>(t));
  var_num("t", static_cast<long long>(t % 99));
  var_num("pid", os_pid());
  if (have_user) {
    var_set("user", value_encode(user_only_ns(user_current())));
    var_set("fuser", value_encode(user_only(user_current())));
  }
  static const IniKey kVars[] = {"var1", "var2", "var3", "var4", "var5", "var6", "var7"};
  static const char* const kVarNames[] = {"var1", "var2", "var3", "var4", "var5", "var6", "var7"};
  for (int i = 0; i < 7; ++i) var_set(kVarNames[i], wm_ini_get(kVars[i]));
  if (have_settings) {
    const std::string& sep = wm_ini_get("separator");
    var_set("poplist", tpl_poplist(g_ui.pop.data(), kPopSlots, g_ui.xpop_cur, ini_num("poplist_width"), !sep.empty()));
    var_num("pop_cur", g_ui.xpop_cur);
    var_set("b_list", links("list"));
    var_set("b_send", links("send"));
    var_num("uage", g_ui.uage);
    const std::string from = value_encode(get_reply());
    var_set("from", from);
    if (var_find("reply").empty()) var_set("reply", from);
  }
  var_set("product", strprintf("%s %s", kProduct, kVersion));
  const std::string& top = wm_ini_get("top");
  std::string target = gwml ? std::string() : " target=\"" + value_encode(top) + "\"";
  var_set("copyright",
          strprintf("<a href=\"%s?cmd=help\"%s>%s %s</a>", action.c_str(), target.c_str(), kProduct, kVersion));
  var_set("copyright2", strprintf("%s %s web mail", kProduct, kVersion));
  if (have_settings) {
    fld_picklist("fldlist", g_ui.xfolder);
    fld_picklist("dfldlist", g_ui.xdstfld);
    // The same list with its last option closed and no HTML "selected"
    // (an attribute without a value, and none WML knows), for the phone
    // pages, which must be well-formed XML whatever the list holds.
    if (gwml && !var_find("dfldlist").empty()) {
      std::string opts = var_find("dfldlist") + "</option>";
      for (std::size_t at; (at = opts.find("<option selected ")) != std::string::npos;) opts.erase(at + 8, 9);
      var_set("dfldopts", opts);
    }
  }
  var_set("top", value_encode(top));
  if (var_find("attachment_names").empty())
    if (auto a = nform_find("attachment_names")) var_set("attachment_names", value_encode(*a));
  if (var_find("fwdedit").empty())
    if (auto f = nform_find("fwdedit")) var_set("fwdedit", value_encode(*f));
}

}  // namespace ondral

// prefs.cpp - the preferences page and its save
#include "features/prefs.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "rules/rules.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

constexpr long kPortMax = 65535;

// The TLS choices of an account, as stored, with their labels.
struct TlsChoice {
  const char* value;
  const char* label;
};
constexpr TlsChoice kTlsChoices[] = {{"", "As the site sets it"},
                                     {"stls", "STLS, required"},
                                     {"implicit", "TLS from the first byte"},
                                     {"auto", "TLS when offered"},
                                     {"off", "No TLS"}};

PopAccount& slot(int i) { return g_ui.pop[static_cast<std::size_t>(i)]; }

int to_int(long n) { return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX)); }

// number_field - the decimal value of a present form field.
std::optional<long> number_field(std::string_view name) {
  auto v = nform_find(name);
  if (!v) return std::nullopt;
  return atoi_prefix(*v);
}

// text_field - a present form field cut to n bytes.
std::optional<std::string> text_field(std::string_view name, std::size_t n) {
  auto v = nform_find(name);
  if (!v) return std::nullopt;
  return std::string(cut(*v, n));
}

// is_true - a yes/no field: a check box ("on"), "true" or "1".
bool is_true(std::string_view name) {
  const std::string& v = form_find(name);
  return form_true(name) != 0 || iequals(v, "true") || v == "1";
}

std::string default_port() {
  const std::string& p = wm_ini_get("port");
  return p.empty() ? std::string("110") : p;
}

bool tpl_set_defined(int n) {
  if (n == 0) return true;
  return n > 0 && n < kTplSets && !ini_state().tpls[static_cast<std::size_t>(n)].empty();
}

// tls_options - the option list of an account's TLS choice; for WML the
// select names its value, so nothing is marked.
std::string tls_options(std::string_view current) {
  std::string out;
  for (const TlsChoice& c : kTlsChoices) {
    const bool sel = !gwml && current == c.value;
    out += strprintf("<option value=\"%s\"%s>%s</option>", c.value, sel ? " selected" : "",
                     value_encode(lang_get(c.label)).c_str());
  }
  return out;
}

// tpl_set_options - the defined template sets; "" when only the main one.
std::string tpl_set_options() {
  std::string out;
  const int cur = ini_state().tpl_set;
  for (int i = 1; i < kTplSets; ++i) {
    if (!tpl_set_defined(i)) continue;
    out += strprintf("<option value=\"%d\"%s>%s</option>", i, !gwml && cur == i ? " selected" : "",
                     value_encode(strprintf(lang_get("Template set %d"), i)).c_str());
  }
  if (out.empty()) return out;
  return strprintf("<option value=\"0\"%s>%s</option>", !gwml && cur == 0 ? " selected" : "",
                   value_encode(lang_get("Standard")).c_str()) +
         out;
}

// list_var - a list shown one escaped entry a line.
void list_var(std::string_view name, const std::vector<std::string>& list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const std::string& e : list) items.push_back(value_encode(e));
  var_set_list(name, items);
}

// list_from_form - a list field of the form into a settings list:
// entries trimmed, cut to kField bytes, a repeated bare address (ASCII
// case ignored) dropped, at most kPrefsListMax. The settings file gives
// its lists back in reverse order, so the list is kept reversed here and
// as_reread turns it round once saved: every page shows the entries
// as typed.
void list_from_form(std::string_view name, std::vector<std::string>& list) {
  if (!nform_find(name)) return;
  std::vector<std::string> lines;
  form_find_list(name, lines);
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const std::string& l : lines) {
    std::string e(cut(trim(l), kField));
    std::replace(e.begin(), e.end(), '\t', ' ');
    if (e.empty()) continue;
    std::string bare = user_bare_address(e);
    for (char& c : bare)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!bare.empty() && std::find(seen.begin(), seen.end(), bare) != seen.end()) continue;
    seen.push_back(std::move(bare));
    kept.push_back(std::move(e));
  }
  if (kept.size() > static_cast<std::size_t>(kPrefsListMax)) {
    f_error(lang_get("Only the first %d entries of a list are kept\n"), kPrefsListMax);
    kept.resize(static_cast<std::size_t>(kPrefsListMax));
  }
  list.assign(kept.rbegin(), kept.rend());
}

// as_reread - the record as the next read of the settings file gives it:
// the lists turned round, and the extra accounts without a host or a user
// name gone (the file leaves them out).
void as_reread() {
  std::reverse(g_ui.accept_from.begin(), g_ui.accept_from.end());
  std::reverse(g_ui.reject_from.begin(), g_ui.reject_from.end());
  std::reverse(g_ui.children.begin(), g_ui.children.end());
  for (int i = 1; i < kPopSlots; ++i) {
    PopAccount& p = slot(i);
    if (!p.xpop_name.empty() && !p.xpop_user.empty()) continue;
    p = PopAccount{};
    p.xpop_del = ini_true("pop_delete_default");
  }
}

// host_allowed - a host a POP account may name; reports why not.
bool host_allowed(int i, const std::string& host) {
  if (!prefs_host_ok(host)) {
    f_error(lang_get("Invalid POP host %s\n"), value_encode(cut(host, kPrefsHostMax)).c_str());
    return false;
  }
  const std::string& valid = wm_ini_get("valid_pop");
  if (!valid.empty() && !list_match(valid, host)) {
    lmsg("Account %d: POP host %s refused by valid_pop", i, host.c_str());
    f_error(lang_get("Invalid POP host %s\n"), value_encode(host).c_str());
    return false;
  }
  if (i == 0 && ini_true("force_primary") && !slot(0).xpop_name.empty() && !iequals(host, slot(0).xpop_name)) {
    f_error("%s", lang_get("The server of your main account cannot be changed\n"));
    return false;
  }
  return true;
}

// account_from_form - slot i from the form, when its "pop_name" field is
// not empty.
void account_from_form(int i) {
  const std::string host(trim(cut(form_findi("pop_name", i), kField)));
  if (host.empty() || !host_allowed(i, host)) return;
  PopAccount& p = slot(i);
  const bool new_host = !iequals(host, p.xpop_name);
  p.xpop_name = host;
  const std::string port(trim(cut(form_findi("pop_port", i), kField)));
  if (!port.empty()) {
    if (prefs_port_ok(port))
      p.xpop_port = port;
    else
      f_error(lang_get("Account %d: invalid port %s\n"), i, value_encode(port).c_str());
  }
  const std::string& reply = form_findi("pop_reply", i);
  if (!reply.empty()) p.xpop_reply = std::string(cut(reply, kField));
  const std::string& user = form_findi("pop_user", i);
  if (i > 0 || !user.empty()) p.xpop_user = std::string(cut(trim(user), kField));
  const std::string& pass = form_findi("pop_pass", i);
  if (prefs_password_given(pass)) {
    p.xpop_pass = std::string(cut(pass, kField));
  } else if (new_host && !p.xpop_pass.empty()) {
    // The stored password was typed for another server: it never goes to
    // this one unless typed again.
    p.xpop_pass.clear();
    f_error(lang_get("Account %d: please enter the password for the new server\n"), i);
  }
  p.xpop_del = form_truei("pop_del", i);
  if (auto tls = nform_findi("pop_tls", i)) {
    std::string v;
    if (prefs_tls_value(*tls, v))
      p.xpop_tls = v;
    else
      f_error(lang_get("Account %d: unknown security setting %s\n"), i, value_encode(cut(*tls, kField)).c_str());
  }
}

// tpl_set_from_form - the template set: the plain field, then the last of
// "tpl_set1" to "tpl_set29" whose value holds "checked".
void tpl_set_from_form() {
  int set = -1;
  if (auto t = nform_find("tpl_set"); t && !trim(*t).empty()) set = to_int(atoi_prefix(*t));
  for (int i = 1; i <= kPrefsTplSetFields; ++i)
    if (form_findi("tpl_set", i).find("checked") != std::string::npos) set = i;
  if (set < 0) return;
  if (!tpl_set_defined(set)) {
    f_error(lang_get("Unknown template set %d\n"), set);
    return;
  }
  ini_state().tpl_set = set;
}

// flags_from_form - the four check boxes, each when the form carries it.
void flags_from_form() {
  struct Flag {
    const char* name;
    int UserRecord::*field;
  };
  static constexpr Flag kFlags[] = {{"nosortpick", &UserRecord::xnosortpick},
                                    {"nosortaddr", &UserRecord::xnosortaddr},
                                    {"popall", &UserRecord::xpopall},
                                    {"wysiwyg", &UserRecord::xwysiwyg}};
  for (const Flag& f : kFlags)
    if (nform_find(f.name)) g_ui.*f.field = form_true(f.name);
}

// limits_from_form - refresh and the two download limits.
void limits_from_form() {
  if (auto r = number_field("refresh")) g_ui.refresh = to_int(prefs_refresh(*r, ini_num("fetch_min")));
  if (auto k = number_field("max_download_kbytes"); k && *k > 0) {
    const long limit = ini_num("default_max_dkbytes");
    g_ui.xmax_download_kbytes = prefs_capped(*k, limit);
    if (g_ui.xmax_download_kbytes != *k) f_error(lang_get("Download size limited to %d by ini setting"), to_int(limit));
  }
  if (auto m = number_field("max_download_msgs"); m && *m > 0) {
    const long limit = ini_num("default_max_dmsgs");
    g_ui.xmax_download_msgs = prefs_capped(*m, limit);
    if (g_ui.xmax_download_msgs != *m)
      f_error(lang_get("Messages to download limited to %d by ini setting"), to_int(limit));
  }
}

// cookie_from_form - the persistent login, when the form asks either way.
void cookie_from_form() {
  // A posted "set_cookie" is stored as "cookie" (the "set_" fields).
  const char* field = nform_find("setcookie") ? "setcookie" : nform_find("cookie") ? "cookie" : nullptr;
  if (field == nullptr) return;
  if (is_true(field)) {
    g_ui.xcookie = random_code();
    persistent_cookies();
  } else {
    g_ui.xcookie = 0;
    withdraw_persistent_cookies();
  }
}

// config_from_form - the whole form into g_ui
void config_from_form() {
  if (auto f = number_field("fld"); f && user_folder_ok(to_int(*f))) g_ui.xfolder = to_int(*f);
  tpl_set_from_form();
  flags_from_form();
  for (int i = 0; i < kPopSlots; ++i)
    if (!form_findi("pop_name", i).empty()) account_from_form(i);
  if (auto c = number_field("pop_cur")) {
    const long n = *c;
    g_ui.xpop_cur = n >= 0 && n < kPopSlots && !slot(static_cast<int>(n)).xpop_name.empty() ? static_cast<int>(n) : 0;
  }
  if (form_findn("r_header")) (void)rules_from_form();
  if (g_ui.parent.empty()) {
    list_from_form("accept_from", g_ui.accept_from);
    list_from_form("reject_from", g_ui.reject_from);
  }
  if (!ini_true("noedit_reply_to"))
    if (auto v = text_field("dflt_reply", kRealNameMax)) g_ui.dflt_reply = std::string(trim(*v));
  if (!ini_true("noedit_real_name"))
    if (auto v = text_field("real_name", kRealNameMax)) g_ui.real_name = std::string(trim(*v));
  if (auto s = text_field("sort_on", kField)) g_ui.sort_on = iequals(*s, "arrival") ? std::string() : *s;
  if (auto v = text_field("nm_sound", kSoundMax)) g_ui.nm_sound = *v;
  if (auto v = text_field("sig", kSigMax)) g_ui.xsig = *v;
  if (auto v = text_field("usex", kField)) g_ui.usex = *v;
  if (auto v = number_field("uage")) g_ui.uage = to_int(*v);
  limits_from_form();
  cookie_from_form();
  if (auto v = number_field("page_size")) g_ui.xpage_size = to_int(std::clamp(*v, 0L, kPrefsPageSizeMax));
  if (auto v = number_field("wml_page_size")) g_ui.xwml_page_size = to_int(std::clamp(*v, 0L, kPrefsPageSizeMax));
}

// is_prefs_page - a page that shows the preferences variables.
bool is_prefs_page(std::string_view page) { return page == "config" || page == "accounts"; }

// show_page - a preferences page by name (default "config").
int show_page(std::string_view page) {
  if (page.empty()) page = "config";
  if (is_prefs_page(page)) config_vars();
  tpl_show(page);
  return 1;
}

}  // namespace

// prefs_capped - a value capped by the administrator's limit
long prefs_capped(long asked, long limit) { return limit > 0 && asked > limit ? limit : asked; }

// prefs_refresh - the refresh interval as stored
long prefs_refresh(long asked, long fetch_min) {
  if (asked < 0) return 0;
  if (asked > 0 && asked < fetch_min) return fetch_min;
  return asked;
}

// prefs_password_given - a new password in a password field
bool prefs_password_given(std::string_view field) {
  return !field.empty() && field.find("***") == std::string_view::npos;
}

// prefs_host_ok - the bytes a host name may hold
bool prefs_host_ok(std::string_view host) {
  if (host.empty() || host.size() > kPrefsHostMax) return false;
  return std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return ascii_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '[' || c == ']';
  });
}

// prefs_port_ok - a decimal port number
bool prefs_port_ok(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return ascii_isdigit(static_cast<unsigned char>(c)); }))
    return false;
  const long n = atoi_prefix(port);
  return n >= 1 && n <= kPortMax;
}

// prefs_tls_value - a posted TLS choice as stored
bool prefs_tls_value(std::string_view posted, std::string& value_r) {
  const std::string_view t = trim(posted);
  for (const TlsChoice& c : kTlsChoices)
    if (iequals(t, c.value)) {
      value_r = c.value;
      return true;
    }
  return false;
}

// sort_on_pick - marks the current sort order for the page
void sort_on_pick() {
  if (g_ui.sort_on.empty()) return;
  var_set(g_ui.sort_on + "selected", "selected");
}

// config_vars - the page variables of the preferences pages
void config_vars() {
  const UserRecord& u = g_ui;
  var_set("fld", std::to_string(u.xfolder));
  const int set = ini_state().tpl_set;
  var_set("tpl_set", std::to_string(set));
  if (tpl_set_defined(set)) var_set("tpl_set" + std::to_string(set), "checked");
  var_set("tpl_sets", tpl_set_options());
  const bool del_default = ini_true("pop_delete_default") != 0;
  for (int i = 0; i < kPopSlots; ++i) {
    const PopAccount& p = u.pop[static_cast<std::size_t>(i)];
    const std::string n = std::to_string(i);
    const bool has_host = !p.xpop_name.empty();
    if (has_host) var_set("pop_name" + n, value_encode(p.xpop_name));
    var_set("pop_port" + n, value_encode(i == 0 || p.xpop_port.empty() ? default_port() : p.xpop_port));
    if (!p.xpop_reply.empty()) var_set("pop_reply" + n, value_encode(p.xpop_reply));
    var_set("pop_user" + n, value_encode(p.xpop_user));
    var_set("pop_pass" + n, p.xpop_pass.empty() ? "" : kPrefsPassShown);
    var_set("pop_del" + n, (has_host ? p.xpop_del != 0 : del_default) ? "checked" : "");
    var_set("pop_del_on" + n, (has_host ? p.xpop_del != 0 : del_default) ? "on" : "no");
    var_set("pop_tls" + n, value_encode(p.xpop_tls));
    var_set("pop_tls_opts" + n, tls_options(p.xpop_tls));
  }
  // The account the accounts page edits ("slot", 1 to 5; else 1).
  long a = atoi_prefix(form_find("slot"));
  if (a < 1 || a >= kPopSlots) a = 1;
  const PopAccount& ap = u.pop[static_cast<std::size_t>(a)];
  var_set("a_n", std::to_string(a));
  var_set("a_name", value_encode(ap.xpop_name));
  var_set("a_port", value_encode(ap.xpop_port.empty() ? default_port() : ap.xpop_port));
  var_set("a_user", value_encode(ap.xpop_user));
  var_set("a_pass", ap.xpop_pass.empty() ? "" : kPrefsPassShown);
  var_set("a_reply", value_encode(ap.xpop_reply));
  var_set("a_del", (ap.xpop_name.empty() ? del_default : ap.xpop_del != 0) ? "checked" : "");
  var_set("a_del_on", (ap.xpop_name.empty() ? del_default : ap.xpop_del != 0) ? "on" : "no");
  var_set("a_tls", value_encode(ap.xpop_tls));
  var_set("a_tls_opts", tls_options(ap.xpop_tls));
  list_var("accept_from", u.accept_from);
  list_var("reject_from", u.reject_from);
  list_var("children", u.children);
  if (!u.parent.empty()) var_set("child", "true");
  // The password and Warden pages are offered where they can work: a
  // password-change server (poppass_port 0 says there is none) and a mail
  // server whose Warden reads the settings (wardencgi).
  if (wm_ini_get("poppass_port") != "0") var_set("ch_pass_on", "true");
  if (ini_true("wardencgi")) var_set("warden_on", "true");
  var_set("dflt_reply", value_encode(get_reply()));
  var_set("real_name", value_encode(u.real_name));
  var_set("sig", value_encode(u.xsig));
  var_set("nm_sound", value_encode(u.nm_sound));
  var_set("refresh", std::to_string(u.refresh));
  var_set("usex", value_encode(u.usex));
  var_set("uage", std::to_string(u.uage));
  var_set("cookie_on", u.xcookie != 0 ? "on" : "no");
  var_set("nosortpick_on", u.xnosortpick ? "on" : "no");
  var_set("nosortaddr_on", u.xnosortaddr ? "on" : "no");
  var_set("popall_on", u.xpopall ? "on" : "no");
  var_set("wysiwyg_on", u.xwysiwyg ? "on" : "no");
  if (ini_true("noedit_reply_to")) var_set("noedit_reply_to", "true");
  if (ini_true("noedit_real_name")) var_set("noedit_real_name", "true");
  sort_on_pick();
}

// f_config - the preferences page
int f_config() {
  if (!user_checkauth()) return 0;
  if (auto f = nform_find("fld")) {
    const int n = to_int(atoi_prefix(*f));
    if (user_folder_ok(n)) g_ui.xfolder = n;
  }
  return show_page(form_find("page"));
}

// r_config - the preferences saved from the form
int r_config() {
  if (!user_checkauth()) {
    do_content();
    return 0;
  }
  if (!login_state().token_in_request) {
    imsg("Settings change without the session token refused");
    f_error("%s", lang_get("Please use the buttons of this page.\n"));
    do_content();
    return 0;
  }
  config_from_form();
  ui_changed = true;
  user_write();
  const bool saved = !ui_changed;
  if (saved)
    as_reread();
  else
    emsg("Failed to save new settings");
  if (xisframes && !form_find("newframe").empty()) {
    do_content();
    tpl_show("frame");
    return 1;
  }
  do_content();
  const std::string& page = form_find("page");
  if (page.empty()) return f_list();
  if (saved && is_prefs_page(page)) var_set("msg", lang_get("Your settings have been saved"));
  return show_page(page);
}

}  // namespace ondral

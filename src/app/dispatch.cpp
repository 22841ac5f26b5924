// dispatch.cpp - one request from start to exit
#include "app/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abook/abook.h"
#include "abook/picklist.h"
#include "accounts/mylock.h"
#include "accounts/throttle.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "features/chpass.h"
#include "features/diag.h"
#include "features/family.h"
#include "features/manager.h"
#include "features/prefs.h"
#include "features/purge.h"
#include "features/spell.h"
#include "features/warden.h"
#include "filing/commands.h"
#include "filing/folders.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "mime/walk.h"
#include "reading/item.h"
#include "reading/item_parts.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "rules/rules.h"
#include "search/search.h"
#include "sending/forward.h"
#include "sending/reply.h"
#include "sending/send.h"
#include "session/login.h"
#include "session/tpl_vars.h"
#include "store/fld.h"
#include "templates/tpl.h"

extern char** environ;

namespace ondral {
namespace {

constexpr std::size_t kDumpEnvLine = 90000;
constexpr long kDumpBodyMax = 100000;
constexpr std::size_t kVhostMax = 255;

struct DispatchState {
  std::string prog_path;       // argv[0], or the "-ini" path
  bool replaying = false;      // "-test"
  bool followon_done = false;  // a "process" command ran
  std::string method;
};

DispatchState& ds() {
  static DispatchState s;
  return s;
}

// finish - flush what the page writer holds and end the process. Nothing
// needs tearing down: the system closes files and drops locks, so the
// destructors of the request state are skipped.
[[noreturn]] void finish(int code) {
  form_uploads_remove();
  page_flush();
  (void)std::fflush(nullptr);
  ::_exit(code);
}

void query_dispatch(bool followon);
[[noreturn]] void end_of_command();
[[noreturn]] void error_path();
int r_url();
int f_show();
int f_menubar();
int r_help();
int r_wardenhelp();
int pgp_unavailable();

// end_user_write - the settings written back; a session request that
// carried its token only in a cookie shows pages and changes nothing.
void end_user_write() {
  if (ui_changed && login_state().check_ok && !login_state().token_in_request) {
    imsg("Settings not saved: the request carried no session token of its own");
    ui_changed = false;
  }
  user_write();
}

// detach_output - the response is complete: what the page writer holds
// goes out and standard output is closed (pointed at /dev/null), so the
// web server sees the end of the response while the process goes on.
void detach_output() {
  page_flush();
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
  }
}

void end_pop_close() {
  if (net_state().sk >= 0) pop_close();
}

// cookie_domain - a host name as a cookie attribute: letters, digits,
// '-' and '.', nothing that could end the attribute.
std::string cookie_domain(std::string_view host) {
  std::string out;
  for (char c : host)
    if (ascii_isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z') || c == '-' || c == '.') out += c;
  return out;
}

// not_available - the handler of every command whose subsystem is not part
// of this build: the request ends on the error page, never in a pretend
// success. A subsystem that lands puts its own handler in the tables.
int not_available() {
  f_error(lang_get("Not available in this installation: %s\n"), gcmd.empty() ? "login" : gcmd.c_str());
  return 0;
}

// f_error_do - end-of-command error handling; 1 when the caller must
// dispatch again (the query cmd was set from "error_do", or the frames
// error page was shown), else 0.
int f_error_do() {
  PageState& s = page_state();
  if (s.etext.empty()) return 0;
  f_error_set();
  if (s.template_shown) return 0;
  // A re-dispatch happens at most once per request: a command that fails
  // again must end on the error page, never in a loop.
  if (s.error_do_used) {
    tpl_show("error");
    return 0;
  }
  if (auto e = nform_find("error_do")) {
    s.error_do_used = true;
    query_put("cmd", *e);
    s.etext.clear();
    return 1;
  }
  if (xisframes && nform_find("newframe")) {
    s.error_do_used = true;
    std::string docmd = "cmd=show&amp;page=error&amp;utoken=" + url_encode(cut(form_find("utoken"), kField)) +
                        "&amp;set_error=" + url_encode(cut(s.etext, kField)) + "&amp;";
    var_set("docmd", cut(docmd, kField));
    tpl_show("frame");
    return 1;
  }
  tpl_show("error");
  return 0;
}

// run_start_page - the page a session starts on, by name (see login.h).
int run_start_page(std::string_view page) {
  if (page == "list") return do_list();
  if (page == "pick") return f_pick();
  if (page == "send") return f_send();
  if (page == "config") return f_config();
  if (page == "saveconfig") return r_config();
  if (page == "wardenconf") return f_wardenconf(false);
  tpl_show(page);
  return 1;
}

// upload_gate - a file is stored only for a signed-in request that carries
// its token (a hidden field before the file fields does); sign-in and the
// administration commands never take files.
bool upload_gate() {
  const std::string& cmd = form_find("cmd");
  if (cmd == "login" || cmd == "nflogin" || cmd == "auto_login" || cmd == "loginframe" || cmd == "manager" ||
      cmd == "domanager")
    return false;
  return user_checkauth() != 0 && login_state().token_in_request;
}

// install_hooks - the writers and hand-overs that lower layers call up to.
void install_hooks() {
  page_init();
  form_set_upload_gate(upload_gate);
  TplHooks t;
  // Every page also shows what the filtering rules did in this request.
  t.init = [] {
    tpl_init();
    rule_set();
  };
  t.show_rules = tpl_show_rules;
  // The list section shows the search's results on the search page.
  t.show_list = [] {
    if (search_state().listing)
      tpl_show_search();
    else
      tpl_show_list();
  };
  t.show_flist = tpl_show_flist;
  t.show_item = tpl_show_item;
  t.abook = abook_tpl_write;
  tpl_set_hooks(t);
  login_set_page_runner(run_start_page);
  PopHooks p;
  // The senders of new mail join the pick list (the fetch asks only when
  // the user's automatic pick-list choice is on).
  p.autoadd = [](std::string_view from) { (void)user_addfrom(true, from); };
  // New mail is filed, forwarded or deleted by the user's rules as its
  // body arrives.
  p.rules = rules_fetch_hook;
  // Senders are screened by the accept and reject lists; a child's mail
  // from unknown senders goes to its parent.
  p.screen = family_screen;
  p.parent_fwd = do_parent_fwd;
  pop_set_hooks(p);
}

// ---------------------------------------------------------------- query path

using Handler = int (*)();

// rebuild_all - the folder indexes made again from the message files, and
// the search index dropped with them (the next search builds it anew).
int rebuild_all() {
  const int r = r_rebuild_indexes();
  if (login_state().check_ok) search_drop();
  return r;
}

struct QueryRow {
  const char* cmd;
  Handler fn;
};

// Run without a session.
const QueryRow kQueryOpen[] = {
    {"url", r_url},
    {"", [] { return f_login(0); }},
    {"show_tpl",
     [] {
       tpl_show_tpl(form_find("page"));
       return 1;
     }},
    {"flogin", [] { return f_login(1); }},
    {"logout", [] { return r_logout(0); }},
    {"lg", [] { return r_logout(1); }},
    {"login", [] { return r_login(0); }},
    {"auto_login", [] { return r_login(1); }},
    {"manager", f_manager},
    // The action needs a posted form: r_manager refuses a password that
    // came in the address.
    {"domanage", r_manager},
    {"showini", f_showini},
    {"check",
     [] {
       // Token guesses are counted with the failed sign-ins of the address.
       const std::string key = throttle_address_key(remote_addr);
       if (throttle_wait(key, now()) > 0) {
         gprintf("-ERR %s\n", lang_get("Too many failed attempts; try again later"));
         return 0;
       }
       int ok = user_checkauth();
       if (!ok) (void)throttle_fail(key, now());
       gprintf(ok ? "+OK %s\n" : "-ERR %s\n", f_error_text().c_str());
       return ok;
     }},
    {"test", [] { return f_test(ds().prog_path); }},
};

// Run after the request is authenticated.
const QueryRow kQueryLogin[] = {
    {"list", f_list},
    {"fld_delete", r_fld_delete},
    {"addfrom", r_addfrom},
    {"send_auto_login", r_send_auto_login},
    {"addfroma", r_addfroma},
    {"show", f_show},
    {"list_copy", f_list_copy},
    {"list_waste", f_list_waste},
    {"delitem", [] { return r_delitem(0); }},
    {"delitemn", [] { return r_delitem(1); }},
    {"item", f_item},
    {"raw", f_raw},
    {"list_new", f_list_new},
    {"checknew", f_list_new},
    {"stub", f_stub},
    {"send", f_send},
    // Sending is a posted action; an address never sends.
    {"dosend", f_send},
    {"pick_edit", f_pick},
    {"keylist", pgp_unavailable},
    {"menubar", f_menubar},
    {"item_pgp", pgp_unavailable},
    {"spell_fix", f_spell_fix},
    {"reply", f_reply},
    {"forward_edit", f_forward_edit},
    {"replyall", f_replyall},
    {"config", f_config},
    {"rebuild_indexes", rebuild_all},
    {"saveconfig", r_config},
    {"child_show", f_child_show},
    {"child_save", [] { return r_child(true, false); }},
    {"child_release", [] { return r_child(true, true); }},
    {"child_load", [] { return r_child(false, false); }},
    {"child_accept", [] { return r_child_ar(true); }},
    {"child_reject", [] { return r_child_ar(false); }},
    {"delsel", [] { return r_delsel(0); }},
    {"reject", r_reject},
    {"wardenconf", [] { return f_wardenconf(false); }},
    {"dfltwardenconf", [] { return f_wardenconf(true); }},
    {"empty", r_empty},
    {"new", not_available},
    {"help", r_help},
    {"wardenhelp", r_wardenhelp},
    {"edit_abook", f_edit_abook},
    {"fld_create", r_fld_create},
    {"fld_manage", f_fld_manage},
    {"forward", r_forward},
    {"rules", f_rules},
    {"ch_pass", [] { return f_ch_pass(0); }},
    {"search", f_search},
};

// logout_and_exit - a query-path logout ends the request at once.
[[noreturn]] void logout_and_exit(int redirect) {
  if (!r_logout(redirect)) error_path();
  user_release();
  imsg(redirect ? "Finished cmd=lg\n\n" : "Finished cmd=logout\n\n");
  finish(0);
}

// query_dispatch - the query-path command table
void query_dispatch(bool followon) {
  if (!followon) gcmd = std::string(cut(query_find("cmd"), kCmdMax));
  if (gcmd.empty() && do_gif(mygetenv("PATH_INFO"))) finish(0);
  imsg("Query cmd = %s", gcmd.c_str());
  // The sign-in page writes its own header block: it sets the page's code
  // cookie first.
  if (gcmd != "url" && gcmd != "lg" && gcmd != "item" && gcmd != "logout" && gcmd != "send_auto_login" &&
      gcmd != "raw" && !gcmd.empty() && gcmd != "flogin")
    do_content();
  if (gcmd == "logout" || gcmd == "lg") logout_and_exit(gcmd == "lg");
  for (const QueryRow& r : kQueryOpen)
    if (gcmd == r.cmd) {
      r.fn();
      return;
    }
  if (!user_checkauth()) return;
  for (const QueryRow& r : kQueryLogin)
    if (gcmd == r.cmd) {
      r.fn();
      return;
    }
  f_login(0);
}

// ----------------------------------------------------------------- form path

enum class Test { kCmd, kField, kButton, kPrefix };

struct FormRow {
  Test test;
  const char* name;
  Handler fn;
};

const FormRow kFormRows[] = {
    {Test::kField, "new", not_available},
    {Test::kField, "new.x", not_available},
    {Test::kField, "forward", r_forward},
    {Test::kButton, "logout", [] { return r_logout(0) ? 1 : -1; }},
    {Test::kField, "show",
     [] {
       tpl_show(form_find("page"));
       return 1;
     }},
    {Test::kField, "list", f_list},
    {Test::kField, "list_new", f_list_new},
    {Test::kField, "list_waste", f_list_waste},
    {Test::kField, "list_copy", f_list_copy},
    {Test::kField, "list_held", f_list_held},
    {Test::kField, "list_new.x", f_list_new},
    {Test::kField, "forward.x", r_forward},
    {Test::kField, "list.x", f_list},
    {Test::kButton, "set_pass0", [] { return f_ch_pass(0); }},
    {Test::kButton, "set_pass1", [] { return f_ch_pass(1); }},
    {Test::kButton, "set_pass2", [] { return f_ch_pass(2); }},
    {Test::kButton, "set_pass3", [] { return f_ch_pass(3); }},
    {Test::kButton, "pass0", [] { return f_ch_pass(0); }},
    {Test::kButton, "pass1", [] { return f_ch_pass(1); }},
    {Test::kButton, "pass2", [] { return f_ch_pass(2); }},
    {Test::kButton, "pass3", [] { return f_ch_pass(3); }},
    {Test::kButton, "spell_fix", f_spell_fix},
    {Test::kButton, "spell_set", r_spell_set},
    {Test::kButton, "spell_add", r_spell_add},
    {Test::kButton, "spell_alt", r_spell_alt},
    {Test::kButton, "spell_done", r_spell_done},
    {Test::kButton, "spell_save", r_spell_save},
    {Test::kButton, "spell_edit", r_spell_edit},
    {Test::kButton, "addfrom", r_addfrom},
    {Test::kButton, "addfroma", r_addfroma},
    {Test::kButton, "help", r_help},
    {Test::kButton, "wardenhelp", r_wardenhelp},
    {Test::kButton, "setview", r_setview},
    {Test::kButton, "movesel", r_movesel},
    {Test::kButton, "moveto", [] { return r_moveto(0); }},
    {Test::kButton, "moveton", [] { return r_moveto(1); }},
    {Test::kButton, "copysel", r_copysel},
    {Test::kButton, "delsel", [] { return r_delsel(0); }},
    {Test::kButton, "rejsel", [] { return r_delsel(1); }},
    {Test::kButton, "delitem", [] { return r_delitem(0); }},
    {Test::kButton, "delitemn", [] { return r_delitem(1); }},
    {Test::kButton, "empty", r_empty},
    {Test::kButton, "config", f_config},
    {Test::kButton, "wardenconf", [] { return f_wardenconf(false); }},
    {Test::kButton, "saveconfig", r_config},
    {Test::kButton, "child_show", f_child_show},
    {Test::kButton, "child_release", [] { return r_child(true, true); }},
    {Test::kButton, "child_save", [] { return r_child(true, false); }},
    {Test::kButton, "child_load", [] { return r_child(false, false); }},
    {Test::kButton, "child_accept", [] { return r_child_ar(true); }},
    {Test::kButton, "child_reject", [] { return r_child_ar(false); }},
    {Test::kButton, "reject", r_reject},
    {Test::kButton, "do_ch_pass", r_ch_pass},
    {Test::kButton, "savewardenconf", r_wardenconf},
    {Test::kButton, "dfltwardenconf", [] { return f_wardenconf(true); }},
    {Test::kButton, "rebuild_indexes", rebuild_all},
    {Test::kButton, "keyadd", pgp_unavailable},
    {Test::kButton, "f_keymake", pgp_unavailable},
    {Test::kButton, "r_keymake", pgp_unavailable},
    {Test::kButton, "r_keyread", pgp_unavailable},
    {Test::kButton, "r_keysave", pgp_unavailable},
    {Test::kButton, "f_keylist", pgp_unavailable},
    {Test::kButton, "r_keylist", pgp_unavailable},
    {Test::kButton, "edit_abook", f_edit_abook},
    {Test::kButton, "del_abook", f_del_abook},
    {Test::kButton, "switch", f_switch},
    {Test::kButton, "fswitch", f_switch},
    {Test::kButton, "spell_check", r_spell_check},
    {Test::kButton, "fld_manage", f_fld_manage},
    {Test::kButton, "fld_create", r_fld_create},
    {Test::kButton, "fld_delete", r_fld_delete},
    {Test::kPrefix, "fld_rename", r_fld_rename},
    {Test::kButton, "pick_edit", f_pick},
    {Test::kCmd, "send_auto_login", r_send_auto_login},
    {Test::kCmd, "pick_edit", f_pick},
    {Test::kCmd, "addfrom", r_addfrom},
    {Test::kCmd, "addfroma", r_addfroma},
    {Test::kCmd, "edit_abook", f_edit_abook},
    {Test::kCmd, "list", f_list},
    {Test::kCmd, "list_held", f_list_held},
    {Test::kCmd, "send", r_send},
    {Test::kCmd, "dosend", r_send},
    {Test::kCmd, "help", r_help},
    {Test::kCmd, "wardenhelp", r_wardenhelp},
    {Test::kCmd, "empty_trash", f_empty},
    {Test::kCmd, "empty", r_empty},
    {Test::kCmd, "pick_set", r_pick},
    {Test::kCmd, "rules", f_rules},
    {Test::kCmd, "rules_save", r_rules},
    {Test::kCmd, "config", f_config},
    {Test::kCmd, "saveconfig", r_config},
    {Test::kCmd, "search", f_search},
    {Test::kCmd, "child_load", [] { return r_child(false, false); }},
    {Test::kCmd, "doforward", r_doforward},
    {Test::kCmd, "checknew", f_list_new},
    {Test::kCmd, "new", not_available},
    {Test::kCmd, "delsel", [] { return r_delsel(0); }},
    {Test::kCmd, "logout", [] { return r_logout(0) ? 1 : -1; }},
    {Test::kField, "checknew", f_list_new},
    {Test::kField, "stub", f_stub},
};

// form_row_matches - the test of one row of the form table
bool form_row_matches(const FormRow& r) {
  switch (r.test) {
    case Test::kCmd:
      return gcmd == r.name;
    case Test::kField:
      if (form_find(r.name).empty()) return false;
      imsg("fcmd=%s", r.name);
      return true;
    case Test::kButton:
      return ispressed(r.name);
    case Test::kPrefix:
      if (!form_findn(r.name)) return false;
      imsg("fcmd=%s", r.name);
      return true;
  }
  return false;
}

// login_ending - how the form-path login commands end the request
[[noreturn]] void login_ending() {
  if (f_error_do()) {
    query_dispatch(false);
    end_of_command();
  }
  end_user_write();
  end_pop_close();
  imsg("Finished cmd=%s\n\n", gcmd.c_str());
  page_flush();
  user_release();
  // Idle sessions are purged when due, after the sign-in has been
  // answered: the browser does not wait for it.
  if (ini_num("purge_mins") > 0) {
    detach_output();
    auto_purge();
  }
  finish(0);
}

// user_variables - the per-user fields "uvar1".."uvar4" and "uaddress"
void user_variables() {
  std::string* vars[4] = {&uvar1, &uvar2, &uvar3, &uvar4};
  for (int i = 0; i < 4; ++i) {
    auto v = nform_find("uvar" + std::to_string(i + 1));
    if (!v) continue;
    *vars[i] = *v == "-" ? std::string() : std::string(*v);
    ui_changed = true;
  }
  std::string_view ua = cut(form_find("uaddress"), kField);
  if (ua == "-") {
    uaddress.clear();
  } else if (!ua.empty()) {
    uaddress = std::string(ua);
    ui_changed = true;
  }
}

// form_dispatch - the form-path command table
[[noreturn]] void form_dispatch() {
  // Uploads wait in the work area (ini temp_area names another place):
  // never in the program's own directory, which the web server may serve.
  form_state().upload_dir = file_work_dir();
  form_get();
  if (!ispressed("r_keyread") && !ispressed("r_keysave")) {
    gcmd = std::string(cut(form_find("cmd"), kCmdMax));
    // Sign-out writes its own header block too: it clears the cookies.
    bool own_header = gcmd == "nflogin" || gcmd == "login" || gcmd == "raw" || gcmd == "loginframe" ||
                      gcmd == "logout" || ispressed("logout");
    if (!own_header && !(gcmd == "saveconfig" || ispressed("saveconfig"))) do_content();
  }
  imsg("Method is post, cmd=(%s) \n", gcmd.c_str());
  if (gcmd == "manager" || gcmd == "domanager") {
    if (gcmd == "manager")
      (void)f_manager();
    else
      (void)r_manager();
    end_of_command();
  }
  if (gcmd == "nflogin" || gcmd == "login" || gcmd == "auto_login" || gcmd == "loginframe") {
    if (gcmd == "loginframe") isframe = xisframes = true;
    r_login(gcmd == "auto_login" ? 1 : 0);
    login_ending();
  }
  if (!user_checkauth()) end_of_command();
  // A posted action needs the session token in the request itself: the
  // cookie alone is what a form on another site would bring along.
  if (!login_state().token_in_request) {
    imsg("Posted command without the session token refused");
    f_error("%s", lang_get("Please use the buttons of this page.\n"));
    end_of_command();
  }
  user_variables();
  if (cmd_item_del()) end_of_command();
  const std::string& xcmd = form_find("xcmd");
  if (!xcmd.empty()) {
    imsg("Method post, xcmd=(%s) \n", xcmd.c_str());
    if (xcmd == "fswitch") f_switch();
    end_of_command();
  }
  if (form_table_run() < 0) error_path();  // a failed logout
  end_of_command();
}

// ------------------------------------------------------------ ending a request

// end_of_command - error handling, write-back, follow-on command, exit
[[noreturn]] void end_of_command() {
  for (;;) {
    if (!gcl && f_error_do()) {
      query_dispatch(false);
      continue;
    }
    end_user_write();
    end_pop_close();
    imsg("Finished cmd=%s\n\n", gcmd.c_str());
    DispatchState& s = ds();
    if (!s.followon_done) {
      if (auto p = nform_find("process")) {
        s.followon_done = true;
        gcmd = std::string(cut(*p, kCmdMax));
        query_dispatch(true);
        continue;
      }
    }
    user_release();
    finish(0);
  }
}

// error_path - an over-long query, a failed newframe load or logout
[[noreturn]] void error_path() {
  if (f_error_text().empty()) f_error("%s", lang_get("Error processing command"));
  if (f_error_do()) {
    query_dispatch(false);
    end_of_command();
  }
  imsg("Finished with error cmd=%s\n\n", gcmd.c_str());
  user_release();
  finish(1);
}

// ------------------------------------------------------------------ start-up

// replay_setup - "-test": put dump.env into the environment, dump.in on stdin
void replay_setup() {
  UniqueFile env(std::fopen("dump.env", "rb"));
  if (!env) finish(0);
  std::string line;
  int c;
  auto put = [&] {
    if (line.empty()) return;
    std::size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0) ::setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
    line.clear();
  };
  while ((c = std::fgetc(env.get())) != EOF) {
    if (c == '\n') {
      put();
    } else if (c != '\r' && line.size() < kDumpEnvLine) {
      line += static_cast<char>(c);
    }
  }
  put();
  if (atoi_prefix(mygetenv("CONTENT_LENGTH")) >= 1)
    if (std::FILE* in = std::fopen("dump.in", "rb")) set_body_input(in);
}

// record_request - "dump": keep the request for a later "-test" replay
[[noreturn]] void record_request() {
  std::string env;
  for (char** e = environ; e && *e; ++e) (env += *e) += '\n';
  long len = atoi_prefix(mygetenv("CONTENT_LENGTH"));
  if (len > kDumpBodyMax) len = kDumpBodyMax;
  std::string body;
  if (len > 0) {
    body.resize(static_cast<std::size_t>(len));
    body.resize(std::fread(body.data(), 1, body.size(), body_input()));
  }
  // save - one file of the record; false, with the reason in the log, when
  // it was not written whole.
  auto save = [](const char* name, const std::string& data) {
    UniqueFile f(std::fopen(name, "wb"));
    if (f && std::fwrite(data.data(), 1, data.size(), f.get()) == data.size() && std::fclose(f.release()) == 0)
      return true;
    lmsg("Could not write %s: %s", name, std::strerror(errno));
    return false;
  };
  bool saved = save("dump.env", env);
  saved = save("dump.in", body) && saved;
  gprintf("Content-type: %.200s\n\n", content_type().c_str());
  gprintf(saved ? "Data dumped\n" : "Data not dumped: see the log\n");
  finish(saved ? 0 : 1);
}

// open_std_fds - fds 0 to 2 are open before anything else is opened
void open_std_fds() {
  for (int fd = 0; fd < 3; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) {
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
}

}  // namespace

int form_table_run() {
  for (const FormRow& r : kFormRows)
    if (form_row_matches(r)) return r.fn();
  f_error(lang_get("W2: No action specified\n"));
  return 0;
}

// doinit - the ini file with the final virtual host, and what follows from it
int doinit(std::string_view ini_path, std::string& vhost) {
  if (!ini_read(ini_path, vhost)) return 0;
  IniState& is = ini_state();
  if (!wm_ini_get("cgi_path").empty()) is.path_script = wm_ini_get("cgi_path");
  log_state().log_file = ini_log_file();
  log_state().dodebug = wm_ini_get("debug") == "true";
  const std::string& lf = wm_ini_get("language_file");
  if (lf.empty())
    lang_english();
  else
    lang_read(file_tpl(lf));
  return 1;
}

// user_release - give back the user's lock
void user_release() {
  if (!user_locked) return;
  // The page is complete: hand the web server the end of the response
  // before the pause that lets a waiting request of the same user take its
  // turn.
  detach_output();
  user_unlock();
}

void request_reset_all() {
  globals_reset();
  page_reset();
  ini_reset();
  lang_reset();
  form_reset();
  tpl_reset();
  userdir_reset();
  login_reset();
  lock_reset();
  user_reset();
  net_reset();
  pop_reset();
  fld_reset();
  mime_reset();
  list_reset();
  item_reset();
  item_parts_reset();
  abook_reset();
  pick_reset();
  rules_reset();
  search_reset();
  log_reset();
  manager_reset();
  ds() = DispatchState{};
  install_hooks();
}

// request_main - the whole life of one request
int request_main(int argc, char** argv) {
  ::umask(077);
  open_std_fds();
  (void)std::atexit(page_flush);
  wild_set_msg_hook([](const char* text) { emsg("%s", text); });
  install_hooks();
  DispatchState& s = ds();
  s.prog_path = argc > 0 && argv[0] ? argv[0] : "ondral";

  if (argc == 2 && std::strcmp(argv[1], "-test") == 0) {
    s.replaying = true;
    replay_setup();
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-query" && i + 1 < argc) {
      gcl = true;
      cl_query = argv[++i];
    } else if (a == "-ini" && i + 1 < argc) {
      s.prog_path = argv[++i];
    } else if (a == "-version") {
      std::printf("Version: %s v%s \n", kProduct, kVersion);
      finish(0);
    } else if (a == "-build") {
      std::printf("Version: %.200s v%.200s (build %.200s)\n", kProduct, kVersion, kBuild);
      finish(0);
    } else if (a == "-spell") {
      finish(spell_cli(stdin, stdout, "words.dat"));
    }
  }
  if (gcl) gbr.clear();

  g_server = mygetenv("SERVER_NAME");
  g_vhost = lower(cut(g_server, kVhostMax));
  ini_setscript(mygetenv("SCRIPT_NAME"));
  log_state().log_file = ini_state().rootname + ".log";

  if (!query_get()) {
    (void)doinit(s.prog_path, g_vhost);
    remote_addr = lower(cut(mygetenv("REMOTE_ADDR"), kField));
    emsg("*** Hacking attempt from %s  reported to sysadmin ***", printable(remote_addr).c_str());
    gcmd.clear();
    error_path();
  }
  s.method = lower(cut(mygetenv("REQUEST_METHOD"), kField));
  if (!ini_read(s.prog_path, g_vhost)) finish(0);
  if (!s.replaying && ini_true("dump")) record_request();
  g_ispost = s.method == "post";
  // A virtual host asked for in the request must be one the ini file
  // names; the cookie domain comes only from such a section, never from
  // the request or the Host header alone.
  const std::string asked = lower(cut(query_find("vhost"), kVhostMax));
  std::string vhost = asked.empty() ? g_vhost : asked;
  if (!doinit(s.prog_path, vhost)) finish(0);
  if (!asked.empty() && asked != g_vhost && !ini_state().vhost_found) {
    imsg("Unknown virtual host {%s} asked for: refused", printable(asked).c_str());
    vhost = g_vhost;
    if (!doinit(s.prog_path, vhost)) finish(0);
    f_error("%s", lang_get("This site is not known here.\n"));
    error_path();
  }
  g_vhost = vhost;
  if (!g_server.empty() && !ini_true("no_cookie_domain") && ini_state().vhost_found)
    g_dserver = "domain=" + cookie_domain(g_vhost) + "; ";

  if (ini_log_has("query")) query_log();
  if (ini_log_has("environ"))
    for (char** e = environ; e && *e; ++e) imsg("%s\n", *e);
  if (ini_log_has("query_string")) imsg("Query=%s", mygetenv("QUERY_STRING").c_str());

  guser_agent = lower(cut(mygetenv("HTTP_USER_AGENT"), kField));
  g_server_port = static_cast<int>(atoi_prefix(mygetenv("SERVER_PORT")));
  remote_addr = lower(cut(mygetenv("REMOTE_ADDR"), kField));
  std::string https = mygetenv("HTTPS");
  g_http = !https.empty() && https.find("on") != std::string::npos ? "https://" : "http://";

  gwml = ini_true("wml");
  if (gwml) gbr = "<br/>";
  if (gcl) gbr.clear();
  if (ini_true("outlog")) page_state().outlog_path = file_work("out.log");
  glog_send = ini_log_has("send");
  boundary_table().log = ini_log_has("mime");

  gcmd = std::string(cut(query_find("cmd"), kCmdMax));
  imsg("* [%s]   %s %s host=%s\n", gcmd.c_str(), kProduct, kVersion, g_vhost.c_str());
  xfetch_min = static_cast<int>(ini_num("fetch_min"));
  if (wm_ini_get("lock_id").empty()) {
    std::string h = host_name();
    h = h.substr(0, h.find('.'));
    ini_set("lock_id", h.empty() ? "wm" : h);
  }

  if (!gcmd.empty() || !g_ispost) {
    if (!query_find("newframe").empty()) {
      imsg("fcmd=newframe");
      if (!newframe_load()) error_path();
      if (xisframes)
        tpl_show("frame");
      else
        do_list();
      end_of_command();
    }
    query_dispatch(false);
    end_of_command();
  }
  form_dispatch();
}

// ------------------------------------------------------- front-end handlers

namespace {

// r_url - leave through a refresh page, so the target sees no session link
int r_url() {
  PageState& ps = page_state();
  if (!ps.contdone && !gcl) {
    gwrite(std::string("Content-type: text/html\n") + page_security_headers() + "\n");
    ps.contdone = true;
  }
  std::string url(cut(form_find("url"), kField));
  // Only web addresses leave through here; anything else (javascript:,
  // data:, a relative path) is refused.
  std::string l = lower(url);
  if (l.rfind("http://", 0) != 0 && l.rfind("https://", 0) != 0 && l.rfind("ftp://", 0) != 0) {
    f_error(lang_get("Invalid address %s\n"), url.c_str());
    return 0;
  }
  std::string v = value_encode(url);
  gprintf(
      "<!DOCTYPE html>\n<html><head><meta http-equiv=\"refresh\" content=\"0; url=%s\"><meta name=\"referrer\" "
      "content=\"no-referrer\"></head>\n<body><a href=\"%s\">%s</a></body></html>\n",
      v.c_str(), v.c_str(), v.c_str());
  return 1;
}

int f_show() {
  const std::string& page = form_find("page");
  if (!page.empty()) tpl_show(page);
  return 1;
}

int f_menubar() {
  tpl_show("menubar");
  return 1;
}

int r_help() {
  tpl_show("help");
  return 1;
}

int r_wardenhelp() {
  tpl_show("wardenhelp");
  return 1;
}

int pgp_unavailable() {
  f_error("%s", lang_get("PGP is not available in this installation\n"));
  return 0;
}

}  // namespace

}  // namespace ondral

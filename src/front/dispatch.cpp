// dispatch.cpp - one request from start to exit
#include "front/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts/login.h"
#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "front/encode.h"
#include "front/form.h"
#include "front/globals.h"
#include "front/handlers.h"
#include "front/page.h"
#include "lib/fd.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "reading/item.h"
#include "reading/list.h"
#include "reading/mime.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "store/fld.h"
#include "templates/tpl.h"

// Runs one CGI request from process start to exit. request_main sets up file descriptors, reads
// options and the environment, and loads the ini for the final virtual host. It then hands control
// to the query path (any non-POST request, or one with cmd in the query) or to the form path. Both
// paths look the command up in fixed tables of name and handler; the query path tries kQueryOpen
// before checking the session and kQueryLogin after. Every path ends in end_of_command,
// error_path, login_ending or logout_and_exit. The first three may re-enter query_dispatch for an
// error page or a follow-on "process" command before writing back, releasing the user's lock and
// leaving through _exit.
extern char** environ;

namespace ondral {
namespace {

// The longest environment line kept on replay (characters past it are dropped), the largest
// request body recorded, and the longest virtual host name.
constexpr std::size_t kDumpEnvLine = 90000;
constexpr long kDumpBodyMax = 100000;
constexpr std::size_t kVhostMax = 255;

// Lives for the whole request, across the re-entries into query_dispatch made while ending it.
struct DispatchState {
  std::string prog_path;      // argv[0], or the "-ini" path
  bool replaying = false;     // "-test"
  // Set before the follow-on runs, so a "process" field is honoured at most once per request.
  bool followon_done = false;  // a "process" command ran
  std::string method;
};

DispatchState& ds() {
  // Created on first use; request_reset_all replaces it with a fresh value.
  static DispatchState s;
  return s;
}

// finish - flush what the page writer holds and end the process. Nothing
// needs tearing down: the system closes files and drops locks, so the
// destructors of the request state are skipped.
[[noreturn]] void finish(int code) {
  // _exit skips both stdio flushing and the atexit handlers (page_flush is registered at
  // start-up), so both flushes must happen here by hand.
  page_flush();
  std::fflush(nullptr);
  ::_exit(code);
}

// These three call one another, so they are declared before any of them is defined.
void query_dispatch(bool followon);
[[noreturn]] void end_of_command();
[[noreturn]] void error_path();

// ---------------------------------------------------------------- query path

using Handler = int (*)();

// Matched exactly against gcmd, and the first match runs. The query path ignores the handler's
// result; errors reach the user through f_error and the ending code.
struct QueryRow {
  const char* cmd;
  Handler fn;
};

// Run without a session.
const QueryRow kQueryOpen[] = {
    {"url", r_url},
    {"", [] { return f_login(0); }},
    {"show_tpl", [] { tpl_show_tpl(form_find("page")); return 1; }},
    {"flogin", [] { return f_login(1); }},
    {"logout", [] { return r_logout(0); }},
    {"lg", [] { return r_logout(1); }},
    {"login", [] { return r_login(0); }},
    {"auto_login", [] { return r_login(1); }},
    {"manager", [] { return f_manager(0); }},
    {"domanage", r_manager},
    {"showini", f_showini},
    {"check",
     [] {
       // A plain-text answer for scripts: "+OK" or "-ERR" followed by the current error text.
       int ok = user_checkauth();
       gprintf(ok ? "+OK %s\n" : "-ERR %s\n", f_error_text().c_str());
       return ok;
     }},
    {"test", f_test},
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
    {"dosend", r_send},
    {"pick_edit", f_pick},
    {"keylist", pgp_unavailable},
    {"menubar", f_menubar},
    {"item_pgp", pgp_unavailable},
    {"spell_fix", f_spell_fix},
    {"reply", f_reply},
    {"forward_edit", f_forward_edit},
    {"replyall", f_replyall},
    {"config", f_config},
    {"rebuild_indexes", r_rebuild_indexes},
    {"saveconfig", r_config},
    {"child_show", f_child_show},
    {"child_save", [] { return r_child(1); }},
    {"child_release", [] { return r_childx(1, 1); }},
    {"child_load", [] { return r_child(0); }},
    {"child_accept", [] { return r_child_ar(1); }},
    {"child_reject", [] { return r_child_ar(0); }},
    {"delsel", [] { return r_delsel(0); }},
    {"reject", r_reject},
    {"wardenconf", [] { return f_wardenconf(0); }},
    {"dfltwardenconf", [] { return f_wardenconf(1); }},
    {"empty", r_empty},
    {"new", f_send},
    {"help", r_help},
    {"wardenhelp", r_wardenhelp},
    {"edit_abook", f_edit_abook},
    {"fld_create", r_fld_create},
    {"fld_manage", f_fld_manage},
    {"forward", r_forward},
};

// logout_and_exit - a query-path logout ends the request at once.
[[noreturn]] void logout_and_exit(int redirect) {
  // A failed logout goes through error_path. A successful one releases the lock and exits
  // directly, without the write-back in end_of_command.
  if (!r_logout(redirect)) error_path();
  user_release();
  imsg(redirect ? "Finished cmd=lg\n\n" : "Finished cmd=logout\n\n");
  finish(0);
}

// query_dispatch - the query-path command table
void query_dispatch(bool followon) {
  // A follow-on keeps the gcmd already taken from the "process" field.
  if (!followon) gcmd = std::string(cut(query_find("cmd"), kCmdMax));
  // An empty command whose PATH_INFO do_gif accepts ends the request there.
  if (gcmd.empty() && do_gif(mygetenv("PATH_INFO"))) finish(0);
  imsg("Query cmd = %s", gcmd.c_str());
  // The six commands listed are left to write their own headers. Every other command gets
  // do_content first.
  if (gcmd != "url" && gcmd != "lg" && gcmd != "item" && gcmd != "logout" && gcmd != "send_auto_login" &&
      gcmd != "raw")
    do_content();
  if (gcmd == "logout" || gcmd == "lg") logout_and_exit(gcmd == "lg");
  for (const QueryRow& r : kQueryOpen)
    if (gcmd == r.cmd) {
      r.fn();
      return;
    }
  // Only the commands of kQueryOpen run without a session. The others stop here when
  // user_checkauth fails, and the ending code then reports its error.
  if (!user_checkauth()) return;
  for (const QueryRow& r : kQueryLogin)
    if (gcmd == r.cmd) {
      r.fn();
      return;
    }
  // An unknown command with a valid session shows the login form.
  f_login(0);
}

// ----------------------------------------------------------------- form path

enum class Test { kCmd, kField, kButton, kPrefix };

// test says how name is checked against the request: as the command, as a non-empty field, as a
// pressed button, or through form_findn.
struct FormRow {
  Test test;
  const char* name;
  Handler fn;
};

// Order matters because the first matching row wins. A form carrying both "new" and "list" runs
// f_send. Buttons are tried before the kCmd rows near the end, so a pressed button beats a cmd
// field. The logout rows return -1 on failure, which form_dispatch sends to error_path.
const FormRow kFormRows[] = {
    {Test::kField, "new", f_send},
    {Test::kField, "new.x", f_send},
    {Test::kField, "forward", r_forward},
    {Test::kButton, "logout", [] { return r_logout(0) ? 1 : -1; }},
    {Test::kField, "show", [] { tpl_show(form_find("page")); return 1; }},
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
    {Test::kButton, "wardenconf", [] { return f_wardenconf(0); }},
    {Test::kButton, "saveconfig", r_config},
    {Test::kButton, "child_show", f_child_show},
    {Test::kButton, "child_release", [] { return r_childx(1, 1); }},
    {Test::kButton, "child_save", [] { return r_child(1); }},
    {Test::kButton, "child_load", [] { return r_child(0); }},
    {Test::kButton, "child_accept", [] { return r_child_ar(1); }},
    {Test::kButton, "child_reject", [] { return r_child_ar(0); }},
    {Test::kButton, "reject", r_reject},
    {Test::kButton, "do_ch_pass", r_ch_pass},
    {Test::kButton, "savewardenconf", r_wardenconf},
    {Test::kButton, "dfltwardenconf", [] { return f_wardenconf(1); }},
    {Test::kButton, "rebuild_indexes", r_rebuild_indexes},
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
    {Test::kCmd, "child_load", [] { return r_child(0); }},
    {Test::kCmd, "doforward", r_doforward},
    {Test::kCmd, "checknew", f_list_new},
    {Test::kCmd, "new", f_send},
    {Test::kCmd, "delsel", [] { return r_delsel(0); }},
    {Test::kCmd, "logout", [] { return r_logout(0) ? 1 : -1; }},
    {Test::kField, "checknew", f_list_new},
    {Test::kField, "stub", f_stub},
};

// form_row_matches - the test of one row of the form table
bool form_row_matches(const FormRow& r) {
  switch (r.test) {
    case Test::kCmd:
      // Any field value counts for kField, but it must be non-empty.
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
  // Reached only for a value outside the enum.
  return false;
}

// login_ending - how the form-path login commands end the request
[[noreturn]] void login_ending() {
  // After a reported error, the error page is produced through the query path and the normal
  // ending follows. Otherwise the ending matches end_of_command without the follow-on check, with
  // end_auto_purge run after the lock is given back.
  if (f_error_do()) {
    query_dispatch(false);
    end_of_command();
  }
  end_user_write();
  end_pop_close();
  imsg("Finished cmd=%s\n\n", gcmd.c_str());
  page_flush();
  user_release();
  end_auto_purge();
  finish(0);
}

// user_variables - the per-user fields "uvar1".."uvar4" and "uaddress"
void user_variables() {
  // A field sent as "-" clears its variable. A missing field leaves the variable as it was. A
  // change sets ui_changed for the write-back at the end.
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
  // The body must be parsed before any form_find below.
  form_get();
  // When r_keyread or r_keysave is pressed, gcmd keeps its query value and no header is sent here.
  if (!ispressed("r_keyread") && !ispressed("r_keysave")) {
    gcmd = std::string(cut(form_find("cmd"), kCmdMax));
    // These commands and saveconfig write their own headers, so do_content is held back for them.
    bool own_header = gcmd == "nflogin" || gcmd == "login" || gcmd == "raw" || gcmd == "loginframe";
    if (!own_header && !(gcmd == "saveconfig" || ispressed("saveconfig"))) do_content();
  }
  imsg("Method is post, cmd=(%s) \n", gcmd.c_str());
  // Manager and login commands are handled before the session check, because they must work
  // without one.
  if (gcmd == "manager") {
    f_manager(0);
    end_of_command();
  }
  if (gcmd == "domanager") {
    r_manager();
    end_of_command();
  }
  if (gcmd == "nflogin" || gcmd == "login" || gcmd == "auto_login" || gcmd == "loginframe") {
    if (gcmd == "loginframe") isframe = xisframes = true;
    r_login(gcmd == "auto_login" ? 1 : 0);
    login_ending();
  }
  // Everything below needs an authenticated session.
  if (!user_checkauth()) end_of_command();
  user_variables();
  // A non-zero result from cmd_item_del ends the request before xcmd or the table are looked at.
  if (cmd_item_del()) end_of_command();
  const std::string& xcmd = form_find("xcmd");
  // Any non-empty xcmd ends the request; only "fswitch" runs a handler first.
  if (!xcmd.empty()) {
    imsg("Method post, xcmd=(%s) \n", xcmd.c_str());
    if (xcmd == "fswitch") f_switch();
    end_of_command();
  }
  // Only the logout rows return a negative value.
  if (form_table_run() < 0) error_path();  // a failed logout
  end_of_command();
}

// ------------------------------------------------------------ ending a request

// end_of_command - error handling, write-back, follow-on command, exit
[[noreturn]] void end_of_command() {
  // Each continue re-runs the whole ending after the command just dispatched, so an error page or
  // follow-on gets the same write-back and close. For example, saveconfig with process=list runs
  // r_config, writes back, runs list and writes back again before releasing the lock. Command-line
  // requests (gcl) skip the error page here.
  for (;;) {
    if (!gcl && f_error_do()) {
      query_dispatch(false);
      continue;
    }
    end_user_write();
    end_pop_close();
    imsg("Finished cmd=%s\n\n", gcmd.c_str());
    DispatchState& s = ds();
    // followon_done is set before dispatching, so the next pass skips straight to releasing the
    // lock.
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
  // Ensures an error page never comes out empty.
  if (f_error_text().empty()) f_error("%s", lang_get("Error processing command"));
  // Without an error page the request exits with status 1 and does no write-back.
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
  // With no dump.env the request ends quietly.
  UniqueFile env(std::fopen("dump.env", "rb"));
  if (!env) finish(0);
  std::string line;
  int c;
  auto put = [&] {
    if (line.empty()) return;
    std::size_t eq = line.find('=');
    // Lines with no '=' or starting with '=' are ignored; a value may itself contain '='.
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
  // The body is replayed from dump.in only when CONTENT_LENGTH is at least 1.
  if (atoi_prefix(mygetenv("CONTENT_LENGTH")) >= 1)
    if (std::FILE* in = std::fopen("dump.in", "rb")) set_body_input(in);
}

// record_request - "dump": keep the request for a later "-test" replay
[[noreturn]] void record_request() {
  std::string env;
  for (char** e = environ; e && *e; ++e) (env += *e) += '\n';
  long len = atoi_prefix(mygetenv("CONTENT_LENGTH"));
  // For example, a CONTENT_LENGTH of 250000 records only the first 100000 bytes. A short read
  // shrinks the saved body to what actually arrived.
  if (len > kDumpBodyMax) len = kDumpBodyMax;
  std::string body;
  if (len > 0) {
    body.resize(static_cast<std::size_t>(len));
    body.resize(std::fread(body.data(), 1, body.size(), body_input()));
  }
  auto save = [](const char* name, const std::string& data) {
    UniqueFile f(std::fopen(name, "wb"));
    if (f) std::fwrite(data.data(), 1, data.size(), f.get());
  };
  save("dump.env", env);
  save("dump.in", body);
  // The request is answered with a plain notice instead of being processed.
  gprintf("Content-type: %.200s\n\n", content_type().c_str());
  gprintf("Data dumped\n");
  finish(0);
}

// open_std_fds - fds 0 to 2 are open before anything else is opened
void open_std_fds() {
  for (int fd = 0; fd < 3; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) {
      // open takes the lowest free number, which is fd itself when the lower ones are already
      // open. Filling 0 to 2 in order keeps later files from landing on them and receiving output
      // meant for stdout or stderr.
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
}

}  // namespace

// Returns the first matching row's handler result. With no match it reports "No action specified"
// and returns 0.
int form_table_run() {
  for (const FormRow& r : kFormRows)
    if (form_row_matches(r)) return r.fn();
  f_error(lang_get("W2: No action specified\n"));
  return 0;
}

// ispressed - a button, or its image-button position field
int ispressed(std::string_view name) {
  if (!form_find(name).empty()) {
    imsg("p=%.*s", static_cast<int>(name.size()), name.data());
    return 1;
  }
  // An HTML image button submits the click position as "name.x" and "name.y" rather than name
  // itself.
  std::string x = std::string(name) + ".x";
  if (!form_find(x).empty()) {
    imsg("p=%s", x.c_str());
    return 1;
  }
  return 0;
}

// doinit - the ini file with the final virtual host, and what follows from it
int doinit(std::string_view ini_path, std::string& vhost) {
  // Nothing else is set up when the ini cannot be read. The log file is chosen after the ini is
  // read, so its settings apply, and the language falls back to English when no file is named.
  if (!ini_read(ini_path, vhost)) return 0;
  IniState& is = ini_state();
  if (!wm_ini_get("cgi_path").empty()) is.path_script = wm_ini_get("cgi_path");
  page_set_log_file();
  page_state().dodebug = wm_ini_get("debug") == "true";
  const std::string& lf = wm_ini_get("language_file");
  if (lf.empty())
    lang_english();
  else
    lang_read(file_tpl(lf));
  return 1;
}

// user_release - give back the user's lock
void user_release() {
  // Does nothing without the lock, so a second call is harmless.
  if (!user_locked) return;
  // The page is complete: hand the web server the end of the response
  // before the pause that lets a waiting request of the same user take its
  // turn.
  page_flush();
  // Pointing stdout at /dev/null lets the web server see the end of the output before the lock is
  // released. Anything written afterwards is discarded.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
  }
  user_unlock();
}

void end_user_write() { user_write(); }

void end_pop_close() {
  if (net_state().sk >= 0) pop_close();
}

void request_reset_all() {
  // Every module's state is reset, along with the dispatch state, so one process can run several
  // requests one after another, as the tests do.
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
  ds() = DispatchState{};
}

// request_main - the whole life of one request
int request_main(int argc, char** argv) {
  ::umask(077);
  open_std_fds();
  // Covers any path that ends through exit instead of finish.
  std::atexit(page_flush);
  wild_set_msg_hook([](const char* text) { emsg("%s", text); });
  DispatchState& s = ds();
  s.prog_path = argc > 0 && argv[0] ? argv[0] : "ondral";

  // Replay happens only when "-test" is the sole argument. The environment is then loaded before
  // anything below reads it.
  if (argc == 2 && std::strcmp(argv[1], "-test") == 0) {
    s.replaying = true;
    replay_setup();
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-query" && i + 1 < argc) {
      // gcl marks a command-line request, and cl_query holds the query given with -query.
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
      std::fprintf(stderr, "%s", "Spell checking is not available in this installation\n");
      finish(1);
    }
  }
  // gbr is cleared again at 1185 because "wml" may set it in between.
  if (gcl) gbr.clear();

  g_server = mygetenv("SERVER_NAME");
  g_vhost = lower(cut(g_server, kVhostMax));
  pid = os_pid();
  ini_setscript(mygetenv("SCRIPT_NAME"));
  page_state().log_file = ini_state().rootname + ".log";

  // A query that cannot be read still loads the ini so the log works. The remote address is
  // logged, and the request ends through error_path with no command.
  if (!query_get()) {
    (void)doinit(s.prog_path, g_vhost);
    remote_addr = lower(cut(mygetenv("REMOTE_ADDR"), kField));
    emsg("*** Hacking attempt from %s  reported to sysadmin ***", printable(remote_addr).c_str());
    gcmd.clear();
    error_path();
  }
  s.method = lower(cut(mygetenv("REQUEST_METHOD"), kField));
  // This first read uses the host from SERVER_NAME. The "dump" decision is taken there, before a
  // "vhost" query field can change the host for the final doinit.
  if (!ini_read(s.prog_path, g_vhost)) finish(0);
  if (!s.replaying && ini_true("dump")) record_request();
  g_ispost = s.method == "post";
  const std::string& qv = query_find("vhost");
  if (!qv.empty()) g_vhost = lower(cut(qv, kVhostMax));
  if (!doinit(s.prog_path, g_vhost)) finish(0);
  if (!g_server.empty() && !ini_true("no_cookie_domain")) g_dserver = "domain=" + g_vhost + "; ";

  if (ini_log_has("query")) query_log();
  if (ini_log_has("environ"))
    for (char** e = environ; e && *e; ++e) imsg("%s\n", *e);
  if (ini_log_has("query_string")) imsg("Query=%s", mygetenv("QUERY_STRING").c_str());

  guser_agent = lower(cut(mygetenv("HTTP_USER_AGENT"), kField));
  g_server_port = static_cast<int>(atoi_prefix(mygetenv("SERVER_PORT")));
  remote_addr = lower(cut(mygetenv("REMOTE_ADDR"), kField));
  std::string https = mygetenv("HTTPS");
  // Any HTTPS value containing "on" selects https.
  g_http = !https.empty() && https.find("on") != std::string::npos ? "https://" : "http://";

  gwml = ini_true("wml");
  if (gwml) gbr = "<br/>";
  if (gcl) gbr.clear();
  xoutlog = ini_true("outlog");
  glog_send = ini_log_has("send");

  gcmd = std::string(cut(query_find("cmd"), kCmdMax));
  imsg("* [%s]   %s %s host=%s\n", gcmd.c_str(), kProduct, kVersion, g_vhost.c_str());
  xfetch_min = static_cast<int>(ini_num("fetch_min"));
  // Without a lock_id, the host name up to its first dot is used, so "mail.example.org" gives
  // "mail"; "wm" is used when that part is empty.
  if (wm_ini_get("lock_id").empty()) {
    std::string h = host_name();
    h = h.substr(0, h.find('.'));
    ini_set("lock_id", h.empty() ? "wm" : h);
  }

  // Any non-POST request, or one with cmd in the query, takes the query path; "newframe" is
  // handled first. A POST without cmd takes the form path.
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
  // Never returns; every path ends the process.
  form_dispatch();
}

// ------------------------------------------------------- front-end handlers

// r_url - leave through a refresh page, so the target sees no session link
int r_url() {
  PageState& ps = page_state();
  // The header is written at most once, and never for a command-line request.
  if (!ps.contdone && !gcl) {
    gwrite("Content-type: text/html\n\n");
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
  // The address is encoded before it is placed in the attributes and the link text. The
  // no-referrer meta keeps the target from seeing this page's address.
  std::string v = value_encode(url);
  gprintf(
      "<!DOCTYPE html>\n<html><head><meta http-equiv=\"refresh\" content=\"0; url=%s\"><meta name=\"referrer\" "
      "content=\"no-referrer\"></head>\n<body><a href=\"%s\">%s</a></body></html>\n",
      v.c_str(), v.c_str(), v.c_str());
  return 1;
}

int f_show() {
  const std::string& page = form_find("page");
  // An empty or missing "page" field shows nothing and still returns 1.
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

int f_empty() {
  tpl_show("trash");
  return 1;
}

int pgp_unavailable() {
  // Always returns 0 after reporting, so callers treat the command as failed.
  f_error("%s", lang_get("PGP is not available in this installation\n"));
  return 0;
}

}  // namespace ondral

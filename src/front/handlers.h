// handlers.h - the request handlers named by the command tables
//
// Each handler belongs to the subsystem that does the work; this header
// gathers their declarations so that the dispatcher can name them. A
// handler returns 1 when it did its job and 0 when it reported a failure
// through f_error (the end-of-command steps then show it).
//
// Handlers of subsystems that are not part of this build are defined in
// pending.cpp: they report that the function is not available, never a
// pretend success.
#pragma once

#include <string_view>

namespace ondral {

// Front end (dispatch.cpp).
int r_url();
int f_show();
int f_menubar();
int r_help();
int r_wardenhelp();
int f_empty();
int pgp_unavailable();

// Sessions and login.
int f_login(int try_cookie_flag);
int r_login(int automatic);
int r_logout(int redirect);
int r_send_auto_login();
int user_checkauth();
int newframe_load();  // get_token + user_getinfo for the "newframe" check

// Administration.
int f_manager(int n);
int r_manager();
int f_showini();
int f_test();

// Message lists and display.
int f_list();
int f_list_copy();
int f_list_waste();
int f_list_new();
int f_list_held();
int f_stub();
int r_setview();
int f_item();
int f_raw();
int do_gif(std::string_view path_info);  // 1 when an image was served
int do_list();

// Folders and messages.
int r_fld_delete();
int r_fld_create();
int r_fld_rename();
int f_fld_manage();
int f_switch();
int r_addfrom();
int r_addfroma();
int r_delitem(int next);
int r_delsel(int reject);
int r_movesel();
int r_moveto(int next);
int r_copysel();
int r_empty();
int r_rebuild_indexes();
int cmd_item_del();  // 1 when an "item_del_" field was handled

// Composing and sending.
int f_send();
int r_send();
int f_reply();
int f_replyall();
int f_forward_edit();
int r_forward();
int r_doforward();

// Address books, spelling, preferences, children, Warden, passwords.
int f_pick();
int r_pick();
int f_edit_abook();
int f_del_abook();
int f_spell_fix();
int r_spell_set();
int r_spell_add();
int r_spell_alt();
int r_spell_done();
int r_spell_save();
int r_spell_edit();
int r_spell_check();
int f_config();
int r_config();
int f_child_show();
int r_child(int save);
int r_childx(int a, int b);
int r_child_ar(int accept);
int r_reject();
int f_wardenconf(int defaults);
int r_wardenconf();
int f_ch_pass(int n);
int r_ch_pass();

// End-of-request services of other subsystems.
void end_user_write();  // write user.dat back when ui_changed
void end_pop_close();   // close the POP3 connection
void end_auto_purge();  // purge idle accounts when due

}  // namespace ondral

// pending.cpp - handlers of subsystems that are not part of this build
//
// Each one reports, translated, that the function is not available, so a
// request for it ends on the error page instead of a pretend success. A
// subsystem that lands moves its handlers out of this file.
#include "front/handlers.h"

#include "config/lang.h"
#include "front/globals.h"
#include "front/page.h"
#include "templates/tpl.h"

namespace ondral {
namespace {
// Routes every unavailable handler's report through f_error, so the text joins the request's error
// text and is logged at information level. Returning 0 marks the failure, and the end-of-command
// steps then show that error.
int not_available() {
  // The format string goes through lang_get for translation. When gcmd is empty, the message names
  // "login" instead of an empty command.
  f_error(lang_get("Not available in this installation: %s\n"), gcmd.empty() ? "login" : gcmd.c_str());
  return 0;
}
}  // namespace
// Each handler below ignores any arguments it takes and returns not_available()'s 0. That result
// is identical whatever flag or mode the caller passes.
int f_manager(int) { return not_available(); }
int r_manager() { return not_available(); }
int f_showini() { return not_available(); }
int f_test() { return not_available(); }
int r_fld_delete() { return not_available(); }
int r_fld_create() { return not_available(); }
int r_fld_rename() { return not_available(); }
int f_fld_manage() { return not_available(); }
int f_switch() { return not_available(); }
int r_addfrom() { return not_available(); }
int r_addfroma() { return not_available(); }
int r_delitem(int) { return not_available(); }
int r_delsel(int) { return not_available(); }
int r_movesel() { return not_available(); }
int r_moveto(int) { return not_available(); }
int r_copysel() { return not_available(); }
int r_empty() { return not_available(); }
int r_rebuild_indexes() { return not_available(); }
// This returns 0 without calling f_error. To the caller this means no "item_del_" field was
// handled, rather than a failure, so no error text is added.
int cmd_item_del() { return 0; }
int f_send() { return not_available(); }
int r_send() { return not_available(); }
int f_reply() { return not_available(); }
int f_replyall() { return not_available(); }
int f_forward_edit() { return not_available(); }
int r_forward() { return not_available(); }
int r_doforward() { return not_available(); }
int f_pick() { return not_available(); }
int r_pick() { return not_available(); }
int f_edit_abook() { return not_available(); }
int f_del_abook() { return not_available(); }
int f_spell_fix() { return not_available(); }
int r_spell_set() { return not_available(); }
int r_spell_add() { return not_available(); }
int r_spell_alt() { return not_available(); }
int r_spell_done() { return not_available(); }
int r_spell_save() { return not_available(); }
int r_spell_edit() { return not_available(); }
int r_spell_check() { return not_available(); }
int f_config() { return not_available(); }
int r_config() { return not_available(); }
int f_child_show() { return not_available(); }
int r_child(int) { return not_available(); }
int r_childx(int, int) { return not_available(); }
int r_child_ar(int) { return not_available(); }
int r_reject() { return not_available(); }
int f_wardenconf(int) { return not_available(); }
int r_wardenconf() { return not_available(); }
int f_ch_pass(int) { return not_available(); }
int r_ch_pass() { return not_available(); }

// This has no failure result, so it is an empty body. No accounts are purged at the end of a
// request.
void end_auto_purge() {}

}  // namespace ondral

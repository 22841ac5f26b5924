// commands.cpp - move, copy, delete, reject, switch and add-sender commands
#include "filing/commands.h"

#include <optional>
#include <set>
#include <vector>

#include "abook/abook.h"
#include "abook/picklist.h"
#include "accounts/user.h"
#include "config/lang.h"
#include "filing/ops.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/addr.h"
#include "reading/item.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/target.h"
#include "request/vars.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "session/login.h"
#include "store/fld.h"

namespace ondral {

namespace {

// shown_folder - the folder the request names ("fld"), made the one shown.
bool shown_folder(int& fld_r) {
  if (!request_folder(fld_r)) return false;
  if (g_ui.xfolder != fld_r) ui_changed = true;
  g_ui.xfolder = fld_r;
  return true;
}

// folder_field - a folder of the user named by a form field.
bool folder_field(std::string_view name, int& n_r) {
  const std::optional<std::string_view> v = nform_find(name);
  if (!v || trim(*v).empty()) {
    f_error("%s", lang_get("Choose a folder first.\n"));
    return false;
  }
  if (!fld_field_number(*v, n_r) || !user_folder_ok(n_r)) {
    f_error(lang_get("Invalid folder number %d\n"), n_r);
    return false;
  }
  return true;
}

// destination - "dstfld", remembered as xdstfld; refused when it is src.
bool destination(int src, int& dst_r) {
  if (!folder_field("dstfld", dst_r)) return false;
  if (g_ui.xdstfld != dst_r) ui_changed = true;
  g_ui.xdstfld = dst_r;
  if (dst_r == src) {
    f_error("%s", lang_get("Source=Destination  Select a different destination folder"));
    return false;
  }
  return true;
}

void close_pop() {
  if (net_state().sk >= 0) pop_close();
}

void log_move(int pos, int count, int id, int dst) {
  imsg("move selection %d/%d %d to folder %d\n", pos, count, id, dst);
}
void log_copy(int pos, int count, int id, int /*dst*/) { imsg("copy selection %d/%d %d\n", pos, count, id); }
void log_del(int pos, int count, int id, int /*dst*/) { imsg("del selection %d/%d %d\n", pos, count, id); }

// reject_sender - the sender of a record onto the user's reject list.
void reject_sender(const MessageRecord& rec) {
  const std::string addr = filing_sender(rec);
  if (addr.empty()) {
    imsg("r_reject: no sender");
    return;
  }
  if (add_newaddr_litem(g_ui.reject_from, addr)) ui_changed = true;
}

// selection - the selected messages of the folder shown, with folder and
// destination checked; false after reporting.
bool selection(bool needs_dst, int& fld_r, int& dst_r, std::vector<int>& ids_r) {
  if (!filing_may_change() || !shown_folder(fld_r)) return false;
  if (needs_dst && !destination(fld_r, dst_r)) return false;
  if (!fld_readxov(fld_r)) return false;
  if (get_sel() == 0) {
    f_error("%s", lang_get("No items selected\n"));
    return false;
  }
  ids_r = sel;
  return true;
}

// shown_message - the folder and position of the message "item".
bool shown_message(int& fld_r, int& id_r, int& pos_r) {
  if (!filing_may_change() || !shown_folder(fld_r)) return false;
  id_r = msg_target().item;
  if (!fld_readxov(fld_r)) return false;
  pos_r = fld_findid(id_r);
  if (pos_r < 0) {
    f_error(lang_get("Cant find message %d\n"), id_r);
    return false;
  }
  return true;
}

// after_message - the page after a command on the shown message, whose
// record at pos has left the index: the neighbour or the list.
int after_message(int pos, bool shownext) {
  if (MessageRecord* r = fld_getrec(pos); r != nullptr && flag_has((*r)[kFFlags], "deleted,")) (void)fld_killrec(pos);
  close_pop();
  return shownext ? f_nitem(pos) : do_list();
}

// sender_text - the address text of "h_from" (as the page showed it).
std::string sender_text() { return std::string(trim(cut(form_find("h_from"), kField))); }

// after_add - the message again when the form names one, else the pick list.
int after_add() { return form_find("item").empty() ? f_pick() : f_item(); }

}  // namespace

// ---------------------------------------------------------------- pure cores

bool fld_field_number(std::string_view value, int& n_r) {
  const std::string_view v = trim(value);
  n_r = 0;
  if (v.empty() || v.size() > 6) return false;
  std::size_t i = v[0] == '-' ? 1 : 0;
  if (i == v.size()) return false;
  int n = 0;
  for (; i < v.size(); ++i) {
    if (!ascii_isdigit(static_cast<unsigned char>(v[i]))) return false;
    n = n * 10 + (v[i] - '0');
  }
  n_r = v[0] == '-' ? -n : n;
  return true;
}

// ---------------------------------------------------------------- commands

int r_movesel() {
  int fld = 0, dst = 0;
  std::vector<int> ids;
  if (!selection(true, fld, dst, ids)) return 0;
  (void)filing_transfer(fld, ids, dst, FileMode::kMove, log_move);
  close_pop();
  return do_list();
}

int r_copysel() {
  int fld = 0, dst = 0;
  std::vector<int> ids;
  if (!selection(true, fld, dst, ids)) return 0;
  (void)filing_transfer(fld, ids, dst, FileMode::kCopy, log_copy);
  close_pop();
  return do_list();
}

int r_delsel(int reject) {
  int fld = 0, dst = 0;
  std::vector<int> ids;
  if (!selection(false, fld, dst, ids)) return 0;
  std::vector<MessageRecord> recs;
  if (reject)
    for (int id : ids) recs.push_back(*fld_getrec(fld_findid(id)));
  const FileOutcome out = filing_transfer(fld, ids, 0, FileMode::kDelete, log_del);
  if (reject) {
    const std::set<int> done(out.done.begin(), out.done.end());
    for (const MessageRecord& r : recs)
      if (done.count(static_cast<int>(atoi_prefix(r[kFId]))) != 0) reject_sender(r);
  }
  close_pop();
  return do_list();
}

int r_moveto(int shownext) {
  int fld = 0, id = 0, pos = -1, dst = 0;
  if (!shown_message(fld, id, pos) || !destination(fld, dst)) return 0;
  if (!fld_item_move(fld, id, dst)) return 0;
  return after_message(pos, shownext != 0);
}

int r_delitem(int shownext) {
  int fld = 0, id = 0, pos = -1;
  if (!shown_message(fld, id, pos)) return 0;
  if (!item_delete(fld, id)) return 0;
  return after_message(pos, shownext != 0);
}

int cmd_item_del() {
  const std::optional<std::string_view> name = form_findn("item_del_");
  if (!name) return 0;
  int id = 0;
  if (!fld_field_number(name->substr(9), id) || id <= 0) return 0;
  if (!filing_may_change()) return 1;
  int fld = g_ui.xfolder;
  if (nform_find("fld") && !shown_folder(fld)) return 1;
  if (!fld_readxov(fld)) return 0;
  imsg("del item %d\n", id);
  (void)item_delete(fld, id);
  close_pop();
  (void)do_list();
  return 1;
}

int r_reject() {
  int fld = 0, id = 0, pos = -1;
  if (!filing_may_change() || !shown_folder(fld)) return 0;
  id = msg_target().item;
  if (!fld_readxov(fld)) return 0;
  pos = fld_findid(id);
  if (pos < 0) {
    f_error("%s", lang_get("Cant find reject item"));
    return 0;
  }
  const MessageRecord rec = *fld_getrec(pos);
  if (filing_transfer(fld, {id}, 0, FileMode::kDrop).done.empty()) return 0;
  reject_sender(rec);
  return after_message(pos, true);
}

int f_switch() {
  if (!user_checkauth()) return 0;
  int n = 0;
  if (!folder_field("dstfld", n)) return 0;
  if (g_ui.xfolder != n) ui_changed = true;
  g_ui.xfolder = n;
  return do_list();
}

namespace {

// sender_to_add - the shown message's sender, for the pick list or an
// address book; false (the error page shown) when nothing may change or
// the sender has no address.
bool sender_to_add(std::string& from_r) {
  if (!filing_may_change()) return false;
  from_r = sender_text();
  if (addr_only(from_r)) return true;
  f_error("%s", lang_get("There is no address to add.\n"));
  return false;
}

}  // namespace

int r_addfrom() {
  std::string from;
  if (!sender_to_add(from)) return 0;
  const std::string shown = value_encode(from);
  if (user_addfrom(true, from) > 0) {
    var_set("msg", strprintf(lang_get("Added %s to your pick list"), shown.c_str()));
    ui_changed = true;
  } else {
    var_set("msg", strprintf(lang_get("%s is already in your pick list"), shown.c_str()));
  }
  return after_add();
}

int r_addfroma() {
  std::string from;
  if (!sender_to_add(from)) return 0;
  const std::string shown = value_encode(from);
  // The book senders go to; while none is chosen, the user's first book.
  const std::string chosen = g_ui.xadd_book;
  std::string book = chosen;
  if (book.empty()) {
    const std::vector<std::string> names = abook_names(g_ui.addr_books);
    book = names.empty() ? std::string(lang_get("main")) : names.front();
  }
  g_ui.xadd_book = book;
  const int added = user_addfroma(true, from);
  g_ui.xadd_book = chosen;
  const std::string book_shown = value_encode(book);
  if (added > 0)
    var_set("msg", strprintf(lang_get("Added %s to your %s address book"), shown.c_str(), book_shown.c_str()));
  else if (f_error_text().empty())
    var_set("msg", strprintf(lang_get("%s is already in your %s address book"), shown.c_str(), book_shown.c_str()));
  return after_add();
}

}  // namespace ondral

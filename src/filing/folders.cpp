// folders.cpp - the folder page, creating, renaming and deleting folders,
//               the trash, rebuilding the indexes and the folder list
#include "filing/folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "filing/commands.h"
#include "filing/ops.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "retrieval/pop.h"
#include "session/links.h"
#include "session/login.h"
#include "store/fld.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

// An empty path is false without calling stat; stat succeeds for any kind of directory entry, not
// only regular files.
bool path_exists(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0;
}

// has_message_files - the folder's directory holds at least one message file.
bool has_message_files(int folder) {
  // fld_file with an empty name gives the folder's directory; an empty result means there is no
  // directory to scan.
  const std::string dir = fld_file(folder, "");
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  // The scan stops at the first name of the form m_*.dat: "m_12.dat" counts, while "index.dat"
  // does not.
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.starts_with("m_") && n.ends_with(".dat")) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// folder_stats - a folder's counts; a folder never opened (no index yet)
// is empty. False when its index cannot be read.
bool folder_stats(int folder, FldStats& st_r) {
  // Reset first, so a folder without an index reports zeros and still returns true.
  st_r = FldStats{};
  if (!path_exists(fld_file(folder, "index.dat"))) return true;
  return fld_read_stats(folder, st_r) != 0;
}

// message_count - messages a folder holds on disk (its index records, or
// for a folder without an index its message files).
int message_count(int folder) {
  // A folder with files but no index, or with an index that cannot be read, counts as 1, so
  // r_fld_delete refuses it and its message reports 1 item.
  if (!path_exists(fld_file(folder, "index.dat"))) return has_message_files(folder) ? 1 : 0;
  FldStats st;
  if (!fld_read_stats(folder, st)) return 1;
  return st.nmsgs;
}

// locked_folder - the inbox, the trash and the copies folder keep their
// names and stay.
bool locked_folder(int n) { return n == 0 || n == g_ui.xwaste || n == g_ui.xcopyfld; }

// An empty fixed_folders setting fixes no folder; otherwise the name is tested with list_match
// against that setting.
bool fixed_folder(std::string_view name) {
  const std::string& fixed = wm_ini_get("fixed_folders");
  return !fixed.empty() && list_match(fixed, name) != 0;
}

// fld_maxlength is used only when it lies between 1 and kFolderNameMax; 0, a negative value or
// anything larger gives kFldMaxLengthDefault.
int rename_width() {
  const long w = ini_num("fld_maxlength");
  return w > 0 && w <= static_cast<long>(kFolderNameMax) ? static_cast<int>(w) : kFldMaxLengthDefault;
}

// recount_folders - nxfld after a name left the list.
void recount_folders() {
  // nxfld becomes one past the highest named slot, and gaps stay: with names in slots 0 and 3
  // only, nxfld is 4.
  int n = 0;
  for (int i = 0; i < kMaxFolders; ++i)
    if (!g_ui.xfld_name[static_cast<std::size_t>(i)].empty()) n = i + 1;
  g_ui.nxfld = n;
}

// show_folders - the folder page (also after a refusal, with the error).
int show_folders() {
  // The rename boxes read fld_maxlength, so it is set before every showing of the page, error
  // pages included.
  var_set("fld_maxlength", std::to_string(rename_width()));
  tpl_show("folders");
  return 1;
}

// folder_row_controls - the rename and delete controls of one row.
void folder_row_controls(int n, const std::string& name) {
  // WML pages post the new name through the variable $(fn<n>) as f_name<n>, which r_fld_rename
  // reads; HTML posts the text box directly. Both kinds carry utoken and must_lock. Locked folders
  // get no controls, and fixed folders can be renamed but not deleted.
  const std::string& action = var_find("action");
  const std::string& token = var_find("form_token");
  const std::string shown = value_encode(name);
  std::string newname, rename, del;
  if (!locked_folder(n)) {
    if (gwml) {
      newname = strprintf("<input name=\"fn%d\" value=\"%s\"/>", n, shown.c_str());
      rename = strprintf(
          "<anchor>%s<go method=\"post\" href=\"%s\"><postfield name=\"utoken\" value=\"%s\"/>"
          "<postfield name=\"must_lock\" value=\"1\"/><postfield name=\"f_name%d\" value=\"$(fn%d)\"/>"
          "<postfield name=\"fld_rename%d\" value=\"1\"/></go></anchor>",
          value_encode(lang_get("Rename")).c_str(), action.c_str(), token.c_str(), n, n, n);
    } else {
      newname = strprintf(
          "<input type=\"text\" maxlength=\"%d\" size=\"12\" name=\"f_name%d\" value=\"%s\" aria-label=\"%s %s\">",
          rename_width(), n, shown.c_str(), value_encode(lang_get("New name for")).c_str(), shown.c_str());
      rename = strprintf("<input type=\"submit\" name=\"fld_rename%d\" value=\"%s\">", n,
                         value_encode(lang_get("Rename")).c_str());
    }
    if (!fixed_folder(name)) {
      if (gwml)
        del = strprintf(
            "<anchor>%s<go method=\"post\" href=\"%s\"><postfield name=\"utoken\" value=\"%s\"/>"
            "<postfield name=\"must_lock\" value=\"1\"/><postfield name=\"dstfld\" value=\"%d\"/>"
            "<postfield name=\"fld_delete\" value=\"1\"/></go></anchor>",
            value_encode(lang_get("Delete")).c_str(), action.c_str(), token.c_str(), n);
      else
        del = strprintf(
            "<form method=\"post\" action=\"%s\" class=\"inline\"><input type=\"hidden\" name=\"utoken\" "
            "value=\"%s\"><input type=\"hidden\" name=\"must_lock\" value=\"1\"><input type=\"hidden\" "
            "name=\"dstfld\" value=\"%d\"><button type=\"submit\" name=\"fld_delete\" value=\"1\" "
            "class=\"plain\">%s</button></form>",
            action.c_str(), token.c_str(), n, value_encode(lang_get("Delete")).c_str());
    }
  }
  // All three are set for every row, empty ones included, so controls from an earlier row never
  // carry into a locked folder's row.
  var_set("f_newname", newname);
  var_set("f_rename", rename);
  var_set("f_delete", del);
}

}  // namespace

// ---------------------------------------------------------------- pure cores

std::string fld_name_clean(std::string_view typed) {
  // Control bytes below 0x20 and DEL are dropped before trimming, so a name never carries line
  // breaks or tabs.
  std::string out;
  for (char c : typed) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  std::string_view t = trim(out);
  if (t.size() > kFolderNameMax) {
    t = t.substr(0, kFolderNameMax);
    // Not inside a UTF-8 sequence: drop continuation bytes and their lead.
    std::size_t k = t.size();
    while (k > 0 && (static_cast<unsigned char>(t[k - 1]) & 0xC0) == 0x80) --k;
    // If the cut leaves a lead byte followed by fewer continuation bytes than it needs, the lead
    // is dropped too. For example, if E2 is followed by one continuation byte, k steps back to the
    // E2, need is 3 but only 2 bytes remain, so the cut moves to just before E2.
    if (k > 0 && static_cast<unsigned char>(t[k - 1]) >= 0xC0) {
      const auto lead = static_cast<unsigned char>(t[k - 1]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (t.size() - (k - 1) < need) t = t.substr(0, k - 1);
    }
    // Trimmed again because the shortened name may now end in a blank.
    t = trim(t);
  }
  return std::string(t);
}

// ---------------------------------------------------------------- the page

int f_fld_manage() {
  if (!user_checkauth()) return 0;
  // A frame request gets the frame set instead of the folder page.
  if (!form_find("newframe").empty() && xisframes) {
    tpl_show("frame");
    return 1;
  }
  // What an interrupted move left is cleared up whenever the folders are
  // looked at by a request that may change them.
  if (login_state().token_in_request && !lock_state().read_only) (void)filing_recover();
  return show_folders();
}

// Prints the template's current item section once per named folder. Folders whose index cannot be
// read are skipped and left out of the totals. The controls are cleared first so that the parts of
// the template outside the rows see none.
void tpl_show_flist() {
  var_set("f_rename", "");
  var_set("f_delete", "");
  var_set("f_newname", "");
  const SelfLinks links;
  // The section is kept unchanged and copied into row for each folder, because tpl_replace_vars
  // rewrites its argument in place.
  const std::string section = tpl_state().tpl_item;
  long tmsgs = 0, tunread = 0, tnew = 0, tsize = 0;
  std::string row;
  for (int n = 0; n < kMaxFolders; ++n) {
    const std::string& name = g_ui.xfld_name[static_cast<std::size_t>(n)];
    if (name.empty()) continue;
    const std::string num = std::to_string(n);
    FldStats st;
    if (!folder_stats(n, st)) continue;
    var_set("f_href", links("list", {{"fld", num}}));
    var_set("f_name", value_encode(name));
    var_set("f_msgs", std::to_string(st.nmsgs));
    var_set("f_unread", std::to_string(st.unread));
    var_set("f_new", std::to_string(st.unseen));
    var_set("f_size", std::to_string(st.kbytes));
    var_set("f_id", num);
    var_set("f_del", links("fld_delete", {{"dstfld", num}}));
    folder_row_controls(n, name);
    tmsgs += st.nmsgs;
    tunread += st.unread;
    tnew += st.unseen;
    tsize += st.kbytes;
    row = section;
    tpl_replace_vars(row);
    row += '\n';
    gwrite(row);
  }
  var_set("f_tmsgs", std::to_string(tmsgs));
  var_set("f_tunread", std::to_string(tunread));
  var_set("f_tnew", std::to_string(tnew));
  var_set("f_tsize", std::to_string(tsize));
  // The totals are the disk use (a page without a signed-in user has none).
  if (user_read_state().read) {
    // The totals are in kilobytes, so folders of 10, 20 and 5 KB give an xdiskuse of 35 × 1024 =
    // 35840.
    g_ui.xdiskuse = tsize * 1024;
    ui_changed = true;
  }
}

// ---------------------------------------------------------------- folders

int r_fld_create() {
  if (!filing_may_change()) return 0;
  imsg("creating folder\n");
  // The raw input is capped at four bytes per allowed character before cleaning, which then cuts
  // the name to kFolderNameMax bytes.
  const std::string name = fld_name_clean(cut(form_find("newname"), kFolderNameMax * 4));
  if (name.empty()) {
    f_error("%s", lang_get("Sorry, no name specified for new folder"));
    return show_folders();
  }
  // Names must be unique; fld_find returns a slot of 0 or more when the name is already in use.
  if (fld_find(name) >= 0) {
    f_error("%s", lang_get("Sorry, that folder already exists"));
    return show_folders();
  }
  // The search starts at 1 because slot 0 is the inbox. A slot without a name that still holds
  // message files is passed over, so a new folder never takes over old messages.
  int n = 1;
  while (n < kMaxFolders && (!g_ui.xfld_name[static_cast<std::size_t>(n)].empty() || has_message_files(n))) ++n;
  if (n >= kMaxFolders) {
    f_error("%s", lang_get("Sorry, there is no room for another folder"));
    return show_folders();
  }
  g_ui.xfld_name[static_cast<std::size_t>(n)] = name;
  // nxfld only grows here; a new folder in a gap below it leaves it as it was.
  if (n + 1 > g_ui.nxfld) g_ui.nxfld = n + 1;
  ui_changed = true;
  imsg("Folder %d created", n);
  var_set("msg", strprintf(lang_get("Folder %s created"), value_encode(name).c_str()));
  return show_folders();
}

int r_fld_rename() {
  if (!filing_may_change()) return 0;
  const std::optional<std::string_view> field = form_findn("fld_rename");
  if (!field) {
    lmsg("No fld_renamexxx variable found");
    return show_folders();
  }
  int n = 0;
  // substr(10) skips "fld_rename", so the field "fld_rename7" names folder 7; a number that fails
  // to parse is reported as 0.
  if (!fld_field_number(field->substr(10), n) || n < 0 || n >= kMaxFolders ||
      g_ui.xfld_name[static_cast<std::size_t>(n)].empty()) {
    f_error(lang_get("Invalid folder number %d\n"), n);
    return show_folders();
  }
  // A reference, so the assignment below renames the entry in the user's table itself.
  std::string& name = g_ui.xfld_name[static_cast<std::size_t>(n)];
  if (locked_folder(n)) {
    f_error(lang_get("Cant rename that folder %s"), name.c_str());
    return show_folders();
  }
  const std::string to = fld_name_clean(cut(form_find("f_name" + std::to_string(n)), kFolderNameMax * 4));
  if (to.empty()) {
    f_error("%s", lang_get("Cant rename to blank folder name"));
    return show_folders();
  }
  const int other = fld_find(to);
  // Renaming a folder to its own name finds itself and is allowed.
  if (other >= 0 && other != n) {
    f_error("%s", lang_get("Sorry, that folder already exists"));
    return show_folders();
  }
  imsg("Folder %d renamed", n);
  name = to;
  ui_changed = true;
  return show_folders();
}

int r_fld_delete() {
  if (!filing_may_change()) return 0;
  int n = 0;
  // The delete controls post the folder number as dstfld.
  if (!fld_field_number(form_find("dstfld"), n) || n < 0 || n >= kMaxFolders) {
    f_error(lang_get("Invalid folder number %d\n"), n);
    return show_folders();
  }
  // The name is copied before the slot is cleared, so the success message can still show it.
  const std::string name = g_ui.xfld_name[static_cast<std::size_t>(n)];
  const std::string shown = value_encode(name);
  if (locked_folder(n)) {
    f_error(lang_get("Cannot delete that folder %s"), name.c_str());
    return show_folders();
  }
  // An already empty slot shows the page with no error and no change.
  if (name.empty()) return show_folders();
  if (fixed_folder(name)) {
    f_error(lang_get("That folder %s cannot be deleted"), name.c_str());
    return show_folders();
  }
  const int count = message_count(n);
  if (count > 0) {
    f_error(lang_get("Cannot delete folder %s as it contains %d items\n"), name.c_str(), count);
    return show_folders();
  }
  imsg("Folder %d deleted", n);
  g_ui.xfld_name[static_cast<std::size_t>(n)].clear();
  recount_folders();
  // The current and destination folders fall back to the inbox so that neither points at the
  // emptied slot.
  if (g_ui.xfolder == n) g_ui.xfolder = 0;
  if (g_ui.xdstfld == n) g_ui.xdstfld = 0;
  ui_changed = true;
  var_set("msg", strprintf(lang_get("Folder %s deleted"), shown.c_str()));
  return show_folders();
}

// ---------------------------------------------------------------- the trash

int f_empty() {
  if (!user_checkauth()) return 0;
  FldStats st;
  // Without a usable trash folder the zeroed stats are shown.
  if (g_ui.xwaste > 0 && user_folder_ok(g_ui.xwaste)) (void)folder_stats(g_ui.xwaste, st);
  var_set("nitems", std::to_string(st.nmsgs));
  var_set("kbytes", std::to_string(st.kbytes));
  tpl_show("trash");
  return 1;
}

int r_empty() {
  if (!filing_may_change()) return 0;
  if (g_ui.xwaste <= 0 || !user_folder_ok(g_ui.xwaste)) {
    (void)empty_trash(false);  // reports that there is no trash
    return 0;
  }
  // empty_trash's return value is logged as the number of files removed.
  const int removed = empty_trash(false);
  imsg("Emptied the trash: %d files", removed);
  var_set("msg", lang_get("Your trash has been emptied"));
  tpl_show("ok");
  return 1;
}

// ---------------------------------------------------------------- rebuilding

int r_rebuild_indexes() {
  // Recovery first, so the indexes are rebuilt over the state that an interrupted move left
  // behind.
  if (!filing_may_change()) return 0;
  (void)filing_recover();
  (void)empty_remote_newmail(true, false);
  // Slot 0, the inbox, is never adopted. Each unnamed slot with an index or message files gets the
  // name "folder <n+1>", with "+" added until the name is unique: slot 4 becomes "folder 5", or
  // "folder 5+" if that name is taken.
  for (int n = 1; n < kMaxFolders; ++n) {
    if (!g_ui.xfld_name[static_cast<std::size_t>(n)].empty()) continue;
    if (!path_exists(fld_file(n, "index.dat")) && !has_message_files(n)) continue;
    std::string name = strprintf("folder %d", n + 1);
    while (fld_find(name) >= 0) name += "+";
    (void)add_folder(strprintf("%d %s", n, name.c_str()));
  }
  long total = 0;
  // Every named folder's index is rebuilt, and the sum of fld_idx_rebuild's results becomes the
  // disk use.
  for (int n = 0; n < kMaxFolders; ++n)
    if (!g_ui.xfld_name[static_cast<std::size_t>(n)].empty()) total += fld_idx_rebuild(n);
  g_ui.xdiskuse = total;
  ui_changed = true;
  // As in f_fld_manage, a frame request gets the frame set; otherwise the message list follows.
  if (!form_find("newframe").empty() && xisframes) {
    tpl_show("frame");
    return 1;
  }
  return do_list();
}

}  // namespace ondral

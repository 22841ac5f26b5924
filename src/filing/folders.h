// folders.h - the folder page: creating, renaming and deleting folders,
//             emptying the trash, rebuilding the indexes, the folder list
//
// The folder page "folders" lists the user's folders with the section
// between "%%begin_flist%%" and "%%end_flist%%" (tpl_show_flist, the
// template engine's folder-list writer). Per row: "f_href" (the folder's
// list), "f_name", "f_msgs", "f_unread", "f_new", "f_size" (KB), "f_id",
// "f_del" (a link that deletes it), and the controls "f_newname" and
// "f_rename" (rename) and "f_delete" (a posted form), which are empty for
// the new-mail folder, the trash and the copies folder ("f_delete" also
// for a name in the ini list fixed_folders); after the rows "f_tmsgs",
// "f_tunread", "f_tnew", "f_tsize" (totals).
//
//   newname + fld_create           a folder in the first free number
//   f_name<N> + fld_rename<N>      folder N renamed
//   dstfld=N + fld_delete          the empty folder N leaves the list
//   cmd=empty_trash, then empty    the question, then the trash emptied
//   rebuild_indexes                every index made again from the files
//
// A folder number decides the directory; a name is only a label, typed
// names lose their control bytes and are HTML-escaped wherever shown.
//
// State:    none of its own (the user record, the current folder index).
// Reads:    form fields newname, fld_rename*, f_name*, dstfld, newframe;
//           ini fixed_folders, fld_maxlength, waste_name.
// Limits:   kFolderNameMax bytes of a folder name (typed names are cut);
//           kFldMaxLengthDefault is the rename field's size when the ini
//           key fld_maxlength is 0 (or above kFolderNameMax).
// Failures: 1 when a page was shown, 0 after f_error (the error page
//           follows). A refusal on the folder page shows that page again
//           with the error and changes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kFolderNameMax = 200;
inline constexpr int kFldMaxLengthDefault = 14;

// f_fld_manage - the folder page "folders" (the frame set with "newframe"
// in the frames layout).
int f_fld_manage();

// r_fld_create - a folder named "newname" (cut to kFolderNameMax, control
// bytes removed) in the first free number: "Sorry, that folder already
// exists", "Sorry, no name specified for new folder". A number whose
// directory still holds messages (a folder lost from the list) is not
// taken, so that rebuilding the indexes can bring it back.
int r_fld_create();

// r_fld_rename - folder N (the button "fld_rename<N>") named "f_name<N>":
// "Cant rename that folder %s" (inbox, trash, copies), "Cant rename to
// blank folder name", "Sorry, that folder already exists".
int r_fld_rename();

// r_fld_delete - the empty folder "dstfld" leaves the list (its number is
// free again; the directory stays): "Cannot delete that folder %s",
// "That folder %s cannot be deleted" (fixed_folders), "Cannot delete
// folder %s as it contains %d items\n".
int r_fld_delete();

// f_empty - the question before the trash is emptied (template "trash",
// with "nitems" and "kbytes" of the trash).
int f_empty();

// r_empty - empties the trash: "Your trash has been emptied" on the page
// "ok".
int r_empty();

// r_rebuild_indexes - drops the cached copies of mail still on a server,
// puts folder directories missing from the list back ("folder N+1"),
// rebuilds every folder's index from its message files and sets the disk
// use; then the list.
int r_rebuild_indexes();

// tpl_show_flist - writes the collected folder-list section once per
// folder (the template engine's folder-list writer).
void tpl_show_flist();

// ---------------------------------------------------------- pure cores

// fld_name_clean - a typed folder name as it is kept: control bytes (and
// DEL) removed, blanks at both ends trimmed, cut to kFolderNameMax bytes
// (never inside a UTF-8 sequence).
[[nodiscard]] std::string fld_name_clean(std::string_view typed);

}  // namespace ondral

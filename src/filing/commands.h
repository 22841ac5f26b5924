// commands.h - the message commands of filing: move, copy and delete from
//              the list and message pages, reject, switch folder, adding a
//              sender to the pick list or a book
//
// Every command that changes mail checks the session and wants the token
// in the request itself and the user's lock (filing_may_change); the
// folder shown comes from the field "fld" (it becomes xfolder), the
// destination of a move or copy from "dstfld" (it becomes xdstfld). Both
// are folder numbers: a number decides the directory, a name is only a
// label, HTML-escaped wherever it is shown (pages, error texts).
//
//   list page:    sel_<id>=on ... movesel | copysel | delsel | rejsel
//   message page: item, fld, dstfld, moveton | delitemn | addfrom | addfroma
//   any form:     a field item_del_<id> deletes that message
//
// State:    none of its own (the user record, the current folder index).
// Reads:    form fields fld, item, dstfld, sel_*, item_del_*, h_from; the
//           user's books (abook.h) for r_addfroma.
// Failures: 1 when a page was shown, 0 after f_error (the error page
//           follows); a refused command changes nothing.
#pragma once

#include <string_view>

namespace ondral {

// ---------------------------------------------------- message commands

// r_movesel / r_copysel - the selected messages of folder "fld" moved or
// copied to "dstfld" ("No items selected\n", "Source=Destination  Select a
// different destination folder"); then the list.
int r_movesel();
int r_copysel();

// r_delsel - the selected messages deleted (through the trash, on the
// server too in the inbox); with reject the sender of each goes on the
// reject list ("r_reject: no sender" logged when there is none).
int r_delsel(int reject);

// r_moveto - the shown message ("item") moved to "dstfld"; then the list,
// or with shownext the neighbouring message.
int r_moveto(int shownext);

// r_delitem - the shown message deleted; then the list, or with shownext
// the neighbouring message.
int r_delitem(int shownext);

// cmd_item_del - the first form field "item_del_<id>" deletes that message
// of folder "fld" (or the current one) and shows the list. 1 when the
// request was handled; 0 when there is no such field or the folder's index
// could not be read (the caller's dispatch goes on).
int cmd_item_del();

// r_reject - the shown message's sender onto the reject list, the message
// deleted on the server (inbox) and here without a trash copy; then the
// neighbouring message ("Cant find reject item").
int r_reject();

// f_switch - the folder "dstfld" becomes the one shown; then the list.
int f_switch();

// r_addfrom - the address in "h_from" onto the pick list ("Added %s to
// your pick list"); then the message again when "item" is set, else the
// pick list page.
int r_addfrom();

// r_addfroma - the address in "h_from" into the book that senders go to
// (the user's first book when none is chosen): "Added %s to your %s
// address book"; then as r_addfrom.
int r_addfroma();

// ---------------------------------------------------------- pure cores

// fld_field_number - the folder number of a form value: a whole decimal
// number (blanks around it allowed). False for anything else.
[[nodiscard]] bool fld_field_number(std::string_view value, int& n_r);

}  // namespace ondral

// list.h - the message list page: list commands, paging, row variables
//
// The list page shows one folder a page at a time, newest record (highest
// record number) first. Showing the new-mail folder is also when new mail
// is fetched, if the user asked for it and the last check is not too
// recent. The "list" template's section between "%%begin_list%%" and
// "%%end_list%%" is written once per row with that message's variables
// (tpl_show_list, called by the template engine).
//
//   f_list_new():   folder 0, fetch, sort, page, "list" template
//   "upto" field:   the top record of the page; the page holds p rows
//                   (p = xpage_size, or wml_xpage_size on WML pages;
//                   0: every row on one page)
//
// Page variables: "pages", "page_num", "upto", "nitems", "tunread",
// "nnew", "nnew_sl", "nrej", "b_list_prev", "b_list_next", "newmail",
// "refresh", "last_login", "reject_from"; per row "b_item", "item",
// "b_reply", "b_forward", "b_forward_edit", "h_*", "list_i", "list_m" and
// the variables of the ini match list. Every row value that comes from
// mail is HTML-escaped. A row sets the row variables its section refers
// to (and the match list's); after the list the page sees all of them
// as the last row written left them.
//
// State:    ListState (forceupdate, stub, the paging fld_show worked out),
//           owned here, reset by list_reset().
// Reads:    form fields fld, newframe, checknew, pop_cur, wbl, newpass,
//           upto, page_size, wml_page_size, sort_on, page; g_ui; the
//           folder's index through its position file (store/fld_pos.h:
//           only the rows of the page are read; a sort other than the
//           one the index is in reads every record once and rewrites the
//           index in that order); the POP3 check
//           (retrieval/pop.h); ini keys match, use_page_size, limit_list,
//           copy_name, waste_name, log; xfetch_min; gwml; page gsent.
// Limits:   the list section itself is held to kTplItemMax by the engine;
//           match entries are read from the ini lines as they stand.
// Failures: a failed session check, index read or POP3 login ends the
//           command with the error reported (the error page follows);
//           bad match entries are logged and left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/fld.h"

namespace ondral {

struct ListState {
  bool forceupdate = false;  // fetch new mail in this request
  bool stub = false;         // show the "stub" template
  bool paged = false;        // fld_show worked out the paging below
  int folder = 0;            // the folder fld_show shows
  int page_size = 0;         // rows per page (0: all)
  int upto = -1;             // top record of the page
};

[[nodiscard]] ListState& list_state();
void list_reset();

// request_folder - the folder the request names ("fld"), or the current
// one when it names none. False, after reporting "Invalid folder number",
// when the field is malformed or names no folder of the user: nothing is
// read or made on disk for it.
[[nodiscard]] bool request_folder(int& fld_r);

// do_list - the list command: session check, new-mail check of folder 0
// when asked (and not within fetch_min seconds of the last one), then
// fld_show of the current folder. 1, or 0 after reporting.
int do_list();

// The list commands (1 done, 0 reported): the current folder, a folder
// copy, the trash, a new-mail check, the held messages, a stub list and
// the view switch.
int f_list();
int f_list_copy();
int f_list_waste();
int f_list_new();
int f_list_held();
int f_stub();
int r_setview();

// tpl_show_list - writes the collected "%%begin_list%%" section once per
// message of the page (the template engine's list writer).
void tpl_show_list();

// fld_show - paging, sorting and the page variables of a folder, then the
// "stub", "page"-field or "list" template. 1, or 0 when the index could
// not be read.
int fld_show(int folder);

// ---- pure cores ----------------------------------------------------------

// One entry of the ini match list: rows whose field (key prefix, no case)
// contains the pattern (or lacks it, when negated) get var set to value,
// the others get "".
struct MatchEntry {
  std::string key;
  std::string pattern;
  bool negate = false;
  std::string var;
  std::string value;
};

// list_match_parse - one match line: KEY "PATTERN" VAR VALUE... ("!" right
// after the opening quote negates; blanks and TABs before VALUE skipped).
// False for a line without a key, quotes or variable name.
[[nodiscard]] bool list_match_parse(std::string_view line, MatchEntry& entry_r);

// list_match_apply - the value of entry.var for this record: entry.value
// or "" as decided by the last field whose key begins with entry.key.
// matched_r is false when no field key begins with it (the variable is
// then left alone).
[[nodiscard]] std::string list_match_apply(const MatchEntry& entry, const MessageRecord& rec, bool& matched_r);

// The paging of one list page.
struct ListPaging {
  int upto = -1;  // the page's top record: the one asked for, at most
                  // count - 1 (a negative one means the last record)
  int pages = 1;  // at least 1, also for an empty folder
  int page_num = 1;
  int prev_upto = -1;  // top record of the newer page, -1 when none
  int next_upto = -1;  // top record of the older page, -1 when none
  int top = -1;        // the rows listed: top, top - 1, ... (rows of them)
  int rows = 0;
};

// list_paging - the paging of count records with page size p (0: one page
// of everything, and no paging links; a negative size counts as 0) and the
// requested top record. use_page_size false lists every record from the
// last down whatever the top record.
[[nodiscard]] ListPaging list_paging(int count, int p, int upto, bool use_page_size);

}  // namespace ondral

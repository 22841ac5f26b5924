// picklist.h - recipient option lists and the address page
//
// The compose pages offer recipients as HTML option lists built from the
// pick list, the user's address books and the group books; the address
// page ("pick" template) edits the pick list, the automatic-add choices,
// one address book at a time and the list of group books.
//
//   user_picklist();                 // "%%tolist%%</option></select>"
//
// Option lists leave their last option open: templates close it. Each
// entry is "</option>\n<option value=\"VALUE\">LABEL"; the list begins with
// its first entry's "<option ...>" only when the ini key separator is
// empty. Values and labels are escaped for the page (value_encode), values
// cut to kPickValueMax bytes and labels to kPickLabelMax characters before
// escaping, never inside a UTF-8 sequence.
//
// A book line becomes an option as follows: an alias "name = value" is
// offered under its name, with the value as the option's value when that
// is one address and the name itself when the value lists several (the
// name is expanded when the mail is sent); any other line is both label
// and value; blank lines give nothing.
//
// Page variables: "tolist", "topick", "addr_books", "addr_booksa",
// "abook_only", "toedit", "autoadd", "autoadda"; on the address page also
// "abook_edit" (the book being edited), "abook_links" (a link per book
// that opens it for editing) and "gaddr_books". The template directive
// "%%abook%%" writes the text of the book being edited (abook_tpl_write):
// its lines as they are for an HTML text area, each ended by "<br/>" on
// WML pages.
//
// State:    PickState (the book the page being shown edits, and the text
//           posted for a book that could not be saved), owned here; reset
//           by pick_reset(). The books are abook.h's cache.
// Reads:    g_ui (ufrom, atfrom, addr_books, gaddr_books, abook_only,
//           xadd_book, xautoadd, xautoadda, xnosortpick); ini keys
//           pick_abook_max, separator, no_pick_in_tolist, helpemail;
//           gwml; the page charset; form fields abook_edit, abook,
//           abook_only, toedit, autoadd, autoadda, add_book, gaddr_books,
//           page.
// Limits:   a list of at most pick_abook_max (default kPickAbookMaxDefault,
//           at most kPickAbookMaxMax) book lines and pick_abook_max *
//           kPickEntryBytes bytes, stopping kPickRoom bytes short of that;
//           "toedit" stops once it holds kEditListMax bytes;
//           kAbookListMax bytes of a stored book list.
// Failures: reported through f_error in the words given below; the page
//           is still shown. Nothing typed on the address page is lost: a
//           book that cannot be saved comes back on the address page with
//           its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondral {

inline constexpr std::size_t kPickValueMax = 511;
inline constexpr std::size_t kPickLabelMax = 40;
inline constexpr long kPickAbookMaxDefault = 256;
inline constexpr long kPickAbookMaxMax = 100000;
inline constexpr std::size_t kPickEntryBytes = 80;
inline constexpr std::size_t kPickRoom = 10;
inline constexpr std::size_t kEditListMax = 3500;
// A book list must fit one line of the settings file with its key.
inline constexpr std::size_t kAbookListMax = 2000;

// pick_reset - forgets the book of the page being shown.
void pick_reset();

// abook_tpl_write - the writer of the "%%abook%%" directive: the text of
// the book the address page shows (the posted text when a save failed),
// escaped for the page, straight to the page writer. Outside the address
// page it writes the book named by book (the "abook_edit" variable).
void abook_tpl_write(std::string_view book);

// ---------------------------------------------------------------- pure cores

// pick_option - one entry: "</option>\n<option value=\"V\">L", with
// " selected" after "<option" when selected; V and L cut and escaped as
// the file comment says.
[[nodiscard]] std::string pick_option(std::string_view value, std::string_view label, bool selected = false);

// pick_first - the first entry: "<option value=\"V\">L" (with " selected")
// when open is set (separator empty), else L alone.
[[nodiscard]] std::string pick_first(std::string_view value, std::string_view label, bool open, bool selected = false);

// abook_line_option - value and label of a book line (see the file
// comment), or none for a blank line.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> abook_line_option(std::string_view line);

// utf8_head - the first n characters of s (bytes 0x80..0xBF continue a
// character), at most max_bytes bytes, never ending inside a character.
[[nodiscard]] std::string_view utf8_head(std::string_view s, std::size_t n, std::size_t max_bytes);

// pick_abook_max - the ini key pick_abook_max: kPickAbookMaxDefault when
// unset, held to 0..kPickAbookMaxMax.
[[nodiscard]] long pick_abook_max();

// ------------------------------------------------------------- option lists

// user_picklist - "tolist": the translated "(none)" first (after
// "<option>" when separator is empty); then the pick list, sorted unless
// xnosortpick (leave out with no_pick_in_tolist), each decoded address
// under its display name; helpemail when set; the lines of the user's
// books (only abook_only when set); when group books are set, the entry
// "--public--" with an empty value and their lines. At most
// pick_abook_max book lines in all.
void user_picklist();

// topick - "topick": the same from the pick list alone.
void topick();

// abooks_picklist - the book choosers: "addr_books" (the user's books,
// editing selected), "addr_booksa" (the translated "(none)" with the value
// "(none)", then the books, xadd_book selected) and "abook_only" (likewise,
// the abook_only book selected).
void abooks_picklist(std::string_view editing);

// laddr_picklist - var: the translated "(select child)" followed by an
// option per entry of list (value and label the entry).
void laddr_picklist(std::string_view var, const std::vector<std::string>& list);

// user_editlist - "toedit": the pick list decoded, oldest first, one
// address per line (", " between them on WML pages, whose fields hold one
// line), escaped, stopping once kEditListMax bytes are reached; "autoadd"
// and "autoadda": "checked" or "".
void user_editlist();

// ------------------------------------------------------------------ commands

// f_pick - the address page: checks the session; a field "abook_only"
// sets the book the recipient list is restricted to ("" or "(none)":
// none); edits the first of the user's books; shows the template named by
// "page", or "pick". 1, or 0 after reporting.
int f_pick();

// f_edit_abook - the address page with the book named by "abook_edit"
// (typed names are checked and cleaned as r_pick does: "Invalid address
// book name %s", "Address book name too long %s"; a refused name edits the
// first book). 1, or 0 after reporting.
int f_edit_abook();

// f_del_abook - deletes the book named by "abook_edit": its name leaves
// addr_books (and xadd_book and abook_only when they name it), its file is
// deleted, the settings are written, and the "pick" page shows the first
// remaining book. Needs the session token in the request. 1, or 0 after
// reporting.
int f_del_abook();

// r_pick - saves the address page, in this order:
//   1. "gaddr_books", when present, is checked with gaddr_book_check; a
//      failure reports "Can't open global address book %s" and keeps the
//      old list.
//   2. "toedit", when present, replaces the pick list: each line (and each
//      comma-separated address in it) through user_addfrom.
//   3. "autoadd" and "autoadda" set the two flags; with "autoadda",
//      "add_book" names the book ("(none)" turns "autoadda" off).
//   4. "abook_edit" names the book, tested and cleaned as for f_edit_abook;
//      with text in "abook" and no name, "main" (translated; logged "No
//      address book name specified using main\n"). When "abook" is present
//      the book is written from it and its name moves to the front of
//      addr_books.
//   5. Without "page", the message list; with "pick", the address page
//      ("msg": "Your addresses are saved." when nothing was reported);
//      else the named template. A book that was refused or not written
//      brings back the address page with the text as it was posted.
// Needs the session token in the request. 1, or 0 after reporting.
int r_pick();

}  // namespace ondral

// abook.h - address books, group books, alias expansion and the pick list
//
// Three sources give the recipients a person picks from: the pick list, a
// ring of the 30 addresses used most recently (g_ui.ufrom, kept in the
// settings file); the user's own address books, text files "NAME.abk" in
// the user directory; and group books that other users publish, the files
// "public_BOOK.abk" in their directories, named "user/book" ("user/
// public_book" names the same file).
//
// A book is plain text, one entry per line (LF). A line is an address
// ("Fred Bloggs <fred@example.com>") or an alias "name = value", the value
// one address or several separated by commas:
//
//   team = ann@example.com, bob@example.com
//   abook_find("team") -> "ann@example.com, bob@example.com"
//
// The user's books are the names in g_ui.addr_books (most recently edited
// first), or the translated word "main" while that list is empty. Group
// books are g_ui.gaddr_books. A group book user without an at-sign is a
// user of the same mail server as the current user ("bob" for
// "fred@pop.example.com" is "bob@pop.example.com").
//
// Names never leave their directory: a book name holding '/', '\', ':',
// NUL or "..", and a group user that is no valid user name (blanks,
// control bytes, those bytes, ',', a leading '.'), are refused before any
// path is made; the paths come from the user-directory builders.
//
// State:    AbookCache (the books read in this request, under their
//           paths), owned here; reset by abook_reset(). The pick list ring
//           is g_ui's (accounts/user.h).
// Reads:    g_ui (addr_books, gaddr_books, xadd_book, xnosortaddr, ufrom,
//           atfrom); the current user (userdir.h); the books' files.
// Limits:   kAbookCacheMax user books and kGabookCacheMax group books per
//           request; kAbookFileMax bytes of a book file; kAbookLinesMax
//           lines written; kAbookLineMax bytes of a line from abook_nline
//           and of an alias value (longer ones are cut); kAbookNameMax
//           bytes of a book name typed on the pick page; kGaddrUserMax
//           bytes of a group book's user name.
// Failures: book errors are logged or reported (f_error) in the words
//           given below and leave an empty book text; nothing throws. A
//           book is replaced whole (temporary file, fsync, rename), so a
//           crash leaves the old book or the new one, never a part.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/user.h"

namespace ondral {

inline constexpr int kAbookCacheMax = 20;
inline constexpr int kGabookCacheMax = 20;
inline constexpr std::size_t kAbookFileMax = 8L * 1024 * 1024;
inline constexpr std::size_t kAbookLinesMax = 10000;
inline constexpr std::size_t kAbookLineMax = 511;
inline constexpr std::size_t kAbookNameMax = 100;
inline constexpr std::size_t kGaddrUserMax = 255;

// One book read in this request.
struct AbookBook {
  std::string path;  // its file
  std::string text;  // its whole content
};

// The books of this request. A deque: texts handed out by reference stay
// where they are while more books are read.
struct AbookCache {
  std::deque<AbookBook> books;   // the user's own
  std::deque<AbookBook> gbooks;  // group books
};

[[nodiscard]] AbookCache& abook_cache();
// abook_reset - forgets every book read (the next use reads the files).
void abook_reset();

// ---------------------------------------------------------------- pure cores

// abook_name_ok - a book name that may name a file: not empty, no '/',
// '\', ':' or NUL, no "..".
[[nodiscard]] bool abook_name_ok(std::string_view name);

// abook_name_typed_ok - a name typed on the pick page: abook_name_ok and
// no ',', '.', '\'' or '"' either.
[[nodiscard]] bool abook_name_typed_ok(std::string_view name);

// abook_name_clean - a typed name made safe: every byte other than an
// ASCII letter, digit, '%', '-' or '@' becomes '_' ("my.list" ->
// "my_list").
[[nodiscard]] std::string abook_name_clean(std::string_view name);

// abook_sort - a book's text as it is written: lines split at LF (a CR
// before it dropped), blank lines dropped, the first kAbookLinesMax lines
// kept, sorted without regard to ASCII case when sort is set (equal lines
// keep their order), each ended by LF.
[[nodiscard]] std::string abook_sort(std::string_view text, bool sort);

// abook_find_in - the value of alias key in one book's text, or none. An
// occurrence of key counts where it starts the text or follows a LF and,
// after blanks and tabs, '=' follows; the value is what follows the '='
// and its blanks up to the end of the line (CR dropped), cut to
// kAbookLineMax. The first counting occurrence wins. exhausted_r is set
// when an occurrence is followed by nothing but blanks to the end of the
// text (the search then stops).
[[nodiscard]] std::optional<std::string> abook_find_in(std::string_view text, std::string_view key, bool& exhausted_r);

// abook_names - the names of a comma-separated list, blanks around each
// removed, empty ones skipped.
[[nodiscard]] std::vector<std::string> abook_names(std::string_view list);

// abook_list_front / abook_list_remove - a comma-separated list with name
// first (moved there, or added) / without name.
[[nodiscard]] std::string abook_list_front(std::string_view list, std::string_view name);
[[nodiscard]] std::string abook_list_remove(std::string_view list, std::string_view name);

// gaddr_user_ok - a valid user name for a group book: 1 to kGaddrUserMax
// bytes, no blank, control byte, DEL, '/', '\', ':' or ','; not starting
// with '.'; no "..".
[[nodiscard]] bool gaddr_user_ok(std::string_view user);

// gaddr_split - "user/book" taken apart at the first '/'; false without a
// '/' or with nothing after it. Blanks around both parts are removed.
[[nodiscard]] bool gaddr_split(std::string_view entry, std::string& user_r, std::string& book_r);

// gaddr_identity - the login identity of a group book's user: the name as
// it stands when it holds '@', else name + "@" + the host part (after the
// last '@') of current; the name alone when current has no host.
[[nodiscard]] std::string gaddr_identity(std::string_view user, std::string_view current);

// gaddr_fname - the file name of a group book: "public_BOOK.abk", with no
// second prefix for a book named "public_...".
[[nodiscard]] std::string gaddr_fname(std::string_view book);

// AbookLines - walks the lines of a book text. The text must outlive the
// walker.
class AbookLines {
 public:
  explicit AbookLines(std::string_view text) : text_(text) {}
  // abook_nline - the next line without its LF (and a CR before it), cut
  // to kAbookLineMax bytes; none at the end. A text ending in LF has no
  // empty line after it.
  [[nodiscard]] std::optional<std::string> abook_nline();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// sort_tolist - sorts pick list slots by plain byte order; empty slots stay
// where they are and the addresses fill the other slots in order.
void sort_tolist(std::array<std::string, kPickSlots>& slots);

// ------------------------------------------------------------ the user's books

// abook_user_books - the names of the user's books: g_ui.addr_books, or
// the translated "main" when it names none.
[[nodiscard]] std::vector<std::string> abook_user_books();

// addr_book - a user book's text ("" on failure): from the cache, else
// read from "NAME.abk" in the user directory. A missing file is an empty
// book (the file is made when the book is first written). Reports
// "Invalid address book name %s" for a name abook_name_ok refuses; logs
// "Too many address books\n" past kAbookCacheMax books, "Can't open new
// address book %s\n" when the file cannot be opened, "Can't allocate
// memory for address book %s %d bytes\n" for a file over kAbookFileMax and
// "Read failed on address book %d/%d\n" when less than half of it could
// be read. The reference stays valid until abook_reset.
[[nodiscard]] const std::string& addr_book(std::string_view name);

// gaddr_book - a group book's text, "user/book" ("" on failure, and for an
// entry without '/' or with nothing after it), cached likewise: "Too many
// group address books\n", "Can't open group address book %s\n", "Can't
// allocate memory for group address book %s size = %d bytes\n", "Read
// failed on group address book %d/%d\n" (logged, naming the entry, never
// a path). A user or book name that is not valid gives "" and logs
// "Invalid group address book name: %s".
[[nodiscard]] const std::string& gaddr_book(std::string_view user_book);

// gaddr_book_check - none when every entry of a comma-separated "user/
// book" list (blanks around entries and empty entries skipped) names a
// readable group book; otherwise the message for the first that does not:
// "No / in %s", "Invalid group address book name: %s" (both translated),
// or the entry itself when its file cannot be opened (logged "Can't open
// group address book %s\n").
[[nodiscard]] std::optional<std::string> gaddr_book_check(std::string_view list);

// addr_book_write - replaces the book's file with text as abook_sort makes
// it (sorted unless g_ui.xnosortaddr), unless the cached copy is already
// that text. An empty name does nothing and gives 1. 1 when written or
// unchanged; 0 after "Invalid address book name %s" (reported), "Can't open
// address book for write %s\n" or "Write failed on address book %d\n"
// (logged with the error number); the old book is then untouched.
[[nodiscard]] int addr_book_write(std::string_view name, std::string_view text);

// abook_del - deletes a user book's file ("Cant delete %s\n" when that
// fails for a reason other than its absence) and forgets its cached copy.
// 1 or 0.
int abook_del(std::string_view name);

// abook_find - the addresses an alias stands for: the name without leading
// and trailing blanks and tabs is looked up (abook_find_in) in the user's
// books in order, then in the group books; none for an empty name or when
// no book has it. A book whose last occurrence of the name ends its text
// (blanks aside) ends the search of the user's books; in a group book it
// ends the whole search.
[[nodiscard]] std::optional<std::string> abook_find(std::string_view name);

// ------------------------------------------------------------ the pick list

// user_addfrom2 - one address into the pick list ring: ignored without
// '@' or when a slot holds the same bare address (ASCII case ignored);
// otherwise it goes, cut to kField, into slot atfrom (which restarts at 0
// past the last slot, so the oldest is overwritten) and atfrom moves on;
// the settings are marked changed when changed is set. 1 when added.
int user_addfrom2(bool changed, std::string_view text);

// user_addfrom - each comma-separated address of text (commas inside
// double quotes and parentheses do not separate), trimmed of white space,
// through user_addfrom2. The number added.
int user_addfrom(bool changed, std::string_view text);

// user_addfrom1a - one address appended to the book g_ui.xadd_book as a
// new line: nothing without a book or a text; "Invalid address book name
// %s" for a bad book name; not added when the book already holds its bare
// address (ASCII case ignored). The text is cut to kField, trailing blanks
// removed, trimmed. "Can't open address book %s for append" when the file
// cannot be written. 1 when added.
int user_addfrom1a(std::string_view text);

// user_addfroma - each comma-separated address of text (as user_addfrom)
// through user_addfrom1a; the settings are marked changed when changed is
// set and one was added. The number added.
int user_addfroma(bool changed, std::string_view text);

}  // namespace ondral

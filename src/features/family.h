// family.h - parent and child accounts: screening a child's new mail, the
//            parent's page, and the parent's decisions on held messages
//
// A parent account supervises child accounts on the same mail system. A
// child receives mail only from senders on its accept list; mail from
// senders on its reject list is deleted from its mailbox; every other
// message goes to the parent instead (forwarded with an "X-Child-To" line
// naming the child) and is deleted from the child's mailbox. The parent
// accepts or rejects each such message from its own new mail: accepting
// puts the sender on the child's accept list and forwards the message back
// to the child, rejecting puts the sender on the child's reject list.
//
// The state lives in the two users' settings files: the child's carries
// "parent <address>", "af: <address>" and "rf: <address>" lines, the
// parent's "ch: <child>" lines. The parent links itself to a child by
// proving it knows the child's POP3 password ("child_load"), and then edits
// the child's lists from the "child" page.
//
//   parent page:   cmd=child_show
//   posted:        child_edit, child_pass, child_load   (link a child)
//                  child_edit, ch_accept_from, ch_reject_from, child_save
//                  child_edit, child_release            (unlink the child)
//   message page:  item, fld, child_accept | child_reject
//
//   PopHooks h;
//   h.screen = family_screen;        // the fetch asks for every new message
//   h.parent_fwd = do_parent_fwd;    // ... and hands over a held one
//
// Changing a child's settings file. The child's own requests read its
// user.dat under the child's lock and write the whole file back at their
// end, so a parent's change made in between would be lost. A parent's
// change (loading, saving, releasing, accepting, rejecting) therefore
// takes the child's lock itself, trying kChildLockTries times
// kChildLockWaitMs apart and giving up with kChildBusy; under the lock it
// reads the file, makes the new text and replaces the file atomically
// (a temporary file beside it, synced, renamed over it), so a reader sees
// the old file or the new one and neither side's change is lost. Every
// change ends the file with "has_checksum 0": the file no longer matches
// the line count its "checksum" line gives.
//
// State:    none of its own; g_ui (parent, accept_from, reject_from,
//           children, child_edit) and ui_changed are read and changed.
// Reads:    form fields child_edit, child_pass, ch_accept_from,
//           ch_reject_from, fld, item; ini pophost, port, no_locks; the
//           child's settings file; the folder index and message files.
// Limits:   kChildFileMax bytes of a child's settings file (a bigger file
//           is refused, never cut); kFamilyAddrMax bytes of an address
//           compared; kFamilyListMax entries of a list saved.
// Failures: the texts of each operation go to the log and into the page
//           variable "error" (f_error); a failure leaves the child's
//           settings file as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/pop.h"
#include "store/fld.h"

namespace ondral {

inline constexpr std::size_t kChildFileMax = 4 * 1024 * 1024;
inline constexpr std::size_t kFamilyAddrMax = 99;
inline constexpr int kFamilyListMax = 1000;
inline constexpr int kChildLockTries = 10;
inline constexpr int kChildLockWaitMs = 20;

// The page's words when the child's lock could not be had.
inline constexpr const char* kChildBusy = "The child's account is busy; please try again.";

// --------------------------------------------------- screening (the fetch)

// isparent - 1 when the bare From address of rec equals the bare address
// of the user's parent, or equals the bare To address; else 0.
[[nodiscard]] int isparent(const MessageRecord& rec);

// sender_match - 1 when the bare Sender, From or Reply-To address of rec
// (each at most kFamilyAddrMax bytes) matches an entry of list, the entry
// (its bare address when it has one) taken as a wildcard pattern.
[[nodiscard]] int sender_match(const std::vector<std::string>& list, const MessageRecord& rec);

// family_screen - the fetch's screening of an arriving record by the
// user's parent, accept and reject lists (pop_screen_decide's order).
[[nodiscard]] ScreenAction family_screen(const MessageRecord& rec);

// send_to_parent - adds "fwd_to_parent," and bit 1 of "nwflags:" to rec and
// appends it to the new-mail folder (the current index). Its id, or -1.
[[nodiscard]] int send_to_parent(MessageRecord& rec);

// do_parent_fwd - forwards the message of rec (new-mail folder, current
// index) to the user's parent: an empty subject, the user's reply address
// as sender, the user's name as Resent-from and rec's nwflags, so the copy
// carries the child in "X-Child-To". 1 when the server took it; 0 without
// a parent or after reporting.
[[nodiscard]] int do_parent_fwd(MessageRecord& rec);

// ------------------------------------------------------- the parent's link

// file_check_parent - 1 when the child's settings file has a "parent"
// line whose address equals this user's bare reply address. Logs "Empty
// child", "Can't open child's user.dat %s: %s" or "We (%s) are not the
// parent of (%s) their parent is (%s)".
[[nodiscard]] int file_check_parent(std::string_view child);

// pop_check_parent - 1 when a POP3 login as the child (its address split
// at the last '@' into user name and host; the site's POP3 port unless the
// host names one) with the form field "child_pass" succeeds; the child is
// then added to the user's children. Logs "child empty" for an empty name.
[[nodiscard]] int pop_check_parent(std::string_view child);

// ----------------------------------------------------------------- commands

// f_child_show - the "child_show" command: the parent's page for the
// current child (child_edit): the lists "ch_accept_from", "ch_reject_from"
// when this user is its parent, the option list "child_pick", "children"
// and "child_edit". Shows the template "child". 1.
int f_child_show();

// r_child - "child_load" (save false), "child_save" (save true) and
// "child_release" (save and release true): links the child named in the
// form after the password proof, writes its lists, or removes the link and
// the lists; then the child page. 1, or 0 after reporting.
int r_child(bool save, bool release);

// r_child_ar - "child_accept" (accept true) and "child_reject": the
// parent's decision on the held message "item" of folder "fld": the sender
// onto the child's accept or reject list, on accept the message forwarded
// to the child; then the message is deleted (here and on the server) and
// the next one shown. 1, or 0 after reporting.
int r_child_ar(bool accept);

// ---------------------------------------------------------- pure cores

// family_child_name - the child named in a form: trimmed; without '@',
// "<name>@<pophost>". "" for an empty name.
[[nodiscard]] std::string family_child_name(std::string_view name, std::string_view pophost);

// family_split_child - the user name and host of a child address, split at
// its last '@'. False when there is none, or either side is empty.
[[nodiscard]] bool family_split_child(std::string_view child, std::string& user_r, std::string& host_r);

// What a child's settings file says about the family.
struct FamilyFile {
  bool has_parent = false;                            // a "parent" line was there
  std::string parent;                                 // its bare address ("" for an empty line)
  std::vector<std::string> accept_from, reject_from;  // bare addresses, each once, in file order
};

// family_read - the "parent", "af:" and "rf:" lines of a settings file's
// text (the last "parent" line wins; an entry without an address is kept
// as written).
[[nodiscard]] FamilyFile family_read(std::string_view text);

// family_rewrite - the text of a child's settings file with its lists
// replaced: every line but the "af:", "rf:" and "parent" lines is kept;
// then, unless release, one "af: %s" line per accepted and one "rf: %s"
// line per rejected entry and "parent %s"; last "has_checksum 0" (an
// earlier such line is dropped). Line ends become LF.
[[nodiscard]] std::string family_rewrite(std::string_view text, const std::vector<std::string>& accept,
                                         const std::vector<std::string>& reject, std::string_view parent, bool release);

// family_append - the text with the lines added (each ended by LF; a last
// line without one gets it first), then "has_checksum 0" (an earlier such
// line is dropped: the file keeps one).
[[nodiscard]] std::string family_append(std::string_view text, const std::vector<std::string>& lines);

// family_set_parent - the text with its "parent" lines replaced by one
// "parent %s" line, then "has_checksum 0" (family_append).
[[nodiscard]] std::string family_set_parent(std::string_view text, std::string_view parent);

// family_list_from_text - the entries of a list typed one a line: trimmed,
// tabs as blanks, empty lines skipped, each cut to kField bytes, a repeated
// bare address (ASCII case ignored) dropped, at most kFamilyListMax.
[[nodiscard]] std::vector<std::string> family_list_from_text(const std::vector<std::string>& lines);

// family_same_addr - two bare addresses are the same (ASCII case ignored);
// empty ones never are.
[[nodiscard]] bool family_same_addr(std::string_view a, std::string_view b);

}  // namespace ondral

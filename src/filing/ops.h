// ops.h - copying, moving and deleting messages between folders
//
// A message leaves a folder only once it is safe somewhere else. Every
// operation here keeps this order, so that a process killed at any moment
// leaves each message in its source folder, its destination, or both:
//
//   1. a line in the user's journal ("filing.jnl", synced) names what is
//      about to happen;
//   2. the destination's message file is written under a temporary name,
//      synced and renamed into place (the directory synced);
//   3. its record is appended to the destination index, which is synced;
//   4. only then is the source record taken out (the source index is
//      rewritten: temporary file, sync, rename) and
//   5. the source's message file removed; last, the journal goes.
//
// What a killed process leaves between those steps is a message file that
// no record names (or a temporary file): filing_recover, run before the
// next operation, reads the journal and removes exactly those leftovers,
// never a file that holds the only copy of a message.
//
//   if (fld_item_move(0, 42, 5)) ...       // inbox message 42 to folder 5
//   item_delete(3, 7);                     // to the trash, then gone from 3
//   flags_add(0, 42, "replied,");
//
// A stub (a message whose body stayed on the server, "rbody,") is fetched
// before it is copied; when that fails the copy fails and the stub stays
// as it was, on the server too.
//
// The source folder is the current index (store/fld.h) when it is the
// folder last read and holds the message; otherwise it is read. The
// destination is read into the current index between fld_push and fld_pop,
// so the caller's index (and the positions in it) stays as it was: records
// taken out are flagged "deleted," in memory, never removed from the array.
//
// State:    none of its own besides the journal file on disk; the current
//           folder index and its save slot (store/fld.h) are used.
// Reads:    g_ui (folders, xwaste, xnextid, xdiskuse, reject list), ini
//           no_trash; the form fields "sel_<id>" (get_sel); the POP3
//           session (retrieval/pop.h) for stubs and server deletes.
// Limits:   kMaxSel (request/globals.h) selected messages; kJournalMax
//           bytes of journal read by a recovery (the rest is not read:
//           its leftovers stay as unreferenced files, harmless);
//           kCopyChunk bytes per read while copying.
// Failures: 1/0 (or a count); user-facing problems go through f_error with
//           the texts below, file names and paths only to the log. A
//           failed step never takes a message out of its source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/fld.h"
#include "store/fld_pick.h"

namespace ondral {

inline constexpr std::size_t kJournalMax = 1024 * 1024;

// What to do with a batch of messages of one folder.
enum class FileMode {
  kCopy,         // copy to the destination
  kMove,         // copy, then take out of the source (server copy too)
  kDelete,       // the user's delete: through the trash, server copy too
  kDrop,         // take out here and on the server, without a trash copy
  kDeleteLocal,  // take out of the folder only (no trash, no server)
};

// What one batch did.
struct FileOutcome {
  std::vector<int> done;    // ids handled (copied, or taken out)
  std::vector<int> failed;  // ids left as they were
};

// ItemLog - writes the log line of one message of a batch (its position
// from 1, the count, its id, the destination).
using ItemLog = void (*)(int pos, int count, int id, int dst);

// filing_transfer - the engine behind every operation below: the ids of
// folder src (in the order given) copied to dst and/or taken out of src as
// mode says (dst is ignored for the deletes). Each id is logged through
// log when it is not null. Messages it cannot handle are reported and
// stay; the others go on.
FileOutcome filing_transfer(int src, const std::vector<int>& ids, int dst, FileMode mode, ItemLog log = nullptr);

// fld_item_copy - copies message id of src_fld to dst_fld (a new id there).
// A copy already there (same message-id; uidl, host and user equal) counts
// as done and copies nothing. 1 or 0.
[[nodiscard]] int fld_item_copy(int src_fld, int id, int dst_fld);

// fld_item_move - copies, then (only when the copy is done) deletes the
// source: in the inbox also on the server when the record is still there.
// 1 or 0 (0: the message is still in src).
[[nodiscard]] int fld_item_move(int src_fld, int id, int dst_fld);

// fld_item_del - takes message id out of folder fld (this copy only). 1, or
// 0 after logging "Could not find id to del %d\n" (or a failed write).
int fld_item_del(int fld, int id);

// fld_item_del_i - the same for record i of the current index (folder fld).
int fld_item_del_i(int fld, int i);

// item_delete - the user's delete of message id of folder fld: a copy goes
// to the trash (unless fld is the trash, there is none or no_trash is set),
// the server copy of an inbox message is deleted, then the local one. A
// stub is fetched for the trash first; when the fetch fails the delete
// fails, unless the server no longer has the message (the stub is then
// simply dropped). 1 or 0.
int item_delete(int fld, int id);

// flags_add - adds a flag word ("replied,") to message id of folder fld
// and rewrites the index. 1, or 0 when the message is not there.
int flags_add(int fld, int id, std::string_view flag);

// get_sel - the ids of the current index whose field "sel_<id>" is "on",
// in index order, into `sel` (request/globals.h); at most kMaxSel (past
// that "Too many messages selected processing first %d"). The count.
int get_sel();

// clear_unseen - removes "unseen," from every record of the current index
// (in memory). 1 if any changed.
int clear_unseen();

// empty_trash - deletes every message of the trash for good; with purge the
// two information lines are logged only when ini log holds "purge". The
// number of message files removed.
int empty_trash(bool purge);

// filing_recover - finishes what a killed operation left (see above); does
// nothing when there is no journal. The leftover files removed.
int filing_recover();

// filing_may_change - this request may change mail: signed in, the token
// in the request itself, the user's lock held. 0 after reporting when not.
[[nodiscard]] int filing_may_change();

// ------------------------------------------------------------ pure cores

// One journal line.
struct JournalEntry {
  enum class Kind { kCopy, kDel, kEmpty } kind = Kind::kCopy;
  int src = 0;     // source folder (kDel/kEmpty: the folder)
  int src_id = 0;  // source id (kDel: the id)
  int dst = 0;     // destination folder
  int dst_id = 0;  // id in the destination
};

// filing_journal_line - the text of an entry, "copy 0 12 5 31\n",
// "del 3 7\n" or "empty 1\n".
[[nodiscard]] std::string filing_journal_line(const JournalEntry& e);

// filing_journal_parse - the entries of a journal's text; lines that are
// not whole entries (a line cut by a crash, damage) are skipped.
[[nodiscard]] std::vector<JournalEntry> filing_journal_parse(std::string_view text);

// filing_index_ids - the ids of an index file's text (first field of each
// line with at least kIdxMinFields fields).
[[nodiscard]] std::vector<int> filing_index_ids(std::string_view text);

// filing_temp_pid - the process id in a temporary file name of a folder
// ("index123.tmp", "t_5_123.tmp", "c_5_123.tmp", a position file's
// "p_index_123.tmp"), or 0 when the name is not
// one of those.
[[nodiscard]] int filing_temp_pid(std::string_view name);

// filing_sender - the address a reject takes from a record: the first
// non-empty of Sender, Reply-To and From reduced to its bare address ("").
[[nodiscard]] std::string filing_sender(const MessageRecord& rec);

}  // namespace ondral

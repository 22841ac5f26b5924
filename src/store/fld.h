// fld.h - folder indexes, message records, flags and cached message files
//
// Every folder is a directory (fld_file) holding one file per message,
// "m_<id>.dat", and the folder index "index.dat": one line per message,
// each of its fields followed by a TAB, the line ended by LF.
//
//   if (!fld_readxov(0)) return 0;              // folder 0 becomes current
//   int i = fld_findid(42);
//   flag_add(fld_getrec(i)->at(kFFlags), "read,");
//   fld_write(0);                                // temp file, fsync, rename
//
// Only one folder index is in memory (the current one); fld_push/fld_pop
// keep one more in a save slot while a second folder is worked on.
//
// State:    FolderState (the current index, its folder number, the save
//           slot), owned here, reset by fld_reset().
// Reads:    g_ui (folder names, xnextid, xdiskuse, the POP account in use),
//           ui_changed (set on every change of the user record), ini
//           extended_index, log "index", pophost, port.
// Limits:   kRecFields = 24 fields per record, each cut to kField (511)
//           bytes when read from a file; ini folder_max records a folder
//           holds (default kFolderMaxDefault = 100000; an add past it is
//           refused, E34); kIdxLineMax = 19999 bytes per index line read
//           (the rest is read as the next line); kIdxTokensMax = 85
//           TAB-separated fields per line (the rest is dropped, E40); a
//           rebuild lists at most folder_max + kRebuildListSlack names and
//           indexes at most folder_max messages; kHeadLineMax = 510 bytes
//           per header line read by a rebuild (the rest of a longer line is
//           skipped); kCopyChunk = 7000.
// Failures: reads and writes report through f_error/emsg with the texts
//           below and return 0 (or -1); an index file that is missing, or
//           whose every line is unusable, is rebuilt from the message files;
//           a rewrite never leaves the folder without index.dat (the old
//           file stays until the new one is complete and renamed over it).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/large.h"
#include "lib/strutil.h"

namespace ondral {

inline constexpr int kRecFields = 24;
inline constexpr std::size_t kFolderMaxDefault = 100000;
inline constexpr std::size_t kIdxLineMax = 19999;
inline constexpr int kIdxTokensMax = 85;
inline constexpr int kIdxMinFields = 14;
inline constexpr std::size_t kRebuildListSlack = 100;
inline constexpr std::size_t kHeadLineMax = 510;
inline constexpr std::size_t kCopyChunk = 7000;
inline constexpr int kRenameTries = 5;

// Field positions of a message record.
enum RecField : int {
  kFId = 0,
  kFUidl = 1,
  kFFlags = 2,
  kFMsgId = 3,
  kFSubject = 4,
  kFFrom = 5,
  kFLines = 6,
  kFTo = 7,
  kFDate = 8,
  kFCc = 9,
  kFPriority = 10,
  kFPophost = 11,
  kFRemote = 12,
  kFPopuser = 13,
  kFBytes = 14,
  kFContentType = 15,
  kFContentDisp = 16,
  kFSender = 17,
  kFReplyTo = 18,
  kFNwflags = 19,
  kFResentFrom = 20,
  kFChildTo = 21,
  kFPopPort = 22,
  kFStatus = 23,
};

// h_names - the field keys, in record order. A key ending in ':' is also
// the message header that fills the field.
inline constexpr const char* h_names[kRecFields] = {
    "_id",
    "x-uidl",
    "_flags",
    "message-id:",
    "subject:",
    "from:",
    "lines:",
    "to:",
    "date:",
    "cc:",
    "x-priority:",
    "_pophost",
    "_remote",
    "_popuser",
    "bytes:",
    "content-type:",
    "content-disposition",
    "sender:",
    "reply-to:",
    "nwflags:",
    "resent-from:",
    "x-child-to",
    "pop_port",
    "status:",
};

// A message record: 24 owned texts, never absent ("" when missing).
using MessageRecord = std::array<std::string, kRecFields>;

// The records of an index: the array for a full index (several MB, filled
// at once when a folder is read) is on large pages.
using RecordVector = std::vector<MessageRecord, LargeAllocator<MessageRecord>>;

// A folder index: the records and the logical capacity (0 until the first
// add, then fld_capacity()).
struct FolderIndex {
  RecordVector recs;
  std::size_t capacity = 0;
};

struct FolderState {
  FolderIndex cur;                   // mainidx
  int curfld = 0;                    // the folder last read
  std::optional<FolderIndex> saved;  // pstack
  int saved_fld = 0;
};

[[nodiscard]] FolderState& fld_state();
// fld_max - the records a folder holds: ini folder_max, or
// kFolderMaxDefault when it is not set or not positive.
[[nodiscard]] std::size_t fld_max();
// fld_capacity - the logical capacity of an index: fld_max() + 2 (an add
// is refused when count + 3 exceeds it).
[[nodiscard]] std::size_t fld_capacity();
// mainidx - the current folder's index.
[[nodiscard]] FolderIndex& mainidx();
// fld_reset - empty index, folder 0, empty save slot.
void fld_reset();

// Statistics of one folder (fld_read_stats).
struct FldStats {
  int nmsgs = 0;    // records
  long kbytes = 0;  // sum of "bytes:" / 1024
  int unread = 0;   // records without "read,"
  int unseen = 0;   // records with "unseen,"
};

// ------------------------------------------------------ current folder

// fld_readxov - makes folder current and reads its index. 1, or 0 after
// reporting "Error %d reading index for folder %s:%s". A missing index is
// looked for in this process's temporary index, then rebuilt from the
// message files, else created empty (no wait: an index is replaced by a
// rename, never missing while written).
[[nodiscard]] int fld_readxov(int folder);

// fld_write - rewrites the folder's index from memory, leaving out records
// flagged "deleted,". 24 fields per line with extended_index, else 23.
// The folder's position file (store/fld_pos.h) is written beside it.
[[nodiscard]] int fld_write(int folder);

// fld_addxov - appends rec to the current folder's index file and memory,
// with the next id (stored in rec[kFId]). The id, or -1 for a duplicate
// (same message-id, and uidl, host and user equal or empty in rec: every
// record with that message-id gets "rkeep,") or a failed write.
[[nodiscard]] int fld_addxov(MessageRecord& rec);

// FldAppender - fld_addxov for many records in a row (the new mail of a
// check): the current folder's records are looked up by message-id once,
// and the lines go to the index file in one append, by flush() or at the
// end of the appender's life. Nothing else may change the folder in memory
// meanwhile.
//   FldAppender app;
//   for (MessageRecord& r : arrived) if (app.add(r) > 0) ++added;
//   (void)app.flush();
class FldAppender {
 public:
  FldAppender();
  ~FldAppender();
  FldAppender(const FldAppender&) = delete;
  FldAppender& operator=(const FldAppender&) = delete;

  // add - as fld_addxov (a record added before it here counts as well);
  // the record is in memory at once, its line waits for flush().
  [[nodiscard]] int add(MessageRecord& rec);

  // flush - appends the waiting lines to the index file. False, reported
  // (E35), when they could not be written; memory keeps the records (the
  // caller rewrites the index from it).
  bool flush();

 private:
  std::unordered_multimap<std::string, std::size_t> by_mid_;  // message-id -> position in memory
  std::string lines_;                                         // index lines not yet appended
};

// fld_delrec / fld_killrec - flag record i "deleted," (killrec also removes
// it from memory). 0 for a bad position ("E38: ..." past the end).
int fld_delrec(int i);
int fld_killrec(int i);

// fld_findid - position of the record whose id equals id, or -1.
[[nodiscard]] int fld_findid(int id);

// fld_count - records in the current index.
[[nodiscard]] int fld_count();

// fld_getrec - record i, or null for a bad position. The getters give ""
// (or 0, -1 for the id) for a bad position.
[[nodiscard]] MessageRecord* fld_getrec(int i);
[[nodiscard]] int fld_get_id(int i);
[[nodiscard]] const std::string& fld_get_uidl(int i);
[[nodiscard]] const std::string& fld_get_pophost(int i);
[[nodiscard]] const std::string& fld_get_popuser(int i);
[[nodiscard]] int fld_get_remote(int i);

// fld_find - the number of the folder with that name (exact, then ignoring
// ASCII case), or -1.
[[nodiscard]] int fld_find(std::string_view name);

// fld_push - moves the current index into the save slot and leaves an
// empty one; 0 (nothing changed, logged) when the slot is taken.
// fld_pop - restores the saved index (and its folder number); 0 when the
// slot is empty (the current index is then left as it is).
int fld_push();
int fld_pop();

// fld_dorules - filtering lives elsewhere; returns 1.
int fld_dorules();

// fld_read_stats - reads a folder's index without loading it. 1 or 0.
[[nodiscard]] int fld_read_stats(int folder, FldStats& stats_r);

// fld_idx_rebuild - rebuilds the folder's index from its message files and
// makes it current; the total bytes of the messages indexed.
long fld_idx_rebuild(int folder);

// fld_item - the path of message id's file in folder ("" for id <= 0).
[[nodiscard]] std::string fld_item(int folder, int id);

// fld_item_load - the message file of id in folder, each bare LF turned
// into CR LF (a CR LF stays as it is), into text_r; 1, or 0 after reporting "Can't read item file ...".
// Clears the server line reader's buffer. (get_item loads the result into
// the message buffer.)
[[nodiscard]] int fld_item_load(int folder, int id, LargeText& text_r);
// The same, keeping at most max bytes of the converted text (the rest of
// the file is not kept). The text is built in one allocation.
[[nodiscard]] int fld_item_load(int folder, int id, LargeText& text_r, std::size_t max);
// fld_item_load_head - the same for the header alone: the text up to and
// including the empty line that ends it (all of it when there is none).
[[nodiscard]] int fld_item_load_head(int folder, int id, LargeText& text_r);

// ------------------------------------------------------------ sorting

// idx_sort - sorts by a field key, "datetime" or "arrival" (leading '-':
// smallest first; otherwise largest first), keeping the order of equal
// records. "datetime" orders by the time of the date field as parsedate
// (mime/date.h) reads it; "arrival" by the record's id (ids are given out
// in order of arrival); subject, from, to, cc and sender by their decoded,
// folded text (store/sort_text.h). 1 when sorted; 0 (unchanged) for an
// empty key, an unallocated index or an unknown key.
int idx_sort(FolderIndex& idx, std::string_view key);

// idx_sorted - 1 when no neighbouring pair is out of that order (also for
// an empty key or unallocated index); 0 when out of order or the key is
// unknown.
[[nodiscard]] int idx_sorted(const FolderIndex& idx, std::string_view key);

// ------------------------------------------------------- record helpers

// idx_add - adds a copy of rec; its position, or -1 when the index is full
// (logged "E34: Folder size exceeded %d  %d").
int idx_add(FolderIndex& idx, const MessageRecord& rec);
int idx_add(FolderIndex& idx, MessageRecord&& rec);
// idx_free - no records, capacity 0.
void idx_free(FolderIndex& idx);
inline void rec_init(MessageRecord& rec) { rec = MessageRecord{}; }
inline void rec_copy(MessageRecord& to, const MessageRecord& from) { to = from; }
inline void rec_free(MessageRecord& rec) { rec = MessageRecord{}; }

// ------------------------------------------------------ flags and bits

// flag_has - the word (comma included) occurs in the list.
[[nodiscard]] bool flag_has(std::string_view list, std::string_view word);
// flag_add - puts the word in front unless present (result cut to 511).
void flag_add(std::string& list, std::string_view word);
// flag_remove - removes the first occurrence; 1 if it was there.
int flag_remove(std::string& list, std::string_view word);
// set_nwflag / clear_nwflag - the field's number OR bits / AND NOT bits.
void set_nwflag(std::string& field, int bits);
void clear_nwflag(std::string& field, int bits);

// --------------------------------------------------- files and disk use

// myremove - deletes a file and lowers xdiskuse by its length; the body
// kept for the page (body_cache.h) goes too. 0 on success or when the file
// is absent, -1 when it could not be deleted.
int myremove(const std::string& path);

// lib_copy_file - copies a file (creating the target's directories) and
// raises xdiskuse by its length. 1 or 0 (a partial target is removed).
[[nodiscard]] int lib_copy_file(const std::string& from, const std::string& to);

// recalc_diskuse - xdiskuse from the index totals of every named folder.
void recalc_diskuse();

// str_untab - TAB, CR and LF become blanks.
void str_untab(std::string& text);

// ---------------------------------------------------------- pure cores

// fld_format_record - one index line of the first nfields fields.
[[nodiscard]] std::string fld_format_record(const MessageRecord& rec, int nfields);

// fld_parse_line - splits one index line (without its LF) at TABs; the
// count of fields found (the text after the last TAB is one more) goes to
// nfields_r, fields past 24 are ignored, every field is cut to kField.
// Returns false when there were more than kIdxTokensMax fields (the rest
// of the line dropped).
bool fld_parse_line(std::string_view line, MessageRecord& rec_r, int& nfields_r);

// Header reading shared by the rebuild and the POP3 header listing: feed
// header lines (without line end) one by one.
struct FldHeaderReader {
  int last = -1;  // field the previous line filled, or -1
};
// fld_header_line - fills the matching field of rec (keys 1..23 with a
// colon, first match; "priority:" also fills x-priority; keys without a
// colon in the table must be followed by ':'); a line starting with a
// blank or TAB continues the previous field (up to kField bytes). With
// internal false the fields whose keys start with '_' are never taken from
// a header. The field index filled, or -1.
int fld_header_line(FldHeaderReader& st, MessageRecord& rec, std::string_view line, bool internal);

// fld_stub_text - the message file of a stub: "Subject: ", "Date: ",
// "From: " lines (only when not empty; CR and LF in values become blanks),
// "Ondral_flags: rbody,", an empty line and the explanation.
[[nodiscard]] std::string fld_stub_text(std::string_view subject, std::string_view date, std::string_view from,
                                        std::string_view explanation);

// fld_msg_to_crlf - every bare LF becomes CR LF; a CR LF stays one (a
// last line without LF stays without).
[[nodiscard]] std::string fld_msg_to_crlf(std::string_view text);

// fld_compare_key - which way two records go for a sort key: negative when
// a goes before b, positive after, 0 equal. ok_r false for an unknown key.
[[nodiscard]] int fld_compare_key(const MessageRecord& a, const MessageRecord& b, std::string_view key, bool& ok_r);

}  // namespace ondral

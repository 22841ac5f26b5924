// fld_pos.h - the position file of a folder index: a page of records
//             without reading the whole index
//
// Beside every folder index (index.dat) lies its position file, index.pos:
// data derived from the index alone and made again from it whenever it
// does not match. It says where each record's line starts and how long it
// is, the record's id, the few fields the list page counts and sorts on
// (flags as bits, the date as a time, the size), the ids in ascending
// order with their positions, and the counts the pages show. The index
// file itself is never changed in its form by it: the position file can be
// deleted at any time and costs one reading of the index to come back.
//
//   FolderView v;
//   if (!v.open(0)) return 0;                 // checked; made again if stale
//   MessageRecord r;
//   for (int i = v.count() - 1; i >= std::max(0, v.count() - 20); --i)
//     if (v.record(i, r)) show(r);           // one line read per row
//   int pos = v.find_id(42);                 // binary search, no scan
//
// The file is trusted only when its header names the index file as it is
// now (size, modification time in nanoseconds, inode and device), the
// folder's directory, the format and the entry size, its length fits the
// count, and the header's checksum is right; every record read through it
// is checked again (a line ending where the entry says, holding the id it
// says). Anything else - a truncated file, one older than the index, one
// copied from another folder, a damaged byte - is not used and the file is
// made again from the index.
//
// Writers: fld_write (store/fld.h) writes a fresh position file beside
// every index it writes; an append (fld_addxov) changes the index's size
// and time, which leaves the position file detectably stale; the sort of
// the list page and fld_set_flags (a message read) rewrite the index from
// its lines and the position file's entries.
//
// State:    none beyond each FolderView (an open index descriptor and a
//           read-only mapping of the position file, or the table built in
//           memory when it could not be written).
// Reads:    the folder's index.dat and index.pos; fld_file (the user's
//           directory); log "index".
// Limits:   kPosOrderMax bytes of the sort key kept in the header; the
//           records of an index as the full reader takes them (lines cut
//           at kIdxLineMax, at least kIdxMinFields fields).
// Failures: open() reports through f_error like fld_readxov and returns
//           false; a position file that cannot be written is logged and
//           the table is kept in memory for the request; record() gives
//           false for a bad position or an index that changed under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "store/fld.h"

namespace ondral {

inline constexpr std::size_t kPosOrderMax = 63;
inline constexpr std::uint32_t kPosVersion = 1;

// Bits of PosEntry::bits.
inline constexpr std::uint32_t kPosRead = 1;     // flags hold "read,"
inline constexpr std::uint32_t kPosUnseen = 2;   // flags hold "unseen,"
inline constexpr std::uint32_t kPosDeleted = 4;  // flags hold "deleted,"

// One record of the index as the position file keeps it.
struct PosEntry {
  std::uint64_t off = 0;   // where its line starts in index.dat
  std::uint32_t len = 0;   // bytes of the line (without its LF)
  std::int32_t id = 0;     // the record's id (its first field)
  std::int64_t date = 0;   // its date field as parsedate reads it
  std::int64_t bytes = 0;  // its size field
  std::uint32_t bits = 0;  // kPosRead, kPosUnseen, kPosDeleted
  std::uint32_t pad = 0;
};

// The header of a position file.
struct PosHeader {
  char magic[8] = {};
  std::uint32_t version = 0;
  std::uint32_t entry_size = 0;
  std::uint64_t idx_size = 0;  // the index file it was made from
  std::int64_t idx_mtime_ns = 0;
  std::uint64_t idx_ino = 0;
  std::uint64_t idx_dev = 0;
  std::uint64_t dir_hash = 0;  // the folder's directory path
  std::int32_t folder = 0;
  std::uint32_t count = 0;  // records (entries)
  std::uint32_t unread = 0;
  std::uint32_t unseen = 0;
  std::int64_t total_bytes = 0;
  char order[kPosOrderMax + 1] = {};  // the sort key the order is known to satisfy
  std::uint64_t checksum = 0;         // of every byte before it
};

// The stamp of an index file: what a position file must name to be used.
struct IdxStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t ino = 0;
  std::uint64_t dev = 0;
};

// A folder index seen through its position file.
class FolderView {
 public:
  FolderView() = default;
  FolderView(const FolderView&) = delete;
  FolderView& operator=(const FolderView&) = delete;
  ~FolderView();

  // open - the folder's index and a position file that matches it (made
  // again when missing, stale or damaged; a missing index is made the way
  // fld_readxov makes it). False after reporting "Error %d reading index
  // for folder %s:%s".
  [[nodiscard]] bool open(int folder);

  // close - nothing open (is_open() false).
  void close() { close_all(); }
  [[nodiscard]] bool is_open() const { return idx_.valid(); }
  // current - open, and the folder's index file is still the one it read.
  [[nodiscard]] bool current() const;
  [[nodiscard]] int folder() const { return folder_; }
  [[nodiscard]] int count() const { return static_cast<int>(count_); }
  [[nodiscard]] int unread() const { return static_cast<int>(head_.unread); }
  [[nodiscard]] int unseen() const { return static_cast<int>(head_.unseen); }
  [[nodiscard]] long long total_bytes() const { return head_.total_bytes; }
  // order - the sort key the records are known to be in ("" when unknown).
  [[nodiscard]] std::string_view order() const { return head_.order; }
  // rebuilt - the position file was made again by open (tests, the log).
  [[nodiscard]] bool rebuilt() const { return rebuilt_; }

  // entry - entry i (0 <= i < count()).
  [[nodiscard]] const PosEntry& entry(int i) const { return entries_[i]; }
  // id_at - the id of record i, or -1 for a bad position.
  [[nodiscard]] int id_at(int i) const;
  // find_id - the position of the record with that id, or -1.
  [[nodiscard]] int find_id(int id) const;

  // record - record i read from the index and parsed (exactly as
  // fld_readxov parses it). False for a bad position, or when the line is
  // not what the entry says (the position file is then made again and the
  // read tried once more).
  [[nodiscard]] bool record(int i, MessageRecord& rec_r);

  // order_by - puts the records in the order of a sort key (as idx_sort
  // orders them), looking only at the entries and the one field the key
  // names: when they are out of that order the index is rewritten from
  // its lines in the new order (records flagged "deleted," left out) with
  // a new position file. 1 when the records are in that order now (also
  // when they were), 0 for an unknown key or a failed write (reported).
  int order_by(std::string_view key);

  // set_flags - fld_set_flags on this view's folder (reopened after).
  int set_flags(int id, std::string_view flags);

 private:
  bool load();
  bool build(bool allow_fix);
  bool reopen(bool trust_file);
  void close_all();

  int folder_ = 0;
  UniqueFd idx_;    // index.dat, read with pread
  IdxStamp stamp_;  // of idx_
  PosHeader head_;  // a copy of the header in use
  const PosEntry* entries_ = nullptr;
  const std::int32_t* ids_ = nullptr;  // (id, position) pairs
  std::uint32_t count_ = 0;
  void* map_ = nullptr;  // the mapped position file
  std::size_t map_len_ = 0;
  std::vector<unsigned char> own_;  // the table when it was not written
  bool rebuilt_ = false;
};

// fld_set_flags - the flags field of message id in folder becomes flags:
// the index is written again from its lines with only that line changed
// (temporary file, fsync, rename, as fld_write) and a position file made
// from the old one beside it; no record is parsed but that one. The index
// in memory follows when it holds that folder. 1, 0 when the folder has
// no such message (nothing written), -1 after reporting a failed write.
int fld_set_flags(int folder, int id, std::string_view flags);

// ------------------------------------------------------------ pure cores

// pos_scan_line - the entry of one index line (as the full reader splits
// it; without its LF) at offset off: false when the line is not a record
// (fewer than kIdxMinFields fields).
[[nodiscard]] bool pos_scan_line(std::string_view line, std::uint64_t off, PosEntry& entry_r);

// pos_segments - the lines of an index file's text as the full reader
// reads them (a line longer than kIdxLineMax goes on as the next line): f
// is called with each line's offset and text.
template <typename F>
void pos_segments(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t room = std::min(kIdxLineMax + 1, text.size() - at);
    const std::size_t nl = text.substr(at, room).find('\n');
    if (nl != std::string_view::npos) {
      f(at, text.substr(at, nl));
      at += nl + 1;
    } else {
      const std::size_t k = std::min(kIdxLineMax, text.size() - at);
      f(at, text.substr(at, k));
      at += k;
    }
  }
}

// pos_table - a whole position file (header, entries, id pairs) for the
// entries of an index with this stamp in this folder.
[[nodiscard]] std::string pos_table(const std::vector<PosEntry>& entries, const IdxStamp& stamp, int folder,
                                    std::string_view dir, std::string_view order);

// pos_checksum - the checksum a header carries (FNV-1a, 64 bits).
[[nodiscard]] std::uint64_t pos_checksum(const void* data, std::size_t n);

// pos_install - writes the position file of a folder (temporary file and
// rename; not synced: it can always be made again). False when it could
// not be written (logged).
bool pos_install(int folder, std::string_view table);

// pos_stamp - the stamp of an open file. False when fstat fails.
[[nodiscard]] bool pos_stamp(int fd, IdxStamp& stamp_r);

// pos_order_of - the key an index's entries are known to be sorted by
// without reading any field: "-arrival" when the ids ascend, else "".
[[nodiscard]] std::string pos_order_of(const std::vector<PosEntry>& entries);

}  // namespace ondral

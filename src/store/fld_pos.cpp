// fld_pos.cpp - the position file of a folder index
#include "store/fld_pos.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "mime/date.h"
#include "request/page.h"
#include "store/sort_text.h"

namespace ondral {
namespace {

// The first eight bytes of every position file; load rejects a file whose header does not start
// with them.
constexpr char kPosMagic[8] = {'O', 'N', 'D', 'P', 'O', 'S', '1', '\n'};
// The size of one (id, position) pair in the id table after the entries; a position file is the
// header plus count times (sizeof(PosEntry) + kIdPair).
constexpr std::size_t kIdPair = 2 * sizeof(std::int32_t);
// The wait between the kRenameTries attempts of file_install when an index is replaced.
constexpr int kPosRenameWaitMs = 100;

// An empty path, when fld_file gives none, is checked by each caller and treated as a missing
// file.
std::string pos_path(int folder) { return fld_file(folder, "index.pos"); }

// field_at - field k of an index line, cut as the full reader cuts it.
std::string_view field_at(std::string_view line, int k) {
  std::size_t at = 0;
  // One TAB is skipped per field before k; a line with fewer fields gives "" for the missing ones.
  for (int i = 0; i < k; ++i) {
    const std::size_t tab = line.find('\t', at);
    if (tab == std::string_view::npos) return {};
    at = tab + 1;
  }
  // The last field of a line has no TAB after it and runs to the end; for "7\tu\tread,\tx" and k =
  // 2 the result is "read,".
  const std::size_t tab = line.find('\t', at);
  return cut(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at), kField);
}

// Reads from offset 0 with pread whatever the descriptor's position; true only when exactly size
// bytes came back.
bool read_all(int fd, std::uint64_t size, std::string& text_r) {
  text_r.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < text_r.size()) {
    const ssize_t n = ::pread(fd, text_r.data() + got, text_r.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file is shorter than the stamp says; text_r keeps what was read
    // and the result is false.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text_r.resize(got);
  return got == size;
}

// All four parts must match: a rewritten index replaced by rename has a new inode even when its
// size and time agree.
bool same_stamp(const PosHeader& h, const IdxStamp& s) {
  return h.idx_size == s.size && h.idx_mtime_ns == s.mtime_ns && h.idx_ino == s.ino && h.idx_dev == s.dev;
}

// Text keys compare as compare_text in fld.cpp: one leading '"' skipped,
// ASCII letters folded, bytes as signed values.
std::string folded(std::string_view v) {
  if (!v.empty() && v[0] == '"') v.remove_prefix(1);
  std::string out(v);
  for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes compare as signed chars, so bytes 0x80 and above sort before ASCII; when one text is a
// prefix of the other the shorter goes first ("ab" before "abc").
int signed_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// "arrival" and "datetime" are not field keys and give -1.
int key_field(std::string_view key) {
  for (int i = 0; i < kRecFields; ++i)
    if (key == h_names[i]) return i;
  return -1;
}

}  // namespace

// ------------------------------------------------------------ pure cores

std::uint64_t pos_checksum(const void* data, std::size_t n) {
  // FNV-1a over the raw bytes; used both for the header checksum and for the hash of the folder's
  // directory path.
  return fnv1a64(std::string_view(static_cast<const char*>(data), n));
}

// TABs are only counted until the line has shown kIdxMinFields fields (13 TABs); a shorter line
// gets no entry, so it never appears among the view's records.
bool pos_scan_line(std::string_view line, std::uint64_t off, PosEntry& e) {
  e = PosEntry{};
  int tabs = 0;
  for (char c : line)
    if (c == '\t' && ++tabs + 1 >= kIdxMinFields) break;
  if (tabs + 1 < kIdxMinFields) return false;
  e.off = off;
  e.len = static_cast<std::uint32_t>(line.size());
  const long id = atoi_prefix(field_at(line, kFId));
  // Entries hold 32-bit ids, so an id outside that range is clamped rather than wrapped.
  e.id = static_cast<std::int32_t>(std::clamp<long>(id, INT32_MIN, INT32_MAX));
  const std::string_view flags = field_at(line, kFFlags);
  if (flag_has(flags, "read,")) e.bits |= kPosRead;
  if (flag_has(flags, "unseen,")) e.bits |= kPosUnseen;
  if (flag_has(flags, "deleted,")) e.bits |= kPosDeleted;
  // The date is kept as the time parsedate reads from the date field, so "datetime" orders need no
  // reparsing.
  e.date = static_cast<std::int64_t>(parsedate(std::string(field_at(line, kFDate))));
  e.bytes = atoi_prefix(field_at(line, kFBytes));
  return true;
}

// Ids that never decrease (equal neighbours allowed) mean the file is in "-arrival" order,
// smallest first; otherwise the order is recorded as unknown ("").
std::string pos_order_of(const std::vector<PosEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].id < entries[i - 1].id) return {};
  // No entries, or a single one, also counts as "-arrival".
  return "-arrival";
}

// The table is the header, the entries in file order, then (id, position) pairs sorted by id,
// which find_id searches by bisection.
std::string pos_table(const std::vector<PosEntry>& entries, const IdxStamp& stamp, int folder, std::string_view dir,
                      std::string_view order) {
  PosHeader h;
  std::memcpy(h.magic, kPosMagic, sizeof h.magic);
  h.version = kPosVersion;
  h.entry_size = sizeof(PosEntry);
  h.idx_size = stamp.size;
  h.idx_mtime_ns = stamp.mtime_ns;
  h.idx_ino = stamp.ino;
  h.idx_dev = stamp.dev;
  h.dir_hash = pos_checksum(dir.data(), dir.size());
  h.folder = folder;
  h.count = static_cast<std::uint32_t>(entries.size());
  // Deleted entries still count toward unread, unseen and the byte total.
  for (const PosEntry& e : entries) {
    if ((e.bits & kPosRead) == 0) ++h.unread;
    if ((e.bits & kPosUnseen) != 0) ++h.unseen;
    h.total_bytes += e.bytes;
  }
  // The order text is cut to kPosOrderMax bytes; load requires the byte at kPosOrderMax to be 0,
  // so the stored order is NUL-ended within the array.
  const std::string_view o = cut(order, kPosOrderMax);
  std::memcpy(h.order, o.data(), o.size());
  // The checksum covers the header bytes before the checksum field; load recomputes it the same
  // way.
  h.checksum = pos_checksum(&h, offsetof(PosHeader, checksum));
  std::vector<std::int32_t> ids(entries.size() * 2);
  std::vector<std::uint32_t> by_id(entries.size());
  std::iota(by_id.begin(), by_id.end(), 0U);
  // A stable sort keeps records with the same id in file order, so find_id finds the first of
  // them.
  std::stable_sort(by_id.begin(), by_id.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return entries[a].id < entries[b].id; });
  for (std::size_t i = 0; i < by_id.size(); ++i) {
    ids[2 * i] = entries[by_id[i]].id;
    ids[2 * i + 1] = static_cast<std::int32_t>(by_id[i]);
  }
  std::string out;
  out.reserve(sizeof h + entries.size() * (sizeof(PosEntry) + kIdPair));
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(PosEntry));
  out.append(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(std::int32_t));
  return out;
}

bool pos_stamp(int fd, IdxStamp& s) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return false;
  s.size = static_cast<std::uint64_t>(sb.st_size);
  // The modification time is kept in nanoseconds so that two writes in the same second still
  // differ.
  s.mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
  s.ino = static_cast<std::uint64_t>(sb.st_ino);
  s.dev = static_cast<std::uint64_t>(sb.st_dev);
  return true;
}

namespace {

// replace_index - text becomes the folder's index file in one step (a
// temporary file, synced, renamed); st_r is the new file's stamp. On
// failure the old index stays and the error is reported.
bool replace_index(int folder, const std::string& text, IdxStamp& st_r) {
  // The new text goes to a temporary file; index.dat is only replaced by the rename, so readers
  // see the whole old or the whole new index.
  const std::string tmp = fld_file_new(folder);
  UniqueFd fd(file_create(tmp, false));
  // The stamp is taken from the written file before the rename; the rename keeps the inode, so it
  // describes the file that becomes index.dat.
  bool ok = fd.valid() && write_all(fd.get(), text) && pos_stamp(fd.get(), st_r) && file_commit(fd);
  if (ok) ok = file_install(tmp, fld_file(folder, "index.dat"), kRenameTries, kPosRenameWaitMs);
  if (!ok) {
    // errno comes from whichever step failed; the temporary file is removed and the old index
    // stays.
    f_error(lang_get("Could not write index %s"), std::strerror(errno));
    ::unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace

// Unlike replace_index the file is not synced: a lost or stale position file is rejected by load's
// checks and made again from the index.
bool pos_install(int folder, std::string_view table) {
  const std::string path = pos_path(folder);
  if (path.empty()) return false;
  // Named so that the clear-up after a killed request knows it.
  const std::string tmp = fld_file(folder, strprintf("p_index_%d.tmp", os_pid()));
  UniqueFd fd(file_create(tmp, false));
  bool ok = fd.valid() && write_all(fd.get(), table);
  // A failing close counts as a failed write.
  if (fd.valid()) ok = ::close(fd.release()) == 0 && ok;
  // The rename replaces index.pos in one step, so load never sees a half-written table.
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    imsg("Could not write %s %s", path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
  }
  return ok;
}

// ------------------------------------------------------------ FolderView

FolderView::~FolderView() { close_all(); }

void FolderView::close_all() {
  // Only a loaded table is mapped; a built one lives in own_, which is cleared as well.
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  own_.clear();
  entries_ = nullptr;
  ids_ = nullptr;
  count_ = 0;
  head_ = PosHeader{};
  idx_.reset();
}

bool FolderView::open(int folder) {
  close_all();
  folder_ = folder;
  rebuilt_ = false;
  const std::string path = fld_file(folder, "index.dat");
  // Two rounds: a missing index is first made by fld_readxov, then opened once more; missing a
  // second time is an error.
  for (int round = 0; round < 2; ++round) {
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && round == 0) {
      // No index yet: made (or rebuilt from the message files) the way the
      // full reader makes it.
      if (!fld_readxov(folder)) return false;
      continue;
    }
    if (fd < 0) {
      const int err = path.empty() ? ENOENT : errno;
      f_error(lang_get("Error %d reading index for folder %s:%s"), err, path.c_str(), std::strerror(err));
      return false;
    }
    // The index stays open for the view's life, so record and order_by read the same file that was
    // stamped.
    idx_.reset(fd);
    break;
  }
  if (!pos_stamp(idx_.get(), stamp_)) {
    const int err = errno;
    f_error(lang_get("Error %d reading index for folder %s:%s"), err, path.c_str(), std::strerror(err));
    return false;
  }
  // A missing or mismatched position file is made again from the index; allow_fix lets an index
  // with no usable id be rebuilt first.
  if (load()) return true;
  return build(true);
}

// Used after the index file was replaced; with trust_file false the table is always built from the
// index, never loaded.
bool FolderView::reopen(bool trust_file) {
  const int folder = folder_;
  close_all();
  folder_ = folder;
  const std::string path = fld_file(folder, "index.dat");
  idx_.reset(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!idx_.valid() || !pos_stamp(idx_.get(), stamp_)) {
    const int err = path.empty() ? ENOENT : errno;
    f_error(lang_get("Error %d reading index for folder %s:%s"), err, path.c_str(), std::strerror(err));
    return false;
  }
  if (trust_file && load()) return true;
  return build(false);
}

// load - the position file, when it matches the open index.
bool FolderView::load() {
  // Any failed check returns false and leaves the view unmapped, so the caller builds the table
  // instead.
  const std::string path = pos_path(folder_);
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || static_cast<std::size_t>(sb.st_size) < sizeof(PosHeader)) return false;
  const auto len = static_cast<std::size_t>(sb.st_size);
  PosHeader h;
  if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
  const std::string dir = fld_file(folder_, "");
  // The stamp check ties the table to this exact index file, and the length check to its entry
  // count.
  if (std::memcmp(h.magic, kPosMagic, sizeof h.magic) != 0 || h.version != kPosVersion ||
      h.entry_size != sizeof(PosEntry) || h.checksum != pos_checksum(&h, offsetof(PosHeader, checksum)) ||
      h.folder != folder_ || h.dir_hash != pos_checksum(dir.data(), dir.size()) || !same_stamp(h, stamp_) ||
      len != sizeof h + static_cast<std::size_t>(h.count) * (sizeof(PosEntry) + kIdPair) ||
      h.order[kPosOrderMax] != '\0')
    return false;
  // The mapping stays valid after fd is closed at return.
  void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (m == MAP_FAILED) return false;
  map_ = m;
  map_len_ = len;
  head_ = h;
  count_ = h.count;
  const auto* base = static_cast<const unsigned char*>(m);
  entries_ = reinterpret_cast<const PosEntry*>(base + sizeof h);
  // The id pairs start right after count_ entries.
  ids_ = reinterpret_cast<const std::int32_t*>(base + sizeof h + count_ * sizeof(PosEntry));
  return true;
}

// build - the position file made again from the index.
bool FolderView::build(bool allow_fix) {
  const std::string path = fld_file(folder_, "index.dat");
  std::string text;
  IdxStamp before = stamp_;
  // The index is read as far as its stamped size; a shorter file is reported.
  if (!read_all(idx_.get(), stamp_.size, text)) {
    const int err = errno;
    f_error(lang_get("Error %d reading index for folder %s:%s"), err, path.c_str(), std::strerror(err));
    return false;
  }
  std::vector<PosEntry> entries;
  entries.reserve(text.size() / 128 + 16);
  bool any_id = false;
  int lines = 0;
  // pos_segments gives each line with its byte offset; unusable lines get no entry, and lines
  // counts the non-empty ones.
  pos_segments(text, [&](std::size_t off, std::string_view line) {
    PosEntry e;
    if (pos_scan_line(line, off, e)) {
      if (e.id > 0) any_id = true;
      entries.push_back(e);
    }
    if (!line.empty()) ++lines;
  });
  // An index in which no line names a message is damaged: the full reader
  // makes it again from the message files, then it is looked at again.
  if (!any_id && lines > 0 && allow_fix) {
    if (!fld_readxov(folder_)) return false;
    return reopen(true);
  }
  rebuilt_ = true;
  if (ini_log_has("index"))
    imsg("Made position file of folder %d, %d records", folder_, static_cast<int>(entries.size()));
  const std::string table = pos_table(entries, stamp_, folder_, fld_file(folder_, ""), pos_order_of(entries));
  // Written only when the index did not change while it was read.
  IdxStamp after;
  // The table is saved only when the index's stamp is unchanged after reading; otherwise it is
  // used in memory alone.
  if (pos_stamp(idx_.get(), after) && std::memcmp(&after, &before, sizeof after) == 0)
    (void)pos_install(folder_, table);
  // own_ keeps the table bytes that head_, entries_ and ids_ point into.
  own_.assign(table.begin(), table.end());
  std::memcpy(&head_, own_.data(), sizeof head_);
  count_ = head_.count;
  entries_ = reinterpret_cast<const PosEntry*>(own_.data() + sizeof(PosHeader));
  ids_ = reinterpret_cast<const std::int32_t*>(own_.data() + sizeof(PosHeader) + count_ * sizeof(PosEntry));
  return true;
}

// The path is opened anew: an index replaced by rename has another inode, so the view is then
// reported stale.
bool FolderView::current() const {
  if (!idx_.valid()) return false;
  const std::string path = fld_file(folder_, "index.dat");
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  IdxStamp now_stamp;
  return fd.valid() && pos_stamp(fd.get(), now_stamp) && std::memcmp(&now_stamp, &stamp_, sizeof now_stamp) == 0;
}

// Positions are in file order, as in the entries.
int FolderView::id_at(int i) const {
  if (i < 0 || static_cast<std::uint32_t>(i) >= count_) return -1;
  return entries_[i].id;
}

int FolderView::find_id(int id) const {
  std::uint32_t lo = 0, hi = count_;
  // Lower bound on the ids of the pairs; for ids 3, 5, 9 paired with positions 1, 0, 2, finding 5
  // gives lo = 1 and position 0.
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (ids_[2 * mid] < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= count_ || ids_[2 * lo] != id) return -1;
  const std::int32_t pos = ids_[2 * lo + 1];
  // The position must point at an entry with that id, so a damaged table gives -1 rather than a
  // wrong record.
  if (pos < 0 || static_cast<std::uint32_t>(pos) >= count_ || entries_[pos].id != id) return -1;
  return pos;
}

bool FolderView::record(int i, MessageRecord& rec_r) {
  for (int round = 0; round < 2; ++round) {
    // The bound is checked each round because reopen may change count_.
    if (i < 0 || static_cast<std::uint32_t>(i) >= count_) return false;
    const PosEntry e = entries_[i];
    // The line and the byte after it: a LF, the end of the file, or the
    // rest of a line longer than the reader takes at once.
    bool ok = e.off + e.len <= stamp_.size;
    std::string line;
    if (ok) {
      // One extra byte is read to see what follows the line.
      line.resize(e.len + 1);
      const ssize_t n = ::pread(idx_.get(), line.data(), line.size(), static_cast<off_t>(e.off));
      ok = n >= static_cast<ssize_t>(e.len);
      if (ok) {
        // A short read means the line ends the file; otherwise the next byte must be LF, or the
        // line was a full kIdxLineMax piece of a longer line, which the reader splits.
        const bool ends = n == static_cast<ssize_t>(e.len) ? e.off + e.len == stamp_.size
                                                           : (line[e.len] == '\n' || e.len == kIdxLineMax);
        line.resize(e.len);
        ok = ends;
      }
    }
    int nf = 0;
    if (ok) {
      (void)fld_parse_line(line, rec_r, nf);
      // The parsed id must equal the entry's, which catches a table whose offsets no longer fit
      // the file.
      ok = nf >= kIdxMinFields && atoi_prefix(rec_r[kFId]) == e.id;
    }
    if (ok) return true;
    // On the second round the table was just rebuilt from the index, so a mismatch is final.
    if (round > 0) break;
    imsg("Position file of folder %d does not match its index: made again", folder_);
    if (!reopen(false)) return false;
  }
  return false;
}

int FolderView::order_by(std::string_view key) {
  if (key.empty()) return 0;
  bool known = true;
  // Comparing two empty records only checks that the key is known.
  MessageRecord probe;
  (void)fld_compare_key(probe, probe, key, known);
  if (!known) return 0;
  // The header already records this order, so nothing is read.
  if (order() == key) return 1;
  // A leading '-' asks for smallest first, otherwise largest first.
  const bool up = key[0] == '-';
  const std::string_view k = up ? key.substr(1) : key;
  const int f = key_field(k);
  const std::uint32_t n = count_;
  // The sort keys: numbers from the entries; a text field read from the
  // index lines (one reading of the file, no record built).
  std::vector<std::int64_t> nums;
  std::vector<std::string> texts;
  // Only "arrival", "datetime" and "bytes:" sort by numbers kept in the entries; every other field
  // key is read as text from the index lines.
  const bool is_text = k != "arrival" && k != "datetime" && f != kFBytes;
  const bool decoded = f == kFSubject || f == kFFrom || f == kFTo || f == kFCc || f == kFSender;
  std::string text;
  if (is_text) {
    if (!read_all(idx_.get(), stamp_.size, text)) return 0;
    texts.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const PosEntry& e = entries_[i];
      // An entry past the end of the text read gets an empty key.
      const std::string_view line = e.off + e.len <= text.size() ? std::string_view(text).substr(e.off, e.len)
                                                                 : std::string_view();
      const std::string_view v = field_at(line, f);
      // Subject, from, to, cc and sender sort by sort_text; other fields by folded text compared
      // as signed bytes.
      texts.push_back(decoded ? sort_text(std::string(v)) : folded(v));
    }
  } else {
    nums.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
      nums.push_back(k == "arrival" ? entries_[i].id : (k == "datetime" ? entries_[i].date : entries_[i].bytes));
  }
  // cmp < 0: a goes before b (largest first unless the key asks otherwise).
  auto cmp = [&](std::uint32_t a, std::uint32_t b) {
    int v = 0;
    if (!is_text)
      v = nums[a] < nums[b] ? -1 : (nums[a] > nums[b] ? 1 : 0);
    else if (decoded)
      v = texts[a] < texts[b] ? -1 : (texts[a] > texts[b] ? 1 : 0);
    else
      v = signed_compare(texts[a], texts[b]);
    // Negated unless smallest first was asked for, so largest goes first by default.
    return up ? v : -v;
  };
  bool sorted = true;
  // An already sorted file is not rewritten: only its header learns the order.
  for (std::uint32_t i = 1; i < n && sorted; ++i)
    if (cmp(i, i - 1) < 0) sorted = false;
  if (sorted) {
    // Only the header learns the order.
    PosHeader h = head_;
    std::memset(h.order, 0, sizeof h.order);
    const std::string_view o = cut(key, kPosOrderMax);
    std::memcpy(h.order, o.data(), o.size());
    h.checksum = pos_checksum(&h, offsetof(PosHeader, checksum));
    const std::string pp = pos_path(folder_);
    // The header is rewritten in place only when the table was loaded from the file; a table built
    // in memory leaves the file as it is.
    UniqueFd out(map_ != nullptr && !pp.empty() ? ::open(pp.c_str(), O_WRONLY | O_CLOEXEC) : -1);
    // A partial header write fails the checksum on the next load, which then builds the table
    // again.
    if (out.valid()) [[maybe_unused]]
      const ssize_t w = ::pwrite(out.get(), &h, sizeof h, 0);
    // Later calls in this view see the new order even when no file was written.
    head_ = h;
    return 1;
  }
  std::vector<std::uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0U);
  // The stable sort keeps equal records in file order, as idx_sort does.
  std::stable_sort(perm.begin(), perm.end(), [&](std::uint32_t a, std::uint32_t b) { return cmp(a, b) < 0; });
  // Numeric keys did not read the file yet.
  if (text.empty() && !read_all(idx_.get(), stamp_.size, text)) return 0;
  // The index again, its lines in the new order (as fld_write, without the
  // records flagged deleted), and its position file.
  std::string out;
  out.reserve(text.size());
  std::vector<PosEntry> fresh;
  fresh.reserve(n);
  for (std::uint32_t p : perm) {
    PosEntry e = entries_[p];
    // Records flagged deleted are dropped, as fld_write drops them, and so are entries past the
    // text.
    if ((e.bits & kPosDeleted) != 0 || e.off + e.len > text.size()) continue;
    const std::uint64_t at = out.size();
    // Each line gets its own LF back, so a last line without LF gains one.
    out.append(text, e.off, e.len);
    out += '\n';
    e.off = at;
    fresh.push_back(e);
  }
  IdxStamp st;
  // On failure the old index and its position file stay and the view is unchanged.
  if (!replace_index(folder_, out, st)) return 0;
  // The new table carries the key as its order and the new file's stamp, so load accepts it.
  imsg("Folder index write fld=%d (sorted by %s)", folder_, std::string(key).c_str());
  (void)pos_install(folder_, pos_table(fresh, st, folder_, fld_file(folder_, ""), key));
  // The index in memory, when it is this folder's, follows.
  if (fld_state().curfld == folder_ && mainidx().capacity != 0) (void)idx_sort(mainidx(), key);
  // The view reopens the new file; 0 if that fails, though the index was sorted.
  return reopen(true) ? 1 : 0;
}

// An unknown id makes find_id give -1, which record refuses, so the result is 0.
int FolderView::set_flags(int id, std::string_view flags) {
  const int at = find_id(id);
  MessageRecord rec;
  if (!record(at, rec)) return 0;
  std::string text;
  if (!read_all(idx_.get(), stamp_.size, text)) return 0;
  // The line as fld_write would write it; every other line as it is.
  rec[kFFlags] = std::string(cut(flags, kField));
  // The line is written with 24 or 23 fields by extended_index, as fld_write writes it, so it may
  // gain or lose the last field.
  const int nfields = ini_true("extended_index") ? kRecFields : kRecFields - 1;
  std::string line = fld_format_record(rec, nfields);
  // The last byte, the line's LF, is dropped because the old LF after the old line stays in the
  // text.
  line.pop_back();
  const PosEntry old = entries_[at];
  PosEntry fresh;
  // A line the reader would split, or one with too few fields, is refused with 0 and nothing is
  // written.
  if (line.size() > kIdxLineMax || !pos_scan_line(line, old.off, fresh)) return 0;
  std::string out;
  out.reserve(text.size() + line.size());
  out.append(text, 0, old.off);
  out += line;
  // The rest of the file starts at the old line's end, its LF included.
  out.append(text, std::min<std::size_t>(old.off + old.len, text.size()));
  IdxStamp st;
  if (!replace_index(folder_, out, st)) return -1;
  std::vector<PosEntry> entries(entries_, entries_ + count_);
  // Lines after the changed one move by the difference in length: an old line of 100 bytes
  // rewritten as 106 gives delta 6, and a line at offset 5000 moves to 5006.
  const auto delta = static_cast<std::int64_t>(fresh.len) - static_cast<std::int64_t>(old.len);
  entries[static_cast<std::size_t>(at)] = fresh;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].off > old.off)
      entries[i].off = static_cast<std::uint64_t>(static_cast<std::int64_t>(entries[i].off) + delta);
  // The order stays known unless it was an order of the flags.
  std::string order(head_.order);
  // An order involving the flags field may no longer hold, so it becomes unknown.
  if (order.find("_flags") != std::string::npos) order.clear();
  (void)pos_install(folder_, pos_table(entries, st, folder_, fld_file(folder_, ""), order));
  // When this folder's index is in memory, its copy of the record gets the same flags.
  if (fld_state().curfld == folder_)
    if (MessageRecord* r = fld_getrec(fld_findid(id))) (*r)[kFFlags] = rec[kFFlags];
  // -1 when the view cannot reopen the index it has just written.
  return reopen(true) ? 1 : -1;
}

// -1 when the folder's index cannot be opened; otherwise set_flags's result: 1 on success, 0 for
// an unknown id or refused line, -1 for a failed write.
int fld_set_flags(int folder, int id, std::string_view flags) {
  FolderView v;
  if (!v.open(folder)) return -1;
  return v.set_flags(id, flags);
}

}  // namespace ondral

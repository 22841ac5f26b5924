// fld.cpp - folder indexes, message records, flags and cached message files
#include "store/fld.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "mime/date.h"
#include "request/globals.h"
#include "request/page.h"
#include "store/body_cache.h"
#include "store/fld_pos.h"
#include "store/sort_text.h"

namespace ondral {

namespace {

// A message file carries its flags in this header. A rebuild matches it with ASCII case ignored,
// and when the value holds "rbody," it treats the file as a stub and deletes it.
constexpr std::string_view kFlagsHeader = "Ondral_flags:";
constexpr std::size_t kFlagsValueAt = 14;  // after the colon and one blank
// The pause between tries when fld_write renames the new index over index.dat.
constexpr int kRenameWaitMs = 100;
// Room a header read alone is given at first (it grows when the header is longer).
constexpr std::size_t kHeadReserve = std::size_t{128} << 10;

// A single folder state for the process, built on first use. fld_reset replaces it whole.
FolderState& st() {
  static FolderState s;
  return s;
}

// Getters return this by reference for an index out of range, so it is static and lives past any
// call.
const std::string& empty_text() {
  static const std::string e;
  return e;
}

// LineFile - bounded line reads from a stdio stream, through a buffer of
// its own (the stream must not be read otherwise meanwhile). next() gives
// at most max bytes; the rest of a longer line comes with the next call
// (skip_rest false) or is thrown away (skip_rest true). The LF is not
// returned.
class LineFile {
 public:
  explicit LineFile(std::FILE* f) : f_(f) {}
  // The newline is searched for in up to room+1 bytes, so a line exactly max bytes long still ends
  // at its own LF. With max 4 and "abcd\n", the LF is found at offset 4 ≤ room, "abcd" is returned
  // and the LF is consumed. Otherwise the LF would come back on the next call as an empty line.
  bool next(std::string& line_r, std::size_t max, bool skip_rest) {
    line_r.clear();
    bool any = false;
    while (fill()) {
      any = true;
      const std::size_t avail = len_ - pos_;
      const std::size_t room = max - line_r.size();
      const char* b = buf_ + pos_;
      const void* nl = std::memchr(b, '\n', std::min(avail, room + 1));
      if (nl != nullptr && static_cast<std::size_t>(static_cast<const char*>(nl) - b) <= room) {
        const auto k = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
        line_r.append(b, k);
        pos_ += k + 1;
        return true;
      }
      const std::size_t k = std::min(avail, room);
      line_r.append(b, k);
      pos_ += k;
      // The line is full. With skip_rest the rest up to and past its LF is thrown away; without it
      // the rest starts the next call.
      if (line_r.size() == max) {
        if (skip_rest) skip_line();
        return true;
      }
    }
    // False only when the stream gave no bytes at all. A last line without an LF is still returned
    // as a line.
    return any;
  }

 private:
  // Refills only once the buffer is used up. A read of 0 bytes, at end or on error, ends every
  // loop.
  bool fill() {
    if (pos_ < len_) return true;
    pos_ = 0;
    len_ = std::fread(buf_, 1, sizeof buf_, f_);
    return len_ > 0;
  }
  void skip_line() {
    while (fill()) {
      const void* nl = std::memchr(buf_ + pos_, '\n', len_ - pos_);
      if (nl != nullptr) {
        pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_) + 1;
        return;
      }
      pos_ = len_;
    }
  }

  std::FILE* f_;
  // The 64 KiB buffer lives in the object, so a LineFile on the stack takes that much stack.
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
};

// An empty path reports ENOENT without calling fopen. err_r is 0 only on success.
UniqueFile open_read(const std::string& path, int& err_r) {
  err_r = 0;
  if (path.empty()) {
    err_r = ENOENT;
    return UniqueFile();
  }
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) err_r = errno;
  return UniqueFile(f);
}

// open_index - index.dat with the fall-back for a missing file: this
// process's temporary index. No wait: a writer replaces index.dat by a
// rename, so it is never missing while being written. err_r is the error
// of the first open when it was not "missing".
UniqueFile open_index(int folder, int& err_r) {
  const std::string path = fld_file(folder, "index.dat");
  UniqueFile f = open_read(path, err_r);
  // Any error other than "missing" is returned as is; only a missing index falls back to the
  // temporary one.
  if (f || err_r != ENOENT) return f;
  int e2 = 0;
  f = open_read(fld_file_new(folder), e2);
  // The fallback opened, so the caller sees success. If it is missing too, err_r keeps the first
  // ENOENT.
  if (f) err_r = 0;
  return f;
}

// Needs an "m_" prefix and ".dat" anywhere after it, with ASCII case ignored. "M_12.DAT" and
// "m_3.dat.tmp" both count.
bool is_message_name(std::string_view name) {
  const std::string low = lower(name);
  return low.rfind("m_", 0) == 0 && low.find(".dat") != std::string::npos;
}

// message_names - the message files of a folder (at most kRebuildListMax
// names looked at), in the order of their ids.
std::vector<std::string> message_names(int folder, bool first_only) {
  std::vector<std::string> names;
  const std::string dir = fld_file(folder, "");
  if (dir.empty()) return names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  int seen = 0;
  while (dirent* e = ::readdir(d)) {
    // Every entry read counts toward the limit, including "." and files that are not messages.
    if (static_cast<std::size_t>(++seen) > fld_max() + kRebuildListSlack) break;
    std::string_view n = e->d_name;
    if (!is_message_name(n)) continue;
    names.emplace_back(n);
    // With first_only, the walk stops at the first message name; callers use this only to ask
    // whether there is any.
    if (first_only) break;
  }
  ::closedir(d);
  // Orders by the number after "m_", so "m_9.dat" comes before "m_10.dat" where plain text order
  // would reverse them. The name breaks ties.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    long x = atoi_prefix(std::string_view(a).substr(2)), y = atoi_prefix(std::string_view(b).substr(2));
    return x != y ? x < y : a < b;
  });
  return names;
}

// header_match - the line is the header key (ASCII case ignored); vpos_r
// is where its value starts (one byte after the colon).
bool header_match(std::string_view line, std::string_view key, std::size_t& vpos_r) {
  if (line.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(line[i])) != static_cast<unsigned char>(key[i])) return false;
  std::size_t colon_end = key.size();
  if (key.back() != ':') {
    if (line.size() == key.size() || line[key.size()] != ':') return false;
    colon_end = key.size() + 1;
  }
  vpos_r = std::min(line.size(), colon_end + 1);
  return true;
}

// The POP3 account in use, as the records of a rebuild name it.
std::string current_pophost() {
  // The current slot's server comes first, then the ini "pophost", then this host's name.
  const PopAccount& p = g_ui.pop[static_cast<std::size_t>(g_ui.xpop_cur)];
  if (!p.xpop_name.empty()) return p.xpop_name;
  if (!wm_ini_get("pophost").empty()) return wm_ini_get("pophost");
  return host_name();
}

std::string current_popport() {
  const int cur = g_ui.xpop_cur;
  // Slot 0 takes its port from ini "port", the other slots from their own record. A value that is
  // not positive becomes 110.
  if (cur == 0) {
    long port = ini_num("port");
    return std::to_string(port > 0 ? port : 110);
  }
  const PopAccount& p = g_ui.pop[static_cast<std::size_t>(cur)];
  long port = atoi_prefix(p.xpop_port);
  return std::to_string(port > 0 ? port : 110);
}

void disk_changed() { ui_changed = true; }

// A field compared as text: one leading '"' skipped, ASCII letters folded,
// bytes as signed values, a prefix before the longer text.
int compare_text(std::string_view a, std::string_view b) {
  if (!a.empty() && a[0] == '"') a.remove_prefix(1);
  if (!b.empty() && b[0] == '"') b.remove_prefix(1);
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<signed char>(ascii_lower(static_cast<unsigned char>(a[i])));
    const auto cb = static_cast<signed char>(ascii_lower(static_cast<unsigned char>(b[i])));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Exact match on the header names; -1 for a key that is none of them.
int key_field(std::string_view key) {
  for (int i = 0; i < kRecFields; ++i)
    if (key == h_names[i]) return i;
  return -1;
}

// text_field - the field of a key sorted on its decoded, folded text
// (store/sort_text.h), or -1.
int text_field(std::string_view key) {
  const int f = key_field(key);
  return f == kFSubject || f == kFFrom || f == kFTo || f == kFCc || f == kFSender ? f : -1;
}

}  // namespace

FolderState& fld_state() { return st(); }

// The ini "folder_max" when it is positive, else the built-in default.
std::size_t fld_max() {
  const long v = ini_num("folder_max");
  return v > 0 ? static_cast<std::size_t>(v) : kFolderMaxDefault;
}

// Two more than fld_max. Because idx_add refuses once size+3 would pass the capacity, an index
// built from this capacity holds at most fld_max records.
std::size_t fld_capacity() { return fld_max() + 2; }
FolderIndex& mainidx() { return st().cur; }
void fld_reset() { st() = FolderState{}; }

// ------------------------------------------------------------ pure cores

void str_untab(std::string& text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
}

// Every field is followed by a tab, the last one too, and then an LF: "1" and "Hi" give
// "1\tHi\t\n". When read back, that last tab yields one more, empty, token.
std::string fld_format_record(const MessageRecord& rec, int nfields) {
  std::string out;
  for (int i = 0; i < nfields && i < kRecFields; ++i) {
    std::string f = rec[static_cast<std::size_t>(i)];
    str_untab(f);
    out += f;
    out += '\t';
  }
  out += '\n';
  return out;
}

// Tokens are split on tabs and the first kRecFields are stored, each cut to kField; counting goes
// on past them. Fields with no token are cleared, so a record reused across lines keeps nothing
// from the last one. At kIdxTokensMax tokens the scan stops and returns false. nfields_r counts
// the empty token after a trailing tab.
bool fld_parse_line(std::string_view line, MessageRecord& rec_r, int& nfields_r) {
  int n = 0;
  bool ok = true;
  std::size_t at = 0;
  for (;;) {
    if (n == kIdxTokensMax) {
      ok = false;
      break;
    }
    std::size_t tab = line.find('\t', at);
    std::string_view tok = line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
    if (n < kRecFields) {
      tok = cut(tok, kField);
      rec_r[static_cast<std::size_t>(n)].assign(tok.data(), tok.size());
    }
    ++n;
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  for (int k = n; k < kRecFields; ++k) rec_r[static_cast<std::size_t>(k)].clear();
  nfields_r = n;
  return ok;
}

// A line starting with a blank or tab continues the last matched field, raw, up to kField. After a
// header that did not match, such lines are dropped. Field 0 is never taken from a header, and
// with internal false the keys starting with '_' are skipped. "priority:" is tried last.
int fld_header_line(FldHeaderReader& hr, MessageRecord& rec, std::string_view line, bool internal) {
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (hr.last < 0) return -1;
    std::string& f = rec[static_cast<std::size_t>(hr.last)];
    if (f.size() < kField) f += cut(line, kField - f.size());
    return hr.last;
  }
  hr.last = -1;
  std::size_t vpos = 0;
  for (int k = 1; k < kRecFields; ++k) {
    std::string_view key = h_names[k];
    if (!internal && key[0] == '_') continue;
    if (!header_match(line, key, vpos)) continue;
    rec[static_cast<std::size_t>(k)] = std::string(cut(line.substr(vpos), kField));
    hr.last = k;
    return k;
  }
  if (header_match(line, "priority:", vpos)) {
    rec[kFPriority] = std::string(cut(line.substr(vpos), kField));
    hr.last = kFPriority;
    return kFPriority;
  }
  return -1;
}

// Each value is kept on one line. The flags header holds "rbody,", the word by which a rebuild
// recognises and deletes a stub. The explanation follows the blank line as the body.
std::string fld_stub_text(std::string_view subject, std::string_view date, std::string_view from,
                          std::string_view explanation) {
  auto one_line = [](std::string_view v) {
    std::string s(v);
    for (char& c : s)
      if (c == '\r' || c == '\n') c = ' ';
    return s;
  };
  std::string out;
  if (!subject.empty()) out += "Subject: " + one_line(subject) + "\n";
  if (!date.empty()) out += "Date: " + one_line(date) + "\n";
  if (!from.empty()) out += "From: " + one_line(from) + "\n";
  out += std::string(kFlagsHeader) + " rbody,\n";
  out += "\n";
  out += explanation;
  out += "\n";
  return out;
}

// "a\nb\r\nc" becomes "a\r\nb\r\nc". A last line without an LF is copied as it is.
std::string fld_msg_to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  std::size_t at = 0;
  while (at < text.size()) {
    const void* p = std::memchr(text.data() + at, '\n', text.size() - at);
    if (p == nullptr) {
      out.append(text.substr(at));
      break;
    }
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
    out.append(text.substr(at, nl - at));
    // A file stored with CR LF keeps its ends: only a bare LF gets a CR.
    if (nl == 0 || text[nl - 1] != '\r') out += '\r';
    out += '\n';
    at = nl + 1;
  }
  return out;
}

// A leading '-' gives the comparison as is, and no '-' gives it reversed. Dates compare by
// parsedate and arrival by id number. The text fields compare by sort_text, bytes by number, and
// other known fields by compare_text. An unknown key sets ok_r false and returns 0.
int fld_compare_key(const MessageRecord& a, const MessageRecord& b, std::string_view key, bool& ok_r) {
  bool up = false;
  if (!key.empty() && key[0] == '-') {
    up = true;
    key.remove_prefix(1);
  }
  int v = 0;
  ok_r = true;
  if (key == "datetime") {
    const std::time_t x = parsedate(a[kFDate]), y = parsedate(b[kFDate]);
    v = x < y ? -1 : (x > y ? 1 : 0);
  } else if (key == "arrival") {
    const long x = atoi_prefix(a[kFId]), y = atoi_prefix(b[kFId]);
    v = x < y ? -1 : (x > y ? 1 : 0);
  } else if (const int tf = text_field(key); tf >= 0) {
    const std::string x = sort_text(a[static_cast<std::size_t>(tf)]), y = sort_text(b[static_cast<std::size_t>(tf)]);
    v = x < y ? -1 : (x > y ? 1 : 0);
  } else {
    int f = key_field(key);
    if (f < 0) {
      ok_r = false;
      return 0;
    }
    if (f == kFBytes) {
      long x = atoi_prefix(a[kFBytes]), y = atoi_prefix(b[kFBytes]);
      v = x < y ? -1 : (x > y ? 1 : 0);
    } else {
      v = compare_text(a[static_cast<std::size_t>(f)], b[static_cast<std::size_t>(f)]);
    }
  }
  // Largest first unless the key asks for smallest first.
  return up ? v : -v;
}

// ---------------------------------------------------- flags and bits

bool flag_has(std::string_view list, std::string_view word) {
  // A plain substring search over the list; an empty word is never present.
  return !word.empty() && list.find(word) != std::string_view::npos;
}

// A new word goes in front and the list is then cut to kField bytes, so words at its end can be
// cut.
void flag_add(std::string& list, std::string_view word) {
  if (flag_has(list, word)) return;
  std::string n(word);
  n += list;
  if (n.size() > kField) n.resize(kField);
  list = std::move(n);
}

// Removes the first occurrence only and returns 1. Callers loop until it returns 0 to remove every
// copy.
int flag_remove(std::string& list, std::string_view word) {
  if (word.empty()) return 0;
  std::size_t p = list.find(word);
  if (p == std::string::npos) return 0;
  list.erase(p, word.size());
  return 1;
}

// The field's leading number is ORed with the bits and written back as decimal: "5" with bits 2
// becomes "7".
void set_nwflag(std::string& field, int bits) { field = std::to_string(static_cast<int>(atoi_prefix(field)) | bits); }

void clear_nwflag(std::string& field, int bits) {
  field = std::to_string(static_cast<int>(atoi_prefix(field)) & ~bits);
}

// ------------------------------------------------------- record helpers

int idx_add(FolderIndex& idx, MessageRecord&& rec) {
  // A capacity of 0 means it was never set, so it is taken from the ini when the first record is
  // added.
  if (idx.capacity == 0) idx.capacity = fld_capacity();
  // With fld_max 500 the capacity is 502. A push is refused once 500 records are held, since 500+3
  // > 502.
  if (idx.recs.size() + 3 > idx.capacity) {
    emsg("E34: Folder size exceeded %d  %d", static_cast<int>(idx.recs.size() + 3), static_cast<int>(idx.capacity));
    return -1;
  }
  idx.recs.push_back(std::move(rec));
  return static_cast<int>(idx.recs.size() - 1);
}

int idx_add(FolderIndex& idx, const MessageRecord& rec) { return idx_add(idx, MessageRecord(rec)); }

// Capacity goes back to 0, which idx_sort and idx_sorted treat as an empty index and which the
// next idx_add sets again.
void idx_free(FolderIndex& idx) {
  idx.recs.clear();
  idx.recs.shrink_to_fit();
  idx.capacity = 0;
}

// ------------------------------------------------------------ sorting

int idx_sort(FolderIndex& idx, std::string_view key) {
  // Probing with two empty records tells whether the key is known before any record is compared.
  if (key.empty() || idx.capacity == 0) return 0;
  bool ok = true;
  MessageRecord probe;
  (void)fld_compare_key(probe, probe, key, ok);
  if (!ok) return 0;
  // A text column: each record's key is made once, not at every compare.
  const bool down = key[0] != '-';
  if (const int tf = text_field(down ? key : key.substr(1)); tf >= 0) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(idx.recs.size());
    for (std::size_t i = 0; i < idx.recs.size(); ++i)
      keys.emplace_back(sort_text(idx.recs[i][static_cast<std::size_t>(tf)]), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [down](const auto& a, const auto& b) { return down ? b.first < a.first : a.first < b.first; });
    RecordVector sorted;
    sorted.reserve(idx.recs.size());
    // Records are moved into a new vector in key order. stable_sort keeps equal keys in their
    // previous order.
    for (const auto& k : keys) sorted.push_back(std::move(idx.recs[k.second]));
    idx.recs = std::move(sorted);
    return 1;
  }
  // The key is already known to be valid, so k is not looked at.
  std::stable_sort(idx.recs.begin(), idx.recs.end(), [key](const MessageRecord& a, const MessageRecord& b) {
    bool k = true;
    return fld_compare_key(a, b, key, k) < 0;
  });
  return 1;
}

// 1 when no record compares before the one ahead of it. An empty key or an index with capacity 0
// counts as sorted, and an unknown key as not sorted.
int idx_sorted(const FolderIndex& idx, std::string_view key) {
  if (key.empty() || idx.capacity == 0) return 1;
  bool ok = true;
  MessageRecord probe;
  (void)fld_compare_key(probe, probe, key, ok);
  if (!ok) return 0;
  for (std::size_t i = 1; i < idx.recs.size(); ++i)
    if (fld_compare_key(idx.recs[i], idx.recs[i - 1], key, ok) < 0) return 0;
  return 1;
}

// ------------------------------------------------------ current folder

int fld_count() { return static_cast<int>(st().cur.recs.size()); }

// The pointer stays valid only until the record vector grows or shrinks.
MessageRecord* fld_getrec(int i) {
  FolderIndex& x = st().cur;
  if (i < 0 || static_cast<std::size_t>(i) >= x.recs.size()) return nullptr;
  return &x.recs[static_cast<std::size_t>(i)];
}

// -1 when there is no record i.
int fld_get_id(int i) {
  const MessageRecord* r = fld_getrec(i);
  return r ? static_cast<int>(atoi_prefix((*r)[kFId])) : -1;
}

const std::string& fld_get_uidl(int i) {
  const MessageRecord* r = fld_getrec(i);
  return r ? (*r)[kFUidl] : empty_text();
}

const std::string& fld_get_pophost(int i) {
  const MessageRecord* r = fld_getrec(i);
  return r ? (*r)[kFPophost] : empty_text();
}

const std::string& fld_get_popuser(int i) {
  const MessageRecord* r = fld_getrec(i);
  return r ? (*r)[kFPopuser] : empty_text();
}

// Remote only when the field starts with '1'.
int fld_get_remote(int i) {
  const MessageRecord* r = fld_getrec(i);
  return r && !(*r)[kFRemote].empty() && (*r)[kFRemote][0] == '1' ? 1 : 0;
}

int fld_findid(int id) {
  const FolderIndex& x = st().cur;
  // Callers mostly walk the index in order (a check fetching the bodies of
  // its new records): the neighbour of the last record found is tried
  // first, which keeps that walk linear. Ids are unique in an index.
  static std::size_t hint = 0;
  // The hint is kept across calls and folders. It is only a first guess, checked against the
  // current size.
  for (std::size_t i : {hint, hint + 1})
    if (i < x.recs.size() && atoi_prefix(x.recs[i][kFId]) == id) {
      hint = i;
      return static_cast<int>(i);
    }
  for (std::size_t i = 0; i < x.recs.size(); ++i)
    if (atoi_prefix(x.recs[i][kFId]) == id) {
      hint = i;
      return static_cast<int>(i);
    }
  return -1;
}

// Replaces all flags with "deleted,". The record stays in memory, and fld_write leaves it out of
// the file.
int fld_delrec(int i) {
  if (i < 0) return 0;
  MessageRecord* r = fld_getrec(i);
  if (r == nullptr) {
    emsg(lang_get("E38: Delete past end of folder %d\n"), i);
    return 0;
  }
  (*r)[kFFlags] = "deleted,";
  return 1;
}

// After the erase, every later record moves down one position.
int fld_killrec(int i) {
  if (!fld_delrec(i)) return 0;
  auto& recs = st().cur.recs;
  recs.erase(recs.begin() + i);
  return 1;
}

// Exact names are tried first, so an exact match wins over an earlier one that differs only in
// case.
int fld_find(std::string_view name) {
  if (name.empty()) return -1;
  for (int i = 0; i < kMaxFolders; ++i)
    if (g_ui.xfld_name[static_cast<std::size_t>(i)] == name) return i;
  for (int i = 0; i < kMaxFolders; ++i) {
    const std::string& n = g_ui.xfld_name[static_cast<std::size_t>(i)];
    if (!n.empty() && iequals(n, name)) return i;
  }
  return -1;
}

// There is one save slot; a second push before a pop fails. The current index starts empty.
int fld_push() {
  FolderState& s = st();
  if (s.saved) {
    emsg("fld_push: save slot already in use (folder %d)\n", s.saved_fld);
    return 0;
  }
  s.saved = std::move(s.cur);
  s.saved_fld = s.curfld;
  s.cur = FolderIndex{};
  return 1;
}

// Brings back both the saved index and its folder number.
int fld_pop() {
  FolderState& s = st();
  if (!s.saved) {
    emsg("fld_pop: nothing saved\n");
    return 0;
  }
  s.cur = std::move(*s.saved);
  s.saved.reset();
  s.curfld = s.saved_fld;
  return 1;
}

// Does nothing and always reports success.
int fld_dorules() { return 1; }

// An id of 0 or below gives an empty path, which the open functions treat as a missing file.
std::string fld_item(int folder, int id) {
  if (id <= 0) return {};
  return fld_file(folder, strprintf("m_%d.dat", id));
}

// The current index is cleared and set to this folder before the file is opened, so a failure
// leaves an empty index for it.
int fld_readxov(int folder) {
  FolderState& s = st();
  idx_free(s.cur);
  s.curfld = folder;
  const std::string path = fld_file(folder, "index.dat");
  int err = 0;
  UniqueFile f = open_index(folder, err);
  if (!f && err != ENOENT) {
    f_error(lang_get("Error %d reading index for folder %s:%s"), err, path.c_str(), std::strerror(err));
    return 0;
  }
  if (!f) {
    create_dir(fld_file(folder, ""));
    if (!message_names(folder, true).empty()) {
      imsg("No index but some messages %s so rebuilding", path.c_str());
      fld_idx_rebuild(folder);
      int e2 = 0;
      // The rebuild has already filled the current index; this open only checks that index.dat now
      // exists.
      if (open_read(path, e2)) return 1;
      imsg("Rebuild index failed for %s", path.c_str());
    }
    // An empty index.dat is made so the next reader finds one.
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = path.empty() ? ENOENT : errno;
      f_error(lang_get("Error %d reading index for folder %s:%s"), err, path.c_str(), std::strerror(err));
      return 0;
    }
    ::close(fd);
    return 1;
  }

  // Room for the records at once (a line is rarely under 128 bytes):
  // growing the array by doubling would move every record several times.
  if (struct stat sb{}; ::fstat(fileno(f.get()), &sb) == 0 && sb.st_size > 0) {
    const auto size = static_cast<std::size_t>(sb.st_size);
    // A 64 KiB file reserves 512+16 = 528 records, never more than the capacity.
    s.cur.recs.reserve(std::min(fld_capacity(), size / 128 + 16));
    // Asks heap_prepare for one and a half times the file's size.
    heap_prepare(size + size / 2);  // the longer fields' texts
  }
  LineFile lf(f.get());
  std::string line;
  MessageRecord rec;
  bool warned = false;
  int lines = 0;
  bool any_id = false;
  // skip_rest is false, so a line longer than kIdxLineMax comes in pieces, and each piece is
  // parsed as a line of its own.
  while (lf.next(line, kIdxLineMax, false)) {
    int n = 0;
    if (!fld_parse_line(line, rec, n)) emsg("%s", lang_get("E40: Too many tokens in this header line\n"));
    // Warns once per read, however many lines are short.
    if (n < kRecFields && !warned) {
      warned = true;
      imsg("Error: Too few headers(%d cf %d) in rec may need rebuid indexes.\n", n, kRecFields);
    }
    // Lines with fewer than kIdxMinFields tokens are dropped. rec is reused after the move because
    // fld_parse_line assigns or clears every field.
    if (n >= kIdxMinFields) {
      if (atoi_prefix(rec[kFId]) > 0) any_id = true;
      // idx_add's -1 for a full index is not checked, so later lines are still tried and refused.
      idx_add(s.cur, std::move(rec));
    }
    // Counts non-empty lines for the damage check below.
    if (!line.empty()) ++lines;
  }
  f.reset();
  // A file in which no line names a message is a damaged index: the
  // message files still hold everything, so the index is made again.
  if (!any_id && lines > 0 && !message_names(folder, true).empty()) {
    imsg("Index %s unusable (%d lines) so rebuilding", path.c_str(), lines);
    fld_idx_rebuild(folder);
    return 1;
  }
  if (ini_log_has("index"))
    imsg("Read index %d %s, %d lines\n", folder, path.c_str(), static_cast<int>(s.cur.recs.size()));
  return 1;
}

// The last field is written only with "extended_index". Records marked "deleted," are left out.
// Lines are written in 64 KiB batches to a temporary file that is then renamed over index.dat.
int fld_write(int folder) {
  const int nfields = ini_true("extended_index") ? kRecFields : kRecFields - 1;
  imsg("Folder index write fld=%d %d", folder, nfields);
  const std::string tmp = fld_file_new(folder);
  const std::string path = fld_file(folder, "index.dat");
  UniqueFd out(file_create(tmp, false));
  if (!out.valid()) {
    emsg(lang_get("E35: Could not create %s %s\n"), tmp.c_str(), std::strerror(errno));
    return 0;
  }
  const int fd = out.get();
  std::string buf;
  bool ok = true;
  // The position file of the new index is made as it is written: each
  // line's entry, read back the way a reader reads the line.
  std::vector<PosEntry> entries;
  entries.reserve(st().cur.recs.size());
  bool pos_ok = true;
  std::uint64_t off = 0;
  for (const MessageRecord& r : st().cur.recs) {
    if (flag_has(r[kFFlags], "deleted,")) continue;
    const std::size_t at = buf.size();
    buf += fld_format_record(r, nfields);
    // The record without its LF. off moves on by the line plus one, so each entry's offset is
    // where its line starts: after a 40-byte first line the second starts at 41.
    const std::string_view line = std::string_view(buf).substr(at, buf.size() - at - 1);
    PosEntry e;
    // A line longer than kIdxLineMax is read back in pieces, so no entry can describe it. After
    // the first such line, no further entries are kept.
    if (line.size() > kIdxLineMax || !pos_scan_line(line, off, e))
      pos_ok = false;
    else if (pos_ok)
      entries.push_back(e);
    off += line.size() + 1;
    if (buf.size() >= 65536) {
      ok = write_all(fd, buf);
      buf.clear();
      if (!ok) break;
    }
  }
  IdxStamp stamp;
  if (ok) ok = write_all(fd, buf);
  // The stamp is taken from the descriptor once every byte has been written.
  if (ok && !pos_stamp(fd, stamp)) pos_ok = false;
  if (ok) ok = file_commit(out);
  if (!ok) {
    f_error(lang_get("Could not write index %s"), std::strerror(errno));
    // The descriptor is closed before the temporary file is removed.
    out.reset();
    ::unlink(tmp.c_str());
    return 0;
  }
  // rename replaces index.dat in one step: there is never a moment without it.
  if (file_install(tmp, path, kRenameTries, kRenameWaitMs)) {
    // A position file that cannot be made here is left stale: the next
    // reader makes it from the index.
    if (pos_ok)
      (void)pos_install(folder, pos_table(entries, stamp, folder, fld_file(folder, ""), pos_order_of(entries)));
    return 1;
  }
  imsg("Deleteing %s as we cant rename it to %s", tmp.c_str(), path.c_str());
  ::unlink(tmp.c_str());
  return 0;
}

// A record counts as a duplicate when it has the same message id and each of uidl, pophost and
// popuser is either empty in the new record or equal. Then every record with that id gets "rkeep,"
// and -1 is returned. Otherwise the line is appended to index.dat.
int fld_addxov(MessageRecord& rec) {
  FolderState& s = st();
  for (const MessageRecord& r : s.cur.recs) {
    if (r[kFMsgId] != rec[kFMsgId]) continue;
    auto same = [&](int f) {
      return rec[static_cast<std::size_t>(f)].empty() ||
             rec[static_cast<std::size_t>(f)] == r[static_cast<std::size_t>(f)];
    };
    if (!same(kFUidl) || !same(kFPophost) || !same(kFPopuser)) continue;
    const std::string mid = r[kFMsgId];
    for (MessageRecord& o : s.cur.recs)
      if (o[kFMsgId] == mid) flag_add(o[kFFlags], "rkeep,");
    return -1;
  }
  const std::string path = fld_file(s.curfld, "index.dat");
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && !path.empty()) {
    create_dir(path);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    emsg(lang_get("E35: Could not create %s %s\n"), path.c_str(), std::strerror(errno));
    return -1;
  }
  UniqueFd out(fd);
  // Ids are positive: a counter that was never set starts at 1.
  const int id = g_ui.xnextid > 0 ? g_ui.xnextid : 1;
  g_ui.xnextid = id + 1;
  ui_changed = true;
  rec[kFId] = std::to_string(id);
  if (!write_all(fd, fld_format_record(rec, kRecFields))) {
    emsg(lang_get("E35: Could not create %s %s\n"), path.c_str(), std::strerror(errno));
    return -1;
  }
  // idx_add copies, so the caller's record keeps its new id.
  idx_add(s.cur, rec);
  return id;
}

// Maps each message id to its record's position, with several positions per id allowed. The
// positions assume the current index is not reordered or shortened while the appender lives.
FldAppender::FldAppender() {
  const FolderState& s = st();
  by_mid_.reserve(s.cur.recs.size());
  for (std::size_t i = 0; i < s.cur.recs.size(); ++i) by_mid_.emplace(s.cur.recs[i][kFMsgId], i);
}

// A failed flush here goes unreported; call flush to learn the result.
FldAppender::~FldAppender() { (void)flush(); }

// Uses the same duplicate rule as fld_addxov, looked up through the map. The record joins the
// in-memory index at once, but its line waits in lines_ until flush.
int FldAppender::add(MessageRecord& rec) {
  FolderState& s = st();
  const auto [first, last] = by_mid_.equal_range(rec[kFMsgId]);
  bool dup = false;
  for (auto it = first; it != last && !dup; ++it) {
    const MessageRecord& r = s.cur.recs[it->second];
    auto same = [&](int f) {
      return rec[static_cast<std::size_t>(f)].empty() ||
             rec[static_cast<std::size_t>(f)] == r[static_cast<std::size_t>(f)];
    };
    dup = same(kFUidl) && same(kFPophost) && same(kFPopuser);
  }
  if (dup) {
    for (auto it = first; it != last; ++it) flag_add(s.cur.recs[it->second][kFFlags], "rkeep,");
    return -1;
  }
  const int id = g_ui.xnextid > 0 ? g_ui.xnextid : 1;
  g_ui.xnextid = id + 1;
  ui_changed = true;
  rec[kFId] = std::to_string(id);
  lines_ += fld_format_record(rec, kRecFields);
  // The line is kept in lines_ whether or not idx_add accepted the record; only an accepted record
  // goes into the map.
  if (idx_add(s.cur, rec) >= 0) by_mid_.emplace(rec[kFMsgId], s.cur.recs.size() - 1);
  return id;
}

// All buffered lines go out in one append. lines_ is cleared even on failure, so a failed batch is
// not tried again.
bool FldAppender::flush() {
  if (lines_.empty()) return true;
  const std::string path = fld_file(st().curfld, "index.dat");
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && !path.empty()) {
    create_dir(path);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  UniqueFd file(fd);
  const bool ok = fd >= 0 && write_all(fd, lines_);
  if (!ok) emsg(lang_get("E35: Could not create %s %s\n"), path.c_str(), std::strerror(errno));
  lines_.clear();
  return ok;
}

// Builds the index from the message files, in id order and up to fld_max of them, reading each
// file's header up to the first blank line. Every record is given the account in use, as host,
// user and port. The index is written at the end, and the result is the total size in bytes of the
// files indexed.
long fld_idx_rebuild(int folder) {
  FolderState& s = st();
  idx_free(s.cur);
  s.curfld = folder;
  const std::vector<std::string> names = message_names(folder, false);
  imsg("Create new index for folder %d %d files\n", folder, static_cast<int>(names.size()));
  long total = 0;
  int count = 0;
  const std::string host = current_pophost();
  const std::string user = g_ui.pop[static_cast<std::size_t>(g_ui.xpop_cur)].xpop_user;
  const std::string port = current_popport();
  std::string line;
  for (const std::string& name : names) {
    if (static_cast<std::size_t>(count) >= fld_max()) break;
    const std::string path = fld_file(folder, name);
    int err = 0;
    UniqueFile f = open_read(path, err);
    if (!f) {
      imsg("Can't open %s\n", path.c_str());
      continue;
    }
    imsg("Processing file %s\n", path.c_str());
    struct stat sb {};
    const long size = ::fstat(::fileno(f.get()), &sb) == 0 ? static_cast<long>(sb.st_size) : 0;
    MessageRecord rec;
    FldHeaderReader hr;
    std::string flags;
    bool stub = false;
    LineFile lf(f.get());
    // skip_rest is true: a header line longer than kHeadLineMax is cut and the rest of it dropped.
    while (lf.next(line, kHeadLineMax, true)) {
      std::size_t cr = line.find('\r');
      // Everything from the first CR is dropped, not only a CR at the line's end.
      if (cr != std::string::npos) line.resize(cr);
      if (line.empty()) break;
      std::size_t vpos = 0;
      // header_match folds only the line, so the key is given in lower case.
      if (header_match(line, lower(kFlagsHeader), vpos)) {
        // The flags line is no field, so any continuation of it is dropped.
        hr.last = -1;
        if (line.find("rbody,") != std::string::npos) {
          stub = true;
          break;
        }
        // The value starts at byte 14, past "Ondral_flags: ".
        flags = line.size() > kFlagsValueAt ? line.substr(kFlagsValueAt) : std::string();
        // A cached message is neither waiting, seen in a check nor deleted:
        // those words never come back from a message file.
        while (flag_remove(flags, "deleted,") || flag_remove(flags, "new,") || flag_remove(flags, "rkeep,")) {
        }
        imsg("rebuild_index: Using ondral_flags found in msg = %s\n", flags.c_str());
        continue;
      }
      fld_header_line(hr, rec, line, false);
    }
    f.reset();
    if (stub) {
      imsg("rebuild_index: rbody msg delete and skip\n");
      ::unlink(path.c_str());
      continue;
    }
    rec[kFFlags] = flags;
    // The id lies between "m_" and the first '.': "m_42.dat" gives "42".
    const std::string_view id = std::string_view(name).substr(2, name.find('.') - 2);
    const long n = atoi_prefix(id);
    // The id counter is kept above every id seen, so ids given out later do not collide with files
    // already there.
    if (g_ui.xnextid <= n) {
      g_ui.xnextid = static_cast<int>(n + 1);
      ui_changed = true;
    }
    rec[kFId] = std::string(id);
    rec[kFBytes] = std::to_string(size);
    // Without a uidl the message id stands in, then the date, then the file id.
    if (rec[kFUidl].empty())
      rec[kFUidl] = !rec[kFMsgId].empty() ? rec[kFMsgId] : (!rec[kFDate].empty() ? rec[kFDate] : rec[kFId]);
    if (rec[kFSubject].empty()) rec[kFSubject] = lang_get("(no subject)");
    if (rec[kFMsgId].empty()) rec[kFMsgId] = rec[kFUidl];
    if (rec[kFRemote].empty()) rec[kFRemote] = "0";
    rec[kFPophost] = host;
    rec[kFPopuser] = user;
    rec[kFPopPort] = port;
    // The index is full, so no later file can be added.
    if (idx_add(s.cur, rec) < 0) break;
    total += size;
    ++count;
  }
  (void)fld_write(folder);
  return total;
}

// Reads the index file, not the in-memory index, and counts lines with at least kIdxMinFields
// tokens. A record without "read," counts as unread. kbytes is rounded down: 1500 and 1500 bytes
// give 2.
int fld_read_stats(int folder, FldStats& stats_r) {
  stats_r = FldStats{};
  const std::string path = fld_file(folder, "index.dat");
  int err = 0;
  UniqueFile f = open_index(folder, err);
  if (!f) {
    if (err == 0) err = ENOENT;
    f_error(lang_get("Error %d reading index for folder %s"), err, path.c_str());
    imsg("Read fld_stats %d %s, %d lines\n", folder, path.c_str(), 0);
    return 0;
  }
  LineFile lf(f.get());
  std::string line;
  MessageRecord rec;
  long long bytes = 0;
  while (lf.next(line, kIdxLineMax, false)) {
    int n = 0;
    (void)fld_parse_line(line, rec, n);
    if (n < kIdxMinFields) continue;
    ++stats_r.nmsgs;
    bytes += atoi_prefix(rec[kFBytes]);
    if (!flag_has(rec[kFFlags], "read,")) ++stats_r.unread;
    if (flag_has(rec[kFFlags], "unseen,")) ++stats_r.unseen;
  }
  stats_r.kbytes = static_cast<long>(bytes / 1024);
  imsg("Read fld_stats %d %s, %d lines\n", folder, path.c_str(), stats_r.nmsgs);
  return 1;
}

// --------------------------------------------------- files and disk use

void recalc_diskuse() {
  long long total = 0;
  for (int i = 0; i < kMaxFolders; ++i) {
    if (g_ui.xfld_name[static_cast<std::size_t>(i)].empty()) continue;
    struct stat sb {};
    const std::string idx = fld_file(i, "index.dat");
    if (idx.empty() || ::stat(idx.c_str(), &sb) != 0) continue;  // a folder never used
    FldStats fs;
    if (fld_read_stats(i, fs)) total += static_cast<long long>(fs.kbytes) * 1024;
  }
  g_ui.xdiskuse = static_cast<long>(total);
  disk_changed();
}

// Returns 0 when the file is missing or was removed and -1 when unlink fails. Disk use drops by
// the file's size, and a negative result makes it be recounted.
int myremove(const std::string& path) {
  struct stat sb {};
  if (path.empty() || ::stat(path.c_str(), &sb) != 0) return 0;
  if (::unlink(path.c_str()) != 0) return -1;
  // The body last shown may be this message's: it goes with it.
  body_cache_drop();
  const long size = static_cast<long>(sb.st_size);
  imsg("Diskuse %d - %d removed %s", static_cast<int>(g_ui.xdiskuse), static_cast<int>(size), path.c_str());
  g_ui.xdiskuse -= size;
  disk_changed();
  if (g_ui.xdiskuse < 0) {
    imsg("Error: Diskuse negative recalculated");
    recalc_diskuse();
  }
  return 0;
}

// Copies in kCopyChunk pieces and reads again after EINTR. On any failure, a failed close
// included, the target is removed and 0 returned. Disk use grows by the bytes copied.
int lib_copy_file(const std::string& from, const std::string& to) {
  int in = from.empty() ? -1 : ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    f_error(lang_get("Cannot open/read (%s %s)  "), from.c_str(), std::strerror(from.empty() ? ENOENT : errno));
    return 0;
  }
  UniqueFd src(in);
  UniqueFd dst(file_create(to, false));
  if (!dst.valid()) {
    f_error(lang_get("Cannot write/create (%s) "), to.c_str());
    return 0;
  }
  const int out = dst.get();
  char buf[kCopyChunk];
  long copied = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
    copied += n;
  }
  // release hands the descriptor over so UniqueFd does not close it a second time.
  if (ok) ok = ::close(dst.release()) == 0;
  if (!ok) {
    ::unlink(to.c_str());
    return 0;
  }
  imsg("Diskuse %d + %d copy", static_cast<int>(g_ui.xdiskuse), static_cast<int>(copied));
  g_ui.xdiskuse += copied;
  disk_changed();
  return 1;
}

namespace {

// load_item - one message file with CR LF line ends, converted while it is
// read through one small buffer: no copy of the raw file is held. With
// head, reading stops after the piece that ends the header.
int load_item(int folder, int id, LargeText& text_r, std::size_t max, bool head) {
  text_r.clear();
  const std::string path = fld_item(folder, id);
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = path.empty() ? ENOENT : errno;
    f_error(lang_get("Can't read item file (%s) (%s) \n"), path.c_str(), std::strerror(err));
    return 0;
  }
  // Room for the worst case (every byte a bare LF): only the part that is
  // written is ever touched, so the text is built in place without a copy.
  struct stat sb {};
  bool ok = ::fstat(fd.get(), &sb) == 0;
  if (ok) {
    // A 10 KB file reserves 20 KB plus 2, capped at kHeadReserve for a header and at max
    // otherwise.
    const auto size = static_cast<std::size_t>(std::max<off_t>(sb.st_size, 0));
    text_r.reserve(std::min(size * 2 + 2, head ? kHeadReserve : max));
  }
  char buf[65536];
  char prev = '\0';  // the last byte of the previous piece
  // The loop stops once max is reached, but a piece can pass it by up to twice the buffer; the cut
  // after the loop trims that.
  while (ok && text_r.size() < max) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // Written through a pointer: appending line by line costs ten times more.
    const std::size_t had = text_r.size();
    // Twice the piece's size covers the worst case, where every byte is a bare LF.
    text_r.resize(had + 2 * static_cast<std::size_t>(got));
    char* out = text_r.data() + had;
    const char* at = buf;
    const char* const end = buf + got;
    while (at < end) {
      const auto* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* stop = nl == nullptr ? end : nl;
      std::memcpy(out, at, static_cast<std::size_t>(stop - at));
      out += stop - at;
      if (nl == nullptr) break;
      // Only a bare LF gets a CR: a CR LF stays as stored.
      if ((nl > buf ? nl[-1] : prev) != '\r') *out++ = '\r';
      *out++ = '\n';
      at = nl + 1;
    }
    text_r.resize(static_cast<std::size_t>(out - text_r.data()));
    // prev carries the last byte over, so a CR ending one piece and an LF starting the next stay a
    // single CR LF.
    prev = end[-1];
    if (head) {
      // The search starts three bytes before the new text, so a blank line split across two pieces
      // is still found.
      const std::size_t blank = text_r.find("\r\n\r\n", had < 3 ? 0 : had - 3);
      if (blank != LargeText::npos) {
        // Keeps the blank line that ends the header and drops the rest.
        text_r.resize(blank + 4);
        break;
      }
    }
  }
  if (!ok) {
    const int err = errno;
    f_error(lang_get("Can't read item file (%s) (%s) \n"), path.c_str(), std::strerror(err));
    text_r.clear();
    return 0;
  }
  // The cut is at exactly max bytes and can fall between a CR and its LF.
  if (text_r.size() > max) text_r.resize(max);
  imsg("Read message %d bytes\n", static_cast<int>(text_r.size()));
  return 1;
}

}  // namespace

// npos as max means no limit.
int fld_item_load(int folder, int id, LargeText& text_r) {
  return load_item(folder, id, text_r, std::string::npos, false);
}

int fld_item_load(int folder, int id, LargeText& text_r, std::size_t max) {
  return load_item(folder, id, text_r, max, false);
}

// Reads only up to and including the blank line that ends the header.
int fld_item_load_head(int folder, int id, LargeText& text_r) {
  return load_item(folder, id, text_r, std::string::npos, true);
}

}  // namespace ondral

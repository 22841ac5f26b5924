// ops.cpp - copying, moving and deleting messages between folders
#include "filing/ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "mime/addr.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "retrieval/pop.h"
#include "session/login.h"

namespace ondral {

namespace {

constexpr const char* kJournalName = "filing.jnl";
constexpr std::size_t kReadChunk = 65536;

bool path_exists(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0;
}

// whole_int - a decimal number (optional '-') that is the whole text.
bool whole_int(std::string_view s, int& n_r) {
  if (s.empty() || s.size() > 10) return false;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (!ascii_isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  n_r = static_cast<int>(s[0] == '-' ? -v : v);
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    std::size_t e = at;
    while (e < line.size() && line[e] != ' ') ++e;
    if (e > at) out.push_back(line.substr(at, e - at));
    at = e;
  }
  return out;
}

// index_line_id - the id of one index line, or 0 when the line is not a
// record a read would take (fewer than kIdxMinFields fields).
int index_line_id(std::string_view line) {
  int tabs = 0;
  for (char c : line)
    if (c == '\t' && ++tabs + 1 >= kIdxMinFields) break;
  if (tabs + 1 < kIdxMinFields) return 0;
  const long id = atoi_prefix(line.substr(0, line.find('\t')));
  return id > 0 && id <= INT32_MAX ? static_cast<int>(id) : 0;
}

// ids_on_disk - the ids of a folder's index file as it is on disk (not the
// index in memory). False when there is no readable index.dat.
bool ids_on_disk(int folder, std::set<int>& ids_r) {
  ids_r.clear();
  const std::string path = fld_file(folder, "index.dat");
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string line;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // A longer line is read on as the next one, as the index reader does.
        if (line.size() == kIdxLineMax) {
          if (int id = index_line_id(line)) ids_r.insert(id);
          line.clear();
        }
        line += buf[i];
        continue;
      }
      if (int id = index_line_id(line)) ids_r.insert(id);
      line.clear();
    }
  }
  if (int id = index_line_id(line)) ids_r.insert(id);
  return true;
}

// sync_path - makes what was written to a file durable.
void sync_path(const std::string& path) {
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// message_file_names - the "m_*.dat" names of a folder directory.
std::vector<std::string> message_file_names(int folder) {
  std::vector<std::string> out;
  const std::string dir = fld_file(folder, "");
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.starts_with("m_") && n.ends_with(".dat")) out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// sweep_temps - removes the temporary files a dead process left in a
// folder (a live one, this process included, keeps its own).
int sweep_temps(int folder) {
  const std::string dir = fld_file(folder, "");
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const int pid = filing_temp_pid(e->d_name);
    if (pid <= 0 || pid == os_pid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  int n = 0;
  for (const std::string& name : stale)
    if (::unlink((dir + name).c_str()) == 0) {
      imsg("Filing: removed %s left by a process that ended\n", name.c_str());
      ++n;
    }
  return n;
}

// Journal - the user's journal of one batch: each entry synced before the
// step it names; removed when the batch is complete.
class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() { finish(); }

  void add(const JournalEntry& e) {
    if (!fd_.valid()) {
      path_ = user_fname(kJournalName);
      if (path_.empty()) return;
      fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      if (!fd_.valid()) {
        // The order of the steps alone keeps every message; without the
        // journal a crash may leave a stray file that nothing removes.
        lmsg("Filing: cannot write the journal %s: %s", path_.c_str(), std::strerror(errno));
        return;
      }
    }
    if (!write_all(fd_.get(), filing_journal_line(e)) || ::fdatasync(fd_.get()) != 0)
      lmsg("Filing: cannot write the journal %s: %s", path_.c_str(), std::strerror(errno));
  }

  void finish() {
    if (!fd_.valid()) return;
    fd_ = UniqueFd();
    (void)::unlink(path_.c_str());
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// copy_durable - copies a message file to `to` through a temporary file in
// the same directory: written, synced, renamed, the directory synced. The
// bytes copied, or -1 (nothing left behind).
long copy_durable(const std::string& from, const std::string& to, const std::string& tmp) {
  UniqueFd in(from.empty() ? -1 : ::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return -1;
  (void)::unlink(tmp.c_str());
  UniqueFd out(tmp.empty() ? -1 : file_create(tmp, true));
  if (!out.valid()) return -1;
  char buf[kCopyChunk];
  long bytes = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
    bytes += n;
  }
  ok = ok && file_commit(out) && file_install(tmp, to, 1, 0, true);
  if (!ok) {
    out = UniqueFd();
    (void)::unlink(tmp.c_str());
    return -1;
  }
  return bytes;
}

bool no_trash() {
  const std::string& v = wm_ini_get("no_trash");
  return v == "true" || v == "TRUE";
}

// trash_applies - a delete in this folder keeps a copy in the trash.
bool trash_applies(int folder) {
  return !no_trash() && g_ui.xwaste > 0 && folder != g_ui.xwaste && user_folder_ok(g_ui.xwaste);
}

// One message of a batch.
struct Item {
  int id = 0;
  int pos = -1;         // position in the source index
  MessageRecord rec;    // the source record, for the copy
  bool failed = false;  // left as it was
  bool copied = false;  // the destination holds it (new or already there)
  bool nocopy = false;  // a stub the server no longer has: nothing to keep
  int dst_id = 0;
};

// source_current - the source folder's index is current and holds every
// id (read again when it is another folder or lacks one).
bool source_current(int src, const std::vector<int>& ids) {
  if (fld_state().curfld == src) {
    bool all = true;
    for (int id : ids)
      if (fld_findid(id) < 0) {
        all = false;
        break;
      }
    if (all) return true;
  }
  return fld_readxov(src) != 0;
}

// find_dup - a record of the current index that is the same message as rec
// (the duplicate rule of the index append), or -1.
int find_dup(const MessageRecord& rec) {
  const FolderIndex& idx = mainidx();
  for (std::size_t i = 0; i < idx.recs.size(); ++i) {
    const MessageRecord& r = idx.recs[i];
    if (r[kFMsgId] != rec[kFMsgId] || flag_has(r[kFFlags], "deleted,")) continue;
    auto same = [&](int f) {
      const auto k = static_cast<std::size_t>(f);
      return rec[k].empty() || rec[k] == r[k];
    };
    if (same(kFUidl) && same(kFPophost) && same(kFPopuser)) return static_cast<int>(i);
  }
  return -1;
}

// free_id - the first id from xnextid up that neither a record nor a file
// of the current index's folder holds (the counter on disk may lag behind
// after a crash).
int free_id(int folder) {
  int n = g_ui.xnextid > 0 ? g_ui.xnextid : 1;
  while (fld_findid(n) >= 0 || path_exists(fld_item(folder, n))) ++n;
  return n;
}

// fetch_stubs - the bodies of the stubs among the items, from their server.
// A stub that cannot be fetched stays exactly as it was.
void fetch_stubs(int src, std::vector<Item>& items, FileMode mode) {
  bool fetched = false;
  for (Item& it : items) {
    if (it.failed) continue;
    MessageRecord* r = fld_getrec(it.pos);
    if (r == nullptr || !flag_has((*r)[kFFlags], "rbody,")) continue;
    const MessageRecord before = *r;
    if (pop_read_rbody(*r, false)) {
      fetched = true;
      continue;
    }
    const bool gone = (*r)[kFFlags] == "deleted,";
    *r = before;
    if (mode == FileMode::kDelete && gone) {
      it.nocopy = true;
      continue;
    }
    f_error("%s", lang_get("pop read of remote message failed\n"));
    it.failed = true;
  }
  if (fetched) (void)fld_write(src);
}

// copy_items - every item not failed into dst (the current index is saved
// and restored around it).
void copy_items(int src, std::vector<Item>& items, int dst, Journal& journal) {
  for (Item& it : items)
    if (!it.failed && !it.nocopy) it.rec = *fld_getrec(it.pos);
  auto fail_rest = [&items] {
    for (Item& it : items)
      if (!it.nocopy && !it.copied) it.failed = true;
  };
  if (!fld_push()) {
    fail_rest();
    return;
  }
  if (!fld_readxov(dst)) {
    (void)fld_pop();
    fail_rest();
    return;
  }
  bool appended = false;
  for (Item& it : items) {
    if (it.failed || it.nocopy) continue;
    imsg("fld_item_copy %d:%d -> %d\n", src, it.id, dst);
    if (int d = find_dup(it.rec); d >= 0) {
      imsg("Message (%s) already in destination folder\n", it.rec[kFSubject].c_str());
      it.copied = true;
      it.dst_id = fld_get_id(d);
      journal.add({JournalEntry::Kind::kCopy, src, it.id, dst, it.dst_id});
      continue;
    }
    const int n = free_id(dst);
    journal.add({JournalEntry::Kind::kCopy, src, it.id, dst, n});
    const std::string from = fld_item(src, it.id);
    const std::string to = fld_item(dst, n);
    imsg("Copy file %s -> %s\n", from.c_str(), to.c_str());
    const long bytes = copy_durable(from, to, fld_file(dst, strprintf("c_%d_%d.tmp", n, os_pid())));
    if (bytes < 0) {
      lmsg("Could not copy file %s %s\n", from.c_str(), to.c_str());
      f_error(lang_get("Could not copy message %d\n"), it.id);
      it.failed = true;
      continue;
    }
    imsg("Diskuse %d + %d copy", static_cast<int>(g_ui.xdiskuse), static_cast<int>(bytes));
    g_ui.xdiskuse += bytes;
    ui_changed = true;
    MessageRecord c = it.rec;
    c[kFRemote] = "0";
    g_ui.xnextid = n;
    if (fld_addxov(c) != n) {
      // The record did not reach the index: its file would be a stray.
      (void)myremove(to);
      f_error(lang_get("Could not copy message %d\n"), it.id);
      it.failed = true;
      continue;
    }
    appended = true;
    it.copied = true;
    it.dst_id = n;
  }
  if (appended) sync_path(fld_file(dst, "index.dat"));
  (void)fld_pop();
}

// remove_items - takes the items that are safe elsewhere (or meant to go)
// out of the source: the server copy of an inbox message, the record (one
// index rewrite), then the files.
void remove_items(int src, std::vector<Item>& items, FileMode mode, bool copying, Journal& journal) {
  std::vector<Item*> leaving;
  for (Item& it : items)
    if (!it.failed && (!copying || it.copied || it.nocopy)) leaving.push_back(&it);
  if (leaving.empty()) return;
  for (Item* it : leaving) {
    if (!it->copied) journal.add({JournalEntry::Kind::kDel, src, it->id, 0, 0});
    if (src == 0 && mode != FileMode::kDeleteLocal && !it->nocopy && fld_get_remote(it->pos)) {
      imsg("POP Delete %d\n", it->id);
      r_delpop(it->pos);
    }
  }
  std::vector<std::string> flags;
  for (Item* it : leaving) {
    flags.push_back((*fld_getrec(it->pos))[kFFlags]);
    (void)fld_delrec(it->pos);
  }
  if (!fld_write(src)) {
    for (std::size_t k = 0; k < leaving.size(); ++k) {
      (*fld_getrec(leaving[k]->pos))[kFFlags] = flags[k];
      leaving[k]->failed = true;
    }
    return;
  }
  for (Item* it : leaving) {
    const std::string path = fld_item(src, it->id);
    if (myremove(path) != 0) lmsg("Del Item: Cannot remove file %d %s\n", it->id, path.c_str());
  }
}

}  // namespace

// ---------------------------------------------------------------- pure cores

std::string filing_journal_line(const JournalEntry& e) {
  switch (e.kind) {
    case JournalEntry::Kind::kCopy:
      return strprintf("copy %d %d %d %d\n", e.src, e.src_id, e.dst, e.dst_id);
    case JournalEntry::Kind::kDel:
      return strprintf("del %d %d\n", e.src, e.src_id);
    case JournalEntry::Kind::kEmpty:
      return strprintf("empty %d\n", e.src);
  }
  return {};
}

std::vector<JournalEntry> filing_journal_parse(std::string_view text) {
  std::vector<JournalEntry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    // A line without its LF was cut by a crash: the step it names never began.
    if (nl == std::string_view::npos) break;
    const std::vector<std::string_view> w = words(text.substr(at, nl - at));
    at = nl + 1;
    JournalEntry e;
    int v[4] = {0, 0, 0, 0};
    bool ok = !w.empty();
    for (std::size_t k = 1; ok && k < w.size() && k <= 4; ++k) ok = whole_int(w[k], v[k - 1]);
    if (!ok) continue;
    if (w[0] == "copy" && w.size() == 5 && v[1] > 0 && v[3] > 0) {
      e = {JournalEntry::Kind::kCopy, v[0], v[1], v[2], v[3]};
    } else if (w[0] == "del" && w.size() == 3 && v[1] > 0) {
      e = {JournalEntry::Kind::kDel, v[0], v[1], 0, 0};
    } else if (w[0] == "empty" && w.size() == 2) {
      e = {JournalEntry::Kind::kEmpty, v[0], 0, 0, 0};
    } else {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<int> filing_index_ids(std::string_view text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    if (int id = index_line_id(text.substr(at, nl - at))) out.push_back(id);
    at = nl + 1;
  }
  return out;
}

int filing_temp_pid(std::string_view name) {
  if (!name.ends_with(".tmp")) return 0;
  name.remove_suffix(4);
  std::string_view digits;
  if (name.starts_with("index")) {
    digits = name.substr(5);
  } else if (name.starts_with("t_") || name.starts_with("c_") || name.starts_with("p_")) {
    const std::size_t u = name.rfind('_');
    if (u < 2) return 0;
    digits = name.substr(u + 1);
  } else {
    return 0;
  }
  int pid = 0;
  if (digits.empty() || digits[0] == '-' || !whole_int(digits, pid)) return 0;
  return pid;
}

std::string filing_sender(const MessageRecord& rec) {
  for (int f : {kFSender, kFReplyTo, kFFrom}) {
    const std::string& v = rec[static_cast<std::size_t>(f)];
    if (trim(v).empty()) continue;
    return addr_only(v).value_or(std::string());
  }
  return {};
}

// ---------------------------------------------------------------- recovery

int filing_recover() {
  const std::string path = user_fname(kJournalName);
  if (path.empty()) return 0;
  std::string text;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    char buf[kReadChunk];
    while (text.size() < kJournalMax) {
      const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kJournalMax - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::map<int, std::optional<std::set<int>>> known;
  auto ids_of = [&known](int folder) -> const std::set<int>* {
    auto it = known.find(folder);
    if (it == known.end()) {
      std::set<int> ids;
      it = known.emplace(folder, ids_on_disk(folder, ids) ? std::optional(std::move(ids)) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  };
  int removed = 0;
  auto remove = [&removed](const std::string& file, bool counted) {
    if (!path_exists(file)) return;
    const int r = counted ? myremove(file) : ::unlink(file.c_str());
    if (r == 0) ++removed;
  };
  std::set<int> folders;
  for (const JournalEntry& e : filing_journal_parse(text)) {
    folders.insert(e.src);
    const std::set<int>* s = ids_of(e.src);
    if (s == nullptr) continue;  // no readable index: every file stays
    switch (e.kind) {
      case JournalEntry::Kind::kCopy: {
        folders.insert(e.dst);
        const std::set<int>* d = ids_of(e.dst);
        if (d == nullptr) break;
        // A copy whose record never reached the destination is a stray
        // while the source still holds the message; a source file whose
        // record is gone is a stray once the destination holds the copy.
        if (d->count(e.dst_id) == 0) {
          if (s->count(e.src_id) != 0) remove(fld_item(e.dst, e.dst_id), false);
        } else if (s->count(e.src_id) == 0) {
          remove(fld_item(e.src, e.src_id), true);
        }
        break;
      }
      case JournalEntry::Kind::kDel:
        if (s->count(e.src_id) == 0) remove(fld_item(e.src, e.src_id), true);
        break;
      case JournalEntry::Kind::kEmpty:
        if (s->empty())
          for (const std::string& name : message_file_names(e.src)) remove(fld_file(e.src, name), true);
        break;
    }
  }
  for (int f : folders) removed += sweep_temps(f);
  (void)::unlink(path.c_str());
  lmsg("Filing: finished an interrupted operation, %d files removed", removed);
  return removed;
}

// ---------------------------------------------------------------- the engine

FileOutcome filing_transfer(int src, const std::vector<int>& ids, int dst, FileMode mode, ItemLog log) {
  FileOutcome out;
  if (ids.empty()) return out;
  (void)filing_recover();
  bool copying = mode == FileMode::kCopy || mode == FileMode::kMove;
  if (mode == FileMode::kDelete && trash_applies(src)) {
    copying = true;
    dst = g_ui.xwaste;
  }
  auto fail_all = [&out, &ids] {
    out.failed = ids;
    return out;
  };
  if (copying && (!user_folder_ok(dst) || dst == src)) {
    if (dst == src)
      f_error("%s", lang_get("Source=Destination  Select a different destination folder"));
    else
      f_error(lang_get("Invalid folder number %d\n"), dst);
    return fail_all();
  }
  if (!source_current(src, ids)) return fail_all();

  std::vector<Item> items;
  items.reserve(ids.size());
  const int count = static_cast<int>(ids.size());
  for (int k = 0; k < count; ++k) {
    Item it;
    it.id = ids[static_cast<std::size_t>(k)];
    if (log != nullptr) log(k + 1, count, it.id, dst);
    it.pos = fld_findid(it.id);
    if (it.pos < 0 || flag_has((*fld_getrec(it.pos))[kFFlags], "deleted,")) {
      imsg("Cant find message %d\n", it.id);
      it.failed = true;
    }
    items.push_back(std::move(it));
  }
  Journal journal;
  if (copying) {
    fetch_stubs(src, items, mode);
    // The filtering rules run on a fetched body and may have filed it.
    for (Item& it : items)
      if (!it.failed && flag_has((*fld_getrec(it.pos))[kFFlags], "deleted,")) it.failed = true;
    copy_items(src, items, dst, journal);
  }
  if (mode != FileMode::kCopy) remove_items(src, items, mode, copying, journal);
  journal.finish();
  for (const Item& it : items) (it.failed ? out.failed : out.done).push_back(it.id);
  return out;
}

// ---------------------------------------------------------------- operations

int fld_item_copy(int src_fld, int id, int dst_fld) {
  return filing_transfer(src_fld, {id}, dst_fld, FileMode::kCopy).done.size() == 1 ? 1 : 0;
}

int fld_item_move(int src_fld, int id, int dst_fld) {
  imsg("move %d to folder %d\n", id, dst_fld);
  return filing_transfer(src_fld, {id}, dst_fld, FileMode::kMove).done.size() == 1 ? 1 : 0;
}

int fld_item_del(int fld, int id) {
  if (!source_current(fld, {id}) || fld_findid(id) < 0) {
    imsg("Could not find id to del %d\n", id);
    return 0;
  }
  return fld_item_del_i(fld, fld_findid(id));
}

int fld_item_del_i(int fld, int i) {
  const int id = fld_get_id(i);
  if (id <= 0) return 0;
  return filing_transfer(fld, {id}, 0, FileMode::kDeleteLocal).done.size() == 1 ? 1 : 0;
}

int item_delete(int fld, int id) { return filing_transfer(fld, {id}, 0, FileMode::kDelete).done.size() == 1 ? 1 : 0; }

int flags_add(int fld, int id, std::string_view flag) {
  if (!source_current(fld, {id})) return 0;
  MessageRecord* r = fld_getrec(fld_findid(id));
  if (r == nullptr) return 0;
  if (flag_has((*r)[kFFlags], flag)) return 1;
  flag_add((*r)[kFFlags], flag);
  return fld_write(fld);
}

int get_sel() {
  sel.clear();
  std::set<int> on;
  const FormState& fs = form_state();
  for (const auto* store : {&fs.form, &fs.query})
    for (const FormEntry& e : *store) {
      int id = 0;
      if (std::string_view(e.name).starts_with("sel_") && e.value == "on" &&
          whole_int(std::string_view(e.name).substr(4), id) && id > 0)
        on.insert(id);
    }
  if (on.empty()) return 0;
  for (const MessageRecord& r : mainidx().recs) {
    const int id = static_cast<int>(atoi_prefix(r[kFId]));
    if (on.count(id) == 0) continue;
    imsg("Check for sel_%d=%s\n", id, "on");
    if (static_cast<int>(sel.size()) == kMaxSel) {
      f_error(lang_get("Too many messages selected processing first %d"), kMaxSel);
      break;
    }
    sel.push_back(id);
  }
  return static_cast<int>(sel.size());
}

int clear_unseen() {
  int changed = 0;
  for (MessageRecord& r : mainidx().recs)
    if (flag_remove(r[kFFlags], "unseen,")) changed = 1;
  return changed;
}

int empty_trash(bool purge) {
  const int trash = g_ui.xwaste;
  if (trash <= 0 || !user_folder_ok(trash)) {
    const std::string& name = wm_ini_get("waste_name");
    f_error(lang_get("Folder %s does not exist\n"), name.empty() ? "Trash Can" : name.c_str());
    return 0;
  }
  (void)filing_recover();
  if (!fld_readxov(trash)) return 0;
  ui_changed = true;
  const bool talk = !purge || ini_log_has("purge");
  if (fld_count() == 0) {
    if (talk) imsg("Trash empty");
    return 0;
  }
  Journal journal;
  journal.add({JournalEntry::Kind::kEmpty, trash, 0, 0, 0});
  for (int i = 0; i < fld_count(); ++i) (void)fld_delrec(i);
  if (!fld_write(trash)) {
    (void)fld_readxov(trash);
    return 0;
  }
  // Every message file goes once the index no longer names any: also what
  // an earlier crash may have left.
  int removed = 0;
  for (const std::string& name : message_file_names(trash)) {
    const std::string path = fld_file(trash, name);
    if (myremove(path) != 0) {
      lmsg("Trash: Cannot remove file %d %s\n", removed, path.c_str());
      continue;
    }
    ++removed;
    if (talk) imsg("Removed deleted item %s\n", path.c_str());
  }
  journal.finish();
  return removed;
}

int filing_may_change() {
  if (!user_checkauth()) return 0;
  if (!login_state().token_in_request) {
    f_error("%s", lang_get("Please use the buttons of this page.\n"));
    return 0;
  }
  if (lock_state().read_only) {
    f_error("%s", lang_get("Your mailbox is busy with another request. Please try again.\n"));
    return 0;
  }
  return 1;
}

}  // namespace ondral

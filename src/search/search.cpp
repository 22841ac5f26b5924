// search.cpp - the search index: the database, keeping it up to date, queries
#include "search/search.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/date.h"
#include "request/encode.h"
#include "store/fld.h"

namespace ondral {

namespace {

// The layout of the database; another number means another layout, and
// the file is made again.
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS folders(fld INTEGER PRIMARY KEY, stamp TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS msgs(rowid INTEGER PRIMARY KEY, fld INTEGER NOT NULL, id INTEGER NOT NULL,"
    " stamp TEXT NOT NULL, date INTEGER NOT NULL, datehdr TEXT NOT NULL, UNIQUE(fld, id));"
    "CREATE INDEX IF NOT EXISTS msgs_date ON msgs(date);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS text USING fts5(subject, sender, recipients, body, names,"
    " tokenize = 'unicode61 remove_diacritics 2');";

// A function-local static, so there is one state per process; search_reset replaces it with a
// fresh default value.
SearchState& st() {
  static SearchState s;
  return s;
}

// Writes only when the ini log setting names "search", and passes the detail through printable
// before logging it.
void slog(const char* what, const std::string& detail) {
  if (ini_log_has("search")) imsg("SEARCH: %s %s", what, printable(detail).c_str());
}

// Db - one open database, closed at the end of the scope.
struct DbClose {
  // The return code of sqlite3_close is ignored, because nothing can be done about a failed close
  // during destruction.
  void operator()(sqlite3* db) const { (void)sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { (void)sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// On failure this logs SQLite's message and returns an empty Stmt, so every caller must test the
// result before using it.
Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    slog("prepare failed:", sqlite3_errmsg(db));
    return Stmt();
  }
  return Stmt(s);
}

// sqlite3_exec runs every statement in a semicolon-separated string, which lets the whole of
// kSchema go through in one call. The error text SQLite allocates is freed here, and the SQL
// itself is logged when SQLite gave no text.
bool exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    slog("failed:", err != nullptr ? err : sql);
    sqlite3_free(err);
    return false;
  }
  return true;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point into a temporary. The
// explicit length means no terminator is needed.
void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  (void)sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// A NULL column comes back as an empty string.
std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
}

// db_try_open - the database at path with its layout, or null.
Db db_try_open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is wrapped before rc
  // is checked; that way it is closed on every path.
  Db db(raw);
  if (rc != SQLITE_OK) return Db();
  (void)sqlite3_busy_timeout(db.get(), 2000);
  Stmt v = prepare(db.get(), "PRAGMA user_version");
  if (!v || sqlite3_step(v.get()) != SQLITE_ROW) return Db();
  const int version = sqlite3_column_int(v.get(), 0);
  v.reset();
  // A version other than 0 or ours gives null, and db_open then deletes the file and makes it
  // again.
  if (version != 0 && version != kSchemaVersion) return Db();
  if (version == 0) {
    // The schema is created before the version is written. If creation fails partway, the version
    // stays 0, and the IF NOT EXISTS statements simply run again on the next open.
    if (!exec(db.get(), kSchema)) return Db();
    if (!exec(db.get(), ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str())) return Db();
  }
  // A quick look that the file is a database of ours.
  Stmt probe = prepare(db.get(), "SELECT count(*) FROM folders");
  // A file that carries our version number but has no folders table is rejected here.
  if (!probe || sqlite3_step(probe.get()) != SQLITE_ROW) return Db();
  return db;
}

// db_open - the user's database; one that cannot be used is deleted and
// made again (it holds nothing the cache does not).
Db db_open() {
  const std::string path = user_fname(kSearchDbName);
  // An empty path, where the user has no file name, yields no database and creates nothing.
  if (path.empty()) return Db();
  Db db = db_try_open(path);
  if (db) return db;
  lmsg("SEARCH: index %s unusable, building it again", kSearchDbName);
  (void)::unlink(path.c_str());
  (void)::unlink((path + "-journal").c_str());
  // The rollback journal is removed with the file, so a stale journal is not applied to the new
  // one. Only one retry is made.
  db = db_try_open(path);
  if (!db) lmsg("SEARCH: cannot create %s", kSearchDbName);
  return db;
}

// file_stamp - the identity of a file as the index records it ("" when
// it does not exist).
std::string file_stamp(const std::string& path, bool with_inode) {
  struct stat sb {};
  // A missing path, a failed stat and a non-regular file all give "".
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return {};
  // Size, modification seconds and nanoseconds, then the change-time nanoseconds only. For
  // example, size 1200, mtime 42 s 5 ns and ctime ns 7 give "1200.42.5.7", and with inode 99 that
  // becomes "1200.42.5.7.99".
  std::string s = std::to_string(sb.st_size) + "." + std::to_string(sb.st_mtim.tv_sec) + "." +
                  std::to_string(sb.st_mtim.tv_nsec) + "." + std::to_string(sb.st_ctim.tv_nsec);
  // Only folder index files are stamped with their inode; message files are compared without it.
  if (with_inode) s += "." + std::to_string(sb.st_ino);
  return s;
}

// read_bounded - a file's first max bytes.
bool read_bounded(const std::string& path, std::size_t max, std::string& out_r) {
  // On a read error the result is false, and out_r keeps whatever had been read so far.
  out_r.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat sb {};
  // The reservation is capped at max, so a huge file never reserves more than will be read.
  if (::fstat(fd.get(), &sb) == 0 && sb.st_size > 0) out_r.reserve(std::min(max, static_cast<std::size_t>(sb.st_size)));
  char buf[65536];
  while (out_r.size() < max) {
    // Each read asks for at most what is left of the quota, so out_r never grows past max. With
    // max 100000, the first read asks for 65536 bytes and the second for 34464.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - out_r.size()));
    if (n < 0) return false;
    if (n == 0) break;
    out_r.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// folder_ids - the ids of a folder's index file that are not deleted.
std::vector<int> folder_ids(const std::string& text) {
  std::vector<int> ids;
  std::size_t pos = 0;
  MessageRecord rec;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    std::string_view line(text.data() + pos, e - pos);
    // When the last line has no newline, e is text.size(), so pos moves past the end and the loop
    // stops.
    pos = e + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    int nfields = 0;
    (void)fld_parse_line(line.substr(0, kIdxLineMax), rec, nfields);
    if (nfields < kIdxMinFields || flag_has(rec[kFFlags], "deleted,")) continue;
    const long id = atoi_prefix(rec[kFId]);
    // Ids outside 1..0x7fffffff are skipped, so the cast to int cannot overflow.
    if (id > 0 && id <= 0x7fffffffL) ids.push_back(static_cast<int>(id));
  }
  return ids;
}

// Holds the work of one search_sync call. It borrows the connection, keeps the deadline, adds up
// the counts in out, and reuses the same prepared statements for every folder. ready() must
// succeed before folder() is called.
struct Syncer {
  sqlite3* db = nullptr;
  std::chrono::steady_clock::time_point deadline;
  // The deadline is consulted only when limited is true.
  bool limited = false;
  SearchSync out;
  Stmt ins_msg, ins_text, del_msg, del_text, get_msgs, set_folder, count_msgs;

  bool ready() {
    ins_msg = prepare(db, "INSERT INTO msgs(fld, id, stamp, date, datehdr) VALUES(?1, ?2, ?3, ?4, ?5)");
    ins_text = prepare(db,
                       "INSERT INTO text(rowid, subject, sender, recipients, body, names) VALUES(?1,?2,?3,?4,?5,?6)");
    del_msg = prepare(db, "DELETE FROM msgs WHERE rowid = ?1");
    del_text = prepare(db, "DELETE FROM text WHERE rowid = ?1");
    get_msgs = prepare(db, "SELECT rowid, id, stamp FROM msgs WHERE fld = ?1");
    set_folder = prepare(db, "INSERT OR REPLACE INTO folders(fld, stamp) VALUES(?1, ?2)");
    count_msgs = prepare(db, "SELECT count(*) FROM msgs WHERE fld = ?1");
    // True only when all seven statements were prepared.
    return ins_msg && ins_text && del_msg && del_text && get_msgs && set_folder && count_msgs;
  }

  // The statement is reset and its bindings cleared after every step so it can be reused with new
  // values. The result is true only on SQLITE_DONE.
  bool step_done(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    (void)sqlite3_reset(s);
    (void)sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
  }

  bool drop(long rowid) {
    sqlite3_bind_int64(del_text.get(), 1, rowid);
    sqlite3_bind_int64(del_msg.get(), 1, rowid);
    ++out.dropped;
    // The text row goes before the msgs row, because both share the rowid. The drop is counted
    // even when a step fails, since the whole call fails then anyway.
    return step_done(del_text.get()) && step_done(del_msg.get());
  }

  bool add(int fld, int id, const std::string& path, const std::string& stamp) {
    std::string text;
    // A file that can no longer be read counts as success, so one vanished message does not abort
    // the transaction.
    if (!read_bounded(path, kSearchFileMax, text)) return true;  // gone meanwhile: not indexed
    const SearchDoc d = search_doc_of(text);
    const std::time_t when = parsedate(d.date);
    sqlite3_bind_int(ins_msg.get(), 1, fld);
    sqlite3_bind_int(ins_msg.get(), 2, id);
    bind_text(ins_msg.get(), 3, stamp);
    // The parsed time is stored as an integer for ordering and date ranges. The date header is
    // also kept as written, for display.
    sqlite3_bind_int64(ins_msg.get(), 4, static_cast<sqlite3_int64>(when));
    bind_text(ins_msg.get(), 5, d.date);
    if (!step_done(ins_msg.get())) return false;
    // The msgs rowid becomes the rowid of the full-text row, which is how search_run joins the two
    // tables.
    const sqlite3_int64 rowid = sqlite3_last_insert_rowid(db);
    sqlite3_bind_int64(ins_text.get(), 1, rowid);
    bind_text(ins_text.get(), 2, d.subject);
    bind_text(ins_text.get(), 3, d.sender);
    bind_text(ins_text.get(), 4, d.recipients);
    bind_text(ins_text.get(), 5, d.body);
    bind_text(ins_text.get(), 6, d.names);
    ++out.added;
    return step_done(ins_text.get());
  }

  // Always false when the call has no time limit.
  bool out_of_time() const { return limited && std::chrono::steady_clock::now() >= deadline; }

  // folder - one folder brought up to date; false on a database error.
  // Sets out.complete false when the time ran out first.
  bool folder(int fld, const std::string& recorded) {
    const std::string ipath = fld_file(fld, "index.dat");
    std::string stamp = file_stamp(ipath, true);
    const bool missing = stamp.empty();
    // A missing index file is recorded as "none". This differs from the "" that search_sync passes
    // for an unrecorded folder, so such a folder is processed once, loses every row, and is
    // skipped from then on.
    if (missing) stamp = "none";
    // In an unchanged folder the message count is taken from the database and added to both
    // indexed and total.
    if (stamp == recorded) {
      // Unchanged since it was indexed: not even read.
      sqlite3_bind_int(count_msgs.get(), 1, fld);
      const long n = sqlite3_step(count_msgs.get()) == SQLITE_ROW ? sqlite3_column_int64(count_msgs.get(), 0) : 0;
      (void)sqlite3_reset(count_msgs.get());
      out.indexed += n;
      out.total += n;
      return true;
    }
    std::string text;
    // When an existing index cannot be read, nothing changes and no stamp is recorded, so the next
    // call tries again.
    if (!missing && !read_bounded(ipath, kSearchIndexMax, text)) return true;
    const std::vector<int> ids = folder_ids(text);
    out.total += static_cast<long>(ids.size());
    // Maps each message id to its rowid and recorded stamp.
    std::unordered_map<int, std::pair<long, std::string>> have;
    sqlite3_bind_int(get_msgs.get(), 1, fld);
    while (sqlite3_step(get_msgs.get()) == SQLITE_ROW)
      have[sqlite3_column_int(get_msgs.get(), 1)] = {static_cast<long>(sqlite3_column_int64(get_msgs.get(), 0)),
                                                     column_text(get_msgs.get(), 2)};
    (void)sqlite3_reset(get_msgs.get());
    std::unordered_map<int, bool> wanted;
    bool finished = true;
    for (const int id : ids) {
      wanted[id] = true;
      const std::string mpath = fld_item(fld, id);
      const std::string mstamp = file_stamp(mpath, false);
      auto it = have.find(id);
      // A message with an unchanged, existing file counts as indexed, even after the time has run
      // out.
      if (it != have.end() && it->second.second == mstamp && !mstamp.empty()) {
        ++out.indexed;
        continue;
      }
      // Once the deadline passes, finished stays false. Every later changed message is skipped,
      // while unchanged ones are still counted.
      if (!finished || out_of_time()) {
        finished = false;
        continue;
      }
      // A rewritten message loses its old row first, because UNIQUE(fld, id) would reject a second
      // insert.
      if (it != have.end()) {
        if (!drop(it->second.first)) return false;
        have.erase(it);
      }
      // A message whose file is gone keeps no row.
      if (mstamp.empty()) continue;
      if (!add(fld, id, mpath, mstamp)) return false;
      ++out.indexed;
    }
    // Rows whose ids are no longer in the index file are dropped whether or not the time ran out.
    for (const auto& [id, row] : have)
      if (wanted.find(id) == wanted.end() && !drop(row.first)) return false;
    // The folder's stamp is left unrecorded, so the next call sees a changed folder and goes on.
    // Messages already added are then skipped by their own stamps.
    if (!finished) {
      out.complete = false;
      return true;
    }
    sqlite3_bind_int(set_folder.get(), 1, fld);
    bind_text(set_folder.get(), 2, stamp);
    return step_done(set_folder.get());
  }
};

}  // namespace

SearchState& search_state() { return st(); }
// Assigns a default-constructed state, which has no hits and listing false.
void search_reset() { st() = SearchState{}; }

// search_sync - the index brought up to date with the folders
SearchSync search_sync(long budget_ms) {
  Db db = db_open();
  if (!db) return {};
  Syncer s;
  s.db = db.get();
  // A budget of zero or less means no limit.
  s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  s.limited = budget_ms > 0;
  if (!s.ready()) return {};
  std::map<int, std::string> recorded;
  {
    // The recorded stamps are read before the transaction starts; folders with no row get "".
    Stmt q = prepare(db.get(), "SELECT fld, stamp FROM folders");
    if (!q) return {};
    while (sqlite3_step(q.get()) == SQLITE_ROW) recorded[sqlite3_column_int(q.get(), 0)] = column_text(q.get(), 1);
  }
  // BEGIN IMMEDIATE takes the write lock at once, so a competing writer waits out the busy timeout
  // instead of failing at its first write.
  if (!exec(db.get(), "BEGIN IMMEDIATE")) return {};
  bool ok = true;
  long committed = 0;
  for (int f = 0; f < kMaxFolders && ok; ++f) {
    // Folder 0 counts as named even when its name is empty.
    const bool named = !g_ui.xfld_name[static_cast<std::size_t>(f)].empty() || f == 0;
    const auto it = recorded.find(f);
    if (!named) {
      if (it == recorded.end()) continue;
      // A folder that is gone: its rows go with it.
      Stmt d1 = prepare(db.get(), "DELETE FROM text WHERE rowid IN (SELECT rowid FROM msgs WHERE fld = ?1)");
      Stmt d2 = prepare(db.get(), "DELETE FROM msgs WHERE fld = ?1");
      Stmt d3 = prepare(db.get(), "DELETE FROM folders WHERE fld = ?1");
      ok = d1 && d2 && d3;
      // Each statement steps only while every earlier one succeeded.
      for (sqlite3_stmt* d : {d1.get(), d2.get(), d3.get()})
        if (ok) {
          sqlite3_bind_int(d, 1, f);
          ok = sqlite3_step(d) == SQLITE_DONE;
        }
      continue;
    }
    ok = s.folder(f, it == recorded.end() ? std::string() : it->second);
    // A long first build commits folder by folder, so that work done is kept.
    if (ok && s.out.added + s.out.dropped > committed) {
      committed = s.out.added + s.out.dropped;
      ok = exec(db.get(), "COMMIT") && exec(db.get(), "BEGIN IMMEDIATE");
    }
  }
  // The rollback undoes only the work done since the last per-folder commit.
  if (!ok) {
    (void)exec(db.get(), "ROLLBACK");
    lmsg("SEARCH: index update failed: %s", sqlite3_errmsg(db.get()));
    return {};
  }
  if (!exec(db.get(), "COMMIT")) return {};
  // ok is set only here, after the final commit succeeded.
  s.out.ok = true;
  if (s.out.added > 0 || s.out.dropped > 0)
    slog("index updated:", strprintf("%ld added, %ld dropped, %ld of %ld messages%s", s.out.added, s.out.dropped,
                                     s.out.indexed, s.out.total, s.out.complete ? "" : " (goes on)"));
  return s.out;
}

// search_run - one page of results
bool search_run(const SearchQuery& q, int fld, int first, int count, std::vector<SearchHit>& hits_r, long& total_r) {
  hits_r.clear();
  // Outputs are cleared first, so on failure the caller sees no hits and a total of 0.
  total_r = 0;
  Db db = db_open();
  if (!db) return false;
  const bool fts = !q.match.empty();
  // An empty match means no full-text condition at all; folder and date filters still apply.
  std::string where = fts ? " WHERE text MATCH ?1" : " WHERE 1";
  where += " AND (?2 < 0 OR m.fld = ?2) AND (?3 = 0 OR m.date < ?3) AND (?4 = 0 OR m.date >= ?4)";
  const std::string from = " FROM text JOIN msgs m ON m.rowid = text.rowid";
  // Both statements use the same parameter numbers; ?1 is bound only when the full-text condition
  // exists.
  auto bind_all = [&](sqlite3_stmt* s) {
    if (fts) bind_text(s, 1, q.match);
    sqlite3_bind_int(s, 2, fld);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(q.before));
    sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(q.after));
  };
  // The total is counted separately, without LIMIT, so it covers every page.
  Stmt c = prepare(db.get(), ("SELECT count(*)" + from + where).c_str());
  if (!c) return false;
  bind_all(c.get());
  // A malformed MATCH expression shows up at this step, and is logged.
  if (sqlite3_step(c.get()) != SQLITE_ROW) {
    slog("query failed:", sqlite3_errmsg(db.get()));
    return false;
  }
  total_r = static_cast<long>(sqlite3_column_int64(c.get(), 0));
  // With a match, the subject (column 0) is marked by highlight and the excerpt is cut from the
  // body (column 3) by snippet, both with \x01/\x02 marks. Without one, the plain subject and the
  // first 160 characters of the body are used.
  const std::string cols =
      fts ? "SELECT m.fld, m.id, m.date, m.datehdr, highlight(text, 0, char(1), char(2)), text.sender,"
            " snippet(text, 3, char(1), char(2), '...', " +
                std::to_string(kSearchExcerptTokens) + ")"
          : "SELECT m.fld, m.id, m.date, m.datehdr, text.subject, text.sender, substr(text.body, 1, 160)";
  // Rows with equal dates are ordered by rowid, so successive pages neither repeat nor skip rows.
  Stmt s = prepare(db.get(), (cols + from + where + " ORDER BY m.date DESC, m.rowid DESC LIMIT ?5 OFFSET ?6").c_str());
  if (!s) return false;
  bind_all(s.get());
  sqlite3_bind_int(s.get(), 5, count);
  sqlite3_bind_int(s.get(), 6, first);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    SearchHit h;
    h.fld = sqlite3_column_int(s.get(), 0);
    h.id = sqlite3_column_int(s.get(), 1);
    h.when = static_cast<std::time_t>(sqlite3_column_int64(s.get(), 2));
    h.date = column_text(s.get(), 3);
    h.subject = column_text(s.get(), 4);
    h.sender = column_text(s.get(), 5);
    h.excerpt = column_text(s.get(), 6);
    hits_r.push_back(std::move(h));
  }
  return true;
}

// search_drop - the user's index deleted
void search_drop() {
  const std::string path = user_fname(kSearchDbName);
  if (path.empty()) return;
  // Logged only when the database file existed; the journal is removed regardless.
  const bool had = ::unlink(path.c_str()) == 0;
  (void)::unlink((path + "-journal").c_str());
  if (had) slog("index dropped", "");
}

// search_marked - marked text, escaped
std::string search_marked(std::string_view text, bool wml) {
  std::string out;
  std::size_t pos = 0;
  bool open = false;
  // The <= lets empty text pass through once. Each piece between marks is HTML-escaped.
  while (pos <= text.size()) {
    const std::size_t m = text.find_first_of("\x01\x02", pos);
    const std::string_view piece = text.substr(pos, m == std::string_view::npos ? std::string_view::npos : m - pos);
    out += value_encode(piece);
    if (m == std::string_view::npos) break;
    const bool opens = text[m] == '\x01';
    // A tag is written only on a change of state, so repeated \x01 marks do not nest, and a \x02
    // outside a mark writes nothing. For example, "a\x01b\x02c" becomes "a<mark>b</mark>c".
    if (!wml && opens != open) out += opens ? "<mark>" : "</mark>";
    open = opens;
    pos = m + 1;
  }
  // Closes a mark left open at the end. On WML pages the marks vanish and only the text is kept.
  if (open && !wml) out += "</mark>";
  return out;
}

}  // namespace ondral

// manager.cpp - the administration console
#include "features/manager.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounts/mylock.h"
#include "accounts/throttle.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "features/purge.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/sha256.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "session/login.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

// One ManagerState per process, made on first use; manager_state() hands out this same object and
// manager_reset() overwrites it with a default one.
ManagerState& ms() {
  static ManagerState s;
  return s;
}

// one_line - text up to its first line end, cut to kField bytes: a form
// value never adds a line to manager.dat or user.dat.
std::string one_line(std::string_view s) {
  // With no line end, find_first_of gives npos and substr keeps the whole text. For example
  // "a\r\nb" becomes "a".
  const std::size_t e = s.find_first_of("\r\n");
  return std::string(cut(s.substr(0, e), kField));
}

// A long beyond int's range is pinned to the nearest limit. For example, where long is 64 bits,
// 3000000000 becomes INT_MAX rather than wrapping.
int clamp_int(long v) { return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX)); }

// form_value - a form field as one line.
std::string form_value(std::string_view name) { return one_line(form_find(name)); }

// The line goes through "%s", so a '%' in a lock message is printed as it is and never read as a
// format.
void lock_sink(const char* line) { imsg("%s", line); }

// read_bounded - up to max bytes of an open file; false on a read error.
bool read_bounded(int fd, std::size_t max, std::string& out_r) {
  out_r.clear();
  char buf[8192];
  // The loop may stop with up to one buffer (8192 bytes) more than max. A result longer than max
  // therefore tells the caller the file was larger, which user_update checks.
  while (out_r.size() <= max) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is simply tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out_r.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// same_secret - equal texts, found in a time that does not depend on where
// they differ: their digests are compared whole.
bool same_secret(std::string_view a, std::string_view b) {
  // Both texts are hashed first, so their lengths do not matter. CRYPTO_memcmp then walks all 32
  // digest bytes whatever their contents.
  const Sha256 da = sha256(a);
  const Sha256 db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// asctime_text - the time in the C library's asctime form, without its
// line end.
std::string asctime_text(long t) {
  const std::tm tm = local_tm(static_cast<std::time_t>(t));
  // asctime_r needs a buffer of at least 26 bytes; 64 leaves room.
  char buf[64] = {};
  if (::asctime_r(&tm, buf) == nullptr) return {};
  // asctime's text ends in '\n', which the loop below strips so the page variable stays on one
  // line.
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// manager_page_vars - the page variables of the manager page
void manager_page_vars(const ManagerData& d, long code) {
  const ManagerState& s = ms();
  var_set("tcode", tencode(code));
  // Checkbox state is handed to the template as the attribute text "checked" or "".
  var_set("uadd", d.uadd ? "checked" : "");
  var_set("ub_only", d.ub_only ? "checked" : "");
  var_set("upurge", d.upurge ? "checked" : "");
  var_set("uwild", value_encode(d.uwild));
  var_set("uset", value_encode(d.uset));
  var_set("uval", value_encode(d.uval));
  var_set("ukill_days", std::to_string(d.ukill_days));
  var_set("nmatches", std::to_string(s.nmatches));
  var_set("nusers", std::to_string(d.users));
  var_set("nmodified", std::to_string(s.nmodified));
  var_set("nadded", std::to_string(s.nadded));
  var_set("msgs_served", std::to_string(s.msgs_served));
  var_set("msgs_diskuse", std::to_string(s.msgs_diskuse));
  // last_purge is set only when it is not 0, so a purge that never ran leaves the variable unset.
  if (d.last_purge != 0) var_set("last_purge", value_encode(asctime_text(d.last_purge)));
  std::string info;
  for (const std::string& line : s.info) {
    // Lines are joined with gbr when it is set, else with "\n". Because manager_info inserts at
    // the front, the newest line comes first.
    if (!info.empty()) info += gbr.empty() ? std::string("\n") : gbr;
    info += value_encode(line);
  }
  if (!info.empty()) var_set("info_msg", info);
}

// note_busy - a user whose lock another request holds is left alone and
// named on the page.
void note_busy(std::string_view what, const UserDirEntry& e) {
  ManagerState& s = ms();
  // busy counts every skip, while skipped keeps the names for report_busy, each cut to kField
  // bytes.
  ++s.busy;
  s.skipped.push_back(std::string(cut(e.user, kField)));
  lmsg("%.*s: %s skipped, a request holds the user's lock", static_cast<int>(what.size()), what.data(),
       printable(e.user).c_str());
}

// report_busy - the information line naming the users skipped.
void report_busy() {
  ManagerState& s = ms();
  if (s.skipped.empty()) return;
  std::string names;
  // At most kSkippedShownMax (20) names are shown, each through printable with 100 as its second
  // argument. With 25 busy users the line lists 20 names, then ", ...", and still states 25.
  for (std::size_t i = 0; i < s.skipped.size() && i < kSkippedShownMax; ++i) {
    if (!names.empty()) names += ", ";
    names += printable(s.skipped[i], 100);
  }
  if (s.skipped.size() > kSkippedShownMax) names += ", ...";
  manager_info(strprintf(lang_get("%d users were busy and were left unchanged; try again: %s"),
                         static_cast<int>(s.skipped.size()), names.c_str()));
  // The list is emptied once reported, so a later report in the same request names only new skips.
  s.skipped.clear();
}

// remove_tree_at - removes the entry `name` of the directory open as dirfd
// and, for a directory, everything in it (depth levels at most). Symbolic
// links are removed, never followed. shown is the path for the log.
bool remove_tree_at(int dirfd, const std::string& name, const std::string& shown, int depth) {
  struct stat sb {};
  // AT_SYMLINK_NOFOLLOW makes a symbolic link be examined, and then unlinked, as itself. An entry
  // that is already gone counts as removed.
  if (::fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    lmsg("Can't delete %s: %s", shown.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(sb.st_mode)) {
    // Anything that is not a directory (file, link, socket) is unlinked directly; ENOENT from a
    // concurrent removal is not an error.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      lmsg("Can't delete %s: %s", shown.c_str(), std::strerror(errno));
      return false;
    }
    imsg("Remove: %s", shown.c_str());
    return true;
  }
  bool ok = true;
  // Depth 0 is the user directory itself. Directories down to depth 3 are opened; a directory met
  // at depth 4 is refused, while plain files at depth 4 are still removed.
  if (depth >= kDeleteDepthMax) {
    lmsg("Can't delete directory %s: %s", shown.c_str(), "too many levels");
    return false;
  }
  // O_NOFOLLOW repeats the no-link rule at open time, in case the entry was replaced by a link
  // after fstatat.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    lmsg("Can't delete directory %s: %s", shown.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  // On success fdopendir owns fd and closedir will close it. The names are collected first so the
  // directory is not changed while readdir walks it.
  if (DIR* d = ::fdopendir(fd)) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    // The directory's descriptor stays in use below through a copy.
    const int keep = ::dup(fd);
    ::closedir(d);
    // Here fd is already closed by closedir, so nothing is left open on this failure.
    if (keep < 0) return false;
    // The recursive call comes before "&& ok", so every entry is still tried after one failed; ok
    // only records that something stayed.
    for (const std::string& n : names) ok = remove_tree_at(keep, n, shown + "/" + n, depth + 1) && ok;
    ::close(keep);
  } else {
    ::close(fd);
    // When fdopendir fails it does not take fd, hence the explicit close above.
    lmsg("Can't delete directory %s: %s", shown.c_str(), std::strerror(errno));
    return false;
  }
  // If a child could not be removed, this rmdir fails (directory not empty) and is logged, so the
  // tree reports false.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    lmsg("Can't delete directory %s: %s", shown.c_str(), std::strerror(errno));
    return false;
  }
  imsg("Remove: %s", shown.c_str());
  return ok;
}

// is_dir - a directory (not followed when a symbolic link).
bool is_dir(const std::string& path) {
  struct stat sb {};
  // lstat means a symbolic link named like a user directory is not taken for one.
  return !path.empty() && ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// delete_one - deletes one user's directory under the user's lock; true
// when it went.
bool delete_one(const UserDirEntry& e) {
  // The lock is tried once; a user a request is using is skipped and counted, not waited for.
  if (!user_dir_lock(e.dir)) {
    note_busy("Delete", e);
    return false;
  }
  imsg("Deleteing user: %s\n", printable(e.user).c_str());
  // The lock is given back whether or not the deletion worked.
  const bool ok = user_delete(e.dir) != 0;
  user_dir_unlock(e.dir);
  return ok;
}

// bulk_update - the update of "uset" for every matching user directory
void bulk_update(const std::string& wild, const UserUpdate& up) {
  ManagerState& s = ms();
  int visited = 0;
  // visited counts every matching directory, busy ones included, and is what the page shows as
  // matches.
  for (const UserDirEntry& e : user_dir_list(wild)) {
    ++visited;
    imsg("Update: %s\n", path_join(e.dir, "user.dat").c_str());
    if (!user_dir_lock(e.dir)) {
      note_busy("Update", e);
      continue;
    }
    // user_update adds to c only when it rewrote the file, so failed or unchanged users add
    // nothing. Its return value is not needed here.
    UpdateCounts c;
    (void)user_update(e.dir, up, c);
    user_dir_unlock(e.dir);
    // The request-wide counters accumulate across users; nmodified + nadded is the line total in
    // message I1.
    s.nmodified += c.modified;
    s.nadded += c.added;
  }
  s.nmatches = visited;
  manager_info(strprintf(lang_get("I1: %s%d lines from %d user.dat files updated successfuly"), "",
                         s.nmodified + s.nadded, visited));
  report_busy();
}

}  // namespace

ManagerState& manager_state() { return ms(); }

void manager_reset() { ms() = ManagerState{}; }

// New lines go to the front, which is why info is newest first.
void manager_info(std::string_view text) { ms().info.insert(ms().info.begin(), std::string(text)); }

// ---------------------------------------------------------------- pure cores

// manager_parse - the lines of manager.dat
ManagerData manager_parse(std::string_view text) {
  ManagerData d;
  // Only the first kManagerFileMax bytes are looked at, even if the caller passes more.
  text = cut(text, kManagerFileMax);
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    const std::size_t sp = line.find(' ');
    // A line without a blank has no value and is skipped.
    if (sp == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, sp);
    const std::string_view val = line.substr(sp + 1);
    // Every value is also read as a leading decimal number; text keys simply ignore n.
    const long n = atoi_prefix(val);
    if (key == "last_login") {
      d.last_login = n;
    } else if (key == "log_time") {
      d.log_time = n;
    } else if (key == "last_purge") {
      d.last_purge = n;
    } else if (key == "pid") {
      d.pid = clamp_int(n);
    } else if (key == "users") {
      d.users = clamp_int(n);
    } else if (key == "tcode") {
      d.tcode = n;
    } else if (key == "uadd") {
      d.uadd = n != 0;
    } else if (key == "ub_only") {
      d.ub_only = n != 0;
    } else if (key == "upurge") {
      d.upurge = n != 0;
    } else if (key == "ukill_days") {
      d.ukill_days = clamp_int(n);
    } else if (key == "uwild") {
      d.uwild = std::string(cut(val, kField));
    } else if (key == "uset") {
      d.uset = std::string(cut(val, kField));
    } else if (key == "uval") {
      d.uval = std::string(cut(val, kField));
    } else if (key == "pcode") {
      const std::size_t sp2 = val.find(' ');
      // For "pcode 123 500", n is 123 and issued is 500. A pcode with no second field or a code <=
      // 0 is dropped, and codes beyond kManagerCodesMax are ignored.
      if (sp2 == std::string_view::npos || n <= 0) continue;
      if (d.codes.size() < kManagerCodesMax) d.codes.push_back(PageCode{n, atoi_prefix(val.substr(sp2 + 1))});
    }
  }
  return d;
}

// manager_format - the lines of manager.dat
std::string manager_format(const ManagerData& d, long t, int pid) {
  // log_time and pid come from the arguments, not from d, so each write stamps its own time and
  // process.
  std::string out = strprintf("last_login %ld\nlog_time %ld\nlast_purge %ld\npid %d\nusers %d\ntcode %ld\n",
                              d.last_login, t, d.last_purge, pid, d.users, d.tcode);
  out += strprintf("uadd %d\nub_only %d\nupurge %d\nukill_days %d\n", d.uadd ? 1 : 0, d.ub_only ? 1 : 0,
                   d.upurge ? 1 : 0, d.ukill_days);
  auto text = [&](const char* key, const std::string& v) {
    const std::string one = one_line(v);
    // Empty text values are left out. An empty uwild therefore reads back as the default "*".
    if (!one.empty()) out += strprintf("%s %s\n", key, one.c_str());
  };
  text("uwild", d.uwild);
  text("uset", d.uset);
  text("uval", d.uval);
  // Codes are written in list order, which manager_parse keeps, so the oldest stays first.
  for (const PageCode& c : d.codes) out += strprintf("pcode %ld %ld\n", c.code, c.issued);
  return out;
}

// manager_code_issue - remember a code a page gave out
void manager_code_issue(ManagerData& d, long code, long t) {
  // Codes older than kManagerCodeSecs, or dated more than 60 seconds ahead of t, are dropped. For
  // example, at t = 90000 a code issued at 3000 (87000 s old) goes.
  std::erase_if(d.codes, [&](const PageCode& c) { return t - c.issued > kManagerCodeSecs || c.issued > t + 60; });
  while (d.codes.size() >= kManagerCodesMax) d.codes.erase(d.codes.begin());
  // The loop above leaves at most kManagerCodesMax - 1 codes, so the list never exceeds 16 after
  // this push.
  d.codes.push_back(PageCode{code, t});
}

// manager_code_take - use up a code a page gave out
bool manager_code_take(ManagerData& d, long code, long t) {
  // 0 is what tdecode of a missing field can give, and the last accepted code is refused even if
  // it somehow reappears in the list.
  if (code == 0 || code == d.tcode) return false;
  for (auto it = d.codes.begin(); it != d.codes.end(); ++it) {
    if (it->code != code) continue;
    // The bounds are inclusive. Issued at 1000, the code is fresh at t = 87400 (exactly 86400 s
    // later) and stale at 87401.
    const bool fresh = t - it->issued <= kManagerCodeSecs && it->issued <= t + 60;
    // A matching code is removed even when stale, so a stale code cannot be tried again.
    d.codes.erase(it);
    if (!fresh) return false;
    d.tcode = code;
    return true;
  }
  return false;
}

bool manager_is_hash(std::string_view stored) {
  // A NUL inside the text is rejected, since the c_str() handed to the crypt library would end at
  // it.
  if (stored.size() < 3 || stored[0] != '$' || stored.find('\0') != std::string_view::npos) return false;
  const int r = ::crypt_checksalt(std::string(stored).c_str());
  // Legacy and too-cheap methods still count as hashes, so an old stored hash is checked with
  // crypt rather than compared as plain text.
  return r == CRYPT_SALT_OK || r == CRYPT_SALT_METHOD_LEGACY || r == CRYPT_SALT_TOO_CHEAP;
}

// manager_pass_ok - the posted password against the stored one
bool manager_pass_ok(std::string_view posted, std::string_view stored) {
  if (stored.empty()) return false;
  // A stored value that is not a hash is compared with the posted text as plain text.
  if (!manager_is_hash(stored)) return same_secret(posted, stored);
  // crypt reads the password up to its first NUL: a posted NUL would cut it.
  if (posted.find('\0') != std::string_view::npos) return false;
  // crypt_data is large, so it is allocated on the heap instead of the stack; crypt_rn writes only
  // into it.
  auto data = std::make_unique<crypt_data>();
  const std::string setting(stored);
  const char* h = ::crypt_rn(std::string(posted).c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (h == nullptr) return false;
  // The hash crypt returns for the posted password is compared with the stored hash through
  // same_secret.
  return same_secret(h, stored);
}

// update_key_matches - a settings line of this key
bool update_key_matches(std::string_view line, std::string_view key) {
  if (key.empty() || !line.starts_with(key)) return false;
  // For key "pop", the line "pophost x" fails: line[3] is 'h' and the key does not end in a blank.
  // For key "pophost 1 ", the line "pophost 1 2" matches through the last test.
  return line.size() == key.size() || line[key.size()] == ' ' || key.back() == ' ';
}

// user_update_text - one bulk update applied to the text of a user.dat
std::string user_update_text(std::string_view text, const UserUpdate& u, UpdateCounts& counts_r) {
  std::string out;
  // The reserve covers the text plus one appended "key value" line and the has_checksum line.
  out.reserve(text.size() + u.key.size() + u.value.size() + 32);
  // These local copies are cleared at the first matching line, so an append happens only when no
  // line had the key.
  bool add = u.add, b_only = u.b_only;
  bool seen = false, dropped = false;
  int added = 0;
  while (!text.empty()) {
    const std::size_t e = text.find('\n');
    const std::string_view line = text.substr(0, e);
    // A last line without '\n' is consumed whole and still gets one when copied.
    text.remove_prefix(e == std::string_view::npos ? text.size() : e + 1);
    // An empty key changes nothing; every line is copied.
    if (u.key.empty() || !update_key_matches(line, u.key)) {
      (out += line) += '\n';
      continue;
    }
    // has_value means non-blank text after the key; "refresh" alone or "refresh  " has none.
    const bool has_value = !trim(line.substr(u.key.size())).empty();
    // With b_only, only the first line of the key is kept, and only when it has a value. For
    // "refresh 5\nrefresh 6" and value 10, the result is "refresh 5\nrefresh 10" with modified 1.
    if (!seen && b_only && has_value) {
      (out += line) += '\n';
    } else {
      // An empty value deletes the line, and the dropped flag later adds has_checksum 0.
      if (u.value.empty())
        dropped = true;
      else
        out += u.key + " " + u.value + "\n";
      ++counts_r.modified;
    }
    seen = true;
    add = b_only = false;
  }
  // This append needs a non-empty value, so add with an empty value appends nothing.
  if ((add || b_only) && !u.key.empty() && !u.value.empty()) {
    out += u.key + " " + u.value + "\n";
    ++added;
  }
  counts_r.added += added;
  // Replaced lines keep the line count, but an added or dropped line changes it, so the check is
  // switched off.
  if (added != 0 || dropped) out += "has_checksum 0\n";
  return out;
}

// ------------------------------------------------------------------- state

int manager_read(ManagerData& d) {
  const std::string path = file_work(kManagerFile);
  // A missing manager.dat is the normal first run and gives default data. An empty work path
  // becomes fd -1, which is logged with the errno the failed lookup left.
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      d = ManagerData{};
      return 1;
    }
    lmsg("Cannot read manager data (%s) (%s)", path.c_str(), std::strerror(errno));
    return 0;
  }
  std::string text;
  // read_bounded may return more than kManagerFileMax; manager_parse cuts the text.
  if (!read_bounded(fd.get(), kManagerFileMax, text)) {
    lmsg("Unable to read manager data file %s: %s", path.c_str(), std::strerror(errno));
    return 0;
  }
  d = manager_parse(text);
  return 1;
}

int manager_write(const ManagerData& d) {
  const std::string path = file_work(kManagerFile);
  // The temporary file is named by process id, so two processes writing at once never share it.
  const std::string tmp = file_work(strprintf("manager_%d.tmp", os_pid()));
  if (path.empty() || tmp.empty() || !file_replace(path, tmp, manager_format(d, now(), os_pid()))) {
    lmsg("Cannot write manager data (%s) (%s)", path.c_str(), std::strerror(errno));
    return 0;
  }
  return 1;
}

ManagerLock::ManagerLock() {
  const std::string path = file_work(kManagerLockFile);
  if (path.empty()) return;
  // O_NOFOLLOW keeps a symbolic link at the lock path from being opened in its place. The file is
  // created with mode 0600 if missing.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() && errno == ENOENT) {
    // On ENOENT, create_dir is given the path and the open is tried once more.
    create_dir(path);
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!fd.valid()) {
    lmsg("Cannot open the manager lock %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  // A zeroed flock with SEEK_SET has l_start and l_len 0, which locks the whole file, however long
  // it grows.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (int waited = 0;;) {
    // F_SETLK does not wait, so the wait is this poll: every kLockPollMs until kManagerLockWaitMs
    // (10000 ms) have passed.
    if (::fcntl(fd.get(), F_SETLK, &fl) == 0) {
      // Only on success does the descriptor move into fd_. Otherwise UniqueFd closes it and
      // locked() stays false.
      fd_ = fd.release();
      return;
    }
    // A signal retries at once without counting toward the wait.
    if (errno == EINTR) continue;
    // Errors other than "held by another process" end the wait straight away.
    if ((errno != EACCES && errno != EAGAIN) || waited >= kManagerLockWaitMs) break;
    sleep_ms(kLockPollMs);
    waited += kLockPollMs;
  }
  lmsg("Manager data busy: no lock on %s (%s)", path.c_str(), std::strerror(errno));
}

ManagerLock::~ManagerLock() {
  // Closing the descriptor releases the fcntl lock, so the lock lasts exactly as long as this
  // object.
  if (fd_ >= 0) ::close(fd_);
}

// get_pass - the first line of the manager password file
std::string get_pass(std::string_view name) {
  const std::string path = file_tpl(std::string(name) + ".dat");
  // An empty path from file_tpl becomes a null file and takes the "error" branch.
  UniqueFile f(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"));
  if (!f) {
    lmsg("Manager password file error\n");
    return {};
  }
  // The buffer holds kPassLineMax (98) bytes, '\n' and the NUL, so a full 98-byte line with its
  // line end fits in one fgets.
  char buf[kPassLineMax + 2] = {};
  if (std::fgets(buf, sizeof buf, f.get()) == nullptr) {
    lmsg("Manager password file read error\n");
    return {};
  }
  std::string_view line(buf, std::strlen(buf));
  // The line end is removed before the cut. A longer first line is cut to 98 bytes, so only those
  // take part in the comparison.
  return std::string(cut(line.substr(0, line.find_first_of("\r\n")), kPassLineMax));
}

bool manager_allowed() {
  if (ini_true("no_manager")) {
    imsg("Manager refused: no_manager is on");
    return false;
  }
  const std::string& ips = wm_ini_get("manager_ip");
  // An empty manager_ip leaves the address unrestricted; otherwise remote_addr must match
  // list_match.
  if (!ips.empty() && !list_match(ips, remote_addr)) {
    lmsg("Manager refused for %s: not in manager_ip", printable(remote_addr).c_str());
    return false;
  }
  return true;
}

// manager_login - the administrator's password, slowed down after failures
ManagerLogin manager_login(std::string_view posted, std::string_view addr, std::time_t t) {
  std::string stored = wm_ini_get("manager_password");
  if (stored.empty()) return ManagerLogin::kNoAccess;
  // The "m:" prefix keeps manager failures apart from the same address's sign-in failures in the
  // throttle.
  const std::string key = "m:" + throttle_address_key(addr);
  // The waiting check comes before the password file is read or crypt runs, so a waiting address
  // costs no hashing.
  if (const long w = throttle_wait(key, t); w > 0) {
    lmsg("Manager login from %s refused: waits %ld s after failed logins", printable(addr).c_str(), w);
    return ManagerLogin::kWaiting;
  }
  // "@name" is resolved to the first line of name.dat. An unreadable file yields "", which
  // manager_pass_ok never accepts.
  if (stored[0] == '@') stored = get_pass(std::string_view(stored).substr(1));
  if (!manager_pass_ok(posted, stored)) {
    const long d = throttle_fail(key, t);
    lmsg("Manager login failed from %s (waits %ld s)", printable(addr).c_str(), d);
    return ManagerLogin::kFailed;
  }
  // Only a correct password clears the address's failure count.
  throttle_clear(key);
  return ManagerLogin::kOk;
}

// ------------------------------------------------------------------- pages

// f_manager - show the manager page with a new code
int f_manager() {
  if (!manager_allowed()) return 0;
  ManagerData d;
  // The code is drawn before the lock is taken, and the lock covers only the read, issue and
  // write.
  const long code = random_code();
  {
    ManagerLock lock;
    if (!lock.locked() || !manager_read(d)) return 0;
    manager_code_issue(d, code, now());
    // A failed write is reported, but the page is still shown with the code.
    if (!manager_write(d)) f_error("%s", lang_get("Manager write failed.\n"));
  }
  manager_page_vars(d, code);
  tpl_show("manager");
  return 1;
}

// r_manager - check the administrator, run the actions, show the page again
int r_manager() {
  if (!manager_allowed()) return 0;
  const std::string& who = form_find("user");
  imsg("Manager login (%s)\n", who.empty() ? "manager" : printable(who).c_str());
  // The password is taken from a posted form only: in an address it would
  // stay in the web server's access log.
  if (gcl || !g_ispost || nquery_find("pass")) {
    imsg("Manager action without a posted form refused");
    // The password is refused unless it comes from a posted form, and without login the action
    // stops here.
    f_error("%s", lang_get("Please use the manager page.\n"));
    return 0;
  }
  switch (manager_login(form_find("pass"), remote_addr, now())) {
    case ManagerLogin::kNoAccess:
      f_error("%s", lang_get("No manager access allowed.\n"));
      return 0;
    case ManagerLogin::kWaiting:
      f_error("%s", lang_get("Too many failed attempts; try again later\n"));
      return 0;
    case ManagerLogin::kFailed:
      f_error("%s", lang_get("Manager login failed.\n"));
      return 0;
    case ManagerLogin::kOk:
      break;
  }

  // The code is used up before anything is done: a form sent again, even
  // while the first one still runs, is refused.
  const long code = tdecode(form_find("tcode"));
  {
    // This lock block is the first of two; actions run between them without the manager lock held.
    ManagerData d;
    ManagerLock lock;
    if (!lock.locked() || !manager_read(d)) {
      f_error("%s", lang_get("Manager read failed.\n"));
      return 0;
    }
    // The code must be taken and written back before any action, so a second submit of the same
    // form, once it gets the lock, finds the code gone.
    if (!manager_code_take(d, code, now())) {
      imsg("Manager form code %ld not given out or used already", code);
      f_error("%s", lang_get("E4: tcode failure\n"));
      return 0;
    }
    d.last_login = now();
    // If this write fails the code is not recorded as used, so the action is abandoned.
    if (!manager_write(d)) {
      f_error("%s", lang_get("Manager write failed.\n"));
      return 0;
    }
  }

  ManagerData form;
  form.uwild = form_value("uwild");
  // uset is trimmed, so " refresh " names the key "refresh". uwild and uval are kept as one line
  // each, untrimmed.
  form.uset = std::string(trim(form_value("uset")));
  form.uval = form_value("uval");
  form.uadd = !form_find("uadd").empty();
  form.upurge = !form_find("upurge").empty();
  form.ub_only = !form_find("ub_only").empty();
  // Out-of-range days are pinned: "-5" becomes 0 and "999999" becomes 100000.
  form.ukill_days = clamp_int(std::clamp<long>(atoi_prefix(form_find("ukill_days")), 0, 100000));
  // The command is lowercased, so "Delete Accounts" also matches.
  const std::string mcmd = lower(form_value("mcmd"));
  imsg("mcmd = %s\n", printable(mcmd).c_str());
  ManagerState& s = ms();
  // Information lines from earlier in the process are cleared so the page shows only this
  // action's.
  s.info.clear();
  const std::string wild = manager_wild(form.uwild);

  // -1 means the stored user count stays as it is.
  int users = -1;
  // Deleting accounts excludes the bulk update in the same request; the purge below can still run.
  if (mcmd == "delete accounts") {
    (void)del_accounts(form_find("dwild"));
  } else if (!form.uset.empty()) {
    // These two keys are refused, since user_update_text writes has_checksum itself.
    if (form.uset == "checksum" || form.uset == "has_checksum") {
      f_error(lang_get("%s frames user.dat and cannot be set.\n"), form.uset.c_str());
    } else {
      bulk_update(wild, UserUpdate{form.uset, form.uval, form.uadd, form.ub_only});
      // Only an update over every user ("*") gives a count of all user directories.
      if (form.uwild == "*") users = s.nmatches;
    }
  }
  long purged_at = 0;
  // purge sets purged_at to the time it ran, or leaves 0.
  if (form.upurge) (void)purge(wild, form.ukill_days, purged_at);

  // What this action changed goes into manager.dat as it is now: a purge
  // or another page may have written it meanwhile.
  const long next = random_code();
  // This read starts fresh: d holds whatever manager.dat has by now, not the data read before the
  // actions.
  ManagerData d;
  {
    ManagerLock lock;
    if (lock.locked() && manager_read(d)) {
      d.last_login = now();
      d.uwild = form.uwild;
      d.uset = form.uset;
      d.uval = form.uval;
      d.uadd = form.uadd;
      d.ub_only = form.ub_only;
      d.upurge = form.upurge;
      d.ukill_days = form.ukill_days;
      if (users >= 0) d.users = users;
      // max keeps a newer purge time that another writer may have stored.
      d.last_purge = std::max(d.last_purge, purged_at);
      // The next page's code is issued in the same write, so the form shown can be sent once more.
      manager_code_issue(d, next, now());
      if (!manager_write(d)) f_error("%s", lang_get("Manager write failed.\n"));
    } else {
      f_error("%s", lang_get("Manager write failed.\n"));
      // Without a readable manager.dat the page shows the posted values. next is then in no stored
      // list, so sending that form would fail the code check.
      d = form;
    }
  }
  manager_page_vars(d, next);
  tpl_show("manager");
  return 1;
}

// ---------------------------------------------------------------- actions

std::string manager_wild(std::string_view uwild) {
  return hash_method() == 2 ? rencodew(uwild) : std::string(cut(uwild, kField));
}

// del_accounts - delete the accounts named by "dwild"
int del_accounts(std::string_view dwild_in) {
  // Only the first line counts, cut to kField, then trimmed. An empty or dot-first value deletes
  // nothing and sets no information line.
  const std::string dwild(trim(one_line(dwild_in)));
  if (dwild.empty() || dwild[0] == '.') return 0;
  int deleted = 0;
  if (dwild[0] == '@') {
    // The list is a file of the templates directory, never a path of the
    // machine at large.
    const std::string name = dwild.substr(1);
    // An empty path from file_tpl is taken to mean the name is not a templates-directory file, and
    // becomes the first reason below.
    const std::string path = file_tpl(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO; fstat then rejects anything that is not a
    // regular file.
    UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat sb {};
    const char* why = nullptr;
    if (path.empty())
      why = "not a file of the templates directory";
    else if (!fd.valid())
      why = std::strerror(errno);
    else if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode))
      why = "not a file";
    // fdopen is tried only when no reason was found.
    UniqueFile f(why == nullptr ? ::fdopen(fd.get(), "rb") : nullptr);
    // Once fdopen succeeds the FILE owns the descriptor, so UniqueFd gives it up to avoid a second
    // close.
    if (f) (void)fd.release();
    if (!f) {
      emsg(lang_get("E3: Couldn't open %s in the templates directory: %s\n"), printable(name).c_str(),
           why != nullptr ? why : std::strerror(errno));
      return 0;
    }
    int lines = 0;
    // The buffer takes kListLineMax (1023) bytes, '\n' and the NUL, so fgets returns at most 1024
    // characters.
    char buf[kListLineMax + 2];
    while (lines < kListLinesMax && std::fgets(buf, sizeof buf, f.get()) != nullptr) {
      const std::size_t n = std::strlen(buf);
      // A 1024-character result without '\n' is a longer line; the loop below skips its tail.
      if (n == sizeof buf - 1 && buf[n - 1] != '\n') {
        // The rest of an over-long line is not a name of its own.
        int c;
        while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
        }
      }
      // Every line read counts toward kListLinesMax and the "of %d" total, blank and skipped lines
      // included.
      ++lines;
      std::string_view line(buf, n);
      const std::size_t b = line.find_first_not_of(" \t\r\n");
      if (b == std::string_view::npos) continue;
      line.remove_prefix(b);
      // Only the first blank-separated word is the user name. It is never empty here, so user[0]
      // exists.
      const std::string user(line.substr(0, line.find_first_of(" \t\r\n")));
      if (user[0] == '.' || user[0] == '/' || user[0] == '\\') continue;
      const std::string dir = user_dir(user);
      // A name with no directory is logged and skipped, not counted as a failure in the total.
      if (!is_dir(dir)) {
        imsg("Delete: no directory for user %s", printable(user).c_str());
        continue;
      }
      if (delete_one(UserDirEntry{dir, user})) ++deleted;
    }
    // I2 reports deleted against lines read, not against names found.
    manager_info(strprintf(lang_get("I2: %d of %d users from %s user directories deleted successfuly"), deleted, lines,
                           printable(name).c_str()));
  } else {
    int matched = 0;
    // The wildcard goes through manager_wild, as for the bulk update.
    for (const UserDirEntry& e : user_dir_list(manager_wild(dwild))) {
      ++matched;
      if (delete_one(e)) ++deleted;
    }
    manager_info(strprintf(lang_get("I3: %d of %d matching user directories deleted successfuly"), deleted, matched));
  }
  // Busy users from either branch are named in one line.
  report_busy();
  return deleted;
}

// user_delete - delete a user directory with its contents
int user_delete(const std::string& dir) {
  if (dir.empty()) return 0;
  const std::size_t slash = dir.find_last_of('/');
  // "/x" gives parent "/" and name "x"; "x" alone gives parent "." and name "x".
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  // Only a name that name_is_component accepts is removed; otherwise nothing is touched and 0 is
  // returned.
  if (!name_is_component(name)) return 0;
  UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd.valid()) {
    lmsg("Can't delete directory %s: %s", dir.c_str(), std::strerror(errno));
    return 0;
  }
  // The removal runs relative to the parent's descriptor, so the final path is not looked up again
  // through its parents.
  return remove_tree_at(pfd.get(), name, dir, 0) ? 1 : 0;
}

// user_update - one bulk update of one user.dat, replaced atomically
int user_update(const std::string& dir, const UserUpdate& u, UpdateCounts& counts_r) {
  // With an empty key there is nothing to do, and the file is not even opened.
  if (u.key.empty()) return 1;
  const std::string path = path_join(dir, "user.dat");
  UniqueFd fd;
  for (int tries = 0;; ++tries) {
    // O_NOFOLLOW makes a user.dat that is a symbolic link fail to open; that failure is retried
    // and then logged.
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) break;
    // A missing user.dat is reported as -1 without retries.
    if (errno == ENOENT) return -1;
    // Other errors are retried kPurgeOpenTries times in all, kPurgeRetryMs apart.
    if (tries + 1 >= kPurgeOpenTries) {
      lmsg("Cannot ropen (%s) (%s)", path.c_str(), std::strerror(errno));
      return 0;
    }
    sleep_ms(kPurgeRetryMs);
  }
  std::string text;
  if (!read_bounded(fd.get(), kUpdateFileMax, text)) {
    lmsg("Unable to read user data file %s\n", path.c_str());
    return 0;
  }
  // The file is closed before file_replace renames over it.
  fd.reset();
  // read_bounded returns more than kUpdateFileMax only when the file is larger, so such a file is
  // left untouched.
  if (text.size() > kUpdateFileMax) {
    lmsg("User_update: %s is larger than %zu bytes, left as it is", path.c_str(), kUpdateFileMax);
    return 0;
  }
  UpdateCounts c;
  const std::string out = user_update_text(text, u, c);
  // When nothing matched, the file is not rewritten and its modification time stays.
  if (c.modified == 0 && c.added == 0) return 1;
  // The temporary file sits in the same directory as user.dat and is named by process id.
  const std::string tmp = path_join(dir, strprintf("user_%d.tmp", os_pid()));
  if (!file_replace(path, tmp, out)) {
    lmsg("Unable to write user data file %s (%s)\n", path.c_str(), std::strerror(errno));
    return 0;
  }
  // Counts reach the caller only after the new file is in place.
  counts_r.modified += c.modified;
  counts_r.added += c.added;
  return 1;
}

bool user_dir_lock(const std::string& dir) {
  // With no_locks every lock counts as held and unlock does nothing.
  if (ini_true("no_locks")) return true;
  // The lock module is set up again on each call from the current ini values. Lock messages go to
  // the log, and dot-lock detail only when "dotlock" is in log.
  mylock_init(ini_true("nfs") != 0, static_cast<int>(ini_num("lock_force_wait")), lock_sink,
              ini_log_has("dotlock") ? lock_sink : nullptr);
  const int r = mylock_get(path_join(dir, "user"), "manager", 0);
  // A lock this process already holds counts as held too.
  return r == kLockGot || r == kLockAlreadyHeld;
}

void user_dir_unlock(const std::string& dir) {
  // With no_locks there is nothing to free, matching user_dir_lock.
  if (ini_true("no_locks")) return;
  (void)mylock_free(path_join(dir, "user"));
}

}  // namespace ondral

// purge.cpp - the purge of idle sessions and the automatic purge
#include "features/purge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "features/manager.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/globals.h"
#include "retrieval/pop.h"
#include "store/fld.h"

namespace ondral {
namespace {

// read_user_dat - the whole user.dat of a directory, retried while it
// cannot be opened for another reason than its absence. 1 read, -1 there
// is none, 0 failed; the reason (errno) is left for the caller's log line.
int read_user_dat(const std::string& path, std::string& text_r) {
  UniqueFd fd;
  for (int tries = 0;; ++tries) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) break;
    if (errno == ENOENT) return -1;
    if (tries + 1 >= kPurgeOpenTries) return 0;
    sleep_ms(kPurgeRetryMs);
  }
  text_r.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    text_r.append(buf, static_cast<std::size_t>(n));
    if (text_r.size() > kUpdateFileMax) {
      errno = EFBIG;
      return 0;
    }
  }
  return 1;
}

// load_pop_slots - the POP accounts of the settings text into g_ui, so the
// cached copies of every account can be told apart.
void load_pop_slots(std::string_view text) {
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    if (line.starts_with("pophost ")) (void)add_pophost(line.substr(8));
  }
}

// note_diskuse - the changed disk use at the end of user.dat. The file is
// replaced (temporary file, fsync, rename); the rest stays as it was.
void note_diskuse(const std::string& dir, std::string text, long diskuse) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += strprintf("diskuse %ld\nhas_checksum 0\n", diskuse);
  const std::string path = path_join(dir, "user.dat");
  const std::string tmp = path_join(dir, strprintf("user_%d.tmp", os_pid()));
  if (!file_replace(path, tmp, text))
    lmsg("do_purge: unable to write user data file %s (%s)", path.c_str(), std::strerror(errno));
}

// purge_forget - no user is current after the purge: nothing of the last
// user visited is written back by the request.
void purge_forget() {
  user_reset();
  fld_reset();
  ui_changed = false;
  user_set_current("");
}

}  // namespace

// purge_decide - what one user.dat says the purge should do
PurgeDecision purge_decide(std::string_view text, long t, long alive_mins, int kill_days, std::string_view trash_name) {
  PurgeDecision p;
  bool del = false, purge_it = false, logged_out = false;
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, sp);
    const std::string_view val = line.substr(sp + 1);
    const long v = atoi_prefix(val);
    if (key == "diskuse") {
      p.diskuse = v;
      p.diskuse_sum += v;
    } else if (key == "folder") {
      const std::size_t sp2 = val.find(' ');
      if (sp2 != std::string_view::npos && val.substr(sp2 + 1) == trash_name)
        p.trash = static_cast<int>(std::clamp<long>(v, -1, kMaxFolders - 1));
    } else if (key == "log_time") {
      if (kill_days > 0 && v != 0) {
        const long days = (t - v) / kDaySecs;
        if (days > kill_days) {
          del = true;
          p.days = days;
        }
      }
    } else if (key == "msgs") {
      p.msgs += v;
    } else if (key == "last_login") {
      if (v != 0) {
        p.minutes = (t - v) / 60;
        // A live session keeps everything, its account too.
        if (t - v <= alive_mins * 60) {
          p.action = PurgeAction::kAlive;
          return p;
        }
        purge_it = true;
      } else if (kill_days <= 0) {
        p.action = PurgeAction::kLoggedOut;
        return p;
      } else {
        logged_out = true;
      }
    }
  }
  if (del)
    p.action = PurgeAction::kDelete;
  else if (purge_it)
    p.action = PurgeAction::kPurge;
  else if (logged_out)
    p.action = PurgeAction::kLoggedOut;
  return p;
}

// purge_empty_trash - empty the trash of the current user for good
int purge_empty_trash(int trash) {
  const bool talk = ini_log_has("purge");
  if (!fld_readxov(trash)) return 0;
  ui_changed = true;
  if (fld_count() == 0) {
    if (talk) imsg("Trash empty");
    return 0;
  }
  int removed = 0;
  for (int i = 0; i < fld_count(); ++i) {
    const int id = fld_get_id(i);
    const std::string path = fld_item(trash, id);
    if (myremove(path) != 0) {
      lmsg("Trash: Cannot remove file %d %s\n", id, path.c_str());
    } else {
      ++removed;
      if (talk) imsg("Removed deleted item %s\n", path.c_str());
    }
    (void)fld_delrec(i);
  }
  (void)fld_write(trash);
  return removed;
}

// do_purge - purge one user
int do_purge(const UserDirEntry& entry, int kill_days, bool& removed_account_r) {
  removed_account_r = false;
  const bool talk = ini_log_has("purge");
  // The user is the one the directory's identity file names; an older
  // directory without one is known by its name.
  std::string user = dir_identity(entry.dir);
  if (user.empty()) user = entry.user;
  const std::string shown = printable(user);
  user_reset();
  fld_reset();
  ui_changed = false;
  user_set_current(user);
  if (user_dir(user) != entry.dir) {
    lmsg("do_purge: %s skipped: %s is not the directory of that name", shown.c_str(), entry.dir.c_str());
    return 0;
  }
  g_ui.xdiskuse = 0;
  if (!user_dir_lock(entry.dir)) {
    imsg("do_purge: %s user_lock failed %s", shown.c_str(), entry.dir.c_str());
    ++manager_state().busy;
    return 0;
  }
  const std::string path = path_join(entry.dir, "user.dat");
  std::string text;
  const int r = read_user_dat(path, text);
  if (r <= 0) {
    if (r < 0)
      imsg("do_purge: %s failed no user.dat %s", shown.c_str(), path.c_str());
    else
      imsg("do_purge: %s failed cannot read user data (%s) %s", shown.c_str(), path.c_str(), std::strerror(errno));
    user_dir_unlock(entry.dir);
    return 0;
  }
  const std::string& waste = wm_ini_get("waste_name");
  const long alive = ini_num("auto_logout_mins");
  const PurgeDecision p = purge_decide(text, now(), alive, kill_days, waste.empty() ? "Trash Can" : waste);
  ManagerState& ms = manager_state();
  ms.msgs_served += p.msgs;
  ms.msgs_diskuse += p.diskuse_sum;

  int removed = 0;
  switch (p.action) {
    case PurgeAction::kAlive:
      if (talk) imsg("do_purge: %s skipped %ld<=%ld mins old", shown.c_str(), p.minutes, alive);
      break;
    case PurgeAction::kLoggedOut:
      if (talk) imsg("do_purge: %s skipped as logged out", shown.c_str());
      break;
    case PurgeAction::kNothing:
      break;
    case PurgeAction::kDelete:
      if (talk) imsg("Removing account for user %s unused for %ld days", shown.c_str(), p.days);
      imsg("Emptying user directory {%s}", entry.dir.c_str());
      // Deleted while the lock is held: no request of the user starts in
      // the middle of it.
      if (user_delete(entry.dir)) {
        removed_account_r = true;
        ++ms.removed;
      }
      break;
    case PurgeAction::kPurge: {
      if (talk) imsg("do_purge: %s", shown.c_str());
      load_pop_slots(text);
      g_ui.xdiskuse = p.diskuse;
      g_ui.xwaste = p.trash;
      removed = empty_remote_newmail(true, true);
      if (talk) imsg("do_purge: %s empty remote new mail returned %d", shown.c_str(), removed);
      if (ini_true("empty_trash_on_exit") && p.trash >= 0) {
        const int t = purge_empty_trash(p.trash);
        if (talk) imsg("do_purge: %s empty trash returned %d", shown.c_str(), t);
        removed += t;
      }
      if (g_ui.xdiskuse != p.diskuse) note_diskuse(entry.dir, std::move(text), g_ui.xdiskuse);
      break;
    }
  }
  // The settings are never written back whole by a purge.
  ui_changed = false;
  user_dir_unlock(entry.dir);
  return removed;
}

// purge - purge every matching user
int purge(std::string_view wild, int kill_days, long& last_purge_r) {
  imsg("Purge users=%s...\n", printable(wild).c_str());
  int visited = 0, purged = 0, accounts = 0;
  for (const UserDirEntry& e : user_dir_list(wild)) {
    ++visited;
    bool gone = false;
    if (do_purge(e, kill_days, gone) > 0) ++purged;
    if (gone) ++accounts;
  }
  purge_forget();
  manager_info(strprintf(lang_get("I4: Purged cached messaged for %d of %d users"), purged, visited));
  if (accounts > 0) manager_info(strprintf(lang_get("Removed files for %d unused accounts"), accounts));
  last_purge_r = visited > 0 ? static_cast<long>(now()) : 0;
  return purged;
}

// auto_purge - one automatic purge among many sign-ins
void auto_purge() {
  const long mins = ini_num("purge_mins");
  if (mins <= 0) return;
  const long t = now();
  {
    // Finding it due and claiming it happen under one lock: of the
    // sign-ins that arrive together, only the first finds it due.
    ManagerLock lock;
    ManagerData d;
    if (!lock.locked() || !manager_read(d)) {
      imsg("auto_purge: manager read failed");
      return;
    }
    const long due = d.last_purge + mins * 60;
    if (t < due) {
      imsg("auto_purge: not time %ld <= %ld", t, due);
      return;
    }
    d.last_purge = t;
    if (!manager_write(d)) {
      imsg("auto_purge: manager write failed");
      return;
    }
  }
  sleep_ms(kAutoPurgeWaitMs);
  ManagerData d;
  if (!manager_read(d)) {
    imsg("auto_purge: Second manager read failed");
    return;
  }
  if (d.pid != os_pid()) {
    imsg("auto_purge: mpid!=mypid %d,%d", d.pid, os_pid());
    return;
  }
  long at = 0;
  const int n = purge("*", 0, at);
  imsg("Purge complete updated %d user accounts", n);
}

}  // namespace ondral

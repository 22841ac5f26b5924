// mylock.cpp - the per-user lock and the lock library under it
#include "accounts/mylock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"

namespace ondral {
namespace {

struct LockEntry {
  std::string base;  // as given, without "_lock"
  UniqueFd fd;       // held open (and record-locked) while in the table
  int state = -1;
};

struct LockLib {
  bool setup = false;
  LockSink always = nullptr;
  LockSink detail = nullptr;
  std::vector<LockEntry> table;
};

LockLib& lib() {
  static LockLib l;
  return l;
}

LockState& state() {
  static LockState s;
  return s;
}

// How many times one attempt re-opens when the file it locked was replaced.
constexpr int kLockReopenTries = 3;

void say(LockSink sink, const std::string& line) {
  if (sink) sink(line.c_str());
}
void say_always(const std::string& line) { say(lib().always, line); }
void say_detail(const std::string& line) { say(lib().detail, line); }

void info_sink(const char* line) { imsg("%s", line); }

LockWaitHook g_wait_hook = nullptr;

extern "C" void lock_alarm(int /*sig*/) {}

// wait_for_lock - a blocking F_SETLKW on fd that gives up after ms: a
// timer signal interrupts the wait (the handler does nothing, and the
// signal is installed without SA_RESTART for that). The holder's release
// wakes the wait at once. True when the lock was granted.
bool wait_for_lock(int fd, int ms) {
  if (g_wait_hook) return g_wait_hook(fd, ms);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  struct sigaction sa {
  }, old_sa{};
  sa.sa_handler = lock_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (::sigaction(SIGALRM, &sa, &old_sa) != 0) return false;
  sigset_t alrm, old_mask;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  (void)::sigprocmask(SIG_UNBLOCK, &alrm, &old_mask);
  bool got = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct itimerval t {
    }, old_t{};
    t.it_value.tv_sec = static_cast<time_t>(left / 1000000);
    t.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
    (void)::setitimer(ITIMER_REAL, &t, &old_t);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const int r = ::fcntl(fd, F_SETLKW, &fl);
    const int err = errno;
    struct itimerval off {};
    (void)::setitimer(ITIMER_REAL, &off, nullptr);
    if (r == 0) {
      got = true;
      break;
    }
    if (err != EINTR) break;  // EDEADLK and the like: not got
  }
  (void)::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  (void)::sigaction(SIGALRM, &old_sa, nullptr);
  return got;
}

// same_file - the descriptor still is the file the path names; size_r is
// the file's size.
bool same_file(int fd, const std::string& path, off_t& size_r) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  size_r = a.st_size;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// mylock_kill - delete the lock file, then close the descriptor
//
// The file is deleted while the record lock is still held. Deleting after
// the close would let another process lock the old file in between and
// then lose it to this delete, while a third creates a fresh one.
void mylock_kill(LockEntry& e) {
  const std::string name = mylock_lock_name(e.base);
  if (!clear_file(name))
    say_always(strprintf("LOCK: Error removing lock file %s, %s", name.c_str(), std::strerror(errno)));
  e.fd.reset();
}

}  // namespace

// ------------------------------------------------------------ lock library

// mylock_init - set up the library and its sinks
void mylock_init(bool nfs, int force_wait, LockSink always, LockSink detail) {
  LockLib& l = lib();
  l.setup = true;
  l.always = always;
  l.detail = detail;
  if (nfs)
    say_detail(force_wait ? "LOCK: Setup (NFS Server) (Forced)" : "LOCK: Setup (NFS Server)");
  else
    say_detail(force_wait ? "LOCK: Setup (STD Server) (Forced*)" : "LOCK: Setup (STD Server)");
}

std::string mylock_lock_name(std::string_view base) { return std::string(cut(base, kLockBaseMax)) + "_lock"; }

int mylock_have(std::string_view base) {
  const LockLib& l = lib();
  if (!l.setup) return 0;
  for (std::size_t i = 0; i < l.table.size(); ++i)
    if (l.table[i].base == base) return static_cast<int>(i) + 1;
  return 0;
}

int mylock_count() { return lib().setup ? static_cast<int>(lib().table.size()) : 0; }

// mylock_build - one attempt at the lock
int mylock_build(std::string_view base, std::string_view data) { return mylock_build_wait(base, data, 0); }

// mylock_build_wait - one attempt, waiting up to wait_ms for the holder
int mylock_build_wait(std::string_view base, std::string_view data, int wait_ms) {
  LockLib& l = lib();
  if (!l.setup || base.empty()) return 0;
  const std::string name = mylock_lock_name(base);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  // A waiter woken by a release often finds the file it waited on deleted
  // (the holder deletes it before letting go): it opens the new one and
  // goes on waiting while its time lasts.
  for (int round = 0; round < kLockReopenTries || (wait_ms > 0 && Clock::now() < deadline); ++round) {
    UniqueFd fd(::open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno == ENOENT ? kLockNoDir : kLockNotGot;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_SETLK, &fl) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (wait_ms <= 0 || left <= 0 || !wait_for_lock(fd.get(), static_cast<int>(left))) return kLockNotGot;
    }
    // The holder before us may have deleted the file between our open and
    // our lock; a lock on a deleted file guards nothing, so open again.
    off_t size = 0;
    if (!same_file(fd.get(), name, size)) continue;
    const std::string line = data.empty() ? strprintf("PID=%d, DATA=NULL\n", os_pid())
                                          : strprintf("PID=%d, DATA=%.*s\n", os_pid(),
                                                      static_cast<int>(cut(data, kLockDataMax).size()), data.data());
    // The content is informative only; a short write changes nothing. What
    // an earlier holder left after the line is cut off; a new, empty file
    // is never truncated: ext4 writes out a file truncated to nothing when
    // it is closed, a disk write (and a discard when it is deleted) for
    // every request.
    const ssize_t n = ::pwrite(fd.get(), line.data(), line.size(), 0);
    if (n >= 0 && size > n) (void)::ftruncate(fd.get(), n);
    l.table.push_back(LockEntry{std::string(base), std::move(fd), -1});
    say_detail(strprintf("LOCK: File locked {%s}", std::string(base).c_str()));
    return kLockGot;
  }
  return kLockNotGot;
}

// mylock_get - obtain a lock, waiting up to wait_s seconds for its holder
int mylock_get(std::string_view base, std::string_view data, int wait_s) {
  if (!lib().setup) return kLockNotGot;
  if (mylock_have(base)) return kLockAlreadyHeld;
  if (wait_s < 0) wait_s = 0;
  const std::string b(base);
  const long wait_ms = std::min<long>(static_cast<long>(wait_s) * 1000, INT_MAX);
  say_detail(strprintf("Wait up to %ld ms", wait_ms));
  const int r = mylock_build_wait(base, data, static_cast<int>(wait_ms));
  if (r == kLockGot) {
    say_detail(strprintf("LOCK: Got lock on {%s}", b.c_str()));
    return kLockGot;
  }
  if (r == kLockNoDir) {
    say_always(strprintf("LOCK: Directory does not exists. (New User?) {%s}", b.c_str()));
    return kLockNoDir;
  }
  say_detail(strprintf("LOCK: Failed in getting lock on {%s}", b.c_str()));
  return kLockNotGot;
}

void set_lock_wait_hook(LockWaitHook hook) { g_wait_hook = hook; }

// mylock_free - release one lock
int mylock_free(std::string_view base) {
  LockLib& l = lib();
  const int pos = mylock_have(base);
  if (pos == 0) {
    say_always(strprintf("LOCK: File was not locked {%s}", std::string(base).c_str()));
    return 0;
  }
  say_detail(strprintf("LOCK: Removing Lock {%s}", std::string(base).c_str()));
  mylock_kill(l.table[static_cast<std::size_t>(pos - 1)]);
  l.table.erase(l.table.begin() + (pos - 1));
  return 1;
}

// mylock_clear - release everything and forget the set-up
void mylock_clear() {
  LockLib& l = lib();
  if (!l.setup) return;
  say_detail("Clearing locking");
  for (LockEntry& e : l.table) mylock_kill(e);
  l.table.clear();
  l.setup = false;
}

// clear_file - delete a file, retrying a few times a second apart
int clear_file(const std::string& path) {
  for (int i = 0; i < kClearFileTries; ++i) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 1;
    const int err = errno;
    say_detail(strprintf("LOCK: Failed removing file {%s}", path.c_str()));
    if (i + 1 < kClearFileTries) sleep_ms(1000);
    errno = err;
  }
  return 0;
}

// ------------------------------------------------------- the user's lock

LockState& lock_state() { return state(); }

void lock_reset() {
  LockLib& l = lib();
  for (LockEntry& e : l.table) mylock_kill(e);
  l.table.clear();
  l.setup = false;
  l.always = l.detail = nullptr;
  state() = LockState{};
  user_locked = false;
}

void lock_set_try_only() { state() = LockState{false, true, false}; }

std::string user_lock_base() { return user_fname("user"); }

// user_lock - decide the request's lock mode and take the lock if needed
bool user_lock(std::string_view cmd) {
  if (ini_true("no_locks")) return true;
  LockState& s = state();
  const bool log = ini_log_has("lock");
  const std::string& user = user_current();
  const long wait = ini_num("lock_wait");
  if (log)
    imsg("user_lock: request lock for %s ro,nl,to,w=%d,%d,%d,%ld", user.c_str(), s.read_only, s.must_lock, s.try_only,
         wait);
  if (!s.try_only) {
    if (s.read_only) {
      if (log) imsg("user_lock: read_only not locking");
      return true;
    }
    if (!s.must_lock) {
      static constexpr std::string_view kLockCmds = "login,loginframe,logout";
      static constexpr std::string_view kReadOnlyCmds = "purge";
      if (ui_changed || (!cmd.empty() && kLockCmds.find(cmd) != std::string_view::npos) || nform_find("must_lock") ||
          nform_find("login") || nform_find("loginframe")) {
        s.must_lock = true;
      } else if ((!cmd.empty() && kReadOnlyCmds.find(cmd) != std::string_view::npos) || nform_find("read_only")) {
        s.read_only = true;
        if (log) imsg("user_lock: read_only not locking");
        return true;
      } else {
        s.try_only = true;
      }
    }
  } else if (s.read_only) {
    return true;
  }

  mylock_init(ini_true("nfs"), static_cast<int>(ini_num("lock_force_wait")), info_sink,
              ini_log_has("dotlock") ? info_sink : nullptr);

  if (!user.empty()) {
    const std::string udat = user_file(user);
    struct stat st {};
    if (!udat.empty() && ::stat(udat.c_str(), &st) != 0) create_dir(udat);
  }

  const std::string base = user_lock_base();
  int r;
  if (s.must_lock) {
    r = mylock_get(base, cmd, static_cast<int>(wait));
  } else {
    if (log) imsg("user_lock: Don't NEED lock but quick try");
    r = mylock_get(base, cmd, 0);
    if (r != kLockGot && r != kLockAlreadyHeld) {
      s.read_only = true;
      if (log) imsg("user_lock: Didn't get lock setting ro");
    }
  }
  user_locked = (r == kLockGot || r == kLockAlreadyHeld);
  if (user_locked) {
    const long pause = ini_num("pause");
    if (pause > 0) {
      imsg("++Pause for %ld secs", pause);
      sleep_ms(static_cast<int>(std::min<long>(pause, INT_MAX / 1000)) * 1000);
    }
  }
  if (log) imsg(user_locked ? "user_lock: Got lock for %s" : "user_lock: Didnt get lock for %s", user.c_str());
  return user_locked;
}

// user_unlock - free the user's lock at the end of the request
void user_unlock() {
  if (!user_locked) return;
  mylock_free(user_lock_base());
  if (ini_log_has("lock")) imsg("lock: freeing lock for %s", user_current().c_str());
  // No pause: a request waiting for the lock holds a blocking wait that
  // the release ends at once.
  mylock_clear();
  user_locked = false;
}

}  // namespace ondral

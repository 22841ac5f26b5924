/*
 * Tests for the lock library and the per-user lock, run against a temporary work area. The fixture
 * resets request, user-directory and lock state, parses a small ini, sends log lines to a file,
 * and swaps sleep_ms and the blocking lock wait for recorders, so no test really pauses. Holder
 * forks a child that takes a lock through the same library and keeps it until its pipe closes,
 * acting as a concurrent request. Library tests check return codes, the lock file's content and
 * mode, and sink lines; user-lock tests check the mode chosen from the command, form fields and
 * ui_changed.
 */
#include "accounts/mylock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"

namespace ondral {
namespace {

using test::TempDir;

// Each sleep_ms argument, in order; an empty list proves no pause or poll happened, while
// clear_file's failures leave {1000, 1000, 1000}.
std::vector<int> g_sleeps;
std::vector<std::string> g_always, g_detail;

// An empty list means no blocking wait was tried, as for a wait of 0 or less.
std::vector<int> g_waits;  // the waits for a held lock, in milliseconds allowed

void record_sleep(int ms) { g_sleeps.push_back(ms); }
// A wait for a held lock that ends as if its time ran out.
bool record_wait(int /*fd*/, int ms) {
  g_waits.push_back(ms);
  return false;
}
void always_sink(const char* s) { g_always.emplace_back(s); }
void detail_sink(const char* s) { g_detail.emplace_back(s); }

// Used to tell whether a lock file was deleted or left behind.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& e : v)
    if (e == s) return true;
  return false;
}

// Holder - another process that takes a lock through the same library and
// keeps it until released or killed.
class Holder {
 public:
  // up carries the child's one-byte result; the parent keeps down's write end open, and the child
  // holds the lock until a read of down returns 0 at its close. If a pipe cannot be made, pid_
  // stays -1 and got() is false.
  explicit Holder(const std::string& base) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // Null sinks: the child writes no messages.
      mylock_init(false, 0, nullptr, nullptr);
      const char ok = mylock_get(base, "holder", 0) == kLockGot ? 'y' : 'n';
      [[maybe_unused]] ssize_t w = ::write(up[1], &ok, 1);
      char c;
      // Ends at end-of-file, once the parent closes down[1] in release() or kill().
      while (::read(down[0], &c, 1) > 0) {
      }
      mylock_clear();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_fd_ = down[1];
    char c = 'n';
    // A child that exits before writing gives end-of-file, so got_ is false.
    got_ = ::read(up[0], &c, 1) == 1 && c == 'y';
    ::close(up[0]);
  }
  // The child is always released and reaped, even when a test fails midway.
  ~Holder() { release(); }
  [[nodiscard]] bool got() const { return got_; }
  // release - the holder frees the lock the ordinary way and ends
  void release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    reap();
  }
  // kill - the holder dies without releasing anything
  void kill() {
    // SIGKILL skips mylock_clear: the lock file stays on disk, but the kernel drops the record
    // lock with the process.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
  }

 private:
  void reap() {
    // Blocks until the child has ended, so after release() its mylock_clear has already deleted
    // the lock file.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool got_ = false;
};

class LockTest : public ::testing::Test {
 protected:
  // Resets come before ini_parse so that no state from an earlier test remains; dodebug and
  // log_file make imsg lines land in test.log for log().
  void SetUp() override {
    request_reset_all();
    userdir_reset();
    lock_reset();
    user_reset();
    std::string vhost;
    ini_parse("workarea " + dir_.path() + "\nhash_method 2\n", vhost);
    ini_apply_defaults();
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_state().log_file = dir_.file("test.log");
    g_sleeps.clear();
    g_waits.clear();
    g_always.clear();
    g_detail.clear();
    set_sleep_hook(record_sleep);
    // Every test uses the recording wait unless it restores the real one itself.
    set_lock_wait_hook(record_wait);
    base_ = dir_.file("user");
  }
  void TearDown() override {
    // Releases whatever a failing test left held before the real hooks come back.
    lock_reset();
    set_sleep_hook(nullptr);
    set_lock_wait_hook(nullptr);
    request_reset_all();
    userdir_reset();
  }
  // Both sinks are captured, so tests can assert on the always and detail lines separately.
  void init() { mylock_init(false, 0, always_sink, detail_sink); }
  [[nodiscard]] std::string log() const { return test::read_file(dir_.file("test.log")); }

  TempDir dir_;
  std::string base_;
};

// ------------------------------------------------------------ lock library

TEST_F(LockTest, SetupLineNamesServerKind) {
  struct Case {
    bool nfs;
    int force;
    const char* line;
  } cases[] = {
      {false, 0, "LOCK: Setup (STD Server)"},
      {false, 3, "LOCK: Setup (STD Server) (Forced*)"},
      {true, 0, "LOCK: Setup (NFS Server)"},
      {true, 1, "LOCK: Setup (NFS Server) (Forced)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    g_detail.clear();
    mylock_init(c.nfs, c.force, always_sink, detail_sink);
    ASSERT_EQ(g_detail.size(), 1u);
    EXPECT_EQ(g_detail[0], c.line);
  }
}

// Without mylock_init the setup flag is false: every call returns 0 and no file is created.
TEST_F(LockTest, NothingWorksBeforeSetup) {
  EXPECT_EQ(mylock_get(base_, "x", 0), kLockNotGot);
  EXPECT_EQ(mylock_build(base_, "x"), kLockNotGot);
  EXPECT_EQ(mylock_have(base_), 0);
  EXPECT_FALSE(exists(base_ + "_lock"));
}

// wait_s 5 becomes 5000 ms; the 0600 mode comes from the open call; the lock is free, so F_SETLK
// succeeds at once and nothing sleeps.
TEST_F(LockTest, GetWritesPidLineAndIsPrivate) {
  init();
  ASSERT_EQ(mylock_get(base_, "list", 5), kLockGot);
  const std::string name = base_ + "_lock";
  EXPECT_EQ(test::read_file(name), "PID=" + std::to_string(os_pid()) + ", DATA=list\n");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(mylock_have(base_), 1);
  EXPECT_TRUE(contains(g_detail, "Wait up to 5000 ms"));
  EXPECT_TRUE(contains(g_detail, "LOCK: File locked {" + base_ + "}"));
  EXPECT_TRUE(contains(g_detail, "LOCK: Got lock on {" + base_ + "}"));
  EXPECT_TRUE(g_sleeps.empty());
}

// Data is cut to kLockDataMax (200) bytes; an empty command writes DATA=NULL.
TEST_F(LockTest, DataTextForms) {
  struct Case {
    const char* name;
    std::string data, want;
  } cases[] = {
      {"no command", "", "DATA=NULL"},
      {"cut at 200", std::string(300, 'c'), "DATA=" + std::string(200, 'c')},
      {"exactly 200", std::string(200, 'd'), "DATA=" + std::string(200, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up again each round, because mylock_clear at the end of the loop leaves the library
    // unset.
    init();
    ASSERT_EQ(mylock_get(base_, c.data, 0), kLockGot);
    EXPECT_EQ(test::read_file(base_ + "_lock"), "PID=" + std::to_string(os_pid()) + ", " + c.want + "\n");
    mylock_clear();
  }
}

// mylock_have finds base before any attempt, so 3 is returned with no log line and the file still
// says DATA=a.
TEST_F(LockTest, SecondRequestInProcessIsAlreadyHeld) {
  init();
  ASSERT_EQ(mylock_get(base_, "a", 0), kLockGot);
  g_detail.clear();
  EXPECT_EQ(mylock_get(base_, "b", 5), kLockAlreadyHeld);
  EXPECT_TRUE(g_detail.empty());  // no second attempt at all
  EXPECT_EQ(mylock_count(), 1);
  EXPECT_EQ(test::read_file(base_ + "_lock"), "PID=" + std::to_string(os_pid()) + ", DATA=a\n");
}

// 600 bytes are cut to 502, giving a 507-byte name with "_lock".
TEST_F(LockTest, LockNameIsCutAt502) {
  const std::string longbase(600, 'b');
  EXPECT_EQ(mylock_lock_name(longbase), std::string(502, 'b') + "_lock");
  EXPECT_EQ(mylock_lock_name("/x/user"), "/x/user_lock");
}

// open with O_CREAT fails with ENOENT when the directory is missing, which maps to -1 and the
// always-sink line.
TEST_F(LockTest, MissingDirectory) {
  init();
  const std::string b = dir_.file("nodir/user");
  EXPECT_EQ(mylock_get(b, "x", 5), kLockNoDir);
  EXPECT_EQ(g_always, std::vector<std::string>{"LOCK: Directory does not exists. (New User?) {" + b + "}"});
  EXPECT_TRUE(g_sleeps.empty());
}

// Waits of 0 and -3 become 0 ms, so a failed F_SETLK ends the attempt with no wait; 1 and 5 give
// one recorded wait of at most 1000 and 5000 ms.
TEST_F(LockTest, BusyLockWaitsOnceThenGivesUp) {
  Holder h(base_);
  ASSERT_TRUE(h.got());
  struct Case {
    int wait;
    std::size_t waits;
  } cases[] = {{0, 0}, {1, 1}, {5, 1}, {-3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    init();
    g_sleeps.clear();
    g_waits.clear();
    g_detail.clear();
    EXPECT_EQ(mylock_get(base_, "me", c.wait), kLockNotGot);
    // One blocking wait for the time allowed; no polling.
    ASSERT_EQ(g_waits.size(), c.waits);
    for (int ms : g_waits) {
      EXPECT_GT(ms, 0);
      EXPECT_LE(ms, c.wait * 1000);
    }
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_TRUE(contains(g_detail, "LOCK: Failed in getting lock on {" + base_ + "}"));
    EXPECT_EQ(mylock_have(base_), 0);
  }
  // The holder's line is untouched by the failed attempts.
  EXPECT_NE(test::read_file(base_ + "_lock").find("DATA=holder"), std::string::npos);
}

// A request waiting for the lock takes it when the holder releases it:
// it blocks (no polling: no pause is taken), is still waiting while the
// holder holds it, and gets it after the release, well within its time.
TEST_F(LockTest, WaiterTakesTheLockWhenTheHolderReleasesIt) {
  // The real wait is used: a SIGALRM timer bounds the blocking F_SETLKW at 60 s.
  set_lock_wait_hook(nullptr);
  // The waiter is started first, so that it holds no end of the holder's
  // pipes; it tries only when told.
  int go[2], up[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(up), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    ::close(up[0]);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    // Cleared in the child so that only the waiter's own pauses are counted.
    g_sleeps.clear();
    mylock_init(false, 0, nullptr, nullptr);
    const int r = mylock_get(base_, "waiter", 60);
    // The second byte is the pause count capped at 9 to fit one digit; '0' means the wait never
    // went through sleep_ms.
    const char out[2] = {r == kLockGot ? 'y' : 'n', static_cast<char>('0' + std::min<std::size_t>(g_sleeps.size(), 9))};
    [[maybe_unused]] ssize_t w = ::write(up[1], out, 2);
    mylock_clear();
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(up[1]);
  {
    Holder h(base_);
    ASSERT_TRUE(h.got());
    const char c = 'g';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    // While the holder holds the lock the waiter has nothing to say.
    ASSERT_EQ(::fcntl(up[0], F_SETFL, O_NONBLOCK), 0);
    char early[2];
    EXPECT_EQ(::read(up[0], early, 2), -1);
    ASSERT_EQ(::fcntl(up[0], F_SETFL, 0), 0);
    // The holder deletes the file before closing it; the waiter wakes, finds the path names a new
    // file, and reopens and locks that one within its time.
    h.release();
  }
  char got[2] = {};
  // Blocks until the waiter reports.
  ASSERT_EQ(::read(up[0], got, 2), 2);
  ::close(up[0]);
  ::close(go[1]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got[0], 'y');
  EXPECT_EQ(got[1], '0');  // no pause, no poll
}

// The killed holder left its file but no record lock, so the first F_SETLK succeeds.
TEST_F(LockTest, LockOfDeadProcessIsTakenAtFirstAttempt) {
  Holder h(base_);
  ASSERT_TRUE(h.got());
  h.kill();
  ASSERT_TRUE(exists(base_ + "_lock"));  // left behind
  init();
  EXPECT_EQ(mylock_get(base_, "next", 5), kLockGot);
  EXPECT_TRUE(g_sleeps.empty());
}

// A file left behind is taken over, and its longer line leaves nothing
// after the new one.
TEST_F(LockTest, StaleFileFromElsewhereBlocksNobody) {
  // The old line is longer than the new one, so the ftruncate after pwrite cuts off the rest.
  test::write_file(base_ + "_lock", "PID=1, DATA=an ancient request of a long gone process\n");
  init();
  EXPECT_EQ(mylock_get(base_, "x", 0), kLockGot);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(test::read_file(base_ + "_lock"), "PID=" + std::to_string(os_pid()) + ", DATA=x\n");
}

TEST_F(LockTest, ReleasedLockCanBeTakenByOthers) {
  Holder h(base_);
  ASSERT_TRUE(h.got());
  h.release();
  EXPECT_FALSE(exists(base_ + "_lock"));
  init();
  EXPECT_EQ(mylock_get(base_, "x", 0), kLockGot);
}

// Freeing position 1 erases the entry, so b2 moves from 2 to 1; the second free finds nothing and
// writes to the always sink.
TEST_F(LockTest, FreeAndClear) {
  init();
  const std::string b2 = dir_.file("other");
  ASSERT_EQ(mylock_get(base_, "x", 0), kLockGot);
  ASSERT_EQ(mylock_get(b2, "y", 0), kLockGot);
  EXPECT_EQ(mylock_have(b2), 2);
  EXPECT_EQ(mylock_free(base_), 1);
  EXPECT_TRUE(contains(g_detail, "LOCK: Removing Lock {" + base_ + "}"));
  EXPECT_FALSE(exists(base_ + "_lock"));
  EXPECT_EQ(mylock_have(b2), 1);  // the gap is closed
  EXPECT_EQ(mylock_free(base_), 0);
  EXPECT_EQ(g_always, std::vector<std::string>{"LOCK: File was not locked {" + base_ + "}"});
  mylock_clear();
  EXPECT_TRUE(contains(g_detail, "Clearing locking"));
  EXPECT_FALSE(exists(b2 + "_lock"));
  EXPECT_EQ(mylock_count(), 0);
  EXPECT_EQ(mylock_get(base_, "x", 0), kLockNotGot);  // no longer set up
}

// A missing file counts as deleted without a pause. An unlink under a regular file fails with an
// error other than ENOENT, so all four tries fail, with a one-second pause between tries.
TEST_F(LockTest, ClearFileRetriesThenGivesUp) {
  init();
  EXPECT_EQ(clear_file(dir_.file("never-there")), 1);
  EXPECT_TRUE(g_sleeps.empty());
  test::write_file(dir_.file("plain"), "x");
  const std::string impossible = dir_.file("plain/child");  // parent is a file
  EXPECT_EQ(clear_file(impossible), 0);
  EXPECT_EQ(g_sleeps, (std::vector<int>{1000, 1000, 1000}));
  int failures = 0;
  for (const std::string& d : g_detail) failures += d == "LOCK: Failed removing file {" + impossible + "}";
  EXPECT_EQ(failures, kClearFileTries);
}

// ------------------------------------------------------- the user's lock

class UserLockTest : public LockTest {
 protected:
  // user_lock_base derives from the current user, so the user is set first.
  void SetUp() override {
    LockTest::SetUp();
    user_set_current("fred@pop.example.com");
    ubase_ = user_lock_base();
  }
  std::string ubase_;
};

// Commands are matched by substring against "login,loginframe,logout", so "log" also locks; an
// empty command skips that test. Try-only gets the free lock, so held is true.
TEST_F(UserLockTest, ModeDecision) {
  struct Case {
    const char* name;
    const char* cmd;
    const char* field;  // a form field present, or null
    bool changed;
    bool must, tryo, ro;  // the mode decided
    bool held;
  } cases[] = {
      {"login locks", "login", nullptr, false, true, false, false, true},
      {"logout locks", "logout", nullptr, false, true, false, false, true},
      {"loginframe locks", "loginframe", nullptr, false, true, false, false, true},
      {"a part of the login words locks", "log", nullptr, false, true, false, false, true},
      {"field must_lock", "list", "must_lock", false, true, false, false, true},
      {"field login", "list", "login", false, true, false, false, true},
      {"field loginframe", "", "loginframe", false, true, false, false, true},
      {"unsaved changes", "list", nullptr, true, true, false, false, true},
      {"purge is read-only", "purge", nullptr, false, false, false, true, false},
      {"field read_only", "list", "read_only", false, false, false, true, false},
      {"ordinary command tries", "list", nullptr, false, false, true, false, true},
      {"no command tries", "", nullptr, false, false, true, false, true},
      {"changes beat read_only", "list", "read_only", true, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is decided once per request, so each case starts from a reset state.
    lock_reset();
    form_reset();
    if (c.field) form_put(c.field, "1");
    ui_changed = c.changed;
    const bool ok = user_lock(c.cmd);
    EXPECT_TRUE(ok);
    EXPECT_EQ(lock_state().must_lock, c.must);
    EXPECT_EQ(lock_state().try_only, c.tryo);
    EXPECT_EQ(lock_state().read_only, c.ro);
    EXPECT_EQ(user_locked, c.held);
    EXPECT_EQ(exists(ubase_ + "_lock"), c.held);
  }
  ui_changed = false;
}

// no_locks returns before mylock_init and before the user directory would be created.
TEST_F(UserLockTest, NoLocksCreatesNothing) {
  ini_set("no_locks", "true");
  ui_changed = true;
  EXPECT_TRUE(user_lock("login"));
  EXPECT_FALSE(user_locked);
  EXPECT_FALSE(lock_state().must_lock);
  EXPECT_FALSE(exists(ubase_ + "_lock"));
  EXPECT_FALSE(exists(user_dir(user_current())));
  ui_changed = false;
}

// user_lock creates the missing user directory before the lock is taken, so the open does not
// return kLockNoDir; the test expects mode 0700.
TEST_F(UserLockTest, FirstRequestOfNewUserMakesDirectoryAndLock) {
  ASSERT_FALSE(exists(user_dir(user_current())));
  EXPECT_TRUE(user_lock("login"));
  EXPECT_TRUE(exists(user_dir(user_current())));
  EXPECT_TRUE(exists(ubase_ + "_lock"));
  struct stat st {};
  ASSERT_EQ(::stat(user_dir(user_current()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserLockTest, BusyUser) {
  // Creates the user directory, so later attempts fail as busy rather than as a missing directory.
  ASSERT_TRUE(user_lock("login"));  // make the directory
  user_unlock();
  Holder h(ubase_);
  ASSERT_TRUE(h.got());
  struct Case {
    const char* name;
    const char* cmd;
    const char* wait;
    bool ro;
    int waited_ms;  // the one blocking wait allowed (0: none)
  } cases[] = {
      {"try-only falls back to read-only after one attempt", "list", "5", true, 0},
      {"must-lock waits lock_wait seconds", "login", "5", false, 5000},
      {"must-lock with lock_wait 0", "login", "0", false, 0},
      {"must-lock with lock_wait 2", "logout", "2", false, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lock_reset();
    ini_set("lock_wait", c.wait);
    g_sleeps.clear();
    g_waits.clear();
    EXPECT_FALSE(user_lock(c.cmd));
    EXPECT_FALSE(user_locked);
    EXPECT_EQ(lock_state().read_only, c.ro);
    EXPECT_TRUE(g_sleeps.empty());
    ASSERT_EQ(g_waits.size(), c.waited_ms > 0 ? 1U : 0U);
    if (c.waited_ms > 0) {
      EXPECT_GT(g_waits[0], 0);
      EXPECT_LE(g_waits[0], c.waited_ms);
    }
  }
  // Once read-only, later calls in the request return at once.
  lock_reset();
  ASSERT_FALSE(user_lock("list"));
  g_sleeps.clear();
  EXPECT_TRUE(user_lock("list"));
  EXPECT_TRUE(g_sleeps.empty());
}

// pause 2 sleeps 2000 ms once the lock is held; the expected log line shows lock_wait 5 after ini
// defaults.
TEST_F(UserLockTest, PauseAfterTheLockAndLogLines) {
  ini_set("pause", "2");
  ini_set("log", "lock");
  ASSERT_TRUE(user_lock("login"));
  EXPECT_EQ(g_sleeps, std::vector<int>{2000});
  const std::string l = log();
  EXPECT_NE(l.find("user_lock: request lock for fred@pop.example.com ro,nl,to,w=0,0,0,5"), std::string::npos);
  EXPECT_NE(l.find("++Pause for 2 secs"), std::string::npos);
  EXPECT_NE(l.find("user_lock: Got lock for fred@pop.example.com"), std::string::npos);
  // A second call finds the lock held.
  EXPECT_TRUE(user_lock("login"));
  g_sleeps.clear();
  user_unlock();
  EXPECT_TRUE(g_sleeps.empty());  // no pause after the release
  EXPECT_FALSE(user_locked);
  EXPECT_FALSE(exists(ubase_ + "_lock"));
  EXPECT_NE(log().find("lock: freeing lock for fred@pop.example.com"), std::string::npos);
}

// dotlock routes the library's detail lines through info_sink into the log.
TEST_F(UserLockTest, DotlockSendsLibraryDetailsToTheLog) {
  ini_set("log", "dotlock");
  ASSERT_TRUE(user_lock("list"));
  EXPECT_NE(log().find("LOCK: Setup (STD Server)"), std::string::npos);
  EXPECT_NE(log().find("LOCK: Got lock on {" + ubase_ + "}"), std::string::npos);
}

// user_locked is false, so user_unlock returns before freeing or logging anything.
TEST_F(UserLockTest, UnlockWithoutLockDoesNothing) {
  user_unlock();
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_FALSE(user_locked);
}

}  // namespace
}  // namespace ondral

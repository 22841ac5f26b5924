// purge_test.cpp - what a user's settings tell the purge, and one user's
// purge over a store on disk: the cached copies of mail still on the
// server and the trash go, local mail stays, the settings still load
#include "features/purge.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <string>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "features/manager.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

// A fixed clock for the purge_decide cases: every time below is a number of seconds before it, so
// the results never depend on when the test runs.
constexpr long kT = 1700000000;

// For example, at("msgs", 3) gives "msgs 3" and a line feed, the form purge_decide reads.
std::string at(const char* key, long v) { return std::string(key) + " " + std::to_string(v) + "\n"; }

TEST(PurgeDecide, ReadsTheSettingsInFileOrder) {
  struct Case {
    const char* name;
    std::string text;
    int kill_days;
    PurgeAction action;
    long diskuse, msgs;
    int trash;
  };
  // Each case is judged with alive_mins 60. For example, last_login kT - 600 is 10 minutes old, so
  // kAlive, and the reading stops there, which is why diskuse and msgs stay 0.
  const Case cases[] = {
      {"signed in 10 minutes ago: alive, nothing after it is read", at("last_login", kT - 600) + "diskuse 5\nmsgs 2\n",
       0, PurgeAction::kAlive, 0, 0, -1},
      {"exactly auto_logout_mins ago is still alive", at("last_login", kT - 3600), 0, PurgeAction::kAlive, 0, 0, -1},
      {"timed out: purged",
       "folder 0 New Mail\nfolder 1 Trash Can\n" + at("last_login", kT - 7200) + at("log_time", kT - 7000) +
           "diskuse 100\nmsgs 3\n",
       0, PurgeAction::kPurge, 100, 3, 1},
      {"signed out: skipped", "last_login 0\ndiskuse 9\n", 0, PurgeAction::kLoggedOut, 0, 0, -1},
      {"signed out, unused 31 days, 30 allowed: deleted", "last_login 0\n" + at("log_time", kT - 31 * kDaySecs), 30,
       PurgeAction::kDelete, 0, 0, -1},
      {"signed out, unused 29 days, 30 allowed: skipped", "last_login 0\n" + at("log_time", kT - 29 * kDaySecs), 30,
       PurgeAction::kLoggedOut, 0, 0, -1},
      {"signed out, unused 31 days, no deletion asked", "last_login 0\n" + at("log_time", kT - 31 * kDaySecs), 0,
       PurgeAction::kLoggedOut, 0, 0, -1},
      {"timed out and unused 31 days: deleted",
       at("last_login", kT - 40 * kDaySecs) + at("log_time", kT - 31 * kDaySecs), 30, PurgeAction::kDelete, 0, 0, -1},
      {"a live session keeps an old account", at("log_time", kT - 90 * kDaySecs) + at("last_login", kT - 60), 30,
       PurgeAction::kAlive, 0, 0, -1},
      {"no sign-in time at all", "diskuse 3\nmsgs 1\n", 0, PurgeAction::kNothing, 3, 1, -1},
      {"damaged lines are no values", "folder\nfolder x\nlast_login\ndiskuse x\n" + at("last_login", kT - 7200), 0,
       PurgeAction::kPurge, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only kill_days changes from case to case; the trash name matches the "folder 1 Trash Can"
    // line of the purged case.
    const PurgeDecision p = purge_decide(c.text, kT, 60, c.kill_days, "Trash Can");
    // The enum is compared as int so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(p.action), static_cast<int>(c.action));
    EXPECT_EQ(p.diskuse, c.diskuse);
    EXPECT_EQ(p.msgs, c.msgs);
    EXPECT_EQ(p.trash, c.trash);
  }
  // The trash number comes from the number on the folder line, not from the line's place in the
  // file.
  EXPECT_EQ(purge_decide("folder 4 Bin\n", kT, 60, 0, "Bin").trash, 4);
  // 7260 seconds is 121 whole minutes before kT.
  EXPECT_EQ(purge_decide(at("last_login", kT - 7260), kT, 60, 0, "").minutes, 121);
}

// A user with cached mail: one message still on the server, one kept only
// here, and one in the trash.
class PurgeUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sleeps that the purge asks for return at once, so its retries cost no time.
    set_sleep_hook([](int) {});
    // empty_trash_on_exit makes the purge empty the trash, and "log purge" writes the per-user
    // lines that the skip cases search for in test.log.
    test::start_request(dir_, "workarea " + dir_.file("work") +
                                  "\nhash_method 2\nempty_trash_on_exit true\nlog purge\npop_delete_default false\n");
    user_set_current(kUser);
    g_ui.nxfld = 2;
    g_ui.xfld_name[0] = "New Mail";
    g_ui.xfld_name[1] = "Trash Can";
    g_ui.pop[0].xpop_name = "pop.example.org";
    g_ui.pop[0].xpop_user = "fred";
    g_ui.pop[0].xpop_del = 0;
    // Remote "1" marks the copy the server still holds; "0" marks mail kept only here, which a
    // purge must not touch.
    remote_ = add(0, "on the server", "1");
    local_ = add(0, "kept here", "0");
    trashed_ = add(1, "thrown away", "0");
  }
  void TearDown() override { set_sleep_hook(nullptr); }

  // add - a record and its message file in a folder
  int add(int folder, const std::string& subject, const std::string& remote) {
    // The index is reset before each read so the record goes into the folder asked for.
    fld_reset();
    EXPECT_EQ(fld_readxov(folder), 1);
    MessageRecord rec{};
    rec[kFSubject] = subject;
    rec[kFMsgId] = "<" + subject + "@example.org>";
    rec[kFRemote] = remote;
    rec[kFPophost] = "pop.example.org";
    rec[kFPopuser] = "fred";
    rec[kFFlags] = "read,";
    const int id = fld_addxov(rec);
    EXPECT_GT(id, 0);
    const std::string body = "Subject: " + subject + "\r\n\r\n" + std::string(1000, 'x') + "\r\n";
    test::write_file(fld_item(folder, id), body);
    // Each body adds to the disk use, so save() records a total that the purge must lower.
    g_ui.xdiskuse += static_cast<long>(body.size());
    return id;
  }

  // save - user.dat as the program writes it, signed in `ago` seconds ago
  void save(long ago) {
    // A negative ago stands for a signed-out user: last_login 0.
    g_ui.xlast_login = ago < 0 ? 0 : now() - ago;
    // The total at save time is kept so a later reload can show that it dropped.
    diskuse_ = g_ui.xdiskuse;
    const std::string text = user_format();
    const std::string path = user_file(kUser);
    create_dir(path);
    test::write_file(path, text);
  }

  int purge_now(int kill_days, bool& gone) { return do_purge(UserDirEntry{user_dir(kUser), kUser}, kill_days, gone); }

  static constexpr const char* kUser = "fred@pop.example.org";
  test::TempDir dir_;
  int remote_ = 0, local_ = 0, trashed_ = 0;
  long diskuse_ = 0;
};

TEST_F(PurgeUser, DropsServerCopiesAndTheTrashOfATimedOutSession) {
  save(2 * 3600);
  bool gone = true;
  // Two files go, the server copy and the trashed message; the local message stays.
  EXPECT_EQ(purge_now(0, gone), 2);
  EXPECT_FALSE(gone);
  EXPECT_TRUE(test::read_file(fld_item(0, remote_)).empty());
  EXPECT_FALSE(test::read_file(fld_item(0, local_)).empty());
  EXPECT_TRUE(test::read_file(fld_item(1, trashed_)).empty());
  // The record of the server copy waits for the next check to fetch it.
  fld_reset();
  ASSERT_EQ(fld_readxov(0), 1);
  const int i = fld_findid(remote_);
  ASSERT_GE(i, 0);
  EXPECT_TRUE(flag_has(fld_getrec(i)->at(kFFlags), "new,"));
  fld_reset();
  ASSERT_EQ(fld_readxov(1), 1);
  EXPECT_EQ(fld_count(), 0);
  // The lower disk use is added to user.dat, which still loads.
  const std::string text = test::read_file(user_file(kUser));
  // The purge appends the new disk use with "has_checksum 0" rather than rewriting user.dat.
  EXPECT_NE(text.find("has_checksum 0\n"), std::string::npos);
  EXPECT_EQ(ui_changed, false);
  // A fresh request without the purge settings loads the user as a sign-in would, proving the
  // appended file is still valid.
  test::start_request(dir_, "workarea " + dir_.file("work") + "\nhash_method 2\n");
  user_set_current(kUser);
  ASSERT_EQ(user_getinfo(false, false), 1);
  // Lower because two bodies are gone, yet above 0 for the local message.
  EXPECT_LT(g_ui.xdiskuse, diskuse_);
  EXPECT_GT(g_ui.xdiskuse, 0);
  EXPECT_EQ(g_ui.pop[0].xpop_user, "fred");
  user_unlock();
}

TEST_F(PurgeUser, LeavesLiveBusyAndSignedOutUsersAlone) {
  struct Case {
    const char* name;
    long ago;  // -1: signed out
    bool busy;
    const char* log;
  };
  // The live case is 60 seconds old, which the log reports as 1 minute.
  const Case cases[] = {
      {"live", 60, false, "skipped 1<=60 mins old"},
      {"signed out", -1, false, "skipped as logged out"},
      {"busy", 2 * 3600, true, "user_lock failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.ago);
    // Kept to show that a skipped user's user.dat is left byte for byte unchanged.
    const std::string before = test::read_file(user_file(kUser));
    int fd = -1;
    if (c.busy) {
      // Another process's request holds the lock.
      fd = ::open((user_dir(kUser) + "/user_lock").c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      // The child takes the write lock, then waits until it is killed.
      const pid_t child = ::fork();
      if (child == 0) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        (void)::fcntl(fd, F_SETLK, &fl);
        ::pause();
        ::_exit(0);
      }
      // The child holds it once it answers a probe from here.
      for (int i = 0; i < 200; ++i) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        // F_GETLK reports another process's lock, so the loop stops once the child holds it, after
        // at most 200 tries 10 ms apart.
        if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) break;
        ::usleep(10000);
      }
      bool gone = false;
      // The lock is tried only once, so the purge gives up at once and removes nothing.
      EXPECT_EQ(purge_now(0, gone), 0);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(fd);
    } else {
      bool gone = false;
      EXPECT_EQ(purge_now(0, gone), 0);
    }
    EXPECT_FALSE(test::read_file(fld_item(0, remote_)).empty());
    EXPECT_EQ(test::read_file(user_file(kUser)), before);
    EXPECT_NE(test::read_file(dir_.file("test.log")).find(c.log), std::string::npos);
  }
}

TEST_F(PurgeUser, DeletesAnAccountUnusedLongerThanAllowed) {
  // A signed-out user, so only account deletion can apply.
  g_ui.xlast_login = 0;
  save(-1);
  // The save time is what counts: move it 31 days back.
  std::string text = test::read_file(user_file(kUser));
  // "\nlog_time " is 10 bytes long, so the value starts at p + 10.
  const std::size_t p = text.find("\nlog_time ");
  ASSERT_NE(p, std::string::npos);
  // The value runs from there to the next line feed.
  text.replace(p + 10, text.find('\n', p + 1) - p - 10, std::to_string(now() - 31 * kDaySecs));
  test::write_file(user_file(kUser), text);
  bool gone = false;
  // A deleted account reports 0 messages removed, and gone becomes true.
  EXPECT_EQ(purge_now(30, gone), 0);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(test::read_file(user_file(kUser)).size() > 0);
  EXPECT_NE(test::read_file(dir_.file("test.log")).find("unused for 31 days"), std::string::npos);
}

}  // namespace
}  // namespace ondral

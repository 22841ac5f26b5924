// purge.h - ending forgotten sessions: the purge and the automatic purge
//
// A user who closes the browser without signing out leaves a session that
// times out, and with it copies of new mail in the cache that the POP
// server still holds. The purge visits user directories and, for each
// user whose last sign-in is older than auto_logout_mins, drops those
// cached copies (keep_index: their records wait with "new," for the next
// check), empties the trash when empty_trash_on_exit is on, and with a
// number of days given deletes accounts unused for longer than that.
//
//   purge("*", 0);           // every user, no account deleted
//   purge("b*", 30);         // users "b...", deleting those unused > 30 days
//
// A user is skipped when a request holds the user's lock (the lock is
// tried once), when the session is still alive (signed in at most
// auto_logout_mins minutes ago), or when the user signed out (then only
// the account deletion applies). user.dat is never rewritten by a purge,
// except that a changed disk use is added at its end ("diskuse N",
// "has_checksum 0"), through a temporary file renamed over it.
//
// The automatic purge (auto_purge) runs after a sign-in has been answered,
// at most every purge_mins minutes. Of many sign-ins that find it due at
// the same moment exactly one purges: the one that, under manager.dat's
// lock, finds it due and writes the purge time and its process id; it
// then waits kAutoPurgeWaitMs and purges only if manager.dat still names
// it (a manager action in between takes over).
//
// State:    the counters of ManagerState (manager.h); the current user,
//           g_ui and the folder index are reset for each user visited.
// Reads:    ini purge_mins, auto_logout_mins, empty_trash_on_exit,
//           waste_name, keep_index, pop_delete_default, log ("purge"
//           turns on the per-user log lines); each user's user.dat and
//           folders.
// Limits:   kUpdateFileMax bytes of a user.dat (manager.h); kPurgeOpenTries
//           reads of a user.dat that fails to open, kPurgeRetryMs apart.
// Failures: per-user failures are logged and the purge goes on with the
//           next user; nothing is reported on a page.
#pragma once

#include <string>
#include <string_view>

#include "accounts/userdir.h"

namespace ondral {

inline constexpr int kPurgeOpenTries = 5;
inline constexpr int kPurgeRetryMs = 100;
inline constexpr int kAutoPurgeWaitMs = 5000;
inline constexpr long kDaySecs = 24L * 3600;

// What the settings of one user say the purge should do.
enum class PurgeAction {
  kNothing,    // no sign-in time in the file
  kAlive,      // signed in at most auto_logout_mins minutes ago: skip
  kLoggedOut,  // signed out: skip
  kPurge,      // the session timed out: drop the cached copies
  kDelete,     // unused for more than the days given: delete the account
};

struct PurgeDecision {
  PurgeAction action = PurgeAction::kNothing;
  long diskuse = 0;      // the last "diskuse" read
  long diskuse_sum = 0;  // all "diskuse" values read (for the counters)
  long msgs = 0;         // all "msgs" values read
  int trash = -1;        // folder number of the trash, -1 when not found
  long minutes = 0;      // minutes since the last sign-in (kAlive, kPurge)
  long days = 0;         // whole days since the last save (kDelete)
};

// purge_decide - reads the lines of a user.dat in file order, as the purge
// does (pure): "diskuse" and "msgs" are summed; a "folder" named
// trash_name gives the trash; "log_time" older than kill_days whole days
// (kill_days > 0) marks the account for deletion; "last_login" not 0 and
// at most alive_mins minutes before t stops the reading (kAlive), older
// marks the purge, 0 stops the reading (kLoggedOut) unless kill_days > 0.
// Deletion wins over purging.
[[nodiscard]] PurgeDecision purge_decide(std::string_view text, long t, long alive_mins, int kill_days,
                                         std::string_view trash_name);

// purge - purges every user directory whose name matches wild (a
// directory-name wildcard, manager_wild); kill_days > 0 also deletes
// accounts unused for longer. Logs "Purge users=%s...", adds "I4: Purged
// cached messaged for %d of %d users" (and "Removed files for %d unused
// accounts") to the information lines; when any user was visited the
// purge time is now (returned through last_purge_r, 0 otherwise). The
// number of users that had something removed.
int purge(std::string_view wild, int kill_days, long& last_purge_r);

// do_purge - purges the user of one directory. The messages removed (0
// also for a user who was skipped); removed_account_r tells whether the
// account was deleted.
int do_purge(const UserDirEntry& entry, int kill_days, bool& removed_account_r);

// purge_empty_trash - empties the current user's trash folder for good, as
// a purge does (the two information lines only with log "purge"). The
// message files removed. Unlike the user's own "empty the trash", it works
// from the few settings a purge reads, not a whole signed-in user.
int purge_empty_trash(int trash);

// auto_purge - the automatic purge after a sign-in: nothing when
// purge_mins is 0 or the last purge is more recent; otherwise the election
// above, then purge("*", 0) and "Purge complete updated %d user accounts".
void auto_purge();

}  // namespace ondral

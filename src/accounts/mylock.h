// mylock.h - the per-user lock and the lock library under it
//
// Requests of one user run in separate processes at the same time; the
// user's lock keeps them from overwriting each other's settings and
// folders. The lock is the file user_lock in the user directory, held with
// an exclusive, non-blocking fcntl record lock on a descriptor this process
// keeps open. A request that finds it held waits for it in a blocking
// lock call (F_SETLKW) that a timer ends after the wait allowed: it gets
// the lock the moment the holder releases it, without polling. The system ends the hold when the process ends, whatever
// the cause, so a crashed request never leaves the user locked and a leftover file blocks nobody.
//
// Each request decides once (at its first user_lock) how it locks:
//
//   must lock   it changes user data: wait up to `lock_wait` seconds
//   try only    it may do without: one attempt, else continue read-only
//   read-only   no lock; user_write refuses to write user.dat, the message
//               list does not fetch new mail
//
// The lock library keeps a table of held locks (base path, descriptor,
// state). A base path is a path without the "_lock" ending: the lock file
// is "%.*s_lock" with at most kLockBaseMax bytes of it. While held, the
// file holds one line "PID=%d, DATA=%.200s\n" (or "DATA=NULL"); nobody
// reads it.
//
// Taking a lock, the library checks after the record lock is granted that
// the path still names the file it locked, and releasing it deletes the
// file before closing it. Together these make sure two processes can never
// both believe they hold the lock when a release (which deletes the file)
// races with a new attempt (which creates it again).
//
// State:    the lock table and its set-up flag and message sinks (lock
//           library); LockState (the request's lock mode, below) and the
//           global user_locked (front/globals.h, the lock-held flag).
//           Owned here; reset by lock_reset().
// Reads:    ini no_locks, lock_wait, pause, log ("lock", "dotlock"), nfs,
//           lock_force_wait; form fields must_lock, login, loginframe,
//           read_only; ui_changed; the current user (userdir.h).
// Limits:   kLockBaseMax = 502 bytes of base path; kLockDataMax = 200 bytes
//           of data text; the wait for a held lock is lock_wait seconds.
// Failures: functions return the codes described beside each; the wait for
//           a held lock goes through a hook that tests can replace
//           (set_lock_wait_hook), every other pause through sleep_ms(),
//           so tests run without waiting. The wait uses SIGALRM and the
//           real-time interval timer, both restored afterwards.
#pragma once

#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kLockBaseMax = 502;
inline constexpr std::size_t kLockDataMax = 200;
// The step of the polls that remain elsewhere (the manager's lock).
inline constexpr int kLockPollMs = 100;
inline constexpr int kClearFileTries = 4;

// ------------------------------------------------------------ lock library

// A message sink: gets one log line without a trailing newline.
using LockSink = void (*)(const char* line);

// Results of mylock_get.
inline constexpr int kLockNoDir = -1;
inline constexpr int kLockNotGot = 0;
inline constexpr int kLockGot = 1;
inline constexpr int kLockAlreadyHeld = 3;

// mylock_init - sets the library up: remembers the sink for messages that
// are always written and the one for detail messages (either may be null:
// nothing is written), and writes the set-up line to the detail sink:
// "LOCK: Setup (STD Server)", "LOCK: Setup (STD Server) (Forced*)",
// "LOCK: Setup (NFS Server)" or "LOCK: Setup (NFS Server) (Forced)" by nfs
// and a non-zero force_wait. Held locks stay held.
void mylock_init(bool nfs, int force_wait, LockSink always, LockSink detail);

// mylock_lock_name - the lock file of a base path: "%.*s_lock", 502.
[[nodiscard]] std::string mylock_lock_name(std::string_view base);

// mylock_get - obtains the lock for base, waiting up to wait_s seconds
// for its holder to release it (one attempt for 0 or less). 1 got it, 3
// already held by this process (no second open), 0 not got, -1 the
// directory does not exist. Before set-up: 0.
[[nodiscard]] int mylock_get(std::string_view base, std::string_view data, int wait_s);

// set_lock_wait_hook - replaces the blocking wait for a held lock (tests):
// the hook gets the lock file's descriptor and the milliseconds allowed,
// and returns true when it took the lock on that descriptor. Null
// restores the real wait.
using LockWaitHook = bool (*)(int fd, int ms);
void set_lock_wait_hook(LockWaitHook hook);

// mylock_have - position (from 1) of base in the lock table, 0 if none.
[[nodiscard]] int mylock_have(std::string_view base);

// mylock_build - one attempt: 1 taken (the PID line written, the entry
// added), -1 the open failed because the directory does not exist, 0 any
// other failure (held elsewhere, an empty base, not set up). Data: the
// command name, cut to 200 bytes; empty writes "DATA=NULL".
[[nodiscard]] int mylock_build(std::string_view base, std::string_view data);
// mylock_build_wait - the same, waiting up to wait_ms for a holder to
// release the lock (a release that deletes the file is followed by a new
// open, within the same time).
[[nodiscard]] int mylock_build_wait(std::string_view base, std::string_view data, int wait_ms);

// mylock_free - releases one lock: 1, or 0 when this process did not hold
// it ("LOCK: File was not locked {%s}" to the always-written sink).
int mylock_free(std::string_view base);

// mylock_clear - "Clearing locking": releases every lock in the table and
// empties it; the library is no longer set up.
void mylock_clear();

// mylock_count - the number of locks in the table (0 when not set up).
[[nodiscard]] int mylock_count();

// clear_file - deletes a file: up to four tries, one second apart, each
// failure written as "LOCK: Failed removing file {%s}" (detail sink). A file
// that is already gone counts as deleted. 1 deleted, 0 not.
int clear_file(const std::string& path);

// ------------------------------------------------------- the user's lock

struct LockState {
  bool must_lock = false;  // this request changes user data: wait
  bool try_only = false;   // this request may do without: try once
  bool read_only = false;  // no lock: user.dat is not written
};

[[nodiscard]] LockState& lock_state();

// lock_reset - no mode decided, no lock held (the table is cleared and
// user_locked reset). Locks still held are released.
void lock_reset();

// lock_set_try_only - the purge's mode for each user it visits: try once,
// skip a busy user.
void lock_set_try_only();

// user_lock_base - the base path of the current user's lock (user_fname
// of "user"): the lock file is user_lock beside user.dat.
[[nodiscard]] std::string user_lock_base();

// user_lock - decides the lock mode of this request for the current user
// and obtains the lock if the mode asks for it. true when the lock is held
// (or no_locks is on, or the request runs read-only by choice); false when
// it could not be had - for a try-only request read_only is then set and
// the request may go on without writing.
[[nodiscard]] bool user_lock(std::string_view cmd);

// user_unlock - the release step of user_release: when the lock is held,
// frees it, logs "lock: freeing lock for %s" (log contains "lock"), clears
// the library and marks the lock as no longer held. No pause follows: a
// waiting request is woken by the release itself.
void user_unlock();

}  // namespace ondral

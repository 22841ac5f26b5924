// manager.h - the administration console: the manager page and action,
// deleting accounts, bulk updates of user.dat, and manager.dat
//
// The mail administrator works through two requests of the program: the
// manager page (f_manager, command "manager") shows the administration
// state and a form; the manager action (r_manager, posted command
// "domanager") checks the administrator's password and the form's
// one-time code, then deletes accounts, sets one setting in many user.dat
// files, or purges (purge.h), and shows the page again.
//
//   cmd=manager                          the page, with a fresh code
//   cmd=domanager&pass=..&tcode=..       the action, once per code
//     &mcmd=delete accounts&dwild=b*     delete the accounts named "b..."
//     &uwild=*&uset=refresh&uval=10      set "refresh 10" for everybody
//     &upurge=1&ukill_days=30            purge, deleting accounts unused
//                                        for more than 30 days
//
// The password (ini manager_password, or the first line of the file that
// "@name" names in the templates directory) is either the text itself or a
// crypt(3) hash ("$y$...", "$6$..."): a value that begins with '$' and that
// the system's crypt library takes for a hash is one. It is compared in
// constant time. Failed manager logins of one client address are logged
// and slowed down like failed sign-ins (throttle.h, key "m:" and the
// address), so guessing runs at that pace.
//
// Every page shows a new one-time code drawn from the CSPRNG, which
// manager.dat keeps among the codes given out (at most kManagerCodesMax,
// each for kManagerCodeSecs); an action is carried out only for a code
// that a page gave out and nobody used yet, so a form sent twice, or a
// code made up elsewhere, is refused with "E4: tcode failure".
//
// manager.dat (work area) holds one "key value" line per value: last_login,
// log_time, last_purge, pid, users, tcode, uadd, ub_only, upurge,
// ukill_days, uwild, uset, uval (the last three only when not empty) and a
// "pcode <code> <time>" line per code given out. It is replaced whole
// (temporary file, fsync, rename), and every read-change-write of it
// happens under the lock of the file manager_lock beside it, so two
// requests never lose each other's change and a code is accepted once.
//
// A bulk update rewrites each matching user.dat the same way, under the
// user's lock taken in try-only mode: a user busy with a request is
// skipped and named on the page, so the user's next save cannot undo the
// change. Deleting accounts takes the lock the same way.
//
// State:    ManagerState (the counters and information lines of this
//           request), owned here; reset by manager_reset().
// Reads:    ini no_manager, manager_ip, manager_password, templates,
//           workarea, hash_method, throttle_free, throttle_max, nfs,
//           lock_force_wait, log; form fields user, pass, tcode, mcmd,
//           uwild, uset, uval, uadd, ub_only, upurge, ukill_days, dwild;
//           remote_addr.
// Limits:   kManagerFileMax bytes of manager.dat are read; kPassLineMax
//           bytes of the password file's first line; kListLineMax bytes per
//           line and kListLinesMax lines of a list file; kUpdateFileMax
//           bytes of a user.dat that a bulk update rewrites (a larger one
//           is left alone, logged); kDeleteDepthMax directory levels below
//           a user directory are deleted; form values are cut to kField
//           bytes and at their first line end.
// Failures: reported on the manager page through f_error with the texts
//           below, and the information lines; per-user failures of a bulk
//           update or deletion are logged and the run goes on with the
//           next user. Nothing throws.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr const char* kManagerFile = "manager.dat";
inline constexpr const char* kManagerLockFile = "manager_lock";
inline constexpr std::size_t kManagerFileMax = 65536;
inline constexpr std::size_t kManagerCodesMax = 16;
inline constexpr long kManagerCodeSecs = 24L * 3600;
inline constexpr int kManagerLockWaitMs = 10000;
inline constexpr std::size_t kPassLineMax = 98;
inline constexpr std::size_t kListLineMax = 1023;
inline constexpr int kListLinesMax = 100000;
inline constexpr std::size_t kUpdateFileMax = 8u << 20;
inline constexpr int kDeleteDepthMax = 4;
inline constexpr std::size_t kSkippedShownMax = 20;

// One code a manager page gave out.
struct PageCode {
  long code = 0;
  long issued = 0;  // time given out
};

// The content of manager.dat.
struct ManagerData {
  long last_login = 0;  // last manager action
  long log_time = 0;    // last write
  long last_purge = 0;  // 0: never
  int pid = 0;          // the last writer (elects the automatic purger)
  int users = 0;        // user directories of the last bulk update over "*"
  long tcode = 0;       // the last code accepted
  bool uadd = false, ub_only = false, upurge = false;
  int ukill_days = 0;
  std::string uwild = "*", uset, uval;
  std::vector<PageCode> codes;  // given out and not yet used, oldest first
};

// What one request of the manager counted, for the page.
struct ManagerState {
  int nmatches = 0;                  // user directories the bulk update visited
  int nmodified = 0;                 // lines the bulk update replaced or dropped
  int nadded = 0;                    // lines it added
  long msgs_served = 0;              // sum of "msgs" seen while purging
  long msgs_diskuse = 0;             // sum of "diskuse" seen while purging
  int removed = 0;                   // accounts the purge deleted
  int busy = 0;                      // users skipped because a request held their lock
  std::vector<std::string> skipped;  // names of the busy users (bulk update, deletion)
  std::vector<std::string> info;     // information lines, newest first
};

[[nodiscard]] ManagerState& manager_state();
void manager_reset();

// manager_info - puts an information line in front of the others.
void manager_info(std::string_view text);

// ---------------------------------------------------------------- pure cores

// manager_parse - manager.dat's text: each line split at its first blank,
// unknown keys and damaged "pcode" lines ignored, numbers decimal; text
// values cut to kField. Without a "uwild" line the wildcard is "*".
[[nodiscard]] ManagerData manager_parse(std::string_view text);

// manager_format - the lines of manager.dat, with log_time t and this pid
// (the given data's pid and log_time are not used). Text values are
// written up to their first line end.
[[nodiscard]] std::string manager_format(const ManagerData& d, long t, int pid);

// manager_code_issue - remembers a code given out at t: expired codes go,
// and the oldest when kManagerCodesMax are kept.
void manager_code_issue(ManagerData& d, long code, long t);

// manager_code_take - whether code may be used at t: not 0, not the last
// code accepted, given out and not older than kManagerCodeSecs. When it
// may, it is taken out of the list and becomes the last code accepted.
[[nodiscard]] bool manager_code_take(ManagerData& d, long code, long t);

// manager_is_hash - the stored password is a crypt(3) hash: it begins
// with '$' and the crypt library knows its method and parameters.
[[nodiscard]] bool manager_is_hash(std::string_view stored);

// manager_pass_ok - whether posted is the password stored: for a hash,
// crypt(posted, stored) must give stored; else the texts must be equal.
// The comparison takes the same time wherever the texts differ. An empty
// stored value never matches.
[[nodiscard]] bool manager_pass_ok(std::string_view posted, std::string_view stored);

// update_key_matches - whether a settings line belongs to key: it begins
// with key, followed by a blank or the line's end (a key that itself ends
// in a blank, like "pophost 1 ", matches what begins with it). "pop" does
// not match "pophost ...".
[[nodiscard]] bool update_key_matches(std::string_view line, std::string_view key);

// What one bulk update asks and what it did.
struct UserUpdate {
  std::string key, value;
  bool add = false;     // add "key value" when no line has the key
  bool b_only = false;  // keep the first line of the key when it has a value
};
struct UpdateCounts {
  int modified = 0;  // lines replaced or dropped
  int added = 0;     // lines added
};

// user_update_text - the settings text with the update applied: the first
// line of the key is kept when b_only is set and it has a value after the
// key; otherwise every line of the key is replaced by "key value" (dropped
// when value is empty). When no line had the key and add or b_only is set,
// "key value" is appended at the end. When lines were added or dropped,
// "has_checksum 0" is appended too, so the changed file is read without
// its line count check. A last line without its line end gets one; a line
// holding a NUL byte is kept as it is. counts_r is added to.
[[nodiscard]] std::string user_update_text(std::string_view text, const UserUpdate& u, UpdateCounts& counts_r);

// ------------------------------------------------------------------- state

// manager_read - loads manager.dat into d. 1 when it was read or does not
// exist (d is then the empty state); 0 when it exists and cannot be read.
[[nodiscard]] int manager_read(ManagerData& d);

// manager_write - replaces manager.dat with d (log_time now, this pid);
// 1, or 0 after logging "Cannot write manager data (%s) (%s)".
[[nodiscard]] int manager_write(const ManagerData& d);

// ManagerLock - holds the lock of manager.dat's read-change-write while it
// lives: locked() is false when the lock could not be had within
// kManagerLockWaitMs (logged); the caller then changes nothing.
class ManagerLock {
 public:
  ManagerLock();
  ~ManagerLock();
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;
  [[nodiscard]] bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// get_pass - the password that a manager_password of "@name" names: the
// first line (up to kPassLineMax bytes, without its line end) of
// "name.dat" in the templates directory. "" when the file cannot be
// opened or read ("Manager password file error" / "Manager password file
// read error" in the log), which matches no password.
[[nodiscard]] std::string get_pass(std::string_view name);

// manager_allowed - the console is on (no_manager off) and the client
// address is one of manager_ip (any address when that is empty). A
// refusal is logged.
[[nodiscard]] bool manager_allowed();

// The outcome of a manager login.
enum class ManagerLogin {
  kOk,
  kNoAccess,  // manager_password empty: "No manager access allowed."
  kWaiting,   // this address must wait after failed logins
  kFailed,    // wrong password (counted against the address)
};

// manager_login - checks the posted password for the client address addr
// at time t: refused at once while the address waits; a wrong password is
// logged ("Manager login failed from %s") and counted, a right one clears
// the address's count.
[[nodiscard]] ManagerLogin manager_login(std::string_view posted, std::string_view addr, std::time_t t);

// ------------------------------------------------------------------- pages

// f_manager - the manager page: nothing when manager_allowed says no or
// manager.dat cannot be read; otherwise a new code is given out and the
// page "manager" shown with the stored form values. 1 shown, 0 not.
int f_manager();

// r_manager - the manager action (a posted form only): the login, the
// one-time code, then deletion ("mcmd" "delete accounts"), else the bulk
// update (a non-empty "uset"), then the purge ("upurge"); the page again.
// 1 done, 0 refused (reported).
int r_manager();

// ---------------------------------------------------------------- actions

// del_accounts - deletes the accounts that dwild names: nothing for an
// empty value or one beginning with '.'; "@name": the users listed in the
// file name of the templates directory (the first word of each line;
// names beginning with '.', '/' or '\' skipped); anything else: a
// user-name wildcard. Each user's lock is tried once; a busy user is
// skipped. Sets the information line I2 or I3. The number deleted.
int del_accounts(std::string_view dwild);

// user_delete - deletes a user directory and everything in it (at most
// kDeleteDepthMax levels; symbolic links are removed, never followed),
// logging "Remove: %s" for each removal. 1 when everything went, 0 when
// something stayed (logged).
int user_delete(const std::string& dir);

// user_update - applies a bulk update to the user.dat of a user
// directory, replacing the file atomically. 1 done (counts_r added to),
// -1 the directory has no user.dat, 0 failed (logged; the file is as it
// was). The caller holds the user's lock.
int user_update(const std::string& dir, const UserUpdate& u, UpdateCounts& counts_r);

// user_dir_lock / user_dir_unlock - the lock of a user directory, tried
// once (try-only): true when this process now holds it (or no_locks is
// on). user_dir_unlock gives it back.
[[nodiscard]] bool user_dir_lock(const std::string& dir);
void user_dir_unlock(const std::string& dir);

// manager_wild - the form's user-name wildcard as a directory-name
// wildcard (rencodew under hash method 2).
[[nodiscard]] std::string manager_wild(std::string_view uwild);

}  // namespace ondral

// user.h - the user settings file (user.dat) and the user record
//
// Each user's settings, accounts, folders, filtering rules, session fields
// and counters live in one text file, user.dat, in the user directory. A
// request reads it once (user_getinfo) into the process-wide record g_ui;
// whoever changes a field sets ui_changed (front/globals.h), and the front
// end writes the whole record back once near the end (user_write).
//
// File format: one "key value\n" line per setting (lines up to 2046 bytes),
// framed by "has_checksum -1" at the top and "checksum <lines>" at the end
// (both absent with no_checksum). Keys starting with the ini user_prefix
// ("u_") are free page variables and are tested before every named key.
//
// Writing never leaves a moment without a readable user.dat: the record is
// written to user_<pid>.tmp, flushed and fsync'ed, and renamed over
// user.dat (the rename replaces the old file atomically). A writer killed
// at any moment leaves the old file or the new one, plus perhaps a
// temporary file that a reader falls back to only when user.dat is gone.
// Nothing the user had is thrown away silently: an unreadable file is kept
// as user.lost.
//
// Exported state: g_ui (the record, below), owned here. Some record values
// live in front/globals.h because the page code reads them there: uvar1..4,
// uaddress, v_font, v_asis, xisframes (frames), g_eight_bit, ui_changed.
// The template set is ini_state().tpl_set. Read state (read once, new user,
// path read, checksum retries) is UserReadState, also owned here. All of it
// is reset by user_reset().
// Reads:    ini settings (no_checksum, no_rename, no_new_users, user_prefix,
//           save_v_asis, body_limit, default_quota ..., pop_delete_default,
//           pagesize (the rows a page of a new user),
//           port, new_mail_name, waste_name, copy_name, no_trash,
//           language_file, log "user_rw"/"body_limit"); the request's
//           "utokc" cookie and the form fields clear_uvars and u_*; the
//           current user (userdir.h); the lock mode (mylock.h).
// Limits:   kUserLineMax = 2046 bytes per line (a longer line is taken in
//           pieces: the excess is read as further lines);
//           kMaxFolders 200, kPopSlots 6, kMaxRules 1000, kPickSlots 30;
//           text fields cut as listed at UserRecord.
// Failures: user_getinfo returns 0 after reporting (f_error) and clearing
//           ui_changed; user_write reports and leaves the old file as it was.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kUserLineMax = 2046;
inline constexpr int kMaxFolders = 200;
inline constexpr int kPopSlots = 6;
inline constexpr int kMaxRules = 1000;
inline constexpr int kPickSlots = 30;
inline constexpr std::size_t kUserKeyMax = 511;
inline constexpr std::size_t kRealNameMax = 510;  // also dflt_reply and the stored address
inline constexpr std::size_t kSigMax = 3998;
inline constexpr std::size_t kSoundMax = 255;
inline constexpr std::size_t kDfltKeyMax = 200;
inline constexpr int kUserOpenRetries = 3;    // 100 ms retries when user.dat cannot be opened (not when missing)
inline constexpr int kUserChecksumReads = 3;  // reads of user.dat before the temp files
inline constexpr int kUserChecksumFails = 5;  // mismatches before giving up
inline constexpr int kUserTmpListMax = 100;   // temporary files looked at
inline constexpr int kUserRemoveTries = 9;    // deleting the file that was read
inline constexpr int kUserRenameTries = 5;

// One POP account slot (0 is the user's own mailbox).
struct PopAccount {
  std::string xpop_name;   // host
  std::string xpop_user;   // user name
  std::string xpop_pass;   // password (in clear in memory; hidden on disk)
  std::string xpop_reply;  // reply address
  std::string xpop_port;   // port as text
  int xpop_del = 0;        // delete from the server after fetching
  std::string xpop_tls;    // how the connection is secured (pop_tls values); "" follows the ini
};

// One filtering rule.
struct Rule {
  std::string xrule_hdr, xrule_contains, xrule_action, xrule_folder, xrule_addr;
  int xrule_case = 0;
};

// The in-memory form of user.dat. Cut lengths: real_name, dflt_reply and
// xremote_addr 510; xsig 3998; nm_sound 255; dflt_key 200.
struct UserRecord {
  std::array<std::string, kPickSlots> ufrom;       // pick list ring ("from")
  int atfrom = 0;                                  // next slot of the ring
  std::array<std::string, kMaxFolders> xfld_name;  // "folder"; "" = unused
  int nxfld = 0;                                   // highest used number + 1
  int xwaste = -1, xcopyfld = -1;                  // trash and copies folders
  std::string xsig;                                // "sig" (line-escaped on disk)
  std::string usex, child_edit, parent;
  std::vector<std::string> accept_from, reject_from, children;  // af:, rf:, ch: (front first)
  std::string nm_sound, ni, pi;
  int gutokc = 0;  // cookie token of the session
  std::string dflt_key, dflt_reply, xdomain, real_name;
  int xpopall = 0;
  int v_myfrom = 0, uage = 0, umax_attach = 0, refresh = 0;
  int gnnew_sl = 0;  // new messages since login
  int xautoadd = 0, xautoadda = 0;
  std::string abook_only, xadd_book;  // "abo", "add_book"
  int xpage_size = 0, xwml_page_size = 0;
  int v_headers = 0, v_inline = 0;
  long xfetch_last = 0;
  int rejected = 0;
  long xlast_login = 0, xll = 0;
  int xcookie = 0;  // persistent-login signature ("c:")
  std::string sort_on;
  long log_time = 0;
  int xfolder = 0, xdstfld = 0, rdst = 0;
  long xdiskuse = 0;
  int xmsgs = 0;
  long xdiskquota = -1, xmax_download_kbytes = -1, xmax_download_msgs = -1;
  int xnextid = 0;
  int xcopyself = 0, xautocc = 0, xrmove = 0;
  int xnosortpick = 0, xnosortaddr = 0, xwysiwyg = 0;
  int xaddsig = 0;
  int tcode = 0;  // session code
  int sends = 0, send_day = 0;
  long body_limit = 0;
  int sw = 0;                // skip the next time check
  std::string xremote_addr;  // client address stored with the last save
  std::string addr_books, gaddr_books;
  std::array<PopAccount, kPopSlots> pop;
  int xpop_cur = 0;
  std::vector<Rule> rules;  // holds at least nrules entries (at most kMaxRules)
  int nrules = 0;           // highest used number + 1
  // Not stored: the POP host chosen for this session (login); empty means
  // the host of slot 0.
  std::string xpophost;
};

// g_ui - the current user's record, read once per request.
extern UserRecord g_ui;

// user_folder_ok - a folder number that names a folder of the current
// user: 0 (new mail), -1 (held messages) or a numbered folder with a name.
[[nodiscard]] bool user_folder_ok(int folder);

// Read state of the current request.
struct UserReadState {
  bool read = false;                    // g_ui holds the file's content
  bool is_new = false;                  // default.dat was read (no user.dat yet)
  std::string path_read;                // the settings file read (not default.dat)
  int tcode_disk = 0;                   // session code found on disk
  std::string utokc;                    // the request's "utokc" cookie
  bool bad_session = false;             // the cookie token check failed
  int open_retries = 0;                 // 100 ms retries spent on a user.dat that would not open
  int cs_fails = 0;                     // line-count mismatches in this request
  int lost_folders = 0;                 // folders found on disk after lost settings
  bool sw_next = false;                 // the compose page or the spell checker was shown:
                                        // the next request skips the time check ("sw 1")
  std::vector<std::string> uvar_names;  // user variables known this request
};

[[nodiscard]] UserReadState& user_read_state();

// user_reset - an empty record, nothing read (ui_changed, the globals it
// fills and the user variables it set are not touched).
void user_reset();

// user_getinfo - reads the current user's settings (once per request)
// under the user's lock. create: true only for a login (a missing or lost
// file then gives fresh settings from default.dat); fresh_cookie: true only
// for a login (the stored cookie token is reset). 1 when g_ui is ready; 0
// after reporting the error (the request then does no user work). A user
// whose directory belongs to another identity (user_dir_claimant) is
// refused before anything in it is touched: "This mailbox cannot be opened
// with that user name. Contact your administrator." on the page, both
// identities in the log.
[[nodiscard]] int user_getinfo(bool create, bool fresh_cookie);

// user_write - writes g_ui back when ui_changed is set (not in read-only
// mode). Failures are reported; the previous user.dat stays until the new
// file has been written, flushed and renamed over it.
void user_write();

// user_apply_line - applies one settings line (without its line end) to
// g_ui; is_default: the line comes from default.dat ("%%user%%" in the value
// becomes the local user name). For tests and the reader.
void user_apply_line(std::string_view line, bool is_default);

// user_format - the lines user_write would write, checksum line included.
// Also applies the write-time normalisations to g_ui ($(pophost) in
// dflt_reply, unusable POP slots). For tests and the writer.
[[nodiscard]] std::string user_format();

// add_folder - "number name": 1 when the slot was set, 0 if ignored
// (no space, number outside 0..199). Logs "add_folder %d %s\n".
int add_folder(std::string_view value);

// add_rule - "number fields...": 0 when there is no space, else 1 (an
// unusable line is logged as E18/E30 and ignored).
int add_rule(std::string_view value);

// add_pophost - "slot fields...": 1 if the slot was set or cleared, 0 if
// ignored. An optional seventh field is the account's TLS setting.
int add_pophost(std::string_view value);

// List helpers for af:, rf:, ch:. add_litem puts the text at the front;
// add_newaddr_litem does so unless an entry with the same bare address is
// there (returns 0 then); remove_litem removes the first equal entry (1
// when one was removed).
void add_litem(std::vector<std::string>& list, std::string_view text);
int add_newaddr_litem(std::vector<std::string>& list, std::string_view text);
int remove_litem(std::vector<std::string>& list, std::string_view text);

// user_clear - empties the pick list.
void user_clear();

// user_var_set - sets a user variable (a page variable whose name starts
// with user_prefix), remembers it for the next save and marks the record
// changed.
void user_var_set(std::string_view name, std::string_view value);

// user_vars_from_request - "clear_uvars" and the u_* fields of the form and
// the query, as the read does after loading. Returns how many were set.
int user_vars_from_request();

// cr_encode / cr_decode - the line escape of multi-line values: newline
// <-> backslash 'n', backslash <-> two backslashes, CR dropped. Decoding a
// backslash followed by any other byte drops both; a final backslash is
// dropped.
[[nodiscard]] std::string cr_encode(std::string_view s);
[[nodiscard]] std::string cr_decode(std::string_view s);

// user_bare_address - the bare address of an address text (leading blanks
// skipped; "" without '@'; the text after the last '<' up to '>'; else the
// text without one parenthesised comment and one trailing blank).
[[nodiscard]] std::string user_bare_address(std::string_view text);

}  // namespace ondral

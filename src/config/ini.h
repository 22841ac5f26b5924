// ini.h - the installation's ini file: key table, defaults, virtual hosts
//
// Every request reads one ini file ("<base name>.ini" beside the program,
// then in the current directory, then under /etc). Keys are addressed by
// their index in a fixed table; IniKey turns a key name written in the code
// into its index at compile time, so a misspelt key does not build:
//
//     if (ini_true("wml")) ...            wm_ini_get("pophost")
//
// State:    the value table, the work-area list, the match and auto-login
//           lines, the template-set table (tpls, tpl_set), rootname,
//           path_script, config_file, g_newpop/g_oldpop, gnwimg; owned here,
//           reset by ini_reset().
// Limits:   kIniValueMax = 511 bytes per value; lines are read in pieces of
//           kIniLineMax = 510 bytes; kTplSets = 30 template sets (1..29 usable).
// Failures: ini_read returns 0 when no file opened (E21/E23 shown);
//           unknown keys report E24 and are skipped.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kIniValueMax = 511;
inline constexpr std::size_t kIniLineMax = 510;
inline constexpr int kTplSets = 30;

enum class IniKind { kFlag, kNumber, kText, kList, kWordList, kSpecial };

struct IniKeyDef {
  int index;
  const char* name;
  IniKind kind;
  const char* def;  // default value applied after reading ("" for none)
};

// The key table, in index order. Indexes 4 and 15 are unused.
inline constexpr IniKeyDef kIniKeys[] = {
    {0, "templates", IniKind::kText, ""},
    {1, "pophost", IniKind::kText, ""},
    {2, "debug", IniKind::kText, ""},
    {3, "pagesize", IniKind::kNumber, ""},
    {5, "cgi_path", IniKind::kText, ""},
    {6, "access", IniKind::kText, ""},
    {7, "log_file", IniKind::kText, ""},
    {8, "read_wrap", IniKind::kNumber, ""},
    {9, "content_type", IniKind::kText, ""},
    {10, "port", IniKind::kNumber, ""},
    {11, "smtphost", IniKind::kText, ""},
    {12, "domain", IniKind::kText, ""},
    {13, "send_wrap", IniKind::kNumber, ""},
    {14, "workarea", IniKind::kText, ""},
    {16, "helpemail", IniKind::kText, ""},
    {17, "var1", IniKind::kText, ""},
    {18, "var2", IniKind::kText, ""},
    {19, "var3", IniKind::kText, ""},
    {20, "var4", IniKind::kText, ""},
    {21, "var5", IniKind::kText, ""},
    {22, "var6", IniKind::kText, ""},
    {23, "var7", IniKind::kText, ""},
    {24, "item_pre1", IniKind::kText, ""},
    {25, "item_post1", IniKind::kText, ""},
    {26, "item_pre2", IniKind::kText, ""},
    {27, "item_post2", IniKind::kText, ""},
    {28, "hide_ip", IniKind::kFlag, ""},
    {29, "fetch_min", IniKind::kNumber, "200"},
    {30, "waste_name", IniKind::kText, ""},
    {31, "outlog", IniKind::kFlag, ""},
    {32, "randomdevice", IniKind::kText, ""},
    {33, "copy_name", IniKind::kText, ""},
    {34, "body_add", IniKind::kText, ""},
    {35, "replyto_fixed", IniKind::kFlag, ""},
    {36, "force_primary", IniKind::kFlag, "true"},
    {37, "hide_host", IniKind::kFlag, ""},
    {38, "inline_options", IniKind::kText, ""},
    {39, "timezone", IniKind::kText, ""},
    {40, "noedit_reply_to", IniKind::kFlag, ""},
    {41, "noedit_real_name", IniKind::kFlag, ""},
    {42, "pop_delete_default", IniKind::kFlag, "true"},
    {43, "rset", IniKind::kFlag, ""},
    {44, "hide_x_mailer", IniKind::kFlag, ""},
    {45, "default_quota", IniKind::kNumber, "100000"},
    {46, "default_max_dmsgs", IniKind::kNumber, "100"},
    {47, "default_max_dkbytes", IniKind::kNumber, "4000"},
    {48, "new_mail_name", IniKind::kText, ""},
    {49, "empty_trash_on_exit", IniKind::kFlag, ""},
    {50, "no_trash", IniKind::kText, ""},
    {51, "auto_logout_mins", IniKind::kNumber, "60"},
    {52, "keep_index", IniKind::kFlag, "true"},
    {53, "manager_password", IniKind::kText, ""},
    {54, "valid_pop", IniKind::kList, ""},
    {55, "valid_to", IniKind::kList, ""},
    {56, "valid_user", IniKind::kList, ""},
    {57, "purge_mins", IniKind::kNumber, ""},
    {58, "date_format", IniKind::kText, ""},
    {59, "@pop", IniKind::kFlag, ""},
    {60, "stats_path", IniKind::kText, ""},
    {61, "lowercase_username", IniKind::kFlag, ""},
    {62, "lowercase_password", IniKind::kFlag, ""},
    {63, "show_tiff", IniKind::kFlag, ""},
    {64, "mcache_kbytes", IniKind::kNumber, "10"},
    {65, "pop_timeout", IniKind::kNumber, "30"},
    {66, "max_sends", IniKind::kNumber, "500"},
    {67, "no_ipcheck", IniKind::kFlag, ""},
    {68, "allow_script", IniKind::kFlag, ""},
    {69, "allow_java", IniKind::kFlag, ""},
    {70, "allow_form", IniKind::kFlag, ""},
    {71, "peruser_pophost", IniKind::kFlag, ""},
    {72, "add_header", IniKind::kText, ""},
    {73, "language_file", IniKind::kText, ""},
    {74, "temp_area", IniKind::kText, ""},
    {75, "testweb", IniKind::kFlag, ""},
    {76, "last_first", IniKind::kFlag, ""},
    {77, "frames_default", IniKind::kFlag, ""},
    {78, "separator", IniKind::kText, ""},
    {79, "save_v_asis", IniKind::kFlag, ""},
    {80, "url_newpage", IniKind::kFlag, "true"},
    {81, "hash_num", IniKind::kNumber, ""},
    {82, "tpl_set", IniKind::kSpecial, ""},
    {83, "nwimg", IniKind::kText, ""},
    {84, "cache_posts", IniKind::kFlag, "true"},
    {85, "suffix", IniKind::kText, ""},
    {86, "vhost_match", IniKind::kSpecial, ""},
    {87, "pick_abook_max", IniKind::kNumber, ""},
    {88, "allow-", IniKind::kFlag, ""},
    {89, "wardencgi", IniKind::kFlag, ""},
    {90, "valid_from_ip", IniKind::kList, ""},
    {91, "no_tcode", IniKind::kFlag, ""},
    {92, "cookie_ipcheck", IniKind::kNumber, "3"},
    {93, "work", IniKind::kSpecial, ""},
    {94, "allow/", IniKind::kFlag, ""},
    {95, "no_quoted_printable", IniKind::kFlag, ""},
    {96, "ipcheck", IniKind::kNumber, "3"},
    {97, "user_prefix", IniKind::kText, "u_"},
    {98, "swedish", IniKind::kFlag, ""},
    {99, "hash_method", IniKind::kText, ""},
    {100, "no_ref_encode", IniKind::kFlag, ""},
    {101, "reply_prefix", IniKind::kText, ">"},
    {102, "poplist_width", IniKind::kNumber, ""},
    {103, "top", IniKind::kText, "_top"},
    {104, "use_page_size", IniKind::kFlag, ""},
    {105, "no_manager", IniKind::kFlag, ""},
    {106, "set_charset", IniKind::kFlag, "true"},
    {107, "notest", IniKind::kFlag, ""},
    {108, "manager_ip", IniKind::kList, ""},
    {109, "text_stdin", IniKind::kFlag, ""},
    {110, "wml", IniKind::kFlag, ""},
    {111, "no_pick_in_tolist", IniKind::kFlag, ""},
    {112, "stats", IniKind::kFlag, ""},
    {113, "body_limit", IniKind::kNumber, ""},
    {114, "smtp_port", IniKind::kNumber, ""},
    {115, "prefix", IniKind::kText, ""},
    {116, "lock_id", IniKind::kText, ""},
    {117, "logout_time", IniKind::kText, ""},
    {118, "log", IniKind::kWordList, ""},
    {119, "iso", IniKind::kFlag, ""},
    {120, "no_locks", IniKind::kFlag, ""},
    {121, "allow.", IniKind::kFlag, ""},
    {122, "utok_cookie", IniKind::kFlag, "true"},
    {123, "allow../", IniKind::kFlag, ""},
    {124, "match", IniKind::kSpecial, ""},
    {125, "original_pophost", IniKind::kText, ""},
    {126, "auto_login", IniKind::kSpecial, ""},
    {127, "netauth", IniKind::kText, ""},
    {128, "no_delete", IniKind::kText, ""},
    {129, "fixed_folders", IniKind::kList, ""},
    {130, "require_cookies", IniKind::kFlag, ""},
    {131, "no_rename", IniKind::kFlag, ""},
    {132, "lowercase_pophost", IniKind::kFlag, ""},
    {133, "limit_list", IniKind::kFlag, ""},
    {134, "set_status", IniKind::kFlag, ""},
    {135, "read_status", IniKind::kFlag, ""},
    {136, "no_checksum", IniKind::kFlag, ""},
    {137, "no_cookie_domain", IniKind::kFlag, ""},
    {138, "no_sender", IniKind::kFlag, ""},
    {139, "fld_maxlength", IniKind::kNumber, ""},
    {140, "extended_index", IniKind::kFlag, ""},
    {141, "read_flag", IniKind::kText, "O"},
    {142, "lock_wait", IniKind::kNumber, "5"},
    {143, "lock_old", IniKind::kNumber, "300"},
    {144, "pause", IniKind::kNumber, ""},
    {145, "nfs", IniKind::kFlag, ""},
    {146, "lock_force_wait", IniKind::kNumber, ""},
    {147, "pop_delay", IniKind::kNumber, ""},
    {148, "stream_max", IniKind::kNumber, "20"},
    {149, "fix_from", IniKind::kFlag, ""},
    {150, "pop_retry", IniKind::kNumber, "1"},
    {151, "pop_busy", IniKind::kText, "try again"},
    {152, "no_cmd_url", IniKind::kFlag, ""},
    {153, "empty_passwords", IniKind::kFlag, ""},
    {154, "no_slash_filename", IniKind::kFlag, ""},
    {155, "diskuse_on_logout", IniKind::kFlag, ""},
    {156, "no_new_users", IniKind::kFlag, ""},
    {157, "dump", IniKind::kFlag, ""},
    {158, "smtp_auth", IniKind::kText, ""},
    {159, "testweb_password", IniKind::kText, ""},
    {160, "testweb2_password", IniKind::kText, ""},
    // The key that hides stored passwords and session codes. Its default is
    // the key every stored file and live token was made with.
    {161, "hide_key", IniKind::kText, "quietharborlampfoxglovewindsx"},
    // Failed sign-ins a user name or client address may have before each
    // further one makes it wait (doubling up to throttle_max seconds).
    {162, "throttle_free", IniKind::kNumber, "5"},
    {163, "throttle_max", IniKind::kNumber, "300"},
    // Bytes of uploaded files one request may bring; the rest is not kept
    // (0: no limit).
    {164, "upload_max", IniKind::kNumber, "26214400"},
    // TLS to the SMTP server: "auto" (STARTTLS when the server offers it,
    // TLS from the first byte on port 465), "starttls" (required),
    // "implicit" (TLS from the first byte) or "off".
    {165, "smtp_tls", IniKind::kText, "auto"},
    // File of trusted certificates (PEM) for the mail servers' certificates;
    // empty: the system's store.
    {166, "tls_ca_file", IniKind::kText, ""},
    // TLS to the POP3 servers: "auto" (STLS when the server offers it, TLS
    // from the first byte on port 995), "stls" (required: no password is
    // sent without it), "implicit" (TLS from the first byte) or "off". An
    // account's own setting, when it has one, comes first.
    {167, "pop_tls", IniKind::kText, "auto"},
    // The item page in the character set of the message, as pages once
    // were (the Content-type header and the variable charset name it), for
    // templates written for that; off: every page is UTF-8.
    {168, "message_charset", IniKind::kFlag, ""},
    // The port of the password-change (poppassd) server on the account's
    // POP3 host.
    {169, "poppass_port", IniKind::kNumber, "106"},
    // The messages of a POP3 mailbox a check looks at (message numbers
    // past it are not seen, I6).
    {170, "uidl_max", IniKind::kNumber, "100000"},
    // The records a folder holds (a message past it is not filed, E34).
    {171, "folder_max", IniKind::kNumber, "100000"},
};

inline constexpr int kIniSize = 172;

namespace ini_detail {
constexpr bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
constexpr int find(const char* name) {
  for (const IniKeyDef& k : kIniKeys)
    if (same(k.name, name)) return k.index;
  return -1;
}
}  // namespace ini_detail

// IniKey - a key index. Built from a string literal it is checked while
// compiling; built from an int it is taken as it stands.
struct IniKey {
  int idx;
  consteval IniKey(const char* name) : idx(ini_detail::find(name)) {
    if (idx < 0) throw "unknown ini key";  // not a constant expression: fails the build
  }
  explicit constexpr IniKey(int i) : idx(i) {}
};

// ini_setscript - stores SCRIPT_NAME as path_script and derives the base name
// (rootname): the text after the last '/' or '\' that is not directly preceded
// by ".cgi" (a separator in the first four characters always counts), cut at
// its first '.'; "ondral" when that leaves nothing.
void ini_setscript(std::string_view script_name);

// ini_read - finds and reads the ini file for the program path (or the -ini
// path) and the virtual host name; vhost may be changed by vhost_match.
// Returns 1 when a file was read, 0 when none was found (the header block
// and E21/E23 have then been written). Ends the early-message phase of the log.
[[nodiscard]] int ini_read(std::string_view prog_path, std::string& vhost);

// ini_log_file - the log file the ini names: log_file when it holds a '.',
// else "<log_file>/<rootname>.log", else "<rootname>.log".
[[nodiscard]] std::string ini_log_file();

// ini_parse - applies the text of an ini file to the table (the body of
// ini_read, without the file search and the defaults). For tests.
void ini_parse(std::string_view text, std::string& vhost);

// ini_apply_defaults - gives keys still without a value their default and
// sets the derived values (reply_prefix, gnwimg, g_newpop, g_oldpop).
void ini_apply_defaults();

// ini_find - index of a key name (exact, case-sensitive), or -1.
[[nodiscard]] int ini_find(std::string_view name);

// wm_ini_get - the value, or the empty text when the key is unset.
[[nodiscard]] const std::string& wm_ini_get(IniKey k);

// ini_true - 1 for "true" in any case, or "1".
[[nodiscard]] int ini_true(IniKey k);

// ini_num - the value as a number (leading decimal digits, else 0).
[[nodiscard]] long ini_num(IniKey k);

// ini_has - the key was given a value (by the file, a default or ini_set).
[[nodiscard]] bool ini_has(IniKey k);

// ini_set - replaces the value for the rest of the request.
void ini_set(IniKey k, std::string_view value);

// ini_log_has - the ini key "log" contains the word (a substring test).
[[nodiscard]] bool ini_log_has(std::string_view word);

// trim_spaces - a copy without leading and trailing white space, cut to 511.
[[nodiscard]] std::string trim_spaces(std::string_view s);

// get_tpl_dir - the template directory of the current template set.
[[nodiscard]] std::string get_tpl_dir();

struct WorkArea {
  std::string first;  // first user name placed here
  std::string end;    // names sorting before this one
  std::string dir;
};

// State read by other modules.
struct IniState {
  std::array<std::string, kIniSize> values;
  std::array<bool, kIniSize> set{};
  std::vector<WorkArea> work;               // "work" lines, in file order
  std::vector<std::string> match;           // "match" lines, for the message list
  std::vector<std::string> auto_login;      // "auto_login" lines, for login
  std::array<std::string, kTplSets> tpls;   // template set directories
  std::array<bool, kTplSets> tpls_fixed{};  // "$templates" already rewritten
  int tpl_set = 0;                          // current template set
  std::string rootname = "ondral";          // program base name
  std::string path_script;                  // SCRIPT_NAME, or cgi_path
  std::string config_file;                  // ini file opened (or last tried)
  std::string g_newpop, g_oldpop;           // pophost, original_pophost
  std::string gnwimg;                       // image base address
  bool vhost_found = false;                 // a "vhost" section named the virtual host
};

[[nodiscard]] IniState& ini_state();

// ini_reset - the state a request starts with.
void ini_reset();

}  // namespace ondral

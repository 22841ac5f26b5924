// user.cpp - the user settings file (user.dat) and the user record
#include "accounts/user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "accounts/hide.h"
#include "accounts/mylock.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"

namespace ondral {

// The one user record of the request. user_getinfo fills it, other code changes it and sets
// ui_changed, and user_write saves it through user_format.
UserRecord g_ui;

bool user_folder_ok(int folder) {
  // Folders 0 and -1 always pass. Any other number must lie inside the table and have a name.
  if (folder == 0 || folder == -1) return true;
  return folder > 0 && folder < kMaxFolders && !g_ui.xfld_name[static_cast<std::size_t>(folder)].empty();
}

namespace {

// The most rows a page a new user is given from the ini (the most the
// preferences page takes).
constexpr long kNewUserPageSizeMax = 10000;

// A function-local static; user_reset replaces it whole, which lets user_getinfo read again.
UserReadState& rs() {
  static UserReadState s;
  return s;
}

constexpr int kCsRetryMs = 1000;
constexpr int kOpenRetryMs = 100;
constexpr int kRemoveRetryMs = 200;
constexpr int kRenameRetryMs = 100;
// The highest tpl_set index that user_apply_line accepts.
constexpr std::size_t kTplSetMax = kTplSets - 1;

bool file_exists(const std::string& path) {
  struct stat st {};
  // An empty path is reported as absent without calling stat.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

int to_int(std::string_view s) {
  const long v = atoi_prefix(s);
  // The parsed long is clamped before narrowing, so a value too big for int becomes INT_MAX or
  // INT_MIN instead of wrapping.
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// one_line - a text value as it can stand on one line of the file: the
// reader ends a value at the first CR or LF, so the writer does too (this
// also keeps a value from adding lines of its own to the file).
std::string_view one_line(std::string_view s) {
  const std::size_t e = s.find_first_of("\r\n");
  return e == std::string_view::npos ? s : s.substr(0, e);
}

// tab_field - a field of a tab-separated value: tabs, CR and LF become
// blanks so that the field cannot shift the ones after it.
std::string tab_field(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

// split_tabs - the tab-separated fields of a text; "" has none, and empty
// fields between two tabs count.
std::vector<std::string_view> split_tabs(std::string_view s) {
  // Example: "a\t\tb" gives "a", "" and "b", and "a\t" gives "a" and "".
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t t = s.find('\t', start);
    if (t == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, t - start));
    start = t + 1;
  }
}

// user_local - the local name of a login identity: the text before its
// at-sign (before the second one when there are two).
std::string user_local(std::string_view id) {
  // Example: "fred@host" gives "fred", and "fred@dom@host" gives "fred@dom".
  const std::size_t a = id.find('@');
  if (a == std::string_view::npos) return std::string(id);
  const std::size_t b = id.find('@', a + 1);
  return std::string(id.substr(0, b == std::string_view::npos ? a : b));
}

const std::string& prefix() { return wm_ini_get("user_prefix"); }

bool has_user_prefix(std::string_view name) {
  const std::string& p = prefix();
  // An empty user_prefix matches no name, so no key is treated as a user variable.
  return !p.empty() && name.size() >= p.size() && name.substr(0, p.size()) == p;
}

void remember_uvar(std::string_view name) {
  auto& names = rs().uvar_names;
  // Names are kept once each, in the order first seen; user_format writes them back in that order.
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

// request_cookie - the value of a cookie of this request ("" when absent).
std::string request_cookie(std::string_view name) {
  // Items are split at ';' and trimmed, and the first item whose name matches exactly gives its
  // value.
  const std::string all = env_get("HTTP_COOKIE");
  std::string_view rest = all;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return {};
}

// record_defaults - the record as a read starts it
void record_defaults() {
  // The session's POP host survives the reset; user_reset clears it on its own.
  std::string session_host = std::move(g_ui.xpophost);
  g_ui = UserRecord{};
  g_ui.xpophost = std::move(session_host);
  g_ui.body_limit = ini_num("body_limit");
  // -1 marks a limit the file did not set. user_getinfo replaces such values with the ini defaults
  // after the read.
  g_ui.xdiskquota = g_ui.xmax_download_kbytes = g_ui.xmax_download_msgs = -1;
  const int del = ini_true("pop_delete_default");
  for (PopAccount& p : g_ui.pop) p.xpop_del = del;
}

// user_addfrom_ring - one address into the pick list ring, unless its bare
// address (ignoring case) is there already
void user_addfrom_ring(std::string_view text) {
  // Text without an at-sign is never added.
  if (text.find('@') == std::string_view::npos) return;
  const std::string bare = lower(user_bare_address(text));
  for (const std::string& f : g_ui.ufrom)
    if (!f.empty() && lower(user_bare_address(f)) == bare) return;
  // atfrom is checked before use. Once it reaches kPickSlots, the next address overwrites slot 0,
  // so the oldest entry goes first.
  if (g_ui.atfrom < 0 || g_ui.atfrom >= kPickSlots) g_ui.atfrom = 0;
  g_ui.ufrom[static_cast<std::size_t>(g_ui.atfrom)] = std::string(cut(text, kField));
  ++g_ui.atfrom;
}

int find_folder(std::string_view name) {
  // Slots with empty names are skipped, so an empty name is never found.
  for (int i = 0; i < g_ui.nxfld && i < kMaxFolders; ++i)
    if (!g_ui.xfld_name[static_cast<std::size_t>(i)].empty() && g_ui.xfld_name[static_cast<std::size_t>(i)] == name)
      return i;
  return -1;
}

// folder_need - the number of the folder with this name, added at the
// next free number when there is none (-1 when the table is full)
int folder_need(std::string_view name) {
  int n = find_folder(name);
  if (n >= 0) return n;
  if (g_ui.nxfld >= kMaxFolders) return -1;
  // The new folder takes number nxfld even when an earlier slot has an empty name.
  n = g_ui.nxfld++;
  g_ui.xfld_name[static_cast<std::size_t>(n)] = std::string(name);
  return n;
}

struct UserFile {
  UniqueFile f;
  std::string path;
};

UniqueFile open_read(const std::string& path) {
  if (path.empty()) {
    // ENOENT is set so that callers which test errno treat an empty path as a missing file.
    errno = ENOENT;
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "r");
  // When fdopen fails, the descriptor is closed here and a null file is returned.
  if (!f) ::close(fd);
  return UniqueFile(f);
}

// set_aside - renames a settings file that cannot be used to user.lost and
// appends a line that switches the count check off. An older user.lost is
// kept under a dated name rather than replaced.
void set_aside(const std::string& path, const char* tail) {
  const std::string lost = user_fname("user.lost");
  // Without a user.lost path nothing is renamed or appended.
  if (lost.empty()) return;
  if (file_exists(path) && file_exists(lost)) {
    std::string older = user_fname(strprintf("user.lost.%ld", static_cast<long>(now())));
    // When a dated name from the same second exists, the process id is added to the name.
    if (file_exists(older)) older = user_fname(strprintf("user.lost.%ld.%d", static_cast<long>(now()), os_pid()));
    if (::rename(lost.c_str(), older.c_str()) == 0) imsg("kept older settings file as %s", older.c_str());
  }
  // The tail is appended to user.lost even when this rename fails. Because it is the last line,
  // its has_checksum value, which is 0, is the one the reader keeps, so the next read skips the
  // line-count check.
  if (::rename(path.c_str(), lost.c_str()) != 0)
    imsg("Could not rename %s to %s %s", path.c_str(), lost.c_str(), std::strerror(errno));
  UniqueFd fd(::open(lost.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.valid()) {
    [[maybe_unused]] ssize_t n = ::write(fd.get(), tail, std::strlen(tail));
  }
}

// count_stored_folders - folders 1, 2, 3 ... that have an index, to the
// first gap
int count_stored_folders() {
  int n = 0;
  while (n + 1 < kMaxFolders && file_exists(fld_file(n + 1, "index.dat"))) ++n;
  return n;
}

// Clearing ui_changed makes user_write return without writing, so a failed read never overwrites
// user.dat.
void fail_read() { ui_changed = false; }

// has_checksum 0 means no line-count check. checksum holds the count the file claims, and lines
// counts every fgets read.
struct ReadCounts {
  int lines = 0;
  int has_checksum = 0;
  int checksum = -1;
};

// read_lines - applies every line of an open settings file
bool read_lines(std::FILE* f, bool is_default, ReadCounts& c) {
  char buf[kUserLineMax + 1];
  while (std::fgets(buf, sizeof buf, f)) {
    ++c.lines;
    std::string_view line(buf);  // ends at a NUL byte, as the line reader does
    // The two framing keys are read into the counts, never the record.
    std::string_view l = line;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    const std::size_t sp = l.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view key = l.substr(0, sp);
      const std::string_view val = one_line(l.substr(sp + 1));
      // A framing key is taken only when it has a value and is not a user variable. Any other line
      // goes to user_apply_line, which ignores these keys.
      if (!val.empty() && !has_user_prefix(key)) {
        if (key == "checksum") {
          c.checksum = to_int(val);
          continue;
        }
        if (key == "has_checksum") {
          c.has_checksum = to_int(val);
          continue;
        }
      }
    }
    user_apply_line(line, is_default);
  }
  // ferror tells a read error apart from the end of the file.
  return !std::ferror(f);
}

}  // namespace

UserReadState& user_read_state() { return rs(); }

void user_reset() {
  record_defaults();
  // The session's POP host is cleared here, unlike in record_defaults, and the read state is reset
  // so the next user_getinfo reads the file again.
  g_ui.xpophost.clear();
  rs() = UserReadState{};
}

// ---------------------------------------------------------------- encodings

std::string cr_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // CR is dropped and LF becomes "\n". A backslash is doubled so that cr_decode can tell it
    // apart: "a\b" LF "c" becomes "a\\b\nc".
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string cr_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // "\n" gives LF and "\\" gives a backslash; after any other byte both bytes are dropped.
    if (i + 1 >= s.size()) break;  // a final backslash is dropped
    const char n = s[++i];
    if (n == 'n')
      out.push_back('\n');
    else if (n == '\\')
      out.push_back('\\');
    // any other byte: both are dropped
  }
  return out;
}

// user_bare_address - the address inside an address text
std::string user_bare_address(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Text with no at-sign has no address and gives "".
  if (text.find('@') == std::string_view::npos) return {};
  // The last '<' is used: "Fred <fred@x>" gives "fred@x", and a missing '>' takes the rest of the
  // text.
  const std::size_t lt = text.rfind('<');
  if (lt != std::string_view::npos) {
    std::string_view r = text.substr(lt + 1);
    const std::size_t gt = r.find('>');
    return std::string(gt == std::string_view::npos ? r : r.substr(0, gt));
  }
  // A comment in parentheses is cut out and one trailing blank removed: "fred@x (Fred)" gives
  // "fred@x".
  const std::size_t op = text.find('(');
  if (op != std::string_view::npos) {
    const std::size_t cp = text.find(')', op);
    std::string out(text.substr(0, op));
    if (cp != std::string_view::npos) out += text.substr(cp + 1);
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  return std::string(text);
}

// ---------------------------------------------------------------- lists

void add_litem(std::vector<std::string>& list, std::string_view text) { list.insert(list.begin(), std::string(text)); }

int add_newaddr_litem(std::vector<std::string>& list, std::string_view text) {
  // New entries go to the front. Bare addresses are compared with case, and two texts without an
  // at-sign both have "", so they count as the same address.
  const std::string bare = user_bare_address(text);
  for (const std::string& e : list)
    if (user_bare_address(e) == bare) return 0;
  add_litem(list, text);
  return 1;
}

int remove_litem(std::vector<std::string>& list, std::string_view text) {
  // Only the first entry that matches the exact text is removed.
  auto it = std::find(list.begin(), list.end(), text);
  if (it == list.end()) return 0;
  list.erase(it);
  return 1;
}

void user_clear() {
  // Only the pick list ring is cleared; the rest of the record is untouched.
  for (std::string& f : g_ui.ufrom) f.clear();
  g_ui.atfrom = 0;
}

// ---------------------------------------------------------------- line values

// add_folder - "number name" into the folder table
int add_folder(std::string_view value) {
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return 0;
  const int n = to_int(value.substr(0, sp));
  // Numbers outside the table are refused with 0.
  if (n < 0 || n >= kMaxFolders) return 0;
  const std::string name(cut(value.substr(sp + 1), kField));
  g_ui.xfld_name[static_cast<std::size_t>(n)] = name;
  // nxfld grows to the highest number plus one, and lower slots never read keep empty names. "3
  // Work" names slot 3 and makes nxfld at least 4.
  if (n + 1 > g_ui.nxfld) g_ui.nxfld = n + 1;
  imsg("add_folder %d %s\n", n, name.c_str());
  return 1;
}

// add_pophost - "slot host\tuser\thidden\tdel\treply\tport[\ttls]" into a POP slot
int add_pophost(std::string_view value) {
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return 0;
  const int n = to_int(value.substr(0, sp));
  if (n < 0 || n >= kPopSlots) return 0;
  const std::vector<std::string_view> f = split_tabs(value.substr(sp + 1));
  PopAccount& p = g_ui.pop[static_cast<std::size_t>(n)];
  // With no fields the slot is emptied. With one to three fields only the host name is kept, and
  // the account has no user, so user_format skips it.
  if (f.size() < 4) {
    imsg("Change in pophost %d data tokens\n", static_cast<int>(f.size()));
    if (f.empty()) {
      p = PopAccount{};
    } else {
      p.xpop_name = std::string(cut(f[0], kField));
      p.xpop_user.clear();
      p.xpop_pass.clear();
      p.xpop_reply.clear();
      p.xpop_del = 0;
      p.xpop_tls.clear();
    }
    return 1;
  }
  p.xpop_name = std::string(cut(f[0], kField));
  p.xpop_user = std::string(cut(f[1], kField));
  // The third field is stored hidden; it is unhidden with the login identity and kHideSeedPop,
  // which x_hide uses on writing.
  p.xpop_pass = std::string(cut(x_unhide(user_current(), f[2], kHideSeedPop), kField));
  p.xpop_del = to_int(f[3]);
  p.xpop_reply = f.size() > 4 ? std::string(cut(f[4], kField)) : std::string();
  if (f.size() > 5) {
    p.xpop_port = std::string(cut(f[5], kField));
  } else {
    // Without a sixth field the port comes from the ini "port", or "110" when that is unset.
    const std::string& port = wm_ini_get("port");
    p.xpop_port = port.empty() ? "110" : port;
  }
  p.xpop_tls = f.size() > 6 ? std::string(cut(f[6], kField)) : std::string();
  return 1;
}

// add_rule - "number hdr\tcontains\taction\tfolder\taddr\tcase" into a rule slot
int add_rule(std::string_view value) {
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return 0;
  const std::vector<std::string_view> f = split_tabs(value.substr(sp + 1));
  // Bad entries are reported and still return 1. The field count is checked before the rule
  // number.
  if (f.size() < 6) {
    emsg_do(0, strprintf("E18: Error in rule entry %d tokens\n", static_cast<int>(f.size())).c_str());
    return 1;
  }
  const int n = to_int(value.substr(0, sp));
  if (n < 0 || n >= kMaxRules) {
    emsg_do(0, strprintf("E30: Error in rule entry %s\n", printable(value.substr(sp + 1)).c_str()).c_str());
    return 1;
  }
  // The table grows as rules are read: most users have none, and a full
  // table of empty rules would cost every request its memory.
  if (g_ui.rules.size() <= static_cast<std::size_t>(n)) g_ui.rules.resize(static_cast<std::size_t>(n) + 1);
  Rule& r = g_ui.rules[static_cast<std::size_t>(n)];
  r.xrule_hdr = std::string(cut(f[0], kField));
  r.xrule_contains = std::string(cut(f[1], kField));
  r.xrule_action = std::string(cut(f[2], kField));
  r.xrule_folder = std::string(cut(f[3], kField));
  r.xrule_addr = std::string(cut(f[4], kField));
  r.xrule_case = to_int(f[5]);
  if (n + 1 > g_ui.nrules) g_ui.nrules = n + 1;
  return 1;
}

// user_apply_line - one "key value" line into the record
void user_apply_line(std::string_view line, bool is_default) {
  // The line ends at its first NUL byte, and leading blanks are skipped before the key.
  line = line.substr(0, line.find('\0'));
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  const std::string key(cut(line.substr(0, sp), kUserKeyMax));
  std::string val(one_line(line.substr(sp + 1)));
  // An empty value changes nothing, so the field keeps the value it had before this line.
  if (val.empty()) return;
  if (is_default) {
    // Only the first %%user%% in a default.dat value is replaced. With identity "fred@host",
    // "%%user%%@x" becomes "fred@x".
    const std::size_t at = val.find("%%user%%");
    if (at != std::string::npos) val.replace(at, 8, user_local(user_current()));
  }
  const std::string_view v = val;

  if (has_user_prefix(key)) {
    // User variables go to the page variables as they stand and are remembered so that user_format
    // writes them again.
    var_set(key, v);
    remember_uvar(key);
    if (key == "u_eight_bit") g_eight_bit = true;
    return;
  }

  struct IntKey {
    const char* key;
    int UserRecord::*field;
  };
  static const IntKey kInts[] = {
      {"gutokc", &UserRecord::gutokc},
      {"popall", &UserRecord::xpopall},
      {"v_myfrom", &UserRecord::v_myfrom},
      {"uage", &UserRecord::uage},
      {"umax_attach", &UserRecord::umax_attach},
      {"refresh", &UserRecord::refresh},
      {"nnew_sl", &UserRecord::gnnew_sl},
      {"autoadd", &UserRecord::xautoadd},
      {"autoadda", &UserRecord::xautoadda},
      {"page_size", &UserRecord::xpage_size},
      {"wml_page_size", &UserRecord::xwml_page_size},
      {"v_headers", &UserRecord::v_headers},
      {"v_inline", &UserRecord::v_inline},
      {"rejected", &UserRecord::rejected},
      {"fld", &UserRecord::xfolder},
      {"dfld", &UserRecord::xdstfld},
      {"rdst", &UserRecord::rdst},
      {"msgs", &UserRecord::xmsgs},
      {"nextid", &UserRecord::xnextid},
      {"copyself", &UserRecord::xcopyself},
      {"send_autocc", &UserRecord::xautocc},
      {"rmove", &UserRecord::xrmove},
      {"nosortpick", &UserRecord::xnosortpick},
      {"nosortaddr", &UserRecord::xnosortaddr},
      {"wysiwyg", &UserRecord::xwysiwyg},
      {"addsig", &UserRecord::xaddsig},
      {"sends", &UserRecord::sends},
      {"send_day", &UserRecord::send_day},
  };
  struct LongKey {
    const char* key;
    long UserRecord::*field;
  };
  static const LongKey kLongs[] = {
      {"fetch_last", &UserRecord::xfetch_last},
      {"last_login", &UserRecord::xlast_login},
      {"ll", &UserRecord::xll},
      {"log_time", &UserRecord::log_time},
      {"diskuse", &UserRecord::xdiskuse},
      {"disk_quota", &UserRecord::xdiskquota},
      {"max_download_kbytes", &UserRecord::xmax_download_kbytes},
      {"max_download_msgs", &UserRecord::xmax_download_msgs},
  };
  struct TextKey {
    const char* key;
    std::string UserRecord::*field;
    std::size_t max;
  };
  static const TextKey kTexts[] = {
      {"usex", &UserRecord::usex, kField},
      {"child_edit", &UserRecord::child_edit, kField},
      {"parent", &UserRecord::parent, kField},
      {"nm_sound", &UserRecord::nm_sound, kSoundMax},
      {"ni", &UserRecord::ni, kField},
      {"pi", &UserRecord::pi, kField},
      {"dflt_key", &UserRecord::dflt_key, kDfltKeyMax},
      {"real_name", &UserRecord::real_name, kRealNameMax},
      {"abo", &UserRecord::abook_only, kField},
      {"add_book", &UserRecord::xadd_book, kField},
      {"sort_on", &UserRecord::sort_on, kField},
      {"remote_addr", &UserRecord::xremote_addr, kRealNameMax},
      {"addr_books", &UserRecord::addr_books, kField},
      {"gaddr_books", &UserRecord::gaddr_books, kField},
  };
  // The tables are searched in order and the first match returns. Int fields are clamped by
  // to_int, long fields use atoi_prefix, and text is cut to each key's limit.
  for (const IntKey& k : kInts)
    if (key == k.key) {
      g_ui.*k.field = to_int(v);
      return;
    }
  for (const LongKey& k : kLongs)
    if (key == k.key) {
      g_ui.*k.field = atoi_prefix(v);
      return;
    }
  for (const TextKey& k : kTexts)
    if (key == k.key) {
      g_ui.*k.field = std::string(cut(v, k.max));
      return;
    }

  if (key == "from") {
    // Addresses separated by commas; a comma inside a quoted display name
    // ("Bloggs, Fred" <fred@x>) belongs to the address.
    std::size_t start = 0;
    bool quoted = false;
    // The loop runs one past the end so the last address is handled too. "A" <a@x>, b@y gives two
    // calls, and a comma inside the quotes starts none.
    for (std::size_t i = 0; i <= v.size(); ++i) {
      if (i < v.size() && v[i] == '"') quoted = !quoted;
      if (i < v.size() && (quoted || v[i] != ',')) continue;
      user_addfrom_ring(trim(v.substr(start, i - start)));
      start = i + 1;
    }
  } else if (key == "folder") {
    add_folder(v);
  } else if (key == "sig") {
    g_ui.xsig = std::string(cut(cr_decode(v), kSigMax));
  } else if (key == "uaddress") {
    uaddress = cr_decode(v);
  } else if (key == "af:") {
    add_newaddr_litem(g_ui.accept_from, cut(v, kField));
  } else if (key == "rf:") {
    add_newaddr_litem(g_ui.reject_from, cut(v, kField));
  } else if (key == "ch:") {
    add_newaddr_litem(g_ui.children, cut(v, kField));
  } else if (key == "uvar1") {
    uvar1 = cut(v, kField);
  } else if (key == "uvar2") {
    uvar2 = cut(v, kField);
  } else if (key == "uvar3") {
    uvar3 = cut(v, kField);
  } else if (key == "uvar4") {
    uvar4 = cut(v, kField);
  } else if (key == "dflt_reply") {
    std::string r(v);
    // Only a leading "$(user)" is replaced by the local name of the login identity.
    if (r.rfind("$(user)", 0) == 0) r = user_local(user_current()) + r.substr(7);
    g_ui.dflt_reply = std::string(cut(r, kRealNameMax));
  } else if (key == "domain") {
    g_ui.xdomain = std::string(cut(v, kField));
    // The domain also goes into the ini settings, so it applies for the rest of the request.
    ini_set("domain", g_ui.xdomain);
  } else if (key == "v_font") {
    v_font = to_int(v) != 0;
  } else if (key == "frames") {
    xisframes = to_int(v) != 0;
  } else if (key == "v_asis") {
    // The value is used only when save_v_asis is true; otherwise v_asis is false.
    v_asis = ini_true("save_v_asis") ? to_int(v) != 0 : false;
  } else if (key == "c:") {
    g_ui.xcookie = static_cast<int>(tdecode(v));
  } else if (key == "tpl_set") {
    const int t = to_int(v);
    // A number outside the table would index past it.
    ini_state().tpl_set = (t >= 0 && static_cast<std::size_t>(t) <= kTplSetMax) ? t : 0;
  } else if (key == "tcode") {
    g_ui.tcode = to_int(v);
    // tcode_disk keeps the value as it was on disk.
    rs().tcode_disk = g_ui.tcode;
  } else if (key == "body_limit") {
    g_ui.body_limit = atoi_prefix(v);
    if (ini_log_has("body_limit")) imsg("body_limit set from user.dat file to %ld", g_ui.body_limit);
  } else if (key == "sw") {
    // Any value turns sw on; only user_format's sw_next decides whether it is written again.
    g_ui.sw = 1;
  } else if (key == "pophost") {
    add_pophost(v);
  } else if (key == "pop_cur") {
    const int c = to_int(v);
    // A slot number outside 0 to kPopSlots-1 falls back to slot 0.
    g_ui.xpop_cur = (c >= 0 && c < kPopSlots) ? c : 0;
  } else if (key == "rule") {
    add_rule(v);
  }
  // unknown keys (and checksum lines, read by the caller) are ignored
}

// ---------------------------------------------------------------- user variables

void user_var_set(std::string_view name, std::string_view value) {
  // The value comes from the request and templates write page variables as
  // they stand: it is kept HTML-escaped, in the page variable and in user.dat.
  var_set(name, value_encode(value));
  // Every change marks the record changed, so user_write saves it.
  remember_uvar(name);
  ui_changed = true;
}

// user_vars_from_request - clear_uvars, then the u_* fields of form and query
int user_vars_from_request() {
  int n = 0;
  if (auto clear = nform_find("clear_uvars")) {
    std::string_view rest = *clear;
    while (!rest.empty()) {
      // Names are split at commas and blanks. An empty name between two separators does not carry
      // the prefix and is skipped.
      const std::size_t e = rest.find_first_of(", ");
      const std::string_view name = rest.substr(0, e);
      if (has_user_prefix(name)) {
        user_var_set(name, "");
        ++n;
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 1);
    }
  }
  const FormState& fs = form_state();
  // Form fields are set before query fields, so for a name in both the query value is the one
  // kept.
  for (const auto* store : {&fs.form, &fs.query})
    for (const FormEntry& e : *store)
      if (has_user_prefix(e.name)) {
        user_var_set(e.name, e.value);
        // An empty u_eight_bit value turns eight-bit off.
        if (e.name == "u_eight_bit") g_eight_bit = !e.value.empty();
        ++n;
      }
  return n;
}

// ---------------------------------------------------------------- reading

// user_getinfo - read user.dat once per request, with its recovery paths
int user_getinfo(bool create, bool fresh_cookie) {
  UserReadState& st = rs();
  // The file is read at most once per request; later calls return 1 at once.
  if (st.read) return 1;
  const std::string& user = user_current();
  const bool log_rw = ini_log_has("user_rw");

  // The cookie is read before the record is reset, so the token check further down can compare it
  // with the stored gutokc.
  st.utokc = request_cookie("utokc");
  record_defaults();
  if (ini_log_has("body_limit")) imsg("body_limit set from ini file to %ld", g_ui.body_limit);

  // A directory that belongs to another identity is not touched: no lock,
  // no read, no write. The page says so in plain words; the log names both.
  if (const std::string other = user_dir_claimant(user); !other.empty()) {
    lmsg("Refused %s: the directory %s belongs to %s\n", printable(user, 200).c_str(), user_dir(user).c_str(),
         printable(other, 200).c_str());
    f_error("%s", lang_get("This mailbox cannot be opened with that user name. Contact your administrator."));
    fail_read();
    return 0;
  }

  // Without the lock the read goes on only in read-only mode, where user_write never writes.
  if (!user_lock(gcmd) && !lock_state().read_only) {
    imsg("++ Failed to get lock for %s cmd %s", user.c_str(), gcmd.c_str());
    f_error("%s", lang_get("Server busy, please try again."));
    fail_read();
    return 0;
  }
  if (log_rw) imsg("starting user_read %s", user.c_str());

  const std::string udat = user_file(user);
  const bool no_rename = ini_true("no_rename");
  bool cs_failed = false;
  int udat_reads = 0;
  bool is_new = false;
  std::string read_path;

  // Each pass reads one file. A checksum mismatch starts a new pass. After kUserChecksumReads
  // reads of user.dat, the temporary files of step 2 are tried instead.
  for (;;) {
    UniqueFile f;
    std::string tried;
    // Step 1: user.dat itself, waiting briefly when it is missing.
    if (udat_reads < kUserChecksumReads) {
      tried = udat;
      f = open_read(udat);
      // A missing user.dat is never a write under way (it is replaced by
      // a rename): the user is new, or a temporary file below is used. Only
      // an open that failed otherwise (out of descriptors, say) is tried
      // again.
      while (!f && !no_rename && errno != ENOENT) {
        const int err = errno;
        if (st.open_retries >= kUserOpenRetries) {
          imsg("Could not open %s %s\n", udat.c_str(), std::strerror(err));
          break;
        }
        imsg("Couldn't open %s %s trying sleep .1\n", udat.c_str(), std::strerror(err));
        ++st.open_retries;
        sleep_ms(kOpenRetryMs);
        f = open_read(udat);
      }
      if (f) ++udat_reads;
    }
    // Step 2: the newest file another writer left.
    if (!f) {
      std::vector<std::string> names;
      const std::string dir = user_dir(user);
      // The last name listed is opened: user_*.dat under no_rename, where the newest write stays
      // under its temporary name, and user_*.tmp otherwise.
      wild_find2(dir, no_rename ? "user_*.dat" : "user_*.tmp", names, kUserTmpListMax);
      if (!names.empty()) {
        tried = user_fname(names.back());
        f = open_read(tried);
        if (!f) imsg("Can't open %s Error: %s", tried.c_str(), std::strerror(errno));
      }
    }
    // With nothing tried, messages and set_aside refer to user.dat.
    if (tried.empty()) tried = udat;

    // Steps 3 and 4: nothing readable.
    if (!f && !create) {
      const char* url = ini_state().path_script.c_str();
      if (gwml)
        f_error(lang_get("User settings lost please let system administrator know. You will have to "
                         "<a href=\"%s\">login</a> again to create new settings."),
                url);
      else
        f_error(lang_get("User settings lost please let system administrator know. You will have to "
                         "<a target=\"_top\" href=\"%s\">login</a> again to create new settings."),
                url);
      // A failed read without create sets the file aside with has_checksum 00, which to_int reads
      // as 0, so the saved file is never line-checked again.
      set_aside(tried, "has_checksum 00\n");
      fail_read();
      return 0;
    }
    if (!f) {
      const bool has_mail = file_exists(fld_file(0, "index.dat"));
      // The old file is set aside only when the user had mail in folder 0 or a read failed its
      // check. lost_folders then keeps the number of stored folders so that their names can be
      // restored further down.
      if (has_mail || (cs_failed && file_exists(tried))) {
        set_aside(tried, "has_checksum 0\n");
        if (cs_failed)
          f_error(lang_get("User settings corrupt, {%s} renamed user.lost, creating new settings. Please let "
                           "system administrator know."),
                  tried.c_str());
        else
          f_error(lang_get("User settings lost {%s} renamed user_lost, creating new settings. Please let system "
                           "administrator know."),
                  tried.c_str());
        st.lost_folders = count_stored_folders();
      }
      // Step 6: a new user, from default.dat.
      const std::string ddat = user_default();
      imsg("New user, reading default user settings (%s)\n", ddat.c_str());
      // The record is reset again so that nothing read from a damaged file mixes with default.dat.
      record_defaults();
      g_ui.v_inline = 1;
      g_ui.xautoadd = 1;
      g_ui.xautoadda = 1;
      // Rows a list page shows (ini pagesize; unset: the whole folder). A
      // later choice of the user's own, 0 included, is kept.
      g_ui.xpage_size = static_cast<int>(std::clamp(ini_num("pagesize"), 0L, kNewUserPageSizeMax));
      // Checked after set_aside, so a refused new user still has any lost file moved to user.lost.
      if (ini_true("no_new_users")) {
        f_error("%s", lang_get("Sorry, new account creation has been disabled (no_new_users true set)."));
        fail_read();
        return 0;
      }
      is_new = true;
      f = open_read(ddat);
      if (!f) {
        imsg("Could not open default user file %s %s\n", ddat.c_str(), std::strerror(errno));
        // Without default.dat the user is still new, with the record's built-in defaults.
        break;
      }
      ReadCounts c;
      if (log_rw) imsg("Reading file %s", ddat.c_str());
      if (!read_lines(f.get(), true, c)) {
        f_error(lang_get("Error while reading user.dat file %s Error=%s"), udat.c_str(), std::strerror(errno));
        imsg("Error reading user.dat");
        fail_read();
        return 0;
      }
      break;
    }

    // Step 7: the lines of the file found.
    if (log_rw) imsg("Reading file %s", tried.c_str());
    ReadCounts c;
    if (!read_lines(f.get(), false, c)) {
      f_error(lang_get("Error while reading user.dat file %s Error=%s"), udat.c_str(), std::strerror(errno));
      imsg("Error reading user.dat");
      fail_read();
      return 0;
    }
    f.reset();
    if (log_rw)
      imsg("user.dat read for %s has_checksum=%d cs=%d cf %d", user.c_str(), c.has_checksum, c.lines, c.checksum);

    // Step 9: the line count.
    if (!ini_true("no_checksum") && c.has_checksum != 0 && c.checksum != c.lines) {
      // cs_fails lives in the read state, so mismatches add up over the request. At
      // kUserChecksumFails the read stops.
      ++st.cs_fails;
      if (st.cs_fails >= kUserChecksumFails) {
        f_error(lang_get("read %s %d fails aborting"), tried.c_str(), st.cs_fails);
        fail_read();
        return 0;
      }
      imsg("read %s checksum error %d != %d retry in 1 sec", tried.c_str(), c.lines, c.checksum);
      // Start the next read from a clean record, not only a clean folder
      // table, so nothing of the damaged read is kept.
      record_defaults();
      uvar1.clear();
      uvar2.clear();
      uvar3.clear();
      uvar4.clear();
      uaddress.clear();
      sleep_ms(kCsRetryMs);
      cs_failed = true;
      continue;
    }
    read_path = tried;
    break;
  }

  if (fresh_cookie) {
    // The stored token and the cookie are both dropped, so the check below passes and gutokc stays
    // 0.
    g_ui.gutokc = 0;
    st.utokc.clear();
  }

  // Step 10: post-processing.
  if (g_ui.nxfld > 2) {
    const std::string* names[3] = {&wm_ini_get("new_mail_name"), &wm_ini_get("waste_name"), &wm_ini_get("copy_name")};
    for (std::size_t i = 0; i < 3; ++i)
      if (!names[i]->empty() && find_folder(*names[i]) < 0) g_ui.xfld_name[i] = *names[i];
  }
  if (g_ui.nxfld == 0) {
    const std::string& nm = wm_ini_get("new_mail_name");
    g_ui.xfld_name[0] = nm.empty() ? "New Mail" : nm;
    g_ui.nxfld = 1;
  }
  const std::string& waste = wm_ini_get("waste_name");
  // The waste and copies folders are found by name, or added at the next free number; -1 means the
  // table is full.
  g_ui.xwaste = folder_need(waste.empty() ? "Trash Can" : waste);
  const std::string& copies = wm_ini_get("copy_name");
  g_ui.xcopyfld = folder_need(copies.empty() ? "Copies to self" : copies);
  // Lost folders get placeholder names. With lost_folders 4 and nxfld 3, "3 folder 4" and "4
  // folder 5" are added.
  for (int n = g_ui.nxfld; n <= st.lost_folders && n < kMaxFolders; ++n)
    add_folder(strprintf("%d folder %d", n, n + 1));

  // The -1 markers from record_defaults become the ini defaults.
  if (g_ui.xdiskquota == -1) g_ui.xdiskquota = ini_num("default_quota");
  if (g_ui.xmax_download_kbytes == -1) g_ui.xmax_download_kbytes = ini_num("default_max_dkbytes");
  if (g_ui.xmax_download_msgs == -1) g_ui.xmax_download_msgs = ini_num("default_max_dmsgs");

  user_vars_from_request();

  const std::string& langf = wm_ini_get("language_file");
  if (!langf.empty()) lang_read(file_tpl(langf));

  // A stored token of 0 takes the cookie's value. Any other stored token must equal the cookie, or
  // the read fails and the session is marked bad.
  if (g_ui.gutokc == 0 || fresh_cookie) {
    if (!st.utokc.empty()) g_ui.gutokc = to_int(st.utokc);
  } else if (to_int(st.utokc) != g_ui.gutokc) {
    st.bad_session = true;
    if (!st.utokc.empty()) {
      f_error(lang_get("Invalid utokc for %s\n"), user.c_str());
      imsg("Invalid utokc %d<>%d", g_ui.gutokc, to_int(st.utokc));
    } else {
      f_error(lang_get("Cookie expired for %s\n"), user.c_str());
    }
    fail_read();
    return 0;
  }

  st.is_new = is_new;
  st.read = true;
  // A new user has no path to remove, so user_write deletes no file after the first write.
  st.path_read = is_new ? std::string() : read_path;
  return 1;
}

// ---------------------------------------------------------------- writing

// user_format - the whole file as user_write writes it
std::string user_format() {
  UserRecord& u = g_ui;
  const bool checksum = !ini_true("no_checksum");
  std::string out;
  // count starts at 2 for the has_checksum and checksum lines, which are added to out directly and
  // not through line.
  int count = 2;
  auto line = [&](const std::string& s) {
    out += s;
    ++count;
  };
  auto text = [&](const char* key, std::string_view v) {
    line(strprintf("%s %s\n", key, std::string(one_line(v)).c_str()));
  };
  auto text_if = [&](const char* key, std::string_view v) {
    if (!one_line(v).empty()) text(key, v);
  };
  auto num = [&](const char* key, long v) { line(strprintf("%s %ld\n", key, v)); };
  auto num_if = [&](const char* key, long v) {
    if (v != 0) num(key, v);
  };

  if (checksum) out += "has_checksum -1\n";
  for (const std::string& f : u.ufrom)
    if (!one_line(f).empty()) text("from", f);
  for (int i = 0; i < u.nxfld && i < kMaxFolders; ++i) {
    const std::string& name = u.xfld_name[static_cast<std::size_t>(i)];
    if (!one_line(name).empty()) line(strprintf("folder %d %s\n", i, std::string(one_line(name)).c_str()));
  }
  text("sig", cr_encode(u.xsig));
  if (!uaddress.empty()) text("uaddress", cr_encode(uaddress));
  text_if("usex", u.usex);
  text_if("child_edit", u.child_edit);
  text_if("parent", u.parent);
  for (const std::string& a : u.accept_from) text_if("af:", a);
  for (const std::string& a : u.reject_from) text_if("rf:", a);
  if (u.parent.empty())
    for (const std::string& a : u.children) text_if("ch:", a);
  text("nm_sound", u.nm_sound);
  text_if("ni", u.ni);
  text_if("pi", u.pi);
  text_if("uvar1", uvar1);
  text_if("uvar2", uvar2);
  text_if("uvar3", uvar3);
  text_if("uvar4", uvar4);
  num_if("gutokc", u.gutokc);
  text("dflt_key", u.dflt_key);
  const std::string cur_host = !u.xpophost.empty() ? u.xpophost : u.pop[0].xpop_name;
  const std::size_t ph = u.dflt_reply.find("$(pophost)");
  // Formatting changes the record too: $(pophost) in dflt_reply becomes the session host, or slot
  // 0's host, and stays replaced.
  if (ph != std::string::npos && !cur_host.empty()) u.dflt_reply.replace(ph, 10, cur_host);
  text("dflt_reply", u.dflt_reply);
  text_if("domain", u.xdomain);
  text("real_name", u.real_name);
  num_if("popall", u.xpopall);
  num("v_font", v_font);
  num("v_myfrom", u.v_myfrom);
  num("uage", u.uage);
  num("umax_attach", u.umax_attach);
  num("refresh", u.refresh);
  num_if("nnew_sl", u.gnnew_sl);
  num("frames", xisframes);
  num("autoadd", u.xautoadd);
  num("autoadda", u.xautoadda);
  text_if("abo", u.abook_only);
  text_if("add_book", u.xadd_book);
  if (u.xpage_size > 0) num("page_size", u.xpage_size);
  if (u.xwml_page_size > 0) num("wml_page_size", u.xwml_page_size);
  num("v_headers", u.v_headers);
  num("v_inline", u.v_inline);
  num("v_asis", v_asis);
  num("fetch_last", u.xfetch_last);
  num_if("rejected", u.rejected);
  num("last_login", u.xlast_login);
  num("ll", u.xll);
  if (u.xcookie != 0) text("c:", tencode(u.xcookie));
  text_if("sort_on", u.sort_on);
  // log_time is set to the time of this write.
  u.log_time = now();
  num("log_time", u.log_time);
  num("fld", u.xfolder);
  num_if("dfld", u.xdstfld);
  num("rdst", u.rdst);
  num("diskuse", u.xdiskuse);
  num("msgs", u.xmsgs);
  num("tpl_set", ini_state().tpl_set);
  num("disk_quota", u.xdiskquota);
  num("max_download_kbytes", u.xmax_download_kbytes);
  num("max_download_msgs", u.xmax_download_msgs);
  num("nextid", u.xnextid);
  num("copyself", u.xcopyself);
  num("send_autocc", u.xautocc);
  num("rmove", u.xrmove);
  num_if("nosortpick", u.xnosortpick);
  num_if("nosortaddr", u.xnosortaddr);
  num_if("wysiwyg", u.xwysiwyg);
  num("addsig", u.xaddsig);
  num("tcode", u.tcode);
  num("sends", u.sends);
  num("send_day", u.send_day);
  num_if("body_limit", u.body_limit);
  if (rs().sw_next) line("sw 1\n");
  text("remote_addr", remote_addr);
  text_if("addr_books", u.addr_books);
  text_if("gaddr_books", u.gaddr_books);

  const std::string& ident = user_current();
  for (int i = 0; i < kPopSlots; ++i) {
    PopAccount& p = u.pop[static_cast<std::size_t>(i)];
    if (p.xpop_name.empty() || p.xpop_user.empty()) {
      // An account without a host or a user is not written, and pop_cur moves to 0 when it pointed
      // at that slot.
      if (u.xpop_cur == i) u.xpop_cur = 0;
      continue;
    }
    std::string port = p.xpop_port;
    // Slot 0 always takes the ini port, or "110", whatever port it holds.
    if (i == 0 || port.empty()) {
      port = wm_ini_get("port");
      if (port.empty()) port = "110";
    }
    // The account's TLS setting, when it has one, is a seventh field that
    // older readers ignore.
    const std::string tls = p.xpop_tls.empty() ? std::string() : "\t" + tab_field(p.xpop_tls);
    line(strprintf("pophost %d %s\t%s\t%s\t%d\t%s\t%s%s\n", i, tab_field(p.xpop_name).c_str(),
                   tab_field(p.xpop_user).c_str(), x_hide(ident, p.xpop_pass, kHideSeedPop).c_str(), p.xpop_del,
                   tab_field(p.xpop_reply).c_str(), tab_field(port).c_str(), tls.c_str()));
  }
  num("pop_cur", u.xpop_cur);

  const char* no_rule = lang_get("(No Rule)");
  int rn = 0;
  for (int i = 0; i < u.nrules && i < static_cast<int>(u.rules.size()); ++i) {
    const Rule& r = u.rules[static_cast<std::size_t>(i)];
    // Rules whose header holds the "(No Rule)" text are dropped, and the rest are numbered from 0
    // again. Read back, they stay in the same order.
    if (*no_rule && r.xrule_hdr.find(no_rule) != std::string::npos) continue;
    line(strprintf("rule %d %s\t%s\t%s\t%s\t%s\t%d\t\n", rn++, tab_field(r.xrule_hdr).c_str(),
                   tab_field(r.xrule_contains).c_str(), tab_field(r.xrule_action).c_str(),
                   tab_field(r.xrule_folder).c_str(), tab_field(r.xrule_addr).c_str(), r.xrule_case));
  }

  for (const std::string& name : rs().uvar_names) {
    // A name that could not be read back as one key is not written.
    if (!has_user_prefix(name) || name.find_first_of(" \t\r\n") != std::string::npos) continue;
    const std::string& value = var_find(name);
    if (!one_line(value).empty()) text(name.c_str(), value);
  }
  // The count covers every line written, these two included, so it matches what read_lines counts.
  if (checksum) out += strprintf("checksum %d\n", count);
  return out;
}

// user_write - write the record to a temporary file and rename it over user.dat
void user_write() {
  const std::string& user = user_current();
  if (ini_log_has("user_rw")) imsg("user_write: c=%d  ro=%d %s", ui_changed, lock_state().read_only, user.c_str());
  if (!ui_changed) return;
  if (lock_state().read_only) {
    imsg("++ cmd=%s user_write called with changed true and read_only true", gcmd.c_str());
    return;
  }
  // A record that was never read holds defaults only; writing it would
  // replace the user's settings with them.
  if (!rs().read) {
    imsg("++ cmd=%s user_write called for %s without settings read", gcmd.c_str(), user.c_str());
    return;
  }
  // A record with no POP host in slot 0 is never written.
  if (g_ui.pop[0].xpop_name.empty()) {
    emsg_do(0, "E33: No pop host data so user.dat write aborted\n");
    return;
  }
  if (g_ui.nxfld == 0 && !ini_true("no_trash")) {
    f_error(lang_get("No folder information so user.dat write aborted for %s\n"), user.c_str());
    return;
  }
  const std::string udat = user_file(user);
  const std::string tmp = user_file_new(user);
  // The new contents go to a separate file first, so user.dat is replaced whole or not at all.
  UniqueFd fd(file_create(tmp, false));
  if (!fd.valid()) {
    f_error(lang_get("User_write: Cannot wopen (%s) (%s)"), udat.c_str(), std::strerror(errno));
    return;
  }
  if (ini_log_has("user_rw")) imsg("user_writeing %s", tmp.c_str());

  const std::string body = user_format();
  // On a failed write or commit the temporary file is removed and user.dat stays as it was.
  if (!write_all(fd.get(), body) || !file_commit(fd)) {
    const int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    f_error(lang_get("user_write failed for %s Error=%s"), user.c_str(), std::strerror(err));
    return;
  }
  if (ini_log_has("user_rw")) {
    const long lines = std::count(body.begin(), body.end(), '\n');
    imsg("user_write: cs=%ld %s", lines, user.c_str());
  }
  // ui_changed is cleared once the temporary file is committed, so a later call in the request
  // does not write again.
  ui_changed = false;

  // The file read at the start is deleted only when it is not the one the
  // rename replaces: user.dat is never missing, not even for a moment.
  const bool no_rename = ini_true("no_rename");
  const std::string old = rs().path_read;
  auto remove_old = [&]() {
    // The file read is removed only when it differs from both user.dat and the new file. A new
    // user's empty path removes nothing.
    if (old.empty() || old == udat || old == tmp) return;
    for (int i = 1; i <= kUserRemoveTries; ++i) {
      // A file already gone counts as removed; other errors are tried kUserRemoveTries times.
      if (::unlink(old.c_str()) == 0 || errno == ENOENT) break;
      imsg("Unable to remove old user data file %d %s\n", i, std::strerror(errno));
      sleep_ms(kRemoveRetryMs);
    }
  };
  // Under no_rename the temporary file stays as the settings file, and user_getinfo finds it as
  // user_*.dat.
  if (no_rename) {
    remove_old();
    rs().path_read = tmp;
    return;
  }
  // file_install tries kUserRenameTries times, kRenameRetryMs apart. On failure the old user.dat
  // and the old path_read are left in place.
  if (!file_install(tmp, udat, kUserRenameTries, kRenameRetryMs)) {
    imsg("Failed to rename %s to %s", tmp.c_str(), udat.c_str());
    return;
  }
  remove_old();
  rs().path_read = udat;
}

}  // namespace ondral

#include "accounts/userdir.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ini.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "request/page.h"

namespace ondral {

namespace {

// The directory chosen for a user whose old and new directory differ.
struct DirChoice {
  std::string user, fresh, old;  // what the choice was made for
  std::string dir;               // the choice
};

struct UserDirState {
  int method = 0;    // 0: not read yet
  int hash_num = 0;  // 0: not read yet
  std::string current;
  DirChoice choice;  // for the current user
};

UserDirState& uds() {
  static UserDirState s;
  return s;
}

// The escape code of every byte that is written as '_' + code.
constexpr char code_of(unsigned char c) {
  switch (c) {
    case ' ':
      return '4';
    case '!':
      return '5';
    case '"':
      return '6';
    case '#':
      return '7';
    case '$':
      return '8';
    case '%':
      return '9';
    case '&':
      return 'A';
    case '\'':
      return 'B';
    case '(':
      return 'C';
    case ')':
      return 'D';
    case '*':
      return 'E';
    case '+':
      return 'F';
    case ',':
      return 'G';
    case '-':
      return 'H';
    case '.':
      return 'I';
    case '/':
      return 'J';
    case ':':
      return '0';
    case ';':
      return 'K';
    case '<':
      return 'L';
    case '=':
      return 'M';
    case '>':
      return 'N';
    case '?':
      return 'O';
    case '@':
      return 'P';
    case '[':
      return 'Q';
    case '\\':
      return 'R';
    case ']':
      return 'S';
    case '^':
      return 'T';
    case '_':
      return '_';
    case '`':
      return 'U';
    case '{':
      return 'V';
    case '|':
      return 'W';
    case '}':
      return 'X';
    case '~':
      return 'Y';
    case 0x7F:
      return 'Z';
    default:
      return 0;
  }
}

constexpr bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr char kHex[] = "0123456789abcdef";

// put_code - the bytes of one code, each while room remains
void put_code(std::string& out, std::size_t room, const std::string& code) {
  for (char c : code) {
    if (out.size() >= room) return;
    out.push_back(c);
  }
}

// rencode_do - the escape, with or without '*' passing unchanged; exact:
// control and high bytes are written "_x" + hex instead of being dropped
std::string rencode_do(std::string_view text, std::size_t cap, bool keep_star, bool exact = false) {
  std::string out;
  if (cap == 0) return out;
  const std::size_t room = cap - 1;
  for (unsigned char c : text) {
    if (out.size() >= room) break;
    if (c < 0x20 || c >= 0x80) {
      if (exact) put_code(out, room, {'_', 'x', kHex[c >> 4], kHex[c & 15]});
      continue;
    }
    if (is_alnum(c) || (keep_star && c == '*')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    put_code(out, room, {'_', code_of(c)});
  }
  return out;
}

// hex_value - a lower-case hex digit's value, or -1
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// byte_code - the byte of an escape's code letter (the one after '_' or
// '+'), or -1 when the letter is no code
int byte_code(char code) {
  for (int c = 0x20; c < 0x80; ++c)
    if (code_of(static_cast<unsigned char>(c)) == code) return c;
  return -1;
}

// undo_escape - decodes text written with esc as the escape byte
std::string undo_escape(std::string_view text, char esc) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != esc) {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) {
      if (esc != '_') out.push_back(esc);  // a lone '_' left by a cut escape
      break;
    }
    const char code = text[i + 1];
    if (code == 'x' && i + 3 < text.size() && hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3])));
      i += 3;
      continue;
    }
    const int found = byte_code(code);
    if (found < 0) {
      out.push_back(esc);
      continue;  // the letter after it is copied as it stands
    }
    out.push_back(static_cast<char>(found));
    ++i;
  }
  return out;
}

// hash_letter, hash_digit - the two characters that stand for a sum
char hash_letter(unsigned v) { return static_cast<char>('a' + v / 10); }
char hash_digit(unsigned v) { return static_cast<char>('0' + v % 10); }

// is_dots - a component made only of dots that the OS treats specially
bool is_dots(std::string_view s) { return s == "." || s == ".."; }

// refuse - logs a name that may not go into a path
std::string refuse(const char* what, std::string_view name) {
  imsg("Refused %s name {%s}\n", what, printable(name, 100).c_str());
  return {};
}

int hash_num() {
  UserDirState& s = uds();
  if (s.hash_num == 0) {
    long n = ini_num("hash_num");
    s.hash_num = (n <= 0 || n > static_cast<long>(kHash1Max)) ? kDefaultHashNum : static_cast<int>(n);
  }
  return s.hash_num;
}

}  // namespace

// rencode_code - the code letter of an escaped byte
char rencode_code(unsigned char c) { return code_of(c); }

// rencode - the file-name escape
std::string rencode(std::string_view text, std::size_t cap) { return rencode_do(text, cap, false); }

// rencodew - the escape for wildcards: '*' survives
std::string rencodew(std::string_view text, std::size_t cap) { return rencode_do(text, cap, true); }

// rdecode - undo the file-name escape (rencode and name_escape)
std::string rdecode(std::string_view text) { return undo_escape(text, '_'); }

// name_escape - the reversible method-2 form of a name
std::string name_escape(std::string_view text, std::size_t cap) { return rencode_do(text, cap, false, true); }

// nhash - the method-2 relative directory
std::string nhash(std::string_view escaped) {
  std::string_view name = cut(escaped, kNhashMax);
  unsigned a = 0, b = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned v = static_cast<unsigned char>(name[i]);
    if (i % 2 == 0)
      a = (a + v) % 256;
    else
      b = (b + v) % 256;
  }
  std::string out = "n_";
  out += hash_letter(a);
  out += hash_digit(a);
  out += '/';
  out += hash_letter(b);
  out += hash_digit(b);
  out += '/';
  out += name;
  return out;
}

// makenice3 - the method-1 cleaning
std::string makenice3(std::string_view text, const NiceAllow& allow) {
  std::string out(text);
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = is_alnum(c) || c == '@' || c == '%' || (c == '.' && allow.dot) || (c == '-' && allow.dash) ||
                (c == '/' && allow.slash);
    if (!keep) ch = '_';
  }
  // With '.' kept, a name such as ".." (or "../x" when '/' is kept too)
  // would climb out of the work area: a component made only of dots loses
  // them.
  if (allow.dot) {
    std::size_t start = 0;
    while (start <= out.size()) {
      std::size_t end = out.find('/', start);
      if (end == std::string::npos) end = out.size();
      if (is_dots(std::string_view(out).substr(start, end - start)))
        for (std::size_t i = start; i < end; ++i) out[i] = '_';
      start = end + 1;
    }
  }
  return out;
}

std::string makenice3(std::string_view text) {
  NiceAllow allow;
  allow.dot = ini_true("allow.") != 0;
  allow.dash = ini_true("allow-") != 0;
  allow.slash = ini_true("allow/") != 0;
  return makenice3(text, allow);
}

// name_clean - the reversible method-1 form of a name
std::string name_clean(std::string_view text, const NiceAllow& allow) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep = is_alnum(c) || c == '@' || c == '%' || (c == '.' && allow.dot && i > 0) ||
                      (c == '-' && allow.dash);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x80) {
      out += {'+', 'x', kHex[c >> 4], kHex[c & 15]};
    } else {
      out += {'+', code_of(c)};
    }
  }
  return out;
}

std::string name_clean(std::string_view text) {
  NiceAllow allow;
  allow.dot = ini_true("allow.") != 0;
  allow.dash = ini_true("allow-") != 0;
  return name_clean(text, allow);
}

// name_unclean - undo name_clean
std::string name_unclean(std::string_view text) { return undo_escape(text, '+'); }

// hash1_dir - the method-1 relative directory
std::string hash1_dir(std::string_view cleaned, int n) {
  if (n < 1 || n > static_cast<int>(kHash1Max)) n = kDefaultHashNum;
  std::size_t un = static_cast<std::size_t>(n);
  if (cleaned.size() < un) return "u_" + std::string(cleaned);
  std::string out = "u_";
  out += cleaned.substr(0, un);
  out += '/';
  out += cut(cleaned, kHash1Max - un);
  return out;
}

// host_rename - keep the directories of a renamed POP host
std::string host_rename(std::string_view user, std::string_view pophost, std::string_view original_pophost) {
  if (pophost.empty() || original_pophost.empty() || pophost == original_pophost) return std::string(user);
  std::size_t at = user.rfind('@');
  if (at == std::string_view::npos || at + 1 >= user.size()) return std::string(user);
  std::string_view host = user.substr(at + 1);
  if (host.size() < pophost.size() || !iequals(host.substr(0, pophost.size()), pophost)) return std::string(user);
  std::string out(user.substr(0, at));
  out += '@';
  out += original_pophost;
  return out;
}

// path_join - base + '/' + name, cut without leaving a dot component
std::string path_join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  if (out.size() > kPathMax) {
    out.resize(kPathMax);
    std::size_t slash = out.rfind('/');
    std::string_view last = std::string_view(out).substr(slash == std::string::npos ? 0 : slash + 1);
    if (is_dots(last)) out.resize(slash == std::string::npos ? 0 : slash + 1);
  }
  return out;
}

// name_is_component - one plain path component
bool name_is_component(std::string_view name) {
  return !name.empty() && !is_dots(name) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// name_is_relative - a relative path that stays below its directory
bool name_is_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// hash_method - 1 or 2, read once per process
int hash_method() {
  UserDirState& s = uds();
  if (s.method == 0) {
    const std::string& v = wm_ini_get("hash_method");
    s.method = (iequals(v, "nhash") || v == "2") ? 2 : 1;
  }
  return s.method;
}

namespace {

// renamed - the name a user's directory is made from
std::string renamed(std::string_view user) {
  return host_rename(user, wm_ini_get("pophost"), wm_ini_get("original_pophost"));
}

// work_base - the work range whose bounds hold the user name, else the
// work area
std::string work_base(std::string_view user) {
  for (const WorkArea& w : ini_state().work)
    if (w.first <= user && user < w.end) return w.dir.empty() ? file_work_dir() : w.dir;
  return file_work_dir();
}

// ud_is_dir - a real directory (a symlink does not count: the store never
// makes one, and following it could lead out of the work area)
bool ud_is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// choose_dir - which of a user's two directories is used (see userdir.h)
std::string choose_dir(std::string_view user, const std::string& fresh, const std::string& old) {
  if (!ud_is_dir(old)) return fresh;
  const std::string stored = dir_identity(old);
  if (!stored.empty() && same_identity(stored, user)) return old;
  if (ud_is_dir(fresh)) return fresh;
  std::string owner_id = stored;
  if (stored.empty()) {
    const SettingsOwner owner = settings_owner(old);
    if (owner.found && settings_owner_is(owner, user)) return old;
    if (owner.found) owner_id = owner.user + "@" + owner.host;
  }
  // Said once: from the first sign-in on, the new directory exists.
  if (owner_id.empty())
    lmsg("The older directory %s names no owner: %s gets a directory of its own\n", old.c_str(),
         printable(user, 200).c_str());
  else
    lmsg("The older directory %s belongs to %s, not to %s: %s gets a directory of its own\n", old.c_str(),
         printable(owner_id, 200).c_str(), printable(user, 200).c_str(), printable(user, 200).c_str());
  return fresh;
}

}  // namespace

// user_dir_rel - the relative directory of a new user
std::string user_dir_rel(std::string_view user) {
  const std::string name = renamed(user);
  if (hash_method() == 2) return nhash(name_escape(name));
  return hash1_dir(name_clean(name), hash_num());
}

// user_dir_rel_old - the relative directory by the older, lossy rule
std::string user_dir_rel_old(std::string_view user) {
  const std::string name = renamed(user);
  if (hash_method() == 2) return nhash(rencode(name));
  return hash1_dir(makenice3(name), hash_num());
}

std::string user_dir_fresh(std::string_view user) { return path_join(work_base(user), user_dir_rel(user)); }

std::string user_dir_old(std::string_view user) { return path_join(work_base(user), user_dir_rel_old(user)); }

// user_dir - the user's directory, in its work range or the work area
std::string user_dir(std::string_view user) {
  std::string fresh = user_dir_fresh(user);
  std::string old = user_dir_old(user);
  if (fresh == old) return fresh;
  UserDirState& s = uds();
  const bool current = user == s.current;
  if (current && s.choice.user == user && s.choice.fresh == fresh && s.choice.old == old) return s.choice.dir;
  std::string dir = choose_dir(user, fresh, old);
  if (current) s.choice = DirChoice{std::string(user), std::move(fresh), std::move(old), dir};
  return dir;
}

// ---------------------------------------------------------------- ownership

// same_identity - equal, or one user at the two names of a renamed host
bool same_identity(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string& pophost = wm_ini_get("pophost");
  const std::string& original = wm_ini_get("original_pophost");
  if (pophost.empty() || original.empty() || pophost == original) return false;
  const std::size_t at_a = a.rfind('@');
  const std::size_t at_b = b.rfind('@');
  if (at_a == std::string_view::npos || at_b == std::string_view::npos || a.substr(0, at_a) != b.substr(0, at_b))
    return false;
  auto renamed_host = [&](std::string_view h) { return iequals(h, pophost) || iequals(h, original); };
  return renamed_host(a.substr(at_a + 1)) && renamed_host(b.substr(at_b + 1));
}

// dir_identity - the first line of a directory's identity file
std::string dir_identity(const std::string& dir) {
  if (dir.empty()) return {};
  UniqueFile f(std::fopen(path_join(dir, kIdentityFile).c_str(), "rb"));
  if (!f) return {};
  char buf[kField + 2] = {};
  if (std::fgets(buf, sizeof buf, f.get()) == nullptr) return {};
  std::string_view line(buf, std::strlen(buf));
  const std::size_t e = line.find_first_of("\r\n");
  return std::string(cut(line.substr(0, e), kField));
}

// settings_owner - slot 0 of a directory's user.dat
SettingsOwner settings_owner(const std::string& dir) {
  SettingsOwner owner;
  if (dir.empty()) return owner;
  UniqueFile f(std::fopen(path_join(dir, "user.dat").c_str(), "rb"));
  if (!f) return owner;
  // Lines are taken as the settings reader takes them: at most 2046 bytes
  // at a time, ending at a NUL byte, leading blanks skipped.
  char buf[2047];
  while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    std::string_view line(buf);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.substr(0, 8) != "pophost ") continue;
    line.remove_prefix(8);
    const std::size_t e = line.find_first_of("\r\n");
    line = line.substr(0, e);
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || atoi_prefix(line.substr(0, sp)) != 0) continue;
    std::string_view rest = line.substr(sp + 1);
    std::string_view fields[4];
    std::size_t n = 0;
    while (n < 4) {
      const std::size_t t = rest.find('\t');
      fields[n++] = rest.substr(0, t);
      if (t == std::string_view::npos) break;
      rest.remove_prefix(t + 1);
    }
    if (n < 4) {  // a slot line without its first four fields clears the slot
      owner = SettingsOwner{};
      continue;
    }
    owner.host = std::string(cut(fields[0], kField));
    owner.user = std::string(cut(fields[1], kField));
    owner.found = !owner.user.empty();
  }
  return owner;
}

// settings_owner_is - the account of a user.dat is this identity's
bool settings_owner_is(const SettingsOwner& owner, std::string_view user) {
  if (!owner.found) return false;
  if (ini_true("peruser_pophost"))
    return user.size() > owner.user.size() && user.substr(0, owner.user.size()) == owner.user &&
           user[owner.user.size()] == '@';
  return same_identity(owner.user + "@" + owner.host, user);
}

// user_dir_claimant - who else holds the user's directory
std::string user_dir_claimant(std::string_view user) {
  const std::string dir = user_dir(user);
  if (!ud_is_dir(dir)) return {};
  const std::string stored = dir_identity(dir);
  if (!stored.empty()) return same_identity(stored, user) ? std::string() : stored;
  const SettingsOwner owner = settings_owner(dir);
  if (!owner.found || settings_owner_is(owner, user)) return {};
  std::string other = owner.user + "@" + owner.host;
  if (user_dir_old(other) == dir || user_dir_fresh(other) == dir) return other;
  return {};
}

// user_identity_keep - the identity file of a directory that has none
bool user_identity_keep(std::string_view user) {
  const std::string dir = user_dir(user);
  if (dir.empty()) return false;
  if (!dir_identity(dir).empty()) return true;
  const std::string path = path_join(dir, kIdentityFile);
  create_dir(path);
  if (!file_replace(path, path_join(dir, strprintf("identity_%d.tmp", os_pid())),
                    std::string(cut(user, kField)) + "\n")) {
    lmsg("Can't keep the identity of %s in %s: %s\n", printable(user, 200).c_str(), path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// user_file - the user's settings file
std::string user_file(std::string_view user) { return path_join(user_dir(user), "user.dat"); }

// user_file_new - the settings file being written
std::string user_file_new(std::string_view user) {
  std::string name = ini_true("no_rename") ? strprintf("user_%d.dat", os_pid()) : strprintf("user_%d.tmp", os_pid());
  return path_join(user_dir(user), name);
}

// user_set_current - the identity the per-user builders work on
void user_set_current(std::string_view user) {
  uds().current = std::string(cut(user, kField));
  uds().choice = DirChoice{};
}

// user_current - the identity set by the login step
const std::string& user_current() { return uds().current; }

// user_fname - one file in a user's directory
std::string user_fname(std::string_view user, std::string_view fname) {
  if (!name_is_component(fname)) return refuse("file", fname);
  return path_join(user_dir(user), fname);
}

std::string user_fname(std::string_view fname) { return user_fname(uds().current, fname); }

// fld_file - one file in a folder directory of a user
std::string fld_file(std::string_view user, int folder, std::string_view fname) {
  if (!fname.empty() && !name_is_component(fname)) return refuse("folder file", fname);
  std::string sub = folder == -1 ? std::string("held") : std::to_string(folder);
  sub += '/';
  sub += fname;
  return path_join(user_dir(user), sub);
}

std::string fld_file(int folder, std::string_view fname) { return fld_file(uds().current, folder, fname); }

// fld_file_new - the folder index being written
std::string fld_file_new(std::string_view user, int folder) {
  return fld_file(user, folder, strprintf("index%d.tmp", os_pid()));
}

std::string fld_file_new(int folder) { return fld_file_new(uds().current, folder); }

// user_default - the settings given to new users
std::string user_default() { return file_work("default.dat"); }

// file_work_dir - the work area
std::string file_work_dir() {
  const std::string& w = wm_ini_get("workarea");
  return w.empty() ? wm_ini_get("templates") : w;
}

// file_work - a file in the work area
std::string file_work(std::string_view name) { return file_work2("", name); }

// file_work2 - a file in a given directory, or the work area
std::string file_work2(std::string_view dir, std::string_view name) {
  if (!name_is_relative(name)) return refuse("work file", name);
  return path_join(dir.empty() ? std::string_view(file_work_dir()) : dir, name);
}

// file_tpl - a file in the template directory
std::string file_tpl(std::string_view name) {
  if (!name_is_relative(name)) return refuse("template file", name);
  return path_join(get_tpl_dir(), name);
}

// lib_mkdir - one directory
int lib_mkdir(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return 0;
  return ::mkdir(p.c_str(), 0700) == 0 ? 1 : 0;
}

namespace {

bool ud_is_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ud_list_dirs - the directories in dir matching pattern, dot names skipped
std::vector<std::string> ud_list_dirs(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> names;
  (void)wild_find2(dir, pattern, names, kUserListMax);
  std::vector<std::string> out;
  for (std::string& n : names)
    if (!n.empty() && n.front() != '.' && ud_is_dir(path_join(dir, n))) out.push_back(std::move(n));
  return out;
}

}  // namespace

// user_dir_list - the user directories of the work area matching wild
std::vector<UserDirEntry> user_dir_list(std::string_view wild) {
  std::vector<UserDirEntry> out;
  const std::string work = file_work_dir();
  if (hash_method() == 2) {
    for (const std::string& d1 : ud_list_dirs(work, "n_*")) {
      std::string p1 = path_join(work, d1);
      for (const std::string& d2 : ud_list_dirs(p1, "*")) {
        std::string p2 = path_join(p1, d2);
        for (const std::string& d3 : ud_list_dirs(p2, wild))
          out.push_back(UserDirEntry{path_join(p2, d3), rdecode(d3)});
      }
    }
    return out;
  }
  for (const std::string& d1 : ud_list_dirs(work, "u_*")) {
    std::string p1 = path_join(work, d1);
    // A name shorter than hash_num has a one-level directory: u_<name>
    // holds the user's own files, not other users' directories.
    if (ud_is_file(path_join(p1, "user.dat"))) {
      std::string name = d1.substr(2);
      if (match_wild(wild, name)) out.push_back(UserDirEntry{p1, name_unclean(name)});
      continue;
    }
    for (const std::string& d2 : ud_list_dirs(p1, wild))
      out.push_back(UserDirEntry{path_join(p1, d2), name_unclean(d2)});
  }
  return out;
}

void userdir_reset() { uds() = UserDirState{}; }

}  // namespace ondral

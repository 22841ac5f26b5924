#include "accounts/userdir.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "config/ini.h"
#include "request/page.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"

namespace ondral {

namespace {

struct UserDirState {
  int method = 0;    // 0: not read yet
  int hash_num = 0;  // 0: not read yet
  std::string current;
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

// rencode_do - the escape, with or without '*' passing unchanged
std::string rencode_do(std::string_view text, std::size_t cap, bool keep_star) {
  std::string out;
  if (cap == 0) return out;
  const std::size_t room = cap - 1;
  for (unsigned char c : text) {
    if (out.size() >= room) break;
    if (c < 0x20 || c >= 0x80) continue;
    if (is_alnum(c) || (keep_star && c == '*')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    if (out.size() >= room) break;
    out.push_back(code_of(c));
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
    s.hash_num =
        (n <= 0 || n > static_cast<long>(kHash1Max)) ? kDefaultHashNum : static_cast<int>(n);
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

// rdecode - undo the file-name escape
std::string rdecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone '_' left by a cut escape
    char code = text[++i];
    int found = -1;
    for (int c = 0x20; c < 0x80; ++c) {
      if (code_of(static_cast<unsigned char>(c)) == code) {
        found = c;
        break;
      }
    }
    if (found < 0) {
      out.push_back('_');
      out.push_back(code);
    } else {
      out.push_back(static_cast<char>(found));
    }
  }
  return out;
}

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
    bool keep = is_alnum(c) || c == '@' || c == '%' || (c == '.' && allow.dot) ||
                (c == '-' && allow.dash) || (c == '/' && allow.slash);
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
std::string host_rename(std::string_view user, std::string_view pophost,
                        std::string_view original_pophost) {
  if (pophost.empty() || original_pophost.empty() || pophost == original_pophost)
    return std::string(user);
  std::size_t at = user.rfind('@');
  if (at == std::string_view::npos || at + 1 >= user.size()) return std::string(user);
  std::string_view host = user.substr(at + 1);
  if (host.size() < pophost.size() || !iequals(host.substr(0, pophost.size()), pophost))
    return std::string(user);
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
    std::string_view last =
        std::string_view(out).substr(slash == std::string::npos ? 0 : slash + 1);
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
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return false;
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

// user_dir_rel - the relative user directory by the current method
std::string user_dir_rel(std::string_view user) {
  std::string name = host_rename(user, wm_ini_get("pophost"), wm_ini_get("original_pophost"));
  if (hash_method() == 2) return nhash(rencode(name));
  return hash1_dir(makenice3(name), hash_num());
}

// user_dir - the user's directory, in its work range or the work area
std::string user_dir(std::string_view user) {
  std::string rel = user_dir_rel(user);
  for (const WorkArea& w : ini_state().work) {
    if (w.first <= user && user < w.end) {
      std::string base = w.dir.empty() ? file_work_dir() : w.dir;
      return path_join(base, rel);
    }
  }
  return path_join(file_work_dir(), rel);
}

// user_file - the user's settings file
std::string user_file(std::string_view user) { return path_join(user_dir(user), "user.dat"); }

// user_file_new - the settings file being written
std::string user_file_new(std::string_view user) {
  std::string name = ini_true("no_rename") ? strprintf("user_%d.dat", os_pid())
                                           : strprintf("user_%d.tmp", os_pid());
  return path_join(user_dir(user), name);
}

// user_set_current - the identity the per-user builders work on
void user_set_current(std::string_view user) { uds().current = std::string(cut(user, kField)); }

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

std::string fld_file(int folder, std::string_view fname) {
  return fld_file(uds().current, folder, fname);
}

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

// ud_is_dir - a real directory (a symlink does not count: the store never
// makes one, and following it could lead out of the work area)
bool ud_is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
      if (match_wild(wild, name)) out.push_back(UserDirEntry{p1, name});
      continue;
    }
    for (const std::string& d2 : ud_list_dirs(p1, wild))
      out.push_back(UserDirEntry{path_join(p1, d2), d2});
  }
  return out;
}

void userdir_reset() { uds() = UserDirState{}; }

}  // namespace ondral

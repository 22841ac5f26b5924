// ini.cpp - the installation's ini file: key table, defaults, virtual hosts
#include "config/ini.h"

#include <cstdio>

#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"

namespace ondral {
namespace {

IniState& st() {
  static IniState s;
  return s;
}

const std::string kEmpty;

constexpr std::size_t kVhostMax = 255;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// ini_last_sep - position of the last '/' or '\' that is not directly
// preceded by ".cgi" (one in the first four characters always counts), or npos.
std::size_t ini_last_sep(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (!is_sep(path[i])) continue;
    if (i >= 4 && path.substr(i - 4, 4) == ".cgi") continue;
    return i;
  }
  return std::string_view::npos;
}

bool is_word_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ini_word - the next word of s from pos (ended by a byte in `ends`); pos is
// left on the byte that ended it.
std::string_view ini_word(std::string_view s, std::size_t& pos, std::string_view ends) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  std::size_t b = pos;
  while (pos < s.size() && ends.find(s[pos]) == std::string_view::npos) ++pos;
  return s.substr(b, pos - b);
}

// ini_store - applies one key and its raw value (the rest of the line).
void ini_store(int idx, std::string_view name, std::string_view raw, std::string& vhost) {
  IniState& s = st();
  if (name == "vhost_match") {
    std::size_t p = 0;
    std::string var(ini_word(raw, p, " \t\r\n"));
    std::string v = env_get(var.c_str());
    if (!var.empty() && !v.empty()) vhost = lower(cut(v, kVhostMax));
    return;
  }
  if (name == "auto_login") {
    s.auto_login.push_back(trim_spaces(raw));
    return;
  }
  if (name == "match") {
    s.match.push_back(trim_spaces(raw));
    return;
  }
  if (name == "work") {
    std::size_t p = 0;
    std::string_view first = ini_word(raw, p, " \t-\r\n");
    if (p < raw.size()) ++p;
    std::string_view end = ini_word(raw, p, " \t\r\n");
    if (p < raw.size()) ++p;
    std::string_view dir = ini_word(raw, p, " \t\r\n");
    if (first.empty() || end.empty() || dir.empty()) return;
    s.work.push_back({std::string(first), std::string(end), std::string(dir)});
    return;
  }
  if (name == "tpl_set") {
    std::size_t p = 0;
    std::string_view num = ini_word(raw, p, " \t\r\n");
    long n = atoi_prefix(num);
    if (n < 1 || n >= kTplSets) return;
    if (p < raw.size()) ++p;  // the separator after the number
    std::string_view dir = raw.substr(p);
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.remove_suffix(1);
    s.tpls[static_cast<std::size_t>(n)] = std::string(cut(dir, kIniValueMax));
    s.tpls_fixed[static_cast<std::size_t>(n)] = false;
    return;
  }
  std::string v = trim_spaces(raw);
  auto i = static_cast<std::size_t>(idx);
  if (name == "body_add" && s.set[i] && !s.values[i].empty()) {
    s.values[i] += "\r\n";
    s.values[i] += v;
    return;
  }
  s.values[i] = std::move(v);
  s.set[i] = true;
}

}  // namespace

IniState& ini_state() { return st(); }

void ini_reset() { st() = IniState{}; }

std::string trim_spaces(std::string_view s) { return std::string(cut(trim(s), kIniValueMax)); }

// ini_setscript - remember SCRIPT_NAME and derive the program's base name
void ini_setscript(std::string_view script_name) {
  IniState& s = st();
  s.path_script = std::string(script_name);
  std::size_t sep = ini_last_sep(script_name);
  std::string_view base = sep == std::string_view::npos ? script_name : script_name.substr(sep + 1);
  base = base.substr(0, base.find('.'));
  s.rootname = base.empty() ? "ondral" : std::string(cut(base, kField));
}

int ini_find(std::string_view name) {
  for (const IniKeyDef& k : kIniKeys)
    if (name == k.name) return k.index;
  return -1;
}

// ini_parse - apply the lines of an ini file
void ini_parse(std::string_view text, std::string& vhost) {
  IniState& s = st();
  int body_add = IniKey("body_add").idx;
  s.values[static_cast<std::size_t>(body_add)].clear();
  s.set[static_cast<std::size_t>(body_add)] = false;
  bool in_section = false, reading = true;
  s.vhost_found = false;
  int lineno = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A line is at most kIniLineMax bytes; the rest of a longer line is
    // taken as the next line.
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (end - pos > kIniLineMax) end = pos + kIniLineMax;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    int this_line = lineno++;

    std::size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    std::size_t kb = p;
    while (p < line.size() && !is_word_end(line[p])) ++p;
    std::string key = lower(line.substr(kb, p - kb));
    if (key.empty() || key[0] == '#') continue;
    // The value is what follows the one separator that ended the key.
    std::string_view raw = p < line.size() ? line.substr(p + 1) : std::string_view();
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);

    if (key == "vend") {
      in_section = false;
      reading = true;
      continue;
    }
    if (key == "vhost") {
      std::size_t q = 0;
      std::string_view name = ini_word(raw, q, " \t\r\n");
      in_section = true;
      reading = !name.empty() && name == vhost;
      if (reading) s.vhost_found = true;
      continue;
    }
    if (in_section && !reading) continue;
    int idx = ini_find(key);
    if (idx < 0) {
      emsg(lang_get("E24: Unknown ini file setting line %d {%s} \n"), this_line, printable(key).c_str());
      continue;
    }
    if (trim(raw).empty()) continue;  // a key without a value changes nothing
    ini_store(idx, key, raw, vhost);
  }
}

// ini_apply_defaults - defaults for keys still unset, then derived values
void ini_apply_defaults() {
  IniState& s = st();
  for (const IniKeyDef& k : kIniKeys) {
    auto i = static_cast<std::size_t>(k.index);
    if (!s.set[i] && k.def[0] != '\0') {
      s.values[i] = k.def;
      s.set[i] = true;
    }
  }
  std::string& rp = s.values[static_cast<std::size_t>(IniKey("reply_prefix").idx)];
  if (iequals(rp, "false")) rp.clear();
  const std::string& nwimg = wm_ini_get("nwimg");
  s.gnwimg = nwimg.empty() ? s.path_script : nwimg;
  s.g_newpop = wm_ini_get("pophost");
  s.g_oldpop = wm_ini_get("original_pophost");
  if (!s.g_newpop.empty() && s.g_newpop == s.g_oldpop) s.g_oldpop.clear();
}

// ini_read - find the ini file, read it, apply the defaults
int ini_read(std::string_view prog_path, std::string& vhost) {
  IniState& s = st();
  std::size_t sep = ini_last_sep(prog_path);
  std::string dir(sep == std::string_view::npos ? std::string_view(".")
                  : sep == 0                    ? std::string_view("/")
                                                : prog_path.substr(0, sep));
  std::string paths[3] = {dir + "/" + s.rootname + ".ini", s.rootname + ".ini", "/etc/" + s.rootname + ".ini"};
  UniqueFile f;
  for (int i = 0; i < 3 && !f; ++i) {
    imsg(i < 2 ? "Looking in (%s) for ini file\n" : "Last resort, looking in (%s) for ini file\n", paths[i].c_str());
    s.config_file = paths[i];
    f.reset(std::fopen(paths[i].c_str(), "rb"));
  }
  if (!f) {
    // The page shows each error line between breaks of its own.
    emsg(lang_get("E21: Unable to find ini file in {%s} %s\n"), paths[1].c_str(), "");
    emsg(lang_get("E23: Also looked in {%s} %s and {%s} %s\n"), paths[0].c_str(), "", paths[2].c_str(), "");
    // With no ini there is no log file: the lines go to the web server's
    // error log (standard error); the page says it in plain words.
    std::string& held = log_state().held;
    (void)!std::fwrite(held.data(), 1, held.size(), stderr);
    held.clear();
    return 0;
  }
  std::string text;
  (void)read_all(::fileno(f.get()), text);  // a read error ends the text, as before
  ini_parse(text, vhost);
  ini_apply_defaults();
  // The log file is named by the ini file: settle its name before the
  // held-back lines are written, so that they never land in the web
  // server's current directory when the site keeps its log elsewhere.
  log_state().log_file = ini_log_file();
  log_ready();
  return 1;
}

// ini_log_file - the log file from the base name and the key log_file
std::string ini_log_file() {
  const std::string& root = st().rootname;
  const std::string& lf = wm_ini_get("log_file");
  if (lf.find('.') != std::string::npos) return lf;
  if (!lf.empty()) return lf + "/" + root + ".log";
  return root + ".log";
}

const std::string& wm_ini_get(IniKey k) {
  if (k.idx < 0 || k.idx >= kIniSize) return kEmpty;
  return st().values[static_cast<std::size_t>(k.idx)];
}

int ini_true(IniKey k) {
  const std::string& v = wm_ini_get(k);
  return iequals(v, "true") || v == "1";
}

long ini_num(IniKey k) { return atoi_prefix(wm_ini_get(k)); }

bool ini_has(IniKey k) { return k.idx >= 0 && k.idx < kIniSize && st().set[static_cast<std::size_t>(k.idx)]; }

void ini_set(IniKey k, std::string_view value) {
  if (k.idx < 0 || k.idx >= kIniSize) return;
  st().values[static_cast<std::size_t>(k.idx)] = std::string(value);
  st().set[static_cast<std::size_t>(k.idx)] = true;
}

bool ini_log_has(std::string_view word) { return wm_ini_get("log").find(word) != std::string::npos; }

// get_tpl_dir - the directory of the current template set
std::string get_tpl_dir() {
  IniState& s = st();
  const std::string& main_dir = wm_ini_get("templates");
  if (s.tpl_set <= 0 || s.tpl_set >= kTplSets) return main_dir;
  auto i = static_cast<std::size_t>(s.tpl_set);
  if (s.tpls[i].empty()) return main_dir;
  if (!s.tpls_fixed[i]) {
    if (s.tpls[i].rfind("$templates", 0) == 0) s.tpls[i] = main_dir + s.tpls[i].substr(10);
    s.tpls_fixed[i] = true;
  }
  return s.tpls[i];
}

}  // namespace ondral

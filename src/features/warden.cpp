// warden.cpp - the Warden settings (see warden.h)
#include "features/warden.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "sending/send.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

// Every line written ends in CR LF; the parser strips trailing CR and LF, so it also accepts files
// with bare LF line ends.
constexpr std::string_view kEol = "\r\n";

// The lists in the order they are written, with their keys and headings.
// Text lists keep empty lines; address lists do not.
struct ListDef {
  const char* key;
  const char* heading;
  // A pointer to a member, so that clearing, parsing and writing can all walk this one table
  // instead of naming each list.
  std::vector<std::string> WardenRecord::*list;
  // True keeps empty values as entries; false drops them, both when parsing and when reading the
  // form.
  bool text;
};
// The order here is the order of the sections in the written file; the parser looks keys up in
// this table, so a list missing from it is neither read nor written.
const ListDef kLists[] = {
    {"offer", "# Introduction Offer", &WardenRecord::offer, true},
    {"mpoh", "# Message Placed on Hold", &WardenRecord::mpoh, true},
    {"report", "# Warden Report", &WardenRecord::report, true},
    {"nir", "# Notification of Introduction Received", &WardenRecord::nir, true},
    {"nirm", "# Notification of Introduction Received (no Messages)", &WardenRecord::nirm, true},
    {"ifoa", "# Inform Friend of Acceptance", &WardenRecord::ifoa, true},
    {"friend", "# List of Friends", &WardenRecord::friends, false},
    {"gen_friend", "# List of Generic Friends", &WardenRecord::gen_friend, false},
    {"hostile", "# List of Hostiles", &WardenRecord::hostile, false},
    {"gen_hostile", "# List of Generic Hostiles", &WardenRecord::gen_hostile, false},
};

// The result lies in 1..kWardenIdMax and is never 0, because wardenuser_parse treats an id of 0 as
// missing and draws a new one.
int random_id() { return static_cast<int>(random_u32() % static_cast<std::uint32_t>(kWardenIdMax)) + 1; }

int to_int(std::string_view v) { return static_cast<int>(atoi_prefix(v)); }

// parse_intro - "text n1 n2 n3" (the text may hold blanks). False when
// there are fewer than four parts.
bool parse_intro(std::string_view v, WardenIntro& out) {
  std::string_view rest = v;
  int nums[3] = {0, 0, 0};
  // The three numbers are taken from the right, so the text before them may hold blanks. For
  // example, "Hi there 1 2 3" gives text "Hi there" with n1=1, n2=2, n3=3, while "a 1 2" runs out
  // of blanks in the third round and returns false.
  for (int i = 2; i >= 0; --i) {
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    const std::size_t sp = rest.rfind(' ');
    if (sp == std::string_view::npos) return false;
    nums[i] = to_int(rest.substr(sp + 1));
    rest = rest.substr(0, sp);
  }
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  // This catches a line with numbers but no text, such as " 1 2 3": the last rfind finds the
  // leading blank and leaves rest empty.
  if (rest.empty()) return false;
  out.text = std::string(cut(rest, kField));
  out.n1 = nums[0];
  out.n2 = nums[1];
  out.n3 = nums[2];
  return true;
}

// dir_exists - the directory that would hold path exists.
bool dir_exists(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "notes" gives ".", "/notes" gives "/", and "a/b/c" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// form_lines - a multi-line field as list entries: cut to kField, empty
// lines dropped (a text list keeps those between other lines).
std::vector<std::string> form_lines(std::string_view name, bool text) {
  std::vector<std::string> lines;
  form_find_list(name, lines);
  std::vector<std::string> out;
  for (std::string& l : lines) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    // Address lists skip every empty line; text lists keep them, and the loop below then trims any
    // empty lines at the end.
    if (l.empty() && !text) continue;
    out.emplace_back(cut(l, kField));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// list_var - a list as a page variable, each entry escaped.
void list_var(std::string_view name, const std::vector<std::string>& list) {
  std::vector<std::string> enc;
  enc.reserve(list.size());
  for (const std::string& s : list) enc.push_back(value_encode(s));
  var_set_list(name, enc);
}

}  // namespace

// Resets every field to its default and then draws fresh ids, so a record that is never read still
// has nonzero ids.
void wardenuser_init(WardenRecord& w) {
  w = WardenRecord{};
  w.report_id = random_id();
  w.offer_id = random_id();
}

// Only the lists and the intro headers are emptied; the settings, counters and ids stay as they
// were.
void wardenuser_clear(WardenRecord& w) {
  for (const ListDef& d : kLists) (w.*d.list).clear();
  w.intro_header.clear();
}

// The parser adds to w rather than replacing it: list entries and intro headers are appended, and
// for a repeated setting the last line wins. Lines that are empty, start with '#', or carry an
// unknown key are skipped.
void wardenuser_parse(WardenRecord& w, std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may have no newline; it is still parsed.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    // A key with no blank after it gets an empty value, and every value is cut to kField.
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : cut(line.substr(sp + 1), kField);
    if (key == "smtp_address") {
      w.smtp_address = std::string(value);
    } else if (key == "last_check") {
      w.last_check = atoi_prefix(value);
    } else if (key == "check_mins") {
      w.check_mins = to_int(value);
    } else if (key == "last_report") {
      w.last_report = atoi_prefix(value);
    } else if (key == "report_days") {
      w.report_days = to_int(value);
    } else if (key == "hold_days") {
      w.hold_days = to_int(value);
    } else if (key == "intros_sent") {
      w.intros_sent = to_int(value);
    } else if (key == "report_id") {
      w.report_id = to_int(value);
    } else if (key == "offer_id") {
      w.offer_id = to_int(value);
    } else if (key == "hostiles_removed") {
      w.hostiles_removed = to_int(value);
    } else if (key == "current_held") {
      w.current_held = to_int(value);
    } else if (key == "intro_header") {
      WardenIntro in;
      if (parse_intro(value, in)) w.intro_header.push_back(std::move(in));
    } else {
      for (const ListDef& d : kLists) {
        if (key != d.key) continue;
        if (value.empty() && !d.text) break;
        (w.*d.list).emplace_back(value);
        break;
      }
    }
  }
  // A file without ids, or with an id of 0, gets a new one, and changed is set so that the next
  // write saves it.
  if (w.report_id == 0) {
    w.report_id = random_id();
    w.changed = true;
  }
  if (w.offer_id == 0) {
    w.offer_id = random_id();
    w.changed = true;
  }
}

// Returns 0 only when the file cannot be opened. At most kWardenFileMax bytes are read, and
// anything past that is ignored.
int wardenuser_read(WardenRecord& w, const std::string& path) {
  UniqueFile f(std::fopen(path.c_str(), "rb"));
  if (!f) return 0;
  std::string text(kWardenFileMax, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), f.get());
  text.resize(got);
  wardenuser_parse(w, text);
  return 1;
}

std::string wardenuser_format(const WardenRecord& w, std::string_view tag) {
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out += kEol;
  };
  line("# ini file written by " + std::string(tag));
  // The extra kEol leaves a blank line after each of these two header lines.
  line("# library: WCOM2 v1.2c" + std::string(kEol));
  line("# Lines starting with # are comments" + std::string(kEol));
  line("smtp_address " + w.smtp_address);
  line(strprintf("last_check %ld", w.last_check));
  line(strprintf("check_mins %d", w.check_mins));
  line(strprintf("last_report %ld", w.last_report));
  line(strprintf("report_days %d", w.report_days));
  line(strprintf("hold_days %d", w.hold_days));
  line(strprintf("hostiles_removed %d", w.hostiles_removed));
  line(strprintf("current_held %d", w.current_held));
  line(strprintf("intros_sent %d", w.intros_sent));
  for (const ListDef& d : kLists) {
    out += kEol;
    line(d.heading);
    for (const std::string& e : w.*d.list) line(std::string(d.key) + " " + e);
  }
  out += kEol;
  line("# Introduction Offers");
  for (const WardenIntro& in : w.intro_header)
    line(strprintf("intro_header %s %d %d %d", in.text.c_str(), in.n1, in.n2, in.n3));
  line(strprintf("report_id %d", w.report_id));
  line(strprintf("offer_id %d", w.offer_id));
  return out;
}

int wardenuser_write(const WardenRecord& w, const std::string& path, std::string_view tag) {
  // An unchanged record counts as written, and the disk is not touched.
  if (!w.changed) return 1;
  if (!dir_exists(path)) return 0;
  // The process id in the temporary name keeps two processes from writing the same temporary file.
  const std::string tmp = path + "." + std::to_string(os_pid()) + ".tmp";
  UniqueFd fd;
  // Creation is tried up to kWardenWriteTries times, with a 100 ms pause between tries but none
  // after the last.
  for (int i = 0; i < kWardenWriteTries && !fd.valid(); ++i) {
    fd.reset(file_create(tmp, false));
    if (!fd.valid() && i + 1 < kWardenWriteTries) sleep_ms(100);
  }
  if (!fd.valid()) {
    lmsg("Cannot write wardenuser data (%s) (%s)", path.c_str(), std::strerror(errno));
    return 0;
  }
  if (!write_all(fd.get(), wardenuser_format(w, tag))) {
    lmsg("Unable to write user data file %s\n", path.c_str());
    // The descriptor is closed before the temporary file is removed.
    fd.reset();
    ::unlink(tmp.c_str());
    return 0;
  }
  // The data reaches path only through the temporary file, so a failed write leaves the old file
  // in place.
  if (!file_commit(fd) || !file_install(tmp, path)) {
    lmsg("Unable to close user data file %s\n", path.c_str());
    ::unlink(tmp.c_str());
    return 0;
  }
  return 1;
}

std::string wardenuser_file() { return user_fname("wardenuser.dat"); }
std::string wardenuser_default() { return file_work("wardendefault.dat"); }

// With defaults set, the user's own file is ignored and the settings are rebuilt from the site
// default file.
int f_wardenconf(bool defaults) {
  if (!user_checkauth()) return 0;
  var_set("dflt_reply", value_encode(get_reply()));
  var_set("real_name", value_encode(g_ui.real_name));
  WardenRecord w;
  wardenuser_init(w);
  const bool have = !defaults && wardenuser_read(w, wardenuser_file());
  if (!have) {
    // This starts again from a clean record, so nothing from the user's file mixes with the
    // defaults.
    wardenuser_init(w);
    (void)wardenuser_read(w, wardenuser_default());
    w.smtp_address = std::string(cut(get_smtphost(), kField));
    // This forces the write below, so the user's file is created from the defaults together with
    // the current SMTP host.
    w.changed = true;
  }
  if (w.changed && !wardenuser_write(w, wardenuser_file(), kWardenTag))
    imsg("f_wardenconf: the Warden file could not be written");
  // A last_check of 0 means no check has been recorded. The asctime_r text is cut to 16
  // characters, such as "Thu Jan  1 00:00", which drops the seconds and the year.
  if (w.last_check != 0) {
    const std::tm tm = local_tm(static_cast<std::time_t>(w.last_check));
    char buf[64];
    if (::asctime_r(&tm, buf) != nullptr) var_set("warden_last_check", value_encode(cut(buf, 16)));
  }
  var_set("warden_current_held", std::to_string(w.current_held));
  var_set("warden_hostiles_removed", std::to_string(w.hostiles_removed));
  var_set("warden_intros_sent", std::to_string(w.intros_sent));
  var_set("warden_report_days", std::to_string(w.report_days));
  var_set("warden_hold_days", std::to_string(w.hold_days));
  var_set("warden_check_mins", std::to_string(w.check_mins));
  list_var("warden_offer", w.offer);
  list_var("warden_friends", w.friends);
  list_var("warden_wild_friends", w.gen_friend);
  list_var("warden_hostile", w.hostile);
  list_var("warden_wild_hostile", w.gen_hostile);
  tpl_show("wardenconfig");
  return 1;
}

// The stored file is read first, so fields that the form does not carry (counters, ids, intro
// headers, the other text lists and the SMTP address) keep their saved values.
int r_wardenconf() {
  if (!user_checkauth()) return 0;
  if (!login_state().token_in_request) {
    imsg("Warden change without the session token refused");
    f_error("%s", lang_get("Please use the buttons of this page.\n"));
    return 0;
  }
  WardenRecord w;
  wardenuser_init(w);
  (void)wardenuser_read(w, wardenuser_file());
  w.report_days = to_int(form_find("warden_report_days"));
  w.hold_days = to_int(form_find("warden_hold_days"));
  w.check_mins = to_int(form_find("warden_check_mins"));
  w.offer = form_lines("warden_offer", true);
  w.friends = form_lines("warden_friends", false);
  w.gen_friend = form_lines("warden_wild_friends", false);
  w.hostile = form_lines("warden_hostile", false);
  w.gen_hostile = form_lines("warden_wild_hostile", false);
  // Refresh is changed only when the form sends it, and ui_changed marks the user settings to be
  // saved.
  if (auto r = nform_find("refresh")) {
    g_ui.refresh = to_int(*r);
    ui_changed = true;
  }
  // This forces wardenuser_write to save even when the file was not found.
  w.changed = true;
  if (!wardenuser_write(w, wardenuser_file(), kWardenTag)) {
    var_set("msg", lang_get("Error saving Warden settings"));
    tpl_show("ok");
    return 0;
  }
  var_set("msg", lang_get("Warden settings saved"));
  if (xisframes && !form_find("newframe").empty()) {
    tpl_show("frame");
    return 1;
  }
  return do_list();
}

}  // namespace ondral

// family.cpp - parent and child accounts
#include "features/family.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "abook/picklist.h"
#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "filing/ops.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "mime/addr.h"
#include "reading/item.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "sending/forward.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "store/fld.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

constexpr std::size_t kReadChunk = 65536;
// The line that tells the settings reader not to test the line count.
constexpr std::string_view kNoChecksumLine = "has_checksum 0";

// bare - the bare address of a header value, "" when it has none; cut to
// kFamilyAddrMax bytes.
std::string bare(std::string_view value) {
  std::string a = addr_only(value).value_or(std::string());
  if (a.size() > kFamilyAddrMax) a.resize(kFamilyAddrMax);
  return a;
}

// line_key - the first word of a settings line.
std::string_view line_key(std::string_view line) {
  const std::size_t sp = line.find(' ');
  return sp == std::string_view::npos ? line : line.substr(0, sp);
}

// line_value - what follows the first blank of a settings line.
std::string_view line_value(std::string_view line) {
  const std::size_t sp = line.find(' ');
  return sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
}

// for_each_line - calls f with every line of text (without its LF or CR).
template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) f(take_line(text));
}

// add_once - adds an entry unless one with the same address is there.
void add_once(std::vector<std::string>& list, std::string_view entry) {
  const std::string b = user_bare_address(entry);
  for (const std::string& e : list) {
    if (b.empty() ? e == entry : family_same_addr(user_bare_address(e), b)) return;
  }
  list.emplace_back(b.empty() ? std::string(entry) : b);
}

// my_reply - this user's bare reply address.
std::string my_reply() {
  const std::string r = get_reply();
  std::string b = user_bare_address(r);
  return b.empty() ? r : b;
}

// What became of a change to a child's settings file.
enum class ChildWrite {
  kDone,
  kBusy,     // the child's lock could not be had
  kMissing,  // the child has no settings file yet
  kFailed,   // reading or writing failed (errno kept in err)
};

struct ChildWriteResult {
  ChildWrite what = ChildWrite::kFailed;
  int err = 0;
};

// read_child_file - the whole settings file (at most kChildFileMax bytes).
// False with errno set when it cannot be read or is bigger.
bool read_child_file(const std::string& path, std::string& text_r) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  text_r.clear();
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    text_r.append(buf, static_cast<std::size_t>(n));
    if (text_r.size() > kChildFileMax) {
      errno = EFBIG;
      return false;
    }
  }
  return true;
}

// child_change - the child's settings file changed by `change` (old text
// in, new text out) under the child's lock, and replaced atomically.
ChildWriteResult child_change(const std::string& child, const std::function<std::string(std::string_view)>& change) {
  ChildWriteResult res;
  const std::string base = user_fname(child, "user");
  const std::string path = user_file(child);
  if (base.empty() || path.empty()) {
    res.what = ChildWrite::kMissing;
    return res;
  }
  const bool locking = !ini_true("no_locks");
  if (locking) {
    int got = 0;
    for (int i = 0; i < kChildLockTries && got != 1; ++i) {
      if (i > 0) sleep_ms(kChildLockWaitMs);
      got = mylock_build(base, cut(gcmd, kLockDataMax));
      if (got < 0) {
        res.what = ChildWrite::kMissing;
        return res;
      }
    }
    if (got != 1) {
      imsg("child %s: lock not had after %d tries", child.c_str(), kChildLockTries);
      res.what = ChildWrite::kBusy;
      return res;
    }
  }
  ScopeExit unlock([&] {
    if (locking) (void)mylock_free(base);
  });
  std::string text;
  if (!read_child_file(path, text)) {
    res.err = errno;
    res.what = res.err == ENOENT ? ChildWrite::kMissing : ChildWrite::kFailed;
    return res;
  }
  const std::string tmp = user_file_new(child);
  if (!file_replace(path, tmp, change(text))) {
    res.err = errno;
    res.what = ChildWrite::kFailed;
    return res;
  }
  res.what = ChildWrite::kDone;
  return res;
}

// next_child - after the current child was dropped: the first child left.
void next_child() {
  g_ui.child_edit = g_ui.children.empty() ? std::string() : g_ui.children.front();
  ui_changed = true;
}

// drop_child - takes a child off the user's list (and off the page).
void drop_child(const std::string& child) {
  for (auto it = g_ui.children.begin(); it != g_ui.children.end(); ++it)
    if (family_same_addr(*it, child)) {
      g_ui.children.erase(it);
      break;
    }
  if (family_same_addr(g_ui.child_edit, child)) next_child();
  ui_changed = true;
}

// form_list - a list field of the form.
std::vector<std::string> form_list(std::string_view name) {
  std::vector<std::string> lines;
  form_find_list(name, lines);
  return family_list_from_text(lines);
}

// show_after_error - the child page with the error of the request on it.
int show_after_error() {
  (void)f_child_show();
  return 0;
}

}  // namespace

// ------------------------------------------------------------- pure cores

bool family_same_addr(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && iequals(a, b); }

std::string family_child_name(std::string_view name, std::string_view pophost) {
  const std::string_view n = trim(name);
  if (n.empty()) return {};
  if (n.find('@') != std::string_view::npos) return std::string(cut(n, kField));
  return std::string(cut(std::string(n) + "@" + std::string(pophost), kField));
}

bool family_split_child(std::string_view child, std::string& user_r, std::string& host_r) {
  const std::size_t at = child.rfind('@');
  if (at == std::string_view::npos) return false;
  user_r = std::string(child.substr(0, at));
  host_r = std::string(child.substr(at + 1));
  return !user_r.empty() && !host_r.empty();
}

FamilyFile family_read(std::string_view text) {
  FamilyFile f;
  for_each_line(text, [&f](std::string_view line) {
    const std::string_view key = line_key(line);
    const std::string_view val = trim(line_value(line));
    if (key == "parent") {
      f.has_parent = true;
      f.parent = user_bare_address(val);
    } else if (key == "af:" && !val.empty()) {
      add_once(f.accept_from, val);
    } else if (key == "rf:" && !val.empty()) {
      add_once(f.reject_from, val);
    }
  });
  return f;
}

std::string family_append(std::string_view text, const std::vector<std::string>& lines) {
  std::string out;
  for_each_line(text, [&out](std::string_view line) {
    if (line == kNoChecksumLine) return;
    out.append(line);
    out += '\n';
  });
  for (const std::string& l : lines) out += l + "\n";
  out.append(kNoChecksumLine);
  out += '\n';
  return out;
}

std::string family_set_parent(std::string_view text, std::string_view parent) {
  std::string out;
  for_each_line(text, [&out](std::string_view line) {
    if (line_key(line) == "parent") return;
    out.append(line);
    out += '\n';
  });
  return family_append(out, {"parent " + std::string(parent)});
}

std::string family_rewrite(std::string_view text, const std::vector<std::string>& accept,
                           const std::vector<std::string>& reject, std::string_view parent, bool release) {
  std::string out;
  for_each_line(text, [&out](std::string_view line) {
    const std::string_view key = line_key(line);
    if (key == "af:" || key == "rf:" || key == "parent") return;
    out.append(line);
    out += '\n';
  });
  std::vector<std::string> lines;
  if (!release) {
    for (const std::string& a : accept) lines.push_back("af: " + a);
    for (const std::string& r : reject) lines.push_back("rf: " + r);
    lines.push_back("parent " + std::string(parent));
  }
  return family_append(out, lines);
}

std::vector<std::string> family_list_from_text(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const std::string& raw : lines) {
    // A pasted list may come with CR LF or several entries a field.
    for_each_line(raw, [&](std::string_view l) {
      if (kept.size() >= static_cast<std::size_t>(kFamilyListMax)) return;
      std::string e(cut(trim(l), kField));
      std::replace(e.begin(), e.end(), '\t', ' ');
      e = std::string(trim(e));
      if (e.empty()) return;
      std::string b = user_bare_address(e);
      for (char& c : b) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
      if (!b.empty() && std::find(seen.begin(), seen.end(), b) != seen.end()) return;
      seen.push_back(std::move(b));
      kept.push_back(std::move(e));
    });
  }
  return kept;
}

// ---------------------------------------------------------------- screening

int isparent(const MessageRecord& rec) {
  const std::string from = bare(rec[kFFrom]);
  if (from.empty()) return 0;
  const std::string parent = bare(g_ui.parent);
  if (family_same_addr(from, parent)) return 1;
  return family_same_addr(from, bare(rec[kFTo])) ? 1 : 0;
}

int sender_match(const std::vector<std::string>& list, const MessageRecord& rec) {
  if (list.empty()) return 0;
  for (int f : {kFSender, kFFrom, kFReplyTo}) {
    const std::string who = bare(rec[static_cast<std::size_t>(f)]);
    if (who.empty()) continue;
    for (const std::string& entry : list) {
      std::string pattern = user_bare_address(entry);
      if (pattern.empty()) pattern = std::string(trim(entry));
      if (pattern.empty()) continue;
      if (list_match(pattern, who)) return 1;
    }
  }
  return 0;
}

ScreenAction family_screen(const MessageRecord& rec) {
  const std::string from = bare(rec[kFFrom]);
  const bool from_parent = family_same_addr(from, bare(g_ui.parent));
  const bool self = family_same_addr(from, bare(rec[kFTo]));
  return pop_screen_decide(from_parent, self, sender_match(g_ui.reject_from, rec) != 0,
                           sender_match(g_ui.accept_from, rec) != 0, g_ui.accept_from.empty(), !g_ui.parent.empty());
}

int send_to_parent(MessageRecord& rec) {
  flag_add(rec[kFFlags], "fwd_to_parent,");
  set_nwflag(rec[kFNwflags], 1);
  const int id = fld_addxov(rec);
  return id > 0 ? id : -1;
}

int do_parent_fwd(MessageRecord& rec) {
  if (g_ui.parent.empty()) return 0;
  if (flag_has(rec[kFFlags], "rbody,") && !pop_read_rbody(rec, false)) {
    imsg("pop read of remote msg failed\n");
    return 0;
  }
  const int id = static_cast<int>(atoi_prefix(rec[kFId]));
  if (!get_item(0, id)) {
    imsg("Cannot get message %d to forward to parent", id);
    return 0;
  }
  imsg("Forwarding message to parent %s", g_ui.parent.c_str());
  ForwardArgs a;
  a.to = g_ui.parent;
  a.sender = get_reply();
  a.resent_from = user_current();
  a.nwflags = rec[kFNwflags];
  // forward_msg sets the POP3 session of the check aside and gives it back.
  return forward_msg(a) ? 1 : 0;
}

// ---------------------------------------------------------------- the link

int file_check_parent(std::string_view child) {
  if (trim(child).empty()) {
    imsg("Empty child");
    return 0;
  }
  const std::string c(child);
  const std::string path = user_file(c);
  std::string text;
  if (path.empty() || !read_child_file(path, text)) {
    imsg("Can't open child's user.dat %s: %s", path.c_str(), std::strerror(errno));
    return 0;
  }
  const FamilyFile f = family_read(text);
  const std::string me = my_reply();
  if (f.has_parent && family_same_addr(f.parent, me)) return 1;
  imsg("We (%s) are not the parent of (%s) their parent is (%s)", me.c_str(), c.c_str(),
       !f.has_parent      ? ""
       : f.parent.empty() ? "empty parent line"
                          : f.parent.c_str());
  return 0;
}

int pop_check_parent(std::string_view child) {
  if (trim(child).empty()) {
    imsg("child empty");
    return 0;
  }
  std::string user, host;
  if (!family_split_child(child, user, host)) return 0;
  // The child's mailbox is on this site's mail system: its POP3 port
  // unless the name gives one.
  if (host.find(':') == std::string::npos) {
    const std::string& port = wm_ini_get("port");
    host += ":" + (trim(port).empty() ? std::string("110") : std::string(trim(port)));
  }
  const std::string& pass = form_find("child_pass");
  if (pass.empty()) return 0;
  if (!pop_open_check(user, pass, host)) return 0;
  pop_close();
  const std::string c(child);
  bool known = false;
  for (const std::string& e : g_ui.children) known = known || family_same_addr(e, c);
  if (!known) g_ui.children.insert(g_ui.children.begin(), c);
  ui_changed = true;
  return 1;
}

// ----------------------------------------------------------------- commands

int f_child_show() {
  imsg("child_show");
  if (!user_checkauth()) return 0;
  // A child chosen from the pick list becomes the current one.
  const std::string picked(trim(form_find("child_pick")));
  if (!picked.empty() && picked[0] != '(') {
    for (const std::string& e : g_ui.children)
      if (family_same_addr(e, picked) && g_ui.child_edit != e) {
        g_ui.child_edit = e;
        ui_changed = true;
      }
  }
  if (g_ui.child_edit.empty() && !g_ui.children.empty()) next_child();
  const std::string child = g_ui.child_edit;
  if (!child.empty()) {
    const std::string path = user_file(child);
    std::string text;
    if (path.empty() || !read_child_file(path, text)) {
      imsg("Can't open child's user.dat %s: %s", path.c_str(), std::strerror(errno));
      f_error("%s", lang_get("Can't open child's user.dat try again later"));
    } else {
      const FamilyFile f = family_read(text);
      if (f.has_parent && family_same_addr(f.parent, my_reply())) {
        std::vector<std::string> a, r;
        for (const std::string& e : f.accept_from) a.push_back(value_encode(e));
        for (const std::string& e : f.reject_from) r.push_back(value_encode(e));
        var_set_list("ch_accept_from", a);
        var_set_list("ch_reject_from", r);
        var_set("child_linked", "true");
      } else {
        f_error(lang_get("You are not registered as parent of %s"), value_encode(child).c_str());
      }
    }
  }
  laddr_picklist("child_pick", g_ui.children);
  std::vector<std::string> kids;
  for (const std::string& e : g_ui.children) kids.push_back(value_encode(e));
  var_set_list("children", kids);
  var_set("child_edit", value_encode(child));
  if (!g_ui.parent.empty()) var_set("is_child", "true");
  tpl_show("child");
  return 1;
}

int r_child(bool save, bool release) {
  imsg("load/save child");
  if (!filing_may_change()) return 0;
  if (!g_ui.parent.empty()) {
    f_error("%s", lang_get("Sorry children cant be parents"));
    return show_after_error();
  }
  const std::string child = family_child_name(form_find("child_edit"), wm_ini_get("pophost"));
  std::string cuser, chost;
  if (child.empty() || !family_split_child(child, cuser, chost) || same_identity(child, user_current()) ||
      child.find_first_of("\r\n") != std::string::npos) {
    f_error("%s", lang_get("Invalid child"));
    return show_after_error();
  }
  const bool had = std::any_of(g_ui.children.begin(), g_ui.children.end(),
                               [&child](const std::string& e) { return family_same_addr(e, child); });
  const bool proven = !form_find("child_pass").empty() && pop_check_parent(child);
  const std::string me = my_reply();
  auto report = [&child, had](const ChildWriteResult& w, const char* failed) {
    switch (w.what) {
      case ChildWrite::kDone:
        return true;
      case ChildWrite::kBusy:
        f_error("%s", lang_get(kChildBusy));
        break;
      case ChildWrite::kMissing:
        f_error("%s", lang_get("Can't open user.dat for child - they should login first"));
        break;
      case ChildWrite::kFailed:
        imsg("child %s: %s", child.c_str(), std::strerror(w.err));
        f_error("%s", lang_get(failed));
        break;
    }
    // A child added by this request's password proof goes again.
    if (!had) drop_child(child);
    return false;
  };

  if (!save) {
    if (!proven) {
      f_error(lang_get("The password for %s was not accepted; the child was not added."), value_encode(child).c_str());
      return show_after_error();
    }
    const ChildWriteResult w = child_change(child,
                                            [&me](std::string_view text) { return family_set_parent(text, me); });
    if (!report(w, "Cant append to user.dat for child")) return show_after_error();
    g_ui.child_edit = child;
    ui_changed = true;
    var_set("msg", strprintf(lang_get("%s is now linked to your account"), value_encode(child).c_str()));
    user_write();
    return f_child_show();
  }

  if (!proven && !file_check_parent(child)) {
    f_error(lang_get("Not registered as parent of %s"), value_encode(child).c_str());
    drop_child(child);
    user_write();
    return show_after_error();
  }
  const std::vector<std::string> accept = release ? std::vector<std::string>() : form_list("ch_accept_from");
  const std::vector<std::string> reject = release ? std::vector<std::string>() : form_list("ch_reject_from");
  const ChildWriteResult w = child_change(
      child, [&](std::string_view text) { return family_rewrite(text, accept, reject, me, release); });
  if (!report(w, "Save may have failed")) return show_after_error();
  if (release) {
    drop_child(child);
    var_set("msg", strprintf(lang_get("%s is no longer linked to your account"), value_encode(child).c_str()));
  } else {
    if (g_ui.child_edit != child) g_ui.child_edit = child;
    var_set("msg", strprintf(lang_get("The lists of %s have been saved"), value_encode(child).c_str()));
  }
  ui_changed = true;
  user_write();
  return f_child_show();
}

int r_child_ar(bool accept) {
  if (!filing_may_change()) return 0;
  int fld = 0;
  if (auto f = nform_find("fld")) fld = static_cast<int>(atoi_prefix(trim(*f)));
  if (!user_folder_ok(fld)) {
    f_error("%s", lang_get("Cant find child accept/reject item"));
    return 0;
  }
  const int id = static_cast<int>(atoi_prefix(trim(form_find("item"))));
  if (!fld_readxov(fld)) return 0;
  const int pos = fld_findid(id);
  if (pos < 0 || id <= 0) {
    f_error("%s", lang_get("Cant find child accept/reject item"));
    return 0;
  }
  const MessageRecord rec = *fld_getrec(pos);
  const std::string sender = filing_sender(rec);
  const std::string to = bare(rec[kFTo]);
  std::string child = bare(rec[kFChildTo]);
  if (child.empty()) child = bare(rec[kFResentFrom]);
  // The forward names the child by its local name alone: on this site's
  // mail system.
  if (child.empty() && !trim(rec[kFChildTo]).empty() && rec[kFChildTo].find_first_of("\r\n") == std::string::npos)
    child = family_child_name(rec[kFChildTo], wm_ini_get("pophost"));
  if (sender.empty() || to.empty() || child.empty()) {
    imsg(sender.empty() ? "r_child_ar: no sender"
         : to.empty()   ? "r_child_ar: no to"
                        : "r_child_ar: no resent-from or x-child-to");
    f_error("%s", lang_get("Invalid format for forwarded child's message"));
    return 0;
  }
  if (!file_check_parent(child)) {
    f_error(lang_get("You are not recorded as parent of %s"), value_encode(child).c_str());
    return 0;
  }
  const std::string line = std::string(accept ? "af: " : "rf: ") + sender;
  const ChildWriteResult w = child_change(child,
                                          [&line](std::string_view text) { return family_append(text, {line}); });
  if (w.what == ChildWrite::kBusy) {
    f_error("%s", lang_get(kChildBusy));
    return 0;
  }
  if (w.what != ChildWrite::kDone) {
    const std::string path = user_file(child);
    imsg("r_child_ar: Cant append to child's user.dat %s: %s", path.c_str(), std::strerror(w.err));
    f_error(lang_get("Can't append to child's user.dat %s: %s"), path.c_str(), std::strerror(w.err));
    return 0;
  }
  if (accept) {
    if (MessageRecord* r = fld_getrec(pos); r != nullptr && fld == 0 && flag_has((*r)[kFFlags], "rbody,")) {
      if (!pop_read_rbody(*r, false)) {
        f_error("%s", lang_get("pop read of remote msg failed\n"));
        return 0;
      }
      (void)fld_write(0);
    }
    if (!get_item(fld, id)) {
      imsg("r_child_ar: Cannot get message to forward");
      return 0;
    }
    std::string flags = rec[kFNwflags];
    clear_nwflag(flags, 1);
    ForwardArgs a;
    a.to = child;
    a.sender = get_reply();
    a.resent_from = a.sender;
    a.nwflags = flags;
    if (!forward_msg(a)) return 0;
    var_set("msg", strprintf(lang_get("The message was passed to %s, and %s may now write to %s"),
                             value_encode(child).c_str(), value_encode(sender).c_str(), value_encode(child).c_str()));
  } else {
    var_set("msg",
            strprintf(lang_get("%s is now refused for %s"), value_encode(sender).c_str(), value_encode(child).c_str()));
  }
  if (!fld_readxov(fld)) return 0;
  const int at = fld_findid(id);
  if (at >= 0 && filing_transfer(fld, {id}, 0, FileMode::kDrop).done.empty()) return 0;
  if (MessageRecord* r = fld_getrec(at); r != nullptr && flag_has((*r)[kFFlags], "deleted,")) (void)fld_killrec(at);
  if (net_state().sk >= 0) pop_close();
  return f_nitem(at < 0 ? pos : at);
}

}  // namespace ondral

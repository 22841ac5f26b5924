// rules.cpp - filtering rules: matching, the actions and the rule log
#include "rules/rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "filing/ops.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/addr.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "reading/item.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "sending/forward.h"
#include "sending/send.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "store/fld.h"

namespace ondral {

namespace {

constexpr std::size_t kBodyReadBlock = 65536;

RuleState& st() {
  static RuleState s;
  return s;
}

// utf8_cut - at most n bytes of s, never ending inside a UTF-8 character.
std::string_view utf8_cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// rule_header_text - a header value as the rule log and the decoded match see
// it: encoded words decoded for the page, line breaks and tabs made blanks
// (a decoded word may hold them).
std::string rule_header_text(std::string_view value) {
  std::string s = rfc1522s(value, page_state().g_charset);
  str_untab(s);
  return s;
}

// live_record - the record of id in the current index, unless it is gone
// (not there, or flagged "deleted," by an operation that keeps positions).
MessageRecord* live_record(int id) {
  MessageRecord* rec = fld_getrec(fld_findid(id));
  if (rec == nullptr || flag_has((*rec)[kFFlags], "deleted,")) return nullptr;
  return rec;
}

// BodyScan - the pieces of body_find_text, fed in any number of blocks.
class BodyScan {
 public:
  BodyScan(std::string_view pattern, bool case_sensitive)
      : pattern_(case_sensitive ? std::string(cut(pattern, kRulePatternMax)) : lower(cut(pattern, kRulePatternMax))),
        case_sensitive_(case_sensitive) {
    piece_.reserve(kBodyChunk);
  }

  // feed - the next bytes; true once the pattern was found.
  bool feed(std::string_view data) {
    if (pattern_.empty()) return false;
    while (!data.empty() && !found_) {
      const std::size_t room = kBodyChunk - piece_.size();
      const std::size_t lf = data.substr(0, room).find('\n');
      const std::size_t take = lf == std::string_view::npos ? std::min(room, data.size()) : lf + 1;
      piece_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (lf != std::string_view::npos || piece_.size() == kBodyChunk) test();
    }
    return found_;
  }

  // finish - tests the last piece; true when the pattern was found.
  bool finish() {
    if (!found_ && !piece_.empty() && !pattern_.empty()) test();
    return found_;
  }

 private:
  void test() {
    if (!case_sensitive_) s_strlwr(piece_);
    if (piece_.find(pattern_) != std::string::npos) found_ = true;
    piece_.clear();
  }

  std::string pattern_;
  bool case_sensitive_;
  std::string piece_;
  bool found_ = false;
};

// rule_target - the folder a Move or Copy rule names: its number, or -1
// after adding the reason to the rule log (an unknown name; the new-mail
// folder, which the message is in already).
int rule_target(const Rule& r) {
  const int dst = fld_find(r.xrule_folder);
  if (dst < 0 || !user_folder_ok(dst)) {
    rule_err(strprintf(lang_get("copy: Could not find folder (%s)\n"), printable(r.xrule_folder).c_str()));
    return -1;
  }
  if (dst == 0) {
    rule_err(strprintf(lang_get("The message is in (%s) already\n"), printable(r.xrule_folder).c_str()));
    return -1;
  }
  return dst;
}

// server_deleted - a message that was on the server left new mail: the
// deletes of this session must stand (a check that ends with RSET would
// take them back, and the message would arrive again).
void server_deleted(bool was_on_server) {
  if (was_on_server && net_state().sk >= 0) pop_state().killed = true;
}

// subject_from - the decoded subject and From of a record, for the log.
std::pair<std::string, std::string> subject_from(const MessageRecord& rec) {
  return {rule_header_text(rec[kFSubject]), rule_header_text(rec[kFFrom])};
}

}  // namespace

RuleState& rule_state() { return st(); }

void rules_reset() { st() = RuleState{}; }

// ------------------------------------------------------------ pure cores

int rule_header_index(std::string_view name) {
  for (int i = 0; i < kRuleHeaderCount; ++i)
    if (name == kRuleHeaders[i]) return i;
  return -1;
}

RuleAction rule_action_of(std::string_view name) {
  for (int i = 1; i < kRuleActionCount; ++i)
    if (name == lang_get(kRuleActions[i])) return static_cast<RuleAction>(i);
  return RuleAction::kNone;
}

bool rule_field_matches(std::string_view field, std::string_view pattern, bool case_sensitive) {
  const std::string_view p = cut(pattern, kRulePatternMax);
  if (p.empty()) return false;
  const std::string_view f = cut(field, kRulePatternMax);
  if (case_sensitive) return f.find(p) != std::string_view::npos;
  return lower(f).find(lower(p)) != std::string::npos;
}

bool body_find_text(std::string_view text, std::string_view pattern, bool case_sensitive) {
  BodyScan scan(pattern, case_sensitive);
  return scan.feed(text) || scan.finish();
}

std::string rule_own_address(std::string_view list, const std::vector<std::string>& own) {
  for (const std::string& a : recipients(list)) {
    const std::string bare = lower(trim(a));
    if (std::find(own.begin(), own.end(), bare) != own.end()) return a;
  }
  return {};
}

std::string rule_forward_to_self(std::string_view addr) {
  std::vector<std::string> own;
  auto add = [&own](std::string_view text) {
    const std::optional<std::string> a = addr_only(text);
    if (!a) return;
    std::string l = lower(trim(*a));
    if (!l.empty() && std::find(own.begin(), own.end(), l) == own.end()) own.push_back(std::move(l));
  };
  const std::string u = user_only(user_current());
  add(u.find('@') != std::string::npos ? u : u + "@" + get_domain());
  add(g_ui.dflt_reply);
  for (const PopAccount& p : g_ui.pop) add(p.xpop_reply);
  return rule_own_address(fix_local(addr, kToMax + 1), own);
}

std::string rule_option_list(std::string_view first_value, std::string_view first_label,
                             const std::vector<RuleOption>& options, bool open, bool wml) {
  TextStyle style;
  style.wml = wml;
  auto enc = [&style](std::string_view s) { return value_encode(utf8_cut(s, kRuleLabelMax), style); };
  std::string out;
  if (wml) {
    out = "<option value=\"" + enc(first_value.empty() ? first_label : first_value) + "\">" + enc(first_label) +
          "</option>";
  } else {
    if (!first_value.empty())
      out = "<option value=\"" + enc(first_value) + "\">";
    else if (open)
      out = "<option>";
    out += enc(first_label);
  }
  for (const RuleOption& o : options) {
    const std::string entry = wml ? "<option value=\"" + enc(o.value) + "\">" + enc(o.label) + "</option>"
                                  : "</option>\n<option " + std::string(o.selected ? "selected" : "") + " value=\"" +
                                        enc(o.value) + "\">" + enc(o.label);
    if (out.size() + entry.size() <= kRuleOptionsMax) out += entry;
  }
  return out;
}

std::string rule_log_page(std::string_view log, std::string_view br, bool wml) {
  if (!log.empty() && log.back() == '\n') log.remove_suffix(1);
  TextStyle style;
  style.wml = wml;
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t e = log.find('\n', at);
    out += value_encode(log.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at), style);
    if (e == std::string_view::npos) break;
    out += br;
    at = e + 1;
  }
  return out;
}

// ------------------------------------------------------------ the rule log

// rule_err - one line of the rule log
void rule_err(std::string_view text) {
  std::string& log = st().rule_str;
  if (log.size() + text.size() <= kRuleLogMax) log += text;
  if (ini_log_has("rules")) imsg("Rules: %s", printable(text, kRuleLogMax).c_str());
}

// rule_set - the rule log as the page variable "rule_log"
void rule_set() {
  const std::string& log = st().rule_str;
  if (log.empty()) return;
  var_set("rule_log", rule_log_page(log, gbr, gwml));
}

// ------------------------------------------------------------ matching

// body_find - the message file holds the text
int body_find(const std::string& path, std::string_view text, bool case_sensitive) {
  UniqueFile f(std::fopen(path.c_str(), "rbe"));
  if (!f) {
    imsg("Failed to open %s %s\n", path.c_str(), std::strerror(errno));
    return 0;
  }
  BodyScan scan(text, case_sensitive);
  std::string block(kBodyReadBlock, '\0');
  std::size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), f.get())) > 0)
    if (scan.feed(std::string_view(block.data(), n))) return 1;
  return scan.finish() ? 1 : 0;
}

// do_rules - the user's rules, in order, on one message of new mail
int do_rules(int id) {
  RuleState& s = st();
  if (s.running) return 1;
  s.running = true;
  ScopeExit done([&s] { s.running = false; });
  const bool talk = ini_log_has("rules");
  // A copy of each rule: an action may read the settings again.
  const std::vector<Rule> rules(
      g_ui.rules.begin(),
      g_ui.rules.begin() + std::clamp<std::ptrdiff_t>(g_ui.nrules, 0, static_cast<std::ptrdiff_t>(g_ui.rules.size())));
  for (const Rule& r : rules) {
    const int h = rule_header_index(r.xrule_hdr);
    if (h <= 0) continue;
    const MessageRecord* rec = live_record(id);
    if (rec == nullptr) break;
    const bool case_sensitive = r.xrule_case != 0;
    bool hit = false;
    if (kRuleHeaderFields[h] == kRuleBody) {
      hit = body_find(fld_item(0, id), r.xrule_contains, case_sensitive) != 0;
      if (hit) imsg("Body find matched (%s) \n", printable(r.xrule_contains).c_str());
    } else {
      const std::string& field = (*rec)[static_cast<std::size_t>(kRuleHeaderFields[h])];
      if (talk) imsg("Check if (%s) contains (%s) \n", printable(field).c_str(), printable(r.xrule_contains).c_str());
      hit = rule_field_matches(field, r.xrule_contains, case_sensitive) ||
            (field.find("=?") != std::string::npos &&
             rule_field_matches(rule_header_text(field), r.xrule_contains, case_sensitive));
    }
    if (!hit) continue;
    switch (rule_action_of(r.xrule_action)) {
      case RuleAction::kMove:
        return do_arule_move(id, r);
      case RuleAction::kCopy:
        if (!do_arule_copy(id, r)) return 0;
        break;
      case RuleAction::kForward:
        if (!do_arule_fwd(id, r)) return 0;
        break;
      case RuleAction::kDelete:
        // The message has left new mail: later rules have nothing to act on.
        return do_arule_del(id, r);
      case RuleAction::kNone:
        break;
    }
  }
  return 1;
}

// rules_fetch_hook - the rules on a message whose body just arrived
void rules_fetch_hook(int id) {
  if (fld_state().curfld != 0 || g_ui.nrules <= 0) return;
  (void)do_rules(id);
}

// ------------------------------------------------------------ actions

// do_arule_move - file the message in the rule's folder, out of new mail
int do_arule_move(int id, const Rule& r) {
  const MessageRecord* rec = live_record(id);
  if (rec == nullptr) return 0;
  const auto [subject, from] = subject_from(*rec);
  rule_err(strprintf(lang_get("Moving (%s %s) to (%s) matched (%s)\n"), subject.c_str(), from.c_str(),
                     r.xrule_folder.c_str(), r.xrule_contains.c_str()));
  const bool on_server = (*rec)[kFRemote] == "1";
  const int dst = rule_target(r);
  if (dst < 0) return 0;
  if (!fld_item_move(0, id, dst)) {
    rule_err(lang_get("The message could not be moved; it stays in new mail\n"));
    return 0;
  }
  server_deleted(on_server);
  return 1;
}

// do_arule_copy - a copy of the message in the rule's folder
int do_arule_copy(int id, const Rule& r) {
  const MessageRecord* rec = live_record(id);
  if (rec == nullptr) return 0;
  const auto [subject, from] = subject_from(*rec);
  rule_err(strprintf(lang_get("Copying (%s %s) to (%s) matched (%s)\n"), subject.c_str(), from.c_str(),
                     r.xrule_folder.c_str(), r.xrule_contains.c_str()));
  const int dst = rule_target(r);
  if (dst < 0) return 0;
  if (!fld_item_copy(0, id, dst)) {
    rule_err(lang_get("The message could not be copied\n"));
    return 0;
  }
  return 1;
}

// do_arule_fwd - the message sent on, unchanged, to the rule's address
int do_arule_fwd(int id, const Rule& r) {
  MessageRecord* rec = live_record(id);
  if (rec == nullptr) return 0;
  const auto [subject, from] = subject_from(*rec);
  const std::string to(trim(r.xrule_addr));
  rule_err(strprintf(lang_get("Forwarding (%s %s) to (%s) matched (%s)\n"), subject.c_str(), from.c_str(), to.c_str(),
                     r.xrule_contains.c_str()));
  if (to.empty()) {
    rule_err(lang_get("There is no address to forward to\n"));
    return 0;
  }
  // Rules saved before this check existed, or addresses that changed since.
  const std::string own = rule_forward_to_self(to);
  if (!own.empty()) {
    rule_err(strprintf(lang_get("Not forwarded: %s is your own address\n"), own.c_str()));
    return 1;
  }
  if (flag_has((*rec)[kFFlags], "rbody,")) {
    if (!pop_read_rbody(*rec, false)) {
      rule_err(lang_get("pop read of remote msg failed\n"));
      return 0;
    }
    (void)fld_write(0);
  }
  if (!get_item(0, id)) {
    rule_err(lang_get("Cannot get message to forward\n"));
    return 0;
  }
  if (forward_loop_seen(msg_view())) {
    rule_err(lang_get("Not forwarded again: this message was forwarded here before\n"));
    return 1;
  }
  imsg("Forwarding message\n");
  ForwardArgs a;
  a.to = to;
  a.sender = get_reply();
  a.resent_from = a.sender;
  // forward_msg sets the POP3 session of a check aside while it talks to
  // the SMTP server, and gives it back.
  if (!forward_msg(a)) {
    rule_err(lang_get("Forwarding failed\n"));
    return 0;
  }
  imsg("Done\n");
  if (MessageRecord* again = live_record(id)) flag_add((*again)[kFFlags], "forwarded,");
  return 1;
}

// do_arule_del - the user's delete: through the trash, and on the server
int do_arule_del(int id, const Rule& r) {
  const MessageRecord* rec = live_record(id);
  if (rec == nullptr) return 0;
  const auto [subject, from] = subject_from(*rec);
  rule_err(
      strprintf(lang_get("Deleted (%s %s) matched (%s)\n"), subject.c_str(), from.c_str(), r.xrule_contains.c_str()));
  const bool on_server = (*rec)[kFRemote] == "1";
  if (!item_delete(0, id)) {
    rule_err(lang_get("The message could not be deleted\n"));
    return 0;
  }
  server_deleted(on_server);
  return 1;
}

}  // namespace ondral

// reply.cpp - the reply, reply-to-all and forward-with-edits pages
#include "sending/reply.h"

#include <optional>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "config/lang.h"
#include "filing/ops.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/addr.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "reading/item.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/target.h"
#include "request/vars.h"
#include "retrieval/pop.h"
#include "sending/send.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "store/fld.h"

namespace ondral {

namespace {

// The longest header value read for the recipients of a reply to all
// (continuation lines unfolded).
constexpr std::size_t kReplyHeadMax = 3996;

// The item page variables that hold a header value a compose page puts
// into a one-line field.
constexpr const char* kOneLineVars[] = {"h_subject",   "h_subject_raw", "h_from",  "h_xfrom",  "h_reply",
                                        "h_to",        "h_cc",          "h_bcc",   "h_sender", "h_resent_from",
                                        "h_from_trim", "a_from",        "a_reply", "a_cc",     "h_date"};

// reply_load - the message the request names, in the message buffer and
// flagged, its folder's index current. 1, or 0 after reporting.
int reply_load(std::string_view flag, int& fld_r, int& id_r) {
  if (!user_checkauth()) return 0;
  if (!request_folder(fld_r)) return 0;
  id_r = msg_target().item;
  if (!fld_readxov(fld_r)) return 0;
  if (MessageRecord* rec = fld_getrec(fld_findid(id_r)); rec != nullptr && flag_has((*rec)[kFFlags], "rbody,")) {
    // A stub holds no body to quote or forward: the body is fetched first.
    const int ok = pop_read_rbody(*rec, false);
    (void)fld_write(fld_r);
    if (!ok) {
      f_error("%s", lang_get("pop read of remote msg failed\n"));
      return 0;
    }
  }
  if (!get_item(fld_r, id_r)) return 0;
  (void)flags_add(fld_r, id_r, flag);
  if (g_ui.xfolder != fld_r) {
    g_ui.xfolder = fld_r;
    ui_changed = true;
  }
  // The form names the message it answers.
  var_set("reply_item", std::to_string(id_r));
  var_set("reply_fld", std::to_string(fld_r));
  return 1;
}

// one_line_vars - the header values of the item variables made one line.
void one_line_vars() {
  for (const char* name : kOneLineVars) {
    const std::string& v = var_find(name);
    if (v.find_first_of(std::string_view("\r\n\t\0", 4)) != std::string::npos) var_set(name, reply_one_line(v));
  }
  // "Ann <ann@example.org>" gives the name with the blank before '<'.
  var_set("h_from_trim", std::string(trim(var_find("h_from_trim"))));
}

// header_value - the value of the first header line of msg named key (a
// lower-case name with its colon), continuation lines unfolded; "" when
// there is none. Reads with a cursor of its own: the display reader stays
// where it is.
std::string header_value(std::string_view msg, std::string_view key) {
  LineCursor cur;
  std::string out;
  bool in = false;
  bool found = false;
  while (std::optional<std::string_view> got = mime_line(msg, cur, LineEnd::kCrOrLf, kLineMax)) {
    const std::string_view line = *got;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (in && out.size() < kReplyHeadMax) out.append(cut(line, kReplyHeadMax - out.size()));
      continue;
    }
    if (found) break;
    in = line.size() >= key.size() && iequals(line.substr(0, key.size()), key);
    if (in) {
      found = true;
      out.assign(cut(line.substr(key.size()), kReplyHeadMax));
    }
  }
  return std::string(trim(out));
}

// decoded - a header value as a page shows it: encoded words decoded to
// UTF-8 (raw 8-bit text taken in the message's character set), one line.
std::string decoded(std::string_view v) {
  return reply_one_line(rfc1522s(charset_to_utf8(item_state().charset, v), {}));
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string reply_one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return out;
}

std::vector<std::string> addr_bare_list(std::string_view list) {
  std::vector<std::string> out;
  // Quoted display names go first: they may hold ',', '<' or '@'.
  const std::string plain = strnqcpy(list, list.size() + 1);
  AddrTokens entries(plain, ",");
  while (std::optional<std::string_view> entry = entries.next_addr()) {
    std::optional<std::string> a = addr_only(*entry);
    if (!a) continue;
    // "Fred fred@x.org": the word that holds the '@'.
    std::string_view v = trim(*a);
    std::string_view word;
    std::size_t at = 0;
    while (at < v.size()) {
      std::size_t e = v.find_first_of(" \t", at);
      if (e == std::string_view::npos) e = v.size();
      const std::string_view w = v.substr(at, e - at);
      if (word.empty() && w.find('@') != std::string_view::npos) word = w;
      at = e + 1;
    }
    // An encoded word or a bracket left over is no address.
    if (word.empty() || word.starts_with("=?") || word.find_first_of("<>()\"") != std::string_view::npos) continue;
    out.emplace_back(cut(word, kAddrFixMax));
  }
  return out;
}

namespace {

// join_within - appends addr to a ',' list unless that takes it past max.
void join_within(std::string& out, std::string_view addr, std::size_t max) {
  const std::size_t add = addr.size() + (out.empty() ? 0 : 1);
  if (out.size() + add > max) return;
  if (!out.empty()) out += ',';
  out.append(addr);
}

}  // namespace

std::string replyall_tidy_with(std::string_view list, const std::function<bool(std::string_view)>& own) {
  std::string out;
  std::vector<std::string> seen;
  for (const std::string& a : addr_bare_list(list)) {
    std::string key = lower(a);
    bool repeat = false;
    for (const std::string& s : seen) repeat = repeat || s == key;
    if (repeat || own(a)) continue;
    seen.push_back(std::move(key));
    join_within(out, a, kTidyMax);
  }
  return out;
}

std::string replyall_tidy(std::string_view list) {
  const std::string reply = lower(addr_only(get_reply()).value_or(""));
  return replyall_tidy_with(list, [&reply](std::string_view a) { return send_own_address(a) || lower(a) == reply; });
}

std::string addr_list_tidy(std::string_view list) {
  if (list.find('@') == std::string_view::npos) return std::string(cut(list, kTidyMax));
  std::string out;
  for (const std::string& a : addr_bare_list(list)) join_within(out, a, kTidyMax);
  return out;
}

// ---------------------------------------------------------------- commands

// f_reply - the reply page
int f_reply() {
  int fld = 0, id = 0;
  if (!reply_load("replied,", fld, id)) return 0;
  tpl_init_item(fld, id);
  one_line_vars();
  var_set("h_cc", "");
  var_set("is_reply", "1");
  return compose_page("send");
}

// f_replyall - the reply-to-all page
int f_replyall() {
  int fld = 0, id = 0;
  if (!reply_load("replied,", fld, id)) return 0;
  tpl_init_item(fld, id);
  one_line_vars();
  // From the message's own header: an index record holds only the first
  // 511 bytes of a long list.
  const std::string_view msg = msg_view();
  std::string all = header_value(msg, "from:");
  for (const char* key : {"to:", "cc:"}) {
    const std::string v = header_value(msg, key);
    if (!v.empty()) all += ", " + v;
  }
  const std::string shown = value_encode(decoded(all));
  var_set("h_from", shown);
  var_set("h_reply", shown);
  const std::string tidy = value_encode(replyall_tidy(all));
  var_set("a_from", tidy);
  var_set("a_reply", tidy);
  var_set("h_cc", "");
  var_set("is_reply", "1");
  return compose_page("send");
}

// f_forward_edit - the forward-with-edits page
int f_forward_edit() {
  int fld = 0, id = 0;
  if (!reply_load("forwarded,", fld, id)) return 0;
  // The attachment list is built only when attachments are not shown
  // inside the body: off for this page, never saved.
  const int v_inline = g_ui.v_inline;
  g_ui.v_inline = 0;
  tpl_init_item(fld, id);
  one_line_vars();
  var_set("h_from", "");
  var_set("fwdedit", "checked");
  var_set("fwdedit_headers", "checked");
  var_set("fwdedit_attachments", "checked");
  xisfwdedit = true;
  const int r = compose_page("fwdedit");
  g_ui.v_inline = v_inline;
  return r;
}

}  // namespace ondral

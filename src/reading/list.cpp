// list.cpp - the message list page: list commands, paging, row variables
#include "reading/list.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstdio>
#include <ctime>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "mime/date.h"
#include "mime/decode.h"
#include "reading/date_vars.h"
#include "reading/item.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/target.h"
#include "request/vars.h"
#include "retrieval/pop.h"
#include "session/links.h"
#include "session/login.h"
#include "store/fld_pos.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

ListState g_list;

// The folder fld_show shows, seen through its position file: the page
// reads only its own rows.
FolderView& list_view() {
  static FolderView v;
  return v;
}

// The row break: once the page plus this many bytes reaches body_limit, a
// limited list writes no further row.
constexpr long kListLimitSlack = 40;
// Characters of the ctime form shown as the previous login time.
constexpr std::size_t kLastLoginChars = 19;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// to_int - a decimal text as an int, held to the int range.
int to_int(std::string_view s) { return static_cast<int>(std::clamp<long>(atoi_prefix(s), INT_MIN, INT_MAX)); }

// field_num - the decimal value of a form field, or `dflt` when absent.
int field_num(std::string_view name, int dflt) {
  auto v = nform_find(name);
  return v ? to_int(*v) : dflt;
}

// set_folder - the folder shown from now on.
void set_folder(int folder) {
  if (g_ui.xfolder != folder) ui_changed = true;
  g_ui.xfolder = folder;
}

// wants_frames - the frame set is shown instead of the list.
bool wants_frames() { return !form_find("newframe").empty() && xisframes; }

int slot_or_zero(long n) {
  if (n < 0 || n >= kPopSlots) return 0;
  return g_ui.pop[static_cast<std::size_t>(n)].xpop_name.empty() ? 0 : static_cast<int>(n);
}

// fetch - the new-mail check of do_list; 0 when it had to stop.
int fetch() {
  const int cur = g_ui.xpop_cur;
  if (g_ui.xpopall) {
    int opened = 0;
    for (int i = 0; i < kPopSlots; ++i) {
      if (g_ui.pop[static_cast<std::size_t>(i)].xpop_name.empty()) continue;
      if (!pop_open(i)) continue;
      ++opened;
      pop_read();  // closes the connection
    }
    if (opened == 0) return 0;
    g_ui.xfetch_last = now();
    ui_changed = true;
    (void)pop_open(cur);
    return 1;
  }
  if (!pop_open(cur)) return 0;
  g_ui.xfetch_last = now();
  ui_changed = true;
  pop_read();
  return 1;
}

// page_size - rows per page for this page kind, after the form fields.
int page_size() {
  if (auto v = nform_find("page_size")) {
    g_ui.xpage_size = to_int(*v);
    ui_changed = true;
  }
  if (auto v = nform_find("wml_page_size")) {
    g_ui.xwml_page_size = to_int(*v);
    ui_changed = true;
  }
  return gwml ? g_ui.xwml_page_size : g_ui.xpage_size;
}

// RowContext - what every row of one list shares.
struct RowContext {
  SelfLinks links;  // links to the program's pages, with the token
  int folder = 0;
  int count = 0;
  std::array<std::string, kPopSlots> hosts;  // POP hosts of the slots ("" past the last)
  std::vector<MatchEntry> match;
};

// The variables of a row. fld_show enters them in the page-variable table
// (empty) before the page is shown.
constexpr std::string_view kRowVars[] = {
    "h_subject",    "h_from_trim",  "b_item",       "item",           "h_isread",     "h_date_trim",  "h_kbytes",
    "h_subject_30", "h_subject_40", "h_subject_60", "h_from",         "h_to",         "h_from_trim2", "h_to_trim",
    "h_isunseen",   "h_isremote",   "h_isreplied",  "h_isforwarded",  "h_isattached", "h_pri",        "h_uidl",
    "h_status",     "h_lines",      "h_bytes",      "h_cc",           "h_date",       "h_date_day",   "h_date_time",
    "h_date_t24",   "h_date_d",     "h_date_m",     "h_date_mn",      "h_date_y",     "h_pophost",    "h_popuser",
    "h_popn",       "b_reply",      "b_forward",    "b_forward_edit", "list_i",       "list_m"};

// RowVars - a set of row variables, one bit per entry of kRowVars.
using RowVars = std::bitset<std::size(kRowVars)>;

// row_var - the bit of a row variable (a name not in kRowVars does not
// compile).
consteval std::size_t row_var(std::string_view name) {
  for (std::size_t k = 0; k < std::size(kRowVars); ++k)
    if (kRowVars[k] == name) return k;
  throw "not a row variable";
}

// row_vars_used - the row variables the list section refers to ("%%NAME%%",
// also with esc or left after it).
RowVars row_vars_used(std::string_view section) {
  RowVars used;
  std::string ref;
  for (std::size_t k = 0; k < std::size(kRowVars); ++k) {
    ref.assign("%%").append(kRowVars[k]).append("%%");
    used[k] = section.find(ref) != std::string_view::npos;
  }
  return used;
}

// RowText - the header texts of a row that are decoded whatever the
// section shows (decoding may log what it could not read).
struct RowText {
  std::string from, to, subject;
  DateDay date;
};

void set_flag_var(std::string_view name, const std::string& flags, std::string_view word) {
  var_set(name, flag_has(flags, word) ? "1" : "0");
}

// row_text - the decoded texts of record r, and the variables whose value
// may outlive the row: the match list's and h_popn are set only when they
// match, so a row that does not keeps an earlier row's value.
void row_text(const RowContext& c, const MessageRecord& r, RowText& t) {
  for (const MatchEntry& m : c.match) {
    bool matched = false;
    std::string v = list_match_apply(m, r, matched);
    if (matched) var_set(m.var, v);
  }
  for (int s = 0; s < kPopSlots; ++s) {
    if (s > 0 && c.hosts[static_cast<std::size_t>(s)].empty()) break;
    if (c.hosts[static_cast<std::size_t>(s)] == r[kFPophost] &&
        g_ui.pop[static_cast<std::size_t>(s)].xpop_user == r[kFPopuser])
      var_set("h_popn", std::to_string(s));
  }
  t.from = rfc1522s(r[kFFrom], page_state().g_charset);
  t.to = rfc1522s(r[kFTo], page_state().g_charset);
  t.subject = rfc1522s(r[kFSubject], page_state().g_charset);
  if (whitespace(t.subject)) t.subject = lang_get("(no subject)");
  t.date = h_date_parts(r[kFDate], wm_ini_get("date_format"));
}

// row_vars - the row variables of `want` for record i (decoded into t by
// row_text), the row's position on the page. h_date_d, h_date_m,
// h_date_mn and h_date_y are set (all four) when the date was read and
// any of them is wanted.
void row_vars(const RowContext& c, const MessageRecord& r, const RowText& t, int i, int pos, const RowVars& want) {
  auto w = [&want](std::size_t k) { return want.test(k); };
  const std::string& id = r[kFId];
  const std::string fld = std::to_string(c.folder);
  if (w(row_var("b_item"))) var_set("b_item", c.links("item", {{"item", id}, {"fld", fld}}));
  if (w(row_var("item"))) var_set("item", value_encode(id));
  if (w(row_var("b_reply"))) var_set("b_reply", c.links("reply", {{"item", id}, {"fld", fld}}));
  if (w(row_var("b_forward"))) var_set("b_forward", c.links("forward", {{"item", id}, {"fld", fld}}));
  if (w(row_var("b_forward_edit"))) var_set("b_forward_edit", c.links("forward_edit", {{"item", id}, {"fld", fld}}));
  const std::string& flags = r[kFFlags];
  if (w(row_var("h_isread"))) set_flag_var("h_isread", flags, "read,");
  if (w(row_var("h_isunseen"))) set_flag_var("h_isunseen", flags, "unseen,");
  if (w(row_var("h_isremote"))) var_set("h_isremote", r[kFRemote] == "1" ? "1" : "0");
  if (w(row_var("h_pophost")))
    var_set("h_pophost", r[kFPopuser].find('@') != std::string::npos ? std::string() : value_encode(r[kFPophost]));
  if (w(row_var("h_popuser"))) var_set("h_popuser", value_encode(r[kFPopuser]));
  if (w(row_var("h_isreplied"))) set_flag_var("h_isreplied", flags, "replied,");
  if (w(row_var("h_isforwarded"))) set_flag_var("h_isforwarded", flags, "forwarded,");
  if (w(row_var("h_isattached"))) set_flag_var("h_isattached", flags, "file,");
  if (w(row_var("h_from"))) var_set("h_from", value_encode(t.from));
  if (w(row_var("h_to"))) var_set("h_to", value_encode(t.to));
  if (w(row_var("h_pri"))) var_set("h_pri", show_priority(r[kFPriority]));
  if (w(row_var("h_uidl"))) var_set("h_uidl", value_encode(r[kFId]));
  if (w(row_var("h_status"))) var_set("h_status", value_encode(r[kFStatus]));
  if (w(row_var("h_lines"))) var_set("h_lines", value_encode(r[kFLines]));
  if (w(row_var("h_bytes"))) var_set("h_bytes", value_encode(r[kFBytes]));
  if (w(row_var("h_kbytes")))
    var_set("h_kbytes", strprintf("%0.0f", static_cast<double>(atoi_prefix(r[kFBytes])) / 1024.0));
  if (w(row_var("h_cc"))) var_set("h_cc", value_encode(r[kFCc]));
  const std::string& date = r[kFDate];
  if (w(row_var("h_date"))) var_set("h_date", value_encode(date));
  if (w(row_var("h_date_trim"))) var_set("h_date_trim", value_encode(h_date_trim(date)));
  if (w(row_var("h_date_day"))) var_set("h_date_day", value_encode(t.date.result));
  if (w(row_var("h_date_d")) || w(row_var("h_date_m")) || w(row_var("h_date_mn")) || w(row_var("h_date_y")))
    h_date_set(t.date);
  if (w(row_var("h_date_time"))) var_set("h_date_time", value_encode(h_date_time(date)));
  if (w(row_var("h_date_t24"))) var_set("h_date_t24", value_encode(h_date_t24(date)));
  if (w(row_var("h_from_trim")) || w(row_var("h_from_trim2"))) {
    const std::string ftrim = h_from_trim(t.from);
    if (w(row_var("h_from_trim"))) var_set("h_from_trim", value_encode(ftrim));
    if (w(row_var("h_from_trim2")))
      var_set("h_from_trim2", value_encode(std::string_view(ftrim).substr(0, ftrim.find('@'))));
  }
  if (w(row_var("h_to_trim"))) var_set("h_to_trim", value_encode(h_from_trim(t.to)));
  if (w(row_var("h_subject")) || w(row_var("h_subject_30")) || w(row_var("h_subject_40")) ||
      w(row_var("h_subject_60"))) {
    const std::string subj = value_encode(t.subject);
    if (w(row_var("h_subject"))) var_set("h_subject", subj);
    if (w(row_var("h_subject_30"))) var_set("h_subject_30", h_trim(subj, 30));
    if (w(row_var("h_subject_40"))) var_set("h_subject_40", h_trim(subj, 40));
    if (w(row_var("h_subject_60"))) var_set("h_subject_60", h_trim(subj, 60));
  }
  if (w(row_var("list_i"))) var_set("list_i", std::to_string(pos));
  if (w(row_var("list_m"))) var_set("list_m", std::to_string(c.count - i));
}

}  // namespace

ListState& list_state() { return g_list; }
void list_reset() { g_list = ListState{}; }

// ---------------------------------------------------------------- pure cores

bool list_match_parse(std::string_view line, MatchEntry& e) {
  e = MatchEntry{};
  std::string_view s = skip_blanks(line);
  std::size_t k = 0;
  while (k < s.size() && !is_blank(s[k]) && s[k] != '"') ++k;
  if (k == 0) return false;
  e.key = std::string(s.substr(0, k));
  s = skip_blanks(s.substr(k));
  if (s.empty() || s.front() != '"') return false;
  s.remove_prefix(1);
  if (!s.empty() && s.front() == '!') {
    e.negate = true;
    s.remove_prefix(1);
  }
  const std::size_t q = s.find('"');
  if (q == std::string_view::npos) return false;
  e.pattern = std::string(s.substr(0, q));
  s = skip_blanks(s.substr(q + 1));
  std::size_t v = 0;
  while (v < s.size() && !is_blank(s[v])) ++v;
  if (v == 0) return false;
  e.var = std::string(s.substr(0, v));
  e.value = std::string(skip_blanks(s.substr(v)));
  return true;
}

std::string list_match_apply(const MatchEntry& e, const MessageRecord& rec, bool& matched_r) {
  matched_r = false;
  bool hit = false;
  for (int f = 0; f < kRecFields; ++f) {
    std::string_view key = h_names[f];
    if (key.size() < e.key.size() || !iequals(key.substr(0, e.key.size()), e.key)) continue;
    matched_r = true;
    const bool has = rec[static_cast<std::size_t>(f)].find(e.pattern) != std::string::npos;
    hit = e.negate ? !has : has;
  }
  return hit ? e.value : std::string();
}

ListPaging list_paging(int n, int p, int upto, bool use_page_size) {
  ListPaging g;
  if (n < 0) n = 0;
  if (p < 0) p = 0;
  g.upto = upto < 0 || upto > n - 1 ? n - 1 : upto;
  // Sizes come from the request: work in long long so no sum overflows.
  const long long nn = n, pp = p, up = g.upto;
  if (pp > 0) {
    g.pages = static_cast<int>(std::max(1LL, (nn + pp - 1) / pp));
    g.page_num = static_cast<int>((nn - up + pp - 1) / pp);
    if (up + pp < nn) g.prev_upto = static_cast<int>(up + pp);
    if (up - pp >= 0) g.next_upto = static_cast<int>(up - pp);
  }
  if (use_page_size) {
    g.top = g.upto;
    g.rows = static_cast<int>(pp > 0 ? std::min(pp, up + 1) : up + 1);
  } else {
    g.top = n - 1;
    g.rows = n;
  }
  if (g.rows < 0) g.rows = 0;
  return g;
}

// ------------------------------------------------------------------- paging

int fld_show(int folder) {
  ListState& ls = g_list;
  FolderView& view = list_view();
  if (!view.open(folder)) return 0;
  if (auto s = nform_find("sort_on")) {
    std::string_view key = cut(*s, kField);
    g_ui.sort_on = iequals(key, "arrival") ? std::string() : std::string(key);
    ui_changed = true;
  }
  // Order of arrival is an order of its own: the records go back to it
  // whatever sort was used before. An index already in the order costs
  // nothing (its position file says so); otherwise it is sorted once.
  const std::string key = g_ui.sort_on.empty() ? std::string("-arrival") : g_ui.sort_on;
  if (view.order() != key) (void)view.order_by(key);
  const int n = view.count();
  int p = page_size();
  if (p < 0) p = 0;
  const ListPaging g = list_paging(n, p, field_num("upto", -1), ini_true("use_page_size") != 0);
  ls.paged = true;
  ls.folder = folder;
  ls.page_size = p;
  ls.upto = g.upto;
  var_set("pages", std::to_string(g.pages));
  var_set("page_num", std::to_string(g.page_num));
  const SelfLinks links;
  const std::string fld = std::to_string(folder);
  if (g.prev_upto >= 0) var_set("b_list_prev", links("list", {{"upto", std::to_string(g.prev_upto)}, {"fld", fld}}));
  if (g.next_upto >= 0) var_set("b_list_next", links("list", {{"upto", std::to_string(g.next_upto)}, {"fld", fld}}));
  const int unread = view.unread();
  var_set("nitems", std::to_string(n));
  var_set("nnew", std::to_string(pop_state().nnew));
  var_set("nnew_sl", std::to_string(g_ui.gnnew_sl));
  var_set("nrej", std::to_string(pop_state().gnrej));
  var_set("upto", std::to_string(g.upto));
  var_set("tunread", std::to_string(unread));
  for (std::string_view v : kRowVars)
    if (var_find(v).empty()) var_set(v, "");
  if (ls.stub) {
    tpl_show("stub");
  } else {
    const std::string& page = form_find("page");
    tpl_show(page.empty() ? std::string_view("list") : std::string_view(page));
  }
  return 1;
}

// ---------------------------------------------------------------- list command

int do_list() {
  ListState& ls = g_list;
  const std::string& checknew = form_find("checknew");
  if (!checknew.empty() && checknew.front() != 'f') ls.forceupdate = true;
  if (!user_checkauth()) {
    f_error("%s", lang_get("User or Password failed, login again"));
    return 0;
  }
  // Known once the settings were read under the lock. Mail is fetched only
  // for a request that carries the session token itself.
  if (lock_state().read_only || !login_state().token_in_request) ls.forceupdate = false;
  if (auto pc = nform_find("pop_cur")) {
    const int slot = slot_or_zero(to_int(*pc));
    if (slot != g_ui.xpop_cur) ui_changed = true;
    g_ui.xpop_cur = slot;
  }
  if (auto w = nform_find("wbl")) {
    g_ui.body_limit = to_int(*w);
    if (ini_log_has("body_limit")) imsg("+ body_limit set from do_list to %d", static_cast<int>(g_ui.body_limit));
  }
  const int folder = g_ui.xfolder;
  if (folder == 0) {
    PopAccount& slot = g_ui.pop[static_cast<std::size_t>(slot_or_zero(g_ui.xpop_cur))];
    if (auto np = nform_find("newpass"); np && g_ispost && login_state().token_in_request) {
      slot.xpop_pass = std::string(cut(*np, kField));
      ui_changed = true;
    }
    const long since = static_cast<long>(now()) - g_ui.xfetch_last;
    if (ls.forceupdate && g_ui.xpop_cur == 0 && since < xfetch_min) {
      imsg("Not connecting again as it's too soon %d<%d\n", static_cast<int>(since), xfetch_min);
      ls.forceupdate = false;
    }
    var_set("newmail", "true");
    if (g_ui.refresh > 0) var_set("refresh", std::to_string(g_ui.refresh));
  }
  if (g_ui.xll != 0 && g_ui.xll != g_ui.xlast_login) {
    char buf[32] = {};
    const std::time_t t = static_cast<std::time_t>(g_ui.xll);
    std::tm tm = local_tm(t);
    if (asctime_r(&tm, buf) != nullptr) var_set("last_login", value_encode(cut(buf, kLastLoginChars)));
    g_ui.xll = g_ui.xlast_login;
    ui_changed = true;
  }
  // The list itself reads the folder through its position file (fld_show).
  if (folder == 0 && ls.forceupdate && !fetch()) return 0;
  var_set("nnew", std::to_string(pop_state().nnew));
  var_set("nnew_sl", std::to_string(g_ui.gnnew_sl));
  var_set("nrej", std::to_string(pop_state().gnrej));
  std::vector<std::string> rejects;
  rejects.reserve(g_ui.reject_from.size());
  for (const std::string& r : g_ui.reject_from) rejects.push_back(value_encode(r));
  var_set_list("reject_from", rejects);
  return fld_show(folder);
}

// ------------------------------------------------------------- list section

void tpl_show_list() {
  const ListState& ls = g_list;
  // After fld_show its folder's view; otherwise the index in memory.
  FolderView& view = list_view();
  const bool by_view = ls.paged;
  const int n = by_view ? view.count() : fld_count();
  if (n <= 0) return;
  int p = ls.paged ? ls.page_size : (gwml ? g_ui.xwml_page_size : g_ui.xpage_size);
  const int upto = ls.paged ? ls.upto : field_num("upto", -1);
  const ListPaging g = list_paging(n, p, upto, ini_true("use_page_size") != 0);

  RowContext c;
  c.folder = ls.paged ? ls.folder : fld_state().curfld;
  c.count = n;
  for (int s = 0; s < kPopSlots; ++s)
    if (s == 0 || !g_ui.pop[static_cast<std::size_t>(s)].xpop_name.empty())
      c.hosts[static_cast<std::size_t>(s)] = get_host(s);
  for (const std::string& line : ini_state().match) {
    MatchEntry e;
    if (list_match_parse(line, e))
      c.match.push_back(std::move(e));
    else
      imsg("Bad match entry %s", printable(line).c_str());
  }

  const bool limited = ini_true("limit_list") != 0;
  const long body_limit = g_ui.body_limit;
  const std::string section = tpl_state().tpl_item;
  // Each row sets the variables its section shows; the page after the
  // list sees every row variable of the last row written.
  const RowVars used = row_vars_used(section);
  const FolderIndex& idx = mainidx();
  std::string row;
  // Two of each, so that the last row written is kept while the next one
  // is read.
  MessageRecord recs[2];
  RowText texts[2];
  const MessageRecord* last = nullptr;
  const RowText* last_text = nullptr;
  int last_i = 0, last_pos = 0;
  DateDay last_date;  // the last date read whole, while its pieces are not shown
  const bool date_pieces = used[row_var("h_date_d")] || used[row_var("h_date_m")] || used[row_var("h_date_mn")] ||
                           used[row_var("h_date_y")];
  for (int k = 0; k < g.rows; ++k) {
    const int i = g.top - k;
    if (i < 0 || i >= n) break;
    MessageRecord& rec = recs[k % 2];
    if (by_view ? !view.record(i, rec) : i >= static_cast<int>(idx.recs.size())) break;
    if (limited && body_limit > 0 && page_state().gsent + kListLimitSlack >= body_limit) {
      if (ini_log_has("body_limit"))
        imsg("+ body_limit=%d gsent=%d", static_cast<int>(body_limit), static_cast<int>(page_state().gsent));
      break;
    }
    const MessageRecord& r = by_view ? rec : idx.recs[static_cast<std::size_t>(i)];
    RowText& t = texts[k % 2];
    row_text(c, r, t);
    row_vars(c, r, t, i, k + 1, used);
    if (!date_pieces && t.date.set) last_date = t.date;
    last = &r;
    last_text = &t;
    last_i = i;
    last_pos = k + 1;
    row = section;
    tpl_replace_vars(row);
    row += '\n';
    gwrite(row);
  }
  if (last != nullptr && !used.all()) {
    row_vars(c, *last, *last_text, last_i, last_pos, ~used);
    if (!date_pieces) h_date_set(last_date);
  }
}

// ------------------------------------------------------------------ commands

bool request_folder(int& fld_r) {
  const MsgTarget& t = msg_target();
  fld_r = t.fld.value_or(g_ui.xfolder);
  if (t.fld_malformed || !user_folder_ok(fld_r)) {
    f_error(lang_get("Invalid folder number %d\n"), fld_r);
    return false;
  }
  return true;
}

int f_list() {
  if (msg_target().fld || msg_target().fld_malformed) {
    int folder = 0;
    if (!user_checkauth() || !request_folder(folder)) return 0;
    set_folder(folder);
  }
  if (wants_frames()) {
    tpl_show("frame");
    return 1;
  }
  return do_list();
}

int f_list_new() {
  set_folder(0);
  g_list.forceupdate = true;
  return do_list();
}

int f_stub() {
  set_folder(0);
  g_list.stub = true;
  g_list.forceupdate = true;
  if (wants_frames()) {
    tpl_show("frame");
    return 1;
  }
  return do_list();
}

int f_list_held() {
  set_folder(-1);
  return do_list();
}

int f_list_copy() {
  if (g_ui.xcopyfld < 0) {
    emsg("Folder %s does not exist\n", wm_ini_get("copy_name").c_str());
    set_folder(0);
  } else {
    set_folder(g_ui.xcopyfld);
  }
  return do_list();
}

int f_list_waste() {
  if (g_ui.xwaste < 0) {
    emsg("Folder %s does not exist\n", wm_ini_get("waste_name").c_str());
    set_folder(0);
  } else {
    set_folder(g_ui.xwaste);
  }
  return do_list();
}

int r_setview() {
  if (!user_checkauth()) return 0;
  v_font = form_true("v_font") != 0;
  g_ui.v_inline = form_true("v_inline");
  v_asis = form_true("v_asis") != 0;
  g_ui.v_headers = form_true("v_headers");
  ui_changed = true;
  user_write();
  return f_item();
}

}  // namespace ondral

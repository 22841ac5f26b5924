// item.cpp - the item, raw and position requests, message loading, the
//            item page variables and the small display helpers
#include "reading/item.h"
#include "reading/list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "accounts/user.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/large.h"
#include "lib/strutil.h"
#include "mime/buffer.h"
#include "mime/date.h"
#include "mime/decode.h"
#include "mime/walk.h"
#include "reading/date_vars.h"
#include "reading/item.h"
#include "reading/item_parts.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/target.h"
#include "request/vars.h"
#include "retrieval/pop.h"
#include "session/links.h"
#include "session/login.h"
#include "session/tpl_vars.h"
#include "store/fld.h"
#include "store/fld_pos.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

ItemState g_item;

// The header values tpl_init_item collects.
struct ItemHeader {
  std::string subject, date, from, resent_from, sender, reply, to, bcc, cc, references, mime, xhtml, priority, ctype,
      cte, nwflags;
};

// item_number - a request field as a number (0 when absent or not one).
int item_number(std::string_view v) { return static_cast<int>(atoi_prefix(trim(v))); }

// item_charset - the character set named by a content type: the value
// after "charset" (following ';' and optional blanks, any case), leading
// '=', blanks and quotes skipped, cut at the first byte that cannot be in
// a character set name, at most kCharsetNameMax bytes.
std::string item_charset(std::string_view ctype) {
  const std::string low = lower(ctype);
  std::size_t at = 0;
  while ((at = low.find("charset", at)) != std::string::npos) {
    std::size_t b = at;
    while (b > 0 && (low[b - 1] == ' ' || low[b - 1] == '\t')) --b;
    if (b > 0 && low[b - 1] == ';') break;
    at += 7;
  }
  if (at == std::string::npos) return {};
  std::size_t p = at + 7;
  while (p < ctype.size() && (ctype[p] == '=' || ctype[p] == ' ' || ctype[p] == '"' || ctype[p] == '\t')) ++p;
  std::string out;
  for (; p < ctype.size() && out.size() < kCharsetNameMax; ++p) {
    const unsigned char c = static_cast<unsigned char>(ctype[p]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_isdigit(c) || c == '-' || c == '_' ||
                    c == '.' || c == ':' || c == '+';
    if (!ok) break;
    out += static_cast<char>(c);
  }
  return out;
}

// item_addr_list_tidy - an address list reduced to its bare addresses,
// joined by ',' (the list itself when it holds no '@'); cut to kField.
std::string item_addr_list_tidy(std::string_view list) {
  if (list.find('@') == std::string_view::npos) return std::string(cut(list, kField));
  std::string out;
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t j = list.find_first_of(", <>", i);
    std::string_view tok = list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (tok.find('@') != std::string_view::npos) {
      std::string a = user_bare_address(tok);
      if (!a.empty()) {
        if (!out.empty()) out += ',';
        out += a;
      }
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return std::string(cut(out, kField));
}

// item_link - a command on the message shown.
std::string item_link(const SelfLinks& links, const char* cmd, int item, int fld) {
  return links(cmd, {{"item", std::to_string(item)}, {"fld", std::to_string(fld)}});
}

// item_mark_read - "read," on record i of the current index (written back
// only when it was not there).
void item_mark_read(int i, int fld) {
  MessageRecord* rec = fld_getrec(i);
  if (rec == nullptr || flag_has((*rec)[kFFlags], "read,")) return;
  flag_add((*rec)[kFFlags], "read,");
  (void)fld_write(fld);
}

// The folder of the message shown, seen through its position file: a
// message whose record does not change is found without reading the
// whole index.
FolderView& item_view() {
  static FolderView v;
  return v;
}

// ItemPlace - where a message stands in its folder.
struct ItemPlace {
  int count = 0;  // records of the folder
  int pos = -1;   // the message's position, -1 when not there
  int next = -1;  // id one entry earlier, -1 when none
  int prev = -1;  // id one entry later, -1 when none
  MessageRecord rec;
};

// item_place - from the index in memory when it holds that folder (it was
// read, and perhaps changed, in this request), else from the position file.
ItemPlace item_place(int fld, int id) {
  ItemPlace pl;
  if (fld_state().curfld == fld && mainidx().capacity != 0) {
    pl.count = fld_count();
    pl.pos = fld_findid(id);
    if (const MessageRecord* r = fld_getrec(pl.pos)) pl.rec = *r;
    if (pl.pos > 0 && pl.pos - 1 < pl.count) pl.next = fld_get_id(pl.pos - 1);
    if (pl.pos >= 0 && pl.pos + 1 < pl.count) pl.prev = fld_get_id(pl.pos + 1);
    return pl;
  }
  FolderView& v = item_view();
  if ((!v.is_open() || v.folder() != fld || !v.current()) && !v.open(fld)) return pl;
  pl.count = v.count();
  pl.pos = v.find_id(id);
  if (!v.record(pl.pos, pl.rec)) pl.pos = -1;
  if (pl.pos > 0) pl.next = v.id_at(pl.pos - 1);
  if (pl.pos >= 0 && pl.pos + 1 < pl.count) pl.prev = v.id_at(pl.pos + 1);
  return pl;
}

// item_neighbours - the ids one entry earlier (next) and one later (prev).
void item_neighbours(int fld, int id) {
  const ItemPlace pl = item_place(fld, id);
  next_item() = pl.next >= 0 ? std::to_string(pl.next) : std::string();
  prev_item() = pl.prev >= 0 ? std::to_string(pl.prev) : std::string();
}

// item_filed_away - the message is no longer in the current index: the
// filtering rules, which run when a stub's body arrives, moved or deleted
// it (a record taken out keeps its place flagged "deleted,").
bool item_filed_away(int id) {
  const MessageRecord* rec = fld_getrec(fld_findid(id));
  return rec == nullptr || flag_has((*rec)[kFFlags], "deleted,");
}

// item_emptied - rec is new mail kept on the server whose cached copy a
// sign-out emptied (its file gone) before a check fetched it again.
bool item_emptied(const MessageRecord& rec, int fld) {
  struct stat sb {};
  const std::string path = fld_item(fld, static_cast<int>(atoi_prefix(rec[kFId])));
  return fld == 0 && flag_has(rec[kFFlags], "new,") && rec[kFRemote] == "1" && !path.empty() &&
         ::stat(path.c_str(), &sb) != 0 && errno == ENOENT;
}

// item_fetch_remote - the body of a stub, fetched from its server; the
// index is written back either way (the fetch changes the record). So is
// the body of an emptied message: the filtering rules saw it when it first
// arrived.
bool item_fetch_remote(MessageRecord& rec, int fld) {
  const bool emptied = item_emptied(rec, fld);
  if (!flag_has(rec[kFFlags], "rbody,") && !emptied) return true;
  const int ok = pop_read_rbody(rec, !emptied);
  if (ok != 0 && emptied) flag_remove(rec[kFFlags], "new,");
  (void)fld_write(fld);
  return ok != 0;
}

// item_run - the item and raw commands.
int item_run(bool raw) {
  ItemState& st = g_item;
  if (std::optional<std::string_view> v = nform_find("v_exec")) st.v_exec = !v->empty() && *v != "0";
  st.allow_remote = form_find("remote") == "1";
  if (!user_checkauth()) return 0;
  const int part = item_number(form_find("part"));
  st.item = msg_target().item;
  int fld = 0;
  if (!request_folder(fld)) return 0;
  st.fld = fld;
  if (g_ui.xfolder != fld) {
    g_ui.xfolder = fld;
    ui_changed = true;
  }
  if (part > 0 && !raw) {
    if (!get_item(fld, st.item)) return 0;
    item_heap_prepare();
    return show_article_part(part);
  }
  // The whole index is read only when a stub's body is fetched; a message
  // read for the first time changes only its own line.
  FolderView& view = item_view();
  if (!view.open(fld)) return 0;
  MessageRecord seen;
  const bool known = view.record(view.find_id(st.item), seen);
  const bool changes = known && (flag_has(seen[kFFlags], "rbody,") || item_emptied(seen, fld));
  if (changes && !fld_readxov(fld)) return 0;
  const int i = changes ? fld_findid(st.item) : -1;
  if (MessageRecord* rec = fld_getrec(i)) {
    if (!item_fetch_remote(*rec, fld)) {
      f_error("%s", lang_get("pop read of remote msg failed\n"));
      return 0;
    }
    // The list says (in the rule log) where the rules put it.
    if (item_filed_away(st.item)) return f_list();
  }
  // A body shown before needs only the message's header to be shown again.
  if (!raw && item_body_kept()) {
    if (!get_item_head(fld, st.item)) return 0;
  } else if (!get_item(fld, st.item)) {
    return 0;
  }
  if (raw) {
    PageState& ps = page_state();
    ps.contdone = true;
    // 8-bit mail is shown as it is: UTF-8 when it is UTF-8 (ASCII is),
    // else read as windows-1252, where every byte is a character.
    const char* set = charset_is_utf8(msg_view()) ? "utf-8" : "windows-1252";
    gwrite(strprintf("Content-type: text/plain; charset=%s\n", set) + page_security_headers() + "\n");
    // Every line as stored, each ended by a newline (not cut to the
    // display reader's line length).
    std::string_view m = msg_view();
    std::string out;
    out.reserve(m.size());
    std::size_t at = 0;
    while (at < m.size()) {
      std::size_t e = m.find("\r\n", at);
      if (e == std::string_view::npos) {
        out.append(m.substr(at));
        out += '\n';
        break;
      }
      out.append(m.substr(at, e - at));
      out += '\n';
      at = e + 2;
    }
    gwrite(out);
    return 1;
  }
  item_neighbours(fld, st.item);
  if (changes) {
    item_mark_read(i, fld);
  } else if (known && !flag_has(seen[kFFlags], "read,")) {
    // Read for the first time: only its line of the index changes.
    std::string flags = seen[kFFlags];
    flag_add(flags, "read,");
    (void)view.set_flags(st.item, flags);
  }
  tpl_init_item(fld, st.item);
  item_prerender();
  tpl_show("item");
  return 1;
}

}  // namespace

ItemState& item_state() { return g_item; }

void item_reset() {
  g_item = ItemState{};
  item_view().close();
}

std::string& next_item() { return tpl_state().next_item; }
std::string& prev_item() { return tpl_state().prev_item; }

int f_item() { return item_run(false); }

int f_raw() { return item_run(true); }

// f_nitem - the message at a position of the current folder
int f_nitem(int n) {
  ItemState& st = g_item;
  const std::optional<std::string_view> page = nform_find("page");
  const int count = fld_count();
  const bool inside = n >= 1 && n <= count;
  if (!page && !inside) return f_list();
  if (inside) {
    const int fld = fld_state().curfld;
    const int i = n - 1;
    MessageRecord* rec = fld_getrec(i);
    const int id = fld_get_id(i);
    if (!item_fetch_remote(*rec, fld)) {
      f_error("%s", lang_get("pop_read_rbody failed\n"));
      return 0;
    }
    if (item_filed_away(id)) return f_list();
    st.item = id;
    st.fld = fld;
    if (!get_item(fld, st.item)) return 0;
    item_mark_read(i, fld);
    item_neighbours(fld, id);
    tpl_init_item(fld, st.item);
  }
  if (page && *page == "list") return f_list();
  if (inside) item_prerender();
  tpl_show("item");
  return 1;
}

// get_item - load a message file into the message buffer
int get_item(int folder, int id) {
  if (!user_checkauth()) return 0;
  get_line_reset();
  // Loaded straight into the message buffer: one copy of a message that
  // may be large.
  MimeState& ms = mime_state();
  if (!fld_item_load(folder, id, ms.msg_p, kMsgBufMax + 1)) return 0;
  ms.have_buf = true;
  if (ms.msg_p.size() > kMsgBufMax) {
    emsg("Message too large, the rest is not shown (%zu bytes)\n", kMsgBufMax);
    ms.msg_p.resize(kMsgBufMax);
    ms.dropped = true;
  }
  g_item.item = id;
  g_item.fld = folder;
  return 1;
}

int get_item_head(int folder, int id) {
  get_line_reset();
  MimeState& ms = mime_state();
  if (!fld_item_load_head(folder, id, ms.msg_p)) return 0;
  ms.have_buf = true;
  g_item.item = id;
  g_item.fld = folder;
  return 1;
}

void item_heap_prepare() { heap_prepare(std::min<std::size_t>(mime_state().msg_p.size(), std::size_t{2} << 20)); }

// tpl_init_item - the item page variables
void tpl_init_item(int fld, int item) {
  ItemState& st = g_item;
  st.item = item;
  st.fld = fld;
  st.g_content.clear();
  st.encoding.clear();
  st.mime_version = false;
  st.done = false;
  st.uu_next = kUuFirst;
  st.ishide.fill(false);
  if (!st.kept) st.attachments.reset();
  PageState& ps = page_state();
  ps.g_charset.clear();

  // 1. The message's place in the folder.
  var_set("item", std::to_string(st.item));
  var_set("fld", std::to_string(st.fld));
  const ItemPlace place = item_place(st.fld, st.item);
  const int nitems = place.count;
  const int pos = place.pos;
  var_set("nitems", std::to_string(nitems));
  var_set("item_id", std::to_string(nitems - pos));
  if (pos >= 0) {
    const MessageRecord* rec = &place.rec;
    const std::string& fl = (*rec)[kFFlags];
    var_set("h_isread", flag_has(fl, "read,") ? "1" : "0");
    var_set("h_isunseen", flag_has(fl, "unseen,") ? "1" : "0");
    var_set("h_isreplied", flag_has(fl, "replied,") ? "1" : "0");
    var_set("h_isattached", flag_has(fl, "file,") ? "1" : "0");
    var_set("h_isremote", !(*rec)[kFRemote].empty() && (*rec)[kFRemote][0] == '1' ? "1" : "0");
    var_set("h_popuser", value_encode((*rec)[kFPopuser]));
  }

  // 2. The header, up to the first empty line.
  ItemHeader h;
  struct Key {
    const char* key;
    std::string ItemHeader::*field;
    bool boundary;  // the line also goes to the boundary table
  };
  static const Key kKeys[] = {
      {"subject:", &ItemHeader::subject, false},
      {"date:", &ItemHeader::date, false},
      {"from:", &ItemHeader::from, false},
      {"resent-from:", &ItemHeader::resent_from, false},
      {"sender:", &ItemHeader::sender, false},
      {"reply-to:", &ItemHeader::reply, false},
      {"to:", &ItemHeader::to, false},
      {"bcc:", &ItemHeader::bcc, false},
      {"cc:", &ItemHeader::cc, false},
      {"references:", &ItemHeader::references, false},
      {"mime-version:", &ItemHeader::mime, true},
      {"x-html:", &ItemHeader::xhtml, false},
      {"x-priority:", &ItemHeader::priority, false},
      {"priority:", &ItemHeader::priority, false},
      {"content-type:", &ItemHeader::ctype, true},
      {"content-transfer-encoding:", &ItemHeader::cte, true},
      {"nwflags:", &ItemHeader::nwflags, false},
  };
  no_last();
  while (std::optional<std::string_view> got = get_line()) {
    std::string_view line = *got;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      head_cat(line);
      boundary_add(line);
      continue;
    }
    no_last();
    const Key* hit = nullptr;
    for (const Key& k : kKeys) {
      if (head_get(k.key, h.*(k.field), line)) {
        hit = &k;
        break;
      }
    }
    if (hit != nullptr && hit->field == &ItemHeader::mime) st.mime_version = true;
    if (hit == nullptr || hit->boundary) boundary_add(line);
  }
  no_last();

  // 3. Content type, transfer encoding, character set.
  st.encoding = lower(h.cte);
  st.g_content = h.ctype;
  // The page is UTF-8 whatever the message's character set: its text is
  // converted, never declared, so no browser reads it by rules of its own.
  // Sites whose templates were written for pages in the message's set
  // keep them with message_charset.
  st.charset = item_charset(h.ctype);
  // Header text is ASCII with, at most, some 8-bit bytes in the message's
  // set: never UTF-16 or the like, whatever the body is in.
  st.head_charset = charset_page_ok(st.charset) ? st.charset : std::string();
  st.page_charset.clear();
  if (ini_true("message_charset") && !st.charset.empty() && charset_page_ok(st.charset)) {
    ps.g_charset = st.charset;
    var_set("charset", value_encode(st.charset));
    if (!iequals(st.charset, "utf-8") && !iequals(st.charset, "utf8")) st.page_charset = st.charset;
  }

  // 4. View options.
  var_set("v_font", v_font ? "checked" : "");
  var_set("v_headers", g_ui.v_headers ? "checked" : "");
  var_set("v_inline", g_ui.v_inline ? "checked" : "");
  var_set("v_asis", v_asis ? "checked" : "");

  // 5. Header values: decoded, then escaped for the page.
  // Raw 8-bit header text is taken to be in the message's character set.
  auto text = [&st](std::string_view v) { return rfc1522s(charset_to_utf8(st.head_charset, v), {}); };
  auto dec = [&text](std::string_view v) { return value_encode(text(v)); };
  var_set("h_pri", show_priority(h.priority));
  var_set("h_from", dec(h.from));
  var_set("h_xfrom", dec(h.from));
  var_set("h_resent_from", dec(h.resent_from));
  var_set("h_from_trim", value_encode(h_from_trim(text(h.from))));
  var_set("h_sender", dec(h.sender));
  var_set("h_to", dec(h.to));
  var_set("h_cc", dec(h.cc));
  var_set("h_bcc", dec(h.bcc));
  var_set("h_reply", dec(h.reply));
  var_set("h_references", value_encode(h.references));
  var_set("h_date", value_encode(h.date));
  var_set("h_content-type", value_encode(h.ctype));
  const std::string a_from = user_bare_address(h.from);
  if (!a_from.empty()) var_set("a_from", value_encode(a_from));
  const std::string a_reply = user_bare_address(h.reply);
  if (!a_reply.empty()) var_set("a_reply", value_encode(a_reply));
  var_set("a_cc", value_encode(item_addr_list_tidy(h.cc)));
  const std::string subject = text(h.subject);
  var_set("h_subject_raw", value_encode(subject));
  if (subject.empty() || s_strnicmp(subject.c_str(), "re:", 3) == 0)
    var_set("h_subject", value_encode(subject));
  else
    var_set("h_subject", value_encode("Re: " + subject));
  var_set("h_date_time", value_encode(h_date_time(h.date)));
  var_set("h_date_t24", value_encode(h_date_t24(h.date)));
  var_set("h_date_day", value_encode(h_date_day(h.date)));

  // 7. Action links.
  const SelfLinks links;
  var_set("b_reply", item_link(links, "reply", st.item, st.fld));
  var_set("b_replyall", item_link(links, "replyall", st.item, st.fld));
  var_set("b_forward", item_link(links, "forward", st.item, st.fld));
  var_set("b_forward_edit", item_link(links, "forward_edit", st.item, st.fld));
  var_set("b_reject", item_link(links, "reject", st.item, st.fld));
  if (atoi_prefix(trim(h.nwflags)) & 1) {
    var_set("b_child_accept", item_link(links, "child_accept", st.item, st.fld));
    var_set("b_child_reject", item_link(links, "child_reject", st.item, st.fld));
  }
  // 8. The header block of the page.
  do_content();

  // 9. The attachment list.
  if (!(g_ui.v_inline && !gwml)) {
    // Links carry the token only when the rule for links lets them. A kept
    // body comes with the list made with it.
    if (!st.attachments) {
      st.attachments = part_list(tpl_link_token().empty() ? std::string() : login_state().token, st.item, st.fld);
      st.attachment_names = part_names();
    }
    var_set("attachments", *st.attachments);
    var_set("attachment_names", st.attachment_names);
  }

  // 10. A page in the message's set gets the text of the header in it.
  if (!st.page_charset.empty()) {
    for (const char* v : {"h_popuser",      "h_from",     "h_xfrom",    "h_resent_from", "h_from_trim",     "h_sender",
                          "h_to",           "h_cc",       "h_bcc",      "h_reply",       "h_references",    "h_date",
                          "h_content-type", "a_from",     "a_reply",    "a_cc",          "h_subject_raw",   "h_subject",
                          "h_date_time",    "h_date_t24", "h_date_day", "attachments",   "attachment_names"})
      if (!var_find(v).empty()) var_set(v, utf8_to_charset(st.page_charset, var_find(v)));
  }
}

// ---------------------------------------------------------------- helpers

// h_from_trim - the display name of an address header
std::string h_from_trim(std::string_view from) {
  std::string_view v = from;
  if (std::size_t o = v.find('('); o != std::string_view::npos) {
    std::size_t c = v.find(')', o + 1);
    if (c == std::string_view::npos) return std::string(from);
    return std::string(v.substr(o + 1, c - o - 1));
  }
  if (std::size_t q = v.find('"'); q != std::string_view::npos) {
    std::size_t q2 = v.find('"', q + 1);
    if (q2 == std::string_view::npos) return std::string(from);
    if (q2 > q + 1) return std::string(v.substr(q + 1, q2 - q - 1));
    v = v.substr(q2 + 1);  // empty quotes: the text after them
  }
  std::size_t s = 0;
  while (s < v.size() && (v[s] == ' ' || v[s] == '\t')) ++s;
  v = v.substr(s);
  const std::size_t lt = v.find('<');
  if (lt == std::string_view::npos) return std::string(v.substr(0, v.find_first_of(" \t")));
  if (lt > 0) return std::string(v.substr(0, lt));
  const std::size_t gt = v.find('>', 1);
  if (gt == std::string_view::npos) return std::string(from);
  return std::string(v.substr(1, gt - 1));
}

// show_priority - the priority word of a priority header value
std::string show_priority(std::string_view value) {
  const long n = atoi_prefix(trim(value));
  if (n == 1 || n == 2) return "High";
  if (n == 4 || n == 5) return "Low";
  return icontains(value, "urgent") ? "High" : "Normal";
}

std::string jpg_filename(std::string_view name, bool jpeg) {
  if (!name.empty()) return std::string(name);
  return jpeg ? "view.jpg" : "view.gif";
}

long lib_length(std::FILE* f) {
  if (f == nullptr) return 0;
  struct stat sb {};
  if (::fstat(fileno(f), &sb) != 0) return 0;
  return static_cast<long>(sb.st_size);
}

long lib_length_file(const std::string& path) {
  struct stat sb {};
  if (path.empty() || ::stat(path.c_str(), &sb) != 0) return 0;
  return static_cast<long>(sb.st_size);
}

// src_replace_with - point the first "cid:" reference of a line at its part
std::string src_replace_with(std::string_view line, const CidLinks& links,
                             const std::function<int(std::string_view)>& find, int& hidden_r) {
  hidden_r = -1;
  const std::string low = lower(line);
  auto query = [&](int part) {
    return strprintf("%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d", links.script.c_str(),
                     links.item.c_str(), links.utoken.c_str(), part, links.fld);
  };
  std::size_t at = low.find("src=\"cid");
  if (at != std::string::npos) {
    const std::size_t id_at = std::min(at + 9, line.size());
    const std::size_t close = line.find('"', id_at);
    if (close == std::string_view::npos) return std::string(line);
    const std::string_view id = line.substr(id_at, close - id_at);
    const int part = find(id);
    if (part < 0) {
      imsg("can't find part (%s)\n", printable(id).c_str());
      return std::string(line);
    }
    hidden_r = part;
    std::string out(line.substr(0, at + 4));
    out += '"';
    out += query(part);
    out += '"';
    out.append(line.substr(close + 1));
    return std::string(cut(out, kField));
  }
  at = low.find("=cid:");
  if (at == std::string::npos) return std::string(line);
  const std::size_t id_at = at + 5;
  const std::size_t blank = line.find(' ', id_at);
  if (blank == std::string_view::npos) return std::string(line);
  const std::string_view id = line.substr(id_at, blank - id_at);
  const int part = find(id);
  if (part < 0) {
    imsg("can't find part (%s)\n", printable(id).c_str());
    return std::string(line);
  }
  hidden_r = part;
  std::string out(line.substr(0, at + 1));
  out += '"';
  out += links.http;
  out += links.server;
  out += query(part);
  out += "\" ";
  out.append(line.substr(blank + 1));
  return std::string(cut(out, kField));
}

std::string src_replace(std::string_view line) {
  CidLinks links{value_encode(ini_state().path_script),
                 std::to_string(g_item.item),
                 url_encode(login_state().token),
                 g_item.fld,
                 g_http,
                 value_encode(g_server)};
  int hidden = -1;
  std::string out = src_replace_with(
      line, links, [](std::string_view id) { return part_find(id); }, hidden);
  if (hidden >= 0 && hidden < kIshideMax) g_item.ishide[static_cast<std::size_t>(hidden)] = true;
  return out;
}

}  // namespace ondral

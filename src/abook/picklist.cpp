// picklist.cpp - recipient option lists and the address page
#include "abook/picklist.h"

#include <algorithm>

#include "abook/abook.h"
#include "accounts/user.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/decode.h"
#include "reading/item.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "session/links.h"
#include "session/login.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

// Input bytes given to value_encode at a time: even all of them escaped
// (10 bytes each at most) stays below the encoder's output stop.
constexpr std::size_t kEscapeChunk = 400;

bool separator_empty() { return wm_ini_get("separator").empty(); }

// escape_long - text of any length escaped for the page (value_encode
// reads only its first kEncodeIn bytes, so it is given pieces)
std::string escape_long(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += kEscapeChunk) out += value_encode(s.substr(i, kEscapeChunk));
  return out;
}

// decoded - a pick list entry as the page shows it
std::string decoded(std::string_view entry) { return rfc1522s(entry, page_state().g_charset); }

// OptionList - an option list held to a byte size
class OptionList {
 public:
  explicit OptionList(std::size_t cap) : cap_(cap) {}
  void first(std::string_view text) { text_ = text; }
  // add - appends an entry; false (nothing appended) once the list would
  // come within kPickRoom bytes of its size.
  bool add(const std::string& entry) {
    if (text_.size() + entry.size() + kPickRoom > cap_) return false;
    text_ += entry;
    return true;
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::size_t cap_;
  std::string text_;
};

// add_book_lines - the options of one book's lines; false once the list
// is full or the line budget is spent
bool add_book_lines(OptionList& list, std::string_view text, long& budget_r) {
  AbookLines lines(text);
  while (auto line = lines.abook_nline()) {
    auto opt = abook_line_option(*line);
    if (!opt) continue;
    if (budget_r <= 0 || !list.add(pick_option(opt->first, opt->second))) return false;
    --budget_r;
  }
  return true;
}

// picklist_text - "tolist" (books) or "topick" (the pick list alone)
std::string picklist_text(bool books) {
  const long max_lines = pick_abook_max();
  OptionList list(static_cast<std::size_t>(max_lines) * kPickEntryBytes);
  list.first((separator_empty() ? "<option>" : "") + std::string(lang_get("(none)")));
  if (!books || !ini_true("no_pick_in_tolist")) {
    std::array<std::string, kPickSlots> slots = g_ui.ufrom;
    if (g_ui.xnosortpick == 0) sort_tolist(slots);
    for (const std::string& s : slots) {
      if (s.empty()) continue;
      const std::string addr = decoded(s);
      if (!list.add(pick_option(addr, trim(h_from_trim(addr))))) return list.text();
    }
  }
  if (!books) return list.text();
  const std::string& help = wm_ini_get("helpemail");
  if (!help.empty() && !list.add(pick_option(help, help))) return list.text();
  long budget = max_lines;
  const std::vector<std::string> mine = g_ui.abook_only.empty() ? abook_user_books()
                                                                : std::vector<std::string>{g_ui.abook_only};
  for (const std::string& b : mine)
    if (!add_book_lines(list, addr_book(b), budget)) return list.text();
  const std::vector<std::string> groups = abook_names(g_ui.gaddr_books);
  if (groups.empty() || !list.add("</option>\n<option value=\"\">--public--")) return list.text();
  for (const std::string& g : groups)
    if (!add_book_lines(list, gaddr_book(g), budget)) break;
  return list.text();
}

// book_options - the user's books as options, after "(none)" when asked
std::string book_options(const std::vector<std::string>& names, bool with_none, std::string_view selected) {
  const bool open = separator_empty();
  std::string out;
  std::size_t i = 0;
  if (with_none) {
    const char* none = lang_get("(none)");
    out = pick_first("(none)", none, open, selected.empty());
  } else if (!names.empty()) {
    out = pick_first(names[0], names[0], open, names[0] == selected);
    i = 1;
  }
  for (; i < names.size(); ++i) out += pick_option(names[i], names[i], names[i] == selected);
  return out;
}

// first_book - the book the address page edits when none is named
std::string first_book() { return abook_user_books().front(); }

// typed_name - a book name typed on the address page, checked and cleaned;
// "" for an empty field, none after reporting a refused name
std::optional<std::string> typed_name(std::string_view typed) {
  typed = trim(typed);
  if (typed.empty()) return std::string();
  const std::string shown = printable(typed);
  if (!abook_name_typed_ok(typed)) {
    f_error(lang_get("Invalid address book name %s"), shown.c_str());
    return std::nullopt;
  }
  std::string name = abook_name_clean(typed);
  if (name.size() > kAbookNameMax) {
    f_error(lang_get("Address book name too long %s"), shown.c_str());
    return std::nullopt;
  }
  if (!abook_name_ok(name)) {
    f_error(lang_get("Invalid address book name {%s}"), shown.c_str());
    return std::nullopt;
  }
  return name;
}

// book_for_page - a book's text for the page: the HTML text area takes the
// lines as they are, a WML card shows one line each
std::string book_for_page(std::string_view text) {
  if (!gwml) return escape_long(text);
  std::string out;
  AbookLines lines(text);
  while (auto line = lines.abook_nline()) {
    if (trim(*line).empty()) continue;
    out += value_encode(*line);
    out += "<br/>\n";
  }
  return out;
}

// book_links - a link per book that opens it on the address page
std::string book_links(const std::vector<std::string>& names) {
  const SelfLinks links;
  std::string out;
  for (const std::string& n : names) {
    out += "<a href=\"" + links("edit_abook", {{"abook_edit", n}}) + "\">" + value_encode(n) + "</a>";
    out += gwml ? "<br/>\n" : "\n";
  }
  return out;
}

// What the address page being shown edits: the "%%abook%%" writer shows it.
struct PickState {
  bool shown = false;                 // pick_show set it for this page
  std::string book;                   // the book open for editing
  std::optional<std::string> posted;  // text sent for a book that could not be saved
};

PickState& pick_state() {
  static PickState s;
  return s;
}

// Text sent for a book that could not be saved, shown again as sent.
struct Posted {
  std::string_view name;  // the name typed
  std::string_view text;  // the book's text
};

// pick_show - the address page with a book open for editing (or, with
// posted, the name and text the user sent instead of the file's).
int pick_show(std::string_view book, std::string_view page, const Posted* posted = nullptr) {
  user_picklist();
  topick();
  abooks_picklist(book);
  user_editlist();
  PickState& ps = pick_state();
  ps.shown = true;
  ps.book = std::string(book);
  ps.posted.reset();
  if (posted != nullptr) ps.posted = std::string(posted->text);
  var_set("abook_edit", value_encode(posted != nullptr ? posted->name : book));
  var_set("abook_links", book_links(abook_user_books()));
  var_set("gaddr_books", value_encode(g_ui.gaddr_books));
  tpl_show(page.empty() ? std::string_view("pick") : page);
  return 1;
}

// posted_with_token - a change needs the session token in the request
// itself (a cookie alone is what another site's form would bring)
bool posted_with_token() {
  if (login_state().token_in_request) return true;
  imsg("Address change without the session token refused");
  f_error("%s", lang_get("Please use the buttons of this page.\n"));
  return false;
}

// lines_of - the lines of a field (CR and LF end lines), blank ones skipped
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t e = text.find_first_of("\r\n", pos);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view line = text.substr(pos, e - pos);
    if (!trim(line).empty()) out.push_back(line);
    pos = e + 1;
  }
  return out;
}

}  // namespace

void pick_reset() { pick_state() = PickState{}; }

// abook_tpl_write - the "%%abook%%" writer
void abook_tpl_write(std::string_view book) {
  const PickState& ps = pick_state();
  if (ps.posted) {
    gwrite(book_for_page(*ps.posted));
    return;
  }
  // The page variable holds the name escaped; the page being shown knows it
  // as it is.
  const std::string name = ps.shown ? ps.book : std::string(book);
  if (abook_name_ok(name)) gwrite(book_for_page(addr_book(name)));
}

// ---------------------------------------------------------------- pure cores

std::string_view utf8_head(std::string_view s, std::size_t n, std::size_t max_bytes) {
  std::size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts && chars++ == n) break;
  }
  if (i > max_bytes) {
    i = max_bytes;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  }
  return s.substr(0, i);
}

std::string pick_option(std::string_view value, std::string_view label, bool selected) {
  std::string out = selected ? "</option>\n<option selected value=\"" : "</option>\n<option value=\"";
  out += value_encode(utf8_head(value, kPickValueMax, kPickValueMax));
  out += "\">";
  out += value_encode(utf8_head(label, kPickLabelMax, kPickValueMax));
  return out;
}

std::string pick_first(std::string_view value, std::string_view label, bool open, bool selected) {
  std::string out = pick_option(value, label, selected);
  out.erase(0, std::string_view("</option>\n").size());
  if (!open) out.erase(0, out.find('>') + 1);
  return out;
}

std::optional<std::pair<std::string, std::string>> abook_line_option(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return std::nullopt;
  const std::size_t eq = t.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view name = trim(t.substr(0, eq));
    const std::string_view value = trim(t.substr(eq + 1));
    if (!name.empty()) {
      const bool one = !value.empty() && value.find(',') == std::string_view::npos;
      return std::make_pair(std::string(one ? value : name), std::string(name));
    }
  }
  return std::make_pair(std::string(t), std::string(t));
}

long pick_abook_max() {
  if (wm_ini_get("pick_abook_max").empty()) return kPickAbookMaxDefault;
  return std::clamp(ini_num("pick_abook_max"), 0L, kPickAbookMaxMax);
}

// ------------------------------------------------------------- option lists

void user_picklist() { var_set("tolist", picklist_text(true)); }

void topick() { var_set("topick", picklist_text(false)); }

void abooks_picklist(std::string_view editing) {
  const std::vector<std::string> names = abook_user_books();
  var_set("addr_books", book_options(names, false, editing));
  var_set("addr_booksa", book_options(names, true, g_ui.xadd_book));
  var_set("abook_only", book_options(names, true, g_ui.abook_only));
}

void laddr_picklist(std::string_view var, const std::vector<std::string>& list) {
  std::string out = separator_empty() ? "<option>" : "";
  out += lang_get("(select child)");
  for (const std::string& e : list) out += pick_option(e, e);
  var_set(var, out);
}

void user_editlist() {
  std::string out;
  const std::string_view sep = gwml ? ", " : "\n";
  for (int i = 0; i < kPickSlots && out.size() < kEditListMax; ++i) {
    const int at = g_ui.atfrom < 0 || g_ui.atfrom >= kPickSlots ? 0 : g_ui.atfrom;
    const std::string& s = g_ui.ufrom[static_cast<std::size_t>((at + i) % kPickSlots)];
    if (s.empty()) continue;
    if (!out.empty()) out += sep;
    out += value_encode(decoded(s));
  }
  var_set("toedit", out);
  var_set("autoadd", g_ui.xautoadd != 0 ? "checked" : "");
  var_set("autoadda", g_ui.xautoadda != 0 ? "checked" : "");
}

// ------------------------------------------------------------------ commands

// f_pick - the address page
int f_pick() {
  if (!user_checkauth()) return 0;
  if (auto only = nform_find("abook_only")) {
    const std::string_view o = trim(*only);
    if (o.empty() || o == "(none)") {
      g_ui.abook_only.clear();
      ui_changed = true;
    } else if (abook_name_ok(o)) {
      g_ui.abook_only = std::string(o);
      ui_changed = true;
    } else {
      f_error(lang_get("Invalid address book name %s"), printable(o).c_str());
    }
  }
  return pick_show(first_book(), form_find("page"));
}

// f_edit_abook - the address page with a chosen book
int f_edit_abook() {
  if (!user_checkauth()) return 0;
  std::optional<std::string> name = typed_name(form_find("abook_edit"));
  if (!name || name->empty()) name = first_book();
  return pick_show(*name, form_find("page"));
}

// f_del_abook - a book deleted
int f_del_abook() {
  if (!user_checkauth() || !posted_with_token()) return 0;
  const std::string name(trim(form_find("abook_edit")));
  if (!abook_name_ok(name)) {
    f_error(lang_get("Invalid address book name %s"), printable(name).c_str());
  } else {
    g_ui.addr_books = abook_list_remove(g_ui.addr_books, name);
    if (g_ui.xadd_book == name) {
      g_ui.xadd_book.clear();
      g_ui.xautoadda = 0;
    }
    if (g_ui.abook_only == name) g_ui.abook_only.clear();
    (void)abook_del(name);
    ui_changed = true;
    user_write();
  }
  return pick_show(first_book(), "pick");
}

// r_pick - the address page saved
int r_pick() {
  ui_changed = true;
  if (!user_checkauth() || !posted_with_token()) return 0;

  if (auto g = nform_find("gaddr_books")) {
    std::string list;
    for (const std::string& n : abook_names(*g)) list += (list.empty() ? "" : ",") + n;
    if (list.size() > kAbookListMax) {
      f_error(lang_get("Can't open global address book %s"), lang_get("Too many group address books"));
    } else if (std::optional<std::string> bad = gaddr_book_check(list)) {
      f_error(lang_get("Can't open global address book %s"), bad->c_str());
    } else {
      g_ui.gaddr_books = list;
    }
  }

  if (auto t = nform_find("toedit")) {
    user_clear();
    for (std::string_view line : lines_of(*t)) (void)user_addfrom(true, line);
  }

  g_ui.xautoadd = form_true("autoadd");
  g_ui.xautoadda = form_true("autoadda");
  if (g_ui.xautoadda != 0) {
    const std::string_view add = trim(form_find("add_book"));
    if (add == "(none)") {
      g_ui.xautoadda = 0;
    } else if (abook_name_ok(add)) {
      g_ui.xadd_book = std::string(add);
    } else if (!add.empty()) {
      f_error(lang_get("Invalid address book name %s"), printable(add).c_str());
    }
  }

  // The book. Whatever goes wrong, the text posted comes back on the
  // address page instead of being dropped.
  const std::optional<std::string_view> text = nform_find("abook");
  std::optional<std::string> name = typed_name(form_find("abook_edit"));
  bool saved = name.has_value();
  if (saved && name->empty() && text && !text->empty()) {
    imsg("No address book name specified using main\n");
    name = abook_name_clean(lang_get("main"));
  }
  if (saved && text && !name->empty()) {
    const std::string list = abook_list_front(g_ui.addr_books, *name);
    if (list.size() > kAbookListMax) {
      f_error("%s", lang_get("Too many address books\n"));
      saved = false;
    } else if (addr_book_write(*name, *text) != 0) {
      g_ui.addr_books = list;
    } else {
      saved = false;
    }
  }
  if (!saved && text) {
    const Posted posted{form_find("abook_edit"), *text};
    return pick_show(name && !name->empty() ? *name : first_book(), "pick", &posted);
  }

  const std::string& page = form_find("page");
  if (page.empty()) return do_list();
  if (page == "pick") {
    if (f_error_text().empty()) var_set("msg", lang_get("Your addresses are saved."));
    return pick_show(name && !name->empty() ? *name : first_book(), page);
  }
  tpl_show(page);
  return 1;
}

}  // namespace ondral

// search_page.cpp - the search page and its result rows
#include "search/search.h"

#include <algorithm>
#include <optional>
#include <string>

#include "accounts/user.h"
#include "config/lang.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/date.h"
#include "reading/item.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "session/links.h"
#include "session/login.h"
#include "store/fld.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

// field - a field of the posted form or, failing that, of the query.
std::string field(std::string_view name) {
  // The form wins over the query string; a name that is in neither gives "".
  if (std::optional<std::string_view> v = nform_find(name)) return std::string(*v);
  if (std::optional<std::string_view> v = nquery_find(name)) return std::string(*v);
  return {};
}

// scope_of - the folder a "fld" field names (-1: every folder); false for
// a field that names no folder of the user.
bool scope_of(std::string_view v, int& fld_r) {
  v = trim(v);
  fld_r = -1;
  // Empty or "all" means every folder and is accepted.
  if (v.empty() || v == "all") return true;
  for (const char c : v)
    if (!ascii_isdigit(static_cast<unsigned char>(c))) return false;
  // Only digits, and at most three of them, so the conversion cannot overflow. "12a" and "0012"
  // are both refused.
  if (v.size() > 3) return false;
  fld_r = static_cast<int>(atoi_prefix(v));
  return user_folder_ok(fld_r);
}

// folder_options - the option list of the folders, "all" first.
std::string folder_options(int chosen) {
  // "all" is selected when chosen is negative. Folders with empty names are left out, and names
  // are HTML-escaped.
  std::string out = strprintf("<option value=\"all\"%s>%s</option>", chosen < 0 ? " selected" : "",
                              value_encode(lang_get("All folders")).c_str());
  for (int f = 0; f < kMaxFolders; ++f) {
    const std::string& name = g_ui.xfld_name[static_cast<std::size_t>(f)];
    if (name.empty()) continue;
    out += strprintf("\n<option value=\"%d\"%s>%s</option>", f, f == chosen ? " selected" : "",
                     value_encode(name).c_str());
  }
  return out;
}

int search_page() {
  tpl_show("search");
  return 1;
}

}  // namespace

// tpl_show_search - one list section per result row
void tpl_show_search() {
  const SearchState& s = search_state();
  const std::string section = tpl_state().tpl_item;
  const SelfLinks links;
  std::string row;
  // list_i counts from s.first, so with start 25 the rows are numbered 26, 27 and so on.
  int pos = s.first;
  for (const SearchHit& h : s.hits) {
    const std::string id = std::to_string(h.id);
    const std::string fld = std::to_string(h.fld);
    var_set("b_item", links("item", {{"item", id}, {"fld", fld}}));
    var_set("item", id);
    var_set("fld", fld);
    // The clamp keeps the name lookup inside the array whatever folder number the row holds.
    var_set("s_folder", value_encode(g_ui.xfld_name[static_cast<std::size_t>(std::clamp(h.fld, 0, kMaxFolders - 1))]));
    std::string subject = search_marked(h.subject, gwml);
    // A subject that is blank after trimming shows the localized "(no subject)" instead.
    if (trim(h.subject).empty()) subject = value_encode(lang_get("(no subject)"));
    var_set("h_subject", subject);
    var_set("h_from", value_encode(h.sender));
    var_set("h_from_trim", value_encode(h_from_trim(h.sender)));
    var_set("h_date", value_encode(h.date));
    var_set("h_date_trim", value_encode(h_date_trim(h.date)));
    var_set("s_excerpt", search_marked(h.excerpt, gwml));
    var_set("list_i", std::to_string(pos++));
    // A fresh copy of the section is taken per row, because tpl_replace_vars rewrites its argument
    // in place.
    row = section;
    tpl_replace_vars(row);
    row += '\n';
    gwrite(row);
  }
}

// f_search - the search page
int f_search() {
  if (!user_checkauth()) return 0;
  SearchState& s = search_state();
  // Resetting the state and setting listing makes the list section write search rows on every path
  // below, error pages included.
  s = SearchState{};
  s.listing = true;
  // The same cut text is parsed and carried in every link the page builds.
  const std::string text(cut(field("q"), kSearchQueryMax));
  if (!text.empty()) var_set("q", value_encode(text));
  int fld = -1;
  if (!scope_of(field("fld"), fld)) {
    // An invalid folder field is reported, but the page goes on and searches every folder.
    f_error(lang_get("Invalid folder number %d\n"), static_cast<int>(atoi_prefix(field("fld"))));
    fld = -1;
  }
  SearchQuery q = search_parse(text);
  // A folder named in the query overrides the fld field; a folder that is unknown or not the
  // user's becomes the query's error.
  if (q.error.empty() && !q.folder.empty()) {
    fld = fld_find(q.folder);
    if (fld < 0 || !user_folder_ok(fld)) q.error = strprintf(lang_get("There is no folder named %s"), q.folder.c_str());
  }
  var_set("s_fld", fld < 0 ? std::string("all") : std::to_string(fld));
  var_set("s_fldlist", folder_options(fld));
  // Defaults to "0" so error pages and empty queries still show a total.
  var_set("s_total", "0");
  if (!q.error.empty()) {
    f_error("%s", q.error.c_str());
    return search_page();
  }
  // An empty query shows the blank form without touching the index.
  if (q.empty()) return search_page();

  const SearchSync sync = search_sync(kSearchSliceMs);
  if (!sync.ok) {
    f_error("%s", lang_get("Search is not available at the moment."));
    return search_page();
  }
  const SelfLinks links;
  const std::string scope = fld < 0 ? std::string("all") : std::to_string(fld);
  // An unfinished index shows progress, such as "1200 / 5000", with a link that repeats the
  // search; no rows are shown then.
  if (!sync.complete) {
    var_set("s_building", strprintf("%ld / %ld", sync.indexed, sync.total));
    var_set("b_search_again", links("search", {{"q", text}, {"fld", scope}}));
    return search_page();
  }

  int size = gwml ? g_ui.xwml_page_size : g_ui.xpage_size;
  // A page size outside 1..kSearchPageMax falls back to 10 on WML pages and 25 otherwise.
  if (size <= 0 || size > kSearchPageMax) size = gwml ? 10 : 25;
  const long start_field = atoi_prefix(field("start"));
  const int start = static_cast<int>(std::clamp(start_field, 0L, 1000000L));
  long total = 0;
  if (!search_run(q, fld, start, size, s.hits, total)) {
    f_error("%s", lang_get("Search is not available at the moment."));
    return search_page();
  }
  s.first = start + 1;
  var_set("s_total", std::to_string(total));
  // s_first is 0 when the page has no rows, while s.first stays 1-based for list_i.
  var_set("s_first", std::to_string(s.hits.empty() ? 0 : start + 1));
  var_set("s_last", std::to_string(start + static_cast<int>(s.hits.size())));
  if (start > 0)
    var_set("b_search_prev",
            links("search", {{"q", text}, {"fld", scope}, {"start", std::to_string(std::max(0, start - size))}}));
  // With size 25 and total 60, start 25 gets a next link to start 50. At start 50, 75 is not below
  // 60, so there is no next link.
  if (start + size < total)
    var_set("b_search_next", links("search", {{"q", text}, {"fld", scope}, {"start", std::to_string(start + size)}}));
  return search_page();
}

}  // namespace ondral

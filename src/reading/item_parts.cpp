// item_parts.cpp - the attachment list of the item page
#include "reading/item_parts.h"

#include "config/ini.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "request/form.h"

namespace ondral {

namespace {

std::string g_names;  // the cleaned names of the last part_list

}  // namespace

// part_list_build - the attachment links of a message
std::string part_list_build(std::string_view msg, BoundaryTable& t, const PartLinks& links, std::string& names_r) {
  names_r.clear();
  std::string out;
  PartWalk w{msg, LineCursor{}, false, 0};
  std::string name;
  const std::string token = url_encode(links.utoken);
  // The item comes from the request: it must not break out of the attribute.
  const std::string item = url_encode(links.item);
  int n = 0;
  while ((n = part_next(w, t, name, n)) > 0) {
    std::string clean = part_clean_name(name);
    if (names_r.size() + clean.size() + 1 <= kPartNamesMax) {
      names_r += clean;
      names_r += ' ';
    }
    std::string shown = value_encode(rfc1522s(name, {}), links.style);
    std::string entry;
    if (links.no_slash) {
      entry = strprintf("<a href=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a> ",
                        links.script.c_str(), item.c_str(), token.c_str(), n, links.fld, clean.c_str(), shown.c_str());
    } else if (links.style.wml) {
      entry = clean + " ";
    } else {
      entry = strprintf("<a href=\"%s/%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a> ",
                        links.script.c_str(), clean.c_str(), item.c_str(), token.c_str(), n, links.fld, clean.c_str(),
                        shown.c_str());
    }
    std::string_view sep = out.empty() ? "" : ", ";
    if (out.size() + sep.size() + entry.size() > kPartListMax) {
      emsg("Too many parts in part_list throwing %d+", n);
      break;
    }
    out += sep;
    out += entry;
  }
  return out;
}

// part_list - the attachment links of the current message
std::string part_list(std::string_view utoken, int item, int fld) {
  MimeState& s = mime_state();
  s.part = LineCursor{};
  PartLinks links{
      ini_state().path_script, std::to_string(item), std::string(utoken), fld, ini_true("no_slash_filename") != 0,
      text_style_of_request()};
  std::string out = part_list_build(s.have_buf ? std::string_view(s.msg_p) : std::string_view(), boundary_table(),
                                    links, g_names);
  s.part = LineCursor{s.msg_p.size(), true};
  return out;
}

const std::string& part_names() { return g_names; }

void item_parts_reset() { g_names.clear(); }

}  // namespace ondral

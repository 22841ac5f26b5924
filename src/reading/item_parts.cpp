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

// Filled only by part_list, which passes it to part_list_build as names_r. part_names returns it
// and item_parts_reset empties it.
std::string g_names;  // the cleaned names of the last part_list

}  // namespace

// Kilobytes are rounded to the nearest whole one: 12388 bytes gives (12388 + 512) / 1024 = 12, so
// "12 KB". Anything below 1024 * 1024 stays in KB, so 1048575 bytes shows as "1024 KB". From
// 1048576 on, one decimal of MB is shown: 1572864 gives "1.5 MB".
std::string size_text(long bytes) {
  if (bytes < 0) return {};
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return strprintf("%ld bytes", bytes);
  if (bytes < 1024L * 1024) return strprintf("%ld KB", (bytes + 512) / 1024);
  return strprintf("%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// part_list_build - the attachment links of a message
std::string part_list_build(std::string_view msg, BoundaryTable& t, const PartLinks& links, std::string& names_r) {
  // Cleared first, so nothing the caller passed in survives.
  names_r.clear();
  PartWalk w{msg, LineCursor{}, false, 0, {}, {}};
  std::string name;
  // The parts first: a part's size is known once the walk has passed it.
  std::vector<std::pair<int, std::string>> parts;
  int n = 0;
  while ((n = part_next(w, t, name, n)) > 0) parts.emplace_back(n, name);
  const std::string token = url_encode(links.utoken);
  // The item comes from the request: it must not break out of the attribute.
  const std::string item = url_encode(links.item);
  std::string out;
  for (const auto& [num, part_name] : parts) {
    std::string clean = part_clean_name(part_name);
    // A name costs its length plus one blank. A name that would pass kPartNamesMax is skipped, not
    // cut, and a later, shorter one can still fit: with five 151-byte names, three take 456 bytes
    // and the fourth would need 608.
    if (names_r.size() + clean.size() + 1 <= kPartNamesMax) {
      names_r += clean;
      names_r += ' ';
    }
    // Encoded words are decoded first and then escaped for the page's style.
    std::string shown = value_encode(rfc1522s(part_name, {}), links.style);
    // sizes is indexed by part number. A number past its end gives -1, and the size note is left
    // out.
    const long size = static_cast<std::size_t>(num) < w.sizes.size() ? w.sizes[static_cast<std::size_t>(num)] : -1;
    const std::string size_note = size < 0 ? std::string() : " (" + size_text(size) + ")";
    std::string entry;
    if (links.no_slash) {
      entry = strprintf("<a href=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a>%s ",
                        links.script.c_str(), item.c_str(), token.c_str(), num, links.fld, clean.c_str(), shown.c_str(),
                        size_note.c_str());
    } else if (links.style.wml) {
      entry = clean + size_note + " ";
    } else {
      entry = strprintf("<a href=\"%s/%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a>%s ",
                        links.script.c_str(), clean.c_str(), item.c_str(), token.c_str(), num, links.fld, clean.c_str(),
                        shown.c_str(), size_note.c_str());
    }
    std::string_view sep = out.empty() ? "" : ", ";
    // The entry that would overflow is dropped whole, along with every later part. Its name is
    // already in names_r, because names are added before this check.
    if (out.size() + sep.size() + entry.size() > kPartListMax) {
      emsg("Too many parts in part_list throwing %d+", num);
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
  // The reader is rewound for the walk and then set to the end, so a later part_line returns
  // nothing.
  s.part = LineCursor{};
  // The item is built from the int argument, so no request text reaches the href.
  PartLinks links{
      ini_state().path_script, std::to_string(item), std::string(utoken), fld, ini_true("no_slash_filename") != 0,
      text_style_of_request()};
  // With no buffer the walk sees an empty view, and the list is empty.
  std::string out = part_list_build(s.have_buf ? std::string_view(s.msg_p) : std::string_view(), boundary_table(),
                                    links, g_names);
  s.part = LineCursor{s.msg_p.size(), true};
  return out;
}

const std::string& part_names() { return g_names; }

void item_parts_reset() { g_names.clear(); }

}  // namespace ondral

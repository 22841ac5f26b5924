// fld_pick.cpp - folder names and folder option lists for pages
#include "store/fld_pick.h"

#include "accounts/user.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/vars.h"

namespace ondral {

std::string get_xfld_name(int folder) {
  // The number -1 is not looked up in xfld_name but named by the translated word "held"; any other
  // number outside 0..kMaxFolders-1 gives "" before it could index past the array.
  if (folder == -1) return lang_get("held");
  if (folder < 0 || folder >= kMaxFolders) return {};
  return g_ui.xfld_name[static_cast<std::size_t>(folder)];
}

std::string fld_picklist_build(const std::string* names, int count, int selected, bool separator) {
  std::string out;
  if (!separator) out = "<option value=\"0\">";
  // The highest named number is found first so that only its entry is left without "</option>\n",
  // the tag the template supplies.
  int last = -1;
  for (int i = 0; i < count; ++i)
    if (!names[i].empty()) last = i;
  for (int i = 0; i <= last; ++i) {
    const std::string& name = names[i];
    if (name.empty()) continue;
    // The name is cut before value_encode, so an entity such as "&amp;" is never split, though the
    // escaped text may then pass 90 bytes.
    const std::string shown = value_encode(cut(name, kPickNameMax));
    // Folder 0's option tag is the opening "<option value=\"0\">" written before the loop, or none
    // with a separator, so only its name is added.
    if (i == 0) {
      out += shown;
    } else {
      const std::string num = std::to_string(i);
      out += i == selected ? "<option selected value=\"" : "<option value=\"";
      out.append(num, 0, kPickNameMax);
      out += "\">";
      out += shown;
    }
    if (i != last) out += "</option>\n";
    // The size is checked after a whole entry is appended, so the list can pass kPickListMax by up
    // to one entry.
    if (out.size() > kPickListMax) break;
  }
  return out;
}

void fld_picklist(std::string_view var, int selected) {
  // A non-empty ini separator drops the opening option for folder 0.
  var_set(var, fld_picklist_build(g_ui.xfld_name.data(), kMaxFolders, selected, !wm_ini_get("separator").empty()));
}

}  // namespace ondral

// fld_pick.h - folder names and folder option lists for pages
//
// Forms that choose a folder (open, move to, copy to, file a reply) carry
// an HTML option list of the user's folders; pages show the current
// folder's name.
//
//   var_set("folder", value_encode(get_xfld_name(g_ui.xfolder)));
//   fld_picklist("dfldlist", g_ui.xdstfld);   // "%%dfldlist%%</option>"
//
// The list leaves its last option open: templates close it
// ("%%fldlist%%</option></select>").
//
// State:    none of its own.
// Reads:    g_ui (xfld_name, nxfld), ini separator.
// Limits:   kPickNameMax = 90 bytes of a folder's number and name each
//           (cut before escaping, so an entity is never split); the list
//           stops once it exceeds kPickListMax = 3900 bytes.
// Failures: none.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr std::size_t kPickNameMax = 90;
inline constexpr std::size_t kPickListMax = 3900;

// get_xfld_name - the folder's name: "" for a number without a folder,
// the translated word "held" for -1.
[[nodiscard]] std::string get_xfld_name(int folder);

// fld_picklist - sets the page variable `var` to the option list of the
// user's folders with `selected` marked (see fld_picklist_build).
void fld_picklist(std::string_view var, int selected);

// fld_picklist_build - the option list: "<option value=\"0\">" first when
// separator is empty; folder 0 gives only its name, every other named
// folder "<option selected value=\"N\">NAME" (the selected one) or
// "<option value=\"N\">NAME"; every entry but the one of the highest
// named number is followed by "</option>\n". Names are HTML-escaped.
[[nodiscard]] std::string fld_picklist_build(const std::string* names, int count, int selected, bool separator);

}  // namespace ondral

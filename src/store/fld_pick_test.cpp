// fld_pick_test.cpp - folder names and folder option lists
#include "store/fld_pick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/user.h"
#include "config/lang.h"

namespace ondral {
namespace {

TEST(FldPick, OptionList) {
  struct Case {
    std::vector<std::string> names;
    int selected;
    bool sep;
    std::string want;
    const char* why;
  };
  // Each case gives the names by folder number, the selected number, the separator flag, the exact
  // list expected and the reason shown on failure.
  const Case cases[] = {
      {{"New Mail", "Trash Can", "Copies"},
       2,
       false,
       "<option value=\"0\">New Mail</option>\n<option value=\"1\">Trash Can</option>\n"
       "<option selected value=\"2\">Copies",
       "the last option is left open; the selected one is marked"},
      {{"New Mail", "", "Copies"},
       0,
       false,
       "<option value=\"0\">New Mail</option>\n<option value=\"2\">Copies",
       "a deleted folder is skipped"},
      {{"New Mail", "Trash", "", ""},
       1,
       false,
       "<option value=\"0\">New Mail</option>\n<option selected value=\"1\">Trash",
       "unnamed numbers after the last named one"},
      {{"New Mail", "Trash"},
       0,
       true,
       "New Mail</option>\n<option value=\"1\">Trash",
       "separator: no opening option for folder 0"},
      {{"In<b>", "a&\"b\""},
       0,
       false,
       "<option value=\"0\">In&lt;b&gt;</option>\n<option value=\"1\">a&amp;&quot;b&quot;",
       "names are escaped"},
      {{}, 0, false, "<option value=\"0\">", "no folders"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the case's reason into any failure message from the loop.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(fld_picklist_build(c.names.data(), static_cast<int>(c.names.size()), c.selected, c.sep), c.want);
  }
}

TEST(FldPick, LongNamesAndListAreCut) {
  // Two hundred folders with 200-byte names, separator on and no folder selected, so the list runs
  // into its size limit long before the last folder.
  const std::string long_name(200, 'n');
  std::vector<std::string> names(200, long_name);
  const std::string list = fld_picklist_build(names.data(), 200, -1, true);
  // Each name is cut to 90 bytes before escaping; the list stops once it
  // passes 3900 bytes, after a whole entry.
  EXPECT_EQ(list.find(std::string(91, 'n')), std::string::npos);
  // The limit is checked after a whole entry, so the list ends past 3900 bytes: folder 0 takes 100
  // bytes, folders 1-9 take 118 each and later ones 119, giving 3899 after folder 32 and 4018
  // after folder 33, where it stops.
  EXPECT_GT(list.size(), kPickListMax);
  // One entry is at most 15 + 3 + 2 + 90 + 10 = 120 bytes, so the overshoot stays under 200.
  EXPECT_LT(list.size(), kPickListMax + 200);
  // The list stopped before the highest named folder, so its last entry is closed.
  EXPECT_EQ(list.substr(list.size() - 10), "</option>\n");
  // An entity is never cut in half.
  std::vector<std::string> amp = {"x", std::string(89, 'a') + "&b"};
  // The second name is 91 bytes; the cut to 90 keeps the '&' and drops the 'b', then escaping
  // turns the '&' into "&amp;", and as the highest named folder its option stays open.
  const std::string l2 = fld_picklist_build(amp.data(), 2, 0, true);
  EXPECT_EQ(l2, "x</option>\n<option value=\"1\">" + std::string(89, 'a') + "&amp;");
}

TEST(FldPick, FolderNames) {
  // A fresh user record leaves every other folder name empty, so folder 4 shows as unnamed.
  g_ui = UserRecord{};
  g_ui.xfld_name[0] = "New Mail";
  g_ui.xfld_name[5] = "Five";
  EXPECT_EQ(get_xfld_name(0), "New Mail");
  EXPECT_EQ(get_xfld_name(5), "Five");
  EXPECT_EQ(get_xfld_name(4), "");
  EXPECT_EQ(get_xfld_name(-1), lang_get("held"));
  // kMaxFolders is one past the last valid number and -2 is below the held pseudo-folder; both
  // give "".
  EXPECT_EQ(get_xfld_name(kMaxFolders), "");
  EXPECT_EQ(get_xfld_name(-2), "");
}

}  // namespace
}  // namespace ondral

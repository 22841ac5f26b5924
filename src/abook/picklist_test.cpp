// picklist_test.cpp - option entries, book lines as options, and the
// recipient lists built over a prepared request
#include "abook/picklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abook/abook.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/fileio.h"
#include "request/globals.h"
#include "request/vars.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

// labels - the labels of an option list, in order (the text after each
// "\">" up to the next "</option>").
std::vector<std::string> labels(const std::string& list) {
  // Each label starts after a `">` and runs to the next "</option>", or to the end of the string
  // for the last option, which the list leaves open. For "<option value=\"a\">A</option>\n<option
  // value=\"b\">B" this gives {"A", "B"}.
  std::vector<std::string> out;
  std::size_t p = 0;
  // The first `">` after "value=\"" ends the value only because escaping leaves no raw quote
  // inside values.
  while ((p = list.find("\">", p)) != std::string::npos) {
    p += 2;
    const std::size_t e = list.find("</option>", p);
    out.push_back(list.substr(p, e == std::string::npos ? std::string::npos : e - p));
  }
  return out;
}

// values - the values of an option list, in order.
std::vector<std::string> values(const std::string& list) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while ((p = list.find("value=\"", p)) != std::string::npos) {
    p += 7;
    // A value runs from the opening quote to the next one, so a raw quote inside a value would cut
    // it short.
    out.push_back(list.substr(p, list.find('"', p) - p));
  }
  return out;
}

class PickList : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  // Each call starts a fresh request in the temporary directory, with the test's own ini lines
  // appended. Tests that need other ini keys call it again over the request SetUp made.
  void start(const std::string& ini) {
    test::start_request(dir_, "workarea " + dir_.file("work") + "\nhash_method 2\n" + ini);
    user_set_current("fred@pop.example.org");
  }
  // Writes a book or other file under the named user's directory, creating directories for the
  // path first, so a test can give books to users other than the current one.
  void put(std::string_view user, std::string_view fname, std::string_view text) {
    const std::string p = user_fname(user, fname);
    create_dir(p);
    test::write_file(p, text);
  }
  test::TempDir dir_;
};

TEST_F(PickList, OptionEntriesAreEscapedAndCut) {
  EXPECT_EQ(pick_option("a@x", "Ann"), "</option>\n<option value=\"a@x\">Ann");
  EXPECT_EQ(pick_option("a@x", "Ann", true), "</option>\n<option selected value=\"a@x\">Ann");
  EXPECT_EQ(pick_option("\"x\" <a@x>", "<b>&"),
            "</option>\n<option value=\"&quot;x&quot; &lt;a@x&gt;\">&lt;b&gt;&amp;");
  EXPECT_EQ(pick_first("a@x", "Ann", true), "<option value=\"a@x\">Ann");
  EXPECT_EQ(pick_first("a@x", "Ann", false), "Ann");
  // Labels: 40 characters, never half of one.
  const std::string e_acute = "\xc3\xa9";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += e_acute;
  // 41 two-byte characters (82 bytes) are cut to 40 characters, 80 bytes: labels are counted in
  // characters, not bytes.
  EXPECT_EQ(labels(pick_option("v", forty + e_acute)), std::vector<std::string>{forty});
  EXPECT_EQ(labels(pick_option("v", std::string(41, 'a'))), std::vector<std::string>{std::string(40, 'a')});
  // Values: 511 bytes, never ending inside a character.
  EXPECT_EQ(values(pick_option(std::string(kPickValueMax + 3, 'v'), "l"))[0].size(), kPickValueMax);
  // 510 'v' bytes plus the two-byte é make 512 bytes. A 511-byte cut would split the é, so the
  // whole character is dropped and 510 bytes remain.
  std::string v(kPickValueMax - 1, 'v');
  v += e_acute;
  EXPECT_EQ(values(pick_option(v, "l"))[0], std::string(kPickValueMax - 1, 'v'));
}

// No byte lets markup through a value or a label.
TEST_F(PickList, EveryByteIsSafeInAnOption) {
  // Every first byte is paired with NUL, quote, angle brackets, '@' and high bytes, and each text
  // ends in '<' and '"', so escaping is tested after every byte pair.
  for (int a = 0; a < 256; ++a)
    for (int b : {0x00, 0x22, 0x3c, 0x3e, 0x40, 0x80, 0xff}) {
      std::string text{static_cast<char>(a), static_cast<char>(b), '<', '"'};
      const std::string o = pick_option(text, text);
      const std::string inner = o.substr(std::string_view("</option>\n<option value=\"").size());
      // The first `">` can only be the end of the value if the value holds no raw quote; a missing
      // one fails the test at once.
      const std::size_t mid = inner.find("\">");
      ASSERT_NE(mid, std::string::npos) << a << " " << b;
      const std::string value = inner.substr(0, mid), label = inner.substr(mid + 2);
      for (const std::string& part : {value, label}) EXPECT_EQ(part.find_first_of("<>\""), std::string::npos) << a;
    }
}

TEST_F(PickList, Utf8Head) {
  struct Case {
    std::string_view s;
    std::size_t n, max;
    std::string_view want;
  } cases[] = {
      {"abc", 2, 10, "ab"},
      {"abc", 3, 10, "abc"},
      {"abc", 9, 2, "ab"},
      {"\xc3\xa9x", 1, 9, "\xc3\xa9"},
      {"a\xc3\xa9", 9, 2, "a"},
      {"", 3, 3, ""},
      {"\x80\x80z", 1, 9, "\x80\x80z"},  // stray continuation bytes belong to no character
  };
  // In "a\xc3\xa9" with a 2-byte limit, the é would end at byte 3, so only "a" is kept. Leading
  // continuation bytes count as no character, so n = 1 still reaches 'z'.
  for (const Case& c : cases) EXPECT_EQ(utf8_head(c.s, c.n, c.max), c.want) << c.s;
}

TEST_F(PickList, BookLinesAsOptions) {
  using Opt = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* why;
    std::string_view line;
    Opt want;  // value, label
  } cases[] = {
      {"alias with one address", "boss = boss@x", Opt({"boss@x", "boss"})},
      {"alias with two addresses", "team = a@x, b@x", Opt({"team", "team"})},
      {"alias without blanks", "mum=mum@x", Opt({"mum@x", "mum"})},
      {"alias with an empty value", "odd =", Opt({"odd", "odd"})},
      {"plain line", "Fred <fred@x>", Opt({"Fred <fred@x>", "Fred <fred@x>"})},
      {"no name before =", "= x@y", Opt({"= x@y", "= x@y"})},
      {"blank", "  \t", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(abook_line_option(c.line), c.want);
  }
}

// Expected order: the pick list, sorted, with Jörg's decoded address as value and display name as
// label; then helpemail; then the work book, where the blank line gives no option; then
// "--public--" with an empty value; then bob's group book, read from public_friends.abk.
TEST_F(PickList, RecipientListFromEverySource) {
  start("helpemail help@site\n");
  g_ui.ufrom[0] = "zed@x";
  g_ui.ufrom[1] = "=?utf-8?q?J=C3=B6rg?= <jorg@x>";
  g_ui.addr_books = "work";
  g_ui.gaddr_books = "bob/friends";
  put("fred@pop.example.org", "work.abk", "team = a@x, b@x\nboss = boss@x\n\nFred <fred@x>\n");
  put("bob@pop.example.org", "public_friends.abk", "club = club@x\n");
  user_picklist();
  const std::string& l = var_find("tolist");
  // With the default empty separator the list opens with "<option>" before the translated
  // "(none)".
  ASSERT_EQ(l.rfind("<option>(none)", 0), 0u) << l;
  EXPECT_EQ(values(l), (std::vector<std::string>{"J\xc3\xb6rg &lt;jorg@x&gt;", "zed@x", "help@site", "team", "boss@x",
                                                 "Fred &lt;fred@x&gt;", "", "club@x"}));
  EXPECT_EQ(labels(l), (std::vector<std::string>{"J\xc3\xb6rg", "zed@x", "help@site", "team", "boss",
                                                 "Fred &lt;fred@x&gt;", "--public--", "club"}));
  topick();
  EXPECT_EQ(values(var_find("topick")), (std::vector<std::string>{"J\xc3\xb6rg &lt;jorg@x&gt;", "zed@x"}));
}

TEST_F(PickList, RecipientListOptions) {
  // A non-empty separator leaves "(none)" without an opening tag. no_pick_in_tolist drops zed@x,
  // abook_only keeps only the home book, and pick_abook_max 2 stops after h1@x and h2@x.
  start("separator $$\nno_pick_in_tolist true\npick_abook_max 2\n");
  g_ui.ufrom[0] = "zed@x";
  g_ui.addr_books = "work,home";
  g_ui.abook_only = "home";
  put("fred@pop.example.org", "work.abk", "w@x\n");
  put("fred@pop.example.org", "home.abk", "h1@x\nh2@x\nh3@x\n");
  user_picklist();
  const std::string& l = var_find("tolist");
  EXPECT_EQ(l.rfind("(none)</option>", 0), 0u) << l;  // no "<option>" before it
  EXPECT_EQ(values(l), (std::vector<std::string>{"h1@x", "h2@x"}));
}

TEST_F(PickList, ListStopsShortOfItsSize) {
  // One book line allows 1 * 80 bytes, and the list stops kPickRoom short of that. a@x fits, but
  // the second, roughly 60-byte address would pass 70 bytes and is left out.
  start("pick_abook_max 1\n");  // 80 bytes
  g_ui.ufrom[0] = "a@x";
  g_ui.ufrom[1] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb@x";
  topick();
  EXPECT_EQ(values(var_find("topick")), std::vector<std::string>{"a@x"});
  EXPECT_LE(var_find("topick").size(), 80u - kPickRoom);
}

TEST_F(PickList, BookChoosers) {
  g_ui.addr_books = "work,home";
  g_ui.xadd_book = "home";
  // abook_only is empty after SetUp, so its chooser selects "(none)". addr_booksa selects home
  // because xadd_book names it.
  abooks_picklist("work");
  EXPECT_EQ(var_find("addr_books"), "<option selected value=\"work\">work</option>\n<option value=\"home\">home");
  EXPECT_EQ(var_find("addr_booksa"),
            "<option value=\"(none)\">(none)</option>\n<option value=\"work\">work</option>\n"
            "<option selected value=\"home\">home");
  EXPECT_EQ(var_find("abook_only"),
            "<option selected value=\"(none)\">(none)</option>\n<option value=\"work\">work</option>\n"
            "<option value=\"home\">home");
  g_ui.addr_books.clear();
  // With no books listed, the book being edited is still offered, selected.
  abooks_picklist("main");
  EXPECT_EQ(var_find("addr_books"), "<option selected value=\"main\">main");
  laddr_picklist("children", {"kid@x", "<b>"});
  EXPECT_EQ(var_find("children"),
            "<option>(select child)</option>\n<option value=\"kid@x\">kid@x</option>\n"
            "<option value=\"&lt;b&gt;\">&lt;b&gt;");
}

TEST_F(PickList, EditListOldestFirst) {
  // Two more addresses than there are slots push a1@x and a2@x out; listing oldest first puts a3@x
  // at the start. No newline follows the last address.
  for (int i = 1; i <= kPickSlots + 2; ++i) (void)user_addfrom2(false, "a" + std::to_string(i) + "@x");
  g_ui.xautoadd = 1;
  user_editlist();
  const std::string& t = var_find("toedit");
  EXPECT_EQ(t.rfind("a3@x\na4@x\n", 0), 0u) << t;
  EXPECT_NE(t.find("a32@x"), std::string::npos);
  EXPECT_EQ(t.back(), 'x');
  EXPECT_EQ(var_find("autoadd"), "checked");
  EXPECT_EQ(var_find("autoadda"), "");
  // WML fields hold one line, so the same list is joined with ", ".
  gwml = true;
  user_editlist();
  EXPECT_EQ(var_find("toedit").rfind("a3@x, a4@x, ", 0), 0u);
}

TEST_F(PickList, EditListStopsNearItsLimit) {
  // Each 202-byte address plus its separator can overshoot kEditListMax by less than 210 bytes
  // before the list stops.
  for (int i = 0; i < kPickSlots; ++i) g_ui.ufrom[static_cast<std::size_t>(i)] = std::string(200, 'a') + "@x";
  user_editlist();
  const std::size_t n = var_find("toedit").size();
  EXPECT_GE(n, kEditListMax);
  EXPECT_LT(n, kEditListMax + 210);
}

}  // namespace
}  // namespace ondral

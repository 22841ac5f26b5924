// abook_test.cpp - address book names, the file format, alias expansion,
// group books, the book cache and the pick list ring
#include "abook/abook.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/fileio.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- pure cores

TEST(AbookNames, FileNames) {
  // Each case pairs a name with the answer abook_name_ok must give and a reason that SCOPED_TRACE
  // shows on failure.
  struct Case {
    std::string_view name;
    bool ok;
    const char* why;
  } cases[] = {
      {"main", true, "plain"},
      {"my friends", true, "a blank is a file-name byte"},
      {"public_friends", true, "underscore"},
      {"a.b", true, "one dot is no climb"},
      {"", false, "empty"},
      {"a/b", false, "slash"},
      {"a\\b", false, "backslash"},
      {"c:x", false, "colon"},
      {"..", false, "parent directory"},
      {"x..y", false, "two dots anywhere"},
      {std::string_view("a\0b", 3), false, "NUL"},
      {"a\nb", false, "line end: would break the settings file"},
      {"a\x7f", false, "DEL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(abook_name_ok(c.name), c.ok);
  }
  // The length limit is inclusive: kAbookNameMax bytes pass and one more byte fails.
  EXPECT_TRUE(abook_name_ok(std::string(kAbookNameMax, 'a')));
  EXPECT_FALSE(abook_name_ok(std::string(kAbookNameMax + 1, 'a')));
}

// Each typed name is checked twice, for acceptance and for its cleaned form; a refused name still
// gets one ("a.b" becomes "a_b"), and the accepted "my friends" still has its blank replaced.
TEST(AbookNames, TypedNames) {
  struct Case {
    std::string_view typed;
    bool ok;
    std::string clean;
  } cases[] = {
      {"friends", true, "friends"},
      {"my friends", true, "my_friends"},
      {"work%2-x@y", true, "work%2-x@y"},
      {"caf\xc3\xa9", true, "caf__"},
      {"a.b", false, "a_b"},
      {"a,b", false, "a_b"},
      {"it's", false, "it_s"},
      {"\"q\"", false, "_q_"},
      {"a/b", false, "a_b"},
      {"a\\b", false, "a_b"},
      {"a:b", false, "a_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(abook_name_typed_ok(c.typed), c.ok);
    EXPECT_EQ(abook_name_clean(c.typed), c.clean);
  }
}

// Cases mix CR LF ends, blank and blank-only lines and a missing final LF, each with the exact
// text abook_sort must give, sorted or not.
TEST(AbookFormat, SortDropsBlankLines) {
  struct Case {
    const char* why;
    std::string_view in;
    bool sort;
    std::string want;
  } cases[] = {
      {"sorted without case", "bob@x\nAnn@x\n\ncarl@x\n  \n", true, "Ann@x\nbob@x\ncarl@x\n"},
      {"unsorted keeps the order", "bob@x\nAnn@x\n\ncarl@x\n", false, "bob@x\nAnn@x\ncarl@x\n"},
      {"last line gets its LF", "b@x\na@x", true, "a@x\nb@x\n"},
      {"CR LF lines", "b@x\r\na@x\r\n\r\n", true, "a@x\nb@x\n"},
      {"equal without case keep their order", "B@x\nb@x\nA@x\n", true, "A@x\nB@x\nb@x\n"},
      {"bytes above 0x7f after ASCII", "\xc3\xa9@x\nz@x\n", true, "z@x\n\xc3\xa9@x\n"},
      {"empty", "", true, ""},
      {"only blank lines", "\n\n \n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(abook_sort(c.in, c.sort), c.want);
  }
}

// Runs one below, at and one above kAbookLinesMax; every line is distinct and non-blank, so the LF
// count of the output is the number of lines kept, which must be min(n, kAbookLinesMax).
TEST(AbookFormat, SortKeepsAtMostTheLineLimit) {
  for (std::size_t n : {kAbookLinesMax - 1, kAbookLinesMax, kAbookLinesMax + 1}) {
    SCOPED_TRACE(n);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "a" + std::to_string(i) + "\n";
    const std::string out = abook_sort(text, false);
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), std::min(n, kAbookLinesMax));
  }
}

// Covers where a key counts (text start or after LF, then '=' after blanks and tabs), which
// occurrence wins, and when the text is reported exhausted.
TEST(AbookFormat, FindAliasInOneBook) {
  struct Case {
    const char* why;
    std::string_view text, key;
    std::optional<std::string> want;
    bool exhausted;
  } cases[] = {
      {"alias at the start", "team = a@x, b@y\nfred@x\n", "team", "a@x, b@y", false},
      {"alias after a line end", "fred@x\nteam=a@x\n", "team", "a@x", false},
      {"blanks and tabs before =", "team \t = a@x\n", "team", "a@x", false},
      {"CR before the line end", "team = a@x\r\n", "team", "a@x", false},
      {"last line without LF", "x\nteam = a@x", "team", "a@x", false},
      {"first counting occurrence wins", "team = a@x\nteam = b@x\n", "team", "a@x", false},
      {"inside a word does not count", "myteam = a@x\nteam = b@x\n", "team", "b@x", false},
      {"not followed by =", "team mates <t@x>\nteam = b@x\n", "team", "b@x", false},
      {"case counts", "Team = a@x\n", "team", std::nullopt, false},
      {"empty value", "team =\nx\n", "team", "", false},
      {"missing", "fred@x\n", "team", std::nullopt, false},
      {"empty key", "team = a@x\n", "", std::nullopt, false},
      {"ends the text", "a = b\nteam", "team", std::nullopt, true},
      {"ends the text after blanks", "a = b\nteam  \t", "team", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts true so each case also shows that abook_find_in clears the flag itself.
    bool exhausted = true;
    EXPECT_EQ(abook_find_in(c.text, c.key, exhausted), c.want);
    EXPECT_EQ(exhausted, c.exhausted);
  }
  // A value kAbookLineMax + 5 bytes long comes back cut to exactly kAbookLineMax.
  bool ex = false;
  const std::string long_value(kAbookLineMax + 5, 'v');
  EXPECT_EQ(abook_find_in("k = " + long_value + "\n", "k", ex)->size(), kAbookLineMax);
}

// The walker keeps empty lines, unlike abook_sort, and drops only a CR right before an LF.
TEST(AbookFormat, LineWalker) {
  struct Case {
    const char* why;
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"lines", "a\nb\n", {"a", "b"}},
      {"no final LF", "a\nb", {"a", "b"}},
      {"empty lines kept", "a\n\nb\n", {"a", "", "b"}},
      {"CR dropped", "a\r\nb\r\n", {"a", "b"}},
      {"empty text", "", {}},
      {"one LF", "\n", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AbookLines w(c.text);
    std::vector<std::string> got;
    while (auto l = w.abook_nline()) got.push_back(*l);
    EXPECT_EQ(got, c.want);
  }
  // A line one byte over the limit is cut, and the walker still moves on to the next line intact.
  const std::string long_text = std::string(kAbookLineMax + 1, 'x') + "\nnext\n";
  AbookLines w(long_text);  // the walker keeps a view: the text must outlive it
  EXPECT_EQ(w.abook_nline()->size(), kAbookLineMax);
  EXPECT_EQ(w.abook_nline(), "next");
}

// Names are trimmed one by one with empty names skipped, and the front and remove helpers rejoin
// with bare commas.
TEST(AbookFormat, NameLists) {
  EXPECT_EQ(abook_names(" a , b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(abook_names("").empty());
  EXPECT_EQ(abook_list_front("a,b,c", "b"), "b,a,c");
  EXPECT_EQ(abook_list_front("a,b", "new"), "new,a,b");
  EXPECT_EQ(abook_list_front("", "main"), "main");
  EXPECT_EQ(abook_list_remove("a, b ,c", "b"), "a,c");
  EXPECT_EQ(abook_list_remove("a", "a"), "");
}

// Covers each kind of byte gaddr_user_ok refuses; 8-bit bytes and an '@' with a host pass.
TEST(AbookGroup, UserNames) {
  struct Case {
    std::string_view user;
    bool ok;
    const char* why;
  } cases[] = {
      {"bob", true, "plain"},
      {"bob@pop.example.org", true, "with the host"},
      {"jos\xc3\xa9", true, "8-bit"},
      {"", false, "empty"},
      {"..", false, "parent directory"},
      {".bob", false, "leading dot"},
      {"a..b", false, "two dots"},
      {"a/b", false, "slash"},
      {"a\\b", false, "backslash"},
      {"a:b", false, "colon"},
      {"a,b", false, "comma"},
      {"a b", false, "blank"},
      {"a\nb", false, "line end"},
      {std::string_view("a\0b", 3), false, "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(gaddr_user_ok(c.user), c.ok);
  }
  // The user name limit is inclusive, like the book name limit.
  EXPECT_TRUE(gaddr_user_ok(std::string(kGaddrUserMax, 'u')));
  EXPECT_FALSE(gaddr_user_ok(std::string(kGaddrUserMax + 1, 'u')));
}

// gaddr_split trims both parts and needs a non-empty book.
TEST(AbookGroup, EntriesAndFiles) {
  std::string user, book;
  EXPECT_TRUE(gaddr_split(" bob / friends ", user, book));
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(book, "friends");
  EXPECT_FALSE(gaddr_split("bob", user, book));
  EXPECT_FALSE(gaddr_split("bob/", user, book));
  EXPECT_TRUE(gaddr_split("bob/a/b", user, book));
  EXPECT_EQ(book, "a/b");  // refused later by the book-name test

  EXPECT_EQ(gaddr_fname("friends"), "public_friends.abk");
  EXPECT_EQ(gaddr_fname("public_friends"), "public_friends.abk");

  // The host comes from after the last '@' of the current user; a user holding '@' stays as given,
  // and a current user without a host leaves the name bare.
  EXPECT_EQ(gaddr_identity("bob", "fred@pop.example.org"), "bob@pop.example.org");
  EXPECT_EQ(gaddr_identity("bob", "a@b@pop.example.org"), "bob@pop.example.org");
  EXPECT_EQ(gaddr_identity("bob@other.example", "fred@pop.example.org"), "bob@other.example");
  EXPECT_EQ(gaddr_identity("bob", "fred"), "bob");
}

// Plain byte order puts upper case first, so "B@x" precedes "a@x"; slots 1, 3 and 4 stay empty
// while the three addresses refill slots 0, 2 and 5.
TEST(AbookPickList, SortKeepsEmptySlots) {
  std::array<std::string, kPickSlots> s{};
  s[0] = "c@x";
  s[2] = "a@x";
  s[5] = "B@x";
  sort_tolist(s);
  EXPECT_EQ(s[0], "B@x");
  EXPECT_EQ(s[1], "");
  EXPECT_EQ(s[2], "a@x");
  EXPECT_EQ(s[5], "c@x");
}

// ------------------------------------------------------------ over a request

class AbookStore : public ::testing::Test {
 protected:
  // Each test gets a fresh request in its own temporary directory, with kMe as the current user so
  // user-directory paths resolve for it, and the changed flag cleared.
  void SetUp() override {
    test::start_request(dir_, "workarea " + dir_.file("work") + "\nhash_method 2\n");
    user_set_current(kMe);
    ui_changed = false;
  }

  // book_file - a book file of a user (written when text is given)
  std::string book_file(std::string_view user, std::string_view fname) { return user_fname(user, fname); }
  // Writes a book file straight into a user's directory, bypassing addr_book_write, so tests can
  // also set up books of other users.
  void put(std::string_view user, std::string_view fname, std::string_view text) {
    const std::string p = book_file(user, fname);
    create_dir(p);
    test::write_file(p, text);
  }

  static constexpr const char* kMe = "fred@pop.example.org";
  test::TempDir dir_;
};

// The input has a blank line, a CR LF end, mixed case and no final LF; the file, the cached text
// and a fresh read after abook_reset must all be the same sorted text.
TEST_F(AbookStore, WriteSortsAndReadsBack) {
  ASSERT_EQ(addr_book_write("friends", "zoe@x\n\nAnn <ann@x>\r\nbob@x"), 1);
  const std::string want = "Ann <ann@x>\nbob@x\nzoe@x\n";
  EXPECT_EQ(test::read_file(book_file(kMe, "friends.abk")), want);
  EXPECT_EQ(addr_book("friends"), want);
  // After the reset addr_book has to read the file, so this checks what was written rather than
  // the cached copy.
  abook_reset();
  EXPECT_EQ(addr_book("friends"), want);
  // Only the book is left in the directory: no temporary file.
  std::vector<std::string> names;
  // The listing of the book's directory shows the temporary file was renamed into place and not
  // left behind.
  for (const auto& e : fs::directory_iterator(fs::path(book_file(kMe, "friends.abk")).parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"friends.abk"});
}

// Any nonzero xnosortaddr keeps the input order; the blank line is still dropped.
TEST_F(AbookStore, UnsortedWhenAsked) {
  g_ui.xnosortaddr = 1;
  ASSERT_EQ(addr_book_write("friends", "zoe@x\n\nann@x\n"), 1);
  EXPECT_EQ(addr_book("friends"), "zoe@x\nann@x\n");
}

// A book saved as it already is stays the same file.
TEST_F(AbookStore, UnchangedBookIsNotRewritten) {
  // "b@x\na@x\n" is stored and cached sorted as "a@x\nb@x\n".
  ASSERT_EQ(addr_book_write("friends", "b@x\na@x\n"), 1);
  struct stat before {};
  ASSERT_EQ(::stat(book_file(kMe, "friends.abk").c_str(), &before), 0);
  // This text sorts to the same bytes as the cached copy, so the write returns 1 without touching
  // the file; installing a temporary file would have changed the inode.
  ASSERT_EQ(addr_book_write("friends", "a@x\nb@x\n\n"), 1);
  struct stat after {};
  ASSERT_EQ(::stat(book_file(kMe, "friends.abk").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A different text is still written through.
  ASSERT_EQ(addr_book_write("friends", "c@x\n"), 1);
  EXPECT_EQ(test::read_file(book_file(kMe, "friends.abk")), "c@x\n");
}

// A book that does not exist reads as an empty text, creates no file and reports no error on the
// page.
TEST_F(AbookStore, MissingBookIsEmptyAndNotMade) {
  EXPECT_EQ(addr_book("nothing"), "");
  EXPECT_FALSE(fs::exists(book_file(kMe, "nothing.abk")));
  EXPECT_TRUE(f_error_text().empty());
}

// Each bad name fails in both the reader and the writer with the page error, before any path is
// built.
TEST_F(AbookStore, BadNamesAreRefusedBeforeAnyPath) {
  for (std::string_view bad : {"../x", "a/b", "a\\b", "c:x", ".."}) {
    SCOPED_TRACE(bad);
    page_reset();
    EXPECT_EQ(addr_book(bad), "");
    EXPECT_EQ(addr_book_write(bad, "a@x\n"), 0);
    EXPECT_NE(f_error_text().find("Invalid address book name"), std::string::npos);
  }
  EXPECT_EQ(addr_book_write("", "a@x\n"), 1);  // no name: nothing to do
}

// kAbookCacheMax distinct books fill the cache; the next new name gets an empty text and a log
// line even though its file exists.
TEST_F(AbookStore, AtMostTwentyBooksPerRequest) {
  for (int i = 0; i < kAbookCacheMax; ++i) put(kMe, "b" + std::to_string(i) + ".abk", "x" + std::to_string(i) + "\n");
  for (int i = 0; i < kAbookCacheMax; ++i)
    EXPECT_EQ(addr_book("b" + std::to_string(i)), "x" + std::to_string(i) + "\n");
  put(kMe, "late.abk", "late\n");
  EXPECT_EQ(addr_book("late"), "");
  EXPECT_NE(test::read_file(dir_.file("test.log")).find("Too many address books"), std::string::npos);
  EXPECT_EQ(addr_book("b3"), "x3\n");  // cached books still answer
}

// The user books are searched in list order before the group book: "boss" comes from work, "mum"
// from home, "club" from bob's public book, and a name of only blanks finds nothing.
TEST_F(AbookStore, FindExpandsAliasesFromBooksInOrder) {
  g_ui.addr_books = "work,home";
  g_ui.gaddr_books = "bob/friends";
  put(kMe, "work.abk", "team = ann@x, carl@x\nboss = boss@x\n");
  put(kMe, "home.abk", "boss = not-this@x\nmum = mum@x\n");
  put("bob@pop.example.org", "public_friends.abk", "club = club@x\nmum = not-this@x\n");
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  } cases[] = {
      {"team", "ann@x, carl@x"}, {" \tboss \t", "boss@x"}, {"mum", "mum@x"},
      {"club", "club@x"},        {"nobody", std::nullopt}, {"  ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(abook_find(c.name), c.want);
  }
}

// A book that ends with the name (blanks aside) ends the search of the
// user's books; the group books are still asked.
TEST_F(AbookStore, FindStopsAtANameEndingABook) {
  g_ui.addr_books = "one,two";
  g_ui.gaddr_books = "bob/friends";
  // "one" ends with the bare word "team", so its search is exhausted; "two" is never asked and the
  // answer comes from the group book.
  put(kMe, "one.abk", "x = y\nteam");
  put(kMe, "two.abk", "team = two@x\n");
  put("bob@pop.example.org", "public_friends.abk", "team = group@x\n");
  EXPECT_EQ(abook_find("team"), "group@x");
}

// Both spellings of the entry give the same path, so one cache entry serves both.
TEST_F(AbookStore, GroupBookNamesOneFileTwoWays) {
  put("bob@pop.example.org", "public_friends.abk", "club = club@x\n");
  EXPECT_EQ(gaddr_book("bob/friends"), "club = club@x\n");
  EXPECT_EQ(gaddr_book("bob/public_friends"), "club = club@x\n");
  EXPECT_EQ(abook_cache().gbooks.size(), 1u);
  // Only public books: "bob/secret" is public_secret.abk, never secret.abk.
  put("bob@pop.example.org", "secret.abk", "hidden = h@x\n");
  // The group book file always carries the prefix, so the unprefixed "secret.abk" is never opened.
  EXPECT_EQ(gaddr_book("bob/secret"), "");
  // Refused in turn: no '/', an empty book, the user "..", a book "../x" holding '/', a blank in
  // the user, and an empty user.
  for (std::string_view bad : {"bob", "bob/", "../bob/friends", "bob/../x", "a b/friends", "/friends"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(gaddr_book(bad), "");
  }
}

// Cases: valid lists (blanks and empty entries skipped), an entry without '/', an empty book, a
// refused user, a refused book, and a well-formed entry whose file does not exist, which comes
// back itself.
TEST_F(AbookStore, GroupBookCheck) {
  put("bob@pop.example.org", "public_friends.abk", "x\n");
  put("ann@pop.example.org", "public_work.abk", "y\n");
  struct Case {
    std::string_view list;
    std::optional<std::string> want;
  } cases[] = {
      {"bob/friends", std::nullopt},
      {" bob/friends, ann/public_work ,", std::nullopt},
      {"", std::nullopt},
      {"bob/friends,ann", "No / in ann"},
      {"bob/", "Invalid group address book name: bob/"},
      {"../x/friends", "Invalid group address book name: ../x/friends"},
      {"bob/a:b", "Invalid group address book name: bob/a:b"},
      {"bob/friends,carl/friends", "carl/friends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(gaddr_book_check(c.list), c.want);
  }
}

TEST_F(AbookStore, DeleteRemovesTheFile) {
  ASSERT_EQ(addr_book_write("old", "a@x\n"), 1);
  EXPECT_EQ(abook_del("old"), 1);
  EXPECT_FALSE(fs::exists(book_file(kMe, "old.abk")));
  EXPECT_EQ(addr_book("old"), "");  // not served from the cache either
  // A book that was never written deletes with 1, since a missing file counts as removed.
  EXPECT_EQ(abook_del("never"), 1);
  // A refused name fails before any file is touched.
  EXPECT_EQ(abook_del("../x"), 0);
}

// ------------------------------------------------------------ the pick list

TEST_F(AbookStore, PickListRingOverwritesTheOldest) {
  // kPickSlots adds fill every slot with changed false, so the flag stays clear.
  for (int i = 1; i <= kPickSlots; ++i) EXPECT_EQ(user_addfrom2(false, "a" + std::to_string(i) + "@x"), 1);
  EXPECT_FALSE(ui_changed);
  // atfrom equals kPickSlots here; the add wraps it to 0, overwrites a1@x in slot 0 and leaves
  // atfrom at 1, with changed now set.
  EXPECT_EQ(user_addfrom2(true, "a31@x"), 1);
  EXPECT_TRUE(ui_changed);
  EXPECT_EQ(g_ui.ufrom[0], "a31@x");
  EXPECT_EQ(g_ui.ufrom[1], "a2@x");
  EXPECT_EQ(g_ui.atfrom, 1);
  // Already there in another case, or with another display name.
  EXPECT_EQ(user_addfrom2(true, "A5@X"), 0);
  EXPECT_EQ(user_addfrom2(true, "Someone <a6@x>"), 0);
  // "no address" has no bare address, so nothing is added and atfrom stays put.
  EXPECT_EQ(user_addfrom2(true, "no address"), 0);
  EXPECT_EQ(g_ui.atfrom, 1);
}

TEST_F(AbookStore, AddFromSplitsOutsideQuotes) {
  // The quoted comma does not split; the empty piece is skipped and "bob" has no bare address, so
  // two of the three pieces are added.
  EXPECT_EQ(user_addfrom(true, "\"Bloggs, Fred\" <fred@x>, ann@x ,, bob"), 2);
  EXPECT_EQ(g_ui.ufrom[0], "\"Bloggs, Fred\" <fred@x>");
  EXPECT_EQ(g_ui.ufrom[1], "ann@x");
  // An address longer than kField is still added, cut to kField bytes, in the next slot.
  const std::string long_addr = std::string(kField + 10, 'a') + "@x";
  EXPECT_EQ(user_addfrom(true, long_addr), 1);
  EXPECT_EQ(g_ui.ufrom[2].size(), kField);
}

TEST_F(AbookStore, AddToTheAutomaticBook) {
  // Without g_ui.xadd_book nothing is appended and nothing reported.
  EXPECT_EQ(user_addfroma(true, "ann@x"), 0);  // no book chosen
  g_ui.xadd_book = "auto";
  // Trailing blanks are stripped and each address is appended as LF plus text, so the new file
  // starts with an LF and ends without one.
  EXPECT_EQ(user_addfroma(true, "Ann <ann@x>, bob@x  "), 2);
  EXPECT_TRUE(ui_changed);
  EXPECT_EQ(test::read_file(book_file(kMe, "auto.abk")), "\nAnn <ann@x>\nbob@x");
  EXPECT_EQ(user_addfroma(true, "ANN@X, Bob B <bob@x>"), 0);  // both there already
  // After the reset the duplicate test rereads the file through addr_book; the append then updates
  // that fresh cache entry, so the cached text holds the new line too.
  abook_reset();
  EXPECT_EQ(user_addfroma(true, "carl@x"), 1);
  EXPECT_EQ(addr_book("auto"), "\nAnn <ann@x>\nbob@x\ncarl@x");
  // A bad automatic book name is reported on the page and nothing is appended.
  g_ui.xadd_book = "../etc";
  EXPECT_EQ(user_addfroma(true, "dan@x"), 0);
  EXPECT_NE(f_error_text().find("Invalid address book name"), std::string::npos);
}

}  // namespace
}  // namespace ondral

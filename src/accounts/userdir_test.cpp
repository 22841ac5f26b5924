/*
 * Checks how user names become per-user directories under the work area with hash method 1 (a "u_"
 * prefix directory) and method 2 (nhash over the escaped name, "n_xx/yy/"). It covers the escapes
 * and cleanings that turn a name into one path component, and the older lossy forms that let two
 * names share a directory. It also checks how an existing older directory goes to the owner named
 * by its identity file or its settings. The fixture clears the ini and userdir caches around every
 * test, and tests that change a setting reset the userdir cache before the next lookup. The owner
 * tests use a temporary work area and read a log file. The last test expects the dirmap program to
 * print the same relative directory.
 */
#include "accounts/userdir.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "config/ini.h"
#include "gtest/gtest.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/wild.h"
#include "support/cgi.h"

namespace ondral {
namespace {

using test::TempDir;

// Fixture shared by every naming test; all expected absolute paths start with "/w/" because of the
// workarea set here.
class UserDirTest : public ::testing::Test {
 protected:
  // Both caches are cleared first so a hash method or path left by an earlier test cannot decide
  // this one.
  void SetUp() override {
    ini_reset();
    userdir_reset();
    ini_set("workarea", "/w");
  }
  // Resetting again keeps this test's settings out of the next fixture's first lookups.
  void TearDown() override {
    ini_reset();
    userdir_reset();
  }
  // method - selects the hash method for the rest of the test
  static void method(const char* value) {
    ini_set("hash_method", value);
    // The reset must come after ini_set: hash_method() keeps the value it first read until
    // userdir_reset(), so without it the new value would be ignored.
    userdir_reset();
  }
};

// true when no component of path is "." or ".." and it does not start with '/'
bool stays_below(std::string_view rel) {
  // An empty path or an absolute one fails at once, before any component is looked at.
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  // Using <= lets the loop also examine the empty component after a trailing '/'. For "a/.." the
  // first pass takes "a" (end 1), the second takes ".." (end 4) and returns false.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view c = rel.substr(start, end - start);
    if (c == "." || c == "..") return false;
    // When end was set to rel.size(), start becomes size+1 and the loop ends.
    start = end + 1;
  }
  return true;
}

// ------------------------------------------------------------ naming rule

TEST_F(UserDirTest, WorkedResultsOfBothMethods) {
  // Each row holds the rencode result, the method 2 path built from it, the method 1 path with '+'
  // escapes, and the older method 1 path that turned such bytes into '_'.
  struct Case {
    const char* user;
    const char* escaped;
    const char* method2;
    const char* method1;
    const char* method1_old;  // the older, lossy cleaning
  } cases[] = {
      {"fred", "fred", "n_u3/v4/fred", "u_fr/fred", "u_fr/fred"},
      {"ab", "ab", "n_j7/j8/ab", "u_ab/ab", "u_ab/ab"},
      {"a", "a", "n_j7/a0/a", "u_a", "u_a"},
      {"jo.smith", "jo_Ismith", "n_b3/p3/jo_Ismith", "u_jo/jo+Ismith", "u_jo/jo_smith"},
      {"Fred_1", "Fred__1", "n_f9/f3/Fred__1", "u_Fr/Fred+_1", "u_Fr/Fred_1"},
      {"", "", "n_a0/a0/", "u_", "u_"},
      {"ann lee", "ann_4lee", "n_k4/p8/ann_4lee", "u_an/ann+4lee", "u_an/ann_lee"},
      {"fred@pop.example.com", "fred_Ppop_Iexample_Icom", "n_v1/h1/fred_Ppop_Iexample_Icom",
       "u_fr/fred@pop+Iexample+Icom", "u_fr/fred@pop_example_com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(rencode(c.user), c.escaped);
    // name_escape matches rencode only because every name here is printable ASCII; control and
    // high bytes differ (see ControlAndHighBytesAreWrittenOutForNewNames).
    EXPECT_EQ(name_escape(c.user), c.escaped);  // printable ASCII: the same escape
    EXPECT_EQ(nhash(rencode(c.user)), c.method2);
    method("2");
    EXPECT_EQ(user_dir_rel(c.user), c.method2);
    // Under method 2 the old and new paths of these names agree, because rencode already kept
    // printable bytes apart.
    EXPECT_EQ(user_dir_rel_old(c.user), c.method2);
    EXPECT_EQ(user_dir(c.user), std::string("/w/") + c.method2);
    // An empty value selects method 1 (HashMethodSetting). Under it "jo.smith" gives
    // "u_jo/jo+Ismith": the rencode code for '.' with '+' in place of '_'. '_' itself becomes "+_"
    // and '@' is kept. "a" and "" are shorter than the two-byte prefix, so they get the one-level
    // forms "u_a" and "u_".
    method("");
    EXPECT_EQ(user_dir_rel(c.user), c.method1);
    EXPECT_EQ(user_dir_rel_old(c.user), c.method1_old);
    EXPECT_EQ(user_dir(c.user), std::string("/w/") + c.method1);  // nothing on disk: a new user
  }
}

// Only "2" or "nhash" in any letter case select method 2. Every other value falls back to 1,
// including "3", "nhash2" and " 2" with a leading blank.
TEST_F(UserDirTest, HashMethodSetting) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {"2", 2}, {"nhash", 2}, {"NHash", 2}, {"", 1}, {"1", 1}, {"3", 1}, {"nhash2", 1}, {" 2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    method(c.value);
    EXPECT_EQ(hash_method(), c.want);
  }
}

TEST_F(UserDirTest, HashMethodIsReadOncePerProcess) {
  method("2");
  EXPECT_EQ(hash_method(), 2);
  // Changing the setting without userdir_reset() is not seen: the cached method 2 stays in force
  // for the rest of the process.
  ini_set("hash_method", "1");
  EXPECT_EQ(hash_method(), 2);
  EXPECT_EQ(user_dir_rel("fred"), "n_u3/v4/fred");
}

TEST_F(UserDirTest, NamesDifferingInCaseGetDifferentDirectories) {
  for (const char* m : {"1", "2"}) {
    SCOPED_TRACE(m);
    method(m);
    // Directory names are case-sensitive under both methods, so these two names never share a
    // directory.
    EXPECT_NE(user_dir("Fred@host"), user_dir("fred@host"));
  }
}

TEST_F(UserDirTest, ControlAndHighBytesAreWrittenOutForNewNames) {
  method("2");
  // The new method 2 escape writes a control or high byte as "_x" plus two lowercase hex digits,
  // where the older escape dropped the byte.
  EXPECT_EQ(user_dir_rel("f\xe9red\x01"), nhash("f_xe9red_x01"));
  EXPECT_EQ(user_dir_rel_old("f\xe9red\x01"), nhash("fred"));  // the old escape dropped them
  method("1");
  // Method 1 writes the same code with '+' ("+xe9"). Its older cleaning replaced the byte with
  // '_', which also put "f_" in the prefix directory.
  EXPECT_EQ(user_dir_rel("f\xe9red"), "u_f+/f+xe9red");
  EXPECT_EQ(user_dir_rel_old("f\xe9red"), "u_f_/f_red");
}

// hash_num sets N, the length of the prefix directory under method 1; empty or "0" means 2. A name
// of at least N bytes gets two levels "u_" + first N bytes + "/" + name, so N=4 turns "fred" into
// "u_fred/fred". A shorter name gets one level: N=5 gives "u_fred".
TEST_F(UserDirTest, Method1HashNum) {
  struct Case {
    const char* num;
    const char* user;
    const char* want;
  } cases[] = {
      {"", "fred", "u_fr/fred"},                                                              // missing means 2
      {"0", "fred", "u_fr/fred"},                                                             // 0 means 2
      {"1", "fred", "u_f/fred"},  {"3", "fred", "u_fre/fred"}, {"4", "fred", "u_fred/fred"},  // exactly N: two levels
      {"5", "fred", "u_fred"},  // shorter than N: one level
      {"3", "ab", "u_ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.num) + " " + c.user);
    // The whole ini is rebuilt for each case so that an empty hash_num really stands alone, and
    // the reset makes the new N take effect.
    ini_reset();
    ini_set("workarea", "/w");
    ini_set("hash_num", c.num);
    userdir_reset();
    EXPECT_EQ(user_dir_rel(c.user), c.want);
  }
}

TEST_F(UserDirTest, Method1CutsTheNameToItsLimit) {
  std::string name(600, 'x');
  // hash1_dir cuts the name so the relative path stays at kHash1Max + 3 bytes whatever N is. With
  // N=2 that is "u_" + 2 + "/" + kHash1Max-2; with N=7 it is 2+7+1 plus kHash1Max-7.
  std::string rel = hash1_dir(name, 2);
  EXPECT_EQ(rel, "u_xx/" + std::string(kHash1Max - 2, 'x'));
  EXPECT_EQ(hash1_dir(name, 7).size(), 2 + 7 + 1 + kHash1Max - 7);
}

// A method 2 path is "n_" + two characters + "/" + two + "/" (8 bytes) followed by the escaped
// name, cut at 503 bytes.
TEST_F(UserDirTest, Method2UsesAtMost503EscapedBytes) {
  struct Case {
    std::size_t len;
    std::size_t want_name;
  } cases[] = {{502, 502}, {503, 503}, {504, 503}, {600, 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::string rel = nhash(rencode(std::string(c.len, 'q')));
    EXPECT_EQ(rel.size(), 8 + c.want_name);
    // Equality with nhash of the cut string shows the hash is taken from the cut name, not from
    // the full one.
    EXPECT_EQ(rel, nhash(std::string(c.want_name, 'q')));
  }
  // The escape itself stops at 511 bytes of output.
  EXPECT_EQ(rencode(std::string(600, '.')).size(), kRencodeCap - 1);
}

// The three NiceAllow flags keep '.', '-' and '/' in that order. Blanks, tabs and high bytes
// always become '_', while '@' and '%' are kept by default. A component made only of one or two
// dots becomes underscores, but "..." and ".x" stay as they are.
TEST_F(UserDirTest, MakeNice3) {
  struct Case {
    const char* in;
    NiceAllow allow;
    const char* want;
  } cases[] = {
      {"jo.smith-x/y@h%z", {}, "jo_smith_x_y@h%z"},
      {"jo.smith-x/y", {true, false, false}, "jo.smith_x_y"},
      {"jo.smith-x/y", {false, true, false}, "jo_smith-x_y"},
      {"jo.smith-x/y", {false, false, true}, "jo_smith_x/y"},
      {"a b\tc\xff", {}, "a_b_c_"},
      // '.' and '/' both kept: a dots-only component can no longer climb.
      {"../../etc", {true, true, true}, "__/__/etc"},
      {"a/./b/..", {true, false, true}, "a/_/b/__"},
      {"a/...b/.x", {true, false, true}, "a/...b/.x"},
      {"..", {true, false, false}, "__"},
      {".", {true, true, false}, "_"},
      {"...", {true, false, false}, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(makenice3(c.in, c.allow), c.want);
  }
}

// For each method, four allow mixes and N of 1 to 3, every hostile name must give a directory and
// a settings file that sit strictly below "/w/" with no "." or ".." component.
TEST_F(UserDirTest, HostileUserNamesStayBelowTheWorkArea) {
  const char* names[] = {
      "..",   "../..", "../../etc/passwd", "/etc/passwd", "a/../../b", "..\\..\\x", ".",
      "a/..", "../",   "x@../../h",        "..@..",
  };
  for (const char* m : {"1", "2"}) {
    // 0: no allow settings; 1: allow. only; 2: allow/ only; 3: all three.
    for (int allow = 0; allow < 4; ++allow) {
      ini_reset();
      ini_set("workarea", "/w");
      ini_set("hash_method", m);
      if (allow & 1) ini_set("allow.", "true");
      if (allow & 2) ini_set("allow/", "true");
      // allow- is turned on only in the mix where both other flags are set, giving the "all three"
      // case.
      if (allow == 3) ini_set("allow-", "true");
      for (const char* num : {"1", "2", "3"}) {
        ini_set("hash_num", num);
        userdir_reset();
        for (const char* n : names) {
          SCOPED_TRACE(std::string("method ") + m + " allow " + std::to_string(allow) + " N " + num + " " + n);
          std::string dir = user_dir(n);
          // rfind with position 0 is a prefix check. An ASSERT stops this test here, because
          // substr(3) below would be meaningless on a path outside "/w/".
          ASSERT_EQ(dir.rfind("/w/", 0), 0U) << dir;
          EXPECT_TRUE(stays_below(dir.substr(3))) << dir;
          EXPECT_TRUE(stays_below(user_file(n).substr(3)));
        }
      }
    }
  }
}

// ---------------------------------------------------------------- escape

TEST_F(UserDirTest, EscapeCodes) {
  // Every printable byte that is not a letter or digit becomes '_' plus one code character; '_' is
  // doubled and ':' gets "_0". rdecode must invert each of them.
  struct Case {
    char c;
    const char* want;
  } cases[] = {
      {' ', "_4"},  {'!', "_5"}, {'"', "_6"}, {'#', "_7"},  {'$', "_8"}, {'%', "_9"},    {'&', "_A"},
      {'\'', "_B"}, {'(', "_C"}, {')', "_D"}, {'*', "_E"},  {'+', "_F"}, {',', "_G"},    {'-', "_H"},
      {'.', "_I"},  {'/', "_J"}, {':', "_0"}, {';', "_K"},  {'<', "_L"}, {'=', "_M"},    {'>', "_N"},
      {'?', "_O"},  {'@', "_P"}, {'[', "_Q"}, {'\\', "_R"}, {']', "_S"}, {'^', "_T"},    {'_', "__"},
      {'`', "_U"},  {'{', "_V"}, {'|', "_W"}, {'}', "_X"},  {'~', "_Y"}, {'\x7f', "_Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(rencode(std::string(1, c.c)), c.want);
    EXPECT_EQ(rdecode(c.want), std::string(1, c.c));
  }
  EXPECT_EQ(rencode("x:y"), "x_0y");
  EXPECT_EQ(rdecode("x_0y"), "x:y");
}

TEST_F(UserDirTest, EscapeDropsControlAndHighBytes) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // A cap of 4096 is well above the worst output for 256 bytes, so nothing is cut and only the
  // dropping of bytes is tested.
  std::string esc = rencode(all, 4096);
  for (char c : esc) {
    unsigned char u = static_cast<unsigned char>(c);
    // The output holds only letters, digits and '_', so it is always one plain path component.
    EXPECT_TRUE((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_') << int(u);
  }
  // Every byte from 0x20 to 0x7F survives the round trip; the rest is gone.
  EXPECT_EQ(rdecode(esc), all.substr(0x20, 0x60));
}

TEST_F(UserDirTest, EscapeRoundTrips) {
  const char* texts[] = {
      "fred@pop.example.com", "ann lee@h", "Fred_1",   "__", "_0_J", "a:b/c\\d", "*?[]", "",
      "~user%1+2=3",          "x_",        "\x7f\x7f",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(rdecode(rencode(t)), t);
    // The wildcard form must also never hold '/', so a pattern built from it cannot cross
    // directories.
    std::string w = rencodew(t);
    EXPECT_EQ(w.find('/'), std::string::npos);
  }
  // Every pair of printable bytes.
  for (int a = 0x20; a < 0x80; ++a)
    for (int b = 0x20; b < 0x80; ++b) {
      std::string t{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(rdecode(rencode(t)), t) << a << " " << b;
    }
}

// The cap counts one byte beyond the output, so cap 4 leaves room for three bytes and caps 0 and 1
// give "". A two-byte code that does not fit whole is cut after its '_': "ab." with cap 4 gives
// "ab_", and "a.b" with cap 3 gives "a_".
TEST_F(UserDirTest, EscapeCapacity) {
  struct Case {
    const char* in;
    std::size_t cap;
    const char* want;
  } cases[] = {
      {"abc", 4, "abc"},   // three bytes of room
      {"abcd", 4, "abc"},  // cut
      {"ab.", 4, "ab_"},   // room for the '_' only: ends there
      {"a.b", 4, "a_I"},  {"a.b", 3, "a_"}, {"abc", 1, ""}, {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " cap " + std::to_string(c.cap));
    EXPECT_EQ(rencode(c.in, c.cap), c.want);
  }
  // A lone '_' left at the end by a cut escape decodes to nothing.
  EXPECT_EQ(rdecode("ab_"), "ab");
}

TEST_F(UserDirTest, DecodeOfUnknownPairsKeepsThem) {
  // "_1" and "_z" are not codes, so decoding leaves the pair as it is rather than failing.
  EXPECT_EQ(rdecode("a_1b"), "a_1b");
  EXPECT_EQ(rdecode("a_zb"), "a_zb");
  EXPECT_EQ(rdecode("plain"), "plain");
}

TEST_F(UserDirTest, WildcardEscapeKeepsStar) {
  // rencodew leaves '*' alone so a pattern can match escaped directory names, while rencode writes
  // '*' as "_E".
  EXPECT_EQ(rencodew("fred*@pop.*"), "fred*_Ppop_I*");
  EXPECT_EQ(rencode("fred*"), "fred_E");
}

// ----------------------------------------------------------- host renaming

TEST_F(UserDirTest, HostRename) {
  // host_rename looks at the part after the last '@'. If it begins with pophost, ignoring case,
  // the whole part is replaced by the original host. Nothing changes when either host is empty,
  // when both are equal, when there is no '@' or nothing after it, or when the part is shorter
  // than pophost.
  struct Case {
    const char* user;
    const char* pophost;
    const char* original;
    const char* want;
  } cases[] = {
      {"fred@new.ex", "new.ex", "old.ex", "fred@old.ex"},
      {"fred@NEW.EX", "new.ex", "old.ex", "fred@old.ex"},       // case ignored
      {"fred@new.ex.more", "new.ex", "old.ex", "fred@old.ex"},  // begins with pophost
      {"fred@ne", "new.ex", "old.ex", "fred@ne"},               // shorter than pophost
      {"fred@other", "new.ex", "old.ex", "fred@other"},
      {"fred@", "new.ex", "old.ex", "fred@"},              // nothing after '@'
      {"fred", "new.ex", "old.ex", "fred"},                // no '@'
      {"a@b@new.ex", "new.ex", "old.ex", "a@b@old.ex"},    // last '@' counts
      {"fred@new.ex", "new.ex", "", "fred@new.ex"},        // no original
      {"fred@new.ex", "", "old.ex", "fred@new.ex"},        // no pophost
      {"fred@new.ex", "new.ex", "new.ex", "fred@new.ex"},  // the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(host_rename(c.user, c.pophost, c.original), c.want);
  }
}

TEST_F(UserDirTest, OldAndNewHostShareADirectory) {
  ini_set("pophost", "mail.new");
  ini_set("original_pophost", "mail.old");
  for (const char* m : {"1", "2"}) {
    SCOPED_TRACE(m);
    method(m);
    // The renaming happens before the directory name is built, so the new and the old host map to
    // one directory under both methods.
    EXPECT_EQ(user_dir("fred@mail.new"), user_dir("fred@mail.old"));
  }
}

// ---------------------------------------------------------------- work areas

TEST_F(UserDirTest, WorkRangesChooseTheBase) {
  method("2");
  // The ranges go straight into ini_state().work, after method("2") has already reset the cache.
  ini_state().work.push_back({"a", "m", "/disk1"});
  ini_state().work.push_back({"m", "t", "/disk2/"});
  ini_state().work.push_back({"a", "z", "/never"});  // shadowed by the first
  struct Case {
    const char* user;
    const char* base;
  } cases[] = {
      {"a", "/disk1/"},                                            // lower bound included
      {"fred", "/disk1/"}, {"lzzz", "/disk1/"}, {"m", "/disk2/"},  // upper bound excluded from the first range
      {"sam", "/disk2/"},  {"t", "/never/"},    {"zed", "/w/"},    // no range
      {"Fred", "/w/"},                                             // byte order: capitals sort before 'a'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(user_dir(c.user), c.base + nhash(rencode(c.user)));
  }
}

// The range is checked against the name as typed. The directory name comes from the renamed host,
// so "fred@aold", which lies in no range, lands under "/w/".
TEST_F(UserDirTest, WorkRangeUsesTheNameBeforeRenaming) {
  method("2");
  ini_set("pophost", "znew");
  ini_set("original_pophost", "aold");
  ini_state().work.push_back({"fred@z", "fred@zz", "/disk1"});
  // The range sees "fred@znew"; the directory name comes from "fred@aold".
  EXPECT_EQ(user_dir("fred@znew"), "/disk1/" + nhash(rencode("fred@aold")));
  EXPECT_EQ(user_dir("fred@aold"), "/w/" + nhash(rencode("fred@aold")));
}

// With no workarea, work files resolve under templates. file_work2 uses its first argument as the
// base unless that is empty.
TEST_F(UserDirTest, WorkAreaFallsBackToTemplates) {
  ini_reset();
  ini_set("templates", "/tpl");
  userdir_reset();
  EXPECT_EQ(file_work("default.dat"), "/tpl/default.dat");
  EXPECT_EQ(user_default(), "/tpl/default.dat");
  EXPECT_EQ(file_work2("", "x"), "/tpl/x");
  EXPECT_EQ(file_work2("/d", "x"), "/d/x");
  // A trailing '/' on workarea is not doubled; names holding 'X' letters are passed through
  // unchanged.
  ini_set("workarea", "/w/");
  EXPECT_EQ(file_work("manager.dat"), "/w/manager.dat");
  EXPECT_EQ(file_work("atXXXXXX"), "/w/atXXXXXX");
  // Neither set: the name alone (the current directory), never "/name".
  ini_reset();
  EXPECT_EQ(file_work("default.dat"), "default.dat");
}

// ------------------------------------------------------------ path builders

TEST_F(UserDirTest, PathBuilders) {
  method("2");
  user_set_current("fred");
  const std::string d = "/w/n_u3/v4/fred";
  const std::string pid = std::to_string(os_pid());
  EXPECT_EQ(user_file("fred"), d + "/user.dat");
  EXPECT_EQ(user_file_new("fred"), d + "/user_" + pid + ".tmp");
  EXPECT_EQ(user_fname("book.abk"), d + "/book.abk");
  EXPECT_EQ(user_fname("fred", "user_lock"), d + "/user_lock");
  EXPECT_EQ(fld_file(0, "index.dat"), d + "/0/index.dat");
  EXPECT_EQ(fld_file(12, "m_7.dat"), d + "/12/m_7.dat");
  EXPECT_EQ(fld_file(-1, "m_7.dat"), d + "/held/m_7.dat");
  EXPECT_EQ(fld_file(3, ""), d + "/3/");
  EXPECT_EQ(fld_file_new(4), d + "/4/index" + pid + ".tmp");
  EXPECT_EQ(fld_file_new(-1), d + "/held/index" + pid + ".tmp");
  // With no_rename set, the new settings file gets ".dat" instead of ".tmp".
  ini_set("no_rename", "true");
  EXPECT_EQ(user_file_new("fred"), d + "/user_" + pid + ".dat");
  ini_set("templates", "/t");
  EXPECT_EQ(file_tpl("login.tpl"), "/t/login.tpl");
  EXPECT_EQ(file_tpl("set2/login.tpl"), "/t/set2/login.tpl");
}

// Every builder returns an empty string for a name it refuses. one_ok and rel_ok say which of
// name_is_component and name_is_relative accepts the name: "." and "a/b" pass only as relative
// paths, while names that merely hold dots or a backslash pass both.
TEST_F(UserDirTest, HostileFileNamesAreRefused) {
  method("2");
  user_set_current("fred");
  ini_set("templates", "/t");
  using namespace std::string_literals;
  struct Case {
    std::string name;
    const char* why;
    bool one_ok;  // acceptable as a single component
    bool rel_ok;  // acceptable as a relative path (work and template files)
  } cases[] = {
      {"..", "parent", false, false},
      {".", "self", false, true},
      {"../x", "climbs", false, false},
      {"a/../../x", "climbs in the middle", false, false},
      {"a/..", "ends climbing", false, false},
      {"/etc/passwd", "absolute", false, false},
      {"a/b", "subdirectory", false, true},
      {"a\0b"s, "NUL", false, false},
      {"", "empty", false, false},
      {"..x", "dots in a name", true, true},
      {"x..", "dots at the end", true, true},
      {"a\\..\\b", "backslash is a name byte", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(name_is_component(c.name), c.one_ok);
    EXPECT_EQ(name_is_relative(c.name), c.rel_ok);
    EXPECT_EQ(user_fname(c.name).empty(), !c.one_ok);
    EXPECT_EQ(file_tpl(c.name).empty(), !c.rel_ok);
    EXPECT_EQ(file_work(c.name).empty(), !c.rel_ok);
    // An empty name is skipped here because fld_file(n, "") is accepted and yields the folder
    // directory itself.
    if (!c.name.empty()) {
      EXPECT_EQ(fld_file(1, c.name).empty(), !c.one_ok);
    }
  }
}

TEST_F(UserDirTest, PathJoinAndCut) {
  // path_join adds a '/' only when the base does not already end in one, and an empty base gives
  // the name alone.
  EXPECT_EQ(path_join("/a", "b"), "/a/b");
  EXPECT_EQ(path_join("/a/", "b"), "/a/b");
  EXPECT_EQ(path_join("", "b"), "b");
  // Paths are cut to 511 bytes...
  std::string base(505, 'd');
  // 505 + 1 + 8 is 514 bytes, so the result is cut to kPathMax.
  EXPECT_EQ(path_join(base, "abcdefgh").size(), kPathMax);
  // ...and never to a "." or ".." last component.
  std::string b509(509, 'd');
  EXPECT_EQ(path_join(b509, "..hidden"), b509 + "/");
  // 508 bytes, then '/', then "..x" reaches 512: the cut leaves ".." as the last component, which
  // is then dropped, leaving the base and '/'.
  EXPECT_EQ(path_join(std::string(508, 'd'), "..x"), std::string(508, 'd') + "/");
  EXPECT_EQ(path_join(std::string(510, 'd'), ".x"), std::string(510, 'd') + "/");
}

// --------------------------------------------------------------- directories

TEST_F(UserDirTest, CreateDirMakesThePrivateChain) {
  TempDir t;
  method("2");
  ini_set("workarea", t.path());
  std::string file = user_file("fred@host");
  EXPECT_EQ(create_dir(file), 1);
  std::string dir = user_dir("fred@host");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(file.c_str(), &st), -1);  // the last component is a file name
  EXPECT_EQ(create_dir(file), 1);            // existing chain: still success
  EXPECT_EQ(lib_mkdir(t.file("one")), 1);
  EXPECT_EQ(lib_mkdir(t.file("one")), 0);
  ASSERT_EQ(::stat(t.file("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

// make_user - a user directory with its settings file, as a first login makes it
void make_user(const std::string& user) {
  // The settings file is written only after create_dir has made its directory chain.
  std::string f = user_file(user);
  create_dir(f);
  test::write_file(f, "has_checksum -1\n");
}

// Besides collecting names, checks that each listed directory is the one user_dir gives for the
// decoded name, so the listing must undo the escape.
std::set<std::string> listed_users(std::string_view wild) {
  std::set<std::string> out;
  for (const UserDirEntry& e : user_dir_list(wild)) {
    EXPECT_EQ(e.dir, user_dir(e.user)) << e.user;
    out.insert(e.user);
  }
  return out;
}

TEST_F(UserDirTest, EnumerationMethod2) {
  TempDir t;
  method("2");
  ini_set("workarea", t.path());
  // "a" is one byte, so it checks a name in the shortest method 2 form, and "Fred_1@h" checks that
  // '_' is decoded back.
  for (const char* u : {"fred@h", "ann lee@h", "x:y@h", "a", "Fred_1@h"}) make_user(u);
  // Things that are not user directories.
  create_dir(t.file("n_a0/.hidden/x/y"));
  create_dir(t.file("n_a0/a0/.dot/x"));
  t.write("n_a0/a0/afile", "");
  t.write("default.dat", "");
  create_dir(t.file("u_xx/yy/z"));
  EXPECT_EQ(listed_users("*"), (std::set<std::string>{"fred@h", "ann lee@h", "x:y@h", "a", "Fred_1@h"}));
  // Patterns are escaped with rencodew so that '*' survives and "@h" matches its escaped form
  // "_Ph".
  EXPECT_EQ(listed_users(rencodew("fred*")), (std::set<std::string>{"fred@h"}));
  EXPECT_EQ(listed_users(rencodew("*@h")), (std::set<std::string>{"fred@h", "ann lee@h", "x:y@h", "Fred_1@h"}));
}

TEST_F(UserDirTest, EnumerationMethod1) {
  TempDir t;
  method("1");
  ini_set("workarea", t.path());
  // "jo.smith" lives in "u_jo/jo+Ismith", so listing it back shows that method 1 listings undo the
  // new cleaning. "a" checks the one-level form.
  for (const char* u : {"fred", "frank", "a", "bob", "jo.smith"}) make_user(u);
  create_dir(t.file("n_a0/a0/zz/x"));
  t.write("u_fr/notadir", "");
  EXPECT_EQ(listed_users("*"), (std::set<std::string>{"fred", "frank", "a", "bob", "jo.smith"}));
  EXPECT_EQ(listed_users("fr*"), (std::set<std::string>{"fred", "frank"}));
  EXPECT_EQ(listed_users("a"), (std::set<std::string>{"a"}));
}

// ------------------------------------------------ names that shared a directory

TEST_F(UserDirTest, NamesThatSharedADirectoryNoLongerDo) {
  struct Case {
    const char* method;
    const char* allow;  // an allow setting switched on, or ""
    std::string a, b;
  } cases[] = {
      {"1", "", "john.doe", "john_doe"},
      {"1", "", "john.doe@pop.example.com", "john_doe@pop_example_com"},
      {"1", "", "jo smith", "jo_smith"},
      {"1", "", "x-y", "x.y"},
      {"1", "", "a/b", "a_b"},
      {"1", "", "caf\xc3\xa9", "caf__"},
      {"1", "", "tab\there", "tab_here"},
      {"1", "", "a+b", "a=b"},
      {"1", "allow.", ".", "_"},
      {"1", "allow.", "..", "__"},
      {"1", "allow-", "a.b", "a_b"},
      {"1", "allow/", "a/.", "a/_"},
      {"2", "", "caf\xc3\xa9@h", "caf@h"},
      {"2", "", "tab\there", "tabhere"},
      {"2", "",
       "a\x01"
       "b",
       "a\x02"
       "b"},
      {"2", "", "ab\xff", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.allow + " " + c.a + " / " + c.b);
    ini_reset();
    ini_set("workarea", "/w");
    // The allow name is looked up to its ini key before being set to true.
    if (*c.allow) ini_set(IniKey(ini_find(c.allow)), "true");
    method(c.method);
    EXPECT_EQ(user_dir_rel_old(c.a), user_dir_rel_old(c.b));
    EXPECT_NE(user_dir_rel(c.a), user_dir_rel(c.b));
    EXPECT_NE(user_dir(c.a), user_dir(c.b));
  }
}

TEST_F(UserDirTest, NoUserDirectoryLiesInsideAnother) {
  // With allow/ the old cleaning kept '/', so "ab/0" lived in folder 0 of
  // "ab". A new name is always one component.
  ini_set("allow/", "true");
  method("1");
  // The old form of "ab/0" is folder 0 inside the directory of "ab"; the new form escapes '/' as
  // "+J" and stays one component.
  EXPECT_EQ(user_dir_rel_old("ab/0"), user_dir_rel_old("ab") + "/0");
  EXPECT_EQ(user_dir_rel("ab/0"), "u_ab/ab+J0");
  EXPECT_EQ(user_dir_rel("ab"), "u_ab/ab");
}

// short_names - every name of one or two bytes, and the names of three
// bytes from the characters that the cleaning and the escapes treat apart
std::vector<std::string> short_names() {
  // Yields 256 one-byte names, 65536 two-byte names and 12³ = 1728 three-byte names from the
  // alphabet, with no empty name.
  std::vector<std::string> out;
  for (int a = 0; a < 256; ++a) {
    out.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) out.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const std::string alphabet = "a0.-_/@%+x\x01\xe9";
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet) out.push_back({a, b, c});
  return out;
}

// For every short name, and with '.' and '-' kept or not, name_clean must be reversible, give no
// two names the same form, be one component and never start with '.' (so never hidden and never
// "." or ".."). name_escape must meet the same rules without the dot check.
TEST_F(UserDirTest, NewFormsAreReversibleAndDistinct) {
  const std::vector<std::string> names = short_names();
  for (int allow = 0; allow < 4; ++allow) {
    SCOPED_TRACE("allow " + std::to_string(allow));
    const NiceAllow a{(allow & 1) != 0, (allow & 2) != 0, false};
    std::set<std::string> seen;
    for (const std::string& n : names) {
      const std::string c = name_clean(n, a);
      ASSERT_EQ(name_unclean(c), n) << c;
      ASSERT_TRUE(seen.insert(c).second) << c;
      ASSERT_TRUE(name_is_component(c)) << c;
      ASSERT_NE(c.front(), '.') << c;
    }
  }
  std::set<std::string> seen;
  for (const std::string& n : names) {
    const std::string e = name_escape(n);
    ASSERT_EQ(rdecode(e), n) << e;
    ASSERT_TRUE(seen.insert(e).second) << e;
    ASSERT_TRUE(name_is_component(e)) << e;
  }
}

TEST_F(UserDirTest, ANewNameIsNeverAnotherNamesOldName) {
  const std::vector<std::string> names = short_names();
  // Method 1, under every allow setting: a name whose form changed holds
  // '+', which the old cleaning never wrote; a plain one was its own old
  // name and nobody else's.
  for (int allow = 0; allow < 8; ++allow) {
    SCOPED_TRACE("allow " + std::to_string(allow));
    const NiceAllow a{(allow & 1) != 0, (allow & 2) != 0, (allow & 4) != 0};
    std::map<std::string, int> old_names;
    // old_names counts how many short names shared each old form; a count of 1 means the form was
    // that name's alone.
    for (const std::string& n : names) ++old_names[makenice3(n, a)];
    for (const std::string& n : names) {
      const std::string c = name_clean(n, a);
      if (c == makenice3(n, a)) {
        ASSERT_EQ(old_names[c], 1) << "plain " << c;
        continue;
      }
      // A changed form must hold '+' and be nobody's old form; otherwise a new user could open
      // another user's existing directory.
      ASSERT_NE(c.find('+'), std::string::npos) << c;
      ASSERT_EQ(old_names.count(c), 0u) << c;
    }
  }
  // Method 2: a name whose escape changed holds "_x", which rencode never
  // wrote.
  std::set<std::string> old_names;
  // The same rule for method 2, where "_x" marks a changed escape.
  for (const std::string& n : names) old_names.insert(rencode(n));
  for (const std::string& n : names) {
    const std::string e = name_escape(n);
    if (e == rencode(n)) continue;
    ASSERT_NE(e.find("_x"), std::string::npos) << e;
    ASSERT_EQ(old_names.count(e), 0u) << e;
  }
}

// For names the old rules already kept apart, the new relative directory equals the old one, so
// existing users keep finding their data.
TEST_F(UserDirTest, PlainNamesKeepTheirDirectory) {
  struct Case {
    const char* method;
    const char* allow;
    const char* user;
  } cases[] = {
      {"1", "", "fred"},
      {"1", "", "fred@localhost"},
      {"1", "", "u%1@host"},
      {"1", "allow.", "jo.smith@pop.example.com"},
      {"1", "allow-", "jo-smith"},
      {"2", "", "fred"},
      {"2", "", "john.doe@pop.example.com"},
      {"2", "", "john_doe"},
      {"2", "", "ann lee"},
      {"2", "", "~!#$%^&*()_+`-={}|[]\\;'\",./<>?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.user);
    ini_reset();
    ini_set("workarea", "/w");
    if (*c.allow) ini_set(IniKey(ini_find(c.allow)), "true");
    method(c.method);
    EXPECT_EQ(user_dir_rel(c.user), user_dir_rel_old(c.user));
  }
}

// ---------------------------------------------- old directories and their owners

class UserDirOwnerTest : public UserDirTest {
 protected:
  void SetUp() override {
    UserDirTest::SetUp();
    ini_set("workarea", t_.path());
    log_state().pre_ini = false;
    log_state().log_file = t_.file("test.log");
  }
  void TearDown() override {
    // The log state is reset before the base TearDown clears the ini.
    log_reset();
    UserDirTest::TearDown();
  }
  [[nodiscard]] std::string log() const { return t_.read("test.log"); }

  // old_user - a directory as an earlier version left it: under the old
  // name of identity, its settings naming a POP account, no identity file
  static std::string old_user(const std::string& identity, const std::string& pop_user, const std::string& pop_host) {
    std::string dir = user_dir_old(identity);
    create_dir(dir + "/0/index.dat");
    test::write_file(dir + "/0/index.dat", "");
    // Slot 0 holds the POP host then the POP user, separated by tabs; owner detection reads these
    // two fields.
    test::write_file(dir + "/user.dat", "has_checksum -1\nfolder 0 New Mail\npophost 0 " + pop_host + "\t" + pop_user +
                                            "\tx\t0\t\t110\nchecksum 4\n");
    return dir;
  }

  TempDir t_;
};

// The settings name john.doe at h, so the shared old directory goes to "john.doe@h". "john_doe@h"
// gets its own "+_" directory, and the handover is logged. With the settings agreeing, neither
// name has a competing claimant.
TEST_F(UserDirOwnerTest, OldDirectoryStaysWithTheOwnerItsSettingsName) {
  method("1");
  const std::string old = old_user("john.doe@h", "john.doe", "h");
  EXPECT_EQ(old, t_.file("u_jo/john_doe@h"));
  EXPECT_EQ(user_dir_old("john_doe@h"), old);  // the shared directory of the old rule
  EXPECT_EQ(user_dir("john.doe@h"), old);
  EXPECT_EQ(user_dir("john_doe@h"), t_.file("u_jo/john+_doe@h"));
  EXPECT_NE(log().find("The older directory " + old + " belongs to john.doe@h, not to john_doe@h"), std::string::npos)
      << log();
  EXPECT_EQ(user_dir_claimant("john.doe@h"), "");
  EXPECT_EQ(user_dir_claimant("john_doe@h"), "");

  // Signed in, each keeps an identity file in his own directory.
  EXPECT_TRUE(user_identity_keep("john.doe@h"));
  EXPECT_TRUE(user_identity_keep("john_doe@h"));
  EXPECT_EQ(dir_identity(old), "john.doe@h");
  EXPECT_EQ(dir_identity(t_.file("u_jo/john+_doe@h")), "john_doe@h");
  EXPECT_EQ(user_dir("john.doe@h"), old);
  EXPECT_EQ(user_dir("john_doe@h"), t_.file("u_jo/john+_doe@h"));
}

// With no settings and no identity file, an old directory goes only to the name for which it is
// also the new directory.
TEST_F(UserDirOwnerTest, OldDirectoryWithoutAnOwnerGoesOnlyToTheNameItIsNewFor) {
  // Method 1: u_jo/john_doe@h is the new directory of nobody ('_' is
  // written "+_" now), so neither name takes it.
  method("1");
  create_dir(t_.file("u_jo/john_doe@h/0/x"));
  EXPECT_EQ(user_dir("john.doe@h"), t_.file("u_jo/john+Idoe@h"));
  EXPECT_EQ(user_dir("john_doe@h"), t_.file("u_jo/john+_doe@h"));
  EXPECT_NE(log().find("names no owner: john_doe@h gets a directory of its own"), std::string::npos) << log();

  // Method 2: n_../../jos_Ph is also the new directory of "jos@h", which
  // keeps it; "jos\xc3\xa9@h" does not take it.
  method("2");
  const std::string dir = user_dir_fresh("jos@h");
  // The old escape dropped high bytes, so the old directory of the longer name is the new
  // directory of "jos@h".
  EXPECT_EQ(user_dir_old("jos\xc3\xa9@h"), dir);
  create_dir(dir + "/0/x");
  EXPECT_EQ(user_dir("jos@h"), dir);
  EXPECT_EQ(user_dir_claimant("jos@h"), "");
  EXPECT_EQ(user_dir("jos\xc3\xa9@h"), user_dir_fresh("jos\xc3\xa9@h"));
  EXPECT_NE(user_dir_fresh("jos\xc3\xa9@h"), dir);
}

// Here the identity file names john.doe while the settings name john_doe; the identity file wins,
// even over a new directory john.doe already has.
TEST_F(UserDirOwnerTest, IdentityFileDecidesBeforeTheSettings) {
  method("1");
  // The settings name john_doe (the last of two who shared the directory),
  // but the administrator gave it to john.doe, who meanwhile had a new one.
  const std::string old = old_user("john.doe@h", "john_doe", "h");
  test::write_file(old + "/identity", "john.doe@h\n");
  create_dir(user_dir_fresh("john.doe@h") + "/user.dat");
  EXPECT_EQ(user_dir("john.doe@h"), old);
  EXPECT_EQ(user_dir("john_doe@h"), user_dir_fresh("john_doe@h"));
  EXPECT_EQ(user_dir_claimant("john.doe@h"), "");
}

// With only settings naming him, an existing new directory of his own takes precedence over the
// old one.
TEST_F(UserDirOwnerTest, NewDirectoryOnceMadeIsKept) {
  method("1");
  const std::string old = old_user("john.doe@h", "john.doe", "h");
  // john.doe had a new directory made (his settings were elsewhere then):
  // with no identity file naming him in the old one, the new one is his.
  create_dir(user_dir_fresh("john.doe@h") + "/user.dat");
  EXPECT_EQ(user_dir("john.doe@h"), user_dir_fresh("john.doe@h"));
  (void)old;
}

// After renaming mail.new to mail.old the settings host matches, so both host names reach the old
// directory. same_identity compares names after renaming, ignoring host case.
TEST_F(UserDirOwnerTest, HostRenamingKeepsTheOldDirectory) {
  ini_set("pophost", "mail.new");
  ini_set("original_pophost", "mail.old");
  method("1");
  const std::string old = old_user("fred.x@mail.old", "fred.x", "mail.old");
  EXPECT_EQ(user_dir("fred.x@mail.new"), old);
  EXPECT_EQ(user_dir("fred.x@mail.old"), old);
  EXPECT_TRUE(same_identity("fred.x@mail.new", "fred.x@mail.old"));
  EXPECT_TRUE(same_identity("fred.x@MAIL.NEW", "fred.x@mail.old"));
  EXPECT_FALSE(same_identity("fred.x@mail.new", "fred_x@mail.old"));
  test::write_file(old + "/identity", "fred.x@mail.old\n");
  EXPECT_EQ(user_dir_claimant("fred.x@mail.new"), "");

  // A host that merely begins with the new host's name is renamed to the
  // same name, but it is another identity: it does not get the old
  // directory, and where that directory is its new one too, it is refused.
  EXPECT_FALSE(same_identity("fred.x@mail.new.example", "fred.x@mail.old"));
  EXPECT_NE(user_dir("fred.x@mail.new.example"), old);
  method("2");  // a plain name: one directory under both rules
  const std::string dir = old_user("fred@mail.old", "fred", "mail.old");
  // Under method 2 "fred" is plain, so the old directory is also this name's new one: it is given
  // the directory but reported with the settings owner as claimant, and after the identity file is
  // written, with that identity instead.
  EXPECT_EQ(user_dir("fred@mail.new.example"), dir);
  EXPECT_EQ(user_dir_claimant("fred@mail.new.example"), "fred@mail.old");
  EXPECT_EQ(user_dir_claimant("fred@mail.new"), "");
  test::write_file(dir + "/identity", "fred@mail.new\n");
  EXPECT_EQ(user_dir_claimant("fred@mail.new.example"), "fred@mail.new");
  EXPECT_EQ(user_dir_claimant("fred@mail.old"), "");
}

// With peruser_pophost, the owner check compares only the user name, so a settings host elsewhere
// still makes john.doe the owner.
TEST_F(UserDirOwnerTest, PerUserPopHostComparesTheUserNameAlone) {
  ini_set("peruser_pophost", "true");
  method("1");
  const std::string old = old_user("john.doe@h", "john.doe", "pop.elsewhere");
  EXPECT_EQ(user_dir("john.doe@h"), old);
  EXPECT_EQ(user_dir("john_doe@h"), user_dir_fresh("john_doe@h"));
}

// The old directory of the high-byte name is the new directory of "jos@h"; "jos@h" receives it but
// reports the settings owner as claimant, and keeping an identity for the owner leaves that
// unchanged.
TEST_F(UserDirOwnerTest, ClaimantOfADirectory) {
  method("2");
  // The old directory of "jos\xc3\xa9@h" is where "jos@h" lives under both
  // rules: its settings name the competing owner.
  const std::string dir = old_user("jos\xc3\xa9@h", "jos\xc3\xa9", "h");
  EXPECT_EQ(dir, user_dir_fresh("jos@h"));
  EXPECT_EQ(user_dir("jos@h"), dir);
  EXPECT_EQ(user_dir_claimant("jos@h"), "jos\xc3\xa9@h");
  EXPECT_EQ(user_dir("jos\xc3\xa9@h"), dir);
  EXPECT_EQ(user_dir_claimant("jos\xc3\xa9@h"), "");
  EXPECT_TRUE(user_identity_keep("jos\xc3\xa9@h"));
  EXPECT_EQ(user_dir_claimant("jos@h"), "jos\xc3\xa9@h");

  // Settings that name an account living elsewhere are no claim.
  const std::string fred = old_user("fred@h", "someone", "else.example");
  EXPECT_EQ(user_dir("fred@h"), fred);
  EXPECT_EQ(user_dir_claimant("fred@h"), "");
  // An identity file naming another identity is.
  test::write_file(fred + "/identity", "ann@h\n");
  EXPECT_EQ(user_dir_claimant("fred@h"), "ann@h");
  // A directory that does not exist is nobody's.
  EXPECT_EQ(user_dir_claimant("new@h"), "");
}

// user_identity_keep creates the directory and writes "fred@h\n" with mode 0600. It leaves no
// "identity_*" file behind, and the listing still shows a single user.
TEST_F(UserDirOwnerTest, IdentityIsWrittenOnceAndWhole) {
  method("2");
  const std::string dir = user_dir("fred@h");
  EXPECT_EQ(dir_identity(dir), "");
  EXPECT_TRUE(user_identity_keep("fred@h"));  // makes the directory too
  EXPECT_EQ(t_.read(dir.substr(t_.path().size() + 1) + "/identity"), "fred@h\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(user_dir_list("*").size(), 1u);
  std::vector<std::string> left;
  (void)wild_find2(dir, "identity_*", left, 10);
  EXPECT_TRUE(left.empty());
  // An identity once kept is not replaced.
  test::write_file(dir + "/identity", "fred@h\r\nmore\n");
  EXPECT_TRUE(user_identity_keep("fred@h"));
  EXPECT_EQ(dir_identity(dir), "fred@h");
}

// settings_owner must read the same slot 0 account that the settings reader takes from the same
// text. The last pophost 0 line wins, too few fields clear the slot, and an empty user means no
// owner. With two blanks after the key the host reads as "0 h". A line longer than the reader's
// limit is split, and its tail is read as a line of its own.
TEST_F(UserDirOwnerTest, SettingsOwnerIsReadAsTheSettingsReaderReadsIt) {
  struct Case {
    const char* why;
    std::string text;
    bool found;
    const char* user;
    const char* host;
  } cases[] = {
      {"the slot-0 line", "pophost 0 h\tfred\tx\t0\n", true, "fred", "h"},
      {"leading blanks", "  pophost 0 h\tfred\tx\t0\t\t110\n", true, "fred", "h"},
      {"the last line counts", "pophost 0 h\tann\tx\t0\npophost 0 g\tfred\tx\t1\n", true, "fred", "g"},
      {"too few fields clear the slot", "pophost 0 h\tann\tx\t0\npophost 0 g\tfred\n", false, "", ""},
      {"an empty fourth field", "pophost 0 h\tfred\tx\t\n", true, "fred", "h"},
      {"no user name", "pophost 0 h\t\tx\t0\n", false, "", ""},
      {"other slots", "pophost 1 h\tann\tx\t0\n", false, "", ""},
      {"no such line", "folder 0 New Mail\n", false, "", ""},
      {"CR LF", "pophost 0 h\tfred\tx\t0\r\n", true, "fred", "h"},
      {"two blanks after the key", "pophost  0 h\tfred\tx\t0\n", true, "fred", "0 h"},
      {"a line longer than the reader's", "sig " + std::string(2042, 's') + "pophost 0 h\tfred\tx\t0\n", true, "fred",
       "h"},
  };
  method("2");
  const std::string dir = user_dir("fred@h");
  // Before any file exists there is no directory, and settings_owner reports nothing found.
  EXPECT_FALSE(settings_owner(dir).found);  // no directory
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    create_dir(dir + "/user.dat");
    test::write_file(dir + "/user.dat", c.text);
    const SettingsOwner o = settings_owner(dir);
    EXPECT_EQ(o.found, c.found);
    if (c.found) {
      EXPECT_EQ(o.user, c.user);
      EXPECT_EQ(o.host, c.host);
    }
    // The settings reader takes the same account from the same lines.
    user_reset();
    std::size_t pos = 0;
    while (pos < c.text.size()) {
      // Each piece ends at a newline or after 2046 bytes, whichever comes first. The "sig " line
      // is exactly 2046 bytes before "pophost", so its tail starts a line of its own.
      const std::size_t e = std::min(c.text.find('\n', pos), pos + 2046);
      user_apply_line(c.text.substr(pos, e - pos), false);
      // The position skips the newline only when the piece ended at one; a piece cut by the length
      // limit goes on at the next byte.
      pos = e + (e < c.text.size() && c.text[e] == '\n' ? 1 : 0);
    }
    EXPECT_EQ(g_ui.pop[0].xpop_user, o.user);
    if (o.found) EXPECT_EQ(g_ui.pop[0].xpop_name, o.host);
  }
  user_reset();
}

// The directory chosen for the current user is remembered. Removing the settings does not change
// it until user_set_current is called again, after which the old directory names no owner and the
// new one is chosen.
TEST_F(UserDirOwnerTest, ChoiceIsMadeOncePerCurrentUser) {
  method("1");
  const std::string old = old_user("john.doe@h", "john.doe", "h");
  user_set_current("john.doe@h");
  EXPECT_EQ(user_dir("john.doe@h"), old);
  EXPECT_EQ(user_fname("user.dat"), old + "/user.dat");
  ASSERT_EQ(::unlink((old + "/user.dat").c_str()), 0);
  EXPECT_EQ(user_fname("user.dat"), old + "/user.dat");  // remembered
  user_set_current("john.doe@h");
  EXPECT_EQ(user_fname("user.dat"), user_dir_fresh("john.doe@h") + "/user.dat");
}

// -------------------------------------------------- agreement with dirmap

std::string run_dirmap(const std::string& name) {
  // Runs the dirmap program through the CGI harness with the name as its only argument, expecting
  // exit code 0, and returns its standard output.
  test::CgiRequest req;
  req.program = DIRMAP_BIN;
  req.args = {name};
  test::CgiResult r = test::run_cgi(req);
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

TEST_F(UserDirTest, DirmapPrintsTheDirectoryOfANewUser) {
  method("2");
  const std::string names[] = {
      "fred",
      "ab",
      "a",
      "jo.smith",
      "Fred_1",
      "ann lee",
      "fred@pop.example.com",
      "x:y",
      "x/y",  // shared x_Jy with "x:y" in dirmap's older escape
      "a:b:c@h",
      "::",
      "tab\there",
      "tabhere",  // shared a directory with "tab\there" under the old escape
      "caf\xc3\xa9@h",
      "caf@h",  // likewise with "caf\xc3\xa9@h"
      "a\x01b",
      "a\x02b",
      "ab\x7f",
      "john.doe",
      "john_doe",
      "~!#$%^&*()_+`-={}|[]\\;'\",./<>?",
      std::string(600, 'z'),
      std::string(300, ':'),
      std::string(300, '.') + "x",
      std::string(200, '\xe9'),  // cut inside a "_x" code
  };
  std::set<std::string> seen;
  // dirmap must print exactly user_dir_rel under method 2 for every name, including names cut at
  // the length limit and inside an "_x" code. No two names of the table may share a printed
  // directory.
  for (const std::string& n : names) {
    SCOPED_TRACE(n.substr(0, 40));
    const std::string theirs = run_dirmap(n);
    EXPECT_EQ(theirs, user_dir_rel(n));
    EXPECT_TRUE(seen.insert(theirs).second) << "two names of the table share " << theirs;
  }
}

}  // namespace
}  // namespace ondral

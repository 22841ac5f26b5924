// manager_test.cpp - manager.dat, the one-time codes, the password check,
// the bulk update of a settings text, the slow-down of failed manager
// logins and the deletion of user directories
#include "features/manager.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/platform.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------ manager.dat

TEST(ManagerData, FormatsAndReadsBackEveryValue) {
  // Every field is set by hand except log_time and pid, which manager_format takes as arguments,
  // and ub_only, left at its default so it shows as 0.
  ManagerData d;
  d.last_login = 1700000000;
  d.last_purge = 1700000100;
  d.users = 42;
  d.tcode = 123456;
  d.uadd = true;
  d.upurge = true;
  d.ukill_days = 30;
  d.uwild = "b*";
  d.uset = "refresh";
  d.uval = "10 or more";
  d.codes = {{111, 1700000000}, {222, 1700000050}};
  // The last two arguments come out as the log_time and pid lines. The expected text fixes the
  // order of the keys, the "key value" form, booleans as 1 or 0, values keeping their inner
  // blanks, and one pcode line per code with its issue time.
  const std::string text = manager_format(d, 1700000200, 4321);
  EXPECT_EQ(text,
            "last_login 1700000000\nlog_time 1700000200\nlast_purge 1700000100\npid 4321\nusers 42\n"
            "tcode 123456\nuadd 1\nub_only 0\nupurge 1\nukill_days 30\nuwild b*\nuset refresh\n"
            "uval 10 or more\npcode 111 1700000000\npcode 222 1700000050\n");
  // Parsing the formatted text must give back each value, the two passed to manager_format
  // included.
  const ManagerData r = manager_parse(text);
  EXPECT_EQ(r.last_login, d.last_login);
  EXPECT_EQ(r.log_time, 1700000200);
  EXPECT_EQ(r.last_purge, d.last_purge);
  EXPECT_EQ(r.pid, 4321);
  EXPECT_EQ(r.users, 42);
  EXPECT_EQ(r.tcode, 123456);
  EXPECT_TRUE(r.uadd);
  EXPECT_FALSE(r.ub_only);
  EXPECT_TRUE(r.upurge);
  EXPECT_EQ(r.ukill_days, 30);
  EXPECT_EQ(r.uwild, "b*");
  EXPECT_EQ(r.uset, "refresh");
  EXPECT_EQ(r.uval, "10 or more");
  ASSERT_EQ(r.codes.size(), 2u);
  EXPECT_EQ(r.codes[1].code, 222);
  EXPECT_EQ(r.codes[1].issued, 1700000050);
}

TEST(ManagerData, DamagedOrHostileTextNeverAddsALine) {
  struct Case {
    const char* name;
    std::string in;
    std::string uwild, uset;
    std::size_t codes;
  };
  // Rules these cases fix: empty input still gives uwild "*"; unknown keys and lines with no blank
  // are skipped; a trailing CR is dropped; a pcode needs both numbers and a positive code ("pcode
  // 7 1" is the only one kept); a 2000-byte value is cut to kField bytes.
  const Case cases[] = {
      {"empty file: the wildcard is *", "", "*", "", 0},
      {"unknown keys and lines without a blank ignored", "colour blue\ngarbage\nuset x\n", "*", "x", 0},
      {"CR LF line ends", "uwild a*\r\nuset k\r\n", "a*", "k", 0},
      {"pcode without a time or not positive ignored", "pcode 5\npcode -3 10\npcode 0 1\npcode 7 1\n", "*", "", 1},
      {"an over-long value is cut", "uset " + std::string(2000, 'k') + "\n", "*", std::string(kField, 'k'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManagerData d = manager_parse(c.in);
    EXPECT_EQ(d.uwild, c.uwild);
    EXPECT_EQ(d.uset, c.uset);
    EXPECT_EQ(d.codes.size(), c.codes);
  }
  // A value holding a line end is written up to it: it cannot add a line.
  ManagerData d;
  // Formatting writes each value only up to its first CR or LF. So uset is written as "refresh"
  // and the "pid 1" part is lost. uval is cut at its CR, so no "tcode 5" line is ever read back.
  d.uset = "refresh\npid 1";
  d.uval = "x\rtcode 5";
  const std::string text = manager_format(d, 1, 2);
  EXPECT_EQ(text.find("pid 1\n"), std::string::npos);
  EXPECT_EQ(manager_parse(text).tcode, 0);
  EXPECT_EQ(manager_parse(text).uset, "refresh");
}

TEST(ManagerCode, AcceptedOnceOnlyWhenAPageGaveItOut) {
  const long t = 1700000000;
  ManagerData d;
  // Two codes are given out 5 s apart, and both stay valid together. The cases below are run in
  // order against the same data, so each repeat finds its code already taken.
  manager_code_issue(d, 1001, t);
  manager_code_issue(d, 1002, t + 5);
  struct Case {
    const char* name;
    long code, at;
    bool ok;
  };
  const Case cases[] = {
      {"zero is no code", 0, t + 10, false},         {"a code no page gave out", 4242, t + 10, false},
      {"the older page's code", 1001, t + 10, true}, {"the same code again", 1001, t + 11, false},
      {"the newer page's code", 1002, t + 12, true}, {"and that again", 1002, t + 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_code_take(d, c.code, c.at), c.ok);
  }
  // After the takes, tcode holds 1002, the code both last issued and last taken.
  EXPECT_EQ(d.tcode, 1002);
  // A code kept over the time limit, or from the future, is not taken.
  manager_code_issue(d, 2001, t);
  // Taken one second past kManagerCodeSecs after its issue time, the code is refused.
  EXPECT_FALSE(manager_code_take(d, 2001, t + kManagerCodeSecs + 1));
  manager_code_issue(d, 2002, t + 1000);
  // Issued at t + 1000 but taken at t, so the issue time lies ahead of the take time.
  EXPECT_FALSE(manager_code_take(d, 2002, t));
}

TEST(ManagerCode, KeepsOnlyTheNewestCodes) {
  ManagerData d;
  // Codes 1 to kManagerCodesMax + 3 are issued at times 1001 onward. Only the newest
  // kManagerCodesMax stay, so codes 1 to 3 are dropped.
  for (long i = 1; i <= static_cast<long>(kManagerCodesMax) + 3; ++i) manager_code_issue(d, i, 1000 + i);
  EXPECT_EQ(d.codes.size(), kManagerCodesMax);
  EXPECT_FALSE(manager_code_take(d, 1, 1100));
  EXPECT_TRUE(manager_code_take(d, static_cast<long>(kManagerCodesMax) + 3, 1100));
}

// --------------------------------------------------------------- password

// hash_of - the crypt(3) hash of a password with a setting of that method.
std::string hash_of(const char* password, const char* prefix) {
  // A count of 0 and no random bytes are passed, so the library picks the cost and the salt. On
  // failure the result is empty, and the prefix ASSERTs in the test below then stop it.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  // crypt_data is large, so it is put on the heap rather than on the stack.
  auto data = std::make_unique<crypt_data>();
  const char* h = ::crypt_rn(password, setting, data.get(), sizeof(crypt_data));
  // crypt_rn gives null on failure, and that becomes an empty string.
  return h ? h : "";
}

TEST(ManagerPassword, PlainTextAndCryptHashes) {
  const std::string sha512 = hash_of("s3cret pw", "$6$");
  const std::string yescrypt = hash_of("s3cret pw", "$y$");
  ASSERT_EQ(sha512.rfind("$6$", 0), 0u);
  ASSERT_EQ(yescrypt.rfind("$y$", 0), 0u);
  struct Case {
    const char* name;
    std::string posted, stored;
    bool ok;
  };
  // The NUL case posts all 11 bytes. Because crypt would read only up to the NUL and see the right
  // password, a match here would mean the bytes after the NUL were ignored. The '$' cases show
  // that a leading '$' alone does not make a text a hash.
  const Case cases[] = {
      {"plain, equal", "s3cret pw", "s3cret pw", true},
      {"plain, other", "s3cret pX", "s3cret pw", false},
      {"plain, a prefix", "s3cret", "s3cret pw", false},
      {"plain, longer", "s3cret pw!", "s3cret pw", false},
      {"plain, case matters", "S3CRET PW", "s3cret pw", false},
      {"nothing stored matches nothing", "", "", false},
      {"an empty password", "", "s3cret pw", false},
      {"sha-512 hash, right", "s3cret pw", sha512, true},
      {"sha-512 hash, wrong", "s3cret pX", sha512, false},
      {"the hash itself is no password", sha512, sha512, false},
      {"yescrypt hash, right", "s3cret pw", yescrypt, true},
      {"yescrypt hash, wrong", "s3cret", yescrypt, false},
      {"a NUL cuts no password short", std::string("s3cret pw\0x", 11), sha512, false},
      {"a '$' text that is no hash is plain", "$ecret", "$ecret", true},
      {"  ... and compared as text", "$ecreT", "$ecret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_pass_ok(c.posted, c.stored), c.ok);
  }
  EXPECT_TRUE(manager_is_hash(sha512));
  EXPECT_TRUE(manager_is_hash(yescrypt));
  EXPECT_FALSE(manager_is_hash("$ecret"));
  EXPECT_FALSE(manager_is_hash("ab01234567"));  // an old DES text needs no '$': taken as plain
}

// -------------------------------------------------------------- bulk update

TEST(UserUpdate, KeyMatchesWholeKeysOnly) {
  struct Case {
    const char* line;
    const char* key;
    bool match;
  };
  // A key matches only at the start of the line, and only when the line ends or goes on with a
  // blank or tab right after it. So "pophost 1" misses "pophost 10 a", and an empty key never
  // matches.
  const Case cases[] = {
      {"refresh 5", "refresh", true},      {"refresh", "refresh", true},          {"refreshed 5", "refresh", false},
      {"pophost 1 a\tb", "pop", false},    {"pophost 1 a\tb", "pophost 1", true}, {"pophost 10 a", "pophost 1", false},
      {"pophost 1 a", "pophost 1 ", true}, {" refresh 5", "refresh", false},      {"refresh 5", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.key);
    EXPECT_EQ(update_key_matches(c.line, c.key), c.match);
  }
}

TEST(UserUpdate, ReplacesDropsAndAddsLines) {
  // The third field of each UserUpdate adds the line where the key is missing. The fourth changes
  // only empty values. modified counts replaced or dropped lines; added counts appended ones. A
  // change in the number of lines appends "has_checksum 0", but a plain replace does not.
  const std::string base = "has_checksum -1\nreal_name Fred\nrefresh 5\nrefreshed 9\nsig \nchecksum 6\n";
  struct Case {
    const char* name;
    UserUpdate u;
    std::string want;
    int modified, added;
  };
  const Case cases[] = {
      {"replace",
       {"refresh", "10", false, false},
       "has_checksum -1\nreal_name Fred\nrefresh 10\nrefreshed 9\nsig \nchecksum 6\n",
       1,
       0},
      {"an empty value drops the line; the count check goes",
       {"real_name", "", false, false},
       "has_checksum -1\nrefresh 5\nrefreshed 9\nsig \nchecksum 6\nhas_checksum 0\n",
       1,
       0},
      {"add where missing", {"u_colour", "blue", true, false}, base + "u_colour blue\nhas_checksum 0\n", 0, 1},
      {"add where present replaces",
       {"refresh", "7", true, false},
       "has_checksum -1\nreal_name Fred\nrefresh 7\nrefreshed 9\nsig \nchecksum 6\n",
       1,
       0},
      {"blank-only keeps a value", {"real_name", "Joe", false, true}, base, 0, 0},
      {"blank-only fills an empty line",
       {"sig", "--", false, true},
       "has_checksum -1\nreal_name Fred\nrefresh 5\nrefreshed 9\nsig --\nchecksum 6\n",
       1,
       0},
      {"blank-only adds where missing",
       {"domain", "example.org", false, true},
       base + "domain example.org\nhas_checksum 0\n",
       0,
       1},
      {"no key changes nothing", {"", "x", true, true}, base, 0, 0},
      {"adding an empty value adds nothing", {"domain", "", true, false}, base, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateCounts n;
    EXPECT_EQ(user_update_text(base, c.u, n), c.want);
    EXPECT_EQ(n.modified, c.modified);
    EXPECT_EQ(n.added, c.added);
  }
}

TEST(UserUpdate, LaterLinesOfTheKeyAreAlwaysReplaced) {
  UpdateCounts n;
  // Only the first "from" line is protected by the fourth field. Both later lines become "from c",
  // which gives modified 2. The last line also gains its missing line end.
  EXPECT_EQ(user_update_text("from a\nfrom b\nfrom\nx 1", {"from", "c", true, true}, n),
            "from a\nfrom c\nfrom c\nx 1\n");
  EXPECT_EQ(n.modified, 2);
  EXPECT_EQ(n.added, 0);
}

// ------------------------------------------------------- in a real request

class Manager : public ::testing::Test {
 protected:
  // Every test starts from the base settings; a test may call start again with more ini lines
  // added.
  void SetUp() override { start(""); }
  void TearDown() override {
    // The clock and sleep hooks are reset so that one test's hooks never reach the next test.
    set_clock_hook(nullptr);
    set_sleep_hook(nullptr);
  }
  void start(const std::string& ini) {
    // The work area and the templates both point into the temporary directory, so every file a
    // test writes stays there.
    test::start_request(
        dir_, "workarea " + dir_.file("work") + "\ntemplates " + dir_.file("tpl") + "\nhash_method 2\n" + ini);
  }
  std::string log() const { return dir_.read("test.log"); }
  test::TempDir dir_;
};

TEST_F(Manager, FailedLoginsOfOneAddressWaitLongerEachTime) {
  // With throttle_free 1, the first failure costs nothing and each later failure doubles the wait,
  // up to throttle_max. Trace: the second failure at t waits 2 s, so even the right password at
  // t+1 is refused. The third failure at t+3 waits 4 s, until t+7, so t+6 is refused and t+8 gets
  // in.
  start("manager_password right one\nthrottle_free 1\nthrottle_max 300\n");
  const std::time_t t = 1700000000;
  EXPECT_EQ(manager_login("wrong", "10.0.0.1", t), ManagerLogin::kFailed);
  EXPECT_EQ(manager_login("wrong", "10.0.0.1", t), ManagerLogin::kFailed);  // now waits 2 s
  EXPECT_EQ(manager_login("right one", "10.0.0.1", t + 1), ManagerLogin::kWaiting);
  // The failures are counted per address, so another address gets in at once.
  EXPECT_EQ(manager_login("right one", "10.0.0.2", t + 1), ManagerLogin::kOk);  // another address
  EXPECT_EQ(manager_login("wrong", "10.0.0.1", t + 3), ManagerLogin::kFailed);  // 4 s now
  EXPECT_EQ(manager_login("right one", "10.0.0.1", t + 6), ManagerLogin::kWaiting);
  EXPECT_EQ(manager_login("right one", "10.0.0.1", t + 8), ManagerLogin::kOk);
  // A success forgets the failures.
  EXPECT_EQ(manager_login("wrong", "10.0.0.1", t + 8), ManagerLogin::kFailed);
  EXPECT_EQ(manager_login("right one", "10.0.0.1", t + 8), ManagerLogin::kOk);
  const std::string l = log();
  EXPECT_NE(l.find("Manager login failed from 10.0.0.1"), std::string::npos) << l;
  EXPECT_NE(l.find("Manager login from 10.0.0.1 refused: waits"), std::string::npos) << l;
  EXPECT_EQ(l.find("right one"), std::string::npos) << "a password in the log";
}

TEST_F(Manager, NoPasswordSetMeansNoAccess) {
  // With no manager_password set, every login is refused, the empty password included.
  EXPECT_EQ(manager_login("", "10.0.0.1", 1700000000), ManagerLogin::kNoAccess);
  EXPECT_EQ(manager_login("x", "10.0.0.1", 1700000000), ManagerLogin::kNoAccess);
}

TEST_F(Manager, PasswordFileOfTheTemplatesDirectory) {
  dir_.write("tpl/mpass.dat", "from file\nsecond line\n");
  dir_.write("secret.dat", "outside\n");
  // get_pass returns the first line of the named .dat file in the templates directory.
  EXPECT_EQ(get_pass("mpass"), "from file");
  EXPECT_EQ(get_pass("missing"), "");
  // A name that climbs out of the templates directory gives "", like a missing file.
  EXPECT_EQ(get_pass("../secret"), "");
  EXPECT_NE(log().find("Manager password file error"), std::string::npos);
  dir_.write("tpl/long.dat", std::string(300, 'p'));
  // A 300-byte line is cut to kPassLineMax bytes.
  EXPECT_EQ(get_pass("long"), std::string(kPassLineMax, 'p'));
  // A value starting with '@' names a password file. The text "@mpass" itself is then no password.
  start("manager_password @mpass\n");
  EXPECT_EQ(manager_login("from file", "10.0.0.1", 1700000000), ManagerLogin::kOk);
  EXPECT_EQ(manager_login("@mpass", "10.0.0.1", 1700000000), ManagerLogin::kFailed);
}

TEST_F(Manager, StateFileRoundTripsAndIsReplacedWhole) {
  ManagerData d;
  // With no state file yet, the read succeeds and gives the empty state.
  ASSERT_EQ(manager_read(d), 1);  // none yet: the empty state
  EXPECT_EQ(d.uwild, "*");
  d.uset = "refresh";
  d.last_purge = 77;
  ASSERT_EQ(manager_write(d), 1);
  ManagerData r;
  ASSERT_EQ(manager_read(r), 1);
  EXPECT_EQ(r.uset, "refresh");
  EXPECT_EQ(r.last_purge, 77);
  // manager_write stamps the writing process's pid.
  EXPECT_EQ(r.pid, os_pid());
  // After the write, only manager.dat may carry an extension in the work area. A leftover
  // temporary file would carry one and fail this check.
  for (const auto& e : fs::directory_iterator(dir_.file("work")))
    EXPECT_EQ(e.path().extension(), e.path().filename() == "manager.dat" ? ".dat" : "") << e.path();
  // A manager.dat that cannot be read is an error, not the empty state.
  ASSERT_EQ(::chmod(dir_.file("work/manager.dat").c_str(), 0), 0);
  // When run as root the file stays readable despite mode 0, so this check is skipped.
  if (::access(dir_.file("work/manager.dat").c_str(), R_OK) != 0) EXPECT_EQ(manager_read(r), 0);
}

TEST_F(Manager, TheLockKeepsOtherProcessesOut) {
  ManagerLock held;
  ASSERT_TRUE(held.locked());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child, a no-op sleep hook makes any wait for the lock return at once. _exit then ends
    // the child without running the test framework's exit handlers.
    set_sleep_hook([](int) {});
    ManagerLock other;
    ::_exit(other.locked() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";
}

TEST_F(Manager, DeletesADirectoryTreeWithoutFollowingLinks) {
  const std::string user = dir_.file("work/n_a1/b2/fred");
  // The tree holds a hidden file, nested subdirectories and, added below, a link to a directory
  // outside it. All of it must go, while the link's target and the parent directory stay.
  dir_.write("work/n_a1/b2/fred/user.dat", "x\n");
  dir_.write("work/n_a1/b2/fred/.hidden", "x\n");
  dir_.write("work/n_a1/b2/fred/0/m_1.dat", "x\n");
  dir_.write("work/n_a1/b2/fred/0/sub/deeper", "x\n");
  dir_.write("outside/keep.txt", "keep\n");
  fs::create_directory_symlink(dir_.file("outside"), user + "/0/link");
  EXPECT_EQ(user_delete(user), 1);
  EXPECT_FALSE(fs::exists(user));
  EXPECT_TRUE(fs::exists(dir_.file("work/n_a1/b2")));
  EXPECT_EQ(dir_.read("outside/keep.txt"), "keep\n");
  EXPECT_NE(log().find("Remove: " + user + "/0/m_1.dat"), std::string::npos);
  // Deeper than a user directory ever is: what can be removed goes, the
  // rest stays and the result says so.
  std::string deep = "work/deep";
  // This builds kDeleteDepthMax + 1 nested "d" directories under work/deep, one level past the
  // limit. The file at the bottom cannot be reached, so the top directory stays and the result is
  // 0.
  for (int i = 0; i <= kDeleteDepthMax; ++i) deep += "/d";
  dir_.write(deep + "/f", "x");
  EXPECT_EQ(user_delete(dir_.file("work/deep")), 0);
  EXPECT_TRUE(fs::exists(dir_.file("work/deep")));
  EXPECT_EQ(user_delete(""), 0);
}

TEST_F(Manager, UpdatesAUserFileInOneStep) {
  const std::string dir = dir_.file("work/n_a1/b2/fred");
  dir_.write("work/n_a1/b2/fred/user.dat", "has_checksum -1\nrefresh 5\nchecksum 3\n");
  UpdateCounts n;
  // The file is rewritten in place: the replaced value, no change in line count, so no
  // "has_checksum 0" is appended. Only user.dat is left in the directory.
  EXPECT_EQ(user_update(dir, {"refresh", "9", false, false}, n), 1);
  EXPECT_EQ(n.modified, 1);
  EXPECT_EQ(dir_.read("work/n_a1/b2/fred/user.dat"), "has_checksum -1\nrefresh 9\nchecksum 3\n");
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "user.dat");
  // A user directory that does not exist gives -1.
  EXPECT_EQ(user_update(dir_.file("work/n_a1/b2/none"), {"refresh", "9", false, false}, n), -1);
}

}  // namespace
}  // namespace ondral

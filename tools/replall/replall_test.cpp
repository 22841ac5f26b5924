// Runs the built replall as a process in a temporary directory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/cgi.h"

namespace {

namespace fs = std::filesystem;
using ondral::test::CgiRequest;
using ondral::test::CgiResult;
using ondral::test::TempDir;

// Every run is expected to exit 0, because replall reports each failure only through its output
// and returns 0 in all cases.
CgiResult replall(const TempDir& dir, std::vector<std::string> args) {
  CgiRequest req;
  req.program = REPLALL_BIN;
  req.args = std::move(args);
  req.cwd = dir.path();
  CgiResult r = ondral::test::run_cgi(req);
  EXPECT_EQ(r.exit_code, 0);
  return r;
}

// names - the entries of a directory
std::set<std::string> names(const TempDir& dir) {
  // A set makes the comparison independent of listing order; directories and a left-over
  // replall.tmp are listed too, so comparing names also shows that no temporary file was left
  // behind.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
  return out;
}

TEST(Replall, UsageWithFewerThanTwoArguments) {
  // With the program name, zero or one argument gives argc below 3, so only the usage line is
  // printed and x.tpl stays as it was.
  const std::vector<std::vector<std::string>> runs = {{}, {"a"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.size());
    TempDir d;
    d.write("x.tpl", "a\n");
    CgiResult r = replall(d, args);
    EXPECT_EQ(r.out, "Usage: replall search replace *.*\n");
    EXPECT_EQ(d.read("x.tpl"), "a\n");
  }
}

TEST(Replall, NothingToDo) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
  } cases[] = {
      {"two arguments: no pattern", {"a", "b"}},
      {"pattern matches nothing", {"a", "b", "*.none"}},
      {"empty pattern", {"a", "b", ""}},
      {"dot files need a dot in the pattern", {"a", "b", "*rc"}},
  };
  // Each case yields an empty list: no pattern at all, no matching name, an empty pattern skipped
  // by repl_list, and "*rc", which would match ".hiddenrc" as text but does not start with a dot.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir d;
    d.write("x.tpl", "a\n");
    d.write(".hiddenrc", "a\n");
    CgiResult r = replall(d, c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.read("x.tpl"), "a\n");
    EXPECT_EQ(d.read(".hiddenrc"), "a\n");
    EXPECT_EQ(names(d), (std::set<std::string>{"x.tpl", ".hiddenrc"}));
  }
}

// Traced example: "ababa" with search "aba" matches at 0 and jumps to 3, where "ba" is shorter
// than the search at line end, so it is copied as it stands: "Xba". A search holding '\n' never
// matches, because every piece ends at the first newline.
TEST(Replall, ReplacesInLines) {
  struct Case {
    const char* why;
    std::string search, replace, in, want;
  } cases[] = {
      {"grow: inserted text is never scanned again", "a", "aa", "aaa\n", "aaaaaa\n"},
      {"shrink", "aa", "a", "aaaaa\n", "aaa\n"},
      {"remove", "x", "", "axbxc\nx\n", "abc\n\n"},
      {"capitals find every case", "HELLO", "Bye", "hello Hello hElLo HELLO\n", "Bye Bye Bye Bye\n"},
      {"replacement kept exactly", "b", "XyZ", "aBc\n", "aXyZc\n"},
      {"only A to Z ignore case", "\xc9t\xc9", "x", "\xe9t\xe9 \xc9T\xc9\n", "\xe9t\xe9 x\n"},
      {"overlapping occurrences", "aba", "X", "ababa\n", "Xba\n"},
      {"search over a line end", "a\nb", "X", "a\nb\n", "a\nb\n"},
      {"CR LF kept", "a", "b", "a\r\na\r\n", "b\r\nb\r\n"},
      {"no final line end", "a", "b", "xa", "xb"},
      {"NUL bytes pass", "a", "b", std::string("a\0a\n", 4), std::string("b\0b\n", 4)},
      {"empty search changes nothing", "", "zz", "abc\n", "abc\n"},
      {"empty file", "a", "b", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir d;
    d.write("t.tpl", c.in);
    CgiResult r = replall(d, {c.search, c.replace, "*.tpl"});
    EXPECT_EQ(r.out, "Processing t.tpl\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.read("t.tpl"), c.want);
    EXPECT_EQ(names(d), (std::set<std::string>{"t.tpl"}));
  }
}

TEST(Replall, LongLinesAreHandledInPieces) {
  // Lines are read 1,999 bytes at a time; matches at and across the piece
  // boundaries of one line are still replaced.
  // One line per position: "abc" before, across (split 2/1 and 1/2) and
  // after each boundary.
  const std::size_t starts[] = {0, 1995, 1996, 1997, 1998, 1999, 3995, 3996, 3997, 3998, 5997};
  std::string in, out;
  // Pieces of a 6,000-byte line end after bytes 1998, 3997 and 5996, so start 1997 splits "aBc"
  // 2/1, 1998 splits it 1/2, and 3996 and 3997 do the same at the second boundary.
  for (std::size_t s : starts) {
    std::string line(6000, '.');
    line.replace(s, 3, "aBc");
    std::string want = line;
    want.replace(s, 3, "<ABC>");
    in += line + "\n";
    out += want + "\n";
  }
  in += "short abc";
  out += "short <ABC>";
  TempDir d;
  d.write("long.tpl", in);
  CgiResult r = replall(d, {"ABC", "<ABC>", "long.tpl"});
  EXPECT_EQ(r.out, "Processing long.tpl\n");
  EXPECT_EQ(d.read("long.tpl"), out);
}

TEST(Replall, FileTakesItsLowerCaseName) {
  TempDir d;
  d.write("Main.TPL", "a\n");
  d.write("keep.tpl", "b\n");
  // "M?in.*" matches only Main.TPL; after the rename to main.tpl the old entry is unlinked, so
  // keep.tpl is the only other name left.
  CgiResult r = replall(d, {"a", "x", "M?in.*"});
  EXPECT_EQ(r.out, "Processing Main.TPL\n");
  EXPECT_EQ(names(d), (std::set<std::string>{"main.tpl", "keep.tpl"}));
  EXPECT_EQ(d.read("main.tpl"), "x\n");
  EXPECT_EQ(d.read("keep.tpl"), "b\n");
}

TEST(Replall, LowerCaseNameOfAnotherFileIsNotReplaced) {
  TempDir d;
  d.write("Page.tpl", "a upper\n");
  d.write("page.tpl", "a lower\n");
  // The lower-case name of Page.tpl already exists as a different inode, so Page.tpl is renamed
  // over itself and page.tpl is kept.
  CgiResult r = replall(d, {"a", "x", "*.tpl"});
  EXPECT_EQ(r.err, "");
  // Both files are kept, each with its own replaced text.
  EXPECT_EQ(names(d), (std::set<std::string>{"Page.tpl", "page.tpl"}));
  EXPECT_EQ(d.read("Page.tpl"), "x upper\n");
  EXPECT_EQ(d.read("page.tpl"), "x lower\n");
}

TEST(Replall, DirectoryMatchedByThePatternFailsToOpen) {
  TempDir d;
  fs::create_directory(d.file("sub.tpl"));
  d.write("a.tpl", "a\n");
  CgiResult r = replall(d, {"a", "b", "*.tpl"});
  // Listing order is not fixed, so the checks search the output rather than comparing it whole;
  // the open failure prints no newline.
  EXPECT_NE(r.out.find("Processing sub.tpl\nUnable to open {sub.tpl} "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Processing a.tpl\n"), std::string::npos) << r.out;
  EXPECT_EQ(d.read("a.tpl"), "b\n");
  EXPECT_TRUE(fs::is_directory(d.file("sub.tpl")));
  EXPECT_EQ(names(d), (std::set<std::string>{"sub.tpl", "a.tpl"}));
}

TEST(Replall, UnreadableFileIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir d;
  d.write("a.tpl", "a\n");
  ::chmod(d.file("a.tpl").c_str(), 0200);
  CgiResult r = replall(d, {"a", "b", "a.tpl"});
  EXPECT_EQ(r.out, "Processing a.tpl\nUnable to open {a.tpl} ");
  ::chmod(d.file("a.tpl").c_str(), 0600);
  EXPECT_EQ(d.read("a.tpl"), "a\n");
}

TEST(Replall, NoTemporaryFileLeavesTheFileAlone) {
  // replall.tmp cannot be created: a directory holds its name (this works
  // for root too), or the directory cannot be written.
  {
    TempDir d;
    d.write("a.tpl", "a\n");
    // A directory named replall.tmp makes the write-only open fail; replall.tmp is also left out
    // of the listing, so it is never processed itself.
    fs::create_directory(d.file("replall.tmp"));
    CgiResult r = replall(d, {"a", "b", "a.tpl"});
    EXPECT_EQ(r.out, "Processing a.tpl\nUnable to open {strip.tmp} ");
    EXPECT_EQ(d.read("a.tpl"), "a\n");
  }
  if (::geteuid() != 0) {
    TempDir d;
    d.write("A.tpl", "a\n");
    ::chmod(d.path().c_str(), 0500);
    CgiResult r = replall(d, {"a", "b", "*.tpl"});
    ::chmod(d.path().c_str(), 0700);
    EXPECT_EQ(r.out, "Processing A.tpl\nUnable to open {strip.tmp} ");
    EXPECT_EQ(names(d), (std::set<std::string>{"A.tpl"}));
    EXPECT_EQ(d.read("A.tpl"), "a\n");
  }
}

TEST(Replall, WriteErrorLeavesTheFileAlone) {
  TempDir d;
  std::string big(64 * 1024, 'a');
  d.write("big.tpl", big);
  d.write("Small.tpl", "a\n");
  // A file-size limit makes the second half of the big file fail to write.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit lim = old;
  // 48 KiB is 49,152 bytes, below the 65,536 bytes that big.tpl's text needs, so a write fails
  // partway, while the 2 bytes of Small.tpl fit.
  lim.rlim_cur = 48 * 1024;
  // With SIGXFSZ ignored, writing past the limit returns an error, reported as "File too large",
  // and does not end the process; the limit and the ignored signal carry over to the child.
  auto old_sig = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  CgiResult r = replall(d, {"a", "b", "*.tpl"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  (void)::signal(SIGXFSZ, old_sig);
  EXPECT_NE(r.err.find("Write error: File too large\n"), std::string::npos) << r.err;
  EXPECT_EQ(d.read("big.tpl"), big);
  // The next file is still processed.
  EXPECT_EQ(d.read("small.tpl"), "b\n");
}

TEST(Replall, KeepsPermissionBits) {
  TempDir d;
  d.write("a.tpl", "a\n");
  ::chmod(d.file("a.tpl").c_str(), 0644);
  replall(d, {"a", "b", "a.tpl"});
  struct stat st {};
  ASSERT_EQ(::stat(d.file("a.tpl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  EXPECT_EQ(d.read("a.tpl"), "b\n");
}

TEST(Replall, SeveralPatternsProcessEachFileOnce) {
  // What a shell makes of an unquoted "*.tpl": every name as an argument.
  TempDir d;
  d.write("x1.tpl", "a\n");
  d.write("x2.tpl", "a\n");
  d.write("y.txt", "a\n");
  // x1.tpl is matched by three patterns and x2.tpl by two; doubling "a" only once shows each file
  // is processed once, and x1.tpl comes first because the first pattern names it.
  CgiResult r = replall(d, {"a", "aa", "x1.tpl", "x2.tpl", "x*.tpl"});
  EXPECT_EQ(d.read("x1.tpl"), "aa\n");
  EXPECT_EQ(d.read("x2.tpl"), "aa\n");
  EXPECT_EQ(d.read("y.txt"), "a\n");
  EXPECT_EQ(r.out, "Processing x1.tpl\nProcessing x2.tpl\n");
}

TEST(Replall, AtMost3000Names) {
  // Directories fail to open quickly, so they make a cheap long listing.
  // One directory grows through the rows: just under, at and over the limit.
  struct Case {
    int dirs;
    std::size_t want;
  } cases[] = {{2999, 2999}, {3000, 3000}, {3001, 3000}};
  TempDir d;
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs);
    // The directories accumulate across rows, so each row only adds the missing ones: 2999, then
    // one more, then one more again.
    for (; made < c.dirs; ++made) ::mkdir(d.file("d" + std::to_string(made)).c_str(), 0700);
    CgiResult r = replall(d, {"a", "b", "d*"});
    std::size_t n = 0;
    // Each matched directory prints exactly one "Processing " line, so counting them gives the
    // listed names; the 3001st is dropped at kListMax.
    for (std::size_t p = r.out.find("Processing "); p != std::string::npos; p = r.out.find("Processing ", p + 1)) ++n;
    EXPECT_EQ(n, c.want);
  }
}

}  // namespace

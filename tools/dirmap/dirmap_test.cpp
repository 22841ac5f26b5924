// Runs the built dirmap as a process, in an empty temporary directory.
#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/cgi.h"

namespace {

using ondral::test::CgiRequest;
using ondral::test::CgiResult;
using ondral::test::TempDir;

constexpr const char* kPrompt = "Enter username: ";

// dirmap - output of one run; arg none: the name is typed at the prompt
std::string dirmap(const std::optional<std::string>& arg, const std::string& typed = "") {
  TempDir cwd;
  CgiRequest req;
  req.program = DIRMAP_BIN;
  if (arg) req.args = {*arg};
  req.body = typed;
  req.cwd = cwd.path();
  CgiResult r = ondral::test::run_cgi(req);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // It touches no file.
  DIR* d = ::opendir(cwd.path().c_str());
  int entries = 0;
  while (const dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0);
  return r.out;
}

TEST(Dirmap, NameOnTheCommandLine) {
  struct Case {
    std::string name;
    const char* want;
  } cases[] = {
      {"fred", "n_u3/v4/fred"},
      {"ann lee", "n_k4/p8/ann_4lee"},  // one argument with a space
      {"", "n_a0/a0/"},                 // an empty argument
      {"ab", "n_j7/j8/ab"},
      {"a", "n_j7/a0/a"},
      {"jo.smith", "n_b3/p3/jo_Ismith"},
      {"Fred_1", "n_f9/f3/Fred__1"},
      {"x:y", "n_q8/v6/x_0y"},
      {"fred  ", "n_n7/g2/fred_4_4"},  // trailing blanks of an argument count
      {"f\x01r\xe9"
       "ed",
       "n_f6/c2/f_x01r_xe9ed"},  // control and high bytes written out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dirmap(c.name), c.want);
  }
}

TEST(Dirmap, OnlyTheFirstArgumentCounts) {
  CgiRequest req;
  req.program = DIRMAP_BIN;
  req.args = {"fred", "ann lee"};
  EXPECT_EQ(ondral::test::run_cgi(req).out, "n_u3/v4/fred");
}

TEST(Dirmap, NameTypedAtThePrompt) {
  struct Case {
    const char* why;
    std::string typed;
    const char* want;
  } cases[] = {
      {"plain line", "fred\n", "n_u3/v4/fred"},
      {"trailing blanks, tab, CR", "fred   \t \r\n", "n_u3/v4/fred"},
      {"no line end", "fred", "n_u3/v4/fred"},
      {"empty line", "\n", "n_a0/a0/"},
      {"end of input", "", "n_a0/a0/"},
      {"blanks only", "  \t\r\n", "n_a0/a0/"},
      {"leading blanks stay", "  fred\n", "n_n7/g2/_4_4fred"},
      {"inner space", "ann lee\n", "n_k4/p8/ann_4lee"},
      {"only the first line", "fred\nann lee\n", "n_u3/v4/fred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(dirmap(std::nullopt, c.typed), std::string(kPrompt) + c.want);
  }
}

TEST(Dirmap, TypedLineIsReadUpTo511Bytes) {
  // What lies beyond the 511th byte is not read, so blanks up to there are
  // trailing blanks and go.
  struct Case {
    std::size_t blanks;
    bool x_read;
  } cases[] = {
      {505, true},
      {506, true},  // "x" is the 511th byte
      {507, false},
      {600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blanks);
    const std::string typed = "fred" + std::string(c.blanks, ' ') + "x\n";
    const std::string out = dirmap(std::nullopt, typed);
    if (c.x_read)
      EXPECT_NE(out, kPrompt + dirmap(std::string("fred")));
    else
      EXPECT_EQ(out, kPrompt + dirmap(std::string("fred")));
  }
}

TEST(Dirmap, NamesThatSharedADirectoryNoLongerDo) {
  // Under the older escape each pair had one directory.
  const std::pair<std::string, std::string> pairs[] = {
      {"x:y", "x/y"},
      {"caf\xc3\xa9@h", "caf@h"},
      {"tab\there", "tabhere"},
      {"a\x01"
       "b",
       "a\x02"
       "b"},
      {"john.doe", "john_doe"},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(a + " / " + b);
    EXPECT_NE(dirmap(a), dirmap(b));
  }
  EXPECT_EQ(dirmap(std::string("caf\xc3\xa9@h")), "n_l7/r0/caf_xc3_xa9_Ph");
}

TEST(Dirmap, LongNamesAreCutTo503EscapedBytes) {
  std::string out = dirmap(std::string(700, 'q'));
  EXPECT_EQ(out.size(), 8U + 503U);
  EXPECT_EQ(out.substr(8), std::string(503, 'q'));
  // 300 colons escape to 600 bytes: 511 are kept (ending in a lone '_'),
  // and 503 of those are used.
  out = dirmap(std::string(300, ':'));
  EXPECT_EQ(out.substr(8, 6), "_0_0_0");
  EXPECT_EQ(out.size(), 8U + 503U);
  // A code of four bytes is cut as well: 200 high bytes are 800 bytes
  // escaped, 503 of them printed, the last code in part.
  out = dirmap(std::string(200, '\xe9'));
  EXPECT_EQ(out.size(), 8U + 503U);
  EXPECT_EQ(out.substr(out.size() - 7), "_xe9_xe");
}

TEST(Dirmap, AResultThatCannotBeWrittenFails) {
  // Standard output on a full device: the name never gets out, and the
  // exit status and standard error say so.
  TempDir cwd;
  CgiRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "exec \"$0\" fred >/dev/full", DIRMAP_BIN};
  req.cwd = cwd.path();
  CgiResult r = ondral::test::run_cgi(req);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "dirmap: cannot write the directory: No space left on device\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace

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
      {"x:y", "n_t4/v6/x_Jy"},         // ':' has its own code here
      {"fred  ", "n_n7/g2/fred_4_4"},  // trailing blanks of an argument count
      {"f\x01r\xe9"
       "ed",
       "n_u3/v4/fred"},  // control and high bytes dropped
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
  // Control bytes are dropped by the escape, so only what follows them in
  // the first 511 bytes shows.
  struct Case {
    std::size_t pad;
    const char* same_as;
  } cases[] = {
      {509, "fr"},  // two bytes of the name fit
      {510, "f"},
      {511, ""},  // at the limit: the name is beyond it
      {600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    std::string typed = std::string(c.pad, '\x01') + "fred\n";
    EXPECT_EQ(dirmap(std::nullopt, typed), kPrompt + dirmap(std::string(c.same_as)));
  }
}

TEST(Dirmap, LongNamesAreCutTo503EscapedBytes) {
  std::string out = dirmap(std::string(700, 'q'));
  EXPECT_EQ(out.size(), 8U + 503U);
  EXPECT_EQ(out.substr(8), std::string(503, 'q'));
  // 300 colons escape to 600 bytes: 511 are kept (ending in a lone '_'),
  // and 503 of those are used.
  out = dirmap(std::string(300, ':'));
  EXPECT_EQ(out.substr(8, 6), "_J_J_J");
  EXPECT_EQ(out.size(), 8U + 503U);
}

}  // namespace

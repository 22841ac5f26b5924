// folders_test.cpp - typed folder names and folder numbers from forms
#include "filing/folders.h"

#include <gtest/gtest.h>

#include <string>

#include "filing/commands.h"

namespace ondral {
namespace {

TEST(FldNameClean, TypedNamesBecomeOneLineLabels) {
  struct Case {
    const char* why;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "Projects", "Projects"},
      {"blanks around", "  Old mail \t", "Old mail"},
      {"line ends cannot add settings lines", "x\r\nparent evil@example.org", "xparent evil@example.org"},
      {"control bytes and DEL", std::string("a\x01\x1b[31mb\x7f", 10), "a[31mb"},
      {"a NUL", std::string("a\0b", 3), "ab"},
      {"a path stays a label", "../../etc/passwd", "../../etc/passwd"},
      {"markup stays text", "<b>x</b>", "<b>x</b>"},
      {"only blanks", " \t ", ""},
      {"UTF-8 kept", "Ärger über Öl", "Ärger über Öl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(fld_name_clean(c.in), c.want);
  }
}

TEST(FldNameClean, CutAtTheLimitNeverInsideACharacter) {
  EXPECT_EQ(fld_name_clean(std::string(kFolderNameMax - 1, 'a')).size(), kFolderNameMax - 1);
  EXPECT_EQ(fld_name_clean(std::string(kFolderNameMax, 'a')).size(), kFolderNameMax);
  EXPECT_EQ(fld_name_clean(std::string(kFolderNameMax + 1, 'a')).size(), kFolderNameMax);
  // Two-byte letters: byte 200 would be the first half of the 100th.
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xc3\xa4";
  std::string odd = "x" + umlauts;  // the cut falls after a first byte
  EXPECT_EQ(fld_name_clean(odd), "x" + umlauts.substr(0, 198));
  EXPECT_EQ(fld_name_clean(umlauts), umlauts.substr(0, 200));
  // A three-byte sign cut after its second byte goes whole.
  std::string euro = std::string(kFolderNameMax - 2, 'a') + "\xe2\x82\xac";
  EXPECT_EQ(fld_name_clean(euro), std::string(kFolderNameMax - 2, 'a'));
  // Blanks at the cut are trimmed too.
  EXPECT_EQ(fld_name_clean(std::string(kFolderNameMax - 1, 'a') + "  b"), std::string(kFolderNameMax - 1, 'a'));
}

TEST(FldFieldNumber, WholeNumbersOnly) {
  struct Case {
    const char* in;
    bool ok;
    int n;
  };
  const Case cases[] = {
      {"0", true, 0},           {"5", true, 5},        {" 12 ", true, 12}, {"-1", true, -1}, {"", false, 0},
      {"5x", false, 0},         {"x5", false, 0},      {"1e3", false, 0},  {"-", false, 0},  {"../3", false, 0},
      {"999999", true, 999999}, {"1000000", false, 0}, {"+3", false, 0},
  };
  for (const Case& c : cases) {
    int n = 0;
    EXPECT_EQ(fld_field_number(c.in, n), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(n, c.n) << c.in;
  }
}

}  // namespace
}  // namespace ondral

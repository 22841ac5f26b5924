// lang_test.cpp - the language file and the translation table
#include "config/lang.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/log.h"
#include "lib/strutil.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"

namespace ondral {
namespace {

using test::TempDir;

class Lang : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_reset();
    page_reset();
    lang_reset();
    // Log lines go to a file of the test's own; command-line mode keeps
    // the header block off standard output.
    gcl = true;
    log_state().pre_ini = false;
    log_state().log_file = dir_.file("test.log");
  }
  void TearDown() override { lang_reset(); }

  std::string write(std::string_view name, std::string_view content) { return dir_.write(name, content); }
  std::string log() const { return dir_.read("test.log"); }

  TempDir dir_;
};

TEST_F(Lang, EnglishModeWithoutAFile) {
  EXPECT_EQ(lang_read(""), 0);
  const char* msg = "W2: No action specified\n";
  EXPECT_EQ(lang_get(msg), msg);
  EXPECT_EQ(lang_find(msg), msg);
  log_state().dodebug = true;
  EXPECT_EQ(lang_find(msg), msg);
  EXPECT_EQ(log().find("No language translation"), std::string::npos);
  EXPECT_EQ(log().find("lang_get was called"), std::string::npos);
}

TEST_F(Lang, TranslatesWholeTextsIncludingLineEnds) {
  const std::string path = write("de.lang",
                                 "W2: No action specified\\n\n"
                                 "W2: Keine Aktion angegeben\\n\n"
                                 "W3: No line end\n"
                                 "W3: Kein Zeilenende\n"
                                 "Send\n"
                                 "Senden\n");
  ASSERT_EQ(lang_read(path), 1);
  EXPECT_STREQ(lang_get("W2: No action specified\n"), "W2: Keine Aktion angegeben\n");
  // The program's message ends in a line end; an entry without "\n" never
  // matches it.
  EXPECT_STREQ(lang_get("W3: No line end\n"), "W3: No line end\n");
  EXPECT_STREQ(lang_get("W3: No line end"), "W3: Kein Zeilenende");
  EXPECT_STREQ(lang_get("Send"), "Senden");
  // Case and surrounding text matter.
  EXPECT_STREQ(lang_get("send"), "send");
  EXPECT_STREQ(lang_get("Send "), "Send ");
}

TEST_F(Lang, FileLayout) {
  const std::string path = write("x.lang",
                                 "# a comment where an English text is expected\n"
                                 "One\n"
                                 "# not a comment: this is the translation\n"
                                 "Two\r\n"
                                 "Zwei\r\n"
                                 "Cr\\rLf\\n\n"
                                 "A\\rB\\n\n"
                                 "Back\\slash\n"
                                 "Rueck\\strich\n"
                                 "\n"
                                 "After\n"
                                 "Danach\n");
  ASSERT_EQ(lang_read(path), 1);
  EXPECT_STREQ(lang_get("One"), "# not a comment: this is the translation");
  EXPECT_STREQ(lang_get("Two"), "Zwei");
  EXPECT_STREQ(lang_get("Cr\rLf\n"), "A\rB\n");
  EXPECT_STREQ(lang_get("Back\\slash"), "Rueck\\strich");
  // The empty line ended the reading.
  EXPECT_STREQ(lang_get("After"), "After");
  EXPECT_STREQ(lang_find("After"), "After");
}

TEST_F(Lang, MissingOrEmptyTranslation) {
  const std::string path = write("x.lang", "Empty\n\nLast\n");
  // "Empty" has an empty translation and the empty line is that
  // translation, so "Last" is still read; its translation is missing.
  ASSERT_EQ(lang_read(path), 1);
  EXPECT_STREQ(lang_get("Empty"), "Empty");
  EXPECT_STREQ(lang_find("Empty"), "");
  EXPECT_STREQ(lang_get("Last"), "Last");
  EXPECT_STREQ(lang_find("Last"), "");
  EXPECT_STREQ(lang_find(""), "");
}

TEST_F(Lang, SameFileIsReadOnce) {
  const std::string path = write("x.lang", "Yes\nJa\n");
  ASSERT_EQ(lang_read(path), 1);
  write("x.lang", "Yes\nOui\n");
  EXPECT_EQ(lang_read(path), 1);
  EXPECT_STREQ(lang_get("Yes"), "Ja");
}

TEST_F(Lang, AnotherFileReplacesTheTable) {
  const std::string a = write("a.lang", "Yes\nJa\nNo\nNein\n");
  const std::string b = write("b.lang", "Yes\nOui\n");
  ASSERT_EQ(lang_read(a), 1);
  const char* ja = lang_get("Yes");
  ASSERT_EQ(lang_read(b), 1);
  EXPECT_STREQ(lang_get("Yes"), "Oui");
  EXPECT_STREQ(lang_get("No"), "No");
  // A text handed out earlier stays valid for the rest of the process.
  EXPECT_STREQ(ja, "Ja");
}

TEST_F(Lang, UnopenableFileSwitchesToEnglish) {
  const std::string good = write("a.lang", "Yes\nJa\n");
  ASSERT_EQ(lang_read(good), 1);
  const std::string missing = dir_.file("missing.lang");
  EXPECT_EQ(lang_read(missing), 0);
  EXPECT_NE(log().find("Could not open language file " + missing + "\n"), std::string::npos) << log();
  EXPECT_STREQ(lang_get("Yes"), "Yes");
  // And back to a file again.
  EXPECT_EQ(lang_read(good), 1);
  EXPECT_STREQ(lang_get("Yes"), "Ja");
}

TEST_F(Lang, EnglishSwitch) {
  ASSERT_EQ(lang_read(write("a.lang", "Yes\nJa\n")), 1);
  lang_english();
  EXPECT_STREQ(lang_get("Yes"), "Yes");
}

TEST_F(Lang, UseBeforeReadingIsReported) {
  EXPECT_STREQ(lang_get("Yes"), "Yes");
  EXPECT_NE(log().find("lang_get was called before lang_read\n"), std::string::npos) << log();
}

TEST_F(Lang, NoEntryIsLogged) {
  log_state().dodebug = true;
  ASSERT_EQ(lang_read(write("a.lang", "Yes\nJa\nNo\nNein\n")), 1);
  EXPECT_STREQ(lang_find("Maybe"), "Maybe");
  // (The log writer keeps a message on one line.)
  const std::string logged = log();
  const std::size_t at = logged.find("No language translation for Maybe");
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_NE(logged.find("tried 2", at), std::string::npos) << logged;
}

TEST_F(Lang, Limits) {
  // At most 1000 pairs: the 1001st is not taken.
  std::string text;
  for (int i = 1; i <= kLangPairs + 1; ++i) text += "T" + std::to_string(i) + "\nU" + std::to_string(i) + "\n";
  ASSERT_EQ(lang_read(write("many.lang", text)), 1);
  EXPECT_STREQ(lang_get("T1"), "U1");
  EXPECT_STREQ(lang_get("T1000"), "U1000");
  EXPECT_STREQ(lang_get("T1001"), "T1001");
  // Lines are held to 511 bytes; the rest of a longer line is dropped and
  // the next line is still the translation.
  const std::string e511(kLangLineMax, 'e');
  ASSERT_EQ(lang_read(write("long.lang", e511 + "xyz\nLong\n" + std::string(kLangLineMax, 't') + "\nOk\n")), 1);
  EXPECT_STREQ(lang_get(e511.c_str()), "Long");
  EXPECT_STREQ(lang_get((e511 + "xyz").c_str()), (e511 + "xyz").c_str());
  const std::string t511(kLangLineMax, 't');
  EXPECT_STREQ(lang_get(t511.c_str()), "Ok");
  // A NUL byte ends a line's text.
  ASSERT_EQ(lang_read(write("nul.lang", std::string("Nul\nA\0B\n", 8))), 1);
  EXPECT_STREQ(lang_get("Nul"), "A");
}

// A translation that reads other arguments than its English text would
// make printf read past what the caller passed: such a translation is
// ignored and logged, a sound one is used.
TEST_F(Lang, TranslationsMustTakeTheSameArguments) {
  struct Row {
    const char* english;
    const char* text;
    bool used;
    const char* why;
  };
  const Row rows[] = {
      {"E1: %s failed\n", "E1: %s misslungen\n", true, "same conversion"},
      {"E2: %d of %s\n", "E2: %d von %s\n", true, "same order"},
      {"E3: %d%% done\n", "E3: %d %% fertig\n", true, "%% takes no argument"},
      {"E4: %5d items\n", "E4: %-3d Dinge\n", true, "width and flags may change"},
      {"E5: %x\n", "E5: %u\n", true, "same integer size"},
      {"E6: no arguments\n", "E6: keine Argumente\n", true, "none on either side"},
      {"E7: %s\n", "E7: %d\n", false, "string read as number"},
      {"E8: %d of %s\n", "E8: %s von %d\n", false, "order swapped"},
      {"E9: %s\n", "E9: %s %s\n", false, "one argument more"},
      {"E10: %s %s\n", "E10: %s\n", false, "one argument fewer"},
      {"E11: %s\n", "E11: %.*s\n", false, "star precision reads an extra int"},
      {"E12: %d\n", "E12: %ld\n", false, "different size"},
      {"E13: %s\n", "E13: %n\n", false, "%n writes through an argument"},
      {"E14: %s\n", "E14: %s %\n", false, "dangling percent"},
      {"E15: %s\n", "E15: %1$s\n", false, "numbered argument"},
      {"E16: %s\n", "E16: %y\n", false, "unknown conversion"},
      {"E17: 100%\n", "E17: hundert\n", false, "English text is a broken format: the translation differs"},
      {"E18: %s\n", "E18: %p\n", false, "pointer is not a string"},
      {"E19: %f\n", "E19: %d\n", false, "double read as int"},
  };
  std::string file;
  for (const Row& r : rows) {
    std::string e = r.english, t = r.text;
    // Written with the backslash-n convention of the file.
    e.replace(e.size() - 1, 1, "\\n");
    t.replace(t.size() - 1, 1, "\\n");
    file += e + "\n" + t + "\n";
  }
  ASSERT_EQ(lang_read(write("fmt.lang", file)), 1);
  const std::string logged = log();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_STREQ(lang_get(r.english), r.used ? r.text : r.english);
    const bool in_log = logged.find(printable(r.english)) != std::string::npos;
    EXPECT_EQ(in_log, !r.used) << logged;
  }
  // A translated format used with the English text's arguments.
  EXPECT_EQ(strprintf(lang_get("E2: %d of %s\n"), 3, "mail"), "E2: 3 von mail\n");
  EXPECT_EQ(strprintf(lang_get("E8: %d of %s\n"), 3, "mail"), "E8: 3 of mail\n");
}

TEST(LangConversions, Signatures) {
  struct Row {
    const char* fmt;
    const char* want;
  } rows[] = {
      {"", ""},
      {"plain", ""},
      {"%%", ""},
      {"%d %i %u %x %X %o", "d,d,d,d,d,d,"},
      {"%hd %hhu", "d,d,"},
      {"%ld %lld %qd %zu %jd %td", "ld,lld,lld,zd,jd,td,"},
      {"%c %lc", "c,lc,"},
      {"%f %e %g %a %lf %Lf", "f,f,f,f,f,Lf,"},
      {"%s %ls %p", "s,ls,p,"},
      {"%*d %.*s %*.*f", "*,d,*,s,*,*,f,"},
      {"%-+ #05.3d", "d,"},
      {"%m", ""},
      {"%", "?,"},
      {"%l", "?,"},
      {"%k", "?k,"},
      {"%2$s %1$d", "$2$s,$1$d,"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fmt);
    EXPECT_EQ(lang_conversions(r.fmt), r.want);
  }
}

}  // namespace
}  // namespace ondral

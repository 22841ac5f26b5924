// plain_test.cpp - the plain-word lines and the check for internal details
#include "request/plain.h"

#include <gtest/gtest.h>

#include <string>

namespace ondral {
namespace {

// Each row traces plain_code's cut-offs. "W: nothing" and "Wrong user name" have no digit after
// the letter, so they give no code. In "E12345" the digit scan stops at index 4, where it finds
// '3' rather than ':' or a blank, so that row gives no code either. "Error: " is stripped before
// the letter test.
TEST(Plain, CodesAreFound) {
  const struct {
    const char* line;
    const char* code;
  } rows[] = {
      {"W11: User or Password incorrect", "W11"},
      {"Error: E3: Couldn't open", "E3"},
      {"E45 Already connected", "E45"},
      {"I8: Message of 4400 kbytes", "I8"},
      {"Welcome back", ""},
      {"W: nothing", ""},
      {"E12345: too long", ""},
      {"Wrong user name", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(plain_code(r.line), r.code) << r.line;
}

// The false rows check near misses. In "12:30" the text before the ':' has no dot and is not
// "localhost". "2.5" has no second dot after its digits. The "250" in "Got 250" follows a blank
// that does not follow a ':'. The '/' in "and/or" does not start a word. The "554" row is true
// because it follows ": ".
TEST(Plain, InternalDetailsAreSeen) {
  const struct {
    const char* text;
    bool internal;
  } rows[] = {
      {"Couldn't open /srv/ondral/templates/x.tpl", true},
      {"Could not create ./work/n_u3/fred", true},
      {"Cannot connect to POP host pop.example.com:110", true},
      {"Cannot login to host (127.0.0.1:41234)", true},
      {"Cannot login to host ([::1]:995)", true},
      {"localhost:25 refused", true},
      {"W11: wrong", true},
      {"see E12 in the log", true},
      {"User or Password incorrect for alice (-ERR [AUTH] Authentication failed.)", true},
      {"+OK Dovecot ready.", true},
      {"550 5.1.1 No such user", true},
      {"refused: 554 Transaction failed", true},
      {"mailbox unavailable (5.7.1)", true},
      {"Folder Work created", false},
      {"Added fred@example.com to your pick list", false},
      {"Got 250 messages, leaving rest on the server", false},
      {"Read it and/or file it", false},
      {"Meeting at 12:30 today", false},
      {"Version 2.5 of the list", false},
      {"Wrong user name or password", false},
  };
  for (const auto& r : rows) EXPECT_EQ(shows_internal(r.text), r.internal) << r.text;
}

// The size rows show the arithmetic: 4400 kB gives (44000 + 512) / 1024 = 43 tenths, so "4.3 MB",
// while 850 stays under 1000 and keeps kB. The host:port row is still answered by the start table,
// because plain_words checks kPlainStarts before shows_internal. In the control-byte row, "\r\n"
// and "\t\x01" each collapse to one blank.
TEST(Plain, LinesInPlainWords) {
  const struct {
    const char* line;
    std::string want;
  } rows[] = {
      {"W11: User or Password incorrect for alice (-ERR auth)\n", "Wrong user name or password"},
      {"W10: Cannot login to host (127.0.0.1:110) \n", ""},
      {"W13: POP open failed\n", ""},
      {"Error: E12: Message must have been deleted", "This message no longer exists."},
      {"E99: a code nobody listed", std::string(kPlainFallback)},
      {"Cannot connect to POP host 10.0.0.1:110", "The mail server could not be reached. Please try again later."},
      {"Error: User token not available.{}", "Your session has ended. Please sign in again."},
      {"Couldn't open /etc/ondral.ini", std::string(kPlainFallback)},
      {"Folder Work created", "Folder Work created"},
      {"Folder Work\r\ncreated\t\x01 today\n", "Folder Work created today"},
      {"Error: Not available in this installation: manager\n", "Not available in this installation: manager"},
      {"<a href=\"/cgi-bin/ondral?cmd=flogin\">Click here to login again</a>", ""},
      {"I8: Message of 4400 kbytes too large to download",
       "Left on the server until you open it: a message of 4.3 MB."},
      {"I9: This message was too large to cache (850 kbytes) so it has been left on the server.",
       "Left on the server until you open it: a message of 850 kB."},
      {"I7: Got 20 msgs, leaving rest on POP server",
       "More new mail is waiting on the server; it comes with the next check."},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(plain_words(r.line), r.want) << r.line;
}

// The empty line is skipped. "Wrong user name" occurs inside the first line, but it is followed by
// " or" rather than the separator, so it is added. The repeated full line is found bounded by the
// text's start and "<br>", so it is not added again.
TEST(Plain, JoinKeepsEachLineOnce) {
  std::string t;
  for (const char* l : {"Wrong user name or password", "", "Wrong user name", "Wrong user name or password"})
    plain_join(t, l, "<br>");
  EXPECT_EQ(t, "Wrong user name or password<br>Wrong user name");
}

}  // namespace
}  // namespace ondral

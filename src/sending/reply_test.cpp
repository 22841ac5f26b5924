// reply_test.cpp - the address lists of replies: bare addresses, the
// reply-to-all list without the user, the tidied Cc list
#include "sending/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondral {
namespace {

using Addrs = std::vector<std::string>;

// Each row gives a raw header list and the bare addresses addr_bare_list must return, in order.
// Quoted names, comments and encoded words may hold '@' or commas yet yield no address, and
// neither does a bracket without '@'. Empty entries between commas are skipped.
TEST(AddrBareList, AddressesOfEveryForm) {
  struct Case {
    const char* name;
    const char* list;
    Addrs want;
  };
  const Case cases[] = {
      {"plain", "a@x.org, b@y.org", {"a@x.org", "b@y.org"}},
      {"display names", "Ann <a@x.org>, Bob Builder <b@y.org>", {"a@x.org", "b@y.org"}},
      {"quoted name with comma and @", "\"Smith, J (j@evil.example)\" <js@x.org>", {"js@x.org"}},
      {"comment", "b@y.org (Bee, the one)", {"b@y.org"}},
      {"name then address without brackets", "Fred fred@x.org", {"fred@x.org"}},
      {"encoded word holding @ is no address", "=?utf-8?q?bob@evil?= <a@x.org>", {"a@x.org"}},
      {"name alone", "undisclosed-recipients:;", {}},
      {"empty entries", ",, a@x.org,,", {"a@x.org"}},
      {"bracket without @", "Fred <fred>", {}},
      {"group with tabs", "a@x.org,\tb@y.org", {"a@x.org", "b@y.org"}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the row's name to any failure, so the failing row is named in the output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addr_bare_list(c.list), c.want);
  }
}

TEST(ReplyallTidy, LeavesOutTheUserAndRepeats) {
  auto own = [](std::string_view a) { return a == "me@x.org" || a == "ME@X.ORG" || a == "alias@x.org"; };
  EXPECT_EQ(replyall_tidy_with("Ann <a@x.org>, me@x.org, Bob <b@y.org>, ME@X.ORG, c@z.org", own),
            "a@x.org,b@y.org,c@z.org");
  EXPECT_EQ(replyall_tidy_with("a@x.org, A@X.org, b@y.org", own), "a@x.org,b@y.org");
  EXPECT_EQ(replyall_tidy_with("me@x.org, alias@x.org", own), "");
  EXPECT_EQ(replyall_tidy_with("", own), "");
}

// No address counts as the user's, so only the limit shortens this list. The result stays within
// kTidyMax and is less than 30 bytes short of it. It ends with a whole address and holds no
// blanks.
TEST(ReplyallTidy, WholeAddressesWithinTheLimit) {
  std::string list;
  for (int i = 0; i < 400; ++i) list += "person" + std::to_string(i) + "@example.org, ";
  const std::string t = replyall_tidy_with(list, [](std::string_view) { return false; });
  EXPECT_LE(t.size(), kTidyMax);
  EXPECT_GT(t.size(), kTidyMax - 30);
  EXPECT_TRUE(t.ends_with("@example.org")) << "no address cut in half";
  EXPECT_EQ(t.find(' '), std::string::npos);
}

// addr_list_tidy returns a value without '@' unchanged and keeps repeats, unlike
// replyall_tidy_with. A 3000-byte value without '@' is still cut to exactly kTidyMax bytes.
TEST(AddrListTidy, ListWithoutAtStaysAsItIs) {
  EXPECT_EQ(addr_list_tidy("the team"), "the team");
  EXPECT_EQ(addr_list_tidy("Ann <a@x.org>, a@x.org"), "a@x.org,a@x.org") << "nothing left out";
  EXPECT_EQ(addr_list_tidy(std::string(3000, 'n')).size(), kTidyMax);
}

// Each control byte (CR, LF, TAB, NUL, DEL) becomes one blank, so CR LF becomes two blanks. Bytes
// above 127 pass unchanged, and UTF-8 text survives.
TEST(ReplyOneLine, EveryControlByteBecomesABlank) {
  EXPECT_EQ(reply_one_line("a\r\nX-Injected: b\tc"), "a  X-Injected: b c");
  EXPECT_EQ(reply_one_line(std::string("n\0ul\x7f", 5)), "n ul ");
  EXPECT_EQ(reply_one_line("Grüße"), "Grüße");
}

}  // namespace
}  // namespace ondral

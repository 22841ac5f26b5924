// reply_addr_test.cpp - the sender address and the mail domain
#include "session/reply_addr.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/platform.h"
#include "request/form.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

TEST(ReplyAddr, SecondAtEndsTheAddress) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"fred@example.org", "fred@example.org"},
      {"fred@example.org@pop.example.org", "fred@example.org"},
      {"\"a@b\" <fred@example.org>", "\"a@b\" <fred@example.org>"},
      {"\"a@b\" <fred@example.org>@x", "\"a@b\" <fred@example.org>"},
      {"\"unclosed@x", "\"unclosed@x"},
      {"no at sign", "no at sign"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reply_cut_second_at(c.in), c.want);
  }
}

class ReplyAddrRequest : public ::testing::Test {
 protected:
  void start(const std::string& ini) {
    test::start_request(dir_, "workarea " + dir_.file("work") + "\n" + ini);
    user_set_current("fred@pop.example.org");
    g_ui.pop[0].xpop_name = "pop.example.org";
  }
  test::TempDir dir_;
};

TEST_F(ReplyAddrRequest, Sources) {
  start("domain example.org\n");
  // With no form field and an empty default, the reply is fred plus the ini domain.
  EXPECT_EQ(get_reply(), "fred@example.org");
  EXPECT_EQ(g_ui.dflt_reply, "fred@example.org") << "an empty default takes the own address";
  g_ui.dflt_reply = "Fred <f@elsewhere.example>";
  EXPECT_EQ(get_reply(), "Fred <f@elsewhere.example>");
  // A typed field beats the stored default, and its second '@' ends it.
  form_put("reply", "typed@example.net@junk");
  EXPECT_EQ(get_reply(), "typed@example.net");

  // replyto_fixed wins over both the typed field and the stored default.
  start("domain example.org\nreplyto_fixed true\n");
  g_ui.dflt_reply = "other@example.net";
  form_put("reply", "typed@example.net");
  EXPECT_EQ(get_reply(), "fred@example.org");
  EXPECT_EQ(g_ui.dflt_reply, "fred@example.org");

  start("domain $pophost\n");
  // "$pophost" gives the POP3 server set by start; the user's own xdomain then overrides the ini.
  EXPECT_EQ(get_domain(), "pop.example.org");
  g_ui.xdomain = "own.example";
  EXPECT_EQ(get_domain(), "own.example");
  start("");
  // Without a domain key, the machine's name is used.
  EXPECT_EQ(get_domain(), host_name());
  // A local name with '@' is an address of its own.
  start("domain example.org\n");
  user_set_current("fred@example.com@pop.example.org");
  // The local name keeps its '@', so no domain is added.
  EXPECT_EQ(get_reply(), "fred@example.com");
}

}  // namespace
}  // namespace ondral

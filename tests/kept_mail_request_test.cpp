// kept_mail_request_test.cpp - mail kept on the POP3 server (the example
// ini's choice) as whole requests against a real Dovecot: a sign-out drops
// the cached copies of such mail, and a message opened before the next
// check is fetched again then, once, its body shown; the check that
// follows fetches only what it has not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "request/globals.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/request_state.h"

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* const kTemplates[][2] = {
    {"list.tpl", "LIST error=[%%error%%]\n%%begin_list%%\nROW id=%%item%% s=[%%h_subject%%]\n%%end_list%%\n"},
    {"item.tpl", "ITEM s=[%%h_subject_raw%%]\n<body>\n%%show_item%%\n</body>\n"},
    {"error.tpl", "ERROR [%%error%%]\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
    {"logout.tpl", "LOGOUT %%error%%\n"},
};

class KeptMailRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_ = Dovecot::instance();
    if (dovecot_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    dovecot_->reset_mailbox("alice");
    for (const auto& t : kTemplates) site_.tpl(t[0], t[1]);
    site_.ini("hash_method 2\npophost 127.0.0.1\nport " + std::to_string(dovecot_->port()) +
              "\npop_timeout 10\npop_tls off\nfetch_min 0\nmcache_kbytes -1\n");
    sign_in();
  }

  // sign_in - a new session of alice, whose mail stays on the server.
  void sign_in() {
    mb_ = std::make_unique<Mailbox>(site_, "alice");
    mb_->settings([](UserRecord& u) {
      u.pop[0].xpop_pass = "alice pw";
      u.pop[0].xpop_del = 0;
    });
  }

  // inbox - id, flags and file content of every record of the inbox.
  struct Entry {
    int id;
    std::string flags;
    std::string body;
  };
  std::vector<Entry> inbox() const {
    std::vector<Entry> out;
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(mb_->identity());
    if (user_getinfo(false, false) != 1) return out;
    if (fld_readxov(0))
      for (const MessageRecord& r : mainidx().recs) {
        const int id = static_cast<int>(atoi_prefix(r[kFId]));
        out.push_back({id, r[kFFlags], read_file(fld_item(0, id))});
      }
    user_unlock();
    return out;
  }

  Dovecot* dovecot_ = nullptr;
  Site site_;
  std::unique_ptr<Mailbox> mb_;
};

TEST_F(KeptMailRequest, AMessageEmptiedAtSignOutIsFetchedWhenOpened) {
  dovecot_->put_message("alice", "From: a@example.org\r\nSubject: first\r\n\r\nthe first body\r\n");
  dovecot_->put_message("alice", "From: b@example.org\r\nSubject: second\r\n\r\nthe second body\r\n");
  ASSERT_THAT(site_.get("cmd=list_new&utoken=" + mb_->token()).body(), HasSubstr("s=[second]"));
  std::vector<Entry> got = inbox();
  ASSERT_EQ(got.size(), 2U);
  for (const Entry& e : got) EXPECT_THAT(e.body, HasSubstr("body")) << e.id;

  // The sign-out drops the cached copies: the server keeps the mail.
  (void)site_.post("", "cmd=logout&utoken=" + mb_->token());
  got = inbox();
  ASSERT_EQ(got.size(), 2U);
  for (const Entry& e : got) {
    EXPECT_THAT(e.flags, HasSubstr("new,")) << e.id;
    EXPECT_EQ(e.body, "") << e.id;
  }

  // Opened before any check: fetched now, and shown.
  sign_in();
  const int first = got[0].id;
  const CgiResult open = site_.get("cmd=item&fld=0&item=" + std::to_string(first) + "&utoken=" + mb_->token());
  EXPECT_THAT(open.body(), HasSubstr("the first body")) << open.out;
  EXPECT_THAT(open.body(), Not(HasSubstr("ERROR")));
  got = inbox();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].id, first);
  EXPECT_THAT(got[0].flags, Not(HasSubstr("new,")));
  EXPECT_EQ(got[0].body, lf_text("From: a@example.org\r\nSubject: first\r\n\r\nthe first body\r\n"));
  EXPECT_EQ(got[1].body, "") << "the other one waits for the check";

  // The check fetches the other one, and the opened one not again.
  (void)site_.get("cmd=list_new&utoken=" + mb_->token());
  got = inbox();
  ASSERT_EQ(got.size(), 2U) << "no message twice";
  EXPECT_EQ(got[0].id, first);
  for (const Entry& e : got) {
    EXPECT_THAT(e.flags, Not(HasSubstr("new,"))) << e.id;
    EXPECT_THAT(e.body, HasSubstr("body")) << e.id;
  }
  EXPECT_EQ(dovecot_->message_count("alice"), 2) << "the server keeps both";
}

}  // namespace
}  // namespace ondral::test

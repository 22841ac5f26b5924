// warden_request_test.cpp - the Warden page and its save as whole requests
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "request/encode.h"
#include "support/cgi.h"
#include "support/mailbox.h"

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test runs against a logged-in mailbox. file_ holds the path of that user's Warden settings
// file.
class WardenRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each template prints its fields in brackets, so a test can read the values from the body.
    site_.tpl("wardenconfig.tpl",
              "WARDEN reply=[%%dflt_reply%%] mins=[%%warden_check_mins%%] hold=[%%warden_hold_days%%] "
              "report=[%%warden_report_days%%] friends=[%%warden_friends%%] wild=[%%warden_wild_friends%%] "
              "hostile=[%%warden_hostile%%] offer=[%%warden_offer%%] msg=[%%msg%%]\n");
    site_.tpl("list.tpl", "LIST msg=[%%msg%%]\n");
    site_.tpl("ok.tpl", "OK msg=[%%msg%%]\n");
    site_.tpl("error.tpl", "ERROR [%%error%%]\n");
    site_.tpl("login.tpl", "LOGIN %%error%%\n");
    // smtphost shows up in the user's file as smtp_address on the first visit.
    site_.ini("hash_method 2\nfetch_min 100000\nsmtphost smtp.example.org\n");
    mb_ = std::make_unique<Mailbox>(site_);
    // The settings callback is used only to record the path that user_fname gives for the Warden
    // file.
    mb_->settings([&](UserRecord&) { file_ = user_fname("wardenuser.dat"); });
  }
  CgiResult save(const std::string& fields) {
    // savewardenconf=1 selects the save, and the utoken in the body ties the post to the session.
    return site_.post("", "utoken=" + mb_->token() + "&" + fields + "&savewardenconf=1");
  }

  Site site_;
  std::unique_ptr<Mailbox> mb_;
  std::string file_;
};

TEST_F(WardenRequest, FirstVisitMakesTheFileFromTheDefaults) {
  // The defaults file uses CRLF lines. Its report_id line is expected not to reach the user's
  // file.
  write_file(site_.work_dir() + "/wardendefault.dat",
             "check_mins 15\r\nfriend postmaster@example.org\r\noffer Who are you?\r\nreport_id 0\r\n");
  // There is no user file yet, so this visit creates it from the defaults.
  const CgiResult r = site_.get("cmd=wardenconf&utoken=" + mb_->token());
  EXPECT_THAT(r.body(), HasSubstr("mins=[15]"));
  EXPECT_THAT(r.body(), HasSubstr("friends=[postmaster@example.org\n]"));
  const std::string f = read_file(file_);
  EXPECT_THAT(f, HasSubstr("\r\nsmtp_address smtp.example.org\r\n"));
  EXPECT_THAT(f, HasSubstr("\r\nfriend postmaster@example.org\r\n"));
  EXPECT_THAT(f, Not(HasSubstr("report_id 0\r\n")));
}

TEST_F(WardenRequest, SaveRoundTrip) {
  ASSERT_THAT(site_.get("cmd=wardenconf&utoken=" + mb_->token()).body(), HasSubstr("WARDEN"));
  // The empty hold field is saved as 0. The friends list holds a blank line, which is dropped.
  const CgiResult r = save(
      "warden_check_mins=20&warden_hold_days=&warden_report_days=9"
      "&warden_friends=" +
      url_encode("ann@example.org\r\n\r\nbob@example.org\r\n") + "&warden_wild_friends=" + url_encode("*@example.com") +
      "&warden_hostile=" + url_encode("<x>@spam.example") +
      "&warden_offer=" + url_encode("Hello,\r\n\r\nwho are you?"));
  EXPECT_THAT(r.body(), HasSubstr("LIST msg=[Warden settings saved]"));
  const std::string f = read_file(file_);
  EXPECT_THAT(f, HasSubstr("\r\nhold_days 0\r\n"));
  // The friend lines are consecutive, and an empty line closes the block.
  EXPECT_THAT(f, HasSubstr("\r\nfriend ann@example.org\r\nfriend bob@example.org\r\n\r\n"));
  // The form's multi-line fields carry no empty lines.
  EXPECT_THAT(f, HasSubstr("\r\noffer Hello,\r\noffer who are you?\r\n\r\n"));
  const CgiResult page = site_.get("cmd=wardenconf&utoken=" + mb_->token());
  EXPECT_THAT(page.body(), HasSubstr("mins=[20] hold=[0] report=[9]"));
  EXPECT_THAT(page.body(), HasSubstr("friends=[ann@example.org\nbob@example.org\n]"));
  // Values are HTML-escaped on the page, while the file keeps them raw.
  EXPECT_THAT(page.body(), HasSubstr("hostile=[&lt;x&gt;@spam.example\n]"));
}

TEST_F(WardenRequest, SaveWithoutTheTokenChangesNothing) {
  ASSERT_THAT(site_.get("cmd=wardenconf&utoken=" + mb_->token()).body(), HasSubstr("WARDEN"));
  const std::string before = read_file(file_);
  (void)site_.post("", "warden_friends=evil@example.org&savewardenconf=1", "application/x-www-form-urlencoded",
                   {{"HTTP_COOKIE", "utok=" + mb_->token()}});
  // The file is byte for byte unchanged.
  EXPECT_EQ(read_file(file_), before);
}

}  // namespace
}  // namespace ondral::test

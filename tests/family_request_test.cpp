// family_request_test.cpp - parent and child accounts as whole requests
// with a real Dovecot (two mailboxes: alice the parent, bob the child) and
// a real SMTP server: a message from an unknown sender to the child goes
// to the parent marked with the child; accepting it sends it on to the
// child and puts the sender on the child's accept list, refusing deletes
// it and puts the sender on the refuse list; a parent whose reply address
// is not the one in the child's settings cannot save; releasing removes
// only the family lines; a child cannot be a parent; a busy child's
// settings are left alone with a clear message; and a parent saving the
// child's lists while the child saves its own settings loses nothing of
// either side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "features/family.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/form.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/request_state.h"
#include "support/smtp.h"

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each template prints a marker word and its fields in brackets, so the tests can tell the pages
// apart and see empty values as [].
const char* const kTemplates[][2] = {
    {"list.tpl", "LIST error=[%%error%%]\n%%begin_list%%\nROW s=[%%h_subject%%] id=%%item%%\n%%end_list%%\n"},
    {"item.tpl", "ITEM s=[%%h_subject%%] msg=[%%msg%%] error=[%%error%%]\n"},
    {"child.tpl",
     "CHILD error=[%%error%%] plain=[%%error_plain%%] msg=[%%msg%%] edit=[%%child_edit%%] "
     "af=[%%ch_accept_from%%] rf=[%%ch_reject_from%%] kids=[%%children%%]\n"},
    {"config.tpl", "CONFIG error=[%%error%%]\n"},
    {"error.tpl", "ERROR [%%error%%] plain=[%%error_plain%%]\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
};

// The refusal text shown when the child's lock is held. The concurrency test retries its save
// whenever this text appears.
constexpr const char* kBusy = "The child's account is busy; please try again.";

// seq makes each Message-ID unique within the process, and the pid keeps it distinct between runs.
// Lines end in CRLF, as the SMTP checks expect.
std::string message(const std::string& from, const std::string& to, const std::string& subject) {
  static int seq = 0;
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <family" +
         std::to_string(++seq) + "." + std::to_string(::getpid()) +
         "@example.com>\r\nDate: Tue, 2 Jan 2024 09:00:00 +0000\r\n\r\nHello.\r\n";
}

// lines - the lines of a text.
std::vector<std::string> lines(const std::string& text) {
  // Splits on '\n' and keeps any '\r'. A trailing newline adds no empty last element: "a\nb\n"
  // gives {"a","b"}, while "a\n\nb" gives {"a","","b"}.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t e = text.find('\n', at);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(at, e - at));
    at = e + 1;
  }
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  const std::vector<std::string> l = lines(text);
  return std::find(l.begin(), l.end(), line) != l.end();
}

class FamilyRequest : public ::testing::Test {
 protected:
  // Skips without Dovecot or SMTP. It clears the captured SMTP messages and empties both
  // mailboxes, so the message counts in each test start from zero.
  void SetUp() override {
    dovecot_ = Dovecot::instance();
    if (dovecot_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    smtp_ = Smtp::instance({});
    if (smtp_ == nullptr) GTEST_SKIP() << Smtp::unavailable_reason();
    smtp_->clear();
    dovecot_->reset_mailbox("alice");
    dovecot_->reset_mailbox("bob");
    for (const auto& t : kTemplates) site_.tpl(t[0], t[1]);
    site_.ini("hash_method 2\npophost 127.0.0.1\nport " + std::to_string(dovecot_->port()) +
              "\npop_timeout 10\nfetch_min 0\nmcache_kbytes -1\ndomain example.org\nsmtphost 127.0.0.1\nsmtp_port " +
              std::to_string(smtp_->port()) + "\nsmtp_auth true\nsmtp_tls off\nlock_wait 20\n");
    alice_ = std::make_unique<Mailbox>(site_, "alice");
    alice_->settings([](UserRecord& u) {
      u.pop[0].xpop_pass = "alice pw";
      u.pop[0].xpop_del = 0;
    });
    bob_ = std::make_unique<Mailbox>(site_, "bob");
    bob_->settings([](UserRecord& u) {
      u.pop[0].xpop_pass = "b0b-secret";
      u.pop[0].xpop_del = 0;
      u.real_name = "Bob";
    });
    // Starts a request inside the test process only to learn the path of bob's settings file,
    // which the tests then read directly.
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    bob_file_ = user_file(bob_->identity());
  }

  // Takes the fields by value, so the caller's list is not changed. token() is placed into query
  // strings as it is, so it is decoded here and form_body encodes it only once; must_lock=1 goes
  // with every post.
  CgiResult post(const Mailbox& mb, Fields fields) const {
    fields.insert(fields.begin(), {{"utoken", url_decode(mb.token())}, {"must_lock", "1"}});
    return site_.post("", form_body(fields));
  }
  // The new-mail list; fetching mail during this request is what filters and forwards it.
  CgiResult check(const Mailbox& mb) const { return site_.get("cmd=list_new&utoken=" + mb.token()); }

  // Alice links bob by giving his account password.
  CgiResult load_bob() const {
    return post(*alice_, {{"child_edit", "bob"}, {"child_pass", "b0b-secret"}, {"child_load", "1"}});
  }

  // held - the id of the message with this subject in a user's new mail
  // (0 when there is none) and its x-child-to field.
  std::pair<int, std::string> held(const Mailbox& mb, const std::string& subject) const {
    // Reads a user's folder 0 index inside the test process. It skips records flagged "deleted,",
    // and when several records match, the last one wins. It returns {0, ""} when none match or the
    // index cannot be read.
    std::pair<int, std::string> out{0, {}};
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(mb.identity());
    // user_getinfo takes the user's lock (BusyChildIsLeftAlone checks this with mylock_have), so
    // user_unlock below must run or the user's next request would find the account busy.
    EXPECT_EQ(user_getinfo(false, false), 1);
    if (fld_readxov(0))
      for (const MessageRecord& r : mainidx().recs)
        if (r[kFSubject] == subject && !flag_has(r[kFFlags], "deleted,")) {
          out.first = static_cast<int>(atoi_prefix(r[kFId]));
          out.second = r[kFChildTo];
        }
    // Runs whether or not fld_readxov succeeded, so the lock is always released.
    user_unlock();
    return out;
  }

  // Reads the file anew on each call, so every check sees what the last request wrote.
  std::string bob_file() const { return read_file(bob_file_); }

  Site site_;
  Dovecot* dovecot_ = nullptr;
  Smtp* smtp_ = nullptr;
  std::unique_ptr<Mailbox> alice_, bob_;
  std::string bob_file_;
};

TEST_F(FamilyRequest, HeldMessageAcceptedThenRefused) {
  // Linking writes a parent line into bob's file.
  const CgiResult loaded = load_bob();
  EXPECT_THAT(loaded.body(), HasSubstr("msg=[bob@127.0.0.1 is now linked to your account]")) << loaded.out;
  EXPECT_THAT(loaded.body(), HasSubstr("edit=[bob@127.0.0.1]"));
  EXPECT_TRUE(has_line(bob_file(), "parent alice@example.org")) << bob_file();

  // An unknown sender's message goes to the parent, marked with the child.
  dovecot_->put_message("bob", message("Carol <carol@example.com>", "bob@example.org", "From Carol"));
  // Bob's check forwards Carol's message instead of listing it: exactly one message goes to alice,
  // marked X-Child-To bob and Nwflags 1, with Carol's From kept as the first header. Bob's server
  // copy and his index entry are both gone.
  const CgiResult c1 = check(*bob_);
  EXPECT_THAT(c1.body(), Not(HasSubstr("From Carol"))) << c1.out;
  std::vector<Smtp::Message> sent = smtp_->messages();
  ASSERT_EQ(sent.size(), 1u) << site_.log();
  EXPECT_EQ(sent[0].rcpt_tos, std::vector<std::string>{"alice@example.org"});
  EXPECT_THAT(sent[0].eml, HasSubstr("\r\nX-Child-To: bob\r\n"));
  EXPECT_THAT(sent[0].eml, HasSubstr("\r\nNwflags: 1\r\n"));
  EXPECT_THAT(sent[0].eml, ::testing::StartsWith("From: Carol <carol@example.com>\r\n"));
  EXPECT_EQ(dovecot_->message_count("bob"), 0);
  EXPECT_EQ(held(*bob_, "From Carol").first, 0);

  // The parent accepts it: it goes to the child, the sender onto the
  // child's accept list, and the parent's copy is gone.
  dovecot_->put_message("alice", sent[0].eml);
  (void)check(*alice_);
  // The forwarded message is fetched into alice's mailbox, and its record carries the child's
  // name.
  const auto [id, child_to] = held(*alice_, "From Carol");
  ASSERT_GT(id, 0) << site_.log();
  EXPECT_EQ(child_to, "bob");
  const CgiResult acc = post(*alice_, {{"item", std::to_string(id)}, {"fld", "0"}, {"child_accept", "1"}});
  EXPECT_THAT(acc.body(), Not(HasSubstr("ERROR"))) << acc.out << site_.log();
  sent = smtp_->messages();
  ASSERT_EQ(sent.size(), 2u) << site_.log();
  // Accepting re-sends the message to bob with Nwflags 0, adds Carol to his accept list, and
  // removes alice's copy both locally and on the server.
  EXPECT_EQ(sent[1].rcpt_tos, std::vector<std::string>{"bob@127.0.0.1"});
  EXPECT_THAT(sent[1].eml, HasSubstr("\r\nNwflags: 0\r\n"));
  EXPECT_TRUE(has_line(bob_file(), "af: carol@example.com")) << bob_file();
  EXPECT_EQ(held(*alice_, "From Carol").first, 0);
  EXPECT_EQ(dovecot_->message_count("alice"), 0);

  // The child gets the passed message, and Carol's next one directly.
  dovecot_->put_message("bob", sent[1].eml);
  dovecot_->put_message("bob", message("carol@example.com", "bob@example.org", "Carol again"));
  const CgiResult c2 = check(*bob_);
  EXPECT_THAT(c2.body(), HasSubstr("s=[From Carol]")) << c2.out << site_.log();
  EXPECT_THAT(c2.body(), HasSubstr("s=[Carol again]"));
  // Still two sent messages: Carol is now accepted, so her second message reaches bob without
  // passing through alice.
  EXPECT_EQ(smtp_->messages().size(), 2u);

  // Dave is refused: deleted, and onto the refuse list.
  dovecot_->put_message("bob", message("dave@example.com", "bob@example.org", "From Dave"));
  (void)check(*bob_);
  sent = smtp_->messages();
  ASSERT_EQ(sent.size(), 3u) << site_.log();
  dovecot_->put_message("alice", sent[2].eml);
  (void)check(*alice_);
  const int dave = held(*alice_, "From Dave").first;
  ASSERT_GT(dave, 0);
  const CgiResult rej = post(*alice_, {{"item", std::to_string(dave)}, {"fld", "0"}, {"child_reject", "1"}});
  EXPECT_THAT(rej.body(), Not(HasSubstr("ERROR"))) << rej.out;
  // Refusing sends nothing (the count stays 3), adds Dave to bob's refuse list, and deletes
  // alice's copy.
  EXPECT_EQ(smtp_->messages().size(), 3u);
  EXPECT_TRUE(has_line(bob_file(), "rf: dave@example.com")) << bob_file();
  EXPECT_EQ(held(*alice_, "From Dave").first, 0);
  EXPECT_EQ(dovecot_->message_count("alice"), 0);

  // Dave's next message is deleted from the child's mailbox, not passed on.
  dovecot_->put_message("bob", message("dave@example.com", "bob@example.org", "Dave again"));
  const CgiResult c3 = check(*bob_);
  EXPECT_THAT(c3.body(), Not(HasSubstr("Dave again"))) << c3.out;
  // Only Carol's two messages remain. Dave's second message is deleted from the server and not
  // forwarded.
  EXPECT_EQ(dovecot_->message_count("bob"), 2);  // Carol's two, kept on the server
  EXPECT_EQ(smtp_->messages().size(), 3u);
}

TEST_F(FamilyRequest, ParentPageSavesListsAndShowsThem) {
  (void)load_bob();
  // The accept list has a display name and a wildcard, with CRLF between lines as a browser sends
  // them.
  const CgiResult saved = post(*alice_, {{"child_edit", "bob@127.0.0.1"},
                                         {"ch_accept_from", "Ann <ann@example.com>\r\n*@school.example\r\n"},
                                         {"ch_reject_from", "spam@example.com"},
                                         {"child_save", "1"}});
  EXPECT_THAT(saved.body(), HasSubstr("msg=[The lists of bob@127.0.0.1 have been saved]")) << saved.out;
  EXPECT_THAT(saved.body(), HasSubstr("af=[ann@example.com\n*@school.example\n]"));
  EXPECT_THAT(saved.body(), HasSubstr("rf=[spam@example.com\n]"));
  const std::string f = bob_file();
  EXPECT_TRUE(has_line(f, "af: Ann <ann@example.com>")) << f;
  EXPECT_TRUE(has_line(f, "af: *@school.example"));
  EXPECT_TRUE(has_line(f, "rf: spam@example.com"));
  EXPECT_TRUE(has_line(f, "parent alice@example.org"));
  // has_checksum 0 is written as the last line of the file.
  EXPECT_EQ(lines(f).back(), "has_checksum 0");

  // The child's next request reads the file and keeps the lists.
  dovecot_->put_message("bob", message("teacher@school.example", "bob@example.org", "Homework"));
  // The teacher matches *@school.example, so the message is listed at once, and bob's own request
  // keeps the lists.
  EXPECT_THAT(check(*bob_).body(), HasSubstr("s=[Homework]"));
  EXPECT_TRUE(has_line(bob_file(), "af: *@school.example")) << bob_file();

  // The shipped page shows the lists for editing.
  const std::string shipped = std::string(ONDRAL_SOURCE_DIR) + "/templates";
  for (const char* name : {"child.tpl", "nav.inc", "msgs.inc", "style.inc", "foot.inc"})
    site_.tpl(name, read_file(shipped + "/" + name));
  const CgiResult page = site_.get("cmd=child_show&utoken=" + alice_->token());
  EXPECT_THAT(page.body(), HasSubstr("Children's accounts")) << page.out;
  EXPECT_THAT(page.body(), HasSubstr("name=\"ch_accept_from\""));
  EXPECT_THAT(page.body(), HasSubstr("*@school.example"));
  EXPECT_THAT(page.body(), HasSubstr("name=\"child_release\""));
}

TEST_F(FamilyRequest, WrongParentCannotSaveOrAccept) {
  // Bob names another parent and already has an accept list, which must survive untouched.
  bob_->settings([](UserRecord& u) {
    u.parent = "mum@example.org";
    u.accept_from = {"ann@example.com"};
  });
  const std::string before = bob_file();
  const CgiResult r = post(*alice_,
                           {{"child_edit", "bob"}, {"ch_accept_from", "evil@example.com"}, {"child_save", "1"}});
  EXPECT_THAT(r.body(), HasSubstr("Not registered as parent of bob@127.0.0.1")) << r.out;
  // The refused save leaves the file byte for byte as it was.
  EXPECT_EQ(bob_file(), before);

  // A message that claims to come from the child is not acted on.
  const int id = alice_->add(
      "From: x@example.com\nTo: bob@example.org\nSubject: Claim\nX-Child-To: bob\nResent-from: bob@127.0.0.1\n"
      "Nwflags: 1\n\nHi\n");
  ASSERT_GT(id, 0);
  {
    // Mailbox::add keeps only a few fields: give the record its child.
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(alice_->identity());
    ASSERT_EQ(user_getinfo(false, false), 1);
    ASSERT_EQ(fld_readxov(0), 1);
    // Edits the stored record and writes folder 0 back, then unlocks, so alice's next request sees
    // a held message claiming to come from bob.
    MessageRecord* rec = fld_getrec(fld_findid(id));
    ASSERT_NE(rec, nullptr);
    (*rec)[kFTo] = "bob@example.org";
    (*rec)[kFChildTo] = "bob";
    (*rec)[kFResentFrom] = "bob@127.0.0.1";
    ASSERT_EQ(fld_write(0), 1);
    user_unlock();
  }
  const CgiResult a = post(*alice_, {{"item", std::to_string(id)}, {"fld", "0"}, {"child_accept", "1"}});
  EXPECT_THAT(a.body(), HasSubstr("You are not recorded as parent of bob@127.0.0.1")) << a.out;
  EXPECT_EQ(bob_file(), before);
  // Nothing is sent, because bob's file does not name alice as his parent.
  EXPECT_TRUE(smtp_->messages().empty());
}

TEST_F(FamilyRequest, ReleaseRemovesOnlyTheFamilyLines) {
  (void)load_bob();
  (void)post(*alice_, {{"child_edit", "bob"},
                       {"ch_accept_from", "ann@example.com"},
                       {"ch_reject_from", "spam@example.com"},
                       {"child_save", "1"}});
  const std::string before = bob_file();
  ASSERT_TRUE(has_line(before, "af: ann@example.com")) << before;
  const CgiResult r = post(*alice_, {{"child_edit", "bob"}, {"child_release", "1"}});
  EXPECT_THAT(r.body(), HasSubstr("msg=[bob@127.0.0.1 is no longer linked to your account]")) << r.out;
  EXPECT_THAT(r.body(), HasSubstr("kids=[]"));
  // The expected file is the old one without the af, rf and parent lines, with has_checksum 0
  // still the last line. For example, a file holding real_name, af, rf, parent and has_checksum
  // lines keeps only real_name and has_checksum.
  std::vector<std::string> want;
  for (const std::string& l : lines(before))
    if (l.rfind("af: ", 0) != 0 && l.rfind("rf: ", 0) != 0 && l.rfind("parent", 0) != 0 && l != "has_checksum 0")
      want.push_back(l);
  want.emplace_back("has_checksum 0");
  EXPECT_EQ(lines(bob_file()), want);

  // The released child keeps its mail from unknown senders.
  dovecot_->put_message("bob", message("zed@example.com", "bob@example.org", "Free now"));
  EXPECT_THAT(check(*bob_).body(), HasSubstr("s=[Free now]"));
  // With no parent left, an unknown sender's message is listed for bob and nothing goes out by
  // SMTP.
  EXPECT_TRUE(smtp_->messages().empty());
}

TEST_F(FamilyRequest, RefusedRequests) {
  struct Case {
    const char* what;
    Fields fields;
    const char* want;
  };
  // Bob is given a parent, which makes him a child who may not act as a parent himself.
  bob_->settings([](UserRecord& u) { u.parent = "alice@example.org"; });
  const std::string before = bob_file();
  // The child tries to look after the parent.
  const CgiResult c = post(*bob_, {{"child_edit", "alice"}, {"ch_accept_from", "x@example.com"}, {"child_save", "1"}});
  EXPECT_THAT(c.body(), HasSubstr("Sorry children cant be parents")) << c.out;
  const Case cases[] = {
      {"wrong password", {{"child_edit", "bob"}, {"child_pass", "guess"}, {"child_load", "1"}}, "not accepted"},
      {"no name", {{"child_edit", " "}, {"child_pass", "x"}, {"child_load", "1"}}, "Invalid child"},
      {"itself", {{"child_edit", "alice"}, {"child_pass", "alice pw"}, {"child_load", "1"}}, "Invalid child"},
  };
  // Each refusal leaves alice with no children and leaves bob's file unchanged.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const CgiResult r = post(*alice_, k.fields);
    EXPECT_THAT(r.body(), HasSubstr(k.want)) << r.out;
    EXPECT_THAT(r.body(), HasSubstr("kids=[]"));
  }
  EXPECT_EQ(bob_file(), before);
}

TEST_F(FamilyRequest, BusyChildIsLeftAlone) {
  (void)load_bob();
  // The child's own request holds its lock.
  start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
  remote_addr = "127.0.0.1";
  user_set_current(bob_->identity());
  ASSERT_EQ(user_getinfo(false, false), 1);
  ASSERT_EQ(mylock_have(user_lock_base()), 1);
  const std::string before = bob_file();
  const CgiResult r = post(*alice_,
                           {{"child_edit", "bob"}, {"ch_accept_from", "ann@example.com"}, {"child_save", "1"}});
  // Alice's save is refused with the busy text instead of waiting, and bob's file is untouched.
  EXPECT_THAT(r.body(), HasSubstr(std::string("plain=[") + kBusy)) << r.out;
  EXPECT_EQ(bob_file(), before);
  user_unlock();
  const CgiResult again = post(*alice_,
                               {{"child_edit", "bob"}, {"ch_accept_from", "ann@example.com"}, {"child_save", "1"}});
  // Once the lock is released, the same save goes through.
  EXPECT_THAT(again.body(), HasSubstr("have been saved")) << again.out;
  EXPECT_TRUE(has_line(bob_file(), "af: ann@example.com"));
}

TEST_F(FamilyRequest, ParentAndChildSavingAtOnceLoseNothing) {
  (void)load_bob();
  // Each vector is written only by its own thread and read only after both threads join. busy is
  // atomic but counts only the parent's retries.
  constexpr int kRounds = 100;
  std::atomic<int> busy{0};
  std::vector<std::string> parent_lost, child_lost;
  std::thread parent([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string addr = "p" + std::to_string(i) + "@example.com";
      for (;;) {
        // A busy refusal is retried without counting as a round. Any other answer that is not
        // "have been saved" is recorded as a loss.
        const CgiResult r = post(
            *alice_, {{"child_edit", "bob"}, {"ch_accept_from", addr + "\nkeep@example.com"}, {"child_save", "1"}});
        if (r.body().find(kBusy) != std::string::npos) {
          ++busy;
          continue;
        }
        if (r.body().find("have been saved") == std::string::npos) parent_lost.push_back("refused: " + r.out);
        break;
      }
      // Whatever the child's requests do from now on, this list stays.
      if (!has_line(bob_file(), "af: " + addr)) parent_lost.push_back(addr);
    }
  });
  std::thread child([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "Bob " + std::to_string(i);
      // The child saves its own settings through the config page, changing only real_name.
      const CgiResult r = post(*bob_, {{"cmd", "saveconfig"}, {"page", "config"}, {"real_name", name}});
      if (r.body().find("CONFIG error=[]") == std::string::npos) child_lost.push_back("refused: " + r.out);
      // The child's name must still be in the file right after its own save, whatever the parent
      // wrote meanwhile.
      if (!has_line(bob_file(), "real_name " + name)) child_lost.push_back(name);
    }
  });
  parent.join();
  child.join();
  EXPECT_THAT(parent_lost, IsEmpty());
  EXPECT_THAT(child_lost, IsEmpty());
  const std::string f = bob_file();
  // The final values from both sides and the parent line all survive.
  EXPECT_TRUE(has_line(f, "af: p" + std::to_string(kRounds - 1) + "@example.com")) << f;
  EXPECT_TRUE(has_line(f, "real_name Bob " + std::to_string(kRounds - 1)));
  EXPECT_TRUE(has_line(f, "parent alice@example.org"));
  // Records the number of busy retries as a test property in the test report.
  RecordProperty("busy_retries", busy.load());
}

}  // namespace
}  // namespace ondral::test

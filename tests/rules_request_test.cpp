// rules_request_test.cpp - filtering rules as whole requests: new mail
// fetched from a real Dovecot is moved, copied, forwarded (through a real
// SMTP server) or deleted by the user's rules, with the rule log on the
// page; a stub is filed when its body is fetched; two mailboxes that
// forward to each other forward each message once; and the rules page
// saves rows and refuses forwards to the user's own addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "rules/rules.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/request_state.h"
#include "support/smtp.h"

namespace ondral::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The tests read folder 0 as new mail and folder 1 as the place where Delete puts messages. Folder
// 2 is read only to show that nothing lands there. The three constants are the numbers the fixture
// gives the folders named in rules.
constexpr int kWork = 3, kShop = 4, kArchive = 5;

// Each template marks its page by name and puts the fields under test in brackets. Tests can then
// find the error, the rule log and each row's subject exactly.
const char* const kTemplates[][2] = {
    {"list.tpl",
     "LIST error=[%%error%%] log=[%%rule_log%%]\n%%begin_list%%\nROW s=[%%h_subject%%] id=%%item%%\n%%end_list%%\n"},
    {"item.tpl", "ITEM s=[%%h_subject%%] log=[%%rule_log%%]\n"},
    {"rules.tpl", "RULES error=[%%error%%] msg=[%%msg%%]\n"},
    {"error.tpl", "ERROR [%%error%%]\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
};

// message - a message as a server holds it.
std::string message(const std::string& from, const std::string& to, const std::string& subject, const std::string& body,
                    const std::string& extra = {}) {
  // The counter and the process id give every message a distinct Message-ID, within one run and
  // across test processes. Headers end in CRLF, and any extra headers are placed before the empty
  // line that starts the body.
  static int seq = 0;
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <rules" +
         std::to_string(++seq) + "." + std::to_string(::getpid()) +
         "@example.com>\r\nDate: Tue, 2 Jan 2024 09:00:00 +0000\r\n" + extra + "\r\n" + body;
}

// Fills one Rule. exact goes to xrule_case, which the cases below show as case-sensitive matching:
// "Project" with exact 1 does not match "project notes".
Rule rule(const char* hdr, const char* contains, const char* action, const char* folder = "", const char* addr = "",
          int exact = 0) {
  Rule r;
  r.xrule_hdr = hdr;
  r.xrule_contains = contains;
  r.xrule_action = action;
  r.xrule_folder = folder;
  r.xrule_addr = addr;
  r.xrule_case = exact;
  return r;
}

// Each test starts with empty mailboxes for alice and bob and an empty SMTP capture. The test is
// skipped when either server is unavailable.
class RulesRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_ = Dovecot::instance();
    if (dovecot_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    smtp_ = Smtp::instance({});
    if (smtp_ == nullptr) GTEST_SKIP() << Smtp::unavailable_reason();
    smtp_->clear();
    dovecot_->reset_mailbox("alice");
    dovecot_->reset_mailbox("bob");
    for (const auto& t : kTemplates) site_.tpl(t[0], t[1]);
    // The ini is written before alice's Mailbox is made, and the settings below are applied to
    // that Mailbox.
    ini();
    alice_ = std::make_unique<Mailbox>(site_, "alice");
    // Mail stays on the server once fetched: what leaves new mail by a
    // rule must be deleted there by the rule.
    alice_->settings([](UserRecord& u) {
      u.pop[0].xpop_pass = "alice pw";
      u.pop[0].xpop_del = 0;
    });
    // These folders carry the numbers given in the constants and the titles that rules name.
    alice_->folder(kWork, "Work");
    alice_->folder(kShop, "Shop");
    alice_->folder(kArchive, "Archive");
  }

  // The ini points mail fetching at the local mail server's port and sending at the capture
  // server, with SMTP authentication on and TLS off. "log rules" also copies rule actions into the
  // site log. Tests call this again with extra lines.
  void ini(const std::string& extra = {}) {
    site_.ini("hash_method 2\npophost 127.0.0.1\nport " + std::to_string(dovecot_->port()) +
              "\npop_timeout 10\nfetch_min 0\nmcache_kbytes -1\ndomain example.org\nsmtphost 127.0.0.1\nsmtp_port " +
              std::to_string(smtp_->port()) + "\nsmtp_auth true\nsmtp_tls off\nlog rules\n" + extra);
  }

  // nrules is set together with the vector, so the two always agree.
  static void set_rules(Mailbox& mb, const std::vector<Rule>& rules) {
    mb.settings([&rules](UserRecord& u) {
      u.rules = rules;
      u.nrules = static_cast<int>(rules.size());
    });
  }

  // list_new, with the user's token, fetches new mail and applies the rules within one request.
  CgiResult check(const Mailbox& mb) const { return site_.get("cmd=list_new&utoken=" + mb.token()); }

  // open_user - this process as a request of the user (settings read,
  // lock held); close_user ends it.
  void open_user(const Mailbox& mb) const {
    // start_request reads the site's ini, and user_getinfo loads the user's settings and takes the
    // lock. Every caller must release it with user_unlock.
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(mb.identity());
    ASSERT_EQ(user_getinfo(false, false), 1);
  }

  // subjects - the subjects in a folder, as the next request reads them.
  std::vector<std::string> subjects(const Mailbox& mb, int fld) const {
    std::vector<std::string> out;
    open_user(mb);
    // fld_readxov loads the folder's index into mainidx(). Records flagged deleted are skipped.
    // Sorting makes the comparisons independent of index order.
    if (fld_readxov(fld))
      for (const MessageRecord& r : mainidx().recs)
        if (!flag_has(r[kFFlags], "deleted,")) out.push_back(r[kFSubject]);
    user_unlock();
    std::sort(out.begin(), out.end());
    return out;
  }

  // record - a copy of the record with this subject in a folder ("_id" empty
  // when there is none) and its message file.
  std::pair<MessageRecord, std::string> record(const Mailbox& mb, int fld, const std::string& subject) const {
    std::pair<MessageRecord, std::string> out;
    open_user(mb);
    // If several records have this subject, the last one wins. The message file is found through
    // the leading number of the record's id.
    if (fld_readxov(fld))
      for (const MessageRecord& r : mainidx().recs)
        if (r[kFSubject] == subject && !flag_has(r[kFFlags], "deleted,")) {
          out.first = r;
          out.second = read_file(fld_item(fld, static_cast<int>(atoi_prefix(r[kFId]))));
        }
    user_unlock();
    return out;
  }

  // rule_lines - the rule lines of the user's settings file.
  std::vector<std::string> rule_lines(const Mailbox& mb) const {
    std::vector<std::string> out;
    // The settings file is read as plain text, and lines starting "rule " are kept in file order.
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    const std::string text = read_file(user_file(mb.identity()));
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t e = text.find('\n', at);
      // A last line without a newline is still taken in full.
      if (e == std::string::npos) e = text.size();
      const std::string line = text.substr(at, e - at);
      if (line.rfind("rule ", 0) == 0) out.push_back(line);
      at = e + 1;
    }
    return out;
  }

  Site site_;
  Dovecot* dovecot_ = nullptr;
  Smtp* smtp_ = nullptr;
  std::unique_ptr<Mailbox> alice_;
};

// ------------------------------------------------------- rules on new mail

TEST_F(RulesRequest, MessagesAndRulesTable) {
  // Rule order matters, because a move or a failed action stops the later rules for that message.
  // "Invoice 42" only gets a copy, because "INVOICE" matches without exact. "Project for the boss"
  // is moved by the Project rule before the boss copy can run. Neither the (No Rule) row nor the
  // Sender rule with empty text deletes anything.
  set_rules(*alice_, {
                         rule("Subject", "INVOICE", "Copy", "Archive"),
                         rule("From", "@shop.example", "Move", "Shop"),
                         rule("Subject", "Project", "Move", "Work", "", 1),
                         rule("Body", "unsubscribe", "Delete"),
                         rule("To", "team@", "Forward", "", "bob@example.net"),
                         rule("CC", "boss@", "Move", "Nowhere"),
                         rule("Subject", "boss", "Copy", "Archive"),
                         rule("Subject",
                              "Gr\xc3\xbc\xc3\x9f"
                              "e",
                              "Copy", "Work", "", 1),
                         rule("Subject", "selfie", "Forward", "", "alice"),
                         rule("(No Rule)", "Invoice", "Delete"),
                         rule("Sender", "", "Delete"),
                     });
  // folders is every folder where the subject must appear once and only once. on_server says
  // whether the message still sits on the server after the check.
  struct Case {
    std::string from, to, subject, body, extra;
    std::set<int> folders;  // where it ends up
    bool on_server;
  };
  const Case cases[] = {
      {"billing@corp.example", "alice@example.org", "Invoice 42", "Pay.\r\n", "", {0, kArchive}, true},
      {"orders@shop.example", "alice@example.org", "invoice for order 7", "Thanks.\r\n", "", {kArchive, kShop}, false},
      {"pat@example.com", "alice@example.org", "project notes", "lower case\r\n", "", {0}, true},
      {"pat@example.com", "alice@example.org", "Project plan", "Capitals\r\n", "", {kWork}, false},
      {"pat@example.com", "alice@example.org", "Project for the boss", "Moved.\r\n", "", {kWork}, false},
      {"news@list.example",
       "alice@example.org",
       "Weekly news",
       "News.\r\nTo Unsubscribe click here.\r\n",
       "",
       {1},
       false},
      {"pat@example.com", "team@example.org", "Team lunch", "Noon.\r\n", "", {0}, true},
      {"pat@example.com",
       "alice@example.org",
       "Report for the boss",
       "Figures.\r\n",
       "Cc: boss@example.org\r\n",
       {0},
       true},
      {"pat@example.com",
       "alice@example.org",
       "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=",
       "Hallo.\r\n",
       "",
       {0, kWork},
       true},
      {"pat@example.com", "alice@example.org", "selfie time", "Me.\r\n", "", {0}, true},
  };
  for (const Case& c : cases) dovecot_->put_message("alice", message(c.from, c.to, c.subject, c.body, c.extra));

  // A single check fetches all ten messages and applies the rules to them.
  const CgiResult r = check(*alice_);
  const std::string page = r.body();
  ASSERT_THAT(page, HasSubstr("LIST error=[] log=[")) << r.out << site_.log();

  // Each folder is read once. Then every case's subject must appear exactly once in each of its
  // expected folders and nowhere else.
  const int folders[] = {0, 1, 2, kWork, kShop, kArchive};
  std::map<int, std::vector<std::string>> in;
  for (int f : folders) in[f] = subjects(*alice_, f);
  int left_on_server = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    for (int f : folders) {
      const bool there = std::count(in[f].begin(), in[f].end(), c.subject) == 1;
      EXPECT_EQ(there, c.folders.count(f) == 1) << "folder " << f;
    }
    left_on_server += c.on_server ? 1 : 0;
  }
  // Moves and deletes removed the server copy, but copies, forwards and failed actions left it.
  // Hence only the messages still in new mail remain on the server.
  EXPECT_EQ(dovecot_->message_count("alice"), left_on_server);
  // A filed message is whole, as the server had it.
  const auto [moved, text] = record(*alice_, kWork, "Project plan");
  EXPECT_EQ(moved[kFRemote], "0");
  EXPECT_THAT(text, HasSubstr("Subject: Project plan\n"));
  EXPECT_THAT(text, HasSubstr("\nCapitals\n"));

  // One forward, through the SMTP path of sending (signed in as alice).
  const std::vector<Smtp::Message> sent = smtp_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rcpt_tos, std::vector<std::string>{"bob@example.net"});
  EXPECT_EQ(sent[0].auth_user, "alice");
  EXPECT_THAT(sent[0].eml, HasSubstr("Subject: Team lunch\r\n"));
  EXPECT_THAT(lower(sent[0].eml), HasSubstr("resent-to: bob@example.net\r\n"));
  EXPECT_THAT(sent[0].eml, HasSubstr("\r\nNoon.\r\n"));
  EXPECT_THAT(record(*alice_, 0, "Team lunch").first[kFFlags], HasSubstr("forwarded,"));

  // The rule log, on the page of the same request.
  for (const char* line : {
           "Copying (Invoice 42 billing@corp.example) to (Archive) matched (INVOICE)",
           "Copying (invoice for order 7 orders@shop.example) to (Archive) matched (INVOICE)<br>"
           "Moving (invoice for order 7 orders@shop.example) to (Shop) matched (@shop.example)",
           "Moving (Project plan pat@example.com) to (Work) matched (Project)",
           "Deleted (Weekly news news@list.example) matched (unsubscribe)",
           "Forwarding (Team lunch pat@example.com) to (bob@example.net) matched (team@)",
           "Moving (Report for the boss pat@example.com) to (Nowhere) matched (boss@)<br>"
           "copy: Could not find folder (Nowhere)",
           "Copying (Gr\xc3\xbc\xc3\x9f"
           "e aus K\xc3\xb6ln pat@example.com) to (Work) matched (Gr\xc3\xbc\xc3\x9f"
           "e)",
           "Forwarding (selfie time pat@example.com) to (alice) matched (selfie)<br>"
           "Not forwarded: alice@example.org is your own address",
       }) {
    EXPECT_THAT(page, HasSubstr(line));
  }
  // A failed action ends the rules for that message, and so does a move.
  EXPECT_THAT(page, Not(HasSubstr("Copying (Report for the boss")));
  EXPECT_THAT(page, HasSubstr("Moving (Project for the boss pat@example.com) to (Work) matched (Project)"));
  EXPECT_THAT(page, Not(HasSubstr("Copying (Project for the boss")));
  // The first "]\n" closes the log=[...] field, so the check covers the rule log and not the ROW
  // lines, which do list "project notes".
  const std::string log = page.substr(0, page.find("]\n"));
  EXPECT_THAT(log, Not(HasSubstr("project notes")));
  // Because of "log rules", the same entries reach the site log with a "Rules: " prefix.
  EXPECT_THAT(site_.log(), HasSubstr("Rules: Moving (Project plan"));

  // The next check finds nothing new and applies nothing again.
  smtp_->clear();
  const CgiResult again = check(*alice_);
  EXPECT_THAT(again.body(), HasSubstr("log=[]")) << again.out;
  EXPECT_THAT(smtp_->messages(), IsEmpty());
}

// A check that ends with RSET (ini rset) keeps the server deletes of
// rules: the message filed does not arrive again.
TEST_F(RulesRequest, ServerDeletesOfRulesStandWithRset) {
  // With rset, the session would end with RSET. The log shows that it does not quit that way while
  // deletes are pending, so the moved and deleted messages leave the server and only "stays"
  // remains.
  ini("rset true\n");
  set_rules(*alice_, {rule("Subject", "filed", "Move", "Work"), rule("Subject", "junk", "Delete")});
  dovecot_->put_message("alice", message("a@example.com", "alice@example.org", "to be filed", "One.\r\n"));
  dovecot_->put_message("alice", message("b@example.com", "alice@example.org", "junk mail", "Two.\r\n"));
  dovecot_->put_message("alice", message("c@example.com", "alice@example.org", "stays", "Three.\r\n"));
  const CgiResult r = check(*alice_);
  ASSERT_THAT(r.body(), HasSubstr("Moving (to be filed")) << r.out << site_.log();
  EXPECT_THAT(site_.log(), HasSubstr("Cant quit with rset as doing dele"));
  EXPECT_EQ(dovecot_->message_count("alice"), 1);
  (void)check(*alice_);
  EXPECT_THAT(subjects(*alice_, 0), ElementsAre("stays"));
  EXPECT_THAT(subjects(*alice_, kWork), ElementsAre("to be filed"));
  EXPECT_THAT(subjects(*alice_, 1), ElementsAre("junk mail"));
}

TEST_F(RulesRequest, StubIsFiledWhenItsBodyIsFetched) {
  // mcache_kbytes 2 makes a message of over 6000 bytes arrive as a stub marked rbody, without its
  // body.
  ini("mcache_kbytes 2\n");
  set_rules(*alice_, {rule("Subject", "quarterly", "Move", "Archive")});
  std::string body;
  while (body.size() < 6000) body += "A long line of the report, to make the message large enough.\r\n";
  const std::string sent = message("cfo@corp.example", "alice@example.org", "Quarterly report", body);
  dovecot_->put_message("alice", sent);

  // The check leaves a stub: no rule runs on a body that is not there.
  const CgiResult r = check(*alice_);
  EXPECT_THAT(r.body(), HasSubstr("ROW s=[Quarterly report]")) << r.out << site_.log();
  EXPECT_THAT(r.body(), HasSubstr("log=[]"));
  const auto [stub, stub_text] = record(*alice_, 0, "Quarterly report");
  ASSERT_FALSE(stub[kFId].empty());
  EXPECT_THAT(stub[kFFlags], HasSubstr("rbody,"));

  // Opening it fetches the body; the rule files it and the list says so.
  const CgiResult open = site_.get("cmd=item&fld=0&item=" + stub[kFId] + "&utoken=" + alice_->token());
  EXPECT_THAT(open.body(), HasSubstr("LIST")) << open.out << site_.log();
  EXPECT_THAT(open.body(), HasSubstr("Moving (Quarterly report cfo@corp.example) to (Archive) matched (quarterly)"));
  EXPECT_THAT(subjects(*alice_, 0), IsEmpty());
  const auto [filed, text] = record(*alice_, kArchive, "Quarterly report");
  EXPECT_FALSE(flag_has(filed[kFFlags], "rbody,"));
  // The filed file equals the text that was sent, with line ends converted. The fetch also removed
  // the server copy.
  EXPECT_EQ(text, lf_text(sent));
  EXPECT_EQ(dovecot_->message_count("alice"), 0);
}

TEST_F(RulesRequest, LoopingPairForwardsEachMessageOnce) {
  // Each user forwards every message whose From contains "@" to the other user, so only the
  // detection of earlier forwards stops a loop.
  Mailbox bob(site_, "bob");
  bob.settings([](UserRecord& u) { u.pop[0].xpop_pass = "b0b-secret"; });
  set_rules(*alice_, {rule("From", "@", "Forward", "", "bob@example.org")});
  set_rules(bob, {rule("From", "@", "Forward", "", "alice@example.org")});

  // Alice's new message goes to bob.
  dovecot_->put_message("alice", message("carol@example.com", "alice@example.org", "Hello loop", "Hi.\r\n"));
  const CgiResult a1 = check(*alice_);
  EXPECT_THAT(a1.body(), HasSubstr("Forwarding (Hello loop carol@example.com) to (bob@example.org)")) << a1.out;
  std::vector<Smtp::Message> sent = smtp_->messages();
  ASSERT_EQ(sent.size(), 1u) << site_.log();
  EXPECT_EQ(sent[0].rcpt_tos, std::vector<std::string>{"bob@example.org"});

  // Bob receives it, and a message of his own: only the new one goes on.
  dovecot_->put_message("bob", sent[0].eml);
  dovecot_->put_message("bob", message("dave@example.com", "bob@example.org", "Fresh for bob", "Hey.\r\n"));
  const CgiResult b1 = check(bob);
  EXPECT_THAT(b1.body(), HasSubstr("Not forwarded again: this message was forwarded here before")) << b1.out;
  EXPECT_THAT(b1.body(), HasSubstr("Forwarding (Fresh for bob dave@example.com) to (alice@example.org)"));
  sent = smtp_->messages();
  ASSERT_EQ(sent.size(), 2u) << site_.log();
  EXPECT_EQ(sent[1].rcpt_tos, std::vector<std::string>{"alice@example.org"});
  EXPECT_THAT(sent[1].eml, HasSubstr("Subject: Fresh for bob\r\n"));
  // Both stay in bob's new mail.
  EXPECT_THAT(subjects(bob, 0), ElementsAre("Fresh for bob", "Hello loop"));

  // Bob's forward reaches alice: it is not sent back.
  dovecot_->put_message("alice", sent[1].eml);
  // Bob's forward reaching alice is refused in the same way, so the send count stays at 2.
  const CgiResult a2 = check(*alice_);
  EXPECT_THAT(a2.body(), HasSubstr("Not forwarded again")) << a2.out;
  EXPECT_EQ(smtp_->messages().size(), 2u);
}

// ------------------------------------------------------------ the rules page

// form - a urlencoded body of the rules page.
std::string form(const Mailbox& mb, const std::vector<std::pair<std::string, std::string>>& fields) {
  // The token travels in the body, as the save requires, and every field name and value is
  // URL-encoded.
  std::string body = "utoken=" + mb.token() + "&cmd=rules_save";
  for (const auto& [k, v] : fields) body += "&" + url_encode(k) + "=" + url_encode(v);
  return body;
}

// row - the fields of one rule row.
std::vector<std::pair<std::string, std::string>> row(int n, const std::string& hdr, const std::string& contains,
                                                     const std::string& action, const std::string& folder,
                                                     const std::string& addr, bool exact = false) {
  // The field names carry the row index. r_iscase is added only for exact rows, just as a checkbox
  // is sent only when it is ticked.
  const std::string i = std::to_string(n);
  std::vector<std::pair<std::string, std::string>> f = {{"r_header" + i, hdr},
                                                        {"r_contains" + i, contains},
                                                        {"r_action" + i, action},
                                                        {"r_dstfld" + i, folder},
                                                        {"r_addr" + i, addr}};
  if (exact) f.emplace_back("r_iscase" + i, "on");
  return f;
}

std::vector<std::pair<std::string, std::string>> rows(
    std::initializer_list<std::vector<std::pair<std::string, std::string>>> list) {
  // The rows are joined in order into one field list.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : list) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST_F(RulesRequest, ForwardToOwnAddressIsRefusedWhenSaved) {
  // Alice's own addresses include her login at the ini domain, her default reply address and the
  // reply address of a second POP account.
  alice_->settings([](UserRecord& u) {
    u.dflt_reply = "Alice Smith <a.smith@home.example>";
    u.pop[1].xpop_name = "127.0.0.1";
    u.pop[1].xpop_user = "alice2";
    u.pop[1].xpop_reply = "Alice at work <Alice@Work.Example>";
  });
  // Rows 0 to 3 each name one of her addresses. The match ignores case, is made entry by entry
  // within a list, and completes the bare "alice" with the domain. Row 4 forwards elsewhere and is
  // exact.
  const CgiResult r = site_.post(
      "", form(*alice_, rows({
                            row(0, "Subject", "a", "Forward", "(none)", "ALICE@Example.org"),
                            row(1, "From", "b", "Forward", "(none)", "Me <a.smith@HOME.example>"),
                            row(2, "To", "c", "Forward", "(none)", "friend@example.net, alice@work.example"),
                            row(3, "CC", "d", "Forward", "(none)", "alice"),
                            row(4, "Sender", "e", "Forward", "(none)", "friend@example.net", true),
                        })));
  const std::string b = r.body();
  ASSERT_THAT(b, HasSubstr("RULES")) << r.out << site_.log();
  // The page numbers rules from 1, so row 0 is "Rule 1". Each message quotes the address as
  // matched, and the bare login appears completed with the domain.
  EXPECT_THAT(b, HasSubstr("Rule 1: mail may not be forwarded to your own address ALICE@Example.org"));
  EXPECT_THAT(b, HasSubstr("Rule 2: mail may not be forwarded to your own address a.smith@HOME.example"));
  EXPECT_THAT(b, HasSubstr("Rule 3: mail may not be forwarded to your own address alice@work.example"));
  EXPECT_THAT(b, HasSubstr("Rule 4: mail may not be forwarded to your own address alice@example.org"));
  // When a rule is refused, no saved message is shown.
  EXPECT_THAT(b, HasSubstr("msg=[]"));
  // The rows stay, with their action taken off: nothing forwards to alice.
  EXPECT_THAT(rule_lines(*alice_), ElementsAre("rule 0 Subject\ta\t\t(none)\tALICE@Example.org\t0\t",
                                               "rule 1 From\tb\t\t(none)\tMe <a.smith@HOME.example>\t0\t",
                                               "rule 2 To\tc\t\t(none)\tfriend@example.net, alice@work.example\t0\t",
                                               "rule 3 CC\td\t\t(none)\talice\t0\t",
                                               "rule 4 Sender\te\tForward\t(none)\tfriend@example.net\t1\t"));
}

TEST_F(RulesRequest, SaveDropsEmptyAndDeletedRowsAndRenumbers) {
  // no_delete lists addresses that a Delete rule may not contain.
  ini("no_delete postmaster@example.org,abuse@example.org\n");
  set_rules(*alice_, {rule("Subject", "old", "Copy", "Work")});
  // rule_del=0 removes row 0. Row 1 has no header and row 2 no text, so both are dropped. Row 3 is
  // the rejected Delete: its text becomes "Invalid" and its action is cleared. Row 5 is a move
  // with no folder, which also loses its action. The four rows left are numbered 0 to 3.
  const CgiResult r = site_.post("", form(*alice_, rows({
                                                       row(0, "Subject", "old", "Copy", "Work", ""),
                                                       row(1, "(No Rule)", "dropped", "Move", "Work", ""),
                                                       row(2, "From", "", "Move", "Work", ""),
                                                       row(3, "Body", "abuse@example.org", "Delete", "(none)", ""),
                                                       row(4, "From", "spam", "Delete", "(none)", ""),
                                                       row(5, "Subject", "nowhere", "Move", "(none)", ""),
                                                       row(6, "To", "list@", "Move", "Shop", "", true),
                                                   })) +
                                         "&rule_del=0");
  const std::string b = r.body();
  ASSERT_THAT(b, HasSubstr("RULES")) << r.out << site_.log();
  EXPECT_THAT(b, HasSubstr("Invalid delete rule rejected because it contains abuse@example.org"));
  // The folder error names its row by form position, so row 5 is reported as Rule 6.
  EXPECT_THAT(b, HasSubstr("Rule 6: Move and Copy need a folder"));
  EXPECT_THAT(site_.log(), HasSubstr("Invalid delete rule rejected postmaster@example.org,abuse@example.org contains "
                                     "abuse@example.org"));
  EXPECT_THAT(rule_lines(*alice_),
              ElementsAre("rule 0 Body\tInvalid\t\t(none)\t\t0\t", "rule 1 From\tspam\tDelete\t(none)\t\t0\t",
                          "rule 2 Subject\tnowhere\t\t(none)\t\t0\t", "rule 3 To\tlist@\tMove\tShop\t\t1\t"));

  // Saving what the page now shows changes nothing; the page says so.
  const CgiResult again = site_.post(
      "",
      form(*alice_,
           rows({row(0, "Body", "Invalid", "", "(none)", ""), row(1, "From", "spam", "Delete", "(none)", ""),
                 row(2, "Subject", "nowhere", "", "(none)", ""), row(3, "To", "list@", "Move", "Shop", "", true)})));
  EXPECT_THAT(again.body(), HasSubstr("msg=[Your rules have been saved]")) << again.out;
  EXPECT_EQ(rule_lines(*alice_).size(), 4u);
}

// Without a token in the body, the save is refused and the stored rule stays as it was.
TEST_F(RulesRequest, SaveNeedsTheTokenInTheRequest) {
  set_rules(*alice_, {rule("Subject", "keep", "Copy", "Work")});
  // The token only in a cookie: what another site's form would bring.
  const std::string body = "cmd=rules_save&r_header0=Subject&r_contains0=changed&r_action0=Delete";
  const CgiResult r = site_.post("", body, "application/x-www-form-urlencoded",
                                 {{"HTTP_COOKIE", "utok=" + alice_->token()}});
  EXPECT_THAT(r.body(), HasSubstr("ERROR")) << r.out;
  EXPECT_THAT(r.body(), Not(HasSubstr("RULES")));
  EXPECT_THAT(rule_lines(*alice_), ElementsAre("rule 0 Subject\tkeep\tCopy\tWork\t\t0\t"));
}

// ------------------------------------------------------- the shipped pages

class RulesShippedPages : public RulesRequest {
 protected:
  // The shipped templates are used. The first rule's text holds markup characters to test
  // escaping, and the second rule is exact.
  void SetUp() override {
    RulesRequest::SetUp();
    if (IsSkipped()) return;
    ini("templates " + std::string(ONDRAL_SOURCE_DIR) + "/templates\n");
    set_rules(*alice_, {rule("Subject", "<b>\"odd\" & text", "Move", "Work"),
                        rule("To", "list@", "Forward", "", "bob@example.net", 1)});
  }
};

TEST_F(RulesShippedPages, HtmlPageShowsTheRulesAndEmptyRows) {
  // Two rules give the legends Rule 1 and Rule 2, followed by one New rule. The delete control has
  // values 0 and 1, so "2" must be absent.
  const CgiResult r = site_.get("cmd=rules&utoken=" + alice_->token());
  const std::string b = r.body();
  ASSERT_THAT(b, HasSubstr("<h1>Rules for new mail</h1>")) << r.out << site_.log();
  EXPECT_THAT(b, HasSubstr("name=\"cmd\" value=\"rules_save\""));
  EXPECT_THAT(b, HasSubstr("name=\"utoken\" value=\""));
  EXPECT_THAT(b, HasSubstr("<legend>Rule 1</legend>"));
  EXPECT_THAT(b, HasSubstr("<legend>Rule 2</legend>"));
  EXPECT_THAT(b, HasSubstr("<legend>New rule</legend>"));
  EXPECT_THAT(b, Not(HasSubstr("<legend>Rule 3</legend>")));
  EXPECT_THAT(b, HasSubstr("<option selected value=\"Subject\">Subject"));
  EXPECT_THAT(b, HasSubstr("<option selected value=\"Move\">Move"));
  EXPECT_THAT(b, HasSubstr("<option selected value=\"Work\">Work"));
  // The rule text is placed into the attribute with <, >, " and & escaped.
  EXPECT_THAT(b, HasSubstr("value=\"&lt;b&gt;&quot;odd&quot; &amp; text\""));
  EXPECT_THAT(b, HasSubstr("name=\"r_iscase1\" checked>"));
  EXPECT_THAT(b, HasSubstr("value=\"bob@example.net\""));
  EXPECT_THAT(b, HasSubstr("name=\"rule_del\" value=\"1\""));
  EXPECT_THAT(b, Not(HasSubstr("name=\"rule_del\" value=\"2\"")));
  EXPECT_THAT(b, HasSubstr("name=\"r_header5\""));  // four empty rows
  EXPECT_THAT(b, Not(HasSubstr("name=\"r_header6\"")));
  // In the menu link, & is written as &amp; inside the HTML.
  EXPECT_THAT(b, HasSubstr("?cmd=rules&amp;utoken="));  // the menu link
  // No "%%" is left, which shows that every placeholder was filled.
  EXPECT_THAT(b, Not(HasSubstr("%%")));
}

TEST_F(RulesShippedPages, WmlCardIsWellFormedAndPostsEveryRow) {
  // In WML, a select shows its choice through its value attribute, so no option may carry "
  // selected". Each row's postfield reads its own variable.
  ini("templates " + std::string(ONDRAL_SOURCE_DIR) + "/templates\nwml true\n");
  const CgiResult r = site_.get("cmd=rules&utoken=" + alice_->token());
  const std::string b = r.body();
  EXPECT_THAT(r.header(), HasSubstr("text/vnd.wap.wml"));
  EXPECT_THAT(b, HasSubstr("<select name=\"h0\" value=\"Subject\">"));
  EXPECT_THAT(b, HasSubstr("<select name=\"a1\" value=\"Forward\">"));
  EXPECT_THAT(b, HasSubstr("<postfield name=\"r_addr5\" value=\"$(d5)\"/>"));
  EXPECT_THAT(b, Not(HasSubstr(" selected")));
  // The card is written to a file and checked as well-formed XML with xmllint, but only when
  // xmllint is installed.
  TempDir scratch;
  const std::string path = scratch.write("rules.wml", b);
  if (std::system("xmllint --version >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << b;
  }
}

}  // namespace
}  // namespace ondral::test

// filing_request_test.cpp - moving, copying and deleting mail, the folder
// page, the trash and rebuilding the indexes, as whole requests through the
// built program. Mail still on the server is checked on a real Dovecot (the
// server's mailbox is counted after each step); a server that drops the
// connection in the middle of a body is a scripted peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "request/encode.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/request_state.h"
#include "support/scripted_peer.h"

namespace ondral::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each page is reduced to one line per fact the tests match on. The list page prints a LIST
// header, then one ROW line per message between its begin_list and end_list markers. The folder
// page prints one F line per folder. SetUp installs all of them, so subjects_of, row_of and every
// HasSubstr below depend on these exact shapes.
const char* kTemplates[][2] = {
    {"list.tpl",
     "LIST fld=%%fld%% nitems=%%nitems%% error=[%%error%%] msg=[%%msg%%] unread=%%tunread%%\n%%begin_list%%\n"
     "ROW id=%%item%% s=[%%h_subject%%] read=%%h_isread%%\n%%end_list%%\nEND\n"},
    {"item.tpl", "ITEM item=%%item%% s=[%%h_subject_raw%%] msg=[%%msg%%] error=[%%error%%]\n"},
    {"folders.tpl",
     "FOLDERS error=[%%error%%] msg=[%%msg%%]\n%%begin_flist%%\n"
     "F id=%%f_id%% name=[%%f_name%%] msgs=%%f_msgs%% rename=[%%f_rename%%] delete=[%%f_delete%%]\n"
     "%%end_flist%%\nTOTAL %%f_tmsgs%%\n"},
    {"ok.tpl", "OK msg=[%%msg%%]\n"},
    {"trash.tpl", "TRASH nitems=%%nitems%%\n"},
    {"error.tpl", "ERROR [%%error%%]\n"},
    {"pick.tpl", "PICK msg=[%%msg%%]\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
    {"logout.tpl", "LOGOUT %%error%%\n"},
};

// subjects_of - the "s=[...]" of the ROW lines of a list page.
std::vector<std::string> subjects_of(const std::string& body) {
  // The result keeps the page's row order; only subjects() sorts, so list-page comparisons test
  // the order the program chose.
  std::vector<std::string> out;
  // p is moved one past each match, so the next search starts after this ROW. A page with no ROW
  // line gives an empty vector, as for an empty folder.
  for (std::size_t p = 0; (p = body.find("ROW ", p)) != std::string::npos; ++p) {
    // For "ROW id=5 s=[one] read=0", b lands just after "s=[" and the substring runs to the next
    // ']', giving "one".
    const std::size_t b = body.find("s=[", p) + 3;
    out.push_back(body.substr(b, body.find(']', b) - b));
  }
  return out;
}

// The Message-ID is built from the subject, so each subject makes a distinct message. With no body
// given the text is "This is <subject>.\r\n". Lines end in CRLF as a server would send them; tests
// comparing a stored file pass this text through lf_text first.
std::string message(const std::string& subject, const std::string& from = "Ann <ann@example.org>",
                    const std::string& body = "") {
  return "From: " + from + "\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\nDate: Mon, 4 Mar 2002 14:07:33 +0000\r\n\r\n" +
         (body.empty() ? "This is " + subject + ".\r\n" : body);
}

// Each test gets a fresh site and mailbox with folders 3 "Work" and 4 "Old". Requests go through
// post and get, which add the session token. Checks read the user's files in this process through
// in_process.
class FilingRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Templates and the ini are written before the Mailbox is made from the site.
    for (const auto& t : kTemplates) site_.tpl(t[0], t[1]);
    ini();
    mb_ = std::make_unique<Mailbox>(site_);
    mb_->folder(3, "Work");
    mb_->folder(4, "Old");
  }

  // Each call rewrites the whole ini from the base lines plus extra. A later call such as
  // ini("no_trash true\n") therefore drops any earlier extra, which is why the inbox tests pass
  // the pophost and port lines again whenever they change a setting.
  void ini(const std::string& extra = {}) { site_.ini("hash_method 2\npop_timeout 5\npop_retry 0\n" + extra); }

  // post - a posted form with the session token first.
  CgiResult post(const std::vector<std::pair<std::string, std::string>>& fields) {
    // The token goes first; every later name and value is url_encoded, so hostile names, spaces
    // and paths like "../1" reach the program exactly as written.
    std::string body = "utoken=" + mb_->token();
    for (const auto& [k, v] : fields) body += "&" + url_encode(k) + "=" + url_encode(v);
    return site_.post("", body);
  }
  // The token is appended after the caller's query, so the query must not be empty.
  CgiResult get(const std::string& query) { return site_.get(query + "&utoken=" + mb_->token()); }

  // in_process - this process reads the user's files as a request would.
  void in_process() {
    // Sets up the request state from the site's current ini before any fld_ or user_ call. It runs
    // again before each read, so a check sees settings changed by ini() since the last one.
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(mb_->identity());
  }

  // settings - the user's settings as they are on disk.
  UserRecord settings() {
    in_process();
    // Exactly 1 is expected from user_getinfo; anything else marks the test failed but still
    // returns a copy of g_ui.
    EXPECT_EQ(user_getinfo(false, false), 1);
    // The record is copied out of g_ui before user_unlock, so later requests or in_process calls
    // cannot change the value returned.
    UserRecord u = g_ui;
    user_unlock();
    return u;
  }

  // folder - the records of a folder's index on disk (subject order kept).
  std::vector<MessageRecord> folder(int f) {
    in_process();
    // fld_reset drops what an earlier read left in memory, so the index is read afresh from disk
    // each time.
    fld_reset();
    // A folder whose index cannot be read counts as empty; tests rely on this when they expect a
    // destination such as folder 3 to hold nothing.
    if (!fld_readxov(f)) return {};
    return std::vector<MessageRecord>(mainidx().recs.begin(), mainidx().recs.end());
  }
  std::vector<std::string> subjects(int f) {
    std::vector<std::string> out;
    for (const MessageRecord& r : folder(f)) out.push_back(r[kFSubject]);
    // Sorting makes these checks independent of index order; after the first move the inbox reads
    // {"three", "two"} whatever order the index keeps.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The id of the first record with that subject, or -1 when none has it. sel then builds
  // "sel_-1", which selects nothing.
  int id_of(int f, const std::string& subject) {
    for (const MessageRecord& r : folder(f))
      if (r[kFSubject] == subject) return static_cast<int>(atoi_prefix(r[kFId]));
    return -1;
  }
  std::string sel(int f, const std::string& subject) { return "sel_" + std::to_string(id_of(f, subject)); }

  // consistent - every folder's index matches its files; no journal left.
  void consistent(const std::map<std::string, std::string>& sent, std::initializer_list<int> folders) {
    for (int f : folders) {
      SCOPED_TRACE("folder " + std::to_string(f));
      in_process();
      expect_cache_consistent(f, sent);
    }
    in_process();
    EXPECT_FALSE(fs::exists(user_fname("filing.jnl")));
  }

  Site site_;
  std::unique_ptr<Mailbox> mb_;
};

// ------------------------------------------------------------ the inbox

class FilingInbox : public FilingRequest, public ::testing::WithParamInterface<bool> {
 protected:
  // Without a Dovecot instance the test is skipped before the base SetUp runs. With one, alice's
  // mailbox is emptied first, so each run starts with nothing on the server.
  void SetUp() override {
    d_ = Dovecot::instance();
    if (d_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    d_->reset_mailbox("alice");
    FilingRequest::SetUp();
    // The base ini is rewritten with the server's address and port and fetch_min 0.
    ini("pophost 127.0.0.1\nport " + std::to_string(d_->port()) + "\nfetch_min 0\n");
    const bool del = GetParam();
    // The parameter picks "delete on server": true sets xpop_del to 1, false to 0.
    mb_->settings([del](UserRecord& u) {
      u.pop[0].xpop_pass = "alice pw";
      u.pop[0].xpop_del = del ? 1 : 0;
    });
  }
  // Fetching is a list_new request; its page lists the inbox after the check.
  CgiResult fetch() { return get("cmd=list_new"); }
  Dovecot* d_ = nullptr;
};

// With the account deleting mail from the server as it is fetched ("delete
// on server" on) nothing is left there to delete; with it off, a message
// moved or deleted out of the inbox goes from the server too, and a copy
// leaves it.
TEST_P(FilingInbox, MoveCopyAndDeleteReachTheServer) {
  // Traced with the option off, the server count goes 3 after the fetch, 2 after the move, 2 after
  // the copy and 1 after the delete. With it on, every count is 0.
  const bool del = GetParam();
  std::map<std::string, std::string> sent;
  for (const char* s : {"one", "two", "three"}) {
    sent[s] = message(s);
    d_->put_message("alice", sent[s]);
  }
  const CgiResult f = fetch();
  ASSERT_EQ(subjects_of(f.body()).size(), 3u) << f.out << site_.log();
  // on_server(kept) is what the server should still hold: kept with the option off, always 0 with
  // it on.
  auto on_server = [&](int kept) { return del ? 0 : kept; };
  EXPECT_EQ(d_->message_count("alice"), on_server(3));

  const CgiResult mv = post({{"fld", "0"}, {sel(0, "one"), "on"}, {"dstfld", "3"}, {"movesel", "Move"}});
  EXPECT_THAT(mv.body(), HasSubstr("LIST fld=0 nitems=2 error=[]")) << mv.out << site_.log();
  EXPECT_EQ(subjects(0), (std::vector<std::string>{"three", "two"}));
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"one"}));
  // The moved record's remote field is "0": the copy in Work is no longer tied to the server.
  EXPECT_EQ(folder(3)[0][kFRemote], "0");
  EXPECT_EQ(d_->message_count("alice"), on_server(2));

  const CgiResult cp = post({{"fld", "0"}, {sel(0, "two"), "on"}, {"dstfld", "3"}, {"copysel", "Copy"}});
  EXPECT_THAT(cp.body(), HasSubstr("LIST fld=0 nitems=2 error=[]")) << cp.out;
  EXPECT_EQ(subjects(0), (std::vector<std::string>{"three", "two"}));
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(d_->message_count("alice"), on_server(2));

  // A delete from the inbox moves the message to the trash, folder 1, rather than erasing it.
  const CgiResult dl = post({{"fld", "0"}, {"item", std::to_string(id_of(0, "three"))}, {"delitem", "Delete"}});
  EXPECT_THAT(dl.body(), HasSubstr("LIST fld=0 nitems=1 error=[]")) << dl.out << site_.log();
  EXPECT_EQ(subjects(0), (std::vector<std::string>{"two"}));
  EXPECT_EQ(subjects(1), (std::vector<std::string>{"three"}));
  EXPECT_EQ(d_->message_count("alice"), on_server(1));

  // Nothing moved or deleted comes back with the next check.
  const CgiResult again = fetch();
  EXPECT_EQ(subjects_of(again.body()), (std::vector<std::string>{"two"})) << again.out;
  // The log must not hold "not found on pop server", so the next check did not ask the server for
  // a message it had already removed.
  EXPECT_THAT(site_.log(), Not(HasSubstr("not found on pop server")));
  consistent(sent, {0, 1, 3});
}

// The list reads a folder through its position file: every change - mail
// fetched, read, moved, deleted, a sort - shows on the very next list page.
TEST_P(FilingInbox, EveryChangeShowsOnTheNextListPage) {
  // Lists a folder and returns the page body; every call is a new request, so each sees the files
  // as the last request left them.
  auto list = [&](int f) { return get("cmd=list&fld=" + std::to_string(f)).body(); };
  const std::string empty = list(0);
  EXPECT_THAT(empty, HasSubstr("LIST fld=0 nitems=0 ")) << empty << site_.log();
  for (const char* s : {"one", "two"}) d_->put_message("alice", message(s));
  // Newest first: "two" was put on the server after "one".
  EXPECT_EQ(subjects_of(fetch().body()), (std::vector<std::string>{"two", "one"}));
  std::string page = list(0);
  EXPECT_EQ(subjects_of(page), (std::vector<std::string>{"two", "one"})) << page;
  EXPECT_THAT(page, HasSubstr("nitems=2 error=[] msg=[] unread=2"));

  const std::string one = std::to_string(id_of(0, "one"));
  // Opening "one" marks it read; the next list shows unread dropping from 2 to 1 and read=1 on its
  // row.
  EXPECT_THAT(get("cmd=item&fld=0&item=" + one).body(), HasSubstr("ITEM item=" + one + " s=[one]"));
  page = list(0);
  EXPECT_THAT(page, HasSubstr("unread=1"));
  EXPECT_THAT(page, HasSubstr("ROW id=" + one + " s=[one] read=1"));

  (void)post({{"fld", "0"}, {sel(0, "two"), "on"}, {"dstfld", "3"}, {"movesel", "Move"}});
  EXPECT_EQ(subjects_of(list(0)), (std::vector<std::string>{"one"}));
  EXPECT_EQ(subjects_of(list(3)), (std::vector<std::string>{"two"}));

  d_->put_message("alice", message("three"));
  d_->put_message("alice", message("a-four"));
  (void)fetch();
  // "three" and "a-four" arrive after "one", so they come before it, the latest first.
  EXPECT_EQ(subjects_of(list(0)), (std::vector<std::string>{"a-four", "three", "one"}));
  // Sorted by subject (the page lists the index from its end), then back
  // to the order of arrival.
  EXPECT_EQ(subjects_of(get("cmd=list&fld=0&sort_on=subject:").body()),
            (std::vector<std::string>{"a-four", "one", "three"}));
  // A plain list after sort_on=subject keeps the subject order: the chosen sort stays in effect
  // until another sort_on.
  EXPECT_EQ(subjects_of(list(0)), (std::vector<std::string>{"a-four", "one", "three"}));
  EXPECT_EQ(subjects_of(get("cmd=list&fld=0&sort_on=arrival").body()),
            (std::vector<std::string>{"a-four", "three", "one"}));

  (void)post({{"fld", "0"}, {"item", std::to_string(id_of(0, "three"))}, {"delitem", "Delete"}});
  page = list(0);
  EXPECT_EQ(subjects_of(page), (std::vector<std::string>{"a-four", "one"})) << page;
  // "three" was unread when deleted; of the two left only "a-four" is unread, so unread=1.
  EXPECT_THAT(page, HasSubstr("nitems=2 error=[] msg=[] unread=1"));
  EXPECT_EQ(subjects_of(list(1)), (std::vector<std::string>{"three"}));
}

// Names each instance On or Off after the delete-on-server parameter.
INSTANTIATE_TEST_SUITE_P(DeleteOnServer, FilingInbox, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

// A stub's body is fetched before it moves: the moved copy is the whole
// message, and the server's copy goes (a stub stays on the server whatever
// the account's choice, until its body is fetched).
TEST_P(FilingInbox, StubIsFetchedBeforeItMoves) {
  // mcache_kbytes 1 limits the cache to one kilobyte. The 80 lines of about 41 bytes each come to
  // roughly 3.3 KB, so the fetch stores only a stub. The pop lines are repeated because ini
  // replaces the whole file.
  ini("pophost 127.0.0.1\nport " + std::to_string(d_->port()) + "\nfetch_min 0\nmcache_kbytes 1\n");
  std::string big;
  for (int i = 0; i < 80; ++i) big += "line " + std::to_string(i) + " of a message too large to cache\r\n";
  const std::map<std::string, std::string> sent = {{"large", message("large", "Ann <ann@example.org>", big)}};
  d_->put_message("alice", sent.at("large"));
  (void)fetch();
  ASSERT_EQ(folder(0).size(), 1u);
  // The "rbody," flag marks the record as a stub whose body is still on the server.
  ASSERT_TRUE(flag_has(folder(0)[0][kFFlags], "rbody,")) << folder(0)[0][kFFlags];
  const CgiResult mv = post({{"fld", "0"}, {sel(0, "large"), "on"}, {"dstfld", "3"}, {"movesel", "Move"}});
  EXPECT_THAT(mv.body(), HasSubstr("error=[]")) << mv.out << site_.log();
  EXPECT_TRUE(folder(0).empty());
  const std::vector<MessageRecord> moved = folder(3);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(flag_has(moved[0][kFFlags], "rbody,"));
  EXPECT_EQ(moved[0][kFRemote], "0");
  in_process();
  // The moved file must be the whole message, not the stub text.
  EXPECT_EQ(read_file(fld_item(3, static_cast<int>(atoi_prefix(moved[0][kFId])))), lf_text(sent.at("large")));
  // Even with "delete on server" off, the server's copy is gone once the body has been fetched and
  // filed.
  EXPECT_EQ(d_->message_count("alice"), 0);
  consistent(sent, {0, 3});
}

// ------------------------------------------------ a server that drops out

// A stub whose server drops the connection in the middle of the body is
// neither moved, copied nor deleted: the stub stays as it was, nothing is
// filed, nothing is deleted on the server.
TEST_F(FilingRequest, StubWhoseServerDropsTheConnectionStaysWhereItWas) {
  // The same scene runs once for each button: move, copy, delete.
  const char* const buttons[] = {"movesel", "copysel", "delsel"};
  for (const char* button : buttons) {
    SCOPED_TRACE(button);
    ScriptedPeer peer;
    // The peer answers a login, reports one message of 9000 bytes and gives it the uidl the stub
    // record carries. It sends the first lines of the body to "retr 1", then resets the connection
    // in the middle of the body and accepts a second connection only to close it.
    peer.send("+OK ready\r\n")
        .expect("user alice")
        .send("+OK\r\n")
        .expect_prefix("pass ")
        .send("+OK logged in\r\n")
        .expect("stat")
        .send("+OK 1 9000\r\n")
        .expect("uidl")
        .send("+OK\r\n1 U-" + std::string(button) + "\r\n.\r\n")
        .expect("retr 1")
        .send("+OK\r\nSubject: big\r\n\r\nthe first lines of the body\r\n")
        .reset()
        .accept_again()
        .close();
    ASSERT_TRUE(peer.start());
    // Each variant has its own peer and port, so the ini is rewritten each time round.
    ini("pophost 127.0.0.1\nport " + std::to_string(peer.port()) + "\n");
    mb_->settings([](UserRecord& u) { u.pop[0].xpop_pass = "alice pw"; });
    // The stub as a check leaves it: the header, the flag, the explanation.
    const std::string stub_text = fld_stub_text("big", "", "", "left on the server");
    int id = 0;
    // Inside the settings callback, the inbox index is read first so that fld_addxov appends the
    // stub's record to what is already there.
    mb_->settings([&](UserRecord&) {
      ASSERT_EQ(fld_readxov(0), 1);
      MessageRecord r;
      r[kFUidl] = "U-" + std::string(button);
      r[kFMsgId] = "<big-" + std::string(button) + "@example.org>";
      r[kFSubject] = "big";
      // The record is made as a check leaves a stub: flag rbody, remote 1, with the server, user
      // and size the peer reports.
      r[kFFlags] = "rbody,";
      r[kFRemote] = "1";
      r[kFPophost] = "127.0.0.1";
      r[kFPopuser] = "alice";
      r[kFBytes] = "9000";
      id = fld_addxov(r);
      write_file(fld_item(0, id), stub_text);
    });
    // An id of 0 means the record was never added; the rest of the variant would then select
    // nothing.
    ASSERT_GT(id, 0);
    const std::vector<MessageRecord> before = folder(0);
    const CgiResult r = post({{"fld", "0"}, {"sel_" + std::to_string(id), "on"}, {"dstfld", "3"}, {button, "1"}});
    // Every button must report the failed read instead of acting on the partial body.
    EXPECT_THAT(r.body(), HasSubstr("pop read of remote message failed")) << r.out << site_.log();
    peer.finish();
    // No line the peer received may be a dele command.
    for (const std::string& line : peer.received()) EXPECT_THAT(line, Not(HasSubstr("dele")));
    const std::vector<MessageRecord> after = folder(0);
    ASSERT_EQ(after.size(), before.size());
    // The last record, the one added above, keeps its stub flag and its tie to the server.
    EXPECT_EQ(after.back()[kFFlags], "rbody,");
    EXPECT_EQ(after.back()[kFRemote], "1");
    in_process();
    EXPECT_EQ(read_file(fld_item(0, id)), stub_text);
    EXPECT_TRUE(subjects(3).empty());
    EXPECT_TRUE(subjects(1).empty());
    // An empty sent map: the folders must be consistent with no message at all filed.
    consistent({}, {0, 1, 3});
    // The next variant starts from an empty inbox.
    mb_->settings([&](UserRecord&) {
      ASSERT_EQ(fld_readxov(0), 1);
      (void)fld_killrec(fld_findid(id));
      ASSERT_EQ(fld_write(0), 1);
      ::unlink(fld_item(0, id).c_str());
    });
  }
}

// ------------------------------------------------------------ other folders

TEST_F(FilingRequest, OtherFoldersTheTrashAndNoTrash) {
  // Four messages are filed straight into Work, bypassing any server.
  std::map<std::string, std::string> sent;
  for (const char* s : {"a", "b", "c", "d"}) {
    sent[s] = message(s);
    (void)mb_->add(lf_text(sent[s]), 3);
  }
  // The message page's move: then the neighbouring message.
  const CgiResult mv = post({{"fld", "3"}, {"item", std::to_string(id_of(3, "b"))}, {"dstfld", "4"}, {"moveton", "1"}});
  // After the message page's move, the page shown is the neighbouring message "a", not the list.
  EXPECT_THAT(mv.body(), HasSubstr("ITEM item=" + std::to_string(id_of(3, "a")) + " s=[a]")) << mv.out << site_.log();
  EXPECT_EQ(subjects(4), (std::vector<std::string>{"b"}));
  // A selection to the trash.
  const CgiResult ds = post({{"fld", "3"}, {sel(3, "a"), "on"}, {sel(3, "c"), "on"}, {"delsel", "Delete"}});
  // Two selected messages leave Work; only "d" remains there, and the trash holds "a" and "c".
  EXPECT_THAT(ds.body(), HasSubstr("LIST fld=3 nitems=1 error=[]")) << ds.out;
  EXPECT_EQ(subjects(1), (std::vector<std::string>{"a", "c"}));
  // In the trash a delete is for good.
  const CgiResult dt = post({{"fld", "1"}, {"item", std::to_string(id_of(1, "a"))}, {"delitem", "1"}});
  // nitems=1 shows "a" is gone and "c" is the only message left.
  EXPECT_THAT(dt.body(), HasSubstr("LIST fld=1 nitems=1")) << dt.out;
  EXPECT_EQ(subjects(1), (std::vector<std::string>{"c"}));
  // The "item_del_" field of any form.
  const CgiResult idel = post({{"fld", "4"}, {"item_del_" + std::to_string(id_of(4, "b")), "x"}});
  EXPECT_THAT(idel.body(), HasSubstr("LIST fld=4 nitems=0")) << idel.out;
  EXPECT_EQ(subjects(1), (std::vector<std::string>{"b", "c"}));
  // With no_trash, gone at once.
  ini("no_trash true\n");
  const CgiResult nt = post({{"fld", "3"}, {sel(3, "d"), "on"}, {"delsel", "Delete"}});
  EXPECT_THAT(nt.body(), HasSubstr("LIST fld=3 nitems=0")) << nt.out;
  EXPECT_EQ(subjects(1), (std::vector<std::string>{"b", "c"}));
  consistent(sent, {1, 3, 4});
}

TEST_F(FilingRequest, SelectionMistakesChangeNothing) {
  (void)mb_->add(lf_text(message("a")), 3);
  // why labels the case in the trace; error is a piece of the message the error page must show.
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* error;
  };
  const std::string a = sel(3, "a");
  // Each case has one mistake: nothing selected, the source as destination, an unknown number, a
  // path, no destination, or an id with no message.
  const Case cases[] = {
      {"nothing selected", {{"fld", "3"}, {"dstfld", "4"}, {"movesel", "1"}}, "No items selected"},
      {"the folder itself", {{"fld", "3"}, {a, "on"}, {"dstfld", "3"}, {"movesel", "1"}}, "Source=Destination"},
      {"no such folder", {{"fld", "3"}, {a, "on"}, {"dstfld", "9"}, {"copysel", "1"}}, "Invalid folder number 9"},
      {"a path for a folder", {{"fld", "3"}, {a, "on"}, {"dstfld", "../1"}, {"movesel", "1"}}, "Invalid folder"},
      {"no destination", {{"fld", "3"}, {a, "on"}, {"movesel", "1"}}, "Choose a folder"},
      {"a message that is not there", {{"fld", "3"}, {"item", "999"}, {"delitem", "1"}}, "Cant find message 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // After every refusal Work still holds only "a" and Old stays empty, so a refused request left
    // no partial change.
    const CgiResult r = post(c.fields);
    EXPECT_THAT(r.body(), HasSubstr("ERROR [")) << r.out;
    EXPECT_THAT(r.body(), HasSubstr(c.error)) << r.out;
    EXPECT_EQ(subjects(3), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(subjects(4).empty());
  }
  // A request that carries the token only in its cookie changes nothing.
  const CgiResult cookie = site_.post("", "fld=3&" + a + "=on&dstfld=4&movesel=1", "application/x-www-form-urlencoded",
                                      {{"HTTP_COOKIE", "utok=" + mb_->token()}});
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"a"})) << cookie.out;
}

TEST_F(FilingRequest, RejectPutsTheSenderOnTheRejectList) {
  (void)mb_->add(lf_text(message("spam1", "Spammer <spam@example.net>")), 3);
  (void)mb_->add(lf_text(message("spam2", "x@example.net")), 3);
  (void)mb_->add(lf_text(message("keep")), 3);
  // The selected spam goes to the trash, leaving two messages in Work, and its bare address is
  // added to reject_from.
  const CgiResult r = post({{"fld", "3"}, {sel(3, "spam1"), "on"}, {"rejsel", "1"}});
  EXPECT_THAT(r.body(), HasSubstr("LIST fld=3 nitems=2")) << r.out;
  EXPECT_EQ(settings().reject_from, (std::vector<std::string>{"spam@example.net"}));
  // Sorts a copy, since the order of reject_from is not part of what is checked.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The message page's variant: no trash copy.
  const CgiResult one = post({{"fld", "3"}, {"item", std::to_string(id_of(3, "spam2"))}, {"reject", "1"}});
  EXPECT_THAT(one.out, Not(HasSubstr("ERROR"))) << one.out << site_.log();
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(subjects(1), (std::vector<std::string>{"spam1"}));
  EXPECT_EQ(sorted(settings().reject_from), (std::vector<std::string>{"spam@example.net", "x@example.net"}));
}

TEST_F(FilingRequest, SwitchAndSendersToThePickListAndABook) {
  // A message filed in the inbox, whose id the pick-list request names.
  const int id = mb_->add(lf_text(message("hello")), 0);
  // The switch button opens the folder named by dstfld.
  const CgiResult sw = post({{"dstfld", "3"}, {"switch", "Open"}});
  EXPECT_THAT(sw.body(), HasSubstr("LIST fld=3")) << sw.out;
  // The sender goes on the pick list; the page shows it with its angle brackets escaped.
  const CgiResult pick = post(
      {{"fld", "0"}, {"item", std::to_string(id)}, {"h_from", "Ann <ann@example.org>"}, {"addfrom", "1"}});
  EXPECT_THAT(pick.body(), HasSubstr("ITEM item=" + std::to_string(id) +
                                     " s=[hello] msg=[Added Ann &lt;ann@example.org&gt; to your pick list]"))
      << pick.out;
  const UserRecord u = settings();
  EXPECT_NE(std::find(u.ufrom.begin(), u.ufrom.end(), "Ann <ann@example.org>"), u.ufrom.end());
  // A second add of the same sender is refused with a message, not an error page.
  const CgiResult twice = post({{"h_from", "Ann <ann@example.org>"}, {"addfrom", "1"}});
  EXPECT_THAT(twice.body(), HasSubstr("PICK msg=[Ann &lt;ann@example.org&gt; is already in your pick list]"));
  // The addfroma button adds the sender to the main address book, read back below from main.abk.
  const CgiResult book = post({{"h_from", "Ann <ann@example.org>"}, {"addfroma", "1"}});
  EXPECT_THAT(book.body(), HasSubstr("PICK msg=[Added Ann &lt;ann@example.org&gt; to your main address book]"))
      << book.out << site_.log();
  in_process();
  EXPECT_THAT(read_file(user_fname("main.abk")), HasSubstr("Ann <ann@example.org>"));
  // A value with no address in it gives an error page.
  const CgiResult none = post({{"h_from", "<script>"}, {"addfrom", "1"}});
  EXPECT_THAT(none.body(), HasSubstr("ERROR [There is no address to add."));
}

// ------------------------------------------------------------ the trash

TEST_F(FilingRequest, TrashIsEmptiedAfterTheQuestion) {
  (void)mb_->add(lf_text(message("t1")), 1);
  (void)mb_->add(lf_text(message("t2")), 1);
  // The empty_trash command first asks, showing how many messages the trash holds, and the trash
  // still holds both afterwards.
  const CgiResult q = post({{"cmd", "empty_trash"}});
  EXPECT_THAT(q.body(), HasSubstr("TRASH nitems=2")) << q.out;
  EXPECT_EQ(subjects(1).size(), 2u);
  // Only the follow-up with empty=1 empties it.
  const CgiResult e = post({{"empty", "1"}});
  EXPECT_THAT(e.body(), HasSubstr("OK msg=[Your trash has been emptied]")) << e.out << site_.log();
  EXPECT_TRUE(subjects(1).empty());
  in_process();
  // Message files start with "m_"; none may be left in the trash's directory.
  int files = 0;
  for (const auto& f : fs::directory_iterator(fld_file(1, "")))
    if (f.path().filename().string().rfind("m_", 0) == 0) ++files;
  EXPECT_EQ(files, 0);
  consistent({}, {1});
}

// ------------------------------------------------------------ the folder page

std::string row_of(const std::string& body, int n) {
  // The key ends in a space so that id 1 does not match the row of id 10.
  const std::string key = "F id=" + std::to_string(n) + " ";
  const std::size_t p = body.find(key);
  if (p == std::string::npos) return "<none>";
  return body.substr(p, body.find('\n', p) - p);
}

TEST_F(FilingRequest, FoldersAreCreatedRenamedAndDeleted) {
  // Mailbox made 0 to 2 and the folders 3 "Work" and 4 "Old".
  const CgiResult page = get("cmd=fld_manage");
  // The inbox and the trash have no rename or delete controls; the named folder Old has both.
  EXPECT_THAT(row_of(page.body(), 0), HasSubstr("rename=[] delete=[]")) << page.out;
  EXPECT_THAT(row_of(page.body(), 1), HasSubstr("rename=[] delete=[]"));
  EXPECT_THAT(row_of(page.body(), 4),
              HasSubstr("name=[Old] msgs=0 rename=[<input type=\"submit\" name=\"fld_rename4\""));
  EXPECT_THAT(row_of(page.body(), 4), HasSubstr("name=\"fld_delete\""));

  // A folder deleted gives its number to the next one made.
  const CgiResult del = post({{"dstfld", "4"}, {"fld_delete", "1"}});
  EXPECT_EQ(row_of(del.body(), 4), "<none>") << del.out;
  // The surrounding spaces are trimmed, and the new folder takes number 4, freed by the delete
  // just before.
  const CgiResult made = post({{"newname", "  Projects "}, {"fld_create", "1"}});
  EXPECT_THAT(row_of(made.body(), 4), HasSubstr("name=[Projects] msgs=0")) << made.out;
  EXPECT_EQ(settings().xfld_name[4], "Projects");

  // The rename button and its name field both carry the folder's number: fld_rename4 with f_name4.
  const CgiResult renamed = post({{"fld_rename4", "Rename"}, {"f_name4", "Plans"}});
  EXPECT_THAT(row_of(renamed.body(), 4), HasSubstr("name=[Plans]")) << renamed.out;

  struct Refusal {
    const char* why;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* error;
  };
  // Each refusal pairs a request with the message it must bring; "PLANS" shows the name check
  // ignores case.
  const Refusal refusals[] = {
      {"the same name", {{"newname", "Plans"}, {"fld_create", "1"}}, "Sorry, that folder already exists"},
      {"the same name in other letters", {{"newname", "PLANS"}, {"fld_create", "1"}}, "already exists"},
      {"no name", {{"newname", " \t"}, {"fld_create", "1"}}, "Sorry, no name specified for new folder"},
      {"rename onto another", {{"fld_rename4", "1"}, {"f_name4", "Work"}}, "Sorry, that folder already exists"},
      {"rename to nothing", {{"fld_rename4", "1"}, {"f_name4", ""}}, "Cant rename to blank folder name"},
      {"rename the trash", {{"fld_rename1", "1"}, {"f_name1", "Bin"}}, "Cant rename that folder Trash Can"},
      {"delete the inbox", {{"dstfld", "0"}, {"fld_delete", "1"}}, "Cannot delete that folder New Mail"},
      {"delete the copies", {{"dstfld", "2"}, {"fld_delete", "1"}}, "Cannot delete that folder Copies to self"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    const CgiResult res = post(r.fields);
    EXPECT_THAT(res.body(), HasSubstr(r.error)) << res.out;
    // After any refusal the names stay as they were and slot 5 is still empty, so no refused
    // create took a number.
    const UserRecord u = settings();
    EXPECT_EQ(u.xfld_name[1], "Trash Can");
    EXPECT_EQ(u.xfld_name[3], "Work");
    EXPECT_EQ(u.xfld_name[4], "Plans");
    EXPECT_EQ(u.xfld_name[5], "");
  }

  // A folder holding a message stays, and so does a fixed one.
  (void)mb_->add(lf_text(message("inside")), 4);
  // A folder holding one message is not deleted; the message gives the count.
  const CgiResult full = post({{"dstfld", "4"}, {"fld_delete", "1"}});
  EXPECT_THAT(full.body(), HasSubstr("Cannot delete folder Plans as it contains 1 items")) << full.out;
  // fixed_folders Wo* matches Work, so folder 3 loses its delete control and cannot be deleted.
  ini("fixed_folders Wo*\n");
  const CgiResult fixed = post({{"dstfld", "3"}, {"fld_delete", "1"}});
  EXPECT_THAT(fixed.body(), HasSubstr("That folder Work cannot be deleted")) << fixed.out;
  EXPECT_THAT(row_of(fixed.body(), 3), HasSubstr("delete=[]"));
  EXPECT_EQ(settings().xfld_name[4], "Plans");
}

// A name is a label: whatever it holds, the folder's directory is its number.
TEST_F(FilingRequest, FolderNamesNeverNameAPath) {
  // The name mixes a path, markup and a CRLF followed by "parent x".
  const std::string hostile = "../../evil/<b>x</b>\r\nparent x";
  const CgiResult made = post({{"newname", hostile}, {"fld_create", "1"}});
  // The page shows the name HTML-escaped and with the CR and LF removed.
  EXPECT_THAT(row_of(made.body(), 5), HasSubstr("name=[../../evil/&lt;b&gt;x&lt;/b&gt;parent x]")) << made.out;
  EXPECT_THAT(made.body(), Not(HasSubstr("<b>x")));
  const UserRecord u = settings();
  // The name is stored raw apart from the CR and LF, and the user's parent field stays empty.
  EXPECT_EQ(u.xfld_name[5], "../../evil/<b>x</b>parent x");
  EXPECT_EQ(u.parent, "");
  (void)mb_->add(lf_text(message("filed")), 3);
  const CgiResult mv = post({{"fld", "3"}, {sel(3, "filed"), "on"}, {"dstfld", "5"}, {"movesel", "1"}});
  EXPECT_EQ(subjects(5), (std::vector<std::string>{"filed"})) << mv.out;
  in_process();
  // Filing into folder 5 makes its index under the folder's own directory; no path anywhere under
  // the site holds "evil".
  EXPECT_TRUE(fs::exists(fld_file(5, "index.dat")));
  for (const auto& e : fs::recursive_directory_iterator(site_.dir().path()))
    EXPECT_THAT(e.path().string(), Not(HasSubstr("evil")));
  // The renamed folder's name appears escaped on the page that answers this request.
  const CgiResult err = post({{"fld_rename5", "1"}, {"f_name5", "<i>Work</i>"}, {"newname", "Work"}});
  EXPECT_THAT(err.body(), HasSubstr("name=[&lt;i&gt;Work&lt;/i&gt;]")) << err.out;
  // The escaped name appears in the refusal too.
  const CgiResult del = post({{"dstfld", "5"}, {"fld_delete", "1"}});
  EXPECT_THAT(del.body(), HasSubstr("Cannot delete folder &lt;i&gt;Work&lt;/i&gt; as it contains 1 items"));
}

// ------------------------------------------------------------ rebuilding

TEST_F(FilingRequest, RebuildBringsBackAFolderLostFromTheList) {
  mb_->folder(5, "Five");
  std::map<std::string, std::string> sent;
  for (const char* s : {"r1", "r2"}) {
    sent[s] = message(s);
    (void)mb_->add(lf_text(sent[s]), 5);
  }
  (void)mb_->add(lf_text(message("w1")), 3);
  // Clearing the name and setting nxfld to 5 drops folder 5 from the list while its files stay on
  // disk.
  mb_->settings([](UserRecord& u) {
    u.xfld_name[5].clear();
    u.nxfld = 5;
  });
  // Creating a folder does not take the lost folder's number.
  const CgiResult made = post({{"newname", "Fresh"}, {"fld_create", "1"}});
  // The new folder is listed as number 6 while folder 5's directory still holds its messages.
  EXPECT_THAT(row_of(made.body(), 6), HasSubstr("name=[Fresh]")) << made.out;
  // Rebuilding the indexes is expected to answer with a list page.
  const CgiResult r = post({{"rebuild_indexes", "1"}});
  EXPECT_THAT(r.body(), HasSubstr("LIST")) << r.out << site_.log();
  const UserRecord u = settings();
  // The rebuilt folder 5 is expected to come back named "folder 6", while 6 keeps "Fresh".
  EXPECT_EQ(u.xfld_name[5], "folder 6");
  EXPECT_EQ(u.xfld_name[6], "Fresh");
  // Both lost messages are back in folder 5, and Work is unaffected.
  EXPECT_EQ(subjects(5), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"w1"}));
  consistent(sent, {3, 5});
}

// ------------------------------------------------------------ shipped pages

TEST_F(FilingRequest, ShippedPagesOfferTheControlsAndEscapeNames) {
  // The templates shipped with the source replace the test's reduced ones, so these checks
  // exercise the real pages.
  for (const auto& e : fs::directory_iterator(ONDRAL_SOURCE_DIR "/templates"))
    site_.tpl(e.path().filename().string(), read_file(e.path().string()));
  (void)post({{"newname", "<img src=x>"}, {"fld_create", "1"}});
  // The folder name made just before is shown escaped, never as markup.
  const std::string page = get("cmd=fld_manage").body();
  EXPECT_THAT(page, HasSubstr("&lt;img src=x&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<img src=x>")));
  EXPECT_THAT(page, HasSubstr("name=\"fld_rename5\""));
  EXPECT_THAT(page, HasSubstr("name=\"newname\""));
  EXPECT_THAT(page, HasSubstr("name=\"rebuild_indexes\""));
  (void)mb_->add(lf_text(message("gone")), 1);
  // The empty_trash control appears on the trash's list page but not on Work's.
  const std::string trash = get("cmd=list&fld=1").body();
  EXPECT_THAT(trash, HasSubstr("value=\"empty_trash\""));
  EXPECT_THAT(get("cmd=list&fld=3").body(), Not(HasSubstr("value=\"empty_trash\"")));
  const std::string question = post({{"cmd", "empty_trash"}}).body();
  EXPECT_THAT(question, HasSubstr("name=\"empty\""));
  // The question page counts the one message in the trash.
  EXPECT_THAT(question, HasSubstr("1 message(s)"));
  // The phone pages: a message can be moved (from its card's "More"
  // cards), folders managed.
  const int id = mb_->add(lf_text(message("small")), 3);
  // wml true switches to the phone pages for the requests that follow.
  ini("wml true\n");
  // The message card links to its "More" card, which in turn links to the move card.
  EXPECT_THAT(get("cmd=item&fld=3&item=" + std::to_string(id)).body(), HasSubstr("page=itemact\">More</a>"));
  EXPECT_THAT(get("cmd=item&fld=3&page=itemact&item=" + std::to_string(id)).body(), HasSubstr("page=itemmove\">"));
  const std::string item = get("cmd=item&fld=3&page=itemmove&item=" + std::to_string(id)).body();
  // The move card offers a folder list starting with the inbox and posts moveton.
  EXPECT_THAT(item, HasSubstr("<select name=\"dst\"><option value=\"0\">New Mail</option>"));
  EXPECT_THAT(item, HasSubstr("<postfield name=\"moveton\" value=\"1\"/>"));
  const std::string folders = get("cmd=fld_manage").body();
  EXPECT_THAT(folders, HasSubstr("&lt;img src=x&gt;"));
  EXPECT_THAT(folders, HasSubstr("<postfield name=\"fld_rename5\" value=\"1\"/>"));
  // The phone folder page carries its controls as postfields and has no HTML form.
  EXPECT_THAT(folders, Not(HasSubstr("<form")));
}

}  // namespace
}  // namespace ondral::test

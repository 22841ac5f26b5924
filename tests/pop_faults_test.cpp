// pop_faults_test.cpp - the new-mail check against server faults a real
// server will not produce on demand (a scripted peer on loopback): silence
// until the time-out, a 100 kB line, a connection dropped in the middle of
// RETR, a garbage greeting, a duplicate UIDL. After each, the cache is
// consistent and what was cached before is still there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/scripted_peer.h"

namespace ondral {
namespace {

using test::ScriptedPeer;

void no_sleep(int /*ms*/) {}

const std::string kOld = "Subject: old\r\nMessage-ID: <old@example.org>\r\n\r\nold body\r\n";

std::string top_reply(const std::string& subject) {
  return "+OK\r\nFrom: x@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\n\r\n.\r\n";
}

// login - greeting, USER and PASS accepted.
void login(ScriptedPeer& p) {
  p.send("+OK ready\r\n").expect("user alice").send("+OK\r\n").expect_prefix("pass ").send("+OK logged in\r\n");
}

// listing - STAT and UIDL of two messages: the cached one and a new one.
void listing(ScriptedPeer& p, const std::string& uidl_lines, int count) {
  p.expect("stat")
      .send("+OK " + std::to_string(count) + " 300\r\n")
      .expect("uidl")
      .send("+OK\r\n" + uidl_lines + ".\r\n");
}

class PopFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_reset_all();
    pop_reset();
    userdir_reset();
    user_reset();
    fld_reset();
  }
  void TearDown() override {
    pop_close();
    set_sleep_hook(nullptr);
    fld_reset();
    request_reset_all();
    pop_reset();
    userdir_reset();
    user_reset();
  }

  // start - a request of alice against the peer, with one message cached
  // from an earlier check (uid OLD1). The scripts play the plain dialogue
  // (no CAPA, no STLS): the securing of a connection has tests of its own.
  void start(int port) {
    std::string vhost;
    const std::string work = dir_.path() + "/work" + std::to_string(++runs_);
    std::filesystem::create_directories(work);
    ini_parse("workarea " + work + "\nhash_method 2\npophost 127.0.0.1\nport " + std::to_string(port) +
                  "\npop_timeout 2\npop_retry 0\nmcache_kbytes -1\npop_tls off\n",
              vhost);
    ini_apply_defaults();
    log_state().pre_ini = false;
    log_state().dodebug = true;
    log_path_ = work + "/test.log";
    log_state().log_file = log_path_;
    set_sleep_hook(no_sleep);
    user_set_current("alice@127.0.0.1");
    g_ui.xfld_name[0] = "New Mail";
    g_ui.nxfld = 1;
    g_ui.pop[0].xpop_name = "127.0.0.1";
    g_ui.pop[0].xpop_user = "alice";
    g_ui.pop[0].xpop_pass = "alice pw";
    g_ui.xmax_download_msgs = 100;
    g_ui.xmax_download_kbytes = 4000;
    g_ui.xdiskquota = 0;
    ASSERT_EQ(fld_readxov(0), 1);
    MessageRecord r;
    r[kFSubject] = "old";
    r[kFMsgId] = "<old@example.org>";
    r[kFUidl] = "OLD1";
    r[kFFlags] = "unseen,";
    r[kFPophost] = "127.0.0.1";
    r[kFPopuser] = "alice";
    r[kFRemote] = "1";
    r[kFPopPort] = std::to_string(port);
    const int id = fld_addxov(r);
    ASSERT_GT(id, 0);
    test::write_file(fld_item(0, id), test::lf_text(kOld));
    sent_["old"] = kOld;
  }

  // run_check - one check; then the cache must be consistent and still
  // hold the old message.
  void run_check(bool old_listed = true) {
    if (pop_open(0)) pop_read();
    pop_close();
    test::expect_cache_consistent(0, sent_);
    bool old_there = false;
    for (const MessageRecord& r : mainidx().recs) old_there = old_there || r[kFUidl] == "OLD1";
    EXPECT_EQ(old_there, old_listed) << "the cached message was lost, or kept though gone from the server";
  }

  [[nodiscard]] std::string log() const { return test::read_file(log_path_); }

  test::TempDir dir_;
  int runs_ = 0;
  std::string log_path_;
  std::map<std::string, std::string> sent_;
};

TEST_F(PopFaultsTest, FaultsKeepTheCacheConsistent) {
  const std::string long_line(100 * 1024, 'x');
  struct Case {
    const char* why;
    std::function<void(ScriptedPeer&)> script;
    int records;          // records after the check
    const char* log_has;  // a line the check logged
  } cases[] = {
      {"silence instead of a greeting", [](ScriptedPeer& p) { p.silent(); }, 1, "E27"},
      {"silence instead of the TOP replies",
       [](ScriptedPeer& p) {
         login(p);
         listing(p, "1 OLD1\r\n2 NEW1\r\n", 2);
         p.silent();
       },
       1, "E27"},
      {"silence in the middle of RETR",
       [](ScriptedPeer& p) {
         login(p);
         listing(p, "1 OLD1\r\n2 NEW1\r\n", 2);
         p.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send(top_reply("new"));
         p.expect("list 2").send("+OK 2 100\r\n").expect("retr 2").send("+OK\r\nSubject: new\r\n\r\nhalf").silent();
       },
       1, "may be incomplete"},
      {"silence in RETR with more messages waiting",
       [](ScriptedPeer& p) {
         login(p);
         listing(p, "1 OLD1\r\n2 NEW1\r\n3 NEW2\r\n4 NEW3\r\n", 4);
         p.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send(top_reply("new1"));
         p.expect("top 3 0").send(top_reply("new2")).expect("top 4 0").send(top_reply("new3"));
         p.expect("list 2").send("+OK 2 100\r\n").expect("retr 2").send("+OK\r\n").silent();
       },
       1, "I11:"},
      {"a 100 kB line in a message",
       [&long_line](ScriptedPeer& p) {
         login(p);
         listing(p, "1 OLD1\r\n2 NEW1\r\n", 2);
         p.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send(top_reply("long"));
         p.expect("list 2").send("+OK 2 102500\r\n").expect("retr 2");
         p.send("+OK\r\nSubject: long\r\n\r\n" + long_line + "\r\nend\r\n.\r\n").expect("quit").send("+OK\r\n");
       },
       2, "Fetched 2"},
      {"a 100 kB line as the greeting",
       [&long_line](ScriptedPeer& p) { p.send("+OK " + long_line + "\r\n").expect_any().send("-ERR no\r\n").close(); },
       1, "W10"},
      {"connection dropped in the middle of RETR",
       [](ScriptedPeer& p) {
         login(p);
         listing(p, "1 OLD1\r\n2 NEW1\r\n", 2);
         p.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send(top_reply("new"));
         p.expect("list 2").send("+OK 2 100\r\n").expect("retr 2");
         p.send("+OK\r\nSubject: new\r\n\r\nfirst line\r\n").reset();
         // The fetch reconnects once; this time the login is refused.
         p.accept_again().send("+OK again\r\n").expect_prefix("user").send("-ERR go away\r\n").close();
       },
       1, "may be incomplete"},
      {"connection dropped in the middle of the UIDL listing",
       [](ScriptedPeer& p) {
         login(p);
         p.expect("stat").send("+OK 2 300\r\n").expect("uidl").send("+OK\r\n1 OLD1\r\n").reset();
       },
       1, "pop_read failed"},
      {"garbage greeting and replies",
       [](ScriptedPeer& p) {
         p.send(std::string("\x01\xff garbage \x7f\0", 13) + "\r\n").expect_prefix("user").send("?!\r\n").close();
       },
       1, "W11"},
      {"garbage without a line end, then closed", [](ScriptedPeer& p) { p.send(std::string(3000, '\x01')).close(); }, 1,
       "W10"},
      {"duplicate uidl",
       [](ScriptedPeer& p) {
         login(p);
         listing(p, "1 DUP\r\n2 DUP\r\n3 OLD1\r\n", 3);
         p.expect("top 1 0").send(top_reply("first")).expect("top 2 0").send(top_reply("second"));
         p.expect("top 3 0").send(top_reply("old"));
         p.expect("list 1").send("+OK 1 100\r\n").expect("retr 1");
         p.send("+OK\r\nSubject: first\r\nMessage-ID: <first@example.org>\r\n\r\nbody\r\n.\r\n");
         p.expect("quit").send("+OK\r\n");
       },
       2, "Duplicate uidl"},
      {"TOP refused for one message, odd listing lines",
       [](ScriptedPeer& p) {
         login(p);
         listing(p, "junk\r\n1 OLD1\r\n2\r\n99999 FAR\r\n", 2);
         p.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send("-ERR no such message\r\n");
         p.expect("quit").send("+OK\r\n");
       },
       1, "E8: Bad uidl line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    ScriptedPeer peer;
    c.script(peer);
    ASSERT_TRUE(peer.start());
    start(peer.port());
    sent_.erase("long");
    run_check();
    EXPECT_EQ(fld_count(), c.records) << log();
    EXPECT_NE(log().find(c.log_has), std::string::npos) << log();
    peer.finish();
    TearDown();
  }
}

// A connection dropped in the middle of a batch of pipelined RETR answers:
// what arrived whole is kept, the message cut short and those not answered
// stay on the server; the next check fetches exactly those, once.
TEST_F(PopFaultsTest, DroppedBatchLosesNothingAndDuplicatesNothing) {
  const std::string listed = "1 OLD1\r\n2 NEW1\r\n3 NEW2\r\n4 NEW3\r\n";
  const std::string sizes = "+OK\r\n1 100\r\n2 100\r\n3 100\r\n4 100\r\n.\r\n";
  auto message = [](const std::string& subject, const std::string& dot) {
    return "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" + subject + " body\r\n" +
           dot + ".line that starts with a dot\r\n";
  };
  auto retr = [&message](const std::string& subject) { return "+OK\r\n" + message(subject, ".") + ".\r\n"; };
  auto tops = [](ScriptedPeer& p) {
    p.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send(top_reply("new1"));
    p.expect("top 3 0").send(top_reply("new2")).expect("top 4 0").send(top_reply("new3"));
  };
  ScriptedPeer first;
  login(first);
  listing(first, listed, 4);
  tops(first);
  // All three asked for at once; the second answer is cut short.
  first.expect("list").send(sizes).expect("retr 2").expect("retr 3").expect("retr 4");
  first.send(retr("new1") + "+OK\r\nSubject: new2\r\n\r\nhalf a").reset();
  // The fetch reconnects once; this time the login is refused.
  first.accept_again().send("+OK again\r\n").expect_prefix("user").send("-ERR go away\r\n").close();
  ASSERT_TRUE(first.start());
  start(first.port());
  for (const char* s : {"new1", "new2", "new3"}) sent_[s] = message(s, "");
  run_check();
  EXPECT_TRUE(first.finish()) << first.errors();
  std::vector<std::string> subjects;
  for (const MessageRecord& r : mainidx().recs) subjects.push_back(r[kFSubject]);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"new1", "old"})) << log();

  // The next check: only the two that did not arrive are asked for.
  ScriptedPeer second;
  login(second);
  listing(second, listed, 4);
  tops(second);
  second.expect("list").send(sizes).expect("retr 3").expect("retr 4");
  second.send(retr("new2") + retr("new3")).expect("quit").send("+OK\r\n");
  ASSERT_TRUE(second.start());
  ini_set("port", std::to_string(second.port()));
  fld_reset();
  ASSERT_EQ(fld_readxov(0), 1);
  run_check();
  EXPECT_TRUE(second.finish()) << second.errors();
  subjects.clear();
  for (const MessageRecord& r : mainidx().recs) subjects.push_back(r[kFSubject]);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"new1", "new2", "new3", "old"})) << log();
}

// The server copies of a batch deleted with pipelined DELE commands: a
// refused DELE, a connection dropped among the answers or an unanswered
// QUIT loses nothing and marks nothing deleted ("xdel,") that the server
// may still hold; the next check fetches nothing twice, asks again for what
// the server still lists and settles what it no longer does.
TEST_F(PopFaultsTest, DeletionsThatDidNotHoldAreAskedAgain) {
  const std::string all = "1 OLD1\r\n2 NEW1\r\n3 NEW2\r\n4 NEW3\r\n";
  const std::string sizes = "+OK\r\n1 100\r\n2 100\r\n3 100\r\n4 100\r\n.\r\n";
  auto message = [](const std::string& subject) {
    return "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" + subject + " body\r\n";
  };
  struct Case {
    const char* why;
    std::function<void(ScriptedPeer&)> after_deles;  // the first check, once the three DELE were sent
    std::vector<const char*> waiting;                // still "xdelwait," after the first check
    std::string listed;                              // what the server lists at the next check
    int count;
    std::vector<int> asked_again;  // DELE commands of the next check
  } cases[] = {
      {"one DELE refused",
       [](ScriptedPeer& p) { p.send("+OK\r\n-ERR message locked\r\n+OK\r\n").expect("quit").send("+OK\r\n"); },
       {"new2"},
       "1 OLD1\r\n2 NEW2\r\n",
       2,
       {2}},
      {"connection dropped among the answers",
       [](ScriptedPeer& p) {
         p.send("+OK\r\n").reset();
         // The fetch reconnects once; this time the login is refused.
         p.accept_again().send("+OK again\r\n").expect_prefix("user").send("-ERR go away\r\n").close();
       },
       {"new1", "new2", "new3"},
       all,
       4,
       {2, 3, 4}},
      {"QUIT not answered, the server deleted them after all",
       [](ScriptedPeer& p) { p.send("+OK\r\n+OK\r\n+OK\r\n").expect("quit").reset(); },
       {"new1", "new2", "new3"},
       "1 OLD1\r\n",
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    ScriptedPeer first;
    login(first);
    listing(first, all, 4);
    first.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send(top_reply("new1"));
    first.expect("top 3 0").send(top_reply("new2")).expect("top 4 0").send(top_reply("new3"));
    first.expect("list").send(sizes).expect("retr 2").expect("retr 3").expect("retr 4");
    first.send("+OK\r\n" + message("new1") + ".\r\n+OK\r\n" + message("new2") + ".\r\n+OK\r\n" + message("new3") +
               ".\r\n");
    // All three asked for at once, only after the three bodies are durable.
    first.expect("dele 2").expect("dele 3").expect("dele 4");
    c.after_deles(first);
    ASSERT_TRUE(first.start());
    start(first.port());
    g_ui.pop[0].xpop_del = 1;
    for (const char* s : {"new1", "new2", "new3"}) sent_[s] = message(s);
    run_check();
    EXPECT_TRUE(first.finish()) << first.errors();
    auto flags_of = [](const std::string& subject) {
      for (const MessageRecord& r : mainidx().recs)
        if (r[kFSubject] == subject) return r[kFFlags];
      return std::string("(missing)");
    };
    for (const char* s : {"new1", "new2", "new3"}) {
      const bool waits = std::find_if(c.waiting.begin(), c.waiting.end(),
                                      [&](const char* w) { return std::string(w) == s; }) != c.waiting.end();
      const std::string f = flags_of(s);
      EXPECT_EQ(flag_has(f, "xdelwait,"), waits) << s << ": " << f << "\n" << log();
      EXPECT_EQ(flag_has(f, "xdel,"), !waits) << s << ": " << f;
    }

    ScriptedPeer second;
    login(second);
    listing(second, c.listed, c.count);
    second.expect("top 1 0").send(top_reply("old"));
    for (int k = 2; k <= c.count; ++k) {
      const std::string subject = c.count == 2 ? "new2" : "new" + std::to_string(k - 1);
      second.expect("top " + std::to_string(k) + " 0").send(top_reply(subject));
    }
    std::string oks;
    for (const int n : c.asked_again) {
      second.expect("dele " + std::to_string(n));
      oks += "+OK\r\n";
    }
    // No RETR: what is cached is never fetched again.
    if (!oks.empty()) second.send(oks);
    second.expect("quit").send("+OK\r\n");
    ASSERT_TRUE(second.start());
    ini_set("port", std::to_string(second.port()));
    fld_reset();
    ASSERT_EQ(fld_readxov(0), 1);
    run_check();
    EXPECT_TRUE(second.finish()) << second.errors() << log();
    std::vector<std::string> subjects;
    for (const MessageRecord& r : mainidx().recs) {
      subjects.push_back(r[kFSubject]);
      if (r[kFSubject] != "old") EXPECT_EQ(r[kFFlags].find("xdelwait,"), std::string::npos) << r[kFSubject];
      if (r[kFSubject] != "old") EXPECT_TRUE(flag_has(r[kFFlags], "xdel,")) << r[kFSubject] << ": " << r[kFFlags];
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"new1", "new2", "new3", "old"}))
        << "every local copy kept, none twice\n"
        << log();
    TearDown();
  }
}

TEST_F(PopFaultsTest, LongLineArrivesWhole) {
  const std::string long_line(100 * 1024, 'y');
  ScriptedPeer peer;
  login(peer);
  listing(peer, "1 OLD1\r\n2 NEW1\r\n", 2);
  peer.expect("top 1 0").send(top_reply("old")).expect("top 2 0").send(top_reply("long"));
  peer.expect("list 2").send("+OK 2 102500\r\n").expect("retr 2");
  peer.send("+OK\r\nSubject: long\r\n\r\n" + long_line + "\r\n.\r\n").expect("quit").send("+OK\r\n");
  ASSERT_TRUE(peer.start());
  start(peer.port());
  run_check();
  EXPECT_TRUE(peer.finish()) << peer.errors();
  int found = -1;
  for (int i = 0; i < fld_count(); ++i)
    if (fld_getrec(i)->at(kFSubject) == "long") found = i;
  ASSERT_GE(found, 0);
  const std::string body = test::read_file(fld_item(0, fld_get_id(found)));
  EXPECT_NE(body.find("\n\n" + long_line + "\n"), std::string::npos) << "one line, as sent";
}

TEST_F(PopFaultsTest, BusyLoginIsRetriedOnce) {
  ScriptedPeer peer;
  peer.send("+OK\r\n").expect("user alice").send("+OK\r\n").expect_prefix("pass ").send("-ERR try again later\r\n");
  peer.accept_again().send("+OK\r\n").expect("user alice").send("+OK\r\n").expect_prefix("pass ").send("+OK\r\n");
  peer.expect("quit").send("+OK\r\n");
  ASSERT_TRUE(peer.start());
  start(peer.port());
  ini_set("pop_retry", "1");
  EXPECT_EQ(pop_open(0), 1) << f_error_text();
  pop_close();
  EXPECT_TRUE(peer.finish()) << peer.errors();
  EXPECT_NE(log().find("retrying"), std::string::npos);
  EXPECT_EQ(log().find("alice pw"), std::string::npos) << "password never logged";
}

TEST_F(PopFaultsTest, RefusedPasswordIsNotRetried) {
  ScriptedPeer peer;
  peer.send("+OK\r\n").expect("user alice").send("+OK\r\n").expect_prefix("pass ").send("-ERR bad password\r\n");
  ASSERT_TRUE(peer.start());
  start(peer.port());
  ini_set("pop_retry", "3");
  EXPECT_EQ(pop_open(0), 0);
  EXPECT_TRUE(pop_state().gbad);
  EXPECT_NE(f_error_text().find("W11:"), std::string::npos);
  EXPECT_NE(f_error_text().find("bad password"), std::string::npos);
  EXPECT_TRUE(peer.finish()) << peer.errors();
}

TEST_F(PopFaultsTest, WithoutUidlTheHeadersGiveUids) {
  for (bool refuse_list : {false, true}) {
    SCOPED_TRACE(refuse_list ? "listing refused" : "one listing");
    TearDown();
    SetUp();
    ScriptedPeer peer;
    login(peer);
    peer.expect("stat").send("+OK 2 300\r\n").expect("uidl").send("-ERR no UIDL here\r\n");
    peer.expect("top 1 0").send("+OK\r\nSubject: a\r\nMessage-ID: <a.1@example.org>\r\n\r\n.\r\n");
    peer.expect("top 2 0").send("+OK\r\nSubject: b\r\nDate: Mon, 1 Jan 2024\r\n 10:00:00 +0000\r\n\r\n.\r\n");
    peer.expect("top 1 0").send("+OK\r\nSubject: a\r\nMessage-ID: <a.1@example.org>\r\n\r\n.\r\n");
    peer.expect("top 2 0").send("+OK\r\nSubject: b\r\nDate: Mon, 1 Jan 2024\r\n 10:00:00 +0000\r\n\r\n.\r\n");
    // Two downloads: the sizes come from one listing. A refused listing
    // falls back to one "list n" per message, all before the bodies are
    // asked for together.
    peer.expect("list").send(refuse_list ? "-ERR not now\r\n" : "+OK 2 messages\r\n1 10\r\n2 10\r\n.\r\n");
    if (refuse_list) peer.expect("list 1").send("+OK 1 10\r\n").expect("list 2").send("+OK 2 10\r\n");
    peer.expect("retr 1").expect("retr 2");
    peer.send("+OK\r\nSubject: a\r\n\r\nA\r\n.\r\n+OK\r\nSubject: b\r\n\r\nB\r\n.\r\n");
    peer.expect("quit").send("+OK\r\n");
    ASSERT_TRUE(peer.start());
    start(peer.port());
    run_check(false);
    EXPECT_TRUE(peer.finish()) << peer.errors();
    std::vector<std::string> uids;
    uids.reserve(static_cast<std::size_t>(fld_count()));
    for (int i = 0; i < fld_count(); ++i) uids.push_back(fld_get_uidl(i));
    EXPECT_NE(std::find(uids.begin(), uids.end(), "_a_1@example_org_"), uids.end());
    EXPECT_NE(std::find(uids.begin(), uids.end(), "Mon_1Jan202410_00_00_0000"), uids.end());
  }
}

}  // namespace
}  // namespace ondral

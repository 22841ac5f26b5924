// pop_dovecot_test.cpp - the new-mail check against a real Dovecot POP3
// server on loopback: first and later checks, mail gone from the server,
// stubs within the user's limits, a stub's body on demand, deleting on the
// server, a refused password.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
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

namespace ondral {
namespace {

using test::Dovecot;

// Installed as the sleep hook by each new_request and cleared in TearDown, so any wait the
// retrieval code makes through that hook returns at once.
void no_sleep(int /*ms*/) {}

std::string message(const std::string& subject, std::string_view body, const std::string& extra = {}) {
  return "From: Sender <sender@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject + "@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n" + extra + "\r\n" + std::string(body);
}

// big_body - n bytes of text in lines of 70 characters.
std::string big_body(std::size_t n) {
  // Each line is 68 'x' plus CRLF, 70 bytes, and the loop stops at the first size of at least n,
  // so the text can pass n by up to 69 bytes: 15 * 1024 = 15360 gives 220 lines, 15400 bytes.
  std::string s;
  while (s.size() < n) s += std::string(68, 'x') + "\r\n";
  return s;
}

// Each test starts with alice's mailbox empty on a shared Dovecot and runs its checks as separate
// requests through new_request, with one temporary work area for the whole test.
class PopDovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = Dovecot::instance();
    // Without a server the test is skipped rather than failed.
    if (d_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    d_->reset_mailbox("alice");
    new_request();
  }
  void TearDown() override {
    // The POP connection is closed before the request, folder and user state it may use are reset.
    pop_close();
    set_sleep_hook(nullptr);
    fld_reset();
    request_reset_all();
    pop_reset();
    userdir_reset();
    user_reset();
  }

  // new_request - a fresh request of the same user (the user record kept
  // between requests as user.dat would keep it).
  void new_request(std::string_view extra_ini = {}) {
    // The record is copied before user_reset clears it and copied back after user_set_current, so
    // settings a test changed between requests (xpop_del, limits, xdiskuse) carry over.
    UserRecord keep = g_ui;
    // Read before any reset; only the first call fills in a fresh record and sets started_.
    const bool first = !started_;
    pop_close();
    request_reset_all();
    pop_reset();
    userdir_reset();
    user_reset();
    fld_reset();
    std::string vhost;
    // Every request parses the settings afresh, so extra_ini such as "stream_max 4\n" or
    // "mcache_kbytes 10\n" holds for that request only.
    ini_parse("workarea " + dir_.path() + "\nhash_method 2\npophost 127.0.0.1\nport " + std::to_string(d_->port()) +
                  "\npop_timeout 10\nmcache_kbytes -1\n" + std::string(extra_ini),
              vhost);
    ini_apply_defaults();
    log_state().pre_ini = false;
    // Debug logging goes to a file in the work area, which log() reads when tests look for
    // passwords or print context.
    log_state().dodebug = true;
    log_state().log_file = dir_.file("test.log");
    gcl = false;
    set_sleep_hook(no_sleep);
    user_set_current("alice@127.0.0.1");
    // The first request gets two folders, one POP slot for alice, limits of 100 messages and 4000
    // kB per check and no disk quota.
    if (first) {
      g_ui.xfld_name[0] = "New Mail";
      g_ui.xfld_name[1] = "Trash Can";
      g_ui.nxfld = 2;
      g_ui.pop[0].xpop_name = "127.0.0.1";
      g_ui.pop[0].xpop_user = "alice";
      g_ui.pop[0].xpop_pass = "alice pw";
      g_ui.xmax_download_msgs = 100;
      g_ui.xmax_download_kbytes = 4000;
      g_ui.xdiskquota = 0;
      g_ui.sort_on = "-_id";
      started_ = true;
    } else {
      g_ui = keep;
    }
  }

  // check - one new-mail check as the list page runs it.
  void check(std::string_view extra_ini = {}) {
    new_request(extra_ini);
    // pop_open returns 1 on success; pop_read then does the check into folder 0.
    ASSERT_EQ(pop_open(0), 1) << f_error_text() << log();
    pop_read();
  }

  // put - a message on the server, remembered for the content checks.
  std::string put(const std::string& subject, std::string_view body, const std::string& extra = {}) {
    const std::string m = message(subject, body, extra);
    // sent_ maps each subject to its text for expect_consistent; the return value is the server's
    // handle for the message, which remove_message takes.
    sent_[subject] = m;
    return d_->put_message("alice", m);
  }

  // index - the index as the next request reads it.
  std::vector<MessageRecord> index() {
    // Dropping the in-memory index makes fld_readxov read what is on disk; the records are
    // returned as a copy, so later changes to mainidx() do not reach it.
    fld_reset();
    EXPECT_EQ(fld_readxov(0), 1);
    return {mainidx().recs.begin(), mainidx().recs.end()};
  }
  static std::optional<MessageRecord> by_subject(const std::vector<MessageRecord>& idx, const std::string& s) {
    // The first record with that subject, or nullopt when none has it.
    for (const MessageRecord& r : idx)
      if (r[kFSubject] == s) return r;
    return std::nullopt;
  }
  std::string cached(const MessageRecord& r) {
    // The cached file is found from the numeric prefix of the record's id.
    return test::read_file(fld_item(0, static_cast<int>(atoi_prefix(r[kFId]))));
  }
  [[nodiscard]] std::string log() const { return test::read_file(dir_.file("test.log")); }
  // Compares the cache with sent_, which is why tests erase or clear sent_ whenever mail leaves
  // the server.
  void expect_consistent() { test::expect_cache_consistent(0, sent_); }

  Dovecot* d_ = nullptr;
  test::TempDir dir_;
  bool started_ = false;
  std::map<std::string, std::string> sent_;
};

TEST_F(PopDovecotTest, FirstCheckFetchesEverything) {
  // The server dot-stuffs these lines on the way out; the cache must hold them as sent, with LF
  // line ends.
  put("plain", "hello\r\n.leading dot\r\n..two dots\r\n");
  put("attached", "--b\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--b--\r\n",
      "Content-Type: multipart/mixed; boundary=b\r\n");
  put("", "no subject here\r\n");
  check();
  EXPECT_EQ(pop_state().nnew, 3);
  const auto idx = index();
  ASSERT_EQ(idx.size(), 3U);
  long total = 0;
  for (const MessageRecord& r : idx) {
    SCOPED_TRACE(r[kFSubject]);
    EXPECT_FALSE(flag_has(r[kFFlags], "new,"));
    EXPECT_FALSE(flag_has(r[kFFlags], "rkeep,"));
    EXPECT_TRUE(flag_has(r[kFFlags], "unseen,"));
    EXPECT_EQ(r[kFRemote], "1");
    EXPECT_EQ(r[kFPophost], "127.0.0.1");
    EXPECT_EQ(r[kFPopuser], "alice");
    EXPECT_FALSE(r[kFUidl].empty());
    total += static_cast<long>(cached(r).size());
  }
  // Disk use is the sum of the cached file sizes, counted as they are written.
  EXPECT_EQ(g_ui.xdiskuse, total);
  EXPECT_EQ(g_ui.xmsgs, 3);
  const auto plain = by_subject(idx, "plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(cached(*plain).find("\n.leading dot\n..two dots\n"), std::string::npos) << "dots as sent, LF ends";
  const auto att = by_subject(idx, "attached");
  ASSERT_TRUE(att.has_value());
  EXPECT_TRUE(flag_has((*att)[kFFlags], "file,"));
  EXPECT_TRUE(by_subject(idx, "(no subject)").has_value());
  // xpop_del is unset, so the mail stays on the server.
  EXPECT_EQ(d_->message_count("alice"), 3) << "leave on server";
  EXPECT_EQ(log().find("alice pw"), std::string::npos) << "password never logged";
  expect_consistent();
}

TEST_F(PopDovecotTest, SecondCheckAddsOnlyNewMail) {
  put("one", "1\r\n");
  put("two", "2\r\n");
  check();
  auto idx = index();
  ASSERT_EQ(idx.size(), 2U);
  // The user reads one message between the checks.
  flag_add(mainidx().recs[0][kFFlags], "read,");
  const std::string read_id = mainidx().recs[0][kFId];
  ASSERT_EQ(fld_write(0), 1);
  put("three", "3\r\n");
  check();
  EXPECT_EQ(pop_state().nnew, 1);
  idx = index();
  ASSERT_EQ(idx.size(), 3U);
  int reads = 0;
  for (const MessageRecord& r : idx) {
    EXPECT_FALSE(flag_has(r[kFFlags], "rkeep,"));
    if (flag_has(r[kFFlags], "read,")) {
      ++reads;
      EXPECT_EQ(r[kFId], read_id);
    }
  }
  EXPECT_EQ(reads, 1) << "what the user did to cached mail survives a check";
  EXPECT_EQ(g_ui.xmsgs, 3);
  // Nothing new: nothing changes.
  check();
  EXPECT_EQ(pop_state().nnew, 0);
  EXPECT_EQ(index().size(), 3U);
  expect_consistent();
}

TEST_F(PopDovecotTest, MailGoneFromTheServerLeavesTheCache) {
  put("stays", "a\r\n");
  const std::string gone = put("goes", "b\r\n");
  check();
  ASSERT_EQ(index().size(), 2U);
  const auto g = by_subject(index(), "goes");
  ASSERT_TRUE(g.has_value());
  const std::string gone_file = fld_item(0, static_cast<int>(atoi_prefix((*g)[kFId])));
  ASSERT_TRUE(d_->remove_message("alice", gone));
  // The erased entry keeps expect_consistent from asking for a message that is gone.
  sent_.erase("goes");
  check();
  const auto idx = index();
  ASSERT_EQ(idx.size(), 1U);
  EXPECT_EQ(idx[0][kFSubject], "stays");
  struct stat sb {};
  // A non-zero stat result means the cached file of the vanished message was deleted as well.
  EXPECT_NE(::stat(gone_file.c_str(), &sb), 0) << "its file is removed too";
  expect_consistent();
}

TEST_F(PopDovecotTest, DeleteOnServerOnAndOff) {
  struct Case {
    const char* why;
    int del;
    int left_on_server;
    const char* remote;
  } cases[] = {
      {"leave on server", 0, 2, "1"},
      {"delete on server", 1, 0, "0"},
  };
  // Each case starts from an empty mailbox, an empty cache directory and zero disk use, because
  // g_ui and the work area outlive the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    d_->reset_mailbox("alice");
    fld_reset();
    std::filesystem::remove_all(fld_file(0, ""));
    g_ui.xdiskuse = 0;
    sent_.clear();
    g_ui.pop[0].xpop_del = c.del;
    put(std::string("x-") + c.why, "1\r\n");
    put(std::string("y-") + c.why, "2\r\n");
    check();
    EXPECT_EQ(d_->message_count("alice"), c.left_on_server) << d_->log();
    auto idx = index();
    ASSERT_EQ(idx.size(), 2U);
    for (const MessageRecord& r : idx) {
      EXPECT_EQ(r[kFRemote], c.remote);
      // Records carry xdel exactly when the slot deletes on the server.
      EXPECT_EQ(flag_has(r[kFFlags], "xdel,"), c.del == 1);
    }
    // A second check: local copies of deleted mail stay; mail left on the
    // server is still listed and stays too.
    check();
    EXPECT_EQ(index().size(), 2U);
    expect_consistent();
  }
}

// Deleting on the server with DELE commands pipelined a few at a time:
// every copy goes, each record says so only after the QUIT. Then records
// whose deletion never held (as after a check whose QUIT went unanswered)
// are asked for again by the next check, which fetches none of them twice.
TEST_F(PopDovecotTest, PipelinedDeletesAndDeletesAskedAgain) {
  g_ui.pop[0].xpop_del = 1;
  for (int i = 0; i < 13; ++i) put("d" + std::to_string(i), "body " + std::to_string(i) + "\r\n");
  // The thirteen DELE commands go out in groups; 13 is no multiple of 4, so a last partial group
  // is included.
  check("stream_max 4\n");
  EXPECT_EQ(d_->message_count("alice"), 0) << d_->log();
  auto idx = index();
  ASSERT_EQ(idx.size(), 13U) << log();
  for (const MessageRecord& r : idx) {
    EXPECT_TRUE(flag_has(r[kFFlags], "xdel,")) << r[kFSubject] << ": " << r[kFFlags];
    EXPECT_FALSE(flag_has(r[kFFlags], "xdelwait,")) << r[kFSubject];
  }
  expect_consistent();

  // Three more, cached while kept on the server, then marked as waiting
  // for their deletion.
  g_ui.pop[0].xpop_del = 0;
  for (int i = 0; i < 3; ++i) put("w" + std::to_string(i), "kept " + std::to_string(i) + "\r\n");
  check();
  EXPECT_EQ(d_->message_count("alice"), 3);
  index();
  // Setting xdelwait and remote "0" on the three kept messages stands for deletions that never
  // held; with xpop_del on again, the next check must delete them on the server and fetch nothing
  // again, so the count is 13 + 3 = 16.
  for (MessageRecord& r : mainidx().recs) {
    if (r[kFSubject][0] != 'w') continue;
    flag_add(r[kFFlags], "xdelwait,");
    r[kFRemote] = "0";
  }
  ASSERT_EQ(fld_write(0), 1);
  g_ui.pop[0].xpop_del = 1;
  check();
  EXPECT_EQ(d_->message_count("alice"), 0) << d_->log();
  idx = index();
  EXPECT_EQ(idx.size(), 16U) << "nothing fetched twice\n" << log();
  for (const MessageRecord& r : idx) EXPECT_TRUE(flag_has(r[kFFlags], "xdel,")) << r[kFSubject] << ": " << r[kFFlags];
  expect_consistent();
  g_ui.pop[0].xpop_del = 0;
}

TEST_F(PopDovecotTest, LimitsGiveStubsAndStops) {
  struct Case {
    const char* why;
    std::string ini;
    long max_kb, max_msgs, quota_kb, diskuse;
    int full, stubs, fetched_total;  // files with the full body, stubs, records
    const char* info;
  } cases[] = {
      {"cache limit 10 kB: the 15 kB message is a stub", "mcache_kbytes 10\n", 4000, 100, 0, 0, 2, 1, 3, ""},
      {"download limit 12 kB", "", 12, 100, 0, 0, 2, 1, 3, "I8:"},
      {"headers only", "set_status true\n", 4000, 100, 0, 0, 0, 3, 3, ""},
      {"two messages per check", "", 4000, 2, 0, 0, 2, 0, 2, "I7:"},
      {"quota reached by the large message", "", 4000, 100, 1000, 990L * 1024, 2, 0, 2, "I10:"},
  };
  // Worked cases: a 10 kB cache limit or a 12 kB download limit turns only the 15 kB message into
  // a stub; set_status turns all three into stubs; a two-message limit stops at two records; a
  // 1000 kB quota with 990 kB used leaves 10 kB, so the large message is neither fetched nor
  // stubbed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    d_->reset_mailbox("alice");
    fld_reset();
    std::filesystem::remove_all(fld_file(0, ""));
    sent_.clear();
    g_ui.xmax_download_kbytes = c.max_kb;
    g_ui.xmax_download_msgs = c.max_msgs;
    g_ui.xdiskquota = c.quota_kb;
    g_ui.xdiskuse = c.diskuse;
    put("small-a", "a\r\n");
    put("small-b", "b\r\n");
    put("large", big_body(15 * 1024));
    check(c.ini);
    EXPECT_NE(pop_state().xinfomsg.find(c.info), std::string::npos) << pop_state().xinfomsg;
    const auto idx = index();
    EXPECT_EQ(static_cast<int>(idx.size()), c.fetched_total);
    int full = 0, stubs = 0;
    for (const MessageRecord& r : idx) {
      if (flag_has(r[kFFlags], "rbody,")) {
        ++stubs;
        EXPECT_EQ(r[kFRemote], "1");
        // A stub's file keeps the header with an rbody flag, and the record stays remote so its
        // body can be fetched later.
        EXPECT_NE(cached(r).find("Ondral_flags: rbody,"), std::string::npos);
      } else {
        ++full;
      }
    }
    EXPECT_EQ(full, c.full);
    EXPECT_EQ(stubs, c.stubs);
    expect_consistent();
  }
}

TEST_F(PopDovecotTest, StubBodyFetchedOnDemand) {
  put("small", "s\r\n");
  put("large", big_body(15 * 1024));
  check("mcache_kbytes 10\n");
  auto idx = index();
  const auto stub = by_subject(idx, "large");
  ASSERT_TRUE(stub.has_value());
  ASSERT_TRUE(flag_has((*stub)[kFFlags], "rbody,"));
  const int id = static_cast<int>(atoi_prefix((*stub)[kFId]));

  // Opening it: a new request fetches the body over the stub.
  new_request("mcache_kbytes 10\n");
  ASSERT_EQ(fld_readxov(0), 1);
  // The record is found by its id, since its position may differ in a new request.
  MessageRecord* rec = fld_getrec(fld_findid(id));
  ASSERT_NE(rec, nullptr);
  const long before = g_ui.xdiskuse;
  // pop_read_rbody returns 1 once the full body replaces the stub and the rbody flag is cleared;
  // the index must still be written for that to last.
  ASSERT_EQ(pop_read_rbody(*rec), 1) << f_error_text();
  EXPECT_FALSE(flag_has((*rec)[kFFlags], "rbody,"));
  ASSERT_EQ(fld_write(0), 1);
  pop_close();
  idx = index();
  const auto full = by_subject(idx, "large");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(cached(*full).size(), test::lf_text(sent_["large"]).size());
  // The body is about 15 kB, so disk use must grow by more than 14 kB over the stub it replaced.
  EXPECT_GT(g_ui.xdiskuse, before + 14 * 1024);
  // A later check keeps the fetched body.
  check("mcache_kbytes 10\n");
  EXPECT_FALSE(flag_has(by_subject(index(), "large")->at(kFFlags), "rbody,"));
  expect_consistent();
}

TEST_F(PopDovecotTest, StubOfMailGoneFromServer) {
  const std::string base = put("large", big_body(15 * 1024));
  check("mcache_kbytes 10\n");
  auto idx = index();
  ASSERT_EQ(idx.size(), 1U);
  const int id = static_cast<int>(atoi_prefix(idx[0][kFId]));
  ASSERT_TRUE(d_->remove_message("alice", base));
  new_request("mcache_kbytes 10\n");
  ASSERT_EQ(fld_readxov(0), 1);
  MessageRecord* rec = fld_getrec(fld_findid(id));
  ASSERT_NE(rec, nullptr);
  // With the message gone from the server, the body read returns 0 and the record's flags become
  // exactly "deleted,".
  EXPECT_EQ(pop_read_rbody(*rec), 0);
  EXPECT_EQ((*rec)[kFFlags], "deleted,");
}

TEST_F(PopDovecotTest, UserDeletesCachedMailOnTheServer) {
  put("keep", "k\r\n");
  put("kill", "x\r\n");
  check();
  new_request();
  ASSERT_EQ(fld_readxov(0), 1);
  int pos = -1;
  for (int i = 0; i < fld_count(); ++i)
    if (fld_getrec(i)->at(kFSubject) == "kill") pos = i;
  ASSERT_GE(pos, 0);
  // r_delpop deletes the message at that index position on the server; -1 deletes nothing.
  r_delpop(pos);
  pop_close();
  EXPECT_EQ(d_->message_count("alice"), 1);
  r_delpop(-1);  // nothing
}

TEST_F(PopDovecotTest, EmptyRemoteNewmailThenRefetch) {
  put("one", "1\r\n");
  put("two", "2\r\n");
  check();
  new_request();
  // Both records are kept but marked new, and the count of dropped remote copies is returned; the
  // next check fetches them again and clears the mark.
  EXPECT_EQ(empty_remote_newmail(true, false), 2);
  auto idx = index();
  ASSERT_EQ(idx.size(), 2U) << "keep_index keeps the records";
  for (const MessageRecord& r : idx) EXPECT_TRUE(flag_has(r[kFFlags], "new,"));
  check();
  idx = index();
  ASSERT_EQ(idx.size(), 2U);
  for (const MessageRecord& r : idx) EXPECT_FALSE(flag_has(r[kFFlags], "new,"));
  expect_consistent();

  // Every slot deleting from the server: no remote copies to drop.
  for (PopAccount& a : g_ui.pop) a.xpop_del = 1;
  new_request();
  // With every slot deleting on the server, no record is a remote copy, so nothing is dropped.
  EXPECT_EQ(empty_remote_newmail(true, false), 0);
  EXPECT_EQ(index().size(), 2U);
}

TEST_F(PopDovecotTest, WrongPasswordFailsAndKeepsTheCache) {
  put("one", "1\r\n");
  check();
  ASSERT_EQ(index().size(), 1U);
  g_ui.pop[0].xpop_pass = "not the password";
  new_request();
  // A refused login fails the open, sets gbad, leaves both codes in the error text, closes the
  // socket and keeps the cache, and the wrong password stays out of the log.
  EXPECT_EQ(pop_open(0), 0);
  EXPECT_TRUE(pop_state().gbad);
  EXPECT_NE(f_error_text().find("W11:"), std::string::npos) << f_error_text();
  EXPECT_NE(f_error_text().find("W10:"), std::string::npos) << f_error_text();
  EXPECT_EQ(net_state().sk, -1);
  EXPECT_EQ(log().find("not the password"), std::string::npos);
  EXPECT_EQ(index().size(), 1U);
  // Restored so that calls after this one log in again.
  g_ui.pop[0].xpop_pass = "alice pw";
}

TEST_F(PopDovecotTest, StreamedTopMatchesOneAtATime) {
  for (int i = 0; i < 12; ++i) put("m" + std::to_string(i), "body " + std::to_string(i) + "\r\n");
  // Twelve messages with stream_max 5 must give the same index as one-by-one fetching.
  check("stream_max 5\n");
  EXPECT_EQ(index().size(), 12U);
  expect_consistent();
  // I5: the header listing stops after more than two were added.
  d_->reset_mailbox("alice");
  fld_reset();
  std::filesystem::remove_all(fld_file(0, ""));
  sent_.clear();
  g_ui.xmax_download_msgs = 2;
  for (int i = 0; i < 6; ++i) put("n" + std::to_string(i), "b\r\n");
  check("stream_max 4\n");
  EXPECT_NE(pop_state().xinfomsg.find('I'), std::string::npos);
  // With a two-message limit, the header listing stops only once more than two were added, so
  // three new records come in.
  EXPECT_EQ(pop_state().nnew, 3);
  expect_consistent();
  g_ui.xmax_download_msgs = 100;
}

}  // namespace
}  // namespace ondral

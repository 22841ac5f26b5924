// filing_kill_test.cpp - a move killed at any moment loses nothing
//
// The built program moves one message between two folders, again and
// again, and is killed (SIGKILL) after a random delay somewhere between its
// start and the end of a complete move. After every kill each message must
// still be complete in the source, the destination or both, and every
// index record must have its whole message file; the next operation's
// clear-up must then leave the folders exactly consistent (no stray or
// temporary file, no journal).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accounts/userdir.h"
#include "request/encode.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/request_state.h"

extern char** environ;

namespace ondral::test {
namespace {

namespace fs = std::filesystem;

constexpr int kTrials = 200;
constexpr int kCheckEvery = 20;  // trials between two clear-ups checked exactly
constexpr int kMoved = 3;        // the folders the message moves between
constexpr int kOther = 4;

// Child - the program started as a web server starts it, with the body on
// its standard input; killed or waited for.
class Child {
 public:
  Child(const Site& site, const std::string& body) {
    std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1",
                                    "SCRIPT_NAME=/cgi-bin/ondral",
                                    "SERVER_NAME=localhost",
                                    "SERVER_PORT=80",
                                    "REMOTE_ADDR=127.0.0.1",
                                    "REQUEST_METHOD=POST",
                                    "QUERY_STRING=",
                                    "CONTENT_TYPE=application/x-www-form-urlencoded",
                                    "CONTENT_LENGTH=" + std::to_string(body.size())};
    for (char** e = environ; e && *e; ++e)
      if (std::string_view(*e).starts_with("ASAN_OPTIONS=") || std::string_view(*e).starts_with("UBSAN_OPTIONS="))
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string prog = site.dir().file("ondral");
    int in[2];
    if (::pipe(in) != 0) return;
    // The body fits the pipe: the child finds all of it waiting.
    (void)::write(in[1], body.data(), body.size());
    ::close(in[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(site.dir().path().c_str()) != 0) ::_exit(127);
      char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
      ::execve(prog.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
  }
  // end - kills the program after delay_us (0: lets it finish); true when
  // the kill came before it had ended.
  bool end(long delay_us) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (delay_us > 0) {
      ::usleep(static_cast<useconds_t>(delay_us));
      ::kill(pid_, SIGKILL);
    }
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
};

class FilingKill : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.tpl("list.tpl", "LIST\n");
    site_.tpl("error.tpl", "ERROR %%error%%\n");
    site_.tpl("folders.tpl", "FOLDERS\n");
    site_.ini("hash_method 2\n");
    mb_ = std::make_unique<Mailbox>(site_);
    mb_->folder(kMoved, "Here");
    mb_->folder(kOther, "There");
    // The message that moves is large enough for the copy to take a while;
    // two others stay in the source and must survive its rewrites.
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i) + " of the message that moves back and forth\n";
    texts_["moving"] = "Subject: moving\nFrom: a@example.org\n\n" + big;
    texts_["stay1"] = "Subject: stay1\nFrom: b@example.org\n\nfirst\n";
    texts_["stay2"] = "Subject: stay2\nFrom: c@example.org\n\nsecond\n";
    for (const auto& [subject, text] : texts_) (void)mb_->add(text, kMoved);
  }

  void in_process() {
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    user_set_current(mb_->identity());
  }

  // records - a folder's index as it is on disk, read without changing it.
  std::vector<MessageRecord> records(int folder) {
    in_process();
    std::vector<MessageRecord> out;
    const std::string text = read_file(fld_file(folder, "index.dat"));
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t e = text.find('\n', at);
      if (e == std::string::npos) e = text.size();
      MessageRecord r;
      int n = 0;
      (void)fld_parse_line(std::string_view(text).substr(at, e - at), r, n);
      if (n >= kIdxMinFields) out.push_back(r);
      at = e + 1;
    }
    return out;
  }

  // check_after_kill - every message is complete somewhere; every record
  // has its whole file; no folder holds a message twice. Returns the
  // folders holding "moving".
  std::vector<int> check_after_kill(int trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::map<std::string, int> copies;
    std::vector<int> where;
    for (int f : {kMoved, kOther, 1}) {
      std::map<std::string, int> here;
      for (const MessageRecord& r : records(f)) {
        const std::string path = fld_item(f, static_cast<int>(atoi_prefix(r[kFId])));
        EXPECT_EQ(read_file(path), texts_[r[kFSubject]]) << "folder " << f << " record " << r[kFId];
        ++copies[r[kFSubject]];
        EXPECT_EQ(++here[r[kFSubject]], 1) << "twice in folder " << f;
        if (r[kFSubject] == "moving") where.push_back(f);
      }
    }
    for (const auto& [subject, text] : texts_) EXPECT_GE(copies[subject], 1) << subject << " lost";
    EXPECT_EQ(copies["stay1"], 1);
    EXPECT_EQ(copies["stay2"], 1);
    return where;
  }

  // move_body - the list page's form moving "moving" from one folder.
  std::string move_body(int from, int to) {
    int id = 0;
    for (const MessageRecord& r : records(from))
      if (r[kFSubject] == "moving") id = static_cast<int>(atoi_prefix(r[kFId]));
    return "utoken=" + mb_->token() + "&must_lock=1&fld=" + std::to_string(from) + "&sel_" + std::to_string(id) +
           "=on&dstfld=" + std::to_string(to) + "&movesel=Move";
  }

  // clear_up_and_check - a request that clears up what a kill left, then
  // the exact check of both folders.
  void clear_up_and_check() {
    const CgiResult r = site_.get("cmd=fld_manage&utoken=" + mb_->token());
    ASSERT_NE(r.out.find("FOLDERS"), std::string::npos) << r.out;
    std::map<std::string, std::string> sent;
    for (const auto& [subject, text] : texts_) sent[subject] = text;
    for (int f : {kMoved, kOther}) {
      in_process();
      expect_cache_consistent(f, sent);
    }
    in_process();
    EXPECT_FALSE(fs::exists(user_fname("filing.jnl")));
  }

  Site site_;
  std::unique_ptr<Mailbox> mb_;
  std::map<std::string, std::string> texts_;
};

TEST_F(FilingKill, AMoveKilledAtAnyMomentLosesNothing) {
  // How long one whole move takes here: the delays cover that span.
  long span_us = 0;
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Child c(site_, move_body(i == 0 ? kMoved : kOther, i == 0 ? kOther : kMoved));
    (void)c.end(0);
    span_us = std::max<long>(
        span_us, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  ASSERT_EQ(check_after_kill(-1), (std::vector<int>{kMoved}));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay(1, span_us + span_us / 10);
  int killed = 0;
  for (int t = 0; t < kTrials; ++t) {
    const std::vector<int> where = check_after_kill(t);
    ASSERT_FALSE(where.empty());
    const int from = where.front();
    const int to = from == kMoved ? kOther : kMoved;
    Child c(site_, move_body(from, to));
    if (c.end(delay(rng))) ++killed;
    (void)check_after_kill(t);
    if (::testing::Test::HasFailure()) break;
    if ((t + 1) % kCheckEvery == 0) clear_up_and_check();
  }
  clear_up_and_check();
  RecordProperty("killed", killed);
  EXPECT_GT(killed, 0) << "no request was ever killed: the delays are too long";
}

}  // namespace
}  // namespace ondral::test

// dovecot.h - private Dovecot POP3 servers, at most one of each kind per
//             test program
//
// Started on first use on free loopback ports in a temporary directory,
// with users and passwords from a file and one Maildir per user that the
// test fills; stopped when the program ends (and, should the program die
// without cleaning up, by the kernel: the server gets SIGTERM when its
// parent goes away).
//
//   test::Dovecot* d = test::Dovecot::instance();
//   if (d == nullptr) GTEST_SKIP() << test::Dovecot::unavailable_reason();
//   d->reset_mailbox("alice");
//   d->put_message("alice", "From: a@example.org\r\nSubject: hi\r\n\r\nbody\r\n");
//   ... connect to 127.0.0.1:d->port() as alice / "alice pw" ...
//
// The plain server (instance()) speaks no TLS at all. The TLS server
// (instance({.tls = true})) runs with "ssl = required": STLS on port(),
// TLS from the first byte on pop3s_port(), and a certificate for
// localhost and 127.0.0.1 signed by a test CA made here (ca_file()); a
// second CA (other_ca_file()) signed nothing the server shows, for the
// certificate that must not verify.
//
// Besides its own accounts, the server signs in the system's users (a
// shadow password database), for the password-change tests.
//
// Needs root (Dovecot never reads mail as root: the mail processes run as
// the system user "mail"), the packages dovecot-core and dovecot-pop3d,
// and openssl for the TLS server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "accounts/userdir.h"
#include "lib/strutil.h"
#include "store/fld.h"
#include "support/cgi.h"

namespace ondral::test {

// DovecotOptions - the kind of server.
struct DovecotOptions {
  bool tls = false;  // ssl = required, STLS and POP3S, the test CA
};

class Dovecot {
 public:
  // The fixed accounts of the server: name and password.
  struct User {
    const char* name;
    const char* pass;
  };
  static constexpr User kUsers[] = {{"alice", "alice pw"}, {"bob", "b0b-secret"}};

  // instance - the running server of that kind, or null when it cannot
  // run here.
  [[nodiscard]] static Dovecot* instance(const DovecotOptions& options = {});
  // unavailable_reason - why instance() last gave null.
  [[nodiscard]] static const std::string& unavailable_reason();

  [[nodiscard]] int port() const { return port_; }
  // pop3s_port - TLS from the first byte (the TLS server), else 0.
  [[nodiscard]] int pop3s_port() const { return pop3s_port_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // ca_file - the CA (PEM) that signed the TLS server's certificate.
  [[nodiscard]] std::string ca_file() const { return dir_ + "/ca.pem"; }
  // other_ca_file - a CA (PEM) that signed nothing this server shows.
  [[nodiscard]] std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }

  // reset_mailbox - an empty Maildir for the user (works while running).
  void reset_mailbox(std::string_view user);
  // add_user - one more account, with an empty Maildir; returns once the
  // running server takes its password. Any bytes but ':', blanks and line
  // ends may stand in the name.
  void add_user(std::string_view user, std::string_view pass);
  // put_message - delivers a message (taken as written); messages are
  // numbered by the server in the order they were put. Returns its base
  // name, for remove_message.
  std::string put_message(std::string_view user, std::string_view content);
  // remove_message - deletes a delivered message (wherever the server
  // moved it). True when a file was removed.
  bool remove_message(std::string_view user, std::string_view base);
  // message_count - messages in the user's Maildir.
  [[nodiscard]] int message_count(std::string_view user) const;
  // log - the server's log file.
  [[nodiscard]] std::string log() const;

  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

 private:
  Dovecot() = default;
  bool start(const DovecotOptions& options, std::string& why);
  bool make_certificates(std::string& why) const;
  void stop();
  [[nodiscard]] std::string maildir(std::string_view user) const;
  void chown_tree(const std::string& path) const;

  std::string dir_;
  int port_ = 0;
  int pop3s_port_ = 0;
  pid_t pid_ = -1;
  unsigned seq_ = 0;
  uid_t mail_uid_ = 8;
  gid_t mail_gid_ = 8;
};

// lf_text - a message as the cache keeps it: CR LF line ends become LF.
inline std::string lf_text(std::string_view crlf) {
  std::string out;
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n') continue;
    out += crlf[i];
  }
  return out;
}

// expect_cache_consistent - reads the folder's index from disk and checks
// that every record has its complete message file (the body as sent, by
// subject, or a stub), that no record is left waiting for a body, and that
// every message file is either indexed or a stub that a rebuild ignores;
// no temporary file is left behind.
inline void expect_cache_consistent(int folder, const std::map<std::string, std::string>& sent) {
  fld_reset();
  ASSERT_EQ(fld_readxov(folder), 1);
  std::set<std::string> indexed;
  for (const MessageRecord& r : mainidx().recs) {
    SCOPED_TRACE("record " + r[kFId] + " " + r[kFSubject]);
    EXPECT_FALSE(flag_has(r[kFFlags], "new,"));
    EXPECT_FALSE(flag_has(r[kFFlags], "rkeep,"));
    const std::string path = fld_item(folder, static_cast<int>(atoi_prefix(r[kFId])));
    const std::string body = read_file(path);
    EXPECT_FALSE(body.empty()) << "no message file " << path;
    indexed.insert(path.substr(path.rfind('/') + 1));
    if (flag_has(r[kFFlags], "rbody,")) {
      EXPECT_NE(body.find("Ondral_flags: rbody,"), std::string::npos);
    } else if (auto it = sent.find(r[kFSubject]); it != sent.end()) {
      EXPECT_EQ(body, lf_text(it->second));
    }
  }
  const std::string dir = fld_file(folder, "");
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      SCOPED_TRACE("file " + name);
      EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) << "temporary file left";
      if (name.rfind("m_", 0) != 0 || indexed.count(name) != 0) continue;
      EXPECT_NE(read_file(dir + "/" + name).find("Ondral_flags: rbody,"), std::string::npos)
          << "message file neither indexed nor a stub";
    }
    ::closedir(d);
  }
}

}  // namespace ondral::test

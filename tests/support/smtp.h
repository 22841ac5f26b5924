// smtp.h - private SMTP servers for the tests (scripts/lib/smtp_peer.py)
//
// One server per distinct set of options, started on first use on free
// loopback ports in a temporary directory, with a certificate of its own;
// stopped when the program ends (and, should the program die without
// cleaning up, by the kernel: the server gets SIGTERM when its parent goes
// away). Each server offers STARTTLS on port() and TLS from the first byte
// on smtps_port(); AUTH PLAIN and LOGIN take the accounts of the Dovecot
// fixture (alice / "alice pw", bob / "b0b-secret"), so a test can send as
// the POP3 user.
//
//   test::Smtp* s = test::Smtp::instance({.require_auth = true});
//   if (s == nullptr) GTEST_SKIP() << test::Smtp::unavailable_reason();
//   s->clear();
//   ... send to 127.0.0.1:s->port(), trusting s->ca_file() ...
//   std::vector<test::Smtp::Message> got = s->wait_messages(1);
//   EXPECT_EQ(got[0].rcpt_tos, ...);
//
// Needs /usr/bin/python3 with Debian's python3-aiosmtpd, and openssl.
// Limits:   kWaitMs = 20000: the longest wait for a server to start, to stop
//           or for messages to arrive.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/cgi.h"

namespace ondral::test {

// SmtpOptions - what a server does besides the normal dialogue. Every
// distinct set is a server of its own.
struct SmtpOptions {
  bool require_auth = false;     // MAIL and DATA need a login (530)
  bool no_auth = false;          // no AUTH at all: not offered, unknown (500)
  bool refuse_data_end = false;  // the final "." gets 554, nothing kept
  long drop_in_data = -1;        // >= 0: the connection is closed in DATA once
                                 // more than this many bytes came; nothing kept
  auto operator<=>(const SmtpOptions&) const = default;
};

class Smtp {
 public:
  static constexpr int kWaitMs = 20000;
  using Options = SmtpOptions;

  // One message the server kept.
  struct Message {
    std::string eml;                    // the DATA bytes: dot-unstuffed, CR LF kept
    std::string mail_from;              // the MAIL FROM address
    std::vector<std::string> rcpt_tos;  // the RCPT TO addresses, in order
    std::string auth_user;              // who logged in, "" for nobody
    std::string helo;                   // the name given in HELO or EHLO
    bool tls = false;                   // the message came over TLS
    // Every command line of the connection up to the DATA, as sent; AUTH
    // credentials, also the answers to the server's challenges, read "***".
    std::vector<std::string> commands;
  };

  // instance - the running server for these options, or null when it
  // cannot run here.
  [[nodiscard]] static Smtp* instance(const Options& options = {});
  // unavailable_reason - why instance() last gave null.
  [[nodiscard]] static const std::string& unavailable_reason();

  [[nodiscard]] int port() const { return port_; }              // plain, STARTTLS offered
  [[nodiscard]] int smtps_port() const { return smtps_port_; }  // TLS from the first byte
  // ca_file - the server's self-signed certificate (PEM), for DNS name
  // localhost and address 127.0.0.1: the one certificate to trust.
  [[nodiscard]] std::string ca_file() const { return dir_.file("cert.pem"); }
  [[nodiscard]] std::string spool() const { return dir_.file("spool"); }

  // clear - forgets the messages kept so far.
  void clear() const;
  // messages - the messages kept now, in the order they came.
  [[nodiscard]] std::vector<Message> messages() const;
  // wait_messages - waits (at most kWaitMs) until at least n messages are
  // kept, and returns all of them; fewer when the time ran out.
  [[nodiscard]] std::vector<Message> wait_messages(std::size_t n) const;
  // log - what the server printed.
  [[nodiscard]] std::string log() const { return read_file(dir_.file("peer.log")); }

  ~Smtp();
  Smtp(const Smtp&) = delete;
  Smtp& operator=(const Smtp&) = delete;

 private:
  Smtp() = default;
  bool start(const Options& options, std::string& why);
  void stop();

  TempDir dir_;
  int port_ = 0;
  int smtps_port_ = 0;
  pid_t pid_ = -1;
};

// smtp_parse_message - a kept message from the text of its .json file and
// its .eml bytes; false when the JSON text is not an object of the
// expected fields (pure; for the fixture and its tests).
[[nodiscard]] bool smtp_parse_message(std::string_view json, std::string eml, Smtp::Message& msg_r);

}  // namespace ondral::test

// smtp.h - one SMTP transaction over the server line I/O
//
// The sender of the compose page speaks SMTP through the same single
// connection as the POP3 code (retrieval/netio.h): open, greet (EHLO, and
// STARTTLS and AUTH when the server offers them and the settings allow),
// name the sender and the recipients, send the data through an SmtpSink,
// end it, quit.
//
//   SmtpOpen o{host, port, domain, user, pass, use_auth, tls};
//   if (!smtp_open(o, why)) ... show why ...
//   SmtpReply r;
//   if (!smtp_command("mail from:<a@example.org>\r\n", r) || r.code > 399) ...
//   SmtpSink sink(copy_path);
//   ... write_mime_body(body, sink) ...
//   if (!sink.finish() || !smtp_read(r) || r.code > 399) ...
//
// A reply is judged by its numeric code only: 399 or less is success.
// Passwords never reach the log: the AUTH exchange is sent masked.
//
// State:    the connection in net_state(); nothing of its own.
// Reads:    ini smtp_tls (through smtp_tls_mode), pop_timeout (netio).
// Limits:   kSmtpLineMax = 998 characters of a data line before its CR LF
//           (a longer line is split); kSmtpBufferSize = 64 KiB of data
//           collected before one write; kSmtpCapsMax = 50 capability lines.
// Failures: smtp_open and the reads return false with a plain-words reason;
//           the server's own reply goes to the log.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "retrieval/netio.h"
#include "sending/sink.h"

namespace ondral {

inline constexpr std::size_t kSmtpLineMax = 998;
inline constexpr std::size_t kSmtpBufferSize = 65536;
inline constexpr std::size_t kSmtpCapsMax = 50;

// SmtpReply - one reply: its code (0 when none could be read), the text of
// its last line and every line's text after the code.
struct SmtpReply {
  int code = 0;
  std::string text;
  std::vector<std::string> lines;
};

// smtp_code - the three-digit code at the start of a reply line, or 0.
[[nodiscard]] int smtp_code(std::string_view line);

// smtp_read - reads one whole reply (continuation lines "250-..." up to the
// last "250 ..."). false when the connection failed first.
[[nodiscard]] bool smtp_read(SmtpReply& r);

// smtp_command - sends a command (with its CR LF) and reads the reply.
[[nodiscard]] bool smtp_command(std::string_view command, SmtpReply& r);

// SmtpCaps - what an EHLO reply announces.
struct SmtpCaps {
  bool starttls = false;
  bool auth_plain = false;
  bool auth_login = false;
};

// smtp_caps - the capabilities of an EHLO reply's lines.
[[nodiscard]] SmtpCaps smtp_caps(const std::vector<std::string>& lines);

// smtp_auth_plain - the base64 answer of AUTH PLAIN: NUL user NUL pass.
[[nodiscard]] std::string smtp_auth_plain(std::string_view user, std::string_view pass);

// SmtpOpen - what smtp_open needs.
struct SmtpOpen {
  std::string host;
  int port = 25;
  std::string domain;  // named in EHLO / HELO
  std::string user, pass;
  bool use_auth = false;  // ini smtp_auth
  SmtpTls tls = SmtpTls::kAuto;
};

// smtp_open - connects, reads the greeting and greets: EHLO; STARTTLS when
// offered (or required) and EHLO again over TLS; AUTH when use_auth and
// the server offers PLAIN or LOGIN (the password is sent only once the
// server asks for it). A server that answers EHLO with an error, or
// announces no usable AUTH, or refuses the login, is greeted with HELO
// instead, as older servers expect. true when the session is ready for
// MAIL FROM; false with a plain-words reason in why_r (the connection is
// then closed).
[[nodiscard]] bool smtp_open(const SmtpOpen& o, std::string& why_r);

// smtp_close - sends QUIT (its refusal only logged) and closes.
void smtp_close();

// smtp_dot_stuff - a data line as it goes on the wire: one more '.' in
// front of a line that begins with '.'.
[[nodiscard]] std::string_view smtp_dot_stuff(std::string_view line, std::string& buf);

// SmtpSink - the data phase: every line is dot-stuffed, split when longer
// than kSmtpLineMax, ended with CR LF and collected into writes of
// kSmtpBufferSize. With a copy path, every line also goes, unstuffed and
// ended by LF, to that file (the copy for the sent folder).
class SmtpSink : public MailSink {
 public:
  // copy_path: "" for no copy. A copy file that cannot be made is logged
  // and the message is sent without it (copy_ok() then says false).
  explicit SmtpSink(const std::string& copy_path);
  void line(std::string_view text) override;
  [[nodiscard]] bool ok() const override { return ok_; }
  // finish - writes what is collected and the ending ".": false when a
  // write failed. The copy file is closed.
  [[nodiscard]] bool finish();
  [[nodiscard]] bool copy_ok() const { return copy_ok_; }
  // lines - lines written so far.
  [[nodiscard]] long lines() const { return lines_; }

 private:
  void put(std::string_view text);
  void flush();
  std::string buf_;
  std::string stuffed_;
  UniqueFile copy_;
  bool ok_ = true;
  bool copy_ok_ = true;
  long lines_ = 0;
};

}  // namespace ondral

// send.h - the compose page and sending a message
//
// "send" shows the compose page; "dosend" (a posted form, with the form
// token) sends what was composed as one SMTP transaction: the user's
// password is checked against the POP3 server, the sender and every
// recipient are named, the header lines are written here and the body by
// the outgoing MIME writer, and a copy goes to the copies folder once the
// server has accepted the message.
//
//   if (!r_send()) ... the error text is set and the error page shown ...
//
// A form value that reaches a header line or an SMTP command and holds a
// line break (or another control character) refuses the message: no value
// can start a header line or a command of its own.
// Bcc addresses are named to the server only, never in a header.
//
// State:    the per-process message-id counter; the daily counters and the
//           remembered choices live in g_ui (written back at the end of the
//           request under the user's lock).
// Reads:    form fields to, tolist, cc, bcc, subject, message, message_html,
//           content_type, add_br, reply, h_priority, send_date,
//           send_autocc, copyself, addsig, fwdedit_attachments, item, fld,
//           page, pgpto, send_sign, body_add; uploads; ini smtphost,
//           smtp_port, smtp_auth, smtp_tls, domain, fix_from, no_sender,
//           replyto_fixed, hide_x_mailer, hide_ip, timezone, valid_to,
//           max_sends, body_add; REMOTE_ADDR; res.dat in the templates.
// Limits:   kToMax = 2047 bytes of To; kCcMax = 511 of Cc and Bcc;
//           kAddrTokenMax = 511 per address; kContentTypeMax (mime_out.h).
// Failures: every refusal sets the error text (f_error) and returns 0;
//           nothing is sent after a refusal, and the uploaded files are
//           removed at the end of the request in every case.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kToMax = 2047;
inline constexpr std::size_t kCcMax = 511;
inline constexpr std::size_t kAddrTokenMax = 511;

// f_send - the compose page ("send", or the template named by "page").
int f_send();

// r_send - sends the composed message ("dosend"; "send" posted). 1 when
// the server accepted it and the sent page was shown, else 0.
int r_send();

// get_smtphost - ini smtphost; "$pophost" gives the POP3 server in use;
// empty gives this machine. get_smtp_port - ini smtp_port, else 25.
[[nodiscard]] std::string get_smtphost();
[[nodiscard]] int get_smtp_port();

// email_date - the Date: value for t: "Wed, 16 Dec 2026 09:05:01 +0100"
// with the given zone text when not empty, "GMT" for offset 0, else the
// offset east of Greenwich as +hhmm. Weekdays and months in English.
[[nodiscard]] std::string email_date(std::time_t t, std::string_view zone);

// lib_email_date - the "send_date" field when not empty, else email_date
// of now with ini timezone.
[[nodiscard]] std::string lib_email_date();

// lib_email_mid - "<time.pid.counter@domain>" (hexadecimal time and pid,
// a counter per process).
[[nodiscard]] std::string lib_email_mid();

// mail_boundary - a new MIME boundary: "-=_" and random hexadecimal.
[[nodiscard]] std::string mail_boundary();

// recipients - the addresses of an address list: quoted display names
// dropped, tokens split at ',', ' ', '<' and '>', those with '@' kept (at
// most kAddrTokenMax bytes each).
[[nodiscard]] std::vector<std::string> recipients(std::string_view list);

// fix_local - every entry of an address list (entries end at ',' or '>'
// outside quotes and parentheses) without '@' is replaced by its address
// book expansion when there is one, else gets "@" and the mail domain; the
// result is cut to size - 1 bytes.
[[nodiscard]] std::string fix_local(std::string_view list, std::size_t size);

// took - 1 when ini valid_to is empty or the address matches its list.
[[nodiscard]] int took(std::string_view addr);

// too_many_sends - counts one recipient against the daily limit: 1 when
// it is over the limit for today (a new day starts the count again).
[[nodiscard]] int too_many_sends(int day_of_year);

// resell - the value of a "name:value" line of res.dat in the template
// directory ("noaddress" when empty), "" when none; built-in texts when
// the file is absent.
[[nodiscard]] std::string resell(std::string_view name);

}  // namespace ondral

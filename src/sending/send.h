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
//           When answering a stored message: item, fld, rmove, dstfld (the
//           answered message is moved once the server took the reply).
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

#include "sending/mime_enc.h"
#include "sending/sink.h"

namespace ondral {

inline constexpr std::size_t kToMax = 2047;
inline constexpr std::size_t kCcMax = 511;
inline constexpr std::size_t kAddrTokenMax = 511;

// f_send - the compose page ("send", or the template named by "page").
int f_send();

// compose_page - the compose page's variables (folder and address pick
// lists, the account variables, the sender address) and then the template
// named by "page", or dflt: f_send is compose_page("send"), the forward
// with edits compose_page("fwdedit"). 1.
int compose_page(std::string_view dflt);

// r_send - sends the composed message ("dosend"; "send" posted). 1 when
// the server accepted it and the sent page was shown, else 0.
int r_send();

// send_smtp_open - the SMTP session of the user, ready for MAIL FROM:
// host, port, mail domain, login (ini smtp_auth) and TLS (ini smtp_tls)
// as the settings say. false with the plain-words reason (to translate)
// in why_r; the connection is then closed.
[[nodiscard]] bool send_smtp_open(std::string& why_r);

// send_rcpts - RCPT TO for each address of a list (recipients): each
// checked with took, added to the address books when autoadd and the
// user's automatic adds are on, counted against the daily limit when
// counted. 1, or 0 after refusing (f_error): an address valid_to does not
// take, the daily limit, a lost connection or a refusal by the server
// (what names the step in the log). accepted_r counts the accepted ones.
[[nodiscard]] int send_rcpts(std::string_view list, bool autoadd, bool counted, const char* what, int& accepted_r);

// send_own_address - the address is one of the user's own: the user name
// at the mail domain, the stored default reply address or an account's
// reply address (bare addresses, compared without case).
[[nodiscard]] bool send_own_address(std::string_view addr);

// send_local_name - the user name without any domain part (the sender of
// ini fix_from).
[[nodiscard]] std::string send_local_name();

// write_header - one header line "name: value" into out: the value made
// safe (no line break survives, see header_text), its non-ASCII words
// encoded (encode_rfc1522 of the kind given), folded where it is long.
void write_header(MailSink& out, std::string_view name, std::string_view value,
                  HeaderWords kind = HeaderWords::kText);

// send_one_line - the value holds no line break, NUL or other control
// character (TAB aside): it may go into a header line or a command.
[[nodiscard]] bool send_one_line(std::string_view value);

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

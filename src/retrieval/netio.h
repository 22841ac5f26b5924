// netio.h - line-oriented I/O with the POP3 and SMTP servers
//
// One TCP connection at a time: a command is formatted and sent in one
// piece (tcp_printf), and the reply is read line by line with a time limit
// (readln), or for the SMTP forwarder in one receive (readsk).
//
//   int err = 0;
//   std::string host = "pop.example.com";
//   net_state().sk = tcp_openx(host, 110, err);
//   if (net_state().sk < 0) ... tcperror() ...
//   if (readok()) tcp_printf(net_state().sk, "user %s\r\n", name);
//
// A connection may carry TLS: once tcp_tls_start has shaken hands on sk,
// every read, wait and write of that connection goes through the TLS
// session, and the callers above go on as before.
//
//   if (!tcp_tls_start(host, why)) ... show why; sk is -1 ...
//
// Lines end with CR LF only; a lone LF stays inside the line. A line longer
// than the reader's buffer is returned in pieces of at most kRestMax bytes
// (each cut is logged "Line too long ..."), so one long server line arrives
// as several lines.
//
// State:    NetState (sk, rest, reason, werrno, pop_timeout, the send-mask
//           flag, the capture file, the TLS session of sk and the TLS
//           settings it was made with), owned here, reset by net_reset().
// Reads:    glog_send (front/globals.h), ini pop_timeout, tls_ca_file,
//           smtp_tls.
// Limits:   kSendMax = 6999 bytes per formatted command (cut); kReadChunk =
//           412 bytes per receive; kRestMax = 1989 bytes of buffered text;
//           kReasonMax = 1999 bytes per line; kLogSendMax = 200 (longer
//           commands are not logged); kFlushChunk / kSmtpChunk = 511;
//           kHostNameMax = 189.
// Failures: reads report E26/E27/E28 through f_error and return 0; a read
//           that fails other than by time-out closes the connection and
//           sets sk to -1; a failed send shuts the connection down (the
//           descriptor stays reserved in sk, so the next read reports E28
//           and closes it). Passwords never reach the log or the capture
//           file: "pass" commands are logged masked, and everything sent
//           while tcp_mask_send is on is neither logged nor captured.
//           TLS is set up only when a connection asks for it (nothing of
//           the TLS library runs otherwise); a failed handshake or
//           certificate check closes the connection and gives a reason in
//           plain words, while the details go to the log.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "lib/fd.h"
#include "lib/strutil.h"

// The TLS library's handles, named here without its headers.
struct ssl_st;
struct ssl_ctx_st;

namespace ondral {

inline constexpr std::size_t kSendMax = 6999;
inline constexpr std::size_t kReadChunk = 412;
inline constexpr std::size_t kRestMax = 1989;
inline constexpr std::size_t kReasonMax = 1999;
inline constexpr std::size_t kLogSendMax = 200;
inline constexpr std::size_t kFlushChunk = 511;
inline constexpr std::size_t kSmtpChunk = 511;
inline constexpr std::size_t kHostNameMax = 189;
inline constexpr int kFlushWaitSeconds = 10;
inline constexpr int kDefaultPopTimeout = 30;

// Results of tsocket_read below 0.
inline constexpr int kReadFailed = -1;
inline constexpr int kReadWaitFailed = -2;
inline constexpr int kReadTimeout = -3;
inline constexpr int kReadClosed = -4;
inline constexpr int kReadException = -5;

// The port of SMTP with TLS from the first byte.
inline constexpr int kSmtpsPort = 465;

// What the reasons of tcp_tls_start say.
inline constexpr const char* kTlsNotVerified = "The mail server's certificate could not be verified";
inline constexpr const char* kTlsFailed = "Could not start a secure connection to the mail server";

struct SslFree {
  void operator()(ssl_st* ssl) const;
};
struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};

struct NetState {
  int sk = -1;             // the current connection, -1 when none
  std::string rest;        // received, not yet returned as a line (<= kRestMax)
  std::string reason;      // the last line read, without CR LF
  int werrno = 0;          // last socket error (see tcperror)
  int pop_timeout = 0;     // seconds; 0 until read from the ini
  bool mask_send = false;  // SMTP authentication in progress
  UniqueFile tlog;         // the capture file, or none
  std::string hostname;    // tcp_hostname, once fetched
  bool hostname_done = false;
  // TLS: the session of the connection tls_fd (sk when on), and the
  // settings it was made with (kept for further connections).
  std::unique_ptr<ssl_st, SslFree> ssl;
  std::unique_ptr<ssl_ctx_st, SslCtxFree> ssl_ctx;
  std::string tls_ca;  // the tls_ca_file that ssl_ctx trusts
  int tls_fd = -1;
  bool tls_broken = false;  // a fatal TLS error: no orderly TLS close
};

[[nodiscard]] NetState& net_state();

// net_reset - closes the connection and the capture file, forgets every
// buffer and the remembered time-out and host name.
void net_reset();

// tcp_startup - nothing to initialise on this platform; kept for the call
// at program start.
void tcp_startup();

// tcp_hostname - this machine's name, fetched once (at most 189 bytes);
// "" after printing "tcp: Can't get host name\n" to standard output.
[[nodiscard]] const std::string& tcp_hostname();

// pop_timeout_secs - ini pop_timeout, read once per process; 0, negative
// or unset give 30.
[[nodiscard]] int pop_timeout_secs();

// tcp_openx - lower-cases host in place, looks it up (IPv4 and IPv6, a
// numeric address is used as it stands, "[...]" brackets are dropped) and
// connects to each address in turn, waiting at most pop_timeout seconds
// for each. The connection, or -1: err_r is set to 1 when the look-up
// failed; otherwise werrno says why the connect failed.
[[nodiscard]] int tcp_openx(std::string& host, int port, int& err_r);

// tcp_close - closes a connection (nothing for -1); when it carries the
// TLS session, says goodbye in TLS (without waiting for the answer) and
// frees the session first. The caller resets sk.
void tcp_close(int s);

// tcp_tls_start - the TLS handshake, as a client, on the open connection
// sk, within pop_timeout seconds. The server's certificate must verify
// against the certificates in the file named by ini tls_ca_file, or the
// system's store when that is empty, and must name host: an IPv4 or IPv6
// address (brackets allowed) is checked as an address, anything else as a
// DNS name, which is also sent as the server name (SNI). TLS 1.2 or later.
// Text already buffered from the connection is dropped first (logged):
// after STARTTLS only what comes over TLS counts as a reply.
// 1 when the connection is secure (at once when it already was): from
// then on every read, wait and write of sk goes through TLS. 0 otherwise:
// why_r gets a reason in plain
// words (kTlsNotVerified, or kTlsFailed for everything else: no
// connection, a time-out, a server that does not speak TLS, an unreadable
// tls_ca_file), the details (the verify error, host and port, the TLS
// library's error) are logged with lmsg, the connection is closed and sk
// set to -1; nothing more has been sent to the server.
[[nodiscard]] int tcp_tls_start(const std::string& host, std::string& why_r);

// tcp_tls_active - the current connection (sk) carries TLS.
[[nodiscard]] bool tcp_tls_active();

// tcp_write - writes every byte of data to the current connection (TLS or
// plain), waiting at most pop_timeout seconds whenever the server does not
// take more; not formatted, cut, logged or captured (for message bodies in
// large pieces). The bytes written, or -1: without a connection (logged
// "tcp_write: with invalid socket parameter"), or when the write failed
// (werrno saved, logged "Socket write failed", and the connection shut
// down as tcp_printf does: the next read reports E28).
int tcp_write(std::string_view data);

// How the SMTP connection gets TLS (ini smtp_tls).
enum class SmtpTls {
  kAuto,      // STARTTLS when the server offers it, else plain
  kStartTls,  // STARTTLS, and no mail without it
  kImplicit,  // TLS from the first byte
  kOff,       // never
};

// smtp_tls_parse - the mode for an smtp_tls value (any case, blanks
// around ignored) and the SMTP port: "auto" or "" give kImplicit on port
// 465 and kAuto elsewhere; "starttls", "implicit", "off" give their mode.
// False for any other value, and then mode_r is the strict choice for the
// port (kImplicit on 465, else kStartTls), so a misspelt setting never
// sends mail in the clear (pure).
[[nodiscard]] bool smtp_tls_parse(std::string_view value, int port, SmtpTls& mode_r);

// smtp_tls_mode - smtp_tls_parse of ini smtp_tls; an unknown value is
// logged (lmsg "smtp_tls: unknown value %s, TLS required").
[[nodiscard]] SmtpTls smtp_tls_mode(int port);

// tcp_printf - formats a command (cut to kSendMax) and sends it whole.
// The bytes sent, or -1 (invalid connection: logged and nothing sent; a
// failed send: logged "Socket write failed" and the connection shut down).
// With glog_send the text is logged "-> %s" (masked, or not at all when
// 200 bytes or longer); the capture file receives it line by line.
int tcp_printf(int s, const char* fmt, ...) ONDRAL_PRINTF(2, 3);

// tcp_send_text - tcp_printf of a text that is not a format.
int tcp_send_text(int s, std::string_view text);

// tcp_mask_send - while on, what is sent is logged "-> pass ****" and not
// copied to the capture file (SMTP authentication).
void tcp_mask_send(bool on);

// tcp_send_log_text - the log line tcp_printf writes for a text, or "" for
// none (pure; mask: tcp_mask_send is on).
[[nodiscard]] std::string tcp_send_log_text(std::string_view text, bool mask);

// tcp_capture_text - what the capture file receives for a sent text: every
// piece up to a CR followed by LF (the CR and an LF right after it are
// skipped), and a last piece without CR followed by LF (pure).
[[nodiscard]] std::string tcp_capture_text(std::string_view text);

// tcp_logfile - creates (truncates) the capture file; an empty path closes
// it. Failure logs "Could not open copy self temp file %s %s\n".
void tcp_logfile(const std::string& path);

// readln - the next CR LF line into reason: 1, or 0 after reporting
// (E26 no connection, E27 time-out with the connection left open, E28
// another failure with the connection closed and sk set to -1).
[[nodiscard]] int readln();

// readln_clear - forgets buffered text.
void readln_clear();

// readln_flush - empties rest and reason and discards what the server has
// already sent. Bytes discarded, or -1 without a connection.
int readln_flush();

// readln_sm - reads up to the last line of a multi-line SMTP reply (empty,
// shorter than 4 bytes, or a fourth byte other than '-'). 1, or 0 when a
// read fails first.
[[nodiscard]] int readln_sm();

// isok - 1 when the text begins with '+'.
[[nodiscard]] int isok(std::string_view text);

// readok - readln, then isok on the line.
[[nodiscard]] int readok();

// readsk - one SMTP reply in a single receive (see the header of netio.cpp
// for the synthetic replies left in reason on failure). 1 or 0.
[[nodiscard]] int readsk(int s);

// tsocket_read - one receive of at most size bytes, waiting at most
// seconds (negative: no limit). Bytes received (> 0) or kRead* below 0.
[[nodiscard]] int tsocket_read(int s, char* buf, std::size_t size, int seconds);

// tcp_lasterror - saves the last socket error (errno) in werrno.
void tcp_lasterror();

// tcp_errno_code - the socket error number kept for an errno value: the
// number of the matching meaning in the error table, or the errno itself.
[[nodiscard]] int tcp_errno_code(int err);

// tcperror - the message for werrno; tcperror_text - for a given number.
[[nodiscard]] std::string tcperror();
[[nodiscard]] std::string tcperror_text(int code);

// ------------------------------------------------------------ pure cores

// net_take_line - when rest holds CR LF: the text before it (cut to
// kReasonMax) into reason_r, rest keeps what follows; true. Else false.
[[nodiscard]] bool net_take_line(std::string& rest, std::string& reason_r);

// net_add_chunk - takes one received chunk: false when it was appended to
// rest (it fits: rest + chunk < kRestMax + 1); true when the line is too
// long, and then reason_r receives the piece to return, rest the remainder
// and log_r the "Line too long ..." text.
[[nodiscard]] bool net_add_chunk(std::string& rest, std::string_view chunk, std::string& reason_r, std::string& log_r);

// readln_sm_last - the line ends a multi-line SMTP reply.
[[nodiscard]] bool readln_sm_last(std::string_view line);

}  // namespace ondral

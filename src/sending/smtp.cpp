// smtp.cpp - one SMTP transaction over the server line I/O
#include "sending/smtp.h"

#include <cstring>

#include "config/ini.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/decode.h"
#include "retrieval/netio.h"

namespace ondral {

// Takes the first three characters as decimal digits, so "250 ok" gives 250 and "2505" also gives
// 250. A line shorter than three characters, or with a non-digit among the first three, gives 0,
// which callers treat as "no code".
int smtp_code(std::string_view line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (!ascii_isdigit(c)) return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

bool smtp_read(SmtpReply& r) {
  // Clears r first so nothing from an earlier reply mixes into this one. On a failed read r.text
  // carries the net layer's reason and r.code stays 0.
  r = SmtpReply{};
  NetState& ns = net_state();
  for (;;) {
    if (!readln()) {
      r.text = ns.reason;
      return false;
    }
    // readln leaves the line it read in ns.reason, so this reference is taken again on each pass
    // after readln has overwritten it.
    const std::string& line = ns.reason;
    // Only the first kSmtpCapsMax lines are kept. Each keeps the text after its four-character
    // "250-" or "250 " prefix, so "250-AUTH PLAIN" is stored as "AUTH PLAIN"; a line of four
    // characters or fewer is stored as "".
    if (r.lines.size() < kSmtpCapsMax) r.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string());
    // readln_sm_last decides which line ends a multi-line reply. The code and text of the whole
    // reply come from that last line only.
    if (readln_sm_last(line)) {
      r.code = smtp_code(line);
      r.text = line;
      return true;
    }
  }
}

bool smtp_command(std::string_view command, SmtpReply& r) {
  // A failed send leaves r empty with code 0, so a caller that tests r.code sees no reply rather
  // than a stale one.
  if (tcp_send_text(net_state().sk, command) < 0) {
    r = SmtpReply{};
    return false;
  }
  return smtp_read(r);
}

SmtpCaps smtp_caps(const std::vector<std::string>& lines) {
  SmtpCaps c;
  for (const std::string& l : lines) {
    // Each line is trimmed and uppercased before matching, so "auth plain login" is read like
    // "AUTH PLAIN LOGIN". STARTTLS counts only when it is the whole line.
    const std::string up = upper(trim(l));
    if (up == "STARTTLS") c.starttls = true;
    // "AUTH PLAIN LOGIN", or the old "AUTH=PLAIN LOGIN".
    if (up.rfind("AUTH ", 0) == 0 || up.rfind("AUTH=", 0) == 0) {
      // Drops the five-character "AUTH " or "AUTH=" prefix, then splits the rest at single spaces.
      // An empty word from a doubled space matches nothing.
      std::string_view rest = std::string_view(up).substr(5);
      while (!rest.empty()) {
        const std::size_t sp = rest.find(' ');
        const std::string_view word = rest.substr(0, sp);
        if (word == "PLAIN") c.auth_plain = true;
        if (word == "LOGIN") c.auth_login = true;
        // Stops at the last word. Without this break, remove_prefix(npos + 1) would remove
        // nothing, because npos + 1 wraps to 0, and the loop would never end.
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
  }
  return c;
}

std::string smtp_auth_plain(std::string_view user, std::string_view pass) {
  std::string raw;
  // Builds NUL, user, NUL, password (an empty authorization identity). For "alice" and "pw" that
  // is 9 bytes before base64, as the test checks.
  raw += '\0';
  raw += user;
  raw += '\0';
  raw += pass;
  return sencode_base64(raw);
}

namespace {

// fail - closes the connection and leaves the reason.
bool fail(std::string& why_r, const char* why) {
  // Sets sk to -1 after closing, so smtp_close and the next smtp_open see no connection to use.
  why_r = why;
  NetState& ns = net_state();
  tcp_close(ns.sk);
  ns.sk = -1;
  return false;
}

// log_refusal - the server's reply, for the log.
void log_refusal(const char* step, const SmtpReply& r) { lmsg("smtp: %s refused: %s\n", step, r.text.c_str()); }

// send_secret - one line of the AUTH exchange, never logged in clear.
bool send_secret(const std::string& text, SmtpReply& r) {
  // Masking is on only around this one send and is off again before the reply is read, so only the
  // credentials are kept out of the log.
  tcp_mask_send(true);
  const int sent = tcp_send_text(net_state().sk, text + "\r\n");
  tcp_mask_send(false);
  return sent >= 0 && smtp_read(r);
}

// auth_login - AUTH LOGIN: each 334 challenge is answered with the user
// name, or with the password once the challenge asks for one. 1 accepted,
// 0 refused, -1 the connection failed.
int auth_login(const SmtpOpen& o) {
  SmtpReply r;
  if (!smtp_command("auth login\r\n", r)) return -1;
  bool user_sent = false;
  // Each round judges the reply in hand: below 300 means accepted, 400 or above means refused, and
  // anything else is taken as a 334 challenge to answer.
  for (int round = 0; round < 5; ++round) {
    if (r.code < 300) {
      imsg("smtp_auth: auth login, smtp server told us we're done authenticating (%.200s)\n", r.text.c_str());
      return 1;
    }
    if (r.code >= 400) {
      imsg("smtp_auth: auth login, failed response (%.200s)\n", r.text.c_str());
      return 0;
    }
    // The challenge text after "334 " is base64-decoded and lowercased. For example "Password"
    // becomes "password" and gets the password; the first challenge without "pass" (such as "User
    // Name") gets the user name.
    const std::string challenge = lower(decode_base64s(r.text.size() > 4 ? r.text.substr(4) : std::string()));
    std::string answer;
    if (challenge.find("pass") != std::string::npos) {
      answer = sencode_base64(o.pass);
    } else if (!user_sent) {
      answer = sencode_base64(o.user);
      user_sent = true;
    } else {
      imsg("smtp_auth: server requested extra auth information (%.200s)\n", r.text.c_str());
      // A third kind of question is answered with "*", which in SMTP AUTH cancels the exchange.
      answer = "*";
    }
    if (!send_secret(answer, r)) return -1;
  }
  // Five rounds without a verdict count as a refusal.
  return 0;
}

// auth_plain - AUTH PLAIN, the credentials sent only after the server's
// 334 go-ahead. 1, 0 or -1 as auth_login.
int auth_plain(const SmtpOpen& o) {
  SmtpReply r;
  if (!smtp_command("auth plain\r\n", r)) return -1;
  // The credentials are sent only after a 334. Any other code, a 2xx included, counts as a refusal
  // and sends nothing.
  if (r.code != 334) {
    imsg("smtp_auth: auth plain, failed response (%.200s)\n", r.text.c_str());
    return 0;
  }
  if (!send_secret(smtp_auth_plain(o.user, o.pass), r)) return -1;
  if (r.code < 300) return 1;
  imsg("smtp_auth: auth plain, failed response (%.200s)\n", r.text.c_str());
  return 0;
}

bool ehlo(const SmtpOpen& o, SmtpReply& r) {
  // True only for a 2xx reply. When the send or read fails, r.code stays 0, and smtp_open uses
  // that to tell a dead connection from a refusal.
  return smtp_command("ehlo " + o.domain + "\r\n", r) && r.code >= 200 && r.code <= 299;
}

}  // namespace

bool smtp_open(const SmtpOpen& o, std::string& why_r) {
  NetState& ns = net_state();
  // The connection is shared with the POP3 code through net_state. Any open socket is closed, and
  // readln_clear drops buffered input so old lines are not read as the greeting.
  if (ns.sk >= 0) {
    tcp_close(ns.sk);
    ns.sk = -1;
  }
  readln_clear();
  std::string host = o.host;
  int err = 0;
  imsg("Open socket to smtp %s:%d\n", host.c_str(), o.port);
  ns.sk = tcp_openx(host, o.port, err);
  if (ns.sk < 0) {
    // A nonzero err is logged as a failed name lookup, and otherwise tcperror's text is logged.
    // The page only ever gets the plain sentence.
    lmsg("smtp: cannot connect to %s:%d: %s\n", o.host.c_str(), o.port, err ? "host not found" : tcperror().c_str());
    why_r = "The mail server cannot be reached at the moment.";
    return false;
  }
  std::string tls_why;
  // With implicit TLS the handshake comes before the greeting is read. why_r then carries the TLS
  // layer's reason.
  if (o.tls == SmtpTls::kImplicit && !tcp_tls_start(o.host, tls_why)) {
    why_r = tls_why;
    return false;
  }
  SmtpReply r;
  if (!smtp_read(r)) return fail(why_r, "The mail server did not answer.");
  if (r.code > 399) {
    log_refusal("greeting", r);
    return fail(why_r, "The mail server is not taking mail at the moment.");
  }
  // EHLO is tried only when AUTH or TLS may be used. Otherwise the session goes straight to HELO
  // below, as WithoutAuthOrTlsOnlyHelo expects.
  const bool try_ehlo = o.use_auth || o.tls != SmtpTls::kOff;
  bool greeted = false;
  if (try_ehlo) {
    if (!ehlo(o, r)) {
      // Code 0 means nothing came back. A refusal with a code only leaves greeted false, which
      // leads to HELO later.
      if (r.code == 0) return fail(why_r, "The mail server did not answer.");
      imsg("smtp_auth: ehlo failed status %d\n", r.code);
    } else {
      greeted = true;
    }
  }
  // Without a successful EHLO no capability is assumed, so neither STARTTLS nor AUTH is tried.
  SmtpCaps caps = greeted ? smtp_caps(r.lines) : SmtpCaps{};
  const bool want_tls = o.tls == SmtpTls::kAuto || o.tls == SmtpTls::kStartTls;
  if (want_tls && !tcp_tls_active()) {
    if (caps.starttls) {
      if (!smtp_command("starttls\r\n", r)) return fail(why_r, "The mail server did not answer.");
      // A refused STARTTLS ends the session only in kStartTls mode. Under kAuto the session goes
      // on in clear with the capabilities of the first EHLO.
      if (r.code != 220) {
        log_refusal("starttls", r);
        if (o.tls == SmtpTls::kStartTls) return fail(why_r, "The mail server refused a secure connection.");
      } else {
        if (!tcp_tls_start(o.host, tls_why)) {
          why_r = tls_why;
          return false;
        }
        // What was announced before TLS counts no more.
        if (!ehlo(o, r)) return fail(why_r, "The mail server did not answer.");
        caps = smtp_caps(r.lines);
      }
    } else if (o.tls == SmtpTls::kStartTls) {
      lmsg("smtp: %s:%d does not offer STARTTLS and smtp_tls requires it\n", o.host.c_str(), o.port);
      return fail(why_r, "The mail server does not offer a secure connection.");
    }
  }
  bool authed = false;
  // AUTH follows only a successful EHLO, and PLAIN is chosen over LOGIN when both are announced.
  if (o.use_auth && greeted) {
    int a = 0;
    if (caps.auth_plain) {
      a = auth_plain(o);
    } else if (caps.auth_login) {
      a = auth_login(o);
    } else {
      imsg("smtp_auth: smtp server didn't return auth information\n");
    }
    // -1 means the connection failed. 0 (refused, or no usable mechanism) leaves authed false and
    // leads to HELO below.
    if (a < 0) return fail(why_r, "The mail server did not answer.");
    authed = a == 1;
  }
  // Without a login the session is greeted the old way.
  if (!authed && (o.use_auth || !greeted)) {
    if (!smtp_command("helo " + o.domain + "\r\n", r)) return fail(why_r, "The mail server did not answer.");
    if (r.code > 399) {
      log_refusal("helo", r);
      return fail(why_r, "The mail server is not taking mail at the moment.");
    }
  }
  return true;
}

void smtp_close() {
  NetState& ns = net_state();
  // Without a connection there is nothing to quit. Otherwise QUIT's refusal is only logged, and
  // the socket is closed either way.
  if (ns.sk < 0) return;
  SmtpReply r;
  if (smtp_command("quit\r\n", r) && r.code > 399) log_refusal("quit", r);
  tcp_close(ns.sk);
  ns.sk = -1;
}

std::string_view smtp_dot_stuff(std::string_view line, std::string& buf) {
  // Returns the line itself when it does not begin with '.'. Otherwise it returns a view into buf,
  // so ".hidden" becomes "..hidden" and "." becomes ".."; the view stays valid only until buf
  // changes.
  if (line.empty() || line[0] != '.') return line;
  buf.assign(1, '.');
  buf += line;
  return buf;
}

SmtpSink::SmtpSink(const std::string& copy_path) {
  // put appends before it checks the size, so the buffer can reach kSmtpBufferSize plus one piece
  // and its CR LF. Reserving that much avoids a reallocation.
  buf_.reserve(kSmtpBufferSize + kSmtpLineMax + 2);
  if (copy_path.empty()) return;
  // The "e" in the mode asks for close-on-exec, a glibc extension.
  copy_.reset(std::fopen(copy_path.c_str(), "wbe"));
  if (!copy_) {
    lmsg("Could not open copy self temp file %s %s\n", copy_path.c_str(), std::strerror(errno));
    // A copy that cannot be opened does not stop the send: ok_ stays true and only copy_ok_
    // records the failure.
    copy_ok_ = false;
  }
}

void SmtpSink::line(std::string_view text) {
  // After a failed write, further lines are neither sent nor counted.
  if (!ok_) return;
  // Counts the caller's lines, not the pieces on the wire: the test's 999-character line counts
  // once though it goes out as two.
  ++lines_;
  if (copy_) {
    // The copy gets the original line, unsplit and unstuffed, ended by LF.
    if (std::fwrite(text.data(), 1, text.size(), copy_.get()) != text.size() || std::fputc('\n', copy_.get()) == EOF)
      copy_ok_ = false;
  }
  // A line longer than SMTP allows goes out in pieces; the writers keep
  // their lines short, so this only guards against a stray one.
  do {
    // Pieces are kSmtpLineMax - 1 = 997 characters, so a piece that gets a stuffing dot still fits
    // in 998. For example, 997 'a's then ".b" goes out as the 997 'a's and "..b". The do-while
    // still sends one line for empty text.
    const std::string_view piece = text.substr(0, kSmtpLineMax - 1);
    put(smtp_dot_stuff(piece, stuffed_));
    text.remove_prefix(piece.size());
  } while (!text.empty());
}

void SmtpSink::put(std::string_view text) {
  buf_ += text;
  buf_ += "\r\n";
  // Once kSmtpBufferSize bytes are collected they go out in one write.
  if (buf_.size() >= kSmtpBufferSize) flush();
}

void SmtpSink::flush() {
  // The buffer is cleared even when the write fails, so it cannot grow without bound. Once ok_ is
  // false, flush writes nothing.
  if (ok_ && !buf_.empty() && tcp_write(buf_) < 0) ok_ = false;
  buf_.clear();
}

bool SmtpSink::finish() {
  // The copy is flushed and closed first, whatever the send's outcome.
  if (copy_) {
    if (std::fflush(copy_.get()) != 0) copy_ok_ = false;
    copy_.reset();
  }
  if (!ok_) return false;
  // Appends the terminating ".", then writes everything collected. The server's reply to the end
  // of data is left for the caller's smtp_read.
  buf_ += ".\r\n";
  flush();
  return ok_;
}

}  // namespace ondral

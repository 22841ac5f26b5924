// net.cpp - the password-change client (see net.h)
#include "retrieval/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/fd.h"
#include "retrieval/netio.h"

namespace ondral {

namespace {

// The pointer handed to the sink belongs to a temporary string that ends with this statement, so a
// sink that keeps the text must copy it. A null sink silences that kind of message.
void say(NetSink sink, const std::string& text) {
  if (sink != nullptr) sink(("NET: " + text).c_str());
}

void err(const NetObj& n, const std::string& text) { say(n.err_sink, text); }
void info(const NetObj& n, const std::string& text) { say(n.info_sink, text); }

// set_sys - a failure with the system error err.
void set_sys(NetObj& n, int code, int e) {
  // net_texterror reads code and sys_errno together, so both are always set as a pair.
  n.code = code;
  n.sys_errno = e;
}

// wait_for - poll one descriptor for events within secs. 1 ready, 0 time-out,
// -1 failure (errno set).
int wait_for(int fd, short events, int secs) {
  pollfd p{fd, events, 0};
  for (;;) {
    // An interrupted poll is restarted with the full time-out, so signals can stretch the total
    // wait.
    const int r = ::poll(&p, 1, secs * 1000);
    if (r < 0 && errno == EINTR) continue;
    // An error or invalid descriptor without the awaited event is reported as a reset, so callers
    // see -1 rather than a ready socket they would then fail on.
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) {
      errno = ECONNRESET;
      return -1;
    }
    return r;
  }
}

// connect_to - a connection to host:port within secs, or -1 with errno set
// (EHOSTUNREACH when the name cannot be looked up).
int connect_to(const std::string& host, int port, int secs, bool& lookup_failed_r) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A text of only digits and dots is passed as a numeric address, so no name lookup is made for
  // it.
  if (isipaddrs(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    lookup_failed_r = true;
    errno = EHOSTUNREACH;
    return -1;
  }
  int last = ECONNREFUSED;
  int out = -1;
  for (const addrinfo* ai = res; ai != nullptr && out < 0; ai = ai->ai_next) {
    // The sockets are non-blocking, so connect usually returns EINPROGRESS and the time-out is
    // enforced by poll. UniqueFd closes each failed socket when the loop continues.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.valid()) {
      last = errno;
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errno;
        continue;
      }
      // Each address gets its own secs, so a name with several addresses can take several
      // time-outs in total.
      const int r = wait_for(fd.get(), POLLOUT, secs);
      if (r <= 0) {
        last = r == 0 ? ETIMEDOUT : errno;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // After a non-blocking connect, SO_ERROR holds the real outcome; writability alone does not
      // mean success.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
        last = soerr != 0 ? soerr : errno;
        continue;
      }
    }
    // The caller owns the descriptor from here. It stays non-blocking, which is why net_readln and
    // net_writeln poll before every recv and send.
    out = fd.release();
  }
  ::freeaddrinfo(res);
  // The caller sees only the failure of the last address tried.
  if (out < 0) errno = last;
  return out;
}

// take_line - a line of buf (LF ends it, a CR before it is dropped), cut
// to size - 1 bytes; a full buffer without a line end is returned as it is.
bool take_line(std::string& buf, std::string& line_r, std::size_t size) {
  // For example, a buffer of "+OK ready\r\nX" gives the line "+OK ready" and leaves "X" buffered.
  const std::size_t lf = buf.find('\n');
  std::size_t len = 0;
  std::size_t drop = 0;
  if (lf != std::string::npos) {
    len = lf;
    drop = lf + 1;
    if (len > 0 && buf[len - 1] == '\r') --len;
  } else if (buf.size() >= kNetBufSize) {
    len = drop = buf.size();
  } else {
    return false;
  }
  // Bytes past size - 1 are discarded along with the rest of the line, and a size of 0 gives an
  // empty line.
  line_r.assign(buf, 0, std::min(len, size > 0 ? size - 1 : 0));
  buf.erase(0, drop);
  return true;
}

bool valid_channel(int ch) { return ch >= 0 && ch < kNetChannels; }

// starts_with_word - text begins with word, any case.
bool starts_with_word(std::string_view text, std::string_view word) {
  // This is a prefix test without a word boundary, so "password" also begins with "pass".
  return text.size() >= word.size() && ::strncasecmp(text.data(), word.data(), word.size()) == 0;
}

}  // namespace

// Destroying the object closes its sockets and wipes the credentials it holds.
NetObj::~NetObj() { net_clear(*this); }

int net_init(NetObj& n, NetSink err_sink, NetSink info_sink) {
  // Clearing first means a second net_init closes the old sockets and wipes the old credentials.
  // The other calls refuse to act until ready is set.
  net_clear(n);
  n.code = 0;
  n.sys_errno = 0;
  n.host = {};
  n.port = {0, 0, 0};
  n.timeout_s = kNetTimeoutSecs;
  n.err_sink = err_sink;
  n.info_sink = info_sink;
  n.ready = true;
  return 1;
}

int net_set_user(NetObj& n, std::string_view user, std::string_view pass) {
  if (!n.ready) return 0;
  // The texts are sent as "user %s" and "pass %s" lines, so a CR or LF would end the command
  // early.
  if (net_has_line_break(user) || net_has_line_break(pass)) {
    n.code = kNetErrBadText;
    n.sys_errno = 0;
    return 0;
  }
  n.user.assign(user);
  // The old password is zeroed before it is overwritten. Reserving the full size first means
  // assign need not grow the buffer while the text is copied in.
  net_wipe(n.pass);
  n.pass.reserve(pass.size());
  n.pass.assign(pass);
  return 1;
}

// Only the address for a channel is recorded here; net_open connects later.
int net_set(NetObj& n, std::string_view host, int port, int channel) {
  if (!n.ready) return 0;
  if (!valid_channel(channel)) {
    n.code = kNetErrChannel;
    n.sys_errno = 0;
    return 0;
  }
  n.host[static_cast<std::size_t>(channel)].assign(host);
  n.port[static_cast<std::size_t>(channel)] = port;
  return 1;
}

// Only the POPPASS channel is opened. The return is 0 on success or when the channel is already
// open, and otherwise the error code also left in n.code.
int net_open(NetObj& n) {
  if (!n.ready) return kNetErrType;
  const auto ch = static_cast<std::size_t>(kNetPoppass);
  if (n.port[ch] <= 0) {
    err(n, "Port for POPPASS has not been set");
    n.code = kNetErrChannel;
    return n.code;
  }
  if (n.sk[ch] >= 0) return 0;
  std::string host = n.host[ch];
  // A host no longer than kNetHostMin counts as not set.
  if (host.size() <= kNetHostMin) {
    err(n, strprintf("Could not open net -- IP Address not set {%d}", kNetPoppass));
    set_sys(n, kNetErrConnect, 0);
    err(n, "Failed to connect to POPPASS port");
    return n.code;
  }
  s_strlwr(host);
  bool lookup_failed = false;
  const int fd = connect_to(host, n.port[ch], n.timeout_s, lookup_failed);
  if (fd < 0) {
    // errno is saved before the sink calls below can change it.
    const int e = errno;
    if (lookup_failed) {
      err(n, "gethostbyname failed.");
    } else {
      err(n, "Connection to Socket Failed.");
    }
    // A failed lookup stores no system error, so net_texterror gives the host text without a
    // parenthesised reason.
    set_sys(n, kNetErrConnect, lookup_failed ? 0 : e);
    err(n, "Failed to connect to POPPASS port");
    return n.code;
  }
  n.sk[ch] = fd;
  n.buf.clear();
  info(n, "Channel successfully opened.");
  std::string greeting;
  if (!net_readln(n, kNetPoppass, greeting)) {
    // sys_errno is saved because set_sys below overwrites it.
    const int e = n.sys_errno;
    err(n, "No reply message received.");
    net_close(n);
    set_sys(n, kNetErrConnect, e);
    err(n, "Failed to connect to POPPASS port");
    return n.code;
  }
  info(n, "Server --> " + net_mask(greeting));
  if (!net_reply_ok(greeting)) {
    // The refused greeting is kept in last_text.
    n.last_text = greeting;
    net_close(n);
    set_sys(n, kNetErrConnect, 0);
    err(n, "Failed to connect to POPPASS port");
    return n.code;
  }
  // The password is sent only after the user command is accepted. A refused reply is left in
  // last_text, which net_texterror shows for kNetErrLogin.
  if (net_cmd(n, kNetPoppass, "user %s", n.user.c_str()) != 1 ||
      net_cmd(n, kNetPoppass, "pass %s", n.pass.c_str()) != 1) {
    err(n, "Failed password check to POPPASS");
    net_close(n);
    set_sys(n, kNetErrLogin, 0);
    return n.code;
  }
  n.code = 0;
  return 0;
}

int net_change_pass(NetObj& n, std::string_view new_pass) {
  if (!n.ready) return 0;
  if (net_has_line_break(new_pass)) {
    set_sys(n, kNetErrBadText, 0);
    return 0;
  }
  // The connection is opened on first use.
  if (n.sk[static_cast<std::size_t>(kNetPoppass)] < 0 && net_open(n) != 0) {
    err(n, "Connection to POPPASS Failed to open");
    return 0;
  }
  // A command sent on a closed channel counts as accepted: make sure.
  if (n.sk[static_cast<std::size_t>(kNetPoppass)] < 0) return 0;
  // The new password is copied into a string that can be wiped. net_cmd wipes its own stack copy.
  std::string np;
  np.reserve(new_pass.size());
  np.assign(new_pass);
  const int r = net_cmd(n, kNetPoppass, "newpass %s", np.c_str());
  net_wipe(np);
  if (r == 1) {
    info(n, "Password has been changed at POPPASS");
    return 1;
  }
  err(n, "New Password Failed at POPPASS");
  return 0;
}

// net_cmd returns 1 when the command is accepted and 0 when it fails or is refused. It returns -1
// when a QUIT gets no answer.
int net_cmd(NetObj& n, int channel, const char* fmt, ...) {
  if (!n.ready || !valid_channel(channel)) return 0;
  const int fd = n.sk[static_cast<std::size_t>(channel)];
  if (fd < 0) return 1;
  // The command may hold a password: it is formatted on the stack and
  // wiped before return, never in a heap buffer.
  char cmd[kNetCmdMax + 3];
  va_list ap;
  va_start(ap, fmt);
  // The buffer of kNetCmdMax + 3 bytes holds up to kNetCmdMax bytes of text plus CR and LF.
  // vsnprintf also writes its NUL within the first kNetCmdMax + 1 bytes.
  const int len = std::vsnprintf(cmd, kNetCmdMax + 1, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so it is clamped; a longer command is cut to
  // kNetCmdMax bytes.
  std::size_t used = len < 0 ? 0 : std::min(static_cast<std::size_t>(len), kNetCmdMax);
  while (used > 0 && (cmd[used - 1] == '\r' || cmd[used - 1] == '\n')) --used;
  const std::string_view text(cmd, used);
  const std::string shown = net_mask(text);
  const bool quit = starts_with_word(text, "quit");
  info(n, strprintf("%s {%s}", "Server <--", shown.c_str()));
  // The CRLF overwrites the NUL and the byte after it; both lie inside the buffer because used is
  // at most kNetCmdMax.
  cmd[used] = '\r';
  cmd[used + 1] = '\n';
  int result = 0;
  std::string answer;
  if (!net_writeln(n, channel, std::string_view(cmd, used + 2))) {
    err(n, strprintf("On %d -- Failed to write command {%s}", channel, shown.c_str()));
  } else if (!net_readln(n, channel, answer)) {
    // A QUIT is often followed by the server closing the connection, so a missing answer there is
    // returned as -1 and not logged as an error.
    if (quit) {
      result = -1;
    } else {
      err(n, strprintf("On %d -- Failed to read responce from command {%s}", channel, shown.c_str()));
    }
  } else {
    info(n, "Server --> " + net_mask(answer));
    if (net_reply_ok(answer)) {
      result = 1;
    } else {
      n.last_text = answer;
      err(n, strprintf("On %d -- Command Error located {%s}", channel, net_mask(answer).c_str()));
    }
  }
  ::explicit_bzero(cmd, sizeof cmd);
  return result;
}

void net_send_quit(NetObj& n) {
  // The QUIT results are ignored; every channel is closed afterwards regardless.
  for (const int ch : {kNetSmtp, kNetPop, kNetPoppass})
    if (n.sk[static_cast<std::size_t>(ch)] >= 0) (void)net_cmd(n, ch, "QUIT");
  net_close(n);
}

void net_close(NetObj& n) {
  for (int ch = 0; ch < kNetChannels; ++ch) {
    int& fd = n.sk[static_cast<std::size_t>(ch)];
    if (fd < 0) continue;
    // The descriptor is set to -1 even when close fails, so it is never closed twice.
    if (::close(fd) == 0) {
      info(n, strprintf("Channel %d close successfully", ch));
    } else {
      err(n, strprintf("Channel %d close failed", ch));
    }
    fd = -1;
  }
  // One read buffer serves all channels, so any unread bytes are dropped on close.
  n.buf.clear();
}

void net_clear(NetObj& n) {
  net_close(n);
  net_wipe(n.pass);
  net_wipe(n.user);
  net_wipe(n.buf);
  n.last_text.clear();
}

int net_readln(NetObj& n, int channel, std::string& line_r, std::size_t size) {
  if (!valid_channel(channel)) return 0;
  const int fd = n.sk[static_cast<std::size_t>(channel)];
  if (fd < 0) return 0;
  for (;;) {
    // Buffered lines are handed out before the socket is read again.
    if (take_line(n.buf, line_r, size)) return 1;
    const int r = wait_for(fd, POLLIN, n.timeout_s);
    if (r == 0) {
      err(n, "setting timeout failed");
      n.sys_errno = ETIMEDOUT;
      return 0;
    }
    if (r < 0) {
      n.sys_errno = errno;
      return 0;
    }
    char chunk[kNetBufSize];
    // The room is always above zero here, because take_line empties a full buffer before this
    // point is reached.
    const std::size_t room = kNetBufSize - n.buf.size();
    const ssize_t got = ::recv(fd, chunk, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // recv returning 0 means the peer closed the connection, which is reported as a reset.
      n.sys_errno = got == 0 ? ECONNRESET : errno;
      return 0;
    }
    n.buf.append(chunk, static_cast<std::size_t>(got));
  }
}

int net_writeln(NetObj& n, int channel, std::string_view text) {
  if (!valid_channel(channel)) return 0;
  const int fd = n.sk[static_cast<std::size_t>(channel)];
  if (fd < 0) return 0;
  std::size_t off = 0;
  while (off < text.size()) {
    const int r = wait_for(fd, POLLOUT, n.timeout_s);
    if (r <= 0) {
      if (r < 0) err(n, "Write Exception Error -- out-of-band data or any exceptional error condition");
      n.sys_errno = r == 0 ? ETIMEDOUT : errno;
      err(n, "net_write failed to write data correctly.");
      return 0;
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. The loop resends
    // until every byte is out.
    const ssize_t sent = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      n.sys_errno = errno;
      err(n, "net_write failed to write data correctly.");
      return 0;
    }
    off += static_cast<std::size_t>(sent);
  }
  return 1;
}

std::string net_texterror(const NetObj& n) {
  switch (n.code) {
    case kNetErrUserMem:
      return "Memory Allocation Error -- in net_set_user";
    case kNetErrSetMem:
      return "Memory Allocation Error -- in net_set";
    case kNetErrType:
      return "Connection Type Not Expected";
    case kNetErrBadText:
      return "A user name or password may not hold a line break";
    case kNetErrLogin:
      return n.last_text.empty() ? "Incorrect Username/Password (unknown)"
                                 : strprintf("Incorrect Username/Password (%s)", n.last_text.c_str());
    case kNetErrHelo:
      return "SMTP 'HELO' command failed";
    case kNetErrConnect: {
      const std::string& h = n.host[static_cast<std::size_t>(kNetPoppass)];
      std::string t = h.empty() ? "Failed to Connected to 'invalid ip address'"
                                : strprintf("Failed to Connected to %s", h.c_str());
      // The system reason is added only when one was stored, as it is for a refused connection but
      // not for a failed lookup.
      if (n.sys_errno != 0) t += " (" + net_socket_text(n.sys_errno) + ")";
      return t;
    }
    case kNetErrChannel:
      return "Connection not POP/SMTP/POPPASS";
    default:
      break;
  }
  // For any other code, the server's last refused reply is preferred over the system error text.
  if (!n.last_text.empty()) return n.last_text;
  return net_socket_text(n.sys_errno);
}

// Only digits and dots pass, so a bracketless IPv6 literal is looked up as a name.
bool isipaddrs(std::string_view text) {
  for (const char c : text)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

bool net_reply_ok(std::string_view line) {
  // A reply whose second and third characters are "OK" is accepted, which covers "+OK".
  if (line.size() >= 3 && line[1] == 'O' && line[2] == 'K') return true;
  // Otherwise the leading digits decide. "250 ok" gives 250 and is accepted, while "550 no"
  // reaches 550 and is refused as soon as the value passes 499.
  long num = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') break;
    num = num * 10 + (c - '0');
    if (num >= 500) return false;
  }
  return num < 500;
}

std::string net_mask(std::string_view text) {
  // Only the command word is kept in the log; the password after it is replaced by stars.
  if (starts_with_word(text, "newpass")) return "newpass ****";
  if (starts_with_word(text, "pass")) return "pass ****";
  return std::string(text);
}

std::string net_socket_text(int e) {
  if (e == 0) return "Unexpected error in Network";
  const int code = tcp_errno_code(e);
  // Codes of 10000 and above get the text from tcperror_text, with its "()" prefix and surrounding
  // blanks or line ends removed. Lower values use strerror.
  if (code >= 10000) {
    std::string t = tcperror_text(code);
    if (t.rfind("() Socket Unkown", 0) == 0) return "Unexpected error in Network";
    if (t.rfind("()", 0) == 0) t.erase(0, 2);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    return t;
  }
  return std::strerror(e);
}

bool net_has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void net_wipe(std::string& s) {
  // Growing the string to its capacity also zeroes bytes left over from longer earlier contents.
  // explicit_bzero is not removed by the optimiser, and clear keeps the zeroed block.
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace ondral

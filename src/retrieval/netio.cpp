// netio.cpp - line-oriented I/O with the POP3 and SMTP servers
//
// readsk failures leave a synthetic reply in reason:
//   the wait failed          log "Error on select from smtp (%s)", page
//                            "smtp select error %s", reason "500 ERROR %s"
//   the time ran out         log "SMTP Socket timeout error", "500 Timeout"
//   exception                "500 ERROR %s"
//   the peer closed          log "SMTP Socket closed", "500 Closed"
//   the receive failed       log "Error reading from smtp (%s)", page
//                            "smtp error %s", reason "500 ERROR %s"
#include "retrieval/netio.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "config/ini.h"
#include "config/lang.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"

namespace ondral {

namespace {

NetState& ns() {
  static NetState s;
  return s;
}

// poll_one - poll on one descriptor, retrying on EINTR.
int poll_one(int s, short events, int timeout_ms, short& revents_r) {
  pollfd p{s, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  revents_r = p.revents;
  return r;
}

void set_werrno(int err) { ns().werrno = err == 0 ? 0 : tcp_errno_code(err); }

// connect_one - a non-blocking connect that waits at most seconds.
// The connected descriptor (back in blocking mode), or -1 with errno set.
int connect_one(const addrinfo* ai, int seconds) {
  int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (s < 0) return -1;
  UniqueFd fd(s);
  if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    short rev = 0;
    int r = poll_one(s, POLLOUT, seconds * 1000, rev);
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (r < 0) return -1;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return -1;
    if (soerr != 0) {
      errno = soerr;
      return -1;
    }
  }
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0 || ::fcntl(s, F_SETFL, fl & ~O_NONBLOCK) < 0) return -1;
  // A server that stops reading must not hold the request for ever: a
  // send that cannot go on within the time limit fails like any other.
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd.release();
}

// read_failed - the common end of a failed readln receive.
int read_failed(int got) {
  NetState& s = ns();
  do_content();
  if (got == kReadTimeout) {
    f_error("%s", lang_get("E27: Timeout reading from pop/smtp server\n"));
  } else {
    f_error(lang_get("E28: Error reading from pop/smtp (%s)\n"), tcperror().c_str());
    tcp_close(s.sk);
    s.sk = -1;
  }
  s.reason.clear();
  return 0;
}

struct ErrText {
  int code;
  int err;  // errno meaning the same, or 0
  const char* text;
};

// The socket errors, numbered as the messages have always been numbered,
// with the errno values of this platform that carry the same meaning.
constexpr ErrText kErrTexts[] = {
    {10004, EINTR, "(%s) The (blocking) call was canceled via WSACancelBlockingCall.\n"},
    {10013, EACCES, "(%s) The requested address is a broadcast address, but the appropriate flag was not set.\n"},
    {10014, EFAULT, "(%s) The buf argument is not in a valid part of the user address space.\n"},
    {10022, EINVAL, "(%s) The socket has not been bound with bind.\n"},
    {10035, EWOULDBLOCK, "(%s) The socket is marked as non-blocking and the requested operation would block.\n"},
    {10036, EINPROGRESS, "(%s) A blocking Windows Sockets operation is in progress.\n"},
    {10038, ENOTSOCK, "(%s) The descriptor is not a socket.\n"},
    {10039, EDESTADDRREQ, "(%s) DestAddrReq\n"},
    {10040, EMSGSIZE,
     "(%s) The socket is of type SOCK_DGRAM, and the datagram is larger than the maximum supported by the "
     "Windows Sockets implementation.\n"},
    {10045, EOPNOTSUPP, "(%s) MSG_OOB was specified, but the socket is not of type SOCK_STREAM.\n"},
    {10048, EADDRINUSE, "(%s) Address in use\n"},
    {10049, EADDRNOTAVAIL, "(%s) Address not avail\n"},
    {10050, ENETDOWN, "(%s) The Windows Sockets implementation has detected that the network subsystem has failed.\n"},
    {10051, ENETUNREACH, "(%s) Network Unreachable\n"},
    {10052, ENETRESET, "(%s) The connection must be reset because the Windows Sockets implementation dropped it.\n"},
    {10053, ECONNABORTED, "(%s) The virtual circuit was aborted due to timeout or other failure.\n"},
    {10054, ECONNRESET, "(%s) The virtual circuit was reset by the remote side.\n"},
    {10055, ENOBUFS, "(%s) The Windows Sockets implementation reports a buffer deadlock.\n"},
    {10057, ENOTCONN, "(%s) The socket is not connected.\n"},
    {10058, ESHUTDOWN,
     "(%s) The socket has been shutdown; it is not possible to sendln on a socket after shutdown has been "
     "invoked with how set to 1 or 2.\n"},
    {10059, ETOOMANYREFS, "(%s) Too many refs.\n"},
    {10060, ETIMEDOUT, "(%s) Timedout\n"},
    {10061, ECONNREFUSED, "(%s) Connection Refused\n"},
    {10063, ENAMETOOLONG, "(%s) Name too long\n"},
    {10064, EHOSTDOWN, "(%s) Host down\n"},
    {10065, EHOSTUNREACH, "(%s) Host Unreachable\n"},
    {10066, ENOTEMPTY, "(%s) Not Empty\n"},
    {10093, 0, "(%s) A successful WSAStartup must occur before using this API.\n"},
};

}  // namespace

NetState& net_state() { return ns(); }

void net_reset() {
  NetState& s = ns();
  tcp_close(s.sk);
  s = NetState{};
}

void tcp_startup() {}

const std::string& tcp_hostname() {
  NetState& s = ns();
  if (!s.hostname_done) {
    s.hostname_done = true;
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) {
      write_stdout("tcp: Can't get host name\n");
      s.hostname.clear();
    } else {
      buf[sizeof buf - 1] = '\0';
      s.hostname = std::string(cut(buf, kHostNameMax));
    }
  }
  return s.hostname;
}

int pop_timeout_secs() {
  NetState& s = ns();
  if (s.pop_timeout <= 0) {
    long t = ini_num("pop_timeout");
    s.pop_timeout = (t <= 0 || t > 86400) ? kDefaultPopTimeout : static_cast<int>(t);
  }
  return s.pop_timeout;
}

int tcp_errno_code(int err) {
  if (err == EAGAIN) err = EWOULDBLOCK;
  if (err == EALREADY) err = EINPROGRESS;
  if (err == EPIPE) err = ESHUTDOWN;
  for (const ErrText& e : kErrTexts)
    if (e.err != 0 && e.err == err) return e.code;
  return err;
}

std::string tcperror_text(int code) {
  for (const ErrText& e : kErrTexts)
    if (e.code == code) return std::string("()") + (e.text + 4);  // the "%s" is always empty
  return strprintf("() Socket Unkown error code %d \n", code);
}

std::string tcperror() { return tcperror_text(ns().werrno); }

void tcp_lasterror() { set_werrno(errno); }

int tcp_openx(std::string& host, int port, int& err_r) {
  s_strlwr(host);
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty() || name.find('\0') != std::string::npos) {
    err_r = 1;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Every address is tried in turn, so no address family is filtered
  // out here: an unreachable one fails at once and the next is taken.
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    err_r = 1;
    ns().werrno = 0;
    return -1;
  }
  const int secs = pop_timeout_secs();
  int s = -1;
  int last_err = 0;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    s = connect_one(ai, secs);
    if (s >= 0) break;
    last_err = errno;
  }
  ::freeaddrinfo(res);
  set_werrno(s >= 0 ? 0 : last_err);
  return s;
}

void tcp_close(int s) {
  if (s >= 0) ::close(s);
}

void tcp_mask_send(bool on) { ns().mask_send = on; }

std::string tcp_send_log_text(std::string_view text, bool mask) {
  if (text.size() >= kLogSendMax) return {};
  if (mask || icontains(text, "pass")) return "-> pass ****\n";
  return "-> " + std::string(text);
}

std::string tcp_capture_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(text.substr(i));
      out += '\n';
      break;
    }
    out.append(text.substr(i, cr - i));
    out += '\n';
    i = cr + 1;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

int tcp_send_text(int s, std::string_view text) {
  NetState& st = ns();
  text = cut(text, kSendMax);
  if (s < 0) {
    imsg("tcp_printf: with invalid socket parameter\n");
    return -1;
  }
  std::size_t done = 0;
  int result = 0;
  while (done < text.size()) {
    ssize_t n = ::send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      tcp_lasterror();
      imsg("Socket write failed\n");
      // The descriptor stays in sk until the next read reports the
      // failure and closes it: closing it here would let a file opened
      // meanwhile take its number and be read (and closed) as the socket.
      ::shutdown(s, SHUT_RDWR);
      result = -1;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (result == 0) {
    st.werrno = 0;
    result = static_cast<int>(done);
  }
  if (glog_send) {
    std::string line = tcp_send_log_text(text, st.mask_send);
    if (!line.empty()) imsg("%s", line.c_str());
  }
  if (st.tlog && !st.mask_send) {
    std::string cap = tcp_capture_text(text);
    if (std::fwrite(cap.data(), 1, cap.size(), st.tlog.get()) != cap.size()) {
      imsg("Could not write copy self temp file\n");
    }
  }
  return result;
}

int tcp_printf(int s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  return tcp_send_text(s, text);
}

void tcp_logfile(const std::string& path) {
  NetState& s = ns();
  s.tlog.reset();
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    imsg("Could not open copy self temp file %s %s\n", path.c_str(), std::strerror(err));
    return;
  }
  s.tlog.reset(f);
}

int tsocket_read(int s, char* buf, std::size_t size, int seconds) {
  short rev = 0;
  int r = poll_one(s, POLLIN | POLLPRI, seconds < 0 ? -1 : seconds * 1000, rev);
  if (r < 0) return kReadWaitFailed;
  if (r == 0) return kReadTimeout;
  if ((rev & (POLLIN | POLLPRI | POLLHUP)) == 0) {
    if (rev & POLLNVAL) errno = ENOTSOCK;
    imsg("Select exception error\n");
    return kReadException;
  }
  ssize_t n;
  do {
    n = ::recv(s, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    imsg("Socket closed\n");
    return kReadClosed;
  }
  if (n < 0) return kReadFailed;
  return static_cast<int>(n);
}

bool net_take_line(std::string& rest, std::string& reason_r) {
  std::size_t p = rest.find("\r\n");
  if (p == std::string::npos) return false;
  reason_r.assign(cut(rest, p < kReasonMax ? p : kReasonMax));
  rest.erase(0, p + 2);
  return true;
}

bool net_add_chunk(std::string& rest, std::string_view chunk, std::string& reason_r, std::string& log_r) {
  if (rest.size() + chunk.size() < kRestMax + 1) {
    rest.append(chunk);
    return false;
  }
  if (rest.empty()) {
    log_r = strprintf("Line too long %d wrapping at %d", static_cast<int>(chunk.size()),
                      static_cast<int>(chunk.size()));
    reason_r.assign(cut(chunk, kReasonMax));
    return true;
  }
  log_r = strprintf("Line too long %d+%d wrapping at %d", static_cast<int>(rest.size()), static_cast<int>(chunk.size()),
                    static_cast<int>(rest.size()));
  reason_r = std::move(rest);
  rest.assign(chunk);
  return true;
}

int readln() {
  NetState& s = ns();
  char buf[kReadChunk];
  for (;;) {
    if (net_take_line(s.rest, s.reason)) return 1;
    if (s.sk < 0) {
      s.reason.clear();
      emsg("%s", lang_get("E26: Invalid socket in readln\n"));
      return 0;
    }
    int got = tsocket_read(s.sk, buf, sizeof buf, pop_timeout_secs());
    if (got < 0 && got != kReadTimeout) {
      set_werrno(got == kReadClosed ? ECONNRESET : errno);
    } else if (got > 0) {
      s.werrno = 0;
    }
    if (got <= 0) return read_failed(got);
    std::string log;
    if (net_add_chunk(s.rest, std::string_view(buf, static_cast<std::size_t>(got)), s.reason, log)) {
      imsg("%s", log.c_str());
      return 1;
    }
  }
}

void readln_clear() { ns().rest.clear(); }

int readln_flush() {
  NetState& s = ns();
  s.rest.clear();
  s.reason.clear();
  if (s.sk < 0) return -1;
  int count = 0;
  char buf[kFlushChunk];
  for (;;) {
    short rev = 0;
    int r = poll_one(s.sk, POLLIN | POLLPRI, 0, rev);
    if (r == 0) return count;
    if (r < 0 || (rev & (POLLIN | POLLPRI | POLLHUP)) == 0) {
      tcp_close(s.sk);
      s.sk = -1;
      return count;
    }
    int got = tsocket_read(s.sk, buf, sizeof buf, kFlushWaitSeconds);
    if (got <= 0) return count;
    count += got;
  }
}

bool readln_sm_last(std::string_view line) { return line.size() < 4 || line[3] != '-'; }

int readln_sm() {
  for (;;) {
    if (!readln()) return 0;
    if (readln_sm_last(ns().reason)) return 1;
  }
}

int isok(std::string_view text) { return !text.empty() && text[0] == '+' ? 1 : 0; }

int readok() {
  if (!readln()) return 0;
  return isok(ns().reason);
}

int readsk(int s) {
  NetState& st = ns();
  char buf[kSmtpChunk];
  short rev = 0;
  int r = s < 0 ? -1 : poll_one(s, POLLIN | POLLPRI, pop_timeout_secs() * 1000, rev);
  if (s < 0) errno = ENOTSOCK;
  if (r < 0) {
    tcp_lasterror();
    const std::string e = tcperror();
    imsg("Error on select from smtp (%s)\n", e.c_str());
    f_error("smtp select error %s", e.c_str());
    st.reason = "500 ERROR " + e;
    return 0;
  }
  if (r == 0) {
    imsg("SMTP Socket timeout error\n");
    st.reason = "500 Timeout";
    return 0;
  }
  if ((rev & (POLLIN | POLLPRI | POLLHUP)) == 0) {
    set_werrno((rev & POLLNVAL) ? ENOTSOCK : ECONNABORTED);
    st.reason = "500 ERROR " + tcperror();
    return 0;
  }
  ssize_t n;
  do {
    n = ::recv(s, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    imsg("SMTP Socket closed\n");
    st.reason = "500 Closed";
    return 0;
  }
  if (n < 0) {
    tcp_lasterror();
    const std::string e = tcperror();
    imsg("Error reading from smtp (%s)\n", e.c_str());
    f_error("smtp error %s", e.c_str());
    st.reason = "500 ERROR " + e;
    return 0;
  }
  st.werrno = 0;
  std::string_view got(buf, static_cast<std::size_t>(n));
  std::size_t lf = got.find('\n');
  st.reason.assign(lf == std::string_view::npos ? got : got.substr(0, lf));
  imsg("response: %s\n", st.reason.c_str());
  return 1;
}

}  // namespace ondral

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
//
// TLS: the session reads and writes the socket through a BIO of its own
// (send with MSG_NOSIGNAL), on a socket made non-blocking, so every wait
// is a poll with the caller's time limit, and a server that has gone away
// gives EPIPE rather than a SIGPIPE that would end the request.
#include "retrieval/netio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "config/ini.h"
#include "config/lang.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"

void ondral::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }
void ondral::SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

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

using Clock = std::chrono::steady_clock;

// Deadline - the end of a wait of ms milliseconds (negative: none).
class Deadline {
 public:
  explicit Deadline(int ms) : forever_(ms < 0), at_(Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms)) {}
  // left_ms - what is left of the wait, for poll (-1: no limit).
  [[nodiscard]] int left_ms() const {
    if (forever_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  }

 private:
  bool forever_;
  Clock::time_point at_;
};

// tls_of - the TLS session of connection s, or null when s is plain.
SSL* tls_of(int s) {
  NetState& st = ns();
  return s >= 0 && st.ssl && st.tls_fd == s ? st.ssl.get() : nullptr;
}

// tls_forget - frees the TLS session without a word to the server.
void tls_forget() {
  NetState& st = ns();
  st.ssl.reset();
  st.tls_fd = -1;
  st.tls_broken = false;
  ERR_clear_error();
}

// tls_error_text - the TLS library's queued errors on one line (taken off
// the queue), or sys when the queue is empty.
std::string tls_error_text(std::string_view sys = "no further detail") {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(sys) : out;
}

// The socket BIO: the connection's descriptor is NetState::tls_fd, which
// the BIO's data points at.
int tls_bio_fd(BIO* b) { return *static_cast<const int*>(BIO_get_data(b)); }

int tls_bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(tls_bio_fd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int tls_bio_read(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(tls_bio_fd(b), buf, static_cast<std::size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long tls_bio_ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// tls_bio_method - made once per process, kept to its end.
const BIO_METHOD* tls_bio_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ondral socket");
    if (b != nullptr && (BIO_meth_set_write(b, tls_bio_write) != 1 || BIO_meth_set_read(b, tls_bio_read) != 1 ||
                         BIO_meth_set_ctrl(b, tls_bio_ctrl) != 1)) {
      BIO_meth_free(b);
      b = nullptr;
    }
    return b;
  }();
  return m;
}

// wait_ready - polls s for events until the deadline: kReadWaitFailed,
// kReadTimeout, kReadException (errno ENOTSOCK or ECONNABORTED) or 1.
int wait_ready(int s, short events, const Deadline& d) {
  short rev = 0;
  int r = poll_one(s, events, d.left_ms(), rev);
  if (r < 0) return kReadWaitFailed;
  if (r == 0) return kReadTimeout;
  if ((rev & (events | POLLHUP)) == 0) {
    errno = (rev & POLLNVAL) ? ENOTSOCK : ECONNABORTED;
    return kReadException;
  }
  return 1;
}

// tls_recv - one SSL_read of at most size bytes, waiting until the
// deadline for the server (a record arrives in pieces, and the server may
// send handshake messages that carry no data). With idle_ends, a wait for
// data that has not begun to arrive ends at once with kReadTimeout.
int tls_recv(SSL* ssl, int s, char* buf, std::size_t size, const Deadline& d, bool idle_ends) {
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl, buf, want);
    if (n > 0) return n;
    const int e = SSL_get_error(ssl, n);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
      if (idle_ends && SSL_has_pending(ssl) == 0) return kReadTimeout;
      events = POLLIN | POLLPRI;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      return kReadClosed;
    } else {
      const int err = errno;
      ns().tls_broken = true;
      if (e == SSL_ERROR_SYSCALL && err != 0) {
        ERR_clear_error();
        errno = err;
        return kReadFailed;
      }
      lmsg("TLS read failed: %s", tls_error_text().c_str());
      errno = ECONNABORTED;
      return kReadFailed;
    }
    const int r = wait_ready(s, events, d);
    if (r != 1) return r;
  }
}

// net_recv - one receive of at most size bytes on s (through its TLS
// session when it has one), waiting at most timeout_ms (negative: no
// limit). Bytes (> 0), or kRead* (errno says why); logs nothing but TLS
// protocol errors.
int net_recv(int s, char* buf, std::size_t size, int timeout_ms, bool idle_ends = false) {
  const Deadline d(timeout_ms);
  if (SSL* ssl = tls_of(s)) return tls_recv(ssl, s, buf, size, d, idle_ends);
  const int r = wait_ready(s, POLLIN | POLLPRI, d);
  if (r != 1) return r;
  ssize_t n;
  do {
    n = ::recv(s, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return kReadClosed;
  if (n < 0) return kReadFailed;
  return static_cast<int>(n);
}

// net_send - writes all of data to s (through its TLS session when it has
// one), waiting at most seconds each time the connection takes nothing.
// The bytes written, or -1 with errno set.
long net_send(int s, std::string_view data, int seconds) {
  std::size_t done = 0;
  SSL* ssl = tls_of(s);
  while (done < data.size()) {
    short events = POLLOUT;
    if (ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      std::size_t w = 0;
      const int r = SSL_write_ex(ssl, data.data() + done, data.size() - done, &w);
      if (r == 1) {
        done += w;
        continue;
      }
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        int err = errno;
        ns().tls_broken = true;
        if (e == SSL_ERROR_SYSCALL && err != 0) {
          ERR_clear_error();
        } else {
          lmsg("TLS write failed: %s", tls_error_text().c_str());
          err = ECONNABORTED;
        }
        errno = err;
        return -1;
      }
    } else {
      const ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    }
    const int r = wait_ready(s, events, Deadline(seconds * 1000));
    if (r == kReadTimeout) errno = ETIMEDOUT;
    if (r != 1) return -1;
  }
  return static_cast<long>(done);
}

// tls_is_address - the host is an IPv4 or IPv6 address.
bool tls_is_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// tls_peer_port - the server's port on connection s, or 0.
int tls_peer_port(int s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

// tls_context - the client settings for the current tls_ca_file, made
// on first use and kept for later connections; null after logging why.
SSL_CTX* tls_context() {
  NetState& st = ns();
  const std::string& ca = wm_ini_get("tls_ca_file");
  if (st.ssl_ctx && st.tls_ca == ca) return st.ssl_ctx.get();
  st.ssl_ctx.reset();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    lmsg("TLS: cannot set up: %s", tls_error_text().c_str());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A server that closes without a TLS goodbye reads as a closed
  // connection: the line protocols end their replies themselves.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  const int loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                : SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr);
  if (loaded != 1) {
    lmsg("TLS: cannot read the trusted certificates %s: %s", ca.empty() ? "of the system" : ca.c_str(),
         tls_error_text().c_str());
    return nullptr;
  }
  st.ssl_ctx = std::move(ctx);
  st.tls_ca = ca;
  return st.ssl_ctx.get();
}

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
  // A session left from a descriptor closed behind this module's back
  // must not be taken for the new connection's.
  if (s >= 0 && ns().tls_fd == s) tls_forget();
  return s;
}

void tcp_close(int s) {
  if (s < 0) return;
  NetState& st = ns();
  if (st.ssl && st.tls_fd == s) {
    // The TLS goodbye goes out if the socket takes it at once; its
    // answer is not awaited.
    if (!st.tls_broken) (void)SSL_shutdown(st.ssl.get());
    tls_forget();
  }
  ::close(s);
}

int tcp_tls_start(const std::string& host, std::string& why_r) {
  NetState& st = ns();
  why_r.clear();
  const int s = st.sk;
  if (s < 0) {
    lmsg("TLS: no connection to secure");
    why_r = kTlsFailed;
    return 0;
  }
  if (tls_of(s) != nullptr) return 1;
  // What came before the handshake is no answer from the secure server:
  // text slipped in after "220 Ready to start TLS" must never be read as
  // a reply that came over TLS.
  if (!st.rest.empty()) {
    lmsg("TLS: %d bytes sent before the handshake were dropped", static_cast<int>(st.rest.size()));
    st.rest.clear();
  }
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const int port = tls_peer_port(s);
  const std::string shown(cut(name, kHostNameMax));
  auto fail = [&](const char* why) {
    tls_forget();
    ::close(s);
    st.sk = -1;
    why_r = why;
    return 0;
  };
  SSL_CTX* ctx = tls_context();
  if (ctx == nullptr) return fail(kTlsFailed);
  const BIO_METHOD* method = tls_bio_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  SSL* ssl = bio != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) {
    BIO_free(bio);
    lmsg("TLS: cannot set up: %s", tls_error_text().c_str());
    return fail(kTlsFailed);
  }
  st.ssl.reset(ssl);
  st.tls_fd = s;
  st.tls_broken = true;  // no goodbye before the handshake is through
  BIO_set_data(bio, &st.tls_fd);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  const int fl = ::fcntl(s, F_GETFL);
  if (fl < 0 || ::fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) {
    lmsg("TLS: cannot set up the connection to %s port %d: %s", shown.c_str(), port, std::strerror(errno));
    return fail(kTlsFailed);
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named;
  if (name.empty() || name.find('\0') != std::string::npos) {
    named = false;
  } else if (tls_is_address(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    // SSL_set_tlsext_host_name, without the macro's C cast.
    named = SSL_set1_host(ssl, name.c_str()) == 1 &&
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) == 1;
  }
  if (!named) {
    lmsg("TLS: cannot check the certificate against the server name \"%s\"", shown.c_str());
    return fail(kTlsFailed);
  }
  const int secs = pop_timeout_secs();
  const Deadline d(secs * 1000);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl);
    if (r == 1) break;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int w = wait_ready(s, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d);
      if (w == 1) continue;
      if (w == kReadTimeout) {
        lmsg("TLS: no handshake with %s port %d within %d seconds", shown.c_str(), port, secs);
      } else {
        lmsg("TLS: handshake with %s port %d failed: %s", shown.c_str(), port, std::strerror(errno));
      }
      return fail(kTlsFailed);
    }
    const int err = errno;
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      lmsg("TLS: the certificate of %s port %d did not verify: %s", shown.c_str(), port,
           X509_verify_cert_error_string(v));
      return fail(kTlsNotVerified);
    }
    const std::string detail = tls_error_text(e == SSL_ERROR_SYSCALL && err != 0 ? std::strerror(err)
                                                                                 : "the connection was closed");
    lmsg("TLS: handshake with %s port %d failed: %s", shown.c_str(), port, detail.c_str());
    return fail(kTlsFailed);
  }
  st.tls_broken = false;
  imsg("TLS: %s %s with %s port %d", SSL_get_version(ssl), SSL_get_cipher_name(ssl), shown.c_str(), port);
  return 1;
}

bool tcp_tls_active() {
  const NetState& st = ns();
  return st.sk >= 0 && tls_of(st.sk) != nullptr;
}

int tcp_write(std::string_view data) {
  NetState& st = ns();
  if (st.sk < 0) {
    imsg("tcp_write: with invalid socket parameter\n");
    return -1;
  }
  const long n = net_send(st.sk, data, pop_timeout_secs());
  if (n < 0) {
    tcp_lasterror();
    imsg("Socket write failed\n");
    if (tls_of(st.sk) != nullptr) st.tls_broken = true;
    // As in tcp_send_text: the descriptor stays in sk for the next read.
    ::shutdown(st.sk, SHUT_RDWR);
    return -1;
  }
  st.werrno = 0;
  return static_cast<int>(std::min<long>(n, INT_MAX));
}

bool smtp_tls_parse(std::string_view value, int port, SmtpTls& mode_r) {
  const std::string v = lower(trim(value));
  if (v.empty() || v == "auto") {
    mode_r = port == kSmtpsPort ? SmtpTls::kImplicit : SmtpTls::kAuto;
    return true;
  }
  if (v == "starttls") {
    mode_r = SmtpTls::kStartTls;
    return true;
  }
  if (v == "implicit") {
    mode_r = SmtpTls::kImplicit;
    return true;
  }
  if (v == "off") {
    mode_r = SmtpTls::kOff;
    return true;
  }
  mode_r = port == kSmtpsPort ? SmtpTls::kImplicit : SmtpTls::kStartTls;
  return false;
}

SmtpTls smtp_tls_mode(int port) {
  const std::string& value = wm_ini_get("smtp_tls");
  SmtpTls mode = SmtpTls::kAuto;
  if (!smtp_tls_parse(value, port, mode)) {
    lmsg("smtp_tls: unknown value %s, TLS required", std::string(cut(value, kLogSendMax)).c_str());
  }
  return mode;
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
  const long sent = net_send(s, text, pop_timeout_secs());
  int result;
  if (sent < 0) {
    tcp_lasterror();
    imsg("Socket write failed\n");
    // The descriptor stays in sk until the next read reports the
    // failure and closes it: closing it here would let a file opened
    // meanwhile take its number and be read (and closed) as the socket.
    if (tls_of(s) != nullptr) st.tls_broken = true;
    ::shutdown(s, SHUT_RDWR);
    result = -1;
  } else {
    st.werrno = 0;
    result = static_cast<int>(sent);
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
  const int n = net_recv(s, buf, size, seconds < 0 ? -1 : seconds * 1000);
  if (n == kReadException) imsg("Select exception error\n");
  if (n == kReadClosed) imsg("Socket closed\n");
  return n;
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
    // Text the TLS session holds already decrypted is pending too.
    SSL* ssl = tls_of(s.sk);
    if (ssl == nullptr || SSL_pending(ssl) == 0) {
      short rev = 0;
      int r = poll_one(s.sk, POLLIN | POLLPRI, 0, rev);
      if (r == 0) return count;
      if (r < 0 || (rev & (POLLIN | POLLPRI | POLLHUP)) == 0) {
        tcp_close(s.sk);
        s.sk = -1;
        return count;
      }
    }
    // Over TLS, bytes on the socket may be no data at all (the server's
    // session tickets): the wait ends unless a record has begun.
    int got = net_recv(s.sk, buf, sizeof buf, kFlushWaitSeconds * 1000, true);
    if (got == kReadException) imsg("Select exception error\n");
    if (got == kReadClosed) imsg("Socket closed\n");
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
  int n = kReadWaitFailed;
  if (s < 0) {
    errno = ENOTSOCK;
  } else {
    n = net_recv(s, buf, sizeof buf, pop_timeout_secs() * 1000);
  }
  if (n == kReadWaitFailed) {
    tcp_lasterror();
    const std::string e = tcperror();
    imsg("Error on select from smtp (%s)\n", e.c_str());
    f_error("smtp select error %s", e.c_str());
    st.reason = "500 ERROR " + e;
    return 0;
  }
  if (n == kReadTimeout) {
    imsg("SMTP Socket timeout error\n");
    st.reason = "500 Timeout";
    return 0;
  }
  if (n == kReadException) {
    tcp_lasterror();
    st.reason = "500 ERROR " + tcperror();
    return 0;
  }
  if (n == kReadClosed) {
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

// scripted_peer.cpp - a tiny TCP server on loopback that plays a script
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ondral::test {

ScriptedPeer::ScriptedPeer(Family family) : family_(family) {}

// Calls finish() first so the peer thread is joined before its descriptors are closed; the peer
// thread never sees a closed or reused descriptor. A second finish() call is harmless because the
// thread is no longer joinable.
ScriptedPeer::~ScriptedPeer() {
  finish();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

// Each builder only appends a Step and returns *this, so calls chain; nothing touches a socket
// until run() plays steps_ in the order they were appended.
ScriptedPeer& ScriptedPeer::send(std::string text) {
  steps_.push_back({Kind::kSend, std::move(text)});
  return *this;
}
ScriptedPeer& ScriptedPeer::send_bytewise(std::string text) {
  steps_.push_back({Kind::kSendBytewise, std::move(text)});
  return *this;
}
ScriptedPeer& ScriptedPeer::expect(std::string line) {
  steps_.push_back({Kind::kExpect, std::move(line)});
  return *this;
}
ScriptedPeer& ScriptedPeer::expect_prefix(std::string prefix) {
  steps_.push_back({Kind::kExpectPrefix, std::move(prefix)});
  return *this;
}
ScriptedPeer& ScriptedPeer::expect_any() {
  steps_.push_back({Kind::kExpectAny, {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::silent() {
  steps_.push_back({Kind::kSilent, {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::close() {
  steps_.push_back({Kind::kClose, {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::reset() {
  steps_.push_back({Kind::kReset, {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::accept_again() {
  steps_.push_back({Kind::kAccept, {}});
  return *this;
}

// The wake pipe is made first, so finish() can always interrupt a wait. On any failure it returns
// false and leaves already-opened descriptors for the destructor to close.
bool ScriptedPeer::start() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
  const int af = family_ == Family::kV6 ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, so bind takes a free port chosen by the system;
  // getsockname reads it back into port_.
  sockaddr_storage ss{};
  socklen_t len;
  if (af == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The backlog of 4 lets the client connect before run() reaches accept4 and lets it connect
  // again for accept_again.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 4) != 0) return false;
  len = sizeof ss;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  port_ = af == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The thread starts only after listen_fd_ and port_ are set, so run() and a client connecting to
  // port() both see a ready socket.
  thread_ = std::thread([this] { run(); });
  return true;
}

// The byte written to wake_[1] is never read, so from then on every poll in wait_readable sees the
// pipe ready; each remaining wait ends at once instead of lasting kPeerWaitMs.
bool ScriptedPeer::finish() {
  if (thread_.joinable()) {
    stopping_ = true;
    if (wake_[1] >= 0) {
      char c = 'x';
      (void)!::write(wake_[1], &c, 1);
    }
    thread_.join();
  }
  std::lock_guard<std::mutex> g(mu_);
  // done_all_ is set only when run() got past the last step, so an early return in run() or an
  // unfinished script makes this false even with no recorded error.
  return done_all_ && errors_.empty();
}

std::vector<std::string> ScriptedPeer::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

std::string ScriptedPeer::errors() const {
  std::lock_guard<std::mutex> g(mu_);
  return errors_;
}

void ScriptedPeer::fail(const std::string& what) {
  std::lock_guard<std::mutex> g(mu_);
  errors_ += what + "\n";
}

// wait_readable - true when fd has something to read; false when the peer
// is being finished or the wait gave up.
bool ScriptedPeer::wait_readable(int fd) {
  // Polls the descriptor and the wake pipe together; r == 0 means kPeerWaitMs passed with nothing
  // ready.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, kPeerWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // What the client already sent is taken even when the peer is being
    // finished, so a test that finishes early still sees its lines.
    return p[0].revents != 0;
  }
}

// inbuf_ is cleared so unread bytes of the previous connection are never taken as lines of the new
// one. A failed accept4 leaves conn_fd_ at -1, and later steps treat that as no connection.
bool ScriptedPeer::accept_one() {
  if (!wait_readable(listen_fd_)) return false;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  inbuf_.clear();
  return conn_fd_ >= 0;
}

// read_line - one CR LF line from the client; false at its end.
bool ScriptedPeer::read_line(std::string& line_r) {
  for (;;) {
    std::size_t p = inbuf_.find("\r\n");
    if (p != std::string::npos) {
      line_r = inbuf_.substr(0, p);
      inbuf_.erase(0, p + 2);
      // received_ is also read by received() on the test's thread, hence the lock.
      std::lock_guard<std::mutex> g(mu_);
      received_.push_back(line_r);
      return true;
    }
    if (conn_fd_ < 0 || !wait_readable(conn_fd_)) return false;
    char buf[4096];
    ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<std::size_t>(n));
  }
}

// SO_LINGER on with a zero time makes close() send RST and discard unsent data. Setting conn_fd_
// to -1 makes later send steps fail with "send failed" and later expects report the connection as
// ended.
void ScriptedPeer::drop(bool rst) {
  if (conn_fd_ < 0) return;
  if (rst) {
    linger lg{1, 0};
    ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(conn_fd_);
  conn_fd_ = -1;
}

void ScriptedPeer::run() {
  // The first connection is accepted before any step runs. Failures that end the connection stop
  // the script, so done_all_ stays false.
  if (!accept_one()) {
    fail("no connection");
    return;
  }
  std::string line;
  for (const Step& st : steps_) {
    switch (st.kind) {
      case Kind::kSend:
        // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that
        // would end the test program. A short send counts as a failure and is not retried.
        if (conn_fd_ < 0 ||
            ::send(conn_fd_, st.text.data(), st.text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(st.text.size())) {
          fail("send failed");
          return;
        }
        break;
      case Kind::kSendBytewise:
        for (char c : st.text) {
          if (conn_fd_ < 0 || ::send(conn_fd_, &c, 1, MSG_NOSIGNAL) != 1) {
            fail("send failed");
            return;
          }
          // Let each byte travel on its own.
          ::usleep(200);
        }
        break;
      case Kind::kExpect:
      case Kind::kExpectPrefix:
      case Kind::kExpectAny:
        if (!read_line(line)) {
          fail("expected a line: " + st.text + " (connection ended)");
          return;
        }
        // A mismatch is only recorded; the script goes on, so later steps still run against the
        // client.
        if (st.kind == Kind::kExpect && line != st.text) fail("expected \"" + st.text + "\", got \"" + line + "\"");
        // compare(0, n, prefix) also fails when the line is shorter than the prefix, e.g. line
        // "+O" against prefix "+OK".
        if (st.kind == Kind::kExpectPrefix && line.compare(0, st.text.size(), st.text) != 0)
          fail("expected \"" + st.text + "...\", got \"" + line + "\"");
        break;
      case Kind::kSilent: {
        // Read and throw away until the client goes away.
        char buf[4096];
        // Stops at end of stream, at a real error, or when wait_readable gives up because of the
        // time-out or finish(); the bytes read here are not recorded in received_.
        while (conn_fd_ >= 0 && wait_readable(conn_fd_)) {
          ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        break;
      }
      case Kind::kClose:
        drop(false);
        break;
      case Kind::kReset:
        drop(true);
        break;
      case Kind::kAccept:
        // The current connection is closed in an orderly way first; drop() does nothing if a close
        // or reset step already dropped it.
        drop(false);
        if (!accept_one()) {
          fail("no further connection");
          return;
        }
        break;
    }
  }
  {
    // Set before the trailing reads, so a finish() from now on reports success even while the
    // thread is still recording lines.
    std::lock_guard<std::mutex> g(mu_);
    done_all_ = true;
  }
  // Record whatever else the client says until it closes.
  while (conn_fd_ >= 0 && read_line(line)) {
  }
  drop(false);
}

}  // namespace ondral::test

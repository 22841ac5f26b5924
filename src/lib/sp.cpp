// sp.cpp - child processes: start a program, read its output line by line
#include "lib/sp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/platform.h"

extern char** environ;

namespace ondral {
namespace {

SpSink g_err = nullptr;
SpSink g_info = nullptr;
SpSink g_debug = nullptr;
std::string gmsg;  // last message that concerns no valid handle

// The longest message kept (the buffer is kept 6 bytes short).
constexpr std::size_t kSpMsgKeep = kSpMsgSize - 6;
// Bytes of a thrown-away line quoted in its report.
constexpr int kSpQuoteMax = 100;
// The most output bytes the line buffer holds (one byte is its terminator).
constexpr std::size_t kSpLineKeep = kSpLineSize - 1;

using Clock = std::chrono::steady_clock;

bool sp_valid(const Sp* sp) { return sp != nullptr && sp->check == kSpCheck; }

int sp_vmsg(SpSink sink, Sp* sp, const char* fmt, va_list ap) ONDRAL_PRINTF(3, 0);
int sp_vmsg(SpSink sink, Sp* sp, const char* fmt, va_list ap) {
  std::string text = vstrprintf(fmt, ap);
  if (text.size() > kSpMsgKeep) {
    text.resize(kSpMsgKeep - 4);
    text += "...\n";
  } else if ((text.empty() || text.back() != '\n') && text.size() < kSpMsgKeep) {
    text += '\n';
  }
  std::string& dst = sp_valid(sp) ? sp->msg : gmsg;
  dst = text;
  if (sink) sink(dst.c_str());
  return static_cast<int>(dst.size());
}

// sp_join - the argument vector as one text, for messages.
std::string sp_join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// sp_end - kills the child's process group, reaps the child and closes the
// pipes. False when the child could not be reaped.
bool sp_end(Sp* sp) {
  bool clean = true;
  if (sp->pid > 0) {
    ::kill(-sp->pid, SIGKILL);  // the whole group: helpers it started go too
    ::kill(sp->pid, SIGKILL);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(sp->pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r != sp->pid) {
      sp_imsg(sp, "Failed to get handle for process to close %d", static_cast<int>(sp->pid));
      clean = false;
    }
  }
  sp->in.reset();
  sp->out.reset();
  sp->pid = -1;
  return clean;
}

// PosixSpawnSetup - the file actions and attributes of a spawn, destroyed
// on every path.
struct PosixSpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  bool fa_ok = false, attr_ok = false;
  PosixSpawnSetup() {
    fa_ok = posix_spawn_file_actions_init(&fa) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~PosixSpawnSetup() {
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  PosixSpawnSetup(const PosixSpawnSetup&) = delete;
  PosixSpawnSetup& operator=(const PosixSpawnSetup&) = delete;
};

// sp_spawn_error - the report of a failed start.
void sp_spawn_error(const std::vector<std::string>& argv, int err) {
  sp_emsg(nullptr, "CreateProcess Failed %s err %d\n", sp_join(argv).c_str(), err);
  const std::string first = gmsg;
  const char* what = nullptr;
  if (err == ENOTDIR) what = "Path Not Found";
  if (err == ENOENT) what = "File Not Found";
  if (err == EACCES || err == EPERM) what = "Access Denied";
  if (what != nullptr) {
    sp_imsg(nullptr, "%s", what);
    gmsg = first + gmsg;  // keep both: the caller shows why
  }
}

}  // namespace

void SpCloser::operator()(Sp* sp) const {
  if (sp == nullptr) return;
  if (sp_valid(sp)) sp_end(sp);
  delete sp;
}

int sp_init(SpSink err, SpSink info, SpSink debug) {
  g_err = err;
  g_info = info;
  g_debug = debug;
  sp_imsg(nullptr, "lib_spawn initialized Version %s", kSpVersion);
  return 1;
}

int sp_emsg(Sp* sp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = sp_vmsg(g_err, sp, fmt, ap);
  va_end(ap);
  return n;
}

int sp_imsg(Sp* sp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = sp_vmsg(g_info, sp, fmt, ap);
  va_end(ap);
  return n;
}

int sp_dmsg(Sp* sp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = sp_vmsg(g_debug, sp, fmt, ap);
  va_end(ap);
  return n;
}

std::string sp_msg(const Sp* sp) { return sp_valid(sp) ? sp->msg : gmsg; }

std::vector<std::string> sp_split_words(std::string_view cmdline) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  bool quoted = false;
  for (char c : cmdline) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;  // "" alone is an empty word
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

SpHandle sp_do(std::string_view cmdline) { return sp_do_argv(sp_split_words(cmdline)); }

SpHandle sp_do_argv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) {
    sp_spawn_error(argv, ENOENT);
    return nullptr;
  }
  SpHandle sp(new (std::nothrow) Sp);
  if (!sp) {
    sp_emsg(nullptr, "Cant allocate memory for sp structure");
    return nullptr;
  }
  for (const char* name : kSpEnvNames) sp->env.push_back(std::string(name) + "=" + env_get(name));

  int in_p[2], out_p[2];
  if (::pipe2(in_p, O_CLOEXEC) != 0) {
    sp_spawn_error(argv, errno);
    return nullptr;
  }
  UniqueFd in_r(in_p[0]), in_w(in_p[1]);
  if (::pipe2(out_p, O_CLOEXEC) != 0) {
    sp_spawn_error(argv, errno);
    return nullptr;
  }
  UniqueFd out_r(out_p[0]), out_w(out_p[1]);

  PosixSpawnSetup ps;
  if (!ps.fa_ok || !ps.attr_ok) {
    sp_spawn_error(argv, ENOMEM);
    return nullptr;
  }
  // Standard input and output are the pipes, standard error is discarded,
  // and nothing else this process holds open reaches the child.
  posix_spawn_file_actions_adddup2(&ps.fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&ps.fa, out_w.get(), 1);
  posix_spawn_file_actions_addopen(&ps.fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&ps.fa, 3);
  // Its own process group (so that closing ends all of it), an empty signal
  // mask and default handling of the signals a CGI process may ignore.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setflags(&ps.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&ps.attr, 0);
  posix_spawnattr_setsigmask(&ps.attr, &none);
  posix_spawnattr_setsigdefault(&ps.attr, &defaults);

  std::vector<char*> av;
  std::vector<std::string> args = argv;  // posix_spawn wants mutable texts
  av.reserve(args.size() + 1);
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<char*> ev;
  ev.reserve(sp->env.size() + 1);
  for (auto& e : sp->env) ev.push_back(e.data());
  ev.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &ps.fa, &ps.attr, av.data(), ev.data());
  if (rc != 0) {
    sp_spawn_error(argv, rc);
    return nullptr;
  }
  sp->pid = pid;
  sp->in = std::move(in_w);
  sp->out = std::move(out_r);
  sp->check = kSpCheck;
  sp_dmsg(sp.get(), "PID = %d", static_cast<int>(pid));
  return sp;  // in_r and out_w, the child's ends, close here
}

int sp_read(Sp* sp, std::string& out_r, std::size_t n) {
  if (!sp_valid(sp)) {
    gmsg = "sp_read: Invalid sp pointer\n";
    return -1;
  }
  if (n == 0) return 0;
  std::string buf(n, '\0');
  ssize_t r;
  do {
    r = ::read(sp->out.get(), buf.data(), n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    sp_imsg(sp, "Read failed %d", errno);
    return -1;
  }
  out_r.append(buf.data(), static_cast<std::size_t>(r));
  return static_cast<int>(r);
}

int sp_gets(Sp* sp, std::string& line_r, std::size_t size, int timeout_s) {
  line_r.clear();
  if (!sp_valid(sp)) {
    sp_imsg(nullptr, "sp_gets: Invalid sp pointer");
    return -1;
  }
  const std::size_t room = size > 0 ? size - 1 : 0;  // the caller's terminator
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s < 0 ? 0 : timeout_s);
  bool ended = false;
  while (sp->line.find('\n') == std::string::npos) {
    std::size_t want = kSpLineKeep;
    bool known = false;  // want is what the pipe holds now
    if (timeout_s >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{sp->out.get(), POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) {
        sp_imsg(sp, "sp_gets: Peeknamedpipe failed err %d", errno);
        return -1;
      }
      if (pr == 0) return -2;  // nothing came in time
      int avail = 0;
      if (::ioctl(sp->out.get(), FIONREAD, &avail) == 0 && avail > 0) {
        want = static_cast<std::size_t>(avail);
        known = true;
      }
    } else {
      want = room;  // wait as long as it takes, for at most a caller's line
    }
    if (sp->line.size() >= kSpLineKeep) {
      sp_imsg(sp, "sp_gets: line too long throwing away line starting %.*s", kSpQuoteMax, sp->line.c_str());
      sp->line.clear();
    }
    std::size_t space = kSpLineKeep - sp->line.size();
    std::size_t ask = want < space ? want : space;
    if (ask == 0) ask = 1;
    int got = sp_read(sp, sp->line, ask);
    if (got < 1) {
      if (got == 0 && !sp->line.empty()) {
        ended = true;  // a last line without a newline: hand it out
        break;
      }
      sp_imsg(sp, "sp_gets: Error on read sp_read returned %d of %d", got, static_cast<int>(ask));
      return -1;
    }
    if (known && static_cast<std::size_t>(got) < ask)
      sp_dmsg(sp, "sp_gets: Error only read %d of %d available", got, static_cast<int>(ask));
    // A program that floods output without line ends is cut off at the
    // deadline, not only when it falls silent.
    if (timeout_s >= 0 && sp->line.find('\n') == std::string::npos && Clock::now() >= deadline) return -2;
  }
  std::size_t nl = sp->line.find('\n');
  std::size_t len = ended ? sp->line.size() : nl + 1;
  if (len <= room) {
    line_r.assign(sp->line, 0, len);
    sp->line.erase(0, len);
    return static_cast<int>(len);
  }
  line_r.assign(sp->line, 0, room);
  sp->line.erase(0, len);
  sp_imsg(sp, "sp_gets: line too long returning %d of %d chars", static_cast<int>(room), static_cast<int>(len));
  return static_cast<int>(room);
}

int sp_write(Sp* sp, std::string_view data) {
  if (!sp_valid(sp)) {
    gmsg = "sp_write: Invalid sp pointer\n";
    return -1;
  }
  sp_dmsg(sp, "Writing data %d bytes", static_cast<int>(data.size()));
  // A child that has gone away must give EPIPE, not end this process:
  // SIGPIPE is held back while writing and a pending one is taken away.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t w = ::write(sp->in.get(), data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) {
    sp_emsg(sp, "Write failed %d", err);
    return -1;
  }
  sp_dmsg(sp, "Writing data done %d", static_cast<int>(done));
  return static_cast<int>(done);
}

int sp_printf(Sp* sp, const char* fmt, ...) {
  if (!sp_valid(sp)) {
    sp_imsg(nullptr, "sp_printf: Invalid sp pointer");
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  if (text.size() >= kSpPrintfMax) {
    sp_emsg(sp, "Fatal error print overuns buffer %d>%d", static_cast<int>(text.size()),
            static_cast<int>(kSpPrintfMax));
    return -1;
  }
  return sp_write(sp, text);
}

int sp_flush(Sp* sp) {
  if (!sp_valid(sp)) {
    sp_imsg(nullptr, "sp_flush: Invalid sp pointer");
    return -1;
  }
  std::size_t total = 0;
  std::string line;
  int n;
  while (total < kSpFlushMax && (n = sp_gets(sp, line, kSpLineSize, 0)) > 0) {
    sp_dmsg(sp, "Flushing %d chars", n);
    total += static_cast<std::size_t>(n);
  }
  total += sp->line.size();
  sp->line.clear();
  return static_cast<int>(total);
}

int sp_close(SpHandle& sp) {
  if (!sp_valid(sp.get())) {
    sp_imsg(nullptr, "sp_gets: Invalid sp pointer");
    return 0;
  }
  bool clean = sp_end(sp.get());
  if (!clean) gmsg = sp->msg;  // the handle goes; keep why
  sp->check = 0;
  sp.reset();
  return clean ? 1 : 0;
}

}  // namespace ondral

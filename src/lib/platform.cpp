// platform.cpp - the one seam between Ondral and the operating system
#include "lib/platform.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ondral {
namespace {
// Routes the clock, sleeping, the body input stream, randomness and a few process queries through
// one place. Hooks and the body stream are file-local pointers. When one is null, the system
// behaviour is used: now uses time, sleep_ms uses usleep, and body_input uses stdin.
SleepHook g_sleep_hook = nullptr;
ClockHook g_clock_hook = nullptr;
std::FILE* g_body_input = nullptr;
}  // namespace

std::string env_get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// write_stdout - unbuffered write of a whole text
std::size_t write_stdout(std::string_view s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n < 0) {
      // EINTR is retried. Any other error stops with the count so far, so a caller detects failure
      // by comparing the result with s.size().
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::FILE* body_input() { return g_body_input ? g_body_input : stdin; }
void set_body_input(std::FILE* f) { g_body_input = f; }

std::time_t now() { return g_clock_hook ? g_clock_hook() : std::time(nullptr); }

void set_clock_hook(ClockHook hook) { g_clock_hook = hook; }

void sleep_ms(int ms) {
  if (g_sleep_hook) {
    // A hook receives ms as it is, even zero or negative. Without a hook, a non-positive ms sleeps
    // not at all.
    g_sleep_hook(ms);
    return;
  }
  if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
}

void set_sleep_hook(SleepHook hook) { g_sleep_hook = hook; }

int os_pid() { return static_cast<int>(::getpid()); }

// random_bytes - kernel CSPRNG; never falls back to a guessable source
void random_bytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances p and n. Any error other
    // than EINTR aborts rather than leaving buf partly filled.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::uint32_t random_u32() {
  std::uint32_t v;
  random_bytes(&v, sizeof v);
  return v;
}

std::string host_name() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // gethostname may leave no terminator when the name is cut, so the last byte is forced to one.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::tm local_tm(std::time_t t) {
  // Zero-initialised so the fields are defined even if the conversion fails.
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm gm_tm(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace ondral

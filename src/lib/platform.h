// platform.h - the one seam between Ondral and the operating system
//
// Everything that touches the process environment, the standard streams,
// the clock, sleeping and randomness goes through here, so that tests can
// replace the clock and make waits free.
//
// State:    the clock and sleep hooks (tests only); the body input stream.
// Failures: write_stdout reports short writes by its result; random_bytes
//           falls back to nothing weaker than the kernel generator (it
//           aborts the process if getrandom itself is unavailable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace ondral {

// env_get - the value of an environment variable, or the empty text.
[[nodiscard]] std::string env_get(const char* name);

// mygetenv - the same; the name used by request handlers.
[[nodiscard]] inline std::string mygetenv(const char* name) { return env_get(name); }

// write_stdout - writes all of s to standard output (unbuffered, retries
// short writes). Returns the number of bytes written.
std::size_t write_stdout(std::string_view s);

// body_input - the stream a posted body is read from: standard input, or
// the replay file "dump.in". set_body_input replaces it.
[[nodiscard]] std::FILE* body_input();
void set_body_input(std::FILE* f);

// now - seconds since 1970 (the test clock when one is installed).
[[nodiscard]] std::time_t now();
using ClockHook = std::time_t (*)();
void set_clock_hook(ClockHook hook);  // null restores the system clock

// sleep_ms - sleeps, or calls the installed hook instead (tests).
void sleep_ms(int ms);
using SleepHook = void (*)(int ms);
void set_sleep_hook(SleepHook hook);

// os_pid - this process's id.
[[nodiscard]] int os_pid();

// random_bytes - fills buf from the kernel's CSPRNG.
void random_bytes(void* buf, std::size_t n);

// random_u32 - one unguessable 32-bit number.
[[nodiscard]] std::uint32_t random_u32();

// host_name - this machine's name (gethostname), or the empty text.
[[nodiscard]] std::string host_name();

// local_tm / gm_tm - broken-down time.
[[nodiscard]] std::tm local_tm(std::time_t t);
[[nodiscard]] std::tm gm_tm(std::time_t t);

}  // namespace ondral

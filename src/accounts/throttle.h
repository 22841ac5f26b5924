// throttle.h - a growing wait after failed sign-ins
//
// Every failed password (and every failed session-token check) is counted
// against the client address and against the user name. A key may fail
// throttle_free times; after that each further failure makes it wait
// before it is heard again: 2 s, 4 s, 8 s ... up to throttle_max seconds.
// While it waits, a sign-in is refused at once, without asking the mail
// server, so guessing runs at that pace and no faster. A success clears
// the user name's count; counts expire on their own kThrottleForgetAfter
// seconds after the last failure.
//
// Keys: "u:" and the identity, "a:" and the client address (an IPv6
// address counts by its /64, which one client usually owns whole).
//
// State:    one small file per key in the work area's "throttle" directory
//           ("failures last-failure-time"), read and written under an
//           fcntl lock; expired files are swept now and then, and the
//           directory never holds more than kThrottleFilesMax of them.
// Failures: a state file that cannot be read or written counts as no
//           failures (logged): the throttle never locks everybody out.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr long kThrottleForgetAfter = 3600;
inline constexpr int kThrottleFilesMax = 20000;

// throttle_delay - the wait after `failures` failures (pure): 0 for up to
// `free_failures`, then 2, 4, 8 ... seconds, at most max_secs.
[[nodiscard]] long throttle_delay(long failures, long free_failures, long max_secs);

// throttle_address_key / throttle_user_key - the keys of a client address
// and of a login identity.
[[nodiscard]] std::string throttle_address_key(std::string_view addr);
[[nodiscard]] std::string throttle_user_key(std::string_view identity);

// throttle_wait - seconds the key must still wait at time t (0: none).
[[nodiscard]] long throttle_wait(std::string_view key, std::time_t t);

// throttle_fail - counts a failure of the key at time t; the wait it now has.
long throttle_fail(std::string_view key, std::time_t t);

// throttle_clear - forgets the key's failures (a successful sign-in).
void throttle_clear(std::string_view key);

}  // namespace ondral

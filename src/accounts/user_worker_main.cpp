// user_worker_main.cpp - one request's worth of user.dat work, for the
// multi-process tests of the lock and the settings file.
//
//   user_worker <work area> <user> inc        must-lock, read, msgs+1, write
//   user_worker <work area> <user> try        try-only, read, msgs+1, write
//   user_worker <work area> <user> ro         read-only, read, msgs+1, write
//   user_worker <work area> <user> hold <ms>  must-lock, read, hold, release
//   user_worker <work area> <user> loop       must-lock read/write forever
//
// It prints one line "RESULT <state> <msgs> <slept ms>" on standard output
// (state: LOCKED, RO, FAIL, HELD; LOOPING after the first write in loop
// mode). Waits are real, except in loop mode, which runs alone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/globals.h"
#include "request/page.h"

namespace {

long g_slept_ms = 0;

void real_sleep(int ms) {
  g_slept_ms += ms;
  if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
}

void setup(const std::string& work, const std::string& user) {
  using namespace ondral;
  std::string vhost;
  ini_reset();
  // ONDRAL_WORKER_INI adds ini lines of the test's choosing.
  ini_parse(
      "workarea " + work + "\nhash_method 2\nlog_file " + work + "/worker.log\n" + ondral::env_get("ONDRAL_WORKER_INI"),
      vhost);
  ini_apply_defaults();
  log_state().pre_ini = false;
  log_state().log_file = work + "/worker.log";
  log_state().dodebug = !ondral::env_get("ONDRAL_WORKER_DEBUG").empty();
  userdir_reset();
  user_set_current(user);
  set_sleep_hook(real_sleep);
}

void report(const char* state) {
  std::printf("RESULT %s %d %ld\n", state, ondral::g_ui.xmsgs, g_slept_ms);
  (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ondral;
  if (argc < 4) {
    (void)std::fprintf(stderr, "usage: %s work user inc|try|ro|hold ms|loop\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1], user = argv[2], mode = argv[3];
  setup(work, user);

  if (mode == "loop") {
    // Alone on this user: no waits, so the time goes into reading and
    // writing, where a kill is worth testing.
    set_sleep_hook([](int) {});
    for (long round = 0;; ++round) {
      user_reset();
      lock_reset();
      ui_changed = false;
      lock_state().must_lock = true;
      if (!user_getinfo(false, false)) return 3;
      ++g_ui.xmsgs;
      // A signature of varying size makes every write a different length.
      g_ui.xsig = std::string(static_cast<std::size_t>(round % 3000), 's');
      ui_changed = true;
      user_write();
      user_unlock();
      if (round == 0) report("LOOPING");
    }
  }

  if (mode == "inc" || mode == "hold")
    lock_state().must_lock = true;
  else if (mode == "try")
    lock_state().try_only = true;
  else if (mode == "ro")
    lock_state().read_only = true;
  else
    return 2;

  if (!user_getinfo(false, false)) {
    report("FAIL");
    return 1;
  }
  if (mode == "hold") {
    report("HELD");
    const long ms = argc > 4 ? std::atol(argv[4]) : 1000;
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    user_unlock();
    return 0;
  }
  const bool locked = user_locked;
  ++g_ui.xmsgs;
  ui_changed = true;
  user_write();
  report(locked ? "LOCKED" : (lock_state().read_only ? "RO" : "NOLOCK"));
  user_unlock();
  return 0;
}

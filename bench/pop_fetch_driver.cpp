// pop_fetch_driver.cpp - one new-mail check into an empty cache, for
// bench/pop_fetch: logs in to 127.0.0.1:PORT as USER, fetches everything
// into the work area WORKDIR and prints the number of cached messages and
// their bytes. With POP_TLS (a pop_tls value) and CA_FILE the connection
// is secured so, trusting the certificates in CA_FILE; without, it is
// plain. With DELETE=1 in the environment the account does not keep mail
// on the server: the server copies are deleted as they are cached.
//   [DELETE=1] bench_pop_fetch PORT USER PASS WORKDIR [POP_TLS CA_FILE]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"
#include "retrieval/pop.h"
#include "store/fld.h"

int main(int argc, char** argv) {
  using namespace ondral;
  if (argc != 5 && argc != 7) {
    (void)std::fprintf(stderr, "usage: bench_pop_fetch PORT USER PASS WORKDIR [POP_TLS CA_FILE]\n");
    return 2;
  }
  const std::string port = argv[1], user = argv[2], pass = argv[3], work = argv[4];
  const std::string tls = argc == 7 ? "pop_tls " + std::string(argv[5]) + "\ntls_ca_file " + argv[6] + "\n"
                                    : std::string("pop_tls off\n");
  std::filesystem::create_directories(work);
  request_reset_all();
  std::string vhost;
  ini_parse("workarea " + work + "\nhash_method 2\npophost 127.0.0.1\nport " + port +
                "\npop_timeout 30\nmcache_kbytes -1\nstream_max 20\nlog_file " + work + "/ondral.log\n" + tls,
            vhost);
  ini_apply_defaults();
  log_state().pre_ini = false;
  log_state().log_file = work + "/ondral.log";
  user_set_current(user + "@127.0.0.1");
  g_ui.xfld_name[0] = "New Mail";
  g_ui.nxfld = 1;
  g_ui.pop[0].xpop_name = "127.0.0.1";
  g_ui.pop[0].xpop_user = user;
  g_ui.pop[0].xpop_pass = pass;
  const char* del = std::getenv("DELETE");
  g_ui.pop[0].xpop_del = del != nullptr && std::string(del) == "1" ? 1 : 0;
  g_ui.xmax_download_msgs = 100000;
  g_ui.xmax_download_kbytes = 100000;
  g_ui.xdiskquota = 0;
  if (!pop_open(0)) {
    (void)std::fprintf(stderr, "login failed: %s\n", f_error_text().c_str());
    return 1;
  }
  pop_read();
  fld_reset();
  if (!fld_readxov(0)) return 1;
  std::printf("%d %ld\n", fld_count(), g_ui.xdiskuse);
  return 0;
}

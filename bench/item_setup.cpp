// item_setup.cpp - the state the item-page benchmark reads: a user with a
// live session (client address 127.0.0.1) and one message, already read,
// in the new-mail folder. Uses the program's own storage code.
//   bench_item_setup INI USER@HOST MESSAGE [POP_PASSWORD]
// With ONDRAL_BENCH_CACHED=N in the environment the folder first holds N
// other cached messages (their index records only), the benchmark's
// message arriving after them.
//   prints "TOKEN ID PATH" (the URL-encoded session token, the message id
//   and its file). With a password the user can also send mail (the
//   password is checked against the POP3 server first).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/page.h"
#include "session/login.h"
#include "store/fld.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ondral;
  if (argc != 4 && argc != 5) {
    (void)std::fprintf(stderr, "usage: bench_item_setup INI USER@HOST MESSAGE [POP_PASSWORD]\n");
    return 2;
  }
  const std::string identity = argv[2];
  const std::string msg = slurp(argv[3]);
  request_reset_all();
  std::string vhost;
  ini_parse(slurp(argv[1]), vhost);
  ini_apply_defaults();
  log_state().pre_ini = false;
  log_state().log_file = ini_log_file();
  remote_addr = "127.0.0.1";
  user_set_current(identity);
  if (!user_getinfo(true, true)) return 1;
  constexpr int kCode = 515151515;
  g_ui.tcode = kCode;
  g_ui.xlast_login = static_cast<long>(now());
  g_ui.xremote_addr = "127.0.0.1";
  const std::size_t at = identity.rfind('@');
  g_ui.pop[0].xpop_user = identity.substr(0, at);
  g_ui.pop[0].xpop_name = at == std::string::npos ? std::string() : identity.substr(at + 1);
  if (argc == 5) g_ui.pop[0].xpop_pass = argv[4];
  if (const char* cached = std::getenv("ONDRAL_BENCH_CACHED"); cached != nullptr && std::atoi(cached) > 0) {
    const int n = std::atoi(cached);
    std::string index;
    for (int i = 0; i < n; ++i) {
      MessageRecord r;
      r[kFId] = std::to_string(i + 1);
      r[kFUidl] = "UID" + std::to_string(100000 + i);
      r[kFFlags] = i % 3 == 0 ? "" : "read,";
      r[kFMsgId] = "<" + std::to_string(i + 1) + ".bench@example.org>";
      r[kFSubject] = "Cached message #" + std::to_string(i);
      r[kFFrom] = "Bob Smith <bob@example.net>";
      r[kFDate] = "Mon, 4 Mar 2024 14:07:33 +0100";
      r[kFRemote] = "0";
      r[kFBytes] = std::to_string(1500 + (i * 37) % 90000);
      index += fld_format_record(r, kRecFields);
    }
    const std::string path = fld_file(0, "index.dat");
    create_dir(path);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(index.data(), 1, index.size(), f) != index.size() || std::fclose(f) != 0) return 1;
    g_ui.xnextid = n + 1;
  }
  if (!fld_readxov(0)) return 1;
  MessageRecord rec{};
  rec[kFUidl] = "bench-1";
  rec[kFMsgId] = "<bench-1@example>";
  rec[kFFlags] = "read,";
  rec[kFSubject] = "Quarterly report";
  rec[kFFrom] = "Reporter <reports@example.com>";
  rec[kFRemote] = "0";
  rec[kFBytes] = std::to_string(msg.size());
  const int id = fld_addxov(rec);
  if (id <= 0) return 1;
  const std::string path = fld_item(0, id);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(msg.data(), 1, msg.size(), f) != msg.size() || std::fclose(f) != 0) return 1;
  ui_changed = true;
  user_write();
  user_unlock();
  std::printf("%s %d %s\n", url_encode(make_token(identity, std::to_string(kCode))).c_str(), id, path.c_str());
  return 0;
}

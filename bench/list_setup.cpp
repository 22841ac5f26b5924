// list_setup.cpp - prepares the list-page benchmark: a signed-in user
// whose new-mail folder holds N messages, written with the program's own
// settings and store code the way a login and a fetch leave them.
//   bench_list_setup INI N PAGE_SIZE   prints the session token
// The message files themselves are not written: the list page reads only
// the folder index.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"
#include "session/login.h"
#include "store/fld.h"

namespace {

using namespace ondral;

// The same code goes into the user record as tcode and into the printed token, so the token
// matches the session the record holds.
constexpr int kCode = 515151;
// Senders and subjects are both picked by i % 4, so messages i and i+4 share a pair; some use
// encoded words, so the list page has headers to decode.
const char* const kSenders[] = {"\"Alice Liddell\" <alice@example.org>", "Bob Smith <bob@example.net>",
                                "=?utf-8?Q?Ren=C3=A9_Dupont?= <rene@example.fr>", "carol@example.com (Carol)"};
const char* const kSubjects[] = {"Quarterly report for the board meeting", "Re: lunch on Friday?",
                                 "=?utf-8?B?w4ltaWxlIGEgZW52b3nDqSB1biBtZXNzYWdl?=", "Your order has shipped"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Calls create_dir on the path before opening it; the stream state gives false if the open or the
// write failed.
bool write_text(const std::string& path, const std::string& text) {
  create_dir(path);
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: bench_list_setup INI N PAGE_SIZE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // atoi gives 0 for text that is not a number, which leaves an empty index.
  const int n = std::atoi(argv[2]);
  request_reset_all();
  std::string vhost;
  ini_parse(ss.str(), vhost);
  ini_apply_defaults();
  log_state().pre_ini = false;
  remote_addr = "127.0.0.1";
  // The identity comes from the pophost setting, so the INI must be parsed and its defaults
  // applied first.
  const std::string identity = "fred@" + wm_ini_get("pophost");
  user_set_current(identity);

  std::string index;
  for (int i = 0; i < n; ++i) {
    MessageRecord r;
    r[kFId] = std::to_string(i + 1);
    r[kFUidl] = "UID" + std::to_string(100000 + i);
    // Every third message, i = 0, 3, 6 and so on, is left unread.
    r[kFFlags] = i % 3 == 0 ? "" : "read,";
    r[kFMsgId] = "<" + std::to_string(i + 1) + ".bench@example.org>";
    r[kFSubject] = std::string(kSubjects[i % 4]) + " #" + std::to_string(i);
    r[kFFrom] = kSenders[i % 4];
    r[kFLines] = std::to_string(20 + i % 50);
    r[kFTo] = "fred@example.org";
    // For example, i = 5 gives "Mon, 6 Jun 2002", 25 lines, the subject "Re: lunch on Friday? #5"
    // and 1500 + 185 = 1685 bytes.
    r[kFDate] = "Mon, " + std::to_string(1 + i % 28) + " " + kMonths[i % 12] + " 2002 14:07:33 +0100";
    r[kFPophost] = wm_ini_get("pophost");
    r[kFRemote] = "0";
    r[kFPopuser] = "fred";
    r[kFBytes] = std::to_string(1500 + (i * 37) % 90000);
    r[kFContentType] = "text/plain; charset=utf-8";
    index += fld_format_record(r, kRecFields);
  }
  // Only the index is written, so a page reading a message body finds no file.
  if (!write_text(fld_file(0, "index.dat"), index)) return 1;

  UserRecord& u = g_ui;
  u.pop[0].xpop_name = wm_ini_get("pophost");
  u.pop[0].xpop_user = "fred";
  u.pop[0].xpop_pass = "pw";
  u.xfld_name[0] = "New Mail";
  u.xfld_name[1] = "Trash Can";
  u.xfld_name[2] = "Copies to self";
  u.nxfld = 3;
  u.xwaste = 1;
  u.xcopyfld = 2;
  u.tcode = kCode;
  u.xlast_login = now();
  u.xll = u.xlast_login;
  // Ids run 1..n, so the next id follows the last record.
  u.xnextid = n + 1;
  u.xpage_size = std::atoi(argv[3]);
  if (!write_text(user_file(identity), user_format())) return 1;
  // The token is printed as it is, not URL-encoded.
  std::printf("%s\n", make_token(identity, std::to_string(kCode)).c_str());
  return 0;
}

// search_setup.cpp - prepares the search benchmark: a signed-in user whose
// cache holds N messages (about 30 KB each: a text part of ordinary words
// and a base64 attachment) in the new-mail folder and "Archive", written
// with the program's own settings and store code the way a login and a
// fetch leave them. Every 100th message holds the word "needleword".
//   bench_search_setup INI N          prints the session token
//   bench_search_setup INI N add M    adds M messages to the new-mail
//                                     folder of that user (a fetch's worth)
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
#include "mime/decode.h"
#include "request/globals.h"
#include "request/page.h"
#include "session/login.h"
#include "store/fld.h"

namespace {

using namespace ondral;

constexpr int kCode = 616161;
constexpr int kPerFolder = 9000;
const char* const kWords[] = {"meeting", "report",  "budget",  "figures", "lunch",   "project", "deadline",
                              "invoice", "order",   "shipped", "review",  "quarter", "board",   "friday",
                              "agenda",  "minutes", "travel",  "hotel",   "flight",  "customer"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool write_text(const std::string& path, const std::string& text) {
  create_dir(path);
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

// message - message i as the cache keeps it.
std::string message(int i, MessageRecord& r) {
  unsigned seed = static_cast<unsigned>(i) * 2654435761U;
  auto next = [&seed] {
    seed = seed * 1103515245U + 12345U;
    return seed >> 16;
  };
  std::string body;
  while (body.size() < 3000) {
    body += kWords[next() % 20];
    body += body.size() % 70 < 8 ? "\r\n" : " ";
  }
  if (i % 100 == 0) body += "\r\nneedleword\r\n";
  std::string blob;
  while (blob.size() < 20000) blob += static_cast<char>(next() & 0xff);
  std::string b64 = sencode_base64(blob);
  std::string att;
  for (std::size_t k = 0; k < b64.size(); k += 76) att += b64.substr(k, 76) + "\r\n";
  r[kFSubject] = std::string(kWords[i % 20]) + " " + kWords[(i / 20) % 20] + " #" + std::to_string(i);
  r[kFFrom] = "Sender " + std::to_string(i % 300) + " <s" + std::to_string(i % 300) + "@example.org>";
  r[kFTo] = "fred@example.org";
  r[kFDate] = "Mon, " + std::to_string(1 + i % 28) + " " + kMonths[i % 12] + " " + std::to_string(2000 + i % 20) +
              " 14:07:33 +0100";
  return "From: " + r[kFFrom] + "\r\nTo: " + r[kFTo] + "\r\nSubject: " + r[kFSubject] + "\r\nDate: " + r[kFDate] +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n--b\r\nContent-Type: application/octet-stream; name=\"data" + std::to_string(i) +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + att + "--b--\r\n";
}

// fill - messages first..first+n-1 into folder fld (index appended).
bool fill(int fld, int first, int n) {
  std::string index;
  for (int i = first; i < first + n; ++i) {
    MessageRecord r;
    r[kFId] = std::to_string(i + 1);
    r[kFUidl] = "UID" + std::to_string(100000 + i);
    r[kFMsgId] = "<" + std::to_string(i + 1) + ".bench@example.org>";
    const std::string text = message(i, r);
    r[kFPophost] = wm_ini_get("pophost");
    r[kFRemote] = "0";
    r[kFPopuser] = "fred";
    r[kFBytes] = std::to_string(text.size());
    index += fld_format_record(r, kRecFields);
    if (!write_text(fld_item(fld, i + 1), text)) return false;
  }
  std::ofstream f(fld_file(fld, "index.dat"), std::ios::binary | std::ios::app);
  f << index;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    (void)std::fprintf(stderr, "usage: bench_search_setup INI N [add M]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const int n = std::atoi(argv[2]);
  request_reset_all();
  std::string vhost;
  ini_parse(ss.str(), vhost);
  ini_apply_defaults();
  log_state().pre_ini = false;
  remote_addr = "127.0.0.1";
  const std::string identity = "fred@" + wm_ini_get("pophost");
  user_set_current(identity);
  if (argc == 5) {
    const int m = std::atoi(argv[4]);
    if (!(fill(0, n + 1000000, m))) return 1;
    return 0;
  }
  const int in_new = n > kPerFolder ? kPerFolder : n;
  if (!fill(0, 0, in_new) || !fill(3, in_new, n - in_new)) return 1;

  UserRecord& u = g_ui;
  u.pop[0].xpop_name = wm_ini_get("pophost");
  u.pop[0].xpop_user = "fred";
  u.pop[0].xpop_pass = "pw";
  u.xfld_name[0] = "New Mail";
  u.xfld_name[1] = "Trash Can";
  u.xfld_name[2] = "Copies to self";
  u.xfld_name[3] = "Archive";
  u.nxfld = 4;
  u.xwaste = 1;
  u.xcopyfld = 2;
  u.tcode = kCode;
  u.xlast_login = now();
  u.xll = u.xlast_login;
  u.xnextid = n + 2000001;
  u.xpage_size = 20;
  if (!write_text(user_file(identity), user_format())) return 1;
  std::printf("%s\n", make_token(identity, std::to_string(kCode)).c_str());
  return 0;
}

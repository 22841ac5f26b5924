// diag.cpp - the settings page and the installation test page
#include "features/diag.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/page.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "sending/send.h"

namespace ondral {
namespace {

constexpr std::size_t kPwBufMax = 16384;
constexpr int kErrnoMax = 256;

// diag_allowed - the pages are on, and this client may see them.
bool diag_allowed() {
  if (ini_true("notest")) {
    imsg("Diagnostics page refused: notest is on");
    return false;
  }
  const std::string& ips = wm_ini_get("manager_ip");
  if (!ips.empty() && !list_match(ips, remote_addr)) {
    lmsg("Diagnostics page refused for %s: not in manager_ip", printable(remote_addr).c_str());
    return false;
  }
  return true;
}

// row - one row of the test table, every cell escaped.
void row(std::string_view what, std::string_view value, std::string_view result) {
  gprintf("<tr><td>%s</td><td>%s</td><td>%s</td></tr>\n", value_encode(what).c_str(), value_encode(value).c_str(),
          value_encode(result).c_str());
}

std::string failed(int err) { return "Failed: " + diag_reason(err); }

// socket_errno - the errno value behind a socket error number of the line
// I/O (which keeps the numbers its messages have always had).
int socket_errno(int code) {
  for (int e = 1; e < kErrnoMax; ++e)
    if (tcp_errno_code(e) == code) return e;
  return code;
}

// check_append / check_read / check_write - the file checks of the test
// page: "Succeeded", or "Failed: " and the reason.
std::string check_append(const std::string& path) {
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(path.empty() ? EINVAL : errno);
  return "Succeeded";
}

std::string check_read(const std::string& path) {
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(path.empty() ? EINVAL : errno);
  return "Succeeded";
}

std::string check_write(const std::string& path) {
  if (path.empty()) return failed(EINVAL);
  // A file of that name left by an earlier test goes first; the new one is
  // made exclusively, never through a link.
  (void)::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(errno);
  fd.reset();
  if (::unlink(path.c_str()) != 0) return failed(errno);
  return "Succeeded";
}

// check_connect - one connection test row
void check_connect(const char* what, std::string host, int port) {
  const std::string shown = host;
  int err = 0;
  const int sk = tcp_openx(host, port, err);
  std::string result;
  if (sk >= 0) {
    tcp_close(sk);
    result = "Succeeded";
  } else {
    result = err == 1 ? std::string("Failed: host name not found") : failed(socket_errno(net_state().werrno));
  }
  gprintf("<tr><td>%s</td><td>%s:%d</td><td>%s</td></tr>\n", what, value_encode(shown).c_str(), port,
          value_encode(result).c_str());
}

// has_credentials - an address with a password: "scheme://user:pw@host".
bool has_credentials(std::string_view v) {
  for (std::size_t p = v.find("://"); p != std::string_view::npos; p = v.find("://", p + 3)) {
    const std::string_view rest = v.substr(p + 3);
    const std::size_t end = rest.find_first_of("/?# \t");
    const std::string_view authority = rest.substr(0, end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool showini_secret(std::string_view key, std::string_view value) {
  const std::string k = lower(key);
  for (const char* word : {"pass", "key", "secret", "token", "auth_"})
    if (k.find(word) != std::string::npos) return true;
  return has_credentials(value);
}

std::string diag_system() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown (" + diag_reason(errno) + ")";
  return strprintf("%s %s %s", u.sysname, u.release, u.machine);
}

std::string diag_user() {
  const uid_t uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(kPwBufMax);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

std::string diag_reason(int err) {
  if (err == 0) return "unknown reason";
  return std::strerror(err);
}

// f_showini - every setting with its value, secrets masked
int f_showini() {
  if (!diag_allowed()) return 0;
  gprintf("<html><head><title>%s Config Settings\n", kProduct);
  gprintf("</title></head><body>\n");
  gprintf("<h2>%s %s Config Settings for %s</h2>\n", kProduct, kVersion, value_encode(host_name()).c_str());
  gprintf("<table>\n");
  for (const IniKeyDef& k : kIniKeys) {
    const std::string& v = wm_ini_get(IniKey(k.index));
    const std::string shown = showini_secret(k.name, v) ? std::string(kSecretMask) : value_encode(v);
    gprintf("<tr><td>%s</td><td>...</td><td>%s</td></tr>\n", value_encode(k.name).c_str(), shown.c_str());
  }
  gprintf("</table>\n");
  gprintf("</body></html>\n");
  return 1;
}

// f_test - what this installation runs on, and whether its parts work
int f_test(std::string_view prog_path) {
  if (!diag_allowed()) return 0;
  gprintf("<html><head><title>%s Test Results\n", kProduct);
  gprintf("</title></head><body>\n");
  gprintf("<h2>%s %s(build %s) Test Results for %s</h2>\n", kProduct, kVersion, kBuild,
          value_encode(host_name()).c_str());
  gprintf("<table border=\"2\">\n");
  row("SYSTEM_TYPE", diag_system(), kProduct);
  row("Config_file", ini_state().config_file, "");
  row("Argv[0]", prog_path, "");
  row("VHost", g_vhost, "");
  row("User", diag_user(), "");
  row("SERVER_NAME", g_server, "");
  row("path_script", ini_state().path_script, "");
  const std::string& log = log_state().log_file;
  row("log_file", log, check_append(log));
  const std::string tpl = file_tpl("login.tpl");
  row("Read template file", tpl, check_read(tpl));
  const std::string tpl_tmp = file_tpl("test.tmp");
  row("Write to template area", tpl_tmp, check_write(tpl_tmp));
  const std::string work_tmp = file_work("test.tmp");
  row("Write to work area", work_tmp, check_write(work_tmp));
  check_connect("POP Open", get_host(0), pop_port(0));
  check_connect("SMTP Open", get_smtphost(), get_smtp_port());
  gprintf("</table>\n");
  gprintf("</body></html>\n");
  return 1;
}

}  // namespace ondral

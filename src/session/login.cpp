// login.cpp - login, session checks, cookies, logout and hand-over
#include "session/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "accounts/hide.h"
#include "accounts/throttle.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "retrieval/pop.h"
#include "store/body_cache.h"
#include "store/fld.h"
#include "templates/tpl.h"

namespace ondral {

namespace {
// The login state of the request, reached through login_state and set back to its defaults by
// login_reset.
LoginState g_login;
// The user name and password taken from the form are cut to this many characters.
constexpr std::size_t kLoginFieldMax = 230;
// At most this many characters of a hand-over file's first line are read, and the password is cut
// to this length before it is written there.
constexpr std::size_t kPassFileMax = 127;
constexpr long kYearSecs = 365L * 24 * 3600;
const char* const kLoginPageFile = "login_page";  // the login page code beside the session code
const char* const kPageCodeCookie = "odlpc";      // the sign-in page's code, for this browser
// The page-code cookie expires after one day, so a sign-in page kept open longer fails
// login_page_code_ok.
constexpr long kPageCodeSecs = 24L * 3600;        // how long a sign-in page may be kept open

bool secure() { return g_http == "https://"; }

// cookie_encode - a cookie value: everything but letters, digits and
// "-._~@" as %XX, so no value can add an attribute or end the line.
std::string cookie_encode(std::string_view v) {
  // Each byte outside the allowed set becomes '%' and two hex digits from its high and low four
  // bits: ' ' (0x20) gives "%20" and ';' gives "%3B". cookie_value undoes this with url_decode.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '@') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// tpl_exists - a template of this name exists in the template directory.
bool tpl_exists(std::string_view name) {
  // WML requests look for ".wml" and others for ".tpl". An empty path from file_tpl counts as no
  // template.
  const std::string path = file_tpl(std::string(name) + (gwml ? ".wml" : ".tpl"));
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0;
}

// Drops every CR and LF, so text put into a header line cannot start a new one.
std::string no_crlf(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// The day number that make_token and get_user both pass to the token code, with days starting at
// the ini logout_time rather than at midnight.
int today() { return day_number(now(), logout_shift(wm_ini_get("logout_time"))); }

long auto_logout_mins() { return ini_num("auto_logout_mins"); }

// strip_trailing - cut at the first CR or LF and drop trailing blanks.
std::string cut_line(std::string_view s) {
  // Keeps only the first line and drops trailing blanks, so "bob  \r\nx" gives "bob"; leading
  // blanks stay.
  std::size_t e = s.find_first_of("\r\n");
  std::string out(s.substr(0, e));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

void set_page_token(const std::string& token) {
  // With require_cookies, or after the request was marked bad, the page variable stays empty, so
  // the token travels in the cookie only.
  if (ini_true("require_cookies") || g_login.gbad) {
    var_set("utoken", "");
    return;
  }
  var_set("utoken", url_encode(token));
}

void mark_bad() {
  // Marks the request so set_page_token keeps the token out of the page, and sets logged_out for
  // the templates.
  g_login.gbad = true;
  var_set("utoken", "");
  var_set("logged_out", "true");
}

// login-page code kept beside the session code
long stored_page_code() {
  UniqueFile f(std::fopen(user_fname(kLoginPageFile).c_str(), "rb"));
  // A missing or unreadable file gives 0, which r_login's replay check never matches, because it
  // tests page_code == 0 first.
  if (!f) return 0;
  char buf[64] = {};
  if (std::fgets(buf, sizeof buf, f.get()) == nullptr) return 0;
  return std::strtol(buf, nullptr, 10);
}

void store_page_code(long m) {
  const std::string path = user_fname(kLoginPageFile);
  if (path.empty()) return;
  // The new value is written through a ".new" file. A failure is only logged, and the sign-in goes
  // on.
  if (!file_replace(path, path + ".new", std::to_string(m) + "\n"))
    imsg("Can't keep the login page code in %s: %s", path.c_str(), std::strerror(errno));
}

}  // namespace

// persistent_cookies - the two persistent-login cookies, for a year
void persistent_cookies() {
  // odlid names the identity and odlsig carries the random xcookie. f_login accepts them only
  // while odlsig equals the stored xcookie.
  const std::time_t exp = now() + kYearSecs;
  page_state().gcookie = cookie_line("odlid", user_current(), g_dserver, exp, secure()) +
                         cookie_line("odlsig", std::to_string(g_ui.xcookie), g_dserver, exp, secure());
}

// withdraw_persistent_cookies - both persistent-login cookies cleared
void withdraw_persistent_cookies() {
  // Expiry time 0 lies in the past, so the browser deletes both cookies. This replaces gcookie
  // rather than adding to it.
  page_state().gcookie = cookie_line("odlid", "", g_dserver, 0, secure()) +
                         cookie_line("odlsig", "", g_dserver, 0, secure());
}

namespace {

void prepare_utok_cookie() {
  // The utok cookie is set only with ini utok_cookie, and it lasts auto_logout_mins from now.
  if (!ini_true("utok_cookie")) return;
  page_state().gutok = cookie_line("utok", g_login.token, g_dserver, now() + auto_logout_mins() * 60, secure());
}

LoginPageRunner& page_runner() {
  // The runner stays null until login_set_page_runner sets it; until then run_page falls back to
  // tpl_show.
  static LoginPageRunner r = nullptr;
  return r;
}

// run_page - a page of the program by name, through its page runner.
void run_page(std::string_view page) {
  if (page_runner())
    page_runner()(page);
  else
    tpl_show(page);
}

// show_list_page - the page a session starts on: the message list.
void show_list_page() {
  // In the frames layout, the frame template is shown in place of the list page.
  if (xisframes)
    tpl_show("frame");
  else
    run_page("list");
}

void show_named_page(std::string_view page) {
  // Puts the new token into the form, so the page's own links carry it.
  form_put("utoken", g_login.token);
  if (page == "list" || page.empty())
    show_list_page();
  else
    run_page(page);
}

// stats_line - the statistics line of a sign-in: the messages of the
// new-mail folder as its index counts them, the disk use, no text.
void stats_line(std::string_view user) {
  if (wm_ini_get("stats_path").empty()) return;
  FldStats fs;
  // The message count comes from folder 0's index when it can be read, and otherwise from the
  // stored g_ui.xmsgs.
  const int msgs = fld_read_stats(0, fs) ? fs.nmsgs : g_ui.xmsgs;
  log_stats(user, remote_addr, msgs, g_ui.xdiskuse, "");
}

int failed_login() {
  f_error("%s", lang_get("W20: User login error"));
  // ui_changed false keeps the settings unwritten, so a failed sign-in leaves them as they were;
  // the 0 returned becomes the caller's result.
  ui_changed = false;
  mark_bad();
  do_content();
  return 0;
}
}  // namespace

LoginState& login_state() { return g_login; }
void login_reset() { g_login = LoginState{}; }

// ------------------------------------------------------------ pure cores

long logout_shift(std::string_view v) {
  // Accepts "H:M" or plain seconds; anything empty or out of range gives 0. For example, "4:30"
  // gives 16200, "24:00" gives 86400, "3:75" gives 0 and "25" gives 25 seconds.
  v = trim(v);
  if (v.empty()) return 0;
  const std::size_t colon = v.find(':');
  if (colon != std::string_view::npos) {
    long h = atoi_prefix(v.substr(0, colon));
    long m = atoi_prefix(v.substr(colon + 1));
    if (h < 0 || h > 24 || m < 0 || m > 59) return 0;
    return h * 3600 + m * 60;
  }
  long s = atoi_prefix(v);
  if (s < 0 || s > 24 * 3600) return 0;
  return s;
}

// The local day of the year of t moved back by shift. With a 4:30 shift, 03:00 still counts as the
// previous day.
int day_number(std::time_t t, long shift) { return local_tm(t - shift).tm_yday; }

std::string make_token_for(std::string_view identity, std::string_view code, int day) {
  return std::string(identity) + "_" + x_hide(identity, code, day);
}

bool split_token(std::string_view token, int day, std::string& identity_r, std::string& code_r) {
  // Splits at the last '_', so an identity that itself holds '_' stays whole. A token with no '_',
  // or one that starts with '_', is refused. The code is not checked here; user_authok compares
  // it.
  const std::size_t us = token.rfind('_');
  if (us == std::string_view::npos || us == 0) return false;
  identity_r = std::string(token.substr(0, us));
  code_r = x_unhide(identity_r, token.substr(us + 1), day);
  return true;
}

namespace {

// An address in binary form: family and bytes (an IPv4-mapped IPv6 address
// is taken as the IPv4 address it carries).
struct IpAddr {
  int family = 0;  // AF_INET or AF_INET6; 0 when the text is no address
  unsigned char bytes[16] = {};
  std::string text;  // IPv4: the dotted text
};

IpAddr ip_parse(std::string_view s) {
  IpAddr a;
  // Trimmed and cut to 63 characters before parsing. An IPv4 address fills only the first 4 bytes.
  const std::string t(cut(trim(s), 63));
  if (::inet_pton(AF_INET, t.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    a.text = t;
  } else if (::inet_pton(AF_INET6, t.c_str(), a.bytes) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes, kMapped, sizeof kMapped) == 0) {
      char buf[INET_ADDRSTRLEN];
      a.family = AF_INET;
      a.text = ::inet_ntop(AF_INET, a.bytes + 12, buf, sizeof buf) ? buf : "";
    } else {
      a.family = AF_INET6;
    }
  }
  return a;
}

}  // namespace

// Returns 0 when the first `parts` groups agree, and otherwise the 1-based number of the first
// group that differs. Two different families give 1.
int ip_mismatch(std::string_view stored, std::string_view current, int parts, bool either_end) {
  const IpAddr a = ip_parse(stored), b = ip_parse(current);
  // When either text is not an address, the texts are compared character by character, group by
  // dot-separated group.
  if (a.family == 0 || b.family == 0) return ip_mismatch_part(stored, current, parts, either_end);
  if (a.family != b.family) return 1;
  if (a.family == AF_INET) return ip_mismatch_part(a.text, b.text, parts, either_end);
  // IPv6 is compared in 16-bit groups, at most 8. For example, 2001:db8:1::1 against 2001:db8:2::1
  // gives 0 with parts 2 and 3 with parts 3.
  for (int g = 0; g < parts && g < 8; ++g)
    if (a.bytes[2 * g] != b.bytes[2 * g] || a.bytes[2 * g + 1] != b.bytes[2 * g + 1]) return g + 1;
  return 0;
}

int ip_mismatch_part(std::string_view stored, std::string_view current, int parts, bool either_end) {
  int dots = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (dots >= parts) return 0;
    // A current text that ends first counts as a match only with either_end set.
    if (i >= current.size()) return either_end ? 0 : dots + 1;
    if (stored[i] != current[i]) return dots + 1;
    if (stored[i] == '.') ++dots;
  }
  return 0;
}

// Counts whole minutes by integer division and needs strictly more than max_mins. With 30, a gap
// of 30 min 59 s is not yet timed out.
bool timed_out(long last_save, std::time_t t, long max_mins) { return (t - last_save) / 60 > max_mins; }

std::string cookie_expiry(std::time_t t) {
  std::tm tm = gm_tm(t);
  char buf[64];
  (void)std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string cookie_line(std::string_view name, std::string_view value, std::string_view domain, std::time_t expires,
                        bool secure_flag) {
  // The domain text goes in as given between "; " and "expires=", with CR and LF removed; the
  // value is %-encoded.
  std::string line = "Set-Cookie: " + std::string(name) + "=" + cookie_encode(value) + "; " + no_crlf(domain) +
                     "expires=" + cookie_expiry(expires) + "; HttpOnly; SameSite=Lax";
  if (secure_flag) line += "; Secure";
  return line + "\n";
}

std::string cookie_value(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  // Items are split at ';' and trimmed, and the first item whose name matches exactly wins. Its
  // value is URL-decoded, so "a=1; utok=x%5F" gives "x_" for utok. Items without '=' are skipped,
  // and a missing name gives "".
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return url_decode(item.substr(eq + 1));
  }
  return {};
}

int random_code() {
  for (;;) {
    // Draws 31 bits and draws again on 0, because 0 means "none" for tcode and xcookie, as the
    // checks in f_login and r_login rely on.
    const int v = static_cast<int>(random_u32() & 0x7fffffffU);
    if (v != 0) return v;
  }
}

std::string user_only(std::string_view id) {
  const std::size_t a = id.find('@');
  if (a == std::string_view::npos) return std::string(id);
  const std::size_t b = id.find('@', a + 1);
  return std::string(id.substr(0, b == std::string_view::npos ? a : b));
}

std::string user_only_ns(std::string_view id) {
  std::string u = user_only(id);
  // Suffix, then prefix, are removed by length alone, without checking the text. With prefix "pre"
  // and suffix "s", "prebobs" gives "bob"; a name no longer than the prefix gives "".
  const std::size_t sl = wm_ini_get("suffix").size(), pl = wm_ini_get("prefix").size();
  if (sl > 0 && u.size() > sl) u.resize(u.size() - sl);
  if (pl > 0) u = u.size() > pl ? u.substr(pl) : std::string();
  return u;
}

bool valid_user(std::string_view name) {
  const std::string& v = wm_ini_get("valid_user");
  // No valid_user setting allows every name. "@file" names a list with one name per line (its
  // first word is compared with the lowercased name), and anything else is a list_match pattern.
  if (v.empty()) return true;
  if (v[0] == '@') {
    const std::string path = file_tpl(std::string_view(v).substr(1));
    UniqueFile f(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"));
    if (!f) {
      emsg("Can't open valid_address list {%s}\n", path.c_str());
      // A list that cannot be opened refuses everyone, while a read error after opening lets the
      // user in.
      return false;
    }
    const std::string lname = lower(name);
    char buf[kField + 1];
    while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
      std::string_view line = trim(buf);
      const std::size_t e = line.find_first_of(" \t\r\n");
      // An empty name never matches a line, not even an empty one.
      if (line.substr(0, e) == lname && !lname.empty()) return true;
    }
    if (std::ferror(f.get())) {
      imsg("Error reading valid_address list %s so allowing user %s", path.c_str(), lname.c_str());
      return true;
    }
    return false;
  }
  return list_match(v, name) != 0;
}

bool auto_login_target(int n, AutoLoginTarget& t_r) {
  for (const std::string& line : ini_state().auto_login) {
    std::vector<std::string> w;
    std::string_view rest = line;
    // Each auto_login line is "N URL DIR [EXTRA]", with the fourth word taking the rest of the
    // line, blanks included.
    while (!rest.empty() && w.size() < 4) {
      const std::size_t s = rest.find_first_not_of(" \t");
      if (s == std::string_view::npos) break;
      rest.remove_prefix(s);
      std::size_t e = w.size() == 3 ? rest.size() : rest.find_first_of(" \t");
      if (e == std::string_view::npos) e = rest.size();
      w.emplace_back(rest.substr(0, e));
      rest.remove_prefix(e);
    }
    if (w.size() < 3) continue;
    const long k = atoi_prefix(w[0]);
    // N outside 1..10 is logged and skipped, and the first line with the wanted N wins.
    if (k < 1 || k > 10) {
      imsg("faulty auto_login line n = %ld", k);
      continue;
    }
    if (k != n) continue;
    t_r.url = w[1];
    t_r.dir = w[2];
    t_r.extra = w.size() > 3 ? w[3] : std::string();
    return true;
  }
  return false;
}

// ------------------------------------------------------------- sessions

std::string make_token(std::string_view identity, std::string_view code) {
  // get_user splits with today() too, so a token is read with the same logout_time-shifted day
  // number that made it.
  return make_token_for(identity, code, today());
}

int get_user() {
  std::string token;
  const std::string cookie_token = cookie_value(env_get("HTTP_COOKIE"), "utok");
  // The utoken field of the request comes first and the utok cookie second. A posted value is
  // URL-decoded here, while a query value is used as given.
  if (auto f = nform_find("utoken"); f && !f->empty()) {
    token = g_ispost ? url_decode(*f) : std::string(*f);
    // Records that the token came with the request itself, which r_logout and r_send_auto_login
    // require.
    g_login.token_in_request = true;
    // A token in the request must be the one this browser holds, when it
    // holds one: a link made for another session does not take over.
    if (!cookie_token.empty() && cut(cookie_token, kField) != cut(token, kField)) {
      imsg("Session token of the request differs from the browser's cookie");
      f_error("%s", lang_get("Your session has ended. Please sign in again.\n"));
      return 0;
    }
  } else {
    token = cookie_token;
  }
  token = std::string(cut(token, kField));
  // The page variable gets the token before any check; set_page_token or mark_bad may clear it
  // later.
  if (!ini_true("require_cookies")) var_set("utoken", url_encode(token));
  std::string id, code;
  if (token.empty() || !split_token(token, today(), id, code)) {
    if (ini_true("require_cookies"))
      f_error(lang_get("Error: Require_cookies true is set in ini file and browser did not return utoken "
                       "cookie.{%s}"),
              token.c_str());
    else
      f_error(lang_get("Error: User token not available.{%s}"), token.c_str());
    return 0;
  }
  imsg("Got token for (%s) \n", id.c_str());
  g_login.token = token;
  g_login.code_received = code;
  // Only the identity is taken from the token here. The code is compared with the stored one in
  // user_authok.
  user_set_current(id);
  return 1;
}

int get_token() { return get_user(); }

int user_authok() {
  // The received code must equal the stored tcode written as decimal text.
  if (g_login.code_received != std::to_string(g_ui.tcode)) {
    f_error(lang_get("Invalid token for %s\n"), user_current().c_str());
    imsg("Invalid token stored,received %d != %s", g_ui.tcode, g_login.code_received.c_str());
    return 0;
  }
  imsg("Cached token correct\n");
  const std::string& stored = g_ui.xremote_addr;
  // The address check is skipped with no_ipcheck or when either address is empty. ini ipcheck
  // gives how many groups must agree.
  if (!ini_true("no_ipcheck") && !trim(stored).empty() && !remote_addr.empty()) {
    const int part = ip_mismatch(stored, remote_addr, static_cast<int>(ini_num("ipcheck")), false);
    if (part != 0) {
      imsg("IP check part %d failed for %s (%s)!=(%s)\n", part, user_current().c_str(), stored.c_str(),
           remote_addr.c_str());
      imsg("IP check failed for %s (%s)!=(%s)\n", user_current().c_str(), stored.c_str(), remote_addr.c_str());
      f_error(lang_get("E45 Already connected from another machine (%s)!=(%s)\n"), stored.c_str(), remote_addr.c_str());
      return 0;
    }
  }
  const std::string& vfi = wm_ini_get("valid_from_ip");
  // With valid_from_ip set, the address must also match that list.
  if (!vfi.empty() && !list_match(vfi, remote_addr)) {
    f_error(lang_get("Invalid from ip address %s"), remote_addr.c_str());
    return 0;
  }
  return 1;
}

void set_utokc() {
  const int c = random_code();
  // A fresh random utokc cookie for each sign-in, lasting auto_logout_mins.
  page_state().serve_utokc = cookie_line("utokc", std::to_string(c), g_dserver, now() + auto_logout_mins() * 60,
                                         secure());
  // With require_cookies, the code is kept in g_ui.gutokc, and the token is kept out of the form
  // and page variables, so the session goes by cookie only.
  if (ini_true("require_cookies")) {
    g_ui.gutokc = c;
    form_put("utoken", "");
    var_set("utoken", "");
    g_login.gbad = true;
    var_set("logged_out", "true");
  }
}

namespace {
// logout_page - the signed-out page: the session cookies cleared, and the
// persistent-login cookies too when the person signed out.
void logout_page(bool signed_out) {
  // Both session cookies expire at 0, and gcookie is replaced. f_login_again passes false, so the
  // persistent-login cookies are kept.
  std::string c = cookie_line("utok", "", g_dserver, 0, secure()) + cookie_line("utokc", "", g_dserver, 0, secure());
  if (signed_out)
    c += cookie_line("odlid", "", g_dserver, 0, secure()) + cookie_line("odlsig", "", g_dserver, 0, secure());
  page_state().gcookie = std::move(c);
  do_content();
  tpl_show("logout");
}
}  // namespace

void f_login_again() { logout_page(false); }

namespace {
// not_logged_in - the shared refusal of a session without a login time.
void not_logged_in() {
  // On the command line, only a message is logged and no page is shown.
  if (gcl) {
    emsg("Not currently logged in");
    return;
  }
  var_set("pre_error", lang_get("Your session has ended. Please sign in again."));
  f_login_again();
}
}  // namespace

// login_password_check - the password check of a sign-in: the POP3 login
// with what the person entered, kept in the settings when it succeeds.
int login_password_check(const LoginAttempt& a) {
  PopAccount& p0 = g_ui.pop[0];
  // With no password stored yet, the entered one is tried through a POP3 login. Success sets
  // ui_changed, so the settings are written with it.
  if (p0.xpop_pass.empty()) {
    p0.xpop_pass = a.pass;
    if (!ini_true("peruser_pophost")) p0.xpop_name = a.host;
    p0.xpop_user = a.local;
    if (pop_open(0)) {
      ui_changed = true;
      return 1;
    }
    p0.xpop_pass.clear();
    if (!gcl) f_error("%s", lang_get("W13: POP open failed\n"));
    return 0;
  }
  // An entered password equal to the stored one is accepted without asking the mail server.
  if (p0.xpop_pass == a.pass) return 1;
  p0.xpop_pass = a.pass;
  if (pop_open(0)) {
    ui_changed = true;
    return 1;
  }
  if (!gcl) f_error("%s", lang_get("POP open failed"));
  // The password is cleared only in memory: r_login's failure path ends with ui_changed false, so
  // the settings are not written.
  p0.xpop_pass.clear();
  return 0;
}

int user_checkauth2() {
  // Runs at most once per request. The steps go in order: token, settings, login time, timeout,
  // code and address; each failure marks the request bad and leaves check_ok false.
  if (g_login.checked) return 1;
  g_login.checked = true;
  auto refuse = [] {
    ui_changed = false;
    g_login.check_ok = false;
    return 0;
  };
  if (!get_user()) {
    mark_bad();
    // f_login(1) shows the sign-in page and skips the cookie login.
    f_login(1);
    return refuse();
  }
  if (!user_getinfo(false, false)) {
    mark_bad();
    return refuse();
  }
  if (g_ui.xlast_login == 0) {
    mark_bad();
    not_logged_in();
    return refuse();
  }
  // The timeout is not applied on the command line, nor while g_ui.sw is non-zero. A log_time of 0
  // is treated as never signed in.
  if (!gcl && timed_out(g_ui.log_time, now(), auto_logout_mins()) && g_ui.sw == 0) {
    mark_bad();
    if (g_ui.log_time == 0) {
      not_logged_in();
      return refuse();
    }
    const long mins = (now() - g_ui.log_time) / 60;
    imsg("User login timed out %ld\n", mins);
    var_set("pre_error",
            strprintf(lang_get("Login timed out after %d mins, please login again"), static_cast<int>(mins)));
    empty_remote_newmail(true, false);
    f_login_again();
    return refuse();
  }
  if (!user_authok()) {
    if (!gcl) {
      mark_bad();
      f_error("%s", lang_get("Not currently logged in, please login again\n"));
      const char* link = lang_get("Click here to login again");
      // The link is written only when its translated text is longer than two characters; WML gets
      // no target attribute.
      if (std::strlen(link) > 2) {
        if (gwml)
          f_error("<a href=\"%s?cmd=flogin\">%s</a>\n", ini_state().path_script.c_str(), link);
        else
          f_error("<a target=\"%s\" href=\"%s?cmd=flogin\">%s</a>\n", wm_ini_get("top").c_str(),
                  ini_state().path_script.c_str(), link);
      }
    }
    return refuse();
  }
  // The token goes into the page variables only after every check has passed.
  set_page_token(g_login.token);
  g_login.check_ok = true;
  return 1;
}

void login_set_page_runner(LoginPageRunner run) { page_runner() = run; }

// Both codes go through tdecode. They must be equal and non-zero.
bool login_page_code_ok() {
  const long form_code = tdecode(form_find("tcode"));
  const long browser_code = tdecode(cookie_value(env_get("HTTP_COOKIE"), kPageCodeCookie));
  // A form posted from another site comes without the code cookie: a
  // browser sends SameSite=Lax cookies with no cross-site POST.
  if (form_code != 0 && form_code == browser_code) return true;
  // A phone's WML browser may keep no cookies; its sign-in still needs a
  // code this program made, and a browser that names the page's origin
  // must name this site.
  if (gwml && form_code != 0 && browser_code == 0) {
    const std::string origin = env_get("HTTP_ORIGIN");
    std::string own = g_http + g_server;
    if (g_server_port != 0 && g_server_port != (g_http == "https://" ? 443 : 80))
      own += ":" + std::to_string(g_server_port);
    if (origin.empty() || lower(origin) == lower(own)) return true;
    imsg("Sign-in posted from another site (%s) refused", printable(origin).c_str());
    return false;
  }
  imsg("Sign-in without this browser's sign-in page code refused");
  return false;
}

int user_checkauth() {
  // Repeats the first check's result rather than checking again.
  if (g_login.checked) return g_login.check_ok ? 1 : 0;
  return user_checkauth2();
}

int newframe_load() {
  // Reads the token and the settings only; the checks of user_authok are not part of this.
  if (!get_token()) return 0;
  return user_getinfo(false, false);
}

// ------------------------------------------------------------ login page

int f_login(int skip) {
  if (auto t = nquery_find("tpl_set")) {
    // Only a number below kTplSets is taken as the template set.
    const long n = atoi_prefix(*t);
    if (n >= 0 && static_cast<std::size_t>(n) < kTplSets) ini_state().tpl_set = static_cast<int>(n);
  }
  query_user_prefix();
  const std::string id = cookie_value(env_get("HTTP_COOKIE"), "odlid");
  // Only an account that has settings is tried: a cookie naming anything
  // else must not make the settings reader set files aside.
  if (!skip && !id.empty() && std::filesystem::exists(user_file(cut(id, kField)))) {
    user_set_current(cut(id, kField));
    // An xcookie of 0, as left by a sign-out, never permits a cookie sign-in.
    if (user_getinfo(false, true) && g_ui.xcookie != 0) {
      const std::string sig = cookie_value(env_get("HTTP_COOKIE"), "odlsig");
      bool go = true;
      // A wrong signature sets the stored xcookie to 0 and writes it, so the cookies stop working
      // in every browser.
      if (sig != std::to_string(g_ui.xcookie)) {
        mark_bad();
        imsg("*** Invalid cookie signature for %s cookie dissabled", user_current().c_str());
        g_ui.xcookie = 0;
        ui_changed = true;
        user_write();
        go = false;
      }
      if (go) {
        // Uses ini cookie_ipcheck groups, with either_end set, so a shorter current address counts
        // as a match.
        const int part = ip_mismatch(g_ui.xremote_addr, remote_addr, static_cast<int>(ini_num("cookie_ipcheck")), true);
        if (part != 0) {
          imsg("IP check part %d failed for %s (%s)!=(%s)\n", part, user_current().c_str(), g_ui.xremote_addr.c_str(),
               remote_addr.c_str());
          g_ui.xcookie = 0;
          ui_changed = true;
          user_write();
          mark_bad();
          go = false;
        }
      }
      // The stored mail-server login must still work.
      if (go && !pop_open(0)) {
        pop_close();
        var_set("pre_error", lang_get("Cookie based login failed. Please enter username and password"));
        go = false;
      }
      if (go) {
        // A new session code and token, as after a password sign-in.
        g_ui.tcode = random_code();
        g_login.token = make_token(user_current(), std::to_string(g_ui.tcode));
        if (nform_find("frame")) xisframes = true;
        g_ui.xlast_login = now();
        imsg("f_login time %ld\n", g_ui.xlast_login);
        set_utokc();
        prepare_utok_cookie();
        g_ui.xfetch_last = 0;
        ui_changed = true;
        user_write();
        ui_changed = false;
        stats_line(user_current());
        g_login.checked = g_login.check_ok = true;
        set_page_token(g_login.token);
        const std::string page = form_find("page");
        do_content();
        show_named_page(page);
        return 1;
      }
    }
  }
  if (auto u = nquery_find("user")) var_set("user", value_encode(cut(*u, kField)));
  var_set("pophost", value_encode(wm_ini_get("pophost")));
  // The page's one-time code: drawn at random (two pages never share one)
  // and given to this browser as a cookie too, so that a sign-in form made
  // up on another site is told apart from this page.
  const std::string code = tencode(random_code());
  var_set("tcode", code);
  page_state().gcookie = page_state().gcookie.value_or("") +
                         cookie_line(kPageCodeCookie, code, g_dserver, now() + kPageCodeSecs, secure());
  do_content();
  tpl_show("login");
  return 1;
}

// ------------------------------------------------------------ login

int r_login(int automatic) {
  // Frames are chosen when asked for, plain layout when "nflogin" is asked for, and otherwise ini
  // frames_default decides.
  if (gcmd == "loginframe" || ispressed("loginframe") || nform_find("frame"))
    xisframes = true;
  else if (gcmd == "nflogin" || ispressed("nflogin"))
    xisframes = false;
  else
    xisframes = ini_true("frames_default");
  g_ui.gnnew_sl = 0;

  // A password is taken from a posted sign-in form only: in a URL it would
  // stay in the web server's access log. The hand-over names a one-time
  // file instead and may come as a link.
  if (!gcl && !automatic && !g_ispost) {
    imsg("Sign-in by GET refused");
    f_error("%s", lang_get("Please sign in through the sign-in page.\n"));
    return failed_login();
  }
  if (!gcl && automatic && !g_ispost && nform_find("pass")) {
    imsg("Hand-over with a password in the URL refused");
    f_error("%s", lang_get("Please sign in through the sign-in page.\n"));
    return failed_login();
  }
  // The page-code check is skipped with no_tcode, for a hand-over and on the command line.
  if (!gcl && !automatic && !ini_true("no_tcode") && !login_page_code_ok()) {
    f_error("%s", lang_get("This sign-in page has expired. Please sign in again.\n"));
    return failed_login();
  }

  std::string name = std::string(trim(cut(form_find("user"), kLoginFieldMax)));
  if (name.empty()) {
    f_error("%s", lang_get("You must enter a username and password\n"));
    return failed_login();
  }
  if (!ini_true("allow../") && (name.find("../") != std::string::npos || name.find("..\\") != std::string::npos)) {
    f_error("%s", lang_get("Username cannot contain ..\n"));
    emsg("* Posible hacking attempt username={%s} rejected", name.c_str());
    return failed_login();
  }
  // Order matters: the name is lowercased and cut first, then the suffix and prefix are added
  // unchanged. With prefix "p_" and suffix "_s", "Bob" gives "p_bob_s".
  if (ini_true("lowercase_username")) name = lower(name);
  name = cut_line(name);
  name += wm_ini_get("suffix");
  name = wm_ini_get("prefix") + name;

  std::string host = form_find("pophost");
  if (ini_true("lowercase_pophost")) host = lower(host);
  host = std::string(cut(host, kField));
  // Leading spaces and any CR or LF are removed; "mailhost" counts as no host, so the configured
  // one is used.
  host.erase(0, host.find_first_not_of(' '));
  host = no_crlf(host);
  if (host == "mailhost") host.clear();
  // A host other than the configured or original pophost only adds an error text, and the sign-in
  // goes on with the configured host.
  if (ini_true("force_primary") && !host.empty() && host != wm_ini_get("pophost") &&
      host != wm_ini_get("original_pophost")) {
    f_error("%s", lang_get("Sorry this option is not enabled for security reasons. You could ask system "
                           "manager to set force_primary false."));
    host.clear();
  }
  if (ini_true("@pop")) {
    std::size_t at = name.find('@');
    if (at != std::string::npos) {
      const std::size_t at2 = name.find('@', at + 1);
      if (at2 != std::string::npos) at = at2;
      host = name.substr(at + 1);
      g_ui.xdomain = host;
      name.resize(at);
      imsg("xuser=%s  xpophost=%s\n", name.c_str(), host.c_str());
    }
  }
  if (host.empty()) host = wm_ini_get("pophost");

  std::string pass;
  // A hand-over reads the password from its one-time file, with the user name as key.
  if (automatic)
    pass = pass_file(form_find("pass_file"), name);
  else
    pass = std::string(cut(form_find("pass"), kLoginFieldMax));
  if (ini_true("lowercase_password")) pass = lower(pass);
  pass = cut_line(pass);
  if (ini_true("testweb") && pass.empty()) {
    if (name == "testweb") pass = wm_ini_get("testweb_password");
    if (name == "testweb2") pass = wm_ini_get("testweb2_password");
  }
  // The identity name@host names the user directory and is one of the throttle keys.
  const std::string identity = name + "@" + host;
  if (!ini_true("empty_passwords") && pass.empty()) {
    f_error("%s", lang_get("You must enter a password"));
    return failed_login();
  }
  if (host.find("..") != std::string::npos) {
    f_error("%s", lang_get("Host cannot contain ..\n"));
    return failed_login();
  }
  if (!valid_user(name)) {
    f_error(lang_get("Invalid user %s\n"), name.c_str());
    return failed_login();
  }
  imsg("login set host (%s) (%s)\n", host.c_str(), identity.c_str());
  // Failed sign-ins make the address and the name wait: while they wait,
  // the mail server is not asked at all.
  const std::string addr_key = throttle_address_key(remote_addr), user_key = throttle_user_key(identity);
  if (!gcl) {
    // The longer of the address wait and the identity wait applies.
    const long wait = std::max(throttle_wait(addr_key, now()), throttle_wait(user_key, now()));
    if (wait > 0) {
      imsg("Sign-in for %s from %s refused: %ld s still to wait", identity.c_str(), remote_addr.c_str(), wait);
      f_error(lang_get("Too many failed sign-ins. Please wait %ld seconds and try again.\n"), wait);
      return failed_login();
    }
  }

  user_set_current(identity);
  const LoginAttempt attempt{host, name, pass};
  // The layout chosen at sign-in holds for the session: the settings file
  // (which keeps the last session's layout) does not overrule it.
  const bool frames = xisframes;
  if (!user_getinfo(true, true)) return failed_login();
  // Puts back the layout chosen at sign-in if reading the settings changed it, and marks the
  // settings for writing.
  if (xisframes != frames) {
    xisframes = frames;
    ui_changed = true;
  }
  const bool is_new = user_read_state().is_new;
  g_ui.gnnew_sl = 0;
  g_ui.xpop_cur = static_cast<int>(atoi_prefix(form_find("pop_cur")));
  // A pop_cur out of range, or naming an empty slot, falls back to slot 0.
  if (g_ui.xpop_cur < 0 || g_ui.xpop_cur >= kPopSlots || g_ui.pop[g_ui.xpop_cur].xpop_name.empty()) g_ui.xpop_cur = 0;
  if (g_ui.xpop_cur == 0) {
    g_ui.pop[0].xpop_user = name;
    if (!g_ui.pop[0].xpop_name.empty() && g_ui.pop[0].xpop_name != host) {
      imsg("Changeing pophost[0] name from %s to %s", g_ui.pop[0].xpop_name.c_str(), host.c_str());
    }
    if (!ini_true("peruser_pophost")) g_ui.pop[0].xpop_name = host;
  }

  // The session code: always a fresh random number. What the login page
  // carried ("tcode", the time it was made) is kept beside it, so the same
  // page sent twice after a logout is refused.
  const int stored_code = g_ui.tcode;
  const long page_code = tdecode(form_find("tcode"));
  // The replay check runs only when a code was stored and the earlier session is not live. A page
  // code of 0 passes only with "page" in the query, and a code equal to the one kept at the last
  // sign-in is refused as a cached page.
  if (!ini_true("no_tcode") && !automatic && !gcl && stored_code != 0) {
    const bool live = g_ui.xlast_login != 0 && !timed_out(g_ui.log_time, now(), auto_logout_mins());
    if (!live) {
      imsg("logged out %ld\n", g_ui.xlast_login);
      if (page_code == 0) {
        imsg("tcode=0\n");
        if (nquery_find("page")) {
          imsg("Set tcode\n");
        } else {
          emsg("E5: xcached login page for %s (sysadmins: please read faq 12 in faqs.htm)\n", identity.c_str());
          ui_changed = false;
          f_login_again();
          return 0;
        }
      } else if (page_code == stored_page_code()) {
        emsg("E6: Cached login page for %s\n", identity.c_str());
        ui_changed = false;
        f_login_again();
        return 0;
      }
    }
  }
  // The new code is drawn before the password check and put back afterwards if the check fails.
  g_ui.tcode = random_code();
  g_login.token = make_token(identity, std::to_string(g_ui.tcode));

  if (!login_password_check(attempt)) {
    if (gcl) {
      gprintf("-ERR %s\n", f_error_text().c_str());
      ui_changed = false;
      return 0;
    }
    // Restoring the old code keeps a session that is live elsewhere working, since its token still
    // carries that code.
    g_ui.tcode = stored_code;
    if (!gcl) {
      (void)throttle_fail(addr_key, now());
      (void)throttle_fail(user_key, now());
    }
    f_error("%s", lang_get("W14: Login failed, try again\n"));
    if (is_new) {
      // A failed new user's directory is removed only when it holds no inbox index.
      if (std::filesystem::exists(fld_file(0, "index.dat"))) {
        imsg("Did not delete failed new user %s as they had an inbox", identity.c_str());
      } else {
        const std::string dir = user_dir(identity);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        if (dir.empty() || ec) emsg("Failed to delete failed new user %s\n", identity.c_str());
      }
      // The lock goes with the request's end (releasing it here would
      // also close the page before the error is written).
    } else {
      // A wrong password changes nothing of the account: a session that is
      // live elsewhere stays live, the stored password stays.
      imsg("W15: failed sign-in for {%s}; the account is left as it was\n", identity.c_str());
    }
    return failed_login();
  }

  // The session starts. The directory now belongs to this identity (a
  // directory from before identities were kept gets its record now).
  (void)user_identity_keep(user_current());
  // xll keeps the previous sign-in time before xlast_login takes the new one.
  g_ui.xll = g_ui.xlast_login;
  g_ui.xlast_login = now();
  g_ui.xfolder = 0;
  imsg("login %s time %ld\n", identity.c_str(), g_ui.xlast_login);
  set_utokc();
  if (auto wbl = nform_find("wbl")) {
    g_ui.body_limit = atoi_prefix(*wbl);
    if (ini_log_has("body_limit")) imsg("body_limit set from login template file to %ld", g_ui.body_limit);
  }
  ui_changed = true;
  g_ui.xfetch_last = 0;
  // "config" keeps the current set. Otherwise the numeric tpl_set field is used, then any checked
  // tpl_setN field from 1 to 29, the highest winning; out-of-range results are ignored.
  if (form_find("tpl_set") != "config") {
    int set = ini_state().tpl_set;
    if (auto t = nform_find("tpl_set"); t && !t->empty()) set = static_cast<int>(atoi_prefix(*t));
    for (int i = 1; i <= 29; ++i) {
      const std::string& v = form_find("tpl_set" + std::to_string(i));
      if (v.find("ON") != std::string::npos || v.find("on") != std::string::npos) set = i;
    }
    if (set >= 0 && static_cast<std::size_t>(set) < kTplSets) ini_state().tpl_set = set;
  }
  // "arrival", in any case, is stored as the empty sort order.
  if (auto s = nform_find("sort_on")) g_ui.sort_on = iequals(*s, "arrival") ? std::string() : std::string(*s);
  user_write();
  // Kept so that r_login refuses this same page if it is sent again after a sign-out.
  store_page_code(page_code);
  if (gcl) {
    gprintf("+OK %s\n", g_login.token.c_str());
    return 1;
  }
  stats_line(identity);
  if (auto v = nform_find("page_size")) {
    g_ui.xpage_size = static_cast<int>(atoi_prefix(*v));
    ui_changed = true;
  }
  if (auto v = nform_find("wml_page_size")) {
    g_ui.xwml_page_size = static_cast<int>(atoi_prefix(*v));
    ui_changed = true;
  }
  prepare_utok_cookie();
  g_login.checked = g_login.check_ok = true;
  g_login.token_in_request = true;  // the password proved this request
  // Only the identity's failures are cleared; the address keeps its count.
  throttle_clear(user_key);
  set_page_token(g_login.token);

  // Before anything is shown: the first sign-in's welcome page too takes
  // the "keep me signed in" choice.
  auto asked = [](std::string_view f) {
    const std::string& v = form_find(f);
    // Counts as asked when form_true says so, or the value is "true" in any case, or "1".
    return form_true(f) || iequals(v, "true") || v == "1";
  };
  // A posted "set_cookie" field arrives as "cookie": the form decoder
  // stores every "set_" field without its prefix.
  if (asked("set_cookie") || asked("setcookie") || asked("cookie")) {
    g_ui.xcookie = random_code();
    persistent_cookies();
    ui_changed = true;
  } else if (g_ui.xcookie != 0) {
    g_ui.xcookie = 0;
    withdraw_persistent_cookies();
    ui_changed = true;
  }
  if (is_new) {
    if (ini_true("pop_delete_default")) g_ui.pop[0].xpop_del = 1;
    var_set("pop_del0", g_ui.pop[0].xpop_del ? "checked" : "");
    var_set("pop_port0", g_ui.pop[0].xpop_port);
    var_set("pop_reply0", g_ui.pop[0].xpop_reply);
    var_set("dflt_reply", g_ui.dflt_reply);
    // The newuser page is shown when the newuser template exists, or when the frames layout has a
    // newuserf template.
    if ((xisframes && tpl_exists("newuserf")) || tpl_exists("newuser")) {
      do_content();
      tpl_show("newuser");
      return 1;
    }
  }
  do_content();
  const std::string page = form_find("page");
  if (!page.empty()) {
    // In frames, the frame template gets docmd naming the page, with the token and vhost
    // URL-encoded; "config" is shown directly.
    if (xisframes && page != "config") {
      var_set("docmd", strprintf("cmd=show&amp;page=%s&amp;utoken=%s&amp;vhost=%s", url_encode(page).c_str(),
                                 url_encode(g_login.token).c_str(), url_encode(g_vhost).c_str()));
      form_put("utoken", g_login.token);
      tpl_show("frame");
    } else {
      show_named_page(page);
    }
  } else if (nform_find("saveconfig")) {
    if (xisframes) form_put("newframe", "true");
    run_page("saveconfig");
  } else {
    show_list_page();
  }
  return 1;
}

// ------------------------------------------------------------ logout

int r_logout(int wml) {
  if (!get_user()) return 0;
  // A sign-out needs the token in the request itself, not only in a cookie.
  if (!g_login.token_in_request) {
    imsg("Sign-out without the session token in the request refused");
    f_error("%s", lang_get("Please sign out with the Sign out button.\n"));
    return 0;
  }
  if (!user_getinfo(false, false)) return 0;
  // The body of the message shown last is not kept past a sign-out.
  body_cache_drop();
  // A code that differs comes from an older session's page: the cookies are cleared, persistent
  // ones too, and the settings are left unchanged.
  if (g_login.code_received != std::to_string(g_ui.tcode)) {
    // A sign-out from an older session's page: that session has ended
    // already; this browser's remembered login goes all the same.
    imsg("Sign-out from an ended session of %s", user_current().c_str());
    ui_changed = false;
    logout_page(true);
    return 1;
  }
  imsg("Logging out user {%s}\n", user_current().c_str());
  // Signing out also ends "keep me signed in" on this browser: the stored
  // signature goes, so the old cookies name nothing even if kept.
  g_ui.xcookie = 0;
  g_ui.xlast_login = 0;
  g_ui.gnnew_sl = 0;
  g_ui.xfetch_last = 0;
  ui_changed = true;
  empty_remote_newmail(true, false);
  if (ini_true("diskuse_on_logout")) recalc_diskuse();
  user_write();
  ui_changed = false;
  if (wml) {
    // The way out leads to this program's own address only.
    std::string url = no_crlf(form_find("url"));
    const std::string& own = ini_state().path_script;
    // The URL must start with '/', must not start with "//", and must start with the script path;
    // anything else becomes the script path. For example, "//host/x" is replaced.
    if (url.empty() || url[0] != '/' || url.rfind("//", 0) == 0 || url.rfind(own, 0) != 0) url = own;
    gwrite("Content-type: text/vnd.wap.wml\n");
    // WML sign-out writes its own headers: the persistent cookies expired, then the redirect.
    // contdone records that the headers are written.
    for (const char* name : {"odlid", "odlsig"}) gwrite(cookie_line(name, "", g_dserver, 0, secure()));
    gwrite("Location: " + url + "\n\n");
    page_state().contdone = true;
    return 1;
  }
  logout_page(true);
  return 1;
}

// ------------------------------------------------------------ hand-over

std::string pass_file(std::string_view name, std::string_view key) {
  // The name must be one path component without '/' or '\'. The file read is that name plus ".tmp"
  // in the work area.
  if (name.find_first_of("\\/") != std::string_view::npos || !name_is_component(name)) {
    imsg("pass_file name contains invalid characters %s", std::string(name).c_str());
    return {};
  }
  const std::string path = file_work(std::string(name) + ".tmp");
  if (path.empty()) return {};
  UniqueFile f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    imsg("Can't open pass_file %s Error: %s", path.c_str(), std::strerror(errno));
    return {};
  }
  // Room for kPassFileMax characters, the newline and the NUL.
  char buf[kPassFileMax + 2] = {};
  if (std::fgets(buf, sizeof buf, f.get()) == nullptr) {
    imsg("Read error on pass_file %s Error: %s", path.c_str(), std::strerror(errno));
    f.reset();
    (void)std::remove(path.c_str());
    return {};
  }
  f.reset();
  std::string text = cut_line(std::string_view(buf, std::strlen(buf)).substr(0, kPassFileMax));
  // A file that cannot be removed gives no password at all.
  if (std::remove(path.c_str()) != 0) {
    imsg("Failed to remove pass_file %s Error: %s", path.c_str(), std::strerror(errno));
    return {};
  }
  (void)decrypt_pass(text, key);
  return text;
}

// Writes the masked password to a new temp file in the target's directory, then redirects the
// browser to the target URL with the user and the file's base name. The target's r_login reads it
// back with pass_file.
int r_send_auto_login() {
  const long n = atoi_prefix(form_find("n"));
  auto fail = [n] {
    f_error(lang_get("Transfer %d failed"), static_cast<int>(n));
    return 0;
  };
  // Handing the password on is an action: never on a cookie alone.
  if (!g_login.token_in_request) return fail();
  AutoLoginTarget t;
  if (n < 1 || n > 10) {
    imsg("Invalid send_auto_login n=%ld", n);
    return fail();
  }
  if (!auto_login_target(static_cast<int>(n), t)) {
    imsg("no url for send_auto_login %ld", n);
    return fail();
  }
  if (!user_getinfo(false, false)) {
    imsg("no user_info for send_auto_login %ld", n);
    return fail();
  }
  const PopAccount& p0 = g_ui.pop[0];
  if (p0.xpop_user.empty() || p0.xpop_pass.empty()) {
    imsg("No user or pass for send_auto_login");
    return fail();
  }
  std::string masked(cut(p0.xpop_pass, kPassFileMax));
  (void)encrypt_pass(masked, p0.xpop_user);
  std::string dir = t.dir;
  // A leading "$(workarea)" (11 characters) is replaced by the work directory.
  if (dir.rfind("$(workarea)", 0) == 0) dir = file_work_dir() + dir.substr(11);
  std::string pattern = dir + "/pf_XXXXXX.tmp";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // Suffix length 4 keeps ".tmp" while XXXXXX is replaced; the file is created new.
  UniqueFd fd(::mkstemps(buf.data(), 4));
  if (!fd.valid()) {
    imsg("Can't make temp file based on %s", pattern.c_str());
    return fail();
  }
  const std::string path(buf.data());
  const std::string line = masked + "\n";
  if (!write_all(fd.get(), line)) {
    imsg("Open %s failed: %s", path.c_str(), std::strerror(errno));
    (void)std::remove(path.c_str());
    return fail();
  }
  std::string base = path.substr(path.rfind('/') + 1);
  // The ".tmp" is dropped from the name because pass_file adds it back.
  base.resize(base.size() - 4);
  std::string url = t.url;
  // A leading "$(server)" (9 characters) is replaced by scheme and server.
  if (url.rfind("$(server)", 0) == 0) url = g_http + g_server + url.substr(9);
  // An EXTRA starting with ',' goes, comma included, right after "cmd=auto_login"; any other EXTRA
  // is appended after '&'. A form "extra" starting with ',' is appended without the comma and
  // without '&'.
  const bool extra_comma = !t.extra.empty() && t.extra[0] == ',';
  std::string loc = url + "?cmd=auto_login" + (extra_comma ? t.extra : std::string()) +
                    "&user=" + url_encode(p0.xpop_user) + "&pass_file=" + url_encode(base);
  if (!t.extra.empty() && !extra_comma) loc += "&" + t.extra;
  if (auto e = nform_find("extra")) {
    std::string ex = url_decode(*e);
    if (!ex.empty() && ex[0] == ',')
      loc += ex.substr(1);
    else
      loc += "&" + ex;
  }
  loc += "&&";
  gwrite("Content-type: text/html\n");
  // CR and LF are removed so the URL cannot add a header line.
  gwrite("Location: " + no_crlf(loc) + "\n\n");
  page_state().contdone = true;
  return 1;
}

}  // namespace ondral

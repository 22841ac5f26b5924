// login.h - login, the session token, cookies, time-out and logout
//
// A session lives in the user's settings (user.dat: session code, login
// time, last save, client address, cookie token, persistent signature)
// plus a token the browser returns with every request:
//
//   token = identity "_" x_hide(identity, decimal session code, day number)
//
// The identity is "local@pophost". The day number is the day of the year
// of the current time moved back by the setting logout_time, so a token
// stops decoding at the daily boundary. Session codes, cookie tokens and
// persistent signatures are drawn from the system CSPRNG (31 bits, never
// 0). The time a login page was made (its "tcode" field) is kept beside
// the session code in the user directory ("login_page"), so the same
// login page sent again after a logout is still recognised.
//
// Cookies (utok, utokc, odlid, odlsig) are complete "Set-Cookie:" lines
// placed in page_state() before the header block is written; they carry
// HttpOnly, SameSite=Lax and, over HTTPS, Secure. Cookie values are
// URL-encoded, so nothing from the request can end a header line.
//
// State:    LoginState (session checked, token, received code, gbad flag),
//           owned here; reset by login_reset().
// Reads:    ini keys of the login and session checks (auto_logout_mins,
//           logout_time, utok_cookie, require_cookies, ipcheck, ...).
// Failures: reported through f_error; a refused check leaves the changed
//           mark cleared.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ondral {

struct LoginState {
  bool checked = false;       // the session check ran once
  bool check_ok = false;      // and accepted
  std::string token;          // the session token of this request
  std::string code_received;  // the session code the token carried
  bool gbad = false;          // token hidden from pages for the rest of the request
  // The token came in the request itself (query or form field), not from a
  // cookie alone. A request without it may only show pages: it changes no
  // settings, fetches nothing and cannot sign out, so a page on another
  // site that sends the browser here achieves nothing.
  bool token_in_request = false;
};

[[nodiscard]] LoginState& login_state();
void login_reset();

// ------------------------------------------------------------ pure cores

// logout_shift - seconds of the setting logout_time: "h:mm" or a number of
// seconds; empty or damaged gives 0.
[[nodiscard]] long logout_shift(std::string_view logout_time);

// day_number - the day of the year (0..365, local time) of t - shift.
[[nodiscard]] int day_number(std::time_t t, long shift);

// make_token_for - identity, '_', hidden code text (key identity, seed day).
[[nodiscard]] std::string make_token_for(std::string_view identity, std::string_view code, int day);

// split_token - identity before the last '_' and the unhidden code text.
// false for a token without '_' or with an empty identity.
[[nodiscard]] bool split_token(std::string_view token, int day, std::string& identity_r, std::string& code_r);

// ip_mismatch_part - compares two client addresses byte by byte until
// `parts` dots have been passed or the stored address ends (either
// address ends, when either_end). 0 when they agree, else the 1-based part
// in which they first differ.
[[nodiscard]] int ip_mismatch_part(std::string_view stored, std::string_view current, int parts, bool either_end);

// ip_mismatch - the client-address check: 0 when current counts as the
// stored address. Addresses of different families never match (an IPv4
// address, also written as "::ffff:a.b.c.d", is never an IPv6 one). Two
// IPv4 addresses compare as ip_mismatch_part does; two IPv6 addresses
// compare their first `parts` 16-bit groups (3 gives the /48, 4 the /64),
// giving the 1-based group that differs. Texts that are no address at all
// fall back to ip_mismatch_part.
[[nodiscard]] int ip_mismatch(std::string_view stored, std::string_view current, int parts, bool either_end);

// timed_out - more than max_mins whole minutes between last_save and t.
[[nodiscard]] bool timed_out(long last_save, std::time_t t, long max_mins);

// cookie_expiry - the time in the HTTP date form: "Wed, 15 Dec 2027 23:51:43 GMT".
[[nodiscard]] std::string cookie_expiry(std::time_t t);

// cookie_line - "Set-Cookie: name=value; <domain>expires=...; HttpOnly;
// SameSite=Lax[; Secure]\n". value is URL-encoded; domain is the "domain=
// ...; " text (CR/LF removed); expires 0 gives an expiry in the past (the
// cookie is cleared).
[[nodiscard]] std::string cookie_line(std::string_view name, std::string_view value, std::string_view domain,
                                      std::time_t expires, bool secure);

// cookie_value - the URL-decoded value of a cookie in a Cookie header.
[[nodiscard]] std::string cookie_value(std::string_view header, std::string_view name);

// random_code - a CSPRNG number in 1..2^31-1.
[[nodiscard]] int random_code();

// user_only - the local name of an identity (before the at-sign, before
// the second one when there are two). user_only_ns also removes as many
// trailing characters as `suffix` has (when the name is longer) and skips
// as many leading ones as `prefix` has.
[[nodiscard]] std::string user_only(std::string_view identity);
[[nodiscard]] std::string user_only_ns(std::string_view identity);

// valid_user - whether a local name may log in (ini valid_user).
[[nodiscard]] bool valid_user(std::string_view name);

// auto_login_target - the ini auto_login line numbered n: url, dir, extra.
struct AutoLoginTarget {
  std::string url, dir, extra;
};
[[nodiscard]] bool auto_login_target(int n, AutoLoginTarget& t_r);

// ------------------------------------------------------------- sessions

// get_user - reads the token (field "utoken", else cookie "utok"), sets the
// current user and the received code. 1 or 0 (after reporting).
int get_user();
int get_token();

// make_token - the token of identity and code text for today.
[[nodiscard]] std::string make_token(std::string_view identity, std::string_view code);

// user_checkauth2 - the session check (once per request; later calls give
// its first result).
int user_checkauth2();

// What a sign-in names: the POP3 server, the local name and the password
// entered. It lives for the sign-in only, never in a global.
struct LoginAttempt {
  std::string host, local, pass;
};

// login_password_check - the password check of a sign-in (POP3 login);
// on success the password is kept in the user's settings.
int login_password_check(const LoginAttempt& attempt);
// user_authok - the token and client-address check.
int user_authok();
// set_utokc - a new cookie token and its cookie.
void set_utokc();
// persistent_cookies - prepares the "odlid" (login identity) and "odlsig"
// (g_ui.xcookie) cookies, valid for a year, for the response's header.
void persistent_cookies();
// withdraw_persistent_cookies - prepares both persistent-login cookies
// cleared, for the response's header.
void withdraw_persistent_cookies();
// f_login_again - clears the session cookies and shows the logout page.
void f_login_again();
// ------------------------------------------------------------- pages

// The request handlers of sign-in and sign-out (1 done, 0 reported).
int f_login(int try_cookie_flag);
int r_login(int automatic);
int r_logout(int redirect);
int r_send_auto_login();
// user_checkauth - the session check of every signed-in page.
int user_checkauth();
// newframe_load - the token and the user's settings for the "newframe" check.
int newframe_load();

// login_page_code_ok - whether a posted sign-in comes from a sign-in page
// this program gave this browser: the form's "tcode" matches the one-time
// code cookie set with the page (a cross-site form comes without it). A
// WML browser without cookies passes on the code alone, unless it names
// another site as the page's origin. False (logged) otherwise.
[[nodiscard]] bool login_page_code_ok();

// login_set_page_runner - how a session's first page is shown: the program
// runs the page named "list", "config", "wardenconf", "pick", "send",
// "saveconfig" or a template name. Without one, the template is shown.
using LoginPageRunner = int (*)(std::string_view page);
void login_set_page_runner(LoginPageRunner run);

// pass_file - reads, deletes and unmasks a hand-over file ("" on failure).
[[nodiscard]] std::string pass_file(std::string_view name, std::string_view key);

}  // namespace ondral

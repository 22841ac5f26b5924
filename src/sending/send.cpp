// send.cpp - the compose page and sending a message
#include "sending/send.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "abook/abook.h"
#include "abook/picklist.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "filing/ops.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "lib/wild.h"
#include "mime/addr.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/target.h"
#include "request/vars.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "sending/mime_out.h"
#include "sending/smtp.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "store/fld_pick.h"
#include "store/sent_copy.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

constexpr const char* kProduct = "Ondral";
constexpr const char* kVersion = "2.8a";
// email_date indexes these with tm_wday % 7 and tm_mon % 12, so the Date: names stay English
// whatever the locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The form fields whose values reach a header line or an SMTP command.
constexpr const char* kOneLineFields[] = {"to",    "tolist",     "cc",        "bcc",         "subject",
                                          "reply", "h_priority", "send_date", "content_type"};

// checkbox_set - a posted checkbox: on when the field is not empty.
bool checkbox_set(std::string_view name) { return !form_find(name).empty(); }

// empty_like - "cc" or "bcc" typed into its own field counts as empty.
std::string_view empty_like(std::string_view v, std::string_view name) { return iequals(trim(v), name) ? "" : v; }

// own_address - the user's own address: the local name when it holds '@',
// else local name, '@' and the mail domain.
std::string own_address() {
  const std::string u = user_only(user_current());
  return u.find('@') != std::string::npos ? u : u + "@" + get_domain();
}

// answered - the stored message the form answers or forwards ("item" in
// folder "fld"): false when it names none, or names a folder the user does
// not have.
bool answered(int& fld_r, int& id_r) {
  const MsgTarget& t = msg_target();
  // All four checks must pass: a positive item, a folder that is given and well formed, and a
  // folder the user has. Only then are the out-parameters written, so on false they keep the
  // caller's values.
  if (t.item <= 0 || !t.fld || t.fld_malformed || !user_folder_ok(*t.fld)) return false;
  fld_r = *t.fld;
  id_r = t.item;
  return true;
}

// move_answered - "rmove" on a reply form: the answered message goes from
// "fld" to "dstfld" once the reply was sent. A move that cannot be done
// leaves the message where it was and says so on the next page.
void move_answered() {
  int fld = 0, id = 0;
  // Nothing happens when no stored message is answered, or for a forward with edits ("fwdedit"
  // set).
  if (!answered(fld, id) || !form_find("fwdedit").empty()) return;
  // The checkbox is remembered in g_ui even when it is off, and ui_changed marks g_ui to be saved.
  g_ui.xrmove = checkbox_set("rmove") ? 1 : 0;
  ui_changed = true;
  if (!g_ui.xrmove) return;
  const MsgTarget dst = msg_target_parse(nform_find("dstfld"), "");
  // A destination that is missing, malformed, not the user's, or the same as the source folder
  // leaves the message in place without a notice.
  if (!dst.fld || dst.fld_malformed || !user_folder_ok(*dst.fld) || *dst.fld == fld) return;
  g_ui.rdst = *dst.fld;
  // The error text is saved before the move and put back if the move fails. Any error the move set
  // is discarded, so the sent page stays a sent page, and the failure shows as info_msg instead.
  const std::string kept = page_state().etext;
  if (!filing_may_change() || !fld_item_move(fld, id, *dst.fld)) {
    // The reply went out: the page is the sent page, with a word on the move.
    page_state().etext = kept;
    var_set("info_msg", value_encode(lang_get("The message was sent, but the message you answered was not moved.")));
  }
}

// refuse - sets the error text; always 0.
int refuse(const std::string& why) {
  // Returning 0 lets each caller refuse and return in one statement, for example "return
  // refuse(...)".
  f_error("%s", why.c_str());
  return 0;
}

// refused_by_server - the server's reply for the log, plain words for the
// page.
int refused_by_server(const char* step, const SmtpReply& r, const std::string& why) {
  // The server's own text goes only to the log. The user sees the translated words in why.
  lmsg("smtp: %s refused: %s\n", step, r.text.c_str());
  return refuse(why);
}

}  // namespace

// ---------------------------------------------------------------- helpers

// write_header - one header line, its non-ASCII words encoded
void write_header(MailSink& out, std::string_view name, std::string_view value, HeaderWords kind) {
  // encode_rfc1522 starts counting at the column after "Name: " (name size + 2), so the prefix is
  // counted when the value is folded. Each piece between CRLFs goes to out.line separately. For
  // example, text "X: a\r\n b" makes two calls, "X: a" and " b".
  const std::string text = std::string(name) + ": " + encode_rfc1522(value, "", name.size() + 2, kind);
  std::size_t at = 0;
  for (;;) {
    const std::size_t e = text.find("\r\n", at);
    out.line(std::string_view(text).substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 2;
  }
}

bool send_one_line(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // TAB is the only byte below 32 let through, and DEL is refused too. Bytes above 127 pass, so
    // UTF-8 values are allowed.
    if ((u < 32 && c != '\t') || u == 127) return false;
  }
  return true;
}

std::string send_local_name() {
  const std::string u = user_only(user_current());
  return u.substr(0, u.find('@'));
}

bool send_own_address(std::string_view addr) {
  const std::optional<std::string> a = addr_only(addr);
  if (!a) return false;
  const std::string bare = lower(trim(*a));
  auto same = [&](std::string_view known) {
    const std::optional<std::string> k = addr_only(known);
    return k && lower(trim(*k)) == bare;
  };
  if (same(own_address()) || same(g_ui.dflt_reply)) return true;
  for (const PopAccount& p : g_ui.pop)
    if (same(p.xpop_reply)) return true;
  return false;
}

// send_rcpts - RCPT TO for each address of a list
int send_rcpts(std::string_view list, bool autoadd, bool counted, const char* what, int& accepted_r) {
  struct tm tmv {};
  const std::time_t t = now();
  // The local day of the year is taken once, so every counted recipient of this call falls on the
  // same day.
  localtime_r(&t, &tmv);
  for (const std::string& a : recipients(list)) {
    // The address-book adds run for each address reached, before the checks below.
    if (autoadd) {
      if (g_ui.xautoadd) user_addfrom(true, a);
      if (g_ui.xautoadda) (void)user_addfroma(true, a);
    }
    // The first address that valid_to does not take ends the list with 0. Later addresses are not
    // tried.
    if (!took(a)) return refuse(strprintf(lang_get("Send failed: invalid to address %s"), a.c_str()));
    if (counted && too_many_sends(tmv.tm_yday))
      return refuse(strprintf(lang_get("send failed not allowed > %d messages in 1 day"),
                              static_cast<int>(ini_num("max_sends"))));
    SmtpReply r;
    // false from smtp_command means no reply was read. A code above 399 (4xx or 5xx) means the
    // server refused the address.
    if (!smtp_command("rcpt to:" + brkt(a) + "\r\n", r))
      return refuse(lang_get("The connection to the mail server was lost; the message was not sent."));
    if (r.code > 399)
      return refused_by_server(what, r,
                               strprintf(lang_get("The mail server did not accept the address %s."), a.c_str()));
    ++accepted_r;
  }
  return 1;
}

// send_smtp_open - the user's SMTP session
bool send_smtp_open(std::string& why_r) {
  SmtpOpen o;
  o.host = get_smtphost();
  o.port = get_smtp_port();
  o.domain = get_domain();
  // Login and password come from the first account. The login falls back to the local name when
  // that account's user is empty.
  o.user = g_ui.pop[0].xpop_user.empty() ? send_local_name() : g_ui.pop[0].xpop_user;
  o.pass = g_ui.pop[0].xpop_pass;
  const std::string& auth = wm_ini_get("smtp_auth");
  // Login is used when smtp_auth is true or names "plain" or "login", with case ignored.
  // smtp_tls_mode picks the TLS mode from the port.
  o.use_auth = ini_true("smtp_auth") || iequals(auth, "plain") || iequals(auth, "login");
  o.tls = smtp_tls_mode(o.port);
  return smtp_open(o, why_r);
}

std::string get_smtphost() {
  const std::string& h = wm_ini_get("smtphost");
  // The literal "$pophost" selects the POP host in use: xpophost, or get_host of the current
  // account when xpophost is empty. An empty setting gives host_name().
  if (h == "$pophost") return g_ui.xpophost.empty() ? get_host(g_ui.xpop_cur) : g_ui.xpophost;
  if (h.empty()) return host_name();
  return h;
}

int get_smtp_port() {
  const long p = ini_num("smtp_port");
  // Any value outside 1..65535 gives 25.
  return p > 0 && p < 65536 ? static_cast<int>(p) : 25;
}

std::string email_date(std::time_t t, std::string_view zone) {
  struct tm lt {};
  localtime_r(&t, &lt);
  // tm_year counts from 1900 and tm_mon from 0. The day of the month has no leading zero, and the
  // time fields always have two digits.
  std::string date = strprintf("%s, %d %s %d %02d:%02d:%02d", kWeekdays[lt.tm_wday % 7], lt.tm_mday,
                               kMonths[lt.tm_mon % 12], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (!zone.empty()) return date + " " + std::string(zone);
  const long off = lt.tm_gmtoff;
  if (off == 0) return date + " GMT";
  const long a = off < 0 ? -off : off;
  // For example, tm_gmtoff -16200 gives a = 16200, 4 hours and (16200 % 3600) / 60 = 30 minutes,
  // so " -0430". A zero offset writes "GMT" rather than "+0000".
  return date + strprintf(" %c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string lib_email_date() {
  std::string d = header_text(form_find("send_date"));
  // A send_date made only of blanks falls back to the current time. A non-blank value is returned
  // untrimmed.
  if (!trim(d).empty()) return d;
  return email_date(now(), wm_ini_get("timezone"));
}

std::string lib_email_mid() {
  // counter is static, so ids made in one process within the same second still differ (0, 1, 2,
  // ...). The hexadecimal pid tells processes apart.
  static int counter = 0;
  return strprintf("<%lx.%x.%d@%s>", static_cast<unsigned long>(now()), static_cast<unsigned>(::getpid()), counter++,
                   get_domain().c_str());
}

std::string mail_boundary() {
  unsigned char r[12];
  random_bytes(r, sizeof r);
  std::string b = "-=_";
  // 12 random bytes give 24 hexadecimal digits after "-=_", 27 characters in all.
  for (unsigned char c : r) b += strprintf("%02x", c);
  return b;
}

std::vector<std::string> recipients(std::string_view list) {
  std::vector<std::string> out;
  // The copy is bounded with kToMax + 1 before splitting. AddrTokens splits at commas, blanks and
  // angle brackets, and only the tokens that fix_addr accepts are kept, in order.
  const std::string plain = strnqcpy(list, kToMax + 1);
  AddrTokens tokens(plain, ", <>");
  while (auto tok = tokens.next_addr())
    if (auto a = fix_addr(*tok)) out.push_back(*a);
  return out;
}

std::string fix_local(std::string_view list, std::size_t size) {
  std::string out;
  std::size_t i = 0;
  while (i < list.size()) {
    // One entry: up to ',' or '>' outside quotes and parentheses.
    std::size_t j = i;
    bool quoted = false;
    int paren = 0;
    // An entry ends at ',' or '>' only outside quotes and parentheses, so the comma in "Smith, J"
    // or in a comment does not split it. A ')' with no open '(' is ignored.
    for (; j < list.size(); ++j) {
      const char c = list[j];
      if (c == '"')
        quoted = !quoted;
      else if (!quoted && c == '(')
        ++paren;
      else if (!quoted && c == ')' && paren > 0)
        --paren;
      else if (!quoted && paren == 0 && (c == ',' || c == '>'))
        break;
    }
    std::string_view entry = list.substr(i, j - i);
    const std::string_view name = trim(entry);
    // An entry with '@' anywhere, even only in its display name, is copied unchanged.
    if (!name.empty() && entry.find('@') == std::string_view::npos) {
      // Only the bare name is looked up: "Fred <fred" keeps its display
      // name and gets the domain inside the brackets.
      const std::size_t lt = entry.rfind('<');
      const std::string_view key = trim(lt == std::string_view::npos ? entry : entry.substr(lt + 1));
      std::optional<std::string> book = lt == std::string_view::npos ? abook_find(key) : std::nullopt;
      if (book) {
        out += *book;
      } else if (!key.empty()) {
        out += std::string(entry);
        out += "@" + get_domain();
      } else {
        // An entry like "Ann <" has an empty key and is copied as it is.
        out += std::string(entry);
      }
    } else {
      out += std::string(entry);
    }
    // The separator that ended the entry is copied back, so commas and '>' stay in place. The last
    // entry may have none.
    if (j < list.size()) out += list[j];
    i = j + 1;
  }
  // size is a buffer size: at most size - 1 bytes are kept, and 0 means no cut. The cut may end
  // inside an address.
  if (size > 0 && out.size() > size - 1) out.resize(size - 1);
  return out;
}

int took(std::string_view addr) {
  const std::string& v = wm_ini_get("valid_to");
  // An empty valid_to accepts every address.
  return v.empty() || list_match(v, addr) ? 1 : 0;
}

int too_many_sends(int day_of_year) {
  ++g_ui.sends;
  ui_changed = true;
  // The count rises before it is compared. Below max_sends the result is 0. At or over the limit
  // on the stored send_day it is 1.
  if (g_ui.sends < ini_num("max_sends")) return 0;
  if (g_ui.send_day == day_of_year) return 1;
  // At the limit on another day, the count restarts from 0 for today and this recipient passes.
  // For example, with max_sends 3 and sends 2 on an older day, the next call makes 3, resets to 0
  // and returns 0.
  g_ui.sends = 0;
  g_ui.send_day = day_of_year;
  return 0;
}

std::string resell(std::string_view name) {
  // "e" in the mode sets close-on-exec (glibc). Without the file only "advert" has a built-in
  // value, and any other name gives "".
  UniqueFile f(std::fopen(file_tpl("res.dat").c_str(), "re"));
  if (!f) {
    if (name == "advert") return "https://ondral.invalid/";
    return "";
  }
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    std::string_view l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    const std::size_t c = l.find(':');
    // The key must equal name exactly, with case kept, and the first match wins. "advert:" with
    // nothing after it gives "noaddress". Each fgets piece of at most 1023 bytes is treated as a
    // line.
    if (c == std::string_view::npos || l.substr(0, c) != name) continue;
    const std::string_view v = l.substr(c + 1);
    return v.empty() ? "noaddress" : std::string(v);
  }
  return "";
}

// ---------------------------------------------------------------- commands

int f_send() { return compose_page("send"); }

int compose_page(std::string_view dflt) {
  // The folder a reply was last moved to comes first.
  fld_picklist("rfldlist", g_ui.rdst > 0 && user_folder_ok(g_ui.rdst) ? g_ui.rdst : g_ui.xdstfld);
  user_picklist();
  abooks_picklist("");
  // A posted "to" wins over one in the query string. h_from holds the whole value and a_from only
  // its bare address, "" when addr_only finds none.
  if (auto to = nform_find("to"); to && !to->empty()) {
    var_set("h_from", value_encode(*to));
    var_set("a_from", value_encode(addr_only(*to).value_or("")));
  } else if (auto q = nquery_find("to"); q && !q->empty()) {
    var_set("h_from", value_encode(*q));
    var_set("a_from", value_encode(addr_only(*q).value_or("")));
  }
  for (int i = 0; i < kPopSlots; ++i) {
    const PopAccount& p = g_ui.pop[static_cast<std::size_t>(i)];
    // Only slots with a user name get variables. A missing reply address is shown as user@name.
    if (p.xpop_user.empty()) continue;
    var_set(strprintf("pop_name%d", i), value_encode(p.xpop_name));
    var_set(strprintf("pop_user%d", i), value_encode(p.xpop_user));
    var_set(strprintf("pop_port%d", i), value_encode(p.xpop_port));
    var_set(strprintf("pop_reply%d", i),
            value_encode(p.xpop_reply.empty() ? p.xpop_user + "@" + p.xpop_name : p.xpop_reply));
  }
  var_set("reply", value_encode(get_reply()));
  user_read_state().sw_next = true;
  ui_changed = true;
  const std::string& page = form_find("page");
  // The form's "page" names another template. Otherwise dflt is shown.
  tpl_show(page.empty() ? dflt : std::string_view(page));
  (void)std::remove(user_fname("spell.dat").c_str());  // drafts never count as disk use
  (void)std::remove(user_fname("spell.msg").c_str());
  return 1;
}

namespace {

// send_message - the whole transaction; 1 when the server took the message.
int send_message() {
  // Encryption and signing are not part of this installation: such a
  // message is refused, never sent blank.
  const std::string& pgpto = form_find("pgpto");
  // Any pgpto other than empty or the literal "(no encryption)", or the sign box, refuses before
  // anything is saved or connected.
  if ((!pgpto.empty() && pgpto != "(no encryption)") || checkbox_set("send_sign"))
    return refuse(
        lang_get("Encrypted or signed mail cannot be sent from this installation; the message was not sent."));

  // The remembered choices.
  g_ui.xautocc = checkbox_set("send_autocc") ? 1 : 0;
  // These choices are saved even when the message is refused later.
  g_ui.xcopyself = checkbox_set("copyself") ? 1 : 0;
  g_ui.xaddsig = checkbox_set("addsig") ? 1 : 0;
  ui_changed = true;

  // A value that reaches a header line or an SMTP command holds no line
  // break: it could start a line of its own.
  for (const char* f : kOneLineFields)
    if (!send_one_line(form_find(f)))
      return refuse(strprintf(lang_get("The %s field may not hold a line break; the message was not sent."), f));

  std::string to = form_find("to");
  if (trim(to).empty()) {
    const std::string& tl = form_find("tolist");
    // An empty To falls back to the tolist choice, unless that choice starts with '('.
    if (!tl.empty() && tl[0] != '(') to = tl;
  }
  if (to.size() > kToMax) {
    imsg(lang_get("Too many entries in to field - truncating at %d characters"), static_cast<int>(kToMax + 1));
    // An over-long To is cut with a notice and the send goes on; it is not refused.
    to.resize(kToMax);
  }
  // A blank To, or just the word "to" in any case, counts as missing.
  if (trim(to).empty() || iequals(trim(to), "to")) return refuse(lang_get("To: must be specified\n"));
  // Cc and Bcc are cut to kCcMax. The bare word "cc" or "bcc" counts as empty.
  const std::string cc(cut(empty_like(form_find("cc"), "cc"), kCcMax));
  const std::string bcc(cut(empty_like(form_find("bcc"), "bcc"), kCcMax));

  // The sender.
  std::string reply = header_text(get_reply());
  // The own-address check is skipped when fix_from or replyto_fixed is set, or when the form sent
  // no "reply".
  if (!ini_true("fix_from") && !ini_true("replyto_fixed") && !form_find("reply").empty() && !send_own_address(reply))
    return refuse(lang_get("You can send only from your own address; the message was not sent."));

  // A file the browser sent that could not be kept must not vanish from
  // the message unnoticed.
  for (int i = 0; i < kUploadSlots; ++i)
    if (!attach_name(i).empty() && !form_state().slots[i].uploaded)
      return refuse(strprintf(lang_get("The attached file %s could not be received; the message was not sent."),
                              attach_name(i).c_str()));
  // check_attachments totals the kept uploads against umax_attach kbytes and reports any excess in
  // too_large.
  int too_large = 0;
  std::vector<Upload> uploads = check_attachments(g_ui.umax_attach, too_large);
  if (too_large > 0)
    return refuse(
        strprintf(lang_get("The attached files are larger than the %d kbytes you may send; the message was not sent."),
                  g_ui.umax_attach));

  // The password is checked against the mail server before anything goes out.
  if (!pop_open(0)) {
    lmsg("dosend: POP3 check failed: %s\n", net_state().reason.c_str());
    // pop_open(0) checks the first account's password and the session is closed at once. The error
    // text it may have set is cleared, so the page shows only the refusal below.
    page_state().etext.clear();
    return refuse(
        lang_get("Sorry, your password could not be checked with the mail server; the message was not sent."));
  }
  pop_close();

  std::string why;
  if (!send_smtp_open(why)) return refuse(lang_get(why.c_str()));
  // From here on, every return closes the raw socket through close_smtp. After success it is
  // cancelled, and smtp_close ends the session instead.
  ScopeExit close_smtp([] {
    NetState& ns = net_state();
    tcp_close(ns.sk);
    ns.sk = -1;
  });

  SmtpReply r;
  // With fix_from the envelope sender is the local name at the mail domain. Otherwise it is
  // reply's bare address, and a reply without one refuses.
  const std::string from_addr = ini_true("fix_from") ? send_local_name() + "@" + get_domain()
                                                     : std::string(addr_only(reply).value_or(""));
  if (from_addr.empty())
    return refuse(lang_get("Your sender address is not a mail address; the message was not sent."));
  if (!smtp_command("mail from:" + brkt(from_addr) + "\r\n", r))
    return refuse(lang_get("The connection to the mail server was lost; the message was not sent."));
  if (r.code > 399)
    return refused_by_server("mail from", r, lang_get("The mail server did not accept your address as the sender."));

  // Names without '@' are expanded before any RCPT. The To and Cc headers and the sent page show
  // these expanded lists.
  const std::string to_full = fix_local(to, kToMax + 1);
  const std::string cc_full = fix_local(cc, kCcMax + 1);
  const std::string bcc_full = fix_local(bcc, kCcMax + 1);
  int n_to = 0, n_other = 0;
  // To recipients are not counted against the daily limit, but Bcc and auto-cc are. At least one
  // To must be accepted before Cc and Bcc are named.
  if (!send_rcpts(to_full, true, false, "rcpt to", n_to)) return 0;
  if (n_to == 0) return refuse(lang_get("No valid to addresses; the message was not sent."));
  if (!send_rcpts(cc_full, true, false, "rcpt cc", n_other)) return 0;
  if (!send_rcpts(bcc_full, true, true, "rcpt bcc", n_other)) return 0;
  const bool autocc = g_ui.xautocc != 0;
  // Auto-cc names the sender's own reply address and never adds it to the address books.
  if (autocc && !send_rcpts(fix_local(reply, kToMax + 1), false, true, "auto cc", n_other)) return 0;

  if (!smtp_command("data\r\n", r))
    return refuse(lang_get("The connection to the mail server was lost; the message was not sent."));
  if (r.code > 399) return refused_by_server("data", r, lang_get("The mail server did not take the message."));

  // A copy is kept only when the box is on and a copies folder is set. The sink also writes the
  // data to self.tmp, which remove_copy deletes on every return.
  const bool copyself = g_ui.xcopyself != 0 && g_ui.xcopyfld > 0;
  const std::string copy_path = copyself ? user_fname("self.tmp") : std::string();
  ScopeExit remove_copy([&copy_path] {
    if (!copy_path.empty()) (void)std::remove(copy_path.c_str());
  });
  SmtpSink out(copy_path);

  // The header lines.
  const std::string domain = get_domain();
  // From has three forms: the fixed local address; the real name quoted around a reply that holds
  // no '<'; or reply as typed.
  if (ini_true("fix_from")) {
    write_header(out, "From", send_local_name() + "@" + domain);
  } else if (!g_ui.real_name.empty() && reply.find('<') == std::string::npos) {
    std::string name;
    for (char c : header_text(g_ui.real_name))
      if (c != '"' && c != '\\') name += c;
    write_header(out, "From", "\"" + name + "\" <" + reply + ">", HeaderWords::kPhrase);
  } else {
    write_header(out, "From", reply, HeaderWords::kPhrase);
  }
  if (!ini_true("no_sender")) write_header(out, "Sender", send_local_name() + "@" + domain);
  write_header(out, "Reply-to", reply, HeaderWords::kPhrase);
  write_header(out, "To", to_full, HeaderWords::kPhrase);
  // Cc is written only when not blank. Bcc has no header.
  if (!trim(cc_full).empty()) write_header(out, "Cc", cc_full, HeaderWords::kPhrase);
  if (autocc) write_header(out, "X-CC-Sender", reply);
  // The date is kept for the sent page as well.
  const std::string date = lib_email_date();
  write_header(out, "Date", date);
  write_header(out, "Subject", form_find("subject"));
  if (!ini_true("hide_x_mailer")) {
    const std::string ad = resell("advert");
    write_header(out, "X-Mailer",
                 strprintf("%s Web to Mail Gateway %s%s%s", kProduct, kVersion, ad.empty() ? "" : ", ", ad.c_str()));
  }
  const std::string prio = header_text(form_find("h_priority"));
  if (!trim(prio).empty()) write_header(out, "Priority", prio);
  write_header(out, "Message-id", lib_email_mid());
  if (!ini_true("hide_ip")) write_header(out, "X-User-Info", header_text(remote_addr));

  // The body.
  ComposedBody body;
  body.text = form_find("message");
  if (auto h = nform_find("message_html")) body.html = std::string(*h);
  // The content type is cut to kContentTypeMax and passed through header_text, like the other
  // header values.
  body.content_type = header_text(cut(form_find("content_type"), kContentTypeMax));
  body.br_tag = gbr.empty() ? "<br>" : gbr;
  // The line suffix is added only when the content type mentions "html", with case ignored.
  if (checkbox_set("add_br") && icontains(body.content_type, "html")) body.line_suffix = body.br_tag;
  if (g_ui.xaddsig) body.signature = g_ui.xsig;
  body.footer_setting = wm_ini_get("body_add");
  body.footer_field = form_find("body_add");
  body.uploads = uploads;
  // Forwarding the stored message's files needs both the box and an item. If answered rejects
  // them, the message is refused rather than sent without the files.
  if (checkbox_set("fwdedit_attachments") && !form_find("item").empty()) {
    int fwd_fld = 0, fwd_id = 0;
    if (!answered(fwd_fld, fwd_id))
      return refuse(lang_get("The message whose files were to go with it was not found; the message was not sent."));
    body.forward = ForwardSource{fwd_fld, std::to_string(fwd_id)};
  }
  body.boundary = mail_boundary();
  const BodyResult br = write_mime_body(body, out);
  if (br == BodyResult::kUploadUnreadable)
    return refuse(lang_get("An attached file could not be read; the message was not sent."));
  if (br == BodyResult::kWriteFailed || !out.finish())
    return refuse(lang_get("The connection to the mail server was lost; the message was not sent."));
  // No reply after the data leaves the outcome unknown, so the refusal says the message may not
  // have been sent.
  if (!smtp_read(r)) return refuse(lang_get("The mail server did not confirm the message; it may not have been sent."));
  if (r.code > 399) {
    var_set("error", value_encode(lang_get("The mail server refused the message.")));
    return refused_by_server("end of data", r, lang_get("The mail server refused the message; it was not sent."));
  }
  imsg("Message sent to %d recipients\n", n_to + n_other);
  close_smtp.cancel();
  smtp_close();

  // Filed only now that the server has taken it.
  if (copyself) {
    // The copy is filed only after the server took the message. A failed copy leaves the send
    // standing and only adds a notice. The third argument is true when uploaded or forwarded files
    // went with the message.
    if (!out.copy_ok() || !do_copyself(copy_path, out.lines(), !uploads.empty() || body.forward.has_value()))
      var_set("info_msg", value_encode(lang_get("The message was sent, but no copy could be kept.")));
  }

  // The answered message moves only after a successful send.
  move_answered();

  // The sent page shows the expanded lists, Bcc included.
  var_set("h_to", value_encode(to_full));
  var_set("h_cc", value_encode(cc_full));
  var_set("h_bcc", value_encode(bcc_full));
  var_set("h_date", value_encode(date));
  const std::string& page = form_find("page");
  tpl_show(page.empty() ? std::string_view("sentok") : std::string_view(page));
  return 1;
}

// compose_again - the compose page once more, with the error and
// everything typed, so that a refused message loses nothing but its
// attached files (which must be chosen again).
void compose_again() {
  f_error_set();
  // Unlike compose_page, the folder list starts at xdstfld, not at the folder of the last reply
  // move.
  fld_picklist("rfldlist", g_ui.xdstfld);
  // A reply or forward keeps the message it answers.
  int fld = 0, id = 0;
  if (answered(fld, id)) {
    var_set("reply_item", std::to_string(id));
    var_set("reply_fld", std::to_string(fld));
  }
  user_picklist();
  abooks_picklist("");
  var_set("h_from", value_encode(form_find("to")));
  var_set("h_cc", value_encode(form_find("cc")));
  var_set("h_bcc", value_encode(form_find("bcc")));
  var_set("h_subject", value_encode(form_find("subject")));
  var_set("h_message", value_encode_long(form_find("message")));
  var_set("reply", value_encode(get_reply()));
  // Uploaded files are not kept, so a notice asks for them again.
  if (!form_find("attach").empty() || !form_find("attach2").empty())
    var_set("info_msg", value_encode(lang_get("Please attach your files again.")));
  // A form with "fwdedit" returns to the forward-with-edits template.
  tpl_show(form_find("fwdedit").empty() ? "send" : "fwdedit");
}

}  // namespace

int r_send() {
  if (send_message()) return 1;
  // A WML phone has no place for a long form twice: it gets the error page.
  if (!gwml && !page_state().template_shown) compose_again();
  return 0;
}

}  // namespace ondral

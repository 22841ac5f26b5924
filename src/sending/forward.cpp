// forward.cpp - forwarding stored messages unchanged
#include "sending/forward.h"

#include <algorithm>
#include <cstdint>
#include <utility>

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
#include "mime/addr.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "mime/walk.h"
#include "reading/item.h"
#include "reading/list.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/target.h"
#include "request/vars.h"
#include "retrieval/netio.h"
#include "retrieval/pop.h"
#include "sending/mime_enc.h"
#include "sending/reply.h"
#include "sending/send.h"
#include "sending/smtp.h"
#include "session/login.h"
#include "session/reply_addr.h"
#include "store/fld.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

constexpr std::string_view kMarkerHeader = "X-Ondral-Forwarded";
constexpr std::string_view kPreamble = "This is a multi-part message in MIME format.";

// The header fields a forward never copies.
constexpr std::string_view kAlwaysDropped[] = {"subject",      "message-id", "status",      "x-uidl",
                                               "delivered-to", "nwflags",    "ondral_flags"};
// ... and those the user's own From, To and Date replace.
constexpr std::string_view kMyfromDropped[] = {"to", "date", "reply", "reply-to", "sender", "cc"};

// next_line - the next line of msg at at_r (ended by CR LF, CR or LF, the
// end not included; never cut); false at the end.
bool next_line(std::string_view msg, std::size_t& at_r, std::string_view& line_r) {
  if (at_r >= msg.size()) return false;
  const std::size_t e = msg.find_first_of("\r\n", at_r);
  if (e == std::string_view::npos) {
    line_r = msg.substr(at_r);
    at_r = msg.size();
    return true;
  }
  line_r = msg.substr(at_r, e - at_r);
  at_r = e + 1;
  if (msg[e] == '\r' && at_r < msg.size() && msg[at_r] == '\n') ++at_r;
  return true;
}

// One header field: its lower-case name and its lines (continuations
// included).
struct Field {
  std::string name;
  std::vector<std::string_view> lines;
};

// read_header - the header fields of msg; at_r is left at the first body
// line. false when the message has no empty line after its header.
bool read_header(std::string_view msg, std::size_t& at_r, std::vector<Field>& fields_r) {
  std::string_view line;
  while (next_line(msg, at_r, line)) {
    if (line.empty()) return true;
    if ((line[0] == ' ' || line[0] == '\t') && !fields_r.empty()) {
      fields_r.back().lines.push_back(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    fields_r.push_back(Field{lower(trim(line.substr(0, colon))), {line}});
  }
  return false;
}

// unfold - a field's value: the text after the colon and its continuation
// lines, joined.
std::string unfold(const Field& f) {
  std::string v;
  if (f.lines.empty()) return v;
  const std::string_view first = f.lines.front();
  const std::size_t colon = first.find(':');
  if (colon != std::string_view::npos) v.append(first.substr(colon + 1));
  for (std::size_t i = 1; i < f.lines.size(); ++i) v.append(f.lines[i]);
  return std::string(trim(v));
}

bool name_in(std::string_view name, const std::string_view* list, std::size_t n) {
  return std::any_of(list, list + n, [&](std::string_view d) { return d == name; });
}

// copy_header_line - a stored header line as it is; one longer than a
// mail server takes goes on as continuation lines (never as a line of its
// own that could read as another field).
void copy_header_line(MailSink& out, std::string_view line) {
  out.line(cut(line, kDataLineMax));
  line.remove_prefix(std::min(line.size(), kDataLineMax));
  while (!line.empty()) {
    const std::string_view piece = cut(line, kDataLineMax - 1);
    out.line(" " + std::string(piece));
    line.remove_prefix(piece.size());
  }
}

// write_note - the note part's header, the note and the banner.
void write_note(MailSink& out, const ForwardPlan& p) {
  std::string text = p.note;
  do_wrap(text);
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  std::string_view l;
  while (next_line(text, at, l)) lines.push_back(l);
  const bool long_line = std::any_of(lines.begin(), lines.end(),
                                     [](std::string_view s) { return s.size() > kDataLineMax; });
  const bool qp = !mime_printable(text) || long_line;
  std::string label = text_charset(text);
  if (label.empty()) label = "us-ascii";
  out.line("Content-Type: text/plain; charset=\"" + label + "\"");
  out.line(qp ? "Content-Transfer-Encoding: quoted-printable" : "Content-Transfer-Encoding: 7bit");
  out.line("");
  auto put = [&](std::string_view s) {
    if (qp)
      qp_each_line(s, [&](std::string_view q) { out.line(q); });
    else
      out.line(s);
  };
  for (std::string_view s : lines) {
    imsg("Note line: %s\n", printable(s).c_str());
    put(s);
  }
  put(p.banner_multi);
  out.line("");
}

// copy_rest - the lines from at on, as they stand.
void copy_rest(std::string_view msg, std::size_t at, MailSink& out) {
  std::string_view line;
  while (out.ok() && next_line(msg, at, line)) out.line(line);
}

// refuse - sets the error text; always 0.
int refuse(const std::string& why) {
  f_error("%s", why.c_str());
  return 0;
}

// empty_like - "to", "cc" or "bcc" typed into its own field counts as empty.
std::string empty_like(std::string_view v, std::string_view name) {
  return iequals(trim(v), name) ? std::string() : std::string(v);
}

// ConnectionAside - the server connection in use (a POP3 session while
// new mail is fetched) set aside while the forward talks to the SMTP
// server on a connection of its own, and given back afterwards.
class ConnectionAside {
 public:
  ConnectionAside() : ns_(net_state()) {
    sk_ = std::exchange(ns_.sk, -1);
    rest_ = std::exchange(ns_.rest, {});
    reason_ = ns_.reason;
    ssl_ = std::move(ns_.ssl);
    tls_fd_ = std::exchange(ns_.tls_fd, -1);
    tls_broken_ = std::exchange(ns_.tls_broken, false);
  }
  ~ConnectionAside() {
    if (ns_.sk >= 0) tcp_close(ns_.sk);
    ns_.sk = sk_;
    ns_.rest = std::move(rest_);
    ns_.reason = std::move(reason_);
    ns_.ssl = std::move(ssl_);
    ns_.tls_fd = tls_fd_;
    ns_.tls_broken = tls_broken_;
  }
  ConnectionAside(const ConnectionAside&) = delete;
  ConnectionAside& operator=(const ConnectionAside&) = delete;

 private:
  NetState& ns_;
  int sk_;
  std::string rest_, reason_;
  std::unique_ptr<ssl_st, SslFree> ssl_;
  int tls_fd_;
  bool tls_broken_;
};

// checkbox_set - a posted checkbox: on when the field is not empty.
bool checkbox_set(std::string_view name) { return !form_find(name).empty(); }

// form_recipients - the To text of the forward form: "to" when not empty,
// else "tolist" unless it is a placeholder starting '('; "to" typed as
// such counts as empty.
std::string form_recipients() {
  std::string to(cut(form_find("to"), kToMax));
  if (trim(to).empty()) {
    const std::string& tl = form_find("tolist");
    if (!tl.empty() && tl[0] != '(') to = std::string(cut(tl, kToMax));
  }
  return empty_like(to, "to");
}

// password_checked - the user's password is checked against the POP3
// server before anything is forwarded. true, or false after reporting.
bool password_checked() {
  if (!pop_open(0)) {
    lmsg("forward_msg: pop_open failed so wont forward msg\n");
    page_state().etext.clear();
    f_error("%s", lang_get("Sorry, your password could not be checked with the mail server; nothing was forwarded."));
    return false;
  }
  pop_close();
  return true;
}

// sender_allowed - a sender address typed into the form ("reply") must be
// one of the user's own. true, or false after reporting.
bool sender_allowed() {
  if (form_find("reply").empty() || ini_true("fix_from") || ini_true("replyto_fixed")) return true;
  if (send_own_address(header_text(get_reply()))) return true;
  f_error("%s", lang_get("You can send only from your own address; nothing was forwarded."));
  return false;
}

// forward_form - forward_msg with the posted form (the password checked
// already).
int forward_form() {
  const std::string to = form_recipients();
  if (trim(to).empty()) return refuse(lang_get("To: must be specified"));
  ForwardArgs a;
  a.to = to;
  a.subject = std::string(cut(form_find("subject"), kFwdSubjectMax));
  a.sender = get_reply();
  a.resent_from = a.sender;
  a.cc = form_find("cc");
  a.bcc = form_find("bcc");
  imsg("forward_msg, subject %s\n", printable(a.subject).c_str());
  return forward_msg(a);
}

// forward_selection - the messages selected on the list page, in index
// order (the current folder's index), at most kFwdListMax.
std::vector<int> forward_selection() {
  (void)get_sel();
  std::vector<int> ids = sel;
  if (ids.size() > kFwdListMax) {
    f_error(lang_get("Too many messages selected processing first %d"), static_cast<int>(kFwdListMax));
    ids.resize(kFwdListMax);
  }
  return ids;
}

}  // namespace

// ---------------------------------------------------------- pure cores

std::string forward_site_tag() {
  return strprintf("%016llx", static_cast<unsigned long long>(fnv1a64(host_name() + "\n" + file_work_dir())));
}

bool forward_marker_seen(std::string_view message_text, std::string_view tag) {
  std::size_t at = 0;
  std::vector<Field> fields;
  (void)read_header(message_text, at, fields);
  const std::string want = "site=" + std::string(tag);
  const std::string name = lower(kMarkerHeader);
  for (const Field& f : fields) {
    if (f.name != name) continue;
    const std::string v = unfold(f);
    // site=<tag> as a whole word.
    for (std::size_t p = v.find(want); p != std::string::npos; p = v.find(want, p + 1)) {
      const std::size_t e = p + want.size();
      if (e == v.size() || v[e] == ';' || v[e] == ' ' || v[e] == '\t') return true;
    }
  }
  return false;
}

std::vector<int> forward_parse_list(std::string_view list) {
  std::vector<int> ids;
  std::size_t at = 0;
  while (at < list.size() && ids.size() < kFwdListMax) {
    const std::size_t e = std::min(list.find_first_of(", \t", at), list.size());
    const std::string_view tok = list.substr(at, e - at);
    at = e + 1;
    if (tok.empty() || tok.size() > 9) continue;
    if (!std::all_of(tok.begin(), tok.end(), [](char c) { return ascii_isdigit(static_cast<unsigned char>(c)); }))
      continue;
    const int id = static_cast<int>(atoi_prefix(tok));
    if (id > 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

void forward_write(std::string_view msg, const ForwardPlan& p, MailSink& out) {
  std::size_t at = 0;
  std::vector<Field> fields;
  const bool has_body = read_header(msg, at, fields);
  const std::size_t body_at = at;
  const bool note = !p.note.empty();
  const long bits = p.nwflags ? atoi_prefix(trim(*p.nwflags)) : 0;

  // The stored subject and the top content type.
  std::string stored_subject;
  std::string delim;  // the top multipart's delimiter, "--" and its boundary
  bool have_subject = false, have_type = false;
  for (const Field& f : fields) {
    if (f.name == "subject" && !have_subject) {
      stored_subject = unfold(f);
      have_subject = true;
    }
    if (f.name == "content-type" && !have_type) {
      have_type = true;
      if (icontains(unfold(f), "multipart/")) {
        BoundaryTable t;
        for (std::string_view l : f.lines) boundary_add(t, l);
        if (!t.bound.empty()) delim = t.bound.front();
      }
    }
  }
  // A multipart message whose delimiter never comes is forwarded as one
  // part: nothing of it is skipped as preamble.
  if (!delim.empty() && has_body) {
    std::size_t a = body_at;
    std::string_view l;
    bool found = false;
    while (!found && next_line(msg, a, l)) found = l.starts_with(delim);
    if (!found) delim.clear();
  }
  const bool wrap_single = note && delim.empty();

  // The stored header.
  std::vector<std::string_view> held;  // the content lines of a single part wrapped
  bool from_done = false;
  for (const Field& f : fields) {
    const std::string& n = f.name;
    if (name_in(n, kAlwaysDropped, std::size(kAlwaysDropped))) continue;
    if (p.myfrom && name_in(n, kMyfromDropped, std::size(kMyfromDropped))) continue;
    if ((bits & 1) != 0 && n == "received") continue;
    if (note && n == "mime-version") continue;
    if (note && n == "content-type" && !wrap_single) continue;
    if (wrap_single && (n == "content-type" || n == "content-transfer-encoding")) {
      held.insert(held.end(), f.lines.begin(), f.lines.end());
      continue;
    }
    if (p.myfrom && n == "from") {
      if (!from_done) write_header(out, "From", p.own_from, HeaderWords::kPhrase);
      from_done = true;
      continue;
    }
    for (std::string_view l : f.lines) copy_header_line(out, l);
  }
  if (p.myfrom && !from_done) write_header(out, "From", p.own_from, HeaderWords::kPhrase);

  // The forward's own lines. The stored subject is decoded here and
  // encoded again by write_header: whatever its encoded words held, no
  // line break reaches the header.
  const std::string stored = rfc1522s(stored_subject, {});
  std::string subject = p.subject;
  if (trim(subject).empty() || subject == p.from_message)
    subject = stored;
  else if (subject == p.fwd_from_message)
    subject = "Fwd: " + stored;
  write_header(out, "Subject", subject);
  write_header(out, "Resent-to", p.to, HeaderWords::kPhrase);
  if (p.myfrom) write_header(out, "To", p.to, HeaderWords::kPhrase);
  if (!trim(p.cc).empty()) write_header(out, "Resent-cc", p.cc, HeaderWords::kPhrase);
  write_header(out, "Resent-from", p.resent_from, HeaderWords::kPhrase);
  write_header(out, p.myfrom ? "Date" : "Resent-date", p.date);
  write_header(out, "Message-id", p.message_id);
  if (p.nwflags && !trim(*p.nwflags).empty()) {
    if ((bits & 1) != 0) write_header(out, "X-Child-To", p.child);
    write_header(out, "Nwflags", *p.nwflags);
  }
  if (!p.marker.empty()) write_header(out, kMarkerHeader, p.marker);
  const std::string outer = wrap_single ? "--" + p.note_boundary : delim;
  if (note) {
    out.line("MIME-Version: 1.0");
    out.line("Content-Type: multipart/mixed;");
    out.line("\tboundary=\"" + outer.substr(2) + "\"");
  }
  out.line("");
  if (!has_body) return;

  if (!note) {
    copy_rest(msg, body_at, out);
    return;
  }
  out.line(kPreamble);
  out.line("");
  out.line(outer);
  write_note(out, p);
  if (!wrap_single) {
    // The original's preamble is left out; its parts follow the note.
    std::size_t a = body_at;
    std::string_view l;
    while (next_line(msg, a, l)) {
      if (l.starts_with(delim)) {
        out.line(l);
        break;
      }
    }
    copy_rest(msg, a, out);
    return;
  }
  // A single-part message becomes the second part, its content lines in
  // the part's header and its body unchanged.
  out.line(outer);
  for (std::string_view l : held) copy_header_line(out, l);
  out.line("");
  copy_rest(msg, body_at, out);
  out.line("");
  out.line(outer + "--");
}

bool forward_loop_seen(std::string_view message_text) { return forward_marker_seen(message_text, forward_site_tag()); }

// ---------------------------------------------------------- forwarding

// forward_msg - forwards the message in the message buffer
int forward_msg(const ForwardArgs& a) {
  const std::string_view msg = msg_view();
  if (msg.empty()) return refuse(lang_get("Cannot get message to forward"));
  // Nothing from the arguments may start a line of its own.
  const std::string sender = header_text(a.sender);
  const std::string to_full = fix_local(header_text(empty_like(a.to, "to")), kToMax + 1);
  if (trim(to_full).empty()) return refuse(lang_get("To: must be specified"));
  const std::string cc_full = fix_local(header_text(cut(empty_like(a.cc, "cc"), kCcMax)), kCcMax + 1);
  const std::string bcc_full = fix_local(header_text(cut(empty_like(a.bcc, "bcc"), kCcMax)), kCcMax + 1);
  const std::string from_addr = ini_true("fix_from") ? send_local_name() + "@" + get_domain()
                                                     : std::string(trim(addr_only(sender).value_or("")));
  if (from_addr.empty()) return refuse(lang_get("Your sender address is not a mail address; nothing was forwarded."));

  ConnectionAside aside;
  std::string why;
  if (!send_smtp_open(why)) return refuse(lang_get(why.c_str()));
  ScopeExit close_smtp([] {
    NetState& ns = net_state();
    tcp_close(ns.sk);
    ns.sk = -1;
  });
  SmtpReply r;
  if (!smtp_command("mail from:" + brkt(from_addr) + "\r\n", r))
    return refuse(lang_get("The connection to the mail server was lost; the message was not forwarded."));
  if (r.code > 399) {
    lmsg("smtp: mail from refused: %s\n", r.text.c_str());
    return refuse(lang_get("The mail server did not accept your address as the sender."));
  }
  int n_to = 0, n_other = 0;
  if (!send_rcpts(to_full, true, false, "rcpt to", n_to)) return 0;
  if (n_to == 0) return refuse(lang_get("No valid to addresses; the message was not forwarded."));
  if (!send_rcpts(cc_full, false, true, "rcpt cc", n_other)) return 0;
  if (!send_rcpts(bcc_full, false, true, "rcpt bcc", n_other)) return 0;
  if (checkbox_set("send_autocc") && !send_rcpts(fix_local(sender, kToMax + 1), false, true, "auto cc", n_other))
    return 0;
  if (!smtp_command("data\r\n", r))
    return refuse(lang_get("The connection to the mail server was lost; the message was not forwarded."));
  if (r.code > 399) {
    lmsg("smtp: data refused: %s\n", r.text.c_str());
    return refuse(lang_get("The mail server did not take the message."));
  }

  ForwardPlan p;
  p.subject = header_text(a.subject);
  p.from_message = lang_get("(From message)");
  p.fwd_from_message = lang_get("(Fwd: From message)");
  p.to = to_full;
  p.cc = cc_full;
  p.resent_from = header_text(a.resent_from);
  p.myfrom = g_ui.v_myfrom != 0;
  if (!g_ui.real_name.empty() && sender.find('<') == std::string::npos) {
    std::string name;
    for (char c : header_text(g_ui.real_name))
      if (c != '"' && c != '\\') name += c;
    p.own_from = "\"" + name + "\" <" + sender + ">";
  } else {
    p.own_from = sender;
  }
  p.date = email_date(now(), wm_ini_get("timezone"));
  p.message_id = lib_email_mid();
  p.nwflags = a.nwflags;
  p.child = user_only(user_current());
  p.marker = "site=" + forward_site_tag() + "; by=" + std::string(addr_only(sender).value_or(from_addr));
  p.note = form_find("fwd_note");
  p.note_boundary = mail_boundary();
  p.banner_multi = lang_get("****** Forwarded Message is in next mime section *******");
  SmtpSink out("");
  forward_write(msg, p, out);
  if (!out.finish())
    return refuse(lang_get("The connection to the mail server was lost; the message was not forwarded."));
  if (!smtp_read(r))
    return refuse(lang_get("The mail server did not confirm the message; it may not have been forwarded."));
  if (r.code > 399) {
    lmsg("smtp: end of data refused: %s\n", r.text.c_str());
    return refuse(lang_get("The mail server refused the message; it was not forwarded."));
  }
  imsg("Message forwarded to %d recipients\n", n_to + n_other);
  close_smtp.cancel();
  smtp_close();
  return 1;
}

// forward_msg_form - forwards with the posted form
int forward_msg_form() {
  if (trim(form_recipients()).empty()) return refuse(lang_get("To: must be specified"));
  if (!sender_allowed() || !password_checked()) return 0;
  return forward_form();
}

// ---------------------------------------------------------- commands

// r_forward - the forward page
int r_forward() {
  if (!user_checkauth()) return 0;
  int fld = 0;
  if (!request_folder(fld)) return 0;
  if (!fld_readxov(fld)) return 0;
  std::vector<int> ids;
  if (msg_target().item > 0)
    ids.push_back(msg_target().item);
  else
    ids = forward_selection();
  if (ids.empty()) return refuse(lang_get("No items selected\n"));
  if (g_ui.xfolder != fld) {
    g_ui.xfolder = fld;
    ui_changed = true;
  }
  std::string list;
  for (int id : ids) list += std::to_string(id) + ",";
  var_set("fwd_list", list);
  var_set("nfwd", std::to_string(ids.size()));
  std::string subject;
  if (const MessageRecord* rec = fld_getrec(fld_findid(ids.front())))
    subject = reply_one_line(rfc1522s((*rec)[kFSubject], {}));
  var_set("h_subject_raw", value_encode(subject));
  user_picklist();
  abooks_picklist("");
  const std::string& page = form_find("page");
  tpl_show(page.empty() ? std::string_view("forward") : std::string_view(page));
  return 1;
}

// r_doforward - forwards the listed messages
int r_doforward() {
  if (!user_checkauth()) return 0;
  int fld = 0;
  if (!request_folder(fld)) return 0;
  const std::vector<int> ids = forward_parse_list(form_find("fwd_list"));
  if (ids.empty()) return refuse(lang_get("No items selected\n"));
  if (!fld_readxov(fld)) return refuse(lang_get("Forwarding failed"));
  for (const char* f : {"to", "tolist", "cc", "bcc", "subject", "reply"})
    if (!send_one_line(form_find(f)))
      return refuse(strprintf(lang_get("The %s field may not hold a line break; nothing was forwarded."), f));
  if (checkbox_set("copyself")) g_ui.xcopyself = 1;
  g_ui.v_myfrom = checkbox_set("v_myfrom") ? 1 : 0;
  ui_changed = true;
  if (trim(form_recipients()).empty()) return refuse(lang_get("To: must be specified"));
  if (!sender_allowed()) return 0;
  // Deleting afterwards needs the user's lock: asked before anything goes.
  if (checkbox_set("action_senddel") && !filing_may_change()) return 0;
  if (!password_checked()) return 0;

  std::vector<int> done;
  for (int id : ids) {
    boundary_clear();
    MessageRecord* rec = fld_getrec(fld_findid(id));
    if (rec == nullptr) {
      f_error("%s", lang_get("Cannot get message to forward"));
      break;
    }
    if (flag_has((*rec)[kFFlags], "rbody,")) {
      // A stub is never forwarded in place of the message.
      const int ok = pop_read_rbody(*rec, false);
      (void)fld_write(fld);
      if (!ok) {
        f_error("%s", lang_get("pop read of remote msg failed\n"));
        break;
      }
    }
    if (!get_item(fld, id)) {
      f_error("%s", lang_get("Cannot get message to forward"));
      break;
    }
    if (!forward_form()) break;
    (void)flags_add(fld, id, "forwarded,");
    done.push_back(id);
  }
  if (done.size() != ids.size()) return refuse(lang_get("Forwarding failed"));

  if (checkbox_set("action_senddel")) {
    // The user's delete: through the trash, and on the server in the inbox.
    int kept = 0;
    for (int id : done) {
      if (fld_state().curfld == fld) imsg("Deleting message %d %s\n", id, fld_get_uidl(fld_findid(id)).c_str());
      if (!item_delete(fld, id)) ++kept;
    }
    if (kept > 0)
      var_set("info_msg",
              value_encode(strprintf(lang_get("Forwarded; %d of the messages could not be deleted."), kept)));
  }
  const std::string to = form_recipients();
  var_set("h_to", value_encode(to));
  var_set("h_cc", value_encode(empty_like(form_find("cc"), "cc")));
  var_set("h_bcc", value_encode(empty_like(form_find("bcc"), "bcc")));
  var_set("h_date", value_encode(email_date(now(), wm_ini_get("timezone"))));
  const std::string& page = form_find("page");
  tpl_show(page.empty() ? std::string_view("sentok") : std::string_view(page));
  return 1;
}

}  // namespace ondral

// pop.cpp - the POP3 session and the new-mail fetch (see pop.h)
#include "retrieval/pop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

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
#include "request/globals.h"
#include "request/page.h"
#include "request/plain.h"
#include "request/vars.h"
#include "retrieval/netio.h"

namespace ondral {

namespace {

PopHooks& hooks() {
  static PopHooks h;
  return h;
}

constexpr const char* kNoUidl = "NO_UIDL_UPGRADE_POP_SERVER";
constexpr const char* kBadUidl = "Bad UIDL line";
constexpr int kNwParentFwd = 1;              // nwflags bit value 1: held for the parent
constexpr std::size_t kWriteBuffer = 65536;  // message bytes gathered per write
constexpr std::size_t kSyncBatch = 100;      // bodies made durable together, at most
constexpr long kSyncBatchBytes = 16L << 20;  // and listed bytes of a batch, at most (the first always goes)

struct PopPrivate {
  PopState pub;
  std::unordered_map<std::string, int> first_of;  // uid -> lowest message number
  bool broken = false;                            // a read failed: no QUIT on close
  bool list_ok = false;                           // STAT (and UIDL) were read completely
  std::string open_user;                          // the user name the open connection logged in as
  int reconnects = 0;                             // fresh connections after a failed transfer, per check
  std::vector<long> sizes;                        // by message number, from one LIST of the connection (-1: not listed)
  std::vector<int> dele_ok;                       // new-mail ids whose DELE this connection answered +OK
  int confirmed = 0;                              // deletions the last QUIT made hold ("xdel,")
};

PopPrivate& pv() {
  static PopPrivate s;
  return s;
}

bool valid_slot(int slot) { return slot >= 0 && slot < static_cast<int>(kPopSlots); }

const PopAccount& slot_of(int slot) { return g_ui.pop[static_cast<std::size_t>(valid_slot(slot) ? slot : 0)]; }

// set_info - an information message for the next page: the text with its
// code in the log and in "info_code", its plain words in "info_msg".
void set_info(const std::string& text) {
  pv().pub.xinfomsg = text;
  imsg("%s", text.c_str());
  var_set("info_msg", value_encode(plain_words(text)));
  var_set("info_code", value_encode(text));
}

bool starts_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// has_base64 - the line mentions "base64" in any case (checked on every
// line of a download, so kept cheap).
bool has_base64(std::string_view s) {
  for (std::size_t i = 0; i + 6 <= s.size(); ++i)
    if ((s[i] | 0x20) == 'b' && iequals(s.substr(i, 6), "base64")) return true;
  return false;
}

bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool file_exists(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0;
}

long file_size(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0 ? static_cast<long>(sb.st_size) : 0;
}

// temp_path - a name beside the message file that no folder listing takes
// for a message.
std::string temp_path(int folder, int id) { return fld_file(folder, strprintf("t_%d_%d.tmp", id, os_pid())); }

// open_new - creates a fresh temporary file (and the folder directory when
// it is missing); a stale one of the same name goes first.
int open_new(const std::string& tmp) {
  ::unlink(tmp.c_str());
  return file_create(tmp, true);
}

// install_file - makes a complete temporary file durable (unless synced:
// it is already) and renames it over path, keeping the disk use right when
// an older file of old bytes (-1: not known) is replaced. The directory is
// synced by the caller.
bool install_file(UniqueFd& out, const std::string& tmp, const std::string& path, long bytes, bool synced = false,
                  long old = -1) {
  if (old < 0) old = file_size(path);
  const bool closed = synced ? ::close(out.release()) == 0 : file_commit(out);
  if (!closed || !file_install(tmp, path, 1, 0, false)) {
    emsg("%s", strprintf(lang_get("E16: Cannot create (%s) (%s) \n"), path.c_str(), std::strerror(errno)).c_str());
    ::unlink(tmp.c_str());
    return false;
  }
  imsg("Diskuse %d + %d \n", static_cast<int>(g_ui.xdiskuse), static_cast<int>(bytes - old));
  g_ui.xdiskuse += bytes - old;
  if (g_ui.xdiskuse < 0) g_ui.xdiskuse = 0;
  ui_changed = true;
  return true;
}

// read_line - readln; a failed read leaves the connection unusable.
int read_line() {
  if (readln()) return 1;
  pv().broken = true;
  return 0;
}

void log_reply(const char* word) {
  if (ini_log_has(word)) imsg("<- %s", net_state().reason.c_str());
}

// connect_host - opens the TCP connection for host:port. 1 or 0.
int connect_host(std::string host, int port, bool first) {
  int err = 0;
  NetState& ns = net_state();
  ns.sk = tcp_openx(host, port, err);
  pv().broken = false;
  if (ns.sk >= 0) return 1;
  if (err == 1) {
    f_error(lang_get("DNS lookup for POP host %s failed"), host.c_str());
  } else if (first) {
    f_error(lang_get("Cannot connect to POP host %s:%d"), host.c_str(), err);
  } else {
    f_error(lang_get("Cannot connect to POP host %s\n"), host.c_str());
  }
  imsg("Cannot connect to POP host %s Error: %d:%s", host.c_str(), ns.werrno, tcperror().c_str());
  return 0;
}

void drop_connection() {
  NetState& ns = net_state();
  if (ns.sk >= 0) tcp_close(ns.sk);
  ns.sk = -1;
  readln_clear();
  PopPrivate& p = pv();
  p.pub.nstat_done = false;
  p.pub.open_slot = -1;
  p.list_ok = false;
  p.sizes.clear();
  // Without an answered QUIT the server deletes nothing: the records keep
  // "xdelwait," and the next check asks again.
  p.dele_ok.clear();
}

// What one login attempt came to.
enum class Login {
  kOk,        // logged in
  kRetry,     // worth another attempt
  kRefused,   // the server refused the name or password for good
  kInsecure,  // TLS was required and not had: reported, nothing sent
};

// insecure - the end of a connection that must be secure and is not: the
// reason for the page, nothing of the login sent. A connection still open
// gets a QUIT (its answer is not awaited); the caller closes it.
Login insecure(std::string_view host, int port, const char* why) {
  NetState& ns = net_state();
  lmsg("pop: no secure connection to %s:%d (%s); the password was not sent", std::string(host).c_str(), port, why);
  if (ns.sk >= 0 && !pv().broken) tcp_printf(ns.sk, "quit\r\n");
  pv().pub.gbad = true;
  f_error(lang_get("W31: %s, so the password was not sent\n"), lang_get(why));
  return Login::kInsecure;
}

// stls - after the greeting: STLS when CAPA lists it. kOk when the
// connection is now secure, or may stay plain (kAuto); kInsecure when
// TLS is required and not had; kRetry when the server stopped answering.
Login stls(std::string_view host, int port, PopTls mode) {
  NetState& ns = net_state();
  tcp_printf(ns.sk, "capa\r\n");
  if (!read_line()) return Login::kRetry;
  log_reply("capa_reply");
  bool offered = false;
  if (isok(ns.reason)) {
    for (;;) {
      if (!read_line()) return Login::kRetry;
      if (ns.reason == ".") break;
      log_reply("capa_reply");
      if (pop_capa_stls(pop_unstuff(ns.reason))) offered = true;
    }
  }
  if (!offered) {
    if (mode == PopTls::kStls) return insecure(host, port, kPopNoStls);
    imsg("pop: %s:%d offers no STLS, going on in the clear", std::string(host).c_str(), port);
    return Login::kOk;
  }
  tcp_printf(ns.sk, "stls\r\n");
  if (!read_line()) return Login::kRetry;
  if (!isok(ns.reason)) {
    imsg("pop: STLS refused: %s", ns.reason.c_str());
    if (mode == PopTls::kStls) return insecure(host, port, kPopStlsRefused);
    return Login::kOk;
  }
  // Once the server has agreed, the connection is secure or it is over:
  // going on in the clear could hand the password to whoever stood in
  // the way of the handshake.
  std::string why;
  if (!tcp_tls_start(std::string(host), why)) {
    pv().broken = true;
    return insecure(host, port, why == kTlsNotVerified ? kTlsNotVerified : kTlsFailed);
  }
  return Login::kOk;
}

// login_attempt - TLS as the mode says, greeting, USER, PASS. reply_r:
// the last server line.
Login login_attempt(std::string_view host, int port, PopTls mode, std::string_view user, std::string_view pass,
                    std::string& reply_r) {
  NetState& ns = net_state();
  reply_r.clear();
  if (mode == PopTls::kImplicit) {
    std::string why;
    if (!tcp_tls_start(std::string(host), why)) {
      pv().broken = true;
      return insecure(host, port, why == kTlsNotVerified ? kTlsNotVerified : kTlsFailed);
    }
  }
  if (!read_line()) {
    f_error("%s", lang_get("W12: No initial response from POP host"));
    return Login::kRetry;
  }
  readln_flush();
  if (mode == PopTls::kAuto || mode == PopTls::kStls) {
    const Login r = stls(host, port, mode);
    if (r != Login::kOk) return r;
  }
  tcp_printf(ns.sk, "user %.*s\r\n", static_cast<int>(user.size()), user.data());
  if (!read_line()) return Login::kRetry;
  reply_r = ns.reason;
  if (!isok(ns.reason)) return Login::kRetry;
  tcp_printf(ns.sk, "pass %.*s\r\n", static_cast<int>(pass.size()), pass.data());
  const long delay = ini_num("pop_delay");
  if (delay > 0) {
    imsg("++ adding delay of %d secs", static_cast<int>(delay));
    sleep_ms(static_cast<int>(std::min(delay, 60L)) * 1000);
  }
  if (!read_line()) return Login::kRetry;
  reply_r = ns.reason;
  if (isok(ns.reason)) return Login::kOk;
  const std::string& busy = wm_ini_get("pop_busy");
  if (reply_r.empty() || (!busy.empty() && icontains(reply_r, busy))) return Login::kRetry;
  return Login::kRefused;
}

void login_failed(std::string_view host, int port, std::string_view user, std::string_view pass,
                  std::string_view reply) {
  PopPrivate& p = pv();
  p.pub.gbad = true;
  if (!ini_true("hide_host") && !gcl)
    f_error(lang_get("W10: Cannot login to host (%s:%d) \n"), std::string(host).c_str(), port);
  if (user.empty())
    f_error("%s", lang_get("User or Password incorrect and NULL"));
  else
    f_error(lang_get("W11: User or Password incorrect for %s (%s)\n"), std::string(user).c_str(),
            std::string(reply).c_str());
  if (pass.empty()) f_error("%s", lang_get("Zero length password"));
}

// index_uid - enters message n in the uid -> first message number map
// (a uid already taken by a lower number is logged).
void index_uid(int n) {
  PopPrivate& p = pv();
  const std::string& uid = p.pub.map_uidl[static_cast<std::size_t>(n)];
  auto [it, fresh] = p.first_of.emplace(uid, n);
  if (!fresh && it->second != n)
    imsg("%s", strprintf(lang_get("Faulty POP: Duplicate uidl msgs %d,%d,%s"), it->second, n, uid.c_str()).c_str());
}

// read_headers - reads a TOP reply's lines up to "."; the header lines
// (before the first empty line) go to each_line. 1, 0 on a read failure,
// -1 when the first line is "-ERR".
template <typename F>
int read_headers(F&& each_line) {
  NetState& ns = net_state();
  bool first = true, in_head = true;
  for (;;) {
    if (!read_line()) return 0;
    const std::string& r = ns.reason;
    if (r == ".") return 1;
    if (first && r.rfind("-ERR", 0) == 0) return -1;
    first = false;
    std::string_view line = pop_unstuff(r);
    if (line.empty()) in_head = false;
    if (in_head) each_line(line);
  }
}

// get_mid - uids from the Message-ID (or Date) headers when the server has
// no UIDL.
int get_mid(int count) {
  PopPrivate& p = pv();
  NetState& ns = net_state();
  for (int n = 1; n <= count && n <= pop_uidl_max(); ++n) {
    tcp_printf(ns.sk, "top %d 0\r\n", n);
    if (!read_line()) {
      imsg("get_mid: top %d failed", n);
      return -1;
    }
    log_reply("top_reply");
    if (!isok(ns.reason)) break;
    std::string mid, date;
    int last = 0;  // 1 message-id, 2 date: continuation lines go there
    int r = read_headers([&](std::string_view line) {
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        if (last == 1) mid += line;
        if (last == 2) date += line;
        return;
      }
      last = 0;
      if (starts_nocase(line, "message-id:")) {
        mid = trim(line.substr(11));
        last = 1;
      } else if (starts_nocase(line, "date:")) {
        date = trim(line.substr(5));
        last = 2;
      }
    });
    if (r == 0) {
      imsg("get_mid: top %d failed", n);
      return -1;
    }
    if (r < 0) break;
    if (trim(mid).empty()) {
      imsg("Message had no msgid or uidl, you should upgrade your pop server\n");
      std::string d;
      for (char c : date)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') d += c;
      mid = d;
    }
    p.pub.map_uidl[static_cast<std::size_t>(n)] = pop_header_uid(trim(mid));
    index_uid(n);
  }
  return count;
}

// list_uidl - STAT and UIDL once per connection. The count, or -1 when the
// listing could not be read.
int list_uidl() {
  PopPrivate& p = pv();
  NetState& ns = net_state();
  if (p.pub.nstat_done) return p.list_ok ? p.pub.nstat : -1;
  p.pub.nstat_done = true;
  p.list_ok = false;
  p.pub.nstat = 0;
  p.first_of.clear();
  p.pub.map_uidl.assign(1, std::string());
  if (ns.sk < 0) return -1;
  tcp_printf(ns.sk, "stat\r\n");
  if (!read_line()) return -1;
  log_reply("stat_reply");
  const int count = pop_parse_count(ns.reason);
  if (count <= 0) {
    p.list_ok = isok(ns.reason) != 0;
    return p.list_ok ? 0 : -1;
  }
  p.pub.nstat = count;
  // One entry per message looked at: the map grows with the mailbox.
  p.pub.map_uidl.assign(static_cast<std::size_t>(std::min(count, pop_uidl_max())) + 1, std::string());
  tcp_printf(ns.sk, "uidl\r\n");
  if (!read_line()) return -1;
  log_reply("uidl_reply");
  if (!isok(ns.reason)) {
    var_set("nouidl", lang_get("WARNING: you should use a pop server that supports UIDL"));
    if (get_mid(count) < 0) return -1;
    p.list_ok = true;
    return count;
  }
  for (;;) {
    if (!read_line()) return -1;
    const std::string& r = ns.reason;
    if (r == ".") break;
    log_reply("uidl_reply");
    int num = 0;
    std::string uid;
    pop_parse_uidl_line(r, num, uid);
    if (num <= 0 || static_cast<std::size_t>(num) >= p.pub.map_uidl.size()) continue;
    if (uid.empty()) {
      emsg("%s", strprintf(lang_get("E8: Bad uidl line in message %d\n"), num).c_str());
      uid = kBadUidl;
    }
    p.pub.map_uidl[static_cast<std::size_t>(num)] = uid;
    index_uid(num);
  }
  p.list_ok = true;
  return count;
}

// effective_user - the slot's user name, or slot 0's when it has none.
std::string effective_user(int slot) {
  const PopAccount& a = slot_of(slot);
  return a.xpop_user.empty() ? g_ui.pop[0].xpop_user : a.xpop_user;
}

// cur_slot - the slot of the open connection, else the one in use.
int cur_slot() {
  const int s = pv().pub.open_slot;
  return valid_slot(s) ? s : (valid_slot(g_ui.xpop_cur) ? g_ui.xpop_cur : 0);
}

// reconnect - after a failed transfer: a fresh connection to the same
// slot and a fresh uid map.
void reconnect() {
  PopPrivate& p = pv();
  const int slot = cur_slot();
  pop_close();
  // One fresh try per check: a server that keeps failing must not make the
  // check wait a time-out for every message.
  if (p.reconnects++ > 0) return;
  if (pop_open(slot)) list_uidl();
}

// BodyReader - the lines of a message body straight from the connection in
// large receives (the line reader's small buffer would cut long lines and
// cost a receive every few hundred bytes). It starts with what the line
// reader already holds and gives back what is left over when done.
class BodyReader {
 public:
  BodyReader() {
    buf_ = std::move(net_state().rest);
    net_state().rest.clear();
  }
  ~BodyReader() {
    if (pos_ < buf_.size()) net_state().rest.assign(buf_, pos_, std::string::npos);
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // next - the next line without CR LF (valid until the next call); a line
  // longer than kBodyLineMax comes in pieces. 1, or 0 when the connection
  // failed or timed out (reported; the connection is then unusable).
  int next(std::string_view& line_r) {
    NetState& ns = net_state();
    for (;;) {
      const std::size_t e = buf_.find("\r\n", pos_);
      if (e != std::string::npos) {
        line_r = std::string_view(buf_).substr(pos_, e - pos_);
        pos_ = e + 2;
        return 1;
      }
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      if (buf_.size() >= kBodyLineMax) {
        // Keep a CR that may start the line end.
        const std::size_t take = buf_.back() == '\r' ? buf_.size() - 1 : buf_.size();
        imsg("Line too long %d wrapping at %d", static_cast<int>(buf_.size()), static_cast<int>(take));
        line_r = std::string_view(buf_).substr(0, take);
        pos_ = take;
        return 1;
      }
      if (ns.sk < 0) return fail(kReadFailed);
      const int got = tsocket_read(ns.sk, chunk_, sizeof chunk_, pop_timeout_secs());
      if (got <= 0) return fail(got == 0 ? kReadClosed : got);
      buf_.append(chunk_, static_cast<std::size_t>(got));
    }
  }

 private:
  static constexpr std::size_t kBodyLineMax = 1 << 20;

  int fail(int got) {
    NetState& ns = net_state();
    pv().broken = true;
    if (got == kReadTimeout) {
      f_error("%s", lang_get("E27: Timeout reading from pop/smtp server\n"));
    } else {
      f_error(lang_get("E28: Error reading from pop/smtp (%s)\n"), tcperror().c_str());
      if (ns.sk >= 0) tcp_close(ns.sk);
      ns.sk = -1;
    }
    buf_.clear();
    pos_ = 0;
    return 0;
  }

  std::string buf_;
  std::size_t pos_ = 0;
  char chunk_[65536];
};

// Pending - one message of a pipelined download, from the moment its file
// is opened until its body is durable and in place.
struct Pending {
  std::size_t pos = 0;  // its place in the walk of fetch_new
  int id = 0;           // the record's id: its file name
  int msgno = 0;        // its number on the server
  long old = 0;         // bytes of the message file it replaces
  std::string path;     // the message file
  std::string tmp;      // where the body is written first
  UniqueFd out;         // open on tmp until committed
  long bytes = 0;       // bytes and lines written (LF line ends)
  long lines = 0;
  bool attach = false;  // base64 or uuencoded content seen
  bool tried = false;   // its answer was read, or reading it failed
  int got = 0;          // 1 whole body in place; 0 none; -1 refused or not stored
};

// prepare - the message file of rec (overwrite false: a free name, the
// record taking a new id when its own is taken) and a fresh temporary file
// for its body. False, reported, when the file cannot be made.
bool prepare(MessageRecord& rec, int msgno, bool overwrite, Pending& p) {
  const int folder = fld_state().curfld;
  int id = static_cast<int>(atoi_prefix(rec[kFId]));
  std::string path = fld_item(folder, id);
  if (path.empty()) return false;
  if (!overwrite) {
    while (file_exists(path)) {
      const int nid = std::max(g_ui.xnextid, id) + 1;
      g_ui.xnextid = nid + 1;
      ui_changed = true;
      rec[kFId] = std::to_string(nid);
      id = nid;
      path = fld_item(folder, id);
      imsg("Duplicate message file name %s changed id to %d", path.c_str(), id);
    }
  }
  p.id = id;
  p.msgno = msgno;
  p.old = overwrite ? file_size(path) : 0;
  p.path = path;
  p.tmp = temp_path(folder, id);
  p.out = UniqueFd(file_create(p.tmp, false));
  if (!p.out.valid()) {
    emsg("%s", strprintf(lang_get("E16: Cannot create (%s) (%s) \n"), path.c_str(), std::strerror(errno)).c_str());
    return false;
  }
  return true;
}

// discard - drops what a pending message wrote.
void discard(Pending& p) {
  if (!p.out.valid()) return;
  p.out.reset();
  ::unlink(p.tmp.c_str());
}

// receive - reads the answer to "retr" of p into its temporary file. 1 for
// the whole body; -1 when the server refused (the connection goes on) or
// the file could not be written (the answer was read to its end); 0 when
// the connection failed (what arrived is not taken for the message).
int receive(Pending& p, BodyReader& body) {
  p.tried = true;
  std::string_view got;
  if (!body.next(got)) {
    f_error("%s", lang_get("Unable to fetch message\n"));
    return 0;
  }
  if (!isok(got)) {
    f_error("%s", lang_get("Unable to fetch message\n"));
    return -1;
  }
  std::string buf;
  buf.reserve(kWriteBuffer + kField);
  bool after_begin = false, write_ok = true;
  for (;;) {
    if (!body.next(got)) {
      // A partial body is never taken for the message: it stays on the
      // server for the next check.
      if (p.lines > 0)
        f_error(lang_get("Error fetching message %d - may be incomplete"), p.msgno);
      else
        f_error("%s", lang_get("Unable to fetch message\n"));
      return 0;
    }
    if (got == ".") break;
    std::string_view line = pop_unstuff(got);
    buf.append(line);
    buf.push_back('\n');
    p.bytes += static_cast<long>(line.size()) + 1;
    ++p.lines;
    if (!p.attach) {
      const std::string_view head = cut(line, kField);
      if (after_begin && !head.empty() && (head[0] == 'm' || head[0] == 'M')) p.attach = true;
      after_begin = false;
      if (has_base64(head)) p.attach = true;
      if (starts_nocase(head, "begin ")) {
        imsg("found begin %s\n", lower(head).c_str());
        after_begin = true;
      }
    }
    if (buf.size() >= kWriteBuffer) {
      write_ok = write_ok && write_all(p.out.get(), buf);
      buf.clear();
    }
  }
  write_ok = write_ok && write_all(p.out.get(), buf);
  if (!write_ok) {
    emsg("%s", strprintf(lang_get("E16: Cannot create (%s) (%s) \n"), p.path.c_str(), std::strerror(errno)).c_str());
    return -1;
  }
  return 1;
}

// commit - makes the received bodies of a batch durable and puts them in
// place: one sync of the file system holding them (one journal commit for
// the whole batch; where that fails, each file is synced on its own), each
// renamed over its message file, then the directory synced once. Only then
// does a message count as cached (got 1); the others' files are removed.
void commit(std::vector<Pending>& batch) {
  bool synced = false;
  for (Pending& p : batch) {
    if (p.got != 1) continue;
    synced = ::syncfs(p.out.get()) == 0;
    break;
  }
  bool any = false;
  for (Pending& p : batch) {
    if (p.got != 1) {
      discard(p);
      continue;
    }
    if (!install_file(p.out, p.tmp, p.path, p.bytes, synced, p.old)) {
      p.got = -1;
      continue;
    }
    any = true;
  }
  if (!any) return;
  const std::string& path = batch.front().path;
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
}

// finish - a cached message's record brought up to date: its size, its
// flags, handed to the parent account when screening said so. (Its server
// copy is asked to go by delete_durable, before.)
void finish(MessageRecord& rec, const Pending& p, bool overwrite) {
  NetState& ns = net_state();
  if (trim(rec[kFBytes]).empty() || overwrite) rec[kFBytes] = std::to_string(p.bytes);
  if (trim(rec[kFLines]).empty()) rec[kFLines] = std::to_string(p.lines);
  if (p.attach) {
    imsg("Found attachment on message\n");
    flag_add(rec[kFFlags], "file,");
  }
  flag_remove(rec[kFFlags], "rbody,");
  if (flag_has(rec[kFFlags], "fwd_to_parent,")) {
    if (hooks().parent_fwd && hooks().parent_fwd(rec)) {
      tcp_printf(ns.sk, "dele %d\r\n", p.msgno);
      if (!read_line() || !isok(ns.reason)) imsg("Error deleting from host (%s) ", ns.reason.c_str());
    }
    myremove(p.path);
    rec[kFFlags] = "deleted,";
  }
}

// send_deles - asks the server to delete messages (id, number) with at
// most window "dele" commands in flight (refilled half a window at a time,
// each refill in one packet) and reads every answer in order: +OK puts
// the id in dele_ok (it holds once QUIT is answered); -ERR is logged and
// the others go on. False when the connection failed: what was not
// answered stays on the server, and so does everything else of this
// connection, as QUIT will not come.
bool send_deles(const std::vector<std::pair<int, int>>& deles, int window) {
  PopPrivate& pp = pv();
  NetState& ns = net_state();
  const std::size_t n = deles.size(), w = static_cast<std::size_t>(std::max(window, 1));
  if (n == 0) return true;
  if (ns.sk < 0 || pp.broken) return false;
  std::size_t sent = 0;
  auto send_upto = [&](std::size_t upto) {
    std::string cmds;
    for (; sent < upto; ++sent) cmds += strprintf("dele %d\r\n", deles[sent].second);
    if (tcp_send_text(ns.sk, cmds) >= 0) return true;
    pp.broken = true;
    return false;
  };
  if (!send_upto(std::min(n, w))) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (sent < n && sent - i <= w / 2 && !send_upto(std::min(n, i + w))) return false;
    if (!read_line()) {
      imsg("dele %d: no answer, the server keeps it", deles[i].second);
      return false;
    }
    log_reply("dele_reply");
    if (isok(ns.reason)) {
      pp.dele_ok.push_back(deles[i].first);
    } else {
      imsg("dele %d refused (%s): the next check asks again", deles[i].second, ns.reason.c_str());
      f_error(lang_get("Deleting from host (%s) "), ns.reason.c_str());
    }
  }
  return true;
}

// delete_durable - the server copies of the messages of a batch now
// durable here, when the account deletes them (not those held for the
// parent account): each record flagged "xdelwait," (asked for, not yet
// done), then their DELE commands pipelined. False when the connection
// failed.
bool delete_durable(std::vector<Pending>& batch, int window) {
  if (!slot_of(cur_slot()).xpop_del) return true;
  std::vector<std::pair<int, int>> deles;
  for (const Pending& p : batch) {
    if (p.got != 1) continue;
    MessageRecord* rec = fld_getrec(fld_findid(p.id));
    if (rec == nullptr || flag_has((*rec)[kFFlags], "fwd_to_parent,")) continue;
    flag_add((*rec)[kFFlags], "xdelwait,");
    deles.emplace_back(p.id, p.msgno);
  }
  return send_deles(deles, window);
}

// confirm_deletions - after an answered QUIT: the records whose DELE was
// answered +OK on this connection are deleted on the server for good
// ("xdelwait," becomes "xdel,"). Only in the new-mail folder's index;
// records elsewhere keep the mark and the next check settles them.
void confirm_deletions() {
  PopPrivate& p = pv();
  if (p.dele_ok.empty() || fld_state().curfld != 0) return;
  for (const int id : p.dele_ok) {
    MessageRecord* rec = fld_getrec(fld_findid(id));
    if (rec == nullptr || !flag_remove((*rec)[kFFlags], "xdelwait,")) continue;
    flag_add((*rec)[kFFlags], "xdel,");
    ++p.confirmed;
  }
}

// settle_deletions - at the start of a check, once the server is listed
// to the end: a cached message still waiting for its server copy to go
// ("xdelwait,": a -ERR, or a connection that ended without QUIT) is asked
// for again while the server lists it, and counts as deleted once it does
// not (only when the listing covered the whole mailbox). True when a
// record changed.
bool settle_deletions(const std::string& host, const std::string& user, int window) {
  PopState& ps = pv().pub;
  const bool whole = ps.nstat < static_cast<int>(ps.map_uidl.size());
  std::vector<std::pair<int, int>> deles;
  bool changed = false;
  for (MessageRecord& r : mainidx().recs) {
    if (!flag_has(r[kFFlags], "xdelwait,") || r[kFPophost] != host || r[kFPopuser] != user) continue;
    // A uid that does not name one message cannot say which to delete.
    if (r[kFUidl] == kNoUidl || r[kFUidl] == kBadUidl) continue;
    const int n = find_uidl(r[kFUidl]);
    if (n > 0) {
      deles.emplace_back(static_cast<int>(atoi_prefix(r[kFId])), n);
    } else if (whole) {
      flag_remove(r[kFFlags], "xdelwait,");
      flag_add(r[kFFlags], "xdel,");
      changed = true;
    }
  }
  if (!deles.empty()) imsg("Deleting %d server copies asked for before", static_cast<int>(deles.size()));
  (void)send_deles(deles, window);
  return changed;
}

// download - asks for the bodies of the batch with at most window "retr"
// commands in flight (refilled half a window at a time, each refill in
// one packet) and reads the answers in order. False when the connection
// failed: the messages after the one it failed in stay untried.
bool download(std::vector<Pending>& batch, int window) {
  NetState& ns = net_state();
  const std::size_t n = batch.size(), w = static_cast<std::size_t>(std::max(window, 1));
  std::size_t sent = 0;
  auto send_upto = [&](std::size_t upto) {
    std::string cmds;
    for (; sent < upto; ++sent) cmds += strprintf("retr %d\r\n", batch[sent].msgno);
    if (ns.sk >= 0 && tcp_send_text(ns.sk, cmds) >= 0) return true;
    pv().broken = true;
    return false;
  };
  if (!send_upto(std::min(n, w))) return false;
  BodyReader body;
  for (std::size_t i = 0; i < n; ++i) {
    if (sent < n && sent - i <= w / 2 && !send_upto(std::min(n, i + w))) return false;
    batch[i].got = receive(batch[i], body);
    if (batch[i].got == 0) return false;
  }
  return true;
}

// drain_tops - reads the replies of TOP commands already sent.
void drain_tops(int outstanding) {
  NetState& ns = net_state();
  for (int i = 0; i < outstanding; ++i) {
    if (!read_line()) return;
    if (!isok(ns.reason)) continue;
    if (read_headers([](std::string_view) {}) == 0) return;
  }
}

// clean_unfinished - the end of a check that could not list the server to
// the end: drop what is still waiting for its body, keep everything else.
bool clean_unfinished() {
  bool changed = false;
  FolderIndex& idx = mainidx();
  for (int i = static_cast<int>(idx.recs.size()) - 1; i >= 0; --i) {
    MessageRecord& r = idx.recs[static_cast<std::size_t>(i)];
    if (flag_has(r[kFFlags], "new,")) {
      const std::string path = fld_item(0, static_cast<int>(atoi_prefix(r[kFId])));
      if (file_exists(path)) myremove(path);
      fld_killrec(i);
      changed = true;
    } else if (flag_remove(r[kFFlags], "rkeep,")) {
      changed = true;
    }
  }
  return changed;
}

bool is_stub_limit(FetchLimit l) {
  return l == FetchLimit::kTooLarge || l == FetchLimit::kHeadersOnly || l == FetchLimit::kCacheStub;
}

}  // namespace

PopState& pop_state() { return pv().pub; }

void pop_set_hooks(const PopHooks& h) { hooks() = h; }

void pop_reset() {
  PopPrivate& p = pv();
  p.pub = PopState{};
  p.first_of.clear();
  p.broken = false;
  p.list_ok = false;
  p.open_user.clear();
  p.sizes.clear();
  p.dele_ok.clear();
  p.confirmed = 0;
}

// ---------------------------------------------------------------- session

std::string get_host(int slot) {
  const PopAccount& a = slot_of(slot);
  std::string host = a.xpop_name;
  if (slot == 0 && !wm_ini_get("original_pophost").empty() && host == wm_ini_get("original_pophost"))
    host = wm_ini_get("pophost");
  if (host.empty()) host = wm_ini_get("pophost");
  if (host.empty()) host = tcp_hostname();
  return host;
}

int pop_port(int slot) {
  long port = slot == 0 ? ini_num("port") : atoi_prefix(slot_of(slot).xpop_port);
  return port > 0 && port < 65536 ? static_cast<int>(port) : 110;
}

std::string pop_sport(int slot) { return std::to_string(pop_port(slot)); }

PopTls pop_tls_of(int slot) {
  const std::string& own = slot_of(slot).xpop_tls;
  const std::string& value = own.empty() ? wm_ini_get("pop_tls") : own;
  PopTls mode = PopTls::kAuto;
  if (!pop_tls_parse(value, pop_port(slot), mode))
    lmsg("pop_tls: unknown value %s, TLS required", std::string(cut(value, kLogSendMax)).c_str());
  return mode;
}

int popid(std::string_view host, std::string_view user) {
  for (int i = 0; i < static_cast<int>(kPopSlots); ++i)
    if (get_host(i) == host && g_ui.pop[static_cast<std::size_t>(i)].xpop_user == user) return i;
  return -1;
}

int pop_open(int slot) {
  PopPrivate& p = pv();
  NetState& ns = net_state();
  if (!valid_slot(slot)) return 0;
  if (ns.sk >= 0 && p.pub.open_slot == slot) {
    imsg("Pop already open\n");
    return 1;
  }
  if (ns.sk >= 0) pop_close();
  const std::string host = get_host(slot);
  const int port = pop_port(slot);
  if (!wm_ini_get("valid_pop").empty() && !list_match(wm_ini_get("valid_pop"), host)) {
    f_error(lang_get("Invalid POP host %s\n"), host.c_str());
    return 0;
  }
  if (user_current().empty()) {
    f_error("%s", lang_get("Username or password failed\n"));
    return 0;
  }
  std::string user = slot_of(slot).xpop_user;
  std::string pass = slot_of(slot).xpop_pass;
  if (user.empty()) {
    if (g_ui.pop[0].xpop_user.empty()) {
      imsg("pop_open: No username for pophost %d and no pophost[0] setting", slot);
      f_error("%s", lang_get("Username or password failed - pophost settings invalid"));
      return 0;
    }
    imsg("pop_open: No username for pophost %d reverting to %s", slot, g_ui.pop[0].xpop_user.c_str());
    user = g_ui.pop[0].xpop_user;
    pass = g_ui.pop[0].xpop_pass;
  }
  // A line break would let the settings smuggle further commands in.
  if (has_crlf(user) || has_crlf(pass)) {
    login_failed(host, port, user, pass, "");
    return 0;
  }
  const PopTls mode = pop_tls_of(slot);
  imsg("Open socket to %s:%d\n", host.c_str(), port);
  if (!connect_host(host, port, true)) return 0;
  const long retries = std::max(0L, std::min(ini_num("pop_retry"), 10L));
  std::string reply;
  for (long attempt = 0;; ++attempt) {
    const Login r = login_attempt(host, port, mode, user, pass, reply);
    if (r == Login::kOk) {
      p.pub.open_slot = slot;
      p.pub.nstat_done = false;
      p.pub.gbad = false;
      p.open_user = user;
      return 1;
    }
    if (r == Login::kInsecure) {
      drop_connection();
      return 0;
    }
    if (r == Login::kRefused || attempt >= retries) break;
    imsg("pop connection failed for %s (%s) retrying...\n", host.c_str(), reply.c_str());
    drop_connection();
    sleep_ms(kPopRetryWaitMs);
    if (!connect_host(host, port, false)) return 0;
  }
  drop_connection();
  login_failed(host, port, user, pass, reply);
  return 0;
}

int pop_open_check(std::string_view user, std::string_view pass, std::string_view host) {
  if (user.empty()) {
    imsg("Null username for pop_open_check of domain %s", std::string(host).c_str());
    return 0;
  }
  if (net_state().sk >= 0) pop_close();
  std::string h(host);
  int port = 110;
  if (std::size_t c = h.rfind(':'); c != std::string::npos && h.find(':') == c) {
    long pn = atoi_prefix(std::string_view(h).substr(c + 1));
    if (pn > 0 && pn < 65536) port = static_cast<int>(pn);
    h.resize(c);
  }
  if (has_crlf(user) || has_crlf(pass)) {
    login_failed(h, port, user, pass, "");
    return 0;
  }
  PopTls mode = PopTls::kAuto;
  if (!pop_tls_parse(wm_ini_get("pop_tls"), port, mode))
    lmsg("pop_tls: unknown value %s, TLS required", std::string(cut(wm_ini_get("pop_tls"), kLogSendMax)).c_str());
  if (!connect_host(h, port, true)) return 0;
  std::string reply;
  const Login r = login_attempt(h, port, mode, user, pass, reply);
  if (r == Login::kOk) {
    pv().pub.gbad = false;
    pv().pub.open_slot = -1;
    pv().open_user = std::string(user);
    return 1;
  }
  if (r == Login::kInsecure) {
    drop_connection();
    return 0;
  }
  if (reply.empty() && pv().broken) imsg("pop_open_check: No initial response from POP host");
  drop_connection();
  login_failed(h, port, user, pass, reply);
  return 0;
}

void pop_close() {
  PopPrivate& p = pv();
  NetState& ns = net_state();
  if (ns.sk >= 0) {
    imsg("Pop quit and close\n");
    if (!p.broken) {
      tcp_printf(ns.sk, "quit\r\n");
      if (readok())
        confirm_deletions();
      else
        imsg("pop_close: Invalid response to quit: %s\n", ns.reason.c_str());
    }
  }
  drop_connection();
  p.broken = false;
}

int get_uidl() {
  const int n = list_uidl();
  return n > 0 ? n : 0;
}

int find_uidl(std::string_view uid) {
  PopPrivate& p = pv();
  auto it = p.first_of.find(std::string(uid));
  return it == p.first_of.end() ? -1 : it->second;
}

// ------------------------------------------------------------- the check

void pop_read() {
  PopPrivate& p = pv();
  PopState& ps = p.pub;
  NetState& ns = net_state();
  if (ini_true("wardencgi")) return;
  ps.nnew = 0;
  ps.killed = false;
  p.reconnects = 0;
  ps.nexamined = 0;
  const int slot = cur_slot();
  const int count = list_uidl();
  if (count < 0 || !fld_readxov(0)) {
    imsg("pop_read failed");
    pop_close();
    return;
  }
  const bool last_first = ini_true("last_first") != 0;
  const long max_msgs = g_ui.xmax_download_msgs >= 0 ? g_ui.xmax_download_msgs : ini_num("default_max_dmsgs");
  const int stream = pop_stream_count(ini_num("stream_max"));
  const int uidl_max = std::min(pop_uidl_max(), static_cast<int>(ps.map_uidl.size()) - 1);
  const std::string host = get_host(slot);
  const std::string user = p.open_user.empty() ? effective_user(slot) : p.open_user;
  const std::string port = pop_sport(slot);
  const bool dele = slot_of(slot).xpop_del != 0;
  const bool read_status = ini_true("read_status") != 0;
  const std::string& read_flag = wm_ini_get("read_flag");

  int added = 0, handed = 0, sent = 0;
  std::vector<std::pair<int, MessageRecord>> rejects;
  FldAppender app;  // the new records, entered in the index in one append
  bool early = false;
  int n = 1;
  for (; n <= count; ++n) {
    if (!last_first && added > max_msgs) {
      set_info(strprintf(lang_get("I5: Got %d, too many msgs, leaving rest on POP server"), added));
      break;
    }
    if (n > uidl_max) {
      set_info(strprintf(lang_get("I6: Got %d, too many headers, leaving rest on POP server"), added));
      break;
    }
    if (n > sent) {
      const int upto = std::min({count, n + stream - 1, uidl_max});
      std::string cmds;
      for (int k = n; k <= upto; ++k) cmds += strprintf("top %d 0\r\n", k);
      tcp_send_text(ns.sk, cmds);  // the batch leaves in one packet
      sent = upto;
    }
    if (!read_line()) {
      early = true;
      break;
    }
    log_reply("top_reply");
    ps.nexamined = n;
    if (!isok(ns.reason)) {
      imsg("pop_read: top %d returned %s", n, ns.reason.c_str());
      continue;
    }
    MessageRecord rec;
    FldHeaderReader hr;
    const int r = read_headers([&](std::string_view line) { fld_header_line(hr, rec, line, false); });
    if (r <= 0) {
      early = true;
      break;
    }
    const std::string& uid_n = ps.map_uidl[static_cast<std::size_t>(n)];
    // Two numbers with one uid cannot be told apart later: only the
    // first is taken.
    if (!uid_n.empty() && find_uidl(uid_n) != n) continue;
    rec[kFFlags] = "new,unseen,rkeep,";
    if (read_status && !read_flag.empty() && rec[kFStatus].find(read_flag) != std::string::npos)
      flag_add(rec[kFFlags], "read,");
    if (icontains(rec[kFContentType], "multipart/mixed")) flag_add(rec[kFFlags], "file,");
    if (ps.map_uidl[static_cast<std::size_t>(n)].empty()) ps.map_uidl[static_cast<std::size_t>(n)] = kNoUidl;
    rec[kFUidl] = ps.map_uidl[static_cast<std::size_t>(n)];
    if (ps.map_uidl[static_cast<std::size_t>(n)] == kNoUidl) index_uid(n);
    if (trim(rec[kFSubject]).empty()) rec[kFSubject] = lang_get("(no subject)");
    if (trim(rec[kFMsgId]).empty()) rec[kFMsgId] = rec[kFUidl];
    rec[kFPophost] = host;
    rec[kFPopuser] = user;
    rec[kFPopPort] = port;
    rec[kFRemote] = dele ? "0" : "1";
    switch (hooks().screen ? hooks().screen(rec) : ScreenAction::kAdd) {
      case ScreenAction::kReject:
        // TOP replies may still be on their way: delete after the listing.
        rejects.emplace_back(n, rec);
        continue;
      case ScreenAction::kToParent:
        flag_add(rec[kFFlags], "fwd_to_parent,");
        set_nwflag(rec[kFNwflags], kNwParentFwd);
        ++handed;
        break;
      case ScreenAction::kAdd:
        break;
    }
    if (app.add(rec) > 0) {
      ++added;
      if (g_ui.xautoadd && hooks().autoadd) hooks().autoadd(rec[kFFrom]);
    }
  }
  (void)app.flush();
  if (early) {
    imsg("pop_read failed");
    pop_close();
    if (clean_unfinished()) (void)fld_write(0);
    return;
  }
  if (n <= sent) drain_tops(sent - n + 1);
  for (auto& [num, rec] : rejects) kill_it(rec, num);
  bool changed = settle_deletions(host, user, stream);

  // Everything still listed by the server is still there, also past the
  // point where the listing of headers stopped.
  for (MessageRecord& r : mainidx().recs)
    if (!flag_has(r[kFFlags], "new,") && r[kFPophost] == host && r[kFPopuser] == user && find_uidl(r[kFUidl]) > 0)
      flag_add(r[kFFlags], "rkeep,");

  g_ui.xmsgs += added;
  g_ui.gnnew_sl += added;
  if (added) ui_changed = true;
  ps.nnew = added;
  var_set("nnew", std::to_string(added));
  if (added > 0) changed = true;
  // Records kept by empty_remote_newmail wait with "new," for their body
  // too, not only what this check added.
  bool waiting = false;
  for (const MessageRecord& r : mainidx().recs) waiting = waiting || flag_has(r[kFFlags], "new,");
  if (added || handed || waiting) fetch_new();
  if (empty_new()) changed = true;
  if (ini_true("rset") && ns.sk >= 0) {
    // RSET would undo the deletions asked for.
    if (ps.killed || !p.dele_ok.empty()) {
      imsg("Cant quit with rset as doing dele");
    } else {
      imsg("pop socket close with rset \n");
      tcp_printf(ns.sk, "rset\r\n");
      if (!readok()) emsg("Invalid response to rset: %s\n", ns.reason.c_str());
    }
  }
  p.confirmed = 0;
  pop_close();
  if (p.confirmed > 0) changed = true;
  if (!idx_sorted(mainidx(), g_ui.sort_on)) {
    idx_sort(mainidx(), g_ui.sort_on);
    changed = true;
  }
  if (changed) (void)fld_write(0);
}

// list_sizes - the sizes of every message from one "list": a download of
// many messages then costs one round trip for their sizes instead of one
// each. Sizes a failed or refused listing leaves unknown are asked for one
// at a time.
void list_sizes() {
  PopPrivate& p = pv();
  NetState& ns = net_state();
  p.sizes.clear();
  if (ns.sk < 0) return;
  tcp_printf(ns.sk, "list\r\n");
  if (!read_line()) return;
  log_reply("list_reply");
  if (!isok(ns.reason)) return;
  std::vector<long> sizes(static_cast<std::size_t>(std::min(std::max(p.pub.nstat, 0), pop_uidl_max())) + 1, -1);
  for (;;) {
    if (!read_line()) return;
    const std::string& r = ns.reason;
    if (r == ".") break;
    log_reply("list_reply");
    int num = 0;
    std::string size;
    pop_parse_uidl_line(r, num, size);
    if (num > 0 && static_cast<std::size_t>(num) < sizes.size() && !size.empty() && size[0] >= '0' && size[0] <= '9')
      sizes[static_cast<std::size_t>(num)] = atoi_prefix(size);
  }
  p.sizes = std::move(sizes);
}

long fetch_size(MessageRecord& /*rec*/, int msgno) {
  NetState& ns = net_state();
  const std::vector<long>& sizes = pv().sizes;
  long size = msgno > 0 && static_cast<std::size_t>(msgno) < sizes.size() ? sizes[static_cast<std::size_t>(msgno)] : -1;
  if (size < 0) {
    if (ns.sk < 0) return -1;
    tcp_printf(ns.sk, "list %d\r\n", msgno);
    if (!read_line()) return -1;
    log_reply("list_reply");
    size = pop_parse_list_size(ns.reason);
  }
  imsg("Size %d %d\n", msgno, static_cast<int>(size));
  return size;
}

void fetch_new() {
  PopPrivate& p = pv();
  const bool last_first = ini_true("last_first") != 0;
  const long max_msgs = g_ui.xmax_download_msgs >= 0 ? g_ui.xmax_download_msgs : ini_num("default_max_dmsgs");
  FetchLimits lim;
  lim.max_kbytes = g_ui.xmax_download_kbytes >= 0 ? g_ui.xmax_download_kbytes : ini_num("default_max_dkbytes");
  lim.set_status = ini_true("set_status") != 0;
  {
    const std::string& mk = wm_ini_get("mcache_kbytes");
    const std::string t(trim(mk));
    lim.mcache_kbytes = t.empty() ? 10 : (t[0] == '-' ? -1 : atoi_prefix(t));
  }
  lim.quota_kb = g_ui.xdiskquota >= 0 ? g_ui.xdiskquota : ini_num("default_quota");

  // Walk by id: a filtering rule may move records while we go.
  std::vector<int> ids;
  for (const MessageRecord& r : mainidx().recs)
    if (flag_has(r[kFFlags], "new,")) ids.push_back(static_cast<int>(atoi_prefix(r[kFId])));
  if (last_first) std::reverse(ids.begin(), ids.end());
  if (ids.size() > 1) list_sizes();
  const int stream = pop_stream_count(ini_num("stream_max"));
  int done = 0;
  p.pub.fetched = 0;
  // failed - a message that could not be fetched becomes a stub saying so.
  auto failed = [](int id, int n) {
    const std::string text = strprintf(lang_get("I11: There was an error retrieving message %d from POP host."), n);
    set_info(text);
    if (MessageRecord* r2 = fld_getrec(fld_findid(id))) {
      dummy_one(*r2, n, text, 0);
      flag_add((*r2)[kFFlags], "bad,");
    }
  };
  // In batches of up to kSyncBatch messages and kSyncBatchBytes: the limits
  // are settled for each message in turn, then the batch's bodies are asked
  // for (stream_max at a time in flight), made durable together, and only
  // then handed on (deletion on the server, the parent account, the rules)
  // one by one in their order. A limit that
  // depends on what the batch brings (the count, the quota, reckoned with
  // the listed sizes, never less than what is stored) ends the batch early
  // and is settled again with the real figures.
  std::size_t next = 0;
  bool stop = false;
  while (next < ids.size() && !stop) {
    std::vector<Pending> batch;
    long planned = 0;  // listed bytes of the batch
    std::size_t pos = next;
    for (; pos < ids.size() && batch.size() < kSyncBatch && planned < kSyncBatchBytes; ++pos) {
      const int id = ids[pos];
      MessageRecord* rec = fld_getrec(fld_findid(id));
      if (rec == nullptr || !flag_has((*rec)[kFFlags], "new,")) continue;
      const int n = find_uidl((*rec)[kFUidl]);
      if (n < 0) {
        (*rec)[kFFlags] = "deleted,";
        continue;
      }
      if (done + static_cast<int>(batch.size()) >= max_msgs) {
        if (batch.empty()) {
          set_info(strprintf(lang_get("I7: Got %d msgs, leaving rest on POP server"), done));
          stop = true;
        }
        break;
      }
      long size = 0;
      if (!flag_has((*rec)[kFFlags], "fwd_to_parent,")) {
        size = std::max(0L, fetch_size(*rec, n));
        const int kb = static_cast<int>(size / 1024);
        lim.diskuse = g_ui.xdiskuse + planned;
        const FetchLimit l = pop_fetch_limit(lim, size);
        if (l == FetchLimit::kQuota) {
          if (batch.empty()) {
            set_info(lang_get("I10: Disk quota exceeded leaving rest on POP server"));
            stop = true;
          }
          break;
        }
        if (is_stub_limit(l)) {
          std::string text;
          if (l == FetchLimit::kTooLarge) {
            set_info(strprintf(lang_get("I8: Message of %d kbytes too large to download"), kb));
            text = strprintf(
                lang_get("This message was too large to download (%d kbytes) so it has been left on the server."), kb);
          } else if (l == FetchLimit::kHeadersOnly) {
            text = lang_get("Headers only body has been left on the server.");
          } else {
            text = strprintf(
                lang_get("I9: This message was too large to cache (%d kbytes) so it has been left on the server."), kb);
          }
          if (dummy_one(*rec, n, text, size)) {
            flag_add((*rec)[kFFlags], "rbody,");
            flag_remove((*rec)[kFFlags], "new,");
            if (l == FetchLimit::kHeadersOnly)
              imsg("Headers only fetched %d and removed 'new'\n", id);
            else
              imsg("Part fetched %d and removed 'new'\n", id);
          }
          continue;
        }
      }
      Pending pend;
      pend.pos = pos;
      if (!prepare(*rec, n, false, pend)) {
        failed(static_cast<int>(atoi_prefix((*rec)[kFId])), n);
        continue;
      }
      planned += size;
      batch.push_back(std::move(pend));
    }
    next = pos;
    if (batch.empty()) continue;
    bool whole = download(batch, stream);
    commit(batch);
    // The server copies of what is durable now, pipelined; a connection
    // lost here loses nothing (QUIT never comes, the server keeps them).
    if (whole && !delete_durable(batch, stream)) whole = false;
    for (Pending& pend : batch) {
      if (pend.got == 1) {
        MessageRecord* rec = fld_getrec(fld_findid(pend.id));
        if (rec == nullptr) continue;
        ++done;
        finish(*rec, pend, false);
        flag_remove((*rec)[kFFlags], "new,");
        imsg("Fetched %d and removed 'new'\n", pend.id);
        // The rules may move or delete the record: rec is not used again.
        if (hooks().rules && !flag_has((*rec)[kFFlags], "deleted,")) hooks().rules(pend.id);
      } else if (pend.tried) {
        failed(pend.id, pend.msgno);
      } else {
        // Not asked for or not answered: it waits for the next batch.
        next = std::min(next, pend.pos);
      }
    }
    if (!whole) {
      reconnect();
      // No connection left: the rest waits for the next check.
      if (net_state().sk < 0) break;
    }
  }
  p.pub.fetched = done;
  imsg("Now process deletes");
  FolderIndex& idx = mainidx();
  for (int i = static_cast<int>(idx.recs.size()) - 1; i >= 0; --i) {
    if (flag_has(idx.recs[static_cast<std::size_t>(i)][kFFlags], "deleted,")) {
      imsg("Delete %d\n", i);
      fld_killrec(i);
    }
  }
}

int fetch_one(MessageRecord& rec, int msgno, bool overwrite) {
  std::vector<Pending> one(1);
  Pending& p = one.front();
  if (!prepare(rec, msgno, overwrite, p)) return 0;
  if (!download(one, 1) || p.got != 1) {
    discard(p);
    reconnect();
    return 0;
  }
  commit(one);
  if (p.got != 1) return 0;
  (void)delete_durable(one, 1);
  finish(rec, p, overwrite);
  return 1;
}

int dummy_one(MessageRecord& rec, int /*msgno*/, std::string_view text, long size) {
  const int folder = fld_state().curfld;
  const int id = static_cast<int>(atoi_prefix(rec[kFId]));
  const std::string path = fld_item(folder, id);
  const std::string tmp = temp_path(folder, id);
  if (path.empty()) return 0;
  const std::string body = fld_stub_text(rec[kFSubject], rec[kFDate], rec[kFFrom], text);
  UniqueFd out(open_new(tmp));
  if (!out.valid() || !write_all(out.get(), body)) {
    emsg("%s", strprintf(lang_get("E17: Cannot create (%s) (%s) \n"), path.c_str(), std::strerror(errno)).c_str());
    out.reset();
    ::unlink(tmp.c_str());
    return 0;
  }
  if (!install_file(out, tmp, path, static_cast<long>(body.size()))) return 0;
  rec[kFBytes] = std::to_string(size);
  rec[kFRemote] = "1";
  return 1;
}

int pop_read_rbody(MessageRecord& rec, bool rules) {
  const int slot = popid(rec[kFPophost], rec[kFPopuser]);
  if (slot < 0) {
    emsg("Cant retrieve remote message as no matching pophost setting\n");
    return 0;
  }
  if (!pop_open(slot)) {
    emsg("%s", lang_get("E10: pop_open failed\n"));
    return 0;
  }
  if (list_uidl() < 0) {
    emsg("%s", lang_get("E11: Cant get uidl list\n"));
    return 0;
  }
  const int n = find_uidl(rec[kFUidl]);
  if (n < 0) {
    emsg("%s", lang_get("E12: Message must have been deleted"));
    rec[kFFlags] = "deleted,";
    return 0;
  }
  const long quota = g_ui.xdiskquota >= 0 ? g_ui.xdiskquota : ini_num("default_quota");
  if (quota > 0 && (g_ui.xdiskuse + atoi_prefix(rec[kFBytes])) / 1024 >= quota) {
    f_error(lang_get("E13: Disk quota exceeded (%s) leaving msg on POP server"), user_current().c_str());
    return 0;
  }
  if (!fetch_one(rec, n, true)) {
    emsg("%s", strprintf(lang_get("E14: There was an error retrieving message %d from POP host."), n).c_str());
    flag_add(rec[kFFlags], "bad,");
    return 0;
  }
  flag_remove(rec[kFFlags], "rbody,");
  rec[kFRemote] = slot_of(slot).xpop_del ? "0" : "1";
  imsg("Fetched 1 and removed flag 'rbody,'\n");
  // Last: the rules may move or delete the record.
  if (rules && hooks().rules && fld_state().curfld == 0) hooks().rules(static_cast<int>(atoi_prefix(rec[kFId])));
  return 1;
}

int empty_new() {
  const int slot = cur_slot();
  const std::string host = get_host(slot);
  const std::string user = pv().open_user.empty() ? effective_user(slot) : pv().open_user;
  FolderIndex& idx = mainidx();
  bool changed = false;
  for (int i = static_cast<int>(idx.recs.size()) - 1; i >= 0; --i) {
    MessageRecord& r = idx.recs[static_cast<std::size_t>(i)];
    const std::string path = fld_item(0, static_cast<int>(atoi_prefix(r[kFId])));
    if (flag_has(r[kFFlags], "new,")) {
      if (myremove(path) == 0)
        imsg("Empty new: Removed file %s\n", path.c_str());
      else
        imsg("Empty new: Cannot remove file %d %s\n", i, path.c_str());
      fld_killrec(i);
      changed = true;
    } else if (flag_remove(r[kFFlags], "rkeep,")) {
      changed = true;
    } else if (r[kFRemote] == "1" && r[kFPophost] == host && r[kFPopuser] == user) {
      if (myremove(path) == 0)
        imsg("Empty new: no rkeep Removed file %s\n", path.c_str());
      else
        emsg("Empty new: no rkeep Cannot remove file %d %s\n", i, path.c_str());
      fld_killrec(i);
      changed = true;
    }
  }
  return changed ? 1 : 0;
}

int empty_remote_newmail(bool all, bool purge) {
  const bool talk = !purge || ini_log_has("purge");
  bool every_deletes = true;
  for (const PopAccount& a : g_ui.pop)
    if (!a.xpop_del) every_deletes = false;
  if (every_deletes) {
    if (talk) imsg("Not emptying remote new mail cache as no del from server settings");
    if (!purge) return 0;
  }
  if (!fld_readxov(0)) {
    if (talk) imsg("Not emptying remote new mail cache as fld read failed");
    return 0;
  }
  if (fld_count() == 0) {
    if (talk) imsg("Remote new mail cache empty");
    return 0;
  }
  if (talk) imsg("Emptying remote new mail cache");
  ui_changed = true;
  const int slot = valid_slot(g_ui.xpop_cur) ? g_ui.xpop_cur : 0;
  const std::string host = get_host(slot);
  const std::string user = effective_user(slot);
  const bool keep_index = ini_true("keep_index") != 0;
  int removed = 0;
  for (MessageRecord& r : mainidx().recs) {
    flag_remove(r[kFFlags], "unseen,");
    const int id = static_cast<int>(atoi_prefix(r[kFId]));
    if (r[kFRemote].empty()) {
      imsg("no remote setting for msg %d", id);
      continue;
    }
    if (r[kFRemote] != "1") {
      if (purge) imsg("ER: Keeping local item %d %s", id, r[kFSubject].c_str());
      continue;
    }
    if (!all && !(r[kFPophost] == host && r[kFPopuser] == user)) continue;
    const std::string path = fld_item(0, id);
    if (myremove(path) != 0) {
      emsg("ER: Cannot remove file %d %s\n", id, path.c_str());
      continue;
    }
    ++removed;
    if (keep_index) {
      flag_remove(r[kFFlags], "rbody,");
      flag_add(r[kFFlags], "new,");
    } else {
      r[kFFlags] = "deleted,";
    }
  }
  if (removed == 0) return 0;
  FolderIndex& idx = mainidx();
  for (int i = static_cast<int>(idx.recs.size()) - 1; i >= 0; --i)
    if (flag_has(idx.recs[static_cast<std::size_t>(i)][kFFlags], "deleted,")) fld_killrec(i);
  (void)fld_write(0);
  return removed;
}

void kill_it(MessageRecord& /*rec*/, int msgno) {
  PopState& ps = pv().pub;
  NetState& ns = net_state();
  ps.killed = true;
  tcp_printf(ns.sk, "dele %d\r\n", msgno);
  if (read_line() && isok(ns.reason)) {
    ++ps.gnrej;
    ++g_ui.rejected;
    imsg("rejected = %d, %d", ps.gnrej, g_ui.rejected);
    ui_changed = true;
  } else {
    imsg("dele %d failed: %s", msgno, ns.reason.c_str());
  }
}

void r_delpop(int i) {
  if (i < 0) return;
  MessageRecord* rec = fld_getrec(i);
  if (rec == nullptr || (*rec)[kFRemote] != "1") return;
  const int slot = popid((*rec)[kFPophost], (*rec)[kFPopuser]);
  if (slot < 0) return;
  const std::string uid = (*rec)[kFUidl];
  if (!pop_open(slot) || list_uidl() < 0) return;
  const int n = find_uidl(uid);
  if (n < 0) {
    f_error(lang_get("Message not found on pop server (%s) maybe it has been deleted"), uid.c_str());
    return;
  }
  imsg("Deleting message %d %s\n", n, uid.c_str());
  NetState& ns = net_state();
  tcp_printf(ns.sk, "dele %d\r\n", n);
  if (!readok() && ns.sk >= 0) f_error(lang_get("Unable to delete item (%s)"), ns.reason.c_str());
}

const char* nice_fname(std::string_view text) {
  static std::string out;
  out.clear();
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 128 && std::isalnum(u)) || c == '_' || c == '-' || c == '.') out += c;
  }
  if (text.empty()) out = "attach";
  return out.c_str();
}

// ------------------------------------------------------------ pure cores

bool pop_tls_parse(std::string_view value, int port, PopTls& mode_r) {
  const std::string v = lower(trim(value));
  if (v.empty() || v == "auto") {
    mode_r = port == kPop3sPort ? PopTls::kImplicit : PopTls::kAuto;
    return true;
  }
  if (v == "stls" || v == "starttls") {
    mode_r = PopTls::kStls;
    return true;
  }
  if (v == "implicit") {
    mode_r = PopTls::kImplicit;
    return true;
  }
  if (v == "off") {
    mode_r = PopTls::kOff;
    return true;
  }
  mode_r = port == kPop3sPort ? PopTls::kImplicit : PopTls::kStls;
  return false;
}

bool pop_capa_stls(std::string_view line) {
  const std::string_view t = trim(line);
  return iequals(t.substr(0, t.find_first_of(" \t")), "stls");
}

int pop_parse_count(std::string_view reply) {
  if (!isok(reply)) return -1;
  std::size_t i = 0;
  while (i < reply.size() && reply[i] != ' ' && reply[i] != '\t') ++i;
  while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t')) ++i;
  if (i >= reply.size() || reply[i] < '0' || reply[i] > '9') return -1;
  long v = 0;
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
    v = v * 10 + (reply[i] - '0');
    if (v > 1000000000L) return -1;
  }
  return static_cast<int>(v);
}

void pop_parse_uidl_line(std::string_view line, int& num_r, std::string& uid_r) {
  num_r = 0;
  uid_r.clear();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  const std::size_t s = i;
  long v = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (v < 100000000L) v = v * 10 + (line[i] - '0');
    ++i;
  }
  if (i == s || (i < line.size() && !blank(line[i]))) return;
  num_r = static_cast<int>(v);
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t e = i;
  while (e < line.size() && !blank(line[e])) ++e;
  uid_r.assign(cut(line.substr(i, e - i), kField));
}

long pop_parse_list_size(std::string_view reply) {
  if (!isok(reply)) return -1;
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < reply.size() && reply[i] != ' ' && reply[i] != '\t') ++i;
    while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t')) ++i;
  }
  if (i >= reply.size() || reply[i] < '0' || reply[i] > '9') return -1;
  long v = 0;
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
    if (v > 100000000000L) return -1;
    v = v * 10 + (reply[i] - '0');
  }
  return v;
}

std::string pop_header_uid(std::string_view text) {
  std::string out(cut(text, kField));
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(u < 128 && std::isalnum(u)) && c != '@') c = '_';
  }
  return out;
}

int pop_uidl_max() {
  const long v = ini_num("uidl_max");
  return v > 0 && v < kUidlCeiling ? static_cast<int>(v) : (v >= kUidlCeiling ? kUidlCeiling : kUidlMaxDefault);
}

int pop_stream_count(long value) { return value >= 1 && value <= kStreamMaxMax ? static_cast<int>(value) : 1; }

FetchLimit pop_fetch_limit(const FetchLimits& lim, long size_bytes) {
  const long kb = size_bytes / 1024;
  if (kb >= lim.max_kbytes) return FetchLimit::kTooLarge;
  if (lim.set_status) return FetchLimit::kHeadersOnly;
  if (lim.mcache_kbytes >= 0 && kb >= lim.mcache_kbytes) return FetchLimit::kCacheStub;
  if (lim.quota_kb > 0 && (lim.diskuse + size_bytes) / 1024 >= lim.quota_kb) return FetchLimit::kQuota;
  return FetchLimit::kDownload;
}

ScreenAction pop_screen_decide(bool from_parent, bool self_addressed, bool on_reject_list, bool on_accept_list,
                               bool accept_list_empty, bool is_child) {
  if (from_parent || self_addressed) return ScreenAction::kAdd;
  if (on_reject_list) return ScreenAction::kReject;
  if (on_accept_list) return ScreenAction::kAdd;
  if (is_child) return ScreenAction::kToParent;
  if (!accept_list_empty) return ScreenAction::kReject;
  return ScreenAction::kAdd;
}

std::string_view pop_unstuff(std::string_view line) {
  if (!line.empty() && line[0] == '.') line.remove_prefix(1);
  return line;
}

}  // namespace ondral

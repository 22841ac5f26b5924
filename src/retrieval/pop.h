// pop.h - the POP3 session and the new-mail fetch
//
// The new-mail folder (folder 0) is a cache of the user's POP3 mailboxes.
// A check logs in (pop_open), lists the server (get_uidl: STAT, UIDL),
// reads every header with pipelined TOP commands (pop_read), appends the
// messages the cache does not know, downloads their bodies within the
// user's limits or leaves stubs (fetch_new), drops cached copies of mail
// gone from the server (empty_new) and writes the index back, sorted.
//
//   if (pop_open(g_ui.xpop_cur)) pop_read();   // closes the connection
//   ...
//   if (flag_has(rec[kFFlags], "rbody,")) pop_read_rbody(rec);
//
// Every connection (the login check, the check, a stub's body, deletions)
// is secured before the login as the account's TLS setting says, or ini
// pop_tls when it has none: TLS from the first byte (port 995), or STLS
// after the greeting when the server lists it in its CAPA answer. When TLS
// is required and cannot be had (no STLS, refused, a certificate that does
// not verify or names another server), the connection ends with a clear
// error and neither the user name nor the password has been sent.
//
// State:    PopState (the uid map, nstat, nstat_done, the open slot, the
//           counters of the request, the information message, the failed-
//           login flag), owned here, reset by pop_reset(). The connection
//           itself is net_state().sk (netio.h).
// Reads:    g_ui (pop slots, limits, xdiskuse, xnextid, sort_on, accept and
//           reject lists, xautoadd), the current folder index (fld.h), ini
//           keys pophost, port, original_pophost, valid_pop, pop_retry,
//           pop_busy, pop_delay, stream_max, mcache_kbytes, set_status,
//           last_first, read_status, read_flag, rset, keep_index,
//           hide_host, wardencgi, default_max_dmsgs, default_max_dkbytes,
//           default_quota, log, pop_tls (and tls_ca_file through netio).
// Limits:   ini uidl_max messages of a mailbox looked at (default
//           kUidlMaxDefault = 100000, at most kUidlCeiling; message numbers
//           past it are read and ignored, I6), the uid map holding one entry
//           per message looked at; ini stream_max (default 20) TOP
//           commands, and as many RETR and DELE commands, in flight, at
//           most kStreamMaxMax = 100; bodies made durable together: up to 100
//           messages or 16 MB; uids are cut to kField bytes.
// Failures: reported with f_error / emsg / imsg; an information message
//           (I5..I11) goes to PopState::xinfomsg and never fails the
//           request. A failed check never loses what was cached: a message
//           file is written to a temporary name and renamed only when the
//           whole body arrived and is synced to disk (a batch of bodies is
//           synced together, then its directory once); only then is the
//           server copy deleted, the message handed on (parent, rules) or
//           counted. Records still waiting for a body at the end of a check
//           are dropped, and cached records that the check could not
//           confirm are kept.
// Deleting: when the account does not keep mail on the server, the server
//           copies of a durable batch are asked to go with pipelined DELE
//           commands (stream_max in flight), every answer read in order.
//           The record is flagged "xdelwait," before its DELE is sent and
//           "xdel," only once the server answered both its DELE and the
//           QUIT (a POP3 server deletes nothing before QUIT). A refused
//           DELE is logged and the others go on; after a lost connection
//           the server keeps them all. Either way the record keeps
//           "xdelwait," and the next check asks again while the server
//           lists the message (never fetching it twice: the cached record
//           has its uid), and marks it "xdel," once the server does not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/fld.h"

namespace ondral {

inline constexpr int kUidlMaxDefault = 100000;
inline constexpr int kUidlCeiling = 10000000;
inline constexpr int kStreamMaxMax = 100;
inline constexpr int kPopRetryWaitMs = 2000;

// The port of POP3 with TLS from the first byte.
inline constexpr int kPop3sPort = 995;

// Why a connection that must be secure is not (besides tcp_tls_start's).
inline constexpr const char* kPopNoStls = "The mail server does not offer a secure connection";
inline constexpr const char* kPopStlsRefused = "The mail server refused a secure connection";

// How a POP3 connection gets TLS (ini pop_tls, or the account's setting).
enum class PopTls {
  kAuto,      // STLS when the server offers it, else plain
  kStls,      // STLS, and no login without it
  kImplicit,  // TLS from the first byte
  kOff,       // never
};

struct PopState {
  std::vector<std::string> map_uidl;  // uid by message number (1..min(count, uidl_max) once listed)
  int nstat = 0;                      // message count from STAT
  bool nstat_done = false;            // STAT and UIDL done on this connection
  int open_slot = -1;                 // slot of the open connection, -1 when none
  int nexamined = 0;                  // highest message number examined by the last check
  int nnew = 0;                       // messages added by the last check
  int gnrej = 0;                      // messages rejected in this request
  int fetched = 0;                    // bodies downloaded by the last fetch_new
  bool gbad = false;                  // the last login was refused
  bool killed = false;                // screening deleted something in this check
  std::string xinfomsg;               // information message for the next page
};

[[nodiscard]] PopState& pop_state();
// pop_reset - forgets the uid map and the counters (not the connection).
void pop_reset();

// ------------------------------------------------------------ session

// get_host / pop_port / pop_sport - host, port number and port text of a
// slot with the defaults: an empty host is ini pophost, then this machine;
// slot 0 uses ini port (default 110) and maps original_pophost to pophost.
[[nodiscard]] std::string get_host(int slot);
[[nodiscard]] int pop_port(int slot);
[[nodiscard]] std::string pop_sport(int slot);

// pop_tls_of - how a slot's connection is secured: the account's own
// setting (PopAccount::xpop_tls), else ini pop_tls, for the slot's port;
// an unknown value is logged and taken as the strict choice.
[[nodiscard]] PopTls pop_tls_of(int slot);

// popid - the first slot whose host and user equal these exactly, or -1.
[[nodiscard]] int popid(std::string_view host, std::string_view user);

// pop_open - connects to a slot, secures the connection (pop_tls_of) and
// logs in, with retries. 1 or 0. A connection that must be secure and is
// not reports "W31: <why>, so the password was not sent" (why: kTlsNotVerified,
// kTlsFailed, kPopNoStls, kPopStlsRefused) and is not retried.
[[nodiscard]] int pop_open(int slot);

// pop_open_check - a login test (no retries) on port 110 of host, or on the
// port given after a ':' in host, secured as ini pop_tls says for that
// port. The connection stays open. 1 or 0.
[[nodiscard]] int pop_open_check(std::string_view user, std::string_view pass, std::string_view host);

// pop_close - QUIT and close when a connection is open; when the QUIT is
// answered, the deletions this connection asked for hold ("xdelwait,"
// becomes "xdel," in the new-mail folder's index when it is current).
void pop_close();

// get_uidl - STAT and UIDL once per connection (TOP headers without
// UIDL). The message count, or 0.
int get_uidl();

// find_uidl - message number of a uid, or -1.
[[nodiscard]] int find_uidl(std::string_view uid);

// ---------------------------------------------------------- the check

// pop_read - checks the current slot's mailbox into folder 0 and closes
// the connection.
void pop_read();

// fetch_new - downloads the bodies the check found, stream_max RETR
// commands at a time; the limits, hand-overs and rules act on each message
// in the order of the walk, and the server copies of each durable batch
// are deleted (when the account says so) with stream_max DELE commands at
// a time before the batch is handed on.
void fetch_new();

// fetch_size - the size in bytes from "list n", or -1.
[[nodiscard]] long fetch_size(MessageRecord& rec, int msgno);

// fetch_one - downloads message msgno into rec's message file of the
// current folder (overwrite: replace an existing stub). 1 or 0.
[[nodiscard]] int fetch_one(MessageRecord& rec, int msgno, bool overwrite);

// dummy_one - writes the stub file of rec with an explanation; sets
// "bytes:" to size and "_remote" to "1". 1 or 0.
int dummy_one(MessageRecord& rec, int msgno, std::string_view text, long size);

// pop_read_rbody - fetches a stub's body from its server. 1 or 0. With
// rules (the user opened the stub), the filtering rules are then applied
// when rec is in the new-mail folder: rec may be gone from the index
// afterwards (moved or deleted), so look it up again by its id. Code that
// fetches a body in order to act on the message itself passes false.
[[nodiscard]] int pop_read_rbody(MessageRecord& rec, bool rules = true);

// empty_new - the end-of-check clean-up of folder 0; 1 if it changed.
int empty_new();

// empty_remote_newmail - drops the cached copies of mail still on a
// server (all: every slot, else the current one). Copies removed.
int empty_remote_newmail(bool all, bool purge);

// kill_it - deletes a rejected message on the server.
void kill_it(MessageRecord& rec, int msgno);

// r_delpop - deletes the server copy of the record at position i of the
// current index (-1: nothing).
void r_delpop(int i);

// nice_fname - only letters, digits and "_-."; "" gives "attach".
[[nodiscard]] const char* nice_fname(std::string_view text);

// ------------------------------------------- what the fetch hands over
// Sender screening, parent accounts, filtering rules and the pick list
// live above the fetch; the program names them once at start-up. A hook
// left null does nothing (the message is kept as it arrived).

// What screening decides for an arriving message.
enum class ScreenAction {
  kAdd,       // add it to the cache
  kReject,    // delete it on the server (kill_it)
  kToParent,  // hold it for the parent account
};

struct PopHooks {
  // screen - screens the sender of an arriving record (kAdd when null).
  ScreenAction (*screen)(const MessageRecord& rec) = nullptr;
  // parent_fwd - passes a downloaded message to the parent. 1 or 0.
  int (*parent_fwd)(MessageRecord& rec) = nullptr;
  // rules - applies the filtering rules to the record with this id in the
  // current index (the new-mail folder), whose body has just arrived. The
  // record may be moved or deleted: the fetch looks it up again by id.
  void (*rules)(int id) = nullptr;
  // autoadd - adds an address to the pick list.
  void (*autoadd)(std::string_view from) = nullptr;
};

// pop_set_hooks - names the hooks (kept across pop_reset).
void pop_set_hooks(const PopHooks& hooks);

// --------------------------------------------------------- pure cores

// pop_tls_parse - the mode for a pop_tls value (any case, blanks around
// ignored) and the port: "auto" or "" give kImplicit on port 995 and
// kAuto elsewhere; "stls" (or "starttls"), "implicit", "off" give their
// mode. False for any other value, and then mode_r is the strict choice for
// the port (kImplicit on 995, else kStls), so a misspelt setting never
// sends a password in the clear.
[[nodiscard]] bool pop_tls_parse(std::string_view value, int port, PopTls& mode_r);

// pop_capa_stls - a line of a CAPA listing announces STLS (its first word,
// any case).
[[nodiscard]] bool pop_capa_stls(std::string_view line);

// pop_parse_count - the number after "+OK" of a STAT reply; -1 when the
// reply is not "+" or carries no number.
[[nodiscard]] int pop_parse_count(std::string_view reply);

// pop_parse_uidl_line - one line of a UIDL listing: message number (0 when
// missing or not a number) and uid (cut to kField; "" when missing).
void pop_parse_uidl_line(std::string_view line, int& num_r, std::string& uid_r);

// pop_parse_list_size - the third word of a "+OK n size" reply, or -1.
[[nodiscard]] long pop_parse_list_size(std::string_view reply);

// pop_header_uid - a uid built from a Message-ID (or a Date with its white
// space removed): '.' and every byte that is not a letter, digit or '@'
// become '_'; cut to kField.
[[nodiscard]] std::string pop_header_uid(std::string_view text);

// pop_uidl_max - the uidl_max setting: the messages of a mailbox a check
// looks at (kUidlMaxDefault when not set or not positive).
[[nodiscard]] int pop_uidl_max();

// pop_stream_count - the stream_max setting as 1..100 (anything else 1).
[[nodiscard]] int pop_stream_count(long value);

// Outcome of the limits check for one message.
enum class FetchLimit {
  kDownload,     // fetch the body
  kTooLarge,     // at least xmax_download_kbytes: stub (I8)
  kHeadersOnly,  // set_status: stub
  kCacheStub,    // at least mcache_kbytes: stub (I9)
  kQuota,        // the quota would be reached: stop (I10)
};
struct FetchLimits {
  long max_kbytes = 4000;  // xmax_download_kbytes
  bool set_status = false;
  long mcache_kbytes = 10;  // negative: off
  long quota_kb = 0;        // 0: none
  long diskuse = 0;         // bytes
};
[[nodiscard]] FetchLimit pop_fetch_limit(const FetchLimits& lim, long size_bytes);

// pop_screen_decide - the screening order: from the parent, or From
// equal to To: add; on the reject list: reject; on the accept list: add;
// a child account: to the parent; a non-empty accept list: reject; else
// add.
[[nodiscard]] ScreenAction pop_screen_decide(bool from_parent, bool self_addressed, bool on_reject_list,
                                             bool on_accept_list, bool accept_list_empty, bool is_child);

// pop_unstuff - a RETR/TOP line without its byte-stuffing dot.
[[nodiscard]] std::string_view pop_unstuff(std::string_view line);

}  // namespace ondral

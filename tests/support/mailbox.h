// mailbox.h - a signed-in user with folders on disk, without a POP3 server
//
// Mailbox makes, in the test process, what a login and a fetch would have
// left in a Site's work area: the user's settings with a live session
// (session code, login time, client address) and cached messages in the
// folders (message files and index records). It uses the program's own
// storage code, so paths, formats and the session token are the real ones;
// the requests under test then run the built binary against that state.
//
//   Site site; site.ini();
//   Mailbox mb(site);
//   int id = mb.add("Subject: hi\n\nbody\n");
//   site.get("cmd=item&item=" + std::to_string(id) + "&utoken=" + mb.token());
//
// Header-only: it calls the subsystems, which the test programs link.
// Every call starts from a fresh in-process request state (start_request).
#pragma once

#include <string>
#include <string_view>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/platform.h"
#include "request/encode.h"
#include "request/globals.h"
#include "session/login.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral::test {

class Mailbox {
 public:
  // The user "name@host" with a session for client address 127.0.0.1.
  explicit Mailbox(const Site& site, const std::string& name = "alice", const std::string& host = "127.0.0.1")
      : site_(site), identity_(name + "@" + host) {
    open(true);
    g_ui.tcode = kCode;
    g_ui.xlast_login = static_cast<long>(now());
    g_ui.xremote_addr = "127.0.0.1";
    g_ui.pop[0].xpop_name = host;
    g_ui.pop[0].xpop_user = name;
    ui_changed = true;
    close();
    token_ = url_encode(make_token(identity_, std::to_string(kCode)));
  }

  // token - the session token, URL-encoded for a query string.
  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] const std::string& identity() const { return identity_; }

  // folder - names folder n (1 and up) so that requests may use it.
  void folder(int n, std::string_view name) {
    open(false);
    (void)add_folder(std::to_string(n) + " " + std::string(name));
    ui_changed = true;
    close();
  }

  // settings - changes the user's settings in place (the POP password for
  // a request that talks to a real server, the copies folder...).
  template <typename F>
  void settings(F change) {
    open(false);
    change(g_ui);
    close();
  }

  // view - the view options kept in the user's settings.
  void view(bool v_inline, bool v_headers = false) {
    open(false);
    g_ui.v_inline = v_inline ? 1 : 0;
    g_ui.v_headers = v_headers ? 1 : 0;
    close();
  }

  // add - stores a message (its text as the file holds it) in a folder with
  // an index record carrying flags; the new id.
  int add(std::string_view text, int fld = 0, std::string_view flags = {}) {
    open(false);
    int id = -1;
    if (fld_readxov(fld)) {
      MessageRecord rec{};
      rec[kFUidl] = "uidl-" + std::to_string(++seq_) + "-" + std::to_string(now());
      rec[kFMsgId] = "<" + rec[kFUidl] + "@test>";
      rec[kFFlags] = std::string(flags);
      rec[kFSubject] = header(text, "subject:");
      rec[kFFrom] = header(text, "from:");
      rec[kFDate] = header(text, "date:");
      rec[kFRemote] = "0";
      rec[kFBytes] = std::to_string(text.size());
      id = fld_addxov(rec);
      if (id > 0) write_file(fld_item(fld, id), text);
    }
    close();
    return id;
  }

  // path - the file of message id in folder.
  [[nodiscard]] std::string path(int fld, int id) {
    open(false);
    std::string p = fld_item(fld, id);
    close();
    return p;
  }

  // flags - the flag list of message id in folder, as the index holds it.
  [[nodiscard]] std::string flags(int fld, int id) {
    open(false);
    std::string f;
    if (fld_readxov(fld))
      if (MessageRecord* r = fld_getrec(fld_findid(id))) f = (*r)[kFFlags];
    close();
    return f;
  }

 private:
  static constexpr int kCode = 424242421;

  // header - the value of a header of a message text (first line only).
  static std::string header(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t e = text.find('\n', at);
      if (e == std::string_view::npos) e = text.size();
      std::string_view line = text.substr(at, e - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (line.size() > key.size() && iequals(line.substr(0, key.size()), key))
        return std::string(trim(line.substr(key.size())));
      at = e + 1;
    }
    return {};
  }

  void open(bool create) {
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    remote_addr = "127.0.0.1";
    user_set_current(identity_);
    (void)user_getinfo(create, create);
  }

  void close() {
    ui_changed = true;
    user_write();
    user_unlock();
  }

  const Site& site_;
  std::string identity_;
  std::string token_;
  int seq_ = 0;
};

}  // namespace ondral::test

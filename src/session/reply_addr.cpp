// reply_addr.cpp - the user's sender address and mail domain
#include "session/reply_addr.h"

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/form.h"
#include "retrieval/pop.h"
#include "session/login.h"

namespace ondral {
namespace {

// own_address - the local name when it holds '@', else local name, '@'
// and the mail domain.
std::string own_address() {
  std::string u = user_only(user_current());
  if (u.find('@') != std::string::npos) return u;
  return u + "@" + get_domain();
}

}  // namespace

std::string get_domain() {
  if (!g_ui.xdomain.empty()) return g_ui.xdomain;
  const std::string& d = wm_ini_get("domain");
  // "$pophost" takes the user's POP3 host setting, else the host of the POP slot now in use.
  if (d == "$pophost") return g_ui.xpophost.empty() ? get_host(g_ui.xpop_cur) : g_ui.xpophost;
  if (!d.empty()) return d;
  return host_name();
}

std::string reply_cut_second_at(std::string_view addr) {
  std::size_t from = 0;
  std::size_t i = 0;
  while (i < addr.size() && (addr[i] == ' ' || addr[i] == '\t')) ++i;
  // A leading double-quoted display name is skipped, so an '@' inside it does not count. With no
  // closing quote the search starts at the end, finds no '@' and returns the text whole.
  if (i < addr.size() && addr[i] == '"') {
    const std::size_t q = addr.find('"', i + 1);
    from = q == std::string_view::npos ? addr.size() : q + 1;
  }
  const std::size_t first = addr.find('@', from);
  if (first == std::string_view::npos) return std::string(addr);
  const std::size_t second = addr.find('@', first + 1);
  return std::string(addr.substr(0, second));
}

std::string get_reply() {
  // replyto_fixed ignores the form and overwrites the stored default on every call.
  if (ini_true("replyto_fixed")) {
    g_ui.dflt_reply = std::string(cut(own_address(), kRealNameMax));
    return g_ui.dflt_reply;
  }
  std::string_view r = cut(form_find("reply"), kReplyFieldMax);
  if (r.empty()) {
    if (g_ui.dflt_reply.empty()) g_ui.dflt_reply = std::string(cut(own_address(), kRealNameMax));
    r = g_ui.dflt_reply;
  }
  return reply_cut_second_at(r);
}

}  // namespace ondral

// links.cpp - links to the program's own pages
#include "session/links.h"

#include "config/ini.h"
#include "request/encode.h"
#include "session/tpl_vars.h"

namespace ondral {

// The script path is encoded once for attribute text and the token is read once, so every link
// from one SelfLinks carries the same token.
SelfLinks::SelfLinks() : action_(value_encode(ini_state().path_script)), token_(tpl_link_token()) {}

// The command and each value are URL-encoded, while argument names go in as given. Parameters are
// joined with "&amp;" because links are HTML attribute text.
std::string SelfLinks::operator()(std::string_view cmd, std::initializer_list<LinkArg> args) const {
  std::string out;
  out.reserve(action_.size() + token_.size() + 48);
  out += action_;
  out += "?cmd=";
  out += url_encode(cmd);
  out += "&amp;utoken=";
  out += token_;
  for (const LinkArg& a : args) {
    out += "&amp;";
    out += a.first;
    out += '=';
    out += url_encode(a.second);
  }
  return out;
}

}  // namespace ondral

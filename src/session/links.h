// links.h - links to the program's own pages
//
// Every link a page carries to another page of the program is made here,
// so that one rule decides whether the session token travels in it: the
// token is carried (URL-encoded, as "utoken") unless the request keeps it
// out of pages (a refused check, ini require_cookies), and then the field
// is present and empty. Links are HTML attribute text: parameters are
// joined with "&amp;", values URL-encoded.
//
//   SelfLinks links;
//   links("item", {{"item", "12"}, {"fld", "0"}})
//     -> "/cgi-bin/ondral?cmd=item&amp;utoken=TOKEN&amp;item=12&amp;fld=0"
//
// State:    none; a SelfLinks reads the script path and the token once.
// Failures: none.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ondral {

using LinkArg = std::pair<std::string_view, std::string_view>;

class SelfLinks {
 public:
  SelfLinks();

  // The link: script path, "?cmd=CMD", the token, then each argument.
  [[nodiscard]] std::string operator()(std::string_view cmd, std::initializer_list<LinkArg> args = {}) const;

  // The script path as an attribute text, and the token as links carry it.
  [[nodiscard]] const std::string& action() const { return action_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  std::string action_;
  std::string token_;
};

}  // namespace ondral

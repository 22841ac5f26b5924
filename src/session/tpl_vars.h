// tpl_vars.h - the common page variables
//
// tpl_init sets the variables every page may use (the program names it as
// the template engine's init hook); the pieces that are plain text
// arithmetic are separate so they can be tested without a request.
//
// State:    none.
// Limits:   kPoplistMax = 511 bytes of account pick list (an entry that
//           would pass it is left out whole); kPoplistWidthMax = 511.
// Failures: none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondral {

struct PopAccount;

inline constexpr std::size_t kPoplistMax = 511;
inline constexpr long kPoplistWidthMax = 511;

// tpl_init - refreshes the common page variables (before every page).
void tpl_init();

// tpl_link_token - the session token as links carry it: URL-encoded, or ""
// when the token is kept out of pages (the request's token-hiding flag, a
// refused POP3 login, or ini require_cookies).
[[nodiscard]] std::string tpl_link_token();

// tpl_pop_label - an account's label for the pick list: the user name,
// then "@" and the server unless the user name holds '@' already; cut to
// width when width is 1..kPoplistWidthMax (cut before escaping, so no
// entity is split), then HTML-escaped.
[[nodiscard]] std::string tpl_pop_label(std::string_view user, std::string_view server, long width);

// tpl_poplist - the account pick list of the six slots (slot 0 the user's
// own mailbox): slot 0, when its server is set, as "<option value=\"0\">
// LABEL" (the bare label with separator); slots 1..5 whose servers are set
// each as "</option>\n<option value=\"N\" selected>LABEL" ("selected" only
// for the current slot, else empty). Templates close the last option.
[[nodiscard]] std::string tpl_poplist(const PopAccount* slots, int nslots, int current, long width, bool separator);

// tpl_sort_parts - the sort key as the list page shows it: the field
// without a leading '-' ("arrival" when there is no key) and whether the
// order is ascending (a leading '-', or no key).
struct SortParts {
  std::string field;
  bool ascending = true;
};
[[nodiscard]] SortParts tpl_sort_parts(std::string_view sort_on);

// tpl_sort_words - the order the list shows, in words: "date, newest
// first", "subject, A to Z", "order of arrival, newest first" (for no
// key); a key without words of its own gives its field name.
[[nodiscard]] std::string tpl_sort_words(std::string_view sort_on);

// SortHeading - a list column heading: the key its link sorts by (the
// other way round when the list is already sorted by it), the arrow shown
// beside it (" ▲" for A to Z, oldest or smallest first; " ▼" the other way;
// "" when the list is not sorted by it) and its aria-sort value.
struct SortHeading {
  std::string next;
  std::string arrow;
  std::string aria;
};

// tpl_sort_heading - the heading of the column whose keys are down (the
// key shown A to Z, oldest or smallest first) and up, for the current
// key; first is the key of a first click.
[[nodiscard]] SortHeading tpl_sort_heading(std::string_view sort_on, std::string_view down, std::string_view up,
                                           std::string_view first);

}  // namespace ondral

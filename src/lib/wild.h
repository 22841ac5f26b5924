// wild.h - wildcard matching, pattern lists and wildcard directory listings
//
// match_wild is the one wildcard matcher of the program: every ini key that
// lists allowed hosts, users, addresses or folders is tested with
// list_match, and directory listings (wild_find2, wild_find_any) match
// entry names with it.
//
// Pattern syntax: "*" any run (also none; "**" is one "*"), "?" any one
// byte, "[abc]" / "[a-c]" / "[^a-c]" one byte of (not of) a class ("]" or
// "-" right after "[" or "[^" is literal; a "[" without a closing "]" is a
// literal "["), "\x" the byte x literally (a trailing "\" is a literal
// backslash), anything else itself, case-sensitive. The pattern "*" alone
// matches everything. Matching gives up as soon as the text runs out while
// the pattern still needs bytes, so a failed match costs at most one pass
// over the text per "*".
//
// State:    the message hook (installed by the front end at start-up).
// Limits:   kWildPathMax = 200 bytes of directory or pattern for listings;
//           list_match reads kField = 511 bytes of text and kWildPatternMax =
//           100 bytes of each pattern.
// Failures: listings that cannot open the directory find nothing; an
//           over-long directory or pattern finds nothing and reports
//           "wild_find2: Path or wild too long"; more entries than the
//           caller's maximum reports "maxwild exceeded %d>%d". Both reports go
//           through the message hook (standard error when none is set).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ondral {

inline constexpr std::size_t kWildPathMax = 200;
inline constexpr std::size_t kWildPatternMax = 100;

// WildMsgHook - receives error-level messages of this module (one text,
// no trailing newline needed).
using WildMsgHook = void (*)(const char* text);

// wild_set_msg_hook - installs the receiver of error-level messages (null:
// standard error).
void wild_set_msg_hook(WildMsgHook hook);

// match_wild - 1 when text matches the whole pattern, else 0.
[[nodiscard]] int match_wild(std::string_view pattern, std::string_view text);

// list_match - 1 when text matches the comma-separated pattern list: both
// sides are lower-cased, each pattern is taken as written (blanks count) and
// cut to kWildPatternMax, "!pattern" is a negative pattern, and the last
// pattern that matches decides (1 positive, 0 negative; none matching: 0).
[[nodiscard]] int list_match(std::string_view list, std::string_view text);

// wild_find2 - the names (without the directory) of the entries of dir that
// match pattern, sorted by name, at most max of them; "." and ".." are never
// listed. Returns how many were stored in names_r (which is replaced).
int wild_find2(std::string_view dir, std::string_view pattern, std::vector<std::string>& names_r, int max);

// wild_find_any - 1 when at least one entry of dir matches pattern.
[[nodiscard]] int wild_find_any(std::string_view dir, std::string_view pattern);

}  // namespace ondral

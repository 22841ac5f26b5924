// wild.cpp - wildcard matching, pattern lists and wildcard directory listings
#include "lib/wild.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "lib/strutil.h"

namespace ondral {
namespace {

// When no hook is set, messages go to standard error.
WildMsgHook g_msg_hook = nullptr;

void wild_msg(const std::string& text) {
  if (g_msg_hook) {
    g_msg_hook(text.c_str());
    return;
  }
  (void)std::fprintf(stderr, "%s\n", text.c_str());
}

// kAbort means the text ran out while pattern remained. A '*' loop passes it straight up, because
// a later start position leaves even less text to match.
enum class Match { kNo, kYes, kAbort };

// wild_class_end - index of the "]" closing the class that opens at p[i]
// ("["), or npos when the class is not closed.
std::size_t wild_class_end(std::string_view p, std::size_t i) {
  // Skips '^' and then one leading ']' or '-', which are members. So "[]a]" closes at its second
  // ']'.
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && (p[j] == ']' || p[j] == '-')) ++j;  // literal first member
  for (; j < p.size(); ++j)
    if (p[j] == ']') return j;
  return std::string_view::npos;
}

// wild_class_has - whether c is in the class p[b..e) (between the brackets).
bool wild_class_has(std::string_view p, std::size_t b, std::size_t e, unsigned char c) {
  bool reverse = false;
  if (b < e && p[b] == '^') {
    reverse = true;
    ++b;
  }
  bool matched = false;
  std::size_t j = b;
  if (j < e && (p[j] == ']' || p[j] == '-')) {
    if (static_cast<unsigned char>(p[j]) == c) matched = true;
    ++j;
  }
  for (; j < e; ++j) {
    unsigned char pc = static_cast<unsigned char>(p[j]);
    // '-' forms a range only with a member on each side, compared by byte value. A '-' at the end
    // is a plain member.
    if (pc == '-' && j > b && j + 1 < e) {
      unsigned char lo = static_cast<unsigned char>(p[j - 1]);
      unsigned char hi = static_cast<unsigned char>(p[j + 1]);
      if (c >= lo && c <= hi) matched = true;
      ++j;
    } else if (pc == c) {
      matched = true;
    }
  }
  // A '^' inverts the answer.
  return matched != reverse;
}

Match wild_do(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  for (; pi < p.size(); ++pi, ++ti) {
    char pc = p[pi];
    // Only '*' can match the empty rest of the text; any other pattern byte past the end aborts.
    if (ti >= t.size() && pc != '*') return Match::kAbort;
    unsigned char tc = ti < t.size() ? static_cast<unsigned char>(t[ti]) : 0;
    switch (pc) {
      case '\\':
        // A trailing backslash stands for itself.
        if (pi + 1 < p.size()) ++pi;
        if (static_cast<unsigned char>(p[pi]) != tc) return Match::kNo;
        break;
      case '?':
        break;
      case '*': {
        while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
        // A trailing run of '*' matches whatever text remains, including none.
        if (pi + 1 == p.size()) return Match::kYes;
        // Tries the rest of the pattern at each remaining text position, stopping at the first
        // result that is not kNo.
        for (; ti < t.size(); ++ti) {
          Match m = wild_do(p, pi + 1, t, ti);
          if (m != Match::kNo) return m;
        }
        return Match::kAbort;
      }
      case '[': {
        std::size_t end = wild_class_end(p, pi);
        if (end == std::string_view::npos) {
          // An unclosed '[' is compared as a plain byte.
          if (tc != '[') return Match::kNo;  // unclosed: a literal "["
          break;
        }
        if (!wild_class_has(p, pi + 1, end, tc)) return Match::kNo;
        // Moves to the closing ']'; the loop's increment then steps past it.
        pi = end;
        break;
      }
      default:
        if (static_cast<unsigned char>(pc) != tc) return Match::kNo;
        break;
    }
  }
  // Pattern used up: a match only if the text is used up too.
  return ti == t.size() ? Match::kYes : Match::kNo;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// wild_scan - calls f(name) for every entry of dir matching pattern (not
// "." or ".."); f returns false to stop. false when the listing was refused.
template <typename F>
bool wild_scan(std::string_view dir, std::string_view pattern, F f) {
  // Both dir and pattern are limited to kWildPathMax bytes; a longer one is refused with a
  // message.
  if (dir.size() > kWildPathMax || pattern.size() > kWildPathMax) {
    wild_msg("wild_find2: Path or wild too long");
    return false;
  }
  // A pattern naming a subdirectory ("sub/*.dat") lists that subdirectory.
  std::string path(dir);
  std::string_view pat = pattern;
  if (auto slash = pat.rfind('/'); slash != std::string_view::npos) {
    path += '/';
    path += pat.substr(0, slash);
    pat = pat.substr(slash + 1);
  }
  if (path.empty()) path = ".";
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  // A directory that cannot be opened counts as a listing with no matches.
  if (!d) return true;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (match_wild(pat, name) && !f(name)) break;
  }
  return true;
}

}  // namespace

void wild_set_msg_hook(WildMsgHook hook) { g_msg_hook = hook; }

int match_wild(std::string_view pattern, std::string_view text) {
  // A lone "*" matches anything, even the empty text.
  if (pattern == "*") return 1;
  return wild_do(pattern, 0, text, 0) == Match::kYes ? 1 : 0;
}

int list_match(std::string_view list, std::string_view text) {
  // Both the text and each pattern are lowered, so the list matches without case. Patterns are cut
  // to kWildPatternMax.
  std::string t = lower(cut(text, kField));
  int result = 0;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t comma = list.find(',', pos);
    std::size_t end = comma == std::string_view::npos ? list.size() : comma;
    std::string pat = lower(cut(list.substr(pos, end - pos), kWildPatternMax));
    pos = comma == std::string_view::npos ? list.size() : comma + 1;
    bool negative = !pat.empty() && pat[0] == '!';
    std::string_view p = negative ? std::string_view(pat).substr(1) : std::string_view(pat);
    // The last matching entry wins. For "*,!*.tmp", "a.tmp" gets 1 and then 0; "a.dat" keeps 1.
    if (match_wild(p, t)) result = negative ? 0 : 1;
  }
  return result;
}

int wild_find2(std::string_view dir, std::string_view pattern, std::vector<std::string>& names_r, int max) {
  names_r.clear();
  // A negative max is treated as 0.
  if (max < 0) max = 0;
  wild_scan(dir, pattern, [&](std::string_view name) {
    names_r.emplace_back(name);
    return true;  // keep counting so the report tells how many there were
  });
  // Sorted because readdir gives no order. The names kept after the cut are therefore the first
  // ones in sorted order.
  std::sort(names_r.begin(), names_r.end());
  if (names_r.size() > static_cast<std::size_t>(max)) {
    wild_msg(strprintf("maxwild exceeded %zu>%d", names_r.size(), max));
    names_r.resize(static_cast<std::size_t>(max));
  }
  return static_cast<int>(names_r.size());
}

int wild_find_any(std::string_view dir, std::string_view pattern) {
  bool any = false;
  // Stops at the first match.
  wild_scan(dir, pattern, [&](std::string_view) {
    any = true;
    return false;
  });
  return any ? 1 : 0;
}

}  // namespace ondral

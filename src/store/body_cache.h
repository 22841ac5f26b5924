// body_cache.h - the message body a user's page showed last, kept ready
//
// Showing a large message costs a walk over all its parts and, for HTML
// mail, a parse of the HTML. Showing the same page again (a reload, the
// way back from a reply, the next look at a long message) need not cost it
// twice: the user's directory keeps the one body shown last, in
// "body.cache", under a key that names everything the body was made from
// (the caller's digest of the message file, the request and the settings),
// with the page variables the rendering set.
//
//   BodyCache c;
//   if (body_cache_read(key, c)) show(c.body);          // same key, whole file
//   else { c = render(); body_cache_write(key, c); }
//
// The file is derived data: it is replaced in one step (a temporary file
// renamed over it, never synced: a crash loses at worst the next hit), and
// trusted only when its key is the one asked for, its length is what its
// header says and its checksum is right. It goes at sign-out and whenever
// a message file is removed (myremove), so no text of deleted mail stays
// behind in it.
//
// State:    none.
// Reads:    the current user's directory (user_fname).
// Limits:   a body of more than kBodyCacheMax bytes is not kept.
// Failures: a file that cannot be read or written is a miss, logged
//           (imsg); nothing is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondral {

inline constexpr std::size_t kBodyCacheMax = std::size_t{8} << 20;

struct BodyCache {
  std::string body;                                       // the rendered body, as written to the page
  std::vector<std::pair<std::string, std::string>> vars;  // page variables the rendering set
};

// body_cache_read - the kept body when the file holds `key` and is whole.
[[nodiscard]] bool body_cache_read(std::string_view key, BodyCache& out);

// body_cache_write - keeps `entry` under `key` in place of what was kept.
// Keys and variable names hold no line ends.
void body_cache_write(std::string_view key, const BodyCache& entry);

// body_cache_drop - forgets the kept body (no file is fine).
void body_cache_drop();

// body_cache_text / body_cache_parse - the file's content and its reading
// back; parse is false for anything but a whole file of `key`. Pure; for
// the functions above and for tests.
[[nodiscard]] std::string body_cache_text(std::string_view key, const BodyCache& entry);
[[nodiscard]] bool body_cache_parse(std::string_view text, std::string_view key, BodyCache& out);

}  // namespace ondral

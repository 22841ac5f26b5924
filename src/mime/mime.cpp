// mime.cpp - the message buffer, line readers, part numbering and decoders
#include "mime/mime.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "config/ini.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "lib/strutil.h"
#include "request/vars.h"

namespace ondral {

namespace {

// The one message state that the buffer, the display and part readers and the header helpers all
// share; mime_reset and get_line_reset put it back to its start.
MimeState g_mime;
// Boundaries registered by every walk over the message; the overloads without a table argument use
// this one.
BoundaryTable g_bound;

// Compared case-insensitively against the first three bytes of a word only, so "June" and "JUNE"
// both match "jun"; xmonth_find returns the index plus one, month_find the bare index.
constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};

// tzone_find turns a row into seconds as minutes_west * 60 - dst * 3600, so a dst of 1 takes one
// hour off the westward offset.
struct Zone {
  const char* name;
  int dst;
  int minutes_west;
};

// Traced through tzone_find: "est" gives 300 * 60 = 18000, "edt" gives 18000 - 3600 = 14400, and
// "cet" with -60 gives -3600, so zones east of Greenwich come out negative.
constexpr Zone kZones[] = {
    {"gmt", 0, 0},      {"ut", 0, 0},       {"utc", 0, 0},      {"cut", 0, 0},
    {"z", 0, 0},        {"wet", 0, 0},      {"bst", 1, 0},      {"nst", 0, 210},
    {"ndt", 1, 210},    {"ast", 0, 240},    {"adt", 1, 240},    {"est", 0, 300},
    {"edt", 1, 300},    {"cst", 0, 360},    {"cdt", 1, 360},    {"mst", 0, 420},
    {"mdt", 1, 420},    {"pst", 0, 480},    {"pdt", 1, 480},    {"yst", 0, 540},
    {"ydt", 1, 540},    {"akst", 0, 540},   {"akdt", 1, 540},   {"hst", 0, 600},
    {"hast", 0, 600},   {"hadt", 1, 600},   {"ces", 1, -120},   {"cest", 1, -120},
    {"mez", 0, -60},    {"mezt", 1, -120},  {"cet", 0, -60},    {"met", 0, -60},
    {"eet", 0, -120},   {"msk", 0, -180},   {"msd", 1, -240},   {"wast", 0, -480},
    {"wadt", 1, -540},  {"hkt", 0, -480},   {"cct", 0, -480},   {"jst", 0, -540},
    {"kst", 0, -540},   {"kdt", 0, -600},   {"cast", 0, -570},  {"cadt", 1, -570},
    {"east", 0, -600},  {"eadt", 1, -600},  {"nzst", 0, -720},  {"nzdt", 1, -720},
};

// The position of each character is its 6-bit value; sencode_base64 indexes it directly and
// make_b64_table inverts it.
constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the base64 alphabet; 64 for '=', -1 outside.
constexpr std::array<signed char, 256> make_b64_table() {
  std::array<signed char, 256> t{};
  // Every byte starts as -1, so decode_base64 rejects any byte outside the alphabet.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
  // 64 lies outside the 0-63 data values, so the group decoder can count padding, and its mask
  // with 63 turns the '=' into zero bits.
  t['='] = 64;
  return t;
}
constexpr std::array<signed char, 256> kB64Val = make_b64_table();

// Returns -1 for a non-hex byte; callers check both digits are non-negative before combining them
// as hi * 16 + lo.
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A number kept in a range that any int holds, for the date arithmetic.
int clamp_int(long v) { return static_cast<int>(std::clamp(v, -100000L, 100000L)); }

}  // namespace

// ---------------------------------------------------------------------------

// mime_line - one line of a buffer under a reader's rules
std::optional<std::string_view> mime_line(std::string_view buf, LineCursor& cur, LineEnd mode,
                                          std::size_t limit) {
  // Once a cursor has reached its end it stays there; callers restart a reader by giving it a
  // fresh LineCursor.
  if (cur.end) return std::nullopt;
  const std::size_t n = buf.size();
  // Keeps the start inside the buffer, so a cursor left beyond a shorter buffer yields one empty
  // last line instead of reading out of range.
  const std::size_t at = std::min(cur.at, n);
  const char* base = buf.data();
  std::size_t i = n;
  // In this mode only CR ends a line, so a bare LF stays inside the returned text.
  if (mode == LineEnd::kCrOnly) {
    const void* p = std::memchr(base + at, '\r', n - at);
    if (p != nullptr) i = static_cast<std::size_t>(static_cast<const char*>(p) - base);
  } else {
    for (std::size_t k = at; k < n; ++k) {
      if (base[k] == '\r' || base[k] == '\n') {
        i = k;
        break;
      }
    }
  }
  // The returned line never includes its terminator.
  std::string_view line = buf.substr(at, i - at);
  // Without a terminator the rest is the last line. For "a\r\n" the first call gives "a" with at =
  // 3, and the second finds at == n and gives one empty line with end set; only the call after
  // that returns nullopt.
  if (i >= n) {
    cur.end = true;
    cur.at = n;
  } else if (buf[i] == '\n') {
    cur.at = i + 1;
  } else if (mode == LineEnd::kCrOrLf) {
    cur.at = std::min(i + 2, n);  // the byte after a CR is skipped whatever it is
  } else {
    // A CR LF pair is consumed as one terminator and a lone CR as one byte.
    cur.at = (i + 1 < n && buf[i + 1] == '\n') ? i + 2 : i + 1;
  }
  // The view points into buf and holds only while that buffer is not changed.
  return cut(line, limit);
}

// ---------------------------------------------------------------------------

MimeState& mime_state() { return g_mime; }

BoundaryTable& boundary_table() { return g_bound; }

// mime_reset - forget the message, the readers and the boundaries
void mime_reset() {
  // Resets the readers and the boundary table together, so no boundary from an earlier message can
  // match lines of the next one.
  g_mime = MimeState{};
  g_bound = BoundaryTable{};
}

// msg_add - append text to the message buffer
void msg_add(std::string_view text) {
  MimeState& s = g_mime;
  // Set even when the text is dropped, so the readers still run over what was kept.
  s.have_buf = true;
  // Each call is tested whole: text that would pass kMsgBufMax is dropped entirely, never cut, and
  // the message is printed only once until get_line_reset clears dropped.
  if (s.msg_p.size() + text.size() > kMsgBufMax) {
    if (!s.dropped) emsg("Message too large, the rest is not shown (%zu bytes)\n", kMsgBufMax);
    s.dropped = true;
    return;
  }
  s.msg_p.append(text);
}

// The view is invalidated by any later msg_add that makes the string reallocate, and by
// get_line_reset.
std::string_view msg_view() { return g_mime.msg_p; }

// get_line_reset - empty the buffer and restart the display reader
void get_line_reset() {
  g_mime.msg_p.clear();
  // shrink_to_fit hands the memory of a large message back rather than only emptying it.
  g_mime.msg_p.shrink_to_fit();
  g_mime.have_buf = false;
  g_mime.dropped = false;
  g_mime.disp = LineCursor{};
}

void get_line_rewind() { g_mime.disp.at = 0; }

// get_line - next line for display
std::optional<std::string_view> get_line() {
  // Before any msg_add there are no lines at all, not even an empty one.
  if (!g_mime.have_buf) return std::nullopt;
  // Display lines split at CR or LF and are cut to kLineMax.
  return mime_line(g_mime.msg_p, g_mime.disp, LineEnd::kCrOrLf, kLineMax);
}

void part_rewind() { g_mime.part = LineCursor{}; }

// part_line - next line for the part walks
std::optional<std::string_view> part_line() {
  // At 0 the reader restarts; an empty buffer stays at its end, or it would
  // return empty lines forever.
  if (g_mime.part.at == 0 && !g_mime.msg_p.empty()) g_mime.part.end = false;
  // Part lines split at CR only and are cut to kPartLineMax, the same rules part_next uses on its
  // own cursor.
  if (!g_mime.have_buf) return std::nullopt;
  return mime_line(g_mime.msg_p, g_mime.part, LineEnd::kCrOnly, kPartLineMax);
}

// ---------------------------------------------------------------------------

// boundary_add - register the boundary named in a header line
void boundary_add(BoundaryTable& t, std::string_view line) {
  // Tried in this order; a mixed spelling such as "bOundary=" is not found. All three have the
  // same length, so kMarks[0].size() skips whichever one matched.
  static constexpr std::string_view kMarks[] = {"boundary=", "Boundary=", "BOUNDARY="};
  std::size_t pos = std::string_view::npos;
  for (std::string_view m : kMarks) {
    pos = line.find(m);
    if (pos != std::string_view::npos) break;
  }
  if (pos == std::string_view::npos) return;
  std::string_view rest = line.substr(pos + kMarks[0].size());
  std::string_view b;
  // Only a quote that opens the value quotes it: a quote further on belongs
  // to another parameter (boundary=1; comment="") and must not replace it.
  if (!rest.empty() && rest[0] == '"') {
    b = rest.substr(1);
    b = b.substr(0, b.find('"'));
  } else {
    // Unquoted, the value ends at ';' or a blank: "boundary=abc; x=1" gives "abc".
    b = rest.substr(0, rest.find(';'));
    b = b.substr(0, b.find(' '));
  }
  b = cut(b, kBoundLenMax);
  // An empty boundary would make every line that starts with "--" a delimiter.
  if (b.empty()) return;
  // Stored with its "--" prefix, as it appears on delimiter lines, so boundary_check can compare
  // whole line prefixes.
  std::string entry = "--";
  entry.append(b);
  // Every walk passes the same header lines again: keep one entry each, so
  // that repeated walks cannot fill the table and lock out new boundaries.
  if (std::find(t.bound.begin(), t.bound.end(), entry) != t.bound.end()) return;
  // Once the table holds kBoundMax entries, further boundaries are ignored without a message.
  if (t.bound.size() >= kBoundMax) return;
  if (ini_log_has("mime")) imsg("Boundary added (%s)\n", printable(entry, 600).c_str());
  t.bound.push_back(std::move(entry));
}

void boundary_add(std::string_view line) { boundary_add(g_bound, line); }

// boundary_check - does the line start with a registered delimiter
int boundary_check(BoundaryTable& t, std::string_view line) {
  // Reset on every call so that the flag describes only the line just checked.
  t.endbound = false;
  if (line.size() < 2 || line[0] != '-' || line[1] != '-') return 0;
  // The longest registered delimiter that starts the line wins: with "--x"
  // and "--x.ALT" both registered, "--x.ALT--" closes the inner multipart
  // rather than opening a part of the outer one.
  const std::string* best = nullptr;
  for (const std::string& b : t.bound) {
    // A prefix match: text after the delimiter, such as trailing blanks or "--", does not stop the
    // match.
    if (line.size() < b.size() || line.compare(0, b.size(), b) != 0) continue;
    if (best == nullptr || b.size() > best->size()) best = &b;
  }
  if (best != nullptr) {
    const std::string& b = *best;
    // substr gives fewer than two bytes on a short line, so "--x" alone opens a part while "--x--"
    // sets endbound.
    if (line.substr(b.size(), 2) == "--") {
      t.endbound = true;
      if (ini_log_has("mime")) imsg("end of boundary\n");
    } else if (ini_log_has("mime")) {
      imsg("Boundary matched (%s) \n", printable(b, 600).c_str());
    }
    // 1 for both opening and closing delimiters; callers read endbound to tell them apart.
    return 1;
  }
  return 0;
}

int boundary_check(std::string_view line) { return boundary_check(g_bound, line); }

void boundary_clear() { g_bound = BoundaryTable{}; }

bool endbound() { return g_bound.endbound; }

std::string get_boundary(int i) {
  // An index outside the table gives an empty string.
  if (i < 0 || static_cast<std::size_t>(i) >= g_bound.bound.size()) return {};
  return g_bound.bound[static_cast<std::size_t>(i)];
}

// ---------------------------------------------------------------------------

// head_match - the value of a header line named key
std::optional<std::string> head_match(std::string_view key, std::string_view line) {
  // A case-insensitive prefix test, with the key normally ending in its colon, as "content-type:".
  if (key.empty() || line.size() < key.size() || !iequals(line.substr(0, key.size()), key))
    return std::nullopt;
  // One byte after the key, taken to be the blank after the colon, is skipped whatever it is; min
  // keeps a line equal to the key from running past its end, giving an empty value.
  std::size_t from = std::min(key.size() + 1, line.size());
  return std::string(cut(line.substr(from), kHeadMax));
}

// head_append - add a continuation line to a header value
void head_append(std::string& value, std::string_view line) {
  // A value never grows past kHeadMax; a continuation line is cut to the room left.
  if (value.size() >= kHeadMax) return;
  value.append(cut(line, kHeadMax - value.size()));
}

// Stores the value in the caller's string and remembers its address, so head_cat appends
// continuation lines to it; that string must outlive those calls, or no_last must be called first.
int head_get(std::string_view key, std::string& out_r, std::string_view line) {
  std::optional<std::string> v = head_match(key, line);
  if (!v) return 0;
  out_r = std::move(*v);
  g_mime.last = &out_r;
  return 1;
}

void no_last() { g_mime.last = nullptr; }

int head_cat(std::string_view line) {
  // Returns 0 when no header is open for continuation.
  if (g_mime.last == nullptr) return 0;
  head_append(*g_mime.last, line);
  return 1;
}

int head_getv(std::string_view key, std::optional<std::string>& value_r, std::string_view line) {
  std::optional<std::string> v = head_match(key, line);
  // An empty value counts as not found and leaves value_r untouched.
  if (!v || v->empty()) return 0;
  value_r = std::move(*v);
  return 1;
}

int head_catv(std::optional<std::string>& value_r, std::string_view text) {
  std::size_t have = value_r ? value_r->size() : 0;
  // The joined text must stay under 512 bytes; otherwise nothing is appended and 0 is returned. An
  // absent value counts as empty.
  if (have + text.size() >= 512) return 0;
  std::string joined = value_r ? *value_r : std::string();
  joined.append(text);
  value_r = std::move(joined);
  return 1;
}

// ---------------------------------------------------------------------------

std::string_view nopath(std::string_view name) {
  // Cuts after the last '/', '\\' or ':', so "C:\\dir\\a.txt" gives "a.txt".
  std::size_t p = name.find_last_of("/\\:");
  return p == std::string_view::npos ? name : name.substr(p + 1);
}

std::string_view strip_brackets(std::string_view s) {
  // Only a value that opens with '<' is changed; without a closing '>' the rest of the text is
  // kept, so "<id@x>" gives "id@x".
  if (s.empty() || s[0] != '<') return s;
  s.remove_prefix(1);
  return s.substr(0, s.find('>'));
}

// part_clean_name - a message's name made safe as one file-name component
std::string part_clean_name(std::string_view name) {
  std::string out;
  // Bytes outside letters, digits, '_', '-' and '.' are dropped, not replaced: "my file(1).pdf"
  // becomes "myfile1.pdf".
  for (unsigned char c : nopath(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_isdigit(c) || c == '_' ||
                c == '-' || c == '.';
    if (keep) out += static_cast<char>(c);
    if (out.size() >= kCleanNameMax) break;
  }
  // Only dots (".", "..", "...") would name a directory on some systems.
  if (out.find_first_not_of('.') == std::string::npos) out = "attach";
  return out;
}

// Any line starting with "begin" counts, such as "begin 644 a.gif".
bool uu_begin(std::string_view line) { return line.substr(0, 5) == "begin"; }

// A line starting with "end", or a lone backtick, closes a uuencoded block.
bool uu_end(std::string_view line) { return line.substr(0, 3) == "end" || line == "`"; }

// part_next - the next named part of a walk
int part_next(PartWalk& w, BoundaryTable& t, std::string& name_r, int n) {
  name_r.clear();
  // n == 0 restarts only the counters; the caller supplies the cursor, so it must also be at the
  // start for a fresh walk.
  if (n == 0) {
    w.msgn = 0;
    w.inhead = false;
  }
  // Lets a blank line tell whether a "message/" line was seen in this call's header and not in an
  // earlier one.
  const int base = w.msgn;
  while (std::optional<std::string_view> got = mime_line(w.msg, w.cur, LineEnd::kCrOnly, kPartLineMax)) {
    std::string_view line = *got;
    // A blank line closes a part header. The part is returned if it carried a name or a message
    // type; otherwise the walk goes on, with the part still counted in n.
    if (line.empty()) {
      w.inhead = false;
      if (!name_r.empty()) return n;
      if (w.msgn > base) {
        name_r = strprintf("message %d", w.msgn);
        return n;
      }
      continue;
    }
    // Every line may declare a boundary, so a nested multipart declared in a part header is
    // recognised as soon as the walk reaches it.
    boundary_add(t, line);
    if (boundary_check(t, line)) {
      if (t.endbound) continue;
      w.inhead = true;
      // Past kPartMax the cursor is ended, so later calls on the same cursor return -1 at once.
      if (++n > kPartMax) {
        imsg("Too many parts, the rest is not listed (%d)\n", n);
        w.cur.end = true;
        return -1;
      }
      continue;
    }
    if (!w.inhead) continue;
    // Also matches "filename=", so either parameter names the part.
    std::size_t p = line.find("name=");
    if (p != std::string_view::npos) {
      std::string_view v = line.substr(p + 5);
      if (!v.empty() && v[0] == '"') {
        v.remove_prefix(1);
        v = v.substr(0, v.find('"'));
      } else {
        v = v.substr(0, v.find_first_of(" ;,"));
      }
      name_r.assign(cut(nopath(v), kHeadMax));
    } else if (contains(line, "message/")) {
      ++w.msgn;
    }
  }
  // -1 means the buffer ran out with no further named part.
  return -1;
}

int part_next(std::string& name_r, int n) {
  MimeState& s = g_mime;
  // Reopens the part reader at position 0, as part_line does, before the walk's state is copied
  // out of g_mime; the results are written back afterwards so that the next call continues from
  // here.
  if (s.part.at == 0 && !s.msg_p.empty()) s.part.end = false;
  if (!s.have_buf) {
    name_r.clear();
    return -1;
  }
  PartWalk w{s.msg_p, s.part, s.part_inhead, s.msgn};
  int r = part_next(w, g_bound, name_r, n);
  s.part = w.cur;
  s.part_inhead = w.inhead;
  s.msgn = w.msgn;
  return r;
}

// part_list_build - the attachment links of a message
std::string part_list_build(std::string_view msg, BoundaryTable& t, const PartLinks& links,
                            std::string& names_r) {
  // names_r collects the cleaned names, each followed by a blank, up to kPartNamesMax; a name that
  // does not fit is left out, but its link is still built.
  names_r.clear();
  std::string out;
  PartWalk w{msg, LineCursor{}, false, 0};
  std::string name;
  const std::string token = url_encode(links.utoken);
  // The item comes from the request: it must not break out of the attribute.
  const std::string item = url_encode(links.item);
  int n = 0;
  // Each call starts from the number the last one returned, so the part numbers in the links are
  // the delimiter counts of part_next.
  while ((n = part_next(w, t, name, n)) > 0) {
    std::string clean = part_clean_name(name);
    if (names_r.size() + clean.size() + 1 <= kPartNamesMax) {
      names_r += clean;
      names_r += ' ';
    }
    // The visible text is the name with its encoded words decoded and then encoded as a value; the
    // cleaned name is used in the URL.
    std::string shown = value_encode(rfc1522s(name));
    std::string entry;
    // With no_slash the cleaned name appears only at the end of the query; with wml only plain
    // names are listed; otherwise it is also a path segment after the script.
    if (links.no_slash) {
      entry = strprintf(
          "<a href=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a> ",
          links.script.c_str(), item.c_str(), token.c_str(), n, links.fld, clean.c_str(),
          shown.c_str());
    } else if (links.wml) {
      entry = clean + " ";
    } else {
      entry = strprintf(
          "<a href=\"%s/%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a> ",
          links.script.c_str(), clean.c_str(), item.c_str(), token.c_str(), n, links.fld,
          clean.c_str(), shown.c_str());
    }
    std::string_view sep = out.empty() ? "" : ", ";
    // Stops at the first entry that would pass kPartListMax, keeping the entries before it.
    if (out.size() + sep.size() + entry.size() > kPartListMax) {
      emsg("Too many parts in part_list throwing %d+", n);
      break;
    }
    out += sep;
    out += entry;
  }
  return out;
}

std::string part_list(std::string_view utoken, int fld) {
  MimeState& s = g_mime;
  // The shared part cursor starts at 0 for the walk and is left at the end afterwards, so
  // part_line and part_next find nothing until they are rewound.
  s.part = LineCursor{};
  PartLinks links{ini_state().path_script, form_find("item"), std::string(utoken), fld,
                  ini_true("no_slash_filename") != 0, gwml};
  // Without a buffer the walk runs over an empty view and the list comes back empty.
  std::string out = part_list_build(s.have_buf ? std::string_view(s.msg_p) : std::string_view(),
                                    g_bound, links, s.part_names);
  s.part = LineCursor{s.msg_p.size(), true};
  return out;
}

const std::string& part_names() { return g_mime.part_names; }

// part_find_in - the part that carries a content identifier
int part_find_in(std::string_view msg, BoundaryTable& t, std::string_view cid) {
  // Both sides lose their angle brackets, so "<a@b>" matches "a@b"; the comparison is exact and
  // case-sensitive.
  const std::string_view want = strip_brackets(cid);
  LineCursor cur;
  int n = 0;
  bool inhead = false;
  // Numbers parts the way part_next does, one for each opening delimiter, so a returned number can
  // be passed back as a part link.
  while (std::optional<std::string_view> got = mime_line(msg, cur, LineEnd::kCrOnly, kPartLineMax)) {
    std::string_view line = *got;
    if (line.empty()) {
      inhead = false;
      continue;
    }
    boundary_add(t, line);
    if (boundary_check(t, line)) {
      if (t.endbound) continue;
      inhead = true;
      ++n;
      continue;
    }
    if (!inhead) continue;
    if (std::optional<std::string> v = head_match("content-id:", line)) {
      if (strip_brackets(*v) == want) return n;
    }
  }
  return -1;
}

int part_find(std::string_view cid) {
  MimeState& s = g_mime;
  s.part = LineCursor{};
  if (!s.have_buf) return -1;
  int r = part_find_in(s.msg_p, g_bound, cid);
  s.part = LineCursor{s.msg_p.size(), true};
  return r;
}

// part_decode - one part decoded as a download
PartData part_decode(std::string_view msg, BoundaryTable& t, int n) {
  if (n == 99) n = 0;
  PartData d;
  bool have_type = false;
  bool b64 = false, qp = false;
  LineCursor cur;
  std::string low;
  // Any line that mentions base64 or quoted-printable in any letter case turns that decoding on,
  // whatever header it belongs to.
  auto header_line = [&](std::string_view line) {
    if (std::optional<std::string> v = head_match("content-type:", line)) {
      d.type = std::move(*v);
      have_type = true;
    }
    low = lower(line);
    if (contains(low, "base64")) b64 = true;
    if (contains(low, "quoted-printable")) qp = true;
  };
  // Decoding reads with the CR-or-LF rules and kLineMax, unlike the part walks.
  auto next = [&]() { return mime_line(msg, cur, LineEnd::kCrOrLf, kLineMax); };

  // The message header; part 0 starts after it.
  while (std::optional<std::string_view> got = next()) {
    // The message header ends at its first blank line; boundaries declared there are registered
    // before the body is read.
    if (got->empty()) break;
    boundary_add(t, *got);
    header_line(*got);
  }
  const bool top_type = have_type;

  // From kUuFirst on, numbers count uuencoded blocks in the order of their "begin" lines, so
  // kUuFirst + 1 is the second block.
  if (n >= kUuFirst) {
    int counter = kUuFirst;
    bool inuu = false, want = false;
    while (std::optional<std::string_view> got = next()) {
      std::string_view line = *got;
      if (!inuu) {
        if (!uu_begin(line)) continue;
        inuu = true;
        want = counter == n;
        if (want) {
          d.found = true;
          have_type = true;
          low = lower(line);
          // The type is guessed only from a file name extension on the "begin" line.
          if (contains(low, ".gif")) d.type = "image/GIF";
          else if (contains(low, ".tif")) d.type = "image/TIFF";
          else if (contains(low, ".jpeg") || contains(low, ".jpg")) d.type = "image/JPEG";
          else d.type = "application/octet-stream";
        }
        continue;
      }
      if (uu_end(line)) {
        // The end of the wanted block stops the read; the end of any other block moves the counter
        // on.
        if (want) break;
        inuu = false;
        ++counter;
        continue;
      }
      if (want) decode_uu(line, d.bytes);
    }
  } else {
    int at = 0;
    // Part 0 is the body right after the message header, so it is found and in its body from the
    // start.
    bool inbody = n == 0;
    bool closed = false;  // after a closing delimiter, until the next part
    d.found = n == 0;
    while (std::optional<std::string_view> got = next()) {
      std::string_view line = *got;
      // The buffer ends in CR LF, so the reader gives one more empty line at
      // its very end: it is not part of the message.
      if (line.empty() && cur.end) break;
      boundary_add(t, line);
      if (boundary_check(t, line)) {
        // The transfer encoding is cleared at every delimiter, so each part is decoded by its own
        // header.
        b64 = qp = false;
        // A closing delimiter ends the part too: what follows is the
        // epilogue of a multipart and belongs to no numbered part.
        if (t.endbound) {
          closed = true;
          continue;
        }
        closed = false;
        inbody = false;
        // Once past the wanted part nothing more is needed.
        if (++at > n) break;
        if (at == n) d.found = true;
        continue;
      }
      if (at != n || closed) continue;
      if (!inbody) {
        if (line.empty()) {
          inbody = true;
          continue;
        }
        bool had = d.own_type;
        header_line(line);
        // own_type records whether the part's own header had a content-type line, as opposed to a
        // type inherited from the message header.
        d.own_type = had || head_match("content-type:", line).has_value();
        continue;
      }
      if (b64) {
        // A base64 line that fails adds nothing; corrupt counts such lines, and the first is kept
        // cut to 200 bytes.
        if (decode_base64(line, d.bytes) < 0) {
          if (d.corrupt++ == 0) d.first_corrupt.assign(cut(line, 200));
        }
      } else if (qp) {
        // A line ending in a soft break gets no newline, so it joins the next one.
        if (!qp_decode(line, d.bytes)) d.bytes += '\n';
      } else {
        d.bytes.append(line);
        d.bytes += '\n';
      }
    }
    if (n == 0) d.own_type = top_type;
  }
  // No content-type anywhere gives "text/unknown"; a content-type with an empty value gives
  // "text/plain".
  if (!have_type) d.type = "text/unknown";
  else if (d.type.empty()) d.type = "text/plain";
  return d;
}

// ---------------------------------------------------------------------------

// charset_convert - text from one character set to another through iconv;
// false (text unchanged) when either set is unknown or the text is not
// valid in its set. One converter is kept for the last pair asked for.
bool charset_convert(std::string_view from, std::string_view to, std::string& text) {
  struct Converter {
    std::string from, to;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
  };
  // Static and shared by every call: asking for a new pair closes the previous descriptor.
  static Converter c;
  // Empty or equal set names leave the text as it is and count as success.
  if (from.empty() || to.empty() || iequals(from, to)) return true;
  if (!iequals(c.from, from) || !iequals(c.to, to)) {
    if (c.cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(c.cd);
    c.from.assign(from);
    c.to.assign(to);
    // iconv_open takes the target set first. A failed open is kept for the pair, so later calls
    // for it return false without trying again.
    c.cd = ::iconv_open(c.to.c_str(), c.from.c_str());
  }
  if (c.cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
  // Room for four output bytes per input byte plus 16: 10 input bytes give 56.
  std::string out(text.size() * 4 + 16, '\0');
  char* in_p = text.data();
  std::size_t in_left = text.size();
  char* out_p = out.data();
  std::size_t out_left = out.size();
  // The second call flushes any final shift sequence; on either failure the text is left
  // unchanged.
  if (::iconv(c.cd, &in_p, &in_left, &out_p, &out_left) == static_cast<std::size_t>(-1) ||
      ::iconv(c.cd, nullptr, nullptr, &out_p, &out_left) == static_cast<std::size_t>(-1))
    return false;
  // Trims the part of the buffer that was not written.
  out.resize(out.size() - out_left);
  text = std::move(out);
  return true;
}

// decode_rfc1522 - decode the encoded words of a header value
int decode_rfc1522(std::string_view in, std::string& out_r, std::size_t size) {
  out_r.clear();
  if (size == 0) return 0;
  // size counts a terminator's byte, so at most size - 1 bytes are written; the return value is
  // the number of encoded words decoded.
  const std::size_t max = size - 1;
  int words = 0;
  std::size_t i = 0;
  // Cuts each decoded word to the room that remains.
  auto put = [&](std::string_view s) { out_r.append(cut(s, max - out_r.size())); };
  std::string word;
  while (i < in.size() && out_r.size() < max) {
    // Bytes outside an encoded word are copied one at a time. "=?utf-8?Q?a_b?= x" gives "a b",
    // then " x".
    if (in[i] != '=' || i + 1 >= in.size() || in[i + 1] != '?') {
      out_r += in[i++];
      continue;
    }
    const std::size_t cs = i + 2;
    const std::size_t q1 = in.find('?', cs);
    // The charset must end at a '?' within kCharsetMax bytes and be followed by one encoding
    // letter and another '?'; otherwise the '=' is copied and scanning resumes at the next byte.
    if (q1 == std::string_view::npos || q1 - cs > kCharsetMax || q1 + 2 >= in.size() ||
        in[q1 + 2] != '?') {
      out_r += in[i++];
      continue;
    }
    const char enc = in[q1 + 1];
    const std::size_t ts = q1 + 3;
    const std::size_t te = in.find("?=", ts);
    if (te == std::string_view::npos) {
      out_r += in[i++];
      continue;
    }
    std::string_view text = in.substr(ts, te - ts);
    std::string_view charset = in.substr(cs, q1 - cs);
    charset = charset.substr(0, charset.find('*'));  // "*lang" suffix (RFC 2231)
    word.clear();
    if (enc == 'B' || enc == 'b') {
      // Bad base64 still consumes the word and counts it, with nothing written for it.
      if (decode_base64(text, word) < 0) word.clear();
    } else if (enc == 'Q' || enc == 'q') {
      for (std::size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if (c == '_') {
          word += ' ';
        } else if (c == '=' && k + 2 < text.size() &&
                   hex_val(static_cast<unsigned char>(text[k + 1])) >= 0 &&
                   hex_val(static_cast<unsigned char>(text[k + 2])) >= 0) {
          word += static_cast<char>(hex_val(static_cast<unsigned char>(text[k + 1])) * 16 +
                                    hex_val(static_cast<unsigned char>(text[k + 2])));
          k += 2;
        } else {
          word += c;
        }
      }
    } else {
      // An unknown encoding letter leaves the whole word as literal text.
      imsg("Unknown encoding = %c\n", enc);
      out_r += in[i++];
      continue;
    }
    // The word is written in the page's character set; a word that can't
    // be converted keeps its bytes.
    const std::string& page_cs = page_state().g_charset;
    (void)charset_convert(charset, page_cs.empty() ? std::string_view("utf-8") : std::string_view(page_cs), word);
    put(word);
    ++words;
    i = te + 2;
  }
  return words;
}

std::string rfc1522s(std::string_view in) {
  std::string out;
  // The extra byte is the terminator's room in decode_rfc1522, so the result holds up to
  // kDecodeMax bytes.
  decode_rfc1522(in, out, kDecodeMax + 1);
  return out;
}

// decode_base64 - decode one line in groups of four
int decode_base64(std::string_view line, std::string& out_r) {
  const std::size_t len = line.size();
  // A line of 0 or 1 byte decodes to nothing.
  if (len <= 1) return 0;
  const std::size_t start = out_r.size();
  // Groups continue while at least two bytes remain, so a lone trailing byte is ignored. "QUI"
  // reads as "QUI=" and gives "AB".
  for (std::size_t off = 0; off + 1 < len; off += 4) {
    int v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      if (off + k >= len) {
        v[k] = 64;  // a short last group reads as padded
        continue;
      }
      v[k] = kB64Val[static_cast<unsigned char>(line[off + k])];
      if (v[k] < 0) {
        // Any byte outside the alphabet removes what this call appended and returns -1, leaving
        // out_r as it was.
        out_r.resize(start);
        return -1;
      }
    }
    // '=' in the third place gives one byte, in the fourth two.
    int bytes = v[2] == 64 ? 1 : v[3] == 64 ? 2 : 3;
    unsigned val = 0;
    for (int k = 0; k < 4; ++k) val = (val << 6) | static_cast<unsigned>(v[k] & 63);
    out_r += static_cast<char>((val >> 16) & 255);
    if (bytes > 1) out_r += static_cast<char>((val >> 8) & 255);
    if (bytes > 2) out_r += static_cast<char>(val & 255);
  }
  return static_cast<int>(out_r.size() - start);
}

std::string decode_base64s(std::string_view line) {
  std::string out;
  // Invalid input gives an empty string; the input is cut to kLineMax and the output to
  // kDecodeMax.
  if (decode_base64(cut(line, kLineMax), out) < 0) return {};
  if (out.size() > kDecodeMax) out.resize(kDecodeMax);
  return out;
}

// sencode_base64 - base64 without line breaks
std::string sencode_base64(std::string_view text) {
  std::string out;
  // Four characters for each three bytes, rounded up: "ab" becomes "YWI=".
  out.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    unsigned val = static_cast<unsigned char>(text[i]) << 16;
    std::size_t n = std::min<std::size_t>(3, text.size() - i);
    if (n > 1) val |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (n > 2) val |= static_cast<unsigned char>(text[i + 2]);
    out += kB64[(val >> 18) & 63];
    out += kB64[(val >> 12) & 63];
    out += n > 1 ? kB64[(val >> 6) & 63] : '=';
    out += n > 2 ? kB64[val & 63] : '=';
  }
  return out;
}

// qp_decode - quoted-printable decoding of one line
bool qp_decode(std::string_view line, std::string& out_r) {
  // Input beyond kQpInMax is not decoded.
  const std::string_view v = cut(line, kQpInMax);
  const std::size_t n = v.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 128) {
      // Copied with the byte after it: a double-byte trail byte is never '='.
      out_r += static_cast<char>(c);
      if (i + 1 < n) out_r += v[i + 1];
      i += 2;
      continue;
    }
    if (c != '=') {
      out_r += static_cast<char>(c);
      ++i;
      continue;
    }
    // A trailing '=' is a soft break: true is returned and no newline should follow.
    if (i + 1 >= n) return true;  // soft line break
    const char a = v[i + 1];
    // An '=' before a line break inside the text joins the two lines; if the break ends the text,
    // it is a soft break.
    if (a == '\r' || a == '\n') {
      std::size_t j = i + 2;
      if (a == '\r' && j < n && v[j] == '\n') ++j;
      if (j >= n) return true;
      i = j;
      continue;
    }
    // Hex digits of either case decode, so "=3D" and "=3d" both give '='.
    if (i + 2 < n) {
      int hi = hex_val(static_cast<unsigned char>(a));
      int lo = hex_val(static_cast<unsigned char>(v[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out_r += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out_r += '=';  // not an escape: shown as written
    ++i;
  }
  // false means a hard line end, after which the caller adds a newline.
  return false;
}

std::string decode_quote(std::string_view line) {
  std::string out;
  // decode_quote_eol reports the flag from the most recent call, so it belongs right after
  // decode_quote on the same line.
  g_mime.qp_soft = qp_decode(line, out);
  if (out.size() > kDecodeMax) out.resize(kDecodeMax);
  return out;
}

const char* decode_quote_eol() { return g_mime.qp_soft ? "" : "\n"; }

// decode_uu - uudecode one line
int decode_uu(std::string_view line, std::string& out_r) {
  if (line.empty()) return 0;
  // Each byte's value is (c - 32) & 63, so a backtick reads as 0 like a blank; positions past the
  // line's end read as 0.
  auto val = [&](std::size_t k) -> unsigned {
    return k < line.size() ? (static_cast<unsigned char>(line[k]) - 32u) & 63u : 0u;
  };
  // The first byte gives the byte count: 'M' gives 45.
  const int count = static_cast<int>(val(0));
  int written = 0;
  // Four characters give three bytes, and writing stops at the count even in the middle of a
  // group.
  for (std::size_t i = 1; written < count; i += 4) {
    unsigned a = val(i), b = val(i + 1), c = val(i + 2), d = val(i + 3);
    const unsigned char bytes[3] = {static_cast<unsigned char>(((a << 2) | (b >> 4)) & 255),
                                    static_cast<unsigned char>(((b << 4) | (c >> 2)) & 255),
                                    static_cast<unsigned char>(((c << 6) | d) & 255)};
    for (int k = 0; k < 3 && written < count; ++k, ++written) out_r += static_cast<char>(bytes[k]);
  }
  return written;
}

// ---------------------------------------------------------------------------

// h_trim - a text trimmed for a list column
std::string h_trim(std::string_view s, std::size_t limit) {
  enum class St { kPlain, kShift, kEsc, kEntity };
  St st = St::kPlain;
  std::string out;
  std::size_t count = 0, i = 0;
  std::size_t run_start = 0;
  const std::size_t n = s.size();
  while (i < n && count < kTrimMax) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (st) {
      case St::kPlain:
        // The limit is tested only in the plain state, so an open entity or shifted run is
        // completed first.
        if (count > limit) {
          i = n;  // stop
          continue;
        }
        if (c >= 128) {
          out += s[i++];
          if (i < n) out += s[i++];
          ++count;
          continue;
        }
        // ESC $ and the byte after it are copied, and run_start marks where the two-byte text
        // begins.
        if (c == 27 && i + 1 < n && s[i + 1] == '$') {
          out += s[i++];
          out += s[i++];
          count += 2;
          if (i < n) {
            out += s[i++];
            ++count;
          }
          run_start = out.size();
          st = St::kEsc;
          continue;
        }
        // SO (14) opens a shifted run that lasts until SI (15), and '&' opens an entity that lasts
        // until ';'; inside either, bytes are copied by the common tail below.
        if (c == 14) st = St::kShift;
        if (c == '&') st = St::kEntity;
        out += s[i++];
        ++count;
        continue;
      case St::kShift:
        if (c == 15) st = St::kPlain;
        break;
      case St::kEntity:
        if (c == ';') st = St::kPlain;
        break;
      case St::kEsc:
        if (c == 27 && i + 1 < n && s[i + 1] == '(') {
          out += s[i++];
          out += s[i++];
          count += 2;
          if (i < n) {
            out += s[i++];
            ++count;
          }
          st = St::kPlain;
          continue;
        }
        break;
    }
    out += s[i++];
    ++count;
  }
  // Text cut while shifted gets an SI to close the shift.
  if (st == St::kShift) out += '\x0f';
  if (st == St::kEsc) {
    // An odd byte count in the two-byte run means half a character was kept; it is dropped before
    // ESC ( B switches back.
    if ((out.size() - run_start) % 2 == 1) out.pop_back();
    out += "\x1b(B";
  }
  // "..." is added whenever the input is longer than limit.
  if (n > limit) out += "...";
  return out;
}

// h_date_trim - day, month and year of a date header
std::string h_date_trim(std::string_view date) {
  std::string_view p = cut(date, kHeadMax);
  std::size_t c = p.find(',');
  // The weekday before a comma is dropped, and the text runs to the third blank: "Tue, 3 Jun 2008
  // 11:05:30 +0000" gives "3 Jun 2008".
  if (c != std::string_view::npos) p.remove_prefix(c + 1);
  while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
  std::size_t pos = 0;
  for (int blanks = 0; pos < p.size(); ++pos) {
    if (p[pos] == ' ' && ++blanks == 3) break;
  }
  return std::string(p.substr(0, pos));
}

int xmonth_find(std::string_view s) {
  if (s.size() >= 3) {
    for (std::size_t m = 0; m < kMonths.size(); ++m) {
      if (iequals(s.substr(0, 3), kMonths[m])) return static_cast<int>(m) + 1;
    }
  }
  // Returns 0 after logging when the first three bytes name no month.
  imsg("Could not find month (%s %s)\n", printable(cut(s, 3)).c_str(), printable(s).c_str());
  return 0;
}

// h_date_parts - the numeric date of a header value
DateDay h_date_parts(std::string_view date, std::string_view fmt) {
  DateDay r;
  std::string_view copy = cut(date, kHeadMax);
  // result starts as the raw date cut to kHeadMax and is returned as it is when fewer than three
  // words are found.
  r.result.assign(copy);
  std::string_view p = copy;
  std::size_t c = p.find(',');
  if (c != std::string_view::npos) p.remove_prefix(c + 1);
  while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
  long day = atoi_prefix(p);
  std::size_t b1 = p.find(' ');
  if (b1 == std::string_view::npos) return r;
  std::string_view rest = p.substr(b1 + 1);
  std::size_t b2 = rest.find(' ');
  if (b2 == std::string_view::npos) return r;
  std::string_view word = rest.substr(0, b2);
  long mn = xmonth_find(word);
  if (mn == 0) {
    // A numeric second word such as "3/6" supplies day and month.
    std::size_t slash = word.find('/');
    if (slash != std::string_view::npos) {
      day = atoi_prefix(word.substr(0, slash));
      mn = atoi_prefix(word.substr(slash + 1));
    } else {
      imsg("Could not find month in {%s}", printable(copy).c_str());
    }
  }
  long year = atoi_prefix(rest.substr(b2 + 1));
  // Years 1900-1999 become two digits, "1998" gives 98, while "2008" stays 2008.
  if (year > 99 && year >= 1900 && year <= 1999) year -= 1900;
  r.set = true;
  r.d = day;
  r.mn = mn;
  r.y = year;
  // m is set only for a month from 1 to 12.
  if (mn >= 1 && mn <= 12) r.m = kMonths[static_cast<std::size_t>(mn - 1)];
  // For 3 Jun 2008: "dmy" gives "3/6/2008", "ymd" "2008/6/3", and any other format "6/3/2008".
  if (fmt == "dmy") r.result = strprintf("%ld/%ld/%ld", day, mn, year);
  else if (fmt == "ymd") r.result = strprintf("%ld/%ld/%ld", year, mn, day);
  else r.result = strprintf("%ld/%ld/%ld", mn, day, year);
  return r;
}

std::string h_date_day(std::string_view date) {
  DateDay r = h_date_parts(date, wm_ini_get("date_format"));
  // The page variables are set only when the date parsed.
  if (r.set) {
    var_set("h_date_d", value_encode(std::to_string(r.d)));
    var_set("h_date_m", value_encode(r.m));
    var_set("h_date_mn", value_encode(std::to_string(r.mn)));
    var_set("h_date_y", value_encode(std::to_string(r.y)));
  }
  return r.result;
}

namespace {

// The hour and the text after it of a date's time, for the two time helpers.
bool date_time_parts(std::string_view date, long& hour_r, std::string_view& rest_r) {
  date = cut(date, kHeadMax);
  std::size_t colon = date.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t start = 0;
  // The word holding the first colon gives the hour. For "3 Jun 2008 11:05:30 +0000" the hour is
  // 11.
  std::size_t b = date.rfind(' ', colon);
  if (b != std::string_view::npos) start = b + 1;
  hour_r = atoi_prefix(date.substr(start));
  // start + 3 skips two hour digits and the colon, so rest becomes "05:30", ending at the next
  // blank.
  std::size_t from = std::min(start + 3, date.size());
  rest_r = date.substr(from);
  rest_r = rest_r.substr(0, rest_r.find(' '));
  return true;
}

}  // namespace

std::string h_date_time(std::string_view date) {
  long h = 0;
  std::string_view rest;
  if (!date_time_parts(date, h, rest)) return {};
  std::string r(rest);
  // Hours 0-12 are kept and 13 or more lose 12; 13 gives "1:05:30 pm", 12 gives "12:05:30 pm", 0
  // gives "0:05:30 am".
  return strprintf("%ld:%s %s", h < 13 ? h : h - 12, r.c_str(), h < 12 ? "am" : "pm");
}

std::string h_date_t24(std::string_view date) {
  long h = 0;
  std::string_view rest;
  if (!date_time_parts(date, h, rest)) return {};
  std::string r(rest);
  return strprintf("%ld:%s", h, r.c_str());
}

// Returns the month as 0-11, the range struct tm uses, or -1.
int month_find(std::string_view word) {
  if (word.size() < 3) return -1;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (iequals(word.substr(0, 3), kMonths[m])) return static_cast<int>(m);
  }
  return -1;
}

long tzone_find(std::string_view name) {
  for (const Zone& z : kZones) {
    // Seconds to add to the written time to get UTC: "est" gives 18000, "cet" -3600.
    if (iequals(name, z.name)) return z.minutes_west * 60L - z.dst * 3600L;
  }
  // Military letters: a-i and k-m are east of Greenwich (+1 to +12 hours),
  // n-y west (-1 to -12); j is not a zone and z is in the table.
  if (name.size() == 1) {
    unsigned char c = ascii_lower(static_cast<unsigned char>(name[0]));
    if (c >= 'a' && c <= 'i') return -3600L * (c - 'a' + 1);
    if (c >= 'k' && c <= 'm') return -3600L * (c - 'k' + 10);
    if (c >= 'n' && c <= 'y') return 3600L * (c - 'n' + 1);
  }
  // Unknown names count as no offset.
  return 0;
}

// Takes "hh:mm[:ss]", or without colons "hh" or "hhmm": "0930" gives 9:30. A three-byte word gives
// only its first digit as the hour, and other lengths return false.
bool get_hour(std::string_view w, int& h_r, int& m_r, int& s_r) {
  h_r = m_r = s_r = 0;
  std::size_t c1 = w.find(':');
  if (c1 != std::string_view::npos) {
    // clamp_int keeps huge numbers within an int before they reach struct tm.
    h_r = clamp_int(atoi_prefix(w.substr(0, c1)));
    std::string_view rest = w.substr(c1 + 1);
    m_r = clamp_int(atoi_prefix(rest));
    std::size_t c2 = rest.find(':');
    if (c2 != std::string_view::npos) s_r = clamp_int(atoi_prefix(rest.substr(c2 + 1)));
    return true;
  }
  switch (w.size()) {
    case 2:
      h_r = clamp_int(atoi_prefix(w));
      return true;
    case 3:
      h_r = clamp_int(atoi_prefix(w.substr(0, 1)));
      return true;
    case 4:
      h_r = clamp_int(atoi_prefix(w.substr(0, 2)));
      m_r = clamp_int(atoi_prefix(w.substr(2, 2)));
      return true;
    default:
      return false;
  }
}

long get_zone(std::string_view w) {
  if (w.empty()) return 0;
  long sign = -1;  // "+hhmm", or digits whose '+' became a blank on the way
  if (w[0] == '+' || w[0] == ' ') {
    w.remove_prefix(1);
  } else if (w[0] == '-') {
    sign = 1;
    w.remove_prefix(1);
  }
  if (!w.empty() && ascii_isdigit(static_cast<unsigned char>(w[0]))) {
    std::size_t k = 0;
    while (k < w.size() && k < 4 && ascii_isdigit(static_cast<unsigned char>(w[k]))) ++k;
    long v = atoi_prefix(w.substr(0, k));
    // Up to four digits read as hhmm: "+0200" gives -7200 and "-0500" gives 18000, the same sign
    // convention as tzone_find.
    return sign * ((v / 100) * 3600 + (v % 100) * 60);
  }
  // A word with no digits after its sign is looked up as a zone name.
  return tzone_find(w);
}

// parsedate - a time value for ordering messages by their date header
std::time_t parsedate(std::string_view date) {
  const std::string_view buf = cut(date, kParseDateMax);
  std::size_t pos = 0;
  bool first = true;
  // The first word also splits at commas, so "Tue," gives "Tue".
  auto next_word = [&]() -> std::optional<std::string_view> {
    std::string_view delims = first ? std::string_view(", \n\t") : std::string_view(" \n\t");
    first = false;
    while (pos < buf.size() && delims.find(buf[pos]) != std::string_view::npos) ++pos;
    if (pos >= buf.size()) return std::nullopt;
    std::size_t start = pos;
    while (pos < buf.size() && delims.find(buf[pos]) == std::string_view::npos) ++pos;
    std::string_view w = buf.substr(start, pos - start);
    if (pos < buf.size()) ++pos;  // the delimiter that ended the word
    return w;
  };
  std::optional<std::string_view> w = next_word();
  // Only the first word may be skipped, as a weekday; the day must come next.
  if (w && !ascii_isdigit(static_cast<unsigned char>((*w)[0]))) w = next_word();
  if (!w) return 0;
  long day = atoi_prefix(*w);
  // A missing part, or a day of 0, gives 0 for the whole date.
  if (day == 0) return 0;
  w = next_word();
  if (!w) return 0;
  int month = month_find(*w);
  if (month < 0) return 0;
  w = next_word();
  if (!w) return 0;
  long year = atoi_prefix(*w);
  // Below 50 a year is in the 2000s, 50-200 is taken as already counted from 1900, and above 200
  // it is a full year: "08" and "2008" give 108, "98" gives 98.
  long tm_year = year < 50 ? year + 100 : year > 200 ? year - 1900 : year;
  if (tm_year == 0) return 0;
  w = next_word();
  int h = 0, m = 0, s = 0;
  if (!w || !get_hour(*w, h, m, s)) return 0;
  long corr = 0;
  // Up to two zone words are read, and both corrections are added together.
  if ((w = next_word())) {
    corr = get_zone(*w);
    if ((w = next_word())) corr += get_zone(*w);
  }
  // A correction beyond 27 hours (97200 seconds) is dropped as not a zone.
  if (corr > 97200 || corr < -97200) corr = 0;
  std::tm tm{};
  tm.tm_mday = clamp_int(day);
  tm.tm_mon = month;
  tm.tm_year = clamp_int(tm_year);
  // mktime normalises overflow: 23:00 with a correction of +7200 becomes 01:00 of the next day.
  tm.tm_hour = h + static_cast<int>(corr / 3600);
  tm.tm_min = m + static_cast<int>((corr % 3600) / 60);
  tm.tm_sec = s;
  // mktime reads the fields as local time, with -1 letting it decide daylight saving.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // A time mktime cannot represent gives 0, the same value as a date that did not parse.
  return t == static_cast<std::time_t>(-1) ? 0 : t;
}

}  // namespace ondral

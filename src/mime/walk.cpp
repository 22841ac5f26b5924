// walk.cpp - boundaries, header lines, part numbering and part decoding
#include "mime/walk.h"

#include <algorithm>

#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/decode.h"

namespace ondral {

namespace {

// What the stateful shells carry from one call to the next (the
// request-wide boundary table beside it).
struct WalkState {
  std::string* last = nullptr;  // the last header value, for head_cat
  bool part_inhead = false;     // part_next is inside a part header
  int msgn = 0;                 // attached messages met by part_next
};

BoundaryTable g_bound;
WalkState g_walk;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// mime_reset - forget the message, the readers, the boundaries and the
// decoders' state
void mime_reset() {
  mime_state() = MimeState{};
  g_bound = BoundaryTable{};
  g_walk = WalkState{};
  decode_reset();
}

BoundaryTable& boundary_table() { return g_bound; }

// ---------------------------------------------------------------------------

// boundary_add - register the boundary named in a header line
void boundary_add(BoundaryTable& t, std::string_view line) {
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
    b = rest.substr(0, rest.find(';'));
    b = b.substr(0, b.find(' '));
  }
  b = cut(b, kBoundLenMax);
  // An empty boundary would make every line that starts with "--" a delimiter.
  if (b.empty()) return;
  std::string entry = "--";
  entry.append(b);
  // Every walk passes the same header lines again: keep one entry each, so
  // that repeated walks cannot fill the table and lock out new boundaries.
  if (std::find(t.bound.begin(), t.bound.end(), entry) != t.bound.end()) return;
  if (t.bound.size() >= kBoundMax) return;
  if (t.log) imsg("Boundary added (%s)\n", printable(entry, 600).c_str());
  t.bound.push_back(std::move(entry));
}

void boundary_add(std::string_view line) { boundary_add(g_bound, line); }

// boundary_check - does the line start with a registered delimiter
int boundary_check(BoundaryTable& t, std::string_view line) {
  t.endbound = false;
  if (line.size() < 2 || line[0] != '-' || line[1] != '-') return 0;
  // The longest registered delimiter that starts the line wins: with "--x"
  // and "--x.ALT" both registered, "--x.ALT--" closes the inner multipart
  // rather than opening a part of the outer one.
  const std::string* best = nullptr;
  for (const std::string& b : t.bound) {
    if (line.size() < b.size() || line.compare(0, b.size(), b) != 0) continue;
    if (best == nullptr || b.size() > best->size()) best = &b;
  }
  if (best != nullptr) {
    const std::string& b = *best;
    if (line.substr(b.size(), 2) == "--") {
      t.endbound = true;
      if (t.log) imsg("end of boundary\n");
    } else if (t.log) {
      imsg("Boundary matched (%s) \n", printable(b, 600).c_str());
    }
    return 1;
  }
  return 0;
}

int boundary_check(std::string_view line) { return boundary_check(g_bound, line); }

void boundary_clear() {
  g_bound.bound.clear();
  g_bound.endbound = false;
}

bool endbound() { return g_bound.endbound; }

std::string get_boundary(int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= g_bound.bound.size()) return {};
  return g_bound.bound[static_cast<std::size_t>(i)];
}

// ---------------------------------------------------------------------------

// head_match - the value of a header line named key
std::optional<std::string> head_match(std::string_view key, std::string_view line) {
  if (key.empty() || line.size() < key.size() || !iequals(line.substr(0, key.size()), key)) return std::nullopt;
  std::size_t from = std::min(key.size() + 1, line.size());
  return std::string(cut(line.substr(from), kHeadMax));
}

// head_append - add a continuation line to a header value
void head_append(std::string& value, std::string_view line) {
  if (value.size() >= kHeadMax) return;
  value.append(cut(line, kHeadMax - value.size()));
}

int head_get(std::string_view key, std::string& out_r, std::string_view line) {
  std::optional<std::string> v = head_match(key, line);
  if (!v) return 0;
  out_r = std::move(*v);
  g_walk.last = &out_r;
  return 1;
}

void no_last() { g_walk.last = nullptr; }

int head_cat(std::string_view line) {
  if (g_walk.last == nullptr) return 0;
  head_append(*g_walk.last, line);
  return 1;
}

int head_getv(std::string_view key, std::optional<std::string>& value_r, std::string_view line) {
  std::optional<std::string> v = head_match(key, line);
  if (!v || v->empty()) return 0;
  value_r = std::move(*v);
  return 1;
}

int head_catv(std::optional<std::string>& value_r, std::string_view text) {
  std::size_t have = value_r ? value_r->size() : 0;
  if (have + text.size() >= 512) return 0;
  std::string joined = value_r ? *value_r : std::string();
  joined.append(text);
  value_r = std::move(joined);
  return 1;
}

// ---------------------------------------------------------------------------

std::string_view nopath(std::string_view name) {
  std::size_t p = name.find_last_of("/\\:");
  return p == std::string_view::npos ? name : name.substr(p + 1);
}

std::string_view strip_brackets(std::string_view s) {
  if (s.empty() || s[0] != '<') return s;
  s.remove_prefix(1);
  return s.substr(0, s.find('>'));
}

// part_clean_name - a message's name made safe as one file-name component
std::string part_clean_name(std::string_view name) {
  std::string out;
  for (unsigned char c : nopath(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_isdigit(c) || c == '_' || c == '-' ||
                c == '.';
    if (keep) out += static_cast<char>(c);
    if (out.size() >= kCleanNameMax) break;
  }
  // Only dots (".", "..", "...") would name a directory on some systems.
  if (out.find_first_not_of('.') == std::string::npos) out = "attach";
  return out;
}

bool uu_begin(std::string_view line) { return line.substr(0, 5) == "begin"; }

bool uu_end(std::string_view line) { return line.substr(0, 3) == "end" || line == "`"; }

// part_next - the next named part of a walk
void PartSize::line(std::string_view l) {
  if (!b64) {
    bytes += static_cast<long>(l.size()) + 1;
    return;
  }
  // Comparisons without branches, which the compiler runs many bytes at a
  // time: the attachments of a large message are most of its bytes, and
  // every one of them passes here.
  unsigned int n = 0;  // a line is far shorter than 4 GB
  for (char ch : l) {
    const auto c = static_cast<unsigned char>(ch);
    const auto letter = static_cast<unsigned char>((c | 0x20) - 'a');
    const auto digit = static_cast<unsigned char>(c - '0');
    n += static_cast<unsigned int>(letter < 26) | static_cast<unsigned int>(digit < 10) |
         static_cast<unsigned int>(c == '+') | static_cast<unsigned int>(c == '/');
  }
  chars += static_cast<long>(n);
}

namespace {

// part_done - part n's size is known: the walk has passed its end.
void part_done(PartWalk& w, int n) {
  if (n <= 0) return;
  if (w.sizes.size() <= static_cast<std::size_t>(n)) w.sizes.resize(static_cast<std::size_t>(n) + 1, -1);
  // The first delimiter after a part ends it; what follows a closing one
  // is not the part's.
  if (w.sizes[static_cast<std::size_t>(n)] < 0) w.sizes[static_cast<std::size_t>(n)] = w.cur_size.size();
}

}  // namespace

int part_next(PartWalk& w, BoundaryTable& t, std::string& name_r, int n) {
  name_r.clear();
  if (n == 0) {
    w.msgn = 0;
    w.inhead = false;
    w.sizes.clear();
    w.cur_size = PartSize{};
  }
  const int base = w.msgn;
  while (std::optional<std::string_view> got = mime_line(w.msg, w.cur, LineEnd::kCrOnly, kPartLineMax)) {
    std::string_view line = *got;
    if (line.empty()) {
      if (!w.inhead) {
        w.cur_size.line(line);
        continue;
      }
      w.inhead = false;
      if (!name_r.empty()) return n;
      if (w.msgn > base) {
        name_r = strprintf("message %d", w.msgn);
        return n;
      }
      continue;
    }
    boundary_add(t, line);
    if (boundary_check(t, line)) {
      part_done(w, n);
      w.cur_size = PartSize{};
      if (t.endbound) continue;
      w.inhead = true;
      if (++n > kPartMax) {
        imsg("Too many parts, the rest is not listed (%d)\n", n);
        w.cur.end = true;
        return -1;
      }
      continue;
    }
    if (!w.inhead) {
      w.cur_size.line(line);
      continue;
    }
    if (icontains(line, "base64")) w.cur_size.b64 = true;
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
  part_done(w, n);
  return -1;
}

int part_next(std::string& name_r, int n) {
  MimeState& s = mime_state();
  if (s.part.at == 0 && !s.msg_p.empty()) s.part.end = false;
  if (!s.have_buf) {
    name_r.clear();
    return -1;
  }
  PartWalk w{s.msg_p, s.part, g_walk.part_inhead, g_walk.msgn, {}, {}};
  int r = part_next(w, g_bound, name_r, n);
  s.part = w.cur;
  g_walk.part_inhead = w.inhead;
  g_walk.msgn = w.msgn;
  return r;
}

// part_find_in - the part that carries a content identifier
int part_find_in(std::string_view msg, BoundaryTable& t, std::string_view cid) {
  const std::string_view want = strip_brackets(cid);
  LineCursor cur;
  int n = 0;
  bool inhead = false;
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
  MimeState& s = mime_state();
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
  auto header_line = [&](std::string_view line) {
    if (std::optional<std::string> v = head_match("content-type:", line)) {
      d.type = std::move(*v);
      have_type = true;
    }
    low = lower(line);
    if (contains(low, "base64")) b64 = true;
    if (contains(low, "quoted-printable")) qp = true;
  };
  auto next = [&]() { return mime_line(msg, cur, LineEnd::kCrOrLf, kLineMax); };

  // The message header; part 0 starts after it.
  while (std::optional<std::string_view> got = next()) {
    if (got->empty()) break;
    boundary_add(t, *got);
    header_line(*got);
  }
  const bool top_type = have_type;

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
          if (contains(low, ".gif"))
            d.type = "image/GIF";
          else if (contains(low, ".tif"))
            d.type = "image/TIFF";
          else if (contains(low, ".jpeg") || contains(low, ".jpg"))
            d.type = "image/JPEG";
          else
            d.type = "application/octet-stream";
        }
        continue;
      }
      if (uu_end(line)) {
        if (want) break;
        inuu = false;
        ++counter;
        continue;
      }
      if (want) decode_uu(line, d.bytes);
    }
  } else {
    int at = 0;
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
        b64 = qp = false;
        // A closing delimiter ends the part too: what follows is the
        // epilogue of a multipart and belongs to no numbered part.
        if (t.endbound) {
          closed = true;
          continue;
        }
        closed = false;
        inbody = false;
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
        d.own_type = had || head_match("content-type:", line).has_value();
        continue;
      }
      if (b64) {
        if (decode_base64(line, d.bytes) < 0) {
          if (d.corrupt++ == 0) d.first_corrupt.assign(cut(line, 200));
        }
      } else if (qp) {
        if (!qp_decode(line, d.bytes)) d.bytes += '\n';
      } else {
        d.bytes.append(line);
        d.bytes += '\n';
      }
    }
    if (n == 0) d.own_type = top_type;
  }
  if (!have_type)
    d.type = "text/unknown";
  else if (d.type.empty())
    d.type = "text/plain";
  return d;
}

}  // namespace ondral

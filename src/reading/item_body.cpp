// item_body.cpp - the body renderer behind %%show_item%%, %%quote_body%%
//                 and %%quote_sbody%%
//
// One pass over the body with the display reader. The text of a part is
// decoded (quoted-printable, base64) and collected whole, converted from
// its part's character set to UTF-8 (a part may be in UTF-16, and a label
// is only trusted once the whole text has been seen), then split into
// lines that are escaped and paged; HTML is collected whole, converted,
// sanitised and paged as one block; attachments become links or inline
// images; uuencoded files in a text body become links to parts 100, 101...
// With ini message_charset the page is in the message's character set:
// everything written here is converted to it at the last moment, and what
// it cannot hold goes out as character references.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/sha256.h"
#include "lib/strutil.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "mime/walk.h"
#include "reading/item.h"
#include "reading/item_parts.h"
#include "reading/sanitize.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "session/links.h"
#include "session/login.h"
#include "session/tpl_vars.h"
#include "store/body_cache.h"
#include "store/fld.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

ItemOutput g_out = nullptr;

// A page that starts with nothing shown may always show this much of a
// line, so that a page budget smaller than the page around the body still
// moves forward.
constexpr std::size_t kPageMinChars = 256;
// An HTML entity is at most this long ("&thetasym;").
constexpr std::size_t kEntityMax = 10;

void item_out(std::string_view s) {
  if (s.empty()) return;
  std::string in_page_set;
  if (const std::string& cs = item_state().page_charset; !cs.empty()) {
    in_page_set = utf8_to_charset(cs, s);
    s = in_page_set;
  }
  if (g_out != nullptr) {
    g_out(s);
    page_state().gsent += static_cast<long>(s.size());
  } else {
    gwrite(s);
  }
}

// item_pre / item_post - the wrappers of a body or part.
std::string item_pre(bool html) {
  if (ini_num("read_wrap") == 1) return "<p>";
  if (v_font || html) return wm_ini_get("item_pre2");
  const std::string& p = wm_ini_get("item_pre1");
  if (!p.empty()) return p;
  return gwml ? "" : "<pre>";
}

std::string item_post(bool html) {
  if (ini_num("read_wrap") == 1) return "</p>";
  if (v_font || html) return wm_ini_get("item_post2");
  const std::string& p = wm_ini_get("item_post1");
  if (!p.empty()) return p;
  return gwml ? "" : "</pre>";
}

// The content identifiers of the message's parts (the same numbering as
// part_find), found by one walk that goes only as far as the identifiers
// asked for so far (images usually come right after their HTML, before the
// large attachments).
struct CidMap {
  LineCursor cur;
  int n = 0;
  bool inhead = false;
  std::vector<std::pair<std::string, int>> ids;  // identifier (no brackets), part
};

// cid_map_next - walks on to the next content identifier; false at the end.
bool cid_map_next(CidMap& m) {
  BoundaryTable& t = boundary_table();
  std::string_view msg = msg_view();
  while (std::optional<std::string_view> got = mime_line(msg, m.cur, LineEnd::kCrOnly, kPartLineMax)) {
    std::string_view line = *got;
    if (line.empty()) {
      m.inhead = false;
      continue;
    }
    // A line that names a boundary holds '=' (most base64 lines do not).
    if (line.find('=') != std::string_view::npos) boundary_add(t, line);
    if (boundary_check(t, line)) {
      if (t.endbound) continue;
      m.inhead = true;
      ++m.n;
      continue;
    }
    if (!m.inhead) continue;
    if (std::optional<std::string> v = head_match("content-id:", line)) {
      m.ids.emplace_back(std::string(strip_brackets(trim(*v))), m.n);
      return true;
    }
  }
  return false;
}

int cid_map_find(CidMap& m, std::string_view cid) {
  const std::string_view want = strip_brackets(trim(cid));
  // A cid: address may carry its identifier URL-encoded.
  const std::string dec = url_decode(want);
  auto known = [&]() {
    for (const auto& [id, n] : m.ids)
      if (id == want || id == dec) return n;
    return -1;
  };
  int n = known();
  while (n < 0 && cid_map_next(m)) {
    const std::string& id = m.ids.back().first;
    if (id == want || id == dec) n = m.ids.back().second;
  }
  return n;
}

// One part of a multipart walk.
struct PartFlags {
  bool text = true, html = false, plain = false, jpeg = false, b64 = false, attach = false, qp = false, image = false,
       wav = false;
  bool rfc822 = false;  // a message of its own (message/rfc822), not encoded
  std::string name;
  std::string charset;  // the character set its content type names
};

// The most header lines of a forwarded message read for its header.
constexpr std::size_t kFwdHeadLinesMax = 100;

// The state of one rendering.
struct Render {
  bool quote = false;  // quoting for a reply
  bool dq = false;     // dont_quote (the spell checker's text)
  std::string eol;     // end of a line (E)
  std::string prefix;  // quote prefix
  bool wml = false;
  bool asis = false;     // v_asis or v_exec: text is shown as HTML
  long roffset = 0;      // the body character the page shown starts at (or after)
  long shown = 0;        // body characters met in this rendering
  long budget = 0;       // bytes of body a page holds (0: one page)
  int page = 0;          // the page being laid out
  long page_start = 0;   // ... the body character it starts at
  long used = 0;         // ... and its bytes so far
  int target = -1;       // the page shown (-1: not reached yet)
  long prev_start = -1;  // where the page before it starts
  long next_start = -1;  // where the page after it starts
  bool stopped = false;  // the page shown has ended: nothing more is written
  bool quiet = false;    // ... and the part it ended in is closed
  bool first_line = true;
  std::string html;  // the HTML block being collected
  bool collecting = false;
  CidMap cids;
  std::string text_in;    // the decoded text of the part, in its character set
  std::string charset;    // the character set of the text being shown (converted to UTF-8)
  int quote_blanks = 0;   // empty quoted lines held back (none ends a quote)
  std::string blank_eol;  // ... and their end of line
  bool quote_flushing = false;
  TextStyle text;   // how text lines are escaped (never as-is)
  LinkStyle links;  // how their addresses become links
};

// ---- paging ------------------------------------------------------------------
//
// A long body is shown a page at a time. The pages are laid out from the
// top of the body every time, the same way for every page of a message:
// whole lines go on a page while they fit its budget (the line ends count);
// a line longer than a page is cut after a word (hard, outside tags and
// entities, only when one word is longer than the page); a sanitised HTML
// block is never cut and starts a page of its own when it does not fit
// beside what the page holds. "roffset" names the body character a page
// starts at; the page shown is the first that starts there or later. The
// walk goes on to the end, showing nothing more, to count the pages.

// page_cut - at most n bytes of text that end outside a tag and an entity.
std::size_t page_cut(std::string_view text, std::size_t n) {
  n = std::min(n, text.size());
  if (n == 0) return 0;
  const std::size_t lt = text.rfind('<', n - 1);
  if (lt != std::string_view::npos && text.find('>', lt) >= n) n = lt;
  if (n == 0) return 0;
  const std::size_t amp = text.rfind('&', n - 1);
  if (amp != std::string_view::npos && n - amp < kEntityMax && text.find(';', amp) >= n) n = amp;
  return n;
}

// open_links - links opened and not closed in an encoded text.
int open_links(std::string_view s) {
  int open = 0;
  for (std::size_t p = 0; (p = s.find("<a ", p)) != std::string_view::npos; p += 3) ++open;
  for (std::size_t p = 0; (p = s.find("</a>", p)) != std::string_view::npos; p += 4) --open;
  return open;
}

// in_view - the page being laid out is the one shown.
bool in_view(const Render& r) { return r.target >= 0 && r.page == r.target && !r.stopped; }

// page_break - the page being laid out ends; the next starts at `at`.
void page_break(Render& r, long at) {
  if (r.page == r.target) {
    r.stopped = true;
    r.next_start = at;
  }
  if (r.target < 0) r.prev_start = r.page_start;
  ++r.page;
  r.page_start = at;
  r.used = 0;
  if (r.target < 0 && at >= r.roffset) r.target = r.page;
}

// link_safe_cut - n moved back so that text[0, n) ends outside a tag and an
// entity and leaves no link open; when that leaves nothing, the first tag,
// entity or link is taken whole.
std::size_t link_safe_cut(std::string_view text, std::size_t n) {
  n = page_cut(text, n);
  if (n > 0 && open_links(text.substr(0, n)) > 0) n = text.rfind("<a ", n - 1);
  if (n > 0 && n != std::string_view::npos) return n;
  // Nothing fits: the first tag, entity or link whole.
  if (text.starts_with("<a ")) {
    const std::size_t close = text.find("</a>");
    return close == std::string_view::npos ? text.size() : close + 4;
  }
  const char end = text.starts_with("<") ? '>' : text.starts_with("&") ? ';' : '\0';
  if (end == '\0') return std::min<std::size_t>(1, text.size());
  const std::size_t at = text.find(end);
  return at == std::string_view::npos ? text.size() : at + 1;
}

// word_cut - where a line longer than room is cut: after the last word
// that fits (at a blank outside tags and entities), else hard at room.
std::size_t word_cut(std::string_view text, std::size_t room) {
  if (room >= text.size()) return text.size();
  for (std::size_t b = text.rfind(' ', room); b != std::string_view::npos && b > 0; b = text.rfind(' ', b - 1)) {
    if (link_safe_cut(text, b) == b) return b;
  }
  return link_safe_cut(text, room);
}

// page_text - one encoded line laid out on the pages, written when its
// page is the one shown.
void page_text(Render& r, std::string_view pre, std::string_view enc, std::string_view eol) {
  const long len = static_cast<long>(enc.size());
  const long e = static_cast<long>(eol.size());
  if (r.budget <= 0) {
    std::string out(pre);
    out.append(enc);
    out.append(eol);
    item_out(out);
    r.shown += len;
    return;
  }
  std::size_t pos = 0;
  while (true) {
    const long rest = len - static_cast<long>(pos);
    if (r.used > 0 && r.used + rest + e > r.budget) page_break(r, r.shown + static_cast<long>(pos));
    std::size_t n = enc.size() - pos;
    if (r.used == 0 && rest + e > r.budget)
      n = word_cut(enc.substr(pos), static_cast<std::size_t>(std::max(r.budget - e, 1L)));
    if (in_view(r)) {
      std::string out(pre);
      out.append(enc.substr(pos, n));
      out.append(eol);
      item_out(out);
    }
    r.used += static_cast<long>(n) + e;
    pos += n;
    if (pos >= enc.size()) break;
    // The rest of a cut line starts the next page at its next word.
    while (pos < enc.size() && enc[pos] == ' ') ++pos;
    if (pos >= enc.size()) break;
    page_break(r, r.shown + static_cast<long>(pos));
  }
  r.shown += len;
}

// page_block - a sanitised HTML block: never cut; it starts a page of its
// own when it does not fit beside what the page holds. True when written.
bool page_block(Render& r, std::string_view block) {
  if (block.empty()) return false;
  const long len = static_cast<long>(block.size());
  if (r.budget > 0 && r.used > 0 && r.used + len > r.budget) page_break(r, r.shown);
  const bool written = r.budget <= 0 || in_view(r);
  if (written) {
    item_out(block);
    item_out("\n");
  }
  r.used += len;
  r.shown += len;
  return written;
}

// ---- HTML --------------------------------------------------------------------

void text_line(Render& r, std::string_view line, std::string_view eol, long k, bool paged);

// html_flush - sanitises the collected HTML and pages it (also after the
// page shown, to count the pages).
void html_flush(Render& r, long k) {
  if (!r.collecting) return;
  r.collecting = false;
  ItemState& st = item_state();
  SanitizeOptions opt;
  opt.allow_remote = st.allow_remote;
  const std::string script = ini_state().path_script;
  const std::string tok = tpl_link_token();
  opt.cid_url = [&](std::string_view cid) -> std::string {
    const int n = cid_map_find(r.cids, cid);
    if (n < 0) {
      imsg("can't find part (%s)\n", printable(cid).c_str());
      return {};
    }
    if (n < kIshideMax) st.ishide[static_cast<std::size_t>(n)] = true;
    return strprintf("%s?cmd=item&item=%d&utoken=%s&part=%d&fld=%d", script.c_str(), st.item, tok.c_str(), n, st.fld);
  };
  SanitizeReport rep;
  opt.inline_notes = false;
  // The sanitiser reads UTF-8, as the page is: the part's text is converted first.
  r.html = charset_to_utf8(r.charset, r.html);
  const std::string safe = html_sanitize(r.html, opt, &rep);
  r.html.clear();
  if (r.quote || r.wml) {
    // A reply quotes what the HTML says, as text, escaped like any other
    // quoted line: no markup of the message reaches the compose page. A
    // phone's WML card shows it so too (tags gone, entities decoded).
    const std::string text = html_to_text(safe);
    const std::string eol = r.wml ? "<br/>\n" : r.eol;
    std::size_t at = 0;
    while (at <= text.size() && !text.empty()) {
      std::size_t e = text.find('\n', at);
      if (e == std::string::npos) e = text.size();
      text_line(r, std::string_view(text).substr(at, e - at), eol, k, !r.quote);
      at = e + 1;
    }
    return;
  }
  if (!page_block(r, safe)) return;
  st.remote_blocked += rep.remote_blocked;
  st.removed.scripts += rep.scripts;
  st.removed.forms += rep.forms;
  st.removed.applets += rep.applets;
  st.removed.objects += rep.objects;
  st.removed.frames += rep.frames;
}

// ---- text --------------------------------------------------------------------

// i9_check - the first line of a message that was cached as a stub but
// not flagged so: the index learns that the body is on the server.
bool i9_check(std::string_view line) {
  const std::string_view i9 = lang_get(
      "I9: This message was too large to cache (%d kbytes) so it has been left on the server.");
  if (!line.starts_with(cut(i9, 20))) return false;
  ItemState& st = item_state();
  if (fld_state().curfld != st.fld) (void)fld_readxov(st.fld);
  if (MessageRecord* rec = fld_getrec(fld_findid(st.item))) {
    flag_add((*rec)[kFFlags], "rbody,");
    flag_remove((*rec)[kFFlags], "read,");
    (void)fld_write(st.fld);
  }
  return true;
}

// text_line - one line of text, in UTF-8: escaped, prefixed, paged.
void text_line(Render& r, std::string_view line, std::string_view eol, long k, bool paged) {
  std::string repaired;
  if (r.first_line && k == 4) {
    r.first_line = false;
    if (i9_check(line)) {
      repaired = lang_get("Message was cached but not flagged. Repairing");
      line = repaired;
    }
  }
  // A quote does not end in empty lines (the end of a message reads as one).
  if (r.quote && !r.quote_flushing) {
    if (line.empty()) {
      ++r.quote_blanks;
      r.blank_eol.assign(eol);
      return;
    }
    r.quote_flushing = true;
    for (; r.quote_blanks > 0; --r.quote_blanks) text_line(r, {}, r.blank_eol, k, paged);
    r.quote_flushing = false;
  }
  const bool escape_only = r.quote || r.dq;
  const std::string enc = escape_only ? text_encode3(line, r.text) : text_encode(line, r.text, r.links);
  const std::string_view pre = r.quote && !r.wml ? std::string_view(r.prefix) : std::string_view();
  if (!paged) {
    if (r.stopped) return;
    std::string out(pre);
    out += enc;
    out.append(eol);
    item_out(out);
    return;
  }
  page_text(r, pre, enc, eol);
}

// text_flush - the text collected for a part, converted to UTF-8 from the
// part's character set, line by line to emit; a last line without a line
// end goes too.
template <class Emit>
void text_flush(Render& r, Emit emit) {
  if (r.text_in.empty()) return;
  const std::string text = charset_to_utf8(r.charset, r.text_in);
  r.text_in.clear();
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::string_view l(text.data() + from, nl - from);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    emit(l);
    from = nl + 1;
  }
}

// text_add - one body line of a text part, decoded, to the part's text
// (after a quoted-printable soft line break the line goes on).
void text_add(Render& r, std::string_view line, bool b64, bool qp, std::string& dec) {
  if (b64) {
    (void)decode_base64(line, r.text_in);
    return;
  }
  if (qp) {
    dec.clear();
    const bool soft = qp_decode(line, dec);
    r.text_in += dec;
    if (!soft) r.text_in += '\n';
    return;
  }
  r.text_in.append(line);
  r.text_in += '\n';
}

// ---- links to parts ----------------------------------------------------------

struct Links {
  std::string script;  // escaped script path
  std::string item;
  std::string tok;  // URL-encoded token
  int fld = 0;
};

// links_now - the parts of the message shown, linked under the one rule
// for the session token of links.
Links links_now() {
  const ItemState& st = item_state();
  const SelfLinks self;
  return Links{self.action(), std::to_string(st.item), self.token(), st.fld};
}

// uu_present - the link or image of a uuencoded file.
void uu_present(Render& r, int num, const std::string& name, bool image) {
  if (r.budget > 0 && !in_view(r)) return;
  const std::string shown = value_encode(name);
  const std::string clean = part_clean_name(name);
  const Links l = links_now();
  const std::string eol = r.wml ? "<br/>\n" : r.eol;
  if ((image && (r.quote || r.wml)) || (!image && r.quote)) {
    item_out(strprintf("Attachment: %s", shown.c_str()) + eol);
  } else if (image && g_ui.v_inline) {
    item_out(strprintf("<img src=\"%s?cmd=item&amp;item=%s&amp;part=%d&amp;fld=%d&amp;utoken=%s\" alt=\"%s\">",
                       l.script.c_str(), l.item.c_str(), num, l.fld, l.tok.c_str(), shown.c_str()) +
             eol);
  } else {
    if (image)
      item_out(strprintf("<a href=\"%s?cmd=item&amp;item=%s&amp;part=%d&amp;fld=%d&amp;utoken=%s&amp;/%s\"> "
                         "Click for UUencoded Image %s</a>",
                         l.script.c_str(), l.item.c_str(), num, l.fld, l.tok.c_str(), clean.c_str(), shown.c_str()) +
               eol);
    else
      item_out(strprintf("<a href=\"%s?cmd=item&amp;item=%s&amp;part=%d&amp;fld=%d&amp;utoken=%s&amp;/%s\"> "
                         "Click for UUencoded Attachment %s</a>",
                         l.script.c_str(), l.item.c_str(), num, l.fld, l.tok.c_str(), clean.c_str(), shown.c_str()) +
               eol);
  }
}

// part_present - a base64 or attachment part of a multipart walk shown
// inside the body (v_inline), once the walk has passed it: a picture, a
// sound, or a link that downloads it with its name and size. An HTML
// attachment is a download like any other file: it is never shown.
void part_present(Render& r, const PartFlags& p, bool attached_msg, int part, long size) {
  if (r.budget > 0 && !in_view(r)) return;
  const Links l = links_now();
  std::string name = p.name;
  if (r.quote) {
    item_out(strprintf("Attachment: %s", value_encode(name).c_str()) + r.eol);
    return;
  }
  const bool no_slash = ini_true("no_slash_filename") != 0;
  if (p.image) {
    name = jpg_filename(name, p.jpeg);
    const std::string clean = part_clean_name(name);
    // The program's own address, never another origin: the token in the
    // link goes back to this server only.
    if (no_slash)
      item_out(strprintf("<img src=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d\">%s",
                         l.script.c_str(), l.item.c_str(), l.tok.c_str(), part, l.fld, gbr.c_str()));
    else
      item_out(strprintf("<img src=\"%s/%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d\">%s",
                         l.script.c_str(), clean.c_str(), l.item.c_str(), l.tok.c_str(), part, l.fld, gbr.c_str()));
    return;
  }
  if (p.wav) {
    if (name.empty()) name = "sound.wav";
    const std::string clean = part_clean_name(name);
    const bool old = guser_agent.find("msie") != std::string::npos || guser_agent.find("opera") != std::string::npos;
    if (old)
      item_out(
          strprintf("<bgsound src=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;%s\" "
                    "loop=false>%s",
                    l.script.c_str(), l.item.c_str(), l.tok.c_str(), part, l.fld, clean.c_str(), gbr.c_str()));
    else
      item_out(
          strprintf("<embed src=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;%s\" "
                    "autostart=true loop=false volume=100 align=\"center\" width=0 height=0 "
                    "controls=smallconsole>%s",
                    l.script.c_str(), l.item.c_str(), l.tok.c_str(), part, l.fld, clean.c_str(), gbr.c_str()));
    return;
  }
  if (name.empty()) name = attached_msg ? "message" : "attachment";
  const std::string clean = part_clean_name(name);
  const std::string shown = value_encode(name);
  const std::string size_note = size < 0 ? std::string() : " (" + size_text(size) + ")";
  if (no_slash)
    item_out(strprintf("<a href=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a>%s%s",
                       l.script.c_str(), l.item.c_str(), l.tok.c_str(), part, l.fld, clean.c_str(), shown.c_str(),
                       size_note.c_str(), gbr.c_str()));
  else
    item_out(strprintf("<a href=\"%s/%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=%d&amp;fld=%d&amp;/%s\">%s</a>%s%s",
                       l.script.c_str(), clean.c_str(), l.item.c_str(), l.tok.c_str(), part, l.fld, clean.c_str(),
                       shown.c_str(), size_note.c_str(), gbr.c_str()));
}

// single_attachment - a single-part message that is not text: a link to
// (or image of) part 99; nothing else of the body is shown.
void single_attachment(Render& r, std::string_view ctype, bool image, bool jpeg) {
  std::string name;
  if (std::size_t p = ctype.find("filename=\""); p != std::string_view::npos) {
    std::string_view v = ctype.substr(p + 10);
    name = rfc1522s(v.substr(0, v.find('"')), {});
  }
  if (std::size_t p = ctype.find("name="); p != std::string_view::npos) {
    std::string_view v = ctype.substr(p + 5);
    if (!v.empty() && v[0] == '"') v.remove_prefix(1);
    v = v.substr(0, v.find_first_of("\";"));
    name = rfc1522s(v, {});
    if (std::size_t b = name.find(' '); b != std::string::npos) name[b] = '_';
  }
  const Links l = links_now();
  const bool no_slash = ini_true("no_slash_filename") != 0;
  if (g_ui.v_inline && image && !r.quote) {
    name = jpg_filename(name, jpeg);
    const std::string clean = part_clean_name(name);
    if (r.wml)
      item_out(strprintf("Attached image %s", clean.c_str()));
    else if (no_slash)
      item_out(strprintf("<img src=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=99&amp;fld=%d\">%s",
                         l.script.c_str(), l.item.c_str(), l.tok.c_str(), l.fld, gbr.c_str()));
    else
      item_out(strprintf("<img src=\"%s/%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=99&amp;fld=%d\">%s",
                         l.script.c_str(), clean.c_str(), l.item.c_str(), l.tok.c_str(), l.fld, gbr.c_str()));
    return;
  }
  if (name.empty()) name = "attachment";
  const std::string clean = part_clean_name(name);
  const std::string shown = value_encode(name);
  if (r.quote)
    item_out(strprintf("Attachment: %s", shown.c_str()));
  else if (no_slash)
    item_out(strprintf("<a href=\"%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=99&amp;fld=%d&amp;/%s\">%s</a>%s",
                       l.script.c_str(), l.item.c_str(), l.tok.c_str(), l.fld, clean.c_str(), shown.c_str(),
                       gbr.c_str()));
  else
    item_out(strprintf("<a href=\"%s/%s?cmd=item&amp;item=%s&amp;utoken=%s&amp;part=99&amp;fld=%d&amp;/%s\">%s</a>%s",
                       l.script.c_str(), clean.c_str(), l.item.c_str(), l.tok.c_str(), l.fld, clean.c_str(),
                       shown.c_str(), gbr.c_str()));
}

// ---- the two walks -----------------------------------------------------------

// render_single - a body that is not multipart.
void render_single(Render& r, bool html, bool b64, bool qp) {
  const bool wrap = !r.quote && !r.dq;
  ItemState& st = item_state();
  r.charset = st.charset;
  if (wrap) {
    item_out(item_pre(html));
    item_out("\n");
  }
  std::string eol;
  if (r.quote && !r.wml)
    eol = r.eol;
  else
    eol = r.wml ? "<br/>\n" : r.eol;
  if (html) r.collecting = true;
  bool in_uu = false;
  std::string dec;
  auto emit_text = [&](std::string_view l) { text_line(r, l, eol, 4, true); };
  while (!r.stopped || r.budget > 0) {
    std::optional<std::string_view> got = get_line();
    if (!got) break;
    std::string_view line = *got;
    if (!html) {
      if (in_uu) {
        if (line.starts_with("end") || line.find("-----END PGP") != std::string_view::npos) in_uu = false;
        continue;
      }
      std::string name;
      bool image = false;
      if (!b64 && item_uu_begin(line, name, image)) {
        in_uu = true;
        // The text before the file is shown before its link.
        text_flush(r, emit_text);
        uu_present(r, st.uu_next++, name, image);
        continue;
      }
      text_add(r, line, b64, qp, dec);
      continue;
    }
    if (b64) {
      (void)decode_base64(line, r.html);
      continue;
    }
    std::string_view text = line;
    bool soft = false;
    if (qp) {
      dec.clear();
      soft = qp_decode(line, dec);
      text = dec;
    }
    r.html.append(text);
    if (!soft) r.html += '\n';
  }
  text_flush(r, emit_text);
  html_flush(r, 4);
  if (wrap) {
    item_out(item_post(html));
    item_out("\n");
  }
}

// part_header_line - one header line of a part sets its flags and name.
void part_header_line(PartFlags& p, bool& in_alt, bool& attached_msg, std::string_view line) {
  const std::string low = lower(line);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  if (has("content-type:")) p.text = false;
  if (has("text/")) p.text = true;
  if (has("message/")) {
    p.text = true;
    attached_msg = true;
  }
  if (has("message/rfc822")) p.rfc822 = true;
  if (has("multipart/alternative")) in_alt = true;
  if (has("text/plain")) p.plain = true;
  if (has("jpg") || has("jpeg")) p.jpeg = true;
  if (has("audio/wav")) p.wav = true;
  if (has("image/")) p.image = true;
  if (has("text/html")) p.html = true;
  if (has("base64")) {
    p.b64 = true;
    p.rfc822 = false;
  }
  if (has("attachment")) p.attach = true;
  if (has("quoted-printable")) p.qp = true;
  if (std::size_t at = low.find("charset="); at != std::string::npos) {
    std::string_view v = std::string_view(low).substr(at + 8);
    if (!v.empty() && v[0] == '"') v.remove_prefix(1);
    p.charset = std::string(cut(v.substr(0, v.find_first_of("\"; \t")), kCharsetMax));
  }
  // Names are taken from the line as written (so encoded words survive),
  // then lower-cased.
  if (std::size_t at = low.find("filename=\""); at != std::string::npos) {
    std::string_view v = line.substr(at + 10);
    p.name = lower(rfc1522s(v.substr(0, v.find('"')), {}));
  }
  if (std::size_t at = low.find("content-description: "); at != std::string::npos) p.name = lower(line.substr(at + 21));
  if (std::size_t at = low.find("name="); at != std::string::npos) {
    std::string_view v = line.substr(at + 5);
    if (!v.empty() && v[0] == '"') v.remove_prefix(1);
    v = v.substr(0, v.find_first_of("\";"));
    p.name = lower(rfc1522s(v, {}));
    if (std::size_t b = p.name.find(' '); b != std::string::npos) p.name[b] = '_';
  }
}

// forwarded_head - the header of a forwarded message where it stands in
// the body: a "Forwarded message" line and its sender, recipients, date
// and subject, decoded; on the HTML page a header grid (never cut by a
// page), in WML and in quotes text lines.
void forwarded_head(Render& r, const std::vector<std::string>& lines) {
  static const struct {
    const char* key;
    const char* label;
  } kShown[] = {{"from:", "From"}, {"to:", "To"}, {"cc:", "Cc"}, {"date:", "Date"}, {"subject:", "Subject"}};
  const bool html = !r.quote && !r.dq && !r.wml;
  const std::string eol = r.wml ? "<br/>\n" : r.eol;
  std::string grid;
  if (html)
    grid = "<p class=\"muted\">" + std::string(lang_get("Forwarded message")) + "</p>\n<dl class=\"hdr\">\n";
  else
    text_line(r, strprintf("---------- %s ----------", lang_get("Forwarded message")), eol, 3, !r.quote);
  for (const auto& k : kShown) {
    for (const std::string& l : lines) {
      std::optional<std::string> v = head_match(k.key, l);
      if (!v) continue;
      const std::string shown = rfc1522s(charset_to_utf8(item_state().head_charset, trim(*v)), {});
      if (html)
        grid += strprintf("<dt>%s</dt><dd>%s</dd>\n", lang_get(k.label), value_encode(shown).c_str());
      else
        text_line(r, strprintf("%s: %s", lang_get(k.label), shown.c_str()), eol, 3, !r.quote);
      break;
    }
  }
  if (!html) {
    text_line(r, {}, eol, 3, !r.quote);
    return;
  }
  grid += "</dl>";
  page_block(r, grid);
}

// render_multi - the multipart walk.
void render_multi(Render& r, bool in_alt) {
  ItemState& st = item_state();
  BoundaryTable& t = boundary_table();
  const std::string eol_wml = "<br/>\n";
  int partno = 0;
  bool inhead = true;
  PartFlags p;
  bool attached_msg = false;
  bool skip = false, was_skipped = false;
  bool wrap_open = false, wrap_html = false;
  bool as_text = true;      // the part's body lines are shown
  bool as_html = false;     // ... collected as HTML
  bool quote_html = false;  // ... collected as HTML to be quoted as text
  bool present = false;     // the part is offered once the walk has passed it
  PartSize size;            // ... and this is its size
  std::string dec;
  auto eol_of = [&]() -> std::string_view { return r.wml ? std::string_view(eol_wml) : std::string_view(r.eol); };
  auto emit = [&](std::string_view l, std::string_view e) {
    if (r.quote) {
      if (l == "This is a multi-part message in MIME format.") return;
      text_line(r, l, e, 3, false);
      return;
    }
    text_line(r, l, e, 3, true);
  };
  auto emit_line = [&](std::string_view l) { emit(l, eol_of()); };
  auto end_part = [&]() {
    text_flush(r, emit_line);
    html_flush(r, 3);
    if (wrap_open) {
      item_out(item_post(wrap_html));
      wrap_open = false;
    }
    if (present) part_present(r, p, attached_msg, partno, size.size());
    present = false;
    // Past the page shown, the walk only counts the pages.
    if (r.stopped) r.quiet = true;
  };
  // The body of a part begins: how its lines are shown.
  auto begin_body = [&]() {
    r.charset = p.charset;
    // Quoting takes the plain alternative; an HTML part of its own is
    // quoted as text.
    skip = (r.wml && p.html && in_alt) || (r.quote && p.html && in_alt) || (!r.wml && !r.quote && p.plain && in_alt);
    if (skip) {
      was_skipped = true;
      return;
    }
    // Text parts are shown (base64 text decoded); other base64 parts and
    // attachments are not (an HTML attachment is a file to download).
    as_text = !(p.b64 || p.attach) || (p.text && !p.attach);
    as_html = as_text && !r.quote && !r.dq && !r.wml && (p.html || (r.asis && p.text));
    quote_html = as_text && (r.quote || r.wml) && p.html;
    if (p.text && as_text && !r.quote && !r.dq && !r.quiet) {
      if (p.html && in_alt) {
        item_out(item_pre(true));
        wrap_open = wrap_html = true;
      } else if (p.html) {
        if (!r.wml) item_out("<hr>");
      } else if (!in_alt) {
        item_out(item_pre(as_html));
        wrap_open = true;
        wrap_html = as_html;
      }
    }
    present = (p.b64 || p.attach) && !as_text && g_ui.v_inline && !r.wml;
    size = PartSize{};
    size.b64 = p.b64;
    if (as_html || quote_html) r.collecting = true;
  };
  // A forwarded message (message/rfc822) is shown where it stands: its
  // header lines, then its body as parts of this walk (a multipart one
  // brings its own boundary).
  bool in_msg_head = false;
  std::vector<std::string> msg_head;
  while (!r.stopped || r.budget > 0) {
    std::optional<std::string_view> got = get_line();
    if (!got) break;
    std::string_view line = *got;
    if (line.find('=') != std::string_view::npos) boundary_add(t, line);
    if (boundary_check(t, line)) {
      // Taken at once: ending the part may walk the message again (cid:
      // images) and test other lines against the same table.
      const bool closing = t.endbound;
      end_part();
      p = PartFlags{};
      if (closing) continue;
      ++partno;
      inhead = true;
      if (was_skipped) in_alt = false;
      was_skipped = skip = false;
      continue;
    }
    if (partno > 0 && partno < kIshideMax && st.ishide[static_cast<std::size_t>(partno)]) continue;
    if (inhead) {
      if (!line.empty()) {
        part_header_line(p, in_alt, attached_msg, line);
        continue;
      }
      inhead = false;
      if (p.rfc822) {
        in_msg_head = true;
        msg_head.clear();
        continue;
      }
      begin_body();
      continue;
    }
    if (in_msg_head) {
      if (!line.empty()) {
        if ((line.front() == ' ' || line.front() == '\t') && !msg_head.empty()) {
          if (msg_head.back().size() < kPartLineMax) msg_head.back().append(line);
        } else if (msg_head.size() < kFwdHeadLinesMax) {
          msg_head.emplace_back(line);
        }
        continue;
      }
      in_msg_head = false;
      forwarded_head(r, msg_head);
      // The forwarded message's own type says how its body is shown.
      p = PartFlags{};
      bool inner_multi = false;
      for (const std::string& h : msg_head) {
        part_header_line(p, in_alt, attached_msg, h);
        const std::string low = lower(h);
        if (low.starts_with("content-type:") && low.find("multipart/") != std::string::npos) inner_multi = true;
      }
      if (inner_multi) {
        // Its preamble is not shown; its parts come with its boundary.
        skip = true;
        continue;
      }
      begin_body();
      continue;
    }
    if (present) size.line(line);
    if (skip || !as_text) continue;
    if (!as_html && !quote_html) {
      text_add(r, line, p.b64, p.qp, dec);
      continue;
    }
    if (p.b64) {
      (void)decode_base64(line, r.html);
      continue;
    }
    std::string_view text = line;
    bool soft = false;
    if (p.qp) {
      dec.clear();
      soft = qp_decode(line, dec);
      text = dec;
    }
    r.html.append(text);
    if (!soft) r.html += '\n';
  }
  end_part();
}

// show_headers - every header line, decoded and escaped, in the plain
// wrapper (v_headers).
void show_headers(const TextStyle& style) {
  item_out(item_pre(false));
  item_out("\n");
  std::string_view msg = msg_view();
  LineCursor cur;
  while (std::optional<std::string_view> got = mime_line(msg, cur, LineEnd::kCrOrLf, kLineMax)) {
    if (got->empty()) break;
    // Raw 8-bit header text is taken to be in the message's character set.
    item_out(text_encode3(rfc1522s(charset_to_utf8(item_state().head_charset, *got), {}), style));
    item_out("\n");
  }
  item_out(item_post(false));
  item_out("\n");
}

// body_pages - the page variables of a body shown in pages: "body_paged",
// "body_part" and "body_parts" (page n of m), "roffset" where the next page starts and
// "roffset_prev" where the one before starts.
void body_pages(const Render& r) {
  if (r.budget <= 0 || (r.page == 0 && r.target == 0)) return;
  var_set("body_paged", "true");
  if (r.target < 0) {
    // Past the end (an old link): back to the last page.
    var_set("roffset_prev", std::to_string(r.page_start));
    return;
  }
  var_set("body_part", std::to_string(r.target + 1));
  var_set("body_parts", std::to_string(r.page + 1));
  if (r.next_start >= 0) var_set("roffset", std::to_string(r.next_start));
  if (r.target > 0) var_set("roffset_prev", std::to_string(std::max(r.prev_start, 0L)));
}

// reload - a second rendering in one request starts from a fresh buffer.
bool reload() {
  ItemState& st = item_state();
  if (st.spell_done) {
    get_line_reset();
    msg_add(st.s_msg);
    msg_add("\r\n");
    return true;
  }
  if (!get_item(st.fld, st.item)) return false;
  while (std::optional<std::string_view> got = get_line())
    if (got->empty()) break;
  return true;
}

// take_body_limit - a body size asked for in the request ("wbl") becomes
// the user's setting.
void take_body_limit() {
  if (std::optional<std::string_view> wbl = nform_find("wbl")) {
    const long v = atoi_prefix(trim(*wbl));
    if (v != g_ui.body_limit) {
      g_ui.body_limit = v;
      ui_changed = true;
    }
  }
}

// The list of files and their names, kept with the body (set by
// tpl_init_item, before the page's charset is applied).
constexpr const char* kFilesVar = "attachments";
constexpr const char* kFileNamesVar = "attachment_names";

// The page variables a rendering of the body may set.
constexpr const char* kBodyVars[] = {"body_paged",   "body_part", "body_parts",     "roffset",
                                     "roffset_prev", "safe_note", "remote_blocked", "b_remote"};

// A message file this long or longer has its body kept: a shorter one is
// shown again as fast as what was kept is read back, and most messages are
// read once.
constexpr off_t kKeepFrom = off_t{64} << 10;

// body_key - a digest of everything the page's body is made from: the
// program, the message file, the request (every field, the cookies, the
// browser, the address it was asked at), the settings (the ini's values,
// the language file, the user's settings file), the session token and the
// view options. "" when the message file is not there to look at or is
// shorter than kKeepFrom. (What the message's header decides, such as its
// character set, comes with the message file.)
std::string body_key() {
  const ItemState& st = item_state();
  std::string k = "body 1";
  auto add = [&k](std::string_view v) {
    k += '\n';
    k += std::to_string(v.size());
    k += ':';
    k += v;
  };
  // A file as it is now: any change to it (a rewrite, a rename over it)
  // changes one of these.
  auto stamp = [&add](const std::string& path) -> off_t {
    struct stat sb {};
    if (path.empty() || ::stat(path.c_str(), &sb) != 0) {
      add("-");
      return -1;
    }
    add(strprintf("%llu %llu %lld %lld.%09ld %lld.%09ld", static_cast<unsigned long long>(sb.st_dev),
                  static_cast<unsigned long long>(sb.st_ino), static_cast<long long>(sb.st_size),
                  static_cast<long long>(sb.st_mtim.tv_sec), sb.st_mtim.tv_nsec,
                  static_cast<long long>(sb.st_ctim.tv_sec), sb.st_ctim.tv_nsec));
    return sb.st_size;
  };
  if (stamp(fld_item(st.fld, st.item)) < kKeepFrom) return {};
  (void)stamp("/proc/self/exe");
  (void)stamp(user_file(user_current()));
  (void)stamp(lang_file());
  const IniState& ini = ini_state();
  for (std::size_t i = 0; i < ini.values.size(); ++i) add(ini.set[i] ? ini.values[i] : std::string_view("-"));
  add(ini.path_script);
  add(ini.gnwimg);
  add(std::to_string(ini.tpl_set));
  for (const FormEntry& e : form_state().query) {
    add(e.name);
    add(e.value);
  }
  add("-");
  for (const FormEntry& e : form_state().form) {
    add(e.name);
    add(e.value);
  }
  for (const char* env : {"HTTP_COOKIE", "HTTP_USER_AGENT", "HTTP_HOST", "SERVER_NAME", "SERVER_PORT", "HTTPS",
                          "SCRIPT_NAME", "PATH_INFO", "REQUEST_METHOD"}) {
    const char* v = std::getenv(env);
    add(v != nullptr ? v : "-");
  }
  add(login_state().token);
  add(tpl_link_token());
  add(strprintf("%d %d %d %d %d %d %d %d %d %ld %d %d", st.item, st.fld, gwml ? 1 : 0, v_font ? 1 : 0, v_asis ? 1 : 0,
                st.v_exec ? 1 : 0, st.allow_remote ? 1 : 0, st.dont_quote ? 1 : 0, g_ui.v_headers ? 1 : 0,
                g_ui.body_limit, g_ui.v_inline ? 1 : 0, st.spell_done ? 1 : 0));
  return sha256_hex(k);
}

}  // namespace

void item_set_output(ItemOutput out) { g_out = out; }

// safe_note - what the sanitiser removed, in one line: "Made safe to show:
// 1 script, 2 forms removed."; "" when nothing was.
std::string safe_note(const SanitizeReport& rep) {
  std::string list;
  const struct {
    int n;
    const char* one;
    const char* many;
  } kinds[] = {{rep.scripts, "script", "scripts"},
               {rep.forms, "form", "forms"},
               {rep.applets, "applet", "applets"},
               {rep.objects, "embedded object", "embedded objects"},
               {rep.frames, "frame", "frames"}};
  for (const auto& k : kinds) {
    if (k.n <= 0) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(k.n) + " " + lang_get(k.n == 1 ? k.one : k.many);
  }
  if (list.empty()) return {};
  return strprintf(lang_get("Made safe to show: %s removed."), list.c_str());
}

bool item_body_kept() {
  ItemState& st = item_state();
  st.kept.reset();
  if (gwml || st.done) return false;
  take_body_limit();
  const std::string key = body_key();
  BodyCache c;
  if (key.empty() || !body_cache_read(key, c)) return false;
  // The list of files, when the page shows one, was kept with the body.
  const bool listed = !g_ui.v_inline;
  for (const auto& [name, value] : c.vars) {
    if (name == kFilesVar) st.attachments = value;
    if (name == kFileNamesVar) st.attachment_names = value;
  }
  if (listed && !st.attachments) return false;
  st.kept = std::move(c);
  return true;
}

void item_prerender() {
  ItemState& st = item_state();
  if (gwml || st.done) return;
  // The body shown last is shown again as it was when nothing it is made
  // from has changed.
  std::optional<BodyCache> kept = std::move(st.kept);
  st.kept.reset();
  std::string key;
  if (!kept) {
    take_body_limit();
    key = body_key();
    BodyCache c;
    if (!key.empty() && body_cache_read(key, c)) kept = std::move(c);
  }
  if (kept) {
    st.done = true;
    for (const auto& [name, value] : kept->vars)
      if (name != kFilesVar && name != kFileNamesVar) var_set(name, value);
    st.prerendered = std::move(kept->body);
    return;
  }
  std::string body;
  static std::string* into = nullptr;
  into = &body;
  const ItemOutput saved = g_out;
  const long sent = page_state().gsent;
  g_out = [](std::string_view s) { into->append(s); };
  tpl_show_item(false, "\n");
  g_out = saved;
  into = nullptr;
  page_state().gsent = sent;
  // A message cut at the buffer's limit is made again each time, with its
  // notice.
  if (!key.empty() && !mime_state().dropped) {
    BodyCache c;
    c.body = std::move(body);
    for (const char* name : kBodyVars)
      if (const std::string& v = var_find(name); !v.empty()) c.vars.emplace_back(name, v);
    if (st.attachments) {
      c.vars.emplace_back(kFilesVar, *st.attachments);
      c.vars.emplace_back(kFileNamesVar, st.attachment_names);
    }
    body_cache_write(key, c);
    body = std::move(c.body);
  }
  st.prerendered = std::move(body);
}

// tpl_show_item - render the body
void tpl_show_item(bool quote, std::string_view eol) {
  ItemState& st = item_state();
  if (st.prerendered && !quote) {
    // Already in the page's character set: written as it stands.
    if (g_out != nullptr)
      g_out(*st.prerendered);
    else
      gwrite(*st.prerendered);
    st.prerendered.reset();
    return;
  }
  Render r;
  r.roffset = std::max(0L, atoi_prefix(trim(form_find("roffset"))));
  if (st.done && !reload()) return;
  st.done = true;
  st.removed = SanitizeReport{};
  st.uu_next = kUuFirst;
  r.dq = st.dont_quote;
  r.quote = quote && !r.dq;
  r.eol = std::string(eol);
  r.wml = gwml;
  if (!r.dq) {
    r.prefix = wm_ini_get("reply_prefix");
    if (eol != "\n") r.prefix = value_encode(r.prefix);
  }
  take_body_limit();
  // The page budget: body_limit bytes of body, and on a phone never more
  // than a card holds; a quote and the spell checker's text are whole.
  r.budget = g_ui.body_limit > 0 ? g_ui.body_limit : 0;
  if (r.wml) r.budget = r.budget > 0 ? std::min(r.budget, kWmlBodyMax) : kWmlBodyMax;
  if (r.budget > 0) r.budget = std::max(r.budget, static_cast<long>(kPageMinChars));
  if (quote || r.dq) r.budget = 0;
  if (r.roffset <= 0 || r.budget <= 0) r.target = 0;
  if (quote || r.dq) v_font = false;
  // A line shown as text is always escaped, whatever the user's v_asis.
  r.text = text_style_of_request();
  r.text.asis = false;
  r.links = link_style_of_request();
  const std::string ct = lower(st.g_content);
  const bool multipart = ct.find("multipart/") != std::string::npos ||
                         (st.mime_version && !boundary_table().bound.empty());
  const bool in_alt = ct.find("multipart/alternative") != std::string::npos;
  const bool image = ct.find("image/") != std::string::npos;
  const bool jpeg = ct.find("jpg") != std::string::npos || ct.find("jpeg") != std::string::npos;
  r.asis = v_asis || st.v_exec;
  bool html = (ct.find("text/html") != std::string::npos && !r.wml) || r.asis;
  // A spell-checked body is text, whatever its type; a quoted one too, an
  // HTML body read as text first (html_flush).
  if (r.dq)
    html = false;
  else if (r.quote || r.wml)
    html = ct.find("text/html") != std::string::npos;

  item_heap_prepare();
  if (g_ui.v_headers && !r.wml && !r.quote && !r.dq) show_headers(r.text);

  const bool b64 = st.encoding.find("base64") != std::string::npos;
  const bool qp = st.encoding.find("quoted-printable") != std::string::npos;
  const bool is_text = ct.empty() || ct.find("text/") != std::string::npos;
  if (!multipart && b64 && !html && !is_text) {
    single_attachment(r, st.g_content, image, jpeg);
  } else if (multipart) {
    render_multi(r, in_alt);
  } else {
    render_single(r, html, b64, qp);
  }
  body_pages(r);
  if (const std::string note = safe_note(st.removed); !note.empty()) var_set("safe_note", value_encode(note));
  if (st.remote_blocked > 0) {
    var_set("remote_blocked", std::to_string(st.remote_blocked));
    var_set("b_remote",
            SelfLinks()("item", {{"item", std::to_string(st.item)}, {"fld", std::to_string(st.fld)}, {"remote", "1"}}));
  }
}

}  // namespace ondral

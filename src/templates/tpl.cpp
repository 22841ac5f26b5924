// tpl.cpp - the template engine
#include "templates/tpl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/list.h"
#include "lib/sp.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"

namespace ondral {
namespace {

// Engine state shared by every function here; tpl_reset replaces it whole, including next_item and
// prev_item.
TplState g_tpl;
// Null means output goes to gwrite.
TplOutput g_out = nullptr;
// Writers stay in place through tpl_reset, which replaces only g_tpl.
TplHooks g_hooks;

// A section without a writer expands to nothing; that is logged once.
void no_writer(bool& logged, const char* what) {
  // Each caller passes its own function-local static flag, so each section is logged at most once
  // for as long as that flag stays set.
  if (logged) return;
  logged = true;
  imsg("Template section %s has no writer; it expands to nothing", what);
}

void show_list() {
  static bool logged = false;
  if (g_hooks.show_list)
    g_hooks.show_list();
  else
    no_writer(logged, "list");
}
void show_flist() {
  static bool logged = false;
  if (g_hooks.show_flist)
    g_hooks.show_flist();
  else
    no_writer(logged, "flist");
}
void show_rules() {
  static bool logged = false;
  if (g_hooks.show_rules)
    g_hooks.show_rules();
  else
    no_writer(logged, "rules");
}
void show_item(bool quote, std::string_view eol) {
  static bool logged = false;
  if (g_hooks.show_item)
    g_hooks.show_item(quote, eol);
  else
    no_writer(logged, "item");
}
void abook(std::string_view book) {
  static bool logged = false;
  if (g_hooks.abook)
    g_hooks.abook(book);
  else
    no_writer(logged, "abook");
}

constexpr std::string_view kMarker = "%%";

// ---- Directive tokens -------------------------------------------------------

enum class Tok {
  kNone,
  kIfdef,
  kIfndef,
  kIfequal,
  kIfnequal,
  kIfinstr,
  kIfninstr,
  kSet,
  kElse,
  kEndif,
  kInclude,
  kDo,
  kAbook,
  kTolist,
  kQuoteSbody,
  kQuoteBody,
  kShowItem,
  kBeginList,
  kEndList,
  kBeginFlist,
  kEndFlist,
  kBeginRules,
  kEndRules,
};

// For "%%do(" fields is 0, because its single argument ends at ")%%" and tpl_directive_at handles
// it separately.
struct TokDef {
  std::string_view text;  // the token as written
  Tok tok;
  int fields;  // texts after the token, each closed by a marker
};

constexpr std::string_view kDoOpen = "%%do(";
constexpr std::string_view kDoClose = ")%%";

// No entry is a prefix of another, since each name ends in "%%" or "(". At most one entry can
// therefore match at a position, and the order here does not matter.
constexpr TokDef kToks[] = {
    {"%%ifdef%%", Tok::kIfdef, 1},
    {"%%ifndef%%", Tok::kIfndef, 1},
    {"%%ifequal%%", Tok::kIfequal, 2},
    {"%%ifnequal%%", Tok::kIfnequal, 2},
    {"%%ifinstr%%", Tok::kIfinstr, 2},
    {"%%ifninstr%%", Tok::kIfninstr, 2},
    {"%%set%%", Tok::kSet, 2},
    {"%%else%%", Tok::kElse, 0},
    {"%%endif%%", Tok::kEndif, 0},
    {"%%include%%", Tok::kInclude, 1},
    {kDoOpen, Tok::kDo, 0},
    {"%%abook%%", Tok::kAbook, 0},
    {"%%tolist%%", Tok::kTolist, 0},
    {"%%quote_sbody%%", Tok::kQuoteSbody, 0},
    {"%%quote_body%%", Tok::kQuoteBody, 0},
    {"%%show_item%%", Tok::kShowItem, 0},
    {"%%begin_list%%", Tok::kBeginList, 0},
    {"%%end_list%%", Tok::kEndList, 0},
    {"%%begin_flist%%", Tok::kBeginFlist, 0},
    {"%%end_flist%%", Tok::kEndFlist, 0},
    {"%%begin_rules%%", Tok::kBeginRules, 0},
    {"%%end_rules%%", Tok::kEndRules, 0},
};

// kDirectiveStart - the bytes a directive's name begins with (the byte
// after its opening marker): most "%%" open a variable reference, which
// need not be tried against every directive.
constexpr std::array<bool, 256> kDirectiveStart = [] {
  // Built at compile time: true for the byte that follows "%%" in any directive. "%%subject%%"
  // passes this filter on 's' and then fails the full comparison.
  std::array<bool, 256> t{};
  for (const TokDef& d : kToks) t[static_cast<unsigned char>(d.text[kMarker.size()])] = true;
  return t;
}();

bool tok_is_condition(Tok t) {
  return t == Tok::kIfdef || t == Tok::kIfndef || t == Tok::kIfequal || t == Tok::kIfnequal || t == Tok::kIfinstr ||
         t == Tok::kIfninstr;
}

// tpl_directive_at - when a directive starts at pos and its closing markers
// are there, its token, end and fields (views into s).
bool tpl_directive_at(std::string_view s, std::size_t pos, Tok& tok_r, std::size_t& end_r, std::string_view* fields_r) {
  std::string_view rest = s.substr(pos);
  // A marker with nothing after it cannot start a directive.
  if (rest.size() <= kMarker.size() || !kDirectiveStart[static_cast<unsigned char>(rest[kMarker.size()])]) return false;
  for (const TokDef& d : kToks) {
    // Comparing one byte first avoids a full starts_with for most entries.
    if (rest[kMarker.size()] != d.text[kMarker.size()] || !rest.starts_with(d.text)) continue;
    std::size_t e = pos + d.text.size();
    if (d.tok == Tok::kDo) {
      // The search is for ")%%", so the command may hold references. For example, "%%do(prog
      // %%x%%)%%" gives the field "prog %%x%%".
      std::size_t q = s.find(kDoClose, e);
      if (q == std::string_view::npos) return false;
      if (fields_r) fields_r[0] = s.substr(e, q - e);
      tok_r = d.tok;
      end_r = q + kDoClose.size();
      return true;
    }
    // Each field runs up to the next marker. For example, "%%ifequal%%lang%%en%%" gives "lang" and
    // "en", and the end falls just past the last marker.
    for (int i = 0; i < d.fields; ++i) {
      std::size_t q = s.find(kMarker, e);
      if (q == std::string_view::npos) return false;
      if (fields_r) fields_r[i] = s.substr(e, q - e);
      e = q + kMarker.size();
    }
    tok_r = d.tok;
    end_r = e;
    return true;
  }
  return false;
}

// tpl_find_directive - the earliest directive at or after `from`.
bool tpl_find_directive(std::string_view s, std::size_t from, std::size_t& start_r, std::size_t& end_r) {
  Tok tok;
  // Searching again from p + 1 lets overlapping markers be tried. In "%%%ifdef%%a%%", the
  // directive starting at the second '%' is found.
  for (std::size_t p = s.find(kMarker, from); p != std::string_view::npos; p = s.find(kMarker, p + 1)) {
    if (tpl_directive_at(s, p, tok, end_r, nullptr)) {
      start_r = p;
      return true;
    }
  }
  return false;
}

// tpl_parse_piece - the directive a whole piece is, with its fields; kNone
// for a text piece or a malformed one.
Tok tpl_parse_piece(std::string_view piece, std::string_view* fields_r) {
  Tok tok;
  std::size_t end;
  if (!piece.starts_with(kMarker)) return Tok::kNone;
  // The directive must cover the whole piece. Otherwise tpl_replace treats the piece as text and
  // only replaces its references.
  if (!tpl_directive_at(piece, 0, tok, end, fields_r) || end != piece.size()) return Tok::kNone;
  return tok;
}

// ---- Output -----------------------------------------------------------------

void tpl_write(std::string_view s) {
  if (s.empty()) return;
  if (g_out)
    g_out(s);
  else
    gwrite(s);
}

// tpl_emit - one output piece, with the add_header rule: the header text
// goes out once, just before the first non-empty piece after the one that
// holds "<head".
void tpl_emit(std::string_view r) {
  if (r.empty()) return;
  // add_header is read on every emit. head_state moves from 0 to 1 after the piece that contains
  // "<head", then to 2 once the header has been written. With an empty add_header it stays 0.
  const std::string& add = wm_ini_get("add_header");
  // The header goes after the whole piece that held "<head", before the next piece that is not
  // empty.
  if (g_tpl.head_state == 1) {
    tpl_write(add);
    tpl_write("\n");
    g_tpl.head_state = 2;
  }
  tpl_write(r);
  if (g_tpl.head_state == 0 && !add.empty() && r.find("<head") != std::string_view::npos) g_tpl.head_state = 1;
}

// ---- Files --------------------------------------------------------------------

// tpl_next_line - the next line of text (from pos), at most kTplLineMax
// bytes (a longer line goes on as the next one), without its first LF and
// first CR; had_end_r tells whether either was there. False at the end.
bool tpl_next_line(std::string_view text, std::size_t& pos, std::string& line_r, bool& had_end_r) {
  if (pos >= text.size()) return false;
  // The newline search is bounded by kTplLineMax. A 600-byte line without LF comes back as 510
  // bytes with had_end_r false, then as 90 more bytes.
  std::size_t n = std::min(kTplLineMax, text.size() - pos);
  if (const void* nl = std::memchr(text.data() + pos, '\n', n))
    n = static_cast<std::size_t>(static_cast<const char*>(nl) - (text.data() + pos)) + 1;
  line_r.assign(text, pos, n);
  pos += n;
  had_end_r = false;
  // The chunk ends at its LF when it has one, so at most one LF is removed. Only the first CR is
  // removed.
  if (auto p = line_r.find('\n'); p != std::string::npos) {
    line_r.erase(p, 1);
    had_end_r = true;
  }
  if (auto p = line_r.find('\r'); p != std::string::npos) {
    line_r.erase(p, 1);
    had_end_r = true;
  }
  return true;
}

// tpl_run_file - processes a template (page) or an included file, read
// whole first.
void tpl_run_file(std::FILE* f, bool page) {
  std::string text;
  (void)read_all(::fileno(f), text);  // a read error ends the text, as before
  std::string line;
  bool had_end = false;
  std::size_t pos = 0;
  while (tpl_next_line(text, pos, line, had_end)) {
    // separator is read again for every line, and only its first two bytes are used.
    const std::string& sep = wm_ini_get("separator");
    if (sep.size() >= 2) line = tpl_separator_apply(line, sep);
    for (std::string_view piece : tpl_split(line)) {
      // Plain text outside conditionals and sections goes out as it is.
      if (g_tpl.tpl_mode == kTplNormal && piece.find(kMarker) == std::string_view::npos)
        tpl_emit(piece);
      else
        tpl_emit(tpl_replace(piece));
      if (!page) tpl_write("\n");
    }
    // A line cut at kTplLineMax gets no newline, so its parts join up again in the output.
    if (page && had_end) tpl_write("\n");
  }
}

// The "e" flag opens the file close-on-exec in glibc, so a program started by "%%do(" does not
// inherit it.
UniqueFile tpl_open(const std::string& path) { return UniqueFile(std::fopen(path.c_str(), "rbe")); }

// tpl_page_path - the page file of a checked name in the current set:
// "<dir>/<name>.tpl", "<dir>/<name>f.tpl" for the frames variant, "wml"
// in WML mode.
std::string tpl_page_path(std::string_view name, bool frames) {
  // For example, the name "inbox" with frames and gwml false gives "inboxf.tpl", which is resolved
  // by file_tpl.
  return file_tpl(
      strprintf("%.*s%s.%s", static_cast<int>(name.size()), name.data(), frames ? "f" : "", gwml ? "wml" : "tpl"));
}

// tpl_count_view - one "+" per view in the template's statistics file.
void tpl_count_view(std::string_view name) {
  if (!ini_true("stats")) return;
  const std::string& dir = wm_ini_get("stats_path");
  std::string n(name);
  // For example, "inbox" gives file_work("stat_inbox_tpl.s"), or "<stats_path>/inbox_tpl.s" when
  // stats_path is set.
  std::string path = dir.empty() ? file_work("stat_" + n + "_tpl.s") : dir + "/" + n + "_tpl.s";
  // Opened in append mode with one byte written per view, so the file's length is the view count.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid() || ::write(fd.get(), "+", 1) != 1) imsg("Can't log stat access to %s", printable(path).c_str());
}

// ---- Sections -----------------------------------------------------------------

void tpl_collect(std::string& buf, std::string_view piece, bool lf, std::size_t max) {
  // Once buf has reached max, further pieces are dropped. With max 3998, buf at 3990 and 20 bytes
  // to add, only 8 are kept.
  std::string add(piece);
  if (lf) add += '\n';
  if (buf.size() >= max) return;
  buf.append(add, 0, max - buf.size());
}

// tpl_sbody - the field "sbody", HTML-escaped a line at a time so that no
// part of it is lost to the encoder's input limit.
std::string tpl_sbody(std::string_view s) {
  constexpr std::size_t kChunk = 4000;
  const TextStyle style = text_style_of_request();
  std::string out;
  while (!s.empty()) {
    std::size_t n = s.find('\n');
    n = (n == std::string_view::npos) ? s.size() : n + 1;
    // A line longer than kChunk is encoded in parts of at most kChunk bytes.
    if (n > kChunk) n = kChunk;
    out += text_encode4(s.substr(0, n), style);
    s.remove_prefix(n);
  }
  return out;
}

// The text is passed as a "%s" argument, so it is never read as a format.
void sp_to_log(const char* text) { imsg("%s", text); }

}  // namespace

// ---- State ----------------------------------------------------------------------

TplState& tpl_state() { return g_tpl; }

void tpl_mode_reset() {
  g_tpl.tpl_mode = kTplNormal;
  g_tpl.lvl = 0;
  g_tpl.tpl_item.clear();
  g_tpl.tpl_rules.clear();
}

void tpl_reset() {
  vars_reset();
  g_tpl = TplState{};
}

void tpl_set_output(TplOutput out) { g_out = out; }

void tpl_set_hooks(const TplHooks& hooks) { g_hooks = hooks; }

// ---- Pure helpers ---------------------------------------------------------------

std::string tpl_separator_apply(std::string_view line, std::string_view sep) {
  // Bytes of sep beyond the first two are ignored. With sep "##", "##name##" becomes "%%name%%"
  // while "a ## b" stays as it is.
  std::string out(line);
  if (sep.size() < 2) return out;
  const std::string_view two = sep.substr(0, 2);
  // The search resumes two bytes on, both after a replacement and after a skipped occurrence, so a
  // replaced marker is never examined again.
  for (std::size_t p = out.find(two); p != std::string::npos; p = out.find(two, p + 2)) {
    bool blank_before = p > 0 && out[p - 1] == ' ';
    bool blank_after = p + 2 < out.size() && out[p + 2] == ' ';
    if (blank_before && blank_after) continue;
    out.replace(p, 2, kMarker);
  }
  return out;
}

std::vector<std::string_view> tpl_split(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = 0, end = 0;
  // For example, "x%%ifdef%%a%%y" splits into "x", "%%ifdef%%a%%" and "y".
  while (pos < line.size() && tpl_find_directive(line, pos, start, end)) {
    if (start > pos) pieces.push_back(line.substr(pos, start - pos));
    pieces.push_back(line.substr(start, end - start));
    pos = end;
  }
  // An empty line still gives one empty piece, so tpl_run_file processes it once.
  if (pos < line.size() || pieces.empty()) pieces.push_back(line.substr(pos));
  return pieces;
}

bool tpl_name_ok(std::string_view name) {
  return !name.empty() && name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void tpl_replace_vars(std::string& text) {
  std::string out;
  std::size_t i = 0;
  // Values are appended to out and the scan continues in text, so a value holding "%%" is never
  // expanded again.
  while (true) {
    std::size_t o = text.find(kMarker, i);
    if (o == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, o - i);
    std::size_t c = text.find(kMarker, o + 2);
    if (c == std::string::npos) {  // no closing marker: the scan ends
      out.append(text, o, std::string::npos);
      break;
    }
    std::string_view name = std::string_view(text).substr(o + 2, c - o - 2);
    // "%%" and the name are copied as they stand, and the scan resumes at the closing marker.
    if (name.size() > kTplVarNameMax) {
      imsg("variable name too long");
      out.append(text, o, c - o);
      i = c;  // the closing marker may open the next reference
      continue;
    }
    std::size_t after = c + 2;
    std::string_view rest = std::string_view(text).substr(after);
    // For example, "%%q%%esc%%" inserts url_encode of q's value and skips the "esc%%".
    if (rest.starts_with("esc%%")) {
      out += url_encode(var_find(name));
      i = after + 5;
      continue;
    }
    const bool plus = rest.starts_with("left+%%");
    if (plus || rest.starts_with("left%%")) {
      std::size_t nstart = after + (plus ? 7 : 6);
      std::size_t e = text.find(kMarker, nstart);
      // At most kTplLeftDigitsMax bytes may stand between the markers. Without a closing marker,
      // or with a longer count, the rest of the text is copied unreplaced.
      if (e == std::string::npos || e - nstart > kTplLeftDigitsMax) {
        out.append(text, o, std::string::npos);  // the scan of this piece ends
        break;
      }
      long n = atoi_prefix(std::string_view(text).substr(nstart, e - nstart));
      // A negative count gives an empty result.
      std::size_t un = n < 0 ? 0 : static_cast<std::size_t>(n);
      const std::string& v = var_find(name);
      std::string r = v.substr(0, un);
      // For example, with value "abcdefgh" and "left+%%5%%", r becomes "abcde" and then "ab...".
      // Counts of 3 or less only cut the value.
      if (plus && v.size() >= un && un > 3) r.replace(un - 3, 3, "...");
      out += r;
      i = e + 2;
      continue;
    }
    out += var_find(name);
    i = after;
  }
  text = std::move(out);
}

bool tpl_do_argv(std::string_view command, std::vector<std::string>& argv_r, std::string& reason_r) {
  // Words are split before any reference is replaced. For example, "grep %%q%%" always gives
  // exactly two arguments, whatever q holds.
  argv_r = sp_split_words(cut(command, kTplDoCommandMax));
  if (argv_r.empty() || argv_r[0].empty()) {
    reason_r = "no program named";
    return false;
  }
  // Only the program word is checked, and this happens before any replacement, so a program name
  // cannot come from a variable.
  if (argv_r[0].find(kMarker) != std::string::npos) {
    reason_r = "the program must be named in the template, not by a variable";
    return false;
  }
  for (std::size_t i = 1; i < argv_r.size(); ++i) {
    tpl_replace_vars(argv_r[i]);
    if (argv_r[i].size() > kField) argv_r[i].resize(kField);
  }
  return true;
}

// ---- Directives -----------------------------------------------------------------

std::string tpl_replace(std::string_view piece) {
  // Directives take at most two fields, so two views are enough.
  std::string_view f[2];
  const Tok tok = tpl_parse_piece(piece, f);
  TplState& st = g_tpl;
  switch (st.tpl_mode) {
    // Conditionals met while skipping only deepen lvl. For example, a false ifdef sets lvl 1; an
    // inner ifdef makes it 2, an else there is ignored, endif brings it back to 1, and a following
    // else resumes normal mode.
    case kTplSkip:
      if (tok_is_condition(tok)) {
        ++st.lvl;
      } else if (tok == Tok::kEndif) {
        if (--st.lvl <= 0) {
          st.lvl = 0;
          st.tpl_mode = kTplNormal;
        }
      } else if (tok == Tok::kElse && st.lvl == 1) {
        st.lvl = 0;
        st.tpl_mode = kTplNormal;
      }
      return {};
    // Every piece, including text and other directives, is collected raw with an LF after it. Only
    // the matching end token stops collecting and calls the section writer.
    case kTplCollectList:
      if (tok == Tok::kEndList) {
        st.tpl_mode = kTplNormal;
        show_list();
      } else {
        tpl_collect(st.tpl_item, piece, true, kTplItemMax);
      }
      return {};
    case kTplCollectFlist:
      if (tok == Tok::kEndFlist) {
        st.tpl_mode = kTplNormal;
        show_flist();
      } else {
        // Folder-list and rules sections are collected without the added LF, up to kTplSectionMax.
        tpl_collect(st.tpl_item, piece, false, kTplSectionMax);
      }
      return {};
    case kTplCollectRules:
      if (tok == Tok::kEndRules) {
        st.tpl_mode = kTplNormal;
        show_rules();
      } else {
        tpl_collect(st.tpl_rules, piece, false, kTplSectionMax);
      }
      return {};
    default:
      break;
  }

  auto skip = [&st] {
    st.tpl_mode = kTplSkip;
    st.lvl = 1;
  };
  switch (tok) {
    // A text piece, or a malformed directive, only has its references replaced.
    case Tok::kNone: {
      std::string s(piece);
      tpl_replace_vars(s);
      return s;
    }
    case Tok::kIfdef:
      if (var_find(f[0]).empty()) skip();
      break;
    case Tok::kIfndef:
      if (!var_find(f[0]).empty()) skip();
      break;
    case Tok::kIfequal:
      // TEXT is compared exactly as written; references in it are not replaced.
      if (var_find(f[0]) != f[1]) skip();
      break;
    case Tok::kIfnequal:
      if (var_find(f[0]) == f[1]) skip();
      break;
    case Tok::kIfinstr:
      if (var_find(f[0]).find(f[1]) == std::string::npos) skip();
      break;
    case Tok::kIfninstr:
      if (var_find(f[0]).find(f[1]) != std::string::npos) skip();
      break;
    case Tok::kSet:
      var_set(f[0], f[1]);
      break;
    // Reached in normal mode, an else ends the branch that was being taken, so everything up to
    // the matching endif is skipped.
    case Tok::kElse:
      skip();
      break;
    case Tok::kEndif:
      break;
    case Tok::kInclude:
      tpl_show_file(f[0]);
      break;
    case Tok::kDo:
      tpl_do(f[0]);
      break;
    case Tok::kAbook: {
      const std::string& book = var_find("abook_edit");
      if (!book.empty()) abook(book);
      break;
    }
    case Tok::kTolist:
      return var_find("tolist");
    case Tok::kQuoteSbody: {
      const std::string& sbody = form_find("sbody");
      // When the sbody field holds text, it is escaped and returned; otherwise the message writer
      // quotes the body with "<br>" line ends.
      if (!sbody.empty()) return tpl_sbody(sbody);
      show_item(true, "<br>");
      break;
    }
    case Tok::kQuoteBody:
      show_item(true, "\n");
      break;
    case Tok::kShowItem:
      show_item(false, "\n");
      break;
    case Tok::kBeginList:
      // The buffer is emptied first so that the section holds only what is collected from here on.
      st.tpl_item.clear();
      st.tpl_mode = kTplCollectList;
      break;
    case Tok::kBeginFlist:
      st.tpl_item.clear();
      st.tpl_mode = kTplCollectFlist;
      break;
    case Tok::kBeginRules:
      st.tpl_rules.clear();
      st.tpl_mode = kTplCollectRules;
      break;
    case Tok::kEndList:
    case Tok::kEndFlist:
    case Tok::kEndRules:
      break;  // an end without its beginning does nothing
  }
  return {};
}

// ---- External commands -------------------------------------------------------------

void tpl_do(std::string_view command) {
  // Logs show a cut, printable copy of the command.
  const std::string shown = printable(cut(command, kTplDoCommandMax), kTplDoCommandMax);
  std::vector<std::string> argv;
  std::string why;
  if (!tpl_do_argv(command, argv, why)) {
    emsg("||do(%s)|| failed: %s", shown.c_str(), why.c_str());
    return;
  }
  static bool sp_ready = false;
  // sp_init is called again on each "%%do(" until it once returns 1.
  if (!sp_ready) sp_ready = sp_init(sp_to_log, sp_to_log, nullptr) == 1;
  SpHandle sp = sp_do_argv(argv);
  if (!sp) {
    emsg("||do(%s)|| failed: %s", shown.c_str(), printable(sp_msg(nullptr), kField).c_str());
    return;
  }
  std::string line;
  std::size_t total = 0;
  // Only the first line waits up to kDoFirstWait; later reads use a wait of 0.
  int wait = kDoFirstWait;
  while (true) {
    int n = sp_gets(sp.get(), line, kDoLineMax, wait);
    // -2 means a timeout; any other value of 0 or less also stops reading.
    if (n == -2) {
      imsg("Timeout waiting for output from ||do(%s)||", shown.c_str());
      break;
    }
    if (n <= 0) {
      imsg("Error %s reading from ||do(%s)||", printable(sp_msg(sp.get())).c_str(), shown.c_str());
      break;
    }
    tpl_write(line);
    total += static_cast<std::size_t>(n);
    // The line that crosses the limit has already been written, so output may exceed kDoOutputMax
    // by up to one line.
    if (total >= kDoOutputMax) {
      imsg("Output of ||do(%s)|| cut at %d bytes", shown.c_str(), static_cast<int>(total));
      break;
    }
    wait = 0;  // later lines only when they are already there
  }
  if (sp_close(sp) != 1)
    imsg("||do(%s)|| did not close cleanly: %s", shown.c_str(), printable(sp_msg(nullptr)).c_str());
}

// ---- Includes and pages ----------------------------------------------------------------

namespace {
// tpl_missing_page - what a person reads when the page asked for does not
// exist (the log has the details).
void tpl_missing_page() {
  if (gwml)
    tpl_write(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
        "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\n<wml><card><p>This page does not exist.</p></card></wml>\n");
  else
    tpl_write(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Not found</title></head>"
        "<body><p>This page does not exist.</p></body></html>\n");
}
}  // namespace

void tpl_show_file(std::string_view name) {
  // For example, "$side" with side set to "menu.htm" gives "menu.htm". The check below applies to
  // the name after lookup.
  std::string fname(name.starts_with('$') ? std::string_view(var_find(name.substr(1))) : name);
  if (!tpl_name_ok(fname)) {
    imsg("Include file name refused {%s}", printable(fname).c_str());
    return;
  }
  std::string path = file_tpl(fname);
  // What went wrong goes to the log: a page never shows a server path.
  if (g_tpl.include_depth >= kTplIncludeDepthMax) {
    lmsg("Include nesting too deep {%s}", printable(path).c_str());
    return;
  }
  UniqueFile f = tpl_open(path);
  if (!f) {
    lmsg("Include file missing {%s}: %s", printable(path).c_str(), std::strerror(errno));
    return;
  }
  // The depth is raised around the run so that includes nested inside this file see it.
  ++g_tpl.include_depth;
  tpl_run_file(f.get(), false);
  --g_tpl.include_depth;
}

void tpl_show(std::string_view name_in) {
  if (name_in.empty()) {
    emsg("Null template file name");
    return;
  }
  TplState& st = g_tpl;
  std::string name(name_in);
  // The "error" page ignores both the process skip and the page field.
  if (name != "error") {
    // The first page shown in a request that has a process field is skipped once; later calls show
    // their page.
    if (nform_find("process") && !st.process_skipped) {
      st.process_skipped = true;  // the follow-on command shows the page
      return;
    }
    // A page field replaces the requested name, cut to kField bytes, and is then checked like any
    // other name.
    if (auto page = nform_find("page")) name = std::string(cut(*page, kField));
  }
  if (name.empty()) {
    emsg("Null template file name");
    return;
  }
  if (!tpl_name_ok(name)) {
    emsg("Invalid template file name %s", printable(name).c_str());
    return;
  }
  do_content();
  // Without this reset, a skip or section left open by an earlier page would swallow this one.
  tpl_mode_reset();  // normal mode, collection buffers emptied
  if (g_hooks.init) g_hooks.init();
  f_error_set();
  var_set("page", name);

  std::string path;
  UniqueFile f;
  // The frames variant is tried first, except for the page named "frame". The plain file is the
  // fall-back.
  if (xisframes && name != "frame") {
    path = tpl_page_path(name, true);
    f = tpl_open(path);
  }
  if (!f) {
    path = tpl_page_path(name, false);
    f = tpl_open(path);
  }
  // errno is saved straight after the open, before logging can change it.
  int err = errno;
  // When a template set other than 0 fails, the set is switched to 0 and the main templates are
  // tried.
  if (!f && ini_state().tpl_set != 0) {
    if (!(xisframes && name == "frame"))
      lmsg("Can't open %s from template set %d.. Reverting to main templates. File Error: %s\n",
           printable(path).c_str(), ini_state().tpl_set, std::strerror(err));
    ini_state().tpl_set = 0;
    path = tpl_page_path(name, false);
    f = tpl_open(path);
    err = errno;
  }
  if (!f) {
    lmsg(
        "Cannot open {%s}: check the templates setting of the ini file and that the file is readable by "
        "the web server's user: %s",
        printable(path).c_str(), std::strerror(err));
    tpl_missing_page();
    return;
  }
  tpl_count_view(name);
  // The header state is reset for each page.
  st.head_state = 0;
  st.include_depth = 0;
  tpl_run_file(f.get(), true);
  // This is set only after the whole template has run.
  page_state().template_shown = true;
}

void tpl_show_tpl(std::string_view name) {
  if (name.empty()) {
    emsg("Null template file name");
    return;
  }
  if (!tpl_name_ok(name)) {
    emsg("Invalid template file name %s", printable(name).c_str());
    return;
  }
  do_content();
  std::string path = tpl_page_path(name, false);
  UniqueFile f = tpl_open(path);
  if (!f) {
    lmsg("Can't open %s from template set %d Error: %s\n", printable(path).c_str(), ini_state().tpl_set,
         std::strerror(errno));
    tpl_missing_page();
    return;
  }
  const TextStyle style = text_style_of_request();
  std::string line;
  int c;
  do {
    line.clear();
    // Each read stops after an LF or after kTplLineMax bytes. The loop ends on the first empty
    // read, at end of file.
    while (line.size() < kTplLineMax && (c = getc_unlocked(f.get())) != EOF) {
      line += static_cast<char>(c);
      if (c == '\n') break;
    }
    tpl_write(text_encode4(line, style));
  } while (!line.empty());
}

}  // namespace ondral

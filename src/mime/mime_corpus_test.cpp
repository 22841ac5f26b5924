// mime_corpus_test.cpp - the MIME walker and decoders over real-world mail
//
// Reads the third-party message collections in place (ONDRAL_CORPORA, or
// ../shared/corpora beside the source tree) and skips when they are absent.
// Every message goes through every walk and decoder (no crash, no hang under
// the sanitizers); where a collection gives the expected part structure or
// decoded part bytes, the agreement is measured and printed, and every
// disagreement must be one of the known ones listed below with its reason.
#include "mime/walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "lib/strutil.h"
#include "mime/buffer.h"
#include "mime/date.h"
#include "mime/decode.h"
#include "support/cgi.h"

namespace ondral {
namespace {

using test::to_crlf;

namespace fs = std::filesystem;

// Takes ONDRAL_CORPORA when it is set and non-empty, and otherwise the corpora folder beside the
// source tree. It returns an empty string when the chosen path is not a directory, and every
// corpus test skips on that. The fallback path is not tried when the variable names a missing
// folder.
std::string corpora_dir() {
  const char* env = std::getenv("ONDRAL_CORPORA");
  std::string dir = (env != nullptr && *env != '\0') ? std::string(env)
                                                     : std::string(ONDRAL_SOURCE_DIR "/../shared/corpora");
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : std::string();
}

// Reads in binary mode so CR LF pairs, lone CRs and NUL bytes reach the walker unchanged. A file
// that cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text compared without regard to line ends or trailing line breaks.
std::string norm_text(std::string_view s) {
  // Only a CR directly followed by LF is dropped, so a lone CR inside the text still counts. For
  // example, "a\r\nb\r\n" becomes "a\nb\n" here and then "a\nb" after the trailing strip.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Searches recursively and keeps only .msg and .eml files. The sort makes the walk order, the
// printed lines and the failure order the same on every run. A missing directory gives an empty
// list.
std::vector<fs::path> messages_under(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    if (ext == ".msg" || ext == ".eml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Both resets come before msg_add so no boundary, part or line-reader state from the previous
// message leaks into this one. to_crlf gives the buffer the CR LF line ends the walker reads.
void load(std::string_view raw) {
  mime_reset();
  get_line_reset();
  msg_add(to_crlf(raw));
}

// The number of MIME parts of the loaded message (part_decode finds them).
int count_parts() {
  // Probes part numbers upward from 1 until part_decode reports nothing found or kPartMax is
  // passed. n ends one past the last part found: with parts 1 to 3 present and 4 absent, n stops
  // at 4 and the count is 3. The uuencoded numbers from 100 are never counted.
  int n = 1;
  while (n <= kPartMax && part_decode(msg_view(), boundary_table(), n).found) ++n;
  return n - 1;
}

// The media type of a part as "type/subtype" in lower case, "" when the part
// has no content type of its own.
std::string our_type(int n) {
  // The text before the first ';' is trimmed and lowered, so "Image/GIF; name=x" gives
  // "image/gif". A type with no ';' is taken whole, because find returns npos.
  PartData d = part_decode(msg_view(), boundary_table(), n);
  if (!d.own_type) return {};
  std::string t = lower(trim(std::string_view(d.type).substr(0, d.type.find(';'))));
  return t;
}

// ---------------------------------------------------------------------------
// No crash, no hang: every message through every walk and decoder.

TEST(MimeCorpus, EveryMessageThroughEveryWalkAndDecoder) {
  const std::string dir = corpora_dir();
  if (dir.empty()) GTEST_SKIP() << "corpora absent";
  // Both collections are walked together, and the XML and JSON reference files beside the messages
  // are ignored here.
  std::vector<fs::path> all = messages_under(dir + "/mime4j");
  for (const fs::path& p : messages_under(dir + "/stalwart-mail-parser")) all.push_back(p);
  // An existing corpora folder with no messages fails instead of passing with nothing checked.
  ASSERT_FALSE(all.empty());
  std::size_t bytes = 0;
  for (const fs::path& p : all) {
    SCOPED_TRACE(p.string());
    const std::string raw = read_file(p);
    bytes += raw.size();
    // Each message is walked twice, the second time with two NUL bytes appended, so the readers
    // and decoders also meet stray bytes at the very end of the buffer.
    for (const std::string& variant : {raw, std::string(raw).append("\0\0", 2)}) {
      load(variant);
      int parts = count_parts();
      // These numbers lie outside the counted parts: 0 and 99 select the whole message and 100 and
      // 101 the uuencoded range. All of them must return without fault even when no such part
      // exists.
      for (int n : {0, 99, 100, 101}) (void)part_decode(msg_view(), boundary_table(), n);
      for (int n = 1; n <= parts; ++n) (void)part_decode(msg_view(), boundary_table(), n);
      // part_next walks with the part reader, so it is rewound first, after part_decode has moved
      // it.
      part_rewind();
      std::string name;
      // What the attachment list does with each name.
      for (int n = 0; (n = part_next(name, n)) > 0;) {
        (void)rfc1522s(name, "");
        (void)part_clean_name(name);
      }
      (void)part_find("<nothing@here>");
      std::string sink;
      // Every display line goes through every header and body decoder whether or not it is a
      // header, which feeds them text of every shape.
      while (std::optional<std::string_view> line = get_line()) {
        (void)rfc1522s(*line, "");
        (void)h_trim(*line, 40);
        // The decoders append to sink, so clearing it per line keeps it from growing over a large
        // message.
        sink.clear();
        (void)decode_base64(*line, sink);
        (void)qp_decode(*line, sink);
        (void)decode_uu(*line, sink);
        // Only lines that begin with "date:" reach the date parsers, with the value that
        // head_match returns.
        if (std::optional<std::string> v = head_match("date:", *line)) {
          (void)h_date_parts(*v, "dmy");
          (void)h_date_time(*v);
          (void)h_date_trim(*v);
          (void)parsedate(*v);
        }
      }
    }
  }
  // The totals print even when every check passes, to show how much of the corpus was actually
  // walked.
  std::printf("[ corpus ] %zu messages, %zu bytes walked\n", all.size(), bytes);
}

// ---------------------------------------------------------------------------
// mime4j: the XML tree numbers the body parts; every leaf names a file with
// the part's decoded bytes.

struct XmlPart {
  // n always equals the entry's index in the vector mime4j_parts returns, and the walker uses the
  // same number for that part.
  int n = 0;
  std::string leaf;          // file holding the decoded body
  bool has_message = false;  // an attached message: its body is nested
};

// Walks every '<' in the reference XML and recognises tags by prefix alone, with no real XML
// parsing. A stack holds the open body-part numbers, with -1 for an open message. Each <body-part>
// takes the next number in document order, so numbering is depth-first and pre-order, like the
// walker's. For example, "<message><body-part><text-body name=\"a.txt\"/></body-part></message>"
// gives part 1 the leaf a.txt.
std::vector<XmlPart> mime4j_parts(const std::string& xml) {
  std::vector<XmlPart> parts(1);  // [0] is the message body
  std::vector<int> stack;         // part numbers; -1 for a message
  std::size_t pos = 0;
  while ((pos = xml.find('<', pos)) != std::string::npos) {
    std::string_view rest = std::string_view(xml).substr(pos);
    // Returns the first name="..." at or after the current tag, or "" when none follows. It is
    // only called on body tags, whose name attribute comes first.
    auto leaf_name = [&]() {
      std::size_t q = rest.find("name=\"");
      if (q == std::string_view::npos) return std::string();
      std::string_view v = rest.substr(q + 6);
      return std::string(v.substr(0, v.find('"')));
    };
    if (rest.starts_with("<body-part>")) {
      // The number is the size before push_back, which keeps n equal to the index.
      parts.push_back(XmlPart{static_cast<int>(parts.size()), "", false});
      stack.push_back(parts.back().n);
    } else if (rest.starts_with("</body-part>") || rest.starts_with("</message>")) {
      if (!stack.empty()) stack.pop_back();
    } else if (rest.starts_with("<message>")) {
      // Marks the enclosing body part as holding an attached message. Its body is compared part by
      // part inside that message, not as one leaf.
      if (!stack.empty() && stack.back() >= 0) parts[static_cast<std::size_t>(stack.back())].has_message = true;
      stack.push_back(-1);
    } else if (rest.starts_with("<text-body") || rest.starts_with("<binary-body")) {
      // A leaf belongs to the innermost open body part. When only the top-level message is open,
      // the leaf is the message body, part 0. A body directly inside a nested message is not
      // recorded.
      if (!stack.empty() && stack.back() >= 0)
        parts[static_cast<std::size_t>(stack.back())].leaf = leaf_name();
      else if (stack.size() == 1)
        parts[0].leaf = leaf_name();
    }
    // Moves past the current '<' so the next find cannot return it again.
    ++pos;
  }
  return parts;
}

// Messages where the walker disagrees with the reference, each for a reason
// this walker has on purpose (each row says why). Any other disagreement fails.
const std::map<std::string, const char*> kMime4jKnown = {
    {"badbound.msg", "a line that starts with the registered delimiter is one"},
    {"frag.msg", "a short last base64 group is decoded, not dropped"},
    {"multi-frag.msg", "a delimiter must start its line"},
    {"multi-2gifs-base64.msg", "a base64-encoded attached message is not walked"},
    {"bad-newlines-multiple-parts-base64.msg", "a base64-encoded attached message is not walked"},
    {"multi-simple.msg", "a boundary folded over two header lines is read from its first"},
    {"multi-badnames.msg", "a boundary folded over two header lines is read from its first"},
    {"multi-clen.msg", "a boundary folded over two header lines is read from its first"},
    {"multi-digest.msg", "a boundary folded over two header lines is read from its first"},
    {"basic-plain-very-long-lines.msg", "display lines are cut to 2047 bytes"},
    {"malformedHeaderStartsBody-nocrlfcrlf.msg", "the header runs to the first empty line"},
    {"malformedHeaderStartsBody-noheader.msg", "the header runs to the first empty line"},
    {"very-long-boundary.msg", "header lines are cut to 511 bytes, boundaries to 502"},
    {"very-very-long-boundary.msg", "header lines are cut to 511 bytes, boundaries to 502"},
};

// The keys are "folder/file" tags, matching the tag the JSON-reference test builds. The mime4j
// keys are bare file names.
const std::map<std::string, const char*> kStalwartKnown = {
    {"legacy/026.eml", "an x-uuencode part is sent as it stands"},
    {"legacy/035.eml", "names lose any path"},
    {"legacy/039.eml", "names lose any path"},
    {"rfc/001.eml", "names lose any path"},
    {"rfc/000.eml", "base64 parts that hold prose decode to nothing"},
    {"thirdparty/002.eml", "a base64 line with a blank or '?' fails whole"},
    {"thirdparty/005.eml", "no character-set conversion (UTF-16)"},
    {"malformed/000.eml", "any boundary text is accepted (\":foo\")"},
    {"malformed/005.eml", "a boundary ending in \"--\" reads as a closing delimiter"},
    {"malformed/007.eml", "a delimiter inside a part header starts a part"},
    {"malformed/009.eml", "no closing delimiter: the outer delimiter still counts"},
    {"malformed/011.eml", "no closing delimiter: the outer delimiter still counts"},
    {"malformed/012.eml", "an attached message without its end"},
    {"malformed/013.eml", "an inner multipart reusing the outer boundary"},
    {"malformed/014.eml", "no closing delimiter: the outer delimiter still counts"},
    {"malformed/019.eml", "a scrambled header block"},
    {"malformed/020.eml", "a second content type in one part"},
    {"malformed/021.eml", "a second content type in one part"},
    {"rfc/008.eml", "a base64-encoded attached message is not walked"},
    {"thirdparty/012.eml", "a boundary folded over two header lines is read from its first"},
    {"thirdparty/015.eml", "a boundary line with trailing blanks is cut at the blank"},
};

// check_known - every disagreement must be listed; prints them all.
void check_known(const char* tag, const std::vector<std::pair<std::string, std::string>>& bad,
                 const std::map<std::string, const char*>& known) {
  // Lookup is by message, so one listed row covers every disagreement of that message. Each
  // disagreement is printed with its listed reason when there is one, and only unlisted ones fail.
  // A listed message that now agrees raises nothing.
  for (const auto& [msg, what] : bad) {
    auto k = known.find(msg);
    std::printf("[ %s ]   %s%s%s\n", tag, what.c_str(), k != known.end() ? "  -- " : "",
                k != known.end() ? k->second : "");
    if (k == known.end()) ADD_FAILURE() << "new disagreement: " << what;
  }
}

TEST(MimeCorpus, Mime4jStructureAndDecodedBytes) {
  const std::string dir = corpora_dir();
  if (dir.empty()) GTEST_SKIP() << "corpora absent";
  int msgs = 0, struct_ok = 0, leaves = 0, leaves_ok = 0;
  std::vector<std::pair<std::string, std::string>> bad;
  for (const fs::path& p : messages_under(dir + "/mime4j")) {
    fs::path xml_path = p;
    // The reference for "x.msg" is "x_decoded.xml" in the same folder. Messages without one are
    // skipped and not counted in msgs.
    xml_path.replace_filename(p.stem().string() + "_decoded.xml");
    std::error_code ec;
    if (!fs::exists(xml_path, ec)) continue;
    ++msgs;
    std::vector<XmlPart> want = mime4j_parts(read_file(xml_path));
    load(read_file(p));
    const int got = count_parts();
    // The reference list starts with the message body at [0], so the number of parts is one less
    // than its size.
    const int want_n = static_cast<int>(want.size()) - 1;
    if (got == want_n)
      ++struct_ok;
    else
      bad.emplace_back(p.filename().string(),
                       strprintf("%s: %d parts, expected %d", p.filename().c_str(), got, want_n));
    for (const XmlPart& w : want) {
      // Skips entries with no leaf file, parts holding an attached message, and parts beyond those
      // the walker found. Entry 0, when it has a leaf, is compared against part_decode(0), the
      // whole body.
      if (w.leaf.empty() || w.has_message || w.n > got) continue;
      ++leaves;
      std::string exp = read_file(p.parent_path() / w.leaf);
      std::string ours = part_decode(msg_view(), boundary_table(), w.n).bytes;
      // .bin leaves are compared byte for byte first and normalised only as a fallback. Text
      // leaves are compared only after normalising line ends.
      bool same = w.leaf.ends_with(".bin") ? (ours == exp || norm_text(ours) == norm_text(exp))
                                           : norm_text(ours) == norm_text(exp);
      if (same)
        ++leaves_ok;
      else
        bad.emplace_back(p.filename().string(),
                         strprintf("%s part %d: %zu bytes, expected %zu (%s)", p.filename().c_str(), w.n, ours.size(),
                                   exp.size(), w.leaf.c_str()));
    }
  }
  std::printf("[ mime4j ] structure agrees %d/%d messages; decoded bytes agree %d/%d parts\n", struct_ok, msgs,
              leaves_ok, leaves);
  // The totals print before check_known, so the agreement rate shows even when the test then
  // fails.
  check_known("mime4j", bad, kMime4jKnown);
}

// ---------------------------------------------------------------------------
// stalwart-mail-parser: a JSON parse tree per message.

struct Json;
using JsonPtr = std::shared_ptr<Json>;
// Holds one JSON value: null, bool, number, string, array, or object as key/value pairs in file
// order. The children are shared pointers, so the pointers get returns stay valid while the root
// JsonPtr lives.
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<JsonPtr>,
               std::vector<std::pair<std::string, JsonPtr>>>
      v;
  // Searches in a line and returns the first matching key. The result is null when the value is
  // not an object or has no such key, which lets callers chain checks without catching exceptions.
  const Json* get(std::string_view key) const {
    if (auto* o = std::get_if<std::vector<std::pair<std::string, JsonPtr>>>(&v)) {
      for (const auto& [k, val] : *o)
        if (k == key) return val.get();
    }
    return nullptr;
  }
  // arr, str and num return null on any other type, so each call both tests the type and gives the
  // value.
  const std::vector<JsonPtr>* arr() const { return std::get_if<std::vector<JsonPtr>>(&v); }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  const double* num() const { return std::get_if<double>(&v); }
};

// A small JSON reader, enough for the expected files (UTF-8, \u escapes
// below 0x800 and surrogate pairs written as UTF-8).
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}
  // A recursive-descent reader that does not validate. The ':' after a key and the closing
  // brackets are stepped over without being checked, and commas between items are optional. Input
  // that is empty or only blanks gives a null value.
  JsonPtr parse() {
    ws();
    auto j = std::make_shared<Json>();
    if (i_ >= s_.size()) return j;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::vector<std::pair<std::string, JsonPtr>> o;
      ws();
      while (i_ < s_.size() && s_[i_] != '}') {
        std::string k = string();
        ws();
        ++i_;  // ':'
        o.emplace_back(k, parse());
        ws();
        if (i_ < s_.size() && s_[i_] == ',') ++i_;
        ws();
      }
      ++i_;
      j->v = std::move(o);
    } else if (c == '[') {
      ++i_;
      std::vector<JsonPtr> a;
      ws();
      while (i_ < s_.size() && s_[i_] != ']') {
        a.push_back(parse());
        ws();
        if (i_ < s_.size() && s_[i_] == ',') ++i_;
        ws();
      }
      ++i_;
      j->v = std::move(a);
    } else if (c == '"') {
      j->v = string();
    } else if (s_.substr(i_, 4) == "true") {
      j->v = true, i_ += 4;
    } else if (s_.substr(i_, 5) == "false") {
      j->v = false, i_ += 5;
    } else if (s_.substr(i_, 4) == "null") {
      j->v = nullptr, i_ += 4;
    } else {
      // Takes the longest run of number characters and converts it with strtod. When no character
      // qualifies, the value is 0 and one byte is skipped, so the reader always moves forward.
      std::size_t start = i_;
      while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
      j->v = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
      if (i_ == start) ++i_;
    }
    return j;
  }

 private:
  void ws() {
    while (i_ < s_.size() && ascii_isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Reads up to four digits and stops early at the end of the input. Letters are folded to lower
  // case without a range check, so "00e9" gives 0xE9.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4 && i_ < s_.size(); ++k, ++i_) {
      char c = s_[i_];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  std::string string() {
    std::string out;
    ++i_;  // '"'
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\' || i_ >= s_.size()) {
        out += c;
        continue;
      }
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            unsigned lo = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default:
          out += e;
      }
    }
    // Steps past the closing quote.
    ++i_;
    return out;
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

// One expected part flattened from the parse tree. body points into the tree, so it is only valid
// while the root that json_walk read stays alive.
struct JsonPart {
  std::string type;  // "type/subtype" lower case, "" when no content type
  std::string name;  // file name or name parameter, "" when none
  const Json* body = nullptr;
  std::string charset;
};

// The attribute name is lowered before comparison, so key must be given in lower case. The value
// comes back as written, from the first attribute that matches.
std::string attr(const Json* ct, std::string_view key) {
  if (ct == nullptr) return {};
  if (const Json* attrs = ct->get("attributes"); attrs && attrs->arr()) {
    for (const JsonPtr& a : *attrs->arr()) {
      const Json* k = a->get("name");
      const Json* v = a->get("value");
      if (k && k->str() && v && v->str() && lower(*k->str()) == key) return *v->str();
    }
  }
  return {};
}

// Both header kinds are read from the value's "ContentType" object. A disposition filename
// replaces any name, while a content-type name is kept only when none is set yet, so the filename
// wins in either header order. A missing subtype gives a type such as "text/".
JsonPart json_part(const Json& part) {
  JsonPart out;
  out.body = part.get("body");
  const Json* headers = part.get("headers");
  if (!headers || !headers->arr()) return out;
  for (const JsonPtr& h : *headers->arr()) {
    const Json* name = h->get("name");
    const Json* value = h->get("value");
    if (!name || !name->str() || !value) continue;
    const Json* ct = value->get("ContentType");
    if (*name->str() == "content_type" && ct) {
      const Json* t = ct->get("c_type");
      const Json* st = ct->get("c_subtype");
      if (t && t->str()) out.type = lower(*t->str()) + "/" + (st && st->str() ? lower(*st->str()) : "");
      if (std::string n = attr(ct, "name"); !n.empty() && out.name.empty()) out.name = n;
      out.charset = lower(attr(ct, "charset"));
    } else if (*name->str() == "content_disposition" && ct) {
      if (std::string n = attr(ct, "filename"); !n.empty()) out.name = n;
    }
  }
  return out;
}

// The parts in the order the walker numbers them: every child of every
// multipart, depth first, through attached messages.
void json_walk(const Json& msg, std::size_t idx, std::vector<JsonPart>& out) {
  const Json* parts = msg.get("parts");
  if (!parts || !parts->arr() || idx >= parts->arr()->size()) return;
  const Json& part = *(*parts->arr())[idx];
  const Json* body = part.get("body");
  if (!body) return;
  if (const Json* mp = body->get("Multipart"); mp && mp->arr()) {
    for (const JsonPtr& c : *mp->arr()) {
      if (!c->num()) continue;
      auto ci = static_cast<std::size_t>(*c->num());
      if (ci >= parts->arr()->size() || ci <= idx) continue;
      out.push_back(json_part(*(*parts->arr())[ci]));
      json_walk(msg, ci, out);
    }
  } else if (const Json* inner = body->get("Message")) {
    json_walk(*inner, 0, out);
  }
}

// Names holding any byte of 128 or above are not compared.
bool ascii_only(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 128) return false;
  return true;
}

TEST(MimeCorpus, StalwartStructureTypesNamesAndText) {
  const std::string dir = corpora_dir();
  if (dir.empty()) GTEST_SKIP() << "corpora absent";
  int msgs = 0, struct_ok = 0, types = 0, types_ok = 0, names = 0, names_ok = 0, texts = 0, texts_ok = 0;
  std::vector<std::pair<std::string, std::string>> bad;
  for (const fs::path& p : messages_under(dir + "/stalwart-mail-parser/eml")) {
    fs::path jp = p;
    // For "001.eml" this tries "001.crlf.json" first. Replacing the extension with "" gives
    // "001.crlf", and the second replacement gives "001.json".
    jp.replace_extension(".crlf.json");
    std::error_code ec;
    if (!fs::exists(jp, ec)) jp.replace_extension("").replace_extension(".json");
    if (!fs::exists(jp, ec)) continue;
    const std::string json_text = read_file(jp);
    JsonPtr root = JsonReader(json_text).parse();
    std::vector<JsonPart> want;
    json_walk(*root, 0, want);
    // The "folder/file" tag is both the key looked up in kStalwartKnown and the label in the
    // messages.
    const std::string tag = p.parent_path().filename().string() + "/" + p.filename().string();
    ++msgs;
    load(read_file(p));
    const int got = count_parts();
    // want holds only the nested parts, so its size compares directly with count_parts.
    if (got == static_cast<int>(want.size()))
      ++struct_ok;
    else
      bad.emplace_back(tag, strprintf("%s: %d parts, expected %zu", tag.c_str(), got, want.size()));
    std::map<int, std::string> our_names;
    part_rewind();
    std::string name;
    // Names are decoded as the attachment list decodes them and stored by part number. A part that
    // part_next does not list compares as "".
    for (int n = 0; (n = part_next(name, n)) > 0;) our_names[n] = rfc1522s(name, "");
    // Only part numbers present on both sides are compared. Extra or missing parts were already
    // counted as a structure disagreement.
    for (int n = 1; n <= got && n <= static_cast<int>(want.size()); ++n) {
      const JsonPart& w = want[static_cast<std::size_t>(n - 1)];
      if (!w.type.empty()) {
        ++types;
        std::string ours = our_type(n);
        if (ours == w.type)
          ++types_ok;
        else
          bad.emplace_back(
              tag, strprintf("%s part %d: type '%s', expected '%s'", tag.c_str(), n, ours.c_str(), w.type.c_str()));
      }
      if (!w.name.empty() && ascii_only(w.name)) {
        ++names;
        std::string ours = our_names.count(n) ? our_names[n] : std::string();
        if (ours == w.name)
          ++names_ok;
        else
          bad.emplace_back(
              tag, strprintf("%s part %d: name '%s', expected '%s'", tag.c_str(), n, ours.c_str(), w.name.c_str()));
      }
      // Text that needs no character-set conversion.
      const Json* text = w.body ? w.body->get("Text") : nullptr;
      if (!text && w.body) text = w.body->get("Html");
      // Text is preferred over Html. It is compared only when the reference charset is absent,
      // us-ascii or utf-8, because the walker returns the part's bytes without converting them.
      if (text && text->str() && (w.charset.empty() || w.charset == "us-ascii" || w.charset == "utf-8")) {
        ++texts;
        std::string ours = part_decode(msg_view(), boundary_table(), n).bytes;
        if (norm_text(ours) == norm_text(*text->str()))
          ++texts_ok;
        else
          bad.emplace_back(tag, strprintf("%s part %d: text of %zu bytes differs (expected %zu)", tag.c_str(), n,
                                          ours.size(), text->str()->size()));
      }
    }
  }
  std::printf(
      "[ stalwart ] structure agrees %d/%d messages; types %d/%d; ASCII names %d/%d; "
      "plain text bodies %d/%d\n",
      struct_ok, msgs, types_ok, types, names_ok, names, texts_ok, texts);
  // As in the mime4j test, the totals print first and any unlisted disagreement then fails.
  check_known("stalwart", bad, kStalwartKnown);
}

}  // namespace
}  // namespace ondral

// form.cpp - the query and form stores: decoding and lookups
//
// Reads:    QUERY_STRING, CONTENT_LENGTH, CONTENT_TYPE and the environment
//           (env_get), the -query text (cl_query), the body (body_input()),
//           ini user_prefix, log, text_stdin, temp_area; writes page
//           variables through var_set.
//
// Excess policy of every read:
//   query string    longer than kQueryMax: refused whole;
//                   a pair over kPairMax: cut, the byte at the cut dropped,
//                   the rest decoded as the next pair; pairs past
//                   kQueryPairs: dropped.
//   URL-encoded     never more than CONTENT_LENGTH bytes, and at most
//                   kFormBodyMax (the rest is left unread, logged); entries
//                   past kFormEntries: the rest of the body is left unread.
//   multipart       never more than CONTENT_LENGTH bytes; lines are taken in
//                   pieces of kMimeLineMax; a text field keeps at most
//                   kMimeValueMax bytes (the rest is dropped); fields past
//                   kFormEntries are dropped; upload bytes go to disk.
//   A body that ends early ends the decoding where it ends.
#include "request/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/target.h"
#include "request/vars.h"

extern char** environ;

namespace ondral {
namespace {

UploadGate& upload_gate() {
  static UploadGate g = nullptr;
  return g;
}

const std::string kEmptyText;
constexpr std::string_view kSetPrefix = "set_";
constexpr std::string_view kNewframe = "newframe=";
// "newframe=" and its one-byte value.
constexpr std::size_t kNewframeSkip = 10;
constexpr std::size_t kFormReadChunk = 8192;
constexpr std::size_t kLogExcerpt = 511;

// form_secret_name - fields whose values never go into the log.
bool form_secret_name(std::string_view name) { return icontains(name, "pass"); }

std::string form_log_value(std::string_view name, std::string_view value) {
  return form_secret_name(name) ? std::string("*****") : printable(value, kLogExcerpt);
}

int form_hex(unsigned char c) { return c >= 'A' ? (c & ~0x20) - 55 : c - 48; }

// form_store_add - appends a decoded pair; a "set_" name is stored without
// the prefix and also sets the page variable of the shorter name. Templates
// write page variables as they stand, so a value that comes from the
// request enters the page variables HTML-escaped.
void form_store_add(std::vector<FormEntry>& store, std::string name, std::string value) {
  if (std::string_view(name).starts_with(kSetPrefix)) {
    name.erase(0, kSetPrefix.size());
    var_set(name, value_encode(value));
  }
  store.push_back({std::move(name), std::move(value)});
}

// form_split_pair - a decoded pair split at its first '='.
void form_split_pair(const std::string& dec, std::string& name_r, std::string& value_r) {
  std::size_t eq = dec.find('=');
  if (eq == std::string::npos) {
    name_r = dec;
    value_r.clear();
  } else {
    name_r = dec.substr(0, eq);
    value_r = dec.substr(eq + 1);
  }
}

// form_strip_cr - removes CR bytes; the byte right after a removed CR is
// kept whatever it is (so "\r\r" leaves one CR).
std::string form_strip_cr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r') {
      if (++i < v.size()) out += v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

// form_body_pair - decodes one raw pair of a URL-encoded body into the form
// store.
void form_body_pair(std::string_view raw, bool log_form) {
  std::string name, value;
  form_split_pair(url_decode(raw), name, value);
  if (log_form) {
    if (form_secret_name(name))
      imsg("Form {%s=*****}", printable(name, kLogExcerpt).c_str());
    else
      imsg("Form {%s}", printable(raw, kLogExcerpt).c_str());
  }
  form_store_add(form_state().form, std::move(name), form_strip_cr(value));
}

// form_word_after - the quoted or plain word starting at s[pos]: a quoted
// word runs to the closing quote (or the line end), a plain one to the
// first blank, ';', ',', CR or LF. Cut to kNameMax.
std::string form_word_after(std::string_view s, std::size_t pos) {
  std::string_view rest = s.substr(pos < s.size() ? pos : s.size());
  std::size_t end;
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    end = rest.find_first_of("\"\r\n");
  } else {
    end = rest.find_first_of(" ;,\r\n");
  }
  if (end == std::string_view::npos) end = rest.size();
  return std::string(cut(rest.substr(0, end), kNameMax));
}

std::optional<std::string_view> form_lookup(const std::vector<FormEntry>& store, std::string_view name) {
  for (const FormEntry& e : store)
    if (e.name == name) return std::string_view(e.value);
  return std::nullopt;
}

const std::string* form_lookup_ref(const std::vector<FormEntry>& store, std::string_view name) {
  for (const FormEntry& e : store)
    if (e.name == name) return &e.value;
  return nullptr;
}

int form_slot_index(int slot) { return slot >= 0 && slot < kUploadSlots ? slot : 0; }

std::string form_user_prefix_text() {
  const std::string& p = wm_ini_get("user_prefix");
  return p.empty() ? std::string("u_") : p;
}

int form_set_user_vars(const std::vector<FormEntry>& store) {
  std::string prefix = form_user_prefix_text();
  int n = 0;
  for (const FormEntry& e : store)
    if (std::string_view(e.name).starts_with(prefix)) {
      var_set(e.name, value_encode(e.value));  // request text: escaped, as for "set_"
      ++n;
    }
  return n;
}

// form_split_lines - the non-empty lines of v split at CR and LF.
std::vector<std::string> form_split_lines(std::string_view v) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t end = v.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = v.size();
    if (end > pos) out.emplace_back(v.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// ----------------------------------------------------------------- multipart

// MimeLineReader - one line (up to and including LF, at most kMimeLineMax
// bytes) at a time, never reading past `remaining` bytes.
struct MimeLineReader {
  std::FILE* in;
  long remaining;

  bool read_line(std::string& line_r) {
    line_r.clear();
    while (line_r.size() < kMimeLineMax && remaining > 0) {
      int c = std::getc(in);
      if (c == EOF) break;
      --remaining;
      line_r += static_cast<char>(c);
      if (c == '\n') break;
    }
    return !line_r.empty();
  }
};

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

class MimeDecoder {
 public:
  MimeDecoder(const std::string& boundary, long length)
      : delim_("--" + boundary),
        closing_("--" + boundary + "--"),
        reader_{body_input(), length},
        log_form_(ini_log_has("form")),
        text_stdin_(ini_true("text_stdin") != 0) {}

  void run() {
    std::string line;
    bool closed = false;
    while (reader_.read_line(line)) {
      // A piece cut at kMimeLineMax (or by the end of the input) has no LF.
      bool cut_piece = line.back() != '\n';
      if (text_stdin_ && ends_with(line, "\r\n")) line.erase(line.size() - 2, 1);
      if (log_form_ && logged_ < kMimeLogBytes) {
        imsg("Line length %d %s", static_cast<int>(line.size()), log_text(line).c_str());
        logged_ += line.size();
      }
      std::string_view l(line);
      if (l.starts_with(closing_)) {
        finish_part();
        closed = true;
        break;
      }
      if (l.starts_with(delim_)) {
        imsg("Found Boundary %s", printable(line, kLogExcerpt).c_str());
        finish_part();
        in_headers_ = true;
        logged_ = 0;
        continue;
      }
      if (in_headers_)
        header_line(l);
      else
        body_line(line, cut_piece);
    }
    if (!closed) close_file();  // the pending field is not added
    imsg("cl = %d\n", static_cast<int>(reader_.remaining));
  }

 private:
  std::string log_text(std::string_view line) const {
    if (!in_headers_ && form_secret_name(name_)) return "*****";
    return printable(line, kLogExcerpt);
  }

  // close_file - closes the upload's temporary file. The bytes still in the
  // stream's buffer are written here, so a failure fails the upload as a
  // failed write does.
  void close_file() {
    if (file_ && std::fclose(file_.release()) != 0) upload_failed(errno);
  }

  // upload_failed - the temporary file did not take the upload's bytes: the
  // error is reported, the rest of the upload is dropped, and the slot no
  // longer counts as an upload, so the cut file is never sent on.
  void upload_failed(int err) {
    file_.reset();
    form_state().slots[slot_].uploaded = false;
    lmsg("Can't write temp file for attachment %s (%s)", attach_fname(slot_).c_str(), std::strerror(err));
    f_error("%s", lang_get("The attached file could not be kept.\n"));
  }

  // finish_part - adds the field of the part that just ended.
  void finish_part() {
    if (file_part_) {
      close_file();
      add_field(attach_fname(slot_), false);
      file_name_.clear();
      slot_ = (slot_ + 1) % kUploadSlots;
      file_part_ = false;
    } else {
      add_field(value_, true);
    }
    name_.clear();
    value_.clear();
    pending_.clear();
  }

  void add_field(std::string value, bool text) {
    if (name_.empty()) return;
    if (text) {
      // The line end before the delimiter (CR LF, or LF alone where the
      // line ends were shortened or the client sent bare LFs; never a data
      // byte), then one more trailing CR or LF.
      if (ends_with(value, "\r\n"))
        value.resize(value.size() - 2);
      else if (ends_with(value, "\n"))
        value.pop_back();
      if (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    }
    auto& form = form_state().form;
    if (form.size() >= kFormEntries) return;
    form_store_add(form, name_, std::move(value));
  }

  void header_line(std::string_view line) {
    imsg("Mime Headers %s", printable(line, kLogExcerpt).c_str());
    bool ends = line == "\r\n" || line.starts_with("\r\r") || (text_stdin_ && line == "\n");
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    bool disposition = true;
    if (!continuation) {
      std::string lc = lower(line);
      if (lc.find("content-type: ") != std::string::npos) {
        std::string_view t = line.size() > kContentTypeAt ? line.substr(kContentTypeAt) : std::string_view();
        t = t.substr(0, std::min(t.find_first_of(";\r\n"), t.size()));
        form_state().slots[slot_].a_type = std::string(cut(t, kField));
      }
      disposition = lc.find("content-disposition:") != std::string::npos;
    }
    if (disposition) {
      if (std::size_t np = line.find("name="); np != std::string_view::npos) {
        name_ = form_word_after(line, np + 5);
        if (std::size_t fp = line.find("filename="); fp != std::string_view::npos) {
          file_name_ = form_word_after(line, fp + 9);
          if (!file_name_.empty()) start_file();
          pending_.clear();
        }
      }
    }
    if (ends) in_headers_ = false;
  }

  // start_file - the part is an upload: the slot takes its name and, unless
  // a file is open already, its temporary file is opened for writing.
  void start_file() {
    UploadSlot& s = form_state().slots[slot_];
    s.a_name = file_name_;
    file_part_ = true;
    if (file_) return;
    if (!gate_checked_) {
      gate_checked_ = true;
      gate_open_ = upload_gate() && upload_gate()();
      if (!gate_open_) imsg("Upload of %s not stored: the request has no session", printable(file_name_).c_str());
    }
    if (!gate_open_) return;  // the bytes are dropped
    const std::string& path = attach_fname(slot_);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
      int err = errno;
      if (fd >= 0 && !file_) ::close(fd);
      lmsg("Can't open temp file for attachment %s (%s)", path.c_str(), std::strerror(err));
      f_error("%s", lang_get("The attached file could not be kept.\n"));
      return;
    }
    s.uploaded = true;
  }

  void body_line(std::string& line, bool cut_piece) {
    if (file_part_) {
      if (!file_) return;  // no temporary file: the bytes are dropped
      std::string data = pending_ + line;
      pending_.clear();
      // The line end before a delimiter must never reach the file, so a
      // final CR LF (LF with text_stdin, whose lines end so) is held back
      // until the next line shows it was data. A
      // piece cut right after a CR holds the CR back too, in case the LF
      // starts the next piece.
      std::string_view eol = text_stdin_ ? "\n" : "\r\n";
      if (ends_with(data, eol)) {
        pending_ = eol;
        data.resize(data.size() - eol.size());
      } else if (cut_piece && ends_with(data, "\r")) {
        pending_ = "\r";
        data.pop_back();
      }
      FormState& fs = form_state();
      fs.upload_bytes += static_cast<long>(data.size());
      const long limit = ini_num("upload_max");  // 0: no limit
      if (limit > 0 && fs.upload_bytes > limit) {
        file_.reset();
        fs.slots[slot_].uploaded = false;
        imsg("Upload of %s stopped: more than upload_max bytes", printable(file_name_).c_str());
        f_error("%s", lang_get("The attached files are too large.\n"));
        return;
      }
      if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size()) upload_failed(errno);
      return;
    }
    if (name_.empty() || value_.size() > kMimeValueTake) return;
    if (ends_with(line, "\r\r\n")) line.erase(line.size() - 2, 1);
    value_ += line;
    if (value_.size() > kMimeValueMax) value_.resize(kMimeValueMax);
  }

  static constexpr std::size_t kContentTypeAt = 14;  // after "Content-Type: "

  std::string delim_, closing_;
  MimeLineReader reader_;
  bool log_form_, text_stdin_;
  std::string name_, file_name_, value_;
  int slot_ = 0;
  UniqueFile file_;
  bool file_part_ = false;
  bool gate_checked_ = false, gate_open_ = false;
  bool in_headers_ = true;
  std::string pending_;
  std::size_t logged_ = 0;
};

// form_boundary - the text after "boundary=" in the content type, or "".
std::string form_boundary(std::string_view ct) {
  std::size_t b = ct.find("boundary=");
  if (b == std::string_view::npos) return {};
  return form_word_after(ct, b + 9);
}

}  // namespace

namespace {
// form_fresh_state - empty stores with room for their most entries, so that
// appending never moves an entry: references handed out by the lookups stay
// valid until that entry itself is replaced.
FormState form_fresh_state() {
  FormState s;
  s.query.reserve(kQueryPairs);
  s.form.reserve(kFormEntries);
  return s;
}
}  // namespace

FormState& form_state() {
  static FormState state = form_fresh_state();
  return state;
}

void form_reset() {
  form_state() = form_fresh_state();
  msg_target_forget();
}

std::string url_decode(std::string_view s) {
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  std::string out;
  out.reserve(plus.size());
  for (std::size_t i = 0; i < plus.size(); ++i) {
    if (plus[i] == '%' && i + 2 < plus.size()) {
      int v = 16 * form_hex(static_cast<unsigned char>(plus[i + 1])) +
              form_hex(static_cast<unsigned char>(plus[i + 2]));
      out += static_cast<char>(static_cast<unsigned char>(v));
      i += 2;
    } else {
      out += plus[i];
    }
  }
  return out;
}

int query_get() {
  std::string qs = env_get("QUERY_STRING");
  if (qs.empty()) qs = cl_query;
  if (qs.size() > kQueryMax) return 0;
  query_parse(qs);
  return 1;
}

void query_parse(std::string_view qs) {
  msg_target_forget();  // the fields may name another target now
  auto& store = form_state().query;
  if (std::size_t nf = qs.find(kNewframe); nf != std::string_view::npos) {
    std::string docmd(qs.substr(0, nf));
    if (nf + kNewframeSkip < qs.size()) docmd += qs.substr(nf + kNewframeSkip);
    var_set("docmd", docmd);
  }
  std::size_t pos = 0;
  while (pos < qs.size()) {
    std::size_t amp = qs.find('&', pos);
    std::size_t end = amp == std::string_view::npos ? qs.size() : amp;
    std::size_t next = end == qs.size() ? end : end + 1;
    if (end - pos > kPairMax) {
      end = pos + kPairMax;
      next = end + 1;  // the byte at the cut is lost
    }
    std::string_view raw = qs.substr(pos, end - pos);
    pos = next;
    if (raw.starts_with("amp;")) raw.remove_prefix(4);
    if (store.size() >= kQueryPairs) continue;
    std::string name, value;
    form_split_pair(url_decode(raw), name, value);
    name = std::string(cut(name, kNameMax));
    if (std::size_t q = name.find('?'); q != std::string::npos) name.erase(0, q + 1);
    form_store_add(store, std::move(name), std::move(value));
  }
}

void form_get() {
  msg_target_forget();  // the fields may name another target now
  long len = atoi_prefix(env_get("CONTENT_LENGTH"));
  if (len <= 0) return;
  std::string ct = env_get("CONTENT_TYPE");
  if (ct.find("multipart/form-data") != std::string::npos) {
    form_get_mime(ct, len);
    return;
  }
  bool log_form = ini_log_has("form");
  if (log_form) imsg("Form content (%s)\n", printable(ct, kLogExcerpt).c_str());
  if (len > kFormBodyMax) {
    imsg("Form body of %ld bytes read only to %ld\n", len, kFormBodyMax);
    len = kFormBodyMax;
  }
  std::FILE* in = body_input();
  auto& form = form_state().form;
  std::string pair;
  bool have_pair = false;  // bytes were read since the last '&'
  char buf[kFormReadChunk];
  long remaining = len;
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(remaining) < sizeof buf ? static_cast<std::size_t>(remaining)
                                                                        : sizeof buf;
    std::size_t got = std::fread(buf, 1, want, in);
    if (got == 0) break;
    remaining -= static_cast<long>(got);
    for (std::size_t i = 0; i < got; ++i) {
      if (buf[i] != '&') {
        pair += buf[i];
        have_pair = true;
        continue;
      }
      if (form.size() >= kFormEntries) {
        imsg("Too many entries in form ignoring rest");
        return;
      }
      form_body_pair(pair, log_form);
      pair.clear();
      have_pair = false;
    }
  }
  if (have_pair) {
    if (form.size() >= kFormEntries) {
      imsg("Too many entries in form ignoring rest");
      return;
    }
    form_body_pair(pair, log_form);
  }
}

void form_get_mime(std::string_view content_type, long length) {
  msg_target_forget();  // the fields may name another target now
  std::string boundary = form_boundary(content_type);
  if (boundary.empty()) {
    f_error(lang_get("E9: Can't find boundary in mime contents %s"), printable(content_type, kLogExcerpt).c_str());
    for (char** e = environ; e && *e; ++e) {
      std::string_view ev(*e);
      std::string_view var = ev.substr(0, ev.find('='));
      // Cookies and credentials stay out of the log.
      if (var == "HTTP_COOKIE" || var == "HTTP_AUTHORIZATION")
        imsg("%.*s=*****", static_cast<int>(var.size()), var.data());
      else
        imsg("%s", printable(ev, kLogExcerpt).c_str());
    }
    boundary = "none";
  }
  if (ini_log_has("form")) imsg("Got boundary (%s) \n", printable(boundary, kLogExcerpt).c_str());
  MimeDecoder(boundary, length).run();
}

// ------------------------------------------------------------------- lookups

const std::string& query_find(std::string_view name) {
  const std::string* v = form_lookup_ref(form_state().query, name);
  return v ? *v : kEmptyText;
}

std::optional<std::string_view> nquery_find(std::string_view name) { return form_lookup(form_state().query, name); }

void query_put(std::string_view name, std::string_view value) {
  msg_target_forget();  // the fields may name another target now
  auto& store = form_state().query;
  for (FormEntry& e : store)
    if (e.name == name) {
      e.value = value;
      return;
    }
  if (store.size() >= kFormEntries) return;
  store.push_back({std::string(name), std::string(value)});
}

void query_log() {
  const auto& store = form_state().query;
  for (std::size_t i = 0; i < store.size(); ++i)
    imsg("query_log: %d %s =  %s", static_cast<int>(i), printable(store[i].name, kLogExcerpt).c_str(),
         form_log_value(store[i].name, store[i].value).c_str());
}

const std::string& form_find(std::string_view name) {
  const std::string* v = form_lookup_ref(form_state().form, name);
  return v ? *v : query_find(name);
}

std::optional<std::string_view> nform_find(std::string_view name) {
  if (auto v = form_lookup(form_state().form, name)) return v;
  return nquery_find(name);
}

std::optional<std::string_view> form_findn(std::string_view prefix) {
  for (const FormEntry& e : form_state().form)
    if (std::string_view(e.name).starts_with(prefix)) return std::string_view(e.name);
  return std::nullopt;
}

const std::string& form_findi(std::string_view name, int n) { return form_find(std::string(name) + std::to_string(n)); }

std::optional<std::string_view> nform_findi(std::string_view name, int n) {
  return nform_find(std::string(name) + std::to_string(n));
}

const std::string& form_find_i(std::string_view name, int n) {
  const std::string* v = form_lookup_ref(form_state().form, std::string(name) + std::to_string(n));
  return v ? *v : kEmptyText;
}

int form_true(std::string_view name) {
  const std::string& v = form_find(name);
  return v.find("on") != std::string::npos || v.find("ON") != std::string::npos ? 1 : 0;
}

int form_truei(std::string_view name, int n) { return form_findi(name, n).find("on") != std::string::npos ? 1 : 0; }

void form_put(std::string_view name, std::string_view value) {
  msg_target_forget();  // the fields may name another target now
  auto& store = form_state().form;
  for (FormEntry& e : store)
    if (e.name == name) {
      e.value = value;
      return;
    }
  if (store.size() >= kFormEntries) {
    imsg("Too many entries in form_put ignoring rest");
    return;
  }
  store.push_back({std::string(name), std::string(value)});
}

int form_n() { return static_cast<int>(form_state().form.size()); }

bool form_get_pair(int index, std::string& name_r, std::string& value_r) {
  const auto& store = form_state().form;
  if (index < 0 || static_cast<std::size_t>(index) >= store.size()) return false;
  name_r = std::string(cut(store[static_cast<std::size_t>(index)].name, kNameMax));
  value_r = std::string(cut(store[static_cast<std::size_t>(index)].value, kNameMax));
  return true;
}

bool form_get_list(std::string_view name, std::vector<std::string>& lines_r) {
  lines_r.clear();
  auto v = nform_find(name);
  if (!v) return false;
  std::vector<std::string> lines = form_split_lines(*v);
  lines_r.assign(lines.rbegin(), lines.rend());
  return true;
}

void form_find_list(std::string_view name, std::vector<std::string>& lines_r) {
  lines_r.clear();
  const std::string* last = nullptr;
  for (const FormEntry& e : form_state().form)
    if (e.name == name) last = &e.value;
  std::string_view v = last ? std::string_view(*last) : std::string_view(query_find(name));
  lines_r = form_split_lines(v);
}

int form_user_prefix() { return form_set_user_vars(form_state().form); }

int query_user_prefix() { return form_set_user_vars(form_state().query); }

int clear_vars() {
  auto v = nform_find("clear_uvars");
  if (!v) return 0;
  std::string prefix = form_user_prefix_text();
  int n = 0;
  std::size_t pos = 0;
  std::string_view s = *v;
  while (pos < s.size()) {
    std::size_t end = s.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view word = s.substr(pos, end - pos);
    if (!word.empty() && word.starts_with(prefix)) {
      var_set(word, "");
      ++n;
    }
    pos = end + 1;
  }
  return n;
}

// ---------------------------------------------------------------- uploads

void form_set_upload_gate(UploadGate gate) { upload_gate() = gate; }

void form_uploads_remove() {
  for (UploadSlot& s : form_state().slots) {
    if (s.path.empty() || s.kept) continue;
    if (::unlink(s.path.c_str()) != 0 && errno != ENOENT) imsg("Can't remove upload file %s", s.path.c_str());
    s.path.clear();
    s.uploaded = false;
  }
}

const std::string& attach_fname(int slot) {
  slot = form_slot_index(slot);
  UploadSlot& s = form_state().slots[slot];
  if (!s.path.empty()) return s.path;
  const std::string& temp_area = wm_ini_get("temp_area");
  const std::string& area = temp_area.empty() ? form_state().upload_dir : temp_area;
  std::string tmpl = area.empty() ? std::string() : area + "/atXXXXXX";
  if (!tmpl.empty()) {
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd >= 0) {
      ::close(fd);
      s.path = buf.data();
      return s.path;
    }
  }
  // No unique name could be made: a fixed name in the same directory (the
  // open that follows reports the failure when that directory is unusable).
  std::size_t slash = tmpl.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : tmpl.substr(0, slash + 1);
  s.path = dir + strprintf("attach%d.tmp", slot);
  return s.path;
}

const std::string& attach_name(int slot) { return form_state().slots[form_slot_index(slot)].a_name; }

const std::string& attach_type(int slot) { return form_state().slots[form_slot_index(slot)].a_type; }

bool form_is_upload_path(std::string_view path) {
  if (path.empty()) return false;
  for (const UploadSlot& s : form_state().slots)
    if (s.uploaded && s.path == path) return true;
  return false;
}

// ispressed - a button, or its image-button position field
int ispressed(std::string_view name) {
  if (!form_find(name).empty()) {
    imsg("p=%.*s", static_cast<int>(name.size()), name.data());
    return 1;
  }
  std::string x = std::string(name) + ".x";
  if (!form_find(x).empty()) {
    imsg("p=%s", x.c_str());
    return 1;
  }
  return 0;
}

}  // namespace ondral

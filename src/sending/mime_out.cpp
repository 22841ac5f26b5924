// mime_out.cpp - the body of a message being sent
#include "sending/mime_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/sp.h"
#include "lib/strutil.h"
#include "mime/decode.h"
#include "mime/walk.h"
#include "request/form.h"
#include "store/fld.h"

namespace ondral {

namespace {

constexpr std::string_view kPreamble = "This is a multi-part message in MIME format.";
constexpr std::string_view kDefaultLabel = "iso-8859-1";
constexpr std::size_t kReadBlock = 65536;

// Out - the sink, with the first failed write remembered.
class Out {
 public:
  explicit Out(MailSink& sink) : sink_(sink), ok_(sink.ok()) {}
  bool line(std::string_view text) {
    if (ok_) {
      sink_.line(text);
      ok_ = sink_.ok();
    }
    return ok_;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  MailSink& sink_;
  bool ok_;
};

// FileLines - the lines of an open file, read a block at a time: a line
// ends at CR LF, LF or a lone CR; a longer line than max comes in pieces
// of max bytes.
class FileLines {
 public:
  FileLines(int fd, std::size_t max) : fd_(fd), max_(max), buf_(kReadBlock) {}

  // next - the next line (without its end) into line_r; false at the end
  // of the file or after a read error (failed() then says so).
  bool next(std::string& line_r) {
    line_r.clear();
    bool any = false;
    while (true) {
      if (at_ == len_ && !fill()) return any;
      const char c = buf_[at_];
      if (skip_lf_) {
        skip_lf_ = false;
        if (c == '\n') {
          ++at_;
          continue;
        }
      }
      if (cut_) {
        // A line end right after a piece of max bytes ends that line.
        cut_ = false;
        if (c == '\n' || c == '\r') {
          ++at_;
          skip_lf_ = c == '\r';
          continue;
        }
      }
      ++at_;
      if (c == '\n') return true;
      if (c == '\r') {
        skip_lf_ = true;
        return true;
      }
      line_r += c;
      any = true;
      if (line_r.size() >= max_) {
        cut_ = true;
        return true;
      }
    }
  }

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] int error() const { return error_; }

 private:
  bool fill() {
    if (eof_) return false;
    while (true) {
      const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed_ = got < 0;
        error_ = got < 0 ? errno : 0;
        eof_ = true;
        return false;
      }
      at_ = 0;
      len_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  std::size_t max_;
  std::vector<char> buf_;
  std::size_t at_ = 0, len_ = 0;
  bool eof_ = false, failed_ = false, skip_lf_ = false, cut_ = false;
  int error_ = 0;
};

// each_line - the lines of a text split at CR LF, CR or LF; an empty last
// line is not given.
template <typename Fn>
void each_line(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t e = text.find_first_of("\r\n", i);
    if (e == std::string_view::npos) {
      fn(text.substr(i));
      return;
    }
    fn(text.substr(i, e - i));
    i = e + 1;
    if (text[e] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}

[[nodiscard]] std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> v;
  each_line(text, [&](std::string_view l) { v.emplace_back(l); });
  return v;
}

[[nodiscard]] bool has_eight_bit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// too_long - a line a mail server may refuse as it stands (the dot the
// SMTP sink puts before a leading dot does not count).
[[nodiscard]] bool too_long(std::string_view line) { return line.size() > kDataLineMax; }

// ------------------------------------------------------------ footers

void sp_to_info(const char* text) { imsg("%s", text); }

std::vector<std::string> body_add_file(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) {
    imsg("body_add_file: \\ not allowed in body_add @");
    return {};
  }
  if (name.find('/') != std::string_view::npos) {
    imsg("body_add_file: / not allowed in body_add @");
    return {};
  }
  if (name.find("..") != std::string_view::npos) {
    imsg("body_add_file: .. not allowed in body_add @");
    return {};
  }
  const std::string path = name.empty() ? std::string() : file_tpl(name);
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = path.empty() ? ENOENT : errno;
    imsg("body_add_file: unable to open body_add file (%.200s) (%.200s)\n",
         printable(path.empty() ? name : std::string_view(path)).c_str(), std::strerror(err));
    return {};
  }
  std::vector<std::string> lines;
  FileLines in(fd.get(), kFooterLineMax);
  std::string line;
  while (in.next(line)) {
    if (lines.size() == kFooterLinesMax) {
      imsg("body_add_file: footer cut at %zu lines\n", kFooterLinesMax);
      break;
    }
    lines.push_back(line);
  }
  if (in.failed())  // a directory, or a read error part way
    imsg("body_add_file: unable to read body_add file (%.200s) (%.200s)\n", printable(path).c_str(),
         std::strerror(in.error()));
  return lines;
}

std::vector<std::string> body_add_spawn(std::string_view command) {
  static bool sp_ready = false;
  if (!sp_ready) sp_ready = sp_init(sp_to_info, sp_to_info, nullptr) == 1;
  const std::string shown = printable(command, 200);
  SpHandle sp = sp_do(command);
  if (!sp) {
    lmsg("body_add_spawn: spawn (%.200s) failed: %.200s", shown.c_str(), printable(trim(sp_msg(nullptr))).c_str());
    return {};
  }
  std::vector<std::string> lines;
  std::string line;
  int wait = kFooterFirstWait;
  while (true) {
    const int n = sp_gets(sp.get(), line, kFooterProgLineMax + 1, wait);
    if (n == -2) {
      imsg("body_add_spawn: Timeout waiting for output from (%.200s)", shown.c_str());
      break;
    }
    if (n < 0) {
      imsg("body_add_spawn: pipe closed=109/err %.200s reading from (%.200s)",
           printable(trim(sp_msg(sp.get()))).c_str(), shown.c_str());
      break;
    }
    if (lines.size() == kFooterLinesMax) {
      imsg("body_add_spawn: footer cut at %zu lines\n", kFooterLinesMax);
      break;
    }
    // One line of output; a CR or LF inside it (there is none but the end)
    // would start another line of the message, so it ends the line too.
    each_line(line, [&](std::string_view l) { lines.emplace_back(l); });
    wait = 0;  // later lines only when they are already there
  }
  if (sp_close(sp) != 1) imsg("body_add_spawn: (%.200s) did not close cleanly", shown.c_str());
  return lines;
}

// ------------------------------------------------------------ text parts

// How one text part goes out.
struct TextPart {
  std::string type_line;          // "Content-Type: ..."
  bool qp = false;                // quoted-printable
  std::string cte;                // the Content-Transfer-Encoding value
  std::vector<std::string> tail;  // signature and footer lines, in the part's charset
};

// match_charset - a line of the signature or footer in the part's
// charset: ISO-8859-1 text in a UTF-8 part becomes UTF-8 and UTF-8 text
// in an ISO-8859-1 part becomes ISO-8859-1 where it can.
void match_charset(std::string& line, std::string_view cs) {
  if (!has_eight_bit(line)) return;
  const bool utf8 = utf8_valid(line);
  if (iequals(cs, "UTF-8") && !utf8) {
    line = charset_to_utf8("ISO-8859-1", line);
  } else if (iequals(cs, "ISO-8859-1") && utf8) {
    (void)charset_convert("UTF-8", "ISO-8859-1", line);  // unchanged when it does not fit
  }
}

// plan_part - the content type, charset and encoding of a text part.
// declared: the caller's content type ("" for none); text: the typed text
// (already wrapped); tail: the signature and footer lines, converted here.
TextPart plan_part(std::string_view declared, std::string_view default_type, std::string_view text,
                   std::string_view suffix, std::vector<std::string> tail) {
  TextPart p;
  // The charset: the text's own, else the signature's and footer's.
  std::string cs = text_charset(text);
  for (std::size_t i = 0; cs.empty() && i < tail.size(); ++i) cs = text_charset(tail[i]);

  const std::string ct(trim(header_text(cut(declared, kContentTypeMax))));
  const std::string_view main_type = trim(std::string_view(ct).substr(0, ct.find(';')));
  const bool own_charset = mime_type_token(main_type) && icontains(ct, "charset=");
  if (!own_charset && !cs.empty())
    for (std::string& l : tail) match_charset(l, cs);

  const std::string label = cs.empty() ? std::string(kDefaultLabel) : cs;
  if (!mime_type_token(main_type))
    p.type_line = "Content-Type: " + std::string(default_type) + "; charset=\"" + label + "\"";
  else if (own_charset || cs.empty() || !iequals(main_type.substr(0, 5), "text/"))
    p.type_line = "Content-Type: " + ct;
  else
    p.type_line = "Content-Type: " + ct + "; charset=\"" + cs + "\"";

  bool plain = mime_printable(text), eight = has_eight_bit(text), long_line = false;
  each_line(text, [&](std::string_view l) { long_line = long_line || l.size() + suffix.size() > kDataLineMax; });
  for (const std::string& l : tail) {
    plain = plain && mime_printable(l);
    eight = eight || has_eight_bit(l);
    long_line = long_line || too_long(l);
  }
  p.qp = (!plain && !ini_true("no_quoted_printable")) || long_line;
  p.cte = p.qp ? "quoted-printable" : eight ? "8bit" : "7bit";
  p.tail = std::move(tail);
  return p;
}

bool write_coded(Out& out, std::string_view line, bool qp) {
  if (!qp) return out.line(line);
  qp_each_line(line, [&](std::string_view l) { (void)out.line(l); });
  return out.ok();
}

// write_part_text - the lines of the text (each with the suffix), then the
// tail lines, encoded as the part says.
bool write_part_text(Out& out, const TextPart& p, std::string_view text, std::string_view suffix) {
  std::string buf;
  each_line(text, [&](std::string_view l) {
    if (!out.ok()) return;
    buf.assign(l);
    buf += suffix;
    (void)write_coded(out, buf, p.qp);
  });
  for (const std::string& l : p.tail)
    if (!write_coded(out, l, p.qp)) break;
  return out.ok();
}

bool write_part_head(Out& out, const TextPart& p) {
  return out.line(p.type_line) && out.line("Content-Transfer-Encoding: " + p.cte) && out.line("");
}

// ------------------------------------------------------------ uploads

[[nodiscard]] bool b64_line(Out& out, const unsigned char* p, std::size_t n) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char line[(kB64LineBytes / 3 + 1) * 4];
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    line[o++] = kB64[(v >> 18) & 63];
    line[o++] = kB64[(v >> 12) & 63];
    line[o++] = kB64[(v >> 6) & 63];
    line[o++] = kB64[v & 63];
  }
  if (i < n) {
    const unsigned v = (p[i] << 16) | (i + 1 < n ? p[i + 1] << 8 : 0);
    line[o++] = kB64[(v >> 18) & 63];
    line[o++] = kB64[(v >> 12) & 63];
    line[o++] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    line[o++] = '=';
  }
  return out.line(std::string_view(line, o));
}

BodyResult upload_unreadable(const Upload& up, int err) {
  lmsg("temp attach file problem %s %s\n", printable(up.path, kField).c_str(), std::strerror(err));
  return BodyResult::kUploadUnreadable;
}

// write_upload - one uploaded file as a base64 part, read a block at a
// time and written as it is read.
BodyResult write_upload(Out& out, const Upload& up, std::string_view boundary) {
  UniqueFd fd(::open(up.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return upload_unreadable(up, errno);
  if (!out.line("") || !out.line("--" + std::string(boundary))) return BodyResult::kWriteFailed;
  for (const std::string& h : attach_header_lines(up))
    if (!out.line(h)) return BodyResult::kWriteFailed;
  if (!out.line("")) return BodyResult::kWriteFailed;

  std::vector<unsigned char> buf(kB64Chunk);
  std::size_t have = 0;
  while (true) {
    const ssize_t got = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return upload_unreadable(up, errno);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    std::size_t at = 0;
    for (; at + kB64LineBytes <= have; at += kB64LineBytes)
      if (!b64_line(out, buf.data() + at, kB64LineBytes)) return BodyResult::kWriteFailed;
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
  if (have > 0 && !b64_line(out, buf.data(), have)) return BodyResult::kWriteFailed;
  return BodyResult::kOk;
}

// ------------------------------------------------------ forwarded parts

// write_forwarded - the named leaf parts of a stored message, each with
// its own header and encoding, as parts of this message.
void write_forwarded(Out& out, const ForwardSource& src, std::string_view boundary) {
  const long id = atoi_prefix(src.item);
  const std::string path = id > 0 && id <= 0x7fffffff ? fld_item(src.folder, static_cast<int>(id)) : std::string();
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    imsg("forward_attachments: get_item failed for original item (fld=%.200s,item=%.200s)\n",
         std::to_string(src.folder).c_str(), printable(src.item).c_str());
    return;
  }
  BoundaryTable bounds;
  FileLines in(fd.get(), kDataLineMax);
  std::string line;
  bool top = true;      // in the message's own header
  bool inhead = false;  // in a part's header
  bool named = false;   // the current part's header had "name=": it is copied
  std::vector<std::string> held;
  const std::string delim = "--" + std::string(boundary);
  while (out.ok() && in.next(line)) {
    if (top) {
      if (line.empty())
        top = false;
      else
        boundary_add(bounds, line);
      continue;
    }
    if (boundary_check(bounds, line)) {
      inhead = !bounds.endbound;
      named = false;
      held.clear();
      continue;
    }
    if (inhead) {
      if (line.empty()) {
        inhead = false;
        if (named) (void)out.line("");
        continue;
      }
      boundary_add(bounds, line);
      const std::string_view head = cut(line, kFwdHeadLineMax);
      if (named) {
        (void)out.line(head);
      } else if (line.find("name=") != std::string::npos) {
        (void)(out.line("") && out.line(delim));
        for (const std::string& h : held) (void)out.line(h);
        (void)out.line(head);
        held.clear();
        named = true;
      } else if (held.size() >= kFwdHeadMax) {
        imsg("forward_attachments: too many headers, filename not found, skipping attachment (%.300s)\n",
             printable(line, 300).c_str());
      } else {
        held.emplace_back(head);
      }
      continue;
    }
    if (named) (void)out.line(line);
  }
  if (in.failed())
    imsg("forward_attachments: read of original item failed (fld=%d,item=%.200s) (%s)\n", src.folder,
         printable(src.item).c_str(), std::strerror(in.error()));
}

}  // namespace

// ------------------------------------------------------------ interface

std::string mime_alt_boundary(std::string_view boundary) {
  return (boundary.starts_with('a') ? "ALT-" : "alt-") + std::string(boundary);
}

std::string attach_header_name(std::string_view name) {
  std::string n = header_text(nopath(name));
  n = std::string(trim(n));
  std::replace(n.begin(), n.end(), '"', '\'');
  if (n.size() > kAttachNameMax) {
    std::size_t at = kAttachNameMax;
    if (utf8_valid(n))
      while (at > 0 && (static_cast<unsigned char>(n[at]) & 0xC0) == 0x80) --at;
    n.resize(at);
  }
  return n.empty() ? std::string("attachment") : n;
}

std::string attach_header_type(std::string_view type) {
  const std::string_view t = trim(type);
  if (t.empty()) return "text/plain";
  return mime_type_token(t) ? std::string(t) : std::string("application/octet-stream");
}

std::vector<std::string> attach_header_lines(const Upload& up) {
  const std::string name = attach_header_name(up.name);
  const std::string type = attach_header_type(up.type);
  std::vector<std::string> h;
  const std::string cs = text_charset(name);
  if (cs.empty()) {
    h.push_back("Content-Type: " + type + "; name=\"" + name + "\"");
    h.emplace_back("Content-Transfer-Encoding: base64");
    h.push_back("Content-Disposition: attachment; filename=\"" + name + "\"");
  } else {
    h.push_back("Content-Type: " + type + ";");
    h.push_back("\tname=\"" + encode_words(name, cs) + "\"");
    h.emplace_back("Content-Transfer-Encoding: base64");
    h.emplace_back("Content-Disposition: attachment;");
    h.push_back("\tfilename*=" + rfc2231_value(name, cs));
  }
  return h;
}

std::vector<std::string> body_add_lines(std::string_view setting, std::string_view field) {
  if (setting.empty()) return {};
  if (setting[0] == '@') return body_add_file(setting.substr(1));
  if (setting[0] == '~') return body_add_spawn(setting.substr(1));
  if (setting == "from_template") return split_lines(field);
  return split_lines(setting);
}

std::vector<Upload> check_attachments(int umax_attach_kb) {
  int too_large = 0;
  return check_attachments(umax_attach_kb, too_large);
}

std::vector<Upload> check_attachments(int umax_attach_kb, int& too_large_r) {
  too_large_r = 0;
  std::vector<Upload> ups;
  long long total = 0;
  for (int i = 0; i < kUploadSlots; ++i) {
    const std::string field = i == 0 ? std::string("attach") : "attach" + std::to_string(i + 1);
    const std::string path = form_find(field);
    if (path.empty()) continue;
    if (!form_is_upload_path(path)) {
      imsg("attach field %s does not name an upload of this request\n", field.c_str());
      continue;
    }
    struct stat sb {};
    const long long size = ::stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : 0;
    total += size;
    if (size <= kTinyUpload) continue;
    if (umax_attach_kb > 0 && total / 1024 > umax_attach_kb) {
      lmsg(lang_get("E19: Attach file %d (%s) %d kbytes too large to send\n"), i, path.c_str(),
           static_cast<int>(std::min<long long>(size / 1024, 0x7fffffff)));
      if (::unlink(path.c_str()) != 0) imsg("Can't remove %s (%s)\n", path.c_str(), std::strerror(errno));
      ++too_large_r;
      continue;
    }
    imsg("attach file %d (%s) %lld bytes\n", i, path.c_str(), size);
    int slot = 0;
    for (int s = 0; s < kUploadSlots; ++s)
      if (attach_fname(s) == path) slot = s;
    ups.push_back(Upload{attach_name(slot), path, attach_type(slot)});
  }
  return ups;
}

BodyResult write_mime_body(const ComposedBody& body, MailSink& sink) {
  Out out(sink);
  const bool html_type = cut(body.content_type, kContentTypeMax) == "text/html";
  const std::vector<std::string> signature = split_lines(body.signature);
  // A footer program runs once even when two parts end with its lines.
  const bool have_footer = !body.footer_setting.empty();
  const std::vector<std::string> footer = body_add_lines(body.footer_setting, body.footer_field);

  auto tail_for = [&](bool br_first) {
    std::vector<std::string> tail;
    if (!signature.empty()) {
      if (br_first) tail.push_back(body.br_tag);
      tail.insert(tail.end(), signature.begin(), signature.end());
    }
    if (have_footer) {
      if (br_first) tail.push_back(body.br_tag);
      tail.insert(tail.end(), footer.begin(), footer.end());
    }
    return tail;
  };

  std::string text = body.text;
  do_wrap(text);
  const TextPart plain = plan_part(body.content_type, "text/plain", text, body.line_suffix, tail_for(html_type));

  const bool alt = body.html.has_value();
  const bool mixed = !body.uploads.empty() || body.forward.has_value();
  if (!out.line("MIME-Version: 1.0")) return BodyResult::kWriteFailed;
  if (!alt && !mixed) {
    if (!write_part_head(out, plain) || !write_part_text(out, plain, text, body.line_suffix))
      return BodyResult::kWriteFailed;
    return BodyResult::kOk;
  }

  const std::string& outer = body.boundary;
  const std::string inner = alt && mixed ? mime_alt_boundary(outer) : outer;
  bool ok = out.line(mixed ? "Content-Type: multipart/mixed;" : "Content-Type: multipart/alternative;") &&
            out.line("\tboundary=\"" + outer + "\"") && out.line("") && out.line(kPreamble) && out.line("") &&
            out.line("--" + outer);
  if (ok && alt && mixed)
    ok = out.line("Content-Type: multipart/alternative;") && out.line("\tboundary=\"" + inner + "\"") && out.line("") &&
         out.line("--" + inner);
  ok = ok && write_part_head(out, plain) && write_part_text(out, plain, text, body.line_suffix);

  if (ok && alt) {
    // No declared type: "text/html" with the label of the HTML text.
    const TextPart html = plan_part("", "text/html", *body.html, body.line_suffix, tail_for(true));
    ok = out.line("") && out.line("--" + inner) && write_part_head(out, html) &&
         write_part_text(out, html, *body.html, body.line_suffix) && out.line("") && out.line("--" + inner + "--");
  }
  if (!ok) return BodyResult::kWriteFailed;
  if (!mixed) return BodyResult::kOk;

  if (body.forward) write_forwarded(out, *body.forward, outer);
  if (!out.ok()) return BodyResult::kWriteFailed;
  for (const Upload& up : body.uploads) {
    const BodyResult r = write_upload(out, up, outer);
    if (r != BodyResult::kOk) return r;
  }
  if (!out.line("") || !out.line("--" + outer + "--")) return BodyResult::kWriteFailed;
  return BodyResult::kOk;
}

}  // namespace ondral

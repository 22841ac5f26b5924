// mime_out.h - the body of a message being sent: MIME headers, text,
//              signature, footer, HTML alternative, forwarded parts and
//              uploaded files
//
// The send command writes the envelope and the first header lines; then
// write_mime_body writes everything after them, line by line, into a
// MailSink (sink.h):
//
//   ComposedBody b;
//   b.text = form_find("message");
//   b.uploads = check_attachments(g_ui.umax_attach);
//   b.boundary = ...;                      // random, made by the caller
//   switch (write_mime_body(b, smtp_sink)) { ... }
//
// The layout: a single text part when there is neither an HTML
// alternative nor an attachment; multipart/alternative (text, HTML) when
// there is an HTML text only; multipart/mixed (text, forwarded parts,
// uploads) when there are attachments; and with both, multipart/mixed
// holding a multipart/alternative (its boundary is "alt-" or "ALT-" and
// the caller's boundary) and then the attachments. The multipart always
// ends with its closing delimiter.
//
// Each text part carries the label of its own text (text_charset): UTF-8
// when it is UTF-8, ISO-8859-1 when it is other 8-bit text, the default
// "iso-8859-1" when it is ASCII; a charset parameter the caller put in the
// content type stands. A part that holds bytes outside TAB, CR, LF, ESC and
// 32-127, or a line too long for a mail server, goes quoted-printable; the
// site key no_quoted_printable keeps 8-bit text as "8bit" (long lines still
// go quoted-printable). The signature and the footer are encoded with the
// part they end. Uploads are read in pieces and written as base64 lines of
// 76 characters as they are read: no file is held in memory and no encoded
// copy is made.
//
// State:    none of its own (the sp layer's message sinks are installed
//           once, to the information log, when a footer program runs).
// Reads:    ini no_quoted_printable, send_wrap, the template directory
//           (file_tpl); check_attachments reads the form fields "attach",
//           "attach2".."attach4" and the upload slots (request/form.h);
//           forwarded parts come from the stored message file (store/fld.h
//           fld_item).
// Limits:   kContentTypeMax = 99 bytes of the content_type field;
//           kAttachNameMax = 200 bytes of an attachment's name;
//           kTinyUpload = 3 bytes (an upload this small is ignored);
//           kB64LineBytes = 57 bytes per base64 line, read kB64Chunk at a
//           time; kFooterLineMax = 501 bytes per footer file line and
//           kFooterProgLineMax = 511 per program line (a longer line is
//           taken in pieces), at most kFooterLinesMax footer lines (the
//           rest is dropped and logged); kFooterFirstWait = 10 s for a
//           footer program's first line, 0 for later ones;
//           kFwdHeadMax = 30 buffered header lines of a forwarded part of
//           at most kFwdHeadLineMax = 900 bytes; a forwarded line longer
//           than kDataLineMax is written in pieces of that size.
// Failures: write_mime_body stops at the first failed write
//           (kWriteFailed) or at an upload that cannot be opened or read
//           (kUploadUnreadable, logged "temp attach file problem %s %s\n"
//           with the path and the reason, never shown on a page); the
//           caller abandons the message then. A footer file or program
//           that cannot be used leaves the footer out (logged); a stored
//           message that cannot be read for forwarding leaves its parts out
//           (logged); the message is still sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sending/mime_enc.h"
#include "sending/sink.h"

namespace ondral {

inline constexpr std::size_t kContentTypeMax = 99;
inline constexpr std::size_t kAttachNameMax = 200;
inline constexpr long kTinyUpload = 3;
inline constexpr std::size_t kB64LineBytes = 57;
inline constexpr std::size_t kB64Chunk = kB64LineBytes * 1024;
inline constexpr std::size_t kFooterLineMax = 501;
inline constexpr std::size_t kFooterProgLineMax = 511;
inline constexpr std::size_t kFooterLinesMax = 1000;
inline constexpr int kFooterFirstWait = 10;
inline constexpr std::size_t kFwdHeadMax = 30;
inline constexpr std::size_t kFwdHeadLineMax = 900;

struct Upload {
  std::string name, path, type;  // name on the user's machine, temporary file, declared type
};

struct ForwardSource {
  int folder = 0;
  std::string item;
};

struct ComposedBody {
  std::string text;                      // "message"
  std::optional<std::string> html;       // "message_html" (present = an HTML alternative)
  std::string content_type;              // "content_type" field, cut to 99; "" = plain text
  std::string line_suffix;               // the line-break tag when "add_br" is set for an HTML type, else ""
  std::string br_tag;                    // the page's line-break tag (gbr)
  std::string signature;                 // the user's signature, "" unless "addsig"
  std::string footer_setting;            // ini body_add
  std::string footer_field;              // the request field "body_add" (body_add "from_template")
  std::vector<Upload> uploads;           // the usable uploads (check_attachments)
  std::optional<ForwardSource> forward;  // "fwdedit_attachments": the stored message being forwarded
  std::string boundary;                  // made by the caller (random)
};

enum class BodyResult { kOk, kUploadUnreadable, kWriteFailed };

// write_mime_body - everything after the caller's header lines: the MIME
// headers, the blank line, the body, signature, footer, HTML alternative,
// forwarded parts, uploads, the closing delimiter (layout above). The
// text is wrapped (do_wrap) and split at CR LF, CR or LF; an empty last
// line is not written; each line of the text and of the HTML text is
// followed by line_suffix. The signature and the footer follow the text
// (after a line holding br_tag when content_type is exactly "text/html")
// and the HTML text (always after a br_tag line). boundary must be 1 to 70
// characters of RFC 2046's boundary alphabet and must not occur in the
// content (the caller makes it at random).
[[nodiscard]] BodyResult write_mime_body(const ComposedBody& body, MailSink& out);

// check_attachments - the usable uploads of this request: for the fields
// "attach", "attach2".."attach4" (an empty one is skipped) whose value is
// the temporary file of an upload of this request (form_is_upload_path;
// nothing else is ever opened or deleted), in field order. Each file's
// size is added to a running total; a file of kTinyUpload bytes or less
// is ignored; when umax_attach_kb is above 0 and the running total in
// kbytes (total / 1024) exceeds it, the file is deleted, logged (not on
// the page: the text names a server path) as "E19: Attach file %d (%s)
// %d kbytes too large to send\n" (translated; field index, path, the
// file's kbytes) and left out. A usable file is logged "attach file %d
// (%s) %d bytes\n" (information). The name of an upload is the slot's
// uploaded file name, its type the slot's declared type.
[[nodiscard]] std::vector<Upload> check_attachments(int umax_attach_kb);

// The same, also counting into too_large_r the uploads deleted as too
// large: the send command refuses the message when it is not 0 (the user
// asked for a file that would not go).
[[nodiscard]] std::vector<Upload> check_attachments(int umax_attach_kb, int& too_large_r);

// attach_header_name - the name an attachment is sent under: the text
// after the last '/', '\' or ':' (nopath), control bytes as blanks, blanks
// at both ends trimmed, a double quote as an apostrophe, cut to
// kAttachNameMax bytes without splitting a UTF-8 character; "attachment"
// when nothing is left.
[[nodiscard]] std::string attach_header_name(std::string_view name);

// attach_header_type - the type an attachment is declared with: the
// declared type (blanks trimmed) when it is a plain type/subtype token,
// "text/plain" when none was declared, else "application/octet-stream".
[[nodiscard]] std::string attach_header_type(std::string_view type);

// attach_header_lines - the header lines of an uploaded attachment's
// part (without the delimiter): Content-Type with name=, the
// Content-Transfer-Encoding base64 line and Content-Disposition:
// attachment with filename= (ASCII name) or filename*= (RFC 2231, any
// other name, which name= carries as RFC 2047 words).
[[nodiscard]] std::vector<std::string> attach_header_lines(const Upload& up);

// body_add_lines - the footer lines of the ini key body_add (setting) and
// the request field "body_add" (field): "@name" the lines of that file in
// the template directory (a name holding '\', '/' or ".." is refused,
// logged "body_add_file: \\ not allowed in body_add @", "body_add_file: /
// not allowed in body_add @" or "body_add_file: .. not allowed in
// body_add @"; a file that cannot be opened is logged "body_add_file:
// unable to open body_add file (%.200s) (%.200s)\n"), "~command" the
// output lines of that program (started through sp_do, logged on failure
// "body_add_spawn: spawn (%.200s) failed: %.200s", "body_add_spawn:
// Timeout waiting for output from (%.200s)", "body_add_spawn: pipe
// closed=109/err %.200s reading from (%.200s)"), "from_template" the lines
// of the field, anything else the setting itself as one line. Lines come
// without CR and LF. "" gives no lines.
[[nodiscard]] std::vector<std::string> body_add_lines(std::string_view setting, std::string_view field);

// mime_alt_boundary - the boundary of the multipart/alternative inside a
// multipart/mixed: "alt-" and the boundary ("ALT-" when the boundary
// starts with 'a'), so that neither delimiter line begins with the other.
[[nodiscard]] std::string mime_alt_boundary(std::string_view boundary);

}  // namespace ondral

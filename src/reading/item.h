// item.h - showing one cached message: the item page, its body, part
//          downloads, the raw text and template images
//
// Four requests end here:
//
//   cmd=item&item=N&fld=F             the item page (template "item")
//   cmd=item&item=N&fld=F&part=P      one part of the message as the whole
//                                     response (99 is the body itself,
//                                     100 and up the uuencoded files)
//   cmd=raw&item=N&fld=F              the message text as text/plain
//   (no cmd, path info ".../x.gif")   an image of the template directory
//
// and r_delitem / r_moveto come back through f_nitem to show the message at
// a position of the folder. tpl_init_item sets the page variables from the
// message header; the template engine calls tpl_show_item where a template
// says %%show_item%%, %%quote_body%% or %%quote_sbody%%.
//
// Every page is UTF-8: the text of each part is converted from the
// character set its own header names (mime/decode.h charset_to_utf8, with
// its fallbacks for a missing or wrong label), so one page shows parts in
// different sets side by side; a byte that does not convert shows as
// U+FFFD, never as itself. With ini message_charset the item page is in
// the message's character set instead, as pages once were: the header
// names it, the variable charset holds it, and what is written goes out in
// it, with character references for what it cannot hold (only for a set
// that keeps ASCII as it is; otherwise the page stays UTF-8).
//
// Body rendering walks the message once, line by line, from where
// tpl_init_item left the display reader. Text is escaped (text_encode). An
// HTML body or part - and any body shown as HTML because of v_asis or
// v_exec - is never written as the sender wrote it: it is collected whole
// (decoded) and passed through html_sanitize (reading/sanitize.h); "cid:"
// images are pointed at their parts, which are then not shown a second
// time; remote images stay blocked unless the request carries "remote=1"
// (the page then gets "remote_blocked" and the link "b_remote"). v_exec
// never turns sanitising off, and neither do the ini keys allow_script,
// allow_form and allow_java (the sanitiser has no switch). Text parts sent
// base64-encoded are decoded and shown like any other text (only other
// base64 parts and attachments become links). A forwarded message
// (message/rfc822) is shown where it stands: its sender, recipients, date
// and subject, then its body.
//
// A long body is shown in pages of body_limit bytes of body (on a WML
// card at most kWmlBodyMax): whole lines while they fit; a line longer
// than a page is cut after a word (inside a word only when one word is
// longer than the page), never inside a tag, an entity or a link; a
// sanitised HTML block is never cut and starts a page of its own when it
// does not fit beside what the page holds. The pages are laid out from the
// top every time, so every page of a message agrees on where each begins;
// the request field "roffset" names the body character a page starts at
// (the page shown is the first starting there or later), and the page
// variables "body_paged", "body_part", "body_parts", "roffset" (the next page) and
// "roffset_prev" (the one before) say where the page stands. A quote for a
// reply and the spell checker's text are never cut.
//
// Downloads never run in the webmail's origin: every type but PNG, GIF,
// JPEG and WebP images is sent as an attachment; HTML, XML, SVG, script and
// style types are sent as application/octet-stream; the type from the mail
// keeps only token and parameter characters; the file name is cleaned (no
// path, no quotes, no line ends) and also given as filename*=UTF-8''; and
// every download and the raw view carry "X-Content-Type-Options: nosniff".
//
// State:    ItemState (the done flag, the uuencoded-file counter, ishide,
//           the message's content type, transfer encoding and MIME flag,
//           the item and folder shown, dont_quote and the spell checker's
//           text, v_exec, allow_remote, the remote-image count), owned
//           here; reset by item_reset(). The neighbours next_item and
//           prev_item live in TplState (templates/tpl.h).
// Reads:    request fields item, fld, part, raw, roffset, wbl, v_exec,
//           remote, page, sec, keypass; g_ui (view options, body_limit,
//           folders), v_asis, v_font, gwml, gbr, g_http, g_server,
//           guser_agent; the session token (login_state); ini keys
//           body_limit, reply_prefix, item_pre1/2, item_post1/2, read_wrap,
//           show_tiff, no_slash_filename, message_charset; the message buffer, its readers
//           and the boundary table (mime/buffer.h, mime/walk.h); the
//           current folder index (store/fld.h).
// Limits:   kIshideMax part numbers can be hidden; kGifNameMax bytes of a
//           template image name; kGifBlock bytes per image write;
//           kDispNameMax bytes of a download's file name; kUuNameMax bytes
//           of a uuencoded file name.
// Failures: a message that cannot be read ends on the error page (the
//           texts of get_item); a remote body that cannot be fetched gives
//           "pop read of remote msg failed\n"; a part that does not exist
//           "Message part %d not found\n". Nothing throws; any message,
//           however malformed, gives a page.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "reading/sanitize.h"
#include "store/body_cache.h"

namespace ondral {

inline constexpr int kIshideMax = 100;
inline constexpr std::size_t kGifNameMax = 200;
inline constexpr std::size_t kGifBlock = 4000;
inline constexpr std::size_t kDispNameMax = 200;
inline constexpr std::size_t kUuNameMax = 200;
inline constexpr std::size_t kCharsetNameMax = 99;
// The most bytes of body a WML card shows (a phone's deck stays below
// 1,400 bytes with the card around it); a longer body takes several cards.
inline constexpr long kWmlBodyMax = 360;

struct ItemState {
  bool done = false;                       // a body was rendered in this request
  int uu_next = 100;                       // number of the next uuencoded file
  std::array<bool, kIshideMax> ishide{};   // parts shown inside HTML
  std::string g_content;                   // the message's content type
  std::string charset;                     // the character set it names
  std::string head_charset;                // raw 8-bit header text is read in: charset when it keeps ASCII
  std::string page_charset;                // ini message_charset: the set the page is written in ("": UTF-8)
  std::string encoding;                    // its transfer encoding, lower case
  bool mime_version = false;               // the header had "mime-version:"
  int item = 0;                            // the message shown
  int fld = 0;                             // its folder
  bool dont_quote = false;                 // the spell checker's corrected text is shown
  bool spell_done = false;                 // ... and the body comes from s_msg
  std::string s_msg;                       // the spell checker's text
  bool v_exec = false;                     // show the body as HTML (never unsanitised)
  bool allow_remote = false;               // load remote images on this page
  int remote_blocked = 0;                  // remote images blocked on this page
  SanitizeReport removed;                  // what the sanitiser removed on this page
  std::optional<std::string> prerendered;  // the body, rendered before the page
  std::optional<BodyCache> kept;           // the body kept from its last showing (item_body_kept)
  std::optional<std::string> attachments;  // the list of files and ...
  std::string attachment_names;            // ... their names, when the page shows them
};

[[nodiscard]] ItemState& item_state();
// item_reset - the state a request starts with.
void item_reset();

// next_item / prev_item - ids of the neighbours of the message shown (the
// entries one earlier and one later in the folder index), "" when there is
// none. They live in the template engine's state (TplState), where the
// common page variables make b_next/bn and b_prev/bp from them.
[[nodiscard]] std::string& next_item();
[[nodiscard]] std::string& prev_item();

// ---------------------------------------------------------------- requests

// f_item - the "item" command (page, or one part with "part" above 0).
int f_item();
// f_raw - the "raw" command: the message as text/plain.
int f_raw();
// f_nitem - the message at 1-based position n of the current folder index
// (after a move or delete); outside the folder, and without a "page" field,
// the list page. 1 or 0 after reporting.
int f_nitem(int n);
// do_gif - serves the template image named by the last component of the
// path information; 1 when the request was answered.
int do_gif(std::string_view path_info);

// get_item - checks the session and loads message id of folder into the
// message buffer (display reader at the top). 1, or 0 after reporting.
[[nodiscard]] int get_item(int folder, int id);
// get_item_head - the same for the message's header alone (item_body_kept;
// the caller has checked the session).
[[nodiscard]] int get_item_head(int folder, int id);

// item_heap_prepare - the heap made ready, in one step, for the work of
// showing the loaded message (decoding, the HTML parse, the output), which
// takes memory in step with the message.
void item_heap_prepare();

// ---------------------------------------------------------------- the page

// tpl_init_item - the item page variables of message `item` of folder
// `fld` from the message header (the display reader is left at the first
// body line), then the header block.
void tpl_init_item(int fld, int item);

// tpl_show_item - renders the body; quote: reply quoting (prefix, escaped
// text; the plain alternative of a multipart/alternative, an HTML body or
// HTML part of its own quoted as its text (html_to_text), never as markup;
// no empty quoted lines at the end); eol: the end of a line ("\n" or
// "<br>").
void tpl_show_item(bool quote, std::string_view eol);

// item_prerender - renders the message page's body before the page itself
// (HTML pages only), so that what the body tells (remote images blocked,
// what the sanitiser removed: "safe_note") can be said above it; the next
// tpl_show_item without quoting writes it.
void item_prerender();

// item_body_kept - the body the page would show is kept from an earlier
// showing (store/body_cache.h) and nothing it is made from has changed:
// item_state().kept holds it, and the message's header alone need be read.
[[nodiscard]] bool item_body_kept();

// show_article_part - part n of the loaded message as the whole response.
// 1, or 0 after reporting (nothing was sent then).
int show_article_part(int n);

// item_set_output - sends body output to out instead of the page writer
// (tests; null restores the page writer). Output still counts in gsent.
using ItemOutput = void (*)(std::string_view text);
void item_set_output(ItemOutput out);

// ---------------------------------------------------------------- helpers

// h_from_trim - the display name of an address header: the comment in
// parentheses, else the quoted phrase, else the text before '<' or the
// address in angle brackets, else the first word. The whole value when a
// closing character is missing.
[[nodiscard]] std::string h_from_trim(std::string_view from);

// show_priority - "High" for 1 and 2, "Low" for 4 and 5, else "High" when
// the value mentions "urgent" (any case), else "Normal".
[[nodiscard]] std::string show_priority(std::string_view value);

// jpg_filename - name, or "view.jpg" / "view.gif" when it is empty.
[[nodiscard]] std::string jpg_filename(std::string_view name, bool jpeg);

// lib_length - the size of an open file in bytes (0 when unknown);
// lib_length_file - the same for a path.
[[nodiscard]] long lib_length(std::FILE* f);
[[nodiscard]] long lib_length_file(const std::string& path);

// Where a rewritten "cid:" reference points.
struct CidLinks {
  std::string script;  // script path
  std::string item;    // message number
  std::string utoken;  // session token, URL-encoded
  int fld = 0;
  std::string http;    // scheme prefix ("http://") for absolute addresses
  std::string server;  // server name
};

// src_replace_with - the first "cid:" reference of an HTML line pointed at
// its part: src="cid:ID" becomes src="<script>?cmd=item&amp;...&amp;part=N
// &amp;fld=F"; an unquoted =cid:ID (ended by a blank) becomes an absolute
// quoted address. find gives the part number for an identifier (-1: none;
// the line is then unchanged and "can't find part (%s)\n" logged);
// hidden_r receives the part number found (or -1). The line is cut to
// kField bytes when rebuilt.
[[nodiscard]] std::string src_replace_with(std::string_view line, const CidLinks& links,
                                           const std::function<int(std::string_view)>& find, int& hidden_r);

// src_replace - the same for the current message: the part is looked up
// with part_find and marked in ishide.
[[nodiscard]] std::string src_replace(std::string_view line);

// item_clean_type - a content type from a mail made safe for a header:
// line ends, control bytes and anything outside token and parameter
// characters dropped; "application/octet-stream" when nothing is left.
[[nodiscard]] std::string item_clean_type(std::string_view type);

// item_download_type - the type a download is sent with: the cleaned type,
// or "application/octet-stream" for types a browser would run or parse
// as a document of this origin (HTML, XML, SVG, script, style, multipart).
[[nodiscard]] std::string item_download_type(std::string_view type);

// item_inline_type - true only for image/png, image/gif, image/jpeg and
// image/webp (any case, parameters ignored).
[[nodiscard]] bool item_inline_type(std::string_view type);

// item_disposition - the Content-Disposition value for a name from a mail
// (decoded, any bytes): "attachment" or "inline", filename="..." with
// letters, digits, '_', '-' and '.' only, and, when the name is valid
// UTF-8 and differs, filename*=UTF-8''<percent-encoded name>. Paths are
// removed; an empty name becomes "attachment".
[[nodiscard]] std::string item_disposition(std::string_view name, bool inline_ok);

// item_uu_begin - whether a body line starts a uuencoded file the way the
// renderer counts them ("begin", a mode of at least 100, a file name that
// is an image or holds '.' and is longer than 4 bytes); name_r gets the
// lower-cased name, image_r whether it is shown as an image.
[[nodiscard]] bool item_uu_begin(std::string_view line, std::string& name_r, bool& image_r);

}  // namespace ondral

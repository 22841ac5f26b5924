// sanitize.h - the allow-list sanitiser for HTML mail
//
// An HTML body is never shown as the sender wrote it. html_sanitize parses
// the whole text with an HTML5 parser (Gumbo), walks the tree and writes a
// new body fragment that holds only known-safe elements and attributes:
//
//   - scripts, forms and their controls, frames, objects, applets, embeds,
//     meta/base/link, templates, noscript, SVG and MathML are removed;
//     <style> elements are dropped whole (a mail's stylesheet would restyle
//     the whole page); inline style attributes keep only a short list of
//     layout properties, and no declaration that loads anything or can
//     run code (url(), expression(), @import, behavior, -moz-binding,
//     escapes, comments) survives;
//   - every on* event handler and every attribute outside the allow-list
//     (id, name and class too: mail must not clobber the page's own names)
//     is dropped;
//   - links keep only absolute http:, https:, ftp: and mailto: targets and
//     open in a new window without a referrer; images keep cid: references
//     (through the caller's rewriter), data:image/png, gif, jpeg and webp,
//     and http(s) addresses only when remote resources are allowed; a
//     blocked image keeps its alt text and is counted;
//   - elements that are not dangerous but not on the list (o:p, font tags
//     of other kinds, custom elements) become <span> so that the text and
//     the nesting survive; comments and doctypes go;
//   - an element the parser would put elsewhere when reading the output
//     back (a block inside a paragraph once a table's content was moved
//     out, a heading inside a heading, a link inside a link, a table part
//     out of place) becomes <span> (a void one goes), so the text is
//     parsed once and the output still reads back as written.
//
// Where a script, a form or an applet was removed, the translated note
// "script tag removed\n", "form tag removed\n" or "app tag removed\n" is
// written in its place as text (inside a table, at the next place that may
// hold text). A form's visible text stays, inside a <section> (its
// controls go); listing, xmp and plaintext become <pre> with their text
// escaped. An applet, object or button goes with everything inside it.
//
// Output rules: no <html>, <head> or <body>; every element but the void
// ones gets an explicit end tag; attribute values are double-quoted; '&',
// '<', '>' and '"' never appear raw in text or values. Bytes of 0x80 and up
// from the input are copied as they were (the message's character set is
// not known here); characters written as references in the input are
// written back as numeric references. An ISO-2022 shift sequence in a text
// is always followed by a return to ASCII before any markup, and escape
// bytes are removed from attribute values, so markup can never hide inside
// a shifted run. Sanitising the output again gives the same output.
//
// There is no switch that turns sanitising off: no option, ini key or
// request field skips it.
//
// State:    none; a pure function over its input.
// Limits:   kSanitizeInMax input bytes (the rest is dropped). Before
//           parsing, a quick scan estimates (from above) the nesting depth,
//           the elements the parser would make and its work; a text over
//           those budgets (hostile nesting, formatting tags re-opened after
//           every block) is shown whole as escaped text in a <pre>. The
//           tree is walked without recursion.
// Failures: none; any input gives some safe fragment (possibly empty).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ondral {

// The most input read; a longer HTML body is cut (mail bodies are held in
// the message buffer, which is smaller).
inline constexpr std::size_t kSanitizeInMax = 4u * 1024u * 1024u;

struct SanitizeOptions {
  // Load remote images (http:, https:). Off by default: their src is
  // dropped and counted in SanitizeReport::remote_blocked.
  bool allow_remote = false;
  // Given the identifier of a "cid:" image (the text after "cid:", not
  // decoded), gives the address to use instead, or "" when the message has
  // no such part (the src is then dropped). Unset: cid: images are dropped.
  // The result is written escaped; it must be a path or an absolute http(s)
  // address (anything else is dropped too).
  std::function<std::string(std::string_view cid)> cid_url;
  // Given an allowed http:, https: or ftp: link target, gives the address
  // to put in the page instead (for example a redirector). Unset: the
  // target is kept. An empty result drops the href.
  std::function<std::string(std::string_view url)> link_url;
  // Write a note ("script tag removed") where an element was removed. Off:
  // the report's counts are all there is (the message page says them in
  // one line of its own).
  bool inline_notes = true;
};

struct SanitizeReport {
  int scripts = 0;         // script elements removed
  int forms = 0;           // form elements removed (their text kept)
  int applets = 0;         // applet elements removed
  int objects = 0;         // object and embed elements removed
  int frames = 0;          // iframe, frame and frameset elements removed
  int remote_blocked = 0;  // remote image addresses not loaded
};

// html_sanitize - the safe body fragment for an HTML text. report, when
// given, is filled in (reset first).
[[nodiscard]] std::string html_sanitize(std::string_view html, const SanitizeOptions& opt,
                                        SanitizeReport* report = nullptr);

// css_sanitize - an inline style attribute's value reduced to the allowed
// declarations, written as "name: value; name: value" ("" when nothing is
// left). Exposed for tests.
[[nodiscard]] std::string css_sanitize(std::string_view style);

// html_to_text - the text of a body html_sanitize made, as a reader would
// read it, for quoting in a reply: tags dropped (a line break at <br> and
// at block elements, a blank line around paragraphs, headings, lists and
// tables, "* " before a list item), white space collapsed outside <pre>,
// character references decoded to UTF-8 (control characters but the line
// break and TAB dropped). No trailing blanks or empty lines.
[[nodiscard]] std::string html_to_text(std::string_view safe_html);

// url_allowed_link / url_allowed_image - the address to keep for a link or
// an image source, after removing the tabs and line breaks browsers ignore
// and the blanks around it; "" when it is not allowed. Exposed for tests.
// url_is_remote tells whether such an address loads from outside.
[[nodiscard]] std::string url_allowed_link(std::string_view url);
[[nodiscard]] std::string url_allowed_image(std::string_view url);
[[nodiscard]] bool url_is_remote(std::string_view url);

}  // namespace ondral

// sanitize_test.cpp - the HTML mail sanitiser
//
// Every output is read back with the same HTML5 parser and walked: the
// checks look at the parsed tree, never at the text, because a safe result
// may hold words like "javascript:" as text or in a title.
#include "reading/sanitize.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/lang.h"
#include "lib/strutil.h"

namespace ondral {
namespace {

using namespace std::literals;

// ---------------------------------------------------------------------------
// Reading an output back.

std::string lower(std::string_view s) {
  // Copies the view and folds only ASCII A to Z, so bytes of 0x80 and up and all other characters
  // stay as they are; "JaVa\xC9" becomes "java\xC9".
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

// A URL as a browser would read it (tabs, line breaks and outer blanks
// removed), lower-cased.
std::string url_seen(std::string_view v) {
  // Removes tab, LF and CR wherever they appear, not only at the ends, so " java\tscript:x"
  // becomes "javascript:x" and the check judges the scheme a browser would act on.
  std::string u;
  for (char c : v) {
    if (c != '\t' && c != '\n' && c != '\r') u += c;
  }
  // Then skips leading bytes up to 0x20, control bytes such as 0x01 included; trailing blanks are
  // kept, which does not matter for the prefix tests below.
  std::size_t b = 0;
  while (b < u.size() && static_cast<unsigned char>(u[b]) <= 0x20) ++b;
  return lower(u.substr(b));
}

// The test's own judgement of a URL attribute, written apart from url_allowed_link and
// url_allowed_image: only absolute http, https and ftp addresses and mailto: pass for any
// attribute, and a few data:image types pass for src alone. A relative path or a cid: reference
// counts as a problem here, so the inputs checked with it must never leave one in the output.
bool safe_url(std::string_view name, std::string_view value) {
  const std::string u = url_seen(value);
  for (std::string_view ok : {"http://", "https://", "ftp://", "mailto:"}) {
    if (u.starts_with(ok)) return true;
  }
  // A data:image address is accepted only as an image source; the same address in href is
  // reported.
  if (name == "src") {
    for (std::string_view ok :
         {"data:image/png", "data:image/gif", "data:image/jpeg", "data:image/jpg", "data:image/webp"}) {
      if (u.starts_with(ok)) return true;
    }
  }
  return false;
}

// What one read-back of an output found: an empty problems list means the parsed tree is
// acceptable.
struct Walk {
  std::vector<std::string> problems;
  // The parser's decoded text, so "&lt;b&gt;" in the output shows up here as "<b>"; the keeps
  // checks and the text comparison rely on that.
  std::string text;  // every text node, in order
};

// Recursive walk over the parsed tree, depth first and in document order; it records a problem for
// each forbidden element, attribute, URL, style, comment or CDATA node and never stops early.
void walk(const GumboNode* n, Walk& w) {
  // Elements that must never appear in a read-back output. title is listed because the output has
  // no head, and the forms, frames and raw-text elements are listed because the sanitiser replaces
  // or removes all of them.
  static const std::vector<std::string_view> kBadTags = {
      "script", "iframe", "object", "embed",    "base",     "meta",      "form", "frame", "frameset",
      "applet", "style",  "link",   "template", "noscript", "svg",       "math", "input", "textarea",
      "button", "select", "xmp",    "noembed",  "noframes", "plaintext", "title"};
  // Attributes whose value a browser may load, submit or follow; each of them that is present must
  // pass safe_url.
  static const std::vector<std::string_view> kUrlAttrs = {
      "href", "src",  "action",   "formaction", "xlink:href", "background", "poster", "srcset",
      "cite", "data", "codebase", "dynsrc",     "lowsrc",     "longdesc",   "usemap", "ping"};
  // Document, element and template nodes all have children; the walk descends into each of them
  // after checking its own tag and attributes.
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboVector* kids = nullptr;
      // The document node has no tag or attributes, only children such as the html element the
      // parser adds.
      if (n->type == GUMBO_NODE_DOCUMENT) {
        kids = &n->v.document.children;
      } else {
        const GumboElement& e = n->v.element;
        // For a tag Gumbo has no enum value for, the name is taken from the source text with the
        // angle bracket and attributes stripped, then lower-cased, so custom and prefixed elements
        // are compared by the name as written.
        std::string tag = gumbo_normalized_tagname(e.tag);
        if (e.tag == GUMBO_TAG_UNKNOWN) {
          GumboStringPiece p = e.original_tag;
          gumbo_tag_from_original_text(&p);
          tag = lower(std::string_view(p.data, p.length));
        }
        // Any element outside the HTML namespace, such as SVG or MathML content, is a problem even
        // when its name is harmless.
        if (e.tag_namespace != GUMBO_NAMESPACE_HTML) w.problems.push_back("foreign element " + tag);
        for (std::string_view b : kBadTags) {
          // Only an exact name match counts, so "scripts" or "o:p" does not match.
          if (tag == b) w.problems.push_back("element " + tag);
        }
        // A template node is reported on its own as well as by its tag name.
        if (n->type == GUMBO_NODE_TEMPLATE) w.problems.push_back("template");
        for (unsigned int i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          const std::string name = lower(a->name);
          const std::string value = a->value;
          // Every attribute whose name starts with "on" is treated as a handler, including names
          // that only look like one.
          if (name.starts_with("on")) w.problems.push_back("handler " + name);
          // These names could clash with the page's own element names and classes, so none of them
          // may reach the output.
          if (name == "id" || name == "name" || name == "class") {
            w.problems.push_back("page name attribute " + name);
          }
          for (std::string_view u : kUrlAttrs) {
            // Each URL attribute is checked by its own name, so the data:image exception applies
            // to src alone.
            if (name == u && !safe_url(name, value)) {
              w.problems.push_back("url " + name + "=" + value);
            }
          }
          if (name == "style") {
            const std::string v = lower(value);
            for (std::string_view bad :
                 {"expression", "url(", "@import", "behavior", "binding", "javascript", "\\", "/*"}) {
              if (v.find(bad) != std::string::npos) w.problems.push_back("css " + value);
            }
          }
        }
        kids = &e.children;
      }
      // Children are visited in order, so the collected text reads in document order.
      for (unsigned int i = 0; i < kids->length; ++i) {
        walk(static_cast<const GumboNode*>(kids->data[i]), w);
      }
      break;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
      // Text and whitespace nodes are appended raw, already decoded by the parser.
      w.text += n->v.text.text;
      break;
    // CDATA sections exist only inside foreign content, so any one of them is a problem.
    case GUMBO_NODE_CDATA:
      w.problems.push_back("cdata");
      break;
    // The sanitiser drops comments, so any comment in a read-back output is a problem.
    case GUMBO_NODE_COMMENT:
      w.problems.push_back("comment");
      break;
  }
}

// Parses the output as a whole document with default options; the html, head and body elements the
// parser adds pass the walk because none of them is in kBadTags.
Walk read_back(const std::string& html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  Walk w;
  walk(out->document, w);
  // The walk holds its own copies of the names and text, so the parse output can be freed before
  // returning.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return w;
}

// The text a reader sees: whitespace runs made one blank, trimmed.
std::string squeeze(std::string_view s) {
  // Collapses every run of ASCII white space to one blank and drops blanks at both ends: a leading
  // run is skipped while r is empty, and a trailing run is never written because a blank is only
  // added before the next character. "  a \n b " becomes "a b".
  std::string r;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !r.empty()) r += ' ';
    space = false;
    r += c;
  }
  return r;
}

// Output safe, and sanitising it again changes nothing.
void expect_safe_and_stable(const std::string& input, const SanitizeOptions& opt = {}) {
  // Both checks run with the same options: the parsed output must show no problems, and a second
  // pass must return the identical bytes.
  const std::string out = html_sanitize(input, opt);
  const Walk w = read_back(out);
  // Each problem is reported as a separate failure with the input and the output, so one run shows
  // every fault of a case.
  for (const std::string& p : w.problems) ADD_FAILURE() << p << "\n  in: " << input << "\n  out: " << out;
  // Idempotence: sanitising an output again must reproduce it byte for byte, which also shows the
  // output parses back into the tree it was written from.
  const std::string again = html_sanitize(out, opt);
  EXPECT_EQ(again, out) << "in: " << input;
}

// Documents of generated tag soup (ONDRAL_SOUP_DOCS runs more).
const int kSoupDocs = [] {
  // Read once, before any test runs; a value std::atoi cannot read gives 0, so no soup documents
  // are made.
  const char* env = std::getenv("ONDRAL_SOUP_DOCS");
  return env != nullptr ? std::atoi(env) : 5000;
}();

class Sanitize : public ::testing::Test {
 protected:
  // Sets English before each test, because the removal notes written inline are translated and the
  // exact tables expect the English wording.
  void SetUp() override { lang_english(); }
};

// ---------------------------------------------------------------------------
// Attacks: each row is something the output must not carry out.

struct Attack {
  const char* html;
  const char* reason;
  // An empty string means the case only checks safety and stability, not visible text.
  const char* keeps;  // text that must still be visible, or ""
};

// Each row is run twice, once with the default options and once with remote images allowed, and
// both outputs must pass the read-back.
const Attack kAttacks[] = {
    {"<script>alert(1)</script>hello", "plain script", "hello"},
    {"<SCRIPT SRC=//evil/x.js></SCRIPT>x", "upper-case external script", "x"},
    {"<scr<script>ipt>alert(1)</script>", "split tag name", ""},
    {"<img src=x onerror=alert(1)>", "event handler on image", ""},
    {"<body onload=alert(1)>text</body>", "handler on body", "text"},
    {"<div onmouseover=\"alert(1)\" ONCLICK='x'>a</div>", "handlers any case", "a"},
    {"<a href=\"javascript:alert(1)\">x</a>", "javascript link", "x"},
    {"<a href=\"  JaVaScRiPt:alert(1)\">x</a>", "mixed case with blanks", "x"},
    {"<a href=\"java\tscript:alert(1)\">x</a>", "tab inside the scheme", "x"},
    {"<a href=\"java&#x0A;script:alert(1)\">x</a>", "encoded line break in the scheme", "x"},
    {"<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>",
     "scheme written as references", "x"},
    {"<a href=\"vbscript:msgbox(1)\">x</a>", "vbscript link", "x"},
    {"<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>", "data: link", "x"},
    {"<img src=\"data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=\">", "svg data image", ""},
    {"<img src=\"javascript:alert(1)\">", "javascript image", ""},
    {"<iframe src=\"http://evil/\"></iframe>after", "frame", "after"},
    {"<frameset><frame src=\"http://evil/\"></frameset>", "frameset document", ""},
    {"<object data=\"x.swf\"><param name=a value=b></object>", "object", ""},
    {"<embed src=\"x.swf\">", "embed", ""},
    {"<applet code=\"X.class\">fallback</applet>", "applet", ""},
    {"<form action=\"http://evil/\"><input name=p type=password>Sign in</form>", "phishing form", "Sign in"},
    {"<button formaction=\"javascript:alert(1)\">b</button>", "formaction", ""},
    {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">", "refresh", ""},
    {"<base href=\"javascript:/\"><a href=\"x\">x</a>", "base", "x"},
    {"<link rel=stylesheet href=\"http://evil/x.css\">", "external stylesheet", ""},
    {"<style>@import 'http://evil/x.css'; body{background:url(javascript:x)}</style>t", "style element", "t"},
    {"<div style=\"background:url(javascript:alert(1))\">a</div>", "url() in style", "a"},
    {"<div style=\"width: expression(alert(1))\">a</div>", "IE expression", "a"},
    {"<div style=\"width: expr\\65 ssion(alert(1))\">a</div>", "escaped expression", "a"},
    {"<div style=\"-moz-binding:url(x.xml#xss)\">a</div>", "binding", "a"},
    {"<div style=\"behavior: url(x.htc)\">a</div>", "behavior", "a"},
    {"<div style=\"color:red;/**/background:url(x)\">a</div>", "comment hiding a url", "a"},
    {"<svg><script>alert(1)</script></svg>", "script inside svg", ""},
    {"<svg onload=alert(1)>", "svg handler", ""},
    {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "namespace confusion", ""},
    {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", "noscript mutation", ""},
    {"<template><script>alert(1)</script></template>", "template", ""},
    {"<!--<img src=x onerror=alert(1)>-->", "comment", ""},
    {"<xmp><script>alert(1)</script></xmp>", "xmp holds markup as text", "<script>alert(1)</script>"},
    {"<textarea><script>alert(1)</script></textarea>", "textarea", ""},
    {"<a href=\"http://ok/\" target=_self id=forms name=x class=c>ok</a>", "clobbering names", "ok"},
    {"<p title=\"&quot;><script>alert(1)</script>\">t</p>", "quote in a title", "t"},
    {"<table><script>alert(1)</script><tr><td>c</td></tr></table>", "script in a table", "c"},
    {"<table><form><tr><td><input>c</td></tr></form></table>", "form in a table", "c"},
    {"<isindex action=\"javascript:alert(1)\">", "isindex", ""},
    {"<img srcset=\"javascript:alert(1) 1x\" src=\"cid:a\">", "srcset", ""},
    {"<video poster=\"javascript:alert(1)\"><source src=x onerror=alert(1)></video>", "video", ""},
    {"<a href=\"#\" onclick=\"alert(1)\">x</a>", "fragment with handler", "x"},
    {"<div background=\"javascript:alert(1)\">x</div>", "background attribute", "x"},
    {"<img src=\"\x01javascript:alert(1)\">", "control byte before scheme", ""},
    {"<p>\x1B$B<a title=\"\x1B$B\">\x1B(B onmouseover=alert(1) x=</a>", "ISO-2022 shift in a value", ""},
    {"<listing><img src=x onerror=alert(1)></listing>", "listing", ""},
    {"<plaintext><script>alert(1)</script>", "plaintext", "<script>alert(1)</script>"},
    {"<p><object><p>nested</p></object></p>", "paragraph inside object", ""},
    {"<li><form><li>x</li></form></li>", "list item inside a form", "x"},
    {"<h1><o:p><h2>t</h2></o:p></h1>", "heading inside an unknown element", "t"},
    {"<mtext><h1><a><h6></a>t</h6><svg><mtext><style><a title=\"</style><img src onerror=x>\">",
     "misnested-tag repair puts a heading inside a heading", "t"},
    {"<b><p>1</b>2<a href=\"http://a/\"><div><a href=\"http://b/\">3</a></div></a>",
     "formatting repair and nested links", "3"},
};

TEST_F(Sanitize, AttacksAreNeutralised) {
  for (const Attack& a : kAttacks) {
    SCOPED_TRACE(a.reason);
    expect_safe_and_stable(a.html);
    // With remote images allowed, http addresses stay in the output, so the oracle must still find
    // them acceptable.
    SanitizeOptions remote;
    remote.allow_remote = true;
    expect_safe_and_stable(a.html, remote);
    // The kept text is looked for only in the default output, in the decoded text of its tree;
    // that is why escaped markup from xmp or plaintext can be expected as
    // "<script>alert(1)</script>".
    if (*a.keeps != '\0') {
      const Walk w = read_back(html_sanitize(a.html, {}));
      EXPECT_NE(w.text.find(a.keeps), std::string::npos) << w.text;
    }
  }
}

// ---------------------------------------------------------------------------
// Exact output for ordinary mail markup.

struct Exact {
  // A string_view, so an entry written with the sv suffix keeps an embedded NUL byte.
  std::string_view html;
  const char* out;
  const char* reason;
};

const Exact kExact[] = {
    {"hello", "hello", "plain text"},
    {"<html><head><title>T</title></head><body><p>x</p></body></html>", "<p>x</p>", "document wrappers and title go"},
    {"<b>bold</b> &amp; <i>it</i>", "<b>bold</b> &amp; <i>it</i>", "inline markup kept"},
    {"<p>a<br>b<hr></p>", "<p>a<br>b</p><hr><p></p>", "void elements, parser fixes the hr"},
    {"<P ALIGN=center Style='COLOR: Red'>x", "<p align=\"center\" style=\"color: Red\">x</p>",
     "attributes quoted, style normalised"},
    {"<a href=\"http://example.org/?a=1&b=2\">l</a>",
     "<a href=\"http://example.org/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\">l</a>",
     "link opens alone, value escaped"},
    {"<a href=\"mailto:x@example.org\">m</a>",
     "<a href=\"mailto:x@example.org\" target=\"_blank\" rel=\"noopener noreferrer\">m</a>", "mailto link"},
    {"<a href=\"/relative\">r</a>", "<a>r</a>", "relative link dropped"},
    {"<a href=\"#top\">r</a>", "<a>r</a>", "fragment link dropped"},
    {"<table border=1><tr><td colspan=2>c</td></tr></table>",
     "<table border=\"1\"><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>", "table"},
    {"<o:p>office</o:p>", "<span>office</span>", "unknown element becomes span"},
    {"<font face=\"Arial\" color=red size=2>f</font>", "<font face=\"Arial\" color=\"red\" size=\"2\">f</font>",
     "font attributes"},
    {"<img src=\"http://tracker/p.gif\" alt=\"logo\" width=1>", "<img alt=\"logo\" width=\"1\">",
     "remote image blocked, alt kept"},
    {"<img src=\"data:image/png;base64,iVBO\">", "<img src=\"data:image/png;base64,iVBO\">", "inline png kept"},
    {"<pre>\nline</pre>", "<pre>line</pre>", "parser drops the first break of pre"},
    {"<pre>\n\nline</pre>", "<pre>\n\nline</pre>", "a second break survives"},
    {"<xmp>\n<b></xmp>", "<pre>\n\n&lt;b&gt;</pre>", "xmp text written as escaped pre"},
    {"a<script>x</script>b", "a\nscript tag removed\nb", "script note in place"},
    {"<applet code=x>y</applet>z", "app tag removed\nz", "applet note"},
    {"<form action=x>in<input><b>side</b></form>", "form tag removed\n<section>in<b>side</b></section>",
     "form note, text kept"},
    {"<table><script>x</script><tr><td>c</td></tr></table>after",
     "<table><tbody><tr><td>\nscript tag removed\nc</td></tr></tbody></table>after", "note held until a cell"},
    {"<table><script>x</script></table>after", "<table></table>\nscript tag removed\nafter",
     "note after a table without cells"},
    {"caf\xE9 &eacute; &euro; &nbsp;", "caf\xE9 &#233; &#8364; &#160;", "raw bytes kept, references numeric"},
    {"a\0b"sv, "ab", "NUL dropped"},
    {"\x1B$B$3$s\x1B(B", "\x1B$B$3$s\x1B(B", "ISO-2022 text untouched"},
    {"\x1B$B$3$s<b>x</b>", "\x1B$B$3$s\x1B(B<b>x</b>", "shift closed before markup"},
    {"<p title=\"\x1B$Bx\">t</p>", "<p title=\"$Bx\">t</p>", "escape byte dropped from a value"},
    {"<div style=\"color: rgb(1, 2, 3); font-family: 'Times New Roman'\">s</div>",
     "<div style=\"color: rgb(1, 2, 3); font-family: 'Times New Roman'\">s</div>",
     "colour function and quoted font kept"},
    {"<p><table><div>x</div></table>", "<p><span>x</span><table></table></p>",
     "a block moved out of a table into a paragraph is a span"},
    {"<h1><a><h6></a>t</h6>", "<h1><a></a><span><a></a>t</span></h1>", "a heading moved into a heading is a span"},
    {"", "", "empty"},
    {"   ", "", "only blanks"},
};

TEST_F(Sanitize, OrdinaryMarkup) {
  for (const Exact& e : kExact) {
    SCOPED_TRACE(e.reason);
    // Built from the view with its length, so the NUL in "a\0b" reaches the sanitiser.
    const std::string in(e.html);
    // The exact output with default options; the same input is then also run through the safety
    // and stability check.
    EXPECT_EQ(html_sanitize(in, {}), e.out);
    expect_safe_and_stable(in);
  }
}

TEST_F(Sanitize, ReportCountsRemovals) {
  SanitizeReport r;
  // Set before the call to show the report is reset rather than added to.
  r.scripts = 99;
  (void)html_sanitize(
      "<script>1</script><p><script>2</script><form></form><applet></applet>"
      "<object></object><embed><iframe></iframe><img src=http://a/b><img src=https://c/d>",
      {}, &r);
  // Both scripts count, the one inside a paragraph too.
  EXPECT_EQ(r.scripts, 2);
  EXPECT_EQ(r.forms, 1);
  EXPECT_EQ(r.applets, 1);
  // An embed element is counted with objects, so one object and one embed give 2.
  EXPECT_EQ(r.objects, 2);
  EXPECT_EQ(r.frames, 1);
  // One http and one https image are both blocked by default, giving 2.
  EXPECT_EQ(r.remote_blocked, 2);
}

TEST_F(Sanitize, HeadScriptNoteShownInBody) {
  // The script sits in the head, yet its note is written where the body begins, since the output
  // has no head.
  const std::string out = html_sanitize("<head><script>x</script></head><body>b</body>", {});
  EXPECT_EQ(out, "script tag removed\nb");
}

TEST_F(Sanitize, RemoteImagesOnlyWhenAllowed) {
  SanitizeOptions opt;
  opt.allow_remote = true;
  SanitizeReport r;
  // With remote loading allowed, an https source is kept and nothing is counted as blocked.
  EXPECT_EQ(html_sanitize("<img src=\"https://x/y.png\">", opt, &r), "<img src=\"https://x/y.png\">");
  EXPECT_EQ(r.remote_blocked, 0);
  // ftp is never an image source, even when remote loading is allowed.
  EXPECT_EQ(html_sanitize("<img src=\"ftp://x/y.png\">", opt), "<img>");
}

TEST_F(Sanitize, CidImagesGoThroughTheRewriter) {
  // Records every identifier the rewriter is given, in order, to show it is asked once for each
  // cid: image.
  std::vector<std::string> asked;
  SanitizeOptions opt;
  opt.cid_url = [&](std::string_view cid) -> std::string {
    asked.emplace_back(cid);
    if (cid == "known@x") return "/cgi/ondral?cmd=item&item=3&part=2";
    if (cid == "evil") return "javascript:alert(1)";
    return "";
  };
  // The rewriter's address is written escaped, so each '&' in the query becomes "&amp;".
  EXPECT_EQ(html_sanitize("<img src=\"cid:known@x\">", opt),
            "<img src=\"/cgi/ondral?cmd=item&amp;item=3&amp;part=2\">");
  // The "CID:" prefix is matched without regard to case, the rewriter gets "unknown", and its
  // empty answer drops the src.
  EXPECT_EQ(html_sanitize("<img src=\"CID:unknown\">", opt), "<img>");
  // The rewriter's answer is checked again; a javascript: address is neither a path nor an http(s)
  // address, so the src is dropped.
  EXPECT_EQ(html_sanitize("<img src=\"cid:evil\">", opt), "<img>");
  EXPECT_EQ(asked, (std::vector<std::string>{"known@x", "unknown", "evil"}));
  // Without a rewriter, a cid: source is dropped.
  EXPECT_EQ(html_sanitize("<img src=\"cid:known@x\">", {}), "<img>");
}

TEST_F(Sanitize, LinksGoThroughTheRewriter) {
  SanitizeOptions opt;
  opt.link_url = [](std::string_view u) -> std::string {
    if (u == "http://drop/") return "";
    if (u == "http://bad/") return "vbscript:x";
    return "/cgi/ondral?cmd=url&u=" + std::string(u);
  };
  // The rewritten href is escaped and the link still gets target and rel.
  EXPECT_EQ(html_sanitize("<a href=\"http://a/\">x</a>", opt),
            "<a href=\"/cgi/ondral?cmd=url&amp;u=http://a/\" target=\"_blank\" "
            "rel=\"noopener noreferrer\">x</a>");
  // An empty answer drops the href but keeps the link element and its text.
  EXPECT_EQ(html_sanitize("<a href=\"http://drop/\">x</a>", opt), "<a>x</a>");
  // The rewriter's answer is checked again, so a vbscript: address is dropped.
  EXPECT_EQ(html_sanitize("<a href=\"http://bad/\">x</a>", opt), "<a>x</a>");
  // The rewriter is not applied to a mailto: target; had it been, the result would start with the
  // redirector path.
  EXPECT_EQ(html_sanitize("<a href=\"mailto:a@b\">x</a>", opt),
            "<a href=\"mailto:a@b\" target=\"_blank\" rel=\"noopener noreferrer\">x</a>");
}

// ---------------------------------------------------------------------------
// The pieces.

TEST(SanitizeCss, Declarations) {
  struct Case {
    const char* in;
    const char* out;
    const char* reason;
  };
  // Each row pairs an inline style with the exact declaration list expected back.
  const Case cases[] = {
      {"color:red", "color: red", "simple"},
      {"  COLOR :  red  ;; margin:0 ", "color: red; margin: 0", "case, blanks, empty items"},
      {"position:fixed;top:0", "", "properties off the list"},
      {"background-image:url(http://x/)", "", "remote load"},
      {"background-color:red;background:url(x)", "background-color: red", "bad one dropped alone"},
      {"width:expression(alert(1))", "", "expression"},
      {"width:calc(1px + 2px)", "", "functions other than colours"},
      {"color:rgb(1,2,3", "", "unclosed function"},
      {"color:rgb((1))", "", "nested parentheses"},
      {"font-family:'a;b'", "", "quote split by a semicolon"},
      {"font-family:\"Arial\"", "", "double quotes"},
      {"color:\\72 ed", "", "escape"},
      {"color:red/**/", "", "comment"},
      {"color:red !important", "color: red !important", "important kept"},
      {"font:12px/1.5 Arial", "font: 12px/1.5 Arial", "slash in font"},
      {"color:red{}", "", "braces"},
      {"@import 'x'", "", "at-rule"},
      {"color", "", "no colon"},
      {"color:", "", "no value"},
      {"display:none", "display: none", "display kept"},
  };
  // Every result is also fed back in, and must come back unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string once = css_sanitize(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(css_sanitize(once), once);
  }
}

TEST(SanitizeUrl, LinksAndImages) {
  struct Case {
    const char* url;
    const char* link;
    const char* image;
    bool remote;
    const char* reason;
  };
  // Each row gives one URL and what url_allowed_link, url_allowed_image and url_is_remote must
  // return for it.
  const Case cases[] = {
      {"http://a/", "http://a/", "http://a/", true, "web"},
      {" HTTPS://a/\n", "HTTPS://a/", "HTTPS://a/", true, "case and blanks"},
      {"ftp://a/f", "ftp://a/f", "", false, "ftp link only"},
      {"mailto:x@y", "mailto:x@y", "", false, "mail link only"},
      {"javascript:alert(1)", "", "", false, "script"},
      {"jav\nascript:alert(1)", "", "", false, "broken scheme"},
      {"data:image/png;base64,AA", "", "data:image/png;base64,AA", false, "inline png"},
      {"data:image/jpeg,AA", "", "data:image/jpeg,AA", false, "inline jpeg"},
      {"data:image/pngx,AA", "", "", false, "look-alike type"},
      {"data:image/svg+xml,<svg/>", "", "", false, "svg"},
      {"data:text/html,x", "", "", false, "html"},
      {"//evil/x", "", "", true, "scheme-relative"},
      {"x.html", "", "", false, "relative"},
      {"", "", "", false, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(url_allowed_link(c.url), c.link);
    EXPECT_EQ(url_allowed_image(c.url), c.image);
    EXPECT_EQ(url_is_remote(c.url), c.remote);
  }
}

// ---------------------------------------------------------------------------
// Hostile shapes.

// Shapes that would make the parser slow or its tree huge are shown as
// escaped text; ordinary deep mail layouts are not.
TEST_F(Sanitize, CostlyShapesFallBackToText) {
  struct Case {
    std::string html;
    bool fallback;
    const char* reason;
  };
  // 20000 repetitions of two open tags give 40000 nested elements, far over any depth budget.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div><span>";
  deep += "x";
  // Each "</div>" sits inside a title value, so a scan that counted end tags there would think the
  // nesting stays flat, while the parser actually nests 5000 divs.
  std::string attr_hidden;  // end tags inside values must not lower the count
  for (int i = 0; i < 5000; ++i) attr_hidden += "<div title=\"</div>\">";
  // 200 b elements with distinct titles stay open after the div closes. HTML5 keeps at most three
  // identical formatting entries, but these all differ, so the parser reopens all 200 in each of
  // the 5000 paragraphs, about 1,000,000 elements.
  std::string reopen = "<div>";  // distinct formatting tags re-opened per block
  for (int i = 0; i < 200; ++i) reopen += "<b title=" + std::to_string(i) + ">";
  reopen += "</div>";
  for (int i = 0; i < 5000; ++i) reopen += "<p>x";
  // The parser ignores each "</span>" because a div is open inside the span, so every repetition
  // nests two more levels, 6000 in all.
  std::string span_div;  // end tags the parser ignores
  for (int i = 0; i < 3000; ++i) span_div += "<span><div></span>";
  // Each <p> closes the one before, and the font elements are identical, so the number reopened
  // stays small; this must not fall back.
  std::string paragraphs;  // unclosed paragraphs and cells close themselves
  for (int i = 0; i < 3000; ++i) paragraphs += "<p><font face=Arial>text";
  std::string tables = "<table>";
  // Each <tr> closes the previous cell and row, so the depth stays small despite 3000 repetitions.
  for (int i = 0; i < 3000; ++i) tables += "<tr><td><font>c<li>i";
  tables += "</table>";
  std::string nested;  // a deep but sane layout
  // 60 repetitions of four open tags nest 240 levels, a depth real mail layouts reach, so it must
  // be parsed normally.
  for (int i = 0; i < 60; ++i) nested += "<table><tr><td><div>";
  nested += "y";
  const Case cases[] = {
      {deep, true, "deep nesting"},
      {attr_hidden, true, "end tags hidden in values"},
      {reopen, true, "formatting re-opened after every block"},
      {span_div, true, "ignored end tags"},
      {paragraphs, false, "unclosed paragraphs"},
      {tables, false, "unclosed cells and list items"},
      {nested, false, "nested tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string out = html_sanitize(c.html, {});
    // The fallback is recognised by its start: every input here begins with '<', which the escaped
    // text shows as "&lt;" right after "<pre>".
    EXPECT_EQ(out.starts_with("<pre>&lt;"), c.fallback) << out.substr(0, 200);
    const Walk w = read_back(out);
    EXPECT_TRUE(w.problems.empty());
    // The fallback must be stable too: sanitising the pre again must give the same bytes.
    if (c.fallback) EXPECT_EQ(html_sanitize(out, {}), out);
  }
}

TEST_F(Sanitize, EveryByte) {
  std::string bytes;
  // Each byte value 0 to 255 appears once as text and once inside a title value; the 256 spans are
  // never closed, so they nest 256 deep.
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
    bytes += "<span title=\"";
    bytes += static_cast<char>(i);
    bytes += "\">";
  }
  expect_safe_and_stable(bytes);
  // 256 nested spans must stay under the budgets and give a parsed result, not escaped text.
  EXPECT_TRUE(html_sanitize(bytes, {}).starts_with("<span title=")) << "not the text fallback";
  std::string bold = bytes;  // over the formatting budget: the text fallback
  // A "<b>" every 14 bytes of the growing string; the positions do not follow the 17-byte chunks,
  // so some land inside tag names or values. Only safety and stability are checked, not which path
  // was taken.
  for (std::size_t k = 0; k < bold.size(); k += 14) bold.insert(k, "<b>");
  expect_safe_and_stable(bold);
  std::string text;
  // Bytes 1 to 255 without the markup characters, CR (which the parser turns into a line break)
  // and the escape byte (which starts a shift); the rest must come back byte for byte.
  for (int i = 1; i < 256; ++i) {
    if (i != '<' && i != '>' && i != '&' && i != '\r' && i != 0x1B) text += static_cast<char>(i);
  }
  EXPECT_EQ(html_sanitize(text, {}), text);
}

TEST_F(Sanitize, TruncatedMarkupAtEveryLength) {
  const std::string doc =
      "<table><tr><td style=\"color:red\"><a href=\"http://x/?a&amp;b\">l</a><script>s</script>"
      "<img src=\"cid:c\" alt='a'></td></tr></table><form><p>p&eacute;</form><!-- c -->";
  // Every prefix from empty to the whole text, so cuts fall inside tags, values, references, the
  // script and the comment.
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    SCOPED_TRACE(n);
    expect_safe_and_stable(doc.substr(0, n));
  }
}

// Tag soup: the parser repairs misnested markup by moving elements (links
// and formatting split, content moved out of tables, paragraphs, headings
// and list items closed early). Whatever tree it builds, the output must
// read back as the same tree, so sanitising it again changes nothing.
TEST_F(Sanitize, TagSoupReadsBackTheSame) {
  // Entries with an attribute are written whole in start tags; end tags use only the name before
  // the first blank.
  static constexpr std::string_view kTags[] = {"p",       "div",      "h1",         "h2",      "li",
                                               "ul",      "dd",       "dt",         "dl",      "a href=\"http://x/\"",
                                               "b",       "i",        "font",       "nobr",    "span",
                                               "table",   "tr",       "td",         "th",      "tbody",
                                               "caption", "colgroup", "col",        "pre",     "listing",
                                               "xmp",     "form",     "hr",         "br",      "img alt=i",
                                               "ruby",    "rt",       "rp",         "rb",      "rtc",
                                               "marquee", "center",   "blockquote", "section", "o:p",
                                               "select",  "button",   "object",     "main",    "address",
                                               "summary", "template", "svg",        "math",    "option"};
  constexpr std::size_t kN = std::size(kTags);
  // A fixed seed makes every run build the same documents, so a failure can be reproduced.
  std::uint32_t seed = 12345;
  // A linear congruential step that wraps modulo 2 to the 32nd; the low 8 bits are dropped because
  // they repeat with short periods, and the result lies in [0, n).
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const std::string_view texts[] = {"x", " ", "\n", "t u"};
  // Every other document starts with a doctype, so both standards and quirks mode parsing are
  // tried; in quirks mode a table does not close an open paragraph.
  const bool doctype[] = {false, true};
  for (int doc = 0; doc < kSoupDocs; ++doc) {
    std::string html = doctype[doc % 2] ? "<!DOCTYPE html>" : "";
    // Between 3 and 20 tokens per document.
    const std::uint32_t len = 3 + next(18);
    for (std::uint32_t k = 0; k < len; ++k) {
      // Half the tokens are start tags, three in ten are end tags and two in ten are text.
      const std::uint32_t r = next(10);
      const std::string_view tag = kTags[next(kN)];
      const std::string_view name = tag.substr(0, tag.find(' '));
      if (r < 5) {
        html += "<" + std::string(tag) + ">";
      } else if (r < 8) {
        html += "</" + std::string(name) + ">";
      } else {
        html += texts[next(4)];
      }
    }
    SCOPED_TRACE(html);
    expect_safe_and_stable(html);
    // Stops at the first failing document, whose text the trace shows, instead of repeating
    // similar failures thousands of times.
    if (HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------
// The public attack collection (read in place when present).

std::string corpora_dir() {
  // A non-empty environment value wins; otherwise the path is the source directory macro joined to
  // a fixed relative path.
  if (const char* env = std::getenv("ONDRAL_CORPORA"); env != nullptr && *env != '\0') return env;
  return ONDRAL_SOURCE_DIR "/../shared/corpora";
}

// A small reader for the collection's JSON: an array of objects whose
// values are strings or arrays of strings.
class Json {
 public:
  // Owns the whole text; i_ is the read position that every parse step moves forward.
  explicit Json(std::string s) : s_(std::move(s)) {}

  struct Case {
    std::string payload;
    std::vector<std::string> expected;
  };

  // Reads a top-level array of objects into cases, appending; any syntax error returns false,
  // possibly after some cases were added. Text after the closing ']' is not checked.
  bool read(std::vector<Case>& cases) {
    ws();
    if (!eat('[')) return false;
    ws();
    if (eat(']')) return true;
    do {
      ws();
      Case c;
      if (!object(c)) return false;
      cases.push_back(std::move(c));
      ws();
    } while (eat(','));
    return eat(']');
  }

 private:
  // Reads one object; each value must be a string or an array of strings, so numbers, booleans and
  // null fail. Keys other than payload and expected are read and ignored; for a repeated key, the
  // last value wins.
  bool object(Case& c) {
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return true;
    do {
      ws();
      std::string key;
      if (!str(key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      std::vector<std::string> vals;
      if (peek() == '[') {
        eat('[');
        ws();
        if (!eat(']')) {
          do {
            ws();
            std::string v;
            if (!str(v)) return false;
            vals.push_back(std::move(v));
            ws();
          } while (eat(','));
          if (!eat(']')) return false;
        }
      } else {
        std::string v;
        if (!str(v)) return false;
        vals.push_back(std::move(v));
      }
      // An array payload keeps its first element; an empty array leaves the payload empty.
      if (key == "payload" && !vals.empty()) c.payload = vals.front();
      if (key == "expected") c.expected = vals;
      ws();
    } while (eat(','));
    return eat('}');
  }

  bool hex4(unsigned& v) {
    if (i_ + 4 > s_.size()) return false;
    v = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
    i_ += 4;
    return true;
  }

  // Reads one quoted string with its escapes; an escaped quote, backslash or slash falls to the
  // default branch and is copied as written.
  bool str(std::string& out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default:
          out += e;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  // Skips the four JSON white-space characters only.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  // At the end it returns '\0', so eat fails there for any of the characters this reader looks
  // for.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  std::string s_;
  std::size_t i_ = 0;
};

TEST_F(Sanitize, AttackCollection) {
  const std::string path = corpora_dir() + "/dompurify/expect.json";
  std::ifstream f(path, std::ios::binary);
  // The test is skipped, not failed, when the collection is not present.
  if (!f) GTEST_SKIP() << "no attack collection at " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  std::vector<Json::Case> cases;
  // The whole file must parse and hold at least one case.
  ASSERT_TRUE(Json(ss.str()).read(cases)) << "unreadable " << path;
  ASSERT_FALSE(cases.empty());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json::Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.payload.substr(0, 200));
    expect_safe_and_stable(c.payload);
    SanitizeOptions remote;
    remote.allow_remote = true;
    expect_safe_and_stable(c.payload, remote);
    // The collection's own expected results are HTML from mail too.
    for (const std::string& e : c.expected) expect_safe_and_stable(e);
    // Harmless markup keeps its visible text.
    const std::string lp = lower(c.payload);
    // Payloads with elements removed together with their content would lose text legitimately, so
    // they are left out of the text comparison; the search is a plain substring match on the
    // lower-cased payload.
    bool dropped_whole = false;
    for (std::string_view t : {"<svg", "<math", "<button", "<select", "<textarea", "<option"}) {
      if (lp.find(t) != std::string::npos) dropped_whole = true;
    }
    // Only cases whose single expected result is the payload itself, i.e. markup meant to pass as
    // written, must keep their visible text, compared after squeezing because the sanitiser may
    // change white space.
    if (!dropped_whole && c.expected.size() == 1 && c.expected.front() == c.payload) {
      const Walk want = read_back(c.payload);
      const Walk got = read_back(html_sanitize(c.payload, {}));
      EXPECT_EQ(squeeze(got.text), squeeze(want.text));
    }
  }
}

// What a reply quotes of an HTML body: its text, as a reader reads it.
TEST(HtmlToText, TextOfSanitisedBodies) {
  struct Case {
    const char* name;
    const char* html;
    const char* want;
  };
  // Each row gives a sanitised body and the exact text a reply would quote.
  const Case cases[] = {
      {"paragraphs", "<p>Hello <b>Bob</b>,</p><p>see you</p>", "Hello Bob,\n\nsee you"},
      {"breaks and blanks collapsed", "one<br>two  \n three<br><br>four", "one\ntwo three\n\nfour"},
      {"entities", "a &lt;b&gt; &amp; &quot;c&quot; &#233;&#xe9; &nbsp;d", "a <b> & \"c\" \xc3\xa9\xc3\xa9 d"},
      {"markup in text stays text", "&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
      {"list", "<ul><li>one</li><li>two</li></ul>after", "* one\n* two\n\nafter"},
      {"table cells", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"pre keeps its lines", "<pre>x  y\n  z</pre>w", "x  y\n  z\n\nw"},
      {"control references dropped", "a&#0;b&#7;c&#10;d", "a b c d"},
      {"unknown entity stays", "fish &chips; &", "fish &chips; &"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.html), c.want);
  }
}

// The whole path: the sanitiser's output turned into text. The script's content and the link's
// address must be gone, while the link's text joins the line.
TEST(HtmlToText, AfterTheSanitiserNoMarkupIsLeft) {
  const std::string html =
      "<div onclick=\"x()\">Hi <a href=\"https://example.org/?a=1&amp;b=2\">there</a></div>"
      "<script>evil()</script><img src=\"cid:x\" alt=\"pic\"><p>&lt;/textarea&gt;</p>";
  const std::string text = html_to_text(html_sanitize(html, SanitizeOptions{}));
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_EQ(text.find("href"), std::string::npos);
  EXPECT_NE(text.find("Hi there"), std::string::npos);
  // The decoded "</textarea>" appears literally in the text; escaping it is left to whoever quotes
  // the reply.
  EXPECT_NE(text.find("</textarea>"), std::string::npos) << "text, to be escaped by the quoting";
}

}  // namespace
}  // namespace ondral

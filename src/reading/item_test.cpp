// item_test.cpp - the display helpers and the body renderer, in-process
#include "reading/item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "config/ini.h"
#include "lib/strutil.h"
#include "mime/buffer.h"
#include "mime/decode.h"
#include "mime/walk.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "session/login.h"
#include "support/cgi.h"
#include "support/request_state.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

using test::to_crlf;

namespace fs = std::filesystem;

// ---------------------------------------------------------------- helpers

TEST(ItemHelpers, FromTrim) {
  // One case per rule: quoted phrase, comment, angle brackets and first word. An unclosed quote,
  // comment or angle gives back the whole value, and empty quotes fall through to the address.
  struct Case {
    const char* in;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"John Smith <js@example.com>", "John Smith ", "text before '<', blank included"},
      {"  Jo <js@example.com>", "Jo ", "leading white space skipped"},
      {"\"Smith, John\" <js@example.com>", "Smith, John", "quoted phrase"},
      {"js@example.com (John Smith)", "John Smith", "comment wins"},
      {"(John <js@x>", "(John <js@x>", "comment not closed: whole value"},
      {"\"John <js@x>", "\"John <js@x>", "quote not closed: whole value"},
      {"\"\" <js@example.com>", "js@example.com", "empty quotes: the rest decides"},
      {"<js@example.com>", "js@example.com", "angle brackets first"},
      {"<js@example.com", "<js@example.com", "angle not closed: whole value"},
      {"  js@example.com trailing", "js@example.com", "first word"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(h_from_trim(c.in), c.want);
  }
}

// A leading 1 or 2 means High, 3 Normal, and 4 or 5 Low. Other digits, empty text and "normal"
// give Normal, and both "Urgent" and "NON-URGENT" are expected as High.
TEST(ItemHelpers, ShowPriority) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1", "High"},        {"2 (High)", "High"},  {" 1 (Highest)", "High"}, {"3", "Normal"},
      {"4", "Low"},         {"5 (Lowest)", "Low"}, {"Urgent", "High"},       {"NON-URGENT", "High"},
      {"normal", "Normal"}, {"", "Normal"},        {"6", "Normal"},          {"0", "Normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show_priority(c.in), c.want);
  }
}

// An empty name falls back to view.jpg or view.gif depending on the flag. The length helpers give
// 0 for a missing file, an empty path and a null stream.
TEST(ItemHelpers, JpgFilenameAndLengths) {
  EXPECT_EQ(jpg_filename("", true), "view.jpg");
  EXPECT_EQ(jpg_filename("", false), "view.gif");
  EXPECT_EQ(jpg_filename("a.png", true), "a.png");
  test::TempDir d;
  const std::string p = d.write("f", std::string(1234, 'x'));
  EXPECT_EQ(lib_length_file(p), 1234);
  EXPECT_EQ(lib_length_file(d.file("none")), 0);
  EXPECT_EQ(lib_length_file(""), 0);
  std::FILE* f = std::fopen(p.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(lib_length(f), 1234);
  (void)std::fclose(f);
  EXPECT_EQ(lib_length(nullptr), 0);
}

// find maps only "img1@x" to part 4. hidden starts at 99, so each case checks that
// src_replace_with writes the part it used, or -1.
TEST(ItemHelpers, SrcReplace) {
  const CidLinks links{"/cgi/od", "12", "tok%40x", 3, "http://", "mail.example"};
  auto find = [](std::string_view id) { return id == "img1@x" ? 4 : -1; };
  struct Case {
    std::string in, want;
    int hidden;
    const char* why;
  };
  const std::string q = "/cgi/od?cmd=item&amp;item=12&amp;utoken=tok%40x&amp;part=4&amp;fld=3";
  // A quoted reference becomes the query string alone. An unquoted one must be ended by a blank,
  // and it gets the scheme and host prefix and quotes added.
  const Case cases[] = {
      {"<img src=\"cid:img1@x\" alt=a>", "<img src=\"" + q + "\" alt=a>", 4, "quoted"},
      {"<IMG SRC=\"CID:img1@x\">", "<IMG SRC=\"" + q + "\">", 4, "any case"},
      {"<img src=\"cid:nope\">", "<img src=\"cid:nope\">", -1, "unknown part: unchanged"},
      {"<img src=\"cid:img1@x", "<img src=\"cid:img1@x", -1, "no closing quote: unchanged"},
      {"<td background=cid:img1@x width=2>", "<td background=\"http://mail.example" + q + "\" width=2>", 4,
       "unquoted, ended by a blank"},
      {"<td background=cid:img1@x>", "<td background=cid:img1@x>", -1, "unquoted without blank: unchanged"},
      {"plain text", "plain text", -1, "nothing to do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int hidden = 99;
    EXPECT_EQ(src_replace_with(c.in, links, find, hidden), c.want);
    EXPECT_EQ(hidden, c.hidden);
  }
  // Only the first reference of a line is rewritten.
  int hidden = -1;
  const std::string two = src_replace_with("<img src=\"cid:img1@x\"><img src=\"cid:img1@x\">", links, find, hidden);
  EXPECT_EQ(two, "<img src=\"" + q + "\"><img src=\"cid:img1@x\">");
  // A rebuilt line is held to one field.
  const std::string longl = "<img src=\"cid:img1@x\">" + std::string(2000, 'a');
  // The 2000 trailing bytes would push the rebuilt line past kField, so the result is cut to
  // exactly kField.
  EXPECT_EQ(src_replace_with(longl, links, find, hidden).size(), kField);
}

// clean is item_clean_type's result and sent is item_download_type's. Types that can run markup or
// script in the browser (SVG, HTML, XHTML, XML, JavaScript, CSS, multipart) are sent as
// application/octet-stream.
TEST(ItemHelpers, DownloadTypes) {
  struct Case {
    const char* in;
    const char* clean;
    const char* sent;
    bool inline_ok;
    const char* why;
  };
  const Case cases[] = {
      {"image/png", "image/png", "image/png", true, "plain image"},
      {"IMAGE/JPEG; name=\"a.jpg\"", "IMAGE/JPEG; name=\"a.jpg\"", "IMAGE/JPEG; name=\"a.jpg\"", true,
       "case and parameters"},
      {"image/GIF", "image/GIF", "image/GIF", true, "uuencoded GIF"},
      {"image/webp", "image/webp", "image/webp", true, "webp"},
      {"image/svg+xml", "image/svg+xml", "application/octet-stream", false, "SVG runs script"},
      {"text/html; charset=utf-8", "text/html; charset=utf-8", "application/octet-stream", false, "HTML"},
      {"application/xhtml+xml", "application/xhtml+xml", "application/octet-stream", false, "XHTML"},
      {"text/xml", "text/xml", "application/octet-stream", false, "XML"},
      {"application/javascript", "application/javascript", "application/octet-stream", false, "script"},
      {"text/css", "text/css", "application/octet-stream", false, "style sheet"},
      {"multipart/x-mixed-replace", "multipart/x-mixed-replace", "application/octet-stream", false, "multipart"},
      {"text/plain\r\nSet-Cookie: a=b", "text/plainSet-Cookie a=b", "text/plainSet-Cookie a=b", false,
       "header injection: line end and colon dropped"},
      {"text/plain; name=\"a", "text/plain; name=a", "text/plain; name=a", false, "unbalanced quote"},
      {"<script>", "application/octet-stream", "application/octet-stream", false, "no type left"},
      {"", "application/octet-stream", "application/octet-stream", false, "empty"},
      {"text/unknown", "text/unknown", "text/unknown", false, "no type in the mail"},
      {"image/png\x01\x7f\xff", "image/png", "image/png", true, "control and 8-bit bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(item_clean_type(c.in), c.clean);
    EXPECT_EQ(item_download_type(c.in), c.sent);
    // inline is judged on the type actually sent, so a type downgraded to octet-stream is never
    // shown inline.
    EXPECT_EQ(item_inline_type(item_download_type(c.in)), c.inline_ok);
  }
}

// The quoted filename keeps only plain characters of the last path segment. filename* carries the
// percent-encoded UTF-8 name only when it differs from that fallback and is valid UTF-8. A name
// left empty or reduced to dots becomes "attachment".
TEST(ItemHelpers, DispositionOfHostileNames) {
  struct Case {
    std::string in;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"", "plain"},
      {"", "attachment; filename=\"attachment\"", "empty"},
      {"../../etc/passwd", "attachment; filename=\"passwd\"", "path removed"},
      {"C:\\Windows\\evil.exe", "attachment; filename=\"evil.exe\"", "Windows path removed"},
      {"a\"b\r\nSet-Cookie: x=y.txt", "attachment; filename=\"xy.txt\"; filename*=UTF-8''x%3Dy.txt",
       "quote, CR LF and colon"},
      {"my file.txt", "attachment; filename=\"myfile.txt\"; filename*=UTF-8''my%20file.txt", "blank"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "attachment; filename=\"rsum.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf",
       "UTF-8 name"},
      {"r\xe9sum\xe9.pdf", "attachment; filename=\"rsum.pdf\"", "not UTF-8: fallback only"},
      {"..", "attachment; filename=\"attachment\"", "dots only"},
      {"%2e%2e%2fx", "attachment; filename=\"2e2e2fx\"; filename*=UTF-8''%252e%252e%252fx", "percent signs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = item_disposition(c.in, false);
    EXPECT_EQ(got, c.want);
    // No case may leave a line end in the header value.
    EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(item_disposition("a.png", true), "inline; filename=\"a.png\"");
  // A very long name is cut without splitting a character.
  std::string longname;
  for (int i = 0; i < 150; ++i) longname += "\xc3\xa9";
  const std::string got = item_disposition(longname, false);
  EXPECT_NE(got.find("filename*=UTF-8''"), std::string::npos);
  // 150 two-byte characters make 300 bytes. The bound allows 60 bytes of fixed text plus three
  // encoded bytes per kept byte, up to kDispNameMax.
  EXPECT_LE(got.size(), 60 + kDispNameMax * 3);
}

// The mode must be three octal digits and "begin" must open the line. The name is lowercased, and
// jpg, jpeg and wav count as images while tif and doc don't. The cases refuse "abc" and "a.b" as
// names.
TEST(ItemHelpers, UuBegin) {
  struct Case {
    const char* line;
    bool starts;
    const char* name;
    bool image;
  };
  const Case cases[] = {
      {"begin 644 photo.jpg", true, "photo.jpg", true},
      {"begin 644 Photo.JPEG", true, "photo.jpeg", true},
      {"begin 600 report.doc", true, "report.doc", false},
      {"begin 644 sound.wav", true, "sound.wav", true},
      {"begin 644 scan.tif", true, "scan.tif", false},
      {"begin 099 photo.jpg", false, "", false},
      {"begin 644", false, "", false},
      {"begin 644 abc", false, "", false},
      {"begin 644 a.b", false, "", false},
      {"beginning of the story", false, "", false},
      {"begin xyz photo.jpg", false, "", false},
      {" begin 644 photo.jpg", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    bool image = false;
    EXPECT_EQ(item_uu_begin(c.line, name, image), c.starts);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(image, c.image);
  }
}

// ---------------------------------------------------------------- renderer

std::size_t count(std::string_view hay, std::string_view needle) {
  // Counts occurrences that don't overlap: the search resumes after each match.
  std::size_t n = 0;
  for (std::size_t p = 0; (p = hay.find(needle, p)) != std::string_view::npos; p += needle.size()) ++n;
  return n;
}

// Output is captured into out_ instead of being sent. Quotes use the "reply_prefix >" template
// line, so quoted lines start with ">". The token appears unencoded in the expected links.
class ItemRender : public ::testing::Test {
 protected:
  void SetUp() override {
    test::start_request(dir_, "reply_prefix >\n");
    item_reset();
    item_set_output(&ItemRender::capture);
    // Marks the header block as already sent, so the capture holds the body only.
    page_state().contdone = true;  // no header block in the captured body
    ini_state().path_script = "/cgi-bin/ondral";
    login_state().token = "alice@host_tok";
    // Inline images are on by default, and single tests turn them off.
    g_ui.v_inline = 1;
  }
  // Unhooks the capture so later tests don't write into out_.
  void TearDown() override { item_set_output(nullptr); }

  // Static so it can be handed to item_set_output as a plain function.
  static void capture(std::string_view s) { out_.append(s); }

  // render - loads msg (LF or CR LF ends) as the current message and
  // renders it once, as the item page or a reply does.
  std::string render(std::string_view msg, bool quote = false, std::string_view eol = "\n") {
    // The line reader and the boundary table are reset before each load, so boundaries from an
    // earlier render can't split this message. Item 7 in folder 0 is what every expected link
    // contains.
    out_.clear();
    get_line_reset();
    boundary_clear();
    msg_add(to_crlf(msg));
    tpl_init_item(0, 7);
    page_state().gsent = 0;
    tpl_show_item(quote, eol);
    return out_;
  }

  test::TempDir dir_;
  static std::string out_;
};

std::string ItemRender::out_;

// Has a preamble before the first delimiter. The HTML part is quoted-printable, and its soft line
// break "BO=" joins with the next line into "BODY".
const char* kAlternative =
    "From: a@example.com\n"
    "Subject: alt\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"XX\"\n"
    "\n"
    "This is a multi-part message in MIME format.\n"
    "\n"
    "--XX\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "PLAIN BODY <x>\n"
    "--XX\n"
    "Content-Type: text/html; charset=us-ascii\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "<p>HTML <b>BO=\n"
    "DY</b></p>\n"
    "--XX--\n";

// On a normal page only the HTML alternative is shown, after an hr. A WML card shows the plain
// one, escaped. A quote takes the plain one with the prefix and no preamble.
TEST_F(ItemRender, AlternativeShowsOnePart) {
  const std::string page = render(kAlternative);
  EXPECT_EQ(page.find("PLAIN BODY"), std::string::npos) << page;
  const std::size_t hr = page.find("<hr>");
  const std::size_t html = page.find("<b>BODY</b>");
  ASSERT_NE(hr, std::string::npos) << page;
  ASSERT_NE(html, std::string::npos) << page;
  EXPECT_LT(hr, html);

  gwml = true;
  const std::string wml = render(kAlternative);
  EXPECT_NE(wml.find("PLAIN BODY &lt;x&gt;<br/>"), std::string::npos) << wml;
  EXPECT_EQ(wml.find("BODY</b>"), std::string::npos) << wml;
  // gwml is global, so it is reset before the quote render.
  gwml = false;

  const std::string quoted = render(kAlternative, true);
  EXPECT_NE(quoted.find(">PLAIN BODY &lt;x&gt;\n"), std::string::npos) << quoted;
  EXPECT_EQ(quoted.find("HTML"), std::string::npos) << quoted;
  EXPECT_EQ(quoted.find("multi-part message"), std::string::npos) << quoted;
}

// A phone's card shows HTML mail as text: tags gone, entities decoded (and
// escaped again for the card), no script text; a single HTML body and an
// HTML part of a mixed message alike.
TEST_F(ItemRender, WmlShowsHtmlMailAsText) {
  // The same HTML is rendered once as a single body and once as a part of a mixed message.
  gwml = true;
  const std::string single = render(
      "Subject: h\nContent-Type: text/html\n\n<p>Caf&eacute; &amp; tea</p><script>steal()</script>"
      "<p><b>second</b> line</p>\n");
  const std::string mixed = render(
      "Subject: m\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
      "Content-Type: text/html\n\n<p>Caf&eacute; &amp; tea</p><script>steal()</script><p><b>second</b> line</p>\n"
      "--B--\n");
  gwml = false;
  for (const std::string& card : {single, mixed}) {
    EXPECT_NE(card.find("Caf\xC3\xA9 &amp; tea<br/>"), std::string::npos) << card;
    EXPECT_NE(card.find("second line"), std::string::npos) << card;
    EXPECT_EQ(card.find("steal"), std::string::npos) << card;
    EXPECT_EQ(card.find("<p>"), std::string::npos) << card;
    EXPECT_EQ(card.find("<b>"), std::string::npos) << card;
    EXPECT_EQ(card.find("&lt;"), std::string::npos) << card;
    EXPECT_EQ(card.find("<hr>"), std::string::npos) << card;
  }
}

// Neither v_exec nor the allow_ keys may let script, an event handler or a form through.
TEST_F(ItemRender, ScriptsNeverReachThePage) {
  const std::string msg =
      "Subject: s\nContent-Type: text/html\n\n"
      "<p>hello</p><script>alert(1)</script>\n"
      "<img src=x onerror=alert(2)><form action=http://evil/><input name=p></form>\n";
  struct Case {
    bool v_exec, allow_all;
    const char* why;
  };
  const Case cases[] = {
      {false, false, "default"},
      {true, false, "v_exec on"},
      {true, true, "v_exec and every allow_ key on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    item_state().v_exec = c.v_exec;
    // An empty value turns the key off in the first two cases.
    for (const char* k : {"allow_script", "allow_form", "allow_java"})
      ini_set(IniKey(ini_find(k)), c.allow_all ? "true" : "");
    const std::string page = render(msg);
    // What was removed is said once, beside the body, not inside it.
    EXPECT_EQ(var_find("safe_note"), "Made safe to show: 1 script, 1 form removed.");
    EXPECT_EQ(page.find("tag removed"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>hello</p>"), std::string::npos) << page;
    EXPECT_FALSE(icontains(page, "<script")) << page;
    EXPECT_FALSE(icontains(page, "onerror")) << page;
    EXPECT_FALSE(icontains(page, "<form")) << page;
  }
}

// By default text is escaped. With v_asis on it passes as HTML, but still without script, and a
// quote escapes it anyway.
TEST_F(ItemRender, AsIsShowsTextAsSafeHtml) {
  const std::string msg = "Subject: s\n\n<b>bold</b><script>x()</script>\n";
  EXPECT_NE(render(msg).find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  v_asis = true;
  const std::string page = render(msg);
  EXPECT_NE(page.find("<b>bold</b>"), std::string::npos) << page;
  EXPECT_EQ(var_find("safe_note"), "Made safe to show: 1 script removed.");
  EXPECT_FALSE(icontains(page, "<script")) << page;
  // A reply quotes the text escaped, whatever v_asis says.
  const std::string quoted = render(msg, true);
  EXPECT_NE(quoted.find(">&lt;b&gt;bold"), std::string::npos) << quoted;
  // v_asis is global and is reset here.
  v_asis = false;
}

// The HTML names the image by Content-ID, so it is part 2, and it also loads a remote image.
const char* kRelated =
    "Subject: r\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/related; boundary=\"R\"\n"
    "\n"
    "--R\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>see <img src=\"cid:img1@x\" alt=pic> and <img src=\"http://tracker.example/t.gif\"></p>\n"
    "--R\n"
    "Content-Type: image/png; name=\"pic.png\"\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-ID: <img1@x>\n"
    "\n"
    "iVBORw0KGgo=\n"
    "--R--\n";

// The cid: source becomes a link to part 2, the image is not listed again as an attachment, and
// the remote image is dropped and counted.
TEST_F(ItemRender, CidImageShownOnceAndRemoteBlocked) {
  const std::string page = render(kRelated);
  EXPECT_NE(page.find("src=\"/cgi-bin/ondral?cmd=item&amp;item=7&amp;utoken=alice@host_tok&amp;part=2&amp;fld=0\""),
            std::string::npos)
      << page;
  EXPECT_EQ(count(page, "<img"), 2u) << page;  // the cid image and the blocked one (alt only)
  EXPECT_EQ(page.find("pic.png"), std::string::npos) << "not shown again as an attachment\n" << page;
  EXPECT_EQ(page.find("tracker.example"), std::string::npos) << page;
  EXPECT_EQ(item_state().remote_blocked, 1);
  EXPECT_NE(var_find("b_remote").find("&amp;remote=1"), std::string::npos);
  EXPECT_EQ(var_find("remote_blocked"), "1");

  // Cleared so that allow_remote and the counter start afresh.
  item_reset();
  item_state().allow_remote = true;
  const std::string allowed = render(kRelated);
  EXPECT_NE(allowed.find("src=\"http://tracker.example/t.gif\""), std::string::npos) << allowed;
  EXPECT_EQ(item_state().remote_blocked, 0);
}

// The HTML part ends at a closing delimiter; looking up its cid: image
// walks the message meanwhile, and the walk must still take that line as
// closing (the next parts keep their numbers).
TEST_F(ItemRender, CidLookupKeepsThePartNumbers) {
  const std::string page = render(
      "Subject: m\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"O\"\n\n"
      "--O\nContent-Type: multipart/alternative; boundary=\"A\"\n\n"
      "--A\nContent-Type: text/plain\n\nplain\n"
      "--A\nContent-Type: text/html\n\n<p><img src=\"cid:c1@x\"></p>\n"
      "--A--\n"
      "--O\nContent-Type: image/gif; name=\"pic.gif\"\nContent-ID: <c1@x>\nContent-Transfer-Encoding: base64\n\n"
      "R0lGODlh\n"
      "--O\nContent-Type: application/zip; name=\"a.zip\"\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: base64\n\nUEsDBA==\n"
      "--O--\n");
  EXPECT_NE(
      page.find("<img src=\"/cgi-bin/ondral?cmd=item&amp;item=7&amp;utoken=alice@host_tok&amp;part=4&amp;fld=0\">"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find("part=5&amp;fld=0&amp;/a.zip\">a.zip</a>"), std::string::npos) << page;
  // Only the cid image: the gif part isn't shown a second time.
  EXPECT_EQ(count(page, "<img"), 1u) << page;
}

// Base64 split at widths of 4, 8, 12 and 76 characters must decode to the same page, so no decoded
// byte may depend on where a line ends.
TEST_F(ItemRender, Base64TextIsDecodedWhateverTheLineSplit) {
  const std::string text = "First line of the text.\nSecond <line>, a little longer than the first.\n\nEnd.\n";
  std::string b64 = sencode_base64(text);
  auto msg_with = [&](std::size_t width) {
    std::string body;
    for (std::size_t i = 0; i < b64.size(); i += width) body += b64.substr(i, width) + "\n";
    return "Subject: b\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n--B\n"
           "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
           body + "--B--\n";
  };
  const std::string whole = render(msg_with(76));
  EXPECT_NE(whole.find("Second &lt;line&gt;, a little longer than the first.\n\nEnd.\n"), std::string::npos) << whole;
  for (std::size_t w : {4u, 8u, 12u}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(render(msg_with(w)), whole);
  }
  // A single-part base64 text body too.
  const std::string single = render("Subject: b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
                                    b64 + "\n");
  EXPECT_NE(single.find("First line of the text.\n"), std::string::npos) << single;
}

// Pages - every page of a message, followed by its "roffset" links.
struct Pages {
  std::vector<std::string> bodies;  // the body of each page, wrappers removed
  std::vector<std::string> starts;  // the "roffset" each page was asked with
  std::vector<std::string> parts;   // the "body_parts" each page gave
};

// Each word has five digits. Every seventh also carries "&amp" and every fiftieth a link, so a cut
// inside an entity or a URL would show. Every twelfth word ends a line, and the 200-word line and
// the 1500-byte word force cuts inside a line.
TEST_F(ItemRender, LongBodiesArePagedAtLineEndsOrWordEnds) {
  std::string lines, para, huge;
  for (int i = 0; i < 600; ++i) {
    // Words with entities and addresses that become links: never split.
    std::string w = "w" + std::to_string(10000 + i) + (i % 7 == 3 ? "&amp" : "") +
                    (i % 50 == 9 ? " https://example.org/a?b=1&c=" + std::to_string(i) : "");
    lines += w + ((i % 12 == 11) ? "\n" : " ");
    if (i < 200) para += w + " ";
  }
  // (A display line holds at most kLineMax bytes.)
  huge = std::string(1500, 'x');
  const struct {
    const char* name;
    std::string body;
    long limit;
    bool whole_lines;  // every line of a page is a line of the body
  } cases[] = {
      {"short lines", lines, 2000, true},
      {"one long line", para + "\nlast line\n", 500, false},
      {"one word longer than a page", "first\n" + huge + "\nlast\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = "Subject: long\n\n" + c.body;
    // Limit 0 renders the whole body in one go, which is the reference the pages must add up to.
    g_ui.body_limit = 0;
    std::string whole = render(msg);
    g_ui.body_limit = c.limit;
    Pages got;
    std::string roffset;
    // Follows roffset from page to page and stops when a page gives none. The hundred-page bound
    // only keeps a broken link chain from looping.
    for (int page = 0; page < 100; ++page) {
      // The offset travels as a request field, as a real "next page" link would carry it.
      form_state().query.clear();
      if (!roffset.empty()) query_put("roffset", roffset);
      // Cleared so a value left by the previous page can't pass for this one's.
      for (const char* v : {"roffset", "roffset_prev", "body_part", "body_parts"}) var_set(v, "");
      item_reset();
      std::string text = render(msg);
      for (std::string_view tag : {"<pre>\n", "</pre>\n"})
        for (std::size_t p; (p = text.find(tag)) != std::string::npos;) text.erase(p, tag.size());
      // After the pre wrappers are removed, a page holds at most the limit.
      EXPECT_LE(static_cast<long>(text.size()), c.limit) << page;
      got.bodies.push_back(text);
      got.starts.push_back(roffset.empty() ? "0" : roffset);
      EXPECT_EQ(var_find("body_part"), std::to_string(page + 1));
      got.parts.push_back(var_find("body_parts"));
      // roffset_prev must point back to where the previous page started, and the first page has
      // none.
      EXPECT_EQ(var_find("roffset_prev"), page == 0 ? "" : got.starts[static_cast<std::size_t>(page - 1)]);
      const std::string next = var_find("roffset");
      if (next.empty()) break;
      roffset = next;
    }
    ASSERT_GE(got.bodies.size(), 3u) << got.bodies.front().size() << " then " << got.bodies.back().size();
    // Every page must report the same total, which is the number of pages actually seen.
    for (const std::string& parts : got.parts) EXPECT_EQ(parts, std::to_string(got.bodies.size()));
    // Laid end to end, the pages are the whole body, each line once.
    for (std::string_view tag : {"<pre>\n", "</pre>\n"})
      for (std::size_t p; (p = whole.find(tag)) != std::string::npos;) whole.erase(p, tag.size());
    if (c.whole_lines) {
      std::istringstream in(whole);
      std::vector<std::string> want;
      for (std::string l; std::getline(in, l);) want.push_back(l);
      std::vector<std::string> seen;
      for (const std::string& b : got.bodies) {
        std::istringstream pin(b);
        for (std::string l; std::getline(pin, l);) seen.push_back(l);
      }
      EXPECT_EQ(seen, want);
    } else {
      // Words (split on blanks and line ends) come once each, in order;
      // the hard cut is the one place a word is split.
      auto words = [](const std::string& s) {
        std::istringstream in(s);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        return w;
      };
      std::vector<std::string> seen;
      for (const std::string& b : got.bodies) {
        std::vector<std::string> w = words(b);
        // The 1500-byte word is the only place a hard cut falls, so its two halves, both starting
        // with "x", are joined back before comparing.
        if (!seen.empty() && !w.empty() && seen.back().starts_with("x") && w.front().starts_with("x")) {
          seen.back() += w.front();
          w.erase(w.begin());
        }
        seen.insert(seen.end(), w.begin(), w.end());
      }
      EXPECT_EQ(seen, words(whole));
    }
  }
}

// The forwarded message must appear where it stands, between the outer texts, with its own header
// shown and its encoded-word sender decoded.
TEST_F(ItemRender, ForwardedMessageIsShownWhereItStandsWithItsHeader) {
  const std::string inner_text =
      "From: =?UTF-8?Q?Lakeside_H=C3=A4ll?= <bookings@hall.example>\n"
      "To: Priya <priya@example.com>\n"
      "Subject: Venue <confirmed>\n"
      "Date: Mon, 18 Nov 2024 10:30:00 +0000\n"
      "Content-Type: text/plain; charset=us-ascii\n"
      "\n"
      "we confirm the booking\n";
  const std::string inner_multi =
      "From: Hall <bookings@hall.example>\n"
      "Subject: Venue plan\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/alternative;\n boundary=\"in-1\"\n"
      "\n"
      "This is a multi-part message in MIME format.\n"
      "--in-1\n"
      "Content-Type: text/plain\n"
      "\n"
      "plain alternative\n"
      "--in-1\n"
      "Content-Type: text/html\n"
      "\n"
      "<p>the <b>html</b> plan<script>alert(1)</script></p>\n"
      "--in-1--\n";
  auto outer = [](const std::string& inner) {
    return "From: p@example.com\nSubject: Fwd\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"out-2\"\n\n"
           "--out-2\nContent-Type: text/plain\n\nFYI below\n\n"
           "--out-2\nContent-Type: message/rfc822\n"
           "Content-Disposition: attachment; filename=\"venue.eml\"\n\n" +
           inner + "\n--out-2\nContent-Type: text/plain\n\nafter it\n--out-2--\n";
  };
  const struct {
    const char* name;
    std::string msg;
    bool quote;
    // Strings that must appear in the page.
    std::vector<std::string> has;
    // Strings that must not appear: the attachment's file name, the inner raw Content-Type line,
    // the plain alternative, script text and boundaries.
    std::vector<std::string> not_has;
  } cases[] = {
      {"text, on the page",
       outer(inner_text),
       false,
       {"FYI below", "Forwarded message", "<dt>From</dt><dd>Lakeside Häll &lt;bookings@hall.example&gt;</dd>",
        "<dt>Subject</dt><dd>Venue &lt;confirmed&gt;</dd>", "<dt>Date</dt><dd>Mon, 18 Nov 2024 10:30:00 +0000</dd>",
        "we confirm the booking", "after it"},
       {"venue.eml", "Content-Type: text/plain; charset"}},
      {"multipart, on the page",
       outer(inner_multi),
       false,
       {"<dt>Subject</dt><dd>Venue plan</dd>", "<b>html</b> plan", "after it"},
       {"plain alternative", "multi-part message in MIME format", "alert(1)", "boundary"}},
      {"text, quoted",
       outer(inner_text),
       true,
       {"Forwarded message", "From: Lakeside Häll &lt;bookings@hall.example&gt;", "we confirm the booking"},
       {"<dt>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    item_reset();
    const std::string page = render(c.msg, c.quote);
    for (const std::string& s : c.has) EXPECT_NE(page.find(s), std::string::npos) << s << "\n" << page;
    for (const std::string& s : c.not_has) EXPECT_EQ(page.find(s), std::string::npos) << s << "\n" << page;
    // In the order of the message.
    EXPECT_LT(page.find("FYI below"), page.find("Forwarded message"));
    EXPECT_LT(page.find("Forwarded message"), page.find("after it"));
  }
}

// Uuencoded files get part numbers from 100 upward in the order they appear. An image is shown as
// an img and other files as a link, while the text around them stays on the page.
TEST_F(ItemRender, UuencodedFilesAreNumberedFrom100) {
  const std::string msg =
      "Subject: uu\n\n"
      "Here are two files.\n"
      "begin 644 photo.jpg\n"
      "#86)C\n"
      "`\n"
      "end\n"
      "between\n"
      "begin 644 notes.txt\n"
      "#9&5F\n"
      "`\n"
      "end\n"
      "after\n";
  const std::string page = render(msg);
  EXPECT_NE(page.find("<img src=\"/cgi-bin/ondral?cmd=item&amp;item=7&amp;part=100&amp;fld=0&amp;utoken="),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("part=101&amp;fld=0&amp;utoken=alice@host_tok&amp;/notes.txt\"> Click for UUencoded "
                      "Attachment notes.txt</a>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("#86)C"), std::string::npos) << "file lines are not shown";
  EXPECT_NE(page.find("between"), std::string::npos);
  EXPECT_NE(page.find("after"), std::string::npos);
  const std::string quoted = render(msg, true);
  // A quote names each file instead of showing a link.
  EXPECT_NE(quoted.find("Attachment: photo.jpg"), std::string::npos) << quoted;
  EXPECT_NE(quoted.find("Attachment: notes.txt"), std::string::npos) << quoted;
}

// The name closes its own quote and carries markup and a path. The page must still show the link
// to part 2 and the text before it.
TEST_F(ItemRender, AttachmentNamesAreCleanedAndEscaped) {
  const std::string msg =
      "Subject: a\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=M\n\n"
      "--M\nContent-Type: text/plain\n\nhi\n"
      "--M\nContent-Type: application/octet-stream; name=\"x\\\"><script>alert(1)</script>../../a.bin\"\n"
      "Content-Disposition: attachment\nContent-Transfer-Encoding: base64\n\nAAAA\n"
      "--M--\n";
  const std::string page = render(msg);
  EXPECT_FALSE(icontains(page, "<script")) << page;
  EXPECT_NE(page.find("part=2&amp;fld=0"), std::string::npos) << page;
  EXPECT_NE(page.find(">hi\n"), std::string::npos) << page;
  // The list for the page (v_inline off) is escaped too.
  g_ui.v_inline = 0;
  (void)render(msg);
  EXPECT_FALSE(icontains(var_find("attachments"), "<script")) << var_find("attachments");
}

// A single-part message is part 99, and the blank in its name becomes an underscore in both path
// and text.
TEST_F(ItemRender, SinglePartAttachmentAndHeaders) {
  const std::string msg =
      "Subject: img\nContent-Type: image/jpeg; name=\"Holiday Pic.jpg\"\nContent-Transfer-Encoding: base64\n\n"
      "/9j/4AAQ\n";
  const std::string page = render(msg);
  EXPECT_NE(page.find("<img src=\"/cgi-bin/ondral/Holiday_Pic.jpg?cmd=item&amp;item=7&amp;utoken=alice@host_tok"
                      "&amp;part=99&amp;fld=0\">"),
            std::string::npos)
      << page;
  g_ui.v_inline = 0;
  const std::string link = render(msg);
  EXPECT_NE(link.find("part=99&amp;fld=0&amp;/Holiday_Pic.jpg\">Holiday_Pic.jpg</a>"), std::string::npos) << link;

  // With headers shown, the decoded subject is escaped. h_subject gets the "Re: " a reply needs,
  // and h_subject_raw does not.
  g_ui.v_headers = 1;
  const std::string hdrs = render("Subject: =?utf-8?q?caf=C3=A9_<b>?=\nFrom: a@b\n\nbody\n");
  EXPECT_NE(hdrs.find("Subject: caf\xc3\xa9 &lt;b&gt;\n"), std::string::npos) << hdrs;
  EXPECT_NE(var_find("h_subject_raw"), "");
  EXPECT_EQ(var_find("h_subject_raw"), "caf\xc3\xa9 &lt;b&gt;");
  EXPECT_EQ(var_find("h_subject"), "Re: caf\xc3\xa9 &lt;b&gt;");
}

// Text in any ISO-2022 set is converted to UTF-8 and then escaped: no
// shift sequence lets markup through, in the body, the subject or the
// sender, whatever the label says, and the characters come out right where
// the set is known.
TEST_F(ItemRender, Iso2022TextIsConvertedThenEscaped) {
  using namespace std::string_literals;
  const std::string hello = "\x1b$B$3$s$K$A$O\x1b(B"s;  // "konnichiwa" in JIS X 0208
  // Markup placed inside a shift, after it and in attributes.
  const std::string attack = "\x1b$B<script>alert(1)</script>\x1b(B<img src=x onerror=alert(2)>"s;
  // Each label, a lying one ("utf-8") and an unknown one among them.
  for (const char* charset : {"iso-2022-jp", "ISO-2022-JP-1", "iso-2022-jp-2", "iso-2022-jp-3", "iso-2022-jp-2004",
                              "ISO-2022-JP-MS", "iso-2022-x", "utf-8"}) {
    SCOPED_TRACE(charset);
    const std::string out = render("From: " + attack + " <a@b>\nSubject: " + attack +
                                   "\nContent-Type: text/plain; charset=" + charset + "\n\n" + hello + "\n" + attack +
                                   "\n");
    // The body and both header variables are checked the same way.
    for (const std::string& text : {out, var_find("h_subject"), var_find("h_from")}) {
      EXPECT_EQ(text.find("<script"), std::string::npos) << text;
      EXPECT_EQ(text.find("<img"), std::string::npos) << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no shift reaches the page";
    }
    // The converted characters of hello must be present for each label, including a wrong or
    // unknown one.
    EXPECT_NE(out.find("\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf"), std::string::npos) << out;
  }
  // An HTML part in such a set reaches the sanitiser as UTF-8.
  const std::string html = render("Content-Type: text/html; charset=iso-2022-jp\n\n<p>" + hello + "</p>" + attack +
                                  "\n");
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("onerror"), std::string::npos) << html;
  EXPECT_NE(html.find("\xe3\x81\x93\xe3\x82\x93"), std::string::npos) << html;
}

// Every header value here carries a quote, angle bracket or markup, and none may reach a variable
// unescaped.
TEST_F(ItemRender, HeaderVariablesAreEscaped) {
  (void)render(
      "From: \"<script>x</script>\" <a@b.example>\n"
      "To: <t@x>, \"q\\\"\" <u@y>\n"
      "Cc: c1@x, Bob <c2@y>\n"
      "Reply-To: r@x\n"
      "Subject: Re: hello \"there\"\n"
      "Date: Tue, 5 Mar 2002 14:07:33 +0100\n"
      "X-Priority: 1 (Highest)\n"
      "Content-Type: text/plain; charset=\"iso-8859-1\"><script>\n"
      "\nbody\n");
  for (const char* v : {"h_from", "h_from_trim", "h_to", "h_cc", "h_reply", "h_subject", "h_subject_raw", "charset",
                        "h_content-type", "a_from", "a_cc", "h_date"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(var_find(v).find_first_of("<>\""), std::string::npos) << var_find(v);
  }
  EXPECT_EQ(var_find("h_subject"), "Re: hello &quot;there&quot;");
  // The message's set is read for the conversion; the page stays UTF-8.
  EXPECT_EQ(item_state().charset, "iso-8859-1");
  EXPECT_EQ(page_state().g_charset, "");
  EXPECT_EQ(var_find("charset"), "");
  // Addresses are reduced to bare mailboxes joined by commas.
  EXPECT_EQ(var_find("a_cc"), "c1@x,c2@y");
  EXPECT_EQ(var_find("a_from"), "a@b.example");
  EXPECT_EQ(var_find("h_pri"), "High");
  EXPECT_EQ(var_find("h_date_t24"), "14:07:33");
  // A folded charset parameter is found too.
  (void)render("Content-Type: text/plain;\n\tcharset=UTF-8\n\nx\n");
  EXPECT_EQ(item_state().charset, "UTF-8");
}

// Every message of the third-party collections, shown and quoted: no crash,
// no active markup on the page.
TEST_F(ItemRender, CorpusMessagesRenderSafely) {
  // The corpus path comes from ONDRAL_CORPORA if set, otherwise from beside the source tree. The
  // test skips when neither exists.
  const char* env = std::getenv("ONDRAL_CORPORA");
  const std::string dir = (env != nullptr && *env != '\0') ? std::string(env)
                                                           : std::string(ONDRAL_SOURCE_DIR "/../shared/corpora");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpora at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".msg" || ext == ".eml")) files.push_back(e.path());
  }
  // Sorted so the order of runs and failure traces doesn't depend on directory order.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    // Read in binary so the bytes reach the renderer exactly as stored.
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // Each message is shown and quoted both with and without v_asis, and no output may hold
    // script, iframe or object tags.
    for (bool asis : {false, true}) {
      v_asis = asis;
      item_reset();
      const std::string page = render(ss.str());
      const std::string quoted = render(ss.str(), true);
      for (const std::string* s : {&page, &quoted}) {
        EXPECT_FALSE(icontains(*s, "<script"));
        EXPECT_FALSE(icontains(*s, "<iframe"));
        EXPECT_FALSE(icontains(*s, "<object"));
      }
    }
    v_asis = false;
  }
}

}  // namespace
}  // namespace ondral

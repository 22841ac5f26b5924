// item_request_test.cpp - the item page, part downloads, the raw view and
// template images, as whole requests through the built program, for a
// signed-in user whose folders were built on disk (support/mailbox.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "accounts/mylock.h"
#include "accounts/user.h"
#include "mime/decode.h"
#include "reading/item.h"
#include "request/form.h"
#include "request/page.h"
#include "request/vars.h"
#include "session/login.h"
#include "store/body_cache.h"
#include "support/cgi.h"
#include "support/mailbox.h"
#include "templates/tpl.h"

namespace ondral::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives whole requests through the built program and checks what comes back: item pages, part
// downloads, the raw view, template images and kept bodies. The requests run for a user signed in
// with a session token, against messages written into folder 0 on disk. The ItemRequest fixture
// writes small templates that print chosen variables as plain text, and an ini, before it builds
// the Mailbox over the same Site; tests that need the real pages overwrite those templates with
// the shipped set. Every request made through get carries the mailbox token, so the one request
// that must have no session calls site_.get directly. One test instead calls f_nitem inside this
// process after repeating the setup steps a request takes, and gathers the output through capture.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  // The search starts again just past each match, so matches never overlap: "aa" occurs twice in
  // "aaaa" but once in "aaa".
  for (std::size_t p = 0; (p = hay.find(needle, p)) != std::string_view::npos; p += needle.size()) ++n;
  return n;
}

// header_value - the value of a response header line ("" when absent).
std::string header_value(const CgiResult& r, std::string_view name) {
  // Header lines are split on '\n' only, and the first line whose name matches exactly, case
  // included, wins; the rest of that line after the colon is passed through trim.
  const std::string h = r.header();
  std::size_t at = 0;
  while (at < h.size()) {
    std::size_t e = h.find('\n', at);
    if (e == std::string::npos) e = h.size();
    std::string_view line(h.data() + at, e - at);
    // The name must be longer than nothing and followed right away by ':', so "Content-type" does
    // not match a "Content-type-x:" line.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
      return std::string(trim(line.substr(name.size() + 1)));
    at = e + 1;
  }
  return {};
}

// Each pair is a template name and its text. %%name%% marks a variable, so a test can read values
// such as remote_blocked or b_next straight out of the body without parsing the real HTML.
const char* kPlainTemplates[][2] = {
    {"item.tpl",
     "ITEM subject=%%h_subject_raw%% from=%%h_from%%\n"
     "above: safe=[%%safe_note%%] remote=[%%remote_blocked%%]\n"
     "<body>\n%%show_item%%\n</body>\n"
     "roffset=%%roffset%% remote=%%remote_blocked%% b_remote=%%b_remote%%\n"
     "next=%%b_next%% prev=%%b_prev%% attachments=%%attachments%%\n"},
    {"item.wml", "WML\n%%show_item%%\nEND\n"},
    {"error.tpl", "ERROR %%error%%\n"},
    {"error.wml", "ERROR %%error%%\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
    {"logout.tpl", "LOGOUT %%pre_error%% %%error%%\n"},
};

class ItemRequest : public ::testing::Test {
 protected:
  // Writes the templates and the ini first, then builds the mailbox over site_.
  void SetUp() override {
    for (const auto& t : kPlainTemplates) site_.tpl(t[0], t[1]);
    ini();
    mb_ = std::make_unique<Mailbox>(site_);
  }

  // The fixed hash_method 2 line always comes first and extra follows it, so a test adds settings
  // as whole lines ending in '\n'.
  void ini(const std::string& extra = {}) { site_.ini("hash_method 2\n" + extra); }

  // shipped_templates - the program's own template set.
  void shipped_templates() {
    // Copies every file of the source template directory over the plain ones by name; plain
    // templates with other names stay as they are.
    for (const auto& e : fs::directory_iterator(ONDRAL_SOURCE_DIR "/templates"))
      site_.tpl(e.path().filename().string(), read_file(e.path().string()));
  }

  // The mailbox token is always appended, so each request made here is signed in; env passes extra
  // CGI variables through unchanged.
  CgiResult get(const std::string& query, std::map<std::string, std::string> env = {}) {
    return site_.get(query + "&utoken=" + mb_->token(), std::move(env));
  }
  // Always asks for folder 0, where the mailbox adds its messages; extra must begin with '&'.
  CgiResult item(int id, const std::string& extra = {}) {
    return get("cmd=item&item=" + std::to_string(id) + "&fld=0" + extra);
  }
  CgiResult part(int id, int n) { return item(id, "&part=" + std::to_string(n)); }

  Site site_;
  std::unique_ptr<Mailbox> mb_;
};

// Two alternatives of one message, plain first and HTML second, with distinct marker text so a
// test can tell which one was shown.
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
    "PLAIN BODY\n"
    "--XX\n"
    "Content-Type: text/html; charset=us-ascii\n"
    "\n"
    "<p>HTML <b>BODY</b></p>\n"
    "--XX--\n";

// Subject, From and body of message b carry markup, quotes and '&'; each of them must come back as
// entities in the title, the heading, the sender and the text.
TEST_F(ItemRequest, ShippedPageIsEscapedAndLinked) {
  shipped_templates();
  const int a = mb_->add("Subject: first\nFrom: x@y\n\none\n");
  const int b = mb_->add(
      "Subject: <script>alert(1)</script> & \"more\"\n"
      "From: \"Eve <evil>\" <eve@example.com>\n"
      "To: you@example.com\n"
      "Date: Tue, 5 Mar 2002 14:07:33 +0100\n"
      "\n"
      "Hello <b>there</b>, see http://example.com/a?b=1&c=2\n");
  const int c = mb_->add("Subject: third\nFrom: x@y\n\nthree\n");
  const CgiResult r = item(b);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string body = r.body();
  EXPECT_THAT(r.header(), HasSubstr("Content-type: text/html"));
  // rfind at position 0 is a starts-with test: it returns 0 only when the page begins with the
  // doctype.
  EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u) << body;
  EXPECT_THAT(body, HasSubstr("<title>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot; - Ondral</title>"));
  EXPECT_THAT(body, HasSubstr("<h1>\n\n&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;\n"));
  EXPECT_THAT(body, HasSubstr("&quot;Eve &lt;evil&gt;&quot; &lt;eve@example.com&gt;"));
  EXPECT_THAT(body, Not(HasSubstr("<script>")));
  EXPECT_THAT(body, Not(HasSubstr("<evil>")));
  EXPECT_THAT(body, HasSubstr("Hello &lt;b&gt;there&lt;/b&gt;"));
  EXPECT_THAT(body, HasSubstr("<meta name=\"viewport\""));
  // Neighbours: next is the entry before in the index, previous the one after.
  EXPECT_THAT(body, HasSubstr("item=" + std::to_string(a) + "&amp;fld=0\" rel=\"next\">Next</a>"));
  // c was added after b, so it is the previous one, while a, added before, is the next one.
  EXPECT_THAT(body, HasSubstr("item=" + std::to_string(c) + "&amp;fld=0\" rel=\"prev\">Previous</a>"));
  // The view options form, and the message is now read.
  EXPECT_THAT(body, HasSubstr("name=\"setview\""));
  EXPECT_THAT(body, HasSubstr("id=\"v_inline\" name=\"v_inline\" checked>"));
  EXPECT_THAT(body, HasSubstr("cmd=raw&amp;item=" + std::to_string(b)));
  // Opening b marks only b as read; a, shown only as a neighbour link, keeps its flags.
  EXPECT_THAT(mb_->flags(0, b), HasSubstr("read,"));
  EXPECT_THAT(mb_->flags(0, a), Not(HasSubstr("read,")));
}

TEST_F(ItemRequest, AlternativeShowsHtmlOnHtmlPagesAndTextOnWml) {
  const int id = mb_->add(kAlternative);
  // On an HTML page the HTML alternative is chosen and the plain one is left out completely.
  const std::string html = item(id).body();
  EXPECT_THAT(html, Not(HasSubstr("PLAIN BODY")));
  const std::size_t hr = html.find("<hr>");
  ASSERT_NE(hr, std::string::npos) << html;
  // The HTML part comes after an <hr> that separates it from the header block.
  EXPECT_LT(hr, html.find("<p>HTML <b>BODY</b></p>")) << html;

  // The same message under a WML configuration falls back to the plain alternative, with its line
  // ends turned into <br/>.
  ini("wml true\n");
  const CgiResult w = item(id);
  EXPECT_THAT(w.body(), HasSubstr("PLAIN BODY<br/>")) << w.out;
  EXPECT_THAT(w.body(), Not(HasSubstr("HTML")));
}

TEST_F(ItemRequest, CidImageIsShownInsideTheHtmlOnce) {
  // The PNG signature and the start of its first chunk, NUL bytes included.
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
  // sizeof counts the literal's closing NUL, which is dropped, while the NULs inside are kept;
  // building the string from a bare char pointer would stop at the first of them.
  const std::string png(kPng, sizeof kPng - 1);
  const int id = mb_->add(
      "Subject: related\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"R\"\n\n"
      "--R\nContent-Type: text/html\n\n"
      "<p>Logo: <img src=\"cid:logo@x\" alt=\"logo\"></p>\n"
      "--R\nContent-Type: image/png; name=\"logo.png\"\nContent-Transfer-Encoding: base64\n"
      "Content-ID: <logo@x>\n\n" +
      sencode_base64(png) + "\n--R--\n");
  const std::string body = item(id).body();
  // The cid: reference is rewritten to a link to the image's own part. The image is the second
  // part of the related set, so the link asks for part=2.
  const std::string src = "src=\"/cgi-bin/ondral?cmd=item&amp;item=" + std::to_string(id) +
                          "&amp;utoken=" + mb_->token() + "&amp;part=2&amp;fld=0\"";
  EXPECT_THAT(body, HasSubstr(src)) << body;
  // One <img> only: the image is not listed again as an attachment, and its file name never
  // appears on the page.
  EXPECT_EQ(count(body, "<img"), 1u) << body;
  EXPECT_THAT(body, Not(HasSubstr("logo.png")));
  const CgiResult img = part(id, 2);
  EXPECT_EQ(header_value(img, "Content-type"), "image/png; name=\"logo.png\"");
  EXPECT_EQ(header_value(img, "Content-Disposition"), "inline; filename=\"logo.png\"");
  // The part download decodes the base64 back to the exact bytes, embedded NULs included.
  EXPECT_EQ(img.body(), png);
}

TEST_F(ItemRequest, LongMessageComesInPartsWithPreviousAndNext) {
  shipped_templates();
  // Each word is 8 characters followed by a space or newline, so 600 words make 5400 bytes, which
  // needs at least three parts of at most 2000.
  ini("body_limit 2000\n");
  std::string text;
  for (int i = 0; i < 600; ++i) text += "word" + std::to_string(1000 + i) + (i % 10 == 9 ? "\n" : " ");
  const int id = mb_->add("Subject: long\n\n" + text);
  // link - the address of a link of the page by its text ("" when none).
  auto link = [](const std::string& page, const std::string& label) -> std::string {
    // The label is matched as the whole link text. The href before it is cut at "roffset=", so the
    // rest of its query can be appended to a new item request.
    const std::size_t at = page.find(">" + label + "</a>");
    if (at == std::string::npos) return {};
    const std::size_t href = page.rfind("href=\"", at);
    const std::string a = page.substr(href + 6, page.find('"', href + 6) - href - 6);
    return a.substr(a.find("roffset="));
  };
  // body - the text between the body's wrappers.
  auto body = [](const std::string& page) {
    const std::size_t from = page.find("<div class=\"body\">");
    // Runs from the opening of the body div to the first </div> after it; pages are compared on
    // this part alone.
    return page.substr(from, page.find("</div>", from) - from);
  };
  std::vector<std::string> pages{item(id).body()};
  // Ten pages is a cap, so a Next part link that never goes away ends the loop instead of hanging
  // the test.
  while (pages.size() < 10) {
    const std::string next = link(pages.back(), "Next part");
    if (next.empty()) break;
    pages.push_back(item(id, "&" + next).body());
    // Previous leads back to the page before.
    EXPECT_EQ(body(item(id, "&" + link(pages.back(), "Previous part")).body()), body(pages[pages.size() - 2]));
  }
  ASSERT_GE(pages.size(), 3u);
  // The first part has no way back.
  EXPECT_EQ(link(pages.front(), "Previous part"), "");
  std::string all;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string b = body(pages[k]);
    EXPECT_THAT(pages[k], HasSubstr("Part " + std::to_string(k + 1) + " of " + std::to_string(pages.size())));
    // 40 bytes of slack allow for the opening div tag that body() keeps.
    EXPECT_LE(b.size(), 2000u + 40);
    // Every page ends at a line end: its last word ends a line.
    const std::size_t last = b.rfind("word");
    ASSERT_NE(last, std::string::npos);
    // Every tenth word ends a line, so a part that ends on a line end ends with a word whose
    // number minus 1000 leaves 9 mod 10; word1019 gives 19, which leaves 9.
    EXPECT_EQ((std::stoi(b.substr(last + 4, 4)) - 1000) % 10, 9) << b.substr(last);
    all += b;
  }
  // Each word once, in order.
  std::size_t at = 0;
  // Each search starts just past the last match, which proves the order; a second search from
  // there proves that no word is repeated where two parts meet.
  for (int i = 0; i < 600; ++i) {
    const std::string w = "word" + std::to_string(1000 + i);
    const std::size_t found = all.find(w, at);
    ASSERT_NE(found, std::string::npos) << w;
    at = found + w.size();
    EXPECT_EQ(all.find(w, at), std::string::npos) << w << " twice";
  }
  // The word list request's "wbl" replaces the limit for this page.
  const std::string whole = item(id, "&wbl=0").body();
  // With wbl=0 the whole text is on one page, down to the last word, and no Next part link is
  // offered.
  EXPECT_THAT(whole, HasSubstr("word1599"));
  EXPECT_THAT(whole, Not(HasSubstr("Next part")));
}

TEST_F(ItemRequest, UuencodedFilesAreParts100And101) {
  std::string jpg = "\xff\xd8\xff\xe0JFIFjpegdata";
  std::string second = "second file\nwith two lines\n";
  auto uu = [](const std::string& data) {
    std::string out;
    // Encodes 45 input bytes per line. Each line starts with a length character of 32 plus the
    // count, so the 16-byte jpg string gives 48.
    for (std::size_t i = 0; i < data.size(); i += 45) {
      const std::string chunk = data.substr(i, 45);
      out += static_cast<char>(32 + chunk.size());
      for (std::size_t k = 0; k < chunk.size(); k += 3) {
        unsigned b[3] = {0, 0, 0};
        for (std::size_t j = 0; j < 3 && k + j < chunk.size(); ++j) b[j] = static_cast<unsigned char>(chunk[k + j]);
        // Three bytes become four 6-bit values; in a short final group the missing bytes count as
        // 0.
        const unsigned v[4] = {b[0] >> 2u, ((b[0] & 3u) << 4) | (b[1] >> 4u), ((b[1] & 15u) << 2) | (b[2] >> 6u),
                               b[2] & 63u};
        // A value of 0 is written as a backtick rather than a space.
        for (unsigned x : v) out += static_cast<char>(x == 0 ? '`' : 32 + x);
      }
      out += "\n";
    }
    // A backtick line, meaning a line of length zero, then end closes the file.
    return out + "`\nend\n";
  };
  // Two begin blocks with plain text between and after them; they are expected as parts 100 and
  // 101 in the order they appear.
  const int id = mb_->add("Subject: uu\n\nTwo files follow.\nbegin 644 photo.jpg\n" + uu(jpg) +
                          "and then\nbegin 644 notes.txt\n" + uu(second) + "done\n");
  const std::string body = item(id).body();
  EXPECT_THAT(body, HasSubstr("<img src=\"/cgi-bin/ondral?cmd=item&amp;item=" + std::to_string(id) +
                              "&amp;part=100&amp;fld=0&amp;utoken="));
  // A file that is not a picture is offered as a link, whose address ends in the file name after
  // "&amp;/".
  EXPECT_THAT(body, HasSubstr("part=101&amp;fld=0&amp;utoken=" + mb_->token() +
                              "&amp;/notes.txt\"> Click for UUencoded Attachment notes.txt</a>"));
  EXPECT_THAT(body, HasSubstr("and then"));
  const CgiResult f1 = part(id, 101);
  EXPECT_EQ(f1.body(), second);
  EXPECT_EQ(header_value(f1, "Content-type"), "application/octet-stream");
  EXPECT_EQ(header_value(f1, "Content-length"), std::to_string(second.size()));
  EXPECT_EQ(header_value(f1, "Content-Disposition"), "attachment; filename=\"notes.txt\"");
  const CgiResult f0 = part(id, 100);
  EXPECT_EQ(f0.body(), jpg);
  // The type of the first file comes from its .jpg name, since the test expects image/JPEG here
  // while the text file gets application/octet-stream.
  EXPECT_EQ(header_value(f0, "Content-type"), "image/JPEG");
}

TEST_F(ItemRequest, Part99IsTheBodyWithItsOwnType) {
  std::string pdf = "%PDF-1.4\n";
  // Every byte value from 0 to 255 and then 0 to 43, after the 9-byte header, gives 309 bytes,
  // which is the Content-length expected below.
  for (int i = 0; i < 300; ++i) pdf += static_cast<char>(i & 255);
  std::string b64 = sencode_base64(pdf), wrapped;
  // Splits the base64 into lines of 76 characters, as mail normally carries it.
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\n";
  const int id = mb_->add(
      "Subject: pdf\nContent-Type: application/pdf; name=\"doc.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\n" +
      wrapped);
  // Part 99 stands for the decoded body of a message that is not multipart, served with the
  // message's own Content-Type.
  const CgiResult r = part(id, 99);
  EXPECT_EQ(header_value(r, "Content-type"), "application/pdf; name=\"doc.pdf\"");
  EXPECT_EQ(header_value(r, "Content-length"), std::to_string(pdf.size()));
  EXPECT_EQ(header_value(r, "Content-Disposition"), "attachment; filename=\"doc.pdf\"");
  EXPECT_EQ(header_value(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body(), pdf);
  // The page links to it.
  EXPECT_THAT(item(id).body(), HasSubstr("part=99&amp;fld=0&amp;/doc.pdf\">doc.pdf</a>"));
}

TEST_F(ItemRequest, ScriptsAreRemovedEvenWithVExec) {
  const int id = mb_->add(
      "Subject: s\nContent-Type: text/html\n\n<p>before</p><script>alert(1)</script><p>after</p>\n");
  // v_exec=1 is sent as a request option, and the page must remove the script just the same.
  for (const std::string extra : {"", "&v_exec=1"}) {
    SCOPED_TRACE(extra);
    const std::string body = item(id, extra).body();
    // The removed script is counted in safe_note, shown above the body, and no marker is left
    // inside the body.
    EXPECT_THAT(body, HasSubstr("above: safe=[Made safe to show: 1 script removed.]"));
    EXPECT_THAT(body, Not(HasSubstr("script tag removed")));
    EXPECT_THAT(body, HasSubstr("<p>before</p>"));
    EXPECT_THAT(body, HasSubstr("<p>after</p>"));
    EXPECT_THAT(body, Not(HasSubstr("<script")));
    EXPECT_THAT(body, Not(HasSubstr("alert(1)")));
  }
}

TEST_F(ItemRequest, RemoteImagesAreBlockedUntilAsked) {
  const int id = mb_->add(
      "Subject: t\nContent-Type: text/html\n\n"
      "<p>hi<img src=\"https://tracker.example/p.gif?u=1\" alt=\"track\"></p>\n");
  const std::string blocked = item(id).body();
  EXPECT_THAT(blocked, Not(HasSubstr("tracker.example")));
  // remote_blocked is 1 both above the body and in the line after it; b_remote is a link to the
  // same item with remote=1 at its end.
  EXPECT_THAT(blocked, HasSubstr("above: safe=[] remote=[1]"));  // said above the body
  EXPECT_THAT(blocked, HasSubstr("remote=1 b_remote=/cgi-bin/ondral?cmd=item&amp;utoken="));
  EXPECT_THAT(blocked, HasSubstr("&amp;item=" + std::to_string(id) + "&amp;fld=0&amp;remote=1"));
  EXPECT_THAT(blocked, HasSubstr("&amp;remote=1\n"));
  // remote=1 loads the image and clears both remote_blocked and b_remote.
  const std::string shown = item(id, "&remote=1").body();
  EXPECT_THAT(shown, HasSubstr("src=\"https://tracker.example/p.gif?u=1\""));
  EXPECT_THAT(shown, HasSubstr("remote= b_remote=\n"));
  // remote=1 holds for that page only.
  EXPECT_THAT(item(id).body(), Not(HasSubstr("tracker.example")));

  // The shipped page offers the link.
  shipped_templates();
  EXPECT_THAT(item(id).body(), HasSubstr("&amp;remote=1\">Load remote images</a>"));
}

// An HTML file sent as an attachment is a file like any other: offered
// as a download with its name and size, never shown as part of the page.
TEST_F(ItemRequest, HtmlAttachmentIsADownload) {
  shipped_templates();
  const int id = mb_->add(
      "Subject: report\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"M\"\n\n"
      "--M\nContent-Type: text/plain\n\nthe report is attached\n"
      "--M\nContent-Type: text/html; name=\"report.html\"\nContent-Disposition: attachment; "
      "filename=\"report.html\"\n\n"
      "<h1>Quarterly figures</h1>\n<p>only in the file</p>\n"
      "--M--\n");
  // The expectations are the same under both view settings.
  for (const bool inline_view : {true, false}) {
    SCOPED_TRACE(inline_view ? "pictures and files in the text" : "files listed apart");
    mb_->view(inline_view);
    const std::string body = item(id).body();
    EXPECT_THAT(body, HasSubstr("the report is attached"));
    EXPECT_THAT(body, Not(HasSubstr("Quarterly figures")));
    EXPECT_THAT(body, Not(HasSubstr("only in the file")));
    // 50 is the size of the HTML part: its two lines come to 51 bytes, and the line end before
    // "--M--" belongs to the boundary.
    EXPECT_THAT(body, HasSubstr("&amp;part=2&amp;fld=0&amp;/report.html\">report.html</a> (50 bytes)")) << body;
  }
}

TEST_F(ItemRequest, DownloadNamesAreCleanedForTheHeader) {
  const int id = mb_->add(
      "Subject: names\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"M\"\n\n"
      "--M\nContent-Type: text/plain\n\nsee attached\n"
      "--M\nContent-Type: text/plain; charset=utf-8\n"
      "Content-Disposition: attachment; "
      "filename=\"=?utf-8?q?..=2F..=2Fr=C3=A9sum=C3=A9=22=0D=0ASet-Cookie=3D1.txt?=\"\n\n"
      "file body\n"
      "--M\nContent-Type: text/html; name=\"page.html\"\nContent-Disposition: attachment; filename=\"page.html\"\n\n"
      "<script>alert(document.cookie)</script>\n"
      "--M\nContent-Type: image/svg+xml; name=\"pic.svg\"\nContent-Transfer-Encoding: base64\n\n" +
      sencode_base64("<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>") + "\n--M--\n");
  // Part 2 is the text file whose encoded-word name holds dot-dot path steps, a quote, CR LF and
  // non-ASCII letters.
  const CgiResult r = part(id, 2);
  ASSERT_EQ(r.body(), "file body\n") << r.out;
  const std::string disp = header_value(r, "Content-Disposition");
  EXPECT_EQ(disp.rfind("attachment; filename=\"", 0), 0u) << disp;
  EXPECT_THAT(disp, HasSubstr("; filename*=UTF-8''"));
  // The quoted filename keeps only the plain letters that are left once those are taken out, while
  // filename* keeps the UTF-8 letters, the quote and '=' as percent escapes, with the path steps
  // dropped.
  EXPECT_EQ(disp,
            "attachment; filename=\"rsumSet-Cookie1.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9%22Set-Cookie%3D1.txt");
  EXPECT_THAT(disp, Not(HasSubstr("..")));
  EXPECT_THAT(disp, Not(HasSubstr("/")));
  // Only the two quotes around the plain filename remain.
  EXPECT_EQ(count(disp, "\""), 2u) << disp;
  // The CR LF in the name does not produce a header of its own.
  EXPECT_EQ(header_value(r, "Set-Cookie"), "");
  EXPECT_EQ(r.header().find('\r'), std::string::npos);
  EXPECT_EQ(count(r.header(), "Content-Disposition:"), 1u);

  // Parts 3 and 4 are the HTML file and the SVG with a script; both are served as octet-stream
  // attachments with nosniff.
  for (int n : {3, 4}) {
    SCOPED_TRACE(n);
    const CgiResult a = part(id, n);
    EXPECT_EQ(header_value(a, "Content-type"), "application/octet-stream");
    EXPECT_EQ(header_value(a, "Content-Disposition").rfind("attachment;", 0), 0u);
    EXPECT_EQ(header_value(a, "X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(a.body(), HasSubstr("<script>"));  // delivered as bytes, never as a page
  }
}

TEST_F(ItemRequest, RawViewIsPlainTextOfTheStoredLines) {
  const std::string text = "Subject: raw\r\nFrom: a@b\r\n\r\n<html><script>x</script>\r\nline two\r\n";
  const int id = mb_->add(text);
  const CgiResult r = get("cmd=raw&item=" + std::to_string(id) + "&fld=0");
  EXPECT_EQ(header_value(r, "Content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_value(r, "X-Content-Type-Options"), "nosniff");
  // The raw view gives the stored lines with their CR LF turned into LF, and the markup as plain
  // text.
  EXPECT_EQ(r.body(), "Subject: raw\nFrom: a@b\n\n<html><script>x</script>\nline two\n");
  // Stored with CR LF, the page shows no stray CR either.
  const std::string page = item(id).body();
  // The page, too, has no CR anywhere.
  EXPECT_EQ(page.find('\r'), std::string::npos);
  EXPECT_THAT(page, HasSubstr("line two\n"));
}

TEST_F(ItemRequest, RawViewNamesTheSetItsBytesAreIn) {
  // Each case gives the message bytes and the Content-type that the raw view should name for them.
  const struct {
    const char* name;
    std::string text;
    const char* type;
  } cases[] = {
      {"8-bit UTF-8",
       "Subject: Gr\xC3\xBC\xC3\x9F"
       "e\r\n\r\nK\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1\r\n",
       "text/plain; charset=utf-8"},
      {"8-bit Latin-1", "Subject: caf\xE9\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nd\xE9j\xE0\r\n",
       "text/plain; charset=windows-1252"},
      {"ASCII", "Subject: plain\r\n\r\nplain\r\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = mb_->add(c.text);
    const CgiResult r = get("cmd=raw&item=" + std::to_string(id) + "&fld=0");
    EXPECT_EQ(header_value(r, "Content-type"), c.type);
    std::string want = c.text;
    // Removes the CR of each CR LF, since the raw view ends its lines with LF.
    for (std::size_t p; (p = want.find("\r\n")) != std::string::npos;) want.erase(p, 1);
    EXPECT_EQ(r.body(), want);  // the bytes as they came
  }
}

// xml_problem - xmllint's complaint about a page ("" when well-formed);
// nothing when xmllint is not installed.
std::optional<std::string> xml_problem(const std::string& path) {
  // Whether xmllint exists is checked once per process and remembered in the static.
  static const bool have = std::system("xmllint --version >/dev/null 2>&1") == 0;
  if (!have) return std::nullopt;
  std::string out;
  // The path is single-quoted for the shell, and --nonet keeps xmllint from fetching anything
  // while it checks.
  if (FILE* p = ::popen(("xmllint --noout --nonet '" + path + "' 2>&1").c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A failed exit with no output still counts as a problem.
    if (::pclose(p) != 0 && out.empty()) out = "xmllint failed";
  }
  return out;
}

TEST_F(ItemRequest, EveryWmlCardOfTheDemoMailboxIsSmallWellFormedText) {
  shipped_templates();
  // use_page_size, together with xwml_page_size 5 below, makes the list show five rows per card.
  ini("wml true\nbody_limit 9000\nuse_page_size true\n");
  mb_->settings([](UserRecord& u) { u.xwml_page_size = 5; });
  std::vector<std::pair<std::string, int>> ids;  // file, id
  for (const auto& e : fs::directory_iterator(ONDRAL_SOURCE_DIR "/demo/mailbox"))
    if (e.path().extension() == ".eml")
      ids.emplace_back(e.path().filename().string(), mb_->add(read_file(e.path().string())));
  // Sorting by file name fixes the order in which the demo messages are checked, whatever order
  // the directory gives.
  std::sort(ids.begin(), ids.end());
  // card - one card's checks; its text.
  auto card = [&](const std::string& what, const CgiResult& r) {
    SCOPED_TRACE(what);
    std::string b = r.body();
    EXPECT_EQ(header_value(r, "Content-type").rfind("text/vnd.wap.wml", 0), 0u) << r.out;
    // Each card must stay under 1400 bytes, be well-formed XML when xmllint is present, and
    // contain no "#<br/>".
    EXPECT_LT(b.size(), 1400u) << b;
    // Written into the work directory so that xmllint can read it from a file.
    if (std::optional<std::string> bad = xml_problem(site_.dir().write("card.wml", b))) EXPECT_EQ(*bad, "") << b;
    EXPECT_EQ(b.find("#<br/>"), std::string::npos) << b;
    return b;
  };
  int cards = 0;
  for (const auto& [file, id] : ids) {
    SCOPED_TRACE(file);
    const std::string source = read_file(ONDRAL_SOURCE_DIR "/demo/mailbox/" + file);
    const bool html = source.find("Content-Type: text/html") != std::string::npos;
    std::string b = card("first card", item(id));
    // Its files, with their sizes.
    if (file == "04-invoice.eml" || file == "05-workshop-notes.eml") {
      static const std::regex files("Files: [^<]*\\.(pdf|zip) \\(\\d+ (KB|bytes)\\)");
      EXPECT_TRUE(std::regex_search(b, files)) << b;
    }
    card("its actions", item(id, "&page=itemact"));
    card("its moves", item(id, "&page=itemmove"));
    // Follows Next part links for up to 38 parts. cards goes up once for each card checked here,
    // the first card included.
    for (int part = 2; part < 40; ++part) {
      ++cards;
      // Mail shows as text: no tag of an HTML message, no script text.
      if (html) {
        // Markup of an HTML message must not show up as escaped tags such as &lt;p&gt; in a card.
        static const std::regex tag("&lt;/?[a-zA-Z][a-zA-Z0-9]*( |/|&gt;)");
        EXPECT_FALSE(std::regex_search(b, tag)) << b;
        EXPECT_THAT(b, Not(HasSubstr("window.")));
      }
      const std::size_t next = b.find(">Next part</a>");
      if (next == std::string::npos) break;
      // The roffset query is taken from the href of the Next part link and sent back with the next
      // item request.
      const std::size_t href = b.rfind("roffset=", next);
      ASSERT_NE(href, std::string::npos) << b;
      b = card("part " + std::to_string(part), item(id, "&" + b.substr(href, b.find('"', href) - href)));
    }
  }
  // A message that fits on one card adds exactly 1, so the total beats the message count only if
  // some message takes more than one card.
  EXPECT_GT(cards, static_cast<int>(ids.size()));  // the long message takes more than one
  // The list, a page of wml_page_size rows at a time.
  std::string list = card("list", get("cmd=list&fld=0"));
  // Five item links, matching xwml_page_size.
  EXPECT_EQ(count(list, "cmd=item&amp;"), 5u) << list;
  card("menu", get("cmd=menubar"));
  // An error card.
  card("no such message", item(99999));
}

TEST_F(ItemRequest, TemplateImages) {
  // A small GIF header padded with 9000 bytes of 'x', which must come back byte for byte.
  const std::string gif = std::string("GIF89a\x01\0\x01\0\0\0\0;", 14) + std::string(9000, 'x');
  site_.tpl("logo.gif", gif);
  // secret.gif lies in the work directory, outside the template directory, and its text must never
  // reach any response.
  site_.dir().write("secret.gif", "SECRET");
  // A directory whose name ends in .gif.
  fs::create_directories(site_.tpl_dir() + "/dir.gif");
  auto req = [&](const std::string& path_info) { return site_.get("", {{"PATH_INFO", path_info}}); };
  const CgiResult r = req("/images/logo.gif");
  EXPECT_EQ(header_value(r, "Content-type"), "image/GIF");
  EXPECT_EQ(r.body(), gif);

  struct Case {
    const char* path;
    bool answered;
    const char* why;
  };
  // answered means the request gets the placeholder picture; otherwise it falls through to the
  // login page, as a request with no session does.
  const Case cases[] = {
      {"/../secret.gif", true, "only the last component counts: not found in the template directory"},
      {"/x/..\\secret.gif", false, "backslash"},
      {"/logo.gif/..", false, "dot-dot component"},
      {"/.hidden.gif", false, "hidden name"},
      {"/dir.gif", true, "a directory is not sent"},
      {"/logo.png", false, "not a gif or jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CgiResult x = req(c.path);
    EXPECT_THAT(x.out, Not(HasSubstr("SECRET")));
    if (c.answered) {
      EXPECT_EQ(header_value(x, "Content-type"), "image/GIF");
      EXPECT_THAT(x.body(), HasSubstr("This picture is not available."));
      EXPECT_THAT(x.body(), Not(HasSubstr("E20")));
    } else {
      EXPECT_THAT(x.body(), HasSubstr("LOGIN"));
    }
  }
}

// f_nitem, as the move and delete commands call it once the folder index
// is loaded: run in this process against the same work area.
std::string g_captured;
// Appends each piece of output to g_captured, so the page written by f_nitem can be checked as one
// string.
void capture(std::string_view s) { g_captured.append(s); }

TEST_F(ItemRequest, NitemShowsTheMessageAtAPosition) {
  const int a = mb_->add("Subject: first\n\none\n");
  const int b = mb_->add("Subject: second\n\ntwo\n");
  // The third message goes into folder 0 with its flags already holding "rkeep,".
  const int c = mb_->add("Subject: third\n\nthree\n", 0, "rkeep,");
  // These steps repeat what a request does before its command: the ini is read, the client and
  // script path are set, the query is parsed and the user is checked. Only then is the folder
  // index loaded.
  start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
  remote_addr = "127.0.0.1";
  ini_state().path_script = "/cgi-bin/ondral";
  query_parse("utoken=" + mb_->token() + "&item=" + std::to_string(a) + "&fld=0");
  ASSERT_EQ(user_checkauth(), 1);
  ASSERT_EQ(fld_readxov(0), 1);
  g_captured.clear();
  tpl_set_output(capture);
  item_set_output(capture);
  page_state().contdone = true;
  // Position 3 is the third message added, c, even though the query named a.
  EXPECT_EQ(f_nitem(3), 1);
  tpl_set_output(nullptr);
  item_set_output(nullptr);
  // Releases the user lock that was taken by user_checkauth.
  user_unlock();
  EXPECT_THAT(g_captured, HasSubstr("ITEM subject=third"));
  EXPECT_THAT(g_captured, HasSubstr("<body>\n<pre>\nthree\n"));
  EXPECT_EQ(var_find("item"), std::to_string(c));
  // c is the last message, so it has a next one (b) and no previous one.
  EXPECT_EQ(next_item(), std::to_string(b));
  EXPECT_EQ(prev_item(), "");
  EXPECT_THAT(g_captured,
              HasSubstr("next=/cgi-bin/ondral?cmd=item&amp;utoken=" + mb_->token() + "&amp;item=" + std::to_string(b)));
  // Showing the message adds read in front of the flags it already had.
  EXPECT_EQ(mb_->flags(0, c), "read,rkeep,");
}

// The body shown last is kept in the user's directory and shown again,
// with the list of files and the notes made with it, while nothing it was
// made from has changed; anything else is made again and never trusted.
TEST_F(ItemRequest, TheBodyShownLastIsKeptUntilWhatItIsMadeFromChanges) {
  mb_->view(false);  // files listed apart: the list is kept too
  std::string pdf;   // 70 kB of file: only the bodies of longer messages are kept
  // 900 lines of 77 bytes make 69300 bytes of base64, which is enough to make the message long
  // enough to be kept.
  for (int i = 0; i < 900; ++i) pdf += std::string(76, 'A') + "\n";
  const std::string text =
      "Subject: kept\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"M\"\n\n"
      "--M\nContent-Type: text/html\n\n<p>the ORIGINAL body<script>x()</script>"
      "<img src=\"https://tracker.example/p.gif\"></p>\n"
      "--M\nContent-Type: application/pdf; name=\"a.pdf\"\nContent-Transfer-Encoding: base64\n\n" +
      pdf + "--M--\n";
  const int id = mb_->add(text);
  const int other = mb_->add("Subject: other\n\nanother message\n");
  // The kept body is a single file two directories above the message file, shared by all of the
  // user's messages.
  const std::string kept = (fs::path(mb_->path(0, id)).parent_path().parent_path() / "body.cache").string();
  EXPECT_THAT(item(other).body(), HasSubstr("another message"));
  EXPECT_FALSE(fs::exists(kept)) << "a short message is made again each time";
  const std::string first = item(id).body();
  EXPECT_THAT(first, HasSubstr("the ORIGINAL body"));
  EXPECT_THAT(first, HasSubstr("a.pdf"));
  EXPECT_THAT(first, HasSubstr("safe=[Made safe to show: 1 script removed.] remote=[1]"));
  ASSERT_TRUE(fs::exists(kept));
  // The second request gives exactly the same page, taken from the kept file.
  EXPECT_EQ(item(id).body(), first) << "shown again from what was kept";

  // plant - a kept body with markers in place of the one kept under the
  // same key, so that a page made from it shows them.
  auto plant = [&kept] {
    const std::string file = read_file(kept);
    // The key is the second line of the kept file, between its first and second line ends.
    const std::size_t a = file.find('\n') + 1;
    const std::string key = file.substr(a, file.find('\n', a) - a);
    BodyCache c;
    c.body = "PLANTED BODY";
    c.vars = {{"safe_note", "PLANTED NOTE"}, {"attachments", "PLANTED FILES"}, {"attachment_names", ""}};
    // The new file carries the same key, so a page is made from it only while the key still
    // matches.
    write_file(kept, body_cache_text(key, c));
  };
  plant();
  const std::string planted = item(id).body();
  EXPECT_THAT(planted, HasSubstr("<body>\nPLANTED BODY\n</body>"));
  EXPECT_THAT(planted, HasSubstr("safe=[PLANTED NOTE] remote=[]"));
  EXPECT_THAT(planted, HasSubstr("attachments=PLANTED FILES"));
  // The header is still read from the message: only the body and its variables come from the kept
  // file.
  EXPECT_THAT(planted, HasSubstr("ITEM subject=kept")) << "the header is read from the message";

  struct Case {
    const char* why;
    std::function<void()> change;
    std::string query;
    const char* want;
  };
  // ORIGINAL and REPLACED are both 8 bytes long, so the message file keeps its size even though
  // its content changes.
  const std::string same_length = std::string(text).replace(text.find("ORIGINAL"), 8, "REPLACED");
  // The cases run in order and build on each other: the message file stays replaced after the
  // fourth case, so the later cases expect the REPLACED body too.
  const Case cases[] = {
      {"another request", [] {}, "&remote=1", "src=\"https://tracker.example/p.gif\""},
      {"a damaged byte",
       [&kept] {
         std::string f = read_file(kept);
         // Flips the low bit of the third byte from the end.
         f[f.size() - 3] ^= 1;
         write_file(kept, f);
       },
       "", "the ORIGINAL body"},
      {"a cut file",
       [&kept] {
         const std::string f = read_file(kept);
         write_file(kept, f.substr(0, f.size() - 5));
       },
       "", "the ORIGINAL body"},
      {"the message file replaced by one of the same length",
       [this, id, &same_length] { write_file(mb_->path(0, id), same_length); }, "", "the REPLACED body"},
      {"the user's settings", [this] { mb_->view(false, true); }, "", "the REPLACED body"},
      {"the site's settings", [this] { ini("read_wrap 1\n"); }, "", "<p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    (void)item(id);  // kept under the key of this state
    // The marker is planted after the page has kept the body under the current key, and before the
    // change, so any page that shows it was made from what was kept.
    plant();
    c.change();
    const std::string page = item(id, c.query).body();
    EXPECT_THAT(page, Not(HasSubstr("PLANTED")));
    // site_settings case expects only "<p>", proving the body was made again under read_wrap 1.
    EXPECT_THAT(page, HasSubstr(c.want));
  }

  // Nothing of a message stays behind once a message is removed or the
  // user signs out.
  (void)item(id);
  ASSERT_TRUE(fs::exists(kept));
  (void)site_.post("", "delitem=Delete&fld=0&item=" + std::to_string(other) + "&utoken=" + mb_->token());
  EXPECT_FALSE(fs::exists(kept)) << "a message removed";
  (void)item(id);
  ASSERT_TRUE(fs::exists(kept));
  (void)site_.post("", "cmd=logout&utoken=" + mb_->token());
  EXPECT_FALSE(fs::exists(kept)) << "signed out";
}

TEST_F(ItemRequest, BadRequestsEndOnTheErrorPage) {
  const int id = mb_->add("Subject: one\n\nbody\n");
  struct Case {
    std::string query;
    const char* want;
    const char* why;
  };
  // Each case pairs a query with text that the error page must contain.
  const Case cases[] = {
      {"cmd=item&item=" + std::to_string(id) + "&fld=57", "Invalid folder number 57", "unknown folder"},
      {"cmd=item&item=" + std::to_string(id) + "&fld=-7", "Invalid folder number -7", "negative folder"},
      {"cmd=item&item=9999&fld=0", "Can't read item file", "no such message"},
      {"cmd=item&item=" + std::to_string(id) + "&fld=0&part=50", "Message part 50 not found", "no such part"},
      {"cmd=item&item=" + std::to_string(id) + "&fld=0&part=1&sec=1", "Password Phrase must be specified",
       "encrypted section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CgiResult r = get(c.query);
    // A bad request still ends normally, with exit code 0, on the error template.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.body(), HasSubstr("ERROR")) << r.out;
    EXPECT_THAT(r.body(), HasSubstr(c.want)) << r.out;
  }
  // Without a session: the login page.
  const CgiResult anon = site_.get("cmd=item&item=" + std::to_string(id) + "&fld=0");
  EXPECT_THAT(anon.body(), HasSubstr("LOGIN"));
  EXPECT_THAT(anon.body(), Not(HasSubstr("body")));
}

}  // namespace
}  // namespace ondral::test

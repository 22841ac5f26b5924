// item_parts_test.cpp - the attachment list of the item page
#include "reading/item_parts.h"

#include <gtest/gtest.h>

#include <string>

#include "app/dispatch.h"
#include "config/ini.h"
#include "mime/buffer.h"
#include "request/form.h"
#include "request/globals.h"
#include "support/cgi.h"

namespace ondral {
namespace {

using test::to_crlf;

// Each test starts and ends with the request state reset, so globals such as gwml, ini keys and
// the message buffer don't leak from one test into the next.
class ItemParts : public ::testing::Test {
 protected:
  void SetUp() override { request_reset_all(); }
  void TearDown() override { request_reset_all(); }
  // Makes text the current message with CR LF line ends, after resetting the line reader.
  static void load(std::string_view text) {
    get_line_reset();
    msg_add(to_crlf(text));
  }
};

// The first name mixes an encoded word with markup and the second carries a relative path. The
// expected names show both cleaned down to file-name characters. Each part body is the single line
// "x", so both sizes come out as 1 byte.
const char* const kTwoNamed =
    "Content-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain; name=\"=?iso-8859-1?Q?Caf=E9?=<x>.txt\"\n\nx\n"
    "--b\nContent-Type: image/png; name=../../pic.png\n\nx\n"
    "--b--\n";

struct LinkCase {
  const char* why;
  bool no_slash, wml;
  const char* want;
};

// One expected result per link form. The quote and markup in the item must come out
// percent-encoded in every href.
const LinkCase kLinkCases[] = {
    {"default", false, false,
     "<a href=\"/cgi/ondral/iso-8859-1QCafE9x.txt?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k"
     "&amp;part=1&amp;fld=3&amp;/iso-8859-1QCafE9x.txt\">Caf\xC3\xA9&lt;x&gt;.txt</a> (1 byte) , "
     "<a href=\"/cgi/ondral/pic.png?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k"
     "&amp;part=2&amp;fld=3&amp;/pic.png\">pic.png</a> (1 byte) "},
    {"no_slash_filename", true, false,
     "<a href=\"/cgi/ondral?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k&amp;part=1&amp;"
     "fld=3&amp;/iso-8859-1QCafE9x.txt\">Caf\xC3\xA9&lt;x&gt;.txt</a> (1 byte) , "
     "<a href=\"/cgi/ondral?cmd=item&amp;item=7%22%3E%3Cb%3E&amp;utoken=t%20k&amp;part=2&amp;"
     "fld=3&amp;/pic.png\">pic.png</a> (1 byte) "},
    {"wml", false, true, "iso-8859-1QCafE9x.txt (1 byte) , pic.png (1 byte) "},
};

TEST_F(ItemParts, PartListBuildBuildsLinks) {
  const std::string msg = to_crlf(kTwoNamed);
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.why);
    PartLinks links;
    links.script = "/cgi/ondral";
    links.item = "7\"><b>";  // from the request: must not break out of the href
    links.utoken = "t k";
    links.fld = 3;
    links.no_slash = c.no_slash;
    links.style.wml = c.wml;
    BoundaryTable t;
    // Starts non-empty to show that part_list_build replaces the names rather than appending to
    // them.
    std::string names = "old";
    EXPECT_EQ(part_list_build(msg, t, links, names), c.want);
    EXPECT_EQ(names, "iso-8859-1QCafE9x.txt pic.png ");
  }
}

// The walk is driven by hand to read its sizes directly. The text after the closing delimiter
// belongs to no part and must not be counted in any size.
TEST(PartSizes, DecodedSizesOfEveryEncoding) {
  const std::string msg = to_crlf(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n"
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\nOTo7PD0+P0A=\n"
      "--b\nContent-Type: text/html; name=page.html\nContent-Disposition: attachment\n\n<p>one</p>\n<p>two</p>\n"
      "--b\nContent-Type: text/plain; name=empty.txt\n\n"
      "--b--\n\ntrailing words that belong to no part\n");
  BoundaryTable t;
  PartWalk w{msg, LineCursor{}, false, 0, {}, {}};
  std::string name;
  int n = 0;
  while ((n = part_next(w, t, name, n)) > 0) {
  }
  // One entry more than there are parts, because sizes is indexed by part number starting at 1.
  ASSERT_EQ(w.sizes.size(), 4U);
  EXPECT_EQ(w.sizes[1], 65);  // 0x00..0x40
  EXPECT_EQ(w.sizes[2], 21);  // two lines of ten and the line end between them
  EXPECT_EQ(w.sizes[3], 0);
  EXPECT_EQ(size_text(0), "0 bytes");
  EXPECT_EQ(size_text(1), "1 byte");
  EXPECT_EQ(size_text(12 * 1024 + 100), "12 KB");
  EXPECT_EQ(size_text(3 * 1024 * 1024 / 2), "1.5 MB");
  EXPECT_EQ(size_text(-1), "");
}

TEST_F(ItemParts, NamesAreShownInUtf8) {
  const std::string msg = to_crlf(kTwoNamed);
  PartLinks links;
  links.script = "/o";
  BoundaryTable t;
  std::string names;
  const std::string out = part_list_build(msg, t, links, names);
  EXPECT_NE(out.find(">Caf\xC3\xA9&lt;x&gt;.txt</a>"), std::string::npos) << out;
}

// part_list takes the item as an int, so the expected links get a plain "7" in place of the
// encoded request text.
TEST_F(ItemParts, PartListTakesTheRequest) {
  load(kTwoNamed);
  ini_state().path_script = "/cgi/ondral";
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.why);
    ini_set("no_slash_filename", c.no_slash ? "true" : "false");
    gwml = c.wml;
    // The message number is the page's own, a number: nothing of the
    // request's text reaches the links.
    std::string want = c.want;
    // 14 is the length of "7%22%3E%3Cb%3E". Every occurrence is replaced, in links with two parts.
    for (std::size_t p; (p = want.find("7%22%3E%3Cb%3E")) != std::string::npos;) want.replace(p, 14, "7");
    EXPECT_EQ(part_list("t k", 7, 3), want);
    EXPECT_EQ(part_names(), "iso-8859-1QCafE9x.txt pic.png ");
    // The part reader is left at the end of the message.
    EXPECT_TRUE(mime_state().part.end);
    EXPECT_FALSE(part_line());
  }
  item_parts_reset();
  EXPECT_EQ(part_names(), "");
}

// Five parts whose names are 150 'n's plus a digit, which is 151 bytes each.
TEST_F(ItemParts, NamesStopBeforeTheirLimit) {
  std::string m = "Content-Type: multipart/mixed; boundary=z\n\n";
  const std::string long_name(150, 'n');
  for (int i = 1; i <= 5; ++i) m += "--z\nContent-Type: text/plain; name=" + long_name + std::to_string(i) + "\n\nx\n";
  m += "--z--\n";
  BoundaryTable t;
  std::string names;
  const std::string out = part_list_build(to_crlf(m), t, PartLinks{}, names);
  // Three names of 152 bytes (with their blank) fit into kPartNamesMax; the
  // fourth and fifth are left out of the names, not of the links.
  EXPECT_EQ(names.size(), 3 * (long_name.size() + 2));
  EXPECT_LE(names.size(), kPartNamesMax);
  // The names stop at three, but the links still reach the fifth part.
  EXPECT_NE(out.find("part=5"), std::string::npos);
}

// Inputs include NUL bytes, empty and dash-only boundaries, an unclosed quoted name, markup in a
// name and a run of question marks inside "=?". Every one must give a list with no script tag.
TEST_F(ItemParts, BadMessagesGiveAList) {
  const std::string inputs[] = {
      std::string("\0\0\0", 3),
      "boundary=\"\n--\n--\"\n",
      "Content-Type: multipart/mixed; boundary=a\n\n--a\n--a\n--a--\n--a\nname=\"",
      "Content-Type: multipart/mixed; boundary=-\n\n---\nname=\"<script>\"\n\n-----\n",
      "=?" + std::string(100, '?') + "=",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 40));
    // Reset per input so no boundary or buffer from the previous case is left over.
    request_reset_all();
    load(in);
    const std::string out = part_list("t", 1, 0);
    EXPECT_EQ(out.find("<script"), std::string::npos) << out;
  }
  get_line_reset();
  // After the reader reset the list is expected to be empty.
  EXPECT_EQ(part_list("t", 1, 0), "");
}

}  // namespace
}  // namespace ondral

// charset_request_test.cpp - the message page in UTF-8 whatever the
// message's character sets, as whole requests through the built program:
// each text and HTML part converted from the set its own header names
// (with the fallbacks for a missing or wrong label), so one page shows
// parts in different sets side by side; and the older page in the
// message's own set, kept behind message_charset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mime/decode.h"
#include "support/cgi.h"
#include "support/mailbox.h"

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// What the page should show, in UTF-8.
const std::string kKonnichiwa =
    "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81\xE4\xB8\x96\xE7\x95\x8C";
const std::string kPrivet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
const std::string kGruesse =
    "Gr\xC3\xBC\xC3\x9F"
    "e, \xE2\x82\xAC 10";
const std::string kCafe = "Caf\xC3\xA9 cr\xC3\xA8me";
const std::string kFffd = "\xEF\xBF\xBD";

// The same texts in their own sets.
const std::string kSjis =
    "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x81"
    "A\x90\xA2\x8A"
    "E";
const std::string kJis = "\x1B$B$3$s$K$A$O!\"@$3&\x1B(B";
const std::string kKoi8 = "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2";
// "Grüße, € 10" and "zweite Zeile" in UTF-16LE with its byte order mark.
const std::string kUtf16Base64 = "//5HAHIA/ADfAGUALAAgAKwgIAAxADAADQAKAHoAdwBlAGkAdABlACAAWgBlAGkAbABlAA0ACgA=";

// valid_utf8 - read by iconv, not by the program's own reader.
bool valid_utf8(const std::string& s) {
  std::string copy = s;
  return charset_convert("UTF-8", "UTF-32LE", copy);
}

std::string header_value(const CgiResult& r, std::string_view name) {
  const std::string h = r.header();
  std::size_t at = 0;
  while (at < h.size()) {
    std::size_t e = h.find('\n', at);
    if (e == std::string::npos) e = h.size();
    std::string_view line(h.data() + at, e - at);
    if (line.size() > name.size() && iequals(line.substr(0, name.size()), name) && line[name.size()] == ':')
      return std::string(trim(line.substr(name.size() + 1)));
    at = e + 1;
  }
  return {};
}

class CharsetRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.tpl("item.tpl",
              "ITEM charset=%%charset%%\nsubject=%%h_subject_raw%%\nfrom=%%h_from%%\n<body>\n%%show_item%%\n</body>\n");
    site_.tpl("item.wml", "WML %%charset%%\n%%show_item%%\nEND\n");
    site_.tpl("error.tpl", "ERROR %%error%%\n");
    site_.tpl("login.tpl", "LOGIN %%error%%\n");
    ini();
    mb_ = std::make_unique<Mailbox>(site_);
  }
  void ini(const std::string& extra = {}) { site_.ini("hash_method 2\n" + extra); }
  CgiResult item(int id) { return site_.get("cmd=item&item=" + std::to_string(id) + "&fld=0&utoken=" + mb_->token()); }

  Site site_;
  std::unique_ptr<Mailbox> mb_;
};

const std::string kMixed =
    "From: Andr\xE9 <andre@example.org>\n"  // raw 8-bit, in the message's set
    "Subject: =?koi8-r?B?8NLJ18XU?= =?utf-8?Q?=E2=82=AC?=\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"B1\"; charset=iso-8859-1\n"
    "\n"
    "--B1\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Latin: Caf=E9 cr=E8me\n"
    "--B1\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Html: Gr\xC3\xBC\xC3\x9F"
    "e, \xE2\x82\xAC 10</p>\n"
    "--B1\n"
    "Content-Type: text/plain; charset=utf-16\n"
    "Content-Transfer-Encoding: base64\n"
    "\n" +
    kUtf16Base64 +
    "\n"
    "--B1\n"
    "Content-Type: text/plain; charset=shift_jis\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "Sjis: " +
    kSjis +
    "\n"
    "--B1--\n";

// Each message on its own page: the page is UTF-8 (and says so), the text
// shows right, and no byte that did not convert shows as itself.
TEST_F(CharsetRequest, EveryPartIsShownInUtf8) {
  struct Case {
    const char* why;
    std::string message;
    std::vector<std::string> want;  // on the page
    bool replacement = false;       // a U+FFFD is expected
  };
  const Case cases[] = {
      {"Latin-1, quoted-printable",
       "Subject: l\nContent-Type: text/plain; charset=\"ISO-8859-1\"\nContent-Transfer-Encoding: "
       "quoted-printable\n\nCaf=E9 cr=E8me\n",
       {kCafe}},
      {"windows-1252 with smart quotes",
       "Subject: w\nContent-Type: text/plain; charset=windows-1252\n\n\x93Smart\x94 \x96 dash\x85\n",
       {"\xE2\x80\x9CSmart\xE2\x80\x9D \xE2\x80\x93 dash\xE2\x80\xA6"}},
      {"smart quotes under a Latin-1 label",
       "Subject: q\nContent-Type: text/plain; charset=iso-8859-1\n\n\x93q\x94\n",
       {"\xE2\x80\x9Cq\xE2\x80\x9D"}},
      {"UTF-16LE with a byte order mark",
       "Subject: u\nContent-Type: text/plain; charset=UTF-16LE\nContent-Transfer-Encoding: base64\n\n" + kUtf16Base64 +
           "\n",
       {kGruesse, "zweite Zeile"}},
      {"a UTF-16 body does not make the header UTF-16",
       "Subject: =?utf-8?Q?=E2=82=AC?= 5\nFrom: Andr\xE9 <ab@b.example>\nContent-Type: text/plain; "
       "charset=utf-16\nContent-Transfer-Encoding: base64\n\n" +
           kUtf16Base64 + "\n",
       {kGruesse, "from=Andr\xC3\xA9", "subject=\xE2\x82\xAC 5"}},
      {"Shift_JIS", "Subject: s\nContent-Type: text/plain; charset=Shift_JIS\n\n" + kSjis + "\n", {kKonnichiwa}},
      {"ISO-2022-JP", "Subject: j\nContent-Type: text/plain; charset=ISO-2022-JP\n\n" + kJis + "\n", {kKonnichiwa}},
      {"KOI8-R", "Subject: k\nContent-Type: text/plain; charset=koi8-r\n\n" + kKoi8 + "\n", {kPrivet}},
      {"a wrong label: Latin-1 text called UTF-8",
       "Subject: x\nContent-Type: text/plain; charset=utf-8\n\nCaf\xE9 cr\xE8me\n",
       {kCafe}},
      {"a wrong label: UTF-8 text called ASCII",
       "Subject: a\nContent-Type: text/plain; charset=us-ascii\n\n" + kPrivet + "\n",
       {kPrivet}},
      {"an unknown label",
       "Subject: n\nContent-Type: text/plain; charset=x-no-such-set\n\nCaf\xE9 cr\xE8me\n",
       {kCafe}},
      {"no label at all", "Subject: none\n\nCaf\xE9 cr\xE8me\n", {kCafe}},
      {"an undefined byte",
       "Subject: b\nContent-Type: text/plain; charset=windows-1252\n\nA\x81"
       "B\n",
       {"A" + kFffd + "B"},
       true},
      {"an HTML part in Latin-1",
       "Subject: h\nContent-Type: text/html; charset=iso-8859-1\n\n<p>Caf\xE9 cr\xE8me</p>\n",
       {kCafe}},
      {"mixed sets across parts",
       kMixed,
       {"Latin: " + kCafe, "Html: " + kGruesse, kGruesse, "zweite Zeile", "Sjis: " + kKonnichiwa,
        "subject=\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC", "from=Andr\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int id = mb_->add(c.message);
    const CgiResult r = item(id);
    ASSERT_EQ(r.exit_code, 0);
    const std::string body = r.body();
    ASSERT_THAT(body, HasSubstr("ITEM")) << r.out;
    EXPECT_TRUE(valid_utf8(r.out)) << body;
    EXPECT_THAT(header_value(r, "Content-type"), HasSubstr("charset=\"utf-8\""));
    EXPECT_THAT(body, HasSubstr("charset=\n")) << "no set of the message's named";
    for (const std::string& w : c.want) EXPECT_THAT(body, HasSubstr(w)) << body;
    if (!c.replacement) EXPECT_THAT(body, Not(HasSubstr(kFffd))) << body;
    EXPECT_THAT(body, Not(HasSubstr("\x1B"))) << body;
  }
}

// The older page, for templates that need it: in the message's set, named
// in the header and in %%charset%%; what the set cannot hold comes as
// character references, so a part in another set still shows right.
TEST_F(CharsetRequest, MessageCharsetKeepsThePageInTheMessagesSet) {
  ini("message_charset true\n");
  const int latin = mb_->add(kMixed);
  CgiResult r = item(latin);
  ASSERT_EQ(r.exit_code, 0);
  std::string body = r.body();
  EXPECT_THAT(header_value(r, "Content-type"), HasSubstr("charset=\"iso-8859-1\""));
  EXPECT_THAT(body, HasSubstr("ITEM charset=iso-8859-1\n"));
  EXPECT_THAT(body, HasSubstr("Latin: Caf\xE9 cr\xE8me")) << body;
  EXPECT_THAT(body, HasSubstr("from=Andr\xE9")) << body;
  EXPECT_THAT(body, HasSubstr("Html: Gr\xFC\xDF"
                              "e, &#8364; 10"))
      << body;
  EXPECT_THAT(body, HasSubstr("&#12371;&#12435;")) << body;  // the Shift_JIS part, by reference
  EXPECT_THAT(body, HasSubstr("subject=&#1055;")) << body;
  // Read back as the header says, the page holds the characters.
  std::string as_utf8 = body;
  ASSERT_TRUE(charset_convert("ISO-8859-1", "UTF-8", as_utf8));
  EXPECT_THAT(as_utf8, HasSubstr("Latin: " + kCafe));

  // A set iconv does not know, or one that does not keep ASCII: UTF-8.
  for (const char* cs : {"x-no-such-set", "utf-16"}) {
    SCOPED_TRACE(cs);
    const int id = mb_->add(std::string("Subject: s\nContent-Type: text/plain; charset=") + cs + "\n\nCaf\xE9\n");
    r = item(id);
    EXPECT_THAT(header_value(r, "Content-type"), HasSubstr("charset=\"utf-8\""));
    EXPECT_TRUE(valid_utf8(r.out)) << r.out;
  }

  // A WML page in KOI8-R declares it for its XML.
  const int koi = mb_->add("Subject: k\nContent-Type: text/plain; charset=koi8-r\n\n" + kKoi8 + "\n");
  ini("message_charset true\nwml true\n");
  r = item(koi);
  body = r.body();
  EXPECT_THAT(body, HasSubstr("WML koi8-r")) << body;
  EXPECT_THAT(body, HasSubstr(kKoi8)) << body;
}

}  // namespace
}  // namespace ondral::test

// spell_request_test.cpp - spell checking as whole requests through the
// built program, against the full Debian word list (wamerican, made into
// the site list the way scripts/demo makes it): check from the compose
// page, the result page's links, suggestions, a replacement that keeps the
// capital, a word added to the personal list, done back on the compose
// page with the corrected text; then the faults: a missing draft or word
// list, hostile word numbers, too many unknown words, files that cannot be
// written, and the "-spell" test mode. The last tests render the shipped
// HTML and WML pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "lib/strutil.h"
#include "support/cgi.h"
#include "support/mailbox.h"
#include "support/request_state.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;
using test::CgiResult;
using test::form_body;
using test::Site;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDictSource = "/usr/share/dict/american-english";

// wamerican - Debian's word list as the site list: lower-cased, one word a
// line, in byte order, each word once; "" when it is not installed.
const std::string& wamerican() {
  // The lambda runs once per process, so every test shares one build of the list instead of
  // reading the system file again.
  static const std::string words = [] {
    // An empty result is what SetUp checks to skip the test when the list is not installed.
    if (!fs::exists(kDictSource)) return std::string();
    std::vector<std::string> list;
    const std::string text = test::read_file(kDictSource);
    std::size_t at = 0;
    // Splits on newlines. A last line without a newline is taken up to the end of the text. Empty
    // lines are skipped by the e > at test.
    while (at < text.size()) {
      std::size_t e = text.find('\n', at);
      if (e == std::string::npos) e = text.size();
      if (e > at) list.push_back(lower(std::string_view(text).substr(at, e - at)));
      at = e + 1;
    }
    // Sort and unique run after lower-casing, so two entries that differ only in case, such as
    // "Bob" and "bob", end up as one line.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::string out;
    for (const std::string& w : list) out += w + "\n";
    return out;
  }();
  return words;
}

// section - the text between "NAME[" and the next "]NAME" of a page.
std::string section(const std::string& body, const std::string& name) {
  const std::size_t p = body.find(name + "[");
  if (p == std::string::npos) return "<none>";
  const std::size_t b = p + name.size() + 1;
  // Without a closing "]NAME", find gives npos and substr takes the rest of the body.
  return body.substr(b, body.find("]" + name, b) - b);
}

// link_texts - the texts of the links of a result page, in order.
std::vector<std::string> link_texts(const std::string& list) {
  std::vector<std::string> out;
  std::size_t p = 0;
  // The inner find locates the next anchor and the outer find the end of its href. When no anchor
  // is left, both return npos and the loop stops. For `<a href="?x">teh</a>` the text pushed is
  // "teh".
  while ((p = list.find("\">", list.find("<a href=", p))) != std::string::npos) {
    p += 2;
    out.push_back(list.substr(p, list.find("</a>", p) - p));
  }
  return out;
}

// One uploaded part of the form: the form field, the file name sent, its Content-Type and its
// bytes.
struct File {
  std::string field, name, type, bytes;
};

// Each template prints its page name and the values in brackets. NAME[...]NAME pairs let section()
// cut out a block, so the tests can match pages with HasSubstr instead of parsing HTML.
const char* kTemplates[][2] = {
    {"sp_show.tpl", "SHOW n=[%%nwrong%%] error=[%%error%%]\nLIST[%%spell_list%%]LIST\n"},
    {"sp_fix.tpl", "FIX word=[%%word%%] wordi=[%%wordi%%] error=[%%error%%]\nALT[%%list_alt%%]ALT\n"},
    {"sp_edit.tpl", "EDIT error=[%%error%%]\nWORDS[%%spelledit%%]WORDS\n"},
    {"send.tpl",
     "COMPOSE error=[%%error%%] to=[%%h_from%%] cc=[%%h_cc%%] subject=[%%h_subject%%] attach=[%%prev_attach%%] "
     "copyself=[%%copyself%%]\nMSG[%%h_message%%]MSG\nQUOTE[%%quote_body%%]QUOTE\n"},
    {"fwdedit.tpl", "FWDEDIT subject=[%%h_subject%%]\nMSG[%%h_message%%]MSG\n"},
    {"error.tpl", "ERROR [%%error%%]\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
};

class SpellRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (wamerican().empty()) GTEST_SKIP() << kDictSource << " is missing (Debian package wamerican)";
    // The pages are written into the site's template directory, as is words.dat, which one test
    // later deletes from there.
    for (const auto& t : kTemplates) site_.tpl(t[0], t[1]);
    site_.tpl("words.dat", wamerican());
    // The upload temp area must exist before the program runs; uploads_left() counts what is left
    // in it.
    fs::create_directories(uploads_.path());
    // These lines are appended to the base ini that Site::ini writes.
    site_.ini("pophost 127.0.0.1\nhash_method 2\nsend_wrap 60\ntemp_area " + uploads_.path() + "\n");
    // The Mailbox is made only after the ini is written, the same order start() keeps for the
    // shipped pages.
    mb_ = std::make_unique<test::Mailbox>(site_);
  }

  // path - a file of the user's directory.
  std::string path(std::string_view name) {
    // Each call starts a request state inside the test process from the site's ini and sets the
    // mailbox user, so user_fname resolves into that user's directory.
    test::start_request(site_.dir(), test::read_file(site_.dir().file("ondral.ini")));
    user_set_current(mb_->identity());
    return user_fname(name);
  }

  // compose - the compose form posted with the "Check spelling" button
  // (multipart, the token first, as the browser sends it).
  CgiResult check(const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<File>& files = {}) {
    // The token part comes first and spell_check=1 last, so the program sees the button after
    // every field and file.
    const std::string b = "----ondralspellboundary";
    std::string body;
    auto part = [&](const std::string& name, const std::string& value, const File* f) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      // Only file parts get a filename and a Content-Type header; plain fields have neither.
      if (f) body += "; filename=\"" + f->name + "\"\r\nContent-Type: " + f->type;
      body += "\r\n\r\n" + value + "\r\n";
    };
    part("utoken", mb_->token(), nullptr);
    part("cmd", "dosend", nullptr);
    for (const auto& [k, v] : fields) part(k, v, nullptr);
    for (const File& f : files) part(f.field, f.bytes, &f);
    part("spell_check", "1", nullptr);
    body += "--" + b + "--\r\n";
    return site_.post("", body, "multipart/form-data; boundary=" + b);
  }

  // step - one of the spell pages' buttons, posted.
  CgiResult step(std::vector<std::pair<std::string, std::string>> fields) {
    // An empty utoken is put first and then its "utoken=" prefix is replaced. The token therefore
    // goes in as it is, not through form_body's percent encoding. For example,
    // {{"spell_done","1"}} becomes "utoken=<token>&spell_done=1".
    fields.insert(fields.begin(), {"utoken", ""});
    std::string body = form_body(fields);
    body.replace(0, std::string("utoken=").size(), "utoken=" + mb_->token());
    return site_.post("", body);
  }

  CgiResult fix(const std::string& wordi) {
    // wordi is pasted unencoded, so a test can send "-3", "x" or a 20-digit number exactly as a
    // link would carry it.
    return site_.get("cmd=spell_fix&wordi=" + wordi + "&fld=0&utoken=" + mb_->token());
  }

  // Zero means no uploaded file stayed in the temp area after the request.
  int uploads_left() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(uploads_.path())) ++n;
    return n;
  }

  Site site_;
  test::TempDir uploads_;
  std::unique_ptr<test::Mailbox> mb_;
};

TEST_F(SpellRequest, CheckFixAddAndBackToCompose) {
  // Four words are unknown here: Recieve, Ondral, definately and teh. The CRLF is kept to check
  // offsets and output across it.
  const std::string text = "Recieve the Ondral report.\r\nIt is definately ready, teh end.";
  CgiResult r = check({{"to", "Bob <bob@example.org>"},
                       {"cc", "ann@example.org"},
                       {"subject", "Report"},
                       {"message", text},
                       {"copyself", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW n=[4] error=[]")) << r.out << site_.log();
  const std::string list = section(r.out, "LIST");
  EXPECT_EQ(link_texts(list), (std::vector<std::string>{"Recieve", "Ondral", "definately", "teh"}));
  // Word 2 ("definately") gets a link carrying the token and field 0, with the ampersands escaped
  // for HTML.
  EXPECT_THAT(list, HasSubstr("?cmd=spell_fix&amp;utoken=" + mb_->token() + "&amp;wordi=2&amp;fld=0\">"));
  EXPECT_THAT(list, Not(HasSubstr("\r")));
  EXPECT_EQ(test::read_file(path("spell.msg")), text + "\n");
  // Each word line holds index, byte offset and text. Offsets count the CR: "Recieve the " is 12
  // bytes, so Ondral is at 12. The 28 bytes up to and including "\r\n" plus "It is " put
  // definately at 34, and 34 + 10 + " ready, " gives 52 for teh.
  EXPECT_EQ(test::read_file(path("spell.dat")),
            "to Bob <bob@example.org>\ncc ann@example.org\nbcc \nreply \nsubject Report\npgpto \n"
            "attach 0 \nattach 1 \nattach 2 \nattach 3 \n"
            "word 0 0 Recieve\nword 1 12 Ondral\nword 2 34 definately\nword 3 52 teh\n");

  // The suggestions for the first word, from the full list.
  r = fix("0");
  ASSERT_THAT(r.out, HasSubstr("FIX word=[Recieve] wordi=[0] error=[]")) << r.out;
  EXPECT_THAT(section(r.out, "ALT"), HasSubstr("<option value=\"receive\">receive"));

  // A suggestion chosen: the capital is kept, the later words move.
  struct stat before {};
  // The inode before the change is compared with the one after to show the file was replaced.
  ASSERT_EQ(::stat(path("spell.dat").c_str(), &before), 0);
  r = step({{"wordi", "0"}, {"altword", "receive"}, {"spell_alt", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW n=[4] error=[]")) << r.out << site_.log();
  // The suggestion is lower-case, yet the replacement keeps the word's leading capital.
  EXPECT_EQ(link_texts(section(r.out, "LIST"))[0], "Receive");
  EXPECT_EQ(test::read_file(path("spell.msg")), "Receive the Ondral report.\r\nIt is definately ready, teh end.\n");
  // Both draft files were replaced, never rewritten in place.
  struct stat after {};
  ASSERT_EQ(::stat(path("spell.dat").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(path("spell.new")));
  EXPECT_FALSE(fs::exists(path("spellmsg.new")));

  // A word typed, and one added to the personal list.
  r = step({{"wordi", "2"}, {"spell_value", "definitely"}, {"spell_set", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW")) << r.out;
  r = step({{"wordi", "1"}, {"spell_value", "Ondral"}, {"spell_add", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW")) << r.out;
  EXPECT_EQ(test::read_file(path("words.usr")), "Ondral\n");
  r = step({{"wordi", "3"}, {"altword", "the"}, {"spell_alt", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW")) << r.out;

  // Done: the compose page with everything typed and the corrected text.
  r = step({{"spell_done", "1"}});
  // The To header comes back HTML-escaped and the copyself box comes back checked.
  ASSERT_THAT(r.out, HasSubstr("COMPOSE error=[] to=[Bob &lt;bob@example.org&gt;] cc=[ann@example.org] "
                               "subject=[Report] attach=[] copyself=[checked]"))
      << r.out << site_.log();
  const std::string corrected = "Receive the Ondral report.\r\nIt is definitely ready, the end.";
  EXPECT_EQ(section(r.out, "MSG"), corrected);
  EXPECT_THAT(section(r.out, "QUOTE"), HasSubstr("It is definitely ready, the end."));
  // Finishing removes both draft files.
  EXPECT_FALSE(fs::exists(path("spell.dat")));
  EXPECT_FALSE(fs::exists(path("spell.msg")));

  // The personal word counts from now on, in any case.
  r = check({{"to", "bob@example.org"}, {"message", "ONDRAL and ondral receive"}});
  // "ONDRAL" and "ondral" both pass against the personal "Ondral", and "receive" is in the site
  // list, so nothing is flagged.
  EXPECT_THAT(r.out, HasSubstr("SHOW n=[0] error=[]")) << r.out;
}

TEST_F(SpellRequest, AttachedFilesMustBeChosenAgain) {
  const CgiResult r = check({{"to", "bob@example.org"}, {"message", "hello wrold"}},
                            {{"attach", "plan.pdf", "application/pdf", "%PDF"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW n=[1] error=[You must re-enter attachment fields after doing spell check"))
      << r.out << site_.log();
  // The file name goes into attach slot 0 of the draft, but the bytes are not kept: the temp area
  // is empty.
  EXPECT_THAT(test::read_file(path("spell.dat")), HasSubstr("attach 0 plan.pdf\n"));
  EXPECT_EQ(uploads_left(), 0);
  const CgiResult done = step({{"spell_done", "1"}});
  // The name returns on the compose page as the previous attachment.
  EXPECT_THAT(done.out, HasSubstr("attach=[plan.pdf]")) << done.out;
}

TEST_F(SpellRequest, ForwardPageComesBackAsTheForwardPage) {
  // fwdedit=1 makes spell_done return to the forward page; the text is unchanged since no word was
  // fixed.
  CgiResult r = check({{"subject", "Fwd: plan"}, {"message", "see belwo"}, {"fwdedit", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW n=[1]")) << r.out;
  r = step({{"spell_done", "1"}});
  EXPECT_THAT(r.out, HasSubstr("FWDEDIT subject=[Fwd: plan]\nMSG[see belwo]MSG")) << r.out;
}

TEST_F(SpellRequest, PersonalListEditedAndSaved) {
  ASSERT_THAT(check({{"message", "zorblax and quuxly"}}).out, HasSubstr("SHOW n=[2]"));
  // The personal list is overwritten directly, so the edit page shows these five words.
  test::write_file(path("words.usr"), "one\ntwo\nthree\nfour\nfive\n");
  CgiResult r = step({{"spell_edit", "1"}});
  ASSERT_THAT(r.out, HasSubstr("EDIT error=[]")) << r.out;
  // The edit box lists the words separated by spaces, with a line break after every fourth.
  EXPECT_EQ(section(r.out, "WORDS"), "one two three four\nfive ");
  // Commas, semicolons, CRLF, tabs and spaces all separate words; each saved word keeps its case.
  r = step({{"spelledit", "alpha, Zorblax;quuxly\r\n\tbeta"}, {"spell_save", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW")) << r.out;
  EXPECT_EQ(test::read_file(path("words.usr")), "alpha\nZorblax\nquuxly\nbeta\n");
  // The temporary file used to write the list is gone after saving.
  EXPECT_FALSE(fs::exists(path("words.new")));
  // The result page keeps its words until the next check.
  EXPECT_THAT(r.out, HasSubstr("SHOW n=[2]"));
  EXPECT_THAT(check({{"message", "zorblax and quuxly"}}).out, HasSubstr("SHOW n=[0]"));
}

TEST_F(SpellRequest, AStepWithoutADraftSaysSo) {
  for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"spell_done", "1"}},
           {{"wordi", "0"}, {"spell_value", "x"}, {"spell_set", "1"}},
           {{"spell_save", "1"}, {"spelledit", "a"}}}) {
    // Each step without a prior check fails the same way, naming only the file, never the work
    // directory.
    const CgiResult r = step(fields);
    EXPECT_THAT(r.out, HasSubstr("ERROR [Could not read (spell.dat)")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr(site_.work_dir())));  // no path on a page
  }
  EXPECT_THAT(fix("0").out, HasSubstr("ERROR [Could not read (spell.dat)"));
}

TEST_F(SpellRequest, HostileWordNumbers) {
  // "one" is known, so "wrold" is word 0 and the only entry in the table.
  ASSERT_THAT(check({{"message", "one wrold"}}).out, HasSubstr("SHOW n=[1]"));
  const std::string draft = test::read_file(path("spell.msg"));
  struct Case {
    const char* wordi;
    const char* want;
  };
  // Index 1 gives the "not in the message" error. Numbers out of range, negative, non-numeric or
  // overflowing all show word 0.
  const Case cases[] = {
      {"1", "SHOW n=[1] error=[That word is not in the message any more"},
      {"5000", "] wordi=[0] error=[]"},  // above the table: word 0
      {"-3", "] wordi=[0] error=[]"},
      {"x", "] wordi=[0] error=[]"},
      {"99999999999999999999", "] wordi=[0] error=[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wordi);
    EXPECT_THAT(fix(c.wordi).out, HasSubstr(c.want));
    const CgiResult r = step({{"wordi", c.wordi}, {"spell_value", "world"}, {"spell_set", "1"}});
    // Every case must end normally, with exit code 0 and the result page.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, HasSubstr("SHOW n=[1]"));
  }
  // Only word 0 (the numbers that fall back to it) was ever replaced.
  EXPECT_EQ(test::read_file(path("spell.msg")), "one world\n");
  // This shows the draft held the misspelling before the loop, so the check above is not met
  // trivially.
  EXPECT_NE(draft, "one world\n");
}

TEST_F(SpellRequest, DamagedDraftLosesOnlyItsBadEntries) {
  ASSERT_THAT(check({{"message", "one wrold two teh"}}).out, HasSubstr("SHOW n=[2]"));
  std::string dat = test::read_file(path("spell.dat"));
  // 14 is the length of "word 0 4 wrold". Offset 400 lies past the 18-byte body, so that entry no
  // longer matches.
  dat.replace(dat.find("word 0 4 wrold"), 14, "word 0 400 wrold");
  test::write_file(path("spell.dat"), dat);
  // With entry 0 dropped, teh is the only word left, so wordi 0 now means teh and "the" replaces
  // it.
  const CgiResult r = step({{"wordi", "0"}, {"altword", "the"}, {"spell_alt", "1"}});
  ASSERT_THAT(r.out, HasSubstr("SHOW n=[1]")) << r.out;
  EXPECT_EQ(test::read_file(path("spell.msg")), "one wrold two the\n");
  EXPECT_THAT(site_.log(), HasSubstr("do not match the body: dropped"));
}

TEST_F(SpellRequest, WriteFailureChangesNothing) {
  ASSERT_THAT(check({{"message", "one wrold"}}).out, HasSubstr("SHOW n=[1]"));
  const std::string dat = test::read_file(path("spell.dat"));
  // The temporary file cannot be made: the draft stays as it was.
  fs::create_directories(path("spellmsg.new") + "/x");
  const CgiResult r = step({{"wordi", "0"}, {"spell_value", "world"}, {"spell_set", "1"}});
  EXPECT_THAT(r.out, HasSubstr("error=[Could not write (spell.msg)")) << r.out;
  // The list still shows the old word, and both draft files are byte-for-byte unchanged.
  EXPECT_THAT(section(r.out, "LIST"), HasSubstr(">wrold</a>"));  // not shown as made
  EXPECT_EQ(test::read_file(path("spell.msg")), "one wrold\n");
  EXPECT_EQ(test::read_file(path("spell.dat")), dat);
}

TEST_F(SpellRequest, NothingTypedIsLostWhenTheCheckCannotRun) {
  // Too many unknown words.
  std::string many;
  // 1000 unknown words, cycling through "qqqa" to "qqqz", are meant to exceed the checker's limit.
  for (int i = 0; i < 1000; ++i) many += "qqq" + std::string(1, static_cast<char>('a' + i % 26)) + " ";
  CgiResult r = check({{"to", "bob@example.org"}, {"subject", "long"}, {"message", many}});
  EXPECT_THAT(r.out, HasSubstr("COMPOSE error=[Message to long to spell check")) << r.out.substr(0, 300);
  EXPECT_EQ(section(r.out, "MSG"), many);
  EXPECT_FALSE(fs::exists(path("spell.dat")));
  // No word list in the template directory.
  fs::remove(site_.tpl_dir() + "/words.dat");
  r = check({{"to", "bob@example.org"}, {"subject", "kept"}, {"message", "every word"}});
  EXPECT_THAT(r.out, HasSubstr("COMPOSE error=[Could not init spell checker (Could not read words.dat No such file or "
                               "directory) "))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("subject=[kept]"));
  EXPECT_EQ(section(r.out, "MSG"), "every word");
  EXPECT_THAT(r.out, Not(HasSubstr(site_.tpl_dir())));
}

TEST_F(SpellRequest, TokenKeptOutOfTheLinks) {
  // This ini replaces the fixture's and turns on require_cookies; utokc=777 in the cookie matches
  // the gutokc set below.
  site_.ini("pophost 127.0.0.1\nhash_method 2\nrequire_cookies true\ntemp_area " + uploads_.path() + "\n");
  mb_->settings([](UserRecord& u) { u.gutokc = 777; });
  const std::map<std::string, std::string> cookies = {{"HTTP_COOKIE", "utok=" + mb_->token() + "; utokc=777"}};
  const std::string body = "utoken=" + mb_->token() + "&to=bob&message=one+wrold&spell_check=1";
  CgiResult r = site_.post("", body, "application/x-www-form-urlencoded", cookies);
  ASSERT_THAT(r.out, HasSubstr("SHOW n=[1]")) << r.out;
  // With cookies required, the links carry an empty utoken and the token appears nowhere on the
  // page.
  EXPECT_THAT(section(r.out, "LIST"), HasSubstr("?cmd=spell_fix&amp;utoken=&amp;wordi=0&amp;fld=0\">wrold</a>"));
  EXPECT_THAT(r.out, Not(HasSubstr(mb_->token())));
  // The link works with the cookie alone: the fix page only shows.
  r = site_.get("cmd=spell_fix&utoken=&wordi=0&fld=0", cookies);
  EXPECT_THAT(r.out, HasSubstr("FIX word=[wrold] wordi=[0] error=[]")) << r.out;
  // A change needs the token in the request itself.
  r = site_.post("", "wordi=0&spell_value=world&spell_set=1", "application/x-www-form-urlencoded", cookies);
  EXPECT_THAT(r.out, Not(HasSubstr("SHOW")));
  EXPECT_EQ(test::read_file(path("spell.msg")), "one wrold\n");
}

TEST_F(SpellRequest, CommandLineTest) {
  test::TempDir cwd;
  // In "-spell" mode the program reads words.dat from its working directory and answers one stdin
  // word per line.
  cwd.write("words.dat", wamerican());
  test::CgiRequest req;
  req.args = {"-spell"};
  req.cwd = cwd.path();
  req.body = "receive\nRecieve\nDefinitely\n";
  const CgiResult r = test::run_cgi(req);
  EXPECT_EQ(r.exit_code, 0);
  // "Definitely" passes against the lower-case list. A last prompt is printed at end of input,
  // with no newline.
  EXPECT_EQ(r.out, "Enter word Right\nEnter word Wrong\nEnter word Right\nEnter word ");
  req.cwd = uploads_.path();  // no words.dat there
  const CgiResult none = test::run_cgi(req);
  // Without words.dat the mode exits with status 1 and the init error.
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.out, HasSubstr("Could not init spell checker (Could not read words.dat"));
}

// ------------------------------------------------- the shipped pages

class SpellShippedPages : public SpellRequest {
 protected:
  // This SetUp does not call the base one. The test templates are replaced by the shipped ones,
  // and no Mailbox exists until start() is called.
  void SetUp() override {
    if (wamerican().empty()) GTEST_SKIP() << kDictSource << " is missing (Debian package wamerican)";
    fs::create_directories(uploads_.path());
    std::error_code ec;
    fs::remove_all(site_.tpl_dir(), ec);
    // ONDRAL_SOURCE_DIR is a build-time macro. words.dat is written after the copy so the full
    // list is the one in use.
    fs::copy(ONDRAL_SOURCE_DIR "/templates", site_.tpl_dir(), fs::copy_options::recursive);
    site_.tpl("words.dat", wamerican());
  }

  void start(bool wml) {
    // The ini is rewritten with "wml true" added only when WML pages are wanted, and the Mailbox
    // is made after it.
    site_.ini(std::string("pophost 127.0.0.1\nhash_method 2\ntemp_area ") + uploads_.path() + "\n" +
              (wml ? "wml true\n" : ""));
    mb_ = std::make_unique<test::Mailbox>(site_);
  }
};

TEST_F(SpellShippedPages, Html) {
  start(false);
  CgiResult r = check({{"to", "bob@example.org"}, {"subject", "Hi"}, {"message", "Recieve <this> & that"}});
  ASSERT_THAT(r.out, HasSubstr("id=\"spell_list\">")) << r.out;
  // The link text is the raw word; the rest of the line is HTML-escaped.
  EXPECT_THAT(r.out, HasSubstr("&amp;wordi=0&amp;fld=0\">Recieve</a> &lt;this&gt; &amp; that</pre>"));
  EXPECT_THAT(r.out, HasSubstr("name=\"spell_done\""));
  r = fix("0");
  EXPECT_THAT(r.out, HasSubstr("<strong id=\"word\">Recieve</strong>")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("<select id=\"altword\" name=\"altword\"><option value=\""));
  EXPECT_THAT(r.out, HasSubstr("<option value=\"receive\">receive"));
  EXPECT_THAT(r.out, HasSubstr("<input type=\"text\" id=\"spell_value\" name=\"spell_value\" value=\"Recieve\">"));
  r = step({{"wordi", "0"}, {"altword", "receive"}, {"spell_alt", "1"}});
  EXPECT_THAT(r.out, HasSubstr(">Receive</a>"));
  r = step({{"spell_edit", "1"}});
  EXPECT_THAT(r.out, HasSubstr("<textarea id=\"spelledit\" name=\"spelledit\""));
  r = step({{"spell_done", "1"}});
  // The done page puts the corrected and escaped text back into the compose textarea.
  EXPECT_THAT(r.out, HasSubstr(">Receive &lt;this&gt; &amp; that</textarea>")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("name=\"spell_check\""));
}

TEST_F(SpellShippedPages, Wml) {
  start(true);
  CgiResult r = check({{"to", "bob@example.org"}, {"message", "Recieve\r\nthat"}});
  ASSERT_THAT(r.out, HasSubstr("<card id=\"spell\"")) << r.out;
  // Each message line ends with <br/> in the WML card.
  EXPECT_THAT(r.out, HasSubstr("&amp;wordi=0&amp;fld=0\">Recieve</a><br/>\nthat<br/>"));
  r = fix("0");
  // The first WML option keeps the word unchanged.
  EXPECT_THAT(r.out, HasSubstr("<select name=\"alt\" title=\"Suggestions\"><option value=\"Recieve\">Recieve (as "
                               "it is)</option>\n<option value=\""))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("<option value=\"receive\">receive"));
  r = step({{"spell_edit", "1"}});
  EXPECT_THAT(r.out, HasSubstr("<card id=\"words\""));
  r = step({{"spell_done", "1"}});
  // The CRLF between the two words comes back as two spaces in the WML value attribute.
  EXPECT_THAT(r.out, HasSubstr("value=\"Recieve  that\"")) << r.out;
}

}  // namespace
}  // namespace ondral

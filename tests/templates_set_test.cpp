// templates_set_test.cpp - the shipped template set and example ini file
//
// Every page of the default set is run through the real program (the
// "page" field redirects the login page to any template), so a missing
// include, a directive the engine does not know or a WML page that is not
// well-formed XML shows up here. The sources are also checked with every
// variable filled in and both branches of every conditional kept, which is
// how a page looks to a browser once real values arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/cgi.h"

namespace ondral::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRepo = ONDRAL_SOURCE_DIR;
const std::string kTplDir = kRepo + "/templates";

// The pages the program itself asks for in this part of the system.
const char* const kProgramPages[] = {"login", "logout",  "newuser", "frame",   "menubar", "list",
                                     "stub",  "item",    "error",   "ok",      "help",    "pick",
                                     "send",  "sentok",  "folders", "trash",   "fwdedit", "forward",
                                     "rules", "sp_show", "sp_fix",  "sp_edit", "config",  "accounts"};

// shipped - names (without extension) of the shipped files ending in ".ext".
std::vector<std::string> shipped(const std::string& ext) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(kTplDir)) {
    if (e.path().extension() == "." + ext) out.push_back(e.path().stem().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// expand - a template source as a browser would get it with every value
// present: includes inlined, directives dropped (so both branches of a
// conditional stay), variables replaced by escaped sample text.
std::string expand(const std::string& text, int depth = 0) {
  static const std::regex inc("%%include%%([^%]+)%%");
  std::string out;
  auto at = text.cbegin();
  std::smatch m;
  while (std::regex_search(at, text.cend(), m, inc)) {
    out.append(at, m[0].first);
    if (depth < 5) out += expand(read_file(kTplDir + "/" + m[1].str()), depth + 1);
    at = m[0].second;
  }
  out.append(at, text.cend());
  out = std::regex_replace(out, std::regex("%%(ifdef|ifndef)%%[^%]*%%"), "");
  out = std::regex_replace(out, std::regex("%%(ifequal|ifnequal|ifinstr|ifninstr|set)%%[^%]*%%[^%]*%%"), "");
  out = std::regex_replace(out, std::regex("%%(else|endif|begin_list|end_list|show_item)%%"), "");
  out = std::regex_replace(out, std::regex("%%[A-Za-z0-9_]+%%"), "Sample &amp; text");
  return out;
}

// xml_problem - xmllint's complaint about text ("" when well-formed), or
// nothing when xmllint is not installed.
std::optional<std::string> xml_problem(const TempDir& dir, const std::string& text) {
  static const bool have = std::system("xmllint --version >/dev/null 2>&1") == 0;
  if (!have) return std::nullopt;
  std::string path = dir.write("page.xml", text);
  std::string cmd = "xmllint --noout '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0 && out.empty()) out = "xmllint failed";
  }
  return out;
}

// unlabelled_controls - form controls a screen reader could not name: not
// hidden, without aria-label and without a <label for="id">.
std::vector<std::string> unlabelled_controls(const std::string& html) {
  std::set<std::string> fors;
  static const std::regex for_re("<label[^>]*\\bfor=\"([^\"]*)\"");
  for (std::sregex_iterator i(html.begin(), html.end(), for_re), e; i != e; ++i) fors.insert((*i)[1]);
  std::vector<std::string> bad;
  static const std::regex ctl_re("<(input|select|textarea)\\b[^>]*>");
  static const std::regex id_re("\\bid=\"([^\"]*)\"");
  for (std::sregex_iterator i(html.begin(), html.end(), ctl_re), e; i != e; ++i) {
    std::string tag = (*i)[0];
    if (tag.find("type=\"hidden\"") != std::string::npos || tag.find("aria-label=") != std::string::npos) continue;
    std::smatch id;
    if (std::regex_search(tag, id, id_re) && fors.count(id[1])) continue;
    bad.push_back(tag);
  }
  return bad;
}

TEST(TemplateSet, EveryProgramPageHasAnHtmlAndAWmlTemplate) {
  for (const char* page : kProgramPages) {
    SCOPED_TRACE(page);
    EXPECT_TRUE(fs::exists(kTplDir + "/" + page + ".tpl"));
    EXPECT_TRUE(fs::exists(kTplDir + "/" + page + ".wml"));
  }
}

TEST(TemplateSet, HtmlSourcesAreCompleteHtml5WithLabelledFields) {
  const std::vector<std::string> pages = shipped("tpl");
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    std::string html = expand(read_file(kTplDir + "/" + page + ".tpl"));
    EXPECT_THAT(html, StartsWith("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"));
    EXPECT_THAT(html, HasSubstr("<meta charset=\""));
    EXPECT_THAT(html, HasSubstr("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
    EXPECT_THAT(html, HasSubstr("<title>"));
    EXPECT_THAT(html, HasSubstr("</html>\n"));
    EXPECT_THAT(html, Not(HasSubstr("<script")));  // usable without JavaScript
    EXPECT_THAT(html, Not(HasSubstr("%%")));
    EXPECT_THAT(unlabelled_controls(html), ::testing::IsEmpty());
    // Light pages: every request renders one.
    EXPECT_LT(html.size(), 8000u);
  }
}

TEST(TemplateSet, NoPageOffersACommandThatIsNotAvailable) {
  // Keys and "new" answer "not available": no default page shows them as
  // a link or a button.
  static const std::regex unavailable(
      "cmd=(new|keylist|item_pgp)\\b|name=\"(new|keyadd|f_keymake|r_keymake|r_keyread|r_keysave|f_keylist|"
      "r_keylist)\"|value=\"new\"");
  for (const char* ext : {"tpl", "wml", "inc", "winc"}) {
    for (const auto& page : shipped(ext)) {
      SCOPED_TRACE(page + "." + ext);
      const std::string text = read_file(kTplDir + "/" + page + "." + ext);
      std::smatch m;
      EXPECT_FALSE(std::regex_search(text, m, unavailable)) << m.str();
    }
  }
}

TEST(TemplateSet, LoginFormPostsTheLoginFields) {
  std::string html = read_file(kTplDir + "/login.tpl");
  EXPECT_THAT(html, HasSubstr("<form method=\"post\" action=\"%%action%%\">"));
  EXPECT_THAT(html, HasSubstr("name=\"cmd\" value=\"login\""));
  EXPECT_THAT(html, HasSubstr("name=\"user\""));
  EXPECT_THAT(html, HasSubstr("name=\"pass\""));
  EXPECT_THAT(html, HasSubstr("name=\"tcode\" value=\"%%tcode%%\""));
  std::string wml = read_file(kTplDir + "/login.wml");
  EXPECT_THAT(wml, HasSubstr("<postfield name=\"pass\" value=\"$(pass)\"/>"));
  EXPECT_THAT(wml, HasSubstr("<postfield name=\"tcode\" value=\"%%tcode%%\"/>"));
}

TEST(TemplateSet, HtmlPagesRenderThroughTheProgram) {
  Site s;
  s.ini("templates " + kTplDir + "\n");
  for (const auto& page : shipped("tpl")) {
    SCOPED_TRACE(page);
    CgiResult r = s.get("cmd=flogin&page=" + page);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.header(), HasSubstr("text/html"));
    std::string body = r.body();
    EXPECT_THAT(body, StartsWith("<!DOCTYPE html>\n"));
    EXPECT_THAT(body, HasSubstr("</html>\n"));
    EXPECT_THAT(body, Not(HasSubstr("Cannot open")));
    EXPECT_THAT(body, Not(HasSubstr("Include file missing")));
    EXPECT_THAT(body, Not(HasSubstr("%%")));
    EXPECT_THAT(body, Not(HasSubstr("<style>\n</style>")));
  }
}

TEST(TemplateSet, FramePageLoadsTheRequestedCommandOrTheList) {
  Site s;
  s.ini("templates " + kTplDir + "\n");
  std::string plain = s.get("cmd=flogin&page=frame").body();
  EXPECT_THAT(plain, HasSubstr("name=\"main\" title=\"Mail\" src=\"/cgi-bin/ondral?cmd=list&amp;utoken="));
  EXPECT_THAT(plain, HasSubstr("src=\"/cgi-bin/ondral?cmd=menubar&amp;utoken="));
  std::string asked = s.get("cmd=flogin&page=frame&docmd=cmd%3Dshow%26page%3Dhelp").body();
  EXPECT_THAT(asked, HasSubstr("name=\"main\" title=\"Mail\" src=\"/cgi-bin/ondral?cmd=show&amp;page=help\">"));
}

TEST(TemplateSet, WmlPagesAreWellFormedXml) {
  TempDir scratch;
  if (!xml_problem(scratch, "<x/>")) GTEST_SKIP() << "xmllint is not installed";
  Site s;
  s.ini("templates " + kTplDir + "\nwml true\n");
  const std::vector<std::string> pages = shipped("wml");
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    // As the program writes it, with the values of a request without a session.
    CgiResult r = s.get("cmd=flogin&page=" + page);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.header(), HasSubstr("text/vnd.wap.wml"));
    std::string body = r.body();
    EXPECT_THAT(body, StartsWith("<?xml version=\"1.0\"?>\n"));
    EXPECT_THAT(body, Not(HasSubstr("Cannot open")));
    EXPECT_THAT(body, Not(HasSubstr("Include file missing")));
    EXPECT_THAT(body, Not(HasSubstr("%%")));
    EXPECT_EQ(*xml_problem(scratch, body), "") << body;
    // With every value present and both branches of every conditional.
    std::string raw = read_file(kTplDir + "/" + page + ".wml");
    // A page may choose its XML declaration (with the message's encoding
    // or without one); the sample text is no encoding name.
    if (raw.starts_with("%%ifdef%%")) raw.replace(0, raw.find('\n'), "<?xml version=\"1.0\"?>");
    std::string full = expand(raw);
    EXPECT_THAT(full, Not(HasSubstr("%%")));
    EXPECT_EQ(*xml_problem(scratch, full), "") << full;
  }
}

TEST(TemplateSet, ExampleIniHoldsOnlyKnownKeys) {
  std::string example = read_file(kRepo + "/ondral.ini.example");
  ASSERT_FALSE(example.empty());
  // Commented-out lines must be known keys too, so a site can switch them on.
  std::string uncommented;
  for (std::size_t at = 0; at < example.size();) {
    std::size_t end = example.find('\n', at);
    if (end == std::string::npos) end = example.size();
    std::string line = example.substr(at, end - at);
    at = end + 1;
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && line[1] != '-') line.erase(0, 1);
    uncommented += line + "\n";
  }
  for (const std::string& text : {example, uncommented}) {
    Site s;
    // The installation paths of the example are pointed into the test site.
    s.ini(text + "templates " + kTplDir + "\nworkarea " + s.work_dir() + "\nlog_file " + s.log_path() +
          "\nwml false\n");
    CgiResult r = s.get("");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, Not(HasSubstr("E24")));
    EXPECT_THAT(s.log(), Not(HasSubstr("E24")));
    EXPECT_THAT(r.body(), HasSubstr("name=\"pass\""));
  }
}

}  // namespace
}  // namespace ondral::test

// templates_request_test.cpp - template pages through whole requests
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/cgi.h"

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// qenc - every byte but letters and digits as %XX, for a query string.
std::string qenc(std::string_view s) {
  // Hex digits indexed by one nibble each, so a space (0x20) becomes "%20" and '/' (0x2F) becomes
  // "%2F".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class TemplateRequest : public ::testing::Test {
 protected:
  // script - an executable shell script in the site directory.
  std::string script(const std::string& name, const std::string& body) const {
    // The "#!/bin/sh" line and mode 0755 let a template's do directive run the file by its path
    // alone.
    std::string p = s_.dir().write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The argument printer: one line, written at once.
  std::string args_script() const {
    // For two arguments "Welcome in" and "login x" it prints "argc=2|[Welcome in]|[login x]", so
    // the argument count and each argument's boundaries can be checked.
    return script("args.sh",
                  "out=\"argc=$#\"\n"
                  "for a; do out=\"$out|[$a]\"; done\n"
                  "printf '%s\\n' \"$out\"\n");
  }
  Site s_;
};

// The set directive comes before the include, so head.inc already sees the title. The ifdef on
// "nothing" sits inside the ifequal, so nested conditionals are covered too.
TEST_F(TemplateRequest, LoginPageWithConditionalsIncludesSetAndDo) {
  std::string prog = args_script();
  s_.tpl("head.inc", "<head><title>%%title%%</title></head>\n");
  s_.tpl("login.tpl",
         "<html>\n"
         "%%set%%title%%Welcome in%%\n"
         "%%include%%head.inc%%\n"
         "%%ifdef%%error%%<p class=err>%%error%%</p>%%else%%<p>no error</p>%%endif%%\n"
         "%%ifequal%%page%%login%%\n"
         "<p>page is login</p>\n"
         "%%ifdef%%nothing%%\n"
         "<p>inner</p>\n"
         "%%else%%\n"
         "<p>inner else</p>\n"
         "%%endif%%\n"
         "%%else%%\n"
         "<p>other page</p>\n"
         "%%endif%%\n"
         "<pre>%%do(" +
             prog +
             " %%title%% \"%%page%% x\")%%</pre>\n"
             "</html>\n");
  // An empty query renders login.tpl, so the page variable is "login" and no error variable is
  // defined.
  CgiResult r = s_.get("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.header(), HasSubstr("Content-type: text/html"));
  std::string body = r.body();
  EXPECT_THAT(body, HasSubstr("<head><title>Welcome in</title></head>"));
  EXPECT_THAT(body, HasSubstr("<p>no error</p>"));
  EXPECT_THAT(body, HasSubstr("<p>page is login</p>"));
  EXPECT_THAT(body, HasSubstr("<p>inner else</p>"));
  EXPECT_THAT(body, Not(HasSubstr("<p>inner</p>")));
  EXPECT_THAT(body, Not(HasSubstr("other page")));
  // The unquoted %%title%% still gives one argument although its value holds a space. The quoted
  // "%%page%% x" gives one argument, "login x".
  EXPECT_THAT(body, HasSubstr("<pre>argc=2|[Welcome in]|[login x]\n</pre>"));
  // No directive or variable is left unexpanded.
  EXPECT_THAT(body, Not(HasSubstr("%%")));
}

TEST_F(TemplateRequest, HostileValueStaysOneArgument) {
  std::string prog = args_script();
  // The "page" field names the template, and its name becomes the page
  // variable handed to the program. Every byte a shell would act on is in
  // it; only '/' and ".." are impossible in a template name.
  const std::string hostile =
      "x y;touch PWNED1 && touch PWNED2|touch PWNED3 $(touch PWNED4) `touch PWNED5` 'q' \"d\" > out <in";
  s_.tpl(hostile + ".tpl", "<pre>%%do(" + prog + " %%page%%)%%</pre>\n");
  // Encoding keeps ';', '&', spaces and the rest inside the page field instead of splitting the
  // query.
  CgiResult r = s_.get("page=" + qenc(hostile));
  EXPECT_EQ(r.exit_code, 0);
  // argc=1 shows that the whole value reached the program as one argument.
  EXPECT_THAT(r.body(), HasSubstr("<pre>argc=1|[" + hostile + "]\n</pre>"));
  // None of the files the embedded shell commands or the redirection would create exist in the
  // site directory.
  for (const char* f : {"PWNED1", "PWNED2", "PWNED3", "PWNED4", "PWNED5", "out"})
    EXPECT_NE(::access(s_.dir().file(f).c_str(), F_OK), 0) << f;
}

TEST_F(TemplateRequest, PageNamesFromTheRequestStayInTheTemplateDirectory) {
  // secret.tpl is written outside the template directory. A page name that got out of that
  // directory could reach it.
  s_.dir().write("secret.tpl", "SECRET PAGE\n");
  s_.tpl("login.tpl", "LOGIN\n");
  struct Case {
    const char* why;
    std::string query;
  };
  // Each case tries to reach secret.tpl, both through the plain page field and through show_tpl.
  const Case cases[] = {
      {"parent directory", "page=..%2Fsecret"},
      {"absolute path", "page=" + qenc(s_.dir().file("secret"))},
      {"NUL byte", "page=secret%00"},
      {"show_tpl parent", "cmd=show_tpl&page=..%2Fsecret"},
      {"show_tpl absolute", "cmd=show_tpl&page=" + qenc(s_.dir().file("secret"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CgiResult r = s_.get(c.query);
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is checked, header included, and the request still exits 0.
    EXPECT_THAT(r.out, Not(HasSubstr("SECRET PAGE")));
  }
}

TEST_F(TemplateRequest, ShowTplWritesTheSourceEscaped) {
  s_.tpl("login.tpl", "<b>%%user%%</b>\n");
  CgiResult r = s_.get("cmd=show_tpl&page=login");
  EXPECT_EQ(r.exit_code, 0);
  // The source is shown with HTML escaped and a line end as "<br>", and its directives are left
  // unexpanded.
  EXPECT_THAT(r.body(), HasSubstr("&lt;b&gt;%%user%%&lt;/b&gt;<br>"));
}

TEST_F(TemplateRequest, HangingProgramDoesNotHangTheRequest) {
  // The program prints one line, then keeps its output open while it sleeps.
  s_.tpl("login.tpl",
         "before\n"
         "%%do(/bin/sh -c \"echo first; exec sleep 300\")%%\n"
         "after\n");
  CgiResult r = s_.get("");
  EXPECT_EQ(r.exit_code, 0);  // not killed by the test's own time-out
  // What the program wrote before the time-out is kept, and the template goes on after the
  // directive.
  EXPECT_THAT(r.body(), HasSubstr("before\nfirst\n\nafter\n"));
  EXPECT_THAT(s_.log(), HasSubstr("Timeout waiting for output from ||do("));
}

TEST_F(TemplateRequest, AddHeaderAndSeparator) {
  // The separator setting makes "||" the delimiter in place of "%%". The add_header text is
  // inserted into the head.
  s_.ini("add_header <meta name=\"gen\">\nseparator ||\n");
  s_.tpl("login.tpl", "<html><head>\n<title>||page||</title>\na || b\n");
  CgiResult r = s_.get("");
  EXPECT_EQ(r.exit_code, 0);
  // The header line lands right after "<html><head>\n". A lone "||" with no closing one stays as
  // written.
  EXPECT_THAT(r.body(), HasSubstr("<html><head>\n<meta name=\"gen\">\n<title>login</title>\na || b\n"));
}

TEST_F(TemplateRequest, MissingLoginTemplateIsReported) {
  // No login.tpl exists in this site.
  CgiResult r = s_.get("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.body(), HasSubstr("This page does not exist."));
  // The page names no server path; only the log shows where the template was looked for.
  EXPECT_EQ(r.body().find(s_.tpl_dir()), std::string::npos) << "no server path on a page";
  EXPECT_THAT(s_.log(), HasSubstr("Cannot open {" + s_.tpl_dir() + "/login.tpl}"));
  // Nor for a page asked for by name, with or without a session.
  for (const char* q : {"cmd=show&page=nothere", "cmd=show_tpl&page=nothere"}) {
    const CgiResult p = s_.get(q);
    EXPECT_EQ(p.body().find(s_.tpl_dir()), std::string::npos) << q << ": " << p.body();
  }
}

}  // namespace
}  // namespace ondral::test

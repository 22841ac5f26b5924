// request_test.cpp - whole requests through the built ondral binary
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "request/page.h"
#include "support/cgi.h"

namespace ondral::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Neither run sets an environment or a working directory. Each flag prints one line to standard
// output and exits with 0. The -version line ends in a space where -build puts its build tag.
TEST(Request, VersionAndBuild) {
  CgiRequest rv;
  rv.args = {"-version"};
  CgiResult v = run_cgi(rv);
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "Version: Ondral v2.8a \n");
  rv.args = {"-build"};
  CgiResult b = run_cgi(rv);
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_EQ(b.out, "Version: Ondral v2.8a (build 10b)\n");
}

// The binary is reached through a symlink named nosuchapp and runs in an empty temporary
// directory, so no ini file of that name can be found. The log lines below show that it searched
// by that name twice: first as a bare file name, then under the working directory.
TEST(Request, MissingIniFileIsReportedOnThePage) {
  TempDir d;
  CgiRequest r;
  r.program = d.file("nosuchapp");
  std::filesystem::create_symlink(ondral_bin(), r.program);
  r.cwd = d.path();
  r.env = {{"SCRIPT_NAME", "/cgi-bin/nosuchapp"}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}};
  CgiResult res = run_cgi(r);
  EXPECT_EQ(res.exit_code, 0);
  // A missing ini file does not fail the process. It still exits with 0 and sends an HTML
  // content-type header, so the browser gets a readable page.
  EXPECT_THAT(res.header(), StartsWith("Content-type: text/html"));
  // The page says it in plain words; where the file was looked for goes
  // to the log only.
  EXPECT_THAT(res.body(), HasSubstr("This installation is not set up correctly"));
  // None of the error codes, the /etc path or the temporary directory may appear in the body.
  // Those details are written only to standard error, which is checked next.
  EXPECT_THAT(res.body(), Not(HasSubstr("E21")));
  EXPECT_THAT(res.body(), Not(HasSubstr("/etc/nosuchapp.ini")));
  EXPECT_THAT(res.body(), Not(HasSubstr(d.path())));
  // E21 names the bare file name that was searched first. E23 names the second place searched,
  // under the working directory.
  EXPECT_THAT(res.err, HasSubstr("E21: Unable to find ini file in {nosuchapp.ini}"));
  EXPECT_THAT(res.err, HasSubstr("E23: Also looked in {" + d.path() + "/nosuchapp.ini}"));
}

// Posts with files but without a session leave nothing behind: the files
// are never stored, and whatever a request stored goes when it ends.
TEST(Request, UploadsWithoutASessionLeaveNothing) {
  // Both templates exist so that whatever page a sessionless post falls through to can render
  // without its own failure hiding the upload result.
  Site s;
  s.tpl("error.tpl", "ERR\n");
  s.tpl("login.tpl", "LOGIN\n");
  // The file part is 1 << 20 = 1048576 bytes. If it were ever written to disk, it would leave a
  // file that is easy to spot.
  const std::string big(1 << 20, 'x');
  // The multipart body is built by hand with the boundary "b". It has a cmd=list field and a file
  // part named attach, and it ends with the closing delimiter "--b--".
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"cmd\"\r\n\r\nlist\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"attach\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      big + "\r\n--b--\r\n";
  // Three posts are sent, so a file left by any single request, or files piling up across
  // requests, would be counted.
  for (int i = 0; i < 3; ++i) {
    const CgiResult r = s.post("", body, "multipart/form-data; boundary=b");
    EXPECT_EQ(r.exit_code, 0);
  }
  // Each regular file anywhere under the work area is reported by its path and counted.
  // Directories are allowed to remain.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.work_dir()))
    if (e.is_regular_file()) {
      ++files;
      ADD_FAILURE() << "left in the work area: " << e.path();
    }
  EXPECT_EQ(files, 0u);
  // The log gives the reason for dropping the upload: the request carried no session.
  EXPECT_THAT(s.log(), HasSubstr("Upload of a.bin not stored: the request has no session"));
}

// Each case pairs an ini text with the exact header block expected. That block is compared only
// after the security lines have been added to it and the cookie line has been removed from the
// response.
TEST(Request, HeaderBlockVariants) {
  struct Case {
    const char* name;
    const char* ini;
    bool post;
    const char* want;
  } cases[] = {
      {"get", "", false, "Content-type: text/html; charset=\"utf-8\"\n\n"},
      {"post cached by default", "", true, "Content-type: text/html; charset=\"utf-8\"\n\n"},
      {"post without cache_posts", "cache_posts false", true,
       "Pragma: no-cache\nCache-Control: no-cache\nContent-type: text/html; charset=\"utf-8\"\n\n"},
      {"no charset", "set_charset false", false, "Content-type: text/html\n\n"},
      {"own content type", "content_type text/plain\nset_charset 0", false, "Content-type: text/plain\n\n"},
      {"wml", "wml true\nset_charset false", false, "Cache-Control: no-cache\nContent-type: text/vnd.wap.wml\n\n"},
  };
  // Each case builds a new Site, so ini settings from one case cannot carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site s;
    s.ini(c.ini);
    // The wml cases need login.wml rather than login.tpl. The choice is made by whether the case's
    // ini text mentions wml.
    s.tpl(std::string("login.") + (std::string(c.ini).find("wml") != std::string::npos ? "wml" : "tpl"), "hello\n");
    // A POST that names its command in the query takes the query path.
    CgiResult r = c.post ? s.post("cmd=flogin", "a=b") : s.get("cmd=flogin");
    EXPECT_EQ(r.exit_code, 0);
    // Every response carries the security lines after its content type.
    std::string want = c.want;
    // The insert position, size() - 1, lies between the two final newlines. For example,
    // "Content-type: text/html\n\n" is 25 bytes, so the security lines go in at index 24: after
    // the content-type line and before the empty line that ends the header.
    want.insert(want.size() - 1, page_security_headers());
    // The sign-in page also gives its one-time code to the browser.
    std::string got = r.header() + "\n";
    // The cookie holds a one-time code that differs on every run, so its whole line, newline
    // included, is removed before the comparison. The ASSERT makes the cookie required in every
    // case and keeps the erase from running with npos.
    const std::size_t at = got.find("Set-Cookie: odlpc=");
    ASSERT_NE(at, std::string::npos) << got;
    got.erase(at, got.find('\n', at) - at + 1);
    EXPECT_EQ(got, want);
  }
}

// The base "cmd=flogin&x=" is 13 bytes and is padded with 2035 'a' characters, giving exactly 2048
// bytes. That length must still be served normally.
TEST(Request, QueryStringLengthLimit) {
  Site s;
  s.tpl("login.tpl", "hello\n");
  std::string base = "cmd=flogin&x=";
  std::string q2048 = base + std::string(2048 - base.size(), 'a');
  CgiResult ok = s.get(q2048);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_THAT(ok.body(), HasSubstr("hello"));
  // One more byte, 2049, ends the process with exit code 1. The refusal text appears on the page
  // and in the log, and the Finished line shows an empty cmd.
  CgiResult bad = s.get(q2048 + "a");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.body(), HasSubstr("*** Hacking attempt from 127.0.0.1  reported to sysadmin ***"));
  // The log line carries its usual prefix, ending in ": ", before the same message that the page
  // shows.
  EXPECT_THAT(s.log(), HasSubstr(": *** Hacking attempt from 127.0.0.1  reported to sysadmin ***\n"));
  EXPECT_THAT(s.log(), HasSubstr("Finished with error cmd=\n\n"));
}

// The query names cmd=url with address a.example, and the body names b.example. The body is
// ignored entirely, and the log records that the command came from the query.
TEST(Request, PostWithCommandInQueryIgnoresTheBody) {
  Site s;
  CgiResult r = s.post("cmd=url&url=http://a.example/", "url=http://b.example/");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.body(), HasSubstr("url=http://a.example/"));
  EXPECT_THAT(r.body(), Not(HasSubstr("b.example")));
  EXPECT_THAT(s.log(), HasSubstr("Query cmd = url\n"));
}

// After percent-decoding, the double quote and the angle brackets in the address come back as HTML
// entities, so no tag is formed. The error template is added only before the second request, which
// uses a javascript: address. That request is refused on the error page and produces no refresh
// redirect.
TEST(Request, UrlCommandRefusesOtherSchemesAndEscapes) {
  Site s;
  CgiResult r = s.get("cmd=url&url=http://x.example/%22%3E%3Cscript%3E");
  EXPECT_THAT(r.body(), HasSubstr("http://x.example/&quot;&gt;&lt;script&gt;"));
  EXPECT_THAT(r.body(), Not(HasSubstr("<script>")));
  s.tpl("error.tpl", "ERR[%%error%%]\n");
  CgiResult js = s.get("cmd=url&url=javascript:alert(1)");
  EXPECT_THAT(js.body(), HasSubstr("ERR[Invalid address javascript:alert(1)"));
  EXPECT_THAT(js.body(), Not(HasSubstr("refresh")));
}

// error_do names a command to run instead of the error page when the first command fails. With
// flogin, the login page replaces the error page.
TEST(Request, ErrorDoRedispatchesOnce) {
  Site s;
  s.tpl("login.tpl", "LOGIN error=[%%error%%]\n");
  s.tpl("error.tpl", "ERRORPAGE [%%error%%]\n");
  CgiResult once = s.get("cmd=url&url=javascript:x&error_do=flogin");
  EXPECT_EQ(once.exit_code, 0);
  EXPECT_THAT(once.body(), HasSubstr("LOGIN"));
  EXPECT_THAT(once.body(), Not(HasSubstr("ERRORPAGE")));
  // The re-dispatched command fails too: the error page ends the request.
  CgiResult twice = s.get("cmd=url&url=javascript:x&error_do=url");
  EXPECT_EQ(twice.exit_code, 0);
  EXPECT_THAT(twice.body(), HasSubstr("ERRORPAGE"));
}

// process names a command to run after the first one. The log shows that both commands ran to
// their Finished line.
TEST(Request, ProcessRunsAFollowOnCommand) {
  Site s;
  s.tpl("login.tpl", "LOGINPAGE\n");
  CgiResult r = s.get("cmd=flogin&process=show_tpl&page=login");
  EXPECT_EQ(r.exit_code, 0);
  // The first page is skipped because a follow-on command is named; the
  // second shows the template's source.
  EXPECT_EQ(r.body(), "LOGINPAGE<br>");
  EXPECT_THAT(s.log(), HasSubstr("Finished cmd=flogin\n\n"));
  EXPECT_THAT(s.log(), HasSubstr("Finished cmd=show_tpl\n\n"));
}

TEST(Request, LogLinesCarryDateAndProcessId) {
  Site s;
  s.tpl("login.tpl", "x\n");
  s.get("");
  std::string log = s.log();
  // "Mon dd hh:mm:ss pid: text"
  auto well_formed = [](const std::string& l) {
    // In the shape, A is an uppercase letter and a a lowercase letter. 9 is a digit, and # is a
    // digit or a space, for a day padded with a space. Every other character must match itself.
    const char* shape = "Aaa #9 99:99:99 ";
    // The length check keeps the indexing of the 16 shape characters inside the line.
    if (l.size() < 18) return false;
    for (std::size_t i = 0; shape[i]; ++i) {
      char c = l[i], k = shape[i];
      bool ok = k == 'A'   ? (c >= 'A' && c <= 'Z')
                : k == 'a' ? (c >= 'a' && c <= 'z')
                : k == '9' ? (c >= '0' && c <= '9')
                : k == '#' ? (c == ' ' || (c >= '0' && c <= '9'))
                           : c == k;
      if (!ok) return false;
    }
    // The process id runs from index 16 up to the first ": ". A colon at 16 means there are no
    // digits, and any character in between that is not a digit also rejects the line.
    std::size_t colon = l.find(": ", 16);
    if (colon == std::string::npos || colon == 16) return false;
    for (std::size_t i = 16; i < colon; ++i)
      if (l[i] < '0' || l[i] > '9') return false;
    return true;
  };
  // The log is split on newlines. Empty lines are skipped, and each other line must have the shape
  // above.
  std::size_t pos = 0, lines = 0;
  while (pos < log.size()) {
    std::size_t nl = log.find('\n', pos);
    std::string l = log.substr(pos, nl - pos);
    pos = nl + 1;
    if (l.empty()) continue;  // the blank line after "Finished"
    ++lines;
    EXPECT_TRUE(well_formed(l)) << l;
  }
  // More than two checked lines shows that the request really logged something.
  EXPECT_GT(lines, 2u);
  // The first line carries the version and the host. The last is a Finished line with an empty
  // cmd, followed by an empty line.
  EXPECT_THAT(log, HasSubstr(": * []   Ondral 2.8a host=localhost\n"));
  EXPECT_THAT(log, HasSubstr(": Finished cmd=\n\n"));
}

TEST(Request, DebugOffLogsOnlyErrors) {
  Site s;
  // bogus_key is not a known setting, so the site counts as not set up and the page says so.
  s.ini("debug TRUE\nbogus_key 1\n");  // debug counts only when exactly "true"
  s.tpl("login.tpl", "x\n");
  CgiResult r = s.get("");
  EXPECT_THAT(r.body(), HasSubstr("This installation is not set up correctly"));
  std::string log = s.log();
  // Even with debug off, the E24 error is logged with its line and key. The per-request Finished
  // line is not logged.
  EXPECT_THAT(log, HasSubstr("E24: Unknown ini file setting line 6 {bogus_key}"));
  EXPECT_THAT(log, Not(HasSubstr("Finished cmd")));
}

// -query hands the query over on the command line. The output then starts directly with the
// document, with no header block before it.
TEST(Request, CommandLineQueryWritesNoHeader) {
  Site s;
  CgiRequest r;
  r.args = {"-query", "cmd=url&url=http://q.example/"};
  r.env = {{"REQUEST_METHOD", "GET"}};
  CgiResult res = s.run(r);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_THAT(res.out, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(res.out, HasSubstr("http://q.example/"));
}

// With dump on, a request is recorded instead of run. The body goes to dump.in and the environment
// to dump.env, and the reply is only "Data dumped".
TEST(Request, DumpThenReplay) {
  Site s;
  s.ini("dump true");
  s.tpl("error.tpl", "ERR[%%error%%]\n");
  CgiResult rec = s.post("", "cmd=login&user=a");
  EXPECT_EQ(rec.exit_code, 0);
  EXPECT_EQ(rec.out, "Content-type: text/html\n\nData dumped\n");
  EXPECT_EQ(s.dir().read("dump.in"), "cmd=login&user=a");
  EXPECT_THAT(s.dir().read("dump.env"), HasSubstr("REQUEST_METHOD=POST\n"));
  // Replaying runs the recorded request even though "dump" is still on.
  CgiRequest r;
  r.args = {"-test"};
  // -test replays the recorded files. The login post then runs and fails with the expired sign-in
  // error, shown on the error template, and the log records the method and command.
  CgiResult rep = s.run(r);
  EXPECT_EQ(rep.exit_code, 0);
  EXPECT_THAT(rep.out, HasSubstr("ERR[This sign-in page has expired"));
  EXPECT_THAT(s.log(), HasSubstr("Method is post, cmd=(login) \n"));
}

// Both writes must fail, so the reply and the exit code report it.
TEST(Request, DumpThatCannotBeWrittenSaysSo) {
  Site s;
  s.ini("dump true");
  // dump.env lands on a full device, dump.in cannot be opened at all.
  std::filesystem::create_symlink("/dev/full", s.dir().file("dump.env"));
  std::filesystem::create_directory(s.dir().file("dump.in"));
  CgiResult rec = s.post("", "cmd=login&user=a");
  EXPECT_EQ(rec.exit_code, 1);
  EXPECT_EQ(rec.out, "Content-type: text/html\n\nData not dumped: see the log\n");
  // Each failure is logged with the system's error text: a write to the full device fails with no
  // space left, and opening a directory fails with "Is a directory".
  EXPECT_THAT(s.log(), HasSubstr("Could not write dump.env: No space left on device\n"));
  EXPECT_THAT(s.log(), HasSubstr("Could not write dump.in: Is a directory\n"));
}

// With nothing recorded, -test exits with 0 and writes nothing, not even a header.
TEST(Request, ReplayWithoutRecordingEndsAtOnce) {
  Site s;
  CgiRequest r;
  r.args = {"-test"};
  CgiResult rep = s.run(r);
  EXPECT_EQ(rep.exit_code, 0);
  EXPECT_EQ(rep.out, "");
}

// The lines between "vhost name" and "vend" apply only when SERVER_NAME matches that name. The
// match ignores case, so "Mail.Example.org" selects the section and another host does not.
TEST(Request, VhostSectionAppliesToItsServerOnly) {
  Site s;
  s.ini("vhost mail.example.org\ncontent_type text/x-vhost\nvend\n");
  s.tpl("login.tpl", "x\n");
  EXPECT_THAT(s.get("", {{"SERVER_NAME", "Mail.Example.org"}}).header(), HasSubstr("text/x-vhost"));
  EXPECT_THAT(s.get("", {{"SERVER_NAME", "other.example.org"}}).header(), Not(HasSubstr("text/x-vhost")));
  // The vhost query parameter chooses the section on the second reading.
  EXPECT_THAT(s.get("vhost=MAIL.example.org").header(), HasSubstr("text/x-vhost"));
}

}  // namespace
}  // namespace ondral::test

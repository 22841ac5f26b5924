// page_test.cpp - header block, page writer, error text and log lines
#include "request/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/log.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/plain.h"
#include "request/vars.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

using ::testing::HasSubstr;

// CaptureStdout - what the page writer sends to fd 1 while it lives.
class CaptureStdout {
 public:
  // stdio is flushed first so text it still holds does not land in the capture; fd 1 is saved with
  // dup and then pointed at a temporary file.
  CaptureStdout() {
    (void)std::fflush(stdout);
    saved_ = ::dup(1);
    f_ = std::tmpfile();
    ::dup2(::fileno(f_), 1);
  }
  // Only take puts fd 1 back, so each capture needs exactly one call. page_flush runs first
  // because gwrite holds up to 64 KiB before it writes.
  std::string take() {
    page_flush();
    ::dup2(saved_, 1);
    ::close(saved_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    (void)std::fclose(f_);
    return s;
  }

 private:
  int saved_ = -1;
  std::FILE* f_ = nullptr;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { test::start_request(dir_, "debug true\n"); }
  std::string log() const { return test::read_file(dir_.file("test.log")); }
  test::TempDir dir_;
};

TEST_F(PageTest, CookiesAndCharsetNeverAddHeaderLines) {
  CaptureStdout cap;
  // Split at each LF: the first line loses its trailing CR, the Location line is dropped, and the
  // CR inside the third line is removed, which leaves "Set-Cookie: c=dX: y". charset_token drops
  // the CR, the LF and the space, which leaves "utf-8X-Evil:1".
  page_state().gcookie = "Set-Cookie: a=b\r\nLocation: http://evil/\nSet-Cookie: c=d\rX: y\n";
  page_state().g_charset = "utf-8\r\nX-Evil: 1";
  do_content();
  do_content();  // once per request
  EXPECT_EQ(cap.take(), "Content-type: text/html; charset=\"utf-8X-Evil:1\"\n" + std::string(page_security_headers()) +
                            "Set-Cookie: a=b\nSet-Cookie: c=dX: y\n\n");
}

// The values that fill a message are escaped; the message's own format
// (the program's links and line breaks) stays markup.
TEST_F(PageTest, ErrorValuesAreEscapedTheFormatIsNot) {
  gbr = "<br>";
  f_error("first <b>%s</b>", "<x>&");
  f_error("second");
  // Only the value is escaped, not the <b> around it, and gbr follows each message.
  EXPECT_EQ(f_error_text(), "first <b>&lt;x&gt;&amp;</b><br>second<br>");
  EXPECT_THAT(log(), HasSubstr(": first <b><x>&</b>\n"));
  std::string big(600, 'e');
  f_error("%s", big.c_str());
  // 600 bytes of error text are cut to exactly kErrTextMax (511).
  EXPECT_EQ(f_error_text().size(), kErrTextMax);
}

TEST_F(PageTest, ErrorConversionsFormatAsPrintfDoes) {
  gbr = "|";
  f_error("%d %ld %zu %x %#x %u%%", 7, -3L, std::size_t{42}, 255U, 31U, 5U);
  // The precision is applied before escaping: "%.4s" keeps "a<bc", which then becomes "a&lt;bc";
  // "%4s" pads "ab" to "  ab".
  f_error("[%4s] [%.4s] %.2f", "ab", "a<bcdef", 2.5);
  // The width 4 is read from the arguments, so the conversion becomes "%4d" and prints "   9".
  f_error("*%*d* %c", 4, 9, 'z');
  f_error("%lld %llu", -5LL, 6ULL);
  EXPECT_EQ(f_error_text(), "7 -3 42 ff 0x1f 5%|[  ab] [a&lt;bc] 2.50|*   9* z|-5 6|");
}

// The default pages show the plain-word lines: the wrong-password lines
// become one, with no code, address or reply in it.
TEST_F(PageTest, PlainLinesBesideTheErrorText) {
  gbr = "<br>";
  // The expected result shows that the two W11 lines give one plain line, and the W10, W13 and W20
  // lines add nothing to it.
  f_error("W10: Cannot login to host (%s:%d) \n", "pop.example.com", 110);
  f_error("W11: User or Password incorrect for %s (%s)\n", "alice", "-ERR [AUTH] Authentication failed.");
  f_error("%s", "W13: POP open failed\n");
  f_error("%s", "W20: User login error");
  f_error("%s", "W11: again");
  f_error_set();
  EXPECT_THAT(var_find("error"), HasSubstr("W11"));
  EXPECT_EQ(var_find("error_plain"), "Wrong user name or password");
  page_reset();
  f_error("%s", "W13: POP open failed\n");
  f_error_set();
  // After page_reset, a W13 line alone leaves no plain words, so f_error_set uses the fallback
  // line.
  EXPECT_EQ(var_find("error_plain"), std::string(kPlainFallback));
}

TEST_F(PageTest, ErrorMessageGoesToPageAndLog) {
  CaptureStdout cap;
  emsg("bad <thing> %d", 7);
  std::string out = cap.take();
  // The hook that page_init installs puts the log line on the page, escaped and wrapped in gbr.
  EXPECT_THAT(out, HasSubstr("<br> Error: bad &lt;thing&gt; 7 <br>"));
  EXPECT_THAT(log(), HasSubstr(": bad <thing> 7\n"));
}

TEST_F(PageTest, ErrorLinesOnThePageAreInPlainWords) {
  CaptureStdout cap;
  emsg("E12: Message must have been deleted");
  emsg("Can't open %s", "/srv/ondral/work/x/index.dat");
  const std::string out = cap.take();
  EXPECT_THAT(out, HasSubstr("Error: This message no longer exists."));
  // The page shows the plain-word line, while the log keeps the code and the path.
  EXPECT_EQ(out.find("E12"), std::string::npos) << out;
  EXPECT_EQ(out.find("/srv"), std::string::npos) << out;
  EXPECT_THAT(log(), HasSubstr("/srv/ondral/work/x/index.dat"));
}

TEST_F(PageTest, WmlErrorIsACompleteDeck) {
  CaptureStdout cap;
  gwml = true;
  emsg("oops");
  std::string out = cap.take();
  EXPECT_THAT(out, HasSubstr("<?xml version=\"1.0\"?>\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\""));
  EXPECT_THAT(out, HasSubstr("<wml><card id=\"e\" title=\"Error\"><p>oops</p></card></wml>\n"));
}

TEST_F(PageTest, LogLinesStayOneLine) {
  imsg("Finished cmd=%s\n\n", "a\nb");
  imsg("no end");
  EXPECT_THAT(log(), HasSubstr(": Finished cmd=a b\n\n"));
  EXPECT_THAT(log(), HasSubstr(": no end\n"));
}

TEST_F(PageTest, MessagesBeforeTheIniAreHeldBack) {
  // While pre_ini is set, messages are held back; the first message after it is cleared writes
  // them out in order.
  log_state().pre_ini = true;
  imsg("early one");
  EXPECT_EQ(log(), "");
  log_state().pre_ini = false;
  emsg("later");
  std::string l = log();
  EXPECT_LT(l.find("early one"), l.find("later"));
}

TEST_F(PageTest, LongPageWrites) {
  CaptureStdout cap;
  do_content();
  // The header is taken first so that cap2 sees only the two writes; since contdone is already
  // set, the error report adds no second header.
  std::string head = cap.take();
  CaptureStdout cap2;
  std::string big(30000, 'x');
  // A "%s\n" whose text is longer than kPageBuf/2 (12500) skips the buffer: all 30000 bytes and
  // the newline are written.
  gprintf("%s\n", big.c_str());  // written whole
  gprintf("<%s>", big.c_str());  // cut to the buffer, and reported
  std::string out = cap2.take();
  EXPECT_EQ(out.substr(0, 30001), big + "\n");
  // vsnprintf keeps kPageBuf-1 = 24999 bytes, which is "<" and 24998 x's, and the report then
  // reaches the page through the log hook.
  EXPECT_EQ(out.substr(30001, kPageBuf - 1), "<" + big.substr(0, kPageBuf - 2));
  EXPECT_EQ(out.substr(30001 + kPageBuf - 1), "<br> Error: FATAL ERROR GPRINTF TOO LONG <br>");
}

TEST_F(PageTest, FormTableFindsImageButtonsAndReportsNoAction) {
  form_put("list.x", "12");
  form_put("list.y", "3");
  EXPECT_EQ(form_table_run(), 0);  // the list handler is not in this build
  EXPECT_THAT(log(), HasSubstr(": fcmd=list.x\n"));
  form_reset();
  // The error text is cleared so that the next expectation sees only the W2 line.
  page_state().etext.clear();
  form_put("zzz", "1");
  form_table_run();
  EXPECT_EQ(f_error_text(), "W2: No action specified\n<br>");
}

TEST(Mmmdd, MonthAndTwoDigitDay) {
  std::string d = mmmdd();
  ASSERT_EQ(d.size(), 5u);
  // Three letters for the month, then the day in two digits, so index 3 is the tens digit, which
  // is 0 to 3.
  EXPECT_TRUE(d[3] >= '0' && d[3] <= '3') << d;
}

}  // namespace
}  // namespace ondral

// mime_out_test.cpp - the body of a message being sent
//
// Layouts are compared line by line where the exact text matters; the
// structure of whole messages is checked by an independent reader: Python's
// email package (policy=default) parses what was written and reports each
// part's type, charset, file name, decoded text and bytes.
#include "sending/mime_out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/platform.h"
#include "request/form.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

// Every body() uses this boundary, and the tests build the expected delimiter lines from it: "--"
// plus the boundary between parts, and "--", the boundary and "--" to close.
constexpr std::string_view kBoundary = "-=_testhost5f3a9c01";
// The whole-message tests skip themselves when this interpreter is not executable (have_python),
// so they need no build-time check.
constexpr const char* kPython = "/usr/bin/python3";

// StringSink - collects the lines; with a limit it fails once that many
// lines were taken (the failing write itself is counted).
class StringSink : public MailSink {
 public:
  // Any line a mail server could not take as a single line is recorded in bad_lines: one holding
  // CR or LF, or one over kDataLineMax, of which only the first 80 bytes are kept for a readable
  // failure. The line is stored either way, so layouts still compare in full.
  void line(std::string_view text) override {
    if (text.find_first_of("\r\n") != std::string_view::npos) bad_lines.emplace_back(text);
    if (text.size() > kDataLineMax) bad_lines.emplace_back(text.substr(0, 80));
    lines.emplace_back(text);
  }
  // A negative limit means every write succeeds. With a limit of n, ok() turns false once n lines
  // are held, and FailedWriteStopsAtOnce expects exactly n lines then.
  [[nodiscard]] bool ok() const override { return limit < 0 || static_cast<long>(lines.size()) < limit; }

  // message - the lines as a message text after the given header lines.
  [[nodiscard]] std::string message(std::string_view head = "") const {
    // head must end with its own CR LF. The writer's first line, MIME-Version, then continues that
    // header block, and every stored line gets CR LF as it would on the wire.
    std::string m(head);
    for (const std::string& l : lines) m += l + "\r\n";
    return m;
  }

  std::vector<std::string> lines;
  std::vector<std::string> bad_lines;  // with CR or LF, or longer than 998
  // Set directly by a test; it stays -1 for every sink that must not fail.
  long limit = -1;
};

// Holds each byte value once, in order, so a base64 upload of it shows that NUL, CR, LF and
// 0x80..0xFF all come back unchanged.
std::string bytes_0_255() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// pseudo_random - bytes that look like a compressed file.
std::string pseudo_random(std::size_t n) {
  std::string s(n, '\0');
  // A fixed seed gives the same bytes on every run, so the sizes and base64 line counts the tests
  // expect are reproducible.
  unsigned x = 2463534242u;
  for (char& c : s) {
    // One xorshift32 step (shifts 13, 17, 5); the top 8 bits of each new state become one byte.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The reader's report: one line per part ("<i> <type> cs=<charset>
// fn=<file name> cte=<encoding> def=<defects>"), the texts and the bytes.
constexpr std::string_view kReader = R"PY(
import sys
from email import policy
from email.parser import BytesParser
msg = BytesParser(policy=policy.default).parsebytes(open(sys.argv[1], 'rb').read())
out = sys.argv[2]
def names(ds):
    return ','.join(type(d).__name__ for d in ds)
print('subject=' + str(msg['subject']))
for i, p in enumerate(msg.walk()):
    cs = p.get_param('charset')
    fn = p.get_filename()
    cte = p.get('content-transfer-encoding')
    print('%d %s cs=%s fn=%s cte=%s def=%s' % (i, p.get_content_type(), cs if cs else '-',
          fn if fn is not None else '-', str(cte) if cte else '-', names(p.defects)))
    if not p.is_multipart():
        open('%s/part%d.bin' % (out, i), 'wb').write(p.get_payload(decode=True))
        if p.get_content_maintype() == 'text':
            t = p.get_content().replace('\r\n', '\n')
            open('%s/part%d.txt' % (out, i), 'w', encoding='utf-8').write(t)
)PY";

// Each test starts a request in a fresh temporary directory and gets helpers for upload files, a
// minimal ComposedBody and a bridge to the Python reader.
class MimeOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ini text points the template directory and the work area into the test directory, so
    // footer files are written under "tpl" and nothing outside it is touched.
    test::start_request(dir_, "templates " + dir_.file("tpl") + "\nworkarea " + dir_.file("work") + "\n");
    std::filesystem::create_directories(dir_.file("tpl"));
    std::filesystem::create_directories(dir_.file("up"));
    ini_set("temp_area", dir_.file("up"));
    // The gate returns true for every test; MimeOutUploads installs it again after each
    // form_reset.
    form_set_upload_gate([] { return true; });
  }
  void TearDown() override {
    // The body input is detached before the request's upload files are removed, so a later test
    // never reads a stream MimeOutUploads has closed.
    set_body_input(nullptr);
    form_uploads_remove();
  }

  // The log builds up over all the cases of a test, so the checks search it with find rather than
  // compare it whole.
  [[nodiscard]] std::string log() const { return dir_.read("test.log"); }

  // upload - a file standing for an upload.
  Upload upload(std::string_view name, std::string_view type, std::string_view content) {
    // The counter gives each file its own name. These files go straight into ComposedBody.uploads,
    // bypassing check_attachments and its upload-path check, which only MimeOutUploads exercises.
    const std::string path = dir_.write("files/f" + std::to_string(++files_), content);
    return Upload{std::string(name), path, std::string(type)};
  }

  static ComposedBody body(std::string_view text) {
    // Only text, boundary and br_tag are set; every other field keeps its default, so each case
    // sets just what it tests.
    ComposedBody b;
    b.text = std::string(text);
    b.boundary = std::string(kBoundary);
    b.br_tag = "<br>";
    return b;
  }

  // parse - the sink's lines after a few header lines, as Python reads
  // them: the report, with the texts and bytes left in files.
  std::string parse(const StringSink& sink, std::string_view subject = "Test") {
    // A line with a line break or over the length limit fails the test before the reader ever sees
    // the message. front() is streamed only when the expectation fails.
    EXPECT_TRUE(sink.bad_lines.empty()) << sink.bad_lines.front();
    // Four fixed header lines stand in front of the writer's output. The subject may be an encoded
    // word, so the reader also checks header decoding.
    const std::string msg = sink.message("From: fred@example.org\r\nTo: bob@example.org\r\nSubject: " +
                                         std::string(subject) + "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n");
    const std::string in = dir_.write("reader/msg.eml", msg);
    const std::string script = dir_.write("reader/read.py", kReader);
    out_dir_ = dir_.file("reader");
    // stderr is merged into the report, so a Python traceback shows up in the failing comparison.
    const std::string cmd = std::string(kPython) + " " + script + " " + in + " " + out_dir_ + " 2>&1";
    std::string report;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) report.append(buf, n);
      // A non-zero exit status, such as the script raising an exception, fails the test with the
      // report attached. If popen itself fails, the report stays empty and the caller's comparison
      // fails.
      EXPECT_EQ(::pclose(p), 0) << report;
    }
    return report;
  }
  [[nodiscard]] std::string part_text(int i) const {
    // The decoded text of part i as the script wrote it. Only text parts get such a file, and only
    // after parse has set out_dir_.
    return test::read_file(out_dir_ + "/part" + std::to_string(i) + ".txt");
  }
  [[nodiscard]] std::string part_bytes(int i) const {
    // The decoded payload bytes, written for every part that is not multipart.
    return test::read_file(out_dir_ + "/part" + std::to_string(i) + ".bin");
  }

  static bool have_python() { return ::access(kPython, X_OK) == 0; }

  test::TempDir dir_;
  // Set by parse; part_text and part_bytes are valid only after a parse call.
  std::string out_dir_;
  int files_ = 0;
};

// Each entry ends with LF, so a failing EXPECT_EQ on two joins shows a line-by-line diff. An empty
// vector joins to "".
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

// ------------------------------------------------------------ one part

TEST_F(MimeOut, SinglePartLayouts) {
  // 1200 bytes with no blank cannot be wrapped and exceed a line's limit.
  const std::string long_line(1200, 'a');
  // The expected quoted-printable lines come from qp_lines itself, so the cases check the choice
  // of encoding and the layout, not the encoder.
  std::vector<std::string> long_qp = qp_lines(long_line);
  struct Case {
    std::string name;
    std::function<void(ComposedBody&)> setup;
    std::vector<std::string> want;  // after "MIME-Version: 1.0"
  };
  // The header written when the caller gave no content type and the text is ASCII.
  const std::string plain = "Content-Type: text/plain; charset=\"iso-8859-1\"";
  std::vector<std::string> long_want = {"Content-Type: text/plain; charset=\"iso-8859-1\"",
                                        "Content-Transfer-Encoding: quoted-printable", ""};
  long_want.insert(long_want.end(), long_qp.begin(), long_qp.end());
  // In "line ends of every kind", CR LF, a lone CR and LF each end a line. "a\r\n\rb\n\nc\r\n\r\n"
  // gives "a", "", "b", "", "c" and "". The final CR LF would leave an empty last line, and that
  // line is not written.
  const Case cases[] = {
      {"ascii goes 7bit",
       [](ComposedBody& b) { b.text = "Hello\r\nworld\r\n"; },
       {plain, "Content-Transfer-Encoding: 7bit", "", "Hello", "world"}},
      {"latin-1 byte and tab, quoted-printable",
       [](ComposedBody& b) { b.text = "caf\xe9\tcr\xe8me\n"; },
       {"Content-Type: text/plain; charset=\"ISO-8859-1\"", "Content-Transfer-Encoding: quoted-printable", "",
        "caf=E9=09cr=E8me"}},
      {"utf-8 is labelled utf-8",
       [](ComposedBody& b) { b.text = "caf\xc3\xa9 = ok"; },
       {"Content-Type: text/plain; charset=\"UTF-8\"", "Content-Transfer-Encoding: quoted-printable", "",
        "caf=C3=A9 =3D ok"}},
      {"a charset the caller gave stands",
       [](ComposedBody& b) {
         // The caller's charset label is kept, even though 0x80 alone is not valid UTF-8.
         b.content_type = "text/plain; charset=\"windows-1252\"";
         b.text = "\x80 5";
       },
       {"Content-Type: text/plain; charset=\"windows-1252\"", "Content-Transfer-Encoding: quoted-printable", "",
        "=80 5"}},
      {"html type gets its label and the line suffix",
       [](ComposedBody& b) {
         b.content_type = "text/html";
         b.line_suffix = "<br>";
         b.text = "<b>\xc3\xa9</b>\nx";
       },
       {"Content-Type: text/html; charset=\"UTF-8\"", "Content-Transfer-Encoding: quoted-printable", "",
        "<b>=C3=A9</b><br>", "x<br>"}},
      {"ascii html as declared",
       [](ComposedBody& b) {
         b.content_type = "text/html";
         b.text = "<p>hi</p>";
       },
       {"Content-Type: text/html", "Content-Transfer-Encoding: 7bit", "", "<p>hi</p>"}},
      {"a content type with a line break is not taken",
       [](ComposedBody& b) {
         // A content type holding CR LF is dropped entirely and the default header is written
         // instead, so this field cannot add a header line such as Bcc.
         b.content_type = "text/plain\r\nBcc: x@example.org";
         b.text = "hi";
       },
       {plain, "Content-Transfer-Encoding: 7bit", "", "hi"}},
      {"content type cut to 99",
       [](ComposedBody& b) {
         // "text/plain; format=" is 19 bytes; with 100 'f' the field is 119 bytes, and cutting it
         // to kContentTypeMax (99) leaves 80 'f'.
         b.content_type = "text/plain; format=" + std::string(100, 'f');
         b.text = "hi";
       },
       {"Content-Type: text/plain; format=" + std::string(99 - 19, 'f'), "Content-Transfer-Encoding: 7bit", "", "hi"}},
      {"no quoted-printable keeps 8bit",
       [](ComposedBody& b) {
         // Keeps the UTF-8 text as 8bit instead of quoted-printable.
         ini_set("no_quoted_printable", "true");
         b.text = "caf\xc3\xa9";
       },
       {"Content-Type: text/plain; charset=\"UTF-8\"", "Content-Transfer-Encoding: 8bit", "", "caf\xc3\xa9"}},
      {"a line too long for a server goes quoted-printable",
       [&](ComposedBody& b) {
         ini_set("no_quoted_printable", "true");
         // send_wrap -1 leaves the text unwrapped, so the 1200-byte line reaches the writer whole.
         // It goes quoted-printable even though no_quoted_printable is set.
         ini_set("send_wrap", "-1");
         b.text = long_line;
       },
       long_want},
      {"a line of 998 goes as it is",
       [](ComposedBody& b) {
         ini_set("send_wrap", "-1");
         // 998 bytes is the longest line sent as it is; the next case is one byte over that.
         b.text = std::string(998, 'a');
       },
       {plain, "Content-Transfer-Encoding: 7bit", "", std::string(998, 'a')}},
      {"a line of 999 goes quoted-printable",
       [](ComposedBody& b) {
         ini_set("send_wrap", "-1");
         b.text = std::string(999, 'a');
       },
       [] {
         std::vector<std::string> w = {"Content-Type: text/plain; charset=\"iso-8859-1\"",
                                       "Content-Transfer-Encoding: quoted-printable", ""};
         // The expected body is the encoder's own output for 999 'a'.
         for (const std::string& l : qp_lines(std::string(999, 'a'))) w.push_back(l);
         return w;
       }()},
      {"the line suffix counts",
       [](ComposedBody& b) {
         ini_set("send_wrap", "-1");
         b.content_type = "text/html";
         b.line_suffix = "<br>";
         // 995 bytes plus the 4-byte suffix make a 999-byte line, one over the limit. So the
         // suffix is counted when the encoding is chosen.
         b.text = std::string(995, 'a');
       },
       [] {
         // ASCII HTML keeps the declared type without a charset.
         std::vector<std::string> w = {"Content-Type: text/html", "Content-Transfer-Encoding: quoted-printable", ""};
         for (const std::string& l : qp_lines(std::string(995, 'a') + "<br>")) w.push_back(l);
         return w;
       }()},
      {"dot lines as they are (the sink stuffs them)",
       [](ComposedBody& b) { b.text = ".hidden\n.\n"; },
       {plain, "Content-Transfer-Encoding: 7bit", "", ".hidden", "."}},
      {"line ends of every kind; an empty last line is not written",
       [](ComposedBody& b) { b.text = "a\r\n\rb\n\nc\r\n\r\n"; },
       {plain, "Content-Transfer-Encoding: 7bit", "", "a", "", "b", "", "c", ""}},
      {"wrapped at send_wrap",
       [](ComposedBody& b) {
         ini_set("send_wrap", "10");
         // The expected split is do_wrap's at width 10.
         b.text = "aaaa bbbb cccc dddd";
       },
       {plain, "Content-Transfer-Encoding: 7bit", "", "aaaa bbbb cccc", "dddd"}},
      {"empty text", [](ComposedBody& b) { b.text.clear(); }, {plain, "Content-Transfer-Encoding: 7bit", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are reset before every case, so a setting from an earlier case cannot carry over
    // into the next.
    ini_set("no_quoted_printable", "");
    ini_set("send_wrap", "");
    ComposedBody b = body("");
    c.setup(b);
    StringSink sink;
    // The test stops at the first case whose writer fails, since comparing its layout would mean
    // nothing.
    ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
    // The caller's header lines are not written here; the writer's output begins with
    // MIME-Version.
    std::vector<std::string> want = {"MIME-Version: 1.0"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(join(sink.lines), join(want));
    EXPECT_TRUE(sink.bad_lines.empty());
  }
}

TEST_F(MimeOut, SignatureAndFooterEndTheText) {
  struct Case {
    std::string name;
    std::function<void(ComposedBody&)> setup;
    std::vector<std::string> want;  // the part's encoding line and what follows
  };
  // In "an 8-bit signature makes the part quoted-printable", the text is plain ASCII "hi", so the
  // signature's bytes alone decide the encoding.
  const Case cases[] = {
      {"html type: a break line before each",
       [](ComposedBody& b) {
         // Exactly "text/html" puts a "<br>" line before the signature and before the footer; the
         // plain type in the next case gets no such lines.
         b.content_type = "text/html";
         b.text = "<p>hi</p>";
         b.signature = "Fred\r\nExample Ltd\r\n";
         b.footer_setting = "-- sent from the web";
       },
       {"Content-Transfer-Encoding: 7bit", "", "<p>hi</p>", "<br>", "Fred", "Example Ltd", "<br>",
        "-- sent from the web"}},
      {"plain type: no break lines",
       [](ComposedBody& b) {
         b.signature = "Fred";
         // "from_template" takes the footer from footer_field, split at CR LF. Its "." line is
         // kept as it is.
         b.footer_setting = "from_template";
         b.footer_field = "line 1\r\n.\r\nline 3";
       },
       {"Content-Transfer-Encoding: 7bit", "", "hi", "Fred", "line 1", ".", "line 3"}},
      {"a signature with '=' in a quoted-printable part is encoded too",
       [](ComposedBody& b) {
         b.text = "caf\xc3\xa9";
         // The text already forces quoted-printable, and the signature is encoded with its part,
         // so '=' becomes =3D.
         b.signature = "a=b";
       },
       {"Content-Transfer-Encoding: quoted-printable", "", "caf=C3=A9", "a=3Db"}},
      {"an 8-bit signature makes the part quoted-printable",
       [](ComposedBody& b) { b.signature = "J\xc3\xb6rg"; },
       {"Content-Transfer-Encoding: quoted-printable", "", "hi", "J=C3=B6rg"}},
      {"a latin-1 footer in a utf-8 part is converted",
       [](ComposedBody& b) {
         b.text = "\xc3\xa9t\xc3\xa9";
         // The part is labelled UTF-8 from its text, so the footer's Latin-1 byte E9 is written as
         // the UTF-8 pair C3 A9, shown as =C3=A9.
         b.footer_setting = "caf\xe9";
       },
       {"Content-Transfer-Encoding: quoted-printable", "", "=C3=A9t=C3=A9", "caf=C3=A9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComposedBody b = body("hi");
    c.setup(b);
    StringSink sink;
    ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
    ASSERT_GE(sink.lines.size(), 3u);
    EXPECT_EQ(join(std::vector<std::string>(sink.lines.begin() + 2, sink.lines.end())), join(c.want));
  }
}

TEST_F(MimeOut, FooterSources) {
  // Makes "sub" a directory under the templates, so "@sub" names a directory rather than a missing
  // file.
  dir_.write("tpl/sub/x.txt", "x");
  // The 600-byte line exceeds kFooterLineMax and comes back in pieces of 501 and 99; the "." line
  // is kept.
  dir_.write("tpl/foot.txt", "Visit us\r\n.\r\n" + std::string(600, 'x') + "\nbye");
  struct Case {
    std::string name, setting, field;
    std::vector<std::string> want;
    std::string log;  // a line the log must hold ("" for none)
  };
  const std::string tpl = dir_.file("tpl");
  // "@../secret" is expected with the '/' message, while "@.." has no slash and gets the ".."
  // message. A bare "@" is logged with an empty path, but a missing name with the template
  // directory in front. A directory opens but cannot be read. A program's output lines are kept,
  // its "." line too.
  const Case cases[] = {
      {"empty setting", "", "", {}, ""},
      {"text as it is", "Sent by webmail", "", {"Sent by webmail"}, ""},
      {"a template file, long lines in pieces",
       "@foot.txt",
       "",
       {"Visit us", ".", std::string(501, 'x'), std::string(99, 'x'), "bye"},
       ""},
      {"a parent directory is refused", "@../secret", "", {}, "body_add_file: / not allowed in body_add @\n"},
      {"two dots are refused", "@..", "", {}, "body_add_file: .. not allowed in body_add @\n"},
      {"a slash is refused", "@sub/foot.txt", "", {}, "body_add_file: / not allowed in body_add @\n"},
      {"a backslash is refused", "@sub\\foot.txt", "", {}, "body_add_file: \\ not allowed in body_add @\n"},
      {"a missing file",
       "@none.txt",
       "",
       {},
       "body_add_file: unable to open body_add file (" + tpl + "/none.txt) (No such file or directory)\n"},
      {"no name", "@", "", {}, "body_add_file: unable to open body_add file () (No such file or directory)\n"},
      {"a directory",
       "@sub",
       "",
       {},
       "body_add_file: unable to read body_add file (" + tpl + "/sub) (Is a directory)\n"},
      {"the field", "from_template", "one\r\ntwo\r\n", {"one", "two"}, ""},
      {"a program", "~/usr/bin/printf \"one\\ntwo\\n.\\n\"", "", {"one", "two", "."}, ""},
      {"a program that says nothing", "~/bin/true", "", {}, "body_add_spawn: pipe closed=109/err"},
      {"a program that cannot start",
       "~/nonexistent/footer",
       "",
       {},
       "body_add_spawn: spawn (/nonexistent/footer) failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join(body_add_lines(c.setting, c.field)), join(c.want));
    // Each expected message is searched after ": ", where the log line's prefix ends. The log
    // holds every earlier case's lines as well.
    if (!c.log.empty()) EXPECT_NE(log().find(": " + c.log), std::string::npos) << log();
  }
}

// ------------------------------------------------------------ multipart

// The layout with two uploads, exactly: preamble, text part, two base64
// parts, one closing delimiter after the second.
TEST_F(MimeOut, TwoUploadsLayout) {
  ComposedBody b = body("Hello\n");
  // The first upload declares no type, so it is sent as text/plain.
  b.uploads = {upload("a.txt", "", "abcd"), upload("b.bin", "application/octet-stream", "wxyz!")};
  StringSink sink;
  ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
  const std::string d = "--" + std::string(kBoundary);
  // Each part's content is followed by an empty line before the next delimiter. "abcd" encodes to
  // "YWJjZA==" and "wxyz!" to "d3h5eiE=".
  const std::vector<std::string> want = {
      "MIME-Version: 1.0",
      "Content-Type: multipart/mixed;",
      "\tboundary=\"" + std::string(kBoundary) + "\"",
      "",
      "This is a multi-part message in MIME format.",
      "",
      d,
      "Content-Type: text/plain; charset=\"iso-8859-1\"",
      "Content-Transfer-Encoding: 7bit",
      "",
      "Hello",
      "",
      d,
      "Content-Type: text/plain; name=\"a.txt\"",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; filename=\"a.txt\"",
      "",
      "YWJjZA==",
      "",
      d,
      "Content-Type: application/octet-stream; name=\"b.bin\"",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; filename=\"b.bin\"",
      "",
      "d3h5eiE=",
      "",
      d + "--",
  };
  EXPECT_EQ(join(sink.lines), join(want));
}

TEST_F(MimeOut, WholeMessagesAsAReaderSeesThem) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  const std::string all = bytes_0_255();
  struct Case {
    std::string name;
    std::function<void(ComposedBody&)> setup;
    std::string want;  // the reader's report, after the subject line
    std::vector<std::pair<int, std::string>> texts;
    std::vector<std::pair<int, std::string>> bytes;
  };
  const Case cases[] = {
      {"html alternative only",
       [](ComposedBody& b) {
         // The plain text is UTF-8 and the HTML is ASCII. Each alternative is labelled by its own
         // bytes: UTF-8 quoted-printable for the text, iso-8859-1 7bit for the HTML.
         b.text =
             "Gr\xc3\xbc\xc3\x9f"
             "e\n";
         b.html = "<p>Gr&uuml;&szlig;e</p>\n";
         // The signature ends both alternatives. In the HTML part it follows a "<br>" line, as the
         // expected HTML text shows.
         b.signature = "Fred";
       },
       "0 multipart/alternative cs=- fn=- cte=- def=\n"
       "1 text/plain cs=UTF-8 fn=- cte=quoted-printable def=\n"
       "2 text/html cs=iso-8859-1 fn=- cte=7bit def=\n",
       {{1,
         "Gr\xc3\xbc\xc3\x9f"
         "e\nFred\n"},
        {2, "<p>Gr&uuml;&szlig;e</p>\n<br>\nFred\n"}},
       {}},
      {"html alternative and uploads",
       [&](ComposedBody& b) {
         b.text = "caf\xe9 cr\xe8me\n";  // ISO-8859-1 from an old page
         // The HTML is UTF-8 while the plain text is Latin-1. The reader converts both to UTF-8
         // when it writes the .txt files, which is why the expected texts are UTF-8.
         b.html = "<p>\xc3\xa9t\xc3\xa9</p>";
         b.footer_setting = "-- webmail";
         // All 256 byte values must survive base64. The upload with no declared type is reported
         // as text/plain.
         b.uploads = {upload("all-bytes.bin", "application/octet-stream", all), upload("four.txt", "", "1234")};
       },
       "0 multipart/mixed cs=- fn=- cte=- def=\n"
       "1 multipart/alternative cs=- fn=- cte=- def=\n"
       "2 text/plain cs=ISO-8859-1 fn=- cte=quoted-printable def=\n"
       "3 text/html cs=UTF-8 fn=- cte=quoted-printable def=\n"
       "4 application/octet-stream cs=- fn=all-bytes.bin cte=base64 def=\n"
       "5 text/plain cs=- fn=four.txt cte=base64 def=\n",
       {{2, "caf\xc3\xa9 cr\xc3\xa8me\n-- webmail\n"}, {3, "<p>\xc3\xa9t\xc3\xa9</p>\n<br>\n-- webmail\n"}},
       {{4, all}, {5, "1234"}}},
      {"names and types from outside",
       [&](ComposedBody& b) {
         // Names keep only what follows the last '/', '\' or ':'. The CR LF name keeps "
         // header.txt" after its ':', trimmed, and its CR LF type becomes octet-stream. The
         // Latin-1 name reads back as UTF-8, a double quote as an apostrophe, and an empty name as
         // "attachment".
         b.uploads = {
             upload("C:\\Users\\me\\report.pdf", "application/pdf", "%PDF"),
             upload("../../etc/passwd", "", "root"),
             upload("evil\r\nX-Bad: header.txt", "text/html\r\nX-Bad: y", "evil"),
             upload("Gr\xc3\xbc\xc3\x9f"
                    "e \xe2\x82\xac.txt",
                    "text/plain", "utf8"),
             upload("caf\xe9.txt", "image/png", "latin"),
             upload("a\"b.txt", "text/plain; charset=x", "quote"),
             upload("", "text/plain", "noname"),
         };
       },
       "0 multipart/mixed cs=- fn=- cte=- def=\n"
       "1 text/plain cs=iso-8859-1 fn=- cte=7bit def=\n"
       "2 application/pdf cs=- fn=report.pdf cte=base64 def=\n"
       "3 text/plain cs=- fn=passwd cte=base64 def=\n"
       "4 application/octet-stream cs=- fn=header.txt cte=base64 def=\n"
       "5 text/plain cs=- fn=Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac.txt cte=base64 def=\n"
       "6 image/png cs=- fn=caf\xc3\xa9.txt cte=base64 def=\n"
       "7 application/octet-stream cs=- fn=a'b.txt cte=base64 def=\n"
       "8 text/plain cs=- fn=attachment cte=base64 def=\n",
       {},
       {{2, "%PDF"}, {3, "root"}, {4, "evil"}, {5, "utf8"}, {6, "latin"}, {7, "quote"}, {8, "noname"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComposedBody b = body("hi");
    // The text is "hi" unless a case replaces it; in a mixed message it is part 1.
    c.setup(b);
    StringSink sink;
    ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
    // An empty def= on every line means the parser noted no defect in any part.
    EXPECT_EQ(parse(sink), "subject=Test\n" + c.want);
    for (const auto& [i, t] : c.texts) EXPECT_EQ(part_text(i), t) << i;
    for (const auto& [i, t] : c.bytes) EXPECT_EQ(part_bytes(i), t) << i;
  }
}

// A header name with a line break in it cannot add a header: the part's
// headers are the three written, whatever the name holds.
TEST_F(MimeOut, AttachmentHeadersStayInTheirLines) {
  struct Case {
    std::string_view name, type;
    std::vector<std::string> want;
  };
  // The first name has no '/', '\' or ':', so all of it is kept, with each CR and LF turned into a
  // blank. The second name is not ASCII: name= carries an RFC 2047 B word and filename*= an RFC
  // 2231 percent-encoded value, each on a continuation line, and the type's outer blanks are
  // trimmed.
  const Case cases[] = {
      {"x\r\nBcc a@b\r\n.txt",
       "text/plain\r\nBcc: a@b",
       {"Content-Type: application/octet-stream; name=\"x  Bcc a@b  .txt\"", "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment; filename=\"x  Bcc a@b  .txt\""}},
      {"r\xc3\xa9sum\xc3\xa9.pdf",
       " application/pdf ",
       {"Content-Type: application/pdf;", "\tname=\"=?UTF-8?B?csOpc3Vtw6kucGRm?=\"",
        "Content-Transfer-Encoding: base64", "Content-Disposition: attachment;",
        "\tfilename*=UTF-8''r%C3%A9sum%C3%A9.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only name and type are read here, so the path is left empty.
    EXPECT_EQ(join(attach_header_lines(Upload{std::string(c.name), "", std::string(c.type)})), join(c.want));
  }
  // A long name is cut to kAttachNameMax bytes, never inside a character.
  std::string longname = "x";
  // "x" and 150 two-byte characters make 301 bytes. A cut at 200 would fall after the first byte
  // of the hundredth character (1 + 99 * 2 = 199), so the name stops at 199.
  for (int i = 0; i < 150; ++i) longname += "\xc3\xa9";
  const std::string cut = attach_header_name(longname);
  EXPECT_EQ(cut.size(), kAttachNameMax - 1);
  EXPECT_TRUE(utf8_valid(cut));
}

TEST_F(MimeOut, SubjectAndLargeUploadRoundTrip) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  // 3145745 bytes are 55188 full 57-byte groups (3145716 bytes) plus a 29-byte rest, which gives a
  // 40-character last line. The test expects no other written line to be 76 characters long, so
  // exactly 55188 lines have that length.
  const std::string big = pseudo_random(3 * 1024 * 1024 + 17);
  ComposedBody b = body("See the file.\n");
  b.uploads = {upload("big.bin", "application/octet-stream", big),
               upload("tiny.bin", "", std::string("\x00\xff\x10\x80", 4))};
  StringSink sink;
  ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
  std::size_t b64 = 0;
  for (const std::string& l : sink.lines)
    if (l.size() == 76) ++b64;
  EXPECT_EQ(b64, big.size() / kB64LineBytes);
  std::string subject = "Der Bericht";
  for (int i = 0; i < 8; ++i) subject += " f\xc3\xbcr M\xc3\xbcller & S\xc3\xb6hne";
  // The long UTF-8 subject must be folded over several lines (CR LF and a blank), and the reader
  // must unfold and decode it back to the same text.
  const std::string encoded = encode_rfc1522(subject, "", 9);
  EXPECT_NE(encoded.find("\r\n "), std::string::npos);
  const std::string report = parse(sink, encoded);
  EXPECT_EQ(report.substr(0, report.find('\n')), "subject=" + subject);
  // Parts 0 and 1 are the multipart/mixed and the text, so the uploads are parts 2 and 3.
  EXPECT_EQ(part_bytes(2), big);
  EXPECT_EQ(part_bytes(3), std::string("\x00\xff\x10\x80", 4));
}

TEST_F(MimeOut, LatinOneSubjectAndBodyRoundTrip) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  ComposedBody b = body("Un caf\xe9 cr\xe8me, s'il vous pla\xeet.\n");
  b.uploads = {upload("n.txt", "text/plain", "note")};
  StringSink sink;
  ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
  const std::string encoded = encode_rfc1522("Caf\xe9 au lait", "", 9);
  // Only the word holding the 8-bit byte becomes an encoded word, labelled ISO-8859-1; " au lait"
  // stays as it is.
  EXPECT_EQ(encoded, "=?ISO-8859-1?B?Q2Fm6Q==?= au lait");
  EXPECT_EQ(parse(sink, encoded),
            "subject=Caf\xc3\xa9 au lait\n"
            "0 multipart/mixed cs=- fn=- cte=- def=\n"
            "1 text/plain cs=ISO-8859-1 fn=- cte=quoted-printable def=\n"
            "2 text/plain cs=- fn=n.txt cte=base64 def=\n");
  // The reader decodes the ISO-8859-1 part and writes it as UTF-8, so é appears as C3 A9.
  EXPECT_EQ(part_text(1), "Un caf\xc3\xa9 cr\xc3\xa8me, s'il vous pla\xc3\xaet.\n");
}

// ------------------------------------------------------------ failures

// A sink that fails at any line stops the writer at once.
TEST_F(MimeOut, FailedWriteStopsAtOnce) {
  ComposedBody b = body("caf\xc3\xa9\n");
  b.html = "<p>hi</p>";
  b.signature = "Fred";
  b.footer_setting = "bye";
  // One message exercises every layout piece: a mixed part holding an alternative,
  // quoted-printable text with signature and footer, and two uploads. The 500 bytes give nine
  // base64 lines (8 * 57 + 44).
  b.uploads = {upload("a.bin", "", pseudo_random(500)), upload("b.bin", "", "abcd")};
  StringSink whole;
  ASSERT_EQ(write_mime_body(b, whole), BodyResult::kOk);
  // A first write with no limit counts the lines. Each limit from 0 to one less than that count
  // makes a different line fail, and the writer must report kWriteFailed with exactly that many
  // lines held.
  for (long limit = 0; limit < static_cast<long>(whole.lines.size()); ++limit) {
    SCOPED_TRACE(limit);
    StringSink sink;
    sink.limit = limit;
    EXPECT_EQ(write_mime_body(b, sink), BodyResult::kWriteFailed);
    EXPECT_EQ(static_cast<long>(sink.lines.size()), limit);
  }
}

TEST_F(MimeOut, UnreadableUploadAbandonsTheMessage) {
  ComposedBody b = body("hi");
  // The second path is never written, so opening it fails after the first upload has been sent.
  b.uploads = {upload("a.txt", "", "abcd"), Upload{"b.txt", dir_.file("gone.tmp"), ""}};
  StringSink sink;
  EXPECT_EQ(write_mime_body(b, sink), BodyResult::kUploadUnreadable);
  EXPECT_NE(log().find(": temp attach file problem " + dir_.file("gone.tmp") + " No such file or directory\n"),
            std::string::npos)
      << log();
  // The closing delimiter is never written; the message is left unfinished for the caller to
  // abandon.
  EXPECT_NE(sink.lines.back(), "--" + std::string(kBoundary) + "--");
}

// ------------------------------------------------------------ uploads of a request

std::string form_file(std::string_view field, std::string_view fname, std::string_view type, std::string_view data) {
  // One part of a multipart/form-data body with boundary XyZ; the caller appends "--XyZ--" to
  // close the body.
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
         std::string(fname) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" + std::string(data) + "\r\n";
}

class MimeOutUploads : public MimeOut {
 protected:
  // post - decodes a request body as the form decoder does.
  void post(std::string_view content_type, const std::string& req) {
    // The copy is kept as a member because fmemopen reads from req_'s buffer until TearDown closes
    // the stream.
    req_ = req;
    ::setenv("CONTENT_TYPE", std::string(content_type).c_str(), 1);
    ::setenv("CONTENT_LENGTH", std::to_string(req_.size()).c_str(), 1);
    in_ = ::fmemopen(req_.data(), req_.size(), "rb");
    ASSERT_NE(in_, nullptr);
    set_body_input(in_);
    // form_get decodes the stream by CONTENT_TYPE and CONTENT_LENGTH, as for a CGI request;
    // uploaded files land in temp_area.
    form_get();
  }
  void TearDown() override {
    // The base TearDown runs first and detaches the body input before the stream is closed.
    MimeOut::TearDown();
    if (in_) (void)std::fclose(in_);
    ::unsetenv("CONTENT_TYPE");
    ::unsetenv("CONTENT_LENGTH");
  }
  std::string req_;
  FILE* in_ = nullptr;
};

TEST_F(MimeOutUploads, CheckAttachments) {
  struct Case {
    std::string name;
    int umax_kb;
    std::vector<std::string> want;  // "name type size"
    int too_large;
    std::vector<std::string> log;  // lines the log must hold
  };
  // The sizes are 4, 3, 2100 and 10 bytes, and field indexes count from 0. With no limit, the
  // 3-byte file is ignored (kTinyUpload) and the others are kept in field order. With 1 kbyte,
  // attach3 brings the total past 2100 bytes (2 kbytes), so it is deleted and logged with 2100 /
  // 1024 = 2. attach4 comes with the total still above 1 kbyte and is logged with 10 / 1024 = 0.
  const Case cases[] = {
      {"no limit: all but the tiny one",
       0,
       {"four.bin application/x-four 4", "big.bin application/octet-stream 2100", "ok.txt text/plain 10"},
       0,
       {"attach file 0 (", ") 4 bytes\n"}},
      // The running total counts every file, refused ones too.
      {"a limit of 1 kbyte",
       1,
       {"four.bin application/x-four 4"},
       2,
       {"E19: Attach file 2 (", ") 2 kbytes too large to send\n", "E19: Attach file 3 (", ") 0 kbytes too large"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case decodes a fresh request with its own upload files, since the limited case deletes
    // some of them.
    form_reset();
    form_set_upload_gate([] { return true; });
    post("multipart/form-data; boundary=XyZ",
         form_file("attach", "four.bin", "application/x-four", "1234") +
             form_file("attach2", "tiny", "text/plain", "abc") +
             form_file("attach3", "big.bin", "application/octet-stream", std::string(2100, 'b')) +
             form_file("attach4", "ok.txt", "text/plain", "0123456789") + "--XyZ--\r\n");
    // The paths are taken before check_attachments, so their deletion can be checked after it.
    const std::string p3 = form_find("attach3"), p4 = form_find("attach4");
    // Starting at -1 shows that check_attachments sets the count even when it is 0.
    int too_large = -1;
    const std::vector<Upload> ups = check_attachments(c.umax_kb, too_large);
    std::vector<std::string> got;
    for (const Upload& u : ups) {
      EXPECT_TRUE(form_is_upload_path(u.path));
      struct stat sb {};
      // stat gives the file's size on disk, or -1 once the file is gone.
      got.push_back(u.name + " " + u.type + " " +
                    std::to_string(::stat(u.path.c_str(), &sb) == 0 ? static_cast<long>(sb.st_size) : -1L));
    }
    EXPECT_EQ(join(got), join(c.want));
    EXPECT_EQ(too_large, c.too_large);
    // Refused files are gone; the others stay for the request's end.
    EXPECT_EQ(::access(p3.c_str(), F_OK) == 0, c.too_large == 0);
    EXPECT_EQ(::access(p4.c_str(), F_OK) == 0, c.too_large == 0);
    for (const std::string& l : c.log) EXPECT_NE(log().find(l), std::string::npos) << l << "\n" << log();
  }
}

// A field is request data: only the file of an upload of this request is
// ever looked at.
TEST_F(MimeOutUploads, FieldNamingAnotherFileIsIgnored) {
  const std::string victim = dir_.write("victim.txt", "secret data");
  // A urlencoded post has no uploads, so both fields name files that are not uploads of this
  // request.
  post("application/x-www-form-urlencoded", "attach=" + victim + "&attach2=%2Fetc%2Fpasswd");
  EXPECT_TRUE(check_attachments(1).empty());
  // The named file is neither attached nor deleted: its content is unchanged.
  EXPECT_EQ(test::read_file(victim), "secret data");
  EXPECT_NE(log().find("attach field attach does not name an upload of this request"), std::string::npos);
}

// ------------------------------------------------------------ forwarding

class MimeOutForward : public MimeOut {
 protected:
  void SetUp() override {
    MimeOut::SetUp();
    // A current user is needed for fld_item to give folder 1's path.
    user_set_current("fred@pop.example.org");
  }
  // store - writes a message file of folder 1 and returns its id text.
  std::string store(int id, std::string_view text) {
    const std::string path = fld_item(1, id);
    // The folder directory may not exist yet, so it is made before the write.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::write_file(path, text);
    return std::to_string(id);
  }
};

// A nested alternative with no name, then two named parts: a base64 PDF whose Content-Type is
// folded, and a quoted-printable text with its headers in reverse order and a line starting with
// '.'.
constexpr std::string_view kStored =
    "From: ann@example.org\n"
    "Subject: files\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "preamble\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain\n"
    "\n"
    "the original text\n"
    "--inner\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>the original text</p>\n"
    "--inner--\n"
    "\n"
    "--outer\n"
    "Content-Type: application/pdf;\n"
    " name=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
    "\n"
    "JVBERi0xLjQK\n"
    "--outer\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "Content-Type: text/plain; charset=\"utf-8\"; name=\"notes.txt\"\n"
    "\n"
    "a =3D b caf=C3=A9\n"
    ".dot line\n"
    "--outer--\n"
    "epilogue\n";

TEST_F(MimeOutForward, NamedPartsAreCopied) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  ComposedBody b = body("Here they are.\n");
  b.forward = ForwardSource{1, store(7, kStored)};
  StringSink sink;
  ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
  // Copied line for line: the headers, the blank line, the content.
  const std::string d = "--" + std::string(kBoundary);
  // The first 11 lines are MIME-Version, the two multipart header lines, a blank, the preamble, a
  // blank, a delimiter, the text part's two headers, its blank and "Here they are.". The tail
  // starts with the blank line that ends the text part.
  const std::vector<std::string> tail(sink.lines.begin() + 11, sink.lines.end());
  // Only the named parts are copied, not the nested alternative. The folded name line, the header
  // order and ".dot line" stay as they were stored.
  EXPECT_EQ(join(tail),
            join({"", d, "Content-Type: application/pdf;", " name=\"report.pdf\"", "Content-Transfer-Encoding: base64",
                  "Content-Disposition: attachment; filename=\"report.pdf\"", "", "JVBERi0xLjQK", "", d,
                  "Content-Transfer-Encoding: quoted-printable",
                  "Content-Type: text/plain; charset=\"utf-8\"; name=\"notes.txt\"", "", "a =3D b caf=C3=A9",
                  ".dot line", "", d + "--"}));
  EXPECT_EQ(parse(sink),
            "subject=Test\n"
            "0 multipart/mixed cs=- fn=- cte=- def=\n"
            "1 text/plain cs=iso-8859-1 fn=- cte=7bit def=\n"
            "2 application/pdf cs=- fn=report.pdf cte=base64 def=\n"
            "3 text/plain cs=utf-8 fn=notes.txt cte=quoted-printable def=\n");
  // "JVBERi0xLjQK" is the base64 of "%PDF-1.4\n".
  EXPECT_EQ(part_bytes(2), "%PDF-1.4\n");
  // The reader undoes the quoted-printable: =3D becomes '=' and =C3=A9 becomes é.
  EXPECT_EQ(part_text(3), "a = b caf\xc3\xa9\n.dot line\n");
}

TEST_F(MimeOutForward, WithUploadsAndFailures) {
  struct Case {
    std::string name;
    std::string item;
    std::string log;
  };
  std::string many = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n";
  // 31 headers come before the Content-Type that carries the name, one more than kFwdHeadMax (30).
  // So the part is skipped, and the 31st header, "X-Header-30: v", is named in the log.
  for (int i = 0; i < 31; ++i) many += "X-Header-" + std::to_string(i) + ": v\n";
  many += "Content-Type: text/plain; name=\"late.txt\"\n\nlate\n--b--\n";
  // An item that is not a number gets the same get_item failure as a missing one.
  const Case cases[] = {
      {"a message that is not there", "99", "forward_attachments: get_item failed for original item (fld=1,item=99)\n"},
      {"not a number", "x/../../etc",
       "forward_attachments: get_item failed for original item (fld=1,item=x/../../etc)\n"},
      {"too many headers before the name", store(8, many),
       "forward_attachments: too many headers, filename not found, skipping attachment (X-Header-30: v)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComposedBody b = body("hi");
    b.forward = ForwardSource{1, c.item};
    b.uploads = {upload("u.txt", "text/plain", "upload")};
    StringSink sink;
    // These failures only leave the forwarded parts out; the result is still kOk.
    ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
    EXPECT_NE(log().find(": " + c.log), std::string::npos) << log();
    // The message is whole: the upload is there and the multipart closed.
    EXPECT_EQ(sink.lines.back(), "--" + std::string(kBoundary) + "--");
    // Counting from the end: the closing delimiter, a blank line, then the upload's single base64
    // line, which is "upload" encoded.
    EXPECT_EQ(sink.lines[sink.lines.size() - 3], "dXBsb2Fk");
  }
  // Without uploads the forwarded parts still end with the closing delimiter.
  ComposedBody b = body("hi");
  // With no uploads and no part copied, forwarding alone still gives a multipart body, and its
  // closing delimiter must still be written.
  b.forward = ForwardSource{1, "99"};
  StringSink sink;
  ASSERT_EQ(write_mime_body(b, sink), BodyResult::kOk);
  EXPECT_EQ(sink.lines.back(), "--" + std::string(kBoundary) + "--");
}

}  // namespace
}  // namespace ondral

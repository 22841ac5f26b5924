// send_request_test.cpp - composing and sending as whole requests: the
// built program posts to a real SMTP server (aiosmtpd with AUTH and TLS)
// after checking the password against a real Dovecot, and every message
// that arrives is read back by an independent MIME parser (Python's email
// package) and compared with what was composed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/dovecot.h"
#include "support/mailbox.h"
#include "support/parsed_mail.h"
#include "support/smtp.h"

namespace ondral::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One uploaded file: the form field it is posted under, the file name, the content type and the
// raw bytes.
struct File {
  std::string field, name, type, bytes;
};

// The compose template comes back whenever a send is refused. The sent template shows the
// recipient fields escaped, so tests can check what the program accepted.
const char* kTemplates[][2] = {
    {"send.tpl", "COMPOSE error=[%%error%%] info=[%%info_msg%%] to=[%%h_from%%] subject=[%%h_subject%%]\n"},
    {"sentok.tpl", "SENT to=[%%h_to%%] cc=[%%h_cc%%] bcc=[%%h_bcc%%] info=[%%info_msg%%]\n"},
    {"error.tpl", "ERROR [%%error%%]\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
};

class SendRequest : public ::testing::Test {
 protected:
  // Dovecot and the SMTP server are shared instances, and the test is skipped when either cannot
  // be started. clear() empties the messages received so far, so wait_messages counts from zero in
  // each test.
  void SetUp() override {
    dovecot_ = Dovecot::instance();
    if (dovecot_ == nullptr) GTEST_SKIP() << Dovecot::unavailable_reason();
    smtp_ = Smtp::instance({});
    if (smtp_ == nullptr) GTEST_SKIP() << Smtp::unavailable_reason();
    smtp_->clear();
    for (const auto& t : kTemplates) site_.tpl(t[0], t[1]);
    ini();
    mb_ = std::make_unique<Mailbox>(site_);
    // Stores the password the program presents for the first POP account, so the check against
    // Dovecot succeeds for the mailbox's user.
    mb_->settings([](UserRecord& u) { u.pop[0].xpop_pass = "alice pw"; });
  }

  // Writes a whole new configuration each call, replacing the previous one. POP goes to Dovecot,
  // and SMTP goes to the given server (or the shared one); a nonzero port overrides that server's
  // port. Extra settings are appended last. The upload directory is created first, so temp_area
  // always exists.
  void ini(const std::string& extra = {}, const Smtp* server = nullptr, int port = 0) {
    const Smtp* s = server ? server : smtp_;
    fs::create_directories(uploads_.path());
    site_.ini("hash_method 2\npophost 127.0.0.1\nport " + std::to_string(dovecot_->port()) +
              "\nsmtphost 127.0.0.1\nsmtp_port " + std::to_string(port ? port : s->port()) +
              "\nsmtp_auth true\nsmtp_tls off\ndomain example.org\ntemp_area " + uploads_.path() + "\n" + extra);
  }

  // post - the compose form as a browser posts it (multipart, the token first).
  CgiResult post(const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<File>& files = {}) {
    // The raw bytes of each part are copied in unchanged, so the boundary string must never occur
    // inside a field or a file.
    const std::string b = "----ondraltestboundary7MA4YWxk";
    std::string body;
    auto part = [&](const std::string& name, const std::string& value, const File* f) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      // Only file parts get a filename and Content-Type, which is how the program tells uploads
      // from plain fields.
      if (f) body += "; filename=\"" + f->name + "\"\r\nContent-Type: " + f->type;
      body += "\r\n\r\n" + value + "\r\n";
    };
    // The token and the dosend command come first, as a browser would send them.
    part("utoken", mb_->token(), nullptr);
    part("cmd", "dosend", nullptr);
    for (const auto& [k, v] : fields) part(k, v, nullptr);
    for (const File& f : files) part(f.field, f.bytes, &f);
    body += "--" + b + "--\r\n";
    return site_.post("", body, "multipart/form-data; boundary=" + b);
  }

  // uploads_left - files still in the upload area.
  int uploads_left() const {
    int n = 0;
    // Counts every entry left in the upload area; 0 shows the program removed its temporary files.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(uploads_.path())) ++n;
    return n;
  }

  Site site_;
  TempDir uploads_;
  TempDir scratch_;  // the parser's files
  Dovecot* dovecot_ = nullptr;
  Smtp* smtp_ = nullptr;
  std::unique_ptr<Mailbox> mb_;
};

TEST_F(SendRequest, Utf8MessageArrivesAsComposedAndBccStaysInTheEnvelope) {
  // Lines starting with "." and ".." must survive SMTP dot-stuffing unchanged. The text also mixes
  // CRLF line ends with non-ASCII characters.
  const std::string text = "Hallo Bob,\r\n.hidden line\r\n..two dots\r\n\r\nGrüße aus Köln – €5\r\n";
  const CgiResult r = post({{"to", "Bob Builder <bob@example.org>"},
                            {"cc", "carol@example.org"},
                            {"bcc", "dave@example.org"},
                            {"subject", "Grüße aus Köln"},
                            {"message", text}});
  ASSERT_THAT(r.out, HasSubstr("SENT to=[Bob Builder &lt;bob@example.org&gt;]")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  const Smtp::Message& m = msgs[0];
  EXPECT_EQ(m.mail_from, "alice@example.org");
  EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"bob@example.org", "carol@example.org", "dave@example.org"}));
  EXPECT_EQ(m.auth_user, "alice");
  EXPECT_THAT(m.eml, Not(HasSubstr("dave")));
  const Parsed p = parse_mail(scratch_, m.eml);
  EXPECT_EQ(p.at("h.subject.0"), "Grüße aus Köln");
  EXPECT_EQ(p.at("h.to.0"), "Bob Builder <bob@example.org>");
  EXPECT_EQ(p.at("h.cc.0"), "carol@example.org");
  EXPECT_EQ(p.count("h.bcc.0"), 0U);
  EXPECT_EQ(p.at("p.0.type"), "text/plain");
  EXPECT_EQ(p.at("p.0.charset"), "utf-8");
  // lf() normalizes line endings on both sides, so only the text is compared, not the transfer
  // line form.
  EXPECT_EQ(lf(p.at("p.0.text")), lf(text));
  EXPECT_EQ(p.at("defects"), "");
  // 998 characters is the most a mail line may hold under RFC 5322.
  EXPECT_LE(std::stoi(p.at("max_line")), 998);
}

TEST_F(SendRequest, AttachmentsArriveByteForByte) {
  std::string binary;
  // 4 KiB of a fixed byte pattern and 10 MiB from a multiplicative hash give byte sequences that
  // no text conversion could pass through unchanged.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 7 + (i >> 8));
  std::string big(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761U) >> 13);
  const std::vector<File> files = {{"attach", "all bytes.bin", "application/octet-stream", binary},
                                   {"attach2", "tiny.txt", "text/plain", "abcd"},
                                   {"attach3", "big.dat", "application/octet-stream", big}};
  const CgiResult r = post({{"to", "bob@example.org"}, {"subject", "files"}, {"message", "three files\r\n"}}, files);
  ASSERT_THAT(r.out, HasSubstr("SENT")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  const Parsed p = parse_mail(scratch_, msgs[0].eml);
  EXPECT_EQ(p.at("p.0.type"), "multipart/mixed");
  EXPECT_EQ(lf(p.at("p.1.text")), "three files\n");
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Parts are numbered depth-first: p.0 is the multipart/mixed container and p.1 the text, so
    // file i is p.(i+2).
    const std::string k = "p." + std::to_string(i + 2) + ".";
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(p.at(k + "filename"), files[i].name);
    EXPECT_EQ(p.at(k + "size"), std::to_string(files[i].bytes.size()));
    EXPECT_EQ(p.at(k + "sha256"), sha256(scratch_, files[i].bytes));
  }
  EXPECT_LE(std::stoi(p.at("max_line")), 998);
  EXPECT_EQ(uploads_left(), 0) << "uploads removed after sending";
}

// With both an HTML body and an attachment, the expected tree is mixed → alternative (plain p.2,
// HTML p.3) → attachment p.4.
TEST_F(SendRequest, HtmlAlternativeWithAttachmentsIsMixedHoldingAlternative) {
  const CgiResult r = post({{"to", "bob@example.org"},
                            {"subject", "both"},
                            {"message", "plain words\r\n"},
                            {"message_html", "<p>rich <b>words</b></p>\r\n"}},
                           {{"attach", "data.bin", "application/octet-stream", "\x01\x02\x03\x04\xff"}});
  ASSERT_THAT(r.out, HasSubstr("SENT")) << r.out << site_.log();
  const auto msgs = smtp_->wait_messages(1);
  ASSERT_EQ(msgs.size(), 1U);
  const Parsed p = parse_mail(scratch_, msgs[0].eml);
  EXPECT_EQ(p.at("p.0.type"), "multipart/mixed");
  EXPECT_EQ(p.at("p.1.type"), "multipart/alternative");
  EXPECT_EQ(lf(p.at("p.2.text")), "plain words\n");
  EXPECT_EQ(p.at("p.3.type"), "text/html");
  EXPECT_THAT(p.at("p.3.text"), HasSubstr("<p>rich <b>words</b></p>"));
  EXPECT_EQ(p.at("p.4.filename"), "data.bin");
  EXPECT_EQ(p.at("p.4.sha256"), sha256(scratch_, "\x01\x02\x03\x04\xff"));
  EXPECT_EQ(p.at("defects"), "");
}

// Every field that reaches a header line or an SMTP command, with a line
// break (raw or as the browser would encode it), a NUL or a great length:
// no header and no command is ever added.
TEST_F(SendRequest, HostileFieldValuesInjectNothing) {
  const std::vector<std::string> fields = {"to",    "cc",         "bcc",       "subject",
                                           "reply", "h_priority", "send_date", "content_type"};
  const std::vector<std::string> values = {"x\r\nX-Injected: yes\r\nRCPT TO:<evil@example.net>",
                                           "x\nX-Injected: yes",
                                           "x\rX-Injected: yes",
                                           std::string("x\0X-Injected: yes", 17),
                                           std::string(5000, 'y') + "\r\nX-Injected: yes",
                                           std::string(5000, 'y')};
  int sent = 0;
  for (const std::string& f : fields) {
    for (const std::string& v : values) {
      SCOPED_TRACE(f + " = " + v.substr(0, 40));
      std::vector<std::pair<std::string, std::string>> form = {
          {"to", "bob@example.org"}, {"subject", "s"}, {"message", "m\r\n"}};
      bool replaced = false;
      // Replaces the base value when the field is already in the form; otherwise the field is
      // appended.
      for (auto& kv : form)
        if (kv.first == f) kv.second = v, replaced = true;
      if (!replaced) form.emplace_back(f, v);
      const CgiResult r = post(form);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Any value holding CR or LF must be refused with the line-break message; NUL and long
      // values go on to be sent.
      if (v.find_first_of("\r\n") != std::string::npos) {
        EXPECT_THAT(r.out, HasSubstr("may not hold a line break")) << r.out;
        continue;
      }
      if (r.out.find("SENT") == std::string::npos) continue;  // a server may refuse a huge value
      // sent counts messages accepted so far; wait_messages returns all messages since clear(), so
      // back() is the one from this post.
      const auto msgs = smtp_->wait_messages(++sent);
      ASSERT_EQ(static_cast<int>(msgs.size()), sent);
      const Smtp::Message& m = msgs.back();
      const Parsed p = parse_mail(scratch_, m.eml);
      EXPECT_EQ(p.count("h.x-injected.0"), 0U) << m.eml.substr(0, 2000);
      // The recorded SMTP commands must carry nothing from the injected value, so no extra RCPT or
      // header could have been sent.
      for (const std::string& c : m.commands) EXPECT_THAT(c, Not(HasSubstr("X-Injected"))) << c;
      for (const std::string& to : m.rcpt_tos) EXPECT_NE(to, "evil@example.net");
      EXPECT_LE(std::stoi(p.at("max_line")), 998);
    }
  }
}

TEST_F(SendRequest, SettingsShapeTheHeaders) {
  // The first message goes out with every hiding option set and the second with defaults. Messages
  // arrive in order, so msgs[0] is the hidden one.
  ini("fix_from true\nhide_x_mailer true\nhide_ip true\nno_sender true\n");
  ASSERT_THAT(post({{"to", "bob@example.org"}, {"subject", "s"}, {"message", "m\r\n"}}).out, HasSubstr("SENT"));
  ini();
  ASSERT_THAT(post({{"to", "bob@example.org"}, {"subject", "s"}, {"message", "m\r\n"}}).out, HasSubstr("SENT"));
  const auto msgs = smtp_->wait_messages(2);
  ASSERT_EQ(msgs.size(), 2U);
  const Parsed hidden = parse_mail(scratch_, msgs[0].eml);
  EXPECT_EQ(hidden.at("h.from.0"), "alice@example.org");
  EXPECT_EQ(hidden.count("h.x-mailer.0") + hidden.count("h.x-user-info.0") + hidden.count("h.sender.0"), 0U);
  const Parsed shown = parse_mail(scratch_, msgs[1].eml);
  EXPECT_THAT(shown.at("h.x-mailer.0"), HasSubstr("Ondral Web to Mail Gateway 2.8a"));
  // The program reports the client address, which is loopback here.
  EXPECT_EQ(shown.at("h.x-user-info.0"), "127.0.0.1");
  EXPECT_EQ(shown.at("h.sender.0"), "alice@example.org");
}

TEST_F(SendRequest, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    const char* says;
  };
  const Case cases[] = {
      {"no recipient", {{"subject", "s"}}, "To: must be specified"},
      {"encryption asked for", {{"to", "bob@example.org"}, {"pgpto", "bob"}}, "Encrypted or signed mail"},
      {"signing asked for", {{"to", "bob@example.org"}, {"send_sign", "1"}}, "Encrypted or signed mail"},
      {"someone else's sender address", {{"to", "bob@example.org"}, {"reply", "ceo@example.com"}}, "your own address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiResult r = post(c.form, {{"attach", "a.txt", "text/plain", "some bytes"}});
    EXPECT_THAT(r.out, HasSubstr(c.says)) << r.out;
    EXPECT_THAT(r.out, HasSubstr("COMPOSE")) << "the form comes back with what was typed";
    EXPECT_EQ(uploads_left(), 0);
  }
  // The server must have received nothing from any refused case.
  EXPECT_EQ(smtp_->wait_messages(0).size(), 0U);
}

TEST_F(SendRequest, ARefusedLongMessageComesBackWhole) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a long letter <&>\r\n";
  // Replaces the compose template for this test only, so the message field is shown escaped.
  site_.tpl("send.tpl", "COMPOSE error=[%%error%%] message=[%%h_message%%]\n");
  const CgiResult r = post({{"subject", "s"}, {"message", text}});
  EXPECT_THAT(r.out, HasSubstr("To: must be specified"));
  // The first and last of the 400 lines must both come back, escaped, so the text was neither
  // truncated nor left raw.
  EXPECT_THAT(r.out, HasSubstr("line 0 of a long letter &lt;&amp;&gt;"));
  EXPECT_THAT(r.out, HasSubstr("line 399 of a long letter &lt;&amp;&gt;"));
}

TEST_F(SendRequest, AFileThatCouldNotBeKeptStopsTheMessage) {
  // The configuration is written inline so temp_area names a subdirectory nobody creates, and the
  // upload cannot be stored.
  site_.ini("hash_method 2\npophost 127.0.0.1\nport " + std::to_string(dovecot_->port()) +
            "\nsmtphost 127.0.0.1\nsmtp_port " + std::to_string(smtp_->port()) +
            "\nsmtp_auth true\nsmtp_tls off\ndomain example.org\ntemp_area " + uploads_.path() + "/missing\n");
  const CgiResult r = post({{"to", "bob@example.org"}, {"subject", "s"}},
                           {{"attach", "report.pdf", "application/pdf", "%PDF-1.4 data"}});
  EXPECT_THAT(r.out, HasSubstr("report.pdf could not be received")) << r.out;
  EXPECT_EQ(smtp_->wait_messages(0).size(), 0U);
}

TEST_F(SendRequest, DailyLimitCountsHiddenCopies) {
  // One To and four Bcc addresses make 5 recipients against a limit of 2, so hidden copies count
  // toward the limit.
  ini("max_sends 2\n");
  const CgiResult r = post(
      {{"to", "bob@example.org"}, {"bcc", "w@example.org, x@example.org, y@example.org, z@example.org"}});
  EXPECT_THAT(r.out, HasSubstr("not allowed &gt; 2 messages in 1 day")) << r.out;
  EXPECT_EQ(smtp_->wait_messages(0).size(), 0U);
}

TEST_F(SendRequest, CopyIsFiledOnlyOnceTheServerTookIt) {
  const CgiResult r = post(
      {{"to", "bob@example.org"}, {"subject", "keep me"}, {"message", "body\r\n"}, {"copyself", "1"}},
      {{"attach", "a.txt", "text/plain", "attached text"}});
  ASSERT_THAT(r.out, HasSubstr("SENT")) << r.out << site_.log();
  int copies = -1;
  std::string subject, flags, file;
  // The settings callback runs with the user selected, so the folder functions can read the copy
  // folder. If it cannot be read or is empty, the strings stay empty and the expectations below
  // fail.
  mb_->settings([&](UserRecord& u) {
    copies = u.xcopyfld;
    if (fld_readxov(copies) && fld_count() > 0) {
      subject = (*fld_getrec(0))[kFSubject];
      flags = (*fld_getrec(0))[kFFlags];
      file = read_file(fld_item(copies, fld_get_id(0)));
    }
  });
  EXPECT_EQ(subject, "keep me");
  EXPECT_THAT(flags, HasSubstr("file,"));
  EXPECT_THAT(file, HasSubstr("\nbody\n"));
  // The filed copy uses LF line ends only.
  EXPECT_THAT(file, Not(HasSubstr("\r")));
  EXPECT_FALSE(fs::exists(site_.work_dir() + "/self.tmp"));
}

TEST_F(SendRequest, ServerFailuresLoseNothingAndFileNoCopy) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "connection dropped in the data" : "final dot refused");
    // Two failure modes: the server refuses after the final dot, or it drops the connection
    // partway through the data. The 300000-byte attachment makes sure the data is longer than the
    // 100000 bytes after which the drop happens.
    Smtp::Options o;
    o.refuse_data_end = !drop;
    o.drop_in_data = drop ? 100000 : -1;
    Smtp* bad = Smtp::instance(o);
    ASSERT_NE(bad, nullptr);
    // Points the configuration at the failing server instead of the shared one.
    ini("", bad);
    const CgiResult r = post(
        {{"to", "bob@example.org"}, {"subject", "lost?"}, {"message", "body\r\n"}, {"copyself", "1"}},
        {{"attach", "a.bin", "application/octet-stream", std::string(300000, 'q')}});
    EXPECT_THAT(r.out, HasSubstr("COMPOSE")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("subject=[lost?]"));
    EXPECT_THAT(r.out, Not(HasSubstr("SENT")));
    EXPECT_EQ(uploads_left(), 0);
    int n = -1;
    // n stays -1 if the copy folder cannot be read, so the check fails in that case too.
    mb_->settings([&](UserRecord& u) { n = fld_readxov(u.xcopyfld) ? fld_count() : -1; });
    EXPECT_EQ(n, 0) << "no copy of a message the server did not take";
  }
}

TEST_F(SendRequest, SecuredConnections) {
  struct Case {
    const char* name;
    std::string extra;
    bool implicit;
    bool arrives;
  };
  const Case cases[] = {
      {"STARTTLS", "smtp_tls starttls\ntls_ca_file " + smtp_->ca_file() + "\n", false, true},
      {"implicit TLS", "smtp_tls implicit\ntls_ca_file " + smtp_->ca_file() + "\n", true, true},
      {"certificate not trusted", "smtp_tls starttls\n", false, false},
  };
  int arrived = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is written inline because ini() always adds "smtp_tls off". Implicit TLS
    // uses the server's separate TLS port.
    site_.ini("hash_method 2\npophost 127.0.0.1\nport " + std::to_string(dovecot_->port()) +
              "\nsmtphost 127.0.0.1\nsmtp_port " + std::to_string(c.implicit ? smtp_->smtps_port() : smtp_->port()) +
              "\nsmtp_auth true\ndomain example.org\ntemp_area " + uploads_.path() + "\n" + c.extra);
    const CgiResult r = post({{"to", "bob@example.org"}, {"subject", c.name}, {"message", "m\r\n"}});
    if (c.arrives) {
      ASSERT_THAT(r.out, HasSubstr("SENT")) << r.out << site_.log();
      const auto msgs = smtp_->wait_messages(++arrived);
      ASSERT_EQ(static_cast<int>(msgs.size()), arrived);
      EXPECT_EQ(msgs.back().auth_user, "alice");
    } else {
      // Without tls_ca_file the server's certificate is not trusted, so the send must fail with
      // that message.
      EXPECT_THAT(r.out, HasSubstr("certificate could not be verified")) << r.out;
    }
  }
  // Only the two trusted cases may have delivered anything.
  EXPECT_EQ(static_cast<int>(smtp_->wait_messages(0).size()), arrived);
}

}  // namespace
}  // namespace ondral::test

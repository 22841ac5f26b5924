// sink.h - where the lines of an outgoing message go
//
// The writers of an outgoing message (the header lines of the send command,
// the MIME body of mime_out.h) produce it one line at a time and hand each
// line to a MailSink. The SMTP sink adds the CR LF, doubles a leading dot,
// copies the line to the sent folder's copy and buffers the connection; a
// test collects the lines in a string.
//
//   class Lines : public MailSink { ... };
//   Lines out;
//   if (write_mime_body(body, out) != BodyResult::kOk) ...
//
// State:    whatever the implementation keeps.
// Limits:   a line holds no CR and no LF; the writers keep every line
//           within 998 bytes.
// Failures: a sink whose write failed answers ok() false from then on;
//           writers check it and stop early.
#pragma once

#include <string_view>

namespace ondral {

// MailSink - where the lines of an outgoing message go.
class MailSink {
 public:
  virtual ~MailSink() = default;
  // line - one line of the message, without its line end (text never holds CR or LF).
  virtual void line(std::string_view text) = 0;
  // ok - false once a write has failed; writers stop early then.
  [[nodiscard]] virtual bool ok() const = 0;
};

}  // namespace ondral

// sink.h - where the lines of an outgoing message go
//
// The message writer produces lines; a sink puts them somewhere: the SMTP
// connection (with CR LF, dot-stuffing and the copy for the sent folder),
// or a string in the tests.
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

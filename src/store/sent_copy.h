// sent_copy.h - filing the copy of a sent message
//
// While a message is sent, its lines are also written to "self.tmp" in the
// user's directory. Once the server has accepted the message, that file is
// filed in the folder for copies of sent mail like a message that arrived:
// a record from its header, the file as the record's message file.
//
//   if (do_copyself(user_fname("self.tmp"), sink.lines(), nattach > 0)) ...
//
// State:    the current folder index (fld.h); the copies folder becomes
//           current.
// Reads:    g_ui (xcopyself, xcopyfld), the clock.
// Failures: 0 after logging ("Could not open %s", "Could not copy file %s
//           %s"); a copy already there is logged and not filed again.
#pragma once

#include <string>

namespace ondral {

// do_copyself - files the sent message in path as a new message of the
// copies folder (when the user keeps copies and that folder exists). The
// record gets the header's fields, "x-uidl" the time, "bytes:" the file's
// length, "lines:" lines when not negative, "(no subject)" for an empty
// subject, the uidl for an empty message-id, "read," and, with
// has_attach, "file,". 1 when filed, else 0. path itself is left alone.
[[nodiscard]] int do_copyself(const std::string& path, long lines, bool has_attach);

}  // namespace ondral

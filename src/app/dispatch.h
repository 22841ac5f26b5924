// dispatch.h - one request from start to exit: start-up, the two command
// tables, the error path and the end-of-command steps
//
// State:    the request globals of globals.h; whether a follow-on command
//           ran; the program and ini paths. Owned here.
// Failures: request_main returns the exit code: 0 for every normal end
//           (including pages that show an error), 1 after the error path.
#pragma once

#include <string_view>

namespace ondral {

// request_main - the whole life of one request (or a command-line mode).
[[nodiscard]] int request_main(int argc, char** argv);

// doinit - reads the ini file with the final virtual host and applies the
// request-wide settings (log file, debug, language file). 0 when the ini
// file cannot be read.
[[nodiscard]] int doinit(std::string_view ini_path, std::string& vhost);

// form_table_run - runs the first row of the form-path table that matches
// the decoded form (the request is already authenticated); when none does,
// reports "W2: No action specified". Returns the handler's result, 0 after
// W2, -1 after a failed logout.
int form_table_run();

// user_release - gives back the user's lock when this process holds it.
void user_release();

// request_reset_all - the state a request starts with, for every owner.
void request_reset_all();

}  // namespace ondral

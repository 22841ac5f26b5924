// diag.h - the two diagnostics pages: the settings and the installation test
//
// "showini" lists every setting of the ini key table, in table order, with
// the value this request uses. A secret is never shown: the manager
// password and every value that holds a password or a key (by its key's
// name, or a web address with a password in it) are shown as "*****".
//
// "test" reports this system and checks the installation: the operating
// system's name (uname), the settings file in use, the program, the
// virtual host, the user the program runs as, the log file, reading a
// template, writing in the templates directory and in the work area, and
// connecting to the POP3 and SMTP servers; each check says "Succeeded" or
// "Failed" with the reason in plain words.
//
//   cmd=showini      cmd=test
//
// Both pages are off with notest, and allowed only from the addresses of
// manager_ip when it is set. Every value is written escaped.
//
// State:    none.
// Reads:    the ini table and ini_state(), the log state, g_vhost,
//           g_server, remote_addr; ini notest, manager_ip, pophost, port,
//           smtphost, smtp_port, pop_timeout.
// Failures: the pages show failures as rows; nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace ondral {

inline constexpr const char* kSecretMask = "*****";

// showini_secret - whether a setting must not be shown (pure): its key
// names a password, a key or a secret ("manager_password", "hide_key",
// "testweb_password" ...), or its value is an address with a password
// ("scheme://user:password@host").
[[nodiscard]] bool showini_secret(std::string_view key, std::string_view value);

// diag_system - the operating system in plain words: uname's system name,
// release and machine ("Linux 6.1.0-18-amd64 x86_64").
[[nodiscard]] std::string diag_system();

// diag_user - the name of the user the process runs as (its effective
// user id), or the number when the system knows no name for it.
[[nodiscard]] std::string diag_user();

// diag_reason - an error number in plain words ("Connection refused").
[[nodiscard]] std::string diag_reason(int err);

// f_showini - the settings page. 1 shown, 0 off.
int f_showini();

// f_test - the installation test page; prog_path is the program's path.
// 1 shown, 0 off.
int f_test(std::string_view prog_path);

}  // namespace ondral

// net.h - the password-change client (the net library)
//
// Speaks the line protocol of a poppassd server: after the greeting the
// client sends "user NAME", "pass OLD" and "newpass NEW", each answered by
// one line that is accepted when it says "OK" in its second and third
// characters or starts with a number below 500. The library knows three
// channels (POP, SMTP, POPPASS); this program uses only the POPPASS one.
//
//   NetObj n;
//   net_init(n, lmsg_sink, imsg_sink);
//   if (!net_set_user(n, "fred", old_pass) || !net_set(n, "pop.example.com", 106, kNetPoppass)) ...
//   if (net_change_pass(n, new_pass)) ... else show net_texterror(n) ...
//   net_send_quit(n);
//   net_clear(n);
//
// State:    NetObj, one per use on the caller's stack; nothing global.
// Reads:    nothing; the sinks say where the "NET: " lines go.
// Limits:   kNetBufSize = 1024 bytes of received text not yet returned
//           (a longer line is returned cut); kNetCmdMax = 1023 bytes per
//           command (cut); kNetTimeoutSecs = 30 for every wait; a host
//           must be longer than kNetHostMin characters.
// Failures: every operation returns 1/0 (net_open an error code) and
//           leaves the code and, for a refused answer, the server's line
//           in the object for net_texterror. Passwords never reach a sink:
//           "pass" and "newpass" commands and answers are logged masked. A
//           user name or password holding CR or LF is refused before
//           anything is sent (code kNetErrBadText). Every buffer that held
//           a password (the stored copy, the formatted command) is
//           overwritten with zeros before it is released.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/strutil.h"

namespace ondral {

inline constexpr int kNetChannels = 3;
inline constexpr int kNetPop = 0;
inline constexpr int kNetSmtp = 1;
inline constexpr int kNetPoppass = 2;

inline constexpr int kPoppassPort = 106;
inline constexpr std::size_t kNetBufSize = 1024;
inline constexpr std::size_t kNetCmdMax = 1023;
inline constexpr int kNetTimeoutSecs = 30;
inline constexpr std::size_t kNetHostMin = 3;

// The library's own error codes (others are socket error numbers).
inline constexpr int kNetErrUserMem = 10;
inline constexpr int kNetErrSetMem = 11;
inline constexpr int kNetErrType = 12;
inline constexpr int kNetErrBadText = 13;
inline constexpr int kNetErrLogin = 30;
inline constexpr int kNetErrHelo = 31;
inline constexpr int kNetErrConnect = 32;
inline constexpr int kNetErrChannel = 33;

// NetSink - where one "NET: ..." line goes (null: nowhere).
using NetSink = void (*)(const char* text);

struct NetObj {
  bool ready = false;     // net_init ran
  int code = 0;           // 0, a kNetErr* code, or a socket error number
  int sys_errno = 0;      // the system error behind code, or 0
  std::string last_text;  // the last refused server line
  std::array<int, kNetChannels> sk{-1, -1, -1};
  std::array<std::string, kNetChannels> host;
  std::array<int, kNetChannels> port{0, 0, 0};
  std::string user;
  std::string pass;  // cleared with zeros before it is freed
  std::string buf;   // received, not yet returned (<= kNetBufSize)
  int timeout_s = kNetTimeoutSecs;
  NetSink err_sink = nullptr;
  NetSink info_sink = nullptr;

  NetObj() = default;
  NetObj(const NetObj&) = delete;
  NetObj& operator=(const NetObj&) = delete;
  // Closes what is open and clears the stored password.
  ~NetObj();
};

// net_init - clears the object, every socket -1, time-out 30 s, names the
// sinks. 1.
int net_init(NetObj& n, NetSink err_sink, NetSink info_sink);

// net_set_user - stores the user name and password for the login. 1, or
// 0 with kNetErrBadText when either holds CR or LF (nothing stored).
[[nodiscard]] int net_set_user(NetObj& n, std::string_view user, std::string_view pass);

// net_set - host and port of a channel (0 POP, 1 SMTP, 2 POPPASS). 1, or
// 0 with kNetErrChannel for another channel number.
[[nodiscard]] int net_set(NetObj& n, std::string_view host, int port, int channel);

// net_open - connects the POPPASS channel and logs in with the stored user
// name and password. 0 on success, else the error code (also in n.code):
// kNetErrChannel without a POPPASS port, kNetErrConnect when the server
// could not be reached or did not greet (the socket error is kept),
// kNetErrLogin when it refused the name or password.
[[nodiscard]] int net_open(NetObj& n);

// net_change_pass - opens the channel when it is not open yet and sends
// "newpass". 1 when the server accepted the new password; 0 otherwise (a
// new password holding CR or LF is refused with kNetErrBadText before
// anything is sent).
[[nodiscard]] int net_change_pass(NetObj& n, std::string_view new_pass);

// net_cmd - sends one command line (formatted, cut to kNetCmdMax, trailing
// CR and LF removed, CR LF appended) and reads one answer line. 1
// accepted (also without sending when the channel is not open), 0 refused
// or failed, -1 when the answer to "QUIT" is missing.
[[nodiscard]] int net_cmd(NetObj& n, int channel, const char* fmt, ...) ONDRAL_PRINTF(3, 4);

// net_send_quit - "QUIT" on every open channel (SMTP, POP, POPPASS), then
// closes them all.
void net_send_quit(NetObj& n);

// net_close - closes every channel. net_clear - also forgets the stored
// texts (the password overwritten first).
void net_close(NetObj& n);
void net_clear(NetObj& n);

// net_readln - the next answer line of a channel (without its line end,
// at most size - 1 bytes) into line_r, waiting at most timeout_s. 1, or 0
// when the channel closed, failed or stayed silent (logged "setting
// timeout failed"; the socket error kept).
[[nodiscard]] int net_readln(NetObj& n, int channel, std::string& line_r, std::size_t size = kNetBufSize);

// net_writeln - writes text and CR LF to a channel within timeout_s. 1 or 0.
[[nodiscard]] int net_writeln(NetObj& n, int channel, std::string_view text);

// net_texterror - the text of the last error: the library's texts for its
// codes, else the last refused server line, else the socket error's text.
[[nodiscard]] std::string net_texterror(const NetObj& n);

// isipaddrs - the text holds only digits and dots (also when empty).
[[nodiscard]] bool isipaddrs(std::string_view text);

// ------------------------------------------------------------ pure cores

// net_reply_ok - an answer is accepted: "OK" as its second and third
// characters, or the number at its start (0 when none) below 500.
[[nodiscard]] bool net_reply_ok(std::string_view line);

// net_mask - a command or answer as the log shows it: "pass ****" or
// "newpass ****" when it begins with "pass" or "newpass" (any case).
[[nodiscard]] std::string net_mask(std::string_view text);

// net_socket_text - the text of a socket error: the nearest text of the
// socket table for an errno value that has one, the system's own text
// for any other errno value, "Unexpected error in Network" otherwise.
[[nodiscard]] std::string net_socket_text(int err);

// net_has_line_break - text holds CR or LF.
[[nodiscard]] bool net_has_line_break(std::string_view text);

// net_wipe - overwrites every byte a string owns with zeros and empties it.
void net_wipe(std::string& s);

}  // namespace ondral

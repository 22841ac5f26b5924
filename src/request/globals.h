// globals.h - request-wide state
//
// One process serves one request, so the request's identity lives in plain
// process globals with the names the rest of the program knows them by.
//
// State:    the variables below, set by the program at start-up from the
//           environment and the ini file; reset by globals_reset(). Everyone
//           may read them; a variable whose comment names a subsystem is
//           also written by that subsystem.
// Limits:   kCmdMax = 511 bytes for the command; kMaxSel = 5000 selections.
#pragma once

#include <string>
#include <vector>

namespace ondral {

inline constexpr std::size_t kCmdMax = 511;
inline constexpr int kMaxSel = 5000;
inline constexpr std::size_t kQueryMax = 2048;
inline constexpr const char* kProduct = "Ondral";
inline constexpr const char* kVersion = "2.8a";
inline constexpr const char* kBuild = "10b";

extern bool gcl;                 // command-line query mode ("-query")
extern std::string cl_query;     // the text given after "-query"
extern std::string g_server;     // SERVER_NAME, whole
extern std::string g_vhost;      // virtual host name, lower case, 255 bytes
extern std::string remote_addr;  // REMOTE_ADDR, lower case
extern std::string guser_agent;  // HTTP_USER_AGENT, lower case
extern int g_server_port;        // SERVER_PORT
extern std::string g_http;       // "https://" or "http://"
extern std::string g_dserver;    // cookie domain attribute "domain=%s; "
extern bool g_ispost;            // the request method is POST
extern bool gwml;                // WML pages
extern std::string gbr;          // line break inside messages
extern bool glog_send;           // ini "log" contains "send"
extern int xfetch_min;           // ini fetch_min
extern std::string gcmd;         // the command being run
extern bool isframe, xisframes;  // frames layout
extern bool ui_changed;          // user settings must be written back
extern std::string uvar1, uvar2, uvar3, uvar4, uaddress;
extern std::vector<int> sel;  // selected message numbers (get_sel)
extern bool user_locked;      // this process holds the user's lock
extern bool g_eight_bit;      // the user's 8-bit display setting
extern bool v_asis;           // show message text as it is
extern bool v_font;           // break message lines with HTML breaks
extern bool xisfwdedit;       // the page being built is the forward-with-edits form

// globals_reset - the values a request starts with.
void globals_reset();

}  // namespace ondral

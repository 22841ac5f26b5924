// globals.cpp - request-wide state of the front end
#include "request/globals.h"

namespace ondral {

bool gcl = false;
std::string cl_query;
std::string g_server;
std::string g_vhost;
std::string remote_addr;
std::string guser_agent;
int g_server_port = 0;
std::string g_http = "http://";
std::string g_dserver;
bool g_ispost = false;
bool gwml = false;
std::string gbr = "<br>";
bool glog_send = false;
int xfetch_min = 0;
std::string gcmd;
bool isframe = false, xisframes = false;
bool ui_changed = false;
std::string uvar1, uvar2, uvar3, uvar4, uaddress;
std::vector<int> sel;
bool user_locked = false;
bool g_eight_bit = false;
bool v_asis = false;
bool v_font = false;
bool xisfwdedit = false;

// Gives every variable back the value its definition above gives it, so a later request in the
// same process, or a test, starts from the same state; a variable added above needs its own line
// here, or its value carries over into the next request.
void globals_reset() {
  gcl = false;
  cl_query.clear();
  g_server.clear();
  g_vhost.clear();
  remote_addr.clear();
  guser_agent.clear();
  g_server_port = 0;
  g_http = "http://";
  g_dserver.clear();
  g_ispost = false;
  gwml = false;
  gbr = "<br>";
  glog_send = false;
  xfetch_min = 0;
  gcmd.clear();
  isframe = xisframes = false;
  ui_changed = false;
  uvar1.clear();
  uvar2.clear();
  uvar3.clear();
  uvar4.clear();
  uaddress.clear();
  sel.clear();
  user_locked = false;
  g_eight_bit = false;
  v_asis = false;
  v_font = false;
  xisfwdedit = false;
}

}  // namespace ondral

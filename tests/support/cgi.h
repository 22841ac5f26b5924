// cgi.h - run the built ondral binary as a web server would
//
// run_cgi starts the program with a clean environment made of the given
// variables, feeds the request body on standard input and collects what
// it writes, the way a CGI web server does. TempDir makes a private
// directory that is removed with everything in it at the end of a test.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondral::test {

// TempDir - a fresh directory under $TMPDIR, removed recursively at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // file - path of a name inside the directory.
  [[nodiscard]] std::string file(std::string_view name) const;
  // write - writes a file (parent directories are made) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;
  // read - the content of a file, or "" when it does not exist.
  [[nodiscard]] std::string read(std::string_view name) const;

 private:
  std::string path_;
};

struct CgiRequest {
  std::map<std::string, std::string> env;  // CGI variables (and any other)
  std::string body;                        // standard input
  std::vector<std::string> args;           // extra command-line arguments
  std::string cwd;                         // working directory ("" = current)
  std::string program;                     // argv[0]; default: the ondral binary
  int timeout_s = 30;                      // killed after this (a hang is a failure)
};

struct CgiResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output
  std::string err;     // standard error
  // header / body - out split at the first empty line ("\n\n").
  [[nodiscard]] std::string header() const;
  [[nodiscard]] std::string body() const;
};

// ondral_bin - path of the binary under test ($ONDRAL_BIN).
[[nodiscard]] std::string ondral_bin();

// free_port - a TCP port on 127.0.0.1 that the system gives out just now
// (0 when none could be had).
[[nodiscard]] int free_port();

// run_cgi - runs one request and waits for it.
CgiResult run_cgi(const CgiRequest& req);

// to_crlf - a message as the store keeps it: every bare LF becomes CR LF.
[[nodiscard]] std::string to_crlf(std::string_view text);

// read_file / write_file - whole-file helpers.
[[nodiscard]] std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

// Site - a throw-away installation: a directory holding the ini file, a
// template directory and a work area, with the binary copied (as a
// symlink) beside the ini file so the ini search finds it.
class Site {
 public:
  Site();
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  // ini - writes ondral.ini; `extra` lines are appended to the defaults
  // (templates, workarea and log_file pointing into the site, debug on).
  void ini(std::string_view extra = {});
  // tpl - writes a template file into the template directory.
  void tpl(std::string_view name, std::string_view content) const;
  [[nodiscard]] std::string tpl_dir() const { return dir_.file("tpl"); }
  [[nodiscard]] std::string work_dir() const { return dir_.file("work"); }
  [[nodiscard]] std::string log_path() const { return dir_.file("ondral.log"); }
  // log - the log file's content.
  [[nodiscard]] std::string log() const { return read_file(log_path()); }
  // get / post - a request through the site's program path.
  CgiResult get(std::string_view query, std::map<std::string, std::string> env = {}) const;
  CgiResult post(std::string_view query, std::string_view body,
                 std::string_view content_type = "application/x-www-form-urlencoded",
                 std::map<std::string, std::string> env = {}) const;
  // run - any request; fills in the program path and the usual CGI variables.
  CgiResult run(CgiRequest req) const;

 private:
  TempDir dir_;
};

// form_body - a URL-encoded form body of the fields in order: every byte
// but letters and digits escaped.
[[nodiscard]] std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace ondral::test

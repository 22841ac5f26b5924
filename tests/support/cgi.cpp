// cgi.cpp - run the built ondral binary as a web server would
#include "support/cgi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ondral::test {
namespace fs = std::filesystem;

// TMPDIR is used when set. mkdtemp fills the X's in place and creates the directory, and any
// failure throws.
TempDir::TempDir() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/ondral-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

// Parent directories are created first, so a name such as "tpl/words.dat" works.
std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string p = file(name);
  fs::create_directories(fs::path(p).parent_path());
  write_file(p, content);
  return p;
}

std::string TempDir::read(std::string_view name) const { return read_file(file(name)); }

// A CR is added before each LF that lacks one: "a\nb\r\n" becomes "a\r\nb\r\n". The reserve allows
// about one extra byte per 20.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 20);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as an empty string.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view content) {
  // Truncates any existing file; open or write failures are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string CgiResult::header() const {
  // The header is everything up to and including the first LF of the first "\n\n". Without one,
  // the whole output counts as header and the body is empty.
  auto p = out.find("\n\n");
  return p == std::string::npos ? out : out.substr(0, p + 1);
}

std::string CgiResult::body() const {
  auto p = out.find("\n\n");
  return p == std::string::npos ? std::string() : out.substr(p + 2);
}

std::string ondral_bin() {
  // A non-empty ONDRAL_BIN wins, then the build directory macro, then a bare name.
  const char* b = std::getenv("ONDRAL_BIN");
  if (b && *b) return b;
#ifdef ONDRAL_BINARY_DIR
  return std::string(ONDRAL_BINARY_DIR) + "/ondral";
#else
  return "ondral";
#endif
}

namespace {
void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
}  // namespace

// run_cgi - spawn, feed stdin, collect stdout/stderr with a deadline
int free_port() {
  // Binding to port 0 on loopback makes the kernel pick a port, read back with getsockname. The
  // socket is closed before returning, and the result is 0 on failure.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

CgiResult run_cgi(const CgiRequest& req) {
  // All pipe ends are close-on-exec. The dup2 copies onto 0, 1 and 2 do not inherit that flag, so
  // the child keeps only those.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // posix_spawn_file_actions_addchdir_np is a glibc extension that runs the child in req.cwd.
  if (!req.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, req.cwd.c_str());

  std::string prog = req.program.empty() ? ondral_bin() : req.program;
  std::vector<std::string> argv_s{prog};
  argv_s.insert(argv_s.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  env_s.reserve(req.env.size() + 1);
  for (const auto& [k, v] : req.env) env_s.push_back(k + "=" + v);
  // A PATH is added when the caller's environment has none.
  if (!req.env.count("PATH")) env_s.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  envp.reserve(env_s.size() + 1);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Spawn the real binary, not a symlink's target, so argv[0] stays as given.
  std::string exe = ondral_bin();
  if (!req.program.empty() && fs::exists(req.program)) exe = req.program;
  pid_t child;
  int rc = posix_spawn(&child, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  CgiResult res;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // On spawn failure only err is filled; exit_code and signal keep their defaults.
    res.err = std::string("spawn failed: ") + std::strerror(rc);
    return res;
  }
  set_nonblock(in[1]);
  set_nonblock(out[0]);
  set_nonblock(err[0]);
  (void)signal(SIGPIPE, SIG_IGN);
  std::size_t sent = 0;
  // An empty body closes stdin at once so the child reads EOF immediately.
  if (req.body.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(req.timeout_s);
  bool out_open = true, err_open = true;
  // The loop runs until stdout and stderr reach EOF and stdin has been fully written or given up.
  while (out_open || err_open || in[1] >= 0) {
    pollfd p[3];
    int n = 0;
    // Each index locates its fd in p, or stays -1 when that fd is not polled in this round.
    int io = -1, oo = -1, eo = -1;
    if (in[1] >= 0) {
      p[n] = {in[1], POLLOUT, 0};
      io = n++;
    }
    if (out_open) {
      p[n] = {out[0], POLLIN, 0};
      oo = n++;
    }
    if (err_open) {
      p[n] = {err[0], POLLIN, 0};
      eo = n++;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // When the deadline passes, the child is killed and the output read so far is kept; waitpid
    // below reaps it and records the signal.
    if (left <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    // EINTR just starts another round; any other poll error ends the loop.
    if (::poll(p, static_cast<nfds_t>(n), static_cast<int>(left)) < 0 && errno != EINTR) break;
    char buf[65536];
    if (io >= 0 && (p[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in[1], req.body.data() + sent, req.body.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      // A write error other than EAGAIN, such as EPIPE, counts the body as sent so stdin gets
      // closed.
      if (w < 0 && errno != EAGAIN) sent = req.body.size();
      if (sent >= req.body.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    if (oo >= 0 && (p[oo].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      // End of file, or any read error other than EAGAIN, marks the stream closed.
      if (r > 0)
        res.out.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EAGAIN)
        out_open = false;
    }
    if (eo >= 0 && (p[eo].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(err[0], buf, sizeof buf);
      if (r > 0)
        res.err.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EAGAIN)
        err_open = false;
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

// Each Site gets its own template and work directories, a symlink to the binary, and a default
// ini.
Site::Site() {
  fs::create_directories(dir_.file("tpl"));
  fs::create_directories(dir_.file("work"));
  // The program finds its ini file beside the path it was started as.
  fs::create_symlink(ondral_bin(), dir_.file("ondral"));
  ini();
}

void Site::ini(std::string_view extra) {
  // Every call rewrites the whole file from these base lines, so text passed to an earlier call is
  // lost.
  std::string text = "templates " + tpl_dir() + "\nworkarea " + work_dir() + "\nlog_file " + log_path() +
                     "\ndebug true\npophost localhost\n";
  text += extra;
  // A trailing newline is added if the text lacks one.
  if (!text.empty() && text.back() != '\n') text += '\n';
  dir_.write("ondral.ini", text);
}

void Site::tpl(std::string_view name, std::string_view content) const {
  dir_.write("tpl/" + std::string(name), content);
}

CgiResult Site::run(CgiRequest req) const {
  // By default the program runs as the site's symlink from the site directory, and CGI variables
  // are set only where the caller left them unset.
  if (req.program.empty()) req.program = dir_.file("ondral");
  if (req.cwd.empty()) req.cwd = dir_.path();
  auto dflt = [&](const char* k, const char* v) {
    if (!req.env.count(k)) req.env[k] = v;
  };
  dflt("GATEWAY_INTERFACE", "CGI/1.1");
  dflt("SCRIPT_NAME", "/cgi-bin/ondral");
  dflt("SERVER_NAME", "localhost");
  dflt("SERVER_PORT", "80");
  dflt("REMOTE_ADDR", "127.0.0.1");
  dflt("REQUEST_METHOD", "GET");
  return run_cgi(req);
}

CgiResult Site::get(std::string_view query, std::map<std::string, std::string> env) const {
  CgiRequest r;
  r.env = std::move(env);
  r.env["REQUEST_METHOD"] = "GET";
  r.env["QUERY_STRING"] = std::string(query);
  return run(std::move(r));
}

CgiResult Site::post(std::string_view query, std::string_view body, std::string_view content_type,
                     std::map<std::string, std::string> env) const {
  CgiRequest r;
  r.env = std::move(env);
  r.env["REQUEST_METHOD"] = "POST";
  r.env["QUERY_STRING"] = std::string(query);
  r.env["CONTENT_TYPE"] = std::string(content_type);
  // CONTENT_LENGTH is the body's byte count.
  r.env["CONTENT_LENGTH"] = std::to_string(body.size());
  r.body = std::string(body);
  return run(std::move(r));
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name + "=";
    // Everything but ASCII letters and digits is percent-encoded, space included, so "a b" becomes
    // "a%20b". Field names are not encoded.
    for (unsigned char c : value) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        out += static_cast<char>(c);
      else
        out += {'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
    }
  }
  return out;
}

}  // namespace ondral::test

// dovecot.cpp - one private Dovecot POP3 server per test program
#include "support/dovecot.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace ondral::test {

namespace {

namespace fs = std::filesystem;

// Fixed install paths; start and make_certificates check them with access(X_OK) and, when missing,
// give a reason naming the packages to install.
constexpr const char* kDovecotBin = "/usr/sbin/dovecot";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// At 50 ms a step, start polls the port up to 300 times; add_user reuses this limit with 100 ms
// steps, so up to 150 login tries.
constexpr int kStartWaitMs = 15000;
constexpr int kStopWaitMs = 15000;

// One reason shared by both kinds of server; it is only ever overwritten, never cleared, so it
// holds the last failure in the program.
std::string g_reason;

bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// pop_login_ok - the server takes this user name and password now
bool pop_login_ok(int port, std::string_view user, std::string_view pass) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // With SO_RCVTIMEO a silent server makes read return -1, the line ends early and its "+OK" check
  // fails.
  const timeval limit{5, 0};  // a server that stops answering fails the probe
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  // Reads one byte at a time up to LF, so nothing past the reply is consumed; the CR stays in the
  // line, but rfind("+OK", 0) only checks the prefix.
  auto line = [&]() {  // the next reply line
    got.clear();
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
    return got;
  };
  auto say = [&](const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  // The && chain sends USER only after a +OK greeting and PASS only after USER got +OK, so a
  // refused name stops before the password is sent.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && line().rfind("+OK", 0) == 0 &&
            say("USER " + std::string(user) + "\r\n") && line().rfind("+OK", 0) == 0 &&
            say("PASS " + std::string(pass) + "\r\n") && line().rfind("+OK", 0) == 0;
  if (ok) {
    (void)say("QUIT\r\n");
    (void)line();
  }
  ::close(fd);
  return ok;
}

// True when the file opened and the whole text was written; an existing file is truncated.
bool write_text(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(f);
}

// A missing file gives "": the failed stream inserts nothing.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// run - runs argv to its end with its output appended to log; true when
// it exited with 0.
bool run(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers point into argv's strings, which live until waitpid returns; the final null ends
  // the list for execv.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // Child: stdin from /dev/null, stdout and stderr appended to the log; exit 126 when those cannot
  // be opened, 127 when execv fails (args[0] must be a full path, as execv searches no PATH).
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Waiting is retried on EINTR; any other error counts as a failed run.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  // Death by a signal counts as failure, as does any nonzero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One per kind of server; tried makes the first start attempt final for the whole program, success
// or not.
struct Holder {
  std::unique_ptr<Dovecot> d;
  bool tried = false;
};
// Index 0 is the plain server, 1 the TLS one; being static, their destructors stop the servers at
// program exit.
Holder& holder(bool tls) {
  static Holder h[2];
  return h[tls ? 1 : 0];
}

}  // namespace

const std::string& Dovecot::unavailable_reason() { return g_reason; }

// A failed start leaves h.d null and its Dovecot is destroyed here, which runs stop and removes
// its directory.
Dovecot* Dovecot::instance(const DovecotOptions& options) {
  Holder& h = holder(options.tls);
  if (!h.tried) {
    h.tried = true;
    std::unique_ptr<Dovecot> d(new Dovecot());
    std::string why;
    if (d->start(options, why)) {
      h.d = std::move(d);
    } else {
      g_reason = why;
    }
  }
  // So whenever null is returned there is some reason to show.
  if (h.d == nullptr && g_reason.empty()) g_reason = "the server did not start earlier in this program";
  return h.d.get();
}

Dovecot::~Dovecot() { stop(); }

// make_certificates - the test CA, the server's key and certificate (for
// localhost and 127.0.0.1) signed by it, and a second CA of the same name
// that signed nothing here.
bool Dovecot::make_certificates(std::string& why) const {
  if (::access(kOpenssl, X_OK) != 0) {
    why = "openssl is not installed (apt-get install openssl)";
    return false;
  }
  const std::string log = dir_ + "/log/openssl.log";
  const std::string d = dir_ + "/";
  // A self-signed CA with a fresh unencrypted P-256 key; both CAs get the same subject, so only
  // their keys tell them apart.
  auto ca = [&](const std::string& name) {
    return run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "30", "-subj", "/CN=Ondral test CA", "-keyout", d + name + ".key", "-out", d + name + ".pem"},
               log);
  };
  write_text(d + "server.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  // Order matters: ca.pem and ca.key must exist before "x509 -req" signs server.csr; the chain
  // stops at the first failing step.
  const bool ok = ca("ca") && ca("other-ca") &&
                  run({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                       "/CN=localhost", "-keyout", d + "key.pem", "-out", d + "server.csr"},
                      log) &&
                  run({kOpenssl, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                       "-set_serial", "4242", "-days", "30", "-extfile", d + "server.ext", "-out", d + "cert.pem"},
                      log);
  if (!ok) {
    // The log holds the output of every openssl step so far, not just the failing one.
    why = "openssl could not make the test certificates: " + read_text(log);
    return false;
  }
  // The login processes read the key after dropping root.
  for (const char* f : {"ca.pem", "other-ca.pem", "cert.pem", "key.pem"}) ::chmod((d + f).c_str(), 0644);
  return true;
}

bool Dovecot::start(const DovecotOptions& options, std::string& why) {
  if (::access(kDovecotBin, X_OK) != 0) {
    why = "Dovecot is not installed (apt-get install dovecot-core dovecot-pop3d)";
    return false;
  }
  // Checked before anything is made, so a non-root run leaves no directory behind.
  if (::geteuid() != 0) {
    why = "the Dovecot tests must run as root (Dovecot reads mail as the system user 'mail')";
    return false;
  }
  // Without a "mail" user the defaults 8/8 stay.
  if (const passwd* pw = ::getpwnam("mail")) {
    mail_uid_ = pw->pw_uid;
    mail_gid_ = pw->pw_gid;
  }
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer of tmpl.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ondral-dovecot-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why = std::string("mkdtemp failed: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // the unprivileged server processes walk through it
  for (const char* sub : {"run", "state", "mail", "log"}) fs::create_directories(dir_ + "/" + sub);
  std::string users;
  // One passwd-file line per account, e.g. "alice:{PLAIN}alice pw::::::" with the remaining fields
  // empty.
  for (const User& u : kUsers) users += std::string(u.name) + ":{PLAIN}" + u.pass + "::::::\n";
  write_text(dir_ + "/users", users);
  ::chmod((dir_ + "/users").c_str(), 0644);
  // free_port may give the same port twice, so the POP3S port is drawn again until it differs or
  // is 0.
  port_ = free_port();
  if (options.tls) {
    do {
      pop3s_port_ = free_port();
    } while (pop3s_port_ != 0 && pop3s_port_ == port_);
  }
  if (port_ == 0 || (options.tls && pop3s_port_ == 0)) {
    why = "no free port";
    return false;
  }
  if (options.tls && !make_certificates(why)) return false;
  std::string conf;
  // The pid and "-tls" keep both servers of this program, and those of other test programs, apart.
  conf += "instance_name = ondral-test-" + std::to_string(::getpid()) + (options.tls ? "-tls" : "") + "\n";
  conf += "base_dir = " + dir_ + "/run\n";
  conf += "state_dir = " + dir_ + "/state\n";
  conf += "log_path = " + dir_ + "/log/dovecot.log\n";
  conf += "protocols = pop3\nlisten = 127.0.0.1\n";
  if (options.tls) {
    // The "<" makes Dovecot read the certificate and key from these files.
    conf += "ssl = required\nssl_cert = <" + dir_ + "/cert.pem\nssl_key = <" + dir_ + "/key.pem\n";
    conf += "ssl_min_protocol = TLSv1.2\n";
  } else {
    conf += "ssl = no\n";
  }
  conf += "disable_plaintext_auth = no\n";
  // No failure delay, so tests of wrong passwords answer at once.
  conf += "auth_mechanisms = plain login\nauth_failure_delay = 0\n";
  conf += "auth_username_chars =\n";  // any user name the tests give
  conf += "first_valid_uid = 1\nfirst_valid_gid = 1\nmail_uid = mail\nmail_gid = mail\n";
  conf += "mail_location = maildir:" + dir_ + "/mail/%u\n";
  conf += "pop3_uidl_format = %08Xu%08Xv\n";
  conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir_ + "/users\n}\n";
  // System users too, for the password-change tests (poppassd changes
  // their passwords in the system's password database).
  conf += "passdb {\n  driver = shadow\n}\n";
  conf += "userdb {\n  driver = static\n  args = home=" + dir_ + "/mail/%u\n}\n";
  // The POP3S listener is bound only for the TLS server; port 0 turns it off otherwise, as it does
  // for both IMAP listeners.
  conf += "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " + std::to_string(port_) +
          "\n  }\n  inet_listener pop3s {\n";
  if (options.tls)
    conf += "    address = 127.0.0.1\n    port = " + std::to_string(pop3s_port_) + "\n    ssl = yes\n";
  else
    conf += "    port = 0\n";
  conf += "  }\n}\n";
  conf +=
      "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n"
      "    port = 0\n  }\n}\n";
  conf += "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  write_text(dir_ + "/dovecot.conf", conf);
  // Mailboxes exist and belong to the mail user before the server starts; chown_tree here also
  // covers the mail directory itself.
  for (const User& u : kUsers) reset_mailbox(u.name);
  chown_tree(dir_ + "/mail");

  const std::string conf_path = dir_ + "/dovecot.conf";
  // Taken before fork: if the parent died before prctl took effect, the child's parent differs and
  // it exits instead of leaving an orphan server.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The server goes when the test program goes, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execl(kDovecotBin, "dovecot", "-F", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Success as soon as the port accepts; a reaped child means Dovecot quit, and its log says why.
  for (int waited = 0; waited < kStartWaitMs; waited += 50) {
    if (can_connect(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = "Dovecot exited at start: " + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log is read before stop, as stop removes the directory.
  why = "Dovecot did not start listening: " + log();
  stop();
  return false;
}

// SIGTERM first, then polling every 50 ms; after kStopWaitMs it sends SIGKILL and waits. pid_ = -1
// makes a second call skip this part. The directory stays when ONDRAL_KEEP_DOVECOT is set to any
// value.
void Dovecot::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    int waited = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (waited >= kStopWaitMs) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      waited += 50;
    }
    pid_ = -1;
  }
  if (!dir_.empty() && std::getenv("ONDRAL_KEEP_DOVECOT") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Dovecot::maildir(std::string_view user) const { return dir_ + "/mail/" + std::string(user); }

// If the top path cannot be changed nothing below is touched; lchown changes links themselves, and
// an iterator error ends the walk quietly.
void Dovecot::chown_tree(const std::string& path) const {
  std::error_code ec;
  if (::lchown(path.c_str(), mail_uid_, mail_gid_) != 0) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    (void)::lchown(it->path().c_str(), mail_uid_, mail_gid_);
}

// The new line goes into a copy that is renamed over the file; the wait for a working login gives
// up silently after kStartWaitMs.
void Dovecot::add_user(std::string_view user, std::string_view pass) {
  const std::string path = dir_ + "/users";
  const std::string tmp = path + ".new";
  write_text(tmp, read_text(path) + std::string(user) + ":{PLAIN}" + std::string(pass) + "::::::\n");
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), path.c_str()) != 0)  // the server never sees half a file
    ADD_FAILURE() << "rename " << tmp << " to " << path << ": " << std::strerror(errno);
  reset_mailbox(user);
  // The server looks at the file at most once a second: wait until it
  // takes the new account.
  for (int waited = 0; waited < kStartWaitMs && !pop_login_ok(port_, user, pass); waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Removes the user's Maildir, makes new, cur and tmp again and gives them to the mail user; errors
// are ignored.
void Dovecot::reset_mailbox(std::string_view user) {
  const std::string m = maildir(user);
  std::error_code ec;
  fs::remove_all(m, ec);
  for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(m + "/" + sub, ec);
  chown_tree(m);
}

// seq_ makes names unique and rising per server: the first call gives
// "1700000001.M1P1.ondraltest". Written in tmp and renamed into new, so the server never sees a
// partial file.
std::string Dovecot::put_message(std::string_view user, std::string_view content) {
  ++seq_;
  char base[64];
  (void)std::snprintf(base, sizeof base, "%u.M%uP1.ondraltest", 1700000000U + seq_, seq_);
  const std::string m = maildir(user);
  const std::string tmp = m + "/tmp/" + base;
  const std::string dst = m + "/new/" + base;
  write_text(tmp, content);
  (void)::chown(tmp.c_str(), mail_uid_, mail_gid_);
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), dst.c_str()) != 0)
    ADD_FAILURE() << "rename " << tmp << " to " << dst << ": " << std::strerror(errno);
  return base;
}

// Matched by prefix in new and cur, as the server may move a message to cur and extend its name.
bool Dovecot::remove_message(std::string_view user, std::string_view base) {
  bool removed = false;
  for (const char* sub : {"/new", "/cur"}) {
    const std::string d = maildir(user) + sub;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(base, 0) == 0 && fs::remove(e.path(), ec)) removed = true;
    }
  }
  return removed;
}

// Regular files in new and cur; tmp is not counted and a missing directory counts 0.
int Dovecot::message_count(std::string_view user) const {
  int n = 0;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(maildir(user) + sub, ec))
      if (e.is_regular_file()) ++n;
  }
  return n;
}

// "" when the server has written no log.
std::string Dovecot::log() const { return read_text(dir_ + "/log/dovecot.log"); }

}  // namespace ondral::test

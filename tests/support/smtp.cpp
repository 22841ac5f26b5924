// smtp.cpp - private SMTP servers for the tests (scripts/lib/smtp_peer.py)
#include "support/smtp.h"

#include "lib/strutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/dovecot.h"

namespace ondral::test {

namespace {

namespace fs = std::filesystem;

// Fixed paths, because spawn uses execv, which does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kAiosmtpd = "/usr/lib/python3/dist-packages/aiosmtpd";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// The poll step for every wait here; with kWaitMs = 20000 that makes at most 1000 checks per wait.
constexpr int kPollMs = 20;

// The reason of the last failed start, returned by unavailable_reason(); a later successful start
// does not clear it.
std::string g_reason;

// spawn - starts argv with standard output and error appended to log (and
// standard input from /dev/null); the child gets SIGTERM when this
// program goes. The child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, the child has been reparented and getppid
  // differs, so it exits instead of running without a parent.
  if (::getppid() != parent) ::_exit(1);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Exit 126 means the log or /dev/null could not be opened, and 127 at the end means execv
  // failed; run() reports both as nonzero statuses.
  if (in < 0 || out < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// run - runs argv to its end; its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it. A child killed by a signal gives -1, the same
  // as a failed fork, so a caller's != 0 test treats both as failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------ the spool's JSON files

struct Json {
  // One parsed value; an object's members are its items, each carrying its name in key.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;  // a string, or a number as written
  bool flag = false;
  std::vector<Json> items;  // an array's values, or an object's members
  std::string key;          // the name of an object's member

  // A linear scan that returns the first member of that name, so with duplicate keys the first one
  // wins.
  [[nodiscard]] const Json* get(std::string_view name) const {
    if (kind != Kind::kObject) return nullptr;
    for (const Json& f : items)
      if (f.key == name) return &f;
    return nullptr;
  }
};

// JsonReader - what json.dump writes: objects, arrays, strings (with
// \uXXXX escapes and surrogate pairs), numbers, true, false and null.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  bool document(Json& v) {
    if (!value(v, 0)) return false;
    blanks();
    return pos_ == s_.size();
  }

 private:
  // The top value has depth 0, so a value inside 17 enclosing arrays or objects is refused; this
  // bounds the recursion.
  static constexpr int kDepthMax = 16;

  void blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool take(char c) {
    blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Unlike take(), word() skips no blanks; value() has already skipped them before it tries a
  // literal.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // Reads exactly four hex digits in either case: "00e9" gives 0xE9. On failure pos_ has already
  // moved, but every caller then gives up.
  bool hex4(unsigned& u) {
    if (pos_ + 4 > s_.size()) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      u <<= 4;
      if (c >= '0' && c <= '9') {
        u |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        u |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        u |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  static void utf8(unsigned cp, std::string& out) { utf8_append(out, cp); }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && word("\\u")) {
            unsigned lo = 0;
            if (!hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool value(Json& v, int depth) {
    if (depth > kDepthMax) return false;
    blanks();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '"') {
      v.kind = Json::Kind::kString;
      return string(v.text);
    }
    if (c == '[') {
      ++pos_;
      v.kind = Json::Kind::kArray;
      if (take(']')) return true;
      do {
        // The element is placed in items before it is parsed, so the nested value is built in
        // place.
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    if (c == '{') {
      ++pos_;
      v.kind = Json::Kind::kObject;
      if (take('}')) return true;
      do {
        std::string name;
        v.items.emplace_back();
        if (!string(name) || !take(':') || !value(v.items.back(), depth + 1)) return false;
        v.items.back().key = std::move(name);
      } while (take(','));
      return take('}');
    }
    if (word("null")) return true;
    // flag comes from the first character, since only "true" starts with 't'.
    if (word("true") || word("false")) {
      v.kind = Json::Kind::kBool;
      v.flag = c == 't';
      return true;
    }
    // A number is any nonempty run of digits, signs, dots and exponent letters. It is kept as
    // written and never converted.
    const std::size_t b = pos_;
    while (pos_ < s_.size() && std::string_view("0123456789+-.eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
    if (pos_ == b) return false;
    v.kind = Json::Kind::kNumber;
    v.text = std::string(s_.substr(b, pos_ - b));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// text_field - a string field ("" for null); false when it is neither.
bool text_field(const Json& o, std::string_view name, std::string& out) {
  const Json* v = o.get(name);
  if (v == nullptr || v->kind == Json::Kind::kNull) {
    out.clear();
    return v != nullptr;
  }
  if (v->kind != Json::Kind::kString) return false;
  out = v->text;
  return true;
}

// The field must be an array whose items are all strings; an empty array gives an empty list,
// while null or a missing field gives false.
bool list_field(const Json& o, std::string_view name, std::vector<std::string>& out) {
  const Json* v = o.get(name);
  if (v == nullptr || v->kind != Json::Kind::kArray) return false;
  out.clear();
  for (const Json& i : v->items) {
    if (i.kind != Json::Kind::kString) return false;
    out.push_back(i.text);
  }
  return true;
}

using Servers = std::map<Smtp::Options, std::unique_ptr<Smtp>>;
// A function-local static, built on first use and destroyed at program exit, when each ~Smtp stops
// its server. The map is keyed by the whole Options, ordered by its defaulted <=>.
Servers& servers() {
  static Servers s;
  return s;
}

// spool_names - the numbers of the kept messages (their .eml files), sorted.
std::vector<std::string> spool_names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form makes a missing or unreadable spool give an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0)
      out.push_back(name.substr(0, name.size() - 4));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool smtp_parse_message(std::string_view json, std::string eml, Smtp::Message& msg_r) {
  Json doc;
  if (!JsonReader(json).document(doc) || doc.kind != Json::Kind::kObject) return false;
  // The message is built in a local and moved into msg_r only once every field has been read, so
  // msg_r is untouched when this returns false.
  Smtp::Message m;
  m.eml = std::move(eml);
  if (!text_field(doc, "mail_from", m.mail_from) || !list_field(doc, "rcpt_tos", m.rcpt_tos) ||
      !text_field(doc, "auth_user", m.auth_user) || !text_field(doc, "helo", m.helo) ||
      !list_field(doc, "commands", m.commands))
    return false;
  const Json* tls = doc.get("tls");
  // tls must be a real boolean; null or a missing field is refused, unlike the text fields.
  if (tls == nullptr || tls->kind != Json::Kind::kBool) return false;
  m.tls = tls->flag;
  msg_r = std::move(m);
  return true;
}

const std::string& Smtp::unavailable_reason() { return g_reason; }

Smtp* Smtp::instance(const Options& options) {
  Servers& all = servers();
  auto it = all.find(options);
  if (it != all.end()) return it->second.get();
  // A server that fails to start is not put into the map, so it is destroyed here and the next
  // call with the same options tries again.
  std::unique_ptr<Smtp> s(new Smtp());
  std::string why;
  if (!s->start(options, why)) {
    g_reason = why;
    return nullptr;
  }
  return all.emplace(options, std::move(s)).first->second.get();
}

Smtp::~Smtp() { stop(); }

bool Smtp::start(const Options& options, std::string& why) {
  if (::access(kPython, X_OK) != 0 || ::access(kAiosmtpd, R_OK) != 0) {
    why = "python3-aiosmtpd is not installed (apt-get install python3-aiosmtpd)";
    return false;
  }
  if (::access(kOpenssl, X_OK) != 0) {
    why = "openssl is not installed (apt-get install openssl)";
    return false;
  }
  // One certificate per server, made in its own directory; openssl's output goes to the same log
  // as the server, so failure reasons can quote it.
  const std::string log = dir_.file("peer.log");
  if (run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
           "30", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
           dir_.file("key.pem"), "-out", dir_.file("cert.pem")},
          log) != 0) {
    why = "openssl could not make the test certificate: " + this->log();
    return false;
  }
  std::string users;
  // One line per Dovecot fixture account, giving the server the same logins as the POP3 fixture.
  for (const Dovecot::User& u : Dovecot::kUsers) users += std::string(u.name) + ":{PLAIN}" + u.pass + "::::::\n";
  write_file(dir_.file("users"), users);
  port_ = free_port();
  // The second port is drawn again while it equals the first; a 0 from free_port ends the loop and
  // is reported below.
  do {
    smtps_port_ = free_port();
  } while (smtps_port_ != 0 && smtps_port_ == port_);
  if (port_ == 0 || smtps_port_ == 0) {
    why = "no free port";
    return false;
  }
  std::vector<std::string> argv = {kPython,        std::string(ONDRAL_SOURCE_DIR) + "/scripts/lib/smtp_peer.py",
                                   "--port",       std::to_string(port_),
                                   "--smtps-port", std::to_string(smtps_port_),
                                   "--spool",      spool(),
                                   "--users",      dir_.file("users"),
                                   "--cert",       dir_.file("cert.pem"),
                                   "--key",        dir_.file("key.pem")};
  if (options.require_auth) argv.emplace_back("--require-auth");
  if (options.no_auth) argv.emplace_back("--no-auth");
  if (options.refuse_data_end) argv.emplace_back("--refuse-data-end");
  if (options.drop_in_data >= 0) {
    argv.emplace_back("--drop-in-data");
    argv.push_back(std::to_string(options.drop_in_data));
  }
  pid_ = spawn(argv, log);
  if (pid_ < 0) {
    why = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  // The pid file is written once both ports answer.
  const std::string pid_file = spool() + "/smtp.pid";
  // Each pass either finds the pid file, or sees through WNOHANG that the child already exited, or
  // sleeps kPollMs. Setting pid_ to -1 on exit keeps stop() from signalling a reaped pid.
  for (int waited = 0; waited < kWaitMs; waited += kPollMs) {
    if (::access(pid_file.c_str(), R_OK) == 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = "the SMTP server exited at start: " + this->log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  why = "the SMTP server did not start: " + this->log();
  // The server may still be running after the time-out, so it is killed before the failed Smtp is
  // destroyed.
  stop();
  return false;
}

void Smtp::stop() {
  // The check also covers -1, so the destructor of a server that never started or already stopped
  // does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // The server gets up to kWaitMs to end after SIGTERM; after that it is sent SIGKILL and waited
  // for without a limit, so no zombie remains.
  for (int waited = 0; ::waitpid(pid_, &status, WNOHANG) == 0; waited += kPollMs) {
    if (waited >= kWaitMs) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  pid_ = -1;
}

void Smtp::clear() const {
  // Only messages with an .eml file are listed; both files of each are removed, other files such
  // as smtp.pid stay, and removal errors are ignored.
  for (const std::string& n : spool_names(spool())) {
    std::error_code ec;
    fs::remove(spool() + "/" + n + ".eml", ec);
    fs::remove(spool() + "/" + n + ".json", ec);
  }
}

std::vector<Smtp::Message> Smtp::messages() const {
  std::vector<Message> out;
  for (const std::string& n : spool_names(spool())) {
    const std::string base = spool() + "/" + n;
    Message m;
    // An unreadable message is reported as a failure that does not stop the test and is then
    // skipped, so the result can be shorter than the spool listing.
    if (!smtp_parse_message(read_file(base + ".json"), read_file(base + ".eml"), m)) {
      ADD_FAILURE() << "unreadable " << base << ".json: " << read_file(base + ".json");
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Smtp::Message> Smtp::wait_messages(std::size_t n) const {
  // Counts the .eml files every kPollMs until there are n or kWaitMs has passed. messages() is
  // then read either way, so a time-out shows up as a short vector, not as an error.
  for (int waited = 0; waited < kWaitMs && spool_names(spool()).size() < n; waited += kPollMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  return messages();
}

}  // namespace ondral::test

// plain.cpp - what a person reads when something goes wrong
#include "request/plain.h"

#include <array>
#include <cstdlib>

#include "lib/strutil.h"

namespace ondral {
namespace {

struct PlainRow {
  std::string_view code;
  std::string_view text;  // "" when the line before has said it
};

// One row per code the program's texts carry. A code not listed gets the
// fallback line: a person never reads a code.
constexpr std::array kPlainRows = {
    PlainRow{"W2", "Nothing was done: no action was chosen."},
    PlainRow{"W3", "The mail server sent an answer that could not be read. Please try again later."},
    PlainRow{"W10", ""},
    PlainRow{"W11", "Wrong user name or password"},
    PlainRow{"W12", "The mail server did not answer. Please try again later."},
    PlainRow{"W13", ""},
    PlainRow{"W14", "Wrong user name or password"},
    PlainRow{"W20", ""},
    PlainRow{"W31", "The connection to the mail server could not be made safe, so your password was not sent."},
    PlainRow{"E3", "A file this page needs is missing. Please tell the administrator."},
    PlainRow{"E4", "This sign-in page has expired. Please sign in again."},
    PlainRow{"E9", "A part of this message could not be read."},
    PlainRow{"E10", ""},
    PlainRow{"E11", "The list of messages on the mail server could not be read. Please try again later."},
    PlainRow{"E12", "This message no longer exists."},
    PlainRow{"E13", "Your mail space is full: the message was left on the server."},
    PlainRow{"E14", "A message could not be fetched from the mail server. Please try again later."},
    PlainRow{"E16", "Your mail could not be saved. Please tell the administrator."},
    PlainRow{"E17", "Your mail could not be saved. Please tell the administrator."},
    PlainRow{"E19", "An attached file is too large to send."},
    PlainRow{"E20", "This picture is not available."},
    PlainRow{"E21", "This installation is not set up correctly. Please tell the administrator."},
    PlainRow{"E23", ""},
    PlainRow{"E24", "This installation is not set up correctly. Please tell the administrator."},
    PlainRow{"E26", "The connection to the mail server failed. Please try again later."},
    PlainRow{"E27", "The mail server did not answer in time. Please try again later."},
    PlainRow{"E28", "The connection to the mail server failed. Please try again later."},
    PlainRow{"E35", "Your mail could not be saved. Please tell the administrator."},
    PlainRow{"E38", "This message no longer exists."},
    PlainRow{"E40", "A header line of this message has too many parts."},
    PlainRow{"E45", "You are signed in from another computer. Please sign in again."},
    PlainRow{"I5", "More new mail is waiting on the server; it comes with the next check."},
    PlainRow{"I6", "More new mail is waiting on the server; it comes with the next check."},
    PlainRow{"I7", "More new mail is waiting on the server; it comes with the next check."},
    PlainRow{"I10", "Your mail space is full: new mail stays on the server."},
    PlainRow{"I11", "A new message could not be fetched; it stays on the server."},
};

// Texts without a code that need other words, by how they start.
constexpr std::array kPlainStarts = {
    PlainRow{"Cannot connect to POP host", "The mail server could not be reached. Please try again later."},
    PlainRow{"DNS lookup for POP host", "The mail server could not be reached. Please try again later."},
    PlainRow{"Invalid POP host", "That mail server may not be used here."},
    PlainRow{"User or Password incorrect", "Wrong user name or password"},
    PlainRow{"Username or password failed", "Wrong user name or password"},
    PlainRow{"Zero length password", "Please enter your password."},
    PlainRow{"Message not found on pop server", "This message no longer exists."},
    PlainRow{"User token not available", "Your session has ended. Please sign in again."},
};

bool is_alnum(char c) {
  const auto u = static_cast<unsigned char>(ascii_lower(static_cast<unsigned char>(c)));
  return ascii_isdigit(u) || (u >= 'a' && u <= 'z');
}

// A host name or address before a port: letters, digits, '.', '-', with
// a dot in it or "localhost", or an IPv6 address in brackets.
bool host_before(std::string_view s, std::size_t colon) {
  if (colon > 0 && s[colon - 1] == ']') return true;
  std::size_t b = colon;
  while (b > 0 && (is_alnum(s[b - 1]) || s[b - 1] == '.' || s[b - 1] == '-')) --b;
  const std::string_view host = s.substr(b, colon - b);
  if (host.empty()) return false;
  return iequals(host, "localhost") || (host.find('.') != std::string_view::npos && is_alnum(host.back()));
}

bool token_start(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  const char p = s[i - 1];
  return p == ' ' || p == '(' || p == '{' || p == '[' || p == '"' || p == '\'' || p == '=' || p == ':' || p == '\t' ||
         p == '<' || p == ',';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

std::string_view without_error_word(std::string_view s) {
  s = trimmed(s);
  if (s.size() >= 6 && iequals(s.substr(0, 6), "Error:")) s = trimmed(s.substr(6));
  return s;
}

// A size in kilobytes as people read it: "850 kB", "4.3 MB".
std::string size_words(long kb) {
  if (kb < 1000) return std::to_string(kb) + " kB";
  const long tenths = (kb * 10 + 512) / 1024;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The number after "of " or "(" in an I8/I9 text.
long kbytes_in(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (ascii_isdigit(static_cast<unsigned char>(s[i])) && (i == 0 || !is_alnum(s[i - 1])))
      return std::strtol(std::string(s.substr(i, 12)).c_str(), nullptr, 10);
  return -1;
}

}  // namespace

std::string plain_code(std::string_view line) {
  const std::string_view s = without_error_word(line);
  if (s.size() < 2 || (s[0] != 'W' && s[0] != 'E' && s[0] != 'I')) return {};
  std::size_t i = 1;
  while (i < s.size() && i < 4 && ascii_isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 1) return {};
  if (i < s.size() && s[i] != ':' && s[i] != ' ') return {};
  return std::string(s.substr(0, i));
}

bool shows_internal(std::string_view text) {
  const std::string_view s = text.substr(0, kPlainIn);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool at_start = token_start(s, i);
    // A path: "/name" or "./name" or "~/name" starting a word.
    if (c == '/' && at_start && i + 1 < s.size() && (is_alnum(s[i + 1]) || s[i + 1] == '.' || s[i + 1] == '_'))
      return true;
    if ((c == '.' || c == '~') && at_start && i + 2 < s.size() && s[i + 1] == '/' && s[i + 2] != ' ') return true;
    // A host with its port.
    if (c == ':' && i + 1 < s.size() && ascii_isdigit(static_cast<unsigned char>(s[i + 1])) && host_before(s, i))
      return true;
    // A code of the program: W or E, digits, then ':' or a blank.
    if ((c == 'W' || c == 'E') && at_start && i + 1 < s.size() && ascii_isdigit(static_cast<unsigned char>(s[i + 1]))) {
      std::size_t j = i + 1;
      while (j < s.size() && ascii_isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j - i <= 3 && (j == s.size() || s[j] == ':' || s[j] == ' ')) return true;
    }
    // A server's reply: POP3 status words, an SMTP reply code starting a
    // line or a quoted part, an enhanced status code.
    if ((c == '+' && s.substr(i, 3) == "+OK") || (c == '-' && s.substr(i, 4) == "-ERR")) return true;
    if (ascii_isdigit(static_cast<unsigned char>(c)) &&
        (i == 0 || s[i - 1] == '(' || s[i - 1] == '{' || (i >= 2 && s[i - 1] == ' ' && s[i - 2] == ':'))) {
      if (i + 3 < s.size() && c >= '2' && c <= '5' && ascii_isdigit(static_cast<unsigned char>(s[i + 1])) &&
          ascii_isdigit(static_cast<unsigned char>(s[i + 2])) && (s[i + 3] == ' ' || s[i + 3] == '-') &&
          (i == 0 || s[i - 1] != ' ' || i + 4 < s.size()))
        return true;
    }
    if ((c == '2' || c == '4' || c == '5') && (i == 0 || !is_alnum(s[i - 1])) && i + 4 < s.size() && s[i + 1] == '.' &&
        ascii_isdigit(static_cast<unsigned char>(s[i + 2]))) {
      std::size_t j = i + 2;
      while (j < s.size() && ascii_isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j + 1 < s.size() && s[j] == '.' && ascii_isdigit(static_cast<unsigned char>(s[j + 1]))) return true;
    }
  }
  return false;
}

std::string plain_words(std::string_view line) {
  const std::string_view s = without_error_word(line.substr(0, kPlainIn));
  if (s.empty()) return {};
  // The program's own markup (a "sign in again" link): the default pages
  // offer their own way back, so it adds nothing here.
  if (s.front() == '<') return {};
  const std::string code = plain_code(s);
  if (code == "I8" || code == "I9")
    return "Left on the server until you open it: a message of " + size_words(kbytes_in(s.substr(code.size()))) + ".";
  if (!code.empty()) {
    for (const PlainRow& r : kPlainRows)
      if (r.code == code) return std::string(r.text);
    return std::string(kPlainFallback);
  }
  for (const PlainRow& r : kPlainStarts)
    if (s.size() >= r.code.size() && iequals(s.substr(0, r.code.size()), r.code)) return std::string(r.text);
  if (shows_internal(s)) return std::string(kPlainFallback);
  // One line: a line break or tab inside it reads as a blank (a phone's
  // page would show a control byte as "#").
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      blank = true;
      continue;
    }
    if (blank && c != ' ' && !out.empty() && out.back() != ' ') out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

void plain_join(std::string& text, std::string_view line, std::string_view sep) {
  if (line.empty()) return;
  for (std::size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) {
    const bool starts = p == 0 || (p >= sep.size() && text.compare(p - sep.size(), sep.size(), sep) == 0);
    const std::size_t e = p + line.size();
    const bool ends = e == text.size() || text.compare(e, sep.size(), sep) == 0;
    if (starts && ends) return;
  }
  if (!text.empty()) text += sep;
  text += line;
}

}  // namespace ondral

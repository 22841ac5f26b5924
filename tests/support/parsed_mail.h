// parsed_mail.h - what an independent MIME parser makes of a sent message
//
// The tests that send mail compare what arrived with what was composed
// through Python's email package (tests/peers/parse_mail.py), never
// through the program's own parser.
//
//   Parsed p = parse_mail(dir, msg.eml);
//   EXPECT_EQ(p.at("h.subject.0"), "Grüße");
//
// Header-only.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "support/cgi.h"

namespace ondral::test {

// Parsed - the parser's facts, by key (see parse_mail.py for the keys).
using Parsed = std::map<std::string, std::string>;

// parsed_unescape - a value as parse_mail.py escaped it, back as it was.
inline std::string parsed_unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

// parse_mail - runs the parser on a message (written into dir).
inline Parsed parse_mail(const TempDir& dir, const std::string& eml) {
  const std::string path = dir.write("parsed.eml", eml);
  const std::string cmd = "/usr/bin/python3 " ONDRAL_SOURCE_DIR "/tests/peers/parse_mail.py '" + path + "' 2>&1";
  Parsed p;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return p;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t e = out.find('\n', at);
    if (e == std::string::npos) e = out.size();
    const std::string_view line(out.data() + at, e - at);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) p[std::string(line.substr(0, eq))] = parsed_unescape(line.substr(eq + 1));
    at = e + 1;
  }
  return p;
}

// lf - CR LF made LF (a decoded text part keeps the line ends it was sent with).
inline std::string lf(std::string_view s) {
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) o += s[i];
  return o;
}

// sha256 - the hash of some bytes, in hexadecimal (as parse_mail.py gives it).
inline std::string sha256(const TempDir& dir, std::string_view bytes) {
  const std::string path = dir.write("hash.bin", bytes);
  FILE* f = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  char buf[128] = {};
  if (f != nullptr) {
    (void)std::fread(buf, 1, 64, f);
    ::pclose(f);
  }
  return std::string(buf, 64);
}

}  // namespace ondral::test

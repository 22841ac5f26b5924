// lang.cpp - the translation table and the language-file reader
//
// Texts handed out by lang_get must outlive any later reading of another
// file (callers keep the pointer for the rest of the request), so every
// text ever read is kept in a store that only grows; the table itself holds
// pointers into it.
#include "config/lang.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "lib/fd.h"
#include "lib/log.h"
#include "lib/strutil.h"

namespace ondral {
namespace {

struct LangPair {
  const char* english;
  const char* text;
};

struct LangState {
  std::deque<std::string> store;                            // every text read; never shrinks
  std::vector<LangPair> pairs;                              // file order
  std::unordered_map<std::string_view, std::size_t> index;  // first pair per English text
  bool english = false;
  bool loaded = false;
  std::string file;  // file last read
};

LangState& st() {
  static LangState s;
  return s;
}

const char* keep(std::string text) { return st().store.emplace_back(std::move(text)).c_str(); }

// lang_unescape - a file line as a text: backslash-n and backslash-r stand
// for LF and CR.
std::string lang_unescape(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == 'r')) {
      out += line[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// lang_getline - the next line without its line end, held to kLangLineMax
// bytes (the rest of a longer line is read and dropped) and ended at a NUL
// byte. false at the end of the file.
bool lang_getline(std::FILE* f, std::string& line_r) {
  line_r.clear();
  int ch = std::fgetc(f);
  if (ch == EOF) return false;
  bool nul = false;
  for (; ch != EOF && ch != '\n'; ch = std::fgetc(f)) {
    if (ch == '\0') nul = true;
    if (!nul && line_r.size() < kLangLineMax) line_r += static_cast<char>(ch);
  }
  while (!line_r.empty() && line_r.back() == '\r') line_r.pop_back();
  return true;
}

}  // namespace

// lang_conversions - the arguments a printf format takes, one token per
// argument ("*" for a star width or precision, then the length and the kind
// of the conversion). Two formats with the same tokens read the same
// arguments. A conversion printf would not understand gives a "?" token, so
// it never matches a sound one.
std::string lang_conversions(std::string_view f) {
  std::string sig;
  const auto digits = [&](std::size_t& j) {
    while (j < f.size() && ascii_isdigit(static_cast<unsigned char>(f[j]))) ++j;
  };
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    std::size_t j = i + 1;
    if (j < f.size() && f[j] == '%') {
      i = j;
      continue;
    }
    const std::size_t spec = j;
    std::size_t k = j;
    digits(k);
    if (k > j && k < f.size() && f[k] == '$') {
      // Numbered arguments: only an identical conversion matches.
      std::size_t e = k + 1;
      while (e < f.size() && !std::strchr("diouxXeEfFgGaAcspn%", f[e])) ++e;
      sig += "$" + std::string(f.substr(spec, e < f.size() ? e - spec + 1 : e - spec)) + ",";
      i = e < f.size() ? e : f.size();
      continue;
    }
    while (j < f.size() && std::strchr("-+ #0'I", f[j]) != nullptr && f[j] != '\0') ++j;
    if (j < f.size() && f[j] == '*') {
      sig += "*,";
      ++j;
    } else {
      digits(j);
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      if (j < f.size() && f[j] == '*') {
        sig += "*,";
        ++j;
      } else {
        digits(j);
      }
    }
    std::string len;
    if (j + 1 < f.size() && ((f[j] == 'h' && f[j + 1] == 'h') || (f[j] == 'l' && f[j + 1] == 'l'))) {
      len = f.substr(j, 2);
      j += 2;
    } else if (j < f.size() && std::strchr("hlLqjzt", f[j]) != nullptr && f[j] != '\0') {
      len = f[j];
      ++j;
    }
    if (len == "q") len = "ll";
    if (j >= f.size()) {
      sig += "?,";
      break;
    }
    const char conv = f[j];
    switch (conv) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
        if (len == "h" || len == "hh") len.clear();
        sig += len + (conv == 'c' ? "c" : "d") + ",";
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        sig += (len == "L" ? "Lf" : "f") + std::string(",");
        break;
      case 's':
        sig += (len == "l" ? "ls" : "s") + std::string(",");
        break;
      case 'p':
        sig += "p,";
        break;
      case 'n':
        sig += len + "n,";
        break;
      case 'm':
        break;  // the system error text; takes no argument
      default:
        sig += std::string("?") + conv + ",";
        break;
    }
    i = j;
  }
  return sig;
}

int lang_read(const std::string& path) {
  LangState& s = st();
  if (path.empty()) {
    lang_english();
    return 0;
  }
  if (s.loaded && !s.english && s.file == path) return 1;
  s.pairs.clear();
  s.index.clear();
  s.loaded = false;
  s.file = path;
  UniqueFile f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    emsg("Could not open language file %s\n", path.c_str());
    lang_english();
    return 0;
  }
  std::string english_line, text_line;
  bool dropped = false;
  while (lang_getline(f.get(), english_line)) {
    if (english_line.empty()) break;
    if (english_line[0] == '#') continue;
    if (!lang_getline(f.get(), text_line)) text_line.clear();
    if (s.pairs.size() >= static_cast<std::size_t>(kLangPairs)) {
      dropped = true;
      continue;
    }
    std::string english = lang_unescape(english_line);
    std::string text = lang_unescape(text_line);
    if (!text.empty() && lang_conversions(english) != lang_conversions(text)) {
      emsg("Language file %s: translation of \"%s\" ignored, its %% conversions differ from the English text\n",
           printable(path).c_str(), printable(english).c_str());
      text = english;
    }
    const char* e = keep(std::move(english));
    const char* t = keep(std::move(text));
    s.index.emplace(std::string_view(e), s.pairs.size());
    s.pairs.push_back({e, t});
  }
  if (dropped) emsg("Language file %s has more than %d translations, the rest ignored\n", path.c_str(), kLangPairs);
  s.english = false;
  s.loaded = true;
  return 1;
}

void lang_english() {
  st().english = true;
  st().loaded = false;
  st().pairs.clear();
  st().index.clear();
}

std::string lang_file() { return st().loaded && !st().english ? st().file : std::string(); }

namespace {
const LangPair* lang_lookup(const char* english) {
  LangState& s = st();
  auto it = s.index.find(std::string_view(english));
  return it == s.index.end() ? nullptr : &s.pairs[it->second];
}
}  // namespace

const char* lang_get(const char* english) {
  if (english == nullptr) return "";
  LangState& s = st();
  if (s.english) return english;
  if (!s.loaded) {
    emsg("lang_get was called before lang_read\n");
    return english;
  }
  const LangPair* p = lang_lookup(english);
  return (p != nullptr && p->text[0] != '\0') ? p->text : english;
}

const char* lang_find(const char* english) {
  if (english == nullptr || english[0] == '\0') return "";
  LangState& s = st();
  if (s.english || !s.loaded) return english;
  if (const LangPair* p = lang_lookup(english)) return p->text;
  imsg("No language translation for %s\n tried %d", english, static_cast<int>(s.pairs.size()));
  return english;
}

void lang_reset() {
  LangState& s = st();
  s.pairs.clear();
  s.index.clear();
  s.english = false;
  s.loaded = false;
  s.file.clear();
}

}  // namespace ondral

// spell.cpp - spell checking of the message being written
#include "features/spell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "abook/picklist.h"
#include "accounts/user.h"
#include "accounts/userdir.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "mime/addr.h"
#include "mime/buffer.h"
#include "reading/item.h"
#include "request/encode.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "sending/mime_enc.h"
#include "session/links.h"
#include "session/reply_addr.h"
#include "store/fld_pick.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

constexpr std::string_view kSkipBefore = "/:\"'<>()[]0123456789 \r\n\t";
constexpr std::string_view kDropAfter = "!/\"'<>()[]0123456789.,:;?";
// The longest input piece of one encoder call: text_encode2 writes at most
// kEncode2OutMax bytes and an escape takes at most 6 ("&quot;");
// value_encode stops past kEncodeOutStop and a WML escape takes at most 10.
constexpr std::size_t kEncode2Piece = kEncode2OutMax / 6;
// A line read by the "-spell" test keeps at most this many bytes.
constexpr std::size_t kCliLineMax = 1000;

// The separators of the site list, as a table: the list is split by every
// request that checks a word.
constexpr std::array<bool, 256> kSiteSep = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\r'] = t['\n'] = true;
  return t;
}();

// What the site text keeps after its end: a LF that ends the last word,
// and room for key8 to read eight bytes at any word.
constexpr std::size_t kKeyBytes = 8;
constexpr std::size_t kSitePad = kKeyBytes + 1;

// key8 - eight bytes of a word from s (zeros after its end, len bytes
// long) as one number in byte order: a greater key means a greater word.
// s must have eight readable bytes.
[[nodiscard]] inline std::uint64_t key8(const char* s, std::size_t len) {
  std::uint64_t v = 0;
  std::memcpy(&v, s, kKeyBytes);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  if (len < kKeyBytes) v &= ~std::uint64_t{0} << (8 * (kKeyBytes - len));
  return v;
}

// word_less - byte order (bytes as unsigned), the order of the index.
[[nodiscard]] inline bool word_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// site_less - byte order of two words of the padded site text, eight bytes
// at a time. Equal keys of a word that ends within them mean a NUL byte or
// equal words: those are compared byte by byte.
[[nodiscard]] bool site_less(const char* a, std::size_t la, const char* b, std::size_t lb) {
  std::size_t k = 0;
  while (k < la && k < lb) {
    const std::uint64_t ka = key8(a + k, std::min(la - k, kKeyBytes));
    const std::uint64_t kb = key8(b + k, std::min(lb - k, kKeyBytes));
    if (ka != kb) return ka < kb;
    if (la - k < kKeyBytes || lb - k < kKeyBytes) break;
    k += kKeyBytes;
  }
  return word_less(std::string_view(a, la), std::string_view(b, lb));
}

[[nodiscard]] bool user_sep(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
[[nodiscard]] bool save_sep(char c) { return user_sep(c) || c == ',' || c == ';'; }
[[nodiscard]] bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
[[nodiscard]] bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// sign_extended - a byte as the unsigned value of its sign-extended self.
[[nodiscard]] std::uint32_t sign_extended(char c) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
}

// for_each_word - calls f with each non-empty piece of text between
// separators.
template <typename Sep, typename F>
void for_each_word(std::string_view text, Sep sep, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    const std::size_t s = i;
    while (i < text.size() && !sep(text[i])) ++i;
    if (i > s) f(text.substr(s, i - s));
  }
}

// encode2 - text_encode2 over a text of any length.
void encode2(std::string& out, std::string_view s, bool wml) {
  for (std::size_t i = 0; i < s.size(); i += kEncode2Piece) {
    const std::string_view piece = s.substr(i, kEncode2Piece);
    out += text_encode2(piece, piece.size(), wml);
  }
}

// one_line - a value for one line of spell.dat: CR and LF become blanks.
[[nodiscard]] std::string one_line(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// parse_size - a decimal number that takes the whole text; false when it
// does not or passes max.
[[nodiscard]] bool parse_size(std::string_view s, std::size_t max, std::size_t& n_r) {
  if (s.empty()) return false;
  std::size_t n = 0;
  for (char c : s) {
    if (!ascii_isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > max) return false;
  }
  n_r = n;
  return true;
}

// How a bounded read ended.
enum class Read { kOk, kFailed, kTooLarge };

// read_bounded - the whole file into out_r; a file of more than max bytes
// is kTooLarge, or (prefix) read to max bytes. errno holds the reason of
// kFailed.
Read read_bounded(const std::string& path, std::size_t max, bool prefix, std::string& out_r) {
  out_r.clear();
  if (path.empty()) {
    errno = ENOENT;
    return Read::kFailed;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Read::kFailed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Read::kFailed;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Read::kFailed;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > max && !prefix) return Read::kTooLarge;
  // One byte more than expected shows a file that grew while it was read.
  const std::size_t want = std::min(size, max) + 1;
  out_r.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd.get(), out_r.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::kFailed;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max) {
    if (!prefix) return Read::kTooLarge;
    got = max;
  }
  out_r.resize(got);
  return Read::kOk;
}

}  // namespace

// ------------------------------------------------------------ dictionary

// spell_bucket - the bucket of a word
int spell_bucket(std::string_view word) {
  const std::uint32_t first = word.empty() ? 0 : sign_extended(word[0]);
  const std::uint32_t second = word.size() < 2 ? 0 : sign_extended(word[1]);
  return static_cast<int>(second % 26 + 26 * (first % 26));
}

// spell_score - the likeness of a candidate to a word
int spell_score(std::string_view w, std::string_view c) {
  w = cut(w, kSpellLookupMax);
  // Only the first |w| + 2 bytes of c can ever match a byte of w.
  std::array<bool, kSpellLookupMax> w_used{};
  std::array<bool, kSpellLookupMax + 2> c_used{};
  const std::size_t n = std::min(c.size(), w.size() + 2);
  int score = 0;
  for (std::size_t i = 0; i < n && i < w.size(); ++i)
    if (w[i] == c[i]) {
      score += 3;
      w_used[i] = c_used[i] = true;
    }
  for (std::size_t back = 1; back <= 2; ++back)
    for (std::size_t j = back; j < n; ++j) {
      const std::size_t k = j - back;
      if (c_used[j] || k >= w.size() || w_used[k] || c[j] != w[k]) continue;
      score += back == 1 ? 2 : 1;
      w_used[k] = c_used[j] = true;
    }
  const long diff = static_cast<long>(c.size()) - static_cast<long>(w.size());
  return score - static_cast<int>(diff < 0 ? -diff : diff);
}

// SpellDict::load_site - the site list from a text
void SpellDict::load_site(std::string_view text) {
  text = cut(text, kWordsDatMax);
  site_ = std::make_unique_for_overwrite<char[]>(text.size() + kSitePad);
  std::copy(text.begin(), text.end(), site_.get());
  site_len_ = text.size();
  index_site();
}

// SpellDict::load_site_fd - the site list read from a file
bool SpellDict::load_site_fd(int fd, std::size_t size) {
  size = std::min(size, kWordsDatMax);
  // Read straight into a buffer that was never cleared: the list is read
  // by every request that checks a word.
  site_ = std::make_unique_for_overwrite<char[]>(size + kSitePad);
  site_len_ = 0;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, site_.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      index_site();  // an empty list
      errno = err;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  site_len_ = got;
  index_site();
  return true;
}

// SpellDict::site_word - one word of the site text
std::string_view SpellDict::site_word(std::uint32_t at) const {
  const char* const s = site_.get() + at;
  const char* p = s;
  while (!kSiteSep[static_cast<unsigned char>(*p)]) ++p;
  return {s, static_cast<std::size_t>(p - s)};
}

// SpellDict::site_compare - a word of the site text against another, in
// one pass (the site word's end is found on the way)
int SpellDict::site_compare(std::uint32_t at, std::string_view v) const {
  const char* p = site_.get() + at;
  for (const char c : v) {
    const auto x = static_cast<unsigned char>(*p);
    if (kSiteSep[x]) return -1;  // the site word is a prefix of v
    const auto y = static_cast<unsigned char>(c);
    if (x != y) return x < y ? -1 : 1;
    ++p;
  }
  return kSiteSep[static_cast<unsigned char>(*p)] ? 0 : 1;
}

// SpellDict::index_site - the words of the site text, in byte order
//
// Every request that checks a word builds this index, so it is made in one
// pass that is cheap for the common list (one word a line, in order): lines
// are found with memchr, and the order is checked eight bytes at a time.
void SpellDict::index_site() {
  char* const base = site_.get();
  // A stop for site_word, then zeros for what key8 reads past the end.
  base[site_len_] = '\n';
  std::fill(base + site_len_ + 1, base + site_len_ + kSitePad, '\0');
  index_.clear();
  index_.reserve(site_len_ / 8);
  const char* const end = base + site_len_;
  bool in_order = true;
  const char* prev = base;
  std::size_t prev_len = 0;
  std::uint64_t prev_key = 0;
  auto add = [&](const char* s, std::size_t len) {
    // A greater first eight bytes settle it; only words that share them
    // are compared further.
    const std::uint64_t key = key8(s, len);
    if (in_order && key <= prev_key && site_less(s, len, prev, prev_len)) in_order = false;
    prev = s;
    prev_len = len;
    prev_key = key;
    index_.push_back(static_cast<std::uint32_t>(s - base));
  };
  const bool lines_only = std::memchr(base, ' ', site_len_) == nullptr && std::memchr(base, '\r', site_len_) == nullptr;
  const char* p = base;
  if (lines_only) {
    while (p < end) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) nl = end;
      if (nl > p) add(p, static_cast<std::size_t>(nl - p));
      p = nl + 1;
    }
  } else {
    while (p < end) {
      while (p < end && kSiteSep[static_cast<unsigned char>(*p)]) ++p;
      const char* const s = p;
      while (p < end && !kSiteSep[static_cast<unsigned char>(*p)]) ++p;
      if (p > s) add(s, static_cast<std::size_t>(p - s));
    }
  }
  // The shipped list is in byte order already; a site's own may not be.
  if (!in_order)
    std::sort(index_.begin(), index_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return word_less(site_word(a), site_word(b)); });
  // Where the words of each first byte begin: a lookup searches only them.
  std::size_t i = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    first_[b] = static_cast<std::uint32_t>(i);
    while (i < index_.size() && static_cast<unsigned char>(base[index_[i]]) == b) ++i;
  }
  first_[256] = static_cast<std::uint32_t>(index_.size());
}

// SpellDict::add_user - the personal list, lower-cased
void SpellDict::add_user(std::string_view text) {
  for_each_word(text, user_sep, [this](std::string_view w) { user_.push_back(lower(w)); });
  user_sorted_ = user_;
  std::sort(user_sorted_.begin(), user_sorted_.end());
}

// SpellDict::find - is the word known
bool SpellDict::find(std::string_view word) const {
  const std::string w = lower(cut(word, kSpellLookupMax));
  if (w.empty()) return false;
  const auto b = static_cast<unsigned char>(w[0]);
  const auto from = index_.begin() + first_[b];
  const auto to = index_.begin() + first_[b + 1U];
  auto it = std::lower_bound(from, to, std::string_view(w),
                             [this](std::uint32_t e, std::string_view v) { return site_compare(e, v) < 0; });
  if (it != to && site_compare(*it, w) == 0) return true;
  return std::binary_search(user_sorted_.begin(), user_sorted_.end(), w);
}

// SpellDict::similar - suggestions from the word's bucket
std::vector<std::string> SpellDict::similar(std::string_view word) const {
  const std::string w = lower(cut(word, kSpellLookupMax));
  const int bucket = spell_bucket(w);
  struct Candidate {
    int score;
    std::string_view word;
  };
  std::vector<Candidate> cands;
  auto consider = [&](std::string_view c) {
    if (cands.size() >= kSpellCandidatesMax || spell_bucket(c) != bucket) return;
    cands.push_back({spell_score(w, c), c});
  };
  for (auto it = user_.rbegin(); it != user_.rend(); ++it) consider(*it);
  for (auto it = index_.rbegin(); it != index_.rend(); ++it) consider(site_word(*it));
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.word < b.word;
  });
  std::vector<std::string> out;
  for (const Candidate& c : cands) {
    if (out.size() >= kSpellSuggestMax) break;
    if (!out.empty() && out.back() == c.word) continue;
    out.emplace_back(c.word);
  }
  return out;
}

// spell_read_dict - the site list from a file
int spell_read_dict(const std::string& path, SpellDict& dict) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return 0;
  }
  if (static_cast<std::size_t>(st.st_size) > kWordsDatMax) return -1;
  return dict.load_site_fd(fd.get(), static_cast<std::size_t>(st.st_size)) ? 1 : 0;
}

// ---------------------------------------------------------------- words

// spell_next_word - the next word of a text
bool spell_next_word(std::string_view text, std::size_t& pos_r, SpellWord& word_r) {
  std::size_t p = pos_r;
  const std::size_t n = text.size();
  while (p < n) {
    while (p < n && kSkipBefore.find(text[p]) != std::string_view::npos) ++p;
    const std::size_t start = p;
    while (p < n && !user_sep(text[p])) ++p;
    std::size_t end = p;
    while (end > start && kDropAfter.find(text[end - 1]) != std::string_view::npos) --end;
    const std::size_t len = end - start;
    if (len >= kSpellWordMin && len <= kSpellWordMax) {
      word_r.offset = start;
      word_r.word.assign(text.substr(start, len));
      pos_r = p;
      return true;
    }
  }
  pos_r = n;
  return false;
}

// spell_scan - the unknown words of a body
bool spell_scan(std::string_view body, const SpellDict& dict, std::vector<SpellWord>& words_r) {
  words_r.clear();
  std::size_t pos = 0;
  SpellWord w;
  while (spell_next_word(body, pos, w)) {
    if (dict.find(w.word)) continue;
    words_r.push_back(w);
    if (words_r.size() >= static_cast<std::size_t>(kSpellWordsMax)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- draft

// spell_dat_format - the text of spell.dat
std::string spell_dat_format(const SpellDraft& d) {
  std::string out;
  const std::pair<const char*, const std::string*> fields[] = {
      {"to", &d.to}, {"cc", &d.cc}, {"bcc", &d.bcc}, {"reply", &d.reply}, {"subject", &d.subject}, {"pgpto", &d.pgpto}};
  for (const auto& [key, value] : fields) out += std::string(key) + " " + one_line(*value) + "\n";
  for (int i = 0; i < kUploadSlots; ++i)
    out += strprintf("attach %d ", i) + one_line(d.attach[static_cast<std::size_t>(i)]) + "\n";
  if (!d.fwdedit.empty()) out += "fwdedit " + one_line(d.fwdedit) + "\n";
  for (const std::string& l : d.other) out += one_line(l) + "\n";
  for (std::size_t k = 0; k < d.words.size(); ++k)
    out += strprintf("word %zu %zu ", k, d.words[k].offset) + one_line(d.words[k].word) + "\n";
  return out;
}

// spell_dat_parse - spell.dat into a draft
int spell_dat_parse(std::string_view text, SpellDraft& d, int& dropped_r) {
  dropped_r = 0;
  d.words.clear();
  int word_lines = 0;
  std::size_t next_free = 0;  // where the next word may begin
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t e = text.find('\n', at);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view line = text.substr(at, e - at);
    at = e + 1;
    if (line.empty()) continue;
    const std::size_t sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    std::string* field = key == "to"        ? &d.to
                         : key == "cc"      ? &d.cc
                         : key == "bcc"     ? &d.bcc
                         : key == "reply"   ? &d.reply
                         : key == "subject" ? &d.subject
                         : key == "pgpto"   ? &d.pgpto
                         : key == "fwdedit" ? &d.fwdedit
                                            : nullptr;
    if (field != nullptr) {
      field->assign(rest);
      continue;
    }
    if (key == "attach") {
      const std::size_t b = rest.find(' ');
      std::size_t slot = 0;
      if (b != std::string_view::npos && parse_size(rest.substr(0, b), kUploadSlots - 1, slot))
        d.attach[slot].assign(rest.substr(b + 1));
      continue;
    }
    if (key != "word") {
      d.other.emplace_back(line);
      continue;
    }
    ++word_lines;
    // "word N OFFSET TEXT": the number is the line's place, read again
    // from the order of the lines.
    const std::size_t b1 = rest.find(' ');
    const std::size_t b2 = b1 == std::string_view::npos ? b1 : rest.find(' ', b1 + 1);
    std::size_t offset = 0;
    if (b2 == std::string_view::npos || !parse_size(rest.substr(b1 + 1, b2 - b1 - 1), d.body.size(), offset)) {
      ++dropped_r;
      continue;
    }
    const std::string_view word = rest.substr(b2 + 1);
    if (word.empty() || offset < next_free || word.size() > d.body.size() - offset ||
        std::string_view(d.body).substr(offset, word.size()) != word) {
      ++dropped_r;
      continue;
    }
    d.words.push_back({offset, std::string(word)});
    next_free = offset + word.size();
  }
  if (word_lines >= kSpellWordsMax) {
    d.words.clear();
    return -word_lines;
  }
  return static_cast<int>(d.words.size());
}

// spell_change_text - one unknown word replaced
SpellChange spell_change_text(SpellDraft& d, int w, std::optional<std::string_view> val) {
  if (w < 0 || w >= kSpellWordsMax || static_cast<std::size_t>(w) >= d.words.size()) return SpellChange::kBadNumber;
  if (!val) return SpellChange::kNoValue;
  if (has_line_break(*val)) return SpellChange::kLineBreak;
  SpellWord& e = d.words[static_cast<std::size_t>(w)];
  std::string nv(*val);
  // A capital stays a capital; only a letter a-z is made one, so no other
  // byte (a digit, a UTF-8 lead byte) is ever changed.
  if (!e.word.empty() && is_upper(e.word[0]) && !nv.empty() && is_lower(nv[0]))
    nv[0] = static_cast<char>(static_cast<unsigned char>(nv[0]) & ~0x20U);
  if (e.offset > d.body.size() || e.word.size() > d.body.size() - e.offset ||
      std::string_view(d.body).substr(e.offset, e.word.size()) != e.word)
    return SpellChange::kOldMissing;
  if (nv.size() > e.word.size() + kSpellGrowMax || d.body.size() - e.word.size() + nv.size() > kSpellBodyMax)
    return SpellChange::kTooLong;
  d.body.replace(e.offset, e.word.size(), nv);
  for (std::size_t k = static_cast<std::size_t>(w) + 1; k < d.words.size(); ++k)
    d.words[k].offset = d.words[k].offset - e.word.size() + nv.size();
  e.word = std::move(nv);
  return SpellChange::kDone;
}

// ---------------------------------------------------------------- pages

// spell_encode - page text of any length
std::string spell_encode(std::string_view text) { return value_encode_long(text); }

// spell_show_text - the body with links for the result page
std::string spell_show_text(const SpellDraft& d, std::string_view link, int fld, long width, bool wml) {
  const std::string_view body = d.body;
  // wrap only inserts LF: the wrapped copy is walked beside the body, and a
  // byte of the copy that is not the body's next byte is an inserted break.
  const std::string wrapped = wrap(body, width);
  std::string out;
  out.reserve(wrapped.size() + d.words.size() * (link.size() + 64));
  std::string plain;  // text waiting to be escaped
  auto flush = [&] {
    encode2(out, plain, wml);
    plain.clear();
  };
  std::size_t i = 0;  // in body
  std::size_t j = 0;  // in wrapped
  std::size_t k = 0;  // next word
  while (j < wrapped.size()) {
    while (k < d.words.size() && d.words[k].offset < i) ++k;  // a word the wrap cut into
    if (k < d.words.size() && d.words[k].offset == i && i < body.size() && wrapped[j] == body[i]) {
      flush();
      out += strprintf("<a href=\"%.*s&amp;wordi=%zu&amp;fld=%d\">", static_cast<int>(link.size()), link.data(), k,
                       fld);
      encode2(out, d.words[k].word, wml);
      out += "</a>";
      const std::size_t end = std::min(body.size(), i + d.words[k].word.size());
      while (i < end && j < wrapped.size()) {
        if (wrapped[j] == body[i]) ++i;
        ++j;
      }
      ++k;
      continue;
    }
    const char c = wrapped[j++];
    if (i < body.size() && c == body[i]) ++i;
    if (c == '\r') continue;
    if (c == '\n' && wml) {
      flush();
      out += "<br/>";
    }
    plain += c;
  }
  flush();
  return out;
}

// spell_alt_list - the suggestions as options
std::string spell_alt_list(const std::vector<std::string>& words, bool separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string e = spell_encode(words[i]);
    const std::string piece = i == 0 ? (separator ? e : "<option value=\"" + e + "\">" + e)
                                     : "</option>\n<option value=\"" + e + "\">" + e;
    if (out.size() + piece.size() > kSpellAltMax) break;
    out += piece;
  }
  return out;
}

// spell_alt_more - the suggestions as further options
std::string spell_alt_more(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    const std::string e = spell_encode(w);
    const std::string piece = "</option>\n<option value=\"" + e + "\">" + e;
    if (out.size() + piece.size() > kSpellAltMax) break;
    out += piece;
  }
  return out;
}

// spell_edit_text - the personal list, four words to a line
std::string spell_edit_text(std::string_view words_usr) {
  std::string out;
  std::size_t n = 0;
  for_each_word(words_usr, user_sep, [&](std::string_view w) {
    out += w;
    out += ++n % kSpellEditPerLine == 0 ? '\n' : ' ';
  });
  return out;
}

// spell_save_text - the edited list, one word per line
std::string spell_save_text(std::string_view edited) {
  std::string out;
  for_each_word(edited, save_sep, [&](std::string_view w) {
    out += w;
    out += '\n';
  });
  return out;
}

// -------------------------------------------------------------- requests

namespace {

// spell_init - the site list and the user's own; 0 after reporting.
int spell_init(SpellDict& dict) {
  const std::string site = file_tpl("words.dat");
  const int got = spell_read_dict(site, dict);
  if (got != 1) {
    const std::string why = got < 0 ? strprintf(lang_get("%s is larger than %zu bytes"), "words.dat", kWordsDatMax)
                                    : strprintf(lang_get("Could not read %s %s"), "words.dat", std::strerror(errno));
    lmsg("spell: cannot load %s: %s", site.c_str(), why.c_str());
    f_error(lang_get("Could not init spell checker (%s) \n"), why.c_str());
    return 0;
  }
  std::string usr;
  const std::string path = user_fname("words.usr");
  if (read_bounded(path, kWordsUsrMax, true, usr) == Read::kFailed && errno != ENOENT)
    lmsg("spell: cannot read %s: %s", path.c_str(), std::strerror(errno));
  else if (usr.size() >= kWordsUsrMax)
    lmsg("spell: %s read only to %zu bytes", path.c_str(), kWordsUsrMax);
  dict.add_user(usr);
  return 1;
}

// read_draft - spell.dat and spell.msg; 0 after reporting.
int read_draft(SpellDraft& d) {
  const std::string dat = user_fname("spell.dat");
  const std::string msg = user_fname("spell.msg");
  std::string text;
  if (read_bounded(dat, kSpellDatMax, false, text) != Read::kOk ||
      read_bounded(msg, kSpellBodyMax + 1, false, d.body) != Read::kOk) {
    imsg("spell: cannot read the draft %s: %s", dat.c_str(), std::strerror(errno));
    f_error(lang_get("Could not read (%s) \n"), "spell.dat");
    return 0;
  }
  if (!d.body.empty() && d.body.back() == '\n') d.body.pop_back();
  int dropped = 0;
  const int n = spell_dat_parse(text, d, dropped);
  if (dropped > 0) lmsg("spell: %d words of %s do not match the body: dropped", dropped, dat.c_str());
  if (n < 0) {
    f_error(lang_get("Message too long to spell check: (%d words)"), -n);
    return 0;
  }
  return 1;
}

// write_one - one draft file replaced; 0 after reporting.
int write_one(std::string_view name, std::string_view tmp, std::string_view text) {
  const std::string path = user_fname(name);
  if (file_replace(path, user_fname(tmp), text)) return 1;
  lmsg("spell: cannot write %s: %s", path.c_str(), std::strerror(errno));
  f_error(lang_get("Could not write (%s) \n"), std::string(name).c_str());
  return 0;
}

// write_draft - the draft files (the body only when it changed).
int write_draft(const SpellDraft& d, bool body) {
  if (body && !write_one("spell.msg", "spellmsg.new", d.body + "\n")) return 0;
  return write_one("spell.dat", "spell.new", spell_dat_format(d));
}

// remove_draft - the draft files are gone (they never counted as disk use).
void remove_draft() {
  for (const char* name : {"spell.dat", "spell.msg"}) {
    const std::string path = user_fname(name);
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      lmsg("spell: cannot remove %s: %s", path.c_str(), std::strerror(errno));
  }
}

// compose - the compose page with the draft's values and body.
int compose(const SpellDraft& d) {
  fld_picklist("rfldlist", g_ui.xdstfld);
  user_picklist();
  abooks_picklist("");
  var_set("h_from", spell_encode(d.to));
  var_set("a_from", spell_encode(addr_only(d.to).value_or("")));
  var_set("h_cc", spell_encode(d.cc));
  var_set("h_bcc", spell_encode(d.bcc));
  var_set("h_subject", spell_encode(d.subject));
  var_set("reply", spell_encode(d.reply.empty() ? get_reply() : d.reply));
  int n = 0;
  for (const std::string& a : d.attach) {
    if (a.empty()) continue;
    ++n;
    var_set(n == 1 ? std::string("prev_attach") : strprintf("prev_attach%d", n), spell_encode(a));
  }
  // A WML phone's one-line input field has no line breaks to keep: a
  // break there would be written as a stray mark.
  std::string body = d.body;
  if (gwml)
    std::replace_if(
        body.begin(), body.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  var_set("h_message", spell_encode(body));
  // The reply and forward pages show the body through %%quote_body%%: the
  // corrected text, as it is, never quoted again.
  get_line_reset();
  msg_add(d.body);
  msg_add("\r\n");
  ItemState& st = item_state();
  st.dont_quote = true;
  st.spell_done = true;
  st.s_msg = d.body;
  f_error_set();
  tpl_show(!form_find("fwdedit").empty() || !d.fwdedit.empty() ? "fwdedit" : "send");
  return 1;
}

// show - the result page of a draft; the compose page with the text when
// the result would be too large to show.
int show(const SpellDraft& d) {
  const SelfLinks links;
  const std::string text = spell_show_text(d, links("spell_fix"), g_ui.xfolder, get_send_wrap(), gwml);
  if (text.size() > kSpellShowMax) {
    f_error("%s", lang_get("Too many spelling errors spell check"));
    (void)compose(d);
    remove_draft();
    return 0;
  }
  var_set("spell_list", text);
  var_set("nwrong", std::to_string(d.words.size()));
  f_error_set();
  tpl_show("sp_show");
  return 1;
}

// wordi - the word number of the request.
int wordi() {
  const long w = atoi_prefix(trim(form_find("wordi")));
  if (w > kSpellWordsMax || w < 0) {
    imsg("w value to large");
    return 0;
  }
  return static_cast<int>(w);
}

// replace - r_spell_set and r_spell_alt with the field of the new text.
int replace(std::string_view field) {
  const int w = wordi();
  SpellDraft d;
  if (!read_draft(d)) return 0;
  SpellDraft before = d;
  switch (spell_change_text(d, w, nform_find(field))) {
    case SpellChange::kDone:
      // A change that could not be saved is not shown as made.
      if (!write_draft(d, true)) d = std::move(before);
      break;
    case SpellChange::kBadNumber:
      lmsg("spell_change: w=%d value invalid", w);
      break;
    case SpellChange::kNoValue:
      lmsg("spell_change: val=NULL");
      break;
    case SpellChange::kLineBreak:
      f_error("%s", lang_get("A replacement cannot hold a line break\n"));
      break;
    case SpellChange::kOldMissing:
      f_error("%s", lang_get("str_replace failed as old word missing\n"));
      break;
    case SpellChange::kTooLong:
      f_error("%s", lang_get("str_replace failed as new word too long\n"));
      break;
  }
  return show(d);
}

}  // namespace

// r_spell_check - save the draft and find the unknown words
int r_spell_check() {
  SpellDraft d;
  d.to = form_find("to");
  if (trim(d.to).empty()) {
    // The address picked from the list, as sending would take it.
    const std::string& tl = form_find("tolist");
    if (!tl.empty() && tl[0] != '(') d.to = tl;
  }
  d.cc = form_find("cc");
  d.bcc = form_find("bcc");
  d.reply = form_find("reply");
  d.subject = form_find("subject");
  d.pgpto = form_find("pgpto");
  d.fwdedit = form_find("fwdedit");
  bool attached = false;
  for (int i = 0; i < kUploadSlots; ++i) {
    d.attach[static_cast<std::size_t>(i)] = attach_name(i);
    attached = attached || !attach_name(i).empty();
  }
  d.body = form_find("message");
  // The remembered choices of the compose page; the settings are written
  // back only when one of them changed.
  for (auto [field, value] : {std::pair<const char*, int*>{"send_autocc", &g_ui.xautocc},
                              {"copyself", &g_ui.xcopyself},
                              {"addsig", &g_ui.xaddsig}}) {
    const int now_set = form_find(field).empty() ? 0 : 1;
    if (*value == now_set) continue;
    *value = now_set;
    ui_changed = true;
  }

  SpellDict dict;
  bool ok = false;
  const bool fits = d.body.size() <= kSpellMsgMax;
  if (fits && spell_init(dict)) {
    if (spell_scan(d.body, dict, d.words))
      ok = write_draft(d, true) != 0;
    else
      f_error("%s", lang_get("Message to long to spell check"));
  } else if (!fits) {
    f_error("%s", lang_get("Message to long to spell check"));
  }
  if (attached) f_error("%s", lang_get("You must re-enter attachment fields after doing spell check"));
  if (!ok) {
    // Nothing typed is lost: the compose page comes back with the text.
    d.words.clear();
    (void)compose(d);
    return 0;
  }
  return show(d);
}

int r_spell_show() {
  SpellDraft d;
  if (!read_draft(d)) return 0;
  return show(d);
}

// f_spell_fix - suggestions for one word
int f_spell_fix() {
  const int w = wordi();
  SpellDraft d;
  if (!read_draft(d)) return 0;
  if (static_cast<std::size_t>(w) >= d.words.size()) {
    f_error("%s", lang_get("That word is not in the message any more\n"));
    return show(d);
  }
  SpellDict dict;
  if (!spell_init(dict)) return show(d);
  const std::string& word = d.words[static_cast<std::size_t>(w)].word;
  const std::vector<std::string> alt = dict.similar(word);
  var_set("list_alt", spell_alt_list(alt, !wm_ini_get("separator").empty()));
  var_set("alt_options", spell_alt_more(alt));
  var_set("wordi", std::to_string(w));
  var_set("word", spell_encode(word));
  f_error_set();
  tpl_show("sp_fix");
  return 1;
}

int r_spell_set() { return replace("spell_value"); }

int r_spell_alt() { return replace("altword"); }

// r_spell_add - a word for the personal list
int r_spell_add() {
  SpellDraft d;
  if (!read_draft(d)) return 0;
  const std::string word(cut(trim(form_find("spell_value")), kSpellLookupMax));
  if (!word.empty()) {
    const std::string path = user_fname("words.usr");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    // One write: a line is added whole or not at all.
    if (!fd.valid() || !write_all(fd.get(), one_line(word) + "\n") || ::close(fd.release()) != 0) {
      const int err = errno;
      lmsg("spell: cannot append to %s: %s", path.c_str(), std::strerror(err));
      f_error(lang_get("Could not append to (%s) (%s) \n"), "words.usr", std::strerror(err));
    }
  }
  return show(d);
}

// r_spell_edit - the personal list in an edit box
int r_spell_edit() {
  std::string usr;
  const std::string path = user_fname("words.usr");
  if (read_bounded(path, kWordsUsrMax, true, usr) == Read::kFailed && errno != ENOENT)
    lmsg("spell: cannot read %s: %s", path.c_str(), std::strerror(errno));
  std::string text = spell_edit_text(usr);
  if (gwml) std::replace(text.begin(), text.end(), '\n', ' ');  // one input line on a phone
  // Saving rewrites the whole list from the box: a list that does not fit
  // in it is never offered for editing, so no word can be lost.
  if (text.size() > kSpellEditMax) {
    f_error("%s", lang_get("Your word list is too long to edit here\n"));
    return r_spell_show();
  }
  var_set("spelledit", spell_encode(text));
  f_error_set();
  tpl_show("sp_edit");
  return 1;
}

// r_spell_save - the personal list from the edit box
int r_spell_save() {
  if (std::optional<std::string_view> edited = nform_find("spelledit")) {
    const std::string path = user_fname("words.usr");
    if (!file_replace(path, user_fname("words.new"), spell_save_text(*edited))) {
      const int err = errno;
      lmsg("spell: cannot write %s: %s", path.c_str(), std::strerror(err));
      f_error(lang_get("Cannot write (%s) (%s) \n"), "words.usr", std::strerror(err));
    }
  } else {
    imsg("spell: no word list in the form; words.usr left as it is");
  }
  return r_spell_show();
}

// r_spell_done - back to the compose page with the corrected text
int r_spell_done() {
  SpellDraft d;
  if (!read_draft(d)) return 0;
  (void)compose(d);
  remove_draft();
  return 1;
}

// spell_cli - the "-spell" command-line test
int spell_cli(std::FILE* in, std::FILE* out, const std::string& path) {
  SpellDict dict;
  const int got = spell_read_dict(path, dict);
  if (got != 1) {
    const std::string why = got < 0 ? strprintf("%s is larger than %zu bytes", path.c_str(), kWordsDatMax)
                                    : strprintf("Could not read %s %s", path.c_str(), std::strerror(errno));
    (void)std::fprintf(out, "Could not init spell checker (%s) \n", why.c_str());
    return 1;
  }
  std::string line;
  for (;;) {
    (void)std::fputs("Enter word ", out);
    (void)std::fflush(out);
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (line.size() < kCliLineMax) line += static_cast<char>(c);
    }
    if (!any) break;
    (void)std::fputs(dict.find(trim(line)) ? "Right\n" : "Wrong\n", out);
  }
  return 0;
}

}  // namespace ondral

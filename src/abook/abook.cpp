// abook.cpp - address books, group books, alias expansion and the pick list
#include "abook/abook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "accounts/userdir.h"
#include "config/lang.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"
#include "mime/addr.h"
#include "request/globals.h"
#include "request/page.h"

namespace ondral {
namespace {

// Returned by reference from addr_book and gaddr_book on every failure, so a caller always gets a
// string that outlives the call; nothing writes to it.
const std::string kEmpty;

// One cache for the whole process, made on first use; abook_reset assigns a fresh cache into this
// same object rather than making a new one.
AbookCache& cache() {
  static AbookCache c;
  return c;
}

// Only space and tab count as blanks here: a CR after a key is neither skipped nor taken as '=' by
// abook_find_in.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// trim_blanks - s without leading and trailing blanks and tabs
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// control_free - no byte below 0x20 and no DEL
bool control_free(std::string_view s) {
  // NUL falls under the b < 0x20 test, so this one check keeps NUL, LF and CR out of book names.
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// ilt - ASCII case-insensitive byte order
bool ilt(const std::string& a, const std::string& b) {
  // Compares byte by byte after folding ASCII letters to lower case; bytes are taken unsigned, so
  // a UTF-8 lead byte such as 0xc3 sorts after 'z'. Example: "Ann" against "bob" is decided at 'a'
  // < 'b'.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(static_cast<unsigned char>(a[i]));
    const unsigned char y = ascii_lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // Equal up to the shorter length: the shorter string sorts first, and strings equal without case
  // compare equal both ways, which lets stable_sort in abook_sort keep their input order.
  return a.size() < b.size();
}

// in_path - the file of a name in a user directory, "" when the builder
// refused it or had to cut the path (it must end in exactly that name)
std::string in_path(std::string path, std::string_view fname) {
  // The builder's result must be longer than fname, end in fname, and have '/' right before it.
  // For fname "friends.abk", ".../fred/friends.abk" passes while ".../xfriends.abk" or a path cut
  // to ".../fred/frie" gives ""; an empty result from the builder fails the length test.
  if (path.size() <= fname.size() || path.compare(path.size() - fname.size(), fname.size(), fname) != 0 ||
      path[path.size() - fname.size() - 1] != '/')
    return {};
  return path;
}

// abook_path - the file of a user book of the current user
std::string abook_path(std::string_view name) {
  // The name must already have passed abook_name_ok; in_path then confirms the built path really
  // ends in "/NAME.abk".
  const std::string fname = std::string(name) + ".abk";
  return in_path(user_fname(fname), fname);
}

// gabook_path - the file of a group book (user and book already checked)
std::string gabook_path(std::string_view user, std::string_view book) {
  const std::string fname = gaddr_fname(book);
  // The group user becomes a login identity measured against the current user (so "bob" gains the
  // current user's host), and that user's directory is asked for the prefixed file name.
  return in_path(user_fname(gaddr_identity(user, user_current()), fname), fname);
}

// Linear search by full path. The pointer stays valid while the deque only grows by push_back, and
// not after an entry is erased or the cache is reset.
AbookBook* cached(std::deque<AbookBook>& books, const std::string& path) {
  for (AbookBook& b : books)
    if (b.path == path) return &b;
  return nullptr;
}

// kMissing is kept apart from kOpenFailed because user books take a missing file as an empty book
// while group books take it as an error.
enum class Load { kOk, kMissing, kOpenFailed, kTooBig, kShortRead };

// abook_load - a whole book file. size_r / got_r: its length and the bytes
// read (for the messages).
Load abook_load(const std::string& path, std::string& text_r, long& size_r, long& got_r) {
  text_r.clear();
  size_r = got_r = 0;
  // An empty path means in_path refused the name, so nothing is opened.
  if (path.empty()) return Load::kOpenFailed;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read straight after open; only ENOENT counts as missing, any other open error is
  // kOpenFailed.
  if (!fd.valid()) return errno == ENOENT ? Load::kMissing : Load::kOpenFailed;
  struct stat st {};
  // Only regular files are read: a directory or device under the book's name is refused as an open
  // failure.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Load::kOpenFailed;
  size_r = static_cast<long>(st.st_size);
  // The size is checked before the buffer is resized, so a file over kAbookFileMax never causes
  // the allocation; size_r still carries its length for the message.
  if (static_cast<std::size_t>(st.st_size) > kAbookFileMax) return Load::kTooBig;
  text_r.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it loops; an interrupted read is retried, and end
  // of file or an error stops the loop with what has arrived so far.
  while (got < text_r.size()) {
    const ssize_t n = ::read(fd.get(), text_r.data() + got, text_r.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text_r.resize(got);
  got_r = static_cast<long>(got);
  // A short read still succeeds when at least half the file arrived: size 1000 with got 500 gives
  // kOk and the 500 bytes, got 499 gives kShortRead and an empty text.
  if (got_r < size_r / 2) {
    text_r.clear();
    return Load::kShortRead;
  }
  return Load::kOk;
}

// addr_split - the comma-separated addresses of a text (commas inside
// quotes and comments do not separate), each trimmed of white space
std::vector<std::string> addr_split(std::string_view text) {
  std::vector<std::string> out;
  AddrTokens t(text, ",");
  while (auto tok = t.next_addr()) {
    const std::string_view a = trim(*tok);
    // Empty pieces, such as the gap in "a@x,,b@x", are dropped after trimming, so the vector holds
    // only non-empty addresses.
    if (!a.empty()) out.emplace_back(a);
  }
  return out;
}

}  // namespace

// Gives outside code, such as the tests, the same object cache() holds.
AbookCache& abook_cache() { return cache(); }

// Every stored text is dropped, so references that addr_book or gaddr_book returned earlier must
// not be used after this call.
void abook_reset() { cache() = AbookCache{}; }

// ---------------------------------------------------------------- pure cores

bool abook_name_ok(std::string_view name) {
  // A single '.' is allowed ("a.b") but ".." anywhere is not; NUL and other control bytes are
  // refused through control_free, and the length limit counts bytes.
  return !name.empty() && name.size() <= kAbookNameMax && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && control_free(name);
}

// Tests only these bytes; it does not call abook_name_ok, so emptiness, length and control bytes
// are not checked here. A blank passes ("my friends").
bool abook_name_typed_ok(std::string_view name) { return name.find_first_of(",.'\"/\\:") == std::string_view::npos; }

// Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own '_': "caf"
// followed by a two-byte letter gives "caf__".
std::string abook_name_clean(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || ascii_isdigit(b) || c == '%' || c == '-' ||
                      c == '@';
    if (!keep) c = '_';
  }
  return out;
}

std::string abook_sort(std::string_view text, bool sort) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Stops once kAbookLinesMax lines are kept; lines dropped as blank do not count towards the
  // limit, and all text after the limit is dropped.
  while (pos < text.size() && lines.size() < kAbookLinesMax) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // After a last line without LF, pos becomes text.size() + 1, which also ends the loop.
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that trim leaves empty is skipped; a kept line is stored untrimmed, only its final CR
    // removed.
    if (trim(line).empty()) continue;
    lines.emplace_back(line);
  }
  // stable_sort with ilt keeps lines equal without case in input order: "B@x\nb@x\nA@x" gives A@x,
  // B@x, b@x.
  if (sort) std::stable_sort(lines.begin(), lines.end(), ilt);
  std::string out;
  // Every kept line, the last included, gets an LF, so the result is either empty or ends in LF.
  for (const std::string& l : lines) (out += l) += '\n';
  return out;
}

std::optional<std::string> abook_find_in(std::string_view text, std::string_view key, bool& exhausted_r) {
  exhausted_r = false;
  // An empty key would match at every position, so it finds nothing.
  if (key.empty()) return std::nullopt;
  // Each later search starts one byte after the previous hit, so overlapping occurrences are tried
  // as well.
  for (std::size_t p = text.find(key); p != std::string_view::npos; p = text.find(key, p + 1)) {
    std::size_t q = p + key.size();
    while (q < text.size() && is_blank(text[q])) ++q;
    // This test comes before the line-start test, so any occurrence, even one inside a word,
    // followed only by blanks up to the end of the text sets exhausted_r and ends the search
    // without a value.
    if (q >= text.size()) {
      exhausted_r = true;
      return std::nullopt;
    }
    // In "myteam = a@x\nteam = b@x" the first hit is preceded by 'y' and skipped; the second
    // follows an LF, has '=' after it, and gives "b@x".
    if ((p != 0 && text[p - 1] != '\n') || text[q] != '=') continue;
    ++q;
    while (q < text.size() && is_blank(text[q])) ++q;
    std::size_t e = text.find('\n', q);
    if (e == std::string_view::npos) e = text.size();
    std::string_view v = text.substr(q, e - q);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    // The value keeps its trailing blanks and is cut to kAbookLineMax bytes; an '=' ending the
    // line gives an empty string, which is still a found value.
    return std::string(cut(v, kAbookLineMax));
  }
  return std::nullopt;
}

std::vector<std::string> abook_names(std::string_view list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The <= lets the piece after the last comma be read; without a further comma c is list.size()
  // and pos becomes size() + 1, ending the loop. An empty list gives one empty piece, which is
  // skipped.
  while (pos <= list.size()) {
    std::size_t c = list.find(',', pos);
    if (c == std::string_view::npos) c = list.size();
    const std::string_view n = trim(list.substr(pos, c - pos));
    if (!n.empty()) out.emplace_back(n);
    pos = c + 1;
  }
  return out;
}

namespace {
// Joins with bare commas and no blanks, so the lists these helpers return are normalised: "a, b
// ,c" without b becomes "a,c".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}
}  // namespace

std::string abook_list_front(std::string_view list, std::string_view name) {
  std::vector<std::string> names = abook_names(list);
  // name is compared exactly with the already trimmed names, so every copy of it is removed before
  // it goes first; "a,b,c" with "b" gives "b,a,c", and a new name is simply put in front.
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  names.insert(names.begin(), std::string(name));
  return join_names(names);
}

std::string abook_list_remove(std::string_view list, std::string_view name) {
  std::vector<std::string> names = abook_names(list);
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  return join_names(names);
}

bool gaddr_user_ok(std::string_view user) {
  // A leading '.' and any ".." are refused, so neither "." nor ".." reaches gaddr_identity or a
  // path.
  if (user.empty() || user.size() > kGaddrUserMax || user.front() == '.') return false;
  if (user.find("..") != std::string_view::npos) return false;
  return std::none_of(user.begin(), user.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // b <= 0x20 covers the blank and every control byte, NUL included; bytes above 0x7f pass, so
    // 8-bit names are accepted.
    return b <= 0x20 || b == 0x7f || c == '/' || c == '\\' || c == ':' || c == ',';
  });
}

bool gaddr_split(std::string_view entry, std::string& user_r, std::string& book_r) {
  // Split at the first '/', so "bob/a/b" gives book "a/b", which abook_name_ok refuses afterwards.
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  user_r = std::string(trim(entry.substr(0, slash)));
  book_r = std::string(trim(entry.substr(slash + 1)));
  // An empty user still gives true here; gaddr_user_ok refuses it later.
  return !book_r.empty();
}

std::string gaddr_identity(std::string_view user, std::string_view current) {
  // A user holding '@' is taken as a full identity and used unchanged.
  if (user.find('@') != std::string_view::npos) return std::string(user);
  const std::size_t at = current.rfind('@');
  if (at == std::string_view::npos || at + 1 >= current.size()) return std::string(user);
  return std::string(user) + "@" + std::string(current.substr(at + 1));
}

std::string gaddr_fname(std::string_view book) {
  // The prefix is added only when missing, so "friends" and "public_friends" name the same file
  // and no group book name reaches a file without the prefix.
  std::string out = book.starts_with("public_") ? std::string() : std::string("public_");
  out += book;
  out += ".abk";
  return out;
}

std::optional<std::string> AbookLines::abook_nline() {
  // After a text ending in LF, pos_ equals the size, so no empty line follows it.
  if (pos_ >= text_.size()) return std::nullopt;
  std::size_t nl = text_.find('\n', pos_);
  if (nl == std::string_view::npos) nl = text_.size();
  std::string_view line = text_.substr(pos_, nl - pos_);
  pos_ = nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Unlike abook_sort, empty lines are returned, as empty strings.
  return std::string(cut(line, kAbookLineMax));
}

void sort_tolist(std::array<std::string, kPickSlots>& slots) {
  // The used slots are gathered, sorted by plain byte order (upper case first), and written back
  // into the used slots only: slots 0, 2, 5 holding "c@x", "a@x", "B@x" become "B@x", "a@x",
  // "c@x", slot 1 still empty.
  std::vector<std::string> used;
  for (const std::string& s : slots)
    if (!s.empty()) used.push_back(s);
  std::sort(used.begin(), used.end());
  std::size_t k = 0;
  for (std::string& s : slots)
    if (!s.empty()) s = used[k++];
}

// ------------------------------------------------------------ the user's books

std::vector<std::string> abook_user_books() {
  // The order of g_ui.addr_books is the order in which abook_find searches the books.
  std::vector<std::string> names = abook_names(g_ui.addr_books);
  // The word goes through lang_get, so the default book's file name follows the translation in
  // use.
  if (names.empty()) names.emplace_back(lang_get("main"));
  return names;
}

// addr_book - a user book's text, read once per request
const std::string& addr_book(std::string_view name) {
  // Checked before any path is built; the failure is reported on the page through f_error and the
  // shared empty string comes back.
  if (!abook_name_ok(name)) {
    f_error(lang_get("Invalid address book name %s"), printable(name).c_str());
    return kEmpty;
  }
  const std::string path = abook_path(name);
  AbookCache& c = cache();
  // The cache lookup comes before the limit test, so books already read still answer once the
  // limit is reached.
  if (AbookBook* b = cached(c.books, path)) return b->text;
  // Past the limit nothing is read or cached; a new book reads as empty for the rest of the
  // request.
  if (c.books.size() >= static_cast<std::size_t>(kAbookCacheMax)) {
    emsg("Too many address books\n");
    return kEmpty;
  }
  std::string text;
  long size = 0, got = 0;
  switch (abook_load(path, text, size, got)) {
    case Load::kOk:
    // A missing file gives an empty text that is cached like any other, so later calls do not try
    // the file again; it also takes one of the kAbookCacheMax places.
    case Load::kMissing:
      break;
    // Failures are not cached: the next call for the same name tries the file again.
    case Load::kOpenFailed:
      emsg("Can't open new address book %s\n", printable(name).c_str());
      return kEmpty;
    case Load::kTooBig:
      emsg("Can't allocate memory for address book %s %d bytes\n", printable(name).c_str(), static_cast<int>(size));
      return kEmpty;
    case Load::kShortRead:
      emsg("Read failed on address book %d/%d\n", static_cast<int>(got), static_cast<int>(size));
      return kEmpty;
  }
  // The returned reference points into the deque, and push_back leaves earlier elements in place.
  c.books.push_back({path, std::move(text)});
  return c.books.back().text;
}

// gaddr_book - a group book's text, read once per request
const std::string& gaddr_book(std::string_view user_book) {
  std::string user, book;
  // An entry without '/' or without a book gives empty with nothing logged.
  if (!gaddr_split(user_book, user, book)) return kEmpty;
  // Every message shows the printable form of the whole entry; no path is logged.
  const std::string entry = printable(user_book);
  if (!gaddr_user_ok(user) || !abook_name_ok(book)) {
    lmsg("Invalid group address book name: %s", entry.c_str());
    return kEmpty;
  }
  const std::string path = gabook_path(user, book);
  AbookCache& c = cache();
  if (AbookBook* b = cached(c.gbooks, path)) return b->text;
  if (c.gbooks.size() >= static_cast<std::size_t>(kGabookCacheMax)) {
    lmsg("Too many group address books\n");
    return kEmpty;
  }
  std::string text;
  long size = 0, got = 0;
  switch (abook_load(path, text, size, got)) {
    case Load::kOk:
      break;
    // Unlike a user book, a missing group book file is logged as an open failure and not cached.
    case Load::kMissing:
    case Load::kOpenFailed:
      lmsg("Can't open group address book %s\n", entry.c_str());
      return kEmpty;
    case Load::kTooBig:
      lmsg("Can't allocate memory for group address book %s size = %d bytes\n", entry.c_str(), static_cast<int>(size));
      return kEmpty;
    case Load::kShortRead:
      lmsg("Read failed on group address book %d/%d\n", static_cast<int>(got), static_cast<int>(size));
      return kEmpty;
  }
  c.gbooks.push_back({path, std::move(text)});
  return c.gbooks.back().text;
}

// gaddr_book_check - every entry of a group book list can be read
std::optional<std::string> gaddr_book_check(std::string_view list) {
  // The '/' is tested first so an entry lacking it gets its own message before the name checks;
  // entries go in order and the first failure ends the check.
  for (const std::string& e : abook_names(list)) {
    const std::string shown = printable(e);
    if (e.find('/') == std::string::npos) return strprintf(lang_get("No / in %s"), shown.c_str());
    std::string user, book;
    if (!gaddr_split(e, user, book) || !gaddr_user_ok(user) || !abook_name_ok(book))
      return strprintf(lang_get("Invalid group address book name: %s"), shown.c_str());
    const std::string path = gabook_path(user, book);
    // The file is only opened and checked to be regular; nothing is read and the cache is not
    // touched.
    UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      lmsg("Can't open group address book %s\n", shown.c_str());
      // For a file that cannot be opened the answer is the printable entry itself, not a
      // translated message.
      return shown;
    }
  }
  return std::nullopt;
}

// addr_book_write - a book replaced whole, sorted
int addr_book_write(std::string_view name, std::string_view text) {
  // An empty name gives success before the name check, so it is neither reported nor written.
  if (name.empty()) return 1;
  if (!abook_name_ok(name)) {
    f_error(lang_get("Invalid address book name %s"), printable(name).c_str());
    return 0;
  }
  const std::string path = abook_path(name);
  // xnosortaddr zero sorts, any other value keeps the given order; blank lines are dropped and the
  // line limit applies either way.
  std::string sorted = abook_sort(text, g_ui.xnosortaddr == 0);
  AbookCache& c = cache();
  AbookBook* b = cached(c.books, path);
  // Compared only with a cached copy: a book not read in this request is written even when its
  // file already holds this text.
  if (b != nullptr && b->text == sorted) return 1;
  // Written beside the book and renamed over it: a reader (or a crash)
  // never meets half a book.
  const std::string tmp = path.empty() ? std::string() : user_fname(strprintf("abook_%d.tmp", os_pid()));
  // The temporary name carries the process id, so two processes writing at once use different
  // files; an empty path gives an invalid descriptor and the open failure message.
  UniqueFd fd(tmp.empty() ? -1 : file_create(tmp, false));
  if (!fd.valid()) {
    emsg("Can't open address book for write %s\n", printable(name).c_str());
    return 0;
  }
  // The steps run in order and stop at the first failure: write every byte, commit the file, then
  // install it over the book.
  if (!write_all(fd.get(), sorted) || !file_commit(fd) || !file_install(tmp, path)) {
    // errno is saved before unlink, which may change it, so the logged number is that of the
    // failed step.
    const int err = errno;
    (void)::unlink(tmp.c_str());
    emsg("Write failed on address book %d\n", err);
    return 0;
  }
  // The cache changes only after the file is in place: an existing entry gets the new text, and a
  // new entry is added only while the cache has room.
  if (b != nullptr)
    b->text = std::move(sorted);
  else if (c.books.size() < static_cast<std::size_t>(kAbookCacheMax))
    c.books.push_back({path, std::move(sorted)});
  return 1;
}

// abook_del - a user book's file removed
int abook_del(std::string_view name) {
  if (!abook_name_ok(name)) {
    f_error(lang_get("Invalid address book name %s"), printable(name).c_str());
    return 0;
  }
  const std::string path = abook_path(name);
  AbookCache& c = cache();
  // The cached copy is dropped before the unlink, so it is forgotten even when the delete fails.
  c.books.erase(std::remove_if(c.books.begin(), c.books.end(), [&](const AbookBook& b) { return b.path == path; }),
                c.books.end());
  // A missing file counts as deleted, so deleting a book that was never written gives 1.
  if (path.empty() || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
    emsg("Cant delete %s\n", printable(name).c_str());
    return 0;
  }
  return 1;
}

// abook_find - the addresses an alias stands for
std::optional<std::string> abook_find(std::string_view name) {
  // Only blanks and tabs are trimmed, the same bytes abook_find_in skips after a key.
  const std::string_view key = trim_blanks(name);
  if (key.empty()) return std::nullopt;
  bool exhausted = false;
  // One flag serves every book; abook_find_in clears it on each call, so it tells only about the
  // last book searched.
  for (const std::string& b : abook_user_books()) {
    if (auto v = abook_find_in(addr_book(b), key, exhausted)) return v;
    // A user book ending in the name stops the user books but the group books are still searched;
    // in a group book the same case ends the whole search.
    if (exhausted) break;
  }
  for (const std::string& g : abook_names(g_ui.gaddr_books)) {
    if (auto v = abook_find_in(gaddr_book(g), key, exhausted)) return v;
    if (exhausted) return std::nullopt;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ the pick list

// user_addfrom2 - one address into the ring
int user_addfrom2(bool changed, std::string_view text) {
  // addr_only decides the bare address; text it finds none in (the test's "no address") adds
  // nothing.
  const std::optional<std::string> bare = addr_only(text);
  if (!bare) return 0;
  const std::string key = lower(*bare);
  // Duplicates are found by comparing lowered bare addresses, so "A5@X" and "Someone <a5@x>" both
  // match a slot holding "a5@x".
  for (const std::string& f : g_ui.ufrom) {
    if (f.empty()) continue;
    const std::optional<std::string> other = addr_only(f);
    if (other && lower(*other) == key) return 0;
  }
  // atfrom is wrapped before use, not after the increment: once every slot is filled it equals
  // kPickSlots, and the next add resets it to 0 and overwrites slot 0.
  if (g_ui.atfrom < 0 || g_ui.atfrom >= kPickSlots) g_ui.atfrom = 0;
  // The stored text is the whole address, display name included, cut to kField bytes.
  g_ui.ufrom[static_cast<std::size_t>(g_ui.atfrom)] = std::string(cut(text, kField));
  ++g_ui.atfrom;
  if (changed) ui_changed = true;
  return 1;
}

// Pieces are added one by one, so a repeat within the same text is refused by the slot its first
// copy took; the sum counts only those added.
int user_addfrom(bool changed, std::string_view text) {
  int n = 0;
  for (const std::string& a : addr_split(text)) n += user_addfrom2(changed, a);
  return n;
}

// user_addfrom1a - one address appended to the automatic-add book
int user_addfrom1a(std::string_view text) {
  const std::string& book = g_ui.xadd_book;
  // No book set, or nothing to add, is a silent 0.
  if (book.empty() || text.empty()) return 0;
  if (!abook_name_ok(book)) {
    f_error(lang_get("Invalid address book name %s"), printable(book).c_str());
    return 0;
  }
  // Cut first, then blanks stripped from the cut end, then trimmed; the result is both the line
  // written and the source of the bare address.
  std::string_view t = cut(text, kField);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  t = trim(t);
  const std::optional<std::string> bare = addr_only(t);
  if (!bare || bare->empty()) return 0;
  // Reading the book through addr_book caches it, so the cache update after the append normally
  // finds the entry.
  const std::string& have = addr_book(book);
  // The bare address is searched in the whole book text without regard to case, so "ANN@X" matches
  // a line "Ann <ann@x>".
  if (icontains(have, *bare)) return 0;
  const std::string path = abook_path(book);
  // The LF goes before the line, so a last line without LF is ended first, and a new file starts
  // with an empty line.
  const std::string line = "\n" + std::string(t);
  // One write in append mode: the line lands whole after what is there.
  if (!path.empty()) create_dir(path);
  // A missing file is created with mode 0600; O_APPEND puts the write at the end even if the file
  // grew since it was read.
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid() || !write_all(fd.get(), line)) {
    emsg("Can't open address book %s for append", printable(book).c_str());
    return 0;
  }
  // The cached copy gets the same bytes as the file, so a later addr_book in this request sees the
  // new line without a reread.
  if (AbookBook* b = cached(cache().books, path)) b->text += line;
  return 1;
}

// user_addfrom1a never marks the settings changed; that is done here, once, and only when at least
// one address was added.
int user_addfroma(bool changed, std::string_view text) {
  int n = 0;
  for (const std::string& a : addr_split(text)) n += user_addfrom1a(a);
  if (changed && n > 0) ui_changed = true;
  return n;
}

}  // namespace ondral

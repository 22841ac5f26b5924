// replall - replace one text by another in every matching file
//
//   replall search replace pattern...
//
// Every file of the current directory whose name matches a pattern ('*' any
// run of characters, '?' one character; a leading '.' must be matched
// literally, as in the shell) is rewritten with each occurrence of search
// (ASCII letters compared without case) replaced by replace, and then takes
// its name in lower case. Several patterns may be given, so that a pattern
// the shell has already expanded still reaches every file; a name is
// processed once however many patterns match it.
//
// Per file: "Processing %s\n"; the new text goes to "replall.tmp" in the
// current directory (created with the file's own permission bits), which
// is flushed to disk and renamed over the file. Any failure leaves the file
// as it was: "Unable to open {%s} " (the file cannot be read, or is a
// directory), "Unable to open {strip.tmp} " (no temporary file), and on
// standard error "Write error: ...", "Close error: ...", "Read error: ..."
// or "Rename error: ..." with the system's message. When the lower-case
// name already belongs to a different file, the file keeps its own name.
//
// Limits: kListMax = 3,000 names (further matches are ignored); lines are
// read in pieces of kPieceMax = 1,999 bytes, and a match that straddles two
// pieces of one line is still found. The exit status is always 0.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kListMax = 3000;
constexpr std::size_t kPieceMax = 1999;
constexpr const char* kTmpName = "replall.tmp";

unsigned char repl_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// repl_match_wild - '*' and '?' wildcards over a whole name
bool repl_match_wild(std::string_view pat, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// repl_list - the names of the current directory matching any pattern
std::vector<std::string> repl_list(const std::vector<std::string_view>& pats) {
  std::vector<std::string> names;
  for (std::string_view pat : pats) {
    if (pat.empty()) continue;
    DIR* d = ::opendir(".");
    if (d == nullptr) break;
    while (names.size() < kListMax) {
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || n == kTmpName) continue;
      if (n.front() == '.' && pat.front() != '.') continue;
      if (!repl_match_wild(pat, n)) continue;
      bool seen = false;
      for (const std::string& have : names) seen = seen || have == n;
      if (!seen) names.emplace_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Replacer - replaces within one line fed in pieces. A match may straddle
// two pieces, so up to search.size() - 1 bytes of a piece wait for the next.
class Replacer {
 public:
  Replacer(std::string_view search, std::string_view replace) : search_(search), replace_(replace) {}

  // feed - one piece of a line; line_end when it is the last piece.
  // Appends the finished text to out.
  void feed(std::string_view piece, bool line_end, std::string& out) {
    std::string buf = std::move(carry_);
    carry_.clear();
    buf.append(piece);
    std::size_t i = 0;
    const std::size_t len = search_.size();
    while (i < buf.size()) {
      if (len == 0) {
        out.append(buf, i, std::string::npos);
        return;
      }
      if (i + len > buf.size()) {
        if (line_end) {
          out.append(buf, i, std::string::npos);
        } else {
          carry_.assign(buf, i, std::string::npos);
        }
        return;
      }
      if (at(buf, i)) {
        out += replace_;
        i += len;
      } else {
        out.push_back(buf[i]);
        ++i;
      }
    }
  }

 private:
  bool at(std::string_view buf, std::size_t i) const {
    for (std::size_t k = 0; k < search_.size(); ++k)
      if (repl_lower(static_cast<unsigned char>(buf[i + k])) != repl_lower(static_cast<unsigned char>(search_[k])))
        return false;
    return true;
  }

  std::string search_;
  std::string replace_;
  std::string carry_;
};

void repl_syserr(const char* what) { (void)std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno)); }

// repl_write - writes all of s to fd
bool repl_write(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// repl_copy - the replaced text of in, written to fd. 0 done, 1 read
// error, 2 write error.
int repl_copy(std::FILE* in, int fd, std::string_view search, std::string_view replace) {
  Replacer r(search, replace);
  std::string piece, out;
  int c = 0;
  while (c != EOF) {
    piece.clear();
    out.clear();
    bool line_end = false;
    while (piece.size() < kPieceMax) {
      c = std::getc(in);
      if (c == EOF) {
        line_end = true;
        break;
      }
      piece.push_back(static_cast<char>(c));
      if (c == '\n') {
        line_end = true;
        break;
      }
    }
    r.feed(piece, line_end, out);
    if (!repl_write(fd, out)) return 2;
  }
  return std::ferror(in) ? 1 : 0;
}

std::string repl_lower_name(std::string_view name) {
  std::string s(name);
  for (char& ch : s) ch = static_cast<char>(repl_lower(static_cast<unsigned char>(ch)));
  return s;
}

// repl_file - one file; a failure leaves it untouched
void repl_file(const std::string& name, std::string_view search, std::string_view replace) {
  std::FILE* in = std::fopen(name.c_str(), "rb");
  struct stat st {};
  if (in != nullptr && (::fstat(::fileno(in), &st) != 0 || S_ISDIR(st.st_mode))) {
    (void)std::fclose(in);
    in = nullptr;
  }
  if (in == nullptr) {
    std::printf("Unable to open {%s} ", name.c_str());
    return;
  }
  int fd = ::open(kTmpName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::printf("Unable to open {strip.tmp} ");
    (void)std::fclose(in);
    return;
  }
  // The rewritten file keeps the permission bits of the original.
  (void)::fchmod(fd, st.st_mode & 07777);
  int rc = repl_copy(in, fd, search, replace);
  (void)std::fclose(in);
  if (rc == 2) {
    repl_syserr("Write error");
    ::close(fd);
    return;
  }
  if (rc == 1) {
    repl_syserr("Read error");
    ::close(fd);
    return;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    repl_syserr("Close error");
    return;
  }
  // The new text replaces the file in one step. It takes the lower-case
  // name unless that name belongs to a different file, which would be lost.
  std::string target = repl_lower_name(name);
  struct stat tst {};
  bool other = target != name && ::lstat(target.c_str(), &tst) == 0 &&
               (tst.st_dev != st.st_dev || tst.st_ino != st.st_ino);
  bool same = target != name && !other && ::lstat(target.c_str(), &tst) == 0;
  if (other) target = name;
  if (::rename(kTmpName, target.c_str()) != 0) {
    repl_syserr("Rename error");
    return;
  }
  // Only the old entry of a file that really changed name is removed; on a
  // file system that ignores case both names are one entry.
  if (target != name && !same) (void)::unlink(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage: replall search replace *.*\n");
    return 0;
  }
  std::vector<std::string_view> pats;
  for (int i = 3; i < argc; ++i) pats.emplace_back(argv[i]);
  for (const std::string& name : repl_list(pats)) {
    std::printf("Processing %s\n", name.c_str());
    (void)std::fflush(stdout);
    repl_file(name, argv[1], argv[2]);
    (void)std::fflush(stdout);
  }
  return 0;
}

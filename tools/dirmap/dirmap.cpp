// dirmap - print the storage directory of a user name
//
//   dirmap [user name]
//
// Prints, with no line end, the directory (relative to the work area) in
// which an installation using hash method 2 keeps the files of a new user
// of that name:
//
//   dirmap fred       ->  n_u3/v4/fred
//   dirmap 'ann lee'  ->  n_k4/p8/ann_4lee
//   dirmap jos$'\xc3\xa9' ->  n_f7/y1/jos_xc3_xa9   (bash quoting)
//
// The name is escaped reversibly: letters and digits stand as they are,
// every other printable byte is '_' and a code letter, and a control or
// high byte is "_x" and two hex digits, so distinct names never share a
// directory. (A user whose directory was made by an older version, under
// a lossy escape that dropped control and high bytes, may still live
// under that older name.)
//
// Without an argument the name is read from standard input after the
// prompt "Enter username: " (one line of at most 511 bytes; trailing
// blanks, tabs, CR and LF removed; nothing read gives the empty name).
// Reads no settings file and touches no file. Exit status 0, or 1 (and the
// reason on standard error) when the directory could not be written out.
//
// This tool keeps its own copy of the naming rule; a test holds it to the
// web-mail program's.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kLineMax = 511;    // bytes of a typed name
constexpr std::size_t kEscapeCap = 512;  // escape output, terminator included
constexpr std::size_t kHashedMax = 503;  // escaped bytes that are hashed and printed

// dirmap_code - the code letter written after '_' for a byte, 0 when the
// byte is copied or dropped
char dirmap_code(unsigned char c) {
  static constexpr std::string_view kPunct = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x7f";
  static constexpr std::string_view kCodes = "456789ABCDEFGHIJ0KLMNOPQRST_UVWXYZ";
  static_assert(kPunct.size() == kCodes.size());
  std::size_t i = kPunct.find(static_cast<char>(c));
  return i == std::string_view::npos ? '\0' : kCodes[i];
}

bool dirmap_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// dirmap_escape - the file-name escape: letters and digits copied, other
// printable bytes written as '_' and a code letter, control bytes and
// bytes from 0x80 up as "_x" and two hex digits; each byte of a code
// written while room remains
std::string dirmap_escape(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t room = kEscapeCap - 1;
  std::string out;
  for (unsigned char c : name) {
    if (out.size() >= room) break;
    if (dirmap_alnum(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::string code = "_";
    if (c < 0x20 || c >= 0x80) {
      code += 'x';
      code += kHex[c >> 4];
      code += kHex[c & 15];
    } else {
      code += dirmap_code(c);
    }
    for (char b : code)
      if (out.size() < room) out.push_back(b);
  }
  return out;
}

// dirmap_hash - "n_", letter and digit of the even-position byte sum, '/',
// those of the odd-position sum, '/', the escaped name
std::string dirmap_hash(std::string_view escaped) {
  std::string_view name = escaped.substr(0, escaped.size() < kHashedMax ? escaped.size() : kHashedMax);
  unsigned sum[2] = {0, 0};
  for (std::size_t i = 0; i < name.size(); ++i) sum[i % 2] = (sum[i % 2] + static_cast<unsigned char>(name[i])) % 256;
  std::string out = "n_";
  for (unsigned s : sum) {
    out.push_back(static_cast<char>('a' + s / 10));
    out.push_back(static_cast<char>('0' + s % 10));
    out.push_back('/');
  }
  out += name;
  return out;
}

// dirmap_read_name - one line from standard input, trailing white space off
std::string dirmap_read_name() {
  std::string line;
  int c;
  while (line.size() < kLineMax && (c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  if (argc > 1) {
    name = argv[1];
  } else {
    (void)std::fputs("Enter username: ", stdout);
    (void)std::fflush(stdout);
    name = dirmap_read_name();
  }
  std::string dir = dirmap_hash(dirmap_escape(name));
  // A script reading the result must not take a cut name for a whole one.
  if (std::fwrite(dir.data(), 1, dir.size(), stdout) != dir.size() || std::fflush(stdout) != 0) {
    (void)std::fprintf(stderr, "dirmap: cannot write the directory: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// baseline.cpp - the least a CGI program can do: start, read the files a
// request needs and write a finished response to standard output. The
// benchmarks time ondral against this in the same run.
//   bench_baseline RESPONSE [FILE...]   reads every FILE, then writes RESPONSE
// A FILE given as @OFFSET,LENGTH,PATH reads only those bytes of PATH (the
// part of a large file a page needs, such as its rows of a folder index).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

char buf[65536];

// Reads the file; with out set, copies it to standard output.
bool pass(const char* path, bool out) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  ssize_t n;
  bool ok = true;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    if (out && ::write(1, buf, static_cast<size_t>(n)) != n) ok = false;
  ::close(fd);
  return ok && n == 0;
}

// Reads LENGTH bytes at OFFSET of a file named "@OFFSET,LENGTH,PATH".
bool pass_range(const char* spec) {
  char* end = nullptr;
  const long long off = std::strtoll(spec + 1, &end, 10);
  if (end == nullptr || *end != ',') return false;
  long long len = std::strtoll(end + 1, &end, 10);
  if (end == nullptr || *end != ',') return false;
  int fd = ::open(end + 1, O_RDONLY);
  if (fd < 0) return false;
  bool ok = true;
  long long at = off;
  while (ok && len > 0) {
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(len < static_cast<long long>(sizeof buf) ? len : sizeof buf),
                              static_cast<off_t>(at));
    ok = n > 0;
    at += n;
    len -= n;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int i = 2; i < argc; ++i)
    if (!(argv[i][0] == '@' ? pass_range(argv[i]) : pass(argv[i], false))) return 1;
  return pass(argv[1], true) ? 0 : 1;
}

// baseline.cpp - the least a CGI program can do: start, read the files a
// request needs and write a finished response to standard output. The
// benchmarks time ondral against this in the same run.
//   bench_baseline RESPONSE [FILE...]   reads every FILE, then writes RESPONSE
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int i = 2; i < argc; ++i)
    if (!pass(argv[i], false)) return 1;
  return pass(argv[1], true) ? 0 : 1;
}

// cgi_response.cpp - the time a web server waits for a CGI response: runs
// the program with its standard output on a pipe, reads the response to
// the end (the program closing its output) and exits at once, without
// waiting for the program to exit. ondral hands over the finished page and
// then pauses 100 ms with the user's lock released before it exits (so a
// waiting request of the same user gets its turn); a web server sends the
// response as soon as the output is closed, so that pause is no part of
// the response time.
//   bench_cgi_response PROGRAM [ARG...]
#include <spawn.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid;
  if (posix_spawn(&pid, argv[1], &fa, nullptr, argv + 1, environ) != 0) return 1;
  ::close(fds[1]);
  static char buf[65536];
  long total = 0;
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) total += n;
  return total > 0 ? 0 : 1;
}

// fileio.cpp - writing files whole, and replacing them in one step
#include "lib/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/platform.h"
#include "lib/strutil.h"

namespace ondral {
namespace {

// sync_dir_of - the directory entry of path made durable.
void sync_dir_of(const std::string& path) {
  // The directory keeps its trailing slash: "a/b/f" syncs "a/b/", "/f" syncs "/", and a bare "f"
  // syncs ".". A directory that will not open is skipped without a word, so the caller's result
  // never depends on this sync.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
}

}  // namespace

int create_dir(std::string_view path) {
  std::string p(cut(path, kCreateDirMax));
  // Starting at 1 keeps a leading '/' from giving an empty prefix, and a '/' right after another
  // is skipped. So "/x//y/z" makes "/x" and then "/x//y". mkdir's result is ignored, so an
  // existing or unmakeable directory shows up only when the later open fails.
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/' || p[i - 1] == '/') continue;
    std::string prefix = p.substr(0, i);
    (void)::mkdir(prefix.c_str(), 0700);
  }
  return 1;
}

bool read_all(int fd, std::string& out_r) {
  constexpr std::size_t kReadPiece = 8192;
  struct stat sb {};
  const bool regular = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size >= 0;
  // A regular file's end: a read short of what was asked once its size is
  // in (a shorter one may only have been cut by a signal).
  const std::size_t size_seen = out_r.size() + (regular ? static_cast<std::size_t>(sb.st_size) : 0);
  // One byte past the known size lets one read both fetch the file and see its end. A 10-byte file
  // read into "kept:" wants 11 bytes, gets 10, and stops because 15 bytes reach size_seen. An
  // empty file wants 1, gets 0, and stops.
  std::size_t want = regular ? static_cast<std::size_t>(sb.st_size) + 1 : kReadPiece;
  for (;;) {
    const std::size_t at = out_r.size();
    out_r.resize(at + want);
    const ssize_t n = ::read(fd, out_r.data() + at, want);
    // Shrinks back to what was really read, so a failed or short read leaves no unread bytes in
    // out_r.
    out_r.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0 || (regular && static_cast<std::size_t>(n) < want && out_r.size() >= size_seen)) return true;
    // Past the first read (a file that grew, or a pipe), reading goes on in fixed pieces until a
    // read returns 0.
    want = kReadPiece;
  }
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing would loop forever, so it is turned into an EIO failure.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int file_create(const std::string& path, bool exclusive) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  // Only a missing directory is retried, once, after making the path's directories; any other
  // error is returned at once.
  if (fd < 0 && errno == ENOENT) {
    create_dir(path);
    fd = ::open(path.c_str(), flags, 0600);
  }
  return fd;
}

bool file_commit(UniqueFd& fd) {
  if (!fd.valid()) {
    errno = EBADF;
    return false;
  }
  if (::fsync(fd.get()) != 0) {
    // errno is saved because closing the descriptor may overwrite the fsync error.
    const int err = errno;
    fd.reset();
    errno = err;
    return false;
  }
  // release() comes before close so the handle's destructor cannot close the number a second time.
  return ::close(fd.release()) == 0;
}

bool file_install(const std::string& tmp, const std::string& path, int tries, int wait_ms, bool sync_dir) {
  for (int attempt = 1;; ++attempt) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) break;
    if (attempt >= tries) return false;
    // errno from the failed rename is kept across the sleep, so the caller sees the rename's
    // error. With tries of 1 or less, the first failure returns.
    const int err = errno;
    sleep_ms(wait_ms);
    errno = err;
  }
  if (sync_dir) sync_dir_of(path);
  return true;
}

bool file_replace(const std::string& path, const std::string& tmp, std::string_view text) {
  UniqueFd fd(file_create(tmp, false));
  if (fd.valid() && write_all(fd.get(), text) && file_commit(fd) && file_install(tmp, path)) return true;
  // The first failing step's errno is restored after the cleanup. reset() does nothing when
  // file_commit already closed the descriptor, and tmp is unlinked even when it was never made.
  const int err = errno;
  fd.reset();
  (void)::unlink(tmp.c_str());
  errno = err;
  return false;
}

}  // namespace ondral

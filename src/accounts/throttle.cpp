// throttle.cpp - a growing wait after failed sign-ins
#include "accounts/throttle.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "accounts/userdir.h"
#include "config/ini.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"

namespace ondral {
namespace {

// State files live in this directory of the work area, one per key, each named by the hash from
// key_file.
constexpr const char* kDir = "throttle";
// A failure runs sweep only when random_u32() % 32 is 0, which is about one failure in 32, so most
// failures do no directory scan.
constexpr int kSweepOneIn = 32;  // a failure sweeps the directory this rarely

// The parsed contents of a state file. A default Count, with 0 failures and last 0, stands for a
// key that has no live count.
struct Count {
  long failures = 0;
  long last = 0;
};

// key_file - the state file of a key: its name is a hash, so no key text
// ever becomes part of a path.
std::string key_file(std::string_view key) {
  // A 64-bit hash is folded over each byte of the key. The file name is the hash as 16 hex digits,
  // so the length of a key never changes the path.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return file_work(strprintf("%s/%016llx", kDir, static_cast<unsigned long long>(h)));
}

Count parse(std::string_view text, std::time_t t) {
  Count c;
  // Text that does not start with two numbers, or that has a negative count, reads as no failures.
  if (std::sscanf(std::string(text).c_str(), "%ld %ld", &c.failures, &c.last) != 2 || c.failures < 0) return {};
  // A count is dropped when its last failure is more than kThrottleForgetAfter seconds old or more
  // than 60 seconds ahead of t. With 3600, a failure at 1000 is forgotten from t = 4601 on.
  if (t - c.last > kThrottleForgetAfter || c.last > t + 60) return {};
  return c;
}

Count read_count(std::string_view key, std::time_t t) {
  UniqueFd fd(::open(key_file(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buf[64];
  // At most 63 bytes are read, and without the lock that throttle_fail takes. A missing or empty
  // file gives a zero count.
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  return n > 0 ? parse(std::string_view(buf, static_cast<std::size_t>(n)), t) : Count{};
}

// The ini settings are read on each call, so a changed throttle_free or throttle_max applies to
// counts already stored.
long delay_of(const Count& c) { return throttle_delay(c.failures, ini_num("throttle_free"), ini_num("throttle_max")); }

// sweep - removes expired state files, or all of them past the bound.
void sweep(std::time_t t) {
  const std::string dir = file_work(kDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // kept counts every live file seen so far. Each live file past kThrottleFilesMax, in readdir's
  // order, goes into live and is removed after the directory is closed.
  int kept = 0;
  std::vector<std::string> live;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) continue;
    // Age is judged by the file's mtime, and throttle_fail rewrites the file on each failure.
    if (t - sb.st_mtime > kThrottleForgetAfter)
      (void)::unlink(path.c_str());
    else if (++kept > kThrottleFilesMax)
      live.push_back(path);
  }
  ::closedir(d);
  if (!live.empty()) imsg("throttle: more than %d live entries, %zu dropped", kThrottleFilesMax, live.size());
  for (const std::string& p : live) (void)::unlink(p.c_str());
}

}  // namespace

long throttle_delay(long failures, long free_failures, long max_secs) {
  // A max of 0 or less switches the wait off whatever the count is.
  if (failures <= free_failures || max_secs <= 0) return 0;
  const long over = failures - free_failures;
  // Past 30 doublings the result is max_secs at once, which keeps the shift within the width of
  // long.
  if (over > 30) return max_secs;
  // Example: 7 failures with 5 free give over 2, so 4 s. 14 failures with 5 free give 512, which
  // is capped at a max of 300.
  return std::min(max_secs, 1L << over);
}

std::string throttle_address_key(std::string_view addr) {
  const std::string a(cut(trim(addr), 63));
  unsigned char b[16];
  // An IPv6 address keeps only its first 8 bytes. 2001:db8:1:2::5 gives
  // a:2001:0db8:0001:0002::/64, the same key as any other address in that /64.
  if (::inet_pton(AF_INET6, a.c_str(), b) == 1) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "a:%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1], b[2], b[3], b[4],
                        b[5], b[6], b[7]);
    return buf;
  }
  // Anything else, IPv4 text included, is keyed by its trimmed, lower-cased text, cut to 63 bytes.
  return "a:" + lower(a);
}

std::string throttle_user_key(std::string_view identity) { return "u:" + lower(identity); }

long throttle_wait(std::string_view key, std::time_t t) {
  const Count c = read_count(key, t);
  // A key with no live count has last 0 and delay 0, so it never waits. With throttle_free 1, two
  // failures at t give delay 2, so the wait at t+1 is 1.
  const long until = c.last + delay_of(c);
  return until > t ? until - t : 0;
}

long throttle_fail(std::string_view key, std::time_t t) {
  const std::string path = key_file(key);
  // The file is created with mode 0600 on the first failure of a key.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // ENOENT here means the directory is missing. create_dir is called with the file's path and the
  // open is tried once more.
  if (!fd.valid() && errno == ENOENT) {
    create_dir(path);
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }
  // A file that still cannot be opened is not counted and gives 0, so a broken state directory
  // slows no one.
  if (!fd.valid()) {
    imsg("throttle: cannot keep the count of %s: %s", key_file(key).c_str(), std::strerror(errno));
    return 0;
  }
  // A zeroed flock has l_len 0, which covers the whole file. F_SETLKW waits for the lock, so
  // failures that arrive together update the count one after another.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  (void)::fcntl(fd.get(), F_SETLKW, &fl);  // the lock goes with the descriptor
  char buf[64];
  // The count is read from offset 0 under the lock. The file is truncated before the write, so a
  // shorter line leaves no old bytes behind.
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  Count c = n > 0 ? parse(std::string_view(buf, static_cast<std::size_t>(n)), t) : Count{};
  ++c.failures;
  c.last = static_cast<long>(t);
  const std::string text = strprintf("%ld %ld\n", c.failures, c.last);
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text.data(), text.size(), 0) < 0)
    imsg("throttle: cannot write the count: %s", std::strerror(errno));
  // Closing the descriptor releases the fcntl lock before the sweep and the log line.
  fd.reset();
  if (random_u32() % kSweepOneIn == 0) sweep(t);
  // The delay comes from the count just written, so the failure that crosses throttle_free already
  // waits. With 1 free, the second failure returns 2.
  const long d = delay_of(c);
  if (d > 0)
    imsg("throttle: %.*s failed %ld times, waits %ld s", static_cast<int>(key.size()), key.data(), c.failures, d);
  return d;
}

// A missing file is ignored, and so is one that cannot be removed.
void throttle_clear(std::string_view key) { (void)::unlink(key_file(key).c_str()); }

}  // namespace ondral

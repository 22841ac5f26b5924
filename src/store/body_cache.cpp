// body_cache.cpp - the message body a user's page showed last
//
// The file: a first line naming the format, the key, then the length and
// checksum of what follows, then each variable and the body as a name, a
// length and that many bytes:
//
//   ondral-body 1
//   <key>
//   <payload bytes> <checksum, 16 hex digits>
//   safe_note 34
//   Made safe to show: 1 form removed.
//   body 51234
//   <the body>
#include "store/body_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "accounts/userdir.h"
#include "lib/fd.h"
#include "lib/fileio.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "lib/strutil.h"

namespace ondral {
namespace {

constexpr std::string_view kMagic = "ondral-body 1\n";
constexpr std::string_view kBodyName = "body";
constexpr const char* kFileName = "body.cache";

// checksum - 64 bits over the bytes, eight at a time.
std::uint64_t checksum(std::string_view s) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ULL;
  return h ^ (h >> 32);
}

void put_record(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ' ';
  out += std::to_string(value.size());
  out += '\n';
  out += value;
  out += '\n';
}

// take - the text up to the next newline (removed from s with it); false
// when there is none.
bool take(std::string_view& s, std::string_view& line) {
  const std::size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return false;
  line = s.substr(0, nl);
  s.remove_prefix(nl + 1);
  return true;
}

bool to_size(std::string_view s, std::size_t& n, int base = 10) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// take_record - one "name length\nbytes\n" record.
bool take_record(std::string_view& s, std::string_view& name, std::string_view& value) {
  std::string_view head;
  if (!take(s, head)) return false;
  const std::size_t sp = head.rfind(' ');
  std::size_t n = 0;
  if (sp == std::string_view::npos || !to_size(head.substr(sp + 1), n) || n >= s.size() || s[n] != '\n') return false;
  name = head.substr(0, sp);
  value = s.substr(0, n);
  s.remove_prefix(n + 1);
  return true;
}

std::string cache_path() { return user_fname(kFileName); }

}  // namespace

std::string body_cache_text(std::string_view key, const BodyCache& entry) {
  std::string payload;
  payload.reserve(entry.body.size() + 256);
  for (const auto& [name, value] : entry.vars) put_record(payload, name, value);
  put_record(payload, kBodyName, entry.body);
  std::string out(kMagic);
  out += key;
  out += '\n';
  out += strprintf("%zu %016llx\n", payload.size(), static_cast<unsigned long long>(checksum(payload)));
  out += payload;
  return out;
}

bool body_cache_parse(std::string_view text, std::string_view key, BodyCache& out) {
  if (text.substr(0, kMagic.size()) != kMagic) return false;
  text.remove_prefix(kMagic.size());
  std::string_view line;
  if (!take(text, line) || line != key) return false;
  if (!take(text, line)) return false;
  const std::size_t sp = line.find(' ');
  std::size_t size = 0;
  std::size_t sum = 0;
  if (sp == std::string_view::npos || !to_size(line.substr(0, sp), size) || !to_size(line.substr(sp + 1), sum, 16) ||
      size != text.size() || sum != checksum(text))
    return false;
  BodyCache got;
  std::string_view name;
  std::string_view value;
  while (take_record(text, name, value)) {
    if (name == kBodyName && text.empty()) {
      got.body.assign(value);
      out = std::move(got);
      return true;
    }
    got.vars.emplace_back(name, value);
  }
  return false;
}

bool body_cache_read(std::string_view key, BodyCache& out) {
  const std::string path = cache_path();
  if (path.empty()) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;  // nothing kept
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || sb.st_size <= 0 ||
      static_cast<std::size_t>(sb.st_size) > kBodyCacheMax + (std::size_t{64} << 10))
    return false;
  std::string text;
  if (!read_all(fd.get(), text) || !body_cache_parse(text, key, out)) {
    imsg("body.cache: another body or not whole; the body is made again");
    return false;
  }
  return true;
}

void body_cache_write(std::string_view key, const BodyCache& entry) {
  if (entry.body.size() > kBodyCacheMax) {
    body_cache_drop();
    return;
  }
  const std::string path = cache_path();
  if (path.empty()) return;
  const std::string tmp = user_fname(strprintf("body_%d.tmp", os_pid()));
  UniqueFd fd(file_create(tmp, false));
  if (!fd.valid() || !write_all(fd.get(), body_cache_text(key, entry)) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    imsg("body.cache: not written (%s)", std::strerror(errno));
    (void)::unlink(tmp.c_str());
  }
}

void body_cache_drop() {
  const std::string path = cache_path();
  if (!path.empty()) (void)::unlink(path.c_str());
}

}  // namespace ondral

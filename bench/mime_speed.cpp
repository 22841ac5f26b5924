// mime_speed.cpp - MIME parse speed over the mail corpora, in MB/s
//
//   bench_mime_speed CORPORA_DIR [SECONDS]
//
// Loads every .msg and .eml under the directory (line ends made CR LF, as
// the store keeps messages) and measures, each for about SECONDS (default
// 2):
//   baseline  splitting the messages into lines with memchr (the least any
//             walk must do);
//   walk      loading each message and listing its named parts (part_next,
//             as the attachment list does);
//   decode    loading each message and decoding every part (part_decode,
//             as a download does; one walk per part).
// Prints MB/s of message bytes for each and the ratio to the baseline.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/buffer.h"
#include "mime/walk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> load_corpus(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".msg" && ext != ".eml")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string raw = ss.str();
    std::string crlf;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) crlf += '\r';
      crlf += raw[i];
    }
    out.push_back(std::move(crlf));
  }
  return out;
}

// run - repeats one pass over the corpus for about `seconds`; MB/s.
template <typename F>
double run(const std::vector<std::string>& msgs, double seconds, F pass) {
  std::size_t bytes = 0;
  for (const std::string& m : msgs) bytes += m.size();
  const auto start = Clock::now();
  std::size_t rounds = 0;
  double elapsed = 0;
  do {
    pass();
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds || rounds < 3);
  return static_cast<double>(bytes) * static_cast<double>(rounds) / elapsed / 1e6;
}

volatile std::size_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  using namespace ondral;
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: bench_mime_speed CORPORA_DIR [SECONDS]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const std::vector<std::string> msgs = load_corpus(argv[1]);
  if (msgs.empty()) {
    (void)std::fprintf(stderr, "no .msg or .eml files under %s\n", argv[1]);
    return 1;
  }
  std::size_t bytes = 0;
  for (const std::string& m : msgs) bytes += m.size();

  const double base = run(msgs, seconds, [&] {
    std::size_t lines = 0;
    for (const std::string& m : msgs) {
      const char* p = m.data();
      const char* end = p + m.size();
      while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (nl == nullptr) break;
        p = static_cast<const char*>(nl) + 1;
        ++lines;
      }
    }
    g_sink = lines;
  });
  const double walk = run(msgs, seconds, [&] {
    std::size_t named = 0;
    for (const std::string& m : msgs) {
      mime_reset();
      msg_add(m);
      std::string name;
      for (int n = 0; (n = part_next(name, n)) > 0;) ++named;
    }
    g_sink = named;
  });
  const double decode = run(msgs, seconds, [&] {
    std::size_t out = 0;
    for (const std::string& m : msgs) {
      mime_reset();
      msg_add(m);
      for (int n = 0; n <= kPartMax; ++n) {
        PartData d = part_decode(msg_view(), boundary_table(), n);
        if (!d.found) break;
        out += d.bytes.size();
      }
    }
    g_sink = out;
  });
  std::printf("MIME parse speed over %zu messages (%.2f MB)\n", msgs.size(), static_cast<double>(bytes) / 1e6);
  std::printf("  baseline (line split)    %8.1f MB/s\n", base);
  std::printf("  walk (part_next)         %8.1f MB/s   ratio %.2f\n", walk, base / walk);
  std::printf("  decode (every part)      %8.1f MB/s   ratio %.2f\n", decode, base / decode);
  return 0;
}

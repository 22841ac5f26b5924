// form_fuzz.cpp - libFuzzer entry point for the request decoders
//
// Built three times (FORM_FUZZ_MODE):
//   0  the query string: the input is the query text (query_get, then the
//      lookups over the store);
//   1  a URL-encoded body: byte 0 moves CONTENT_LENGTH away from the body
//      size (a lying length), the rest is the body;
//   2  a multipart body: byte 0 as above, byte 1 picks text_stdin, then the
//      content type up to the first LF, then the body.
// Uploads go to a private temporary directory ($ONDRAL_FUZZ_TMP or a fresh
// one under /tmp) and are removed after every input.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
#include "lib/platform.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "templates/tpl.h"

#ifndef FORM_FUZZ_MODE
#define FORM_FUZZ_MODE 2
#endif

namespace {

using namespace ondral;

const std::string& fuzz_dir() {
  static const std::string dir = [] {
    ::umask(077);
    if (const char* d = std::getenv("ONDRAL_FUZZ_TMP"); d && *d) return std::string(d);
    char tmpl[] = "/tmp/ondral_fuzzXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

void fuzz_reset() {
  globals_reset();
  ini_reset();
  page_reset();
  tpl_reset();
  form_reset();
  form_set_upload_gate([] { return true; });
  ini_set("temp_area", fuzz_dir());
  ini_set("log", "form");
}

// fuzz_lookups - walks the stores the way handlers do.
void fuzz_lookups() {
  std::vector<std::string> lines;
  (void)form_find("cmd");
  (void)nform_find("utoken");
  (void)form_findn("u_");
  (void)form_true("x");
  (void)form_truei("attach", 2);
  (void)form_get_list("to", lines);
  form_find_list("to", lines);
  (void)form_user_prefix();
  (void)query_user_prefix();
  (void)clear_vars();
  std::string n, v;
  for (int i = 0; form_get_pair(i, n, v); ++i) {
  }
  query_log();
  for (int s = 0; s < kUploadSlots; ++s) (void)form_is_upload_path(attach_name(s));
}

void fuzz_cleanup() {
  for (const UploadSlot& s : form_state().slots)
    if (!s.path.empty()) ::unlink(s.path.c_str());
  form_reset();
}

// fuzz_post - decodes body as a POST with the given content type.
[[maybe_unused]] void fuzz_post(const std::string& ct, std::string_view body, long cl) {
  ::setenv("CONTENT_TYPE", ct.c_str(), 1);
  ::setenv("CONTENT_LENGTH", std::to_string(cl).c_str(), 1);
  std::FILE* in = body.empty() ? std::fopen("/dev/null", "rb")
                               : ::fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
  if (in == nullptr) return;
  set_body_input(in);
  form_get();
  set_body_input(nullptr);
  (void)std::fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_reset();
  std::string_view in(reinterpret_cast<const char*>(data), size);
#if FORM_FUZZ_MODE == 0
  ::unsetenv("QUERY_STRING");
  cl_query = std::string(in);
  (void)query_get();
  fuzz_lookups();
#else
  if (in.size() < 2) return 0;
  const long b0 = static_cast<unsigned char>(in[0]);
  long delta = b0 < 128 ? b0 : b0 - 256;  // the first byte as a signed value
  bool text_stdin = (static_cast<unsigned char>(in[1]) & 1) != 0;
  in.remove_prefix(2);
#if FORM_FUZZ_MODE == 1
  (void)text_stdin;
  fuzz_post("application/x-www-form-urlencoded", in, static_cast<long>(in.size()) + delta);
#else
  if (text_stdin) ini_set("text_stdin", "true");
  std::size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string ct = "multipart/form-data; " + std::string(in.substr(0, lf));
  ct.erase(std::find(ct.begin(), ct.end(), '\0'), ct.end());  // an environment value ends at NUL
  in.remove_prefix(lf + 1);
  fuzz_post(ct, in, static_cast<long>(in.size()) + delta);
#endif
  fuzz_lookups();
#endif
  fuzz_cleanup();
  return 0;
}

// form_test.cpp - query and form decoding, uploads and the lookups
#include "request/form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/ini.h"
#include "lib/log.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "templates/tpl.h"

namespace ondral {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How a body reaches the decoder.
enum class Feed {
  kWhole,    // one memory stream
  kOneByte,  // a stream that yields one byte per read
  kPipe,     // a pipe written one byte per write() by another thread
};

// Each body table runs once per feed, so the decoder must give the same store whether the body
// arrives in one piece, in one-byte reads or as a pipe with short reads.
const Feed kFeeds[] = {Feed::kWhole, Feed::kOneByte, Feed::kPipe};

// Used only as a label in SCOPED_TRACE output.
const char* feed_name(Feed f) {
  switch (f) {
    case Feed::kWhole:
      return "whole";
    case Feed::kOneByte:
      return "one byte per read";
    case Feed::kPipe:
      return "pipe, one byte per write";
  }
  return "";
}

// Holds its own copy of the body, so the stream does not depend on the caller's string;
// one_byte_close frees it when the stream is closed.
struct OneByteCookie {
  std::string data;
  std::size_t pos = 0;
};

// Hands out one byte per call even when more room is offered, which forces the decoder to cope
// with short reads; returning 0 once data runs out is end of file for fopencookie.
ssize_t one_byte_read(void* c, char* buf, size_t size) {
  auto* ck = static_cast<OneByteCookie*>(c);
  if (size == 0 || ck->pos >= ck->data.size()) return 0;
  buf[0] = ck->data[ck->pos++];
  return 1;
}

int one_byte_close(void* c) {
  delete static_cast<OneByteCookie*>(c);
  return 0;
}

// Each test gets empty stores, a private temporary directory for uploads and no request variables
// in the environment.
class FormTest : public ::testing::Test {
 protected:
  // The resets run before anything else, so values and uploads left by an earlier test cannot show
  // up in this one.
  void SetUp() override {
    globals_reset();
    ini_reset();
    page_reset();
    tpl_reset();
    form_reset();
    ::unsetenv("QUERY_STRING");
    ::unsetenv("CONTENT_LENGTH");
    ::unsetenv("CONTENT_TYPE");
    // mkdtemp fills the XXXXXX in place, so the array must be writable and is then the directory's
    // path.
    char tmpl[] = "/tmp/form_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Uploads go under dir_, so TearDown's remove_all deletes every temporary file a test made.
    ini_set("temp_area", dir_);
    // The decoder alone: every request may store its uploads.
    form_set_upload_gate([] { return true; });
  }

  // finish_input runs first: it joins the pipe writer and closes the stream before the stores are
  // reset and the directory removed.
  void TearDown() override {
    finish_input();
    form_reset();
    std::filesystem::remove_all(dir_);
    ::unsetenv("QUERY_STRING");
    ::unsetenv("CONTENT_LENGTH");
    ::unsetenv("CONTENT_TYPE");
  }

  // post - decodes body as a POST of the content type, announcing `cl`
  // bytes (the body's size when negative), delivered as `feed` says.
  void post(std::string_view ct, const std::string& body, Feed feed, long cl = -1) {
    // A second post in the same test first closes the stream of the previous one.
    finish_input();
    ::setenv("CONTENT_TYPE", std::string(ct).c_str(), 1);
    ::setenv("CONTENT_LENGTH", std::to_string(cl < 0 ? static_cast<long>(body.size()) : cl).c_str(), 1);
    switch (feed) {
      case Feed::kWhole:
        // fmemopen is never handed a zero-size buffer; an empty body reads from /dev/null instead.
        in_ = body.empty() ? std::fopen("/dev/null", "rb")
                           : ::fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
        break;
      case Feed::kOneByte: {
        // Without a seek function the cookie stream reports no position, which is why the read
        // position is checked only for the memory stream.
        cookie_io_functions_t io{one_byte_read, nullptr, nullptr, one_byte_close};
        in_ = ::fopencookie(new OneByteCookie{body, 0}, "rb", io);
        break;
      }
      case Feed::kPipe: {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        in_ = ::fdopen(fds[0], "rb");
        // The lambda captures body by value, so the thread writes its own copy; closing the write
        // end is what gives the reader end of file.
        writer_ = std::thread([w = fds[1], body] {
          for (char c : body)
            if (::write(w, &c, 1) != 1) break;  // the reader may have stopped
          ::close(w);
        });
        break;
      }
    }
    // set_body_input points the decoder at this stream; form_get then takes the length and type
    // from the environment variables set above.
    ASSERT_NE(in_, nullptr);
    set_body_input(in_);
    form_get();
  }

  // consumed - how far the decoder read the body stream.
  long consumed() { return in_ ? std::ftell(in_) : -1; }

  // Stops the decoder's access to the stream before it is closed.
  void finish_input() {
    if (in_) {
      set_body_input(nullptr);
      // Drain a pipe so the writer thread can finish, then close.
      if (writer_.joinable()) {
        // If the decoder stopped early, the writer can be blocked in write() on a full pipe, so
        // the rest is read away first; otherwise join would never return.
        char buf[4096];
        while (std::fread(buf, 1, sizeof buf, in_) > 0) {
        }
        writer_.join();
      }
      (void)std::fclose(in_);
      in_ = nullptr;
    }
  }

  // form_pairs - the form store, with every upload path replaced by
  // "FILE[content]" so that runs with different temporary names compare.
  static Pairs form_pairs() {
    // Only a path that received an upload in this request is replaced, so a plain field that
    // merely names a file stays as its text.
    Pairs out;
    for (const FormEntry& e : form_state().form) {
      std::string v = e.value;
      if (form_is_upload_path(v)) v = "FILE[" + read_file(v) + "]";
      out.emplace_back(e.name, v);
    }
    return out;
  }

  static Pairs query_pairs() {
    Pairs out;
    for (const FormEntry& e : form_state().query) out.emplace_back(e.name, e.value);
    return out;
  }

  std::string dir_;
  std::FILE* in_ = nullptr;
  std::thread writer_;
};

// ------------------------------------------------------------ char decoding

TEST(FormDecode, UrlDecodeTable) {
  struct Case {
    std::string_view in, want;
    const char* why;
  };
  // "%zz" traced: 'z' is 122, clearing 0x20 gives 90, minus 55 gives 35; 35*16+35 = 595, and 595
  // mod 256 = 83, 'S'. "%+1": the blank is 32, 32-48 = -16, -16*16+1 = -255, which is 1 mod 256.
  const Case cases[] = {
      {"a+b", "a b", "plus is a blank"},
      {"%41", "A", "hex pair"},
      {"%4a%4A", "JJ", "hex letters in either case"},
      {"%e9", "\xe9", "8-bit byte"},
      {"%00x", std::string_view("\0x", 2), "NUL byte survives as data"},
      {"x%4", "x%4", "one byte after % stays"},
      {"x%", "x%", "% at the end stays"},
      {"%%41", "T1", "% then '%4': (37-48)*16+4 mod 256 is 'T'"},
      {"%2B", "+", "encoded plus is not a blank"},
      {"%zz", "S", "non-hex: bit 0x20 cleared minus 55, mod 256"},
      {"%+1", "\x01", "plus becomes a blank before the hex is read"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(url_decode(c.in), c.want);
  }
}

// b steps by 15 from 0 to 255, 18 values per first byte, so 4608 inputs cover every first byte
// including '%', '+' and NUL.
TEST(FormDecode, EveryByteAfterPercent) {
  // Every two-byte tail decodes to exactly one byte; nothing else is eaten.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; b += 15) {
      // The 'x' before and the 'y' after show the decoder takes exactly the two bytes after '%'
      // and no neighbour.
      std::string in = "x%";
      in += static_cast<char>(a);
      in += static_cast<char>(b);
      in += "y";
      std::string out = url_decode(in);
      ASSERT_EQ(out.size(), 3u) << a << " " << b;
      EXPECT_EQ(out.front(), 'x');
      EXPECT_EQ(out.back(), 'y');
    }
}

// ---------------------------------------------------------------- the query

TEST_F(FormTest, QueryParseTable) {
  struct Case {
    std::string_view qs;
    Pairs want;
    const char* why;
  };
  const Case cases[] = {
      {"cmd=list&folder=2", {{"cmd", "list"}, {"folder", "2"}}, "two pairs"},
      {"cmd=list&amp;folder=2", {{"cmd", "list"}, {"folder", "2"}}, "&amp; joins like &"},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}, "empty pair is stored"},
      {"a=1&", {{"a", "1"}}, "trailing & adds nothing"},
      {"flag", {{"flag", ""}}, "no '='"},
      {"a=b=c", {{"a", "b=c"}}, "split at the first '='"},
      {"n%3Dx=v", {{"n", "x=v"}}, "decoded before the split"},
      {"/cgi/ondral?cmd=login", {{"cmd", "login"}}, "name after the first '?'"},
      {"a?b?c=1", {{"b?c", "1"}}, "only the first '?' counts"},
      {"s=a+b%21", {{"s", "a b!"}}, "decoded value"},
      {"dup=1&dup=2", {{"dup", "1"}, {"dup", "2"}}, "names repeat in order"},
  };
  // query_parse appends to the store, so it is emptied before each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    form_reset();
    query_parse(c.qs);
    EXPECT_EQ(query_pairs(), c.want);
  }
}

// The set_ prefix is taken off the stored name and the value also becomes a page variable under
// the shorter name; no variable is made under the full name.
TEST_F(FormTest, QuerySetPrefixSetsThePageVariable) {
  query_parse("set_colour=red&cmd=x");
  EXPECT_EQ(query_pairs(), (Pairs{{"colour", "red"}, {"cmd", "x"}}));
  EXPECT_EQ(var_find("colour"), "red");
  EXPECT_EQ(var_find("set_colour"), "");
}

// docmd is the query text with the newframe pair taken out but its '&' separators kept, which
// gives the doubled '&' in the first result.
TEST_F(FormTest, QueryNewframeSetsDocmd) {
  query_parse("cmd=list&newframe=1&utoken=abc");
  EXPECT_EQ(var_find("docmd"), "cmd=list&&utoken=abc");
  EXPECT_EQ(query_find("newframe"), "1");
  form_reset();
  tpl_reset();
  query_parse("cmd=list&newframe=");  // the value is cut off: nothing after
  EXPECT_EQ(var_find("docmd"), "cmd=list&");
}

TEST_F(FormTest, QueryLengthLimit) {
  struct Case {
    std::size_t len;
    int ret;
    const char* why;
  };
  const Case cases[] = {
      {kQueryMax - 1, 1, "just under"},
      {kQueryMax, 1, "at the limit"},
      {kQueryMax + 1, 0, "over: refused whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    form_reset();
    // "cmd=x&v=" is 8 bytes, so padding with len-8 'z' bytes makes the query string exactly len
    // bytes long.
    std::string qs = "cmd=x&v=";
    qs += std::string(c.len - qs.size(), 'z');
    ::setenv("QUERY_STRING", qs.c_str(), 1);
    EXPECT_EQ(query_get(), c.ret);
    EXPECT_EQ(nquery_find("cmd").has_value(), c.ret == 1) << "nothing stored when refused";
  }
}

// The -query text is used when QUERY_STRING is not set; once QUERY_STRING is set it wins even
// though cl_query still holds text; with neither, query_get still returns 1 and stores nothing.
TEST_F(FormTest, QueryFromTheCommandLineWhenTheEnvironmentIsEmpty) {
  cl_query = "cmd=version";
  EXPECT_EQ(query_get(), 1);
  EXPECT_EQ(query_find("cmd"), "version");
  form_reset();
  ::setenv("QUERY_STRING", "cmd=env", 1);
  EXPECT_EQ(query_get(), 1);
  EXPECT_EQ(query_find("cmd"), "env");
  form_reset();
  ::unsetenv("QUERY_STRING");
  cl_query.clear();
  EXPECT_EQ(query_get(), 1);
  EXPECT_EQ(form_state().query.size(), 0u);
}

TEST_F(FormTest, QueryPairLimits) {
  // A pair of kPairMax bytes stays whole; a longer one is cut there, the
  // byte at the cut is lost and the rest becomes the next pair.
  std::string at = "v=" + std::string(kPairMax - 2, 'a');
  // "v=" plus 1997 bytes is exactly kPairMax (1999) bytes, so the pair is kept whole.
  query_parse(at + "&b=1");
  EXPECT_EQ(query_pairs(), (Pairs{{"v", std::string(kPairMax - 2, 'a')}, {"b", "1"}}));
  form_reset();
  // The 1999 bytes before 'X' form the first pair, 'X' is the byte lost at the cut, and "Y=z" is
  // parsed as the next pair.
  std::string over = "v=" + std::string(kPairMax - 2, 'a') + "XY=z";
  query_parse(over);
  EXPECT_EQ(query_pairs(), (Pairs{{"v", std::string(kPairMax - 2, 'a')}, {"Y", "z"}}));
  // Names are cut to kNameMax.
  form_reset();
  // The name is 516 bytes and is stored as its first 511.
  query_parse(std::string(kNameMax + 5, 'n') + "=1");
  EXPECT_EQ(query_pairs(), (Pairs{{std::string(kNameMax, 'n'), "1"}}));
  // At most kQueryPairs pairs are kept.
  form_reset();
  std::string many;
  // "x" followed by 1020 '&' gives "x" and 1019 empty pairs (the trailing '&' adds none), 1020 in
  // all, of which the first 1000 are kept.
  for (std::size_t i = 0; i < kQueryPairs + 20; ++i) many += "&";
  query_parse("x" + many);
  EXPECT_EQ(form_state().query.size(), kQueryPairs);
}

// -------------------------------------------------------- URL-encoded body

struct BodyCase {
  const char* why;
  std::string body;
  long cl;  // -1: the body's size
  // The expected form store in order, with each upload shown as FILE[its bytes].
  Pairs want;
};

// In "read only CONTENT_LENGTH bytes", 7 bytes of "a=1&b=22&c=3" are "a=1&b=2", so b holds "2" and
// c is never seen.
TEST_F(FormTest, UrlEncodedBodyTable) {
  const BodyCase cases[] = {
      {"two pairs", "a=1&b=2", -1, {{"a", "1"}, {"b", "2"}}},
      {"empty pair kept", "a=1&&b=2", -1, {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"trailing &", "a=1&", -1, {{"a", "1"}}},
      {"decoding", "x=%41+B%2", -1, {{"x", "A B%2"}}},
      {"encoded '=' splits", "n%3Dm=v", -1, {{"n", "m=v"}}},
      {"CR removed, CR after a removed CR kept", "t=a%0D%0Ab%0D%0D%0A", -1, {{"t", "a\nb\r\n"}}},
      {"no '='", "flag", -1, {{"flag", ""}}},
      {"set_ prefix", "set_colour=red", -1, {{"colour", "red"}}},
      {"long pair grows", "big=" + std::string(20000, 'q'), -1, {{"big", std::string(20000, 'q')}}},
      {"read only CONTENT_LENGTH bytes", "a=1&b=22&c=3", 7, {{"a", "1"}, {"b", "2"}}},
      {"body shorter than CONTENT_LENGTH", "a=1&b=2", 500, {{"a", "1"}, {"b", "2"}}},
      {"nothing with CONTENT_LENGTH 0", "a=1", 0, {}},
      {"8-bit and NUL bytes", std::string("k=\xe9\0z", 5), -1, {{"k", std::string("\xe9\0z", 3)}}},
  };
  for (const BodyCase& c : cases) {
    for (Feed f : kFeeds) {
      SCOPED_TRACE(std::string(c.why) + " / " + feed_name(f));
      form_reset();
      post("application/x-www-form-urlencoded", c.body, f, c.cl);
      EXPECT_EQ(form_pairs(), c.want);
      // The read position is compared only for the memory stream and only when CONTENT_LENGTH fits
      // inside the body; with a longer announced length the stream simply runs dry.
      if (c.cl >= 0 && f == Feed::kWhole && c.cl <= static_cast<long>(c.body.size())) {
        EXPECT_EQ(consumed(), c.cl) << "never reads past CONTENT_LENGTH";
      }
    }
  }
  // Checked once after all cases: the set_ prefix in a POST body also sets the page variable.
  EXPECT_EQ(var_find("colour"), "red");
}

// With 1009 pairs the store stops at 999 and the last kept name is f998.
TEST_F(FormTest, UrlEncodedBodyStopsAfterTheEntryLimit) {
  std::string body;
  for (std::size_t i = 0; i < kFormEntries + 10; ++i) body += "f" + std::to_string(i) + "=v&";
  post("application/x-www-form-urlencoded", body, Feed::kWhole);
  ASSERT_EQ(form_state().form.size(), kFormEntries);
  EXPECT_EQ(form_state().form.back().name, "f" + std::to_string(kFormEntries - 1));
  // Exactly at the limit, without more body: all kept, no complaint needed.
  form_reset();
  body.clear();
  // All 999 names are "g": the decoder appends each pair even when the name repeats, unlike
  // form_put, which replaces.
  for (std::size_t i = 0; i < kFormEntries; ++i) body += "g=1&";
  body.pop_back();
  post("application/x-www-form-urlencoded", body, Feed::kOneByte);
  EXPECT_EQ(form_state().form.size(), kFormEntries);
}

// No body stream is set here, so a read would go to standard input; an empty, zero, negative or
// non-numeric CONTENT_LENGTH must all mean no body.
TEST_F(FormTest, AbsentContentLengthReadsNothing) {
  ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  for (const char* cl : {"", "0", "-5", "junk"}) {
    SCOPED_TRACE(cl);
    ::setenv("CONTENT_LENGTH", cl, 1);
    form_get();  // the body input is standard input: must not be touched
    EXPECT_EQ(form_n(), 0);
  }
}

// ---------------------------------------------------------- multipart body

constexpr std::string_view kCt = "multipart/form-data; boundary=----B0undary";
// The delimiter is "--" followed by the boundary, so it starts with six dashes.
const std::string kDelim = "------B0undary";

// The CR LF after the value is the line end that belongs to the following delimiter, not to the
// value.
std::string text_part(std::string_view name, std::string_view value) {
  return kDelim + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

std::string file_part(std::string_view name, std::string_view fname, std::string_view type, std::string_view content) {
  return kDelim + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(fname) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" + std::string(content) + "\r\n";
}

// A delimiter followed by "--" ends the multipart body.
std::string closing() { return kDelim + "--\r\n"; }

// Content that stresses the 400-byte line pieces: CR or CR LF right at a
// piece boundary, long lines, NUL and 8-bit bytes.
std::string binary_content() {
  // 37 is odd, so any 256 consecutive values of i give every byte 0..255 once, including CR, LF
  // and NUL at changing places; 3000 bytes span several 400-byte pieces.
  std::string s;
  for (int i = 0; i < 3000; ++i) s += static_cast<char>((i * 37 + 11) % 256);
  return s;
}

// With x399 the content fills 399 bytes, so the CR of the line end before the delimiter is byte
// 400 and its LF starts the next piece.
TEST_F(FormTest, MultipartTable) {
  const std::string x399(399, 'x');
  const BodyCase cases[] = {
      {"text and file",
       text_part("note", "hello") + file_part("attach", "f.txt", "text/plain", "data\n") + closing(),
       -1,
       {{"note", "hello"}, {"attach", "FILE[data\n]"}}},
      {"file content kept byte for byte",
       file_part("attach", "a.bin", "application/octet-stream", "a\r\nb\r\n\r\n") + closing(),
       -1,
       {{"attach", "FILE[a\r\nb\r\n\r\n]"}}},
      {"binary content",
       file_part("attach", "b.bin", "x/y", binary_content()) + closing(),
       -1,
       {{"attach", "FILE[" + binary_content() + "]"}}},
      {"CR LF split across a 400-byte piece",
       file_part("attach", "c", "x/y", x399) + closing(),
       -1,
       {{"attach", "FILE[" + x399 + "]"}}},
      {"lone CR at a 400-byte piece end",
       file_part("attach", "c", "x/y", x399 + "\ry") + closing(),
       -1,
       {{"attach", "FILE[" + x399 + "\ry]"}}},
      {"multi-line text value", text_part("msg", "line1\r\nline2") + closing(), -1, {{"msg", "line1\r\nline2"}}},
      {"a final line end loses only its LF", text_part("msg", "x\r\n") + closing(), -1, {{"msg", "x\r"}}},
      {"CR CR LF in a text value", text_part("msg", "a\r\r\nb") + closing(), -1, {{"msg", "a\r\nb"}}},
      {"empty text value", text_part("e", "") + closing(), -1, {{"e", ""}}},
      {"no file chosen is an empty text field",
       file_part("attach", "", "application/octet-stream", "") + closing(),
       -1,
       {{"attach", ""}}},
      {"set_ prefix", text_part("set_shade", "blue") + closing(), -1, {{"shade", "blue"}}},
      {"preamble ignored", "preamble\r\n\r\nmore\r\n" + text_part("a", "1") + closing(), -1, {{"a", "1"}}},
      {"epilogue not read", text_part("a", "1") + closing() + text_part("b", "2"), -1, {{"a", "1"}}},
      {"plain (unquoted) name",
       kDelim + "\r\nContent-Disposition: form-data; name=plain\r\n\r\nv\r\n" + closing(),
       -1,
       {{"plain", "v"}}},
      {"name on a continuation line",
       kDelim + "\r\nContent-Disposition: form-data;\r\n name=\"cont\"\r\n\r\nv\r\n" + closing(),
       -1,
       {{"cont", "v"}}},
      {"truncated: the open field is dropped", text_part("a", "1") + text_part("b", "22"), -1, {{"a", "1"}}},
      {"CONTENT_LENGTH ends inside a part",
       text_part("a", "1") + text_part("b", "2") + closing(),
       static_cast<long>(text_part("a", "1").size() + 20),
       {{"a", "1"}}},
      {"CONTENT_LENGTH beyond the body", text_part("a", "1"), 100000, {}},
      {"CONTENT_LENGTH beyond the body, closed", text_part("a", "1") + closing(), 100000, {{"a", "1"}}},
      {"no headers end, no data",
       kDelim + "\r\nContent-Disposition: form-data; name=\"h\"\r\n" + closing(),
       -1,
       {{"h", ""}}},
  };
  // Every multipart case also runs through all three feeds.
  for (const BodyCase& c : cases) {
    for (Feed f : kFeeds) {
      SCOPED_TRACE(std::string(c.why) + " / " + feed_name(f));
      form_reset();
      post(kCt, c.body, f, c.cl);
      EXPECT_EQ(form_pairs(), c.want);
    }
  }
}

// The first upload goes to slot 0: the field's value is the slot's temporary file, whose name
// begins with "at" inside temp_area and is readable and writable by its owner only.
TEST_F(FormTest, MultipartUploadFillsTheSlot) {
  post(kCt, text_part("note", "hi") + file_part("attach", "report.pdf", "application/pdf", "%PDF\n") + closing(),
       Feed::kWhole);
  const std::string& path = form_find("attach");
  EXPECT_EQ(path, attach_fname(0));
  EXPECT_TRUE(form_is_upload_path(path));
  EXPECT_EQ(attach_name(0), "report.pdf");
  EXPECT_EQ(attach_type(0), "application/pdf");
  EXPECT_EQ(read_file(path), "%PDF\n");
  EXPECT_EQ(path.rfind(dir_ + "/at", 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Five file names shaped like paths: each file still lands in a temporary file under dir_, and the
// sent name is kept only as attach_name.
TEST_F(FormTest, UploadNamesAreDataNotPaths) {
  const char* hostile[] = {"../../etc/passwd", "/etc/passwd", "a/b/c", "..", "x\\..\\y"};
  std::string body;
  for (const char* h : hostile) body += file_part("f", h, "text/plain", "z");
  post(kCt, body + closing(), Feed::kWhole);
  for (const FormEntry& e : form_state().form) {
    SCOPED_TRACE(e.value);
    EXPECT_TRUE(form_is_upload_path(e.value));
    EXPECT_EQ(e.value.rfind(dir_ + "/at", 0), 0u) << "temporary files stay in the temp area";
    EXPECT_EQ(e.value.find(".."), std::string::npos);
  }
  // The second file went to slot 1, so its sent name is the second string in the list.
  EXPECT_EQ(attach_name(1), "/etc/passwd");  // kept as data for the mail header
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/../etc"));
}

TEST_F(FormTest, PlainFieldNamingAFileIsNotAnUpload) {
  post("application/x-www-form-urlencoded", "attach=%2Fetc%2Fpasswd", Feed::kWhole);
  EXPECT_EQ(form_find("attach"), "/etc/passwd");
  EXPECT_FALSE(form_is_upload_path(form_find("attach")));
  // Even the path of a slot counts only once an upload was written to it.
  EXPECT_FALSE(form_is_upload_path(attach_fname(2)));
  EXPECT_FALSE(form_is_upload_path(""));
}

// Five uploads for four slots: the fifth goes back to slot 0 and replaces its name, type and
// content, so attach1's value then names a file holding content5.
TEST_F(FormTest, FiveUploadsReuseTheFirstSlot) {
  std::string body;
  for (int i = 1; i <= 5; ++i)
    body += file_part("attach" + std::to_string(i), "f" + std::to_string(i) + ".txt", "t/" + std::to_string(i),
                      "content" + std::to_string(i));
  post(kCt, body + closing(), Feed::kWhole);
  ASSERT_EQ(form_n(), 5);
  for (int slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(form_find_i("attach", slot + 1), attach_fname(slot));
  }
  EXPECT_EQ(form_find("attach5"), attach_fname(0));
  EXPECT_EQ(attach_name(0), "f5.txt");
  EXPECT_EQ(attach_type(0), "t/5");
  EXPECT_EQ(read_file(attach_fname(0)), "content5");
  EXPECT_EQ(attach_name(3), "f4.txt");
}

// Each line is 98 bytes plus CR LF, 100 in all; about 70000 bytes are sent, and the stored value
// must be a prefix of them, longer than 59598 bytes and at most 59999.
TEST_F(FormTest, MultipartLimits) {
  // A text value keeps taking lines while it holds at most kMimeValueTake
  // bytes, and never holds more than kMimeValueMax.
  std::string line(98, 'v');
  std::string big;
  while (big.size() < 70000) big += line + "\r\n";
  post(kCt, text_part("big", big) + closing(), Feed::kWhole);
  const std::string& got = form_find("big");
  EXPECT_LE(got.size(), kMimeValueMax);
  EXPECT_GT(got.size(), kMimeValueTake - 2);
  EXPECT_EQ(got, big.substr(0, got.size()));
  // At most kFormEntries fields, the rest dropped silently.
  form_reset();
  std::string many;
  // 1002 fields are sent; 999 are kept.
  for (std::size_t i = 0; i < kFormEntries + 3; ++i) many += text_part("f", "1");
  post(kCt, many + closing(), Feed::kWhole);
  EXPECT_EQ(form_state().form.size(), kFormEntries);
}

// The cut falls 3 bytes into the closing delimiter, so field a is never closed and is dropped, and
// the stream position is exactly the announced length.
TEST_F(FormTest, MultipartNeverReadsPastContentLength) {
  std::string body = text_part("a", "1") + closing();
  std::string extra = body + "trailing junk that must stay unread";
  long cl = static_cast<long>(text_part("a", "1").size()) + 3;
  post(kCt, extra, Feed::kWhole, cl);
  EXPECT_EQ(consumed(), cl);
  EXPECT_EQ(form_n(), 0);
}

// Without boundary= in the content type nothing is stored and the error text begins with "E9:
// Can".
TEST_F(FormTest, MissingBoundaryReportsE9) {
  post("multipart/form-data", text_part("a", "1") + closing(), Feed::kWhole);
  EXPECT_EQ(form_n(), 0);
  EXPECT_EQ(f_error_text().rfind("E9: Can", 0), 0u) << f_error_text();
  EXPECT_NE(f_error_text().find("find boundary in mime contents multipart/form-data"), std::string::npos)
      << f_error_text();
}

// The delimiter is "--" plus the boundary: a quoted boundary may hold a blank, while an unquoted
// one ends at ';', ',' or a blank.
TEST_F(FormTest, BoundaryForms) {
  struct Case {
    const char* ct;
    const char* delim;
    const char* why;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=\"q b\"; x=1", "--q b", "quoted, with a blank"},
      {"multipart/form-data; boundary=abc; charset=x", "--abc", "ends at ';'"},
      {"multipart/form-data; boundary=abc, x", "--abc", "ends at ','"},
      {"multipart/form-data; boundary=abc def", "--abc", "ends at a blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    form_reset();
    std::string d = c.delim;
    post(c.ct, d + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n" + d + "--\r\n", Feed::kWhole);
    EXPECT_EQ(form_pairs(), (Pairs{{"k", "v"}}));
  }
}

// When temp_area names a directory that does not exist, the field still holds the slot's path,
// built as temp_area plus "/attach0.tmp", but no bytes are written and the path does not count as
// an upload.
TEST_F(FormTest, UnwritableTempAreaDropsTheBytesButNamesThePath) {
  ini_set("temp_area", dir_ + "/missing");
  post(kCt, file_part("attach", "f.txt", "text/plain", "data") + text_part("n", "1") + closing(), Feed::kWhole);
  EXPECT_EQ(form_pairs(), (Pairs{{"attach", attach_fname(0)}, {"n", "1"}}));
  // The page says it in plain words; the path is for the log only.
  EXPECT_NE(f_error_text().find("The attached file could not be kept."), std::string::npos) << f_error_text();
  EXPECT_EQ(f_error_text().find(attach_fname(0)), std::string::npos);
  EXPECT_NE(log_state().held.find("open temp file for attachment " + attach_fname(0)), std::string::npos);
  EXPECT_FALSE(form_is_upload_path(attach_fname(0)));
  EXPECT_EQ(attach_fname(0), dir_ + "/missing/attach0.tmp");
}

// A temporary file that stops taking bytes (/dev/full refuses every write):
// whether the write fails on the way (a large upload) or only when the file
// is closed (a small one still in the stream's buffer), the error is
// reported, the path no longer counts as an upload and the other fields are
// kept.
TEST_F(FormTest, FailedUploadWriteIsReportedAndTheUploadDropped) {
  // The test needs a device that refuses every write.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const struct {
    const char* why;
    std::string content;
  } cases[] = {
      {"small: fails when the file is closed", "data"},
      {"large: fails while writing", std::string(20000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    form_reset();
    page_reset();
    // A path already set in a slot is used as it stands instead of a new temporary file.
    form_state().slots[0].path = "/dev/full";
    post(kCt, file_part("attach", "f.txt", "text/plain", c.content) + text_part("n", "1") + closing(), Feed::kWhole);
    // The form store as it stands (form_pairs would read the upload, and
    // /dev/full reads as endless zeros).
    Pairs form;
    for (const FormEntry& e : form_state().form) form.emplace_back(e.name, e.value);
    EXPECT_EQ(form, (Pairs{{"attach", "/dev/full"}, {"n", "1"}}));
    EXPECT_NE(f_error_text().find("The attached file could not be kept."), std::string::npos) << f_error_text();
    EXPECT_NE(log_state().held.find(std::string("write temp file for attachment /dev/full (") + std::strerror(ENOSPC)),
              std::string::npos);
    EXPECT_FALSE(form_is_upload_path("/dev/full"));
    EXPECT_EQ(attach_name(0), "f.txt");
  }
}

// With text_stdin set, CR is removed before each LF in text and file data alike.
TEST_F(FormTest, TextStdinStripsCrBeforeLf) {
  ini_set("text_stdin", "true");
  post(kCt, text_part("a", "x\r\ny") + file_part("f", "n", "t/t", "l1\r\nl2") + closing(), Feed::kWhole);
  // Lines end in LF only: the LF before each delimiter is the line end
  // that goes, never a data byte.
  EXPECT_EQ(form_pairs(), (Pairs{{"a", "x\ny"}, {"f", "FILE[l1\nl2]"}}));
  // Without text_stdin a client that ends lines in bare LF loses no data
  // byte either.
  form_reset();
  ini_set("text_stdin", "");
  // Lines here end in bare LF while the header block ends in CR LF; the LF before the closing
  // delimiter is the only byte dropped from the value.
  post(kCt, kDelim + "\nContent-Disposition: form-data; name=\"b\"\n\r\nxy\n" + kDelim + "--\n", Feed::kWhole);
  EXPECT_EQ(form_pairs(), (Pairs{{"b", "xy"}}));
}

// With log containing "form", the multipart and URL-encoded bodies are logged, yet the stores come
// out the same and the value of the pass field never reaches the log.
TEST_F(FormTest, LoggingDoesNotChangeTheResult) {
  ini_set("log", "form");
  post(kCt, text_part("pass", "secret") + file_part("f", "n", "t/t", "abc") + closing(), Feed::kWhole);
  EXPECT_EQ(form_pairs(), (Pairs{{"pass", "secret"}, {"f", "FILE[abc]"}}));
  form_reset();
  post("application/x-www-form-urlencoded", "pass=secret&u=1", Feed::kWhole);
  EXPECT_EQ(form_pairs(), (Pairs{{"pass", "secret"}, {"u", "1"}}));
  EXPECT_EQ(log_state().held.find("secret"), std::string::npos) << "passwords never reach the log";
}

// ------------------------------------------------------------------ lookups

TEST_F(FormTest, LookupsPreferTheFormStore) {
  // form_find falls back to the query store, nquery_find never sees form values, form_findi and
  // nform_findi look up the name plus the number ("b",1 means "b1"), and form_findn returns the
  // matching name, not its value.
  query_parse("a=q&only_q=1");
  form_put("a", "f");
  form_put("b1", "one");
  EXPECT_EQ(form_find("a"), "f");
  EXPECT_EQ(query_find("a"), "q");
  EXPECT_EQ(form_find("only_q"), "1");
  EXPECT_EQ(form_find("none"), "");
  EXPECT_FALSE(nform_find("none").has_value());
  EXPECT_EQ(nform_find("only_q"), std::optional<std::string_view>("1"));
  EXPECT_FALSE(nquery_find("b1").has_value());
  EXPECT_EQ(form_findi("b", 1), "one");
  EXPECT_EQ(nform_findi("b", 1), std::optional<std::string_view>("one"));
  EXPECT_FALSE(nform_findi("b", 2).has_value());
  query_parse("c2=q");
  EXPECT_EQ(form_findi("c", 2), "q");
  EXPECT_EQ(form_find_i("c", 2), "") << "form store only";
  EXPECT_EQ(form_findn("b"), std::optional<std::string_view>("b1"));
  EXPECT_FALSE(form_findn("only").has_value()) << "form store only";
}

// form_true takes "on", "ON" and "button"; form_truei takes "on" and "button" but not "ON"; every
// other value, the empty one included, counts as false.
TEST_F(FormTest, FormTrue) {
  struct Case {
    const char* value;
    int want, want_i;
  };
  const Case cases[] = {{"on", 1, 1}, {"ON", 1, 0}, {"On", 0, 0}, {"button", 1, 1}, {"off", 0, 0}, {"", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    form_reset();
    form_put("x", c.value);
    form_put("x7", c.value);
    EXPECT_EQ(form_true("x"), c.want);
    EXPECT_EQ(form_truei("x", 7), c.want_i);
  }
}

// A repeated name replaces the value in place, so there is still one entry.
TEST_F(FormTest, PutReplacesOrAppendsUpToTheLimit) {
  form_put("a", "1");
  form_put("a", "2");
  EXPECT_EQ(form_n(), 1);
  const std::string& held = form_find("a");
  EXPECT_EQ(held, "2");
  // Names k1 to k1003 are offered, but with "a" already held only 998 more fit.
  for (std::size_t i = 1; i < kFormEntries + 5; ++i) form_put("k" + std::to_string(i), "v");
  EXPECT_EQ(form_n(), static_cast<int>(kFormEntries));
  // The reference taken before the store filled still reads "2", because the store never grows
  // past its first room.
  EXPECT_EQ(held, "2") << "appending never moves an entry a caller holds";
  form_put("a", "3");  // replacing still works when full
  EXPECT_EQ(form_find("a"), "3");
  query_put("q", "1");
  query_put("q", "2");
  EXPECT_EQ(query_find("q"), "2");
  EXPECT_EQ(form_state().query.size(), 1u);
}

TEST_F(FormTest, GetPairCopiesCutEntries) {
  // Both name and value are longer than 511 bytes and come back cut to 511.
  form_put(std::string(600, 'n'), std::string(700, 'v'));
  std::string name, value;
  ASSERT_TRUE(form_get_pair(0, name, value));
  EXPECT_EQ(name, std::string(kNameMax, 'n'));
  EXPECT_EQ(value, std::string(kNameMax, 'v'));
  EXPECT_FALSE(form_get_pair(1, name, value));
  EXPECT_FALSE(form_get_pair(-1, name, value));
}

TEST_F(FormTest, Lists) {
  // Split at CR and LF with empty lines skipped this gives one, two, three, returned last first.
  form_put("lines", "one\r\ntwo\n\nthree\r");
  std::vector<std::string> lines;
  EXPECT_TRUE(form_get_list("lines", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_FALSE(form_get_list("absent", lines));
  // A missing field also leaves the output list empty.
  EXPECT_TRUE(lines.empty());
  // form_find_list takes the last entry of the name, in order.
  form_state().form.push_back({"lines", "x\ny"});
  form_find_list("lines", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(form_find("lines"), "one\r\ntwo\n\nthree\r") << "the stored value is unchanged";
  // The query store is used when the form store has no such name; %0A decodes to the LF that
  // splits the value.
  query_parse("ql=a%0Ab");
  form_find_list("ql", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  form_find_list("absent", lines);
  EXPECT_TRUE(lines.empty());
}

// Fields that start with the user prefix ("u_" unless ini user_prefix says otherwise) become page
// variables; other fields do not.
TEST_F(FormTest, UserVariables) {
  form_put("u_city", "Oslo");
  form_put("x_other", "no");
  query_parse("u_zip=0150&v=1");
  EXPECT_EQ(form_user_prefix(), 1);
  EXPECT_EQ(var_find("u_city"), "Oslo");
  EXPECT_EQ(var_find("x_other"), "");
  EXPECT_EQ(query_user_prefix(), 1);
  EXPECT_EQ(var_find("u_zip"), "0150");
  // The list holds a blank after a comma and empty items at the end; clear_vars returns 2 and both
  // u_city and u_zip are cleared.
  form_put("clear_uvars", "u_city, u_zip,x_other,,");
  EXPECT_EQ(clear_vars(), 2);
  EXPECT_EQ(var_find("u_city"), "");
  EXPECT_EQ(var_find("u_zip"), "");
  // Once user_prefix is "my_", fields starting with it are copied too.
  ini_set("user_prefix", "my_");
  form_put("my_a", "1");
  EXPECT_EQ(form_user_prefix(), 1);
  EXPECT_EQ(var_find("my_a"), "1");
}

// The first call makes the slot's file, later calls return the same path, and slot numbers outside
// 0..3 give slot 0's path, name and type.
TEST_F(FormTest, AttachFnameIsMadeOnceAndUnique) {
  const std::string p0 = attach_fname(0);
  EXPECT_EQ(attach_fname(0), p0);
  EXPECT_EQ(attach_fname(-1), p0);
  EXPECT_EQ(attach_fname(4), p0);
  std::vector<std::string> paths{p0, attach_fname(1), attach_fname(2), attach_fname(3)};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(std::filesystem::exists(paths[i]));
    for (std::size_t j = i + 1; j < paths.size(); ++j) EXPECT_NE(paths[i], paths[j]);
  }
  EXPECT_EQ(attach_name(9), attach_name(0));
  EXPECT_EQ(attach_type(-3), attach_type(0));
}

}  // namespace
}  // namespace ondral

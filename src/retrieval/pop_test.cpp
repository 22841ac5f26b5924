// pop_test.cpp - the pure pieces of the POP3 session: reply parsing, UIDL
// lines, header uids, limits, screening order and the TLS setting
#include "retrieval/pop.h"

#include <gtest/gtest.h>

#include <string>

namespace ondral {
namespace {

// The cases run in order through pop_parse_count; -1 covers a refused reply, a bare "+OK", a word
// in place of the number and a number too large for an int, and a TAB separates fields just as a
// blank does.
TEST(PopReply, CountFromStat) {
  struct Case {
    const char* reply;
    int count;
    const char* why;
  } cases[] = {
      {"+OK 3 4000", 3, "usual"},
      {"+OK 0 0", 0, "empty mailbox"},
      {"+OK\t12 99", 12, "TAB separated"},
      {"+OK 4999 1", 4999, "just under the map size"},
      {"-ERR locked", -1, "refused"},
      {"+OK", -1, "no number"},
      {"+OK many", -1, "not a number"},
      {"", -1, "empty"},
      {"+OK 99999999999999999999", -1, "absurd number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // SCOPED_TRACE puts the case's why in any failure message, so a failing row can be found
    // without an index.
    EXPECT_EQ(pop_parse_count(c.reply), c.count);
  }
}

// Only the third word counts: "+OK 1" has no size and gives -1, as do a refusal, a non-number and
// a size too large for a long.
TEST(PopReply, SizeFromList) {
  struct Case {
    const char* reply;
    long size;
    const char* why;
  } cases[] = {
      {"+OK 1 1234", 1234, "usual"},   {"+OK 7\t15360", 15360, "TAB separated"},
      {"+OK 1", -1, "no size"},        {"-ERR no such message", -1, "refused"},
      {"+OK 1 x", -1, "not a number"}, {"+OK 1 999999999999999999999999", -1, "absurd size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pop_parse_list_size(c.reply), c.size);
  }
}

TEST(PopReply, UidlLines) {
  struct Case {
    const char* line;
    int num;
    const char* uid;
    const char* why;
  } cases[] = {
      {"1 000000016b2127dd", 1, "000000016b2127dd", "usual"},
      {"12\tabc", 12, "abc", "TAB"},
      {"  3   x y", 3, "x", "extra blanks, second word dropped"},
      {"4", 4, "", "no uid"},
      {"4   ", 4, "", "only blanks after the number"},
      {"abc def", 0, "", "no number"},
      {"5x uid", 0, "", "number glued to text"},
      {"", 0, "", "empty"},
      {"5000 big", 5000, "big", "number past the map is parsed (the caller ignores it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The outputs start as -7 and "old", so every row also proves that both are overwritten, even
    // on lines that give 0 and "".
    int n = -7;
    std::string uid = "old";
    pop_parse_uidl_line(c.line, n, uid);
    EXPECT_EQ(n, c.num);
    EXPECT_EQ(uid, c.uid);
  }
  // A 4000-byte uid comes back exactly kField bytes long.
  int n = 0;
  std::string uid;
  pop_parse_uidl_line("1 " + std::string(4000, 'u'), n, uid);
  EXPECT_EQ(uid.size(), kField) << "a long uid is cut";
}

// Each byte outside letters, digits and '@' is replaced one for one, so the length stays the same:
// "../../" gives six '_', and the bytes 0x80 and 0xff give one '_' each, so no '/' or '.' is left
// in a uid.
TEST(PopReply, HeaderUidIsSafe) {
  EXPECT_EQ(pop_header_uid("<abc.def@example.org>"), "_abc_def@example_org_");
  EXPECT_EQ(pop_header_uid("Mon,1Jan200012:00:00+0000"), "Mon_1Jan200012_00_00_0000");
  EXPECT_EQ(pop_header_uid("../../etc/passwd"), "______etc_passwd");
  EXPECT_EQ(pop_header_uid("a\tb\x80\xff"), "a_b__");
  EXPECT_EQ(pop_header_uid(std::string(2000, 'x')).size(), kField);
}

// Only one leading dot is taken off, so ".." keeps one dot, and an empty line stays empty.
TEST(PopReply, Unstuff) {
  EXPECT_EQ(pop_unstuff(".."), ".");
  EXPECT_EQ(pop_unstuff(".leading"), "leading");
  EXPECT_EQ(pop_unstuff("plain"), "plain");
  EXPECT_EQ(pop_unstuff(""), "");
}

// Values outside 1..100 fall back to 1 and are not clamped: 101 gives 1, not 100, and 0 and -5
// also give 1.
TEST(PopLimits, StreamCount) {
  struct Case {
    long v;
    int want;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {100, 100}, {101, 1}, {-5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(pop_stream_count(c.v), c.want);
  }
}

// Base limits are a 100 kB download limit, a 10 kB cache limit and a 1000 kB quota; 9*1024+1023 =
// 10239 bytes is one byte under 10 kB and downloads, while 10240 already gives a stub.
TEST(PopLimits, FetchDecision) {
  FetchLimits base;
  base.max_kbytes = 100;
  base.mcache_kbytes = 10;
  base.quota_kb = 1000;
  base.diskuse = 0;
  struct Case {
    const char* why;
    FetchLimits lim;
    long size;
    FetchLimit want;
  };
  FetchLimits status = base;
  status.set_status = true;
  FetchLimits nocache = base;
  nocache.mcache_kbytes = -1;
  // nearly_full keeps cache stubs off, so only the quota decides: 990 kB + 20 kB = 1010 reaches
  // 1000 and stops, while 990 + 9 = 999 stays under it.
  FetchLimits nearly_full = nocache;
  nearly_full.diskuse = 990L * 1024;
  FetchLimits noquota = nearly_full;
  noquota.quota_kb = 0;
  const Case cases[] = {
      {"small", base, 9 * 1024 + 1023, FetchLimit::kDownload},
      {"at the cache limit", base, 10 * 1024, FetchLimit::kCacheStub},
      {"15 kB with cache limit 10", base, 15 * 1024, FetchLimit::kCacheStub},
      {"just under the download limit", base, 100 * 1024 - 1, FetchLimit::kCacheStub},
      {"at the download limit", base, 100 * 1024, FetchLimit::kTooLarge},
      {"too large wins over headers only", status, 200 * 1024, FetchLimit::kTooLarge},
      {"headers only", status, 10, FetchLimit::kHeadersOnly},
      {"cache stubs off", nocache, 50 * 1024, FetchLimit::kDownload},
      {"quota: 990 used, 20 more reaches 1000", nearly_full, 20 * 1024, FetchLimit::kQuota},
      {"quota: 990 used, 9 more stays under", nearly_full, 9 * 1024, FetchLimit::kDownload},
      {"no quota", noquota, 20 * 1024, FetchLimit::kDownload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pop_fetch_limit(c.lim, c.size), c.want);
  }
}

// Read down the list, each row shows what wins: from the parent or to oneself beats the reject
// list, the reject list beats the accept list, and the accept list beats handing to the parent.
TEST(PopScreen, DecisionOrder) {
  using A = ScreenAction;
  struct Case {
    const char* why;
    bool parent, self, reject, accept, accept_empty, child;
    A want;
  } cases[] = {
      {"nothing set", false, false, false, false, true, false, A::kAdd},
      {"from the parent beats the reject list", true, false, true, false, false, true, A::kAdd},
      {"to oneself beats the reject list", false, true, true, false, false, false, A::kAdd},
      {"rejected", false, false, true, true, false, false, A::kReject},
      {"accepted", false, false, false, true, false, true, A::kAdd},
      {"child: unknown sender to the parent", false, false, false, false, false, true, A::kToParent},
      {"accept list set, unknown sender", false, false, false, false, false, false, A::kReject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pop_screen_decide(c.parent, c.self, c.reject, c.accept, c.accept_empty, c.child), c.want);
  }
}

// An empty or "auto" value depends on the port, but an explicit "stls" stays kStls even on 995. An
// unknown value returns false with the strict mode, and "stls off" counts as unknown because the
// whole value is compared.
TEST(PopTlsSetting, ModeFromSettingAndPort) {
  struct Case {
    const char* value;
    int port;
    bool known;
    PopTls want;
  } cases[] = {
      {"", 110, true, PopTls::kAuto},
      {"auto", 110, true, PopTls::kAuto},
      {"auto", 995, true, PopTls::kImplicit},
      {"", 995, true, PopTls::kImplicit},
      {" Auto\t", 1110, true, PopTls::kAuto},
      {"stls", 110, true, PopTls::kStls},
      {"STARTTLS", 110, true, PopTls::kStls},
      {"stls", 995, true, PopTls::kStls},  // said so: STLS even there
      {"implicit", 110, true, PopTls::kImplicit},
      {"off", 995, true, PopTls::kOff},
      {"OFF", 110, true, PopTls::kOff},
      // A setting nobody knows never sends a password in the clear.
      {"yes", 110, false, PopTls::kStls},
      {"of", 995, false, PopTls::kImplicit},
      {"stls off", 110, false, PopTls::kStls},
      {"tls", 110, false, PopTls::kStls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\" port " + std::to_string(c.port));
    // got starts as kOff, so rows that return false also prove that mode_r was written.
    PopTls got = PopTls::kOff;
    EXPECT_EQ(pop_tls_parse(c.value, c.port, got), c.known);
    EXPECT_EQ(got, c.want);
  }
}

// Only the first word of a line counts, after leading blanks, so "SASL PLAIN STLS" is false. The
// word must match whole, so "STLSX" and "XSTLS" are false.
TEST(PopTlsSetting, StlsInCapaListing) {
  struct Case {
    const char* line;
    bool stls;
  } cases[] = {
      {"STLS", true},      {"stls", true},   {"STLS ", true},  {" STLS", true},
      {"STLS\tnow", true}, {"STLSX", false}, {"XSTLS", false}, {"SASL PLAIN STLS", false},
      {"USER", false},     {"", false},      {"STL", false},   {"IMPLEMENTATION STLS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(pop_capa_stls(c.line), c.stls);
  }
}

// Disallowed bytes are dropped, not replaced: the blank, '/' and each 0xe9 go, while the dots
// stay.
TEST(PopNames, NiceFname) {
  EXPECT_STREQ(nice_fname("a b/c..d"), "abc..d");
  EXPECT_STREQ(nice_fname(""), "attach");
  EXPECT_STREQ(nice_fname("r\xe9sum\xe9.pdf"), "rsum.pdf");
}

}  // namespace
}  // namespace ondral

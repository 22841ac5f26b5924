// sp_test.cpp - child processes with real programs (/bin/sh and friends)
#include "lib/sp.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace ondral {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects a copy of every message handed to the sink callback. SetUp empties it, so sink_has sees
// only the current test's messages.
std::vector<std::string> g_sink;
void sink(const char* t) { g_sink.emplace_back(t); }

class SpTest : public ::testing::Test {
 protected:
  // Clears the collected messages and installs sink again before each test. Without this, a
  // message left over from an earlier test could satisfy sink_has.
  void SetUp() override {
    g_sink.clear();
    sp_init(sink, sink, nullptr);
  }
  // Runs the script with "/bin/sh -c". The extra "sh" becomes $0, so the entries of args arrive as
  // $1, $2 and so on. They are passed as separate argv entries and are never joined into a command
  // line.
  static SpHandle sh(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return sp_do_argv(argv);
  }
  // all_lines - every line until the output ends (first wait generous).
  static std::vector<std::string> all_lines(Sp* sp, std::size_t size = 512) {
    // Reads with a wait of 10 and stops at the first result that is not positive: -1 when the
    // output has ended, -2 when the wait ran out, or any other failure.
    std::vector<std::string> got;
    std::string line;
    while (sp_gets(sp, line, size, 10) > 0) got.push_back(line);
    return got;
  }
  // A plain substring search over every collected message, in any order.
  bool sink_has(std::string_view s) const {
    for (const auto& m : g_sink)
      if (m.find(s) != std::string::npos) return true;
    return false;
  }
};

// The test cases give the splitting rule. Blanks, tabs, CR and LF separate words. Double quotes
// group bytes and join with unquoted bytes next to them. An unclosed quote runs to the end. No
// other byte is special.
TEST(SpSplit, QuotingRule) {
  struct Case {
    const char* name;
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain words", "prog a b", {"prog", "a", "b"}},
      {"runs of blanks and tabs", "  prog \t a  ", {"prog", "a"}},
      {"quotes group blanks", "prog \"a b\" c", {"prog", "a b", "c"}},
      {"quoted and plain join", "prog a\"b c\"d", {"prog", "ab cd"}},
      {"empty quotes are a word", "prog \"\" x", {"prog", "", "x"}},
      {"open quote runs to the end", "prog \"a b", {"prog", "a b"}},
      {"shell characters are plain bytes", "prog ;|&$`<>'", {"prog", ";|&$`<>'"}},
      {"line ends separate", "prog\na\r\nb", {"prog", "a", "b"}},
      {"nothing", "", {}},
      {"only blanks", "   ", {}},
  };
  for (const auto& c : cases) {
    // Puts the case name in any failure message, so a failing row can be identified.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sp_split_words(c.in), c.want);
  }
}

TEST_F(SpTest, ThreeLinesThenEndAndCleanClose) {
  SpHandle sp = sh("printf 'one\\ntwo\\nthree\\n'");
  ASSERT_TRUE(sp);
  EXPECT_EQ(all_lines(sp.get()), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  std::string line;
  // A wait of 0 after the end still gives -1. That tells "ended" apart from -2, which means no
  // line arrived in time.
  EXPECT_EQ(sp_gets(sp.get(), line, 512, 0), -1);  // the output has ended
  // Closing a live handle gives 1 and empties the handle, which the next line checks.
  EXPECT_EQ(sp_close(sp), 1);
  EXPECT_FALSE(sp);
}

TEST_F(SpTest, LastLineWithoutNewlineIsNotLost) {
  SpHandle sp = sh("printf 'a\\nlast'");
  ASSERT_TRUE(sp);
  EXPECT_EQ(all_lines(sp.get()), (std::vector<std::string>{"a\n", "last"}));
  EXPECT_EQ(sp_close(sp), 1);
}

TEST_F(SpTest, SilentProgramTimesOutAndIsEnded) {
  SpHandle sp = sh("sleep 300");
  ASSERT_TRUE(sp);
  std::string line;
  // sleep prints nothing, so both a wait of 1 and a wait of 0 give -2. That means no line yet, not
  // the end of output.
  EXPECT_EQ(sp_gets(sp.get(), line, 512, 1), -2);
  EXPECT_EQ(sp_gets(sp.get(), line, 512, 0), -2);
  EXPECT_EQ(sp_close(sp), 1);  // killed and reaped, not waited for
}

TEST_F(SpTest, LineLongerThanCallersBufferIsCut) {
  // "%0600d" prints 600 zeros, so the line is 601 bytes with its newline. That is the 601 quoted
  // in the expected message.
  SpHandle sp = sh("printf '%0600d\\nnext\\n' 0");
  ASSERT_TRUE(sp);
  std::string line;
  // A 512-byte buffer holds 511 bytes plus a terminator, so the first call returns 511 zeros.
  ASSERT_EQ(sp_gets(sp.get(), line, 512, 10), 511);
  EXPECT_EQ(line, std::string(511, '0'));
  EXPECT_TRUE(sink_has("sp_gets: line too long returning 511 of 601 chars"));
  // The remaining 89 zeros and the newline are dropped: the next read is already "next\n".
  ASSERT_EQ(sp_gets(sp.get(), line, 512, 10), 5);
  EXPECT_EQ(line, "next\n");
  EXPECT_EQ(sp_close(sp), 1);
}

TEST_F(SpTest, LineLimitsJustUnderAtAndOver) {
  struct Case {
    int body;  // bytes before the newline
    int want;
    std::size_t want_size;
  };
  // With a 512-byte buffer a line (newline included) of 511 fits.
  const Case cases[] = {{509, 510, 510}, {510, 511, 511}, {511, 511, 511}, {512, 511, 511}};
  // Traced with the 512 buffer: a body of 509 plus the newline is 510 and is returned whole. 510
  // plus the newline is 511 and fits exactly. Bodies of 511 and 512 are cut to 511 zeros with no
  // newline. In every case the following read is "z\n", so the cut remainder never shows up as a
  // line of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The shell expands ${1} to the body length, so printf receives a format such as
    // "%0509d\nz\n".
    SpHandle sp = sh("printf \"%0${1}d\\nz\\n\" 0", {std::to_string(c.body)});
    ASSERT_TRUE(sp);
    std::string line;
    EXPECT_EQ(sp_gets(sp.get(), line, 512, 10), c.want);
    EXPECT_EQ(line.size(), c.want_size);
    EXPECT_EQ(sp_gets(sp.get(), line, 512, 10), 2);
    EXPECT_EQ(line, "z\n");
    EXPECT_EQ(sp_close(sp), 1);
  }
}

TEST_F(SpTest, LineBeyondTheLineBufferIsThrownAwayInPieces) {
  // 3000 zeros is far beyond the 512-byte limit. This line is reported as "throwing away" rather
  // than "returning 511 of", and the test requires only that "after\n" arrives last.
  SpHandle sp = sh("printf '%03000d\\nafter\\n' 0");
  ASSERT_TRUE(sp);
  std::string line;
  std::vector<std::string> got;
  int n;
  while ((n = sp_gets(sp.get(), line, 512, 10)) > 0) got.push_back(line);
  EXPECT_TRUE(sink_has("sp_gets: line too long throwing away line starting 0000"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "after\n");
  EXPECT_EQ(sp_close(sp), 1);
}

TEST_F(SpTest, MissingProgramGivesNoHandleAndTheReason) {
  // A failed start gives an empty handle. The reason is read back with sp_msg(nullptr), which here
  // holds the latest message that belongs to no handle.
  SpHandle sp = sp_do("/nonexistent/dir/prog arg");
  EXPECT_FALSE(sp);
  EXPECT_THAT(sp_msg(nullptr), StartsWith("CreateProcess Failed /nonexistent/dir/prog arg err "));
  EXPECT_THAT(sp_msg(nullptr), HasSubstr("File Not Found"));
  // An empty command line and an empty argv both give no handle.
  EXPECT_FALSE(sp_do(""));
  EXPECT_FALSE(sp_do_argv({}));
}

TEST_F(SpTest, StandardErrorIsDiscardedWithoutBlocking) {
  // The shell writes 300000 bytes to standard error before it echoes. If standard error went to a
  // pipe nobody read, the write could stall and "done" would never come.
  SpHandle sp = sh("head -c 300000 /dev/zero >&2; echo done");
  ASSERT_TRUE(sp);
  EXPECT_EQ(all_lines(sp.get()), std::vector<std::string>{"done\n"});
  EXPECT_EQ(sp_close(sp), 1);
}

TEST_F(SpTest, ArgumentsReachTheProgramAsGiven) {
  // The arguments include shell syntax, quotes, an empty string, a leading dash and an embedded
  // newline. Each must reach the program unchanged.
  const std::vector<std::string> hostile = {
      "a b", "x; touch /tmp/sp_test_pwned", "$(id)", "`id`", "\"q\"", "'s'", "", "-n", "|&<>*?~", "line\nbreak"};
  // The script prints the argument count first, then each argument in brackets. A bare "for a"
  // loops over the positional parameters.
  SpHandle sp = sh("printf '%s\\n' \"$#\"; for a; do printf '[%s]' \"$a\"; done; echo", hostile);
  ASSERT_TRUE(sp);
  std::string line;
  ASSERT_GT(sp_gets(sp.get(), line, 512, 10), 0);
  EXPECT_EQ(line, std::to_string(hostile.size()) + "\n");
  std::string want;
  for (const auto& h : hostile) want += "[" + h + "]";
  // The rest is joined because "line\nbreak" arrives as two lines.
  std::string got;
  while (sp_gets(sp.get(), line, 512, 10) > 0) got += line;
  EXPECT_EQ(got, want + "\n");
  EXPECT_EQ(sp_close(sp), 1);
  // The file not existing shows that no shell ran the text of an argument as a command.
  EXPECT_NE(::access("/tmp/sp_test_pwned", F_OK), 0);
}

TEST_F(SpTest, ChildGetsOnlyTheFixedEnvironment) {
  ::setenv("QUERY_STRING", "cmd=secret", 1);
  ::setenv("HTTP_COOKIE", "utok=secret", 1);
  ::setenv("TMPDIR", "/tmp", 1);
  SpHandle sp = sp_do("env");
  ASSERT_TRUE(sp);
  std::vector<std::string> names;
  // env prints NAME=value lines. Comparing only the names, in order, against kSpEnvNames fails on
  // any extra, missing or reordered variable.
  for (const auto& l : all_lines(sp.get())) names.push_back(l.substr(0, l.find('=')));
  std::vector<std::string> want(std::begin(kSpEnvNames), std::end(kSpEnvNames));
  EXPECT_EQ(names, want);
  EXPECT_EQ(sp_close(sp), 1);
  ::unsetenv("QUERY_STRING");
  ::unsetenv("HTTP_COOKIE");
}

TEST_F(SpTest, NoOtherDescriptorReachesTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  // Descriptors 0 to 2 are the standard ones, so the test needs a higher number.
  ASSERT_GE(fd, 3);
  // /proc/self/fd/N exists in the shell only if descriptor N is open in the child.
  SpHandle sp = sh("if [ -e /proc/self/fd/$1 ]; then echo open; else echo closed; fi", {std::to_string(fd)});
  ASSERT_TRUE(sp);
  EXPECT_EQ(all_lines(sp.get()), std::vector<std::string>{"closed\n"});
  EXPECT_EQ(sp_close(sp), 1);
  ::close(fd);
}

TEST_F(SpTest, WriteAndReadBack) {
  SpHandle sp = sp_do("cat");
  ASSERT_TRUE(sp);
  // The result is the byte count: "hello 5\n" is 8.
  EXPECT_EQ(sp_printf(sp.get(), "hello %d\n", 5), 8);
  EXPECT_EQ(sp_write(sp.get(), "second\n"), 7);
  std::string line;
  ASSERT_EQ(sp_gets(sp.get(), line, 512, 10), 8);
  EXPECT_EQ(line, "hello 5\n");
  ASSERT_EQ(sp_gets(sp.get(), line, 512, 10), 7);
  EXPECT_EQ(line, "second\n");
  // A formatted result of kSpPrintfMax bytes is refused with -1. The message reports the two sizes
  // compared, here both 1024.
  std::string big(kSpPrintfMax, 'x');
  EXPECT_EQ(sp_printf(sp.get(), "%s", big.c_str()), -1);
  EXPECT_THAT(sp_msg(sp.get()), HasSubstr("Fatal error print overuns buffer 1024>1024"));
  EXPECT_EQ(sp_close(sp), 1);
}

TEST_F(SpTest, WritingToAFinishedChildFailsWithoutKillingUs) {
  // true exits at once, and the -1 from sp_gets confirms it has ended before the write.
  SpHandle sp = sp_do("true");
  ASSERT_TRUE(sp);
  std::string line;
  EXPECT_EQ(sp_gets(sp.get(), line, 512, 10), -1);  // it has ended
  // The write is made large, and it fails with -1 and an error number in the message.
  std::string data(200000, 'd');
  EXPECT_EQ(sp_write(sp.get(), data), -1);
  EXPECT_THAT(sp_msg(sp.get()), HasSubstr("Write failed 32"));
  // Reaching this point with no SIGPIPE pending shows the process was neither ended nor left with
  // the signal queued.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_EQ(sp_close(sp), 1);
}

TEST_F(SpTest, FloodingProgramCannotHangTheReader) {
  // Lines always available: flush takes a bounded amount.
  SpHandle yes = sp_do("yes");
  ASSERT_TRUE(yes);
  std::string line;
  ASSERT_GT(sp_gets(yes.get(), line, 512, 10), 0);
  // sp_flush returns the number of bytes discarded. Against a program that never stops writing, it
  // must still return, within kSpFlushMax plus one line buffer.
  int flushed = sp_flush(yes.get());
  EXPECT_GT(flushed, 0);
  EXPECT_LE(static_cast<std::size_t>(flushed), kSpFlushMax + kSpLineSize);
  EXPECT_EQ(sp_close(yes), 1);

  // Output without any line end: the wait for a line still ends.
  SpHandle zero = sp_do("cat /dev/zero");
  ASSERT_TRUE(zero);
  // /dev/zero never sends a newline, yet a wait of 1 still ends with -2. The growing line is
  // thrown away with a message rather than held.
  EXPECT_EQ(sp_gets(zero.get(), line, 512, 1), -2);
  EXPECT_EQ(sp_gets(zero.get(), line, 512, 0), -2);
  EXPECT_TRUE(sink_has("sp_gets: line too long throwing away line starting"));
  EXPECT_EQ(sp_close(zero), 1);
}

TEST_F(SpTest, CloseEndsHelpersTheProgramStarted) {
  // The shell starts sleep in the background, prints its pid with "echo $!", then waits. So the
  // child has a helper of its own when close is called.
  SpHandle sp = sh("sleep 300 & echo $!; wait");
  ASSERT_TRUE(sp);
  std::string line;
  ASSERT_GT(sp_gets(sp.get(), line, 512, 10), 0);
  pid_t helper = std::atoi(line.c_str());
  ASSERT_GT(helper, 0);
  EXPECT_EQ(sp_close(sp), 1);
  // The helper was sent SIGKILL with the group: once the kernel has
  // delivered it, it is gone or a zombie awaiting its new parent.
  std::string state;
  // Polls for up to 500 times 10 ms. The third field of /proc/PID/stat is the state letter, and an
  // unreadable file is treated as "gone".
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid_s, comm;
    if (!(stat >> pid_s >> comm >> state)) state = "gone";
    if (state == "gone" || state == "Z" || state == "X") break;
    ::usleep(10000);
  }
  EXPECT_TRUE(state == "gone" || state == "Z" || state == "X") << state;
}

TEST_F(SpTest, InvalidHandlesAreRefused) {
  std::string line;
  // Each call given a null handle returns -1 and leaves a message naming the call.
  EXPECT_EQ(sp_gets(nullptr, line, 512, 0), -1);
  EXPECT_EQ(sp_msg(nullptr), "sp_gets: Invalid sp pointer\n");
  EXPECT_EQ(sp_read(nullptr, line, 10), -1);
  EXPECT_EQ(sp_msg(nullptr), "sp_read: Invalid sp pointer\n");
  EXPECT_EQ(sp_write(nullptr, "x"), -1);
  EXPECT_EQ(sp_msg(nullptr), "sp_write: Invalid sp pointer\n");
  EXPECT_EQ(sp_printf(nullptr, "x"), -1);
  EXPECT_EQ(sp_msg(nullptr), "sp_printf: Invalid sp pointer\n");
  EXPECT_EQ(sp_flush(nullptr), -1);
  EXPECT_EQ(sp_msg(nullptr), "sp_flush: Invalid sp pointer\n");
  SpHandle none;
  // Closing an empty handle is allowed and returns 0.
  EXPECT_EQ(sp_close(none), 0);
  Sp forged;  // no check value
  EXPECT_EQ(sp_gets(&forged, line, 512, 0), -1);
}

// From the cases, a message is at most 506 bytes. 504 bytes plus the newline is 505. 506 bytes
// stays 506 with no newline added. From 507 on, the text is cut to 506 bytes ending in "...\n".
TEST_F(SpTest, MessagesAreBoundedAndEndInANewline) {
  struct Case {
    const char* name;
    std::size_t len;
    std::size_t want_len;
    bool cut;
  };
  const Case cases[] = {
      {"short gets a newline", 10, 11, false},
      {"just under the limit", 504, 505, false},
      {"at the limit: no room for the newline", 506, 506, false},
      {"over the limit is cut with dots", 507, 506, true},
      {"far over", 5000, 506, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_sink.clear();
    std::string text(c.len, 'm');
    // sp_emsg returns the length of the message it stored.
    EXPECT_EQ(sp_emsg(nullptr, "%s", text.c_str()), static_cast<int>(c.want_len));
    std::string m = sp_msg(nullptr);
    EXPECT_EQ(m.size(), c.want_len);
    if (c.cut) {
      EXPECT_THAT(m, ::testing::EndsWith("...\n"));
    }
    // Each message reaches the sink exactly once and is identical to what sp_msg returns.
    ASSERT_EQ(g_sink.size(), 1u);
    EXPECT_EQ(g_sink[0], m);
  }
  // With a null first callback, the initialization notice still arrives through the second one.
  sp_init(nullptr, sink, nullptr);
  EXPECT_EQ(g_sink.back(), "lib_spawn initialized Version 2.1c\n");
}

}  // namespace
}  // namespace ondral

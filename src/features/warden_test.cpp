// warden_test.cpp - the Warden file: reading, the written form (a golden
// file), atomic replacement and a writer killed in the middle
#include "features/warden.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/platform.h"
#include "support/cgi.h"

namespace ondral {
namespace {

// Reads the whole file as bytes; binary mode keeps the CR LF line ends that the golden comparisons
// depend on, and a file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ONDRAL_SOURCE_DIR comes from the build, so the test data is found whatever the working directory
// is.
const std::string kData = std::string(ONDRAL_SOURCE_DIR) + "/src/features/testdata/";

TEST(Warden, GoldenFileReadAndWrittenBack) {
  WardenRecord w;
  wardenuser_init(w);
  ASSERT_EQ(wardenuser_read(w, kData + "wardenuser.in"), 1);
  // The input file carries non-zero ids, so reading it must not mark the record changed.
  EXPECT_FALSE(w.changed);
  EXPECT_EQ(w.smtp_address, "mail.example.org");
  EXPECT_EQ(w.last_check, 1700000000);
  ASSERT_EQ(w.intro_header.size(), 1U);
  EXPECT_EQ(w.intro_header[0].text, "Hello there friend");
  EXPECT_EQ(w.intro_header[0].n3, 3);
  const std::string want = slurp(kData + "wardenuser.ref");
  // The golden reference must match byte for byte, including the comment header, the order of keys
  // and the CR LF ends.
  EXPECT_EQ(wardenuser_format(w, kWardenTag), want);
  // What is written reads back to the same file.
  WardenRecord again;
  wardenuser_init(again);
  wardenuser_parse(again, want);
  EXPECT_EQ(wardenuser_format(again, kWardenTag), want);
}

TEST(Warden, DefaultsAndMissingIds) {
  WardenRecord w;
  wardenuser_init(w);
  EXPECT_EQ(w.check_mins, 60);
  EXPECT_EQ(w.report_days, 5);
  EXPECT_EQ(w.hold_days, 5);
  EXPECT_GE(w.report_id, 1);
  EXPECT_LE(w.report_id, kWardenIdMax);
  // Ids of 0 are replaced and the record is then to be written.
  wardenuser_parse(w, "report_id 0\r\noffer_id 0\r\nhold_days\r\n");
  // A key with no value, such as "hold_days", reads as 0; both ids of 0 draw new random ids, and
  // that alone marks the record changed.
  EXPECT_TRUE(w.changed);
  EXPECT_GE(w.report_id, 1);
  EXPECT_GE(w.offer_id, 1);
  EXPECT_EQ(w.hold_days, 0);
  const std::string out = wardenuser_format(w, kWardenTag);
  // An rfind at position 0 is a starts-with test: the three comment lines and a blank line must
  // open the text.
  EXPECT_EQ(out.rfind("# ini file written by Ondral 2.8a\r\n# library: WCOM2 v1.2c\r\n\r\n", 0), 0U);
  EXPECT_NE(out.find("\r\nhold_days 0\r\n"), std::string::npos);
  // The ids are the last two lines, so the tail of the text must be exactly these two lines.
  const std::string tail = "report_id " + std::to_string(w.report_id) + "\r\noffer_id " + std::to_string(w.offer_id) +
                           "\r\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(Warden, WriteReplacesOrLeavesTheOldFile) {
  test::TempDir dir;
  const std::string path = dir.file("wardenuser.dat");
  WardenRecord w;
  wardenuser_init(w);
  w.friends = {"ann@example.org"};
  // Unchanged: nothing written.
  EXPECT_EQ(wardenuser_write(w, path, kWardenTag), 1);
  // The record is still unchanged, so the write succeeds without creating the file.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  w.changed = true;
  ASSERT_EQ(wardenuser_write(w, path, kWardenTag), 1);
  const std::string old = slurp(path);
  EXPECT_EQ(old, wardenuser_format(w, kWardenTag));
  // A missing directory fails at once.
  EXPECT_EQ(wardenuser_write(w, dir.file("none/wardenuser.dat"), kWardenTag), 0);
  // A temporary file that cannot be made leaves the old file.
  const std::string tmp = path + "." + std::to_string(os_pid()) + ".tmp";
  // A directory with a file inside takes the temporary name that the writer uses for this process
  // id, so creating the temporary file fails on every try and the old file must survive.
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  std::string out = tmp + "/x";
  test::write_file(out, "x");
  w.friends = {"bob@example.org"};
  EXPECT_EQ(wardenuser_write(w, path, kWardenTag), 0);
  EXPECT_EQ(slurp(path), old);
}

TEST(Warden, KilledWriterLeavesTheOldOrTheNewFile) {
  test::TempDir dir;
  const std::string path = dir.file("wardenuser.dat");
  WardenRecord a;
  wardenuser_init(a);
  // b is copied before the lists are filled, so a and b share their ids and differ only in their
  // lists.
  WardenRecord b = a;
  // Thousands of entries make each write large enough for a kill to land in the middle of one.
  for (int i = 0; i < 4000; ++i) a.friends.push_back("friend" + std::to_string(i) + "@example.org");
  for (int i = 0; i < 3000; ++i) b.hostile.push_back("hostile" + std::to_string(i) + "@example.net");
  a.changed = b.changed = true;
  ASSERT_EQ(wardenuser_write(a, path, kWardenTag), 1);
  const std::string fa = wardenuser_format(a, kWardenTag);
  const std::string fb = wardenuser_format(b, kWardenTag);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child only ever writes, alternating a and b, until SIGKILL ends it; the parent waits
      // longer each round (2 ms plus 1.5 ms per round).
      for (int i = 0;; ++i) (void)wardenuser_write(i % 2 ? a : b, path, kWardenTag);
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    const std::string now_text = slurp(path);
    // Whenever the kill lands, the file must be exactly one of the two formatted texts, never a
    // mix or a truncated file.
    EXPECT_TRUE(now_text == fa || now_text == fb) << "a file of " << now_text.size() << " bytes";
  }
}

}  // namespace
}  // namespace ondral

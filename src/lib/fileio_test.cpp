// fileio_test.cpp - whole writes and one-step replacement of files
#include "lib/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "support/cgi.h"

namespace ondral {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, ReplaceMakesDirectoriesAndLeavesNoTemporaryFile) {
  test::TempDir d;
  const std::string path = d.file("a/b/index.dat");
  ASSERT_TRUE(file_replace(path, path + ".new", "first\n"));
  ASSERT_TRUE(file_replace(path, path + ".new", "second\n"));
  EXPECT_EQ(d.read("a/b/index.dat"), "second\n");
  EXPECT_FALSE(fs::exists(path + ".new"));
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "files of the work area are private";
  ASSERT_EQ(::stat(d.file("a/b").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

// A replacement that cannot be made loses nothing: the old file stays as
// it was and no temporary file is left behind.
TEST(FileIo, FailedReplaceKeepsTheOldFile) {
  test::TempDir d;
  const std::string path = d.write("user.dat", "old\n");
  // The temporary file's directory is a regular file: it cannot be made.
  d.write("blocker", "x");
  errno = 0;
  EXPECT_FALSE(file_replace(path, d.file("blocker/user.new"), "new\n"));
  EXPECT_NE(errno, 0);
  EXPECT_EQ(d.read("user.dat"), "old\n");
  // The rename itself fails: a directory stands where the file should go.
  fs::create_directories(d.file("taken/inside"));
  EXPECT_FALSE(file_replace(d.file("taken"), d.file("taken.new"), "new\n"));
  EXPECT_FALSE(fs::exists(d.file("taken.new")));
  EXPECT_TRUE(fs::is_directory(d.file("taken/inside")));
}

TEST(FileIo, ExclusiveCreateRefusesAnExistingFile) {
  test::TempDir d;
  const std::string path = d.write("t.tmp", "stale");
  UniqueFd fd(file_create(path, true));
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(errno, EEXIST);
  UniqueFd again(file_create(path, false));
  ASSERT_TRUE(again.valid());
  ASSERT_TRUE(write_all(again.get(), "fresh"));
  ASSERT_TRUE(file_commit(again));
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(d.read("t.tmp"), "fresh");
}

// write_all keeps going through short writes: a pipe takes at most its
// buffer at a time while the reader drains it.
// A file is read whole from where its offset stands, appended to what
// the text held: empty, small, larger than one piece, and a pipe written
// in pieces; a descriptor that cannot be read is an error.
TEST(FileIo, ReadAllReadsToTheEnd) {
  test::TempDir d;
  const std::string big(20000, 'b');
  for (const std::string& content : {std::string(), std::string("one line\n"), big}) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(file_replace(d.file("f"), d.file("f.new"), content));
    UniqueFd fd(::open(d.file("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string text = "kept:";
    ASSERT_TRUE(read_all(fd.get(), text));
    EXPECT_EQ(text, "kept:" + content);
    if (content.size() > 4) {
      ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
      text.clear();
      ASSERT_TRUE(read_all(fd.get(), text));
      EXPECT_EQ(text, content.substr(4));
    }
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([w = p[1], &big] {
    for (int i = 0; i < 3; ++i) (void)!::write(w, big.data(), 1000);
    ::close(w);
  });
  std::string text;
  EXPECT_TRUE(read_all(p[0], text));
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(text, std::string(3000, 'b'));
  UniqueFd wronly(::open(d.file("f").c_str(), O_WRONLY | O_CLOEXEC));
  text.clear();
  EXPECT_FALSE(read_all(wronly.get(), text));
  EXPECT_EQ(errno, EBADF);
}

TEST(FileIo, WriteAllWritesEverythingThroughShortWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(write_all(wr.get(), big));
  wr.reset();
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  // A closed reader: the write fails and says so.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  ScopeExit restore([&] { (void)::signal(SIGPIPE, old); });
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd rd2(p[0]), wr2(p[1]);
  rd2.reset();
  EXPECT_FALSE(write_all(wr2.get(), "lost"));
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace ondral

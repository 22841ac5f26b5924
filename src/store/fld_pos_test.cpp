#include "store/fld_pos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

constexpr const char* kUser = "fred@pop.example.com";
const char* const kSubjects[] = {"Lunch", "=?utf-8?Q?=C3=89t=C3=A9?=", "\"Quoted", "apple", "Zebra", "lunch"};
const char* const kDates[] = {"Mon, 2 Jan 2006 10:00:00 +0000", "Tue, 3 Jan 2006 09:00:00 +0100", "", "garbage",
                              "Sun, 1 Jan 2006 23:59:59 -0800"};

// record - message i of a test folder: fields that repeat, so that sorts
// meet equal keys.
MessageRecord record(int i) {
  MessageRecord r;
  r[kFId] = std::to_string(i + 1);
  r[kFUidl] = "U" + std::to_string(i);
  r[kFFlags] = i % 3 == 0 ? "" : (i % 3 == 1 ? "read," : "unseen,read,");
  r[kFMsgId] = "<" + std::to_string(i) + "@example.org>";
  r[kFSubject] = kSubjects[i % 6];
  r[kFFrom] = i % 2 == 0 ? "Ann <ann@example.com>" : "bob@example.net";
  r[kFDate] = kDates[i % 5];
  r[kFBytes] = std::to_string((i * 7919) % 500);
  r[kFPriority] = std::to_string(i % 4);
  r[kFRemote] = "0";
  return r;
}

std::string index_text(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += fld_format_record(record(i), kRecFields);
  return text;
}

class FldPosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::start_request(dir_, "workarea " + dir_.path() + "\nhash_method 2\n");
    gcl = true;
    user_set_current(kUser);
    for (int f = 0; f < 3; ++f) g_ui.xfld_name[static_cast<std::size_t>(f)] = "Folder " + std::to_string(f);
    g_ui.nxfld = 3;
  }
  void TearDown() override { request_reset_all(); }

  static void put(const std::string& path, std::string_view text) {
    create_dir(path);
    test::write_file(path, text);
  }
  static std::string idx(int f) { return fld_file(f, "index.dat"); }
  static std::string pos(int f) { return fld_file(f, "index.pos"); }

  // ids_of - the ids of a view, in its order.
  static std::string ids_of(FolderView& v) {
    std::string out;
    for (int i = 0; i < v.count(); ++i) out += std::to_string(v.id_at(i)) + ",";
    return out;
  }
  // full_ids - the ids as the full reader reads the folder.
  static std::string full_ids(int f) {
    EXPECT_EQ(fld_readxov(f), 1);
    std::string out;
    for (int i = 0; i < fld_count(); ++i) out += std::to_string(fld_get_id(i)) + ",";
    return out;
  }
  // same_records - every record of the view is the full reader's record.
  static void same_records(FolderView& v, int f) {
    ASSERT_EQ(fld_readxov(f), 1);
    ASSERT_EQ(v.count(), fld_count());
    MessageRecord r;
    for (int i = 0; i < v.count(); ++i) {
      ASSERT_TRUE(v.record(i, r)) << i;
      EXPECT_EQ(r, *fld_getrec(i)) << i;
    }
  }

  test::TempDir dir_;
};

// The counts and records a view gives are the full reader's, and a second
// look trusts the file the first one wrote.
TEST_F(FldPosTest, ViewAgreesWithTheFullReader) {
  // A line of too few fields, a line longer than the reader takes at once
  // and a last line without LF are read as the full reader reads them.
  std::string text = index_text(0, 40) + "junk\tline\n" + std::string(kIdxLineMax + 50, 'x') + "\n" +
                     fld_format_record(record(40), kRecFields);
  text.pop_back();
  put(idx(1), text);
  FolderView v;
  ASSERT_TRUE(v.open(1));
  EXPECT_TRUE(v.rebuilt());
  same_records(v, 1);
  int unread = 0;
  for (int i = 0; i <= 40; ++i) unread += i % 3 == 0;
  EXPECT_EQ(v.unread(), unread);
  EXPECT_EQ(v.order(), "-arrival");
  EXPECT_EQ(v.find_id(17), 16);
  EXPECT_EQ(v.find_id(999), -1);
  FolderView again;
  ASSERT_TRUE(again.open(1));
  EXPECT_FALSE(again.rebuilt());
  same_records(again, 1);
}

// A position file that does not match its index is never used: it is
// made again, and the records read are right.
TEST_F(FldPosTest, StaleOrDamagedFileIsMadeAgain) {
  struct Case {
    const char* name;
    void (*spoil)();  // after a good position file was written
  } cases[] = {
      {"truncated", [] { ASSERT_EQ(::truncate(pos(1).c_str(), 200), 0); }},
      {"empty", [] { test::write_file(pos(1), ""); }},
      {"older than the index (a record appended)",
       [] {
         const std::string more = fld_format_record(record(30), kRecFields);
         const int fd = ::open(idx(1).c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(write_all(fd, more));
         ::close(fd);
       }},
      {"older than the index (rewritten, same size)",
       [] {
         // Same bytes, same length: a new file all the same.
         const std::string text = test::read_file(idx(1));
         ASSERT_TRUE(file_replace(idx(1), idx(1) + ".new", text));
       }},
      {"from another folder",
       [] {
         // Folder 2's index is the very same file (a hard link), so only
         // the folder named in the header tells them apart.
         ::unlink(idx(1).c_str());
         put(idx(2), index_text(0, 12));
         FolderView v2;
         ASSERT_TRUE(v2.open(2));
         ASSERT_EQ(::link(idx(2).c_str(), idx(1).c_str()), 0);
         ASSERT_TRUE(file_replace(pos(1), pos(1) + ".new", test::read_file(pos(2))));
       }},
      {"a damaged header byte",
       [] {
         std::string t = test::read_file(pos(1));
         t[offsetof(PosHeader, unread)] ^= 0x5;
         test::write_file(pos(1), t);
       }},
      {"entries that point elsewhere",
       [] {
         std::string t = test::read_file(pos(1));
         // Swap the offsets of the first two entries: the header is fine.
         PosEntry a, b;
         std::memcpy(&a, t.data() + sizeof(PosHeader), sizeof a);
         std::memcpy(&b, t.data() + sizeof(PosHeader) + sizeof a, sizeof b);
         std::swap(a.off, b.off);
         std::memcpy(t.data() + sizeof(PosHeader), &a, sizeof a);
         std::memcpy(t.data() + sizeof(PosHeader) + sizeof a, &b, sizeof b);
         test::write_file(pos(1), t);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(idx(1), index_text(0, 30));
    ::unlink(pos(1).c_str());
    {
      FolderView first;
      ASSERT_TRUE(first.open(1));
      ASSERT_TRUE(first.rebuilt());
    }
    c.spoil();
    FolderView v;
    ASSERT_TRUE(v.open(1));
    MessageRecord r;
    ASSERT_TRUE(v.record(0, r));  // a wrong entry is found out when read
    ASSERT_TRUE(v.record(1, r));
    same_records(v, 1);
    EXPECT_EQ(ids_of(v), full_ids(1));
    // And the file written now is trusted.
    FolderView after;
    ASSERT_TRUE(after.open(1));
    EXPECT_FALSE(after.rebuilt());
  }
}

// Every way the list sorts gives the order idx_sort gives (equal keys keep
// their order), reading only the entries and the key's field; the index is
// rewritten in that order and an index already in it is left alone.
TEST_F(FldPosTest, SortsAsTheIndexSortDoes) {
  const char* const keys[] = {"-arrival", "arrival", "datetime", "-datetime",   "subject:",   "-subject:",
                              "from:",    "bytes:",  "-bytes:",  "x-priority:", "message-id:"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    put(idx(1), index_text(0, 60));
    FolderView v;
    ASSERT_TRUE(v.open(1));
    ASSERT_EQ(v.order_by(key), 1);
    EXPECT_EQ(v.order(), key);
    // The expected order: the full index sorted in memory.
    fld_reset();
    FolderIndex expect;
    for (int i = 0; i < 60; ++i) (void)idx_add(expect, record(i));
    ASSERT_EQ(idx_sort(expect, key), 1);
    std::string want;
    for (const MessageRecord& r : expect.recs) want += r[kFId] + ",";
    EXPECT_EQ(ids_of(v), want);
    EXPECT_EQ(full_ids(1), want);  // the index file itself
    // Once in order, nothing is written again.
    struct stat before {};
    ASSERT_EQ(::stat(idx(1).c_str(), &before), 0);
    FolderView again;
    ASSERT_TRUE(again.open(1));
    EXPECT_FALSE(again.rebuilt());
    EXPECT_EQ(again.order_by(key), 1);
    struct stat after {};
    ASSERT_EQ(::stat(idx(1).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
  FolderView v;
  ASSERT_TRUE(v.open(1));
  EXPECT_EQ(v.order_by("no-such-key"), 0);
}

// fld_write leaves a position file that matches what it wrote (records
// flagged deleted left out), and an append makes it stale.
TEST_F(FldPosTest, WritersLeaveTheFileRightOrStale) {
  put(idx(0), index_text(0, 10));
  ASSERT_EQ(fld_readxov(0), 1);
  flag_add(fld_getrec(3)->at(kFFlags), "read,");
  ASSERT_EQ(fld_delrec(5), 1);
  ASSERT_EQ(fld_write(0), 1);
  FolderView v;
  ASSERT_TRUE(v.open(0));
  EXPECT_FALSE(v.rebuilt());
  EXPECT_EQ(v.count(), 9);
  EXPECT_EQ(v.find_id(6), -1);
  same_records(v, 0);
  MessageRecord added = record(50);
  g_ui.xnextid = 100;
  ASSERT_EQ(fld_addxov(added), 100);
  FolderView after;
  ASSERT_TRUE(after.open(0));
  EXPECT_TRUE(after.rebuilt());
  EXPECT_EQ(after.count(), 10);
  same_records(after, 0);
  // A message read: its line alone changes, the position file follows
  // (lines after it moved), and the index in memory follows too.
  const int unread = after.unread();
  ASSERT_EQ(fld_readxov(0), 1);
  ASSERT_EQ(fld_set_flags(0, 1, "read,"), 1);
  EXPECT_EQ(fld_getrec(fld_findid(1))->at(kFFlags), "read,");
  FolderView flagged;
  ASSERT_TRUE(flagged.open(0));
  EXPECT_FALSE(flagged.rebuilt());
  EXPECT_EQ(flagged.unread(), unread - 1);
  EXPECT_EQ(flagged.order(), "-arrival");
  same_records(flagged, 0);
  EXPECT_EQ(fld_set_flags(0, 999, "read,"), 0);
}

// A folder of 100,000 records, written directly: the view reads the page it
// is asked for, finds any id and counts the unread.
TEST_F(FldPosTest, AHundredThousandRecords) {
  constexpr int kN = 100000;
  std::string text;
  text.reserve(static_cast<std::size_t>(kN) * 160);
  for (int i = 0; i < kN; ++i) {
    MessageRecord r = record(i % 60);
    r[kFId] = std::to_string(i + 1);
    text += fld_format_record(r, kRecFields);
  }
  put(idx(2), text);
  FolderView v;
  ASSERT_TRUE(v.open(2));
  EXPECT_EQ(v.count(), kN);
  int unread = 0;
  for (int i = 0; i < kN; ++i) unread += (i % 60) % 3 == 0;
  EXPECT_EQ(v.unread(), unread);
  MessageRecord r;
  for (int id : {1, 54321, kN}) {
    const int at = v.find_id(id);
    ASSERT_EQ(at, id - 1);
    ASSERT_TRUE(v.record(at, r));
    EXPECT_EQ(r[kFId], std::to_string(id));
    EXPECT_EQ(r[kFSubject], kSubjects[((id - 1) % 60) % 6]);
  }
  // The full reader takes all of them too (the old limit was 9,998).
  ASSERT_EQ(fld_readxov(2), 1);
  EXPECT_EQ(fld_count(), kN);
}

}  // namespace
}  // namespace ondral

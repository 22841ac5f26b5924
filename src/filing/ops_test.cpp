// ops_test.cpp - the journal, recovery after a killed operation, and the
// copy / move / delete engine on folders on disk (no server)
#include "filing/ops.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

using Kind = JournalEntry::Kind;

// Tests the filing operations in two layers. The pure cores (journal lines, index ids,
// temporary-file pids, reject sender) are checked against fixed tables. The FilingDisk fixture
// runs copy, move, delete, flag, trash and recovery on real folders in a temporary work area, with
// no server. Each disk test starts a fresh request in SetUp, with five folders, trash 1, copies 2
// and the id counter at 1, and resets every module's state in TearDown. Helpers read folders back
// after fld_reset, so checks see what reached the disk rather than the in-memory index. Recovery
// tests plant the files a killed operation would leave and a journal whose last line is cut.
bool same(const JournalEntry& a, const JournalEntry& b) {
  return a.kind == b.kind && a.src == b.src && a.src_id == b.src_id && a.dst == b.dst && a.dst_id == b.dst_id;
}

// ---------------------------------------------------------------- pure cores

TEST(FilingJournal, LinesReadBackAsWritten) {
  // A source folder of -1 must round-trip. The del and empty entries leave their unused fields at
  // 0, and same() requires those zeros to come back from the parser.
  const JournalEntry entries[] = {
      {Kind::kCopy, 0, 12, 5, 31},
      {Kind::kCopy, -1, 3, 1, 4},
      {Kind::kDel, 3, 7, 0, 0},
      {Kind::kEmpty, 1, 0, 0, 0},
  };
  std::string text;
  for (const JournalEntry& e : entries) text += filing_journal_line(e);
  // A copy line carries all four numbers, a del line two and an empty line one, and every line
  // ends in LF.
  EXPECT_EQ(text, "copy 0 12 5 31\ncopy -1 3 1 4\ndel 3 7\nempty 1\n");
  const std::vector<JournalEntry> back = filing_journal_parse(text);
  ASSERT_EQ(back.size(), std::size(entries));
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_TRUE(same(back[i], entries[i])) << i;
}

// Each case is parsed on its own and must give no entry at all. The first case shows that a line
// without its LF counts as cut, so a crash in mid-write never yields half an entry.
TEST(FilingJournal, DamagedLinesAreSkipped) {
  struct Case {
    const char* why;
    const char* text;
  };
  // The over-long number is past int range and must be rejected, not wrapped.
  const Case cases[] = {
      {"a line cut by a crash (no LF)", "copy 0 12 5 3"},
      {"too few numbers", "copy 0 12 5\n"},
      {"too many words", "copy 0 12 5 31 9\n"},
      {"not a number", "copy 0 x 5 31\n"},
      {"a number with a tail", "del 3 7x\n"},
      {"an id of 0", "del 3 0\n"},
      {"a negative destination id", "copy 0 1 2 -4\n"},
      {"unknown word", "move 0 1 2 3\n"},
      {"empty line", "\n"},
      {"an over-long number", "del 3 123456789012\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(filing_journal_parse(c.text).empty());
  }
  // Good lines around a bad one still count.
  EXPECT_EQ(filing_journal_parse("del 1 2\ngarbage\ndel 1 3\ncopy 1").size(), 2u);
}

TEST(FilingIndexIds, OnlyRecordsAReadWouldTake) {
  // line - an id and `fields` TAB-terminated fields as the index writes them.
  auto line = [](const std::string& id, int fields) {
    std::string s = id + "\t";
    for (int i = 1; i < fields; ++i) s += "f\t";
    return s;
  };
  // The expected {4, 6, 8} pins kIdxMinFields at 13: with 12 fields, id 5 is dropped, and with 13,
  // id 6 is kept. Id 0 and "x" are dropped for their id, and 23 fields are enough for id 8.
  const std::string lines[] = {line("4", 24), line("5", 12), line("6", 13),
                               line("0", 24), line("x", 24), line("8", 23)};
  std::string text;
  std::vector<int> want;
  for (const std::string& l : lines) {
    text += l + "\n";
    // The same decision as the index reader's.
    MessageRecord r;
    int n = 0;
    (void)fld_parse_line(l, r, n);
    if (n >= kIdxMinFields && atoi_prefix(r[kFId]) > 0) want.push_back(static_cast<int>(atoi_prefix(r[kFId])));
  }
  EXPECT_EQ(want, (std::vector<int>{4, 6, 8}));
  EXPECT_EQ(filing_index_ids(text), want);
  // Unlike a journal line, a last index line without LF still counts as a record.
  EXPECT_EQ(filing_index_ids(line("9", 20)), (std::vector<int>{9}));  // no LF at the end
  EXPECT_TRUE(filing_index_ids("").empty());
}

TEST(FilingTempPid, NamesOfTemporaryFiles) {
  struct Case {
    const char* name;
    int pid;
  };
  // Rejected names include: no digits, digits followed by other text, a negative number, an empty
  // number, an unknown prefix, a missing ".tmp", and "t_" without its second number.
  const Case cases[] = {
      {"index123.tmp", 123}, {"t_5_4567.tmp", 4567}, {"c_31_99.tmp", 99}, {"p_index_77.tmp", 77}, {"index.tmp", 0},
      {"m_5.dat", 0},        {"c_5_.tmp", 0},        {"c_5_-3.tmp", 0},   {"user_12.tmp", 0},     {"index12x.tmp", 0},
      {"t_7.tmp", 0},        {"x_1_2.tmp", 0},       {"index99", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(filing_temp_pid(c.name), c.pid) << c.name;
}

TEST(FilingSender, FirstOfSenderReplyToFrom) {
  struct Case {
    const char *sender, *reply, *from, *want;
  };
  // The cases show the precedence: Sender, then Reply-To, then From. A trailing "(list)" is
  // stripped, and a Sender of only spaces counts as empty. A From that holds no address gives ""
  // rather than the raw text.
  const Case cases[] = {
      {"", "", "Ann <ann@example.org>", "ann@example.org"},
      {"", "list@example.org", "ann@example.org", "list@example.org"},
      {"bounce@example.org (list)", "x@example.org", "y@example.org", "bounce@example.org"},
      {"  ", "", "Bob <bob@example.org>", "bob@example.org"},
      {"", "", "no address here", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    MessageRecord r;
    r[kFSender] = c.sender;
    r[kFReplyTo] = c.reply;
    r[kFFrom] = c.from;
    EXPECT_EQ(filing_sender(r), c.want) << c.from;
  }
}

// ---------------------------------------------------------------- on disk

constexpr const char* kUser = "fred@pop.example.com";

bool exists(const std::string& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

// dead_pid - the id of a process that has ended.
int dead_pid() {
  // The child exits at once, and waitpid reaps it, so the returned pid belongs to no running
  // process. Recovery must then treat temporary files carrying that pid as stale.
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  (void)::waitpid(p, &st, 0);
  return static_cast<int>(p);
}

class FilingDisk : public ::testing::Test {
 protected:
  void SetUp() override { new_request(); }
  // Every piece of request state is cleared, so the next test's globals start from nothing.
  void TearDown() override { request_reset_all(); }

  void new_request(std::string_view extra_ini = {}) {
    // extra_ini is appended to the ini text, which lets a test add settings such as no_trash.
    test::start_request(dir_, "workarea " + dir_.path() + "\nhash_method 2\n" + std::string(extra_ini));
    // gcl is the flag that request_main sets for the -query option.
    gcl = true;
    user_set_current(kUser);
    g_ui.xfld_name[0] = "New Mail";
    g_ui.xfld_name[1] = "Trash Can";
    g_ui.xfld_name[2] = "Copies to self";
    g_ui.xfld_name[3] = "Work";
    g_ui.xfld_name[4] = "Old";
    g_ui.nxfld = 5;
    // Folder 1 becomes the trash that item_delete and empty_trash use, and ids start from 1.
    g_ui.xwaste = 1;
    g_ui.xcopyfld = 2;
    g_ui.xnextid = 1;
  }

  // add - a message in a folder: its file and its record; the id.
  int add(int fld, const std::string& subject, const std::string& flags = "") {
    // The folder is read first because fld_addxov appends to the current index. Returns -1 when
    // the folder cannot be read.
    if (!fld_readxov(fld)) return -1;
    MessageRecord r;
    // The message-id and uidl are derived from the subject, so messages with different subjects
    // never count as the same copy in fld_item_copy.
    r[kFMsgId] = "<" + subject + "@example.org>";
    r[kFUidl] = "uid-" + subject;
    r[kFSubject] = subject;
    r[kFFlags] = flags;
    r[kFRemote] = "0";
    const int id = fld_addxov(r);
    test::write_file(fld_item(fld, id), "Subject: " + subject + "\n\nbody of " + subject + "\n");
    return id;
  }

  // subjects - the subjects of a folder's index as it is on disk.
  std::vector<std::string> subjects(int fld) {
    // fld_reset drops the cached index, so the read comes from disk. Every record must also have
    // its message file, or the test fails naming that subject.
    fld_reset();
    std::vector<std::string> out;
    if (!fld_readxov(fld)) return out;
    for (const MessageRecord& r : mainidx().recs) {
      EXPECT_TRUE(exists(fld_item(fld, static_cast<int>(atoi_prefix(r[kFId]))))) << "no file for " << r[kFSubject];
      out.push_back(r[kFSubject]);
    }
    return out;
  }

  // -1 when the folder cannot be read or no record has that subject.
  int id_of(int fld, const std::string& subject) {
    fld_reset();
    if (!fld_readxov(fld)) return -1;
    for (const MessageRecord& r : mainidx().recs)
      if (r[kFSubject] == subject) return static_cast<int>(atoi_prefix(r[kFId]));
    return -1;
  }

  // files - the message and temporary files of a folder's directory.
  std::vector<std::string> files(int fld) const {
    std::vector<std::string> out;
    const std::string dir = fld_file(fld, "");
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("m_", 0) == 0 || n.find(".tmp") != std::string::npos) out.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string journal() const { return user_fname("filing.jnl"); }

  test::TempDir dir_;
};

TEST_F(FilingDisk, MoveCopiesTheFileThenTakesTheSourceOut) {
  const int a = add(3, "alpha");
  const int b = add(3, "beta");
  const std::string text = test::read_file(fld_item(3, a));
  // With the counter at 1, alpha gets id 1 and beta id 2. The moved copy therefore takes a fresh
  // id above 2 instead of reusing the source id.
  ASSERT_EQ(fld_item_move(3, a, 4), 1);
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"beta"}));
  EXPECT_EQ(subjects(4), (std::vector<std::string>{"alpha"}));
  const int moved = id_of(4, "alpha");
  EXPECT_EQ(test::read_file(fld_item(4, moved)), text);
  EXPECT_FALSE(exists(fld_item(3, a)));
  EXPECT_TRUE(exists(fld_item(3, b)));
  // Exactly one file per folder: no temporary file survives the move, and the source file is gone.
  EXPECT_EQ(files(3), (std::vector<std::string>{"m_" + std::to_string(b) + ".dat"}));
  EXPECT_EQ(files(4), (std::vector<std::string>{"m_" + std::to_string(moved) + ".dat"}));
  EXPECT_FALSE(exists(journal()));
  EXPECT_GT(moved, b);
}

TEST_F(FilingDisk, CopyTwiceKeepsOneCopyAndAMoveOntoACopyTakesTheSourceOut) {
  const int a = add(3, "alpha");
  ASSERT_EQ(fld_item_copy(3, a, 4), 1);
  // The second copy is recognised by its message-id and uidl. It returns 1 and writes nothing.
  ASSERT_EQ(fld_item_copy(3, a, 4), 1);  // already there: done, nothing copied
  EXPECT_EQ(subjects(4), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(files(4).size(), 1u);
  ASSERT_EQ(fld_item_move(3, a, 4), 1);
  EXPECT_TRUE(subjects(3).empty());
  EXPECT_EQ(subjects(4), (std::vector<std::string>{"alpha"}));
}

TEST_F(FilingDisk, AFailedCopyNeverTakesTheSourceOut) {
  const int a = add(3, "alpha");
  // Removing the message file makes the read side of the copy fail.
  ASSERT_EQ(::unlink(fld_item(3, a).c_str()), 0);  // the copy cannot read it
  EXPECT_EQ(fld_item_move(3, a, 4), 0);
  EXPECT_NE(f_error_text().find("Could not copy message"), std::string::npos);
  fld_reset();
  ASSERT_EQ(fld_readxov(3), 1);
  EXPECT_EQ(fld_findid(a), 0);
  EXPECT_TRUE(subjects(4).empty());
  EXPECT_TRUE(files(4).empty());
}

TEST_F(FilingDisk, MoveToTheSameFolderOrANonFolderIsRefused) {
  const int a = add(3, "alpha");
  EXPECT_EQ(fld_item_move(3, a, 3), 0);
  EXPECT_EQ(fld_item_move(3, a, 9), 0);   // no folder 9
  EXPECT_EQ(fld_item_move(3, 77, 4), 0);  // no message 77
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"alpha"}));
  // A refused move to a folder that does not exist must not create its directory.
  EXPECT_FALSE(exists(fld_file(9, "")));
}

TEST_F(FilingDisk, ACounterBehindTheFilesNeverOverwritesOne) {
  add(4, "kept");
  const int a = add(3, "alpha");
  // A crash before the settings were written: the counter is behind, and a
  // stray file holds the next number.
  g_ui.xnextid = 1;
  test::write_file(fld_item(4, 2), "stray\n");
  ASSERT_EQ(fld_item_move(3, a, 4), 1);
  const int moved = id_of(4, "alpha");
  EXPECT_GT(moved, 2);
  EXPECT_EQ(test::read_file(fld_item(4, 2)), "stray\n");
  EXPECT_EQ(test::read_file(fld_item(4, 1)), "Subject: kept\n\nbody of kept\n");
}

TEST_F(FilingDisk, DeleteGoesThroughTheTrashUnlessInItOrNoTrash) {
  const int a = add(3, "alpha");
  const int b = add(3, "beta");
  ASSERT_EQ(item_delete(3, a), 1);
  EXPECT_EQ(subjects(3), (std::vector<std::string>{"beta"}));
  EXPECT_EQ(subjects(1), (std::vector<std::string>{"alpha"}));
  ASSERT_EQ(item_delete(1, id_of(1, "alpha")), 1);  // in the trash: gone for good
  EXPECT_TRUE(subjects(1).empty());
  EXPECT_TRUE(files(1).empty());
  // new_request resets g_ui, counter included. The counter is then set past the ids this test has
  // already used.
  new_request("no_trash true\n");
  g_ui.xnextid = 10;
  ASSERT_EQ(item_delete(3, b), 1);
  EXPECT_TRUE(subjects(3).empty());
  EXPECT_TRUE(subjects(1).empty());
}

TEST_F(FilingDisk, LocalDeleteFlagsAddAndEmptyTrash) {
  const int a = add(3, "alpha");
  ASSERT_EQ(flags_add(3, a, "replied,"), 1);
  fld_reset();
  ASSERT_EQ(fld_readxov(3), 1);
  EXPECT_EQ((*fld_getrec(fld_findid(a)))[kFFlags], "replied,");
  EXPECT_EQ(flags_add(3, 99, "replied,"), 0);
  ASSERT_EQ(fld_item_del(3, a), 1);
  EXPECT_TRUE(subjects(3).empty());
  // A second delete of the same id finds no record and returns 0.
  EXPECT_EQ(fld_item_del(3, a), 0);
  add(1, "t1");
  add(1, "t2");
  test::write_file(fld_item(1, 90), "a stray left by a crash\n");
  // Three files go: t1, t2 and the stray m_90 that no record names. Files without records are
  // therefore removed too. The second call finds nothing to remove and returns 0.
  EXPECT_EQ(empty_trash(false), 3);
  EXPECT_TRUE(subjects(1).empty());
  EXPECT_TRUE(files(1).empty());
  EXPECT_EQ(empty_trash(false), 0);
}

// The states a killed operation can leave, and what the next one finds.
TEST_F(FilingDisk, RecoveryRemovesOnlyWhatNoRecordNames) {
  const int dead = dead_pid();
  struct Case {
    const char* why;
    // What the killed operation left (records and files in folders 3 and 4), then which message
    // files must survive recovery.
    bool src_record, src_file, dst_record, dst_file;
    bool want_src_file, want_dst_file;
  };
  // A destination file without its record goes only while the source still names the message. A
  // source file goes once its record is gone and the destination is complete. In the last case the
  // destination file is the only copy and stays.
  const Case cases[] = {
      {"killed before the copy was written", true, true, false, false, true, false},
      {"copy written, its record not appended", true, true, false, true, true, false},
      {"copy complete, source untouched", true, true, true, true, true, true},
      {"source record gone, its file not yet", false, true, true, true, false, true},
      {"everything done but the journal", false, false, true, true, false, true},
      // Not a state the steps can make: the only copy is never removed.
      {"no record anywhere", false, false, false, true, false, true},
  };
  // n keeps each case's subjects distinct, so one case's messages are never duplicates of
  // another's.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ++n;
    fld_reset();
    const int sid = add(3, "s" + std::to_string(n));
    const int did = add(4, "d" + std::to_string(n));
    // fld_item_del removes the message file as well as the record (the "everything done" case
    // depends on this). The two flags below therefore decide alone which files exist.
    if (!c.src_record) ASSERT_EQ(fld_item_del(3, sid), 1);
    if (!c.dst_record) ASSERT_EQ(fld_item_del(4, did), 1);
    if (c.src_file) test::write_file(fld_item(3, sid), "src\n");
    if (c.dst_file) test::write_file(fld_item(4, did), "dst\n");
    const std::string tmp = fld_file(4, "c_" + std::to_string(did) + "_" + std::to_string(dead) + ".tmp");
    test::write_file(tmp, "half a copy");
    // One whole copy line for this case, followed by the same line cut before its destination id.
    // Only the whole line can be acted on.
    test::write_file(journal(), filing_journal_line({Kind::kCopy, 3, sid, 4, did}) + "copy 3 " + std::to_string(sid) +
                                    " 4");  // the last line cut
    (void)filing_recover();
    EXPECT_EQ(exists(fld_item(3, sid)), c.want_src_file);
    EXPECT_EQ(exists(fld_item(4, did)), c.want_dst_file);
    // Whatever the case, the dead process's temporary copy and the journal are gone afterwards.
    EXPECT_FALSE(exists(tmp));
    EXPECT_FALSE(exists(journal()));
  }
}

TEST_F(FilingDisk, RecoveryOfDeletesEmptiesAndTemporaryFiles) {
  const int dead = dead_pid();
  const int a = add(3, "alpha");
  const int b = add(3, "beta");
  ASSERT_EQ(fld_item_del(3, a), 1);
  test::write_file(fld_item(3, a), "left by a crash\n");
  add(1, "t1");
  test::write_file(fld_item(1, 50), "trash file\n");
  // Carries this process's own pid, so recovery must leave it alone.
  const std::string own = fld_file_new(3);  // this process's own: kept
  const std::string stale = fld_file(3, "index" + std::to_string(dead) + ".tmp");
  test::write_file(own, "mine");
  test::write_file(stale, "theirs");
  test::write_file(journal(), "del 3 " + std::to_string(a) + "\ndel 3 " + std::to_string(b) + "\nempty 1\n");
  // The two files removed are a's leftover, which no record names, and the dead pid's index
  // temporary. m_50 stays because the trash index still holds a record.
  EXPECT_EQ(filing_recover(), 2);
  EXPECT_FALSE(exists(fld_item(3, a)));
  EXPECT_TRUE(exists(fld_item(3, b)));   // its record is there
  EXPECT_TRUE(exists(fld_item(1, 50)));  // the trash index still names a message
  EXPECT_TRUE(exists(own));
  EXPECT_FALSE(exists(stale));
  EXPECT_EQ(filing_recover(), 0);  // no journal: nothing to do
}

}  // namespace
}  // namespace ondral

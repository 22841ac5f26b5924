// fld_test.cpp - folder indexes, records, flags, rebuild and disk use
#include "store/fld.h"
#include "store/sort_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/user.h"
#include "accounts/userdir.h"
#include "app/dispatch.h"
#include "config/ini.h"
#include "lib/fileio.h"
#include "lib/platform.h"
#include "mime/date.h"
#include "request/globals.h"
#include "request/page.h"
#include "support/cgi.h"
#include "support/request_state.h"

namespace ondral {
namespace {

constexpr const char* kUser = "fred@pop.example.com";

// Substring test used on the log and on f_error_text(); true when needle occurs anywhere in hay.
bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// True when stat succeeds, whatever kind of file the path names, so it also sees directories.
bool exists(const std::string& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

// rec_of - a record from a few fields
MessageRecord rec_of(std::initializer_list<std::pair<int, std::string>> fields) {
  MessageRecord r;
  // Fields not named keep the value a default MessageRecord gives them; the int index is cast
  // because the record is indexed with std::size_t.
  for (const auto& [i, v] : fields) r[static_cast<std::size_t>(i)] = v;
  return r;
}

// line_of - an index line of n TAB-terminated fields named f0, f1, ...
std::string line_of(int n) {
  // Each field is followed by a TAB, so the reader sees n + 1 fields, the last one empty:
  // line_of(12) reads as 13 fields, as the cases of ParseLineCountsAndBounds show.
  std::string s;
  for (int i = 0; i < n; ++i) s += "f" + std::to_string(i) + "\t";
  return s + "\n";
}

// ---------------------------------------------------------------- pure parts

TEST(FldRecord, FormatAndParseRoundTrip) {
  MessageRecord r;
  for (int i = 0; i < kRecFields; ++i) r[static_cast<std::size_t>(i)] = "v" + std::to_string(i);
  r[kFSubject] = "tab\there\r\nand lines";
  const std::string line = fld_format_record(r, kRecFields);
  // One TAB after every field, none missing and none added for the subject's own TAB.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), kRecFields);
  EXPECT_EQ(line.back(), '\n');
  MessageRecord back;
  int n = 0;
  // The LF is cut off first because fld_parse_line takes a line without it; n counts kRecFields +
  // 1 because of the empty field after the last TAB.
  ASSERT_TRUE(fld_parse_line(std::string_view(line).substr(0, line.size() - 1), back, n));
  EXPECT_EQ(n, kRecFields + 1);
  // TAB, CR and LF each become one space when formatted, so "\r\n" leaves two spaces.
  EXPECT_EQ(back[kFSubject], "tab here  and lines");
  // Fields were filled with "v" and their own index, so kFStatus is the field at index 23.
  EXPECT_EQ(back[kFStatus], "v23");

  const std::string short_line = fld_format_record(r, kRecFields - 1);
  ASSERT_TRUE(fld_parse_line(std::string_view(short_line).substr(0, short_line.size() - 1), back, n));
  EXPECT_EQ(n, kRecFields);
  EXPECT_EQ(back[kFPopPort], "v22");
  // back still held "v23" from the first parse, so an empty status shows that fields missing from
  // a line are cleared, not left over.
  EXPECT_EQ(back[kFStatus], "");
}

TEST(FldRecord, ParseLineCountsAndBounds) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    int fields;
  } cases[] = {
      {"13 fields", line_of(12), true, 13},
      {"14 fields", line_of(13), true, 14},
      {"empty line", "\n", true, 1},
      {"85 fields", line_of(84), true, 85},
      {"86 fields: rest dropped", line_of(85), false, 85},
      {"no TAB at all", "garbage\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRecord r;
    int n = 0;
    std::string_view l(c.line);
    // Every case line ends in LF, which the parser is not given.
    l.remove_suffix(1);
    EXPECT_EQ(fld_parse_line(l, r, n), c.ok);
    EXPECT_EQ(n, c.fields);
  }
  MessageRecord r;
  int n = 0;
  // A field of 2000 bytes is cut to kField, and the reader goes on at the next TAB, so the
  // following field is still read whole.
  fld_parse_line(std::string(2000, 'x') + "\tb", r, n);
  EXPECT_EQ(r[0].size(), kField);
  EXPECT_EQ(r[1], "b");
}

TEST(FldFlags, AddRemoveHas) {
  struct Case {
    const char* name;
    std::string list, word, want;
  } adds[] = {
      {"new word goes in front", "file,", "read,", "read,file,"},
      {"present word: unchanged", "new,read,file,", "read,", "new,read,file,"},
      {"empty list", "", "new,", "new,"},
  };
  for (Case c : adds) {
    SCOPED_TRACE(c.name);
    flag_add(c.list, c.word);
    EXPECT_EQ(c.list, c.want);
  }
  // kField - 2 bytes plus the five of "read," would pass kField: the word still goes in front and
  // the tail is cut so the list stays at kField.
  std::string full(kField - 2, 'x');
  flag_add(full, "read,");
  EXPECT_EQ(full.size(), kField);
  EXPECT_EQ(full.substr(0, 5), "read,");

  std::string l = "new,unseen,rkeep,new,";
  // Only the first "new," goes; the later one stays, as the next line shows.
  EXPECT_EQ(flag_remove(l, "new,"), 1);
  EXPECT_EQ(l, "unseen,rkeep,new,");
  EXPECT_EQ(flag_remove(l, "read,"), 0);
  EXPECT_TRUE(flag_has("read,deleted,", "deleted,"));
  EXPECT_FALSE(flag_has("read,", "deleted,"));
  EXPECT_FALSE(flag_has("read,", ""));

  // The nw field is a decimal bit set: "6" with bit 1 set is 7 and with bit 2 cleared is 5; "junk"
  // reads as 0, so setting 2 gives "2".
  struct Bits {
    std::string field;
    int set, clear;
    const char* after_set;
    const char* after_clear;
  } bits[] = {{"", 1, 1, "1", "0"}, {"6", 1, 2, "7", "5"}, {"junk", 2, 2, "2", "0"}};
  for (Bits b : bits) {
    SCOPED_TRACE(b.field);
    set_nwflag(b.field, b.set);
    EXPECT_EQ(b.field, b.after_set);
    clear_nwflag(b.field, b.clear);
    EXPECT_EQ(b.field, b.after_clear);
  }
}

TEST(FldHeaders, LinesFillFields) {
  struct Case {
    const char* name;
    std::string line;
    bool internal;
    int field;
    std::string value;
  } cases[] = {
      {"subject", "Subject: hello", false, kFSubject, "hello"},
      {"any case", "SUBJECT: hello", false, kFSubject, "hello"},
      {"one byte after the colon is skipped", "Subject:hello", false, kFSubject, "ello"},
      {"empty value", "Subject:", false, kFSubject, ""},
      {"priority also fills x-priority", "Priority: urgent", false, kFPriority, "urgent"},
      {"x-priority", "X-Priority: 1", false, kFPriority, "1"},
      {"key without colon needs one", "Content-Disposition: attachment", false, kFContentDisp, "attachment"},
      {"longer header name is another header", "X-UIDL-Extra: x", false, -1, ""},
      {"uidl", "X-UIDL: abc", false, kFUidl, "abc"},
      {"internal key refused from mail", "_remote: 1", false, -1, ""},
      {"internal key when asked", "_remote: 1", true, kFRemote, "1"},
      {"unknown header", "Received: from x", false, -1, ""},
      {"resent-from is not from", "Resent-From: a@b", false, kFResentFrom, "a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FldHeaderReader hr;
    MessageRecord r;
    // fld_header_line returns the field it filled, or -1 when the line fills none; only then is
    // the field's value compared.
    EXPECT_EQ(fld_header_line(hr, r, c.line, c.internal), c.field);
    if (c.field >= 0) {
      EXPECT_EQ(r[static_cast<std::size_t>(c.field)], c.value);
    }
  }
  // Continuations append to the field just filled, as they stand, up to 511.
  FldHeaderReader hr;
  MessageRecord r;
  // A line starting with TAB or space continues the header just read and is appended with its
  // leading TAB kept.
  fld_header_line(hr, r, "Subject: one", false);
  EXPECT_EQ(fld_header_line(hr, r, "\ttwo", false), kFSubject);
  EXPECT_EQ(r[kFSubject], "one\ttwo");
  fld_header_line(hr, r, " " + std::string(600, 'z'), false);
  EXPECT_EQ(r[kFSubject].size(), kField);
  // An unknown header ends the continuation, so the next folded line returns -1 and the subject
  // stays at its cut length.
  fld_header_line(hr, r, "Received: x", false);
  EXPECT_EQ(fld_header_line(hr, r, " continued", false), -1);
  EXPECT_EQ(r[kFSubject].size(), kField);
}

TEST(FldMessageText, StubAndCrLf) {
  EXPECT_EQ(fld_stub_text("Hi", "Mon, 1 Jan 2001", "a@b", "Left on the server."),
            "Subject: Hi\nDate: Mon, 1 Jan 2001\nFrom: a@b\nOndral_flags: rbody,\n\nLeft on the server.\n");
  // Empty subject, date and from give no header line at all, only the stub's flag line and body.
  EXPECT_EQ(fld_stub_text("", "", "", "x"), "Ondral_flags: rbody,\n\nx\n");
  // A value can never add a header line of its own.
  EXPECT_EQ(fld_stub_text("a\r\nOndral_flags: read,", "", "", "x"),
            "Subject: a  Ondral_flags: read,\nOndral_flags: rbody,\n\nx\n");
  EXPECT_EQ(fld_msg_to_crlf("a\nb\n"), "a\r\nb\r\n");
  EXPECT_EQ(fld_msg_to_crlf("a\nlast"), "a\r\nlast");
  // NUL bytes pass through, since the conversion works on the whole length and not up to a NUL.
  EXPECT_EQ(fld_msg_to_crlf(std::string("\0\n", 2)), std::string("\0\r\n", 3));
  // A file stored with CR LF must not come back with CR CR LF.
  EXPECT_EQ(fld_msg_to_crlf("a\r\nb\r\n"), "a\r\nb\r\n");
  // A lone LF gets its CR, an existing CR LF is kept, and a CR not followed by LF stays as it is:
  // "\r\r\n" becomes "\r\r\n", not "\r\r\r\n".
  EXPECT_EQ(fld_msg_to_crlf("\na\r\nb\n\r\r\n"), "\r\na\r\nb\r\n\r\r\n");
}

// The "datetime" sort reads dates with the message layer's parser.
TEST(FldDates, ParseForOrdering) {
  // Every case is measured from this instant; a parsedate result of 0 means unreadable, so base
  // itself must be above 0.
  const long long base = parsedate("1 Jan 2002 00:00:00 +0000");
  ASSERT_GT(base, 0);
  struct Case {
    const char* name;
    const char* date;
    long long offset;  // from base; -1: unreadable
  } cases[] = {
      {"weekday skipped", "Tue, 1 Jan 2002 00:00:00 +0000", 0},
      {"east of Greenwich", "1 Jan 2002 01:00:00 +0100", 0},
      {"west of Greenwich", "31 Dec 2001 19:00:00 -0500", 0},
      {"zone name", "31 Dec 2001 19:00:00 EST", 0},
      {"two-digit year", "1 Jan 02 00:00:00 GMT", 0},
      {"seconds count", "1 Jan 2002 00:00:30 +0000", 30},
      {"hhmm time", "1 Jan 2002 0100 +0100", 0},
      {"no day", "Tue, Jan 2002", -1},
      {"bad month", "1 Foo 2002 00:00:00", -1},
      {"empty", "", -1},
      {"garbage", "\x01\xff,,,", -1},
      {"absurd zone ignored", "1 Jan 2002 00:00:00 +9999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.offset < 0)
      EXPECT_EQ(parsedate(c.date), 0);
    else
      EXPECT_EQ(parsedate(c.date), base + c.offset);
  }
}

TEST(FldSort, KeysAndDirections) {
  auto make = [](const std::vector<MessageRecord>& recs) {
    FolderIndex idx;
    for (auto& r : recs) idx_add(idx, r);
    return idx;
  };
  auto field_seq = [](const FolderIndex& idx, int f) {
    std::string s;
    for (const auto& r : idx.recs) s += r[static_cast<std::size_t>(f)] + "|";
    return s;
  };
  FolderIndex idx = make({rec_of({{kFSubject, "apple"}}), rec_of({{kFSubject, "\"Zebra"}}),
                          rec_of({{kFSubject, "Mango"}}), rec_of({{kFSubject, "\x80high"}})});
  ASSERT_EQ(idx_sort(idx, "subject:"), 1);
  // Without a minus the order is descending by folded text: the leading quote of "Zebra is set
  // aside and case is folded, so Zebra > Mango > apple, while the byte 0x80, kept as it is, goes
  // above every letter.
  EXPECT_EQ(field_seq(idx, kFSubject), "\x80high|\"Zebra|Mango|apple|");
  // idx_sorted only checks the order; the opposite key reports 0 since the records are in reverse
  // for it.
  EXPECT_EQ(idx_sorted(idx, "subject:"), 1);
  EXPECT_EQ(idx_sorted(idx, "-subject:"), 0);
  ASSERT_EQ(idx_sort(idx, "-subject:"), 1);
  EXPECT_EQ(field_seq(idx, kFSubject), "apple|Mango|\"Zebra|\x80high|");

  // "date:" compares the text, "datetime" the time.
  FolderIndex d = make({rec_of({{kFDate, "Mon, 2 Jan 2006 10:00:00 +0000"}}),
                        rec_of({{kFDate, "Wed, 1 Mar 2006 10:00:00 +0000"}}),
                        rec_of({{kFDate, "Fri, 9 Dec 2005 10:00:00 +0000"}})});
  // "date:" compares the text, and "Wed" > "Mon" > "Fri"; "datetime" also puts Wed first, but
  // because 1 Mar 2006 is the latest time, and the 9 Dec 2005 Fri record last.
  ASSERT_EQ(idx_sort(d, "date:"), 1);
  EXPECT_EQ(d.recs[0][kFDate].substr(0, 3), "Wed");
  ASSERT_EQ(idx_sort(d, "datetime"), 1);
  EXPECT_EQ(d.recs[0][kFDate].substr(0, 3), "Wed");
  EXPECT_EQ(d.recs[2][kFDate].substr(0, 3), "Fri");
  ASSERT_EQ(idx_sort(d, "-datetime"), 1);
  EXPECT_EQ(d.recs[0][kFDate].substr(0, 3), "Fri");

  FolderIndex b = make({rec_of({{kFBytes, "900"}}), rec_of({{kFBytes, "10000"}}), rec_of({{kFBytes, "5"}})});
  // Sizes compare as numbers, descending: 10000, 900, 5; as text 900 would come first.
  ASSERT_EQ(idx_sort(b, "bytes:"), 1);
  EXPECT_EQ(field_seq(b, kFBytes), "10000|900|5|");

  struct Odd {
    const char* name;
    std::string key;
    int sort, sorted;
  } odd[] = {{"empty key", "", 0, 1}, {"unknown key", "colour:", 0, 0}, {"case matters", "Subject:", 0, 0}};
  for (const Odd& o : odd) {
    SCOPED_TRACE(o.name);
    const std::string before = field_seq(b, kFBytes);
    EXPECT_EQ(idx_sort(b, o.key), o.sort);
    // A refused sort leaves the records where they were.
    EXPECT_EQ(field_seq(b, kFBytes), before);
    EXPECT_EQ(idx_sorted(b, o.key), o.sorted);
  }
  FolderIndex never;
  // An index with no records cannot be sorted (0) but counts as in any order (1).
  EXPECT_EQ(idx_sort(never, "subject:"), 0);
  EXPECT_EQ(idx_sorted(never, "subject:"), 1);
}

// Subjects and senders sort on the text people read: encoded words
// decoded, letters folded, accents set aside.
TEST(FldSort, DecodedTextAndArrival) {
  FolderIndex idx;
  const char* subjects[] = {
      "=?UTF-8?B?zprOsc67zrfOvM6tz4HOsQ==?=",  // Καλημέρα
      "zebra crossing",
      "=?ISO-8859-1?Q?Gr=FC=DFe_aus_Wien?=",  // Grüße aus Wien
      "Banana",
      "=?utf-8?q?Caf=C3=A9_menu?=",  // Café menu
      "cafe hours",
      "Granite",
  };
  // Ids 1 to 7 follow the array order, which is the arrival order checked at the end.
  int id = 1;
  for (const char* sub : subjects) (void)idx_add(idx, rec_of({{kFSubject, sub}, {kFId, std::to_string(id++)}}));
  auto ids = [&idx] {
    std::string s;
    for (const auto& r : idx.recs) s += r[kFId] + " ";
    return s;
  };
  ASSERT_EQ(idx_sort(idx, "-subject:"), 1);
  // With a minus the order is ascending on the decoded, folded text: Banana, cafe, Café (cafe
  // menu, after cafe hours? no: "cafe hours" < "cafe menu"), Granite, Grüße, zebra, then the Greek
  // word, whose letters sort after the Latin ones.
  EXPECT_EQ(ids(), "4 6 5 7 3 2 1 ");  // Banana cafe Café Granite Grüße zebra Καλημέρα
  EXPECT_EQ(idx_sorted(idx, "-subject:"), 1);
  ASSERT_EQ(idx_sort(idx, "subject:"), 1);
  EXPECT_EQ(ids(), "1 2 3 7 5 6 4 ");
  // Arrival order comes back whatever sort was used before.
  EXPECT_EQ(idx_sorted(idx, "-arrival"), 0);
  ASSERT_EQ(idx_sort(idx, "-arrival"), 1);
  EXPECT_EQ(ids(), "1 2 3 4 5 6 7 ");
  // Without the minus, arrival puts the highest id first.
  ASSERT_EQ(idx_sort(idx, "arrival"), 1);
  EXPECT_EQ(ids(), "7 6 5 4 3 2 1 ");
}

TEST(SortText, Keys) {
  const struct {
    const char* field;
    const char* key;
  } rows[] = {
      {"=?UTF-8?Q?Caf=C3=A9_menu?=", "cafe menu"},
      {"\"Zo\xc3\xab\" <z@example.com>", "zoe\" <z@example.com>"},
      {"=?iso-8859-1?q?=22M=FCller=2C_J=22?= <j@example.com>", "muller, j\" <j@example.com>"},
      {"  STRASSE \xc3\x9f", "strasse ss"},
      {"\xc5\x81\xc3\xb3"
       "d\xc5\xba",
       "lodz"},
      {"\xce\x86\xce\xa1\xce\x97\xcf\x82", "\xce\xb1\xcf\x81\xce\xb7\xcf\x83"},  // ΆΡΗς -> αρησ
      {"\xd0\x9c\xd0\xb8\xd1\x80", "\xd0\xbc\xd0\xb8\xd1\x80"},                  // Мир -> мир
      {"bad \xff\xc3 bytes", "bad \xff\xc3 bytes"},
      {"\xc3\x97 \xc3\xb7", "\xc3\x97 \xc3\xb7"},
  };
  // Encoded words are decoded, letters lowered, accents dropped, ß becomes ss and final ς becomes
  // σ, leading spaces and one leading quote go; bytes that are not valid UTF-8, and signs such as
  // × and ÷, are kept as they are.
  for (const auto& r : rows) EXPECT_EQ(sort_text(r.field), r.key) << r.field;
}

TEST(FldIndex, CapacityLimitIsTheFolderMaxSetting) {
  struct Case {
    const char* setting;
    std::size_t holds;
  } cases[] = {{"", kFolderMaxDefault}, {"folder_max 0\n", kFolderMaxDefault}, {"folder_max 12000\n", 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each setting starts from a cleared request so no earlier folder_max carries over.
    request_reset_all();
    std::string vhost;
    ini_parse(c.setting, vhost);
    ini_apply_defaults();
    // An empty setting and folder_max 0 both give kFolderMaxDefault.
    EXPECT_EQ(fld_max(), c.holds);
  }
  // More than the 10,000 records an index once held, and not one more than
  // the setting.
  FolderIndex idx;
  MessageRecord r;
  // The last case left folder_max at 12000, so exactly 12000 adds succeed and the 12001st returns
  // -1 with nothing added.
  for (std::size_t i = 0; i < 12000; ++i) ASSERT_GE(idx_add(idx, r), 0) << i;
  EXPECT_EQ(idx_add(idx, r), -1);
  EXPECT_EQ(idx.recs.size(), 12000u);
  idx_free(idx);
  // idx_free gives back the storage, so capacity returns to 0.
  EXPECT_EQ(idx.capacity, 0u);
  request_reset_all();
}

// ------------------------------------------------------------ on disk

std::vector<int> g_sleeps;
// Collects the milliseconds each wait would sleep instead of sleeping, so a test can tell whether
// the code waited for another writer.
void record_sleep(int ms) { g_sleeps.push_back(ms); }

class FldDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { new_request(); }
  void TearDown() override {
    // The hook is cleared before the reset so no later test sleeps into g_sleeps.
    set_sleep_hook(nullptr);
    request_reset_all();
  }

  void new_request(std::string_view extra_ini = {}) {
    // Each request works in the test's own directory; extra_ini is appended so a case can add
    // settings such as extended_index.
    test::start_request(dir_, "workarea " + dir_.path() + "\nhash_method 2\n" + std::string(extra_ini));
    gcl = true;
    // Waits are counted per request, so an empty g_sleeps speaks only of the calls made since.
    g_sleeps.clear();
    set_sleep_hook(record_sleep);
    user_set_current(kUser);
    g_ui.xfld_name[0] = "New Mail";
    g_ui.xfld_name[1] = "Trash Can";
    g_ui.xfld_name[2] = "Work";
    g_ui.nxfld = 3;
    // The first POP entry matches the host and user msg puts in records and that a rebuild fills
    // into indexed messages.
    g_ui.pop[0].xpop_name = "pop.example.com";
    g_ui.pop[0].xpop_user = "fred";
  }

  [[nodiscard]] std::string idx_path(int f) const { return fld_file(f, "index.dat"); }
  [[nodiscard]] std::string log() const { return test::read_file(dir_.file("test.log")); }
  void put(const std::string& path, std::string_view content) const {
    create_dir(path);
    test::write_file(path, content);
  }
  // A record that is new and unseen, with host, user, size and status filled; the id is left for
  // fld_addxov to give.
  static MessageRecord msg(const std::string& mid, const std::string& uidl, const std::string& subject) {
    return rec_of({{kFMsgId, mid},
                   {kFUidl, uidl},
                   {kFSubject, subject},
                   {kFFlags, "new,unseen,"},
                   {kFPophost, "pop.example.com"},
                   {kFPopuser, "fred"},
                   {kFBytes, "100"},
                   {kFStatus, "RO"}});
  }

  test::TempDir dir_;
};

TEST_F(FldDiskTest, AppendThenReadBack) {
  ASSERT_EQ(fld_readxov(0), 1);  // creates an empty index
  EXPECT_TRUE(exists(idx_path(0)));
  EXPECT_TRUE(g_sleeps.empty());  // a folder that did not exist has no writer to wait for
  // Cleared here so the later check shows the appends themselves marked the user data changed.
  ui_changed = false;
  MessageRecord a = msg("<a@x>", "u1", "first"), b = msg("<b@x>", "u2", "second");
  EXPECT_EQ(fld_addxov(a), 1);
  EXPECT_EQ(fld_addxov(b), 2);
  // fld_addxov writes the given id into the caller's record, and xnextid moves past the highest
  // given.
  EXPECT_EQ(a[kFId], "1");
  EXPECT_EQ(g_ui.xnextid, 3);
  EXPECT_TRUE(ui_changed);
  const std::string file = test::read_file(idx_path(0));
  // The file holds exactly the two formatted lines and nothing else.
  EXPECT_EQ(file, fld_format_record(a, kRecFields) + fld_format_record(b, kRecFields));

  // The in-memory index is dropped so the records below come from the file.
  fld_reset();
  ASSERT_EQ(fld_readxov(0), 1);
  ASSERT_EQ(fld_count(), 2);
  EXPECT_EQ(*fld_getrec(0), a);
  EXPECT_EQ(fld_findid(2), 1);
  EXPECT_EQ(fld_findid(9), -1);
  EXPECT_EQ(fld_get_uidl(1), "u2");
  EXPECT_EQ(fld_get_pophost(1), "pop.example.com");
  EXPECT_EQ(fld_get_popuser(1), "fred");
  EXPECT_EQ(fld_get_remote(1), 0);
  // Positions past the end or below 0 give -1, "" and nullptr rather than a record.
  EXPECT_EQ(fld_get_id(5), -1);
  EXPECT_EQ(fld_get_uidl(-1), "");
  EXPECT_EQ(fld_getrec(2), nullptr);
}

TEST_F(FldDiskTest, DuplicateAppendWritesNothingAndMarksRkeep) {
  ASSERT_EQ(fld_readxov(0), 1);
  MessageRecord a = msg("<a@x>", "u1", "first");
  MessageRecord twin = msg("<a@x>", "u9", "same message-id, other uidl");
  ASSERT_EQ(fld_addxov(a), 1);
  ASSERT_EQ(fld_addxov(twin), 2);  // another uidl: not a duplicate
  const std::string before = test::read_file(idx_path(0));
  struct Case {
    const char* name;
    MessageRecord rec;
    bool dup;
  } cases[] = {
      {"all equal", msg("<a@x>", "u1", "x"), true},
      {"uidl, host and user absent", rec_of({{kFMsgId, "<a@x>"}}), true},
      {"other user", rec_of({{kFMsgId, "<a@x>"}, {kFUidl, "u1"}, {kFPopuser, "joe"}}), false},
      {"other message-id", msg("<c@x>", "u1", "x"), false},
  };
  // Duplicate cases run first, while the file still equals before; the other cases append and
  // would change it.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.dup) continue;
    // rkeep is cleared from every record first, so each case proves the marking again.
    for (int i = 0; i < fld_count(); ++i) flag_remove(fld_getrec(i)->at(kFFlags), "rkeep,");
    // A duplicate returns -1, writes nothing, and marks both records carrying that message-id with
    // "rkeep,".
    EXPECT_EQ(fld_addxov(c.rec), -1);
    EXPECT_EQ(test::read_file(idx_path(0)), before);
    // Every record with that message-id is marked.
    EXPECT_TRUE(flag_has(fld_getrec(0)->at(kFFlags), "rkeep,"));
    EXPECT_TRUE(flag_has(fld_getrec(1)->at(kFFlags), "rkeep,"));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dup) continue;
    EXPECT_GT(fld_addxov(c.rec), 0);
  }
}

// The appender of a check gives what one fld_addxov after another gives:
// the same ids, duplicates (of the index and of records added before them
// in the same run) refused and marked, the same index file.
TEST_F(FldDiskTest, AppenderMatchesOneAppendAtATime) {
  const std::vector<MessageRecord> batch = {
      msg("<b@x>", "u2", "new"),    msg("<a@x>", "u1", "cached: duplicate"),
      msg("<c@x>", "u3", "new"),    msg("<c@x>", "u3", "duplicate of the one before"),
      rec_of({{kFMsgId, "<a@x>"}}), msg("<a@x>", "u7", "same message-id, other uidl"),
  };
  struct Run {
    std::vector<int> ids;
    std::string file;
    std::vector<std::string> flags;
  };
  // Each run starts from no index file, an empty in-memory index and xnextid 0, then appends one
  // record (id 1) that the batch must find as a duplicate.
  auto run = [&](bool appender) {
    ::unlink(idx_path(0).c_str());
    fld_reset();
    g_ui.xnextid = 0;
    EXPECT_EQ(fld_readxov(0), 1);
    MessageRecord cached = msg("<a@x>", "u1", "cached");
    EXPECT_EQ(fld_addxov(cached), 1);
    Run r;
    std::vector<MessageRecord> recs = batch;
    if (appender) {
      FldAppender app;
      // The appender gives ids at once but keeps the lines until flush.
      for (MessageRecord& m : recs) r.ids.push_back(app.add(m));
      // cached plus the three new records b, c and a/u7 are in memory before anything is written.
      EXPECT_EQ(fld_count(), 4) << "in memory at once";
      EXPECT_TRUE(app.flush());
    } else {
      for (MessageRecord& m : recs) r.ids.push_back(fld_addxov(m));
    }
    r.file = test::read_file(idx_path(0));
    for (int i = 0; i < fld_count(); ++i) r.flags.push_back(fld_getrec(i)->at(kFFlags));
    return r;
  };
  const Run one = run(false), all = run(true);
  // b gets 2; a/u1 duplicates cached; c gets 3; its twin duplicates the record added just before
  // in the same run; a record with only <a@x> is a duplicate; a/u7 has another uidl and gets 4.
  EXPECT_EQ(all.ids, (std::vector<int>{2, -1, 3, -1, -1, 4}));
  EXPECT_EQ(all.ids, one.ids);
  EXPECT_EQ(all.file, one.file);
  EXPECT_EQ(all.flags, one.flags);
  // flags[0] is cached's, marked by the duplicates that met it.
  EXPECT_TRUE(flag_has(all.flags[0], "rkeep,"));
  fld_reset();
  ASSERT_EQ(fld_readxov(0), 1);
  // Read back from disk there are the same four records, so flush wrote every new line.
  EXPECT_EQ(fld_count(), 4);
}

TEST_F(FldDiskTest, RewriteDropsDeletedAndHonoursExtendedIndex) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "plain");
    // Each pass starts a fresh request, the second with extended_index set.
    new_request(extended ? "extended_index true\n" : "");
    ::unlink(idx_path(0).c_str());
    ASSERT_EQ(fld_readxov(0), 1);
    MessageRecord a = msg("<a@x>", "u1", "keep"), b = msg("<b@x>", "u2", "drop"), c = msg("<c@x>", "u3", "killed");
    ASSERT_GT(fld_addxov(a), 0);
    ASSERT_GT(fld_addxov(b), 0);
    ASSERT_GT(fld_addxov(c), 0);
    // Record 1 is only flagged deleted; fld_killrec removes record 2 from memory at once, so two
    // records remain before the write.
    fld_getrec(1)->at(kFFlags) = "read,deleted,";
    ASSERT_EQ(fld_killrec(2), 1);
    EXPECT_EQ(fld_count(), 2);
    ASSERT_EQ(fld_write(0), 1);
    // The temporary index used for the write is gone after it.
    EXPECT_FALSE(exists(fld_file_new(0)));
    const std::string file = test::read_file(idx_path(0));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
    // The "deleted," record is left out, so one line: 23 TABs plain or 24 extended; the plain form
    // has no status field, which is why "RO" is lost.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\t'), extended ? 24 : 23);
    fld_reset();
    ASSERT_EQ(fld_readxov(0), 1);
    ASSERT_EQ(fld_count(), 1);
    EXPECT_EQ(fld_getrec(0)->at(kFSubject), "keep");
    EXPECT_EQ(fld_getrec(0)->at(kFStatus), extended ? "RO" : "");
  }
  EXPECT_TRUE(has(log(), "Folder index write fld=0 23"));
  EXPECT_TRUE(has(log(), "Folder index write fld=0 24"));
}

TEST_F(FldDiskTest, ShortLinesAreSkippedOthersPadded) {
  // Fields per line: 13, 14, 1 (the empty line) and 31.
  put(idx_path(2), line_of(12) + line_of(13) + "\n" + line_of(30));
  ASSERT_EQ(fld_readxov(2), 1);
  // The 13-field line and the empty line are not records; the 14-field line is kept with fields 13
  // onward empty, the 31-field line fills field 23.
  ASSERT_EQ(fld_count(), 2);
  EXPECT_EQ(fld_getrec(0)->at(12), "f12");
  EXPECT_EQ(fld_getrec(0)->at(13), "");
  EXPECT_EQ(fld_getrec(0)->at(23), "");
  EXPECT_EQ(fld_getrec(1)->at(23), "f23");
  EXPECT_TRUE(has(log(), "Error: Too few headers(13 cf 24) in rec may need rebuid indexes."));
}

TEST_F(FldDiskTest, DeleteAndKillBounds) {
  ASSERT_EQ(fld_readxov(0), 1);
  MessageRecord a = msg("<a@x>", "u1", "a");
  ASSERT_GT(fld_addxov(a), 0);
  // Negative positions are refused quietly; position 1 is past the one record and is logged as
  // E38.
  EXPECT_EQ(fld_delrec(-1), 0);
  EXPECT_EQ(fld_killrec(-1), 0);
  EXPECT_EQ(fld_delrec(1), 0);
  EXPECT_TRUE(has(log(), "E38: Delete past end of folder 1"));
  // fld_delrec only adds "deleted," to the flags: the record stays in memory and the count stays
  // 1.
  EXPECT_EQ(fld_delrec(0), 1);
  EXPECT_EQ(fld_getrec(0)->at(kFFlags), "deleted,");
  EXPECT_EQ(fld_count(), 1);
}

TEST_F(FldDiskTest, MissingIndexIsRebuiltFromMessageFiles) {
  // Only the headers before the blank line count; the folded subject joins with its TAB, the flags
  // line sets flags, and the body's Subject line is ignored.
  put(fld_file(2, "m_3.dat"),
      "Received: from somewhere\n"
      "Subject: a long\n"
      "\tsubject\n"
      "From: Ann <ann@example.com>\n"
      "Message-ID: <m3@example.com>\n"
      "Date: Mon, 2 Jan 2006 10:00:00 +0000\n"
      "Ondral_flags: read,replied,deleted,\n"
      "_remote: 1\n"
      "\n"
      "Subject: not a header, body text\n");
  // A stub made by fld_stub_text carries the rbody flag, so the rebuild deletes its file and gives
  // it no record.
  put(fld_file(2, "m_7.dat"), fld_stub_text("stub", "", "", "Left on the server."));
  put(fld_file(2, "m_10.dat"), "Date: Tue, 3 Jan 2006 10:00:00 +0000\r\nTo: fred\r\n\r\nno subject\r\n");
  put(fld_file(2, "notes.txt"), "not a message");
  // xnextid starts below the ids on disk; after the rebuild it is 11, one past the highest message
  // number 10.
  g_ui.xnextid = 4;
  ui_changed = false;

  ASSERT_EQ(fld_readxov(2), 1);
  EXPECT_TRUE(g_sleeps.empty());  // no writer is waited for
  EXPECT_TRUE(has(log(), "No index but some messages"));
  EXPECT_TRUE(has(log(), "rebuild_index: rbody msg delete and skip"));
  EXPECT_FALSE(exists(fld_file(2, "m_7.dat")));
  EXPECT_TRUE(exists(idx_path(2)));
  EXPECT_EQ(g_ui.xnextid, 11);
  EXPECT_TRUE(ui_changed);
  ASSERT_EQ(fld_count(), 2);

  const MessageRecord& m3 = *fld_getrec(fld_findid(3));
  EXPECT_EQ(m3[kFSubject], "a long\tsubject");
  EXPECT_EQ(m3[kFFrom], "Ann <ann@example.com>");
  // "deleted," is dropped from the flags taken from the message, which keeps the record in the
  // folder.
  EXPECT_EQ(m3[kFFlags], "read,replied,");
  // Without an X-UIDL header the message-id is used as the uidl.
  EXPECT_EQ(m3[kFUidl], "<m3@example.com>");
  EXPECT_EQ(m3[kFRemote], "0");  // never taken from the message text
  EXPECT_EQ(m3[kFPophost], "pop.example.com");
  EXPECT_EQ(m3[kFPopuser], "fred");
  // Host and user come from the first POP entry set in new_request; the port is 110.
  EXPECT_EQ(m3[kFPopPort], "110");
  // The size is the whole file's length in bytes.
  EXPECT_EQ(m3[kFBytes], std::to_string(test::read_file(fld_file(2, "m_3.dat")).size()));

  const MessageRecord& m10 = *fld_getrec(fld_findid(10));
  EXPECT_EQ(m10[kFSubject], "(no subject)");
  // m_10 has neither Message-ID nor X-UIDL, so its date stands for both.
  EXPECT_EQ(m10[kFUidl], "Tue, 3 Jan 2006 10:00:00 +0000");
  EXPECT_EQ(m10[kFMsgId], m10[kFUidl]);
  EXPECT_EQ(m10[kFTo], "fred");
  EXPECT_EQ(m10[kFFlags], "");

  // The rebuilt file reads back the same.
  fld_reset();
  ASSERT_EQ(fld_readxov(2), 1);
  EXPECT_EQ(fld_count(), 2);
}

TEST_F(FldDiskTest, OverlongHeaderLineCannotForgeAStubMark) {
  // The tail of an over-long line is not read as a line of its own.
  put(fld_file(0, "m_5.dat"), "Subject: " + std::string(kHeadLineMax - 9, 'x') + "Ondral_flags: rbody,\n\nbody\n");
  // "Subject: " is 9 bytes, so the line fills kHeadLineMax and its tail, which spells the stub
  // flag, is dropped: the file stays and the return value equals the file's size.
  EXPECT_EQ(fld_idx_rebuild(0), static_cast<long>(test::read_file(fld_file(0, "m_5.dat")).size()));
  EXPECT_TRUE(exists(fld_file(0, "m_5.dat")));
  ASSERT_EQ(fld_count(), 1);
  EXPECT_EQ(fld_getrec(0)->at(kFSubject).size(), kHeadLineMax - 9);
}

TEST_F(FldDiskTest, DamagedIndexNeverCrashesAndLosesNothing) {
  // The lines hold 3 fields, 1 field of 30000 bytes, 201 fields and 2 fields.
  const std::string garbage = std::string("\0\xff\x01\t\t\n", 6) + std::string(30000, 'q') + "\n" +
                              std::string(200, '\t') + "\nshort\tline\n";
  struct Case {
    const char* name;
    bool with_messages;
    int want;
  } cases[] = {
      // The line of 200 TABs has enough fields to be read, as any such line.
      {"no message files", false, 1},
      {"message files recover", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_request();
    // The two cases use different folders so the second does not read the index the first left.
    const int f = c.with_messages ? 1 : 2;
    put(idx_path(f), garbage);
    if (c.with_messages) put(fld_file(f, "m_4.dat"), "Subject: kept\n\nbody\n");
    ASSERT_EQ(fld_readxov(f), 1);
    EXPECT_EQ(fld_count(), c.want);
    if (c.with_messages) {
      EXPECT_EQ(fld_getrec(0)->at(kFSubject), "kept");
    }
  }
  // The 201-field line passes the field limit and is logged as E40.
  EXPECT_TRUE(has(log(), "E40: Too many tokens in this header line"));
}

TEST_F(FldDiskTest, TruncatedIndexKeepsWhatIsWhole) {
  MessageRecord a = msg("<a@x>", "u1", "whole");
  a[kFId] = "1";
  const std::string full = fld_format_record(a, kRecFields);
  // One whole line followed by half of another with no LF.
  put(idx_path(0), full + full.substr(0, full.size() / 2));
  ASSERT_EQ(fld_readxov(0), 1);
  ASSERT_GE(fld_count(), 1);
  EXPECT_EQ(fld_getrec(0)->at(kFSubject), "whole");
}

TEST_F(FldDiskTest, ProcessTemporaryIndexIsTheFallBack) {
  MessageRecord a = msg("<a@x>", "u1", "from temp");
  a[kFId] = "5";
  // Only the temporary index exists; fld_readxov reads it when index.dat is missing.
  put(fld_file_new(0), fld_format_record(a, kRecFields));
  ASSERT_EQ(fld_readxov(0), 1);
  ASSERT_EQ(fld_count(), 1);
  EXPECT_EQ(fld_getrec(0)->at(kFSubject), "from temp");
}

TEST_F(FldDiskTest, PushAndPopKeepOneIndex) {
  ASSERT_EQ(fld_readxov(0), 1);
  MessageRecord a = msg("<a@x>", "u1", "in new mail");
  ASSERT_GT(fld_addxov(a), 0);
  // fld_push saves the current index and leaves an empty one in memory.
  ASSERT_EQ(fld_push(), 1);
  EXPECT_EQ(fld_count(), 0);
  EXPECT_EQ(fld_push(), 0);  // one slot only: refused, nothing lost
  ASSERT_EQ(fld_readxov(2), 1);
  MessageRecord b = msg("<b@x>", "u2", "in work");
  ASSERT_GT(fld_addxov(b), 0);
  // Popping brings back folder 0 and its one record; folder 2's in-memory index is given up.
  ASSERT_EQ(fld_pop(), 1);
  EXPECT_EQ(fld_state().curfld, 0);
  ASSERT_EQ(fld_count(), 1);
  EXPECT_EQ(fld_getrec(0)->at(kFSubject), "in new mail");
  // With nothing saved, fld_pop returns 0 and the index in memory is left as it is.
  EXPECT_EQ(fld_pop(), 0);
  EXPECT_EQ(fld_count(), 1);
}

TEST_F(FldDiskTest, UnusableFolderDirectoryIsReported) {
  // Folder 6's directory name is taken by a plain file.
  std::string dir = fld_file(6, "");
  // fld_file with an empty name ends in the separator; removing it leaves the folder's directory
  // path.
  dir.pop_back();
  put(dir, "not a directory");
  EXPECT_EQ(fld_readxov(6), 0);
  EXPECT_TRUE(has(f_error_text(), "reading index for folder")) << f_error_text();
  MessageRecord r = msg("<a@x>", "u1", "a");
  // A record is put straight into the main index so fld_write has something to write.
  idx_add(mainidx(), r);
  EXPECT_EQ(fld_write(6), 0);
  EXPECT_TRUE(has(log(), "E35: Could not create"));
  EXPECT_EQ(fld_addxov(r), -1);
  // Every failed call left the file taking the directory's name unchanged.
  EXPECT_EQ(test::read_file(dir), "not a directory");
}

TEST_F(FldDiskTest, FindFolderByName) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"Work", 2}, {"work", 2}, {"TRASH CAN", 1}, {"New Mail", 0}, {"Nothing", -1}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fld_find(c.name), c.want);
  }
  g_ui.xfld_name[5] = "work";
  // With "Work" at 2 and "work" at 5, the exact spelling wins over the earlier folder.
  EXPECT_EQ(fld_find("work"), 5);  // the exact name wins
}

TEST_F(FldDiskTest, FolderStatistics) {
  MessageRecord r = msg("<a@x>", "u1", "a");
  std::string file;
  const char* flags[] = {"read,", "unseen,", "read,unseen,", ""};
  const char* sizes[] = {"1024", "2048", "100", "900"};
  for (int i = 0; i < 4; ++i) {
    r[kFFlags] = flags[i];
    r[kFBytes] = sizes[i];
    file += fld_format_record(r, kRecFields);
  }
  // The last line has 6 fields, too few to be a record, and is not counted.
  put(idx_path(1), file + line_of(5));
  FldStats s;
  ASSERT_EQ(fld_read_stats(1, s), 1);
  // kbytes is the size total in whole KB: 4072 / 1024 = 3; unread counts flags without "read,"
  // (the "unseen," and "" records), unseen counts the two holding "unseen,".
  EXPECT_EQ(s.nmsgs, 4);
  EXPECT_EQ(s.kbytes, (1024 + 2048 + 100 + 900) / 1024);
  EXPECT_EQ(s.unread, 2);
  EXPECT_EQ(s.unseen, 2);
  EXPECT_TRUE(has(log(), "Read fld_stats 1 "));
  // Folder 7 gives 0 and the read error text.
  EXPECT_EQ(fld_read_stats(7, s), 0);
  EXPECT_TRUE(has(f_error_text(), "reading index for folder"));
}

TEST_F(FldDiskTest, DiskUseFollowsCopiesAndRemovals) {
  const std::string from = fld_file(0, "m_1.dat");
  const std::string to = fld_file(2, "m_9.dat");
  put(from, std::string(3000, 'm'));
  g_ui.xdiskuse = 3000;
  ui_changed = false;
  // A copy adds the copy's size to disk use and marks the user data changed; a removal takes the
  // size off.
  ASSERT_EQ(lib_copy_file(from, to), 1);
  EXPECT_EQ(test::read_file(to), std::string(3000, 'm'));
  EXPECT_EQ(g_ui.xdiskuse, 6000);
  EXPECT_TRUE(ui_changed);
  EXPECT_EQ(myremove(from), 0);
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(g_ui.xdiskuse, 3000);
  // Removing a file that is not there returns 0 and leaves disk use unchanged.
  EXPECT_EQ(myremove(from), 0);  // absent: nothing
  EXPECT_EQ(g_ui.xdiskuse, 3000);

  // from was removed above, so the copy fails and disk use stays.
  EXPECT_EQ(lib_copy_file(from, to), 0);
  EXPECT_TRUE(has(f_error_text(), "Cannot open/read"));
  EXPECT_EQ(g_ui.xdiskuse, 3000);

  // Disk use that would go negative is recomputed from the indexes.
  MessageRecord r = msg("<a@x>", "u1", "a");
  r[kFBytes] = "4096";
  put(idx_path(2), fld_format_record(r, kRecFields));
  // 10 minus the 3000-byte file would go below 0, so disk use is summed again from the sizes in
  // the indexes: folder 2's one record of 4096.
  g_ui.xdiskuse = 10;
  EXPECT_EQ(myremove(to), 0);
  EXPECT_TRUE(has(log(), "Error: Diskuse negative recalculated"));
  EXPECT_EQ(g_ui.xdiskuse, 4096);
}

TEST_F(FldDiskTest, LoadingAMessage) {
  put(fld_item(2, 12), "Subject: x\n\nline\nlast without LF");
  LargeText text;
  ASSERT_EQ(fld_item_load(2, 12, text), 1);
  EXPECT_EQ(text, "Subject: x\r\n\r\nline\r\nlast without LF");
  EXPECT_TRUE(has(log(), "Read message " + std::to_string(text.size()) + " bytes"));
  EXPECT_EQ(fld_item_load(2, 13, text), 0);
  EXPECT_TRUE(has(f_error_text(), "Can't read item file"));
  // Message numbers 0 and below give an empty path.
  EXPECT_EQ(fld_item(2, 0), "");
  EXPECT_EQ(fld_item(2, -4), "");
  // Folder -1 names the held directory.
  EXPECT_TRUE(has(fld_item(-1, 3), "held/m_3.dat")) << fld_item(-1, 3);

  // A file stored with CR LF keeps single CR LF ends (also where a CR LF
  // straddles the reader's 64 KB pieces); bare LFs get their CR.
  std::string big(65536 - 20, 'a');  // the CR ends the first piece
  big += "\r\nb\nc\r\n";
  put(fld_item(2, 14), "Subject: y\r\n\r\nx\r\ny\n" + big);
  ASSERT_EQ(fld_item_load(2, 14, text), 1);
  EXPECT_EQ(std::string_view(text), "Subject: y\r\n\r\nx\r\ny\r\n" + std::string(65536 - 20, 'a') + "\r\nb\r\nc\r\n");
  EXPECT_EQ(text.find("\r\r"), std::string::npos);
  // At most max bytes are kept.
  ASSERT_EQ(fld_item_load(2, 14, text, 13), 1);
  EXPECT_EQ(text, "Subject: y\r\n\r");

  // A message of megabytes (on large pages) comes whole.
  std::string large, want;
  // Lines are added until the text is at least 3 MiB; the expected text has CR LF where the file
  // has LF.
  for (int i = 0; large.size() < (std::size_t{3} << 20); ++i) {
    large += "line " + std::to_string(i) + "\n";
    want += "line " + std::to_string(i) + "\r\n";
  }
  put(fld_item(2, 15), large);
  ASSERT_EQ(fld_item_load(2, 15, text), 1);
  EXPECT_TRUE(std::string_view(text) == want) << text.size() << " bytes, want " << want.size();
}

}  // namespace
}  // namespace ondral

// family_test.cpp - parent and child accounts: the screening decision for
// arriving mail, the rewrite and append of a child's settings file, the
// lists typed on the parent's page, and child names
#include "features/family.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/user.h"

namespace ondral {
namespace {

// Builds a record with only From, To, Sender and Reply-To filled and every other field
// value-initialised. Sender and Reply-To default to empty, so most cases test the From address
// alone.
MessageRecord record(const char* from, const char* to, const char* sender = "", const char* reply_to = "") {
  MessageRecord r{};
  r[kFFrom] = from;
  r[kFTo] = to;
  r[kFSender] = sender;
  r[kFReplyTo] = reply_to;
  return r;
}

// The tests write g_ui's parent and lists directly, so user_reset runs before and after each one
// to keep those settings out of the next test.
class FamilyScreen : public ::testing::Test {
 protected:
  void SetUp() override { user_reset(); }
  void TearDown() override { user_reset(); }
};

// Table-driven: each case sets the parent and both lists, then checks only the ScreenAction
// family_screen returns. Compare the first two cases: with no parent an unknown sender is kept
// (kAdd), with a parent it goes to kToParent.
TEST_F(FamilyScreen, DecisionByListsAndParent) {
  struct Case {
    const char* what;
    const char* parent;
    std::vector<std::string> accept, reject;
    MessageRecord rec;
    ScreenAction want;
  };
  const Case cases[] = {
      {"no lists, no parent: kept", "", {}, {}, record("Ann <ann@x.org>", "me@y.org"), ScreenAction::kAdd},
      {"child, unknown sender: to the parent",
       "Mum <mum@y.org>",
       {},
       {},
       record("ann@x.org", "kid@y.org"),
       ScreenAction::kToParent},
      {"child, the parent writes", "Mum <mum@y.org>", {}, {}, record("MUM@Y.ORG", "kid@y.org"), ScreenAction::kAdd},
      {"child, mail to itself", "mum@y.org", {}, {}, record("kid@y.org", "Kid <kid@y.org>"), ScreenAction::kAdd},
      {"child, accepted sender",
       "mum@y.org",
       {"Ann <ann@x.org>"},
       {},
       record("\"Ann\" <Ann@X.org>", "kid@y.org"),
       ScreenAction::kAdd},
      {"child, refused sender",
       "mum@y.org",
       {},
       {"spam@x.org"},
       record("spam@x.org", "kid@y.org"),
       ScreenAction::kReject},
      {"refusal wins over acceptance",
       "",
       {"*@x.org"},
       {"spam@x.org"},
       record("spam@x.org", "me@y.org"),
       ScreenAction::kReject},
      {"wildcard entry accepts a domain",
       "mum@y.org",
       {"*@school.example"},
       {},
       record("teacher@school.example", "kid@y.org"),
       ScreenAction::kAdd},
      {"Reply-To on the list counts",
       "mum@y.org",
       {"ann@x.org"},
       {},
       record("bulk@lists.example", "kid@y.org", "", "ann@x.org"),
       ScreenAction::kAdd},
      {"Sender on the refuse list counts",
       "",
       {},
       {"bulk@lists.example"},
       record("ann@x.org", "me@y.org", "bulk@lists.example"),
       ScreenAction::kReject},
      {"no parent, accept list set, unknown sender: refused",
       "",
       {"ann@x.org"},
       {},
       record("bob@x.org", "me@y.org"),
       ScreenAction::kReject},
      {"a sender without an address is unknown",
       "mum@y.org",
       {"ann@x.org"},
       {},
       record("Ann", "kid@y.org"),
       ScreenAction::kToParent},
      {"an entry that is a longer address does not match",
       "mum@y.org",
       {"ann@x.org.evil"},
       {},
       record("ann@x.org", "kid@y.org"),
       ScreenAction::kToParent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture resets only around the whole test, so each case resets again to start without
    // the previous case's lists.
    user_reset();
    g_ui.parent = c.parent;
    g_ui.accept_from = c.accept;
    g_ui.reject_from = c.reject;
    EXPECT_EQ(family_screen(c.rec), c.want);
  }
}

// The second check gives 1 because From equals To, even though it is not the parent's address. The
// empty From and To give 0, so two empty addresses never count as equal.
TEST_F(FamilyScreen, IsParentAndSenderMatch) {
  g_ui.parent = "Mum <mum@y.org>";
  EXPECT_EQ(isparent(record("mum@y.org", "kid@y.org")), 1);
  EXPECT_EQ(isparent(record("kid@y.org", "kid@y.org")), 1);
  EXPECT_EQ(isparent(record("ann@x.org", "kid@y.org")), 0);
  EXPECT_EQ(isparent(record("", "")), 0);
  EXPECT_EQ(sender_match({}, record("ann@x.org", "kid@y.org")), 0);
  // A pattern entry with '*' after the '@' matches any host.
  EXPECT_EQ(sender_match({"ann@*"}, record("ann@x.org", "kid@y.org")), 1);
  // An address longer than the limit is compared by its first bytes only,
  // never read past them.
  const std::string longer = std::string(200, 'a') + "@x.org";
  // The address is 206 bytes, well over kFamilyAddrMax (99); "*" matches whatever part is kept.
  EXPECT_EQ(sender_match({"*"}, record(longer.c_str(), "kid@y.org")), 1);
}

// Only "af:", "rf:" and "parent" lines are removed; the rest stay in their order. "has_checksum
// -1" and "checksum 8" stay too, because only an exact "has_checksum 0" line is dropped. "sig
// a\\nb" holds a backslash and 'n', not a line end, so it stays one line.
TEST(FamilyFile, RewriteKeepsEverythingButTheFamilyLines) {
  const std::string text =
      "has_checksum -1\nreal_name Kid\naf: old@x.org\nparent mum@y.org\nsig a\\nb\nrf: bad@x.org\n"
      "u_colour blue\nchecksum 8\n";
  const std::string kept = "has_checksum -1\nreal_name Kid\nsig a\\nb\nu_colour blue\nchecksum 8\n";
  // New lines follow the kept ones in a fixed order: af entries, rf entries, parent, then
  // has_checksum 0.
  EXPECT_EQ(family_rewrite(text, {"ann@x.org", "*@school.example"}, {"spam@x.org"}, "mum@y.org", false),
            kept + "af: ann@x.org\naf: *@school.example\nrf: spam@x.org\nparent mum@y.org\nhas_checksum 0\n");
  // With release true, the lists and parent passed in are ignored and no family line is written.
  EXPECT_EQ(family_rewrite(text, {"ann@x.org"}, {"spam@x.org"}, "mum@y.org", true), kept + "has_checksum 0\n");
  // A file without a last line end and with CR LF lines.
  EXPECT_EQ(family_rewrite("real_name Kid\r\naf: a@x", {}, {}, "m@y", false),
            "real_name Kid\nparent m@y\nhas_checksum 0\n");
}

TEST(FamilyFile, AppendAndRead) {
  // "a 1" has no line end, so one is added before the appended line. Empty text with no lines
  // yields just the has_checksum line.
  EXPECT_EQ(family_append("a 1", {"af: ann@x.org"}), "a 1\naf: ann@x.org\nhas_checksum 0\n");
  EXPECT_EQ(family_append("", {}), "has_checksum 0\n");
  // The file keeps one such line however often the parent changes it.
  EXPECT_EQ(family_append("a 1\nhas_checksum 0\nb 2\n", {"rf: x@y"}), "a 1\nb 2\nrf: x@y\nhas_checksum 0\n");
  // Releasing removes the parent line that append added. Append's has_checksum line is dropped and
  // a fresh one ends the file.
  EXPECT_EQ(family_rewrite(family_append("a 1\n", {"parent m@y"}), {}, {}, "m@y", true), "a 1\nhas_checksum 0\n");
  // Linking again, or by a new parent, leaves one parent line.
  EXPECT_EQ(family_set_parent("parent old@y\na 1\nhas_checksum 0\nparent\n", "mum@y"),
            "a 1\nparent mum@y\nhas_checksum 0\n");
  const FamilyFile f = family_read(
      "af: Ann <ann@x.org>\naf: ANN@x.org\nrf: spam@x.org\nparent old@y.org\nparent Mum <mum@y.org>\n");
  EXPECT_TRUE(f.has_parent);
  EXPECT_EQ(f.parent, "mum@y.org");
  EXPECT_EQ(f.accept_from, std::vector<std::string>{"ann@x.org"});
  EXPECT_EQ(f.reject_from, std::vector<std::string>{"spam@x.org"});
  // A bare "parent" line still sets has_parent, with an empty address.
  const FamilyFile empty = family_read("parent\nreal_name x\n");
  EXPECT_TRUE(empty.has_parent);
  EXPECT_EQ(empty.parent, "");
  // Only a line's first word is its key: "parent" as a value does not count.
  EXPECT_FALSE(family_read("real_name parent\n").has_parent);
}

TEST(FamilyFile, ListsTypedOnThePage) {
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one a line", {"ann@x.org", "bob@x.org"}, {"ann@x.org", "bob@x.org"}},
      {"blanks, tabs and empty lines",
       {"  ann@x.org\t", "", "\t", "Bob\t<bob@x.org>"},
       {"ann@x.org", "Bob <bob@x.org>"}},
      {"CR LF inside a field never makes a line of its own",
       {"ann@x.org\r\nparent evil@x.org\r\nbob@x.org"},
       {"ann@x.org", "parent evil@x.org", "bob@x.org"}},
      {"a repeated address once", {"ann@x.org", "Ann <ANN@x.org>"}, {"ann@x.org"}},
      {"a pattern is kept", {"*@school.example"}, {"*@school.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(family_list_from_text(c.in), c.want);
  }
  std::vector<std::string> many;
  many.reserve(kFamilyListMax + 5);
  for (int i = 0; i < kFamilyListMax + 5; ++i) many.push_back("a" + std::to_string(i) + "@x.org");
  // The five entries past kFamilyListMax are dropped silently, not refused.
  EXPECT_EQ(family_list_from_text(many).size(), static_cast<std::size_t>(kFamilyListMax));
  // A long entry is cut, not refused.
  EXPECT_EQ(family_list_from_text({std::string(600, 'a')}).front().size(), kField);
}

// Round trip: entries typed with a display name read back as bare addresses.
TEST(FamilyFile, RewrittenListsReadBackAsSaved) {
  const std::string out = family_rewrite("real_name Kid\n", family_list_from_text({"Ann <ann@x.org>", "bob@x.org"}),
                                         family_list_from_text({"spam@x.org"}), "mum@y.org", false);
  const FamilyFile f = family_read(out);
  EXPECT_EQ(f.accept_from, (std::vector<std::string>{"ann@x.org", "bob@x.org"}));
  EXPECT_EQ(f.reject_from, std::vector<std::string>{"spam@x.org"});
  EXPECT_EQ(f.parent, "mum@y.org");
  // Every line is one key and its value: nothing typed became a line.
  user_reset();
  // Each written line is fed to user_apply_line. The checks show the parent and the accept list
  // each take exactly their own line's value.
  for (const std::string line : {"af: ann@x.org", "rf: spam@x.org", "parent mum@y.org"}) user_apply_line(line, false);
  EXPECT_EQ(g_ui.parent, "mum@y.org");
  EXPECT_EQ(g_ui.accept_from, std::vector<std::string>{"ann@x.org"});
  // This is a plain TEST without the fixture, so it resets g_ui itself before leaving.
  user_reset();
}

TEST(FamilyNames, ChildNameAndSplit) {
  // A name without '@' gets "@" and the pophost after trimming. A name with one is kept as given.
  EXPECT_EQ(family_child_name(" kid ", "mail.example"), "kid@mail.example");
  EXPECT_EQ(family_child_name("kid@other.example", "mail.example"), "kid@other.example");
  EXPECT_EQ(family_child_name("  ", "mail.example"), "");
  struct Case {
    const char* in;
    bool ok;
    const char* user;
    const char* host;
  };
  const Case cases[] = {
      {"kid@mail.example", true, "kid", "mail.example"},
      {"a@b@mail.example", true, "a@b", "mail.example"},
      {"kid@", false, "kid", ""},
      {"@mail.example", false, "", "mail.example"},
      {"kid", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string u, h;
    EXPECT_EQ(family_split_child(c.in, u, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(u, c.user);
      EXPECT_EQ(h, c.host);
    }
  }
  EXPECT_TRUE(family_same_addr("Ann@X.org", "ann@x.org"));
  // Two empty addresses are never the same, so an empty parent cannot match an empty From.
  EXPECT_FALSE(family_same_addr("", ""));
}

}  // namespace
}  // namespace ondral

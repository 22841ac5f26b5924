// search_request_test.cpp - the search page as whole requests through the
// built program: a table of queries over generated mail in several
// character sets and a mailbox from the corpora, and the results after the
// cache changes under the index (move, copy, delete, a stub's body
// arriving, rebuilding the indexes, a process killed before the index was
// brought up to date).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/userdir.h"
#include "request/encode.h"
#include "store/fld.h"
#include "support/cgi.h"
#include "support/mailbox.h"
#include "support/request_state.h"

namespace ondral::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each entry pairs a template file name with its text. The search template puts every value the
// tests read on its own marked line (SEARCH, ROW, END), so search() can find rows by plain
// substring matching. The other templates print one tag line each, so a page from the wrong
// template fails the SEARCH check.
const char* kTemplates[][2] = {
    {"search.tpl",
     "SEARCH total=%%s_total%% fld=%%s_fld%% error=[%%error%%] building=[%%s_building%%]\n%%begin_list%%\n"
     "ROW fld=%%fld%% id=%%item%% s=[%%h_subject%%] x=[%%s_excerpt%%] f=[%%s_folder%%] link=[%%b_item%%]\n"
     "%%end_list%%\nEND prev=[%%b_search_prev%%] next=[%%b_search_next%%]\n"},
    {"list.tpl", "LIST fld=%%fld%% error=[%%error%%] msg=[%%msg%%]\n"},
    {"ok.tpl", "OK msg=[%%msg%%]\n"},
    {"item.tpl", "ITEM item=%%item%%\n"},
    {"error.tpl", "ERROR [%%error%%]\n"},
    {"login.tpl", "LOGIN %%error%%\n"},
    {"trash.tpl", "TRASH\n"},
};

// Appends a Message-ID built from a hash of the header text, so messages with different headers
// get different IDs within one run. It then adds MIME-Version and the blank line that ends the
// headers, and converts everything to CRLF. Callers' header strings must therefore end in a
// newline and must not hold the blank line themselves.
std::string mail(const std::string& headers, const std::string& body) {
  return to_crlf(headers + "Message-ID: <" + std::to_string(std::hash<std::string>{}(headers)) +
                 "@example.org>\nMIME-Version: 1.0\n\n" + body);
}

// The generated messages: name, folder, text.
struct Msg {
  const char* name;
  // Folder number the message is added to; 3 is the folder SetUp names Work.
  int fld;
  std::string text;
};

// Six messages go to folder 0 and one to folder 3. The dates set the newest-first order that
// QueryTable expects; for example, "budget" (1 Apr) sorts before "html" (5 Mar).
std::vector<Msg> generated() {
  return {
      {"report", 0,
       mail("From: Ann Smith <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: Quarterly report\n"
            "Date: Tue, 10 Jan 2023 09:00:00 +0000\nContent-Type: multipart/mixed; boundary=\"XX\"\n",
            "--XX\nContent-Type: text/plain; charset=us-ascii\n\nThe annual report is attached, see the figures.\n"
            "--XX\nContent-Type: application/pdf; name=\"figures-2022.pdf\"\nContent-Transfer-Encoding: base64\n"
            "Content-Disposition: attachment; filename=\"figures-2022.pdf\"\n\nJVBERi0xLjQKJcfsj6IKbm90aGluZyBoZXJl\n"
            "--XX--\n")},
      {"latin1", 0,
       mail("From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.de>\nTo: ann@example.org\n"
            "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\nDate: Wed, 1 Feb 2023 12:00:00 +0100\n"
            "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
            "Sch=F6ne Gr=FC=DFe vom Rhein und ein Stra=DFenfest.\n")},
      {"html", 0,
       mail("From: Carol <carol@example.org>\nTo: team@example.org\nCc: Dave <dave@example.org>\nSubject: Plans\n"
            "Date: Sun, 5 Mar 2023 08:30:00 +0000\nContent-Type: text/html; charset=utf-8\n"
            "Content-Transfer-Encoding: base64\n",
            "PGh0bWw+PGJvZHk+PHA+TWVldGluZyBhYm91dCA8Yj5idWRnZXQ8L2I+IHRvbW9ycm93ICZhbXA7IG1vcmU8L3A+PHNjcmlwdD5z\n"
            "ZWNyZXRzY3JpcHQoKTwvc2NyaXB0PjwvYm9keT48L2h0bWw+\n")},
      {"japanese", 0,
       mail("From: taro@example.jp\nTo: ann@example.org\nSubject: =?ISO-2022-JP?B?GyRCMnE1RBsoQg==?=\n"
            "Date: Mon, 6 Mar 2023 10:00:00 +0900\nContent-Type: text/plain; charset=ISO-2022-JP\n",
            "\x1b$BEl5~\x1b(B \x1b$B2q5D\x1b(B \x1b$BM=Dj\x1b(B\n")},
      {"russian", 0,
       mail("From: ivan@example.ru\nTo: ann@example.org\nSubject: =?KOI8-R?B?8NLJ18XU?=\n"
            "Date: Tue, 7 Mar 2023 10:00:00 +0300\nContent-Type: text/plain; charset=koi8-r\n"
            "Content-Transfer-Encoding: 8bit\n",
            "\xf0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2 \xcf\xd4\xde\xa3\xd4\n")},
      {"cafe", 0,
       mail("From: Eve <eve@example.org>\nTo: ann@example.org\nSubject: =?UTF-8?B?Q2Fmw6kgZMOpasOgIHZ1?=\n"
            "Date: Wed, 8 Mar 2023 10:00:00 +0000\nContent-Type: multipart/alternative; boundary=b1\n",
            "--b1\nContent-Type: text/plain; charset=utf-8\n\nSee you at the caf\xc3\xa9.\n--b1\n"
            "Content-Type: text/html; charset=utf-8\n\n<p>See you at the <i>caf\xc3\xa9</i>.</p>\n--b1--\n")},
      {"budget", 3,
       mail("From: Bob <bob@example.org>\nTo: ann@example.org\nSubject: Budget review\n"
            "Date: Sat, 1 Apr 2023 10:00:00 +0000\n",
            "Numbers for the budget are in.\n")},
  };
}

// Each test gets a fresh site with the templates and settings, a mailbox with folders 3 and 4, and
// the generated mail already added. ids_ lets expectations name messages instead of ids.
class SearchRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& t : kTemplates) site_.tpl(t[0], t[1]);
    site_.ini("hash_method 2\npop_timeout 5\npop_retry 0\nlog search\n");
    mb_ = std::make_unique<Mailbox>(site_);
    // The folders are created before any message is added, because "budget" is filed into folder
    // 3.
    mb_->folder(3, "Work");
    mb_->folder(4, "Old");
    for (const Msg& m : generated()) add(m.name, m.fld, m.text);
  }

  // Stores the (folder, id) pair that Mailbox::add returns; adding under a name already used
  // overwrites the earlier entry.
  void add(const std::string& name, int fld, const std::string& text) { ids_[name] = {fld, mb_->add(text, fld)}; }

  // search - the rows of a search page as "fld:id", and the whole page.
  std::vector<std::string> search(const std::string& q, const std::string& fld = "all", std::string* page = nullptr) {
    // The query is URL-encoded, so non-ASCII terms travel as percent escapes. The fld value is
    // passed as written, which is how the "../3" case reaches the program unchanged.
    const CgiResult r = site_.get("cmd=search&q=" + url_encode(q) + "&fld=" + fld + "&utoken=" + mb_->token());
    const std::string body = r.body();
    if (page != nullptr) *page = body;
    // Every search page must carry the SEARCH line, even with no rows or with an error message. A
    // page from another template therefore fails here instead of silently yielding an empty row
    // list.
    EXPECT_THAT(body, HasSubstr("SEARCH total=")) << body;
    std::vector<std::string> out;
    // The text between "ROW fld=" (8 characters) and " s=" looks like "3 id=17". Replacing " id="
    // (4 characters) with ":" turns it into "3:17". ++p moves past the current match so the next
    // find cannot return it again.
    for (std::size_t p = 0; (p = body.find("ROW fld=", p)) != std::string::npos; ++p) {
      const std::size_t e = body.find(" s=", p);
      std::string k = body.substr(p + 8, e - p - 8);
      k.replace(k.find(" id="), 4, ":");
      out.push_back(k);
    }
    return out;
  }

  // rows - what search gives for the named messages, in that order.
  std::vector<std::string> rows(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) {
      const auto& [f, id] = ids_.at(n);
      out.push_back(std::to_string(f) + ":" + std::to_string(id));
    }
    return out;
  }

  // Sends a form-encoded POST with the session token first, each field name and value URL-encoded.
  CgiResult post(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body = "utoken=" + mb_->token();
    for (const auto& [k, v] : fields) body += "&" + url_encode(k) + "=" + url_encode(v);
    return site_.post("", body);
  }

  std::string db_path() {
    // Sets up the program's request state inside the test process and selects the mailbox's user.
    // user_fname then resolves search.db inside that user's directory; without these two calls the
    // path would not point at that user's file.
    start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
    user_set_current(mb_->identity());
    return user_fname("search.db");
  }

  Site site_;
  std::unique_ptr<Mailbox> mb_;
  // Folder and id as they were when the message was added; moves and copies do not update them, so
  // the move test reads the new id from the search rows.
  std::map<std::string, std::pair<int, int>> ids_;
};

// All queries run against the one mailbox SetUp builds. Date bounds can be traced through
// generated(): "after:2023-03-06" keeps the 6 Mar message, so the day itself counts.
// "before:2023-02" drops the 1 Feb message, leaving only the 10 Jan one.
TEST_F(SearchRequest, QueryTable) {
  struct Case {
    const char* q;
    std::initializer_list<const char*> want;  // newest first
  };
  const Case cases[] = {
      {"report", {"report"}},
      {"REPORT annual", {"report"}},
      {"\"annual report\"", {"report"}},
      {"\"report annual\"", {}},
      {"repo*", {"report"}},
      {"figures-2022.pdf", {"report"}},  // attachment name (and the body's "figures")
      {"pdf", {"report"}},
      {"JVBERi0xLjQKJcfsj6IKbm90aGluZyBoZXJl", {}},  // attachment bytes are not text
      {"grüße", {"latin1"}},
      {"köln", {"latin1"}},
      {"koln", {"latin1"}},  // accents folded
      {"straßenfest", {"latin1"}},
      {"müller", {"latin1"}},
      {"東京", {"japanese"}},
      {"会議", {"japanese"}},
      {"привет", {"russian"}},
      {"отчёт", {"russian"}},
      {"café", {"cafe"}},
      {"cafe deja", {"cafe"}},
      {"budget", {"budget", "html"}},
      {"budget folder:Work", {"budget"}},
      {"budget folder:work", {"budget"}},
      {"secretscript", {}},  // scripts of HTML mail are not text
      {"tomorrow", {"html"}},
      {"from:ann", {"report"}},
      {"from:carol budget", {"html"}},
      {"to:dave", {"html"}},  // Cc counts as a recipient
      {"to:bob", {"report"}},
      {"subject:budget", {"budget"}},
      {"subject:\"budget review\"", {"budget"}},
      {"after:2023-03-06", {"budget", "cafe", "russian", "japanese"}},
      {"before:2023-02", {"report"}},
      {"after:2023-02-01 before:2023-03-01", {"latin1"}},
      {"after:2023-04-02", {}},
      {"nothingmatchesthis", {}},
      {"\"unclosed phrase", {}},
      {"a\"b\"\"c", {}},
  };
  for (const Case& c : cases) {
    // Adds the query to any failure message, so a failing case in the loop can be identified.
    SCOPED_TRACE(c.q);
    EXPECT_EQ(search(c.q), rows(c.want));
  }
  // One folder by the scope field; a folder that does not exist is refused.
  EXPECT_EQ(search("budget", "0"), rows({"html"}));
  std::string page;
  // An invalid scope is reported but does not narrow the search: both matches from all folders
  // still come back.
  EXPECT_EQ(search("budget", "../3", &page), rows({"budget", "html"}));
  EXPECT_THAT(page, HasSubstr("Invalid folder number"));
  EXPECT_EQ(search("budget folder:Nowhere", "all", &page), rows({}));
  EXPECT_THAT(page, HasSubstr("error=[There is no folder named Nowhere"));
  // Month 13 is refused as a date, giving no rows and a message about the expected format.
  EXPECT_EQ(search("before:2023-13-01", "all", &page), rows({}));
  EXPECT_THAT(page, HasSubstr("error=[Dates are written like"));
}

// The added message puts markup in both subject and body. The subject must come out escaped with
// the match wrapped in <mark>, and the excerpt must mark the match too. Folder 0 must be shown by
// name, the link must separate its parameters with &amp;, and no raw <script> may appear anywhere
// on the page.
TEST_F(SearchRequest, RowsMarkMatchesAndEscapeMail) {
  add("xss", 0,
      mail("From: Mallory <m@example.org>\nSubject: <b>bold</b> offer\nDate: Thu, 9 Mar 2023 10:00:00 +0000\n",
           "Click <script>here</script> for the offer of the year.\n"));
  std::string page;
  const std::vector<std::string> got = search("offer", "all", &page);
  ASSERT_EQ(got, rows({"xss"}));
  EXPECT_THAT(page, HasSubstr("s=[&lt;b&gt;bold&lt;/b&gt; <mark>offer</mark>]"));
  EXPECT_THAT(page, HasSubstr("<mark>offer</mark> of the year"));
  EXPECT_THAT(page, HasSubstr("f=[New Mail]"));
  EXPECT_THAT(page, HasSubstr("cmd=item&amp;utoken="));
  EXPECT_THAT(page, HasSubstr("item=" + std::to_string(ids_["xss"].second) + "&amp;fld=0"));
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST_F(SearchRequest, PagedNewestFirst) {
  // The page size is set before the five messages are added. With 5 matches and 2 per page, the
  // pages start at 0 (14, 13), 2 (12, 11) and 4 (10).
  mb_->settings([](UserRecord& u) { u.xpage_size = 2; });
  for (int d = 10; d < 15; ++d)
    add("p" + std::to_string(d), 4,
        mail("From: x@example.org\nSubject: paging " + std::to_string(d) + "\nDate: " + std::to_string(d) +
                 " May 2023 10:00:00 +0000\n",
             "pagingword\n"));
  std::string page;
  EXPECT_EQ(search("pagingword", "all", &page), rows({"p14", "p13"}));
  EXPECT_THAT(page, HasSubstr("total=5"));
  EXPECT_THAT(page, HasSubstr("prev=[]"));
  // Takes the text between "next=[" (6 characters) and the closing bracket.
  const std::size_t n = page.find("next=[") + 6;
  std::string next = page.substr(n, page.find(']', n) - n);
  ASSERT_THAT(next, HasSubstr("start=2"));
  // Keeps only the query string after '?' and turns each HTML-escaped &amp; back into &, so the
  // link can be sent as a GET exactly as a browser would follow it.
  std::string q = next.substr(next.find('?') + 1);
  for (std::size_t a; (a = q.find("&amp;")) != std::string::npos;) q.replace(a, 5, "&");
  const std::string second = site_.get(q).body();
  EXPECT_THAT(second, HasSubstr("ROW fld=4 id=" + std::to_string(ids_["p12"].second)));
  EXPECT_THAT(second, HasSubstr("ROW fld=4 id=" + std::to_string(ids_["p11"].second)));
}

TEST_F(SearchRequest, RightAfterMoveCopyDeleteAndRebuild) {
  ASSERT_EQ(search("report"), rows({"report"}));
  const int id = ids_["report"].second;
  // Move to Work: found there, not in the inbox.
  ASSERT_THAT(post({{"fld", "0"}, {"sel_" + std::to_string(id), "on"}, {"dstfld", "3"}, {"movesel", "Move"}}).body(),
              Not(HasSubstr("ERROR")));
  std::vector<std::string> got = search("report");
  ASSERT_EQ(got.size(), 1U);
  // A move gives the message a new id in the target folder, so only the folder prefix is checked.
  EXPECT_EQ(got[0].substr(0, 2), "3:");
  EXPECT_EQ(search("report", "0"), rows({}));
  // Copy back to the inbox: found twice.
  const int moved = std::stoi(got[0].substr(2));
  (void)post({{"fld", "3"}, {"sel_" + std::to_string(moved), "on"}, {"dstfld", "0"}, {"copysel", "Copy"}});
  got = search("report");
  ASSERT_EQ(got.size(), 2U);
  // Both copies have the same date, so their order is not fixed; sorting puts "0:..." before
  // "3:...".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0].substr(0, 2), "0:");
  EXPECT_EQ(got[1], "3:" + std::to_string(moved));
  // Delete the one in Work: only the copy is left (the trash holds the other).
  (void)post({{"fld", "3"}, {"sel_" + std::to_string(moved), "on"}, {"delsel", "Delete"}});
  got = search("report folder:Work");
  EXPECT_EQ(got, rows({}));
  // Rebuilding the indexes drops the search index; the next search builds it.
  const std::string db = db_path();
  ASSERT_TRUE(fs::exists(db));
  (void)post({{"rebuild_indexes", "1"}});
  EXPECT_FALSE(fs::exists(db));
  // The first search rebuilds the index and the second reads what was built. Equal results, with
  // both budget rows present, show that the rebuild was complete on first use.
  EXPECT_EQ(search("budget"), search("budget"));
  EXPECT_EQ(search("budget").size(), 2U);
  EXPECT_EQ(search("report", "3").size(), 0U);
}

TEST_F(SearchRequest, StubBodyFetchedIsIndexed) {
  // A stub: the header only, the body still on the server.
  const int id = mb_->add(
      fld_stub_text("Large export", "Thu, 9 Mar 2023 10:00:00 +0000", "big@example.org", "left on the server"), 0,
      "rbody,");
  // The stub's subject is searchable; its body and the explanation text inside it are not.
  EXPECT_EQ(search("large export").size(), 1U);
  EXPECT_EQ(search("spreadsheetword").size(), 0U);
  EXPECT_EQ(search("server").size(), 0U);  // the explanation is not mail
  // The body arrives as the fetch leaves it: the file rewritten, then the
  // record's flag taken off and the index written.
  write_file(mb_->path(0, id), mail("From: big@example.org\nSubject: Large export\n"
                                    "Date: Thu, 9 Mar 2023 10:00:00 +0000\n",
                                    "The spreadsheetword rows follow.\n"));
  // Edits the folder directly inside the test process, as the fetch would. The request state and
  // current user must be set first, as in db_path.
  start_request(site_.dir(), read_file(site_.dir().file("ondral.ini")));
  user_set_current(mb_->identity());
  ASSERT_TRUE(fld_readxov(0));
  // Clearing "rbody," from the record's flags marks the body as present. fld_write then saves the
  // folder, and the next search must index the new body.
  flag_remove(fld_getrec(fld_findid(id))->at(kFFlags), "rbody,");
  ASSERT_TRUE(fld_write(0));
  EXPECT_EQ(search("spreadsheetword"), std::vector<std::string>{"0:" + std::to_string(id)});
}

TEST_F(SearchRequest, KilledBeforeTheIndexUpdateIsRepaired) {
  ASSERT_EQ(search("budget"), rows({"budget", "html"}));
  const std::string db = db_path();
  // Saved right after the first search built the index, before the cache changes.
  const std::string saved = read_file(db);
  // The cache changes; the index is left as a process killed right after
  // the change (before any index update) leaves it.
  const int id = ids_["budget"].second;
  (void)post({{"fld", "3"}, {"sel_" + std::to_string(id), "on"}, {"dstfld", "4"}, {"movesel", "Move"}});
  // Putting the old bytes back leaves an index that still places the message in folder 3. The
  // search must notice that the cache changed and report folder 4.
  write_file(db, saved);
  const std::vector<std::string> got = search("budget");
  ASSERT_EQ(got.size(), 2U);
  // The moved message is the newest match, so it must be the first row.
  EXPECT_EQ(got[0].substr(0, 2), "4:");
  EXPECT_EQ(search("budget", "3"), rows({}));
  // A damaged index is made again, not believed.
  write_file(db, "this is not a database at all, just bytes");
  // The garbage file must be replaced by a rebuilt index, and the log must record that it could
  // not be used.
  EXPECT_EQ(search("budget").size(), 2U);
  EXPECT_THAT(site_.log(), HasSubstr("unusable"));
}

TEST_F(SearchRequest, CorpusMailbox) {
  // ONDRAL_SOURCE_DIR comes from the build; without the corpus directory the test is skipped
  // rather than failed.
  const fs::path root = fs::path(ONDRAL_SOURCE_DIR) / ".." / "shared" / "corpora" / "stalwart-mail-parser" / "eml";
  if (!fs::exists(root)) GTEST_SKIP() << "no corpora";
  int argentina = -1;
  int n = 0;
  for (const char* sub : {"rfc", "thirdparty"})
    for (const auto& e : fs::directory_iterator(root / sub)) {
      if (e.path().extension() != ".eml") continue;
      // Each corpus file is converted to CRLF and filed in folder 4, so a scope of "4" searches
      // only corpus mail.
      const int id = mb_->add(to_crlf(read_file(e.path().string())), 4);
      if (e.path().filename() == "002.eml" && std::string(sub) == "rfc") argentina = id;
      ++n;
    }
  // Guards against a directory that exists but held almost no .eml files.
  ASSERT_GT(n, 10);
  EXPECT_EQ(search("argentina", "4"), std::vector<std::string>{"4:" + std::to_string(argentina)});
  std::string page;
  // A very common word must still give results, with an empty error message rather than a refusal.
  EXPECT_FALSE(search("the", "4", &page).empty());
  EXPECT_THAT(page, HasSubstr("error=[]"));
}

}  // namespace
}  // namespace ondral::test

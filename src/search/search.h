// search.h - the full-text search of a user's cached mail: the index and
//            the search page
//
// Each user's directory holds "search.db", an SQLite database with a
// full-text table over every cached message (subject, sender, recipients,
// body text, attachment names) and the date of each. The folders and
// message files stay the truth: the index is derived from them and may be
// deleted at any moment (the next search builds it again).
//
// Keeping it up to date: the index records, for each folder, the identity
// of the folder's index file (size, change time, inode) as it was when the
// folder was last indexed, and for each message the identity of its file.
// Every search first compares them with the disk, under the user's lock:
// a folder whose index file is unchanged is skipped without reading it; in
// a changed one, the messages added (a fetch, a move or copy in), removed
// (a move out, a delete) or rewritten (a stub whose body was fetched) are
// indexed or dropped, in one transaction with the folder's new identity.
// A process killed between a change of the cache and the index update
// therefore leaves an identity that no longer matches, and the next search
// repairs it; one killed inside the update leaves SQLite's journal, which
// rolls the half-done transaction back. A database that cannot be read
// (damaged, another version) is deleted and built again. Rebuilding the
// folder indexes deletes it too.
//
// A first search over a large cache (an upgraded one) indexes for at most
// kSearchSliceMs per request: when that is not enough, the page says how
// far the index has come and reloads itself to go on (template variable
// "s_building"), so no request runs for long.
//
//   cmd=search&q=from:ann+"annual report"&fld=all&start=0
//
// Page variables: "q" (the query, escaped), "s_fld" ("all" or the folder
// number searched), "s_total" (results), "s_first"/"s_last" (numbers of the
// rows shown), "b_search_prev"/"b_search_next" (links to the newer and
// older pages, unset when none), "s_building" (messages indexed so far and
// the total, while the first build goes on), "s_fldlist" (option list of
// the folders, the one searched selected); per row (the "%%begin_list%%"
// section, written by tpl_show_search) "b_item", "item", "fld",
// "s_folder", "h_subject" (matches marked with <mark>), "h_from",
// "h_from_trim", "h_date", "h_date_trim", "s_excerpt" (a short piece of the
// body around the matches, marked the same way), "list_i". Every value that
// comes from mail or the query is HTML-escaped.
//
// State:    SearchState (the result rows of the request's search, whether
//           the list section is the search's), owned here, reset by
//           search_reset(). The database handle lives only inside one call.
// Reads:    form fields q, fld, start, page; g_ui (folder names, page
//           sizes); every folder's index and message files (store/fld.h);
//           ini log ("search"); gwml.
// Limits:   kSearchQueryMax bytes of query read (the rest is cut);
//           kSearchSliceMs of indexing per request; kSearchPageMax rows a
//           page; kSearchFileMax bytes of a message file read for the index
//           (the rest is not indexed); kSearchIndexMax bytes of a folder
//           index read (the rest is not indexed); kSearchExcerptTokens
//           words of excerpt.
// Failures: a query with a bad date shows the page with the reason as
//           "error" and no rows; a database that cannot be opened or
//           written is logged and the page says the search is not
//           available; the cache is never written by the search.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_text.h"

namespace ondral {

inline constexpr std::size_t kSearchQueryMax = 500;
inline constexpr long kSearchSliceMs = 1000;
inline constexpr int kSearchPageMax = 200;
inline constexpr std::size_t kSearchFileMax = 64u * 1024u * 1024u;
inline constexpr std::size_t kSearchIndexMax = 64u * 1024u * 1024u;
inline constexpr int kSearchExcerptTokens = 16;
inline constexpr const char* kSearchDbName = "search.db";

// One result row.
struct SearchHit {
  int fld = 0;
  int id = 0;
  std::time_t when = 0;
  std::string date;     // the Date header as written
  std::string subject;  // UTF-8; matches between \x01 and \x02
  std::string sender;
  std::string excerpt;  // likewise
};

// The outcome of bringing the index up to date.
struct SearchSync {
  bool ok = false;       // the database could be opened and written
  bool complete = true;  // every folder indexed (false: the time ran out)
  long indexed = 0;      // messages the index holds
  long total = 0;        // messages the folders hold
  long added = 0;        // messages indexed by this call
  long dropped = 0;      // messages dropped by this call
};

struct SearchState {
  bool listing = false;  // the list section writes search results
  std::vector<SearchHit> hits;
  int first = 0;  // the number of the first row shown, from 1
};

[[nodiscard]] SearchState& search_state();
// search_reset - no results, the list section the message list's.
void search_reset();

// search_sync - brings the current user's index up to date with every
// named folder (see above), spending at most budget_ms (0: no limit).
[[nodiscard]] SearchSync search_sync(long budget_ms);

// search_run - the rows first..first+count-1 (from 0) of the query's
// results, newest first, in folder fld (-1: every folder), and the number
// of all results in total_r. false when the database could not be read.
[[nodiscard]] bool search_run(const SearchQuery& q, int fld, int first, int count, std::vector<SearchHit>& hits_r,
                              long& total_r);

// search_drop - deletes the current user's index (the next search builds
// it again). Logged when the log names "search".
void search_drop();

// search_marked - text with its \x01 .. \x02 marks, HTML-escaped, the
// marked pieces in <mark> elements (WML pages: the marks dropped).
[[nodiscard]] std::string search_marked(std::string_view text, bool wml);

// f_search - the search page (command "search"). 1, or 0 after reporting.
int f_search();

// tpl_show_search - writes the collected list section once per result row
// of the page (the template engine's list writer while the search page is
// shown).
void tpl_show_search();

}  // namespace ondral

// search_text.h - what the search index holds of a message, and what a
//                 search box's text asks for
//
// Two pure cores of the search: search_doc_of turns the text of a cached
// message file into the fields the full-text index keeps, and search_parse
// turns what a user typed into the index's query and its limits.
//
//   SearchDoc d = search_doc_of(file_text);
//   d.subject == "Grüße aus Köln"           (encoded words decoded, UTF-8)
//   d.body    == "Dear Ann, ... "             (text parts and HTML parts as text)
//   d.names   == "report.pdf photo.jpg"      (attachment names)
//
//   SearchQuery q = search_parse("from:ann \"annual report\" after:2024-01");
//   q.match  == "sender : \"ann\" \"annual report\""
//   q.after  == 1704067200                  (2024-01-01 00:00 UTC, included)
//
// Query language: words (all must occur, in any field), "phrases" (the
// words in that order), a word ending in '*' (any word it begins), and
// the fields from:, to: (also Cc), subject: (each followed by a word or a
// "phrase"), folder:NAME (one folder, by name), before:DATE and
// after:DATE, a DATE written YYYY-MM-DD, YYYY-MM or YYYY. after: takes
// the date itself (from its first second, Greenwich time), before: stops
// short of it. Letters are compared without case and without accents
// (the index's tokenizer folds them); any other character separates words.
//
// State:    none.
// Reads:    only the parameters (charset tables of the message layer, the
//           HTML reader of the reading layer).
// Limits:   kSearchDepthMax nested MIME levels and kSearchPartsMax parts
//           read (the rest is not indexed); kSearchBodyMax bytes of body
//           text and kSearchFieldMax bytes of each header field kept (the
//           rest is cut at a character boundary); kSearchHeadMax bytes of
//           header read per part; kSearchTermsMax terms of a query (the
//           rest is ignored).
// Failures: none for a message: any text gives a document, however
//           malformed. A query with a bad date gives SearchQuery::error and
//           no query.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace ondral {

inline constexpr int kSearchDepthMax = 12;
inline constexpr int kSearchPartsMax = 200;
inline constexpr std::size_t kSearchBodyMax = 512 * 1024;
inline constexpr std::size_t kSearchFieldMax = 2000;
inline constexpr std::size_t kSearchHeadMax = 64 * 1024;
inline constexpr int kSearchTermsMax = 32;

// The indexed fields of one message, every one valid UTF-8 without
// control characters (line ends and tabs become blanks, runs of blanks
// one blank).
struct SearchDoc {
  std::string subject;
  std::string sender;      // From
  std::string recipients;  // To and Cc
  std::string date;        // the Date header as written
  std::string body;        // text parts, HTML parts as text, in order
  std::string names;       // attachment names, separated by blanks
  bool stub = false;       // the body is still on the server
};

// search_doc_of - the document of a message file's text. Headers are
// decoded (encoded words, 8-bit text read as the character-set rules of
// the message layer say); a text/plain part (or a part with no type) and
// a text/html part are decoded from base64 or quoted-printable and
// converted from their own character set; HTML is read as text (scripts
// and styles left out). Attached messages are read like the message. A
// stub (a file whose header carries "Ondral_flags: rbody,") keeps its
// header fields and no body: its explanation is not mail.
[[nodiscard]] SearchDoc search_doc_of(std::string_view msg);

// search_clean - text made index-safe: control characters and runs of
// white space become one blank, no blank at either end, bytes that are not
// UTF-8 become U+FFFD; cut to max bytes at a character boundary.
[[nodiscard]] std::string search_clean(std::string_view text, std::size_t max);

// What a search asks for.
struct SearchQuery {
  std::string match;       // the full-text query, "" when only limits were given
  std::string folder;      // folder: the folder's name, "" for every folder
  std::time_t before = 0;  // 0: no limit; else dates before this second
  std::time_t after = 0;   // 0: no limit; else dates from this second on
  std::string error;       // why the query cannot run ("" when it can)
  [[nodiscard]] bool empty() const { return match.empty() && folder.empty() && before == 0 && after == 0; }
};

// search_parse - the query of a search box's text (see the language above).
[[nodiscard]] SearchQuery search_parse(std::string_view text);

// search_date - the first second (UTC) of YYYY-MM-DD, YYYY-MM or YYYY
// ('/' or '.' may stand for '-'). false for any other text or a date out
// of range (years 1970 to 9999, months 1 to 12, days 1 to 31).
[[nodiscard]] bool search_date(std::string_view text, std::time_t& when_r);

}  // namespace ondral

// spell.h - spell checking of the message being written
//
// From the compose page the user checks the spelling of the body: the
// draft (addressees, subject, body) is saved in the user's directory, the
// words the dictionary does not know are found, and the body comes back
// with each of them as a link. A link opens the fix page with up to
// kSpellSuggestMax similar dictionary words; the user picks one, types a
// replacement, or adds the word to the personal word list; "done" goes
// back to the compose page with the corrected text. Each step is a
// request of its own; the two draft files carry the state between them:
//
//   spell.msg   the body as typed, followed by LF
//   spell.dat   "to %s", "cc %s", "bcc %s", "reply %s", "subject %s",
//               "pgpto %s", "attach %d %s" for the four upload slots,
//               "fwdedit %s" when the check came from the forward page,
//               then "word %d %d %s" per unknown word (number from 0,
//               byte offset in the body, the word)
//   words.usr   the personal word list, one word per line
//
//   SpellDict d;
//   d.load_site("apple\nbanana\n");
//   d.add_user("Ondral\n");
//   d.find("Apple");            // true: a word is looked up lower-cased
//   d.similar("banan");         // {"banana"}
//
// The dictionary is the site list "words.dat" of the template directory
// (split at blanks, CR and LF; each word taken as written, so the list
// should be lower case: a word written there with a capital is never
// matched) and the personal list (split at blanks, tabs, CR and LF, each
// word lower-cased). It is rebuilt by every request that needs it: the
// site list is read whole and indexed in place, in byte order (a list
// already in that order, as the shipped one is, is taken as it is).
//
// Suggestions come only from the word's bucket: words whose first two
// bytes agree with it modulo 26 (spell_bucket), which for letters means
// the same first two letters.
//
// Every draft file and the personal list are replaced atomically (a
// temporary file beside them, fsync, rename); the personal list is
// appended to in one write. Nothing a draft file holds is trusted: an
// entry whose offset does not lie in the body, or whose word is not found
// at its offset, is dropped.
//
// State:    none kept between calls; every handler reads the draft and the
//           dictionary anew. Handlers change g_ui (the three remembered
//           compose choices) and the message buffer and ItemState (the
//           corrected body for the compose page).
// Reads:    the form fields message, to, tolist, cc, bcc, reply, subject,
//           pgpto, fwdedit, send_autocc, copyself, addsig, wordi,
//           spell_value, altword, spelledit; the upload slots; ini
//           send_wrap, separator; g_ui.xfolder; gwml.
// Limits:   words of kSpellWordMin to kSpellWordMax bytes are checked;
//           kSpellLookupMax bytes of a word are looked up and scored;
//           kSpellCandidatesMax candidates are scored, kSpellSuggestMax
//           offered, in at most kSpellAltMax bytes of options; a draft
//           holds fewer than kSpellWordsMax unknown words and a body of at
//           most kSpellMsgMax bytes, which replacements may grow to
//           kSpellBodyMax (each by at most kSpellGrowMax bytes); the
//           result page holds at most kSpellShowMax bytes; kSpellDatMax
//           bytes of spell.dat, kWordsDatMax of words.dat, kWordsUsrMax of
//           words.usr are read (longer files are refused, a longer
//           personal list is read to that point); the edit page shows a
//           personal list of at most kSpellEditMax bytes (less than any
//           form field may carry, so a save never cuts it).
// Failures: handlers report through f_error with the texts given beside
//           each and return 0; a failure that would lose what was typed
//           (no dictionary, a draft that cannot be written, a message too
//           long to check) shows the compose page again with the text.
//           File names in page messages are the bare names ("spell.dat"),
//           never paths; the log has the paths. Nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request/form.h"

namespace ondral {

inline constexpr int kSpellBuckets = 729;
inline constexpr std::size_t kSpellWordMin = 3;
inline constexpr std::size_t kSpellWordMax = 29;
inline constexpr std::size_t kSpellLookupMax = 100;
inline constexpr std::size_t kSpellCandidatesMax = 4001;
inline constexpr std::size_t kSpellSuggestMax = 20;
inline constexpr std::size_t kSpellAltMax = 511;
inline constexpr int kSpellWordsMax = 999;
inline constexpr std::size_t kSpellMsgMax = kMimeValueMax;
inline constexpr std::size_t kSpellBodySpare = 1000;
inline constexpr std::size_t kSpellBodyMax = kSpellMsgMax + kSpellBodySpare;
inline constexpr std::size_t kSpellGrowMax = 900;
inline constexpr std::size_t kSpellShowMax = 70000;
inline constexpr std::size_t kSpellDatMax = 1024 * 1024;
inline constexpr std::size_t kWordsDatMax = 64 * 1024 * 1024;
inline constexpr std::size_t kWordsUsrMax = 1024 * 1024;
inline constexpr std::size_t kSpellEditMax = 50000;
inline constexpr std::size_t kSpellEditPerLine = 4;

// ------------------------------------------------------------ dictionary

// spell_bucket - the bucket of a word: (second byte mod 26) + 26 * (first
// byte mod 26), each byte taken as the unsigned 32-bit value of its
// sign-extended self (so 0xE9 counts as 4294967273); a missing byte counts
// as 0. Always 0 to 675.
[[nodiscard]] int spell_bucket(std::string_view word);

// spell_score - how much candidate c looks like word w (both as given; w
// cut to kSpellLookupMax): 3 for each position i below |c| where the two
// agree; then 2 for each position j from 1 where c[j] equals w[j-1];
// then 1 for each j from 2 where c[j] equals w[j-2] - a byte counted once
// is not counted again, in either word - minus the difference of the
// lengths.
//   spell_score("teh", "the") == 3 + 2 + 0 - 0 == 5
[[nodiscard]] int spell_score(std::string_view w, std::string_view c);

// SpellDict - the site list and the personal list, for lookups and
// suggestions. The site text is owned and indexed in place.
class SpellDict {
 public:
  // load_site - the site list: text split at blanks, CR and LF, each word
  // as written, at most kWordsDatMax bytes of it. Replaces an earlier site
  // list.
  void load_site(std::string_view text);

  // load_site_fd - the same for the first size bytes (at most kWordsDatMax)
  // of an open file, read straight into place. false, with errno set, when
  // they cannot be read whole (the list is then empty).
  [[nodiscard]] bool load_site_fd(int fd, std::size_t size);

  // add_user - the personal list: split at blanks, tabs, CR and LF, each
  // word lower-cased (ASCII).
  void add_user(std::string_view text);

  // find - the word (cut to kSpellLookupMax, lower-cased) is in either list.
  [[nodiscard]] bool find(std::string_view word) const;

  // similar - up to kSpellSuggestMax different words of the word's bucket
  // (the word cut to kSpellLookupMax and lower-cased), best score first,
  // equal scores in byte order. At most kSpellCandidatesMax words of the
  // bucket are scored: the personal words, newest first, then the site
  // words from the end of the index.
  [[nodiscard]] std::vector<std::string> similar(std::string_view word) const;

  // size - the number of words of both lists.
  [[nodiscard]] std::size_t size() const { return index_.size() + user_.size(); }

 private:
  // site_word - the word that starts at byte `at` of the site text (it
  // ends at the next separator; a LF is kept after the text as a stop).
  [[nodiscard]] std::string_view site_word(std::uint32_t at) const;
  // site_compare - that word against v in byte order: <0, 0 or >0.
  [[nodiscard]] int site_compare(std::uint32_t at, std::string_view v) const;
  void index_site();

  std::unique_ptr<char[]> site_;  // the site list's text, not zero-filled first
  std::size_t site_len_ = 0;
  std::vector<std::uint32_t> index_;        // where each site word starts, in byte order of the words
  std::array<std::uint32_t, 257> first_{};  // where in index_ each first byte begins
  std::vector<std::string> user_;           // the personal words, as added
  std::vector<std::string> user_sorted_;
};

// spell_read_dict - the site list at path into dict. 1; 0 when the file
// cannot be read (errno says why); -1 when it is larger than kWordsDatMax.
// Nothing is logged.
[[nodiscard]] int spell_read_dict(const std::string& path, SpellDict& dict);

// ---------------------------------------------------------------- words

// One word of the body: its byte offset and its text.
struct SpellWord {
  std::size_t offset = 0;
  std::string word;
};

// spell_next_word - the next word of text from pos: bytes of
// "/:\"'<>()[]0123456789 \r\n\t" are skipped, the word runs to the next
// blank, CR, LF or TAB, and bytes of "!/\"'<>()[]0123456789.,:;?" at its
// end are dropped; words shorter than kSpellWordMin or longer than
// kSpellWordMax are passed over. true with word_r filled and pos_r after
// the word; false at the end of the text.
[[nodiscard]] bool spell_next_word(std::string_view text, std::size_t& pos_r, SpellWord& word_r);

// spell_scan - the words of body the dictionary does not know, in order.
// false (words_r holding the first kSpellWordsMax) when there are
// kSpellWordsMax or more.
[[nodiscard]] bool spell_scan(std::string_view body, const SpellDict& dict, std::vector<SpellWord>& words_r);

// ---------------------------------------------------------------- draft

// The draft of a spell check: what spell.dat and spell.msg hold.
struct SpellDraft {
  std::string to, cc, bcc, reply, subject, pgpto;
  std::array<std::string, kUploadSlots> attach;  // names of the files that were attached
  std::string fwdedit;                           // the check came from the forward page
  std::vector<std::string> other;                // lines of spell.dat this version does not know
  std::string body;
  std::vector<SpellWord> words;  // the unknown words, in body order
};

// spell_dat_format - the text of spell.dat. A CR or LF inside a value is
// written as a blank, so that no value can start a line of its own.
[[nodiscard]] std::string spell_dat_format(const SpellDraft& d);

// spell_dat_parse - reads spell.dat text into d (whose body is already
// set). A "word" line whose offset is not a number, whose word is empty,
// that does not come after the one before it, or whose word is not found
// in the body at its offset is dropped and counted in dropped_r. The
// number of words kept, or minus the number of "word" lines when there are
// kSpellWordsMax or more (d.words then holds nothing).
[[nodiscard]] int spell_dat_parse(std::string_view text, SpellDraft& d, int& dropped_r);

// How spell_change ended.
enum class SpellChange {
  kDone,
  kBadNumber,   // "spell_change: w=%d value invalid" (logged)
  kNoValue,     // "spell_change: val=NULL" (logged)
  kLineBreak,   // the replacement holds a CR or LF: nothing changes
  kOldMissing,  // "str_replace failed as old word missing\n"
  kTooLong,     // "str_replace failed as new word too long\n": more than
                // kSpellGrowMax longer than the word, or the body would
                // pass kSpellBodyMax
};

// spell_change_text - replaces unknown word w of the draft by val: when
// the word begins with a capital A-Z and val with a small a-z, that letter
// becomes a capital (no other byte is changed); the body is edited at the
// word's offset, later offsets move by the difference and the entry takes
// the new text. Nothing changes unless the result is kDone.
[[nodiscard]] SpellChange spell_change_text(SpellDraft& d, int w, std::optional<std::string_view> val);

// ---------------------------------------------------------------- pages

// spell_encode - text for a page (value_encode in the page's style), of any
// length: escaped in pieces, so no length cap of the encoder cuts it.
[[nodiscard]] std::string spell_encode(std::string_view text);

// spell_show_text - the body for the result page: wrapped at width by what
// the reader sees (wrap of sending/mime_enc.h on the plain text, so the
// links take no room), CRs removed, escaped (text_encode2), each unknown
// word replaced by "<a href=\"LINK&amp;wordi=N&amp;fld=F\">WORD</a>"
// with WORD escaped; on WML pages each line ends with "<br/>". link is
// the escaped address of the fix page up to its token.
[[nodiscard]] std::string spell_show_text(const SpellDraft& d, std::string_view link, int fld, long width, bool wml);

// spell_alt_list - the suggestions as options: the first as "<option
// value=\"W\">W" (bare W with separator set), the others as
// "</option>\n<option value=\"W\">W", each W escaped (spell_encode), as
// many as fit in kSpellAltMax bytes. Templates close the last option.
[[nodiscard]] std::string spell_alt_list(const std::vector<std::string>& words, bool separator);

// spell_alt_more - the suggestions as further options, every one as
// "</option>\n<option value=\"W\">W" (escaped, within kSpellAltMax
// bytes), for a template that writes its own first option.
[[nodiscard]] std::string spell_alt_more(const std::vector<std::string>& words);

// spell_edit_text - the personal list for its edit box: its words four to
// a line, a blank after each of the first three and LF after the fourth.
[[nodiscard]] std::string spell_edit_text(std::string_view words_usr);

// spell_save_text - the edited list as words.usr: the words of the text
// (separated by commas, semicolons, blanks, tabs, CR or LF), one per line.
[[nodiscard]] std::string spell_save_text(std::string_view edited);

// -------------------------------------------------------------- requests

// r_spell_check - the "spell_check" button of the compose page: saves the
// draft, finds the unknown words and shows the result page. Texts: "Could
// not init spell checker (%s) \n", "Could not write (%s) \n", "You must
// re-enter attachment fields after doing spell check", "Message to long to
// spell check".
int r_spell_check();

// r_spell_show - the result page ("sp_show": "spell_list", "nwrong"), or
// "Too many spelling errors spell check" when it would pass
// kSpellShowMax. Texts of a missing draft: "Could not read (%s) \n",
// "Message too long to spell check: (%d words)".
int r_spell_show();

// f_spell_fix - the fix page of word "wordi" ("sp_fix": "list_alt",
// "alt_options" (spell_alt_more), "wordi", "word"); a number above kSpellWordsMax is logged ("w value to
// large") and 0 is used.
int f_spell_fix();

// r_spell_set / r_spell_alt - replace word "wordi" by "spell_value" /
// "altword" and show the result page.
int r_spell_set();
int r_spell_alt();

// r_spell_add - appends "spell_value" and LF to words.usr ("Could not
// append to (%s) (%s) \n") and shows the result page.
int r_spell_add();

// r_spell_edit - the personal list in an edit box ("sp_edit":
// "spelledit").
int r_spell_edit();

// r_spell_save - words.usr from the field "spelledit" ("Cannot write (%s)
// (%s) \n"), then the result page.
int r_spell_save();

// r_spell_done - the compose page ("fwdedit" when the check came from the
// forward page, else "send") with the draft's addressees and the corrected
// body ("h_subject", "h_from", "a_from", "h_cc", "h_bcc", "reply",
// "prev_attach", "prev_attach2".., "h_message", and the body in the
// message buffer for %%quote_body%%); the draft files are removed.
int r_spell_done();

// spell_cli - the "-spell" command-line test: loads the site list at path
// (no personal list) and answers "Right\n" or "Wrong\n" to each line read
// after the prompt "Enter word ", until the end of input. 0, or 1 when the
// list could not be loaded ("Could not init spell checker (%s) \n").
[[nodiscard]] int spell_cli(std::FILE* in, std::FILE* out, const std::string& path);

}  // namespace ondral

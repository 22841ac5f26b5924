// rules.h - filtering rules: new mail moved, copied, forwarded or deleted
//           as it arrives, the rule log, and the rules page
//
// A user keeps up to kMaxRules rules in the settings file (accounts/user.h
// Rule, the "rule" lines). Each names what it tests (a header of the
// message, or its body), the text looked for, and an action with its
// target. When a message's body has been downloaded into the new-mail
// folder, by a new-mail check or when a stub's body is fetched because the
// user opened it, the rules are tried from number 0 up:
//
//   rule 0  Subject contains "invoice"  Copy    to folder "Accounts"
//   rule 1  From    contains "@shop.example"  Move to folder "Shopping"
//   rule 2  Body    contains "unsubscribe"    Delete
//
// A rule matches when the tested text contains the rule's text anywhere
// (ASCII letters compared without case unless the rule asks for exact
// capitals). A header is tested as the folder index holds it and, when it
// holds encoded words, also as decoded text; the body is the whole message
// file, headers included, read in pieces of kBodyChunk bytes. A rule with
// no text, an unknown or "(No Rule)" header, or an unknown action does
// nothing. On a match:
//   Move     files the message in the folder and ends the rules (the copy
//            is made first; only when it is safely there is the message
//            taken out of new mail and, while still on the server, deleted
//            there);
//   Copy     files a copy and goes on with the next rule;
//   Forward  sends the message unchanged to the rule's address (with the
//            Resent- headers and this installation's loop marker) and goes
//            on; a message that already carries the marker, or a rule whose
//            address is one of the user's own, forwards nothing;
//   Delete   deletes it the way the user's delete does (through the trash,
//            and on the server) and ends the rules: nothing is left to act on.
// An action that fails (unknown folder, failed copy or forward) ends the
// rules for that message and leaves it where it is. Every action taken, and
// every failure, adds a line to the rule log, which the next page shows as
// the page variable "rule_log".
//
// The rules page (template "rules", commands "rules" and "rules_save")
// lists the rules and four empty rows for new ones, and saves them from a
// form posted with the session token. A save refuses, with a message, a
// Delete rule whose text is part of ini no_delete, a Forward rule without
// an address or to one of the user's own addresses (the own address, the
// default reply address, the reply address of any account; bare addresses
// compared ignoring case, after short names are completed as sending
// completes them), and a Move or Copy rule without a folder: the row is kept
// with its action taken off (and, for no_delete, the text "Invalid"), so
// nothing typed is lost and nothing forwards to the user. Rows left at
// "(No Rule)", rows without text and the row whose Delete button was
// pressed are dropped, and the rest renumbered from 0.
//
// State:    RuleState (the rule log of the request, the guard against
//           applying the rules inside a rule's own action), owned here,
//           reset by rules_reset().
// Reads:    g_ui (rules, nrules, folder names, reply addresses, the POP
//           accounts); the new-mail folder's index in memory (store/fld.h);
//           the message buffer (a forward loads the message there); ini
//           log ("rules"), no_delete, no_trash, separator; gwml, gbr; form
//           fields r_header, r_contains, r_action, r_dstfld, r_addr,
//           r_iscase (each with the row number), rule_del, page.
// Limits:   kRuleLogMax = 9999 bytes of rule log (a line that would pass it
//           is left out; the log file still gets it); kRulePatternMax bytes
//           of a rule's text and of a header compared; kBodyChunk bytes of a
//           message line compared at a time (text split across two pieces
//           is not found); kRuleOptionsMax bytes per option list of the
//           page (an entry that would pass it is left out); kRuleLabelMax
//           bytes of an option's value and label; kRuleNewRows empty rows;
//           a save reads rows up to the rule count plus kRuleFormSlack.
// Failures: actions return 1/0 and explain themselves in the rule log;
//           the page and the save report through f_error with the texts
//           below and still show the page. Nothing throws; a message is
//           never left in neither folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/user.h"

namespace ondral {

inline constexpr std::size_t kRuleLogMax = 9999;
inline constexpr std::size_t kRulePatternMax = 511;
inline constexpr std::size_t kBodyChunk = 510;
inline constexpr std::size_t kRuleOptionsMax = 10000;
inline constexpr std::size_t kRuleLabelMax = 90;
inline constexpr int kRuleNewRows = 4;
inline constexpr int kRuleFormSlack = 10;

// What a rule tests (rhdr): the names as stored, untranslated, in order.
inline constexpr int kRuleHeaderCount = 7;
inline constexpr const char* kRuleHeaders[kRuleHeaderCount] = {"(No Rule)", "From",   "Subject", "To",
                                                               "Body",      "Sender", "CC"};
// The record field each name tests (rhdri, store/fld.h RecField);
// kRuleNoField for "(No Rule)", kRuleBody for the message file.
inline constexpr int kRuleNoField = -1;
inline constexpr int kRuleBody = -2;
inline constexpr int kRuleHeaderFields[kRuleHeaderCount] = {kRuleNoField, 5, 4, 7, kRuleBody, 17, 9};

// The actions (ract), in English; a rule stores the name as translated for
// the user's language, and is compared with the translation.
enum class RuleAction { kNone, kMove, kCopy, kForward, kDelete };
inline constexpr int kRuleActionCount = 5;
inline constexpr const char* kRuleActions[kRuleActionCount] = {"(No action)", "Move", "Copy", "Forward", "Delete"};

struct RuleState {
  std::string rule_str;  // the rule log of this request
  bool running = false;  // do_rules is acting: a body fetched by an action
                         // does not start the rules again
};

[[nodiscard]] RuleState& rule_state();

// rules_reset - an empty rule log.
void rules_reset();

// ---------------------------------------------------------- applying rules

// do_rules - applies the user's rules to the message with this id in the
// new-mail folder, whose index must be the current one (folder 0, as a
// check or a stub's fetch leaves it). The record may be gone from the
// index afterwards (moved or deleted): callers look it up again by id.
// 1 when every action taken succeeded (also when none matched), 0 when an
// action failed (the rule log says why; the message stays where it is).
int do_rules(int id);

// rules_fetch_hook - do_rules for the retrieval's hook (retrieval/pop.h
// PopHooks::rules): nothing when the current index is not folder 0 or the
// rules are already acting.
void rules_fetch_hook(int id);

// do_arule_move / do_arule_copy / do_arule_fwd / do_arule_del - one action
// of rule r on the message with this id in folder 0 (see the file
// comment). Each first adds its line to the rule log: "Moving (%s %s) to
// (%s) matched (%s)\n", "Copying (%s %s) to (%s) matched (%s)\n",
// "Forwarding (%s %s) to (%s) matched (%s)\n", "Deleted (%s %s) matched
// (%s)\n" (subject and From decoded, the target, the rule's text). An
// unknown folder adds "copy: Could not find folder (%s)\n". 1 or 0.
int do_arule_move(int id, const Rule& r);
int do_arule_copy(int id, const Rule& r);
int do_arule_fwd(int id, const Rule& r);
int do_arule_del(int id, const Rule& r);

// body_find - 1 when the message file at path holds text (see
// body_find_text); 0 otherwise, and for a file that cannot be opened
// (logged "Failed to open %s %s\n").
[[nodiscard]] int body_find(const std::string& path, std::string_view text, bool case_sensitive);

// rule_err - adds a line to the rule log (left out when the log would pass
// kRuleLogMax) and, when ini log has "rules", logs "Rules: %s".
void rule_err(std::string_view text);

// rule_set - "rule_log": the log without its last line end, each line
// escaped for the page and ended by gbr; nothing when the log is empty.
// The template engine's init hook calls it before every page.
void rule_set();

// ------------------------------------------------------------- the page

// tpl_show_rules - the rules section ("%%begin_rules%%" ..
// "%%end_rules%%"): once per rule and for kRuleNewRows empty rows, with
// the variables n (row number), r_num (n + 1), r_title ("Rule N" or "New
// rule"), r_headers, r_actions, r_folders (option lists, see
// rule_option_list), r_hdr, r_act, r_fld (the values chosen, for WML
// selects), r_contains, r_addr (escaped), r_iscase ("checked" or ""),
// r_case ("on" or "no"), "<action>_sel" for each action name, and r_del
// (a Delete button for a rule, "" for an empty row).
void tpl_show_rules();

// f_rules - the rules page (template named by "page", default "rules").
int f_rules();

// r_rules - saves the rules from the posted form ("rules_save"), writes the
// settings and shows the rules page again ("Your rules have been saved"
// when nothing was refused). 0 when the session check fails.
int r_rules();

// rule_forward_to_self - the first address of a rule's address list that
// is one of the user's own (see rule_own_address; short names completed as
// sending completes them: address book aliases, then "@" and the mail
// domain), or "" when none is. The own addresses: the local name with the
// mail domain, the default reply address, every account's reply address.
[[nodiscard]] std::string rule_forward_to_self(std::string_view addr);

// rules_from_form - takes the rows of the posted form into g_ui.rules (see
// the file comment) and sets ui_changed. The number of rows refused.
int rules_from_form();

// ---------------------------------------------------------- pure cores

// rule_header_index - the position of name in kRuleHeaders (exact), or -1.
[[nodiscard]] int rule_header_index(std::string_view name);

// rule_action_of - the action whose translated name equals name exactly;
// kNone for any other text.
[[nodiscard]] RuleAction rule_action_of(std::string_view name);

// rule_field_matches - field contains pattern (both cut to kRulePatternMax
// bytes; without case_sensitive ASCII letters are compared without case).
// An empty pattern matches nothing.
[[nodiscard]] bool rule_field_matches(std::string_view field, std::string_view pattern, bool case_sensitive);

// body_find_text - text contains pattern within one piece: the text is
// cut into pieces at each LF (kept with its piece) and after kBodyChunk
// bytes without one, and each piece is tested as rule_field_matches does.
[[nodiscard]] bool body_find_text(std::string_view text, std::string_view pattern, bool case_sensitive);

// rule_own_address - the first address of list whose bare address (ASCII
// case ignored) is in own (bare addresses, lower case); "" when none.
// Tokens are split as recipients are: quoted display names dropped, ',',
// ' ', '<' and '>' separate, only tokens with '@' count.
[[nodiscard]] std::string rule_own_address(std::string_view list, const std::vector<std::string>& own);

// One option of a list of the rules page.
struct RuleOption {
  std::string value;
  std::string label;
  bool selected = false;
};

// rule_option_list - an option list of the rules page. For HTML it is
// left open for the template to close: the first entry is first_label
// after "<option>" when open (ini separator empty), or after "<option
// value=\"V\">" when first_value is not empty; each further entry
// "</option>\n<option %s value=\"%s\">%s" with "selected" or "". For WML
// every entry is a whole "<option value=\"V\">L</option>" (the first one's
// value is first_value, else its label) and nothing is marked: a WML
// select names its value. Values and labels are cut to kRuleLabelMax bytes
// (never inside a UTF-8 character) and escaped; an entry that would take
// the list past kRuleOptionsMax bytes is left out.
[[nodiscard]] std::string rule_option_list(std::string_view first_value, std::string_view first_label,
                                           const std::vector<RuleOption>& options, bool open, bool wml);

// rule_log_page - the rule log as "rule_log" shows it: without its last
// line end, each line escaped (wml: for a WML page) and followed by br
// except the last.
[[nodiscard]] std::string rule_log_page(std::string_view log, std::string_view br, bool wml);

}  // namespace ondral

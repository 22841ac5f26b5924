// tpl.h - the template engine
//
// Every page is a template file from the template directory, read line by
// line and written after its directives have run and its variable
// references have been replaced. Handlers set page variables (var_set,
// request/vars.h); the init hook refreshes the common ones before every page.
//
// Template language, as the site's template author sees it ("%%" is the
// marker; the ini key `separator` may name a second two-character marker
// that is turned into "%%" except where it stands between two blanks):
//
//   %%NAME%%                     the variable's value ("" when unset)
//   %%NAME%%esc%%                the value URL-encoded
//   %%NAME%%left%%N%%            the first N bytes of the value
//   %%NAME%%left+%%N%%           the same, the last three of them "..." when
//                                the value is at least N long (N > 3)
//   %%ifdef%%NAME%%  %%ifndef%%NAME%%             value set / not set
//   %%ifequal%%NAME%%TEXT%%  %%ifnequal%%NAME%%TEXT%%   equal / not equal
//   %%ifinstr%%NAME%%TEXT%%  %%ifninstr%%NAME%%TEXT%%   contains / not
//   %%else%%  %%endif%%          conditionals nest, across lines and includes
//   %%set%%NAME%%VALUE%%         sets a variable (VALUE taken as written)
//   %%include%%FILE%%            runs FILE of the template directory;
//   %%include%%$NAME%%           ... or the file the variable names
//   %%do(PROGRAM ARGS...)%%      runs a program, copies its output
//   %%begin_list%% .. %%end_list%%, %%begin_flist%% .. %%end_flist%%,
//   %%begin_rules%% .. %%end_rules%%   sections repeated per message,
//                                      folder or rule by their owners
//   %%abook%% %%tolist%% %%quote_sbody%% %%quote_body%% %%show_item%%
//
// "%%do(": the command is split into words first (blanks separate words,
// double quotes group blanks into a word, see lib/sp.h), then variable
// references are replaced inside each word, so an inserted value always
// stays one argument, whatever it holds, and can never start a command or
// add an option word. The program (first word) must be written in the
// template: a reference there is refused. No shell is involved. Output is
// copied line by line: the first line is waited for up to kDoFirstWait
// seconds, later lines only taken when already there; at most kDoOutputMax
// bytes, then the program is ended.
//
// Names from the request or from variables (the field "page", "show_tpl",
// include names) never leave the template directory: a name that is empty
// or holds "..", '/' or a NUL byte is refused before a path is built.
//
// State:    the page-variable table; TplState (mode, level, collection
//           buffers, the "process" skip, add_header); owned here, reset by
//           tpl_reset() (request start) and tpl_mode_reset() (each page).
// Reads:    form fields "process", "page", "sbody"; ini keys separator,
//           add_header, stats, stats_path, workarea; get_tpl_dir, tpl_set;
//           gwml, xisframes, gbr.
// Limits:   kMaxVars = 500 variables; kTplLineMax = 510 bytes per line read
//           (longer lines continue as the next line); kTplVarNameMax = 511;
//           kTplItemMax = 3998 / kTplSectionMax = 3999 bytes per collected
//           section (the rest is cut); kTplIncludeDepthMax nested includes;
//           kTplDoCommandMax = 511 bytes of "%%do(" command.
// Failures: missing templates and includes are reported on the page; a
//           full variable table drops new names ("Too many var_sets");
//           nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

struct List;

inline constexpr std::size_t kTplLineMax = 510;
inline constexpr std::size_t kTplVarNameMax = 511;
inline constexpr std::size_t kTplLeftDigitsMax = 9;
inline constexpr std::size_t kTplItemMax = 3998;
inline constexpr std::size_t kTplSectionMax = 3999;
inline constexpr int kTplIncludeDepthMax = 16;
inline constexpr std::size_t kTplDoCommandMax = 511;
inline constexpr std::size_t kDoLineMax = 512;
inline constexpr int kDoFirstWait = 10;
inline constexpr std::size_t kDoOutputMax = 100000;

// Engine modes (tpl_mode).
inline constexpr int kTplNormal = 0;
inline constexpr int kTplCollectList = 2;
inline constexpr int kTplSkip = 3;
inline constexpr int kTplCollectRules = 4;
inline constexpr int kTplCollectFlist = 5;

struct TplState {
  int tpl_mode = kTplNormal;
  int lvl = 0;                   // conditional nesting while skipping
  std::string tpl_item;          // collected list / folder-list section
  std::string tpl_rules;         // collected rules section
  bool process_skipped = false;  // the "process" field skipped a page
  int head_state = 0;            // add_header: 0 no "<head" yet, 1 due, 2 done
  int include_depth = 0;
  // The neighbours of the message shown (ids as text, "" for none): the
  // message display sets them, tpl_init turns them into the "b_next"/"bn"
  // and "b_prev"/"bp" links.
  std::string next_item;
  std::string prev_item;
};

// tpl_state - the engine state (the section owners read tpl_item and
// tpl_rules).
[[nodiscard]] TplState& tpl_state();

// tpl_reset - the state a request starts with: no page variables, normal mode.
void tpl_reset();

// tpl_mode_reset - normal mode, collection buffers emptied (every page).
void tpl_mode_reset();

// ---- Pages ----------------------------------------------------------------

// tpl_show - shows the page template `name` (with the "process" skip, the
// "page" field, frames variant, template-set fall-back, statistics and
// add_header). Sets page_state().template_shown when written whole.
void tpl_show(std::string_view name);

// tpl_show_tpl - writes the template's source text, HTML-escaped line by
// line (text_encode4), after the header block.
void tpl_show_tpl(std::string_view name);

// tpl_show_file - runs an included file (a name beginning '$' names the
// variable that holds the file name).
void tpl_show_file(std::string_view name);

// tpl_replace - runs one piece of a line (a directive) or replaces the
// variable references of a text piece; returns the text to write. Pieces
// are taken as tpl_split makes them; a malformed directive is returned
// as it stands.
[[nodiscard]] std::string tpl_replace(std::string_view piece);

// tpl_replace_vars - replaces every variable reference in text, in place;
// inserted values are never scanned again.
void tpl_replace_vars(std::string& text);

// tpl_do - runs the command of a "%%do(" directive and copies its output.
void tpl_do(std::string_view command);

// ---- Pure helpers (no request state) ---------------------------------------

// tpl_separator_apply - each occurrence of the first two bytes of sep in
// line becomes "%%", except one with a blank directly before and after it.
// A sep shorter than two bytes changes nothing.
[[nodiscard]] std::string tpl_separator_apply(std::string_view line, std::string_view sep);

// tpl_split - the pieces of one line: each directive (see the language
// above; one whose closing markers are missing is plain text) is a piece
// of its own, the text between directives another. A line without "%%" is
// one piece. The views point into line.
[[nodiscard]] std::vector<std::string_view> tpl_split(std::string_view line);

// tpl_name_ok - a template or include name that stays in the template
// directory: not empty, no "..", no '/', no NUL.
[[nodiscard]] bool tpl_name_ok(std::string_view name);

// tpl_do_argv - the argument vector of a "%%do(" command: words split
// first, references replaced inside each word after (each word cut to
// kField). False, with reason_r, for an empty command or a reference in
// the program word.
[[nodiscard]] bool tpl_do_argv(std::string_view command, std::vector<std::string>& argv_r, std::string& reason_r);

// ---- Output (tests) --------------------------------------------------------

// tpl_set_output - sends the engine's page output to `out` instead of the
// page writer (null restores the page writer).
using TplOutput = void (*)(std::string_view text);
void tpl_set_output(TplOutput out);

// ---- Writers above the engine ----------------------------------------------

// The common page variables, the repeated sections and the message bodies
// are written by the subsystems that own them, above the engine. The
// program names them once at start-up; a writer left null writes nothing
// (a section is then logged, once per request, as having no writer).
struct TplHooks {
  void (*init)() = nullptr;                                       // before every page
  void (*show_list)() = nullptr;                                  // "%%end_list%%"
  void (*show_flist)() = nullptr;                                 // "%%end_flist%%"
  void (*show_rules)() = nullptr;                                 // "%%end_rules%%"
  void (*show_item)(bool quote, std::string_view eol) = nullptr;  // message bodies
  void (*abook)(std::string_view book) = nullptr;                 // "%%abook%%"
};

// tpl_set_hooks - names the writers (kept across tpl_reset).
void tpl_set_hooks(const TplHooks& hooks);

}  // namespace ondral

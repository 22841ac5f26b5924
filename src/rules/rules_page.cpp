// rules_page.cpp - the rules page: the rule rows, and saving them
#include "rules/rules.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "config/ini.h"
#include "config/lang.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "request/encode.h"
#include "request/form.h"
#include "request/globals.h"
#include "request/page.h"
#include "request/vars.h"
#include "session/login.h"
#include "store/fld.h"
#include "templates/tpl.h"

namespace ondral {

namespace {

// form_text - a field of a rule row as the settings file keeps it: cut to
// kField bytes, TAB, CR and LF made blanks.
std::string form_text(std::string_view v) {
  std::string s(cut(v, kField));
  str_untab(s);
  return s;
}

// row_used - a row that is a rule: a header other than "(No Rule)", and a
// text to look for.
bool row_used(const Rule& r) {
  const char* no_rule = lang_get("(No Rule)");
  return !r.xrule_hdr.empty() && r.xrule_hdr.find(no_rule) == std::string::npos && !r.xrule_contains.empty();
}

// row_vars - the variables of one row of the rules section.
void row_vars(int n, const Rule& r, bool is_rule) {
  const bool open = wm_ini_get("separator").empty();
  const char* no_rule = lang_get("(No Rule)");
  const char* none = lang_get("(none)");

  std::vector<RuleOption> hdrs;
  for (int i = 1; i < kRuleHeaderCount; ++i)
    hdrs.push_back({kRuleHeaders[i], lang_get(kRuleHeaders[i]), r.xrule_hdr == kRuleHeaders[i]});
  var_set("r_headers", rule_option_list("", no_rule, hdrs, open, gwml));

  std::vector<RuleOption> acts;
  const std::string no_action = lang_get(kRuleActions[0]);
  for (int i = 1; i < kRuleActionCount; ++i) {
    const std::string name = lang_get(kRuleActions[i]);
    acts.push_back({name, name, r.xrule_action == name});
  }
  var_set("r_actions", rule_option_list("", no_action, acts, open, gwml));
  for (int i = 0; i < kRuleActionCount; ++i) {
    const std::string name = lang_get(kRuleActions[i]);
    var_set(name + "_sel", r.xrule_action == name ? "selected" : "");
  }

  std::vector<RuleOption> flds;
  bool folder_known = false;
  for (int i = 1; i < kMaxFolders; ++i) {
    const std::string& name = g_ui.xfld_name[static_cast<std::size_t>(i)];
    if (name.empty()) continue;
    const bool chosen = name == r.xrule_folder;
    folder_known = folder_known || chosen;
    flds.push_back({name, name, chosen});
  }
  var_set("r_folders", rule_option_list(open ? none : "", none, flds, open, gwml));

  const RuleAction act = rule_action_of(r.xrule_action);
  const bool known_hdr = rule_header_index(r.xrule_hdr) > 0;
  var_set("n", std::to_string(n));
  var_set("r_num", std::to_string(n + 1));
  var_set("r_title", is_rule ? strprintf(lang_get("Rule %d"), n + 1) : std::string(lang_get("New rule")));
  var_set("r_hdr", value_encode(known_hdr ? std::string_view(r.xrule_hdr) : std::string_view(no_rule)));
  var_set("r_act", value_encode(act == RuleAction::kNone ? no_action : r.xrule_action));
  var_set("r_fld", value_encode(folder_known ? std::string_view(r.xrule_folder) : std::string_view(none)));
  var_set("r_contains", value_encode(r.xrule_contains));
  var_set("r_addr", value_encode(r.xrule_addr));
  var_set("r_iscase", r.xrule_case ? "checked" : "");
  var_set("r_case", r.xrule_case ? "on" : "no");
  var_set("r_del", is_rule && !gwml
                       ? strprintf("<button type=\"submit\" name=\"rule_del\" value=\"%d\" class=\"plain\">%s</button>",
                                   n, value_encode(lang_get("Delete")).c_str())
                       : std::string());
}

// rule_refuse - takes a row's action off after reporting why.
void rule_refuse(Rule& r, const std::string& why) {
  f_error("%s", why.c_str());
  r.xrule_action.clear();
}

// rule_check - the refusals of a save for one row; 1 when the row was
// refused, else 0.
int rule_check(int i, Rule& r) {
  if (!row_used(r)) return 0;
  const RuleAction act = rule_action_of(r.xrule_action);
  const std::string& no_delete = wm_ini_get("no_delete");
  if (act == RuleAction::kDelete && !no_delete.empty() && no_delete.find(r.xrule_contains) != std::string::npos) {
    f_error(lang_get("Invalid delete rule rejected because it contains %s"), r.xrule_contains.c_str());
    lmsg("Invalid delete rule rejected %s contains %s", no_delete.c_str(), printable(r.xrule_contains).c_str());
    r.xrule_action.clear();
    r.xrule_contains = lang_get("Invalid");
    return 1;
  }
  if (act == RuleAction::kForward) {
    const std::string to(trim(r.xrule_addr));
    if (to.empty()) {
      rule_refuse(r, strprintf(lang_get("Rule %d: a forward needs an address"), i + 1));
      return 1;
    }
    const std::string self = rule_forward_to_self(to);
    if (!self.empty()) {
      rule_refuse(
          r, strprintf(lang_get("Rule %d: mail may not be forwarded to your own address %s"), i + 1, self.c_str()));
      return 1;
    }
  }
  if (act == RuleAction::kMove || act == RuleAction::kCopy) {
    const int dst = fld_find(r.xrule_folder);
    if (dst <= 0 || !user_folder_ok(dst)) {
      rule_refuse(r, strprintf(lang_get("Rule %d: Move and Copy need a folder"), i + 1));
      return 1;
    }
  }
  return 0;
}

// rules_page - the page after the rules were shown or saved.
int rules_page() {
  const std::string& page = form_find("page");
  tpl_show(page.empty() ? std::string_view("rules") : std::string_view(page));
  return 1;
}

}  // namespace

// tpl_show_rules - the rules section, once per rule and per empty row
void tpl_show_rules() {
  const std::string section = tpl_state().tpl_rules;
  const int nrules = std::clamp(g_ui.nrules, 0, static_cast<int>(g_ui.rules.size()));
  const Rule empty;
  std::string row;
  for (int i = 0; i < nrules + kRuleNewRows; ++i) {
    const bool is_rule = i < nrules;
    row_vars(i, is_rule ? g_ui.rules[static_cast<std::size_t>(i)] : empty, is_rule);
    row = section;
    tpl_replace_vars(row);
    row += '\n';
    gwrite(row);
  }
}

// rules_from_form - the posted rule rows into the settings
int rules_from_form() {
  int refused = 0;
  int del_row = -1;
  if (std::optional<std::string_view> d = nform_find("rule_del")) {
    const std::string_view t = trim(*d);
    if (!t.empty() && ascii_isdigit(static_cast<unsigned char>(t.front()))) del_row = static_cast<int>(atoi_prefix(t));
  }
  int count = std::clamp(g_ui.nrules, 0, static_cast<int>(g_ui.rules.size()));
  for (int i = 0; i < count + kRuleFormSlack && i < kMaxRules; ++i) {
    const std::optional<std::string_view> hdr = nform_findi("r_header", i);
    if (!hdr) continue;
    if (g_ui.rules.size() <= static_cast<std::size_t>(i)) g_ui.rules.resize(static_cast<std::size_t>(i) + 1);
    Rule& r = g_ui.rules[static_cast<std::size_t>(i)];
    r.xrule_hdr = i == del_row ? std::string(lang_get("(No Rule)")) : form_text(*hdr);
    r.xrule_contains = form_text(form_findi("r_contains", i));
    r.xrule_action = form_text(form_findi("r_action", i));
    r.xrule_folder = form_text(form_findi("r_dstfld", i));
    r.xrule_addr = form_text(form_findi("r_addr", i));
    r.xrule_case = form_truei("r_iscase", i);
    if (row_used(r)) count = std::max(count, i + 1);
    refused += rule_check(i, r);
  }
  // The rows that are not rules go now, as the next save would drop them:
  // the page shown after the save then numbers the rules as the file does.
  std::vector<Rule> kept;
  for (int i = 0; i < count; ++i)
    if (row_used(g_ui.rules[static_cast<std::size_t>(i)]))
      kept.push_back(std::move(g_ui.rules[static_cast<std::size_t>(i)]));
  g_ui.rules = std::move(kept);
  g_ui.nrules = static_cast<int>(g_ui.rules.size());
  ui_changed = true;
  return refused;
}

// f_rules - the rules page
int f_rules() {
  if (!user_checkauth()) return 0;
  return rules_page();
}

// r_rules - the rules saved from the rules page
int r_rules() {
  if (!user_checkauth()) return 0;
  if (!login_state().token_in_request) {
    imsg("Rules change without the session token refused");
    f_error("%s", lang_get("Please use the buttons of this page.\n"));
    return 0;
  }
  const int refused = rules_from_form();
  user_write();
  if (ui_changed) {
    emsg("Failed to save new settings");
  } else if (refused == 0) {
    var_set("msg", lang_get("Your rules have been saved"));
  }
  return rules_page();
}

}  // namespace ondral

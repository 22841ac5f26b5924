// vars.h - the page-variable store
//
// Handlers set named texts (var_set) that the template engine puts into
// pages where a template names them (%%NAME%%). Values are copied; names are
// compared exactly.
//
// State:    the variable table, owned here; emptied by vars_reset() (the
//           template engine's tpl_reset calls it at request start).
// Limits:   kMaxVars = 500 variables (a new name past that is dropped and
//           reported); var_setl joins at most kTplSetlMax = 999 bytes.
// Failures: reported through emsg; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondral {

struct List;

inline constexpr int kMaxVars = 500;
inline constexpr std::size_t kTplSetlMax = 999;

void vars_reset();

// var_set - sets a page variable (copies both texts); a new name while
// kMaxVars exist reports "Too many var_sets %d %s=%s \n" and is dropped.
void var_set(std::string_view name, std::string_view value);

// var_find - the value of a page variable, or the empty text. The
// reference stays valid until the variable is set again or the table reset.
[[nodiscard]] const std::string& var_find(std::string_view name);

// var_set_list - the items, each followed by LF ("" for no items).
void var_set_list(std::string_view name, const std::vector<std::string>& items);
// The same for a linked list of texts ("Attempt to use NULL link list \n"
// for a null list).
void var_set_list(std::string_view name, List* list);

// var_setl - the texts, each followed by LF, joined into at most
// kTplSetlMax bytes, HTML-escaped (value_encode) and set.
void var_setl(std::string_view name, const std::vector<std::string>& texts);

// whitespace - 1 when the text is null or holds only blanks, tabs, CR, LF.
[[nodiscard]] int whitespace(const char* s);
[[nodiscard]] int whitespace(std::string_view s);

}  // namespace ondral

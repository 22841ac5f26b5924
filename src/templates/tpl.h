// tpl.h - the template engine and the page variables
//
// (Interface used by the front end; the engine itself lives in tpl.cpp.)
#pragma once

#include <string>
#include <string_view>

namespace ondral {

inline constexpr int kMaxVars = 500;

// var_set - sets a page variable (copies both texts).
void var_set(std::string_view name, std::string_view value);

// var_find - the value of a page variable, or the empty text.
[[nodiscard]] const std::string& var_find(std::string_view name);

// tpl_show - shows a page template (see tpl.cpp).
void tpl_show(std::string_view name);

// tpl_show_tpl - writes a template's source text, HTML-escaped.
void tpl_show_tpl(std::string_view name);

void tpl_reset();

}  // namespace ondral

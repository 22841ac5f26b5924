// tpl.cpp - placeholder until the template engine lands
#include "templates/tpl.h"

#include <vector>

#include "front/page.h"

namespace ondral {
namespace {
struct Var {
  std::string name, value;
};
std::vector<Var> g_vars;
const std::string kEmpty;
}  // namespace

void var_set(std::string_view name, std::string_view value) {
  for (auto& v : g_vars)
    if (v.name == name) {
      v.value = value;
      return;
    }
  g_vars.push_back({std::string(name), std::string(value)});
}

const std::string& var_find(std::string_view name) {
  for (auto& v : g_vars)
    if (v.name == name) return v.value;
  return kEmpty;
}

void tpl_show(std::string_view name) {
  do_content();
  gprintf("<html><body><p>%.*s</p><p>%s</p></body></html>\n", static_cast<int>(name.size()), name.data(),
          var_find("error").c_str());
  page_state().template_shown = true;
}

void tpl_show_tpl(std::string_view) {}
void tpl_reset() { g_vars.clear(); }

}  // namespace ondral

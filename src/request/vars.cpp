// vars.cpp - the page-variable store
#include "request/vars.h"

#include "lib/list.h"
#include "lib/log.h"
#include "lib/strutil.h"
#include "request/encode.h"

namespace ondral {
namespace {

struct Var {
  std::string name, value;
};

std::vector<Var> g_vars;
const std::string kEmpty;

}  // namespace

void vars_reset() { g_vars.clear(); }

void var_set(std::string_view name, std::string_view value) {
  for (auto& v : g_vars)
    if (v.name == name) {
      v.value = value;
      return;
    }
  if (g_vars.size() >= static_cast<std::size_t>(kMaxVars)) {
    emsg("Too many var_sets %d %s=%s \n", static_cast<int>(g_vars.size()), printable(name).c_str(),
         printable(value, 100).c_str());
    return;
  }
  g_vars.push_back({std::string(name), std::string(value)});
}

const std::string& var_find(std::string_view name) {
  for (auto& v : g_vars)
    if (v.name == name) return v.value;
  return kEmpty;
}

void var_set_list(std::string_view name, const std::vector<std::string>& items) {
  bool known = false;
  for (auto& v : g_vars) known = known || v.name == name;
  if (!known && g_vars.size() >= static_cast<std::size_t>(kMaxVars)) {
    emsg("Too many var_sets %d %s\n", static_cast<int>(g_vars.size()), printable(name).c_str());
    return;
  }
  std::string val;
  for (const auto& i : items) {
    val += i;
    val += '\n';
  }
  var_set(name, val);
}

void var_set_list(std::string_view name, List* list) {
  if (list == nullptr) {
    emsg("Attempt to use NULL link list \n");
    return;
  }
  std::vector<std::string> items;
  list_start(list);
  while (const char* d = list_get(list)) items.emplace_back(d);
  var_set_list(name, items);
}

void var_setl(std::string_view name, const std::vector<std::string>& texts) {
  std::string val;
  for (const auto& t : texts) {
    val += t;
    val += '\n';
    if (val.size() >= kTplSetlMax) break;
  }
  if (val.size() > kTplSetlMax) val.resize(kTplSetlMax);
  var_set(name, value_encode(val));
}

int whitespace(const char* s) { return s == nullptr ? 1 : whitespace(std::string_view(s)); }

int whitespace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return 0;
  return 1;
}

}  // namespace ondral

// vars.cpp - the page-variable store
#include "request/vars.h"

#include <array>
#include <cstdint>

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

// The index of the table by name: open addressing, linear probing; a slot
// holds a variable's place in g_vars plus one, 0 when empty. Twice as many
// slots as kMaxVars keeps the probes short.
constexpr std::size_t kIndexSlots = 1024;
static_assert(kIndexSlots >= 2 * static_cast<std::size_t>(kMaxVars) && (kIndexSlots & (kIndexSlots - 1)) == 0);
std::array<std::uint16_t, kIndexSlots> g_index{};

// slot_of - the index slot that holds the name, or the empty slot where it
// would go.
std::size_t slot_of(std::string_view name) {
  std::size_t s = static_cast<std::size_t>(fnv1a64(name)) & (kIndexSlots - 1);
  while (g_index[s] != 0 && g_vars[g_index[s] - 1U].name != name) s = (s + 1) & (kIndexSlots - 1);
  return s;
}

}  // namespace

void vars_reset() {
  g_vars.clear();
  g_index.fill(0);
}

void var_set(std::string_view name, std::string_view value) {
  const std::size_t s = slot_of(name);
  if (g_index[s] != 0) {
    g_vars[g_index[s] - 1U].value = value;
    return;
  }
  if (g_vars.size() >= static_cast<std::size_t>(kMaxVars)) {
    emsg("Too many var_sets %d %s=%s \n", static_cast<int>(g_vars.size()), printable(name).c_str(),
         printable(value, 100).c_str());
    return;
  }
  g_vars.push_back({std::string(name), std::string(value)});
  g_index[s] = static_cast<std::uint16_t>(g_vars.size());
}

const std::string& var_find(std::string_view name) {
  const std::size_t s = slot_of(name);
  return g_index[s] != 0 ? g_vars[g_index[s] - 1U].value : kEmpty;
}

void var_set_list(std::string_view name, const std::vector<std::string>& items) {
  const bool known = g_index[slot_of(name)] != 0;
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

// addr.cpp - address tokens, bare addresses, quoted parts, angle brackets
#include "mime/addr.h"

#include "accounts/user.h"
#include "lib/strutil.h"

namespace ondral {

// next_addr - one token of an address list
std::optional<std::string_view> next_addr(std::string_view list, std::string_view seps, std::size_t& pos_r) {
  std::size_t i = pos_r;
  while (i < list.size() && seps.find(list[i]) != std::string_view::npos) ++i;
  if (i >= list.size()) {
    pos_r = list.size();
    return std::nullopt;
  }
  const std::size_t start = i;
  bool quoted = false;
  int depth = 0;
  for (; i < list.size(); ++i) {
    const char c = list[i];
    if ((quoted || depth > 0) && c == '\\') {
      if (i + 1 < list.size()) ++i;
      continue;
    }
    if (c == '"' && depth == 0) {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && depth > 0) {
      --depth;
    } else if (!quoted && depth == 0 && seps.find(c) != std::string_view::npos) {
      break;
    }
  }
  pos_r = i < list.size() ? i + 1 : list.size();
  return list.substr(start, i - start);
}

// fix_addr - a token that is an address
std::optional<std::string> fix_addr(std::string_view token) {
  if (token.find('@') == std::string_view::npos) return std::nullopt;
  return std::string(cut(token, kAddrFixMax));
}

// strnqcpy - the text without its quoted parts
std::string strnqcpy(std::string_view text, std::size_t size) {
  std::string out;
  if (size == 0) return out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size() && out.size() < size - 1; ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;  // the escaped byte belongs to the quoted part too
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted) out += c;
  }
  return out;
}

// brkt - an address in angle brackets
std::string brkt(std::string_view addr) {
  if (addr.find('<') != std::string_view::npos) return std::string(addr);
  std::string out = "<";
  out += cut(addr, kBrktMax);
  out += '>';
  return out;
}

// addr_only - the bare address of a header
std::optional<std::string> addr_only(std::string_view header) {
  if (header.find('@') == std::string_view::npos) return std::nullopt;
  // The settings file compares af:/rf: entries by the same rule; one
  // definition keeps the two from drifting apart.
  return user_bare_address(header);
}

}  // namespace ondral

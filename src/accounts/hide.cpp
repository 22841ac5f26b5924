// hide.cpp - reversible hiding of stored passwords and session codes
#include "accounts/hide.h"

#include "config/ini.h"

namespace ondral {
namespace {

// hide_default_key - the "hide_key" setting, or its table default when the
// ini file has not been applied (tools, tests).
std::string_view hide_default_key() {
  const std::string& v = wm_ini_get("hide_key");
  if (!v.empty()) return v;
  for (const IniKeyDef& k : kIniKeys)
    if (k.index == IniKey("hide_key").idx) return k.def;
  return {};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// key_at - the key block byte for position j (0 past the block).
int key_at(const std::string& block, std::size_t j) {
  return j < block.size() ? static_cast<unsigned char>(block[j]) : 0;
}

}  // namespace

int x_rotate(int c, int k) {
  const int b = c & 255;
  const int sc = b < 128 ? b : b - 256;
  return (sc + k + 127000) % 127;
}

// bintostr - lowercase hex of every byte
std::string bintostr(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

int hextobin(char hi, char lo) { return 16 * hex_digit(hi) + hex_digit(lo); }

std::string strtobin(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(hextobin(hex[i], hex[i + 1])));
  return out;
}

// hide_key_block - key text into a zeroed block, first bytes mixed with the seed
std::string hide_key_block(std::string_view key, int seed) {
  if (key.empty()) key = hide_default_key();
  std::string block(kHideBlock, '\0');
  key = key.substr(0, key.find('\0'));
  for (std::size_t i = 0; i < key.size() && i < kHideBlock; ++i) block[i] = key[i];
  // The running sum is kept in unsigned arithmetic: only its value modulo
  // 256 reaches the block, and it must not overflow for any seed.
  unsigned s = static_cast<unsigned>(seed);
  for (int i = 0; i < kHideMixBytes; ++i) {
    unsigned b = (static_cast<unsigned char>(block[i]) + s) & 0xffu;
    block[i] = static_cast<char>(b);
    s += b;
  }
  return block;
}

// x_hide - rotate each byte by its key byte, add a zero byte, print as hex
std::string x_hide(std::string_view key, std::string_view text, int seed) {
  text = text.substr(0, text.find('\0'));
  const std::string block = hide_key_block(key, seed);
  std::string out(text.size() + 1, '\0');
  for (std::size_t j = 0; j < text.size(); ++j)
    out[j] = static_cast<char>(x_rotate(static_cast<unsigned char>(text[j]), key_at(block, j)));
  return bintostr(out);
}

// x_unhide - hex to bytes, rotate back all but the last byte
std::string x_unhide(std::string_view key, std::string_view hex, int seed) {
  const std::string bytes = strtobin(hex);
  if (bytes.size() <= 1) return {};
  const std::string block = hide_key_block(key, seed);
  std::string out;
  out.reserve(bytes.size() - 1);
  for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
    const int c = x_rotate(static_cast<unsigned char>(bytes[j]), -key_at(block, j));
    if (c == 0) break;  // the text ends here, as a C text would
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// encrypt_pass - add the key bytes, cycling, up to the first NUL
int encrypt_pass(std::string& text, std::string_view key) {
  if (key.empty()) return 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) + static_cast<unsigned char>(key[k]));
    if (++k == key.size()) k = 0;
  }
  return 1;
}

// decrypt_pass - subtract the key bytes, cycling, up to the first NUL
int decrypt_pass(std::string& text, std::string_view key) {
  if (key.empty()) return 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) - static_cast<unsigned char>(key[k]));
    if (++k == key.size()) k = 0;
  }
  return 1;
}

}  // namespace ondral

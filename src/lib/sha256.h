// sha256.h - the SHA-256 digest of a text
//
// For keys that name stored derived data and for comparing secrets: one
// call, no set-up. (The TLS library's digests load its providers and
// configuration first, which costs a short request more than the digest.)
//
//   const Sha256 d = sha256("abc");     // ba7816bf...
//   std::string k = sha256_hex(text);   // 64 lower-case hex digits
//
// State:    none.
// Failures: none.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondral {

using Sha256 = std::array<std::uint8_t, 32>;

// sha256 - the digest of s (FIPS 180-4).
[[nodiscard]] Sha256 sha256(std::string_view s);

// sha256_hex - the digest as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view s);

}  // namespace ondral

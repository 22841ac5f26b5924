// large.h - memory for large blocks filled at once
//
// A full folder index or a message of megabytes is written from end to end
// right after it is allocated. With ordinary pages every 4 kB costs a page
// fault, and each one is dear (on a virtual machine above all); a block
// placed on large-page boundaries that asks for large pages costs a few.
// Smaller blocks come from the ordinary allocator.
//
// Failures: large_alloc throws std::bad_alloc like operator new.
#pragma once

#include <cstddef>
#include <string>

namespace ondral {

[[nodiscard]] void* large_alloc(std::size_t bytes);
void large_free(void* p, std::size_t bytes) noexcept;

template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(large_alloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { large_free(p, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

// LargeText - a text that may run to megabytes (a whole message).
using LargeText = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

}  // namespace ondral

// large.h - memory for large work done at once
//
// A full folder index or a message of megabytes is written from end to end
// right after it is allocated. With ordinary pages every 4 kB costs a page
// fault, and each one is dear (on a virtual machine above all); a block
// placed on large-page boundaries that asks for large pages costs a few.
// Smaller blocks come from the ordinary allocator. Many small allocations
// in a row (the texts of an index) get the same from heap_prepare.
//
// Failures: large_alloc throws std::bad_alloc like operator new;
//           heap_prepare does nothing where the system can't.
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

// heap_prepare - makes room for `bytes` of allocations to come (the texts
// of a large index, a message): the heap grows once, on large pages where
// the system has them, its pages made present in one system call instead of
// a page fault every 4 kB. Call it just before the allocations.
void heap_prepare(std::size_t bytes);

// LargeText - a text that may run to megabytes (a whole message).
using LargeText = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

}  // namespace ondral

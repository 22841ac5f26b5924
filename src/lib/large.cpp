// large.cpp - memory for large blocks filled at once
#include "lib/large.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace ondral {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Half a large page or more: the rest of the last large page is address
// space only until it is written.
bool is_large(std::size_t bytes) { return bytes >= kLargePage / 2; }

}  // namespace

void* large_alloc(std::size_t bytes) {
  if (!is_large(bytes)) return ::operator new(bytes);
  const std::size_t whole = (bytes + kLargePage - 1) & ~(kLargePage - 1);
  void* p = std::aligned_alloc(kLargePage, whole);
  if (p == nullptr) p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, whole, MADV_HUGEPAGE);  // fails harmlessly on the malloc fallback
#endif
  return p;
}

void large_free(void* p, std::size_t bytes) noexcept {
  if (is_large(bytes))
    std::free(p);
  else
    ::operator delete(p);
}

}  // namespace ondral

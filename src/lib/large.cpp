// large.cpp - memory for large work done at once
#include "lib/large.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

void heap_prepare(std::size_t bytes) {
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kMost = std::size_t{64} << 20;
  if (bytes < kLargePage / 8 || bytes > kMost) return;  // a few faults cost less
  // Freed memory stays with the process (it is short-lived), and blocks up
  // to kMost come from the heap, so the block below is carved up again.
  static const bool tuned = mallopt(M_TRIM_THRESHOLD, 4 * kMost) == 1 && mallopt(M_MMAP_THRESHOLD, kMost) == 1;
  if (!tuned) return;
  // One large page more than asked for, so that every large page the
  // asked-for bytes touch lies wholly inside the heap.
  void* p = std::malloc(bytes + kLargePage);
  if (p == nullptr) return;
  // Large pages where the block covers them, and the asked-for pages made
  // present: the first touch of each small page is what costs (above all
  // on a virtual machine), not the copying.
  const auto b = reinterpret_cast<std::uintptr_t>(p);
  const auto advise = [b](std::uintptr_t align, std::size_t n, int advice) {
    const std::uintptr_t from = (b + align - 1) & ~(align - 1);
    const std::uintptr_t to = (b + n) & ~(align - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, advice);
  };
  advise(kLargePage, bytes + kLargePage, MADV_HUGEPAGE);
  advise(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), bytes, MADV_POPULATE_WRITE);
  std::free(p);
#else
  (void)bytes;
#endif
}

}  // namespace ondral

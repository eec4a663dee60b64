#include "tests/testutil/newcount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_news{0};
// Out of line, so that the compiler does not pair a free with a new.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }
}  // namespace

namespace vorntest {
uint64_t NewCount() { return g_news.load(std::memory_order_relaxed); }
}  // namespace vorntest

void* operator new(size_t size) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

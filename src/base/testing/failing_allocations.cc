// Replaceable global allocation functions for the test binary: plain malloc and
// free, except that the size a FailingAllocations names is refused. Every
// non-aligned form is replaced, so that memory never crosses between these and
// the runtime's (or a sanitizer's) own versions.
#include "base/testing/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> failing_size{0};  // 0: nothing fails
std::atomic<size_t> refused_count{0};

void* Allocate(size_t size) noexcept {
  const size_t failing = failing_size.load(std::memory_order_relaxed);
  if (failing != 0 && size == failing) {
    refused_count.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace zorvex::testing {

FailingAllocations::FailingAllocations(size_t size) {
  refused_count = 0;
  failing_size = size;
}

FailingAllocations::~FailingAllocations() { failing_size = 0; }

size_t FailingAllocations::refused() const { return refused_count.load(); }

}  // namespace zorvex::testing

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

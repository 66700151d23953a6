#pragma once
// An allocator that takes whole pages from the kernel and gives them back when freed, for large
// short-lived arrays: glibc would keep such memory in the heap, and, having seen it freed, raise
// the size from which it maps allocations of their own, so later large arrays stay as well.
#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace quorvane::core {

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* pages = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* pointer, std::size_t n) noexcept { ::munmap(pointer, n * sizeof(T)); }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorvane::core

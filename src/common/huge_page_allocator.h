#pragma once

#include <cstddef>

namespace orvel {

// Storage for a table probed at random (a hash index over the whole log, say).
// A block of 2 MiB or more is aligned to 2 MiB and offered to the kernel for
// huge pages, so that a probe costs a cache miss and not a page walk as well;
// a smaller one comes from the ordinary heap. The advice is only advice:
// without huge pages the table works the same.
void* huge_page_allocate(std::size_t bytes);
// Gives back what huge_page_allocate(bytes) returned, with the same `bytes`.
void huge_page_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(huge_page_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { huge_page_deallocate(p, n * sizeof(T)); }
  bool operator==(const HugePageAllocator&) const { return true; }
};

}  // namespace orvel

// An allocator for the operation an idle connection leaves waiting.
#pragma once

#include <cstddef>
#include <memory>

namespace helper::http {

// Allocates exactly what is asked. Asio replaces std::allocator by its
// recycling allocator, which hands out the thread's cached block of an
// earlier, larger operation: a connection waiting for its next request
// would hold that larger block for as long as it stays idle.
template <typename T>
struct ExactSizeAllocator {
  using value_type = T;
  ExactSizeAllocator() = default;
  template <typename U>
  ExactSizeAllocator(const ExactSizeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const ExactSizeAllocator&, const ExactSizeAllocator&) noexcept { return true; }
};

}  // namespace helper::http

#pragma once
// Whole-file sample buffers run to hundreds of megabytes; backing them with
// huge pages where the system allows saves most of the cost of first touch.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::wav {

/// Reserves room for `n` elements and asks for huge pages before any is touched.
template <typename T, typename A>
void reserve_big(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  constexpr std::uintptr_t kHuge = 2u << 20;
  const std::size_t bytes = n * sizeof(T);
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(v.data()) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace qor::wav

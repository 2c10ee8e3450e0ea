#pragma once
// A stable sort that needs no temporary buffer from the standard library:
// equal elements keep their order by their positions.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace qor_compile {

template <class T, class Less>
void stable_order(std::vector<T>& v, Less less) {
  std::vector<std::size_t> idx(v.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (less(v[a], v[b])) return true;
    if (less(v[b], v[a])) return false;
    return a < b;
  });
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i : idx) out.push_back(std::move(v[i]));
  v = std::move(out);
}

}  // namespace qor_compile

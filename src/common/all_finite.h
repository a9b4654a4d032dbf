#ifndef KELVANE_COMMON_ALL_FINITE_H_
#define KELVANE_COMMON_ALL_FINITE_H_

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kelvane {

// Whether all count values are finite; if not, *bad is the index of the
// first that is not. Chunks are tested without an early exit, so that the
// test vectorises (x - x is 0 exactly for finite x, NaN otherwise); only a
// chunk that fails is searched value by value.
template <typename T>
bool AllFinite(const T* values, size_t count, size_t* bad) {
  constexpr size_t kChunk = 256;
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t end = std::min(count, start + kChunk);
    int finite = 1;
    for (size_t k = start; k < end; ++k) {
      finite &= static_cast<int>(values[k] - values[k] == T(0));
    }
    if (finite) continue;
    for (size_t k = start; k < end; ++k) {
      if (!std::isfinite(values[k])) {
        *bad = k;
        return false;
      }
    }
  }
  return true;
}

}  // namespace kelvane

#endif  // KELVANE_COMMON_ALL_FINITE_H_

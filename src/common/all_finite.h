#ifndef KELVANE_COMMON_ALL_FINITE_H_
#define KELVANE_COMMON_ALL_FINITE_H_

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kelvane {

// Whether values [start, end) are all finite: x - x is 0 exactly for finite
// x and NaN otherwise, so their sum is 0 exactly when all are. The sums run
// in independent lanes, which the compiler vectorises.
template <typename T>
bool ChunkFinite(const T* values, size_t start, size_t end) {
  constexpr int kLanes = 8;
  T lanes[kLanes] = {};
  size_t k = start;
  for (; k + kLanes <= end; k += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      lanes[l] += values[k + l] - values[k + l];
    }
  }
  T sum = T(0);
  for (; k < end; ++k) sum += values[k] - values[k];
  for (int l = 0; l < kLanes; ++l) sum += lanes[l];
  return sum == T(0);
}

// Whether all count values are finite; if not, *bad is the index of the
// first that is not. Chunks are tested without an early exit (ChunkFinite);
// only a chunk that fails is searched value by value.
template <typename T>
bool AllFinite(const T* values, size_t count, size_t* bad) {
  constexpr size_t kChunk = 256;
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t end = std::min(count, start + kChunk);
    if (ChunkFinite(values, start, end)) continue;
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

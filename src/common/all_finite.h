#ifndef KELVANE_COMMON_ALL_FINITE_H_
#define KELVANE_COMMON_ALL_FINITE_H_

#include <cmath>
#include <cstddef>

namespace kelvane {

// Whether all count values are finite; if not, *bad is the index of the
// first that is not.
template <typename T>
bool AllFinite(const T* values, size_t count, size_t* bad) {
  for (size_t k = 0; k < count; ++k) {
    if (!std::isfinite(values[k])) {
      *bad = k;
      return false;
    }
  }
  return true;
}

}  // namespace kelvane

#endif  // KELVANE_COMMON_ALL_FINITE_H_

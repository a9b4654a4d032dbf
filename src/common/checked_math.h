#ifndef KELVANE_COMMON_CHECKED_MATH_H_
#define KELVANE_COMMON_CHECKED_MATH_H_

#include <cstddef>
#include <cstdint>
#include <new>

namespace kelvane {

// Sizes that arrive from callers are unsigned 64-bit, while the matrix
// library indexes with signed values. A size that does not fit, or a product
// of sizes that overflows, can never be allocated, so both are reported the
// way a failed allocation is.

inline std::ptrdiff_t ToIndexOrThrow(size_t value) {
  if (value > static_cast<size_t>(PTRDIFF_MAX)) throw std::bad_alloc();
  return static_cast<std::ptrdiff_t>(value);
}

inline size_t MulOrThrow(size_t a, size_t b) {
  size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) throw std::bad_alloc();
  return product;
}

inline size_t AddOrThrow(size_t a, size_t b) {
  size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw std::bad_alloc();
  return sum;
}

}  // namespace kelvane

#endif  // KELVANE_COMMON_CHECKED_MATH_H_

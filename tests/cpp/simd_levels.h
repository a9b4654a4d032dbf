#ifndef KELVANE_TESTS_CPP_SIMD_LEVELS_H_
#define KELVANE_TESTS_CPP_SIMD_LEVELS_H_

#include <vector>

#include "simd/kernels.h"
#include "simd/level.h"

namespace kelvane {

// The kernel tables of every compiled level this processor runs, lowest
// first.
inline std::vector<const simd::Kernels*> RunnableLevels() {
  std::vector<const simd::Kernels*> out;
  const auto supported = simd::SupportedLevel();
  for (const simd::Level level : simd::kLevels) {
    const simd::Kernels* kernels = simd::Compiled(level);
    if (kernels != nullptr && supported && level <= *supported) {
      out.push_back(kernels);
    }
  }
  return out;
}

}  // namespace kelvane

#endif  // KELVANE_TESTS_CPP_SIMD_LEVELS_H_

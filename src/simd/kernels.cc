#include "simd/kernels.h"

#include <cstdlib>
#include <stdexcept>

// The entry of each level compiled in (kernel_table.cc): the one symbol that
// level's code shares with the rest.
#define KELVANE_DECLARE_LEVEL(name) \
  extern "C" const kelvane::simd::Kernels* kelvane_simd_kernels_##name();
#if KELVANE_SIMD_BASELINE
KELVANE_DECLARE_LEVEL(baseline)
#endif
#if KELVANE_SIMD_AVX2
KELVANE_DECLARE_LEVEL(avx2)
#endif
#if KELVANE_SIMD_AVX512
KELVANE_DECLARE_LEVEL(avx512)
#endif
#undef KELVANE_DECLARE_LEVEL

namespace kelvane {
namespace simd {
namespace {

const Kernels& Choose() {
  const Level chosen =
      ChooseLevel(SupportedLevel(), std::getenv("KELVANE_SIMD"));
  // The highest level compiled in at or below the chosen one.
  for (int l = static_cast<int>(chosen); l >= 0; --l) {
    if (const Kernels* kernels = Compiled(static_cast<Level>(l))) {
      return *kernels;
    }
  }
  throw std::runtime_error(
      "kelvane was built without kernels for this processor");
}

}  // namespace

const Kernels* Compiled(Level level) {
  switch (level) {
#if KELVANE_SIMD_BASELINE
    case Level::kBaseline:
      return kelvane_simd_kernels_baseline();
#endif
#if KELVANE_SIMD_AVX2
    case Level::kAvx2:
      return kelvane_simd_kernels_avx2();
#endif
#if KELVANE_SIMD_AVX512
    case Level::kAvx512:
      return kelvane_simd_kernels_avx512();
#endif
    default:
      return nullptr;
  }
}

const Kernels& Active() {
  static const Kernels& active = Choose();
  return active;
}

}  // namespace simd
}  // namespace kelvane

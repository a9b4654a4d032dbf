#ifndef KELVANE_SIMD_LEVEL_H_
#define KELVANE_SIMD_LEVEL_H_

#include <optional>
#include <string_view>

namespace kelvane {
namespace simd {

// The instruction-set levels the hot kernels are compiled for, lowest first:
// x86-64-v2 (SSE4.2), x86-64-v3 (AVX2 and FMA) and x86-64-v4 (AVX-512 F, BW,
// CD, DQ and VL).
enum class Level { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

inline constexpr Level kLevels[] = {Level::kBaseline, Level::kAvx2,
                                    Level::kAvx512};

// "baseline", "avx2", "avx512": the names KELVANE_SIMD takes.
const char* LevelName(Level level);
// The level of that name; nothing for an unknown one.
std::optional<Level> LevelByName(std::string_view name);

// The highest level this processor (and its operating system, which must
// save the wider registers) runs; nothing below the baseline.
std::optional<Level> SupportedLevel();

// The level to run: the supported one, capped by `cap` (KELVANE_SIMD's
// value, any case) when that is set and not empty. Throws std::runtime_error
// for a processor below the baseline or a cap that names no level.
Level ChooseLevel(std::optional<Level> supported, const char* cap);

}  // namespace simd
}  // namespace kelvane

#endif  // KELVANE_SIMD_LEVEL_H_

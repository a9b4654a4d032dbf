#include "simd/level.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace kelvane {
namespace simd {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kBaseline:
      return "baseline";
    case Level::kAvx2:
      return "avx2";
    case Level::kAvx512:
      return "avx512";
  }
  return "";
}

std::optional<Level> LevelByName(std::string_view name) {
  for (const Level level : kLevels) {
    if (name == LevelName(level)) return level;
  }
  return std::nullopt;
}

std::optional<Level> SupportedLevel() {
#if defined(__x86_64__) && defined(__GNUC__)
  // The compiler's runtime reads CPUID, and for the wider registers checks
  // that the operating system saves them (XGETBV), once per process.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return Level::kAvx512;
  if (__builtin_cpu_supports("x86-64-v3")) return Level::kAvx2;
  if (__builtin_cpu_supports("x86-64-v2")) return Level::kBaseline;
  return std::nullopt;
#else
  // Elsewhere the baseline is the compiler's default target.
  return Level::kBaseline;
#endif
}

Level ChooseLevel(std::optional<Level> supported, const char* cap) {
  if (!supported) {
    throw std::runtime_error(
        "kelvane needs an x86-64-v2 processor (SSE4.2 and POPCNT); this one "
        "is older");
  }
  if (cap == nullptr || *cap == '\0') return *supported;
  std::string name(cap);
  for (char& c : name) c = static_cast<char>(std::tolower(c));
  const std::optional<Level> limit = LevelByName(name);
  if (!limit) {
    throw std::runtime_error(
        "KELVANE_SIMD must be baseline, avx2 or avx512, "
        "not '" +
        std::string(cap) + "'");
  }
  return std::min(*supported, *limit);
}

}  // namespace simd
}  // namespace kelvane

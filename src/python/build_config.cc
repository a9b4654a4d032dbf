/*
 * Builds a Python dict that describes the running extension: the active instruction-set level with
 * its lane counts, the levels compiled in, the processor's level (None if there is none), and the
 * versions of libraries and compiler. Version numbers come from header macros and so are fixed at
 * compile time; for SLEEF the path of the file found at run time is added.
 */
#include "python/build_config.h"

#include <dlfcn.h>
#include <fmt/core.h>
#include <pybind11/stl.h>
#include <sleef.h>

#include <Eigen/Core>
#include <optional>
#include <string>
#include <vector>

#include "simd/kernels.h"
#include "simd/level.h"

namespace py = pybind11;

namespace kelvane {
namespace python {
namespace {

// The file the dynamic linker loaded SLEEF from.
std::string SleefFile() {
  Dl_info info;
  // dladdr maps the address of one SLEEF function back to the object file that contains it. With
  // SLEEF linked statically that would be this extension itself.
  if (dladdr(reinterpret_cast<void*>(&Sleef_tanh_u10), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
}

py::dict BuildConfig() {
  const simd::Kernels& active = simd::Active();
  std::vector<std::string> compiled;
  for (const simd::Level level : simd::kLevels) {
    // A null kernel table marks a level left out of this build.
    if (simd::Compiled(level) != nullptr) {
      compiled.emplace_back(simd::LevelName(level));
    }
  }
  const std::optional<simd::Level> supported = simd::SupportedLevel();
  py::dict out;
  out["simd_level"] = simd::LevelName(active.level);
  out["simd_compiled"] = compiled;
  out["simd_supported"] = supported
                              ? py::object(py::str(simd::LevelName(*supported)))
                              : py::object(py::none());
  out["double_lanes"] = active.double_lanes();
  out["float_lanes"] = active.float_lanes();
  py::dict libraries;
  libraries["SLEEF"] =
      fmt::format("{}.{}.{} ({})", SLEEF_VERSION_MAJOR, SLEEF_VERSION_MINOR,
                  SLEEF_VERSION_PATCHLEVEL, SleefFile());
  libraries["Eigen"] =
      fmt::format("{}.{}.{} (compiled in)", EIGEN_WORLD_VERSION,
                  EIGEN_MAJOR_VERSION, EIGEN_MINOR_VERSION);
  // FMT_VERSION packs its parts in decimal: 100201 gives 100201 / 10000 = 10, then 1002 % 100 = 2,
  // then 1, printed as 10.2.1.
  libraries["fmt"] = fmt::format("{}.{}.{} (compiled in)", FMT_VERSION / 10000,
                                 FMT_VERSION / 100 % 100, FMT_VERSION % 100);
  libraries["pybind11"] =
      fmt::format("{}.{}.{}", PYBIND11_VERSION_MAJOR, PYBIND11_VERSION_MINOR,
                  PYBIND11_VERSION_PATCH);
  out["libraries"] = libraries;
#if defined(__clang__)
  out["compiler"] = fmt::format("Clang {}", __clang_version__);
#elif defined(__GNUC__)
  out["compiler"] = fmt::format("GCC {}", __VERSION__);
#endif
  return out;
}

}  // namespace

void BindBuildConfig(py::module_& m) {
  m.def("build_config", &BuildConfig,
        "The instruction-set level in use, the levels compiled in and the "
        "processor's, and the libraries compiled in or loaded");
}

}  // namespace python
}  // namespace kelvane

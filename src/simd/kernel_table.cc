// The kernel table of one instruction-set level. This file is compiled once
// per level, with that level's compiler flags and KELVANE_SIMD_NAMESPACE
// set to the level's name, and each level's code is linked so that none of
// it (Eigen's and the standard library's instantiations included) can stand
// in for another level's: only the entry below is visible outside it.
#include "ann/network_kernels.h"
#include "lm/linear_algebra_kernels.h"
#include "simd/kernels.h"

#ifndef KELVANE_SIMD_NAMESPACE
#error "compiled once per level, with KELVANE_SIMD_NAMESPACE set"
#endif

#define KELVANE_CONCAT_(a, b) a##b
#define KELVANE_CONCAT(a, b) KELVANE_CONCAT_(a, b)
#define KELVANE_SIMD_ENTRY \
  KELVANE_CONCAT(kelvane_simd_kernels_, KELVANE_SIMD_NAMESPACE)

namespace kelvane {
namespace simd {

// Eigen's packet width for T in the code that includes this: not inlined,
// so that the copy each level's table calls shows whether that level's
// instantiations of shared templates are its own.
template <typename T>
__attribute__((noipa)) int CompiledLanes() {
  return Eigen::internal::packet_traits<T>::size;
}

namespace KELVANE_SIMD_NAMESPACE {
namespace {

template <typename T, typename Tanh>
constexpr NetworkKernels<T, Tanh> Network() {
  using Passes = NetworkPasses<T, Tanh>;
  return {&Passes::Layer,
          &Passes::Forward,
          &Passes::Serve,
          &Passes::Jacobian,
          &Passes::JacobianVectorProduct,
          &Passes::AddVectorJacobianProduct};
}

constexpr Level ThisLevel() {
#if defined(__AVX512F__)
  return Level::kAvx512;
#elif defined(__AVX2__)
  return Level::kAvx2;
#else
  return Level::kBaseline;
#endif
}

// Constant-initialised: no code of a level runs when the module loads, on
// processors that lack the level as on others.
constexpr Kernels kKernels = {
    ThisLevel(),
    &CompiledLanes<double>,
    &CompiledLanes<float>,
    {Network<double, ann::LibmTanh>(), Network<double, ann::VectorTanh>(),
     Network<float, ann::LibmTanh>(), Network<float, ann::VectorTanh>()},
    &VectorTanhArray,
    &AddNormalEquations,
    &AddGradient,
    &Cholesky,
    &CholeskySolve,
    &LowerInverse,
    &LowerGram,
    &QuadraticForms,
};

}  // namespace
}  // namespace KELVANE_SIMD_NAMESPACE
}  // namespace simd
}  // namespace kelvane

extern "C" const kelvane::simd::Kernels* KELVANE_SIMD_ENTRY() {
  return &kelvane::simd::KELVANE_SIMD_NAMESPACE::kKernels;
}

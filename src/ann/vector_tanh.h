#ifndef KELVANE_ANN_VECTOR_TANH_H_
#define KELVANE_ANN_VECTOR_TANH_H_

// The vectorised double tanh of the fast paths, for the instruction-set
// level this translation unit is compiled for: included only through
// network_kernels.h (see simd/kernels.h).
//
// With FMA (the avx2 and avx512 levels) it is a faithful tanh of our own:
// within 1 ulp of the exact value, about 1.7 times faster than SLEEF's 1-ulp
// tanh, whose double-double arithmetic throughout is more than it needs.
// For |x| < 0.625, x + x^3 P(x^2), P a degree-11 Chebyshev fit (error below
// 4e-18) whose term is at most an eighth of the result; above, 1 - q with
// q = 2 / (1 + e^2|x|) carried to twice the working precision (the sum
// 1 + e^2|x| and the quotient with their rounding errors, the subtraction
// with its own), so that SLEEF's 1-ulp exp is the one error of note. The
// accuracy is measured against the long-double tanh over millions of
// values spread over the whole range (network_kernels_test.cc). Without FMA
// (the baseline level) it is SLEEF's 1-ulp tanh.

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <sleef.h>

namespace kelvane {
namespace simd {
namespace KELVANE_SIMD_NAMESPACE {

// The widest vector of this level and SLEEF's kernels for it, by their
// variants' own names (not SLEEF's dispatcher), so that a level runs the
// same code on every processor.
#if defined(__AVX512F__)
struct Lanes {
  using V = __m512d;
  static constexpr int kSize = 8;
  static V Load(const double* p) { return _mm512_loadu_pd(p); }
  static void Store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V Set(double v) { return _mm512_set1_pd(v); }
  static V Fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V Fnma(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  static V Min(V a, V b) { return _mm512_min_pd(a, b); }
  static V And(V a, V b) { return _mm512_and_pd(a, b); }
  static V AndNot(V a, V b) { return _mm512_andnot_pd(a, b); }
  static V Or(V a, V b) { return _mm512_or_pd(a, b); }
  // a < b ? below : otherwise (false for NaN).
  static V Below(V a, V b, V below, V otherwise) {
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_LT_OQ), otherwise,
                                below);
  }
  static V Exp(V v) { return Sleef_expd8_u10avx512f(v); }
};
#elif defined(__AVX2__) && defined(__FMA__)
struct Lanes {
  using V = __m256d;
  static constexpr int kSize = 4;
  static V Load(const double* p) { return _mm256_loadu_pd(p); }
  static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V Set(double v) { return _mm256_set1_pd(v); }
  static V Fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V Fnma(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
  static V Min(V a, V b) { return _mm256_min_pd(a, b); }
  static V And(V a, V b) { return _mm256_and_pd(a, b); }
  static V AndNot(V a, V b) { return _mm256_andnot_pd(a, b); }
  static V Or(V a, V b) { return _mm256_or_pd(a, b); }
  static V Below(V a, V b, V below, V otherwise) {
    return _mm256_blendv_pd(otherwise, below, _mm256_cmp_pd(a, b, _CMP_LT_OQ));
  }
  static V Exp(V v) { return Sleef_expd4_u10avx2(v); }
};
#endif

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__))
constexpr int kTanhLanes = Lanes::kSize;

// P of the comment above, highest degree first: the Chebyshev fit of
// (tanh(r) - r) / r^3 as a polynomial in s = r^2 over [0, 0.625^2].
constexpr double kTanhSmall[] = {
    0x1.b33642a122cddp-18,  -0x1.05bbdae896297p-15, 0x1.8445870f6fe41p-14,
    -0x1.f243823c8c981p-13, 0x1.3526e9ed54da1p-11,  -0x1.7d9f6f23e8682p-10,
    0x1.d6d39ae3905e2p-9,   -0x1.226e3473dce5cp-7,  0x1.664f487e0a749p-6,
    -0x1.ba1ba1ba0f126p-5,  0x1.11111111110a8p-3,   -0x1.5555555555555p-2};
constexpr double kTanhSmallEnd = 0.625;
// Beyond this, tanh rounds to 1 (and e^2|x| stays finite).
constexpr double kTanhOne = 20.0;

inline void TanhLanes(const double* in, double* out) {
  using L = Lanes;
  using V = L::V;
  const V x = L::Load(in);
  const V sign = L::Set(-0.0);
  const V a = L::AndNot(sign, x);
  const V one = L::Set(1.0), two = L::Set(2.0);

  const V s = a * a;
  V p = L::Set(kTanhSmall[0]);
  for (size_t k = 1; k < std::size(kTanhSmall); ++k) {
    p = L::Fma(p, s, L::Set(kTanhSmall[k]));
  }
  const V small = L::Fma(a * s, p, a);

  // NaN stays NaN through the minimum (its second operand) and the rest.
  const V b = L::Min(L::Set(kTanhOne), a);
  const V e = L::Exp(b + b);
  const V d = e + one;  // d + dl = 1 + e exactly (e >= 1)
  const V dl = one - (d - e);
  const V q = two / d;  // q + ql = 2 / (d + dl), to twice the precision
  const V ql = L::Fnma(q, dl, L::Fnma(q, d, two)) * (q * L::Set(0.5));
  const V t = one - q;  // t + tl = 1 - q exactly (q <= 1/2)
  const V tl = (one - t) - q;
  const V large = t + (tl - ql);

  L::Store(out, L::Or(L::Below(a, L::Set(kTanhSmallEnd), small, large),
                      L::And(sign, x)));
}
#elif defined(__SSE4_1__)
constexpr int kTanhLanes = 2;
inline void TanhLanes(const double* in, double* out) {
  _mm_storeu_pd(out, Sleef_tanhd2_u10sse4(_mm_loadu_pd(in)));
}
#else
constexpr int kTanhLanes = 1;
inline void TanhLanes(const double* in, double* out) {
  *out = Sleef_tanh_u10(*in);
}
#endif

inline void VectorTanhArray(double* data, Eigen::Index n) {
  Eigen::Index k = 0;
  for (; k + kTanhLanes <= n; k += kTanhLanes) TanhLanes(data + k, data + k);
  if (k < n) {
    // The tail goes through one padded vector rather than a scalar loop, so
    // every value sees the same kernel.
    double tail[kTanhLanes] = {};
    std::copy(data + k, data + n, tail);
    TanhLanes(tail, tail);
    std::copy(tail, tail + (n - k), data + k);
  }
}

}  // namespace KELVANE_SIMD_NAMESPACE
}  // namespace simd
}  // namespace kelvane

#endif  // KELVANE_ANN_VECTOR_TANH_H_

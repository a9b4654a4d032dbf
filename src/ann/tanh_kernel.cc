#include "ann/tanh_kernel.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <sleef.h>

namespace kelvane {
namespace ann {
namespace {

// The dispatching SLEEF entry for the widest vector type this translation
// unit is compiled for; SLEEF picks the kernel for the running processor.
#if defined(__AVX512F__)
constexpr int kLanes = 8;
inline void Lanes(const double* in, double* out) {
  _mm512_storeu_pd(out, Sleef_tanhd8_u10(_mm512_loadu_pd(in)));
}
#elif defined(__AVX__)
constexpr int kLanes = 4;
inline void Lanes(const double* in, double* out) {
  _mm256_storeu_pd(out, Sleef_tanhd4_u10(_mm256_loadu_pd(in)));
}
#elif defined(__SSE2__)
constexpr int kLanes = 2;
inline void Lanes(const double* in, double* out) {
  _mm_storeu_pd(out, Sleef_tanhd2_u10(_mm_loadu_pd(in)));
}
#else
constexpr int kLanes = 1;
inline void Lanes(const double* in, double* out) { *out = Sleef_tanh_u10(*in); }
#endif

}  // namespace

void VectorTanh::ApplyArray(double* data, Eigen::Index n) {
  Eigen::Index k = 0;
  for (; k + kLanes <= n; k += kLanes) Lanes(data + k, data + k);
  if (k < n) {
    // The tail goes through one padded vector rather than a scalar loop, so
    // every value sees the same kernel.
    double tail[kLanes] = {};
    std::copy(data + k, data + n, tail);
    Lanes(tail, tail);
    std::copy(tail, tail + (n - k), data + k);
  }
}

void VectorTanh::Apply(Eigen::MatrixXd* values) {
  ApplyArray(values->data(), values->size());
}

}  // namespace ann
}  // namespace kelvane
